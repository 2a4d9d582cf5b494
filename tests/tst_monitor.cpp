// SPDX-License-Identifier: GPL-3.0-or-later
// The run monitor on a real run of the test machines of tests/test-machines: 4 machines x 3 slaves, one slave
// exiting with 3 until it is retried, and one machine ("later") unreachable at the launch. The window's cells
// must carry the states that status_universal.sh --tsv gives, and its counts the numbers that
// status_universal.sh says, before, during and after a retry; Retry failed machines and Retry failed slaves
// must start what the machines' own process lists then show; the Machines page must show a machine that is
// down, one that is silent and one that is loaded; Stop run must end the run. And a launch records the
// machine list that its machines were ticked from, for the monitor.

#include "experimenttree.h"
#include "machineprocesses.h"
#include "machinesmodel.h"
#include "machinespage.h"
#include "monitorwindow.h"
#include "runlistmodel.h"
#include "statustsv.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTest>
#include <QTreeView>

#include <algorithm>
#include <memory>

namespace {

// "8 running of 9 started, 12 asked", wherever it stands in the text.
QString numbers_in(const QString &text)
{
    static const QRegularExpression numbers(QStringLiteral(R"(\d+ running of \d+ started, \d+ asked)"));
    const QRegularExpressionMatch match = numbers.match(text);
    return match.hasMatch() ? match.captured() : QStringLiteral("<no numbers in: %1>").arg(text);
}

} // namespace

class TestMonitor : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void oneCountBeforeDuringAndAfterARetry();
    void retryFailedSlavesFromTheWindow();
    void machinesPageShowsTheLab();
    void stopRunEndsTheRun();
    void launchRecordsItsMachineList_data();
    void launchRecordsItsMachineList();
    void cleanupTestCase();

private:
    ScriptRun runScript(const char *name, const QStringList &arguments) const;
    void writeSettings(const QByteArray &extra) const;
    // "machine slave state status" of every slave, as status_universal.sh --tsv gives it now.
    QByteArrayList statusStates() const;
    // The same of the window's cells, read from their accessible names.
    QByteArrayList cellStates() const;
    // Refreshes until the window's cells show the states, or the time is out; the cells' states then.
    QByteArrayList refreshUntil(const QByteArrayList &states, int timeoutMilliseconds) const;
    // The run's numbers in the list and above the grid, once refreshed, and in status_universal.sh's list and
    // run summary: "PHASE: LIST | GRID | STATUS LIST | STATUS RUN".
    QString countsNow(const char *phase) const;
    int processesOn(const QByteArray &machine) const;

    std::unique_ptr<ExperimentTree> m_tree;
    QByteArray m_testMachines;
    QByteArray m_runId;
    std::unique_ptr<RunsWindow> m_window;
};

void TestMonitor::initTestCase()
{
    m_testMachines = qgetenv("TEST_MACHINES");
    QVERIFY2(!m_testMachines.isEmpty(), "run this test under tests/test-machines, which makes its machines");
    m_tree = std::make_unique<ExperimentTree>();
    m_tree->copyBundledScripts(QStringLiteral(LAUNCH_DIRECTORY));
    QVERIFY(make_remote_directory(m_testMachines, m_tree->path("")));
    // "later" is m04, reached only once the file "up" of the test exists, and not while "hold" does: a retry
    // of it then waits.
    const QByteArray address = read_file(QString::fromLocal8Bit(m_testMachines + "/m04/address")).trimmed();
    m_tree->write("ssh_config",
                  "Host later\n    HostName " + address + "\n    ProxyCommand bash -c 'test -e "
                      + m_tree->path("up").toLocal8Bit() + " || exit 1; while test -e "
                      + m_tree->path("hold").toLocal8Bit()
                      + "; do sleep 0.1; done; exec 3<>/dev/tcp/%h/%p && { cat <&3 & exec cat >&3; }'\n"
                      + read_file(QString::fromLocal8Bit(m_testMachines + "/ssh_config")));
    m_tree->write("work/machines.txt", "Lab: m01; m02; m03\nLater: later\n");
    // A retry that waits for "later" waits within CONNECT_TIMEOUT.
    writeSettings("CONNECT_TIMEOUT=60\n");

    QProcess launch;
    launch.setWorkingDirectory(m_tree->path("src"));
    launch.setProcessChannelMode(QProcess::MergedChannels);
    const QString host
        = QString::fromLatin1(read_file(QString::fromLocal8Bit(m_testMachines + "/client_address")).trimmed());
    launch.start(m_tree->path("src/launch_universal.sh"),
                 { host, QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("3"), QStringLiteral("m01"),
                   QStringLiteral("m02"), QStringLiteral("m03"), QStringLiteral("later") });
    QVERIFY(launch.waitForFinished(120000));
    const QByteArray launched = launch.readAll();
    QCOMPARE(launch.exitCode(), 1);
    const auto start = launched.lastIndexOf("Run ");
    m_runId = launched.mid(start + 4, launched.indexOf(':', start) - start - 4);
    QVERIFY2(!m_runId.isEmpty(), launched.constData());

    m_window = std::make_unique<RunsWindow>(m_tree->path("src/runs"), m_tree->path("work/machines.txt"), m_runId);
    m_window->show();
    QVERIFY(next_refresh(m_window.get()));
}

void TestMonitor::writeSettings(const QByteArray &extra) const
{
    const QByteArray remote = m_tree->path("remote").toLocal8Bit();
    m_tree->write("src/launch_universal.conf",
                  R"(SLAVE_COMMAND=if [ "$GA_MACHINE" = m02 ] && [ "$GA_SLAVE_INDEX" = 2 ] && [ ! -e )" + remote
                      + "/retried ]; then exit 3; fi; exec sleep 1001\nSSH_CONFIG="
                      + m_tree->path("ssh_config").toLocal8Bit() + "\nREMOTE_DIRECTORY=" + remote + "\nMONITOR=no\n"
                      + extra);
}

ScriptRun TestMonitor::runScript(const char *name, const QStringList &arguments) const
{
    return run_in_src(*m_tree, name, arguments);
}

QByteArrayList TestMonitor::statusStates() const
{
    const RunStatus status = parse_run_status(
        runScript("status_universal.sh", { QStringLiteral("--tsv"), QString::fromLatin1(m_runId) }).output);
    QByteArrayList states;
    for (const SlaveEntry &slave : status.slaves)
        states << slave.machine + ' ' + QByteArray::number(slave.slave) + ' ' + slave.state + ' ' + slave.status;
    std::sort(states.begin(), states.end());
    return states;
}

QByteArrayList TestMonitor::cellStates() const
{
    // "m02, slave 2: exited otherwise, status 3, after 0 s" -> "m02 2 exited 3".
    static const QHash<QString, QByteArray> words {
        { QStringLiteral("running"), "running" },         { QStringLiteral("waiting"), "waiting" },
        { QStringLiteral("exited with 0"), "exited" },    { QStringLiteral("exited otherwise"), "exited" },
        { QStringLiteral("time limit"), "time-limit" },   { QStringLiteral("stopped"), "stopped" },
        { QStringLiteral("killed"), "killed" },           { QStringLiteral("lost"), "lost" },
        { QStringLiteral("not started"), "not-started" }, { QStringLiteral("unknown"), "unknown" },
    };
    QByteArrayList states;
    const QStringList names = slave_cell_names(m_window->findChild<QTableView *>(QStringLiteral("slaveGrid")));
    for (const QString &name : names) {
        const QString machine = name.section(QStringLiteral(", slave "), 0, 0);
        const QString rest = name.section(QStringLiteral(", slave "), 1);
        const QString slave = rest.section(QLatin1Char(':'), 0, 0);
        const QString said = rest.section(QStringLiteral(": "), 1);
        const QString state = said.section(QLatin1Char(','), 0, 0)
                                  .section(QLatin1Char(':'), 0, 0)
                                  .section(QStringLiteral(" by signal"), 0, 0)
                                  .section(QStringLiteral(" ("), 0, 0);
        QString status = said.section(QStringLiteral("status "), 1).section(QLatin1Char(','), 0, 0);
        if (said.contains(QLatin1String(" by signal ")))
            status = said.section(QStringLiteral(" by signal "), 1).section(QLatin1Char(','), 0, 0);
        states << machine.toUtf8() + ' ' + slave.toUtf8() + ' ' + words.value(state, "<" + state.toUtf8() + ">") + ' '
                + status.section(QLatin1Char(' '), 0, 0).toUtf8();
    }
    std::sort(states.begin(), states.end());
    return states;
}

QByteArrayList TestMonitor::refreshUntil(const QByteArrayList &states, int timeoutMilliseconds) const
{
    QElapsedTimer elapsed;
    elapsed.start();
    QByteArrayList shown = cellStates();
    while (shown != states && elapsed.elapsed() < timeoutMilliseconds) {
        m_window->refresh();
        if (!next_refresh(m_window.get()))
            break;
        shown = cellStates();
    }
    if (shown != states)
        qWarning("the window says: %s", qPrintable(label_text(m_window.get(), "message")));
    return shown;
}

QString TestMonitor::countsNow(const char *phase) const
{
    m_window->refresh();
    if (!next_refresh(m_window.get()))
        return QStringLiteral("%1: no refresh").arg(QString::fromLatin1(phase));
    const auto *runs = m_window->findChild<QTreeView *>(QStringLiteral("runList"));
    const auto *model = qobject_cast<const RunListModel *>(runs->model());
    const QString list = model->index(model->rowOf(m_runId), RunListModel::SlavesColumn).data().toString();
    const QString grid = label_text(m_window.get(), "runSummary");
    QString statusList;
    const QByteArrayList lines = runScript("status_universal.sh", {}).output.split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith(m_runId + ':'))
            statusList = QString::fromUtf8(line);
    }
    const QString statusRun = QString::fromUtf8(
        runScript("status_universal.sh", { QString::fromLatin1(m_runId) }).output.trimmed().split('\n').constLast());
    return QStringLiteral("%1: %2 | %3 | %4 | %5")
        .arg(QString::fromLatin1(phase), numbers_in(list), numbers_in(grid), numbers_in(statusList),
             numbers_in(statusRun));
}

int TestMonitor::processesOn(const QByteArray &machine) const
{
    const std::vector<RunProcess> processes = processes_of_run(m_testMachines, { machine }, m_runId);
    return static_cast<int>(std::count_if(processes.cbegin(), processes.cend(), [](const RunProcess &process) {
        return process.commandLine.startsWith("sleep 1001");
    }));
}

void TestMonitor::oneCountBeforeDuringAndAfterARetry()
{
    QByteArrayList expected;
    for (const char *machine : { "m01", "m02", "m03" }) {
        for (const char *slave : { "1", "2", "3" }) {
            const bool fails = machine == QByteArray("m02") && slave == QByteArray("2");
            expected << QByteArray(machine) + ' ' + slave + (fails ? " exited 3" : " running ");
        }
    }
    expected << "later 1 not-started "
             << "later 2 not-started "
             << "later 3 not-started ";
    std::sort(expected.begin(), expected.end());
    QCOMPARE(refreshUntil(expected, 30000), expected);
    QCOMPARE(statusStates(), expected);
    auto *grid = m_window->findChild<QTableView *>(QStringLiteral("slaveGrid"));
    // The title row of "Later", then its machine, which says why it was not started.
    QCOMPARE(grid->model()->index(4, 0).data().toString(), QStringLiteral("Later"));
    QVERIFY2(grid->model()->index(5, 0).data().toString().startsWith(QLatin1String("not started: ")),
             qPrintable(grid->model()->index(5, 0).data().toString()));

    QStringList counts { countsNow("before") };
    // The machine comes up, but its connection is held: the retry is under way while the window is refreshed.
    m_tree->write("up", "");
    m_tree->write("hold", "");
    QSignalSpy finished(m_window.get(), &RunsWindow::actionFinished);
    m_window->findChild<QPushButton *>(QStringLiteral("retryFailed"))->click();
    const QString lock = m_tree->path("src/runs/") + QString::fromLatin1(m_runId) + QStringLiteral("/lock");
    QVERIFY(QTest::qWaitFor(
        [&] {
            return QProcess::execute(QStringLiteral("flock"), { QStringLiteral("-n"), lock, QStringLiteral("true") })
                != 0;
        },
        30000));
    counts << countsNow("during");
    QVERIFY(finished.isEmpty());
    QFile::remove(m_tree->path("hold"));
    QVERIFY(finished.wait(120000));
    QVERIFY2(label_text(m_window.get(), "message").contains(QLatin1String("later: started 3 slaves")),
             qPrintable(label_text(m_window.get(), "message")));
    counts << countsNow("after");
    const QString before = QStringLiteral("8 running of 9 started, 12 asked");
    const QString after = QStringLiteral("11 running of 12 started, 12 asked");
    const QStringList table { QStringLiteral("before: %1 | %1 | %1 | %1").arg(before),
                              QStringLiteral("during: %1 | %1 | %1 | %1").arg(before),
                              QStringLiteral("after: %1 | %1 | %1 | %1").arg(after) };
    QVERIFY2(counts == table, qPrintable(QStringLiteral("\n") + counts.join(QLatin1Char('\n'))));
    QCOMPARE(processesOn("m04"), 3);
}

void TestMonitor::retryFailedSlavesFromTheWindow()
{
    // The failed slave of m02 fails no more once it is retried.
    m_tree->write("remote/retried", "");
    QVERIFY(press_and_wait(m_window.get(), "retryFailedSlaves"));
    QByteArrayList expected;
    for (const char *machine : { "m01", "m02", "m03", "later" }) {
        for (const char *slave : { "1", "2", "3" })
            expected << QByteArray(machine) + ' ' + slave + " running ";
    }
    std::sort(expected.begin(), expected.end());
    QCOMPARE(refreshUntil(expected, 30000), expected);
    auto *grid = m_window->findChild<QTableView *>(QStringLiteral("slaveGrid"));
    // m02's second slave, on its second attempt: row 2, column 2.
    QVERIFY2(grid->model()->index(2, 2).data(Qt::AccessibleTextRole).toString().contains(QLatin1String("(attempt 2)")),
             qPrintable(grid->model()->index(2, 2).data(Qt::AccessibleTextRole).toString()));
    QCOMPARE(processesOn("m02"), 3);
}

void TestMonitor::machinesPageShowsTheLab()
{
    // The lab's machine list: two that answer, one of them loaded, one that refuses and one that is silent.
    m_tree->write("work/lab.txt", "Lab: m01; loaded\nBroken: down; silent\n");
    constexpr int connectTimeout = 4;
    writeSettings("CONNECT_TIMEOUT=" + QByteArray::number(connectTimeout) + '\n');
    RunsWindow window(m_tree->path("src/runs"), m_tree->path("work/lab.txt"), m_runId);
    window.show();
    auto *view = window.findChild<QTreeView *>(QStringLiteral("machineView"));
    const QAbstractItemModel *model = view->model();
    const auto text = [&](int group, int machine, int column) {
        return model->index(machine, column, model->index(group, 0)).data().toString();
    };
    QSignalSpy asked(window.findChild<MachinesPage *>(), &MachinesPage::asked);
    QElapsedTimer elapsed;
    elapsed.start();
    window.findChild<QTabWidget *>()->setCurrentIndex(1);
    // The refusing machine shows at once; the silent one is still being asked.
    QTRY_COMPARE_WITH_TIMEOUT(text(1, 0, MachinesModel::AnswersColumn),
                              QStringLiteral("no: connection refused (no SSH server)"), 60000);
    QCOMPARE(text(1, 1, MachinesModel::AnswersColumn), QStringLiteral("asking"));
    QVERIFY(asked.wait(60000));
    QCOMPARE(text(1, 1, MachinesModel::AnswersColumn), QStringLiteral("no answer"));
    // It waited for the silent machine as long as CONNECT_TIMEOUT, no less.
    QVERIFY2(elapsed.elapsed() >= connectTimeout * 1000 - 500, qPrintable(QString::number(elapsed.elapsed())));
    QCOMPARE(text(0, 0, MachinesModel::AnswersColumn), QStringLiteral("yes"));
    QCOMPARE(text(0, 0, MachinesModel::SlavesColumn), QStringLiteral("3"));
    QCOMPARE(text(0, 1, MachinesModel::SlavesColumn), QStringLiteral("0"));
    QVERIFY2(text(0, 1, MachinesModel::LoadColumn).startsWith(QLatin1String("96.00 of ")),
             qPrintable(text(0, 1, MachinesModel::LoadColumn)));
    QCOMPARE(text(0, 1, MachinesModel::MemoryColumn), QStringLiteral("1.0 of 64.0 GiB"));
    QCOMPARE(model->index(0, MachinesModel::AnswersColumn).data().toString(), QStringLiteral("2 of 2 answer"));
    QCOMPARE(model->index(1, MachinesModel::AnswersColumn).data().toString(), QStringLiteral("0 of 2 answer"));
    writeSettings("CONNECT_TIMEOUT=60\n");
}

void TestMonitor::stopRunEndsTheRun()
{
    QVERIFY(press_and_wait(m_window.get(), "stopRun"));
    QByteArrayList machines = read_file(QString::fromLocal8Bit(m_testMachines + "/machines")).trimmed().split('\n');
    const std::vector<RunProcess> left = processes_of_run(m_testMachines, machines, m_runId);
    QVERIFY2(left.empty(), described(left) + label_text(m_window.get(), "message").toUtf8());
    QByteArrayList expected;
    for (const char *machine : { "m01", "m02", "m03", "later" }) {
        for (const char *slave : { "1", "2", "3" })
            expected << QByteArray(machine) + ' ' + slave + " stopped ";
    }
    std::sort(expected.begin(), expected.end());
    QByteArrayList shown = refreshUntil(expected, 30000);
    // A stopped slave's status is its signal's exit status; what matters is that each one is stopped.
    for (QByteArray &state : shown) {
        if (state.contains(" stopped "))
            state = state.left(state.indexOf(" stopped ") + 9);
    }
    QCOMPARE(shown, expected);
    QCOMPARE(label_text(m_window.get(), "masterState"), QStringLiteral("Master: none"));
}

void TestMonitor::launchRecordsItsMachineList_data()
{
    QTest::addColumn<bool>("fromLauncher");
    QTest::addColumn<QByteArray>("setting");
    QTest::addColumn<QByteArray>("recorded");
    QTest::newRow("from ga-launcher: its machines.txt")
        << true << QByteArray("MACHINES_FILE=../elsewhere/lab.txt\n") << QByteArray("work/machines.txt");
    QTest::newRow("from a terminal in src/: MACHINES_FILE")
        << false << QByteArray("MACHINES_FILE=../elsewhere/lab.txt\n") << QByteArray("elsewhere/lab.txt");
    QTest::newRow("from a terminal, with no MACHINES_FILE: none") << false << QByteArray() << QByteArray();
}

void TestMonitor::launchRecordsItsMachineList()
{
    QFETCH(bool, fromLauncher);
    QFETCH(QByteArray, setting);
    QFETCH(QByteArray, recorded);
    QVERIFY(QDir(m_tree->path("")).mkpath(QStringLiteral("elsewhere")));
    m_tree->write("elsewhere/lab.txt", "Elsewhere: m01\n");
    writeSettings("PLAN_ONLY=yes\n" + setting);
    const QStringList runsBefore = QDir(m_tree->path("src/runs")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // As the launcher runs it, from its working directory with GA_LAUNCHER_DIRECTORY; or in src/, from a
    // terminal whose previous directory is anywhere.
    QProcess launch;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("GA_LAUNCHER_DIRECTORY"));
    environment.insert(QStringLiteral("OLDPWD"), QDir::rootPath());
    if (fromLauncher)
        environment.insert(QStringLiteral("GA_LAUNCHER_DIRECTORY"), m_tree->path("work"));
    launch.setProcessEnvironment(environment);
    launch.setWorkingDirectory(m_tree->path(fromLauncher ? "work" : "src"));
    launch.start(QStringLiteral("sh"),
                 { QStringLiteral("-c"),
                   QStringLiteral("%1./launch_universal.sh h 0 0 1 m01")
                       .arg(fromLauncher ? QStringLiteral("cd ../src && ") : QString()) });
    QVERIFY(launch.waitForFinished(60000));
    QCOMPARE(launch.exitCode(), 0);
    QStringList runs = QDir(m_tree->path("src/runs")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &run : runsBefore)
        runs.removeAll(run);
    QCOMPARE(runs.size(), 1);
    const QString machinesFile = m_tree->path("src/runs/") + runs.constFirst() + QStringLiteral("/machines-file");
    if (recorded.isEmpty()) {
        QVERIFY(!QFile::exists(machinesFile));
        return;
    }
    const QString list = QFileInfo(m_tree->path(recorded.constData())).canonicalFilePath();
    QCOMPARE(read_file(machinesFile), QFile::encodeName(list) + '\n');
    // The monitor, given no machine list, groups the run's machines by the one recorded.
    RunsWindow window(m_tree->path("src/runs"), QString(), runs.constFirst().toUtf8());
    window.show();
    QVERIFY(next_refresh(&window));
    auto *grid = window.findChild<QTableView *>(QStringLiteral("slaveGrid"));
    QTRY_COMPARE(grid->model()->index(0, 0).data().toString(),
                 QString::fromLatin1(recorded.startsWith("work") ? "Lab" : "Elsewhere"));
    writeSettings("CONNECT_TIMEOUT=60\n");
}

void TestMonitor::cleanupTestCase()
{
    m_window.reset();
    if (m_runId.isEmpty())
        return;
    // Whatever a failed check left running.
    runScript("stop_universal.sh", { QString::fromLatin1(m_runId) });
}

QTEST_MAIN(TestMonitor)
#include "tst_monitor.moc"
