// SPDX-License-Identifier: GPL-3.0-or-later
// The run monitor's pure parts: the reader of status_universal.sh --tsv (hostile lines included), the grouping
// of a run's machines by machines.txt, the look of each state, and the grid model that joins them.

#include "machinegroups.h"
#include "monitoroptions.h"
#include "slavegridmodel.h"
#include "slavestate.h"
#include "statustsv.h"

#include <QSet>
#include <QTest>

#include <sstream>

Q_DECLARE_METATYPE(SlaveState)

namespace {

const QByteArray statusHeader = "machine\tslave\tattempt\tstate\tstatus\tseconds\tdetail\n";
const QByteArray listHeader = "run\tstarted\tmachines\trunning\tstarted_slaves\tmaster\tstate\n";

QByteArrayList names(const std::vector<QByteArray> &machines)
{
    return { machines.cbegin(), machines.cend() };
}

} // namespace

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
    void everyStateLooksItsOwn();
    void gridModelShowsTheRun();
    void commandLine_data();
    void commandLine();
};

void TestMonitorParts::unescapedField_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("plain") << QByteArray("m01") << true << QByteArray("m01");
    QTest::newRow("empty") << QByteArray() << true << QByteArray();
    QTest::newRow("tab and line feed") << QByteArray("a\\tb\\nc") << true << QByteArray("a\tb\nc");
    QTest::newRow("backslash") << QByteArray("a\\\\tb") << true << QByteArray("a\\tb");
    QTest::newRow("control bytes") << QByteArray(R"(\x1B[31m\x7f\x00)") << true << QByteArray("\x1b[31m\x7f\0", 7);
    QTest::newRow("lower-case hex") << QByteArray("\\x1f") << true << QByteArray("\x1f");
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
    QTest::newRow("not UTF-8: a character a byte") << QByteArray("r\xe9seau") << 200 << QStringLiteral("r\u00e9seau");
    QTest::newRow("terminal escape") << QByteArray("\x1b[2Jx") << 200 << QStringLiteral("\\x1B[2Jx");
    QTest::newRow("tab, line feed, NUL") << QByteArray("a\tb\nc\0d", 7) << 200 << QStringLiteral("a\\tb\\nc\\x00d");
    QTest::newRow("direction override") << "m" + QByteArray::fromHex("e280ae") + "10" << 200
                                        << QStringLiteral("m\\u202E10");
    QTest::newRow("cut") << QByteArray("abcdef") << 3 << QStringLiteral("abc\u2026");
}

void TestMonitorParts::shownText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, maxLength);
    QFETCH(QString, shown);
    QCOMPARE(shown_text(bytes, maxLength), shown);
}

void TestMonitorParts::runStatusLines_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QByteArrayList>("slaves");
    QTest::addColumn<bool>("hasMaster");
    QTest::addColumn<int>("problems");
    QTest::newRow("slaves and the master")
        << statusHeader + "m01\t1\t1\trunning\t\t12\t\nm01\t2\t2\texited\t3\t4\t\n\tmaster\t1\trunning\t\t\t\n"
        << QByteArrayList { "m01/1/1/running//12/", "m01/2/2/exited/3/4/" } << true << 0;
    QTest::newRow("no line feed at the end")
        << statusHeader + "m01\t1\t1\trunning\t\t12\t" << QByteArrayList { "m01/1/1/running//12/" } << false << 0;
    QTest::newRow("escaped detail") << statusHeader + "m02\t1\t1\tnot-started\t\t\tnot reached:\\tssh\\x1B"
                                    << QByteArrayList { "m02/1/1/not-started///not reached:\tssh\x1b" } << false << 0;
    QTest::newRow("header only") << statusHeader << QByteArrayList {} << false << 0;
    QTest::newRow("empty output") << QByteArray() << QByteArrayList {} << false << 1;
    QTest::newRow("another header") << QByteArray("machine\tslave\nm01\t1\n") << QByteArrayList {} << false << 1;
    QTest::newRow("missing columns") << statusHeader + "m01\t1\t1\trunning\nm01\t2\t1\trunning\t\t1\t\n"
                                     << QByteArrayList { "m01/2/1/running//1/" } << false << 1;
    QTest::newRow("a column too many") << statusHeader + "m01\t1\t1\trunning\t\t1\t\textra\n"
                                       << QByteArrayList {} << false << 1;
    QTest::newRow("malformed escape") << statusHeader + "m01\t1\t1\trunning\t\t1\t\\q\n"
                                      << QByteArrayList {} << false << 1;
    QTest::newRow("slave 0, negative, not a number, too large") << statusHeader
            + "m01\t0\t1\trunning\t\t1\t\nm01\t-1\t1\trunning\t\t1\t\nm01\tx\t1\trunning\t\t1\t\n"
              "m01\t10001\t1\trunning\t\t1\t\nm01\t99999999999999999999\t1\trunning\t\t1\t\n"
                                                                << QByteArrayList {} << false << 5;
    QTest::newRow("empty machine") << statusHeader + "\t1\t1\trunning\t\t1\t\n" << QByteArrayList {} << false << 1;
    QTest::newRow("unknown state kept for the grid to show as unknown")
        << statusHeader + "m01\t1\t1\texploded\t\t\t\n"
        << QByteArrayList { "m01/1/1/exploded///" } << false << 0;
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
    const QByteArray huge(qsizetype { 8 } * 1024 * 1024, 'x');
    const RunStatus status = parse_run_status(statusHeader + "m01\t1\t1\tunknown\t\t\t" + huge + '\n');
    QCOMPARE(status.slaves.size(), std::size_t(1));
    QCOMPARE(status.slaves.front().detail.size(), huge.size());
    SlaveGridModel model(nullptr);
    model.setRun({}, status);
    QVERIFY(model.data(model.index(1, 1), Qt::ToolTipRole).toString().size() < 400);
    QVERIFY(model.data(model.index(1, 0), Qt::DisplayRole).toString().size() < 400);
}

void TestMonitorParts::runList_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QByteArrayList>("runs");
    QTest::addColumn<int>("problems");
    QTest::newRow("two runs") << listHeader
            + "20261224-100000\t2026-12-24T10:00:00+00:00\t4\t10\t12\trunning\tactive\n"
              "20261223-090000-2\t2026-12-23T09:00:00+00:00\t1\t0\t2\tended with status 0\tended\n"
                              << QByteArrayList { "20261224-100000 4 10 12 running active",
                                                  "20261223-090000-2 1 0 2 ended with status 0 ended" }
                              << 0;
    QTest::newRow("a count that is not one")
        << listHeader + "20261224-100000\t2026-12-24T10:00:00+00:00\tfour\t0\t0\tnone\tended\n"
        << QByteArrayList {} << 1;
    QTest::newRow("a count past any run")
        << listHeader + "20261224-100000\t2026-12-24T10:00:00+00:00\t9999999999\t0\t0\tnone\tended\n"
        << QByteArrayList {} << 1;
    QTest::newRow("an empty run id") << listHeader + "\t2026-12-24T10:00:00+00:00\t1\t0\t0\tnone\tended\n"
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
        read << run.id + ' ' + QByteArray::number(run.machines) + ' ' + QByteArray::number(run.running) + ' '
                + QByteArray::number(run.startedSlaves) + ' ' + run.master + ' ' + run.state;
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
    QTest::newRow("groups in the list's order, machines in each group's")
        << QByteArray("Room 1: m01; m02\nRoom 2: m03; m04\n") << QByteArrayList { "m04", "m01", "m03" }
        << QStringList { QStringLiteral("Room1"), QStringLiteral("Room2") } << QByteArrayList { "m01|", "m03 m04|" };
    QTest::newRow("a machine of two groups shows under the first")
        << QByteArray("A: m01; m02\nB: m02; m03\n") << QByteArrayList { "m02", "m03" }
        << QStringList { QStringLiteral("A"), QStringLiteral("B") } << QByteArrayList { "m02|", "m03|" };
    QTest::newRow("machines that the list does not name come last, in the run's order")
        << QByteArray("A: m01\n") << QByteArrayList { "x9", "m01", "x1" }
        << QStringList { QStringLiteral("A"), QString::fromLatin1(otherMachinesTitle) }
        << QByteArrayList { "m01|", "x9 x1|" };
    QTest::newRow("no list") << QByteArray() << QByteArrayList { "m01" }
                             << QStringList { QString::fromLatin1(otherMachinesTitle) } << QByteArrayList { "m01|" };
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
        arrangedMachines << names(group.machines).join(' ') + '|';
    }
    QCOMPARE(arrangedTitles, titles);
    QCOMPARE(arrangedMachines, machines);
}

void TestMonitorParts::machineListReadAsTheLauncherReadsIt()
{
    static const char machineList[] = "Room 1 : pc 01 ;pc02 // pc03 is down\n\n: pc04;\nonly a title\n"
                                      "R\xe9seau\xff: \x01pc05\r\n";
    std::istringstream list(std::string(machineList, sizeof machineList - 1));
    const std::vector<MachineGroup> groups = read_machine_groups(list);
    QCOMPARE(groups.size(), std::size_t(4));
    QCOMPARE(groups.at(0).title, QStringLiteral("Room1"));
    QCOMPARE(names(groups.at(0).machines), QByteArrayList({ "pc01", "pc02" }));
    QCOMPARE(groups.at(1).title, QString());
    QCOMPARE(names(groups.at(1).machines), QByteArrayList({ "pc04" }));
    QCOMPARE(groups.at(2).title, QStringLiteral("onlyatitle"));
    QVERIFY(groups.at(2).machines.empty());
    QCOMPARE(groups.at(3).title, QString::fromLatin1("R\xe9seau\xff"));
    QCOMPARE(names(groups.at(3).machines), QByteArrayList({ "\x01pc05\r" }));
}

void TestMonitorParts::stateOfARow_data()
{
    QTest::addColumn<QByteArray>("state");
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<SlaveState>("shown");
    QTest::newRow("waiting") << QByteArray("waiting") << QByteArray() << SlaveState::Waiting;
    QTest::newRow("running") << QByteArray("running") << QByteArray() << SlaveState::Running;
    QTest::newRow("exited with 0") << QByteArray("exited") << QByteArray("0") << SlaveState::ExitedZero;
    QTest::newRow("exited with 3") << QByteArray("exited") << QByteArray("3") << SlaveState::ExitedOther;
    QTest::newRow("exited, status not recorded") << QByteArray("exited") << QByteArray() << SlaveState::ExitedOther;
    QTest::newRow("time limit") << QByteArray("time-limit") << QByteArray("124") << SlaveState::TimeLimit;
    QTest::newRow("stopped") << QByteArray("stopped") << QByteArray("143") << SlaveState::Stopped;
    QTest::newRow("killed") << QByteArray("killed") << QByteArray("9") << SlaveState::Killed;
    QTest::newRow("not started") << QByteArray("not-started") << QByteArray() << SlaveState::NotStarted;
    QTest::newRow("unknown") << QByteArray("unknown") << QByteArray() << SlaveState::Unknown;
    QTest::newRow("a word of a later version") << QByteArray("suspended") << QByteArray() << SlaveState::Unknown;
}

void TestMonitorParts::stateOfARow()
{
    QFETCH(QByteArray, state);
    QFETCH(QByteArray, status);
    QFETCH(SlaveState, shown);
    QCOMPARE(slave_state(state, status), shown);
}

void TestMonitorParts::everyStateLooksItsOwn()
{
    QSet<QString> glyphs;
    QSet<QString> colours;
    QSet<QString> stateNames;
    for (const SlaveState state : allSlaveStates) {
        glyphs << state_glyph(state);
        colours << state_colour(state).name();
        stateNames << state_name(state);
        // The letter stands out from its cell: a contrast of at least 4.5 to 1 (WCAG's measure).
        const auto luminance = [](const QColor &colour) {
            const auto linear = [](double channel) {
                return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
            };
            return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
        };
        const double light = std::max(luminance(state_colour(state)), luminance(glyph_colour(state)));
        const double dark = std::min(luminance(state_colour(state)), luminance(glyph_colour(state)));
        QVERIFY2((light + 0.05) / (dark + 0.05) >= 4.5, qPrintable(state_name(state)));
    }
    QCOMPARE(glyphs.size(), int(allSlaveStates.size()));
    QCOMPARE(colours.size(), int(allSlaveStates.size()));
    QCOMPARE(stateNames.size(), int(allSlaveStates.size()));
}

void TestMonitorParts::gridModelShowsTheRun()
{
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
    QCOMPARE(model.columnCount(), 4);
    QCOMPARE(model.data(model.index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("Lab"));
    QCOMPARE(model.machineAt(0), QByteArray());
    QCOMPARE(model.machineAt(1), QByteArray("m02"));
    QCOMPARE(model.data(model.index(1, 0), Qt::DisplayRole).toString(),
             QStringLiteral("not started: not reached: connection refused"));
    QCOMPARE(model.data(model.index(2, 1), Qt::AccessibleTextRole).toString(),
             QStringLiteral("m01, slave 1: running, for 12 s"));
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
    QCOMPARE(model.slaveAt(model.index(4, 3)), 3);
    QCOMPARE(model.stateAt(model.index(1, 1)), std::optional<SlaveState>(SlaveState::NotStarted));
}

void TestMonitorParts::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("read");
    const auto words
        = [](const char *text) { return QString::fromLatin1(text).split(QLatin1Char(' '), Qt::SkipEmptyParts); };
    QTest::newRow("nothing: the launcher's places") << QStringList() << QStringLiteral("../src/runs|machines.txt||");
    QTest::newRow("every option") << words("--runs /e/src/runs --machines /e/work/machines.txt 20261224-100000")
                                  << QStringLiteral("/e/src/runs|/e/work/machines.txt|20261224-100000|");
    QTest::newRow("with =") << words("--runs=r --machines=m") << QStringLiteral("r|m||");
    QTest::newRow("the toolkit's options and their values")
        << words("-platform offscreen -style fusion -reverse 20261224-100000")
        << QStringLiteral("../src/runs|machines.txt|20261224-100000|");
    QTest::newRow("after --, a run id that starts with a dash")
        << words("-- -x") << QStringLiteral("../src/runs|machines.txt|-x|");
    QTest::newRow("help") << words("--help") << QStringLiteral("help");
    QTest::newRow("unknown option") << words("--run r") << QStringLiteral("problem: unknown option --run");
    QTest::newRow("missing value") << words("--machines") << QStringLiteral("problem: --machines needs a value");
    QTest::newRow("empty value") << QStringList { QStringLiteral("--runs=") }
                                 << QStringLiteral("problem: an empty --runs or --machines");
    QTest::newRow("two run ids") << words("a b") << QStringLiteral("problem: more than one RUN_ID: a b");
}

void TestMonitorParts::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, read);
    const MonitorOptions options = read_monitor_options(arguments);
    const QString shown = options.help ? QStringLiteral("help")
        : !options.problem.isEmpty()   ? QStringLiteral("problem: ") + options.problem
                                     : options.runsDirectory + u'|' + options.machineList + u'|' + options.runId + u'|';
    QCOMPARE(shown, read);
}

QTEST_GUILESS_MAIN(TestMonitorParts)
#include "tst_monitorparts.moc"
