// SPDX-License-Identifier: GPL-3.0-or-later
// Launches with ENGINE=slurm from the real window, on the real Slurm daemons of tests/slurm-cluster (no stand-in
// for sbatch, srun, squeue or scancel): the bundled scripts start, watch, retry and stop slaves that record
// what they received.

#include "experimenttree.h"
#include "machineprocesses.h"
#include "windowlaunch.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <sys/types.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <vector>

namespace {

constexpr qint64 startTimeout = 8; // seconds, SLURM_START_TIMEOUT in the tests' launch_universal.conf

// A slave for these tests: writes RECORDS/RUN_ID.NODE.INDEX with every GA_* variable of its environment, then
// SLURM_JOB_ID= and start= (seconds since the epoch), each ended by a NUL; exits with 3 while the file FAIL
// names its index; else runs until it is stopped.
constexpr const char *slaveScript = "#!/bin/sh\n"
                                    "record=$1/$GA_RUN_ID.$GA_MACHINE.$GA_SLAVE_INDEX\n"
                                    "{ env -0 | grep -z '^GA_'; printf 'SLURM_JOB_ID=%s\\0start=%s\\0' "
                                    "\"${SLURM_JOB_ID:-}\" \"$(date +%s.%N)\"; } >\"$record.partial\"\n"
                                    "mv \"$record.partial\" \"$record\"\n"
                                    "if grep -q -x \"$GA_SLAVE_INDEX\" \"$1/FAIL\" 2>/dev/null; then exit 3; fi\n"
                                    "trap 'exit 0' TERM\n"
                                    "while :; do sleep 1 & wait $!; done\n";

using Record = SlaveRecord;

// A Slurm command's output; empty when it failed.
QByteArray slurm_output(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return {};
    return process.readAllStandardOutput();
}

} // namespace

class TestSlurm : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void slavesStartOnTheTickedNodes();
    void hostListsAreRefused();
    void nodesOutsideThePartition();
    void stopEndsOneRunOnly();
    void doubleForkEndsWithItsSlave();
    void statusAndRetry();
    void badNodesAreReportedByName();
    void timeLimitEndsASlave();
    void cleanupTestCase();

private:
    using Launch = WindowLaunch;
    Launch launchFromWindow(const QByteArrayList &ticked, int delay, int minutes, int slaves);
    QString remoteFilePath(const QByteArray &runId, const QByteArray &relative) const;
    // The stop script's exit status and output, after which no process of the run may be left.
    ScriptRun stopAndCheckNothingLeft(const QByteArray &runId);
    // The tests' launch_universal.conf, with the recording slave unless another command is given.
    void writeSettings(const QByteArray &more = {}, const QByteArray &slaveCommand = {}) const;
    static void scontrol(const QStringList &arguments);

    std::unique_ptr<ExperimentTree> m_tree;
    QByteArrayList m_nodes;
    QByteArray m_slaveCommand;
    QByteArray m_timeLimitRun;
    QElapsedTimer m_timeLimitClock;
};

void TestSlurm::initTestCase()
{
    const QByteArray cluster = qgetenv("SLURM_CLUSTER");
    QVERIFY2(!cluster.isEmpty(), "run this test under tests/slurm-cluster, which makes its cluster");
    m_nodes = read_file(QString::fromLocal8Bit(cluster + "/nodes")).trimmed().split('\n');
    QVERIFY2(m_nodes.size() >= 4, "the test needs at least 4 nodes");
    m_tree = std::make_unique<ExperimentTree>();
    QVERIFY(QDir(m_tree->path("")).mkpath(QStringLiteral("records")));
    m_tree->copyBundledScripts(QStringLiteral(LAUNCH_DIRECTORY));
    m_tree->write("src/slurm-slave", slaveScript);
    QVERIFY(QFile::setPermissions(m_tree->path("src/slurm-slave"),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    m_slaveCommand = "./slurm-slave " + m_tree->path("records").toLocal8Bit();
    writeSettings();

    // A slave with a time limit of one minute, left running beside the other tests; the last test checks it.
    m_timeLimitClock.start();
    const Launch limited = launchFromWindow({ m_nodes.at(2) }, 0, 1, 1);
    QVERIFY2(limited.output.endsWith("\n0\n"), limited.output.constData());
    m_timeLimitRun = limited.runId;
    QVERIFY2(wait_for_records(*m_tree, m_timeLimitRun, 1),
             read_file(remoteFilePath(m_timeLimitRun, "machines/" + m_nodes.at(2) + "/logs/slave-1.log")).constData());
}

void TestSlurm::writeSettings(const QByteArray &more, const QByteArray &slaveCommand) const
{
    // FANOUT is an ssh setting: the launch says that it ignores it.
    m_tree->write("src/launch_universal.conf",
                  "# the Slurm tests' settings\nENGINE=slurm\nSLAVE_COMMAND="
                      + (slaveCommand.isEmpty() ? m_slaveCommand : slaveCommand) + "\nSLURM_START_TIMEOUT="
                      + QByteArray::number(startTimeout) + "\nMONITOR=no\nFANOUT=8\n" + more);
}

void TestSlurm::scontrol(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("scontrol"), arguments);
    QVERIFY(process.waitForFinished(30000));
    QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());
}

TestSlurm::Launch TestSlurm::launchFromWindow(const QByteArrayList &ticked, int delay, int minutes, int slaves)
{
    QStringList names;
    for (const QByteArray &node : ticked)
        names << QString::fromLatin1(node);
    return launch_from_window(*m_tree, "Cluster: " + m_nodes.join("; ") + "; nx\n", names, QStringLiteral("master.lab"),
                              delay, minutes, slaves);
}

QString TestSlurm::remoteFilePath(const QByteArray &runId, const QByteArray &relative) const
{
    // The default REMOTE_DIRECTORY, shared by the nodes: the scripts' own directory.
    return m_tree->path("src/runs/") + QString::fromLatin1(runId + '/' + relative);
}

ScriptRun TestSlurm::stopAndCheckNothingLeft(const QByteArray &runId)
{
    ScriptRun stopped = run_in_src(*m_tree, "stop_universal.sh", { QString::fromLatin1(runId) });
    // The whole cluster runs in this PID namespace: every task of the run is in this process list.
    const std::vector<RunProcess> left = processes_of_run({}, {}, runId);
    if (!left.empty())
        QTest::qFail("left after the stop:\n" + described(left) + "the stop said:\n" + stopped.output, __FILE__,
                     __LINE__);
    return stopped;
}

void TestSlurm::slavesStartOnTheTickedNodes()
{
    const QByteArray first = m_nodes.at(0), third = m_nodes.at(2);
    constexpr int delay = 1, slaves = 3;
    const Launch launch = launchFromWindow({ third, first }, delay, 0, slaves);
    QVERIFY2(
        launch.output.startsWith("\ncd ../src && ./launch_universal.sh master.lab 1 0 3 " + first + ' ' + third + '\n'),
        launch.output.constData());
    QVERIFY2(launch.output.endsWith("\n0\n"), launch.output.constData());
    QVERIFY(launch.output.contains("Settings: ENGINE=slurm ignores FANOUT, which only the ssh engine uses\n"));
    QVERIFY(launch.output.contains(first + ": started 3 slaves\n"));
    QVERIFY(launch.output.contains(third + ": started 3 slaves\n"));
    QVERIFY(launch.output.contains("Run " + launch.runId + ": started 6 slaves on 2 of 2 machines\n"));

    QVERIFY(wait_for_records(*m_tree, launch.runId, 6));
    QTest::qWait(1000); // a slave too many would have started by now
    QCOMPARE(records_of(*m_tree, launch.runId).size(), 6);
    for (const QByteArray &node : { first, third }) {
        const QByteArray job = read_file(remoteFilePath(launch.runId, "machines/" + node + "/jobs")).trimmed();
        QVERIFY2(job.toInt() > 0, node.constData());
        const double reached = read_file(remoteFilePath(launch.runId, "machines/" + node + "/reached")).toDouble();
        QVERIFY2(reached > 0, node.constData());
        for (int index = 1; index <= slaves; ++index) {
            Record record = read_slave_record(slave_record_path(*m_tree, launch.runId, node, index));
            QCOMPARE(record.take("SLURM_JOB_ID"), job);
            const double start = record.take("start").toDouble();
            // Exactly the ssh engine's GA_* values, and no other.
            const Record expected { { "GA_MASTER_HOST", "master.lab" },
                                    { "GA_MACHINE", node },
                                    { "GA_SLAVE_INDEX", QByteArray::number(index) },
                                    { "GA_SLAVES", "3" },
                                    { "GA_DELAY", "1" },
                                    { "GA_SLAVE_MINUTES", "0" },
                                    { "GA_RUN_ID", launch.runId } };
            QCOMPARE(record, expected);
            // Slave i starts (i - 1) x DELAY seconds after its job was reached.
            const double late = start - reached - (index - 1) * delay;
            QVERIFY2(late >= 0 && late < 0.5,
                     (node + " slave " + QByteArray::number(index) + " is late by " + QByteArray::number(late) + " s")
                         .constData());
        }
    }
    QVERIFY(!QFile::exists(slave_record_path(*m_tree, launch.runId, m_nodes.at(1), 1)));

    const ScriptRun collected = run_in_src(*m_tree, "collect_universal.sh", { QString::fromLatin1(launch.runId) });
    QCOMPARE(collected.exitCode, 0);
    QVERIFY2(collected.output.contains("nothing to copy"), collected.output.constData());

    const ScriptRun stopped = stopAndCheckNothingLeft(launch.runId);
    QCOMPARE(stopped.exitCode, 0);
    QVERIFY2(stopped.output.contains("Run " + launch.runId + ": stopped 6 slaves on 2 machines\n"),
             stopped.output.constData());
    const QByteArray end = read_file(remoteFilePath(launch.runId, "machines/" + first + "/logs/slave-1.end"));
    QVERIFY2(end.contains("how=stopped\n"), end.constData());
}

void TestSlurm::hostListsAreRefused()
{
    const ScriptRun launch = run_in_src(*m_tree, "launch_universal.sh",
                                        { QStringLiteral("master.lab"), QStringLiteral("0"), QStringLiteral("0"),
                                          QStringLiteral("1"), QStringLiteral("n[01-02]"), QStringLiteral("n01,n02") });
    QCOMPARE(launch.exitCode, 1);
    for (const char *name : { "'n[01-02]'", "'n01,n02'" }) {
        QVERIFY2(launch.output.contains(QByteArray(name) + ": not started: not a Slurm node name"),
                 launch.output.constData());
    }
    QVERIFY2(launch.output.contains(": started 0 slaves on 0 of 2 machines; not started on: 'n[01-02]' 'n01,n02'\n"),
             launch.output.constData());
}

void TestSlurm::nodesOutsideThePartition()
{
    writeSettings("SLURM_PARTITION=gpu\n");
    const ScriptRun launch
        = run_in_src(*m_tree, "launch_universal.sh",
                     { QStringLiteral("master.lab"), QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("1"),
                       QString::fromLatin1(m_nodes.at(0)), QString::fromLatin1(m_nodes.at(1)) });
    writeSettings();
    QCOMPARE(launch.exitCode, 1);
    for (const QByteArray &node : { m_nodes.at(0), m_nodes.at(1) }) {
        QVERIFY2(launch.output.contains(node + ": not started: not in the partition gpu (Slurm: Partitions=lab)\n"),
                 launch.output.constData());
    }
}

void TestSlurm::stopEndsOneRunOnly()
{
    const Launch one = launchFromWindow({ m_nodes.at(0), m_nodes.at(1) }, 0, 0, 2);
    QVERIFY2(one.output.endsWith("\n0\n"), one.output.constData());
    const Launch other = launchFromWindow({ m_nodes.at(0), m_nodes.at(1) }, 0, 0, 2);
    QVERIFY2(other.output.endsWith("\n0\n"), other.output.constData());
    QVERIFY(wait_for_records(*m_tree, one.runId, 4) && wait_for_records(*m_tree, other.runId, 4));
    const auto otherProcesses = processes_of_run({}, {}, other.runId).size();

    const ScriptRun stopped = stopAndCheckNothingLeft(one.runId);
    QCOMPARE(stopped.exitCode, 0);
    QCOMPARE(processes_of_run({}, {}, other.runId).size(), otherProcesses);
    const QByteArray queue = slurm_output(QStringLiteral("squeue"),
                                          { QStringLiteral("-h"), QStringLiteral("-o"), QStringLiteral("%j %T") });
    QCOMPARE(queue.count("ga-" + other.runId + " RUNNING"), 2);
    // A run of the same second has the other's id and a suffix: the job's whole name is compared.
    QVERIFY2(!queue.contains("ga-" + one.runId + ' '), queue.constData());
    QCOMPARE(stopAndCheckNothingLeft(other.runId).exitCode, 0);
}

void TestSlurm::doubleForkEndsWithItsSlave()
{
    // A child detached by a double fork, in a session of its own, which proctrack/linuxproc loses: the slave's
    // PID namespace holds it.
    writeSettings({}, "(setsid sleep 1001 &); exec " + m_slaveCommand);
    const Launch launch = launchFromWindow({ m_nodes.at(0) }, 0, 0, 1);
    writeSettings();
    QVERIFY2(launch.output.endsWith("\n0\n"), launch.output.constData());
    QVERIFY(wait_for_records(*m_tree, launch.runId, 1));
    const std::vector<RunProcess> running = processes_of_run({}, {}, launch.runId);
    QVERIFY2(std::any_of(running.cbegin(), running.cend(),
                         [](const RunProcess &process) { return process.commandLine == "sleep 1001"; }),
             described(running).constData());
    QCOMPARE(stopAndCheckNothingLeft(launch.runId).exitCode, 0);
}

void TestSlurm::statusAndRetry()
{
    // Slave 2 fails on every node, and the second node is drained at the launch.
    m_tree->write("records/FAIL", "2\n");
    scontrol({ QStringLiteral("update"), QStringLiteral("nodename=") + QString::fromLatin1(m_nodes.at(1)),
               QStringLiteral("state=drain"), QStringLiteral("reason=tests") });
    const Launch launch = launchFromWindow({ m_nodes.at(0), m_nodes.at(1) }, 0, 0, 2);
    QVERIFY2(launch.output.endsWith("\n256\n"), launch.output.constData());
    QVERIFY2(
        launch.output.contains(m_nodes.at(1) + ": not started: node drained (Slurm: State=IDLE+DRAIN, Reason=tests"),
        launch.output.constData());
    const QString endOfSlave2 = remoteFilePath(launch.runId, "machines/" + m_nodes.at(0) + "/logs/slave-2.end");
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(endOfSlave2); }, 20000));

    const ScriptRun status = run_in_src(*m_tree, "status_universal.sh", { QString::fromLatin1(launch.runId) });
    QCOMPARE(status.exitCode, 0);
    QVERIFY2(status.output.contains(m_nodes.at(0)
                                    + ": started; 1 running, 0 waiting, 0 exited with 0, 1 ended "
                                      "otherwise (3), 0 by the time limit, 0 stopped\n"),
             status.output.constData());
    QVERIFY2(status.output.contains("Run " + launch.runId + ": 1 running of 2 started, 2 asked, active\n"),
             status.output.constData());
    const ScriptRun rows
        = run_in_src(*m_tree, "status_universal.sh", { QStringLiteral("--tsv"), QString::fromLatin1(launch.runId) });
    QVERIFY2(rows.output.contains(m_nodes.at(0) + "\t2\t1\texited\t3\t"), rows.output.constData());
    QVERIFY2(rows.output.contains(m_nodes.at(1) + "\t1\t1\tnot-started\t\t\tnode drained"), rows.output.constData());

    // The node back in service, and slave 2 fixed: the retry starts the drained node's slaves and slave 2 again.
    m_tree->write("records/FAIL", "");
    scontrol({ QStringLiteral("update"), QStringLiteral("nodename=") + QString::fromLatin1(m_nodes.at(1)),
               QStringLiteral("state=resume") });
    const ScriptRun retried
        = run_in_src(*m_tree, "retry_universal.sh", { QStringLiteral("--ended"), QString::fromLatin1(launch.runId) });
    QVERIFY2(retried.exitCode == 0, retried.output.constData());
    QVERIFY2(retried.output.contains(m_nodes.at(1) + ": started 2 slaves\n"), retried.output.constData());
    QVERIFY2(retried.output.contains(m_nodes.at(0) + ": started 1 slave\n"), retried.output.constData());
    QVERIFY2(retried.output.contains("2 of them got their slaves (5 slaves recorded in all)"),
             retried.output.constData());
    const QString attempt = remoteFilePath(launch.runId, "machines/" + m_nodes.at(0) + "/logs/attempt-1/slave-2.end");
    QVERIFY2(QFile::exists(attempt), "the first attempt's files are kept");

    const ScriptRun after
        = run_in_src(*m_tree, "status_universal.sh", { QStringLiteral("--tsv"), QString::fromLatin1(launch.runId) });
    QVERIFY2(after.output.contains(m_nodes.at(0) + "\t2\t2\trunning\t\t"), after.output.constData());
    QCOMPARE(after.output.count("\trunning\t"), 4);
    QCOMPARE(stopAndCheckNothingLeft(launch.runId).exitCode, 0);
}

void TestSlurm::badNodesAreReportedByName()
{
    // The fourth node's slurmd ends, unnoticed by the controller so far: its job cannot start.
    const QByteArray down = m_nodes.at(3);
    const QByteArray slurmd
        = read_file(QString::fromLocal8Bit(qgetenv("SLURM_CLUSTER") + "/slurmd-" + down + ".pid")).trimmed();
    QVERIFY(slurmd.toInt() > 1);
    QCOMPARE(::kill(static_cast<pid_t>(slurmd.toInt()), SIGTERM), 0);
    scontrol({ QStringLiteral("update"), QStringLiteral("nodename=") + QString::fromLatin1(m_nodes.at(1)),
               QStringLiteral("state=drain"), QStringLiteral("reason=disk check") });

    const Launch launch = launchFromWindow({ m_nodes.at(0), m_nodes.at(1), down, "nx" }, 0, 0, 2);
    QVERIFY2(launch.output.endsWith("\n256\n"), launch.output.constData());
    QVERIFY2(launch.output.contains(m_nodes.at(0) + ": started 2 slaves\n"), launch.output.constData());
    QVERIFY2(launch.output.contains(m_nodes.at(1)
                                    + ": not started: node drained (Slurm: State=IDLE+DRAIN, "
                                      "Reason=disk check"),
             launch.output.constData());
    QVERIFY2(launch.output.contains("nx: not started: unknown node: Slurm has no node nx\n"),
             launch.output.constData());
    QVERIFY2(launch.output.contains(down + ": not started: no task started within SLURM_START_TIMEOUT (8 s)"),
             launch.output.constData());
    QVERIFY2(launch.output.contains("not started on: " + m_nodes.at(1) + ' ' + down + " nx\n"),
             launch.output.constData());
    // The verdicts came within the start timeout, and the stuck job was cancelled: it only completes, once the
    // controller has given up its node.
    QVERIFY2(launch.milliseconds < (startTimeout + 10) * 1000, QByteArray::number(launch.milliseconds).constData());
    const QString job
        = QString::fromLatin1(read_file(remoteFilePath(launch.runId, "machines/" + down + "/jobs")).trimmed());
    const QByteArray state
        = slurm_output(QStringLiteral("squeue"),
                       { QStringLiteral("-h"), QStringLiteral("-j"), job, QStringLiteral("-o"), QStringLiteral("%T") });
    QVERIFY2(state.isEmpty() || state == "COMPLETING\n", state.constData());
    QCOMPARE(stopAndCheckNothingLeft(launch.runId).exitCode, 0);
    scontrol({ QStringLiteral("update"), QStringLiteral("nodename=") + QString::fromLatin1(m_nodes.at(1)),
               QStringLiteral("state=resume") });
}

void TestSlurm::timeLimitEndsASlave()
{
    // The job's own limit is only the backstop behind the slave's: the minute and one more.
    const QString job = QString::fromLatin1(
        read_file(remoteFilePath(m_timeLimitRun, "machines/" + m_nodes.at(2) + "/jobs")).trimmed());
    const QByteArray shown = slurm_output(QStringLiteral("scontrol"),
                                          { QStringLiteral("-o"), QStringLiteral("show"), QStringLiteral("job"), job });
    QVERIFY2(shown.contains(" TimeLimit=00:02:00 "), shown.constData());
    if (!qEnvironmentVariableIsEmpty("GA_LAUNCHER_TEST_QUICK"))
        QSKIP("GA_LAUNCHER_TEST_QUICK is set: the job's limit was checked, the minute's wait is left out");
    // The slave of initTestCase, with MINUTES=1: its own wrapper ends it a minute after it started.
    const QString end = remoteFilePath(m_timeLimitRun, "machines/" + m_nodes.at(2) + "/logs/slave-1.end");
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(end); }, static_cast<int>(90000 - m_timeLimitClock.elapsed())));
    QVERIFY2(m_timeLimitClock.elapsed() > 58000, QByteArray::number(m_timeLimitClock.elapsed()).constData());
    QVERIFY2(read_file(end).contains("how=time-limit\n"), read_file(end).constData());
    QVERIFY(QTest::qWaitFor([&] { return processes_of_run({}, {}, m_timeLimitRun).empty(); }, 15000));
}

void TestSlurm::cleanupTestCase()
{
    if (!m_tree)
        return;
    const auto runs = QDir(m_tree->path("src/runs")).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &run : runs)
        stopAndCheckNothingLeft(run.toLatin1());
}

QTEST_MAIN(TestSlurm)
#include "tst_slurm.moc"
