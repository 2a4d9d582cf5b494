// SPDX-License-Identifier: GPL-3.0-or-later
#include "statustsv.h"

#include <QLocale>
#include <QStringDecoder>

#include <algorithm>
#include <utility>

namespace {

// Turns the tab-separated output of the status scripts into typed records, and raw bytes into text
// fit for the screen. TsvReader cuts the incoming bytes into lines, checks the first against the
// expected columns and hands each well-formed row to a callback. parse_run_list() gathers the rows
// through read_tsv() before converting them, while parse_run_status() converts them as they come;
// machine_answer() takes a row that is already split. A row that cannot be used becomes a problem
// text and the rest is still read. finish() has to follow the last read(), or a last line without
// a line feed is lost.
std::optional<int> hex_digit(char character)
{
    if (character >= '0' && character <= '9')
        return character - '0';
    if (character >= 'a' && character <= 'f')
        return character - 'a' + 10;
    if (character >= 'A' && character <= 'F')
        return character - 'A' + 10;
    return std::nullopt;
}

// A count of the list: digits only, and not beyond the limit.
std::optional<int> count_field(const QByteArray &field, int limit)
{
    // Nine digits reach 999999999 at most, which fits an int, so toInt() below cannot overflow.
    // Leading zeros count towards the nine.
    if (field.isEmpty() || field.size() > 9)
        return std::nullopt;
    if (!std::all_of(field.cbegin(), field.cend(), [](char character) { return character >= '0' && character <= '9'; }))
        return std::nullopt;
    const int value = field.toInt();
    return value <= limit ? std::optional<int>(value) : std::nullopt;
}

// \xHH for a byte's code point, \uHHHH above (a format character such as a direction override).
QString code_point_escape(char16_t codePoint)
{
    const int digits = codePoint > 0xff ? 4 : 2;
    return (digits == 2 ? QLatin1String("\\x") : QLatin1String("\\u"))
        + QString::number(codePoint, 16).toUpper().rightJustified(digits, QLatin1Char('0'));
}

QString line_problem(int lineNumber, const QString &problem)
{
    return QStringLiteral("line %1: %2").arg(lineNumber).arg(problem);
}

} // namespace

std::optional<QByteArray> unescaped_field(const QByteArray &field)
{
    QByteArray bytes;
    bytes.reserve(field.size());
    for (qsizetype index = 0; index < field.size(); ++index) {
        const char character = field.at(index);
        if (character != '\\') {
            bytes.append(character);
            continue;
        }
        // A backslash at the very end gets the kind '\0', which matches no escape and so falls
        // through to the refusal below.
        const char kind = index + 1 < field.size() ? field.at(index + 1) : '\0';
        if (kind == '\\' || kind == 't' || kind == 'n') {
            bytes.append(kind == '\\' ? '\\' : kind == 't' ? '\t' : '\n');
            index += 1;
            continue;
        }
        // Both digits must lie inside the field: in "\x4" the index is 0 and the size 3, so 3 < 3
        // fails and the escape is malformed.
        const bool hexEscape = kind == 'x' && index + 3 < field.size();
        const auto high = hexEscape ? hex_digit(field.at(index + 2)) : std::nullopt;
        const auto low = high ? hex_digit(field.at(index + 3)) : std::nullopt;
        if (!low)
            return std::nullopt;
        // For \x1b this is 1 * 16 + 11 = 27. The result is one raw byte, so a UTF-8 character may
        // be put together from several escapes.
        bytes.append(static_cast<char>(*high * 16 + *low));
        // Three here and one from the loop step over the four characters of \xHH.
        index += 3;
    }
    return bytes;
}

QString shown_text(const QByteArray &bytes, int maxLength)
{
    // Stateless makes a sequence cut off at the end count as an error; otherwise the decoder would
    // hold it back for a next call that never comes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        text = QString::fromLatin1(bytes);
    QString shown;
    for (const QChar character : std::as_const(text)) {
        if (shown.size() >= maxLength) {
            shown.append(QChar(0x2026));
            break;
        }
        // Tab and line feed are control characters too, so they must be tested before the
        // category, or they would come out as \x09 and \x0A.
        if (character == QLatin1Char('\t'))
            shown.append(QLatin1String("\\t"));
        else if (character == QLatin1Char('\n'))
            shown.append(QLatin1String("\\n"));
        else if (character.category() == QChar::Other_Control || character.category() == QChar::Other_Format)
            shown.append(code_point_escape(character.unicode()));
        else
            shown.append(character);
    }
    return shown;
}

TsvReader::TsvReader(QByteArrayList columns)
    : m_columns(std::move(columns))
{ }

// Lines may be split anywhere between two calls: "a\nb" followed by "c\n" gives the lines "a" and
// "bc". The callback runs inside this call, once for each good row.
void TsvReader::read(QByteArrayView bytes, const RowReader &row)
{
    // What waits for its line feed, completed first; the rest read where it is.
    qsizetype start = 0;
    if (!m_pending.isEmpty()) {
        const qsizetype end = bytes.indexOf('\n');
        if (end < 0) {
            m_pending += bytes;
            return;
        }
        m_pending += bytes.first(end);
        // readLine() gets a view into m_pending, so the buffer may be cleared only after it
        // returns.
        readLine(m_pending, row);
        m_pending.clear();
        start = end + 1;
    }
    for (qsizetype end = bytes.indexOf('\n', start); end >= 0; end = bytes.indexOf('\n', start)) {
        readLine(bytes.sliced(start, end - start), row);
        start = end + 1;
    }
    // The tail is copied, since the caller's bytes need not outlive this call. It is empty when
    // the bytes end with a line feed.
    m_pending = bytes.sliced(start).toByteArray();
}

void TsvReader::finish(const RowReader &row)
{
    if (!m_pending.isEmpty())
        readLine(m_pending, row);
    m_pending.clear();
    // No line at all was read, so readLine() never had a header to judge; an empty output is
    // reported here instead.
    if (m_lineNumber == 0)
        m_problems << headerProblem();
}

QString TsvReader::headerProblem() const
{
    return QStringLiteral("the output does not start with the header \"%1\"")
        .arg(QString::fromLatin1(m_columns.join(' ')));
}

void TsvReader::readLine(QByteArrayView line, const RowReader &row)
{
    ++m_lineNumber;
    if (m_lineNumber == 1) {
        // A wrong header is reported once; the lines after it are counted but give neither rows
        // nor problems, as their columns cannot be trusted to mean what the caller expects.
        m_headerRead = line == m_columns.join('\t');
        if (!m_headerRead)
            m_problems << headerProblem();
        return;
    }
    if (!m_headerRead)
        return;
    // A field that is the same as the one above it is shared with it: a run's rows repeat machine names and
    // states, and fewer copies make a long answer quicker to read.
    int column = 0;
    qsizetype start = 0;
    bool malformed = false;
    while (true) {
        const qsizetype tab = line.indexOf('\t', start);
        const QByteArrayView field = line.sliced(start, (tab < 0 ? line.size() : tab) - start);
        // m_row is kept from line to line and grows only when a line has more fields than any row
        // it holds.
        if (column >= m_row.size())
            m_row.append(QByteArray());
        QByteArray &value = m_row[column];
        if (field.contains('\\')) {
            const std::optional<QByteArray> unescaped = unescaped_field(field.toByteArray());
            // The loop goes on after a bad escape, so that the fields are still counted in full. A
            // wrong count is then reported in preference to the escape.
            malformed = malformed || !unescaped;
            value = unescaped.value_or(QByteArray());
        } else if (value != field) {
            value = field.toByteArray();
        }
        ++column;
        if (tab < 0)
            break;
        start = tab + 1;
    }
    // An empty line still has one empty field, so it is reported as "1 fields" unless a single
    // column is expected.
    if (column != m_columns.size()) {
        m_problems << line_problem(m_lineNumber, QStringLiteral("%1 fields, not %2").arg(column).arg(m_columns.size()));
    } else if (malformed) {
        m_problems << line_problem(m_lineNumber, QStringLiteral("a malformed escape"));
    } else {
        // An earlier line with too many fields may have left m_row longer than this one; the
        // surplus goes, so that callbacks can index every column without checking the size.
        if (m_row.size() > column)
            m_row.resize(column);
        row(m_row);
    }
}

TsvTable read_tsv(const QByteArray &output, const QByteArrayList &columns)
{
    TsvReader reader(columns);
    TsvTable table;
    // The row is copied because the reader overwrites its own list with the next line.
    const auto keep = [&table](const QByteArrayList &row) { table.rows.push_back(row); };
    reader.read(output, keep);
    reader.finish(keep);
    table.problems = reader.problems();
    return table;
}

QString numbers_text(const RunNumbers &numbers)
{
    return QStringLiteral("%1 running of %2 started, %3 asked")
        .arg(numbers.running)
        .arg(numbers.started)
        .arg(numbers.asked);
}

RunList parse_run_list(const QByteArray &output)
{
    static const QByteArrayList columns { "run",    "started", "machines", "running", "started_slaves",
                                          "master", "state",   "asked" };
    TsvTable table = read_tsv(output, columns);
    RunList list;
    list.problems = table.problems;
    for (const QByteArrayList &row : table.rows) {
        const auto machines = count_field(row.at(2), 1000000000);
        const auto running = count_field(row.at(3), 1000000000);
        const auto started = count_field(row.at(4), 1000000000);
        const auto asked = count_field(row.at(7), 1000000000);
        // An empty run id also drops the row, under the same message as a bad count.
        if (row.at(0).isEmpty() || !machines || !running || !started || !asked) {
            list.problems << QStringLiteral("run \"%1\": a count that is not a number").arg(shown_text(row.at(0)));
            continue;
        }
        list.runs.push_back({ row.at(0), row.at(1), *machines, { *running, *started, *asked }, row.at(5), row.at(6) });
    }
    return list;
}

RunStatus parse_run_status(const QByteArray &output)
{
    RunStatus status;
    // The header's line feed is counted too, which makes room for a last row that has none.
    status.slaves.reserve(static_cast<std::size_t>(output.count('\n')));
    const auto take = [&status](const QByteArrayList &row) {
        // Both signs are needed: "master" beside a machine name fails as a number, and an empty
        // machine with a number is refused below.
        const bool isMaster = row.at(0).isEmpty() && row.at(1) == "master";
        const auto slave = isMaster ? std::optional<int>(0) : count_field(row.at(1), maximumSlaveNumber);
        const auto attempt = count_field(row.at(2), 1000000000);
        if (!slave || (!isMaster && (*slave < 1 || row.at(0).isEmpty())) || !attempt) {
            status.problems << QStringLiteral("machine \"%1\", slave \"%2\": not a slave of 1 to %3")
                                   .arg(shown_text(row.at(0)), shown_text(row.at(1)))
                                   .arg(maximumSlaveNumber);
            return;
        }
        SlaveEntry entry { row.at(0), *slave, *attempt, row.at(3), row.at(4), row.at(5), row.at(6) };
        // The master is kept apart from the slaves; if several master rows come, the last one
        // stands.
        if (isMaster)
            status.master = std::move(entry);
        else
            status.slaves.push_back(std::move(entry));
    };
    TsvReader reader({ "machine", "slave", "attempt", "state", "status", "seconds", "detail" });
    reader.read(output, take);
    reader.finish(take);
    // The reader's problems come first: they are about the lines, in their order.
    status.problems = reader.problems() + status.problems;
    return status;
}

const QByteArrayList &machine_answer_columns()
{
    static const QByteArrayList columns { "machine",    "state",         "detail", "cpus",  "load",
                                          "memory_kib", "available_kib", "users",  "slaves" };
    return columns;
}

namespace {

// A count that a machine may leave empty: -1 then; nothing when it is not a count.
template <class Number>
std::optional<Number> optional_count(const QByteArray &field)
{
    // Only digits are accepted below, so no field can spell -1 itself and it always means that the
    // field was empty.
    if (field.isEmpty())
        return Number(-1);
    if (field.size() > 15 || !std::all_of(field.cbegin(), field.cend(), [](char character) {
            return character >= '0' && character <= '9';
        }))
        return std::nullopt;
    return static_cast<Number>(field.toLongLong());
}

} // namespace

std::optional<MachineAnswer> machine_answer(const QByteArrayList &row, QString *problem)
{
    MachineAnswer answer;
    // value() gives an empty array beyond the end of the list, so a short row gets as far as the
    // size check below instead of failing here.
    answer.machine = row.value(0);
    const QByteArray state = row.value(1);
    if (state == "up")
        answer.state = MachineAnswer::State::Up;
    else if (state == "down")
        answer.state = MachineAnswer::State::Down;
    else if (state == "silent")
        answer.state = MachineAnswer::State::Silent;
    answer.detail = row.value(2);
    const auto cpus = optional_count<int>(row.value(3));
    const auto memory = optional_count<qint64>(row.value(5));
    const auto available = optional_count<qint64>(row.value(6));
    const auto users = optional_count<int>(row.value(7));
    const auto slaves = optional_count<int>(row.value(8));
    // An empty load is valid and leaves answer.load at its -1.
    bool loadRead = row.value(4).isEmpty();
    if (!loadRead) {
        // Digits with one decimal point, as the kernel writes it.
        const QByteArray &load = row.value(4);
        // "0.52" and "3" pass; ".5", "1.2.3" and "-1" do not. front() is allowed because the field
        // is not empty here.
        loadRead = load.count('.') <= 1 && load.size() < 16 && load.front() != '.'
            && std::all_of(load.cbegin(), load.cend(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
        answer.load = loadRead ? QLocale::c().toDouble(QString::fromLatin1(load)) : -1;
    }
    // An unknown state word has left answer.state at Down, so the word itself is tested again here
    // to keep it from passing as a machine that is down.
    if (row.size() != machine_answer_columns().size() || answer.machine.isEmpty()
        || (state != "up" && state != "down" && state != "silent") || !cpus || !memory || !available || !users
        || !slaves || !loadRead) {
        if (problem != nullptr)
            *problem = QStringLiteral("machine \"%1\": a state or number that cannot be read")
                           .arg(shown_text(answer.machine));
        return std::nullopt;
    }
    answer.cpus = *cpus;
    answer.memoryKib = *memory;
    answer.availableKib = *available;
    answer.users = *users;
    answer.slaves = *slaves;
    return answer;
}
