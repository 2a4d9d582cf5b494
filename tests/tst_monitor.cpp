// SPDX-License-Identifier: GPL-3.0-or-later
// The run monitor on a real run of the test machines of tests/test-machines: 4 machines x 3 slaves, one slave
// exiting with 3 and one machine down at the launch. The window's cells must carry the states that
// status_universal.sh --tsv gives; Retry on the machine once it is up must start its slaves, and Stop run must
// end the run, as the machines' own process lists show.

#include "experimenttree.h"
#include "machineprocesses.h"
#include "monitorwindow.h"
#include "statustsv.h"

#include <QDir>
#include <QProcess>
#include <QTest>

#include <algorithm>
#include <memory>

class TestMonitor : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void followsARealRun();
    void cleanupTestCase();

private:
    QByteArray runScript(const char *name, const QStringList &arguments) const;
    // "machine slave state status" of every slave, as status_universal.sh --tsv gives it now.
    QByteArrayList statusStates(const QByteArray &runId) const;
    // The same of the window's cells, read from their accessible names.
    static QByteArrayList cellStates(RunsWindow *window);
    // Refreshes until the window's cells show the states, or the time is out; the cells' states then.
    static QByteArrayList refreshUntil(RunsWindow *window, const QByteArrayList &states, int timeoutMilliseconds);

    std::unique_ptr<ExperimentTree> m_tree;
    QByteArray m_testMachines;
    QByteArray m_runId;
};

void TestMonitor::initTestCase()
{
    m_testMachines = qgetenv("TEST_MACHINES");
    QVERIFY2(!m_testMachines.isEmpty(), "run this test under tests/test-machines, which makes its machines");
    m_tree = std::make_unique<ExperimentTree>();
    m_tree->copyBundledScripts(QStringLiteral(LAUNCH_DIRECTORY));
    QVERIFY(make_remote_directory(m_testMachines, m_tree->path("")));
    // "later" is m04, reached only once the file "up" of the test exists.
    m_tree->write("ssh_config",
                  reached_once_up(m_testMachines, "later", "m04", m_tree->path("up"))
                      + read_file(QString::fromLocal8Bit(m_testMachines + "/ssh_config")));
    m_tree->write("src/launch_universal.conf",
                  "SLAVE_COMMAND=if [ \"$GA_MACHINE\" = m02 ] && [ \"$GA_SLAVE_INDEX\" = 2 ]; then exit 3; fi; "
                  "exec sleep 1001\nSSH_CONFIG="
                      + m_tree->path("ssh_config").toLocal8Bit() + "\nCONNECT_TIMEOUT=4\nREMOTE_DIRECTORY="
                      + m_tree->path("remote").toLocal8Bit() + "\nMONITOR=no\n");
    m_tree->write("work/machines.txt", "Lab: m01; m02; m03\nLater: later\n");
}

QByteArray TestMonitor::runScript(const char *name, const QStringList &arguments) const
{
    return run_in_src(*m_tree, name, arguments).output;
}

QByteArrayList TestMonitor::statusStates(const QByteArray &runId) const
{
    const RunStatus status
        = parse_run_status(runScript("status_universal.sh", { QStringLiteral("--tsv"), QString::fromLatin1(runId) }));
    QByteArrayList states;
    for (const SlaveEntry &slave : status.slaves)
        states << slave.machine + ' ' + QByteArray::number(slave.slave) + ' ' + slave.state + ' ' + slave.status;
    std::sort(states.begin(), states.end());
    return states;
}

QByteArrayList TestMonitor::cellStates(RunsWindow *window)
{
    // "m02, slave 2: exited otherwise, status 3, after 0 s" -> "m02 2 exited 3".
    static const QHash<QString, QByteArray> words {
        { QStringLiteral("running"), "running" },       { QStringLiteral("waiting"), "waiting" },
        { QStringLiteral("exited with 0"), "exited" },  { QStringLiteral("exited otherwise"), "exited" },
        { QStringLiteral("time limit"), "time-limit" }, { QStringLiteral("stopped"), "stopped" },
        { QStringLiteral("killed"), "killed" },         { QStringLiteral("not started"), "not-started" },
        { QStringLiteral("unknown"), "unknown" },
    };
    QByteArrayList states;
    const QStringList names = slave_cell_names(window->findChild<QTableView *>(QStringLiteral("slaveGrid")));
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

QByteArrayList TestMonitor::refreshUntil(RunsWindow *window, const QByteArrayList &states, int timeoutMilliseconds)
{
    QElapsedTimer elapsed;
    elapsed.start();
    QByteArrayList shown = cellStates(window);
    while (shown != states && elapsed.elapsed() < timeoutMilliseconds) {
        window->refresh();
        if (!next_refresh(window))
            break;
        shown = cellStates(window);
    }
    if (shown != states)
        qWarning("the window says: %s", qPrintable(label_text(window, "message")));
    return shown;
}

void TestMonitor::followsARealRun()
{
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

    RunsWindow window(m_tree->path("src/runs"), m_tree->path("work/machines.txt"), m_runId);
    window.show();
    QVERIFY(next_refresh(&window));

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
    QCOMPARE(refreshUntil(&window, expected, 30000), expected);
    QCOMPARE(statusStates(m_runId), expected);
    auto *grid = window.findChild<QTableView *>(QStringLiteral("slaveGrid"));
    // The title row of "Later", then its machine, which says why it was not started.
    const int laterRow = 5;
    QCOMPARE(grid->model()->index(laterRow - 1, 0).data().toString(), QStringLiteral("Later"));
    QVERIFY2(grid->model()->index(laterRow, 0).data().toString().startsWith(QLatin1String("not started: ")),
             qPrintable(grid->model()->index(laterRow, 0).data().toString()));

    // The machine comes up; Retry on it alone starts its slaves.
    m_tree->write("up", "");
    grid->setCurrentIndex(grid->model()->index(laterRow, 1));
    QVERIFY(press_and_wait(&window, "retryMachine"));
    QVERIFY2(label_text(&window, "message").contains(QLatin1String("later: started 3 slaves")),
             qPrintable(label_text(&window, "message")));
    for (QByteArray &state : expected) {
        if (state.startsWith("later "))
            state.replace("not-started", "running");
    }
    QCOMPARE(refreshUntil(&window, expected, 30000), expected);

    // Stop run, confirmed, ends everything; the cells turn to stopped.
    QVERIFY(press_and_wait(&window, "stopRun"));
    QByteArrayList machines = read_file(QString::fromLocal8Bit(m_testMachines + "/machines")).trimmed().split('\n');
    const std::vector<RunProcess> left = processes_of_run(m_testMachines, machines, m_runId);
    QVERIFY2(left.empty(), described(left) + label_text(&window, "message").toUtf8());
    for (QByteArray &state : expected) {
        if (state.contains(" running "))
            state.replace(" running ", " stopped ");
    }
    QByteArrayList shown = refreshUntil(&window, expected, 30000);
    // A stopped slave's status is its signal's exit status; what matters is that each one is stopped.
    for (QByteArray &state : shown) {
        if (state.contains(" stopped "))
            state = state.left(state.indexOf(" stopped ") + 9);
    }
    QCOMPARE(shown, expected);
    QVERIFY(label_text(&window, "masterState") == QStringLiteral("Master: none"));
}

void TestMonitor::cleanupTestCase()
{
    if (m_runId.isEmpty())
        return;
    // Whatever a failed check left running.
    runScript("stop_universal.sh", { QString::fromLatin1(m_runId) });
}

QTEST_MAIN(TestMonitor)
#include "tst_monitor.moc"
