// SPDX-License-Identifier: GPL-3.0-or-later
// The run monitor's pure parts: the reader of status_universal.sh --tsv (hostile lines included), the grouping
// of a run's machines by machines.txt, the look of each state, and the grid model that joins them.

#include "machinegroups.h"
#include "machinesmodel.h"
#include "monitorinstance.h"
#include "monitoroptions.h"
#include "runlistmodel.h"
#include "runrecord.h"
#include "slavegridmodel.h"
#include "slavestate.h"
#include "statustsv.h"

#include <QBrush>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include <array>
#include <cmath>
#include <memory>
#include <sstream>

// Lets a state be a column of test data: addColumn and QFETCH carry their values through Qt's
// meta-type system. It stands outside the unnamed namespace and ahead of the first use.
Q_DECLARE_METATYPE(SlaveState)

namespace {

// The seven columns of one run's output. The tests append rows to it and vary one thing at a time,
// so a changed column has to be changed here and in the rows below. Being a QByteArray, it can be
// joined with literals by +.
const QByteArray statusHeader = "machine\tslave\tattempt\tstate\tstatus\tseconds\tdetail\n";
// m02 not contacted, m01 with two slaves running: rows Lab, m02, m01.
const QByteArray gridBefore = "m01\t1\t1\trunning\t\t12\t\nm01\t2\t1\trunning\t\t12\t\n"
                              "m02\t1\t1\tnot-started\t\t\tnot contacted\nm02\t2\t1\tnot-started\t\t\tnot contacted\n";
// The eight columns of the list of runs, "asked" last. It shares no leading column with
// statusHeader, so output of the one kind handed to the reader of the other is refused at its
// header.
const QByteArray listHeader = "run\tstarted\tmachines\trunning\tstarted_slaves\tmaster\tstate\tasked\n";

// Turns the machines into a list that QCOMPARE can print when it fails and that join() can make
// into one string.
QByteArrayList names(const std::vector<QByteArray> &machines)
{
    return { machines.cbegin(), machines.cend() };
}

// A row of the README's table of the grid's cells: "| E | red-orange | exited with another status (`exited`) |".
struct ReadmeCell
{
    // The glyph that the model must give as the cell's DisplayRole.
    QString letter;
    // Words, not a value: colour_is turns them into ranges of hue, saturation and lightness.
    QString colour;
    QByteArray state;
    // Empty for a state that has no exit status, such as "running" or "lost".
    QByteArray status;
};

// Reads the expected look of the cells out of the README, so that the document and the model are
// held to each other. A README that cannot be opened gives no cells, which cellColoursStandApart
// then reports by its count.
std::vector<ReadmeCell> readme_cells()
{
    QFile readme(QStringLiteral(README_FILE));
    if (!readme.open(QIODevice::ReadOnly))
        return {};
    // For the row above, the captures are "E", "red-orange" and "exited", and the fourth is
    // absent. A row that ends in (`exited`, status 0) also captures "0". The table's header, its
    // rule and other tables lack the bracketed word in backquotes and do not match.
    static const QRegularExpression row(
        QStringLiteral(R"(^\s*\| (\S) \| ([a-z -]+) \| .*\(`([a-z-]+)`(?:, status (\d+))?\) \|$)"));
    // A status for the states that have one, where the README names none: any but 0 for "exited".
    static const QHash<QByteArray, QByteArray> statusOf {
        { "exited", "3" }, { "killed", "9" }, { "stopped", "143" }, { "time-limit", "124" }
    };
    std::vector<ReadmeCell> cells;
    for (const QByteArray &line : readme.readAll().split('\n')) {
        const QRegularExpressionMatch match = row.match(QString::fromUtf8(line));
        if (!match.hasMatch())
            continue;
        const QByteArray state = match.captured(3).toUtf8();
        // A status that the README names wins. Otherwise the table above supplies one, so a plain
        // `exited` becomes "exited" with 3, and a state that is in neither place gets an empty
        // status.
        const QByteArray status = match.hasCaptured(4) ? match.captured(4).toUtf8() : statusOf.value(state);
        cells.push_back({ match.captured(1), match.captured(2), state, status });
    }
    return cells;
}

// Whether the colour is one that the words name, as a reader would call it.
bool colour_is(const QColor &colour, const QString &words)
{
    // In degrees, 0 to 360. Qt gives a hue of -1 to a colour without one, which becomes -360 here
    // and lies outside the ranges below.
    const double hue = colour.hslHueF() * 360;
    const double saturation = colour.hslSaturationF();
    const double lightness = colour.lightnessF();
    // Between 0.1 and 0.3 a colour is neither grey nor coloured. Such a washed-out tone matches
    // none of the words, so the test rejects it instead of guessing.
    const bool grey = saturation < 0.1;
    const bool coloured = saturation >= 0.3;
    const auto hueIn = [&](double from, double to) { return coloured && hue >= from && hue <= to; };
    // The two blues overlap in hue and are told apart by lightness: at least 0.7 for the pale one,
    // at most 0.4 for the dark one.
    if (words == QLatin1String("pale blue"))
        return hueIn(190, 240) && lightness >= 0.7;
    if (words == QLatin1String("dark blue"))
        return hueIn(200, 250) && lightness <= 0.4;
    if (words == QLatin1String("green"))
        return hueIn(80, 170);
    // Red-orange, orange and yellow are neighbours whose ranges do not overlap, so no colour
    // passes for two of them. A hue of 30 is red-orange and 40 is orange, while 32.5 falls in the
    // gap and is neither.
    if (words == QLatin1String("red-orange"))
        return hueIn(10, 32);
    if (words == QLatin1String("orange"))
        return hueIn(33, 47);
    if (words == QLatin1String("yellow"))
        return hueIn(48, 65);
    if (words == QLatin1String("pink"))
        return hueIn(300, 345);
    // The three greys leave gaps in lightness as well: above 0.9, from 0.55 to 0.85, and below
    // 0.35. A grey of 0.45 is none of them.
    if (words == QLatin1String("light grey"))
        return grey && lightness > 0.9;
    if (words == QLatin1String("grey"))
        return grey && lightness >= 0.55 && lightness <= 0.85;
    if (words == QLatin1String("dark grey"))
        return grey && lightness < 0.35;
    // A word that is not listed above fails the test, so a new colour in the README needs its
    // range here first.
    return false;
}

// Undoes the sRGB transfer curve for one channel from 0 to 1. Light adds up in linear values, so
// luminance and CIE XYZ must be computed from these: a channel of 0.5 gives about 0.214, not 0.5.
double linear_channel(double channel)
{
    // The curve has a short straight piece near black and a power function above it.
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

// WCAG's contrast ratio of two colours.
double contrast(const QColor &first, const QColor &second)
{
    // Relative luminance: the three weights add up to 1, so white gives 1 and black gives 0. Green
    // counts most because the eye is most sensitive to it.
    const auto luminance = [](const QColor &colour) {
        return 0.2126 * linear_channel(colour.redF()) + 0.7152 * linear_channel(colour.greenF())
            + 0.0722 * linear_channel(colour.blueF());
    };
    // Sorting the two makes the ratio at least 1 and independent of the order of the arguments.
    const double light = std::max(luminance(first), luminance(second));
    const double dark = std::min(luminance(first), luminance(second));
    // The 0.05 on both sides keeps black from dividing by zero. Black and white give 1.05 / 0.05 =
    // 21, and two equal colours give 1.
    return (light + 0.05) / (dark + 0.05);
}

// How far apart two colours look: their distance in CIE L*a*b* (CIE76), about 2.3 for a just noticeable difference.
double colour_difference(const QColor &first, const QColor &second)
{
    // Goes from linear RGB to CIE XYZ, divides by the D65 white point and takes L*, a* and b* from
    // that. White comes out as about (100, 0, 0) and black as (0, 0, 0).
    const auto lab = [](const QColor &colour) {
        const double red = linear_channel(colour.redF());
        const double green = linear_channel(colour.greenF());
        const double blue = linear_channel(colour.blueF());
        // A cube root, with a straight line near black where the root would be too steep. The two
        // meet at the threshold 216/24389: both give 24/116, about 0.207.
        const auto f = [](double t) { return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116; };
        const double x = f((0.4124 * red + 0.3576 * green + 0.1805 * blue) / 0.95047);
        const double y = f(0.2126 * red + 0.7152 * green + 0.0722 * blue);
        const double z = f((0.0193 * red + 0.1192 * green + 0.9505 * blue) / 1.08883);
        return std::array<double, 3> { 116 * y - 16, 500 * (x - y), 200 * (y - z) };
    };
    const auto one = lab(first);
    const auto other = lab(second);
    // The plain Euclidean distance in the three coordinates, which is what CIE76 defines.
    return std::hypot(one[0] - other[0], one[1] - other[1], one[2] - other[2]);
}

} // namespace

// Qt Test runs these slots in the order of their declaration, and calls a slot ending in _data
// first to fill the table of rows for the slot of the same name. The class has no fields: each
// test builds its own input and models, so a test can be run alone or moved.
class TestMonitorParts : public QObject
{
    Q_OBJECT

private slots:
    void unescapedField_data();
    void unescapedField();
    void shownText_data();
    void shownText();
    void runStatusLines_data();
    void runStatusLines();
    void hugeFieldIsKeptAndShownCut();
    void runList_data();
    void runList();
    void arrangedMachines_data();
    void arrangedMachines();
    void machineListReadAsTheLauncherReadsIt();
    void stateOfARow_data();
    void stateOfARow();
    void cellsLookAsTheReadmeSays_data();
    void cellsLookAsTheReadmeSays();
    void cellColoursStandApart();
    void gridModelShowsTheRun();
    void gridModelChangesInPlace_data();
    void gridModelChangesInPlace();
    void runListChangesInPlace();
    void readerTakesTheOutputAsItComes_data();
    void readerTakesTheOutputAsItComes();
    void machineAnswers_data();
    void machineAnswers();
    void machinesModelSaysWhatEachAnswered();
    void machineListOfARun_data();
    void machineListOfARun();
    void recordStampChangesWithTheRecord();
    void monitorSocketIsPrivate();
    void commandLine_data();
    void commandLine();
};

// Rows that are not valid carry an empty "bytes", which the test does not compare.
void TestMonitorParts::unescapedField_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("plain") << QByteArray("m01") << true << QByteArray("m01");
    QTest::newRow("empty") << QByteArray() << true << QByteArray();
    QTest::newRow("tab and line feed") << QByteArray("a\\tb\\nc") << true << QByteArray("a\tb\nc");
    QTest::newRow("backslash") << QByteArray("a\\\\tb") << true << QByteArray("a\\tb");
    // The raw string keeps the backslashes as the script writes them. The expected bytes need
    // their length, 7, because the last is a NUL, at which a plain literal would end.
    QTest::newRow("control bytes") << QByteArray(R"(\x1B[31m\x7f\x00)") << true << QByteArray("\x1b[31m\x7f\0", 7);
    QTest::newRow("lower-case hex") << QByteArray("\\x1f") << true << QByteArray("\x1f");
    // The field ends in the middle of an escape, so there is nothing to look up after the
    // backslash. The whole field is refused, not just its last byte.
    QTest::newRow("lone backslash at the end") << QByteArray("abc\\") << false << QByteArray();
    QTest::newRow("unknown escape") << QByteArray("\\q") << false << QByteArray();
    QTest::newRow("short hex escape") << QByteArray("\\x1") << false << QByteArray();
    QTest::newRow("hex escape without digits") << QByteArray("\\xZZ") << false << QByteArray();
}

void TestMonitorParts::unescapedField()
{
    QFETCH(QByteArray, field);
    QFETCH(bool, valid);
    QFETCH(QByteArray, bytes);
    const std::optional<QByteArray> unescaped = unescaped_field(field);
    QCOMPARE(unescaped.has_value(), valid);
    // Reached only once has_value() has matched, as a failed QCOMPARE returns from the test, so
    // the optional holds a value here.
    if (valid)
        QCOMPARE(*unescaped, bytes);
}

void TestMonitorParts::shownText_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("maxLength");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << QByteArray("m01") << 200 << QStringLiteral("m01");
    QTest::newRow("UTF-8") << QByteArray("r\xc3\xa9seau") << 200 << QStringLiteral("r\u00e9seau");
    // The byte E9 alone is not valid UTF-8, so the text is read as one character for each byte: E9
    // becomes U+00E9, the same letter that the row above gets from two bytes.
    QTest::newRow("not UTF-8: a character a byte") << QByteArray("r\xe9seau") << 200 << QStringLiteral("r\u00e9seau");
    // A control byte is shown as its written escape, so it has a visible form in the window and in
    // messages.
    QTest::newRow("terminal escape") << QByteArray("\x1b[2Jx") << 200 << QStringLiteral("\\x1B[2Jx");
    QTest::newRow("tab, line feed, NUL") << QByteArray("a\tb\nc\0d", 7) << 200 << QStringLiteral("a\\tb\\nc\\x00d");
    // E2 80 AE is U+202E, which would show the text after it from right to left; it must appear as
    // a written escape. In a literal, \xae followed directly by "10" would be read as one longer
    // escape, which fromHex avoids.
    QTest::newRow("direction override") << "m" + QByteArray::fromHex("e280ae") + "10" << 200
                                        << QStringLiteral("m\\u202E10");
    // The limit counts the characters that are kept, and the ellipsis comes on top: a limit of 3
    // gives four characters.
    QTest::newRow("cut") << QByteArray("abcdef") << 3 << QStringLiteral("abc\u2026");
}

void TestMonitorParts::shownText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, maxLength);
    QFETCH(QString, shown);
    QCOMPARE(shown_text(bytes, maxLength), shown);
}

// Expected slaves are written as machine/slave/attempt/state/status/seconds/detail, so an empty
// field shows as two slashes in a row. "problems" is the number of complaints, not their text.
void TestMonitorParts::runStatusLines_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QByteArrayList>("slaves");
    QTest::addColumn<bool>("hasMaster");
    QTest::addColumn<int>("problems");
    // The master's row has an empty machine and the word "master" in place of a slave number. It
    // must end up in status.master and not among the slaves.
    QTest::newRow("slaves and the master")
        << statusHeader + "m01\t1\t1\trunning\t\t12\t\nm01\t2\t2\texited\t3\t4\t\n\tmaster\t1\trunning\t\t\t\n"
        << QByteArrayList { "m01/1/1/running//12/", "m01/2/2/exited/3/4/" } << true << 0;
    QTest::newRow("no line feed at the end")
        << statusHeader + "m01\t1\t1\trunning\t\t12\t" << QByteArrayList { "m01/1/1/running//12/" } << false << 0;
    QTest::newRow("escaped detail") << statusHeader + "m02\t1\t1\tnot-started\t\t\tnot reached:\\tssh\\x1B"
                                    << QByteArrayList { "m02/1/1/not-started///not reached:\tssh\x1b" } << false << 0;
    QTest::newRow("header only") << statusHeader << QByteArrayList {} << false << 0;
    // Even a run without slaves has a header, so output with nothing in it is a problem and not an
    // empty run.
    QTest::newRow("empty output") << QByteArray() << QByteArrayList {} << false << 1;
    // A header that does not fit stops the reading: the row under it is neither kept nor counted
    // as a second problem.
    QTest::newRow("another header") << QByteArray("machine\tslave\nm01\t1\n") << QByteArrayList {} << false << 1;
    // A short line costs just itself. The row after it is still read, so one bad line does not
    // hide the rest of a run.
    QTest::newRow("missing columns") << statusHeader + "m01\t1\t1\trunning\nm01\t2\t1\trunning\t\t1\t\n"
                                     << QByteArrayList { "m01/2/1/running//1/" } << false << 1;
    QTest::newRow("a column too many") << statusHeader + "m01\t1\t1\trunning\t\t1\t\textra\n"
                                       << QByteArrayList {} << false << 1;
    QTest::newRow("malformed escape") << statusHeader + "m01\t1\t1\trunning\t\t1\t\\q\n"
                                      << QByteArrayList {} << false << 1;
    // Five rows, each refused with a problem of its own. The last number does not fit in 64 bits,
    // so the conversion itself has to fail instead of wrapping round to a small slave number.
    QTest::newRow("slave 0, negative, not a number, too large") << statusHeader
            + "m01\t0\t1\trunning\t\t1\t\nm01\t-1\t1\trunning\t\t1\t\nm01\tx\t1\trunning\t\t1\t\n"
              "m01\t10001\t1\trunning\t\t1\t\nm01\t99999999999999999999\t1\trunning\t\t1\t\n"
                                                                << QByteArrayList {} << false << 5;
    // An empty machine is accepted in the master's row, not beside a slave number.
    QTest::newRow("empty machine") << statusHeader + "\t1\t1\trunning\t\t1\t\n" << QByteArrayList {} << false << 1;
    // The reader does not judge the word: slave_state turns one that it does not know into
    // SlaveState::Unknown, as stateOfARow checks.
    QTest::newRow("unknown state kept for the grid to show as unknown")
        << statusHeader + "m01\t1\t1\texploded\t\t\t\n"
        << QByteArrayList { "m01/1/1/exploded///" } << false << 0;
    // Lines end at the line feed alone, so the carriage return becomes the last field's content
    // instead of vanishing.
    QTest::newRow("carriage returns stay in the field") << statusHeader + "m01\t1\t1\trunning\t\t1\t\r\n"
                                                        << QByteArrayList { "m01/1/1/running//1/\r" } << false << 0;
}

void TestMonitorParts::runStatusLines()
{
    QFETCH(QByteArray, output);
    QFETCH(QByteArrayList, slaves);
    QFETCH(bool, hasMaster);
    QFETCH(int, problems);
    const RunStatus status = parse_run_status(output);
    // One string for each slave lets a single QCOMPARE check the fields, the order and the count
    // together.
    QByteArrayList read;
    for (const SlaveEntry &slave : status.slaves) {
        read << slave.machine + '/' + QByteArray::number(slave.slave) + '/' + QByteArray::number(slave.attempt) + '/'
                + slave.state + '/' + slave.status + '/' + slave.seconds + '/' + slave.detail;
    }
    QCOMPARE(read, slaves);
    QCOMPARE(status.master.has_value(), hasMaster);
    QCOMPARE(status.problems.size(), problems);
}

void TestMonitorParts::hugeFieldIsKeptAndShownCut()
{
    // 8 MiB in a single field. The reader has to hand on all of it; cutting is left to the model,
    // which would otherwise give the view a text of that length.
    const QByteArray huge(qsizetype { 8 } * 1024 * 1024, 'x');
    const RunStatus status = parse_run_status(statusHeader + "m01\t1\t1\tunknown\t\t\t" + huge + '\n');
    // Checked before front(), which must not be called on an empty vector.
    QCOMPARE(status.slaves.size(), std::size_t(1));
    QCOMPARE(status.slaves.front().detail.size(), huge.size());
    SlaveGridModel model(nullptr);
    // No groups are given, so row 0 is the title for machines that no list names and m01 is row 1.
    // Its first slave is then cell (1, 1), and its summary is in column 0.
    model.setRun({}, status);
    QVERIFY(model.data(model.index(1, 1), Qt::ToolTipRole).toString().size() < 400);
    QVERIFY(model.data(model.index(1, 0), Qt::DisplayRole).toString().size() < 400);
}

void TestMonitorParts::runList_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QByteArrayList>("runs");
    QTest::addColumn<int>("problems");
    // The numbers come from the columns running, started_slaves and asked, which do not stand side
    // by side: 10 and 12 are followed by the master and the state, and then by 16. The second id
    // has a suffix and is kept whole.
    QTest::newRow("two runs") << listHeader
            + "20261224-100000\t2026-12-24T10:00:00+00:00\t4\t10\t12\trunning\tactive\t16\n"
              "20261223-090000-2\t2026-12-23T09:00:00+00:00\t1\t0\t2\tstopped\tended\t2\n"
                              << QByteArrayList { "20261224-100000 4 10 running of 12 started, 16 asked running active",
                                                  "20261223-090000-2 1 0 running of 2 started, 2 asked stopped ended" }
                              << 0;
    // One bad count drops the whole row. Showing the run with a 0 in its place would look like a
    // true number.
    QTest::newRow("a count that is not one")
        << listHeader + "20261224-100000\t2026-12-24T10:00:00+00:00\tfour\t0\t0\tnone\tended\t0\n"
        << QByteArrayList {} << 1;
    QTest::newRow("an asked count that is not one")
        << listHeader + "20261224-100000\t2026-12-24T10:00:00+00:00\t1\t0\t0\tnone\tended\t-1\n"
        << QByteArrayList {} << 1;
    // 9999999999 is past the largest 32-bit signed number, 2147483647, so it must be refused and
    // not cut down to fit.
    QTest::newRow("a count past any run")
        << listHeader + "20261224-100000\t2026-12-24T10:00:00+00:00\t9999999999\t0\t0\tnone\tended\t0\n"
        << QByteArrayList {} << 1;
    QTest::newRow("an empty run id") << listHeader + "\t2026-12-24T10:00:00+00:00\t1\t0\t0\tnone\tended\t0\n"
                                     << QByteArrayList {} << 1;
    // The seven columns that are there are right, yet the header is refused: without "asked" the
    // third number of a run would be unknown.
    QTest::newRow("the list without its asked column")
        << QByteArray("run\tstarted\tmachines\trunning\tstarted_slaves\tmaster\tstate\n"
                      "20261224-100000\t2026-12-24T10:00:00+00:00\t1\t0\t0\tnone\tended\n")
        << QByteArrayList {} << 1;
    QTest::newRow("the header of one run") << statusHeader << QByteArrayList {} << 1;
}

void TestMonitorParts::runList()
{
    QFETCH(QByteArray, output);
    QFETCH(QByteArrayList, runs);
    QFETCH(int, problems);
    const RunList list = parse_run_list(output);
    QByteArrayList read;
    for (const RunEntry &run : list.runs) {
        // numbers_text makes the words that the list and the grid show, so this test covers their
        // wording as well as the reading.
        read << run.id + ' ' + QByteArray::number(run.machines) + ' ' + numbers_text(run.numbers).toUtf8() + ' '
                + run.master + ' ' + run.state;
    }
    QCOMPARE(read, runs);
    QCOMPARE(list.problems.size(), problems);
}

void TestMonitorParts::arrangedMachines_data()
{
    QTest::addColumn<QByteArray>("machineList");
    QTest::addColumn<QByteArrayList>("runMachines");
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<QByteArrayList>("machines");
    // The run names m04 first, but the order of the list decides: m01 under the first title, then
    // m03 before m04. Titles lose their spaces when the list is read, so "Room 1" becomes "Room1".
    QTest::newRow("groups in the list's order, machines in each group's")
        << QByteArray("Room 1: m01; m02\nRoom 2: m03; m04\n") << QByteArrayList { "m04", "m01", "m03" }
        << QStringList { QStringLiteral("Room1"), QStringLiteral("Room2") } << QByteArrayList { "m01|", "m03 m04|" };
    // m02 stands in both groups but belongs to one run, so it gets one row. The first group that
    // names it takes it.
    QTest::newRow("a machine of two groups shows under the first")
        << QByteArray("A: m01; m02\nB: m02; m03\n") << QByteArrayList { "m02", "m03" }
        << QStringList { QStringLiteral("A"), QStringLiteral("B") } << QByteArrayList { "m02|", "m03|" };
    // x9 stays ahead of x1: these machines are not sorted, as the list gives no order for them.
    QTest::newRow("machines that the list does not name come last, in the run's order")
        << QByteArray("A: m01\n") << QByteArrayList { "x9", "m01", "x1" }
        << QStringList { QStringLiteral("A"), QString::fromLatin1(otherMachinesTitle) }
        << QByteArrayList { "m01|", "x9 x1|" };
    QTest::newRow("no list") << QByteArray() << QByteArrayList { "m01" }
                             << QStringList { QString::fromLatin1(otherMachinesTitle) } << QByteArrayList { "m01|" };
    // Both ways of being left out: A has a machine that is not in the run, and B has none at all.
    QTest::newRow("groups without a machine of the run are left out")
        << QByteArray("A: m01\nB:\nC: m02\n") << QByteArrayList { "m02" } << QStringList { QStringLiteral("C") }
        << QByteArrayList { "m02|" };
    QTest::newRow("a name twice in a group shows once")
        << QByteArray("A: m01; m01\n") << QByteArrayList { "m01" } << QStringList { QStringLiteral("A") }
        << QByteArrayList { "m01|" };
}

void TestMonitorParts::arrangedMachines()
{
    QFETCH(QByteArray, machineList);
    QFETCH(QByteArrayList, runMachines);
    QFETCH(QStringList, titles);
    QFETCH(QByteArrayList, machines);
    std::istringstream list(machineList.toStdString());
    const std::vector<MachineGroup> arranged
        = arrange_machines(read_machine_groups(list), { runMachines.cbegin(), runMachines.cend() });
    QStringList arrangedTitles;
    QByteArrayList arrangedMachines;
    for (const MachineGroup &group : arranged) {
        arrangedTitles << group.title;
        // The bar closes each group's machines, so a group that was wrongly kept without any would
        // show as "|".
        arrangedMachines << names(group.machines).join(' ') + '|';
    }
    QCOMPARE(arrangedTitles, titles);
    QCOMPARE(arrangedMachines, machines);
}

void TestMonitorParts::machineListReadAsTheLauncherReadsIt()
{
    // An array and not a pointer, so that sizeof gives the length of the text; the 1 taken off
    // below is its closing NUL. The text holds the awkward cases: spaces inside names, a //
    // remark, a blank line, an empty title, a trailing semicolon, a line without a colon, and
    // bytes that are not UTF-8.
    static const char machineList[] = "Room 1 : pc 01 ;pc02 // pc03 is down\n\n: pc04;\nonly a title\n"
                                      "R\xe9seau\xff: \x01pc05\r\n";
    std::istringstream list(std::string(machineList, sizeof machineList - 1));
    const std::vector<MachineGroup> groups = read_machine_groups(list);
    // Five line ends follow the first title, but the blank line makes no group.
    QCOMPARE(groups.size(), std::size_t(4));
    QCOMPARE(groups.at(0).title, QStringLiteral("Room1"));
    // The space inside "pc 01" is dropped, and pc03 is absent because it stands after the //.
    QCOMPARE(names(groups.at(0).machines), QByteArrayList({ "pc01", "pc02" }));
    // An empty title is still a group. The semicolon after pc04 does not add a machine with an
    // empty name.
    QCOMPARE(groups.at(1).title, QString());
    QCOMPARE(names(groups.at(1).machines), QByteArrayList({ "pc04" }));
    QCOMPARE(groups.at(2).title, QStringLiteral("onlyatitle"));
    QVERIFY(groups.at(2).machines.empty());
    // The title is for showing, so bytes that are not UTF-8 are read as Latin-1.
    QCOMPARE(groups.at(3).title, QString::fromLatin1("R\xe9seau\xff"));
    // The machine's name stays bytes: the control byte and the carriage return are kept, since
    // spaces are what the reader takes out.
    QCOMPARE(names(groups.at(3).machines), QByteArrayList({ "\x01pc05\r" }));
}

// The state shown depends on both columns: "exited" splits into two states by its status, while
// the other words give one state each.
void TestMonitorParts::stateOfARow_data()
{
    QTest::addColumn<QByteArray>("state");
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<SlaveState>("shown");
    QTest::newRow("waiting") << QByteArray("waiting") << QByteArray() << SlaveState::Waiting;
    QTest::newRow("running") << QByteArray("running") << QByteArray() << SlaveState::Running;
    QTest::newRow("exited with 0") << QByteArray("exited") << QByteArray("0") << SlaveState::ExitedZero;
    QTest::newRow("exited with 3") << QByteArray("exited") << QByteArray("3") << SlaveState::ExitedOther;
    // A missing status is not a 0. Taking it for success would hide a slave whose end nobody
    // recorded.
    QTest::newRow("exited, status not recorded") << QByteArray("exited") << QByteArray() << SlaveState::ExitedOther;
    QTest::newRow("time limit") << QByteArray("time-limit") << QByteArray("124") << SlaveState::TimeLimit;
    QTest::newRow("stopped") << QByteArray("stopped") << QByteArray("143") << SlaveState::Stopped;
    QTest::newRow("killed") << QByteArray("killed") << QByteArray("9") << SlaveState::Killed;
    QTest::newRow("lost") << QByteArray("lost") << QByteArray() << SlaveState::Lost;
    QTest::newRow("not started") << QByteArray("not-started") << QByteArray() << SlaveState::NotStarted;
    QTest::newRow("unknown") << QByteArray("unknown") << QByteArray() << SlaveState::Unknown;
    // A word that the window does not know must lead to a state it can draw, not to a failure.
    QTest::newRow("a word of a later version") << QByteArray("suspended") << QByteArray() << SlaveState::Unknown;
}

void TestMonitorParts::stateOfARow()
{
    QFETCH(QByteArray, state);
    QFETCH(QByteArray, status);
    QFETCH(SlaveState, shown);
    QCOMPARE(slave_state(state, status), shown);
}

void TestMonitorParts::cellsLookAsTheReadmeSays_data()
{
    QTest::addColumn<QString>("letter");
    QTest::addColumn<QString>("colour");
    QTest::addColumn<QByteArray>("state");
    QTest::addColumn<QByteArray>("status");
    const std::vector<ReadmeCell> cells = readme_cells();
    // The status is part of the row's name because "exited" occurs twice in the README, with
    // status 0 and without one.
    for (const ReadmeCell &cell : cells)
        QTest::newRow(cell.state + ' ' + cell.status) << cell.letter << cell.colour << cell.state << cell.status;
}

void TestMonitorParts::cellsLookAsTheReadmeSays()
{
    QFETCH(QString, letter);
    QFETCH(QString, colour);
    QFETCH(QByteArray, state);
    QFETCH(QByteArray, status);
    SlaveGridModel model(nullptr);
    // The cell is tested by way of the parser and the model, as the window gets it, and not by
    // calling the functions for glyph and colour directly.
    model.setRun({}, parse_run_status(statusHeader + "m01\t1\t1\t" + state + '\t' + status + "\t5\t\n"));
    // Row 0 is the title of the machines that no list names.
    const QModelIndex cell = model.index(1, 1);
    QCOMPARE(cell.data(Qt::DisplayRole).toString(), letter);
    const QColor background = cell.data(Qt::BackgroundRole).value<QBrush>().color();
    const QColor glyph = cell.data(Qt::ForegroundRole).value<QBrush>().color();
    QVERIFY2(colour_is(background, colour), qPrintable(background.name() + QStringLiteral(" is no ") + colour));
    // 4.5 is the least contrast that WCAG's level AA asks of normal text.
    QVERIFY2(contrast(background, glyph) >= 4.5,
             qPrintable(
                 QStringLiteral("%1 on %2: %3").arg(glyph.name(), background.name()).arg(contrast(background, glyph))));
}

void TestMonitorParts::cellColoursStandApart()
{
    const std::vector<ReadmeCell> cells = readme_cells();
    // Each state needs exactly one README row that the pattern can read. A state left out, or a
    // row written in another form, is caught here, where the test above would just have one row
    // fewer.
    QCOMPARE(cells.size(), allSlaveStates.size());
    std::vector<std::pair<QByteArray, QColor>> colours;
    for (const ReadmeCell &cell : cells) {
        SlaveGridModel model(nullptr);
        model.setRun({}, parse_run_status(statusHeader + "m01\t1\t1\t" + cell.state + '\t' + cell.status + "\t5\t\n"));
        colours.emplace_back(cell.state + ' ' + cell.status,
                             model.index(1, 1).data(Qt::BackgroundRole).value<QBrush>().color());
    }
    // Told apart from each other, and from the blue that marks a selection in every style at hand.
    for (std::size_t first = 0; first < colours.size(); ++first) {
        // Starting after "first" compares each pair once and no colour with itself.
        for (std::size_t second = first + 1; second < colours.size(); ++second) {
            const double difference = colour_difference(colours.at(first).second, colours.at(second).second);
            // 20 is more than eight just noticeable differences of 2.3, so two states can be told
            // apart in small cells and not just side by side.
            QVERIFY2(difference >= 20,
                     colours.at(first).first + " and " + colours.at(second).first + " differ by "
                         + QByteArray::number(difference));
        }
    }
    // The styles depend on what is installed where the test runs, so this part may check more
    // palettes on one system than on another.
    const QStringList styles = QStyleFactory::keys();
    for (const QString &name : styles) {
        // The factory hands over ownership, so the pointer has to delete the style in each round.
        const std::unique_ptr<QStyle> style(QStyleFactory::create(name));
        const QColor selection = style->standardPalette().color(QPalette::Active, QPalette::Highlight);
        for (const auto &[state, colour] : colours) {
            const double difference = colour_difference(colour, selection);
            // A stricter limit than the 20 between two states: a selected cell must not be
            // mistaken for a state, nor a state for a selection.
            QVERIFY2(difference >= 25,
                     state + " and the selection of " + name.toUtf8() + " differ by " + QByteArray::number(difference));
        }
    }
}

void TestMonitorParts::gridModelShowsTheRun()
{
    // The list names m02 before m01, the other way round from the output, and leaves out m03. That
    // shows that rows follow the list and that the rest gets a title of its own.
    std::istringstream list("Lab: m02; m01\n");
    const RunStatus status = parse_run_status(statusHeader
                                              + "m01\t1\t1\trunning\t\t12\t\n"
                                                "m01\t2\t2\texited\t3\t40\t\n"
                                                "m02\t1\t1\tnot-started\t\t\tnot reached: connection refused\n"
                                                "m02\t2\t1\tnot-started\t\t\tnot reached: connection refused\n"
                                                "m03\t3\t1\tkilled\t9\t5\t\n"
                                                "\tmaster\t1\trunning\t\t\t\n");
    SlaveGridModel model(nullptr);
    model.setRun(read_machine_groups(list), status);
    // Lab, m02, m01, then the machines that the list does not name, m03.
    QCOMPARE(model.rowCount(), 5);
    // Column 0 for the text and then one for each slave number up to the highest, which is 3 and
    // comes from m03 alone.
    QCOMPARE(model.columnCount(), 4);
    QCOMPARE(model.data(model.index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("Lab"));
    // A title row has no machine, and callers can tell it by the empty name.
    QCOMPARE(model.machineAt(0), QByteArray());
    QCOMPARE(model.machineAt(1), QByteArray("m02"));
    // Both slaves of m02 have the same reason, which appears once for the machine instead of a
    // count of states.
    QCOMPARE(model.data(model.index(1, 0), Qt::DisplayRole).toString(),
             QStringLiteral("not started: not reached: connection refused"));
    QCOMPARE(model.data(model.index(2, 1), Qt::AccessibleTextRole).toString(),
             QStringLiteral("m01, slave 1: running, for 12 s"));
    // The attempt is named from the second one on; slave 1 above is on its first and says nothing
    // of it.
    QCOMPARE(model.data(model.index(2, 2), Qt::AccessibleTextRole).toString(),
             QStringLiteral("m01, slave 2: exited otherwise, status 3, after 40 s (attempt 2)"));
    QCOMPARE(model.data(model.index(2, 2), Qt::DisplayRole).toString(), state_glyph(SlaveState::ExitedOther));
    QCOMPARE(model.data(model.index(2, 0), Qt::DisplayRole).toString(),
             QStringLiteral("1 running, 1 exited otherwise"));
    QCOMPARE(model.data(model.index(3, 0), Qt::DisplayRole).toString(), QString::fromLatin1(otherMachinesTitle));
    QCOMPARE(model.data(model.index(4, 3), Qt::AccessibleTextRole).toString(),
             QStringLiteral("m03, slave 3: killed by signal 9, after 5 s"));
    // A slave that the run does not have is an empty cell, not a state.
    QCOMPARE(model.slaveAt(model.index(2, 3)), 0);
    QVERIFY(!model.data(model.index(2, 3), Qt::DisplayRole).isValid());
    // The slave's number follows from the column, not from its place among the machine's slaves:
    // m03 has a single slave, and it is number 3.
    QCOMPARE(model.slaveAt(model.index(4, 3)), 3);
    QCOMPARE(model.stateAt(model.index(1, 1)), std::optional<SlaveState>(SlaveState::NotStarted));
    // Each slave once: 1 running, 3 started (the running one, the exited one and the killed one), 5 asked.
    QCOMPARE(numbers_text(model.numbers()), QStringLiteral("1 running of 3 started, 5 asked"));
    // Both slaves of m02 are "not-started", so its machine does not count as started. For m01 a
    // slave that has run and ended would be enough.
    QVERIFY(!model.machineStarted(1));
    QVERIFY(model.machineStarted(2));
}

// The "changes" are the model's signals in the order in which they must come. Fewer would leave
// the view stale, and more, or a reset, would cost it its selection and scroll position.
void TestMonitorParts::gridModelChangesInPlace_data()
{
    QTest::addColumn<QByteArray>("machineList");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<QStringList>("changes");
    const QByteArray lab = "Lab: m02; m01\n";
    QTest::newRow("nothing new") << lab << QByteArray(gridBefore) << QStringList();
    // The replacement touches both slaves of m01, yet no signal may come: growing seconds alone
    // are not reported as a change.
    QTest::newRow("a running slave's time grows")
        << lab << QByteArray(gridBefore).replace("running\t\t12", "running\t\t15") << QStringList();
    // Two cells change: the slave's own and the summary in column 0, whose counts of states are
    // different now.
    QTest::newRow("a slave ends")
        << lab << QByteArray(gridBefore).replace("m01\t2\t1\trunning\t\t12", "m01\t2\t1\texited\t3\t14")
        << QStringList { QStringLiteral("changed 2,0"), QStringLiteral("changed 2,2") };
    QTest::newRow("a retry's attempt starts")
        << lab
        << QByteArray(gridBefore).replace("m02\t1\t1\tnot-started\t\t\tnot contacted", "m02\t1\t2\twaiting\t\t\t")
        << QStringList { QStringLiteral("changed 1,0"), QStringLiteral("changed 1,1") };
    // This list names m03 from the start, but m03 has no row until the run has it. It then lands
    // at row 1, above m02, where the list puts it.
    QTest::newRow("a machine comes") << QByteArray("Lab: m03; m02; m01\n")
                                     << QByteArray(gridBefore)
            + "m03\t1\t1\trunning\t\t1\t\nm03\t2\t1\trunning\t\t1\t\n"
                                     << QStringList { QStringLiteral("inserted rows 1-1") };
    // left() keeps the text before m02's first line, which is m01's two rows.
    QTest::newRow("a machine goes") << lab << gridBefore.left(gridBefore.indexOf("m02"))
                                    << QStringList { QStringLiteral("removed rows 1-1") };
    // x9 is not in the list, so the title for such machines appears with it: rows 3 and 4 in one
    // insertion.
    QTest::newRow("a group comes with its machine") << lab << QByteArray(gridBefore) + "x9\t1\t1\trunning\t\t1\t\n"
                                                    << QStringList { QStringLiteral("inserted rows 3-4") };
    // The column has to be announced before the changes in it. m02 has no third slave, so its new
    // cell stays empty and is not reported.
    QTest::newRow("another slave") << lab << QByteArray(gridBefore) + "m01\t3\t1\trunning\t\t1\t\n"
                                   << QStringList { QStringLiteral("inserted columns 3-3"),
                                                    QStringLiteral("changed 2,0"), QStringLiteral("changed 2,3") };
    QTest::newRow("no slave left") << lab << QByteArray() << QStringList { QStringLiteral("reset") };
}

void TestMonitorParts::gridModelChangesInPlace()
{
    QFETCH(QByteArray, machineList);
    QFETCH(QByteArray, after);
    QFETCH(QStringList, changes);
    std::istringstream list(machineList.toStdString());
    const std::vector<MachineGroup> groups = read_machine_groups(list);
    SlaveGridModel model(nullptr);
    // Filled before the signals are connected, so that what is recorded below comes from the
    // second setRun alone.
    model.setRun(groups, parse_run_status(statusHeader + gridBefore));
    // m01's first slave, which every row keeps.
    const QPersistentModelIndex m01First(model.index(2, 1));
    QCOMPARE(model.machineAt(m01First.row()), QByteArray("m01"));
    QStringList seen;
    connect(&model, &QAbstractItemModel::dataChanged, this, [&](const QModelIndex &first, const QModelIndex &last) {
        // A signal for several cells is recorded as a range, which none of the rows expects.
        // Reporting the whole grid as changed would therefore fail the test.
        seen << (first == last ? QStringLiteral("changed %1,%2").arg(first.row()).arg(first.column())
                               : QStringLiteral("changed a range"));
    });
    connect(&model, &QAbstractItemModel::rowsInserted, this, [&](const QModelIndex &, int first, int last) {
        seen << QStringLiteral("inserted rows %1-%2").arg(first).arg(last);
    });
    connect(&model, &QAbstractItemModel::rowsRemoved, this, [&](const QModelIndex &, int first, int last) {
        seen << QStringLiteral("removed rows %1-%2").arg(first).arg(last);
    });
    connect(&model, &QAbstractItemModel::columnsInserted, this, [&](const QModelIndex &, int first, int last) {
        seen << QStringLiteral("inserted columns %1-%2").arg(first).arg(last);
    });
    connect(&model, &QAbstractItemModel::modelReset, this, [&] { seen << QStringLiteral("reset"); });
    model.setRun(groups, parse_run_status(statusHeader + after));
    QCOMPARE(seen, changes);
    // A reset makes persistent indexes invalid, so the cell can be followed only through the other
    // changes.
    if (!changes.contains(QStringLiteral("reset"))) {
        QVERIFY(m01First.isValid());
        // The index must have moved with its machine: from row 2 to 3 when m03 comes above it, and
        // to 1 when m02 goes.
        QCOMPARE(model.machineAt(m01First.row()), QByteArray("m01"));
        QCOMPARE(m01First.column(), 1);
    }
}

void TestMonitorParts::runListChangesInPlace()
{
    const QByteArray older = "20261224-100000\t2026-12-24T10:00:00+00:00\t1\t0\t2\tnone\tended\t2\n";
    const QByteArray newer = "20261224-110000\t2026-12-24T11:00:00+00:00\t2\t3\t4\trunning\tactive\t4\n";
    RunListModel model(nullptr);
    model.setRuns(parse_run_list(listHeader + older).runs);
    // Follows the older run through the changes, as a view's selection does.
    const QPersistentModelIndex olderRow(model.index(0, 0));
    QStringList seen;
    connect(&model, &QAbstractItemModel::dataChanged, this, [&](const QModelIndex &first, const QModelIndex &last) {
        seen << QStringLiteral("changed %1,%2-%3").arg(first.row()).arg(first.column()).arg(last.column());
    });
    connect(&model, &QAbstractItemModel::rowsInserted, this, [&](const QModelIndex &, int first, int last) {
        seen << QStringLiteral("inserted %1-%2").arg(first).arg(last);
    });
    connect(&model, &QAbstractItemModel::rowsRemoved, this, [&](const QModelIndex &, int first, int last) {
        seen << QStringLiteral("removed %1-%2").arg(first).arg(last);
    });
    connect(&model, &QAbstractItemModel::modelReset, this, [&] { seen << QStringLiteral("reset"); });

    // A new run comes at the top; the older one keeps its row object; then only its numbers change; then it goes.
    model.setRuns(parse_run_list(listHeader + newer + older).runs);
    // The same list once more. No signal may come of it, as the three entries expected below show.
    model.setRuns(parse_run_list(listHeader + newer + older).runs);
    // The text replaced is "running" 3 with "started_slaves" 4, so 3 becomes 2 and the one cell
    // that changes is the slaves column.
    model.setRuns(parse_run_list(listHeader + QByteArray(newer).replace("\t3\t4\t", "\t2\t4\t") + older).runs);
    // The new run took row 0 and pushed the older one down, with its index still valid.
    QCOMPARE(olderRow.row(), 1);
    // The older run is missing from this list, so its row has to go without touching the newer
    // one.
    model.setRuns(parse_run_list(listHeader + QByteArray(newer).replace("\t3\t4\t", "\t2\t4\t")).runs);
    QCOMPARE(seen,
             QStringList(
                 { QStringLiteral("inserted 0-0"), QStringLiteral("changed 0,3-3"), QStringLiteral("removed 1-1") }));
    QCOMPARE(model.index(0, RunListModel::SlavesColumn).data().toString(),
             QStringLiteral("2 running of 4 started, 4 asked"));
    QCOMPARE(model.rowOf("20261224-110000"), 0);
    // An id that is not in the list gives -1, for which model.index() returns an invalid index.
    QCOMPARE(model.rowOf("20261224-100000"), -1);
}

// Process output arrives in pieces of any size, so the cuts must not matter. One byte at a time
// puts a cut inside each field, each escape and before each line feed.
void TestMonitorParts::readerTakesTheOutputAsItComes_data()
{
    QTest::addColumn<int>("chunkSize");
    QTest::newRow("a byte at a time") << 1;
    QTest::newRow("seven bytes at a time") << 7;
    QTest::newRow("all at once") << 100000;
}

void TestMonitorParts::readerTakesTheOutputAsItComes()
{
    QFETCH(int, chunkSize);
    // One good row, one with two fields, and a last one without a line feed that also has an
    // escape in it.
    const QByteArray output
        = statusHeader + "m01\t1\t1\trunning\t\t12\t\nm01\t2\n" + "m02\t1\t1\tnot-started\t\t\tno\\tway";
    TsvReader reader({ "machine", "slave", "attempt", "state", "status", "seconds", "detail" });
    QByteArrayList rows;
    const auto keep = [&rows](const QByteArrayList &row) { rows << row.join('/'); };
    for (qsizetype start = 0; start < output.size(); start += chunkSize) {
        reader.read(output.mid(start, chunkSize), keep);
        // The first row is there as soon as its line is.
        if (start + chunkSize >= statusHeader.size() + 23)
            QVERIFY(!rows.isEmpty());
    }
    // The last line is held back: without its line feed it may still be incomplete.
    QCOMPARE(rows, QByteArrayList({ "m01/1/1/running//12/" }));
    // Says that no more will come, so the held line counts as whole and is passed on. Leaving this
    // call out would lose the last row of output that ends without a line feed.
    reader.finish(keep);
    QCOMPARE(rows, QByteArrayList({ "m01/1/1/running//12/", "m02/1/1/not-started///no\tway" }));
    QCOMPARE(reader.problems(), QStringList({ QStringLiteral("line 3: 2 fields, not 7") }));
}

void TestMonitorParts::machineAnswers_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("read");
    QTest::newRow("up") << QByteArray("m01\tup\t\t4\t0.52\t16318412\t12001000\t2\t3")
                        << QStringLiteral("m01 up  4 0.52 16318412 12001000 2 3");
    // The empty users field reads as -1, which keeps "not known" apart from 0 users. The load 0.00
    // is a number and prints as 0.
    QTest::newRow("under Slurm: no users") << QByteArray("n1\tup\tIDLE\t8\t0.00\t8192000\t8000000\t\t0")
                                           << QStringLiteral("n1 up IDLE 8 0 8192000 8000000 -1 0");
    // A machine that did not answer has none of its numbers, so all six read as -1.
    QTest::newRow("refused") << QByteArray("m02\tdown\tconnection refused\t\t\t\t\t\t")
                             << QStringLiteral("m02 down connection refused -1 -1 -1 -1 -1 -1");
    QTest::newRow("silent") << QByteArray("m03\tsilent\tno answer within CONNECT_TIMEOUT (10 s)\t\t\t\t\t\t")
                            << QStringLiteral("m03 silent no answer within CONNECT_TIMEOUT (10 s) -1 -1 -1 -1 -1 -1");
    QTest::newRow("another state") << QByteArray("m04\tbusy\t\t\t\t\t\t\t") << QStringLiteral("problem");
    // A load written with a decimal comma is refused rather than read as 0 or 52.
    QTest::newRow("a load with a comma") << QByteArray("m05\tup\t\t4\t0,52\t1\t1\t0\t0") << QStringLiteral("problem");
    // A negative count must be refused, as -1 already means that the field was empty.
    QTest::newRow("a negative count") << QByteArray("m06\tup\t\t-4\t0.5\t1\t1\t0\t0") << QStringLiteral("problem");
    QTest::newRow("an empty name") << QByteArray("\tup\t\t4\t0.5\t1\t1\t0\t0") << QStringLiteral("problem");
}

void TestMonitorParts::machineAnswers()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, read);
    const TsvTable table = read_tsv(machine_answer_columns().join('\t') + '\n' + line + '\n', machine_answer_columns());
    QCOMPARE(table.rows.size(), std::size_t(1));
    QString problem;
    const std::optional<MachineAnswer> answer = machine_answer(table.rows.front(), &problem);
    if (!answer) {
        // Reached when the line was refused; the comparison then fails for a row that expected an
        // answer.
        QCOMPARE(QStringLiteral("problem"), read);
        QVERIFY(problem.contains(QLatin1String("cannot be read")));
        return;
    }
    // Indexed by the value of the state, so the order must be that of the enumeration.
    static const char *const states[] = { "up", "down", "silent" };
    QCOMPARE(QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9")
                 .arg(QString::fromUtf8(answer->machine), QString::fromLatin1(states[static_cast<int>(answer->state)]),
                      QString::fromUtf8(answer->detail))
                 .arg(answer->cpus)
                 .arg(answer->load)
                 .arg(answer->memoryKib)
                 .arg(answer->availableKib)
                 .arg(answer->users)
                 .arg(answer->slaves),
             read);
}

void TestMonitorParts::machinesModelSaysWhatEachAnswered()
{
    std::istringstream list("Lab A: m01; m02\nLab B: m03; m01\n");
    MachinesModel model(nullptr);
    model.setGroups(read_machine_groups(list));
    // m01 stands in both labs but is listed once, at its first place, so it is asked once in a
    // round.
    QCOMPARE(names(model.machines()), QByteArrayList({ "m01", "m02", "m03" }));
    // A machine is a child of its group's row, so its index needs the group's as parent. Empty
    // columns stay visible as bars side by side.
    const auto row = [&](int group, int machine) {
        QStringList texts;
        for (int column = 0; column < MachinesModel::ColumnCount; ++column)
            texts << model.index(machine, column, model.index(group, 0)).data().toString();
        return texts.join(QLatin1Char('|'));
    };
    model.startAsking();
    QCOMPARE(row(0, 0), QStringLiteral("m01|asking||||"));
    // Dereferences the result without a check, so the lines given to it must be readable. Passing
    // no place for the problem is allowed.
    const auto answer = [](const QByteArray &line) {
        return *machine_answer(
            read_tsv(machine_answer_columns().join('\t') + '\n' + line, machine_answer_columns()).rows.front(),
            nullptr);
    };
    // 3.5 of 4 CPUs is 87.5 %, shown as 88 %. 16777216 KiB are 16 GiB and 5242880 KiB are 5 GiB,
    // so the memory column names what is available and not what is in use.
    model.setAnswer(answer("m01\tup\t\t4\t3.5\t16777216\t5242880\t2\t3"));
    model.setAnswer(answer("m02\tdown\tconnection refused\t\t\t\t\t\t"));
    // A machine of two groups shows in both.
    QCOMPARE(row(0, 0), QStringLiteral("m01|yes|3.50 of 4 CPUs (88 %)|5.0 of 16.0 GiB|2|3"));
    QCOMPARE(row(1, 1), row(0, 0));
    QCOMPARE(row(0, 1), QStringLiteral("m02|no: connection refused||||"));
    QCOMPARE(row(1, 0), QStringLiteral("m03|asking||||"));
    // m02 was reached and refused, which does not count as an answer; m01 is the one of the two.
    QCOMPARE(model.index(0, MachinesModel::AnswersColumn).data().toString(), QStringLiteral("1 of 2 answer"));
    model.setAnswer(answer("m03\tsilent\tno answer within CONNECT_TIMEOUT (10 s)\t\t\t\t\t\t"));
    QCOMPARE(row(1, 0), QStringLiteral("m03|no answer||||"));
    // The next round keeps the last answers until new ones come; one that never comes is said.
    model.finishAsking(QStringLiteral("not asked"));
    model.startAsking();
    // Still the refusal: the end of the last round did not overwrite it, and the new round does
    // not put it back to "asking".
    QCOMPARE(row(0, 1), QStringLiteral("m02|no: connection refused||||"));
    // No answer came for m02 since the round began, so the reason given here takes the place of
    // its old one.
    model.finishAsking(QStringLiteral("not asked: machines_universal.sh failed"));
    QCOMPARE(row(0, 1), QStringLiteral("m02|not asked: machines_universal.sh failed||||"));
}

// "@" stands for the full path of a list that the test creates, as that path is not known while
// the rows are written. An empty record means that no record file is made at all.
void TestMonitorParts::machineListOfARun_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<bool>("noted");
    QTest::newRow("given: it, whatever the record")
        << QStringLiteral("/e/other.txt") << QByteArray("@\n") << QStringLiteral("/e/other.txt") << false;
    QTest::newRow("the recorded one") << QString() << QByteArray("@\n") << QStringLiteral("@") << false;
    QTest::newRow("recorded without its line feed") << QString() << QByteArray("@") << QStringLiteral("@") << false;
    QTest::newRow("no record") << QString() << QByteArray() << QStringLiteral("machines.txt") << false;
    // The plain machines.txt is the fallback. The note is what separates a record that could not
    // be used from a run that has none, so the user can be told.
    QTest::newRow("a recorded one that is gone")
        << QString() << QByteArray("/nonexistent/machines.txt\n") << QStringLiteral("machines.txt") << true;
    QTest::newRow("a relative path") << QString() << QByteArray("work/machines.txt\n") << QStringLiteral("machines.txt")
                                     << true;
    // The path itself is good, but a record is one line, so the whole record is refused rather
    // than its first line taken.
    QTest::newRow("two lines") << QString() << QByteArray("@\n@\n") << QStringLiteral("machines.txt") << true;
}

void TestMonitorParts::machineListOfARun()
{
    QFETCH(QString, given);
    QFETCH(QByteArray, record);
    QFETCH(QString, chosen);
    QFETCH(bool, noted);
    QTemporaryDir run;
    const QString machines = run.filePath(QStringLiteral("machines.txt"));
    // Creates an empty file. It has to exist, as a recorded list that is gone is passed over.
    QFile(machines).open(QIODevice::WriteOnly);
    if (!record.isEmpty()) {
        QFile file(run.filePath(QStringLiteral("machines-file")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The file object ends with this block, which writes out and closes the record before
        // machine_list_of_run reads it.
        file.write(record.replace('@', QFile::encodeName(machines)));
    }
    const MachineListChoice choice = machine_list_of_run(given, run.path());
    QCOMPARE(choice.path, chosen == QLatin1String("@") ? machines : chosen);
    QCOMPARE(!choice.note.isEmpty(), noted);
}

void TestMonitorParts::recordStampChangesWithTheRecord()
{
    QTemporaryDir runs;
    const QString run = runs.filePath(QStringLiteral("20261224-100000"));
    QVERIFY(QDir(runs.path()).mkpath(QStringLiteral("20261224-100000/machines/m01")));
    QFile settings(run + QStringLiteral("/settings"));
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write("x");
    settings.close();
    // Sets the time of change directly, so the test does not have to wait for the clock to move
    // on. The file must be open for setFileTime, and ReadWrite opens it without emptying it.
    const auto setTime = [](const QString &path, qint64 seconds) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::fromSecsSinceEpoch(seconds), QFileDevice::FileModificationTime));
    };
    const RecordStamp stamp = record_stamp(run);
    QVERIFY(stamp.isValid());
    // Without a change the stamp must be equal, or each look at the record would count as a new
    // state.
    QCOMPARE(record_stamp(run), stamp);
    // Gives the names of the runs' directories, not their paths.
    QCOMPARE(run_directories(runs.path()), QSet<QByteArray>({ "20261224-100000" }));
    // A file of the record written again, and one added with an old time: each is a change.
    setTime(run + QStringLiteral("/settings"), QDateTime::currentSecsSinceEpoch() + 100);
    const RecordStamp written = record_stamp(run);
    QVERIFY(!(written == stamp));
    // Its time is set to 1000 seconds after 1970, older than the rest of the record. A stamp made
    // from the newest time alone would miss this file.
    QFile added(run + QStringLiteral("/retry-all.nul"));
    QVERIFY(added.open(QIODevice::WriteOnly));
    added.close();
    setTime(added.fileName(), 1000);
    QVERIFY(!(record_stamp(run) == written));
    QVERIFY(!record_stamp(runs.filePath(QStringLiteral("nonexistent"))).isValid());
}

void TestMonitorParts::monitorSocketIsPrivate()
{
    // Kept so that it can be put back below: the environment belongs to the whole process, and the
    // tests after this one run in it too.
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    QTemporaryDir own;
    QVERIFY(
        QFile::setPermissions(own.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(own.path()));
    QString problem;
    // A directory that belongs to the user and that nobody else can enter is used as it is.
    QCOMPARE(monitor_socket_directory(&problem), own.path());
    // A runtime directory that others may enter is passed over for one of this user's own.
    QVERIFY(QFile::setPermissions(own.path(),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                      | QFileDevice::ReadOther | QFileDevice::ExeOther));
    const QString fallback = monitor_socket_directory(&problem);
    // The user's number in the name keeps the directories of several users in /tmp apart.
    QCOMPARE(fallback, QStringLiteral("/tmp/ga-runs-%1").arg(getuid()));
    // Picks out these three permissions and expects none of them to be set.
    QCOMPARE(QFileInfo(fallback).permissions()
                 & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::ExeOther),
             QFileDevice::Permissions());
    qputenv("XDG_RUNTIME_DIR", runtime);
    // One experiment, one name, whichever way its runs directory is named.
    QTemporaryDir experiment;
    QVERIFY(QDir(experiment.path()).mkpath(QStringLiteral("src/runs")));
    // "link" points to src, so link/runs and src/runs are one directory under two names.
    QVERIFY(QFile::link(experiment.filePath(QStringLiteral("src")), experiment.filePath(QStringLiteral("link"))));
    QCOMPARE(monitor_socket_name(experiment.filePath(QStringLiteral("link/runs"))),
             monitor_socket_name(experiment.filePath(QStringLiteral("src/runs"))));
    QCOMPARE(monitor_socket_name(experiment.filePath(QStringLiteral("src/../src/runs"))),
             monitor_socket_name(experiment.filePath(QStringLiteral("src/runs"))));
    // The name depends on the directory itself: its parent, a different directory, must get a
    // different one, or two experiments could reach each other's window.
    QVERIFY(monitor_socket_name(experiment.filePath(QStringLiteral("src")))
            != monitor_socket_name(experiment.filePath(QStringLiteral("src/runs"))));
}

// What was read is written as runs directory, machine list and run id, each followed by a bar;
// help and problems are written in words instead.
void TestMonitorParts::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("read");
    // Splits at spaces and drops empty parts, so an empty argument cannot be written this way and
    // the row for one builds its list itself.
    const auto words
        = [](const char *text) { return QString::fromLatin1(text).split(QLatin1Char(' '), Qt::SkipEmptyParts); };
    QTest::newRow("nothing: the launcher's runs, each run's machine list")
        << QStringList() << QStringLiteral("../src/runs|||");
    QTest::newRow("every option") << words("--runs /e/src/runs --machines /e/work/machines.txt 20261224-100000")
                                  << QStringLiteral("/e/src/runs|/e/work/machines.txt|20261224-100000|");
    QTest::newRow("with =") << words("--runs=r --machines=m") << QStringLiteral("r|m||");
    // -platform and -style each take the next word with them, while -reverse stands alone. If
    // "offscreen" or "fusion" were not skipped, it would be taken for a run id.
    QTest::newRow("the toolkit's options and their values")
        << words("-platform offscreen -style fusion -reverse 20261224-100000")
        << QStringLiteral("../src/runs||20261224-100000|");
    QTest::newRow("after --, a run id that starts with a dash") << words("-- -x") << QStringLiteral("../src/runs||-x|");
    QTest::newRow("help") << words("--help") << QStringLiteral("help");
    // --run is close to --runs but is not accepted as a short form of it.
    QTest::newRow("unknown option") << words("--run r") << QStringLiteral("problem: unknown option --run");
    QTest::newRow("missing value") << words("--machines") << QStringLiteral("problem: --machines needs a value");
    QTest::newRow("empty value") << QStringList { QStringLiteral("--runs=") }
                                 << QStringLiteral("problem: an empty --runs or --machines");
    // An empty value is refused, as an empty machine list in the options means that none was
    // given.
    QTest::newRow("empty machine list") << QStringList { QStringLiteral("--machines"), QString() }
                                        << QStringLiteral("problem: an empty --runs or --machines");
    QTest::newRow("two run ids") << words("a b") << QStringLiteral("problem: more than one RUN_ID: a b");
}

void TestMonitorParts::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, read);
    const MonitorOptions options = read_monitor_options(arguments);
    // Help is looked at before a problem, and a problem before the values, so one string tells
    // which of the three outcomes came.
    const QString shown = options.help ? QStringLiteral("help")
        : !options.problem.isEmpty()   ? QStringLiteral("problem: ") + options.problem
                                     : options.runsDirectory + u'|' + options.machineList + u'|' + options.runId + u'|';
    QCOMPARE(shown, read);
}

// Makes main() with the application object that the styles and palettes above need.
QTEST_MAIN(TestMonitorParts)
#include "tst_monitorparts.moc"
