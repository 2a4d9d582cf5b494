// SPDX-License-Identifier: GPL-3.0-or-later
#include "statustsv.h"

#include <QStringDecoder>

#include <algorithm>

namespace {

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
        const char kind = index + 1 < field.size() ? field.at(index + 1) : '\0';
        if (kind == '\\' || kind == 't' || kind == 'n') {
            bytes.append(kind == '\\' ? '\\' : kind == 't' ? '\t' : '\n');
            index += 1;
            continue;
        }
        const bool hexEscape = kind == 'x' && index + 3 < field.size();
        const auto high = hexEscape ? hex_digit(field.at(index + 2)) : std::nullopt;
        const auto low = high ? hex_digit(field.at(index + 3)) : std::nullopt;
        if (!low)
            return std::nullopt;
        bytes.append(static_cast<char>(*high * 16 + *low));
        index += 3;
    }
    return bytes;
}

QString shown_text(const QByteArray &bytes, int maxLength)
{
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

TsvTable read_tsv(const QByteArray &output, const QByteArrayList &columns)
{
    TsvTable table;
    QByteArrayList lines = output.split('\n');
    if (!lines.isEmpty() && lines.constLast().isEmpty())
        lines.removeLast();
    if (lines.isEmpty() || lines.constFirst() != columns.join('\t')) {
        table.problems << QStringLiteral("the output does not start with the header \"%1\"")
                              .arg(QString::fromLatin1(columns.join(' ')));
        return table;
    }
    for (qsizetype index = 1; index < lines.size(); ++index) {
        const int lineNumber = static_cast<int>(index + 1);
        const QByteArrayList fields = lines.at(index).split('\t');
        if (fields.size() != columns.size()) {
            table.problems << line_problem(lineNumber,
                                           QStringLiteral("%1 fields, not %2").arg(fields.size()).arg(columns.size()));
            continue;
        }
        QByteArrayList row;
        for (const QByteArray &field : fields) {
            const std::optional<QByteArray> value = unescaped_field(field);
            if (!value)
                break;
            row << *value;
        }
        if (row.size() != fields.size()) {
            table.problems << line_problem(lineNumber, QStringLiteral("a malformed escape"));
            continue;
        }
        table.rows.push_back(row);
    }
    return table;
}

RunList parse_run_list(const QByteArray &output)
{
    static const QByteArrayList columns {
        "run", "started", "machines", "running", "started_slaves", "master", "state"
    };
    TsvTable table = read_tsv(output, columns);
    RunList list;
    list.problems = table.problems;
    for (const QByteArrayList &row : table.rows) {
        const auto machines = count_field(row.at(2), 1000000000);
        const auto running = count_field(row.at(3), 1000000000);
        const auto started = count_field(row.at(4), 1000000000);
        if (row.at(0).isEmpty() || !machines || !running || !started) {
            list.problems << QStringLiteral("run \"%1\": a count that is not a number").arg(shown_text(row.at(0)));
            continue;
        }
        list.runs.push_back({ row.at(0), row.at(1), *machines, *running, *started, row.at(5), row.at(6) });
    }
    return list;
}

RunStatus parse_run_status(const QByteArray &output)
{
    static const QByteArrayList columns { "machine", "slave", "attempt", "state", "status", "seconds", "detail" };
    TsvTable table = read_tsv(output, columns);
    RunStatus status;
    status.problems = table.problems;
    for (const QByteArrayList &row : table.rows) {
        const bool isMaster = row.at(0).isEmpty() && row.at(1) == "master";
        const auto slave = isMaster ? std::optional<int>(0) : count_field(row.at(1), maximumSlaveNumber);
        const auto attempt = count_field(row.at(2), 1000000000);
        if (!slave || (!isMaster && (*slave < 1 || row.at(0).isEmpty())) || !attempt) {
            status.problems << QStringLiteral("machine \"%1\", slave \"%2\": not a slave of 1 to %3")
                                   .arg(shown_text(row.at(0)), shown_text(row.at(1)))
                                   .arg(maximumSlaveNumber);
            continue;
        }
        SlaveEntry entry { row.at(0), *slave, *attempt, row.at(3), row.at(4), row.at(5), row.at(6) };
        if (isMaster)
            status.master = entry;
        else
            status.slaves.push_back(entry);
    }
    return status;
}
