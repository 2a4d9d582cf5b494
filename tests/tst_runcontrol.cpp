// SPDX-License-Identifier: GPL-3.0-or-later
// The bundled launch and stop scripts under trouble, on the test machines of tests/test-machines: a stop during
// a slow launch, launches interrupted or cut off while thousands of slaves start, login shells and machines
// that get in the way, names and settings that once escaped the record. After each, one stop must leave no
// process of the run on any machine, as the machines' own process lists show.

#include "experimenttree.h"
#include "machineprocesses.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <vector>

namespace {

using Ran = ScriptRun;

// The line as the machine's output holds it, with its line feed.
QByteArray line(const QByteArray &text)
{
    return text + '\n';
}

// The command that signals a recorded contained slave as a stop does: SIGTERM to the first process of its
// namespace, the child of the recorded unshare. The line is one of a machine's "INDEX ID START" records.
QByteArray stopCommandFor(const QByteArray &recordedLine)
{
    const QByteArray id = recordedLine.split(' ').value(1);
    return "kill -s TERM $(cat /proc/" + id + "/task/" + id + "/children)";
}

} // namespace

class TestRunControl : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void stopWaitsForASlowMachine();
    void ctrlCInTheLaunchersTerminal();
    void loginShellThatLeavesAChild();
    void stopWithAReadOnlyTemporaryDirectory();
    void machineWithoutUnshare();
    void slavesThatEndAtOnceLeaveNothing_data();
    void slavesThatEndAtOnceLeaveNothing();
    void namesThatMeetTheRecord();
    void quotedSlaveCommand();
    void stopSignalsEveryProcessOnce();
    void stopOfOneMachineLeavesTheOthers();
    void stopWithAMachineOutOfReach();
    void stopTakesTheActiveRunNotAPlan();
    void usersParallelSettingsChangeNothing_data();
    void usersParallelSettingsChangeNothing();
    void refusedBeforeAnythingStarts();
    void fullFileSystem();
    void statusOfEachSlave();
    void slaveKilledByASignal_data();
    void slaveKilledByASignal();
    void statusEscapesControlBytes();
    void fanoutBoundsTheMachinesContactedAtOnce();
    void listOfRunsAndStopOfAll();
    void retryMachinesThatWereDown();
    void retryStartsAStoppedMasterAgain();
    void retryEndedRestartsOnlyTheFailedSlaves();
    void collectCopiesTheLogs();
    void launchOpensTheMonitor_data();
    void launchOpensTheMonitor();
    void hostileRunIdsAndNames_data();
    void hostileRunIdsAndNames();
    void cleanup();
    void cleanupTestCase();

private:
    // launch_universal.conf: the slave command, REMOTE_DIRECTORY (none: the default, src/), more lines and
    // the ssh_config (by default the test machines'). CONNECT_TIMEOUT=30 (a busy computer may take seconds to
    // answer a login) and MONITOR=no, unless the more lines set them.
    void writeSettings(const QByteArray &slaveCommand, const QByteArray &remoteDirectory, const QByteArray &more = {},
                       const QByteArray &sshConfig = {}) const;
    void writeSettings(const QByteArray &more = {}) const;
    // Starts the launch script, in a process group of its own, as the launcher's terminal would run it.
    QProcess *startLaunch(const QStringList &arguments, const QProcessEnvironment &environment);
    // The run that the launch started last made, once its record exists.
    QByteArray newRun() const;
    Ran launch(const QStringList &arguments,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
    Ran stop(const QStringList &arguments = {}) const;
    Ran status(const QStringList &arguments = {}) const;
    Ran retry(const QStringList &arguments) const;
    // A row of status --tsv for the slave, without its seconds: "machine slave attempt state status".
    QByteArray statusRow(const QByteArray &runId, const QByteArray &machine, int slave) const;
    // Runs one of the bundled scripts in src/.
    Ran runScript(const char *name, const QStringList &arguments) const;
    std::vector<RunProcess> processesOf(const QByteArray &runId) const;
    // The stop's exit status, after which nothing of the run may be left.
    int stopAndCheckNothingLeft(const QByteArray &runId);
    QByteArray sshAsRoot(const QByteArray &machine, const QByteArray &command) const;
    QString runFile(const QByteArray &runId, const QByteArray &relative) const;
    static QByteArray runIdOf(const QByteArray &output);
    // Sets the hardware address to which this computer sends frames for the address; ip's exit status.
    static int setNeighbour(const QString &address, const QString &hardwareAddress);
    // The hardware address to which this computer sends frames for the address.
    static QString neighbourOf(const QString &address);
    // Closes the run's shared ssh connection to the machine, as ControlPersist would once it was idle.
    void closeConnection(const QByteArray &runId, const QByteArray &machine) const;
    QByteArray addressOf(const QByteArray &machine) const;
    // Launch arguments as the launcher gives them: HOST DELAY MINUTES SLAVES MACHINE...
    QStringList arguments(int slaves, const QStringList &machines) const;

    std::unique_ptr<ExperimentTree> m_tree;
    std::unique_ptr<QProcess> m_process;
    QStringList m_runsBefore;
    QByteArray m_testMachines;
    QByteArray m_remote;
    QString m_host;
};

void TestRunControl::initTestCase()
{
    m_testMachines = qgetenv("TEST_MACHINES");
    QVERIFY2(!m_testMachines.isEmpty(), "run this test under tests/test-machines, which makes its machines");
    m_host = QString::fromLatin1(read_file(QString::fromLocal8Bit(m_testMachines + "/client_address")).trimmed());
    m_tree = std::make_unique<ExperimentTree>();
    m_tree->copyBundledScripts(QStringLiteral(LAUNCH_DIRECTORY));
    // The slaves run as the machines' login user, who keeps their logs in remote/.
    QVERIFY(make_remote_directory(m_testMachines, m_tree->path("")));
    m_remote = m_tree->path("remote").toLocal8Bit();
}

void TestRunControl::writeSettings(const QByteArray &slaveCommand, const QByteArray &remoteDirectory,
                                   const QByteArray &more, const QByteArray &sshConfig) const
{
    m_tree->write("src/launch_universal.conf",
                  "SLAVE_COMMAND=" + slaveCommand
                      + "\nSSH_CONFIG=" + (sshConfig.isEmpty() ? m_testMachines + "/ssh_config" : sshConfig) + '\n'
                      + (more.contains("CONNECT_TIMEOUT") ? "" : "CONNECT_TIMEOUT=30\n")
                      + (more.contains("MONITOR") ? "" : "MONITOR=no\n")
                      + (remoteDirectory.isEmpty() ? QByteArray() : "REMOTE_DIRECTORY=" + remoteDirectory + '\n')
                      + more);
}

void TestRunControl::writeSettings(const QByteArray &more) const
{
    writeSettings("sleep 1001", m_remote, more);
}

QProcess *TestRunControl::startLaunch(const QStringList &arguments, const QProcessEnvironment &environment)
{
    m_runsBefore = QDir(m_tree->path("src/runs")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    m_process = std::make_unique<QProcess>();
    m_process->setWorkingDirectory(m_tree->path("src"));
    m_process->setProcessEnvironment(environment);
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // A process group of its own, as the launcher's terminal would have: Ctrl+C reaches the whole group.
    m_process->setChildProcessModifier([] { ::setpgid(0, 0); });
    m_process->start(m_tree->path("src/launch_universal.sh"), arguments);
    return m_process.get();
}

QByteArray TestRunControl::newRun() const
{
    const QStringList runs = QDir(m_tree->path("src/runs")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &run : runs) {
        if (!m_runsBefore.contains(run) && QFile::exists(runFile(run.toLatin1(), "machine-list")))
            return run.toLatin1();
    }
    return {};
}

Ran TestRunControl::launch(const QStringList &arguments, const QProcessEnvironment &environment)
{
    QProcess *script = startLaunch(arguments, environment);
    script->waitForFinished(300000);
    return { script->exitStatus() == QProcess::NormalExit ? script->exitCode() : -1, script->readAll() };
}

Ran TestRunControl::runScript(const char *name, const QStringList &arguments) const
{
    return run_in_src(*m_tree, name, arguments);
}

Ran TestRunControl::stop(const QStringList &arguments) const
{
    return runScript("stop_universal.sh", arguments);
}

Ran TestRunControl::status(const QStringList &arguments) const
{
    return runScript("status_universal.sh", arguments);
}

Ran TestRunControl::retry(const QStringList &arguments) const
{
    return runScript("retry_universal.sh", arguments);
}

QByteArray TestRunControl::statusRow(const QByteArray &runId, const QByteArray &machine, int slave) const
{
    const QByteArrayList rows = status({ QStringLiteral("--tsv"), QString::fromLatin1(runId) }).output.split('\n');
    for (const QByteArray &row : rows) {
        const QByteArrayList fields = row.split('\t');
        if (fields.value(0) == machine && fields.value(1) == QByteArray::number(slave))
            return fields.mid(0, 5).join('\t');
    }
    return "<no row>";
}

std::vector<RunProcess> TestRunControl::processesOf(const QByteArray &runId) const
{
    QByteArrayList machines = read_file(QString::fromLocal8Bit(m_testMachines + "/machines")).trimmed().split('\n');
    machines << "bare"
             << "nounshare";
    return processes_of_run(m_testMachines, machines, runId);
}

int TestRunControl::stopAndCheckNothingLeft(const QByteArray &runId)
{
    const Ran stopped = stop({ QString::fromLatin1(runId) });
    const std::vector<RunProcess> left = processesOf(runId);
    if (!left.empty()) {
        QTest::qFail("left after the stop:\n" + described(left) + "the stop said:\n" + stopped.output, __FILE__,
                     __LINE__);
        return -1;
    }
    if (stopped.exitCode != 0) {
        qWarning("the stop said:\n%s", stopped.output.constData());
        return stopped.exitCode;
    }
    // The run's shared ssh connections are closed, and their directory is gone.
    const QByteArrayList settings = read_file(runFile(runId, "settings")).split('\0');
    const auto open = std::find_if(settings.cbegin(), settings.cend(), [](const QByteArray &setting) {
        return setting.startsWith("CONTROL_DIRECTORY=") && setting.size() > 18
            && QFileInfo::exists(QString::fromLocal8Bit(setting.mid(18)));
    });
    if (open != settings.cend()) {
        QTest::qFail("the run's connections are still open in " + open->mid(18), __FILE__, __LINE__);
        return -1;
    }
    return 0;
}

QByteArray TestRunControl::sshAsRoot(const QByteArray &machine, const QByteArray &command) const
{
    return ssh_as_root(m_testMachines, machine, command);
}

QString TestRunControl::runFile(const QByteArray &runId, const QByteArray &relative) const
{
    return m_tree->path("src/runs/") + QString::fromLatin1(runId + '/' + relative);
}

QByteArray TestRunControl::runIdOf(const QByteArray &output)
{
    const auto start = output.lastIndexOf("Run ");
    return start < 0 ? QByteArray() : output.mid(start + 4, output.indexOf(':', start) - start - 4);
}

QString TestRunControl::neighbourOf(const QString &address)
{
    return neighbour_of(address);
}

int TestRunControl::setNeighbour(const QString &address, const QString &hardwareAddress)
{
    return set_neighbour(address, hardwareAddress);
}

void TestRunControl::closeConnection(const QByteArray &runId, const QByteArray &machine) const
{
    QByteArray control, config;
    const QByteArrayList settings = read_file(runFile(runId, "settings")).split('\0');
    for (const QByteArray &setting : settings) {
        if (setting.startsWith("CONTROL_DIRECTORY="))
            control = setting.mid(18);
        else if (setting.startsWith("SSH_CONFIG="))
            config = setting.mid(11);
    }
    QVERIFY(!control.isEmpty() && !config.isEmpty());
    QProcess ssh;
    ssh.start(QStringLiteral("ssh"),
              { QStringLiteral("-F"), QString::fromLocal8Bit(config), QStringLiteral("-o"),
                QStringLiteral("ControlPath=") + QString::fromLocal8Bit(control) + QStringLiteral("/%C"),
                QStringLiteral("-O"), QStringLiteral("exit"), QString::fromLatin1(machine) });
    QVERIFY(ssh.waitForFinished(30000));
}

QByteArray TestRunControl::addressOf(const QByteArray &machine) const
{
    return read_file(QString::fromLocal8Bit(m_testMachines + '/' + machine + "/address")).trimmed();
}

QStringList TestRunControl::arguments(int slaves, const QStringList &machines) const
{
    return QStringList { m_host, QStringLiteral("0"), QStringLiteral("0"), QString::number(slaves) } + machines;
}

void TestRunControl::stopWaitsForASlowMachine()
{
    // "slow" is m02 behind a proxy that waits 3 s before it connects: the stop, asked for while the launch
    // still waits for it, waits for the launch and then ends what "slow" started too.
    const QByteArray address = read_file(QString::fromLocal8Bit(m_testMachines + "/m02/address")).trimmed();
    m_tree->write("ssh_config",
                  "Host slow\n    HostName " + address
                      + "\n    ProxyCommand bash -c 'sleep 3; exec 3<>/dev/tcp/%h/%p; cat <&3 & exec cat >&3'\n"
                      + read_file(QString::fromLocal8Bit(m_testMachines + "/ssh_config")));
    writeSettings("sleep 1001", m_remote, {}, m_tree->path("ssh_config").toLocal8Bit());
    QProcess *script = startLaunch(arguments(2, { QStringLiteral("m01"), QStringLiteral("slow") }),
                                   QProcessEnvironment::systemEnvironment());
    QByteArray runId;
    QVERIFY(QTest::qWaitFor([&] { return !(runId = newRun()).isEmpty(); }, 60000));
    QVERIFY(QTest::qWaitFor([&] { return read_file(runFile(runId, "machines/m01/result")) == "started\n"; }, 60000));
    QVERIFY(!QFile::exists(runFile(runId, "machines/slow/result")));

    const Ran stopped = stop({ QString::fromLatin1(runId) });
    QVERIFY(script->waitForFinished(60000));
    const QByteArray launched = script->readAll();
    QVERIFY2(launched.contains("\nslow: started 2 slaves\n"), launched.constData());
    QVERIFY2(stopped.output.startsWith("Run " + runId + ": waiting for the launch or stop that holds the run"),
             stopped.output.constData());
    QVERIFY2(stopped.output.endsWith(line("Run " + runId + ": stopped 4 slaves on 2 machines")),
             stopped.output.constData());
    VERIFY_ENDED_WITH_0(stopped);
    const std::vector<RunProcess> left = processesOf(runId);
    QVERIFY2(left.empty(), described(left).constData());
}

void TestRunControl::ctrlCInTheLaunchersTerminal()
{
    // The real launcher presses Start (on m01 and on "slow", which a proxy holds back for 30 s), and its
    // terminal gets Ctrl+C meanwhile: the launcher's status line comes first, then what the launch knew.
    const QByteArray address = read_file(QString::fromLocal8Bit(m_testMachines + "/m02/address")).trimmed();
    m_tree->write("ssh_config",
                  "Host slow\n    HostName " + address + "\n    ProxyCommand sleep 30\n"
                      + read_file(QString::fromLocal8Bit(m_testMachines + "/ssh_config")));
    writeSettings("sleep 1001", m_remote, {}, m_tree->path("ssh_config").toLocal8Bit());
    m_tree->write("work/machines.txt", "Lab: m01; slow\n");
    m_tree->write("src/config.config", read_file(QStringLiteral(DEMO_CONFIG)));
    m_runsBefore = QDir(m_tree->path("src/runs")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);

    QProcess terminal;
    terminal.setWorkingDirectory(m_tree->path("work"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(PRESS_START));
    // Under the sanitizers the launcher loads their runtime itself; the module only comes before it in the list
    // (and takes itself out of the environment of what the launcher starts).
    const QString sanitizerOptions = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       (sanitizerOptions.isEmpty() ? QString() : sanitizerOptions + u':')
                           + QStringLiteral("verify_asan_link_order=0"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    terminal.setProcessEnvironment(environment);
    terminal.setChildProcessModifier([] { ::setpgid(0, 0); });
    // Everything that writes to the terminal writes to one file, also after the launcher has ended.
    terminal.start(QStringLiteral("sh"),
                   { QStringLiteral("-c"), QStringLiteral("exec \"$0\" >terminal 2>&1"), QStringLiteral(LAUNCHER) });
    QByteArray runId;
    QVERIFY2(QTest::qWaitFor([&] { return !(runId = newRun()).isEmpty(); }, 60000),
             read_file(m_tree->path("work/terminal")).constData());
    // Once the engine has printed m01's line (it prints a machine's lines when its job is done).
    QVERIFY(QTest::qWaitFor([&] { return read_file(runFile(runId, "joblog")).contains("reach_machine m01"); }, 60000));
    QCOMPARE(::kill(-static_cast<pid_t>(terminal.processId()), SIGINT), 0);
    QVERIFY(terminal.waitForFinished(60000));
    const QString shown = m_tree->path("work/terminal");
    const QByteArray report = "slow: interrupted: 0 slaves started there and recorded\nRun " + runId
        + ": interrupted; stop_universal.sh " + runId + " ends what it started\n";
    QVERIFY2(QTest::qWaitFor([&] { return read_file(shown).endsWith(report); }, 60000), read_file(shown).constData());
    const QByteArray before = read_file(shown).chopped(report.size());
    const QByteArray statusLine = before.mid(before.lastIndexOf('\n', before.size() - 2) + 1);
    bool isNumber = false;
    statusLine.trimmed().toInt(&isNumber);
    QVERIFY2(isNumber && statusLine.trimmed() != "0", read_file(shown).constData());
    QVERIFY2(before.contains("\nm01: started "), before.constData());
    QCOMPARE(stopAndCheckNothingLeft(runId), 0);
}

void TestRunControl::loginShellThatLeavesAChild()
{
    // The login user's ~/.bashrc leaves a child that holds the connection open: the launch, a status and a
    // stop are each over as soon as the machine has said all, not after MACHINE_TIMEOUT.
    QVERIFY(!sshAsRoot("m01", "echo '(sleep 200 & echo $! >>~/children)' >~ga-tester/.bashrc").startsWith("<failed"));
    writeSettings("MACHINE_TIMEOUT=60\n");
    QElapsedTimer clock;
    clock.start();
    const Ran launched = launch(arguments(2, { QStringLiteral("m01") }));
    const qint64 launchTook = clock.restart();
    QVERIFY2(launched.output.startsWith(line("m01: started 2 slaves")), launched.output.constData());
    VERIFY_ENDED_WITH_0(launched);
    const QByteArray runId = runIdOf(launched.output);
    const Ran rows = status({ QStringLiteral("--tsv"), QString::fromLatin1(runId) });
    const qint64 statusTook = clock.restart();
    VERIFY_ENDED_WITH_0(rows);
    QVERIFY2(rows.output.contains("\nm01\t2\t1\trunning\t"), rows.output.constData());
    // The status went through the launch's connection; without it, the stop makes its own.
    closeConnection(runId, "m01");
    const Ran stopped = stop({ QString::fromLatin1(runId) });
    const qint64 stopTook = clock.elapsed();
    const QByteArray children = sshAsRoot("m01", "rm ~ga-tester/.bashrc && kill $(cat ~ga-tester/children)");
    QVERIFY2(stopped.output.startsWith(line("m01: stopped 2 slaves")), stopped.output.constData());
    VERIFY_ENDED_WITH_0(stopped);
    QVERIFY2(
        std::max({ launchTook, statusTook, stopTook }) < 20000,
        qPrintable(
            QStringLiteral("launch %1 ms, status %2 ms, stop %3 ms").arg(launchTook).arg(statusTook).arg(stopTook)));
    QVERIFY2(!children.startsWith("<failed"), children.constData()); // the children were there
    QCOMPARE(stopAndCheckNothingLeft(runId), 0);
}

void TestRunControl::stopWithAReadOnlyTemporaryDirectory()
{
    writeSettings();
    const Ran launched = launch(arguments(2, { QStringLiteral("m02") }));
    VERIFY_ENDED_WITH_0(launched);
    QVERIFY(!sshAsRoot("m02", "mount --bind -o ro /tmp /tmp").startsWith("<failed"));
    const QByteArray runId = runIdOf(launched.output);
    const Ran stopped = stop({ QString::fromLatin1(runId) });
    const QByteArray unmounted = sshAsRoot("m02", "umount /tmp");
    QVERIFY2(stopped.output.startsWith(line("m02: stopped 2 slaves")), stopped.output.constData());
    VERIFY_ENDED_WITH_0(stopped);
    QVERIFY2(!unmounted.startsWith("<failed"), unmounted.constData());
    const std::vector<RunProcess> left = processesOf(runId);
    QVERIFY2(left.empty(), described(left).constData());
}

void TestRunControl::machineWithoutUnshare()
{
    // Without unshare the slaves run tracked by their process groups, and the machine's line says so.
    writeSettings();
    const Ran launched = launch(arguments(2, { QStringLiteral("nounshare"), QStringLiteral("m01") }));
    QVERIFY2(launched.output.contains(
                 line("nounshare: started 2 slaves, uncontained (unshare is missing or refused there)")),
             launched.output.constData());
    QVERIFY2(launched.output.contains(line("m01: started 2 slaves")), launched.output.constData());
    VERIFY_ENDED_WITH_0(launched);
    const QByteArray runId = runIdOf(launched.output);
    QVERIFY(QTest::qWaitFor(
        [&] {
            const std::vector<RunProcess> running = processesOf(runId);
            return std::count_if(running.cbegin(), running.cend(),
                                 [](const RunProcess &process) {
                                     return process.machine == "nounshare" && process.commandLine == "sleep 1001";
                                 })
                == 2;
        },
        60000));
    QCOMPARE(stopAndCheckNothingLeft(runId), 0);
}

void TestRunControl::slavesThatEndAtOnceLeaveNothing_data()
{
    QTest::addColumn<QString>("machine");

    QTest::newRow("contained") << QStringLiteral("m02");
    QTest::newRow("uncontained") << QStringLiteral("nounshare");
}

void TestRunControl::slavesThatEndAtOnceLeaveNothing()
{
    // Slaves that end as soon as they start, under a time limit: the limit's timer goes with each of them, also
    // when it is ended before it is ready, and their ends are recorded; the machine, whose slaves ended at once,
    // did not start.
    QFETCH(QString, machine);
    writeSettings("exit 3", m_remote);
    const Ran launched = launch({ m_host, QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("40"), machine });
    QVERIFY2(launched.output.startsWith(machine.toLatin1() + ": not started: slave ")
                 && launched.output.contains(" ended at once (3)"),
             launched.output.constData());
    QCOMPARE(launched.exitCode, 1);
    const QByteArray runId = runIdOf(launched.output);
    const QString logs = QString::fromLocal8Bit(m_remote) + QStringLiteral("/runs/") + QString::fromLatin1(runId)
        + QStringLiteral("/machines/") + machine + QStringLiteral("/logs/");
    QVERIFY(QTest::qWaitFor([&] { return QDir(logs).entryList({ QStringLiteral("*.end") }, QDir::Files).size() == 40; },
                            60000));
    for (int index = 1; index <= 40; ++index) {
        const QByteArray end = read_file(logs + QStringLiteral("slave-%1.end").arg(index));
        QVERIFY2(end.startsWith("status=3\nhow=exited\nended="), end.constData());
    }
    // A wrapper ends a moment after it has written the end record.
    std::vector<RunProcess> left;
    QVERIFY2(QTest::qWaitFor([&] { return (left = processesOf(runId)).empty(); }, 60000), described(left).constData());
}

void TestRunControl::namesThatMeetTheRecord()
{
    // Machines named like the files of the record, logged in as root so that the slaves share the record's
    // directory (the default REMOTE_DIRECTORY), an alias with an underscore, and an IPv6 address with a zone,
    // which reaches ssh (and no machine). Each name is a machine of its own: names of one machine and user
    // share one ssh connection, which the stop of either closes.
    QByteArray aliases;
    for (const auto &[alias, machine] : { std::pair { "machines", "m01" },
                                          { "joblog", "m02" },
                                          { "arguments", "m03" },
                                          { "refused", "m05" },
                                          { "master", "m06" },
                                          { "lab_m04", "m04" } }) {
        aliases += QByteArray("Host ") + alias + "\n    HostName "
            + read_file(QString::fromLocal8Bit(m_testMachines + '/' + machine + "/address")).trimmed() + '\n';
    }
    m_tree->write("ssh_config", aliases + read_file(QString::fromLocal8Bit(m_testMachines + "/ssh_config")));
    // The address with a zone answers never: its wait is CONNECT_TIMEOUT.
    writeSettings("sleep 1001", {}, "CONNECT_TIMEOUT=4\n", m_tree->path("ssh_config").toLocal8Bit());
    const QStringList names { QStringLiteral("root@machines"),  QStringLiteral("root@joblog"),
                              QStringLiteral("root@arguments"), QStringLiteral("root@refused"),
                              QStringLiteral("root@master"),    QStringLiteral("root@lab_m04") };
    // As the login user, who may not write in src/, lab_m04 cannot keep the slaves' logs there.
    const Ran launched
        = launch(arguments(1, names + QStringList { QStringLiteral("lab_m04"), QStringLiteral("fe80::1%eth0") }));
    QVERIFY2(launched.output.contains(line("lab_m04: not started: cannot write the slaves' logs in "
                                           + m_tree->path("src").toLocal8Bit() + "/runs there")),
             launched.output.constData());
    QVERIFY2(std::all_of(names.cbegin(), names.cend(),
                         [&](const QString &name) {
                             return launched.output.contains(line(name.toLatin1() + ": started 1 slave"));
                         }),
             launched.output.constData());
    QVERIFY2((QByteArray("\n") + launched.output).contains("\nfe80::1%eth0: not started: ")
                 && !launched.output.contains("not a host name"),
             launched.output.constData());
    QCOMPARE(launched.exitCode, 1);
    const QByteArray runId = runIdOf(launched.output);
    QVERIFY(read_file(runFile(runId, "arguments")).split('\0').mid(0, 4)
            == QByteArrayList({ m_host.toLatin1(), "0", "0", "1" }));
    QCOMPARE(read_file(runFile(runId, "refused")), QByteArray());
    QVERIFY(read_file(runFile(runId, "joblog")).startsWith("Seq\t"));
    QVERIFY(!QFile::exists(runFile(runId, "master")));
    for (const QString &name : names.mid(0, 5)) {
        const QString log = runFile(runId, "machines/" + name.toLatin1() + "/logs/slave-1.started");
        QVERIFY2(QTest::qWaitFor([&] { return QFile::exists(log); }, 60000), qPrintable(log));
    }
    QCOMPARE(stopAndCheckNothingLeft(runId), 0);
}

void TestRunControl::quotedSlaveCommand()
{
    // A value that is more than one quoted word is a command as written: the two words reach sh as two.
    writeSettings("'sleep' '1001'", m_remote);
    const Ran launched = launch(arguments(1, { QStringLiteral("m01") }));
    VERIFY_ENDED_WITH_0(launched);
    const QByteArray runId = runIdOf(launched.output);
    QVERIFY(QTest::qWaitFor(
        [&] {
            const std::vector<RunProcess> running = processesOf(runId);
            return std::any_of(running.cbegin(), running.cend(),
                               [](const RunProcess &process) { return process.commandLine == "sleep 1001"; });
        },
        60000));
    QCOMPARE(stopAndCheckNothingLeft(runId), 0);
}

void TestRunControl::stopSignalsEveryProcessOnce()
{
    // A contained slave's shell is its own, as under sh -c: no arguments, none of the wrapper's variables or
    // functions. A stop gives SIGTERM once to each of its processes, in the slave's process group or in a
    // session of their own; a second one would end the sleep that each handler starts and run it again.
    const QByteArray handler = "; sleep 1; exit 0";
    writeSettings("echo \"args=$# variables=${delay-}${command-}${logs-}${index-}${contained-} functions=$(command -v "
                  "slave_processes record_end)\"; trap 'echo TERM slave"
                      + handler + "' TERM; setsid sh -c 'trap \"echo TERM own session" + handler
                      + "\" TERM; echo ready; while :; do sleep 0.1; done' & sh -c 'trap \"echo TERM same group"
                      + handler + "\" TERM; echo ready; while :; do sleep 0.1; done' & while :; do sleep 0.1; done",
                  m_remote);
    const Ran launched = launch(arguments(1, { QStringLiteral("m02") }));
    VERIFY_ENDED_WITH_0(launched);
    const QByteArray runId = runIdOf(launched.output);
    const QString log = QString::fromLocal8Bit(m_remote) + QStringLiteral("/runs/") + QString::fromLatin1(runId)
        + QStringLiteral("/machines/m02/logs/slave-1.log");
    QVERIFY(QTest::qWaitFor([&] { return read_file(log).count("ready\n") == 2; }, 60000));
    QCOMPARE(stopAndCheckNothingLeft(runId), 0);
    const QByteArray written = read_file(log);
    // "Terminated": a shell's word for its sleep, which the same SIGTERM ended.
    QByteArrayList lines = written.split('\n');
    lines.removeAll("Terminated");
    std::sort(lines.begin(), lines.end());
    QVERIFY2(lines
                 == QByteArrayList({ "", "TERM own session", "TERM same group", "TERM slave",
                                     "args=0 variables= functions=", "ready", "ready" }),
             written.constData());
}

void TestRunControl::stopOfOneMachineLeavesTheOthers()
{
    // A stop of the run on one machine ends the slaves there, and only there: the other machine's and the
    // master run on.
    writeSettings("MASTER_COMMAND=sleep 1002\n");
    const Ran launched = launch(arguments(2, { QStringLiteral("m01"), QStringLiteral("m02") }));
    VERIFY_ENDED_WITH_0(launched);
    const QByteArray runId = runIdOf(launched.output);
    const Ran stopped = stop({ QString::fromLatin1(runId), QStringLiteral("m01") });
    VERIFY_ENDED_WITH_0(stopped);
    QVERIFY2(stopped.output.startsWith(line("m01: stopped 2 slaves")) && !stopped.output.contains("m02"),
             stopped.output.constData());
    const std::vector<RunProcess> running = processesOf(runId);
    const auto count = [&](const QByteArray &machine, const QByteArray &command) {
        return std::count_if(running.cbegin(), running.cend(), [&](const RunProcess &process) {
            return process.machine == machine && process.commandLine == command;
        });
    };
    QVERIFY2(count("m01", "sleep 1001") == 0 && count("m02", "sleep 1001") == 2 && count("here", "sleep 1002") == 1,
             described(running).constData());
    QCOMPARE(stopAndCheckNothingLeft(runId), 0);
}

void TestRunControl::stopWithAMachineOutOfReach()
{
    // m02 out of reach (its link down, its connection closed): the stop ends what it can, says which machine it
    // could not reach, and exits with 1; once m02 is back, a second stop ends the rest.
    writeSettings("CONNECT_TIMEOUT=4\n");
    const Ran launched = launch(arguments(1, { QStringLiteral("m01"), QStringLiteral("m02") }));
    VERIFY_ENDED_WITH_0(launched);
    const QByteArray runId = runIdOf(launched.output);
    closeConnection(runId, "m02");
    const QString address = QString::fromLatin1(addressOf("m02"));
    const QString hardwareAddress = neighbourOf(address);
    QVERIFY2(hardwareAddress.count(u':') == 5, qPrintable(hardwareAddress));
    QCOMPARE(setNeighbour(address, QStringLiteral("02:00:00:00:00:fd")), 0);
    const Ran stopped = stop({ QString::fromLatin1(runId) });
    QCOMPARE(setNeighbour(address, hardwareAddress), 0);
    QVERIFY2(stopped.output.contains(line("m01: stopped 1 slave")), stopped.output.constData());
    QVERIFY2(stopped.output.contains("m02: not reached: "), stopped.output.constData());
    QVERIFY2(stopped.output.endsWith("; not reached: m02\n"), stopped.output.constData());
    QCOMPARE(stopped.exitCode, 1);
    QVERIFY(QTest::qWaitFor([&] { return !sshAsRoot("m02", "true").startsWith("<failed"); }, 60000));
    QCOMPARE(stopAndCheckNothingLeft(runId), 0);
}

void TestRunControl::stopTakesTheActiveRunNotAPlan()
{
    // A real run, then a plan-only one, then SLAVE_COMMAND gone from the settings: a stop without a run id
    // still finds the real run, and ends it and its master.
    writeSettings("MASTER_COMMAND=sleep 1002\n");
    const Ran real = launch(arguments(2, { QStringLiteral("m02") }));
    VERIFY_ENDED_WITH_0(real);
    writeSettings("PLAN_ONLY=yes\n");
    const Ran plan = launch(arguments(2, { QStringLiteral("m02") }));
    VERIFY_ENDED_WITH_0(plan);
    QVERIFY(runIdOf(plan.output) != runIdOf(real.output));
    m_tree->write("src/launch_universal.conf", "CONNECT_TIMEOUT=4\n");
    const QByteArray runId = runIdOf(real.output);
    const Ran stopped = stop();
    QVERIFY2(stopped.output.endsWith(line("Run " + runId + ": stopped 2 slaves on 1 machine and the master")),
             stopped.output.constData());
    VERIFY_ENDED_WITH_0(stopped);
    const std::vector<RunProcess> left = processesOf(runId);
    QVERIFY2(left.empty(), described(left).constData());
    QCOMPARE(stop().output, "No run is active in " + m_tree->path("src/runs").toLocal8Bit() + ": nothing to stop\n");
}

void TestRunControl::usersParallelSettingsChangeNothing_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("config");

    QTest::newRow("PARALLEL=--dry-run") << QByteArray("--dry-run") << QByteArray();
    QTest::newRow("~/.parallel/config") << QByteArray() << QByteArray("--dry-run\n--jobs 1\n");
}

void TestRunControl::usersParallelSettingsChangeNothing()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, config);
    QTemporaryDir home;
    QVERIFY(QDir(home.path()).mkpath(QStringLiteral(".parallel")));
    write_file(home.filePath(QStringLiteral(".parallel/config")), config);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    if (!variable.isEmpty())
        environment.insert(QStringLiteral("PARALLEL"), QString::fromLatin1(variable));
    writeSettings();
    const Ran launched = launch(arguments(2, { QStringLiteral("m01"), QStringLiteral("m02") }), environment);
    QVERIFY2(launched.output.contains(line("m01: started 2 slaves")), launched.output.constData());
    QVERIFY2(launched.output.contains(line("m02: started 2 slaves")), launched.output.constData());
    VERIFY_ENDED_WITH_0(launched);
    QCOMPARE(stopAndCheckNothingLeft(runIdOf(launched.output)), 0);
}

void TestRunControl::refusedBeforeAnythingStarts()
{
    // A slave command longer than one argument may be (Linux: 128 KiB) is refused, and nothing starts.
    writeSettings("sleep 1001 #" + QByteArray(qsizetype { 128 } * 1024, 'x'), m_remote);
    const QStringList before = QDir(m_tree->path("src/runs")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    const Ran launched = launch(arguments(2, { QStringLiteral("m01") }));
    QCOMPARE(launched.exitCode, 2);
    QVERIFY2(launched.output.contains(": SLAVE_COMMAND is longer than 64 KiB ("), launched.output.constData());
    QCOMPARE(QDir(m_tree->path("src/runs")).entryList(QDir::Dirs | QDir::NoDotAndDotDot), before);
}

void TestRunControl::fullFileSystem()
{
    // The record's file system is full: the launch says so in the system's words and starts nothing.
    const QString runs = m_tree->path("src/runs");
    QVERIFY(QDir().mkpath(runs));
    QCOMPARE(QProcess::execute(QStringLiteral("mount"),
                               { QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                 QStringLiteral("size=8k"), QStringLiteral("full"), runs }),
             0);
    QProcess::execute(QStringLiteral("dd"),
                      { QStringLiteral("if=/dev/zero"), "of=" + runs + QStringLiteral("/filler"),
                        QStringLiteral("bs=4k"), QStringLiteral("status=none") });
    writeSettings("MASTER_COMMAND=sleep 1002\n");
    const Ran launched = launch(arguments(2, { QStringLiteral("m01") }));
    const QByteArray runId = QDir(runs).entryList(QDir::Dirs | QDir::NoDotAndDotDot).value(0).toLatin1();
    QCOMPARE(QProcess::execute(QStringLiteral("umount"), { runs }), 0);
    QVERIFY2(launched.output.contains("launch_universal.sh: cannot write the record of run"),
             launched.output.constData());
    QCOMPARE(launched.exitCode, 1);
    QVERIFY(!runId.isEmpty());
    const std::vector<RunProcess> left = processesOf(runId);
    QVERIFY2(left.empty(), described(left).constData());
}

void TestRunControl::statusOfEachSlave()
{
    // On 4 machines x 3 slaves, slave 1 exits with 3, slave 2 runs and slave 3 is stopped (SIGTERM, as from a
    // stop); "down" never started.
    writeSettings("case $GA_SLAVE_INDEX in 1) sleep 3; exit 3 ;; *) exec sleep 1001 ;; esac", m_remote,
                  "MASTER_COMMAND=sleep 1002\nCONNECT_TIMEOUT=4\n");
    const QStringList machines { QStringLiteral("m01"), QStringLiteral("m02"), QStringLiteral("m03"),
                                 QStringLiteral("m04") };
    const Ran launched = launch(arguments(3, machines + QStringList { QStringLiteral("down") }));
    QCOMPARE(launched.exitCode, 1);
    const QByteArray runId = runIdOf(launched.output);
    for (const QString &machine : machines) {
        const QByteArray third
            = read_file(runFile(runId, "machines/" + machine.toLatin1() + "/slaves")).split('\n').value(2);
        QVERIFY2(third.startsWith("3 "), third.constData());
        QVERIFY(!sshAsRoot(machine.toLatin1(), stopCommandFor(third)).startsWith("<failed"));
    }
    QByteArray expected = "machine\tslave\tattempt\tstate\tstatus\tseconds\tdetail\n";
    for (const char *machine : { "m01", "m02", "m03", "m04" }) {
        expected += QByteArray(machine) + "\t1\t1\texited\t3\n" + machine + "\t2\t1\trunning\t\n" + machine
            + "\t3\t1\tstopped\t143\n";
    }
    for (const char *index : { "1", "2", "3" })
        expected += QByteArray("down\t") + index + "\t1\tnot-started\t\t\tconnection refused (no SSH server)\n";
    expected += "\tmaster\t1\trunning\t\t\t\n";
    // The seconds are left out: they depend on the moment.
    const auto withoutSeconds = [](const QByteArray &table) {
        QByteArray kept;
        const QByteArrayList rows = table.split('\n');
        for (const QByteArray &row : rows) {
            if (row.isEmpty())
                continue;
            QByteArrayList fields = row.split('\t');
            kept += (fields.size() == 7 && fields.at(2) == "1" && fields.at(1) != "master"
                             && fields.at(3) != "not-started"
                         ? fields.mid(0, 5).join('\t')
                         : row)
                + '\n';
        }
        return kept;
    };
    Ran table;
    QVERIFY(QTest::qWaitFor(
        [&] {
            return withoutSeconds((table = status({ QStringLiteral("--tsv"), QString::fromLatin1(runId) })).output)
                == expected;
        },
        60000));
    VERIFY_ENDED_WITH_0(table);
    const Ran shown = status({ QString::fromLatin1(runId) });
    QVERIFY2(
        shown.output.contains(line("m02: started; 1 running, 0 waiting, 0 exited with 0, 1 ended otherwise (3), 0 by "
                                   "the time limit, 1 stopped")),
        shown.output.constData());
    QVERIFY2(shown.output.endsWith(line("master: running")
                                   + line("Run " + runId + ": 4 running of 12 started, 15 asked, active")),
             shown.output.constData());

    // m04 out of reach: its slaves are unknown, and the exit status says that a machine could not be asked.
    const QString address
        = QString::fromLatin1(read_file(QString::fromLocal8Bit(m_testMachines + "/m04/address")).trimmed());
    const QString hardwareAddress = neighbourOf(address);
    QVERIFY2(hardwareAddress.count(u':') == 5, qPrintable(hardwareAddress));
    QCOMPARE(setNeighbour(address, QStringLiteral("02:00:00:00:00:fd")), 0);
    const Ran cut = status({ QStringLiteral("--tsv"), QString::fromLatin1(runId) });
    QCOMPARE(setNeighbour(address, hardwareAddress), 0);
    QCOMPARE(cut.exitCode, 1);
    QVERIFY2(cut.output.contains("\nm04\t1\t1\tunknown\t\t\tno answer within CONNECT_TIMEOUT (4 s)\n"),
             cut.output.constData());
    QVERIFY2(cut.output.contains("\nm01\t2\t1\trunning\t"), cut.output.constData());
    QCOMPARE(stopAndCheckNothingLeft(runId), 0);
}

void TestRunControl::slaveKilledByASignal_data()
{
    QTest::addColumn<QByteArray>("slaveCommand");
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QByteArray>("row");

    // The slave's own process dies of the signal, after the launch's watch for slaves that end at once; its end
    // record names the signal, and so does its status row.
    QTest::newRow("SIGKILL") << QByteArray("sh -c 'sleep 3; kill -s KILL $$'")
                             << QByteArray("status=137\nhow=killed\nsignal=9\n") << QByteArray("killed\t9");
    QTest::newRow("SIGTERM") << QByteArray("sh -c 'sleep 3; kill -s TERM $$'")
                             << QByteArray("status=143\nhow=killed\nsignal=15\n") << QByteArray("killed\t15");
}

void TestRunControl::slaveKilledByASignal()
{
    QFETCH(QByteArray, slaveCommand);
    QFETCH(QByteArray, record);
    QFETCH(QByteArray, row);
    writeSettings(slaveCommand, m_remote);
    const Ran launched = launch(arguments(1, { QStringLiteral("m02") }));
    VERIFY_ENDED_WITH_0(launched);
    const QByteArray runId = runIdOf(launched.output);
    const QString end = QString::fromLocal8Bit(m_remote) + QStringLiteral("/runs/") + QString::fromLatin1(runId)
        + QStringLiteral("/machines/m02/logs/slave-1.end");
    QVERIFY(QTest::qWaitFor([&] { return read_file(end).contains("ended="); }, 60000));
    QCOMPARE(read_file(end).left(read_file(end).indexOf("ended=")), record);
    QCOMPARE(statusRow(runId, "m02", 1), "m02\t1\t1\t" + row);
    QCOMPARE(stopAndCheckNothingLeft(runId), 0);
}

void TestRunControl::statusEscapesControlBytes()
{
    // A REMOTE_DIRECTORY with a tab, an escape and a backslash, which m01 does not have: the detail of its rows
    // holds the directory, with each of them written as an escape.
    writeSettings("sleep 1001",
                  "/nonexistent/a\tb\x1b"
                  "c\\d");
    const Ran launched = launch(arguments(2, { QStringLiteral("m01") }));
    QCOMPARE(launched.exitCode, 1);
    const QByteArray runId = runIdOf(launched.output);
    const Ran rows = status({ QStringLiteral("--tsv"), QString::fromLatin1(runId) });
    for (const char *index : { "1", "2" }) {
        const QByteArray expected = "\nm01\t" + QByteArray(index)
            + "\t1\tnot-started\t\t\tno directory /nonexistent/a\\tb\\x1Bc\\\\d there (REMOTE_DIRECTORY)\n";
        QVERIFY2(rows.output.contains(expected), rows.output.constData());
    }
    QCOMPARE(stopAndCheckNothingLeft(runId), 0);
}

void TestRunControl::fanoutBoundsTheMachinesContactedAtOnce()
{
    // The six machines, each behind a proxy that notes the moment it starts and then takes a second to connect.
    // With FANOUT=2 no more than 2 of them start within any 0.9 s, as each lives a second once started: in the
    // launch, and in a status that asks the machines over new connections.
    const QString starts = m_tree->path("starts");
    QByteArray config;
    QStringList names;
    for (int index = 1; index <= 6; ++index) {
        const QByteArray name = "slow0" + QByteArray::number(index);
        config += "Host " + name + "\n    HostName " + addressOf("m0" + QByteArray::number(index))
            + "\n    ProxyCommand bash -c 'date +%%s.%%N >>" + starts.toLocal8Bit()
            + "; sleep 1; exec 3<>/dev/tcp/%h/%p; cat <&3 & exec cat >&3'\n";
        names << QString::fromLatin1(name);
    }
    m_tree->write("ssh_config", config + read_file(QString::fromLocal8Bit(m_testMachines + "/ssh_config")));
    writeSettings("sleep 1001", m_remote, "FANOUT=2\n", m_tree->path("ssh_config").toLocal8Bit());
    // The most starts within 0.9 s of one another, and how many there were.
    const auto mostAtOnce = [&] {
        QList<double> moments;
        const QByteArrayList lines = read_file(starts).split('\n');
        for (const QByteArray &started : lines) {
            if (!started.isEmpty())
                moments << started.toDouble();
        }
        std::sort(moments.begin(), moments.end());
        qsizetype most = 0;
        for (qsizetype first = 0; first < moments.size(); ++first) {
            qsizetype last = first;
            while (last + 1 < moments.size() && moments.at(last + 1) < moments.at(first) + 0.9)
                ++last;
            most = std::max(most, last - first + 1);
        }
        return std::pair { most, moments.size() };
    };

    QFile::remove(starts);
    const Ran launched = launch(arguments(1, names));
    VERIFY_ENDED_WITH_0(launched);
    QCOMPARE(mostAtOnce(), std::pair(qsizetype { 2 }, qsizetype { 6 }));
    const QByteArray runId = runIdOf(launched.output);

    for (const QString &name : names)
        closeConnection(runId, name.toLatin1());
    QFile::remove(starts);
    const Ran asked = status({ QStringLiteral("--tsv"), QString::fromLatin1(runId) });
    VERIFY_ENDED_WITH_0(asked);
    QCOMPARE(asked.output.count("\t1\t1\trunning\t"), 6);
    QCOMPARE(mostAtOnce(), std::pair(qsizetype { 2 }, qsizetype { 6 }));
    QCOMPARE(stopAndCheckNothingLeft(runId), 0);
}

void TestRunControl::listOfRunsAndStopOfAll()
{
    // Two active runs and one that was stopped; stop --all ends the two.
    writeSettings();
    QByteArrayList runs;
    for (const char *machine : { "m01", "m02", "m03" }) {
        const Ran launched = launch(arguments(1, { QString::fromLatin1(machine) }));
        VERIFY_ENDED_WITH_0(launched);
        runs << runIdOf(launched.output);
    }
    QCOMPARE(stop({ QString::fromLatin1(runs.at(2)) }).exitCode, 0);
    const Ran listed = status({ QStringLiteral("--tsv") });
    VERIFY_ENDED_WITH_0(listed);
    QVERIFY2(listed.output.startsWith("run\tstarted\tmachines\trunning\tstarted_slaves\tmaster\tstate\tasked\n"),
             listed.output.constData());
    for (int index = 0; index < 3; ++index) {
        const QByteArray expected = '\t' + QByteArray("1\t") + (index < 2 ? "1" : "0") + "\t1\tnone\t"
            + (index < 2 ? "active" : "ended") + "\t1\n";
        const auto row = listed.output.indexOf('\n' + runs.at(index) + '\t');
        QVERIFY2(row >= 0, listed.output.constData());
        const QByteArray text = listed.output.mid(row + 1, listed.output.indexOf('\n', row + 1) - row);
        QVERIFY2(text.endsWith(expected), text.constData());
    }
    QVERIFY2(listed.output.indexOf('\n' + runs.at(1) + '\t') < listed.output.indexOf('\n' + runs.at(0) + '\t'),
             "newest first");

    const Ran stopped = stop({ QStringLiteral("--all") });
    VERIFY_ENDED_WITH_0(stopped);
    QCOMPARE(stopped.output,
             line("Run " + runs.at(1) + ": stopped 1 slave on 1 machine")
                 + line("Run " + runs.at(0) + ": stopped 1 slave on 1 machine"));
    for (const QByteArray &run : runs) {
        const std::vector<RunProcess> left = processesOf(run);
        QVERIFY2(left.empty(), described(left).constData());
    }
    QVERIFY(!status().output.contains(", active\n"));
}

void TestRunControl::retryMachinesThatWereDown()
{
    // "later" and "later2" (m03 and m04) cannot be reached until their proxies find a file of the test: the
    // launch starts m01 only. A retry of "later" alone starts its slaves in the same run; "later2" waits.
    m_tree->write("ssh_config",
                  reached_once_up(m_testMachines, "later", "m03", m_tree->path("up"))
                      + reached_once_up(m_testMachines, "later2", "m04", m_tree->path("up"))
                      + read_file(QString::fromLocal8Bit(m_testMachines + "/ssh_config")));
    writeSettings("exec sleep 1001", m_remote, {}, m_tree->path("ssh_config").toLocal8Bit());
    QFile::remove(m_tree->path("up"));
    const Ran launched
        = launch(arguments(2, { QStringLiteral("m01"), QStringLiteral("later"), QStringLiteral("later2") }));
    QCOMPARE(launched.exitCode, 1);
    const QByteArray runId = runIdOf(launched.output);
    QCOMPARE(statusRow(runId, "later", 1).left(24), QByteArray("later\t1\t1\tnot-started\t"));

    m_tree->write("up", "");
    const Ran retried = retry({ QString::fromLatin1(runId), QStringLiteral("later") });
    QVERIFY2(retried.output.startsWith(line("later: started 2 slaves")), retried.output.constData());
    VERIFY_ENDED_WITH_0(retried);
    QCOMPARE(statusRow(runId, "later", 2), QByteArray("later\t2\t1\trunning\t"));
    QCOMPARE(statusRow(runId, "later2", 1).left(25), QByteArray("later2\t1\t1\tnot-started\t"));
    // The slaves run in the run, with its id, on the machine behind "later".
    const std::vector<RunProcess> running = processesOf(runId);
    QVERIFY2(std::count_if(running.cbegin(), running.cend(),
                           [](const RunProcess &process) {
                               return process.machine == "m03" && process.commandLine == "sleep 1001";
                           })
                 == 2,
             described(running).constData());
    QCOMPARE(stopAndCheckNothingLeft(runId), 0);
}

void TestRunControl::retryEndedRestartsOnlyTheFailedSlaves()
{
    // Slave 1 exits with 3, slave 2 runs, slave 3 is stopped: --ended starts slave 1 again, and only it.
    writeSettings("case $GA_SLAVE_INDEX in 1) sleep 3; exit 3 ;; *) exec sleep 1001 ;; esac", m_remote);
    const Ran launched = launch(arguments(3, { QStringLiteral("m02") }));
    VERIFY_ENDED_WITH_0(launched);
    const QByteArray runId = runIdOf(launched.output);
    const QByteArray third = read_file(runFile(runId, "machines/m02/slaves")).split('\n').value(2);
    QVERIFY(!sshAsRoot("m02", stopCommandFor(third)).startsWith("<failed"));
    QVERIFY(QTest::qWaitFor([&] { return statusRow(runId, "m02", 3) == "m02\t3\t1\tstopped\t143"; }, 60000));
    QVERIFY(QTest::qWaitFor([&] { return statusRow(runId, "m02", 1) == "m02\t1\t1\texited\t3"; }, 60000));
    QCOMPARE(retry({ QString::fromLatin1(runId) }).output,
             line("Run " + runId
                  + ": every machine tried got its slaves: nothing to retry (--ended also restarts the slaves that "
                    "failed)"));

    const Ran retried = retry({ QStringLiteral("--ended"), QString::fromLatin1(runId) });
    QVERIFY2(retried.output.startsWith(line("m02: started 1 slave")), retried.output.constData());
    VERIFY_ENDED_WITH_0(retried);
    QVERIFY(QTest::qWaitFor([&] { return statusRow(runId, "m02", 1) == "m02\t1\t2\texited\t3"; }, 60000));
    QCOMPARE(statusRow(runId, "m02", 2), QByteArray("m02\t2\t1\trunning\t"));
    QCOMPARE(statusRow(runId, "m02", 3), QByteArray("m02\t3\t1\tstopped\t143"));
    // The first attempt's files are kept.
    const QString first = QString::fromLocal8Bit(m_remote) + QStringLiteral("/runs/") + QString::fromLatin1(runId)
        + QStringLiteral("/machines/m02/logs/attempt-1/slave-1.end");
    QVERIFY2(read_file(first).startsWith("status=3\nhow=exited\n"), qPrintable(first));
    QCOMPARE(stopAndCheckNothingLeft(runId), 0);
}

void TestRunControl::retryStartsAStoppedMasterAgain()
{
    // "later" (m03) cannot be reached at the launch, which then stops the master again; the retry that starts
    // its slaves starts the master again too.
    m_tree->write("ssh_config",
                  reached_once_up(m_testMachines, "later", "m03", m_tree->path("up"))
                      + read_file(QString::fromLocal8Bit(m_testMachines + "/ssh_config")));
    writeSettings("exec sleep 1001", m_remote, "MASTER_COMMAND=sleep 1002\n", m_tree->path("ssh_config").toLocal8Bit());
    QFile::remove(m_tree->path("up"));
    const Ran launched = launch(arguments(1, { QStringLiteral("later") }));
    QCOMPARE(launched.exitCode, 1);
    QVERIFY2(launched.output.contains("; the master was stopped again, with no slave to coordinate; "),
             launched.output.constData());
    const QByteArray runId = runIdOf(launched.output);
    QVERIFY2(processesOf(runId).empty(), described(processesOf(runId)).constData());

    m_tree->write("up", "");
    const Ran retried = retry({ QString::fromLatin1(runId) });
    QVERIFY2(retried.output.contains(line("later: started 1 slave")), retried.output.constData());
    VERIFY_ENDED_WITH_0(retried);
    const std::vector<RunProcess> running = processesOf(runId);
    for (const auto &expected : { std::pair { "here", "sleep 1002" }, { "m03", "sleep 1001" } }) {
        QVERIFY2(std::count_if(running.cbegin(), running.cend(),
                               [&](const RunProcess &process) {
                                   return process.machine == expected.first && process.commandLine == expected.second;
                               })
                     == 1,
                 described(running).constData());
    }
    QCOMPARE(stopAndCheckNothingLeft(runId), 0);
}

void TestRunControl::collectCopiesTheLogs()
{
    // Slaves that write to their logs and end; with REMOTE_DIRECTORY apart from this directory, collect
    // brings every log and end record here byte for byte, earlier attempts too (m01: the log, start mark, end
    // record and the machine's record of each of its two slaves, of its launch shell and of its boot time, and
    // the 8 files of the first attempt of its two failed slaves).
    writeSettings(R"(printf 'slave %s of %s\n\001\377' "$GA_SLAVE_INDEX" "$GA_MACHINE"; sleep 3; exit 3)", m_remote);
    const Ran launched = launch(arguments(2, { QStringLiteral("m01"), QStringLiteral("m02"), QStringLiteral("down") }));
    const QByteArray runId = runIdOf(launched.output);
    const QString remote = QString::fromLocal8Bit(m_remote) + QStringLiteral("/runs/") + QString::fromLatin1(runId);
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(remote + QStringLiteral("/machines/m02/logs/slave-2.end")); },
                            60000));
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(remote + QStringLiteral("/machines/m01/logs/slave-2.end")); },
                            60000));
    QCOMPARE(retry({ QStringLiteral("--ended"), QString::fromLatin1(runId), QStringLiteral("m01") }).exitCode, 0);
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(remote + QStringLiteral("/machines/m01/logs/slave-2.end")); },
                            60000));

    const Ran collected = runScript("collect_universal.sh", { QString::fromLatin1(runId) });
    QVERIFY2(collected.output.contains(line("down: nothing to copy: the launch never reached it")),
             collected.output.constData());
    QVERIFY2(collected.output.contains("\nm01: copied 18 files, "), collected.output.constData());
    VERIFY_ENDED_WITH_0(collected);
    for (const char *relative : { "m01/logs/slave-1.log", "m01/logs/attempt-1/slave-1.log", "m01/logs/slave-2.end",
                                  "m02/logs/slave-2.log", "m02/logs/slave-2.record" }) {
        const QByteArray there = read_file(remote + QStringLiteral("/machines/") + QString::fromLatin1(relative));
        QVERIFY2(!there.isEmpty(), relative);
        QCOMPARE(read_file(runFile(runId, "machines/" + QByteArray(relative))), there);
    }
    QCOMPARE(read_file(runFile(runId, "machines/m02/logs/slave-2.log")), QByteArray("slave 2 of m02\n\001\377"));

    // With the machines sharing this directory (as root on m03), there is nothing to copy.
    writeSettings("exit 0", {});
    const Ran shared = launch(arguments(1, { QStringLiteral("root@m03") }));
    const QByteArray sharedRun = runIdOf(shared.output);
    const Ran nothing = runScript("collect_universal.sh", { QString::fromLatin1(sharedRun) });
    QCOMPARE(
        nothing.output,
        line("root@m03: nothing to copy: its logs are already here, in runs/" + sharedRun + "/machines/root@m03/logs")
            + line("Run " + sharedRun + ": the machines share this directory (REMOTE_DIRECTORY): nothing to copy"));
    VERIFY_ENDED_WITH_0(nothing);
}

void TestRunControl::launchOpensTheMonitor_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QByteArray>("display");
    QTest::addColumn<QByteArray>("waylandDisplay");
    QTest::addColumn<bool>("opened");
    const QByteArray monitor = "MONITOR_COMMAND=" + m_tree->path("work/monitor").toLocal8Bit() + '\n';
    QTest::newRow("X display") << monitor << QByteArray(":99") << QByteArray() << true;
    QTest::newRow("Wayland display") << monitor << QByteArray() << QByteArray("wayland-9") << true;
    QTest::newRow("MONITOR=yes, as by default") << monitor + "MONITOR=yes\n"
                                                << QByteArray(":99") << QByteArray() << true;
    QTest::newRow("MONITOR=no") << monitor + "MONITOR=no\n" << QByteArray(":99") << QByteArray() << false;
    QTest::newRow("no display") << monitor << QByteArray() << QByteArray() << false;
    QTest::newRow("plan only") << monitor + "PLAN_ONLY=yes\n" << QByteArray(":99") << QByteArray() << false;
    QTest::newRow("no such monitor") << QByteArray("MONITOR_COMMAND=" + m_tree->path("work/none").toLocal8Bit() + '\n')
                                     << QByteArray(":99") << QByteArray() << false;
}

void TestRunControl::launchOpensTheMonitor()
{
    QFETCH(QByteArray, settings);
    QFETCH(QByteArray, display);
    QFETCH(QByteArray, waylandDisplay);
    QFETCH(bool, opened);
    // A monitor that records its arguments (whole before they are there), talks on both outputs and stays a while.
    const QString monitor = m_tree->path("work/monitor");
    m_tree->write("work/monitor",
                  "#!/bin/sh\nprintf '%s\\0' \"$@\" >\"$0.arguments+\" && mv \"$0.arguments+\" \"$0.arguments\"\n"
                  "echo monitor says hi\n"
                  "echo monitor complains >&2\nsleep 3\n: >\"$0.done\"\n");
    QVERIFY(QFile::setPermissions(monitor, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    QFile::remove(monitor + QStringLiteral(".arguments"));
    QFile::remove(monitor + QStringLiteral(".done"));
    writeSettings(settings);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : { "DISPLAY", "WAYLAND_DISPLAY", "OLDPWD" })
        environment.remove(QString::fromLatin1(name));
    if (!display.isEmpty())
        environment.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
    if (!waylandDisplay.isEmpty())
        environment.insert(QStringLiteral("WAYLAND_DISPLAY"), QString::fromLatin1(waylandDisplay));

    // As the launcher runs it: through sh, from its working directory beside src/.
    m_runsBefore = QDir(m_tree->path("src/runs")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QProcess shell;
    shell.setWorkingDirectory(m_tree->path("work"));
    shell.setProcessEnvironment(environment);
    shell.setProcessChannelMode(QProcess::MergedChannels);
    shell.start(QStringLiteral("sh"),
                { QStringLiteral("-c"),
                  QStringLiteral("cd ../src && ./launch_universal.sh ") + m_host + QStringLiteral(" 0 0 1 m01") });
    QVERIFY(shell.waitForFinished(60000));
    const QByteArray output = shell.readAll();
    QVERIFY2(shell.exitCode() == 0, output.constData());
    QVERIFY2(!output.contains("monitor"), output.constData());
    const QByteArray runId = newRun();
    if (opened) {
        QVERIFY(QTest::qWaitFor([&] { return QFile::exists(monitor + QStringLiteral(".arguments")); }, 60000));
        // Detached: the launch did not wait for it, and it holds no lock of the run, which a stop would wait for.
        QVERIFY(!QFile::exists(monitor + QStringLiteral(".done")));
        QCOMPARE(QProcess::execute(QStringLiteral("flock"),
                                   { QStringLiteral("--nonblock"), runFile(runId, "lock"), QStringLiteral("true") }),
                 0);
        // The monitor finds the run's machine list in its record.
        QCOMPARE(read_file(monitor + QStringLiteral(".arguments")),
                 QByteArrayList({ "--runs", m_tree->path("src/runs").toLocal8Bit(), runId, {} }).join('\0'));
        QVERIFY(QTest::qWaitFor([&] { return QFile::exists(monitor + QStringLiteral(".done")); }, 60000));
        QCOMPARE(read_file(runFile(runId, "monitor.log")), QByteArray("monitor says hi\nmonitor complains\n"));
    } else {
        // A monitor opened by mistake would show within seconds, as the one opened above does.
        QVERIFY2(!QTest::qWaitFor(
                     [&] {
                         return QFile::exists(monitor + QStringLiteral(".arguments"))
                             || QFile::exists(runFile(runId, "monitor.log"));
                     },
                     3000),
                 "a monitor was opened");
    }
    if (!settings.contains("PLAN_ONLY=yes"))
        QCOMPARE(stopAndCheckNothingLeft(runIdOf(output)), 0);
}

void TestRunControl::hostileRunIdsAndNames_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QStringList>("arguments");

    QTest::newRow("status of a path") << QByteArray("status_universal.sh")
                                      << QStringList { QStringLiteral("../../etc") };
    QTest::newRow("status of a command") << QByteArray("status_universal.sh")
                                         << QStringList { QStringLiteral("--tsv"), QStringLiteral("$(touch x)") };
    QTest::newRow("stop of an unknown id")
        << QByteArray("stop_universal.sh") << QStringList { QStringLiteral("20000101-000000") };
    QTest::newRow("stop of a machine not in the run")
        << QByteArray("stop_universal.sh") << QStringList { QStringLiteral("RUN"), QStringLiteral("m01;touch x") };
    QTest::newRow("stop --all with more")
        << QByteArray("stop_universal.sh") << QStringList { QStringLiteral("--all"), QStringLiteral("m01") };
}

void TestRunControl::hostileRunIdsAndNames()
{
    // Refused with exit status 2 and one line, nothing run, nothing made.
    QFETCH(QByteArray, script);
    QFETCH(QStringList, arguments);
    writeSettings();
    const Ran launched = launch(this->arguments(1, { QStringLiteral("m01") }));
    const QByteArray runId = runIdOf(launched.output);
    QStringList given = arguments;
    given.replaceInStrings(QStringLiteral("RUN"), QString::fromLatin1(runId));
    const QStringList before = m_tree->entries();
    const Ran refused = runScript(script.constData(), given);
    QCOMPARE(refused.exitCode, 2);
    QCOMPARE(refused.output.count('\n'), 1);
    const QStringList after = m_tree->entries();
    QCOMPARE(after, before);
    QCOMPARE(stopAndCheckNothingLeft(runId), 0);
}

void TestRunControl::cleanup()
{
    // A failed test may leave its run active, which the next test's "stop --all" or list would meet.
    if (QTest::currentTestFailed())
        stop({ QStringLiteral("--all") });
}

void TestRunControl::cleanupTestCase()
{
    // Whatever a failed test left running.
    const QStringList runs = QDir(m_tree->path("src/runs")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &run : runs)
        stop({ run });
}

QTEST_MAIN(TestRunControl)
#include "tst_runcontrol.moc"
