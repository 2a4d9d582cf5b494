// SPDX-License-Identifier: GPL-3.0-or-later
// The machines' own record of a run is its truth, on the test machines of tests/test-machines: launches that
// end early in every way leave runs that are active until one stop ends everything; a retry starts each
// missing slave once; a machine that restarts, a record that was tampered with, stops and statuses at once,
// uncontained slaves, a slave command that is missing, the record of the earlier scripts and ssh connections
// that fail for a moment. What is left is counted in the machines' own process lists.

#include "experimenttree.h"
#include "machineprocesses.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <vector>

namespace {

QByteArray line(const QByteArray &text)
{
    return text + '\n';
}

QByteArray runIdOf(const QByteArray &output)
{
    const auto start = output.lastIndexOf("Run ");
    return start < 0 ? QByteArray() : output.mid(start + 4, output.indexOf(':', start) - start - 4);
}

// The line of the run in the output of status_universal.sh without a run.
QByteArray listLineOf(const QByteArray &list, const QByteArray &runId)
{
    const QByteArrayList lines = list.split('\n');
    const auto found = std::find_if(lines.cbegin(), lines.cend(),
                                    [&](const QByteArray &entry) { return entry.startsWith(runId + ": "); });
    return found != lines.cend() ? *found : "<no line for " + runId + " in:\n" + list + '>';
}

} // namespace

class TestRunRecord : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void earlyEndLeavesAnActiveRun_data();
    void earlyEndLeavesAnActiveRun();
    void retryAfterACutOffLaunchStartsEachSlaveOnce();
    void lateFirstAttemptEndsInItsOwnAttempt();
    void restartedMachine();
    void tamperedRecordLine();
    void stopsAndARetryAtOnce();
    void stopDuringAStatusOfASilentMachine();
    void uncontainedSlaveThatIgnoresTerm();
    void uncontainedSlaveThatLeavesItsGroup();
    void slaveCommandThatIsMissing();
    void recordOfTheEarlierScripts();
    void connectionsThatFailForAMoment();
    void timeLimitOfAnUncontainedSlave();
    void cleanupTestCase();

private:
    // launch_universal.conf: the slave command and more lines, with the tree's ssh_config.
    void writeSettings(const QByteArray &slaveCommand, const QByteArray &more = {}) const;
    // Starts the launch script in a process group of its own, as a terminal would.
    QProcess *startLaunch(const QStringList &arguments);
    // The run that the launch started last made, once its record exists.
    QByteArray newRun() const;
    ScriptRun launch(const QStringList &arguments);
    ScriptRun run(const char *script, const QStringList &arguments = {}) const;
    QStringList arguments(int slaves, const QStringList &machines, int delay = 0, int minutes = 0) const;
    std::vector<RunProcess> processesOf(const QByteArray &runId) const;
    // The processes of the run whose command line is the one given.
    qsizetype countOf(const QByteArray &runId, const QByteArray &commandLine) const;
    QString runFile(const QByteArray &runId, const QByteArray &relative) const;
    // A file of the machine's own record of the run, in REMOTE_DIRECTORY.
    QString machineFile(const QByteArray &runId, const QByteArray &machine, const QByteArray &relative) const;
    // How many slaves the machine's own record holds (their latest attempts).
    qsizetype recordedThere(const QByteArray &runId, const QByteArray &machine) const;
    // Closes the run's shared ssh connection to the machine, as ControlPersist does once it is idle.
    void closeConnection(const QByteArray &runId, const QByteArray &machine) const;
    // The stop's exit status; nothing of the run is left after it, by the machines' process lists.
    int stopAndCheckNothingLeft(const QByteArray &runId);

    std::unique_ptr<ExperimentTree> m_tree;
    std::unique_ptr<QProcess> m_process;
    QStringList m_runsBefore;
    QByteArray m_testMachines;
    QByteArray m_remote;
    QString m_host;
    QByteArray m_timeLimitRun;
    QElapsedTimer m_timeLimitClock;
};

void TestRunRecord::initTestCase()
{
    m_testMachines = qgetenv("TEST_MACHINES");
    QVERIFY2(!m_testMachines.isEmpty(), "run this test under tests/test-machines, which makes its machines");
    m_host = QString::fromLatin1(read_file(QString::fromLocal8Bit(m_testMachines + "/client_address")).trimmed());
    // What runs on the machines runs under dash.
    QCOMPARE(ssh_as_root(m_testMachines, "m01", "readlink -f /bin/sh"), QByteArray("/usr/bin/dash\n"));
    m_tree = std::make_unique<ExperimentTree>();
    m_tree->copyBundledScripts(QStringLiteral(LAUNCH_DIRECTORY));
    QVERIFY(make_remote_directory(m_testMachines, m_tree->path("")));
    m_remote = m_tree->path("remote").toLocal8Bit();
    // "slow" is m01 behind a link that passes 8 kB a second from the machine: a launch of 500 slaves there
    // reports them for some seconds. "flaky" is m02 behind a proxy that refuses as many connections as its
    // file says, and then relays.
    m_tree->write("flaky-refusals", "0\n");
    const QByteArray refusals = m_tree->path("flaky-refusals").toLocal8Bit();
    m_tree->write("ssh_config",
                  "Host slow\n    HostName " + address_of(m_testMachines, "m01") + "\n    ProxyCommand "
                      + QByteArray(SLOW_LINK) + " %h %p 8000\nHost flaky\n    HostName "
                      + address_of(m_testMachines, "m02") + "\n    ProxyCommand bash -c 'n=$(cat " + refusals
                      + "); if [ \"$n\" -gt 0 ]; then echo $((n - 1)) >" + refusals
                      + "; exit 1; fi; exec 3<>/dev/tcp/%h/%p; cat <&3 & exec cat >&3'\n"
                      + read_file(QString::fromLocal8Bit(m_testMachines + "/ssh_config")));
}

void TestRunRecord::writeSettings(const QByteArray &slaveCommand, const QByteArray &more) const
{
    m_tree->write("src/launch_universal.conf",
                  "SLAVE_COMMAND=" + slaveCommand + "\nSSH_CONFIG=" + m_tree->path("ssh_config").toLocal8Bit()
                      + "\nCONNECT_TIMEOUT=4\nMONITOR=no\nREMOTE_DIRECTORY=" + m_remote + '\n' + more);
}

QProcess *TestRunRecord::startLaunch(const QStringList &arguments)
{
    m_runsBefore = QDir(m_tree->path("src/runs")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    m_process = std::make_unique<QProcess>();
    m_process->setWorkingDirectory(m_tree->path("src"));
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->setChildProcessModifier([] { ::setpgid(0, 0); });
    m_process->start(m_tree->path("src/launch_universal.sh"), arguments);
    return m_process.get();
}

QByteArray TestRunRecord::newRun() const
{
    const QStringList runs = QDir(m_tree->path("src/runs")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    const auto found = std::find_if(runs.cbegin(), runs.cend(), [this](const QString &runId) {
        return !m_runsBefore.contains(runId) && QFile::exists(runFile(runId.toLatin1(), "machine-list"));
    });
    return found != runs.cend() ? found->toLatin1() : QByteArray();
}

ScriptRun TestRunRecord::launch(const QStringList &arguments)
{
    QProcess *script = startLaunch(arguments);
    script->waitForFinished(300000);
    return { script->exitStatus() == QProcess::NormalExit ? script->exitCode() : -1, script->readAll() };
}

ScriptRun TestRunRecord::run(const char *script, const QStringList &arguments) const
{
    return run_in_src(*m_tree, script, arguments);
}

QStringList TestRunRecord::arguments(int slaves, const QStringList &machines, int delay, int minutes) const
{
    return QStringList { m_host, QString::number(delay), QString::number(minutes), QString::number(slaves) } + machines;
}

std::vector<RunProcess> TestRunRecord::processesOf(const QByteArray &runId) const
{
    QByteArrayList machines = read_file(QString::fromLocal8Bit(m_testMachines + "/machines")).trimmed().split('\n');
    machines << "bare"
             << "nounshare";
    return processes_of_run(m_testMachines, machines, runId);
}

qsizetype TestRunRecord::countOf(const QByteArray &runId, const QByteArray &commandLine) const
{
    const std::vector<RunProcess> processes = processesOf(runId);
    return std::count_if(processes.cbegin(), processes.cend(),
                         [&](const RunProcess &process) { return process.commandLine == commandLine; });
}

QString TestRunRecord::runFile(const QByteArray &runId, const QByteArray &relative) const
{
    return m_tree->path("src/runs/") + QString::fromLatin1(runId + '/' + relative);
}

QString TestRunRecord::machineFile(const QByteArray &runId, const QByteArray &machine, const QByteArray &relative) const
{
    return QString::fromLocal8Bit(m_remote + "/runs/" + runId + "/machines/" + machine + "/logs/" + relative);
}

qsizetype TestRunRecord::recordedThere(const QByteArray &runId, const QByteArray &machine) const
{
    return QDir(machineFile(runId, machine, {})).entryList({ QStringLiteral("slave-*.record") }, QDir::Files).size();
}

void TestRunRecord::closeConnection(const QByteArray &runId, const QByteArray &machine) const
{
    QByteArray control;
    const QByteArrayList settings = read_file(runFile(runId, "settings")).split('\0');
    for (const QByteArray &setting : settings) {
        if (setting.startsWith("CONTROL_DIRECTORY="))
            control = setting.mid(18);
    }
    QVERIFY(!control.isEmpty());
    QProcess ssh;
    ssh.start(QStringLiteral("ssh"),
              { QStringLiteral("-F"), m_tree->path("ssh_config"), QStringLiteral("-o"),
                QStringLiteral("ControlPath=") + QString::fromLocal8Bit(control) + QStringLiteral("/%C"),
                QStringLiteral("-O"), QStringLiteral("exit"), QString::fromLatin1(machine) });
    QVERIFY(ssh.waitForFinished(30000));
}

int TestRunRecord::stopAndCheckNothingLeft(const QByteArray &runId)
{
    const ScriptRun stopped = run("stop_universal.sh", { QString::fromLatin1(runId) });
    const std::vector<RunProcess> left = processesOf(runId);
    if (!left.empty()) {
        QTest::qFail("left after the stop:\n" + described(left) + "the stop said:\n" + stopped.output, __FILE__,
                     __LINE__);
        return -1;
    }
    return stopped.exitCode;
}

void TestRunRecord::earlyEndLeavesAnActiveRun_data()
{
    QTest::addColumn<QByteArray>("how");
    QTest::addColumn<QByteArray>("said");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("stopAll");
    QTest::addColumn<bool>("heavy");

    // Each ends a launch of 500 slaves over the slow link once 50 are recorded here.
    QTest::newRow("Ctrl+C") << QByteArray("INT") << QByteArray("slow: interrupted: ") << 130 << false << false;
    QTest::newRow("SIGTERM") << QByteArray("TERM") << QByteArray("slow: interrupted: ") << 143 << true << false;
    QTest::newRow("kill -9 of the launch") << QByteArray("KILL") << QByteArray() << -1 << false << false;
    QTest::newRow("link down") << QByteArray("link")
                               << QByteArray("slow: not started: went silent for CONNECT_TIMEOUT (4 s) after ") << 1
                               << true << true;
    QTest::newRow("MACHINE_TIMEOUT") << QByteArray("timeout")
                                     << QByteArray("slow: not started: no verdict within MACHINE_TIMEOUT (2 s) after ")
                                     << 1 << false << true;
    QTest::newRow("full runs directory") << QByteArray("full")
                                         << QByteArray("slow: not started: cannot write the record of run ") << 1
                                         << true << false;
}

void TestRunRecord::earlyEndLeavesAnActiveRun()
{
    QFETCH(QByteArray, how);
    QFETCH(QByteArray, said);
    QFETCH(int, exitCode);
    QFETCH(bool, stopAll);
    QFETCH(bool, heavy);
    if (heavy && !qEnvironmentVariableIsEmpty("GA_LAUNCHER_TEST_QUICK"))
        QSKIP("GA_LAUNCHER_TEST_QUICK is set: the rows that wait for a timeout run in the first pass only");
    const QString runs = m_tree->path("src/runs");
    QVERIFY(QDir().mkpath(runs));
    if (how == "full") {
        QCOMPARE(QProcess::execute(QStringLiteral("mount"),
                                   { QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                     QStringLiteral("size=1m"), QStringLiteral("full"), runs }),
                 0);
    }
    writeSettings("sleep 1001", how == "timeout" ? "MACHINE_TIMEOUT=2\n" : "");
    QProcess *script = startLaunch(arguments(500, { QStringLiteral("slow") }));
    QByteArray runId;
    QVERIFY(QTest::qWaitFor([&] { return !(runId = newRun()).isEmpty(); }, 60000));
    QVERIFY(
        QTest::qWaitFor([&] { return read_file(runFile(runId, "machines/slow/slaves")).count('\n') >= 50; }, 60000));
    const QString address = QString::fromLatin1(address_of(m_testMachines, "m01"));
    const QString hardwareAddress = neighbour_of(address);
    if (how == "INT" || how == "TERM") {
        QCOMPARE(::kill(-static_cast<pid_t>(script->processId()), how == "INT" ? SIGINT : SIGTERM), 0);
    } else if (how == "KILL") {
        QCOMPARE(::kill(static_cast<pid_t>(script->processId()), SIGKILL), 0);
    } else if (how == "link") {
        QVERIFY2(hardwareAddress.count(u':') == 5, qPrintable(hardwareAddress));
        QCOMPARE(set_neighbour(address, QStringLiteral("02:00:00:00:00:fd")), 0);
    } else if (how == "full") {
        QProcess::execute(QStringLiteral("dd"),
                          { QStringLiteral("if=/dev/zero"), "of=" + runs + QStringLiteral("/filler"),
                            QStringLiteral("bs=64k"), QStringLiteral("status=none") });
    }
    const bool ended = script->waitForFinished(120000);
    if (how == "link")
        QCOMPARE(set_neighbour(address, hardwareAddress), 0);
    QFile::remove(runs + QStringLiteral("/filler"));
    QVERIFY(ended);
    const QByteArray output = script->readAll();
    QVERIFY2(said.isEmpty() || output.startsWith(said) || output.contains('\n' + said), output.constData());
    QCOMPARE(script->exitStatus() == QProcess::NormalExit ? script->exitCode() : -1, exitCode);

    // The machine stopped starting slaves once its launch was lost; what it started is in its own record, which
    // the run's numbers count, and the run is active until a stop has ended it, every slave of that record.
    QVERIFY(QTest::qWaitFor([&] { return !ssh_as_root(m_testMachines, "m01", "true").startsWith("<failed"); }, 60000));
    const QByteArray listed = listLineOf(run("status_universal.sh").output, runId);
    QVERIFY2(listed.endsWith(" active"), listed.constData());
    const auto of = listed.indexOf(" running of ");
    const int started = listed.mid(of + 12, listed.indexOf(' ', of + 12) - of - 12).toInt();
    QVERIFY2(started >= 50 && listed.contains(" started, 500 asked,"), listed.constData());
    QVERIFY(!processesOf(runId).empty());

    const ScriptRun stopped
        = run("stop_universal.sh", stopAll ? QStringList { QStringLiteral("--all") } : QStringList());
    const std::vector<RunProcess> left = processesOf(runId);
    QVERIFY2(left.empty(), (described(left) + stopped.output).constData());
    const qsizetype recorded = recordedThere(runId, "slow");
    QVERIFY2(recorded >= started && recorded < 500, QByteArray::number(recorded).constData());
    QVERIFY2(stopped.output.endsWith(
                 line("Run " + runId + ": stopped " + QByteArray::number(recorded) + " slaves on 1 machine")),
             stopped.output.constData());
    VERIFY_ENDED_WITH_0(stopped);
    const QByteArray afterwards = listLineOf(run("status_universal.sh").output, runId);
    QVERIFY2(afterwards.endsWith(" ended"), afterwards.constData());
    if (how == "full")
        QCOMPARE(QProcess::execute(QStringLiteral("umount"), { runs }), 0);
}

void TestRunRecord::retryAfterACutOffLaunchStartsEachSlaveOnce()
{
    // A launch cut off (killed) while the machine starts its slaves, then a retry: each slave runs once, and
    // the retry says how many were there already.
    writeSettings("sleep 1001");
    QProcess *script = startLaunch(arguments(300, { QStringLiteral("slow") }));
    QByteArray runId;
    QVERIFY(QTest::qWaitFor([&] { return !(runId = newRun()).isEmpty(); }, 60000));
    QVERIFY(
        QTest::qWaitFor([&] { return read_file(runFile(runId, "machines/slow/slaves")).count('\n') >= 50; }, 60000));
    QCOMPARE(::kill(static_cast<pid_t>(script->processId()), SIGKILL), 0);
    QVERIFY(script->waitForFinished(60000));
    // Its engine ends the contact, and gives the run back, before a retry may start.
    const ScriptRun retried = run("retry_universal.sh", { QString::fromLatin1(runId) });
    VERIFY_ENDED_WITH_0(retried);
    const auto at = retried.output.indexOf("slow: started ");
    QVERIFY2(at >= 0, retried.output.constData());
    const QByteArrayList words = retried.output.mid(at, retried.output.indexOf('\n', at) - at).split(' ');
    const int started = words.value(2).toInt();
    const int before = words.value(4).mid(1).toInt();
    QVERIFY2(started > 0 && before >= 50 && started + before == 300, retried.output.constData());
    QVERIFY2(retried.output.contains(line("slow: started " + QByteArray::number(started) + " slaves ("
                                          + QByteArray::number(before) + " were there already)")),
             retried.output.constData());
    QVERIFY(QTest::qWaitFor([&] { return countOf(runId, "sleep 1001") == 300; }, 60000));
    QCOMPARE(recordedThere(runId, "slow"), qsizetype { 300 });
    QVERIFY(!QDir(machineFile(runId, "slow", "attempt-1")).exists());
    const QByteArray rows = run("status_universal.sh", { QStringLiteral("--tsv"), QString::fromLatin1(runId) }).output;
    QCOMPARE(rows.count("\trunning\t"), 300);
    QCOMPARE(rows.count("\t1\trunning\t"), 300); // every slave at its first attempt
    QCOMPARE(stopAndCheckNothingLeft(runId), 0);
}

void TestRunRecord::lateFirstAttemptEndsInItsOwnAttempt()
{
    // m03's boot id changes under its slaves (the test writes the file that the machine sees): the status
    // takes them for lost with the machine's restart, retry --ended starts each again, and the stop signals
    // none recorded under the earlier boot id. When the first attempts end after all, their ends are theirs.
    const QString go = m_tree->path("remote/go");
    QFile::remove(go);
    writeSettings("until [ -e " + go.toLocal8Bit() + " ]; do sleep 0.1; done; exit 5");
    const ScriptRun launched = launch(arguments(2, { QStringLiteral("m03") }));
    VERIFY_ENDED_WITH_0(launched);
    const QByteArray runId = runIdOf(launched.output);
    const QString bootId = QString::fromLocal8Bit(m_testMachines + "/m03/boot_id");
    const QByteArray earlierBoot = read_file(bootId);
    write_file(bootId, "0f0f0f0f-0f0f-4f0f-8f0f-0f0f0f0f0f0f\n");
    const QByteArray rows = run("status_universal.sh", { QStringLiteral("--tsv"), QString::fromLatin1(runId) }).output;
    QVERIFY2(rows.contains("\nm03\t1\t1\tlost\t\t\trestarted\n") && rows.contains("\nm03\t2\t1\tlost\t\t\trestarted\n"),
             rows.constData());
    const ScriptRun retried = run("retry_universal.sh", { QStringLiteral("--ended"), QString::fromLatin1(runId) });
    QVERIFY2(retried.output.startsWith(line("m03: started 2 slaves")), retried.output.constData());
    const ScriptRun stopped = run("stop_universal.sh", { QString::fromLatin1(runId) });
    QVERIFY2(stopped.output.startsWith(line("m03: stopped 2 slaves; 2 slaves recorded before the machine "
                                            "restarted, none signalled")),
             stopped.output.constData());
    VERIFY_ENDED_WITH_0(stopped);
    // The first attempts still run (this machine never really restarted): they end, each in its own attempt.
    write_file(bootId, earlierBoot);
    write_file(go, "");
    for (const char *index : { "1", "2" }) {
        const QString first = machineFile(runId, "m03", "attempt-1/slave-" + QByteArray(index) + ".end");
        QVERIFY2(QTest::qWaitFor([&] { return read_file(first).startsWith("status=5\nhow=exited\n"); }, 60000),
                 qPrintable(first));
        QVERIFY2(read_file(machineFile(runId, "m03", "slave-" + QByteArray(index) + ".end")).contains("how=stopped"),
                 index);
    }
    QVERIFY(QTest::qWaitFor([&] { return processesOf(runId).empty(); }, 60000));
    const QByteArray after = run("status_universal.sh", { QStringLiteral("--tsv"), QString::fromLatin1(runId) }).output;
    QVERIFY2(after.contains("\nm03\t1\t2\tstopped\t143\t") && after.contains("\nm03\t2\t2\tstopped\t143\t"),
             after.constData());
    QFile::remove(go);
}

void TestRunRecord::restartedMachine()
{
    // m04 restarts under its slaves (the fixture remakes it, with a new boot id): they are lost, the run has
    // ended, and retry --ended starts them again; the stop does not signal the ids of before, which the new
    // processes there may have taken.
    writeSettings("sleep 1001", "MASTER_COMMAND=sleep 1002\n");
    const ScriptRun launched = launch(arguments(3, { QStringLiteral("m04") }));
    VERIFY_ENDED_WITH_0(launched);
    const QByteArray runId = runIdOf(launched.output);
    const QString restarts = QString::fromLocal8Bit(m_testMachines + "/m04/restarts");
    const int before = read_file(restarts).trimmed().toInt();
    write_file(QString::fromLocal8Bit(m_testMachines + "/restart"), "m04\n");
    QVERIFY(QTest::qWaitFor([&] { return read_file(restarts).trimmed().toInt() == before + 1; }, 60000));
    QCOMPARE(countOf(runId, "sleep 1001"), 0);
    const ScriptRun rows = run("status_universal.sh", { QStringLiteral("--tsv"), QString::fromLatin1(runId) });
    QVERIFY2(rows.exitCode == 0, rows.output.constData());
    QCOMPARE(rows.output.count("\tlost\t\t\trestarted\n"), 3);
    const ScriptRun shown = run("status_universal.sh", { QString::fromLatin1(runId) });
    QVERIFY2(shown.output.contains(line("m04: started; 0 running, 0 waiting, 0 exited with 0, 0 ended otherwise, 0 "
                                        "by the time limit, 0 stopped, 3 lost")),
             shown.output.constData());
    QVERIFY2(shown.output.endsWith(line("master: running")
                                   + line("Run " + runId + ": 0 running of 3 started, 3 asked, active")),
             shown.output.constData());

    const ScriptRun retried = run("retry_universal.sh", { QStringLiteral("--ended"), QString::fromLatin1(runId) });
    QVERIFY2(retried.output.startsWith(line("m04: started 3 slaves")), retried.output.constData());
    QVERIFY(QTest::qWaitFor([&] { return countOf(runId, "sleep 1001") == 3; }, 60000));
    const QByteArray again = run("status_universal.sh", { QStringLiteral("--tsv"), QString::fromLatin1(runId) }).output;
    QCOMPARE(again.count("\t2\trunning\t"), 3);
    const ScriptRun stopped = run("stop_universal.sh", { QString::fromLatin1(runId) });
    QVERIFY2(stopped.output.startsWith(line("m04: stopped 3 slaves; 3 slaves recorded before the machine restarted, "
                                            "none signalled")),
             stopped.output.constData());
    QVERIFY2(processesOf(runId).empty(), described(processesOf(runId)).constData());
    const QByteArray master
        = run("status_universal.sh", { QStringLiteral("--tsv"), QString::fromLatin1(runId) }).output;
    QVERIFY2(master.endsWith("\tmaster\t1\tstopped\t143\t\t\n"), master.constData());
    // Once a status has found the run ended, the list reads its numbers from the record.
    QVERIFY(QFile::exists(runFile(runId, "ended")));
    QCOMPARE(listLineOf(run("status_universal.sh").output, runId).mid(runId.size()),
             ": started " + runId.left(4) + '-' + runId.mid(4, 2) + '-' + runId.mid(6, 2) + ' ' + runId.mid(9, 2) + ':'
                 + runId.mid(11, 2) + ':' + runId.mid(13, 2)
                 + ", 1 machine, 0 running of 3 started, 3 asked, master stopped, ended");
}

void TestRunRecord::tamperedRecordLine()
{
    // A record of the machine edited to name another process of the same user, with its true start time: the
    // stop leaves it alone, since it is no wrapper of the run, and ends the run's own slave.
    writeSettings("sleep 1001");
    const ScriptRun launched = launch(arguments(1, { QStringLiteral("m02") }));
    VERIFY_ENDED_WITH_0(launched);
    const QByteArray runId = runIdOf(launched.output);
    const QByteArrayList user = read_file(QString::fromLocal8Bit(m_testMachines + "/login_user")).trimmed().split(':');
    const QByteArray other = ssh_as_root(m_testMachines, "m02",
                                         "setpriv --reuid=" + user.value(0) + " --regid=" + user.value(1)
                                             + " --clear-groups setsid sleep 1004 </dev/null >/dev/null 2>&1 & echo $!")
                                 .trimmed();
    QVERIFY2(other.toInt() > 1, other.constData());
    const QByteArray start = ssh_as_root(m_testMachines, "m02", "cut -d ' ' -f 22 /proc/" + other + "/stat").trimmed();
    const QByteArray boot = read_file(QString::fromLocal8Bit(m_testMachines + "/m02/boot_id")).trimmed();
    QVERIFY(QDir().mkpath(machineFile(runId, "m02", "attempt-7")));
    write_file(machineFile(runId, "m02", "attempt-7/slave-1.record"), "1 " + other + ' ' + start + " 7 " + boot + '\n');
    const ScriptRun stopped = run("stop_universal.sh", { QString::fromLatin1(runId) });
    QVERIFY2(stopped.output.startsWith(line("m02: stopped 1 slave")), stopped.output.constData());
    VERIFY_ENDED_WITH_0(stopped);
    QVERIFY2(processesOf(runId).empty(), described(processesOf(runId)).constData());
    QVERIFY2(ssh_as_root(m_testMachines, "m02", "kill " + other) == "", "the other process was signalled");
}

void TestRunRecord::stopsAndARetryAtOnce()
{
    // Two stops of one run at once, and a retry queued behind them: none fails on another's ssh connection.
    writeSettings("sleep 1001", "MASTER_COMMAND=sleep 1002\n");
    const ScriptRun launched
        = launch(arguments(2, { QStringLiteral("m01"), QStringLiteral("m02"), QStringLiteral("down") }));
    QCOMPARE(launched.exitCode, 1);
    const QByteArray runId = runIdOf(launched.output);
    std::vector<std::unique_ptr<QProcess>> scripts;
    for (const char *name : { "stop_universal.sh", "stop_universal.sh", "retry_universal.sh" }) {
        auto script = std::make_unique<QProcess>();
        script->setWorkingDirectory(m_tree->path("src"));
        script->setProcessChannelMode(QProcess::MergedChannels);
        script->start(m_tree->path("src/") + QString::fromLatin1(name), { QString::fromLatin1(runId) });
        scripts.push_back(std::move(script));
    }
    QByteArrayList said;
    for (const auto &script : scripts) {
        QVERIFY(script->waitForFinished(120000));
        said << script->readAll();
    }
    const QByteArray all = said.join("----\n");
    QVERIFY2(!all.contains("unix_listener") && !all.contains("not reached"), all.constData());
    QCOMPARE(scripts.at(0)->exitCode() + scripts.at(1)->exitCode(), 0);
    QVERIFY2(all.contains(line("Run " + runId + ": stopped 4 slaves on 2 machines and the master"))
                 && all.contains(line("Run " + runId + ": nothing is left to stop")),
             all.constData());
    QVERIFY2(said.at(2).contains(line("down: not started: connection refused (no SSH server)")), all.constData());
    QVERIFY2(processesOf(runId).empty(), described(processesOf(runId)).constData());
}

void TestRunRecord::stopDuringAStatusOfASilentMachine()
{
    // m02 goes silent while a status asks it, through the connection that the launch left open: the status
    // waits for it no longer than CONNECT_TIMEOUT, and a stop of m01 meanwhile does not wait for the status.
    writeSettings("sleep 1001");
    const ScriptRun launched = launch(arguments(1, { QStringLiteral("m01"), QStringLiteral("m02") }));
    VERIFY_ENDED_WITH_0(launched);
    const QByteArray runId = runIdOf(launched.output);
    const QString address = QString::fromLatin1(address_of(m_testMachines, "m02"));
    const QString hardwareAddress = neighbour_of(address);
    QCOMPARE(set_neighbour(address, QStringLiteral("02:00:00:00:00:fd")), 0);
    QProcess status;
    status.setWorkingDirectory(m_tree->path("src"));
    status.setProcessChannelMode(QProcess::MergedChannels);
    status.start(m_tree->path("src/status_universal.sh"), { QString::fromLatin1(runId) });
    QVERIFY(status.waitForStarted());
    QTest::qWait(300);
    const ScriptRun stopped = run("stop_universal.sh", { QString::fromLatin1(runId), QStringLiteral("m01") });
    const bool statusWasAsking = status.state() == QProcess::Running;
    QVERIFY(status.waitForFinished(60000));
    QCOMPARE(set_neighbour(address, hardwareAddress), 0);
    const QByteArray shown = status.readAll();
    QVERIFY2(stopped.output == line("m01: stopped 1 slave") + line("Run " + runId + ": stopped 1 slave on 1 machine"),
             stopped.output.constData());
    QVERIFY2(statusWasAsking, shown.constData());
    QVERIFY2(shown.contains(line("m02: started; unknown (no answer within CONNECT_TIMEOUT (4 s))")), shown.constData());
    QCOMPARE(status.exitCode(), 1);
    QVERIFY(QTest::qWaitFor([&] { return !ssh_as_root(m_testMachines, "m02", "true").startsWith("<failed"); }, 60000));
    QCOMPARE(stopAndCheckNothingLeft(runId), 0);
}

void TestRunRecord::uncontainedSlaveThatIgnoresTerm()
{
    // Without unshare a slave is its wrapper's process group: the stop's SIGTERM reaches it, and its SIGKILL
    // 10 s later ends it when it ignored that.
    writeSettings("trap '' TERM; sleep 1001");
    const ScriptRun launched = launch(arguments(1, { QStringLiteral("nounshare") }));
    VERIFY_ENDED_WITH_0(launched);
    const QByteArray runId = runIdOf(launched.output);
    QVERIFY(QTest::qWaitFor([&] { return countOf(runId, "sleep 1001") == 1; }, 60000));
    const ScriptRun stopped = run("stop_universal.sh", { QString::fromLatin1(runId) });
    QCOMPARE(stopped.output,
             line("nounshare: stopped 1 slave") + line("Run " + runId + ": stopped 1 slave on 1 machine"));
    VERIFY_ENDED_WITH_0(stopped);
    QVERIFY2(processesOf(runId).empty(), described(processesOf(runId)).constData());

    if (qEnvironmentVariableIsEmpty("GA_LAUNCHER_TEST_QUICK")) {
        // The same, with a time limit of one minute, left running beside the later tests (none of which stops
        // every run); the last test checks that it was killed 10 s after its limit.
        writeSettings("trap '' TERM; sleep 1003");
        m_timeLimitClock.start();
        const ScriptRun limited = launch(arguments(1, { QStringLiteral("nounshare") }, 0, 1));
        VERIFY_ENDED_WITH_0(limited);
        m_timeLimitRun = runIdOf(limited.output);
    }
}

void TestRunRecord::uncontainedSlaveThatLeavesItsGroup()
{
    // A process that an uncontained slave starts in a session of its own is out of the stop's reach: the stop
    // says so, and fails.
    writeSettings("setsid sleep 1002 & sleep 1001");
    const ScriptRun launched = launch(arguments(1, { QStringLiteral("nounshare") }));
    VERIFY_ENDED_WITH_0(launched);
    const QByteArray runId = runIdOf(launched.output);
    QVERIFY(QTest::qWaitFor([&] { return countOf(runId, "sleep 1002") == 1; }, 60000));
    const ScriptRun stopped = run("stop_universal.sh", { QString::fromLatin1(runId) });
    QCOMPARE(stopped.output,
             line("nounshare: stopped 1 slave; uncontained: 1 process left")
                 + line("Run " + runId
                        + ": stopped 1 slave on 1 machine; uncontained processes left on: "
                          "nounshare"));
    QCOMPARE(stopped.exitCode, 1);
    const std::vector<RunProcess> left = processesOf(runId);
    QVERIFY2(left.size() == 1 && left.front().commandLine == "sleep 1002", described(left).constData());
    ssh_as_root(m_testMachines, "nounshare", "kill " + left.front().pid);
    QVERIFY(QTest::qWaitFor([&] { return processesOf(runId).empty(); }, 60000));
}

void TestRunRecord::slaveCommandThatIsMissing()
{
    // A slave that ends at once, by a failure, within half a second of its start: its machine did not start.
    writeSettings("./no-such-slave");
    const ScriptRun launched = launch(arguments(1, { QStringLiteral("m01"), QStringLiteral("m02") }));
    QVERIFY2(
        launched.output.contains(line("m01: not started: slave 1 ended at once (127): ./no-such-slave: not found")),
        launched.output.constData());
    QCOMPARE(launched.exitCode, 1);
    const QByteArray runId = runIdOf(launched.output);
    QVERIFY2(launched.output.endsWith(line("Run " + runId
                                           + ": started 0 slaves on 0 of 2 machines; not started on: m01 m02; slaves "
                                             "started there may still run: stop_universal.sh "
                                           + runId + " ends them")),
             launched.output.constData());
    const QByteArray rows = run("status_universal.sh", { QStringLiteral("--tsv"), QString::fromLatin1(runId) }).output;
    QVERIFY2(rows.contains("\nm01\t1\t1\texited\t127\t"), rows.constData());
    // A retry of the failed slaves tries them once more.
    const ScriptRun retried = run("retry_universal.sh", { QStringLiteral("--ended"), QString::fromLatin1(runId) });
    QVERIFY2(retried.output.contains(line("m02: not started: slave 1 ended at once (127): ./no-such-slave: not found")),
             retried.output.constData());
    QCOMPARE(stopAndCheckNothingLeft(runId), 0);
}

void TestRunRecord::recordOfTheEarlierScripts()
{
    // A run as the earlier scripts recorded it: "INDEX ID START" lines here and in the machine's groups, no
    // boot id, no record of its own for each slave. Status and stop read it.
    writeSettings("sleep 1001");
    const ScriptRun launched = launch(arguments(2, { QStringLiteral("m03") }));
    VERIFY_ENDED_WITH_0(launched);
    const QByteArray runId = runIdOf(launched.output);
    QByteArray earlier;
    const QByteArrayList lines = read_file(runFile(runId, "machines/m03/slaves")).trimmed().split('\n');
    for (const QByteArray &entry : lines)
        earlier += entry.split(' ').mid(0, 3).join(' ') + '\n';
    QCOMPARE(earlier.count('\n'), 2);
    write_file(runFile(runId, "machines/m03/slaves"), earlier);
    write_file(machineFile(runId, "m03", "groups"), earlier);
    for (const char *index : { "1", "2" })
        QVERIFY(QFile::remove(machineFile(runId, "m03", "slave-" + QByteArray(index) + ".record")));
    write_file(machineFile(runId, "m03", "launching"),
               read_file(machineFile(runId, "m03", "launching")).split(' ').mid(0, 2).join(' ') + '\n');
    const QByteArray rows = run("status_universal.sh", { QStringLiteral("--tsv"), QString::fromLatin1(runId) }).output;
    QVERIFY2(rows.contains("\nm03\t1\t1\trunning\t") && rows.contains("\nm03\t2\t1\trunning\t"), rows.constData());
    const ScriptRun stopped = run("stop_universal.sh", { QString::fromLatin1(runId) });
    QVERIFY2(stopped.output.startsWith(line("m03: stopped 2 slaves")), stopped.output.constData());
    QVERIFY2(processesOf(runId).empty(), described(processesOf(runId)).constData());
}

void TestRunRecord::connectionsThatFailForAMoment()
{
    // Connections that sshd closes before a login (as it does beyond MaxStartups): stop and collect try again,
    // twice, and say how many tries it took; after three failures the machine was not reached.
    writeSettings("sleep 1001");
    const ScriptRun launched = launch(arguments(1, { QStringLiteral("flaky") }));
    VERIFY_ENDED_WITH_0(launched);
    const QByteArray runId = runIdOf(launched.output);
    closeConnection(runId, "flaky");
    m_tree->write("flaky-refusals", "2\n");
    const ScriptRun collected = run("collect_universal.sh", { QString::fromLatin1(runId) });
    QVERIFY2(collected.output.startsWith("flaky: copied ") && collected.output.contains(" bytes (3 tries)\n"),
             collected.output.constData());
    m_tree->write("flaky-refusals", "3\n");
    const ScriptRun refused = run("stop_universal.sh", { QString::fromLatin1(runId) });
    QVERIFY2(refused.output.startsWith("flaky: not reached: ssh: ") && refused.output.contains("Connection closed")
                 && refused.output.contains(" (3 tries)\n"),
             refused.output.constData());
    QCOMPARE(refused.exitCode, 1);
    QCOMPARE(countOf(runId, "sleep 1001"), 1);
    m_tree->write("flaky-refusals", "1\n");
    const ScriptRun stopped = run("stop_universal.sh", { QString::fromLatin1(runId) });
    QVERIFY2(stopped.output.startsWith(line("flaky: stopped 1 slave (2 tries)")), stopped.output.constData());
    VERIFY_ENDED_WITH_0(stopped);
    QVERIFY2(processesOf(runId).empty(), described(processesOf(runId)).constData());
}

void TestRunRecord::timeLimitOfAnUncontainedSlave()
{
    if (!qEnvironmentVariableIsEmpty("GA_LAUNCHER_TEST_QUICK"))
        QSKIP("GA_LAUNCHER_TEST_QUICK is set: the minute's wait is left out");
    // SIGTERM at the limit, ignored; SIGKILL 10 s later.
    const QString end = machineFile(m_timeLimitRun, "nounshare", "slave-1.end");
    QVERIFY(QTest::qWaitFor([&] { return read_file(end).contains("how=time-limit"); }, 180000));
    QVERIFY2(read_file(end).startsWith("status=137\nhow=time-limit\n"), read_file(end).constData());
    QVERIFY(m_timeLimitClock.elapsed() >= 69500);
    QVERIFY2(processesOf(m_timeLimitRun).empty(), described(processesOf(m_timeLimitRun)).constData());
}

void TestRunRecord::cleanupTestCase()
{
    if (!m_tree)
        return;
    QProcess::execute(
        QStringLiteral("sh"),
        { QStringLiteral("-c"), QStringLiteral("! mountpoint -q \"$0\" || umount \"$0\""), m_tree->path("src/runs") });
    const QStringList runs = QDir(m_tree->path("src/runs")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &runId : runs)
        stopAndCheckNothingLeft(runId.toLatin1());
}

QTEST_MAIN(TestRunRecord)
#include "tst_runrecord.moc"
