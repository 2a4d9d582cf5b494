// SPDX-License-Identifier: GPL-3.0-or-later
// Real launches from the real window, over real ssh, to the test machines of tests/test-machines: the bundled
// launch and stop scripts start and stop slaves that record what they received.

#include "experimenttree.h"
#include "machineprocesses.h"
#include "windowlaunch.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

constexpr qint64 connectTimeout = 4; // seconds, in the tests' launch_universal.conf

using Record = SlaveRecord;

QByteArray environment(const char *name)
{
    return qgetenv(name);
}

struct Stopped
{
    int exitCode = -1;
    QByteArray output;
};

using Launch = WindowLaunch;

} // namespace

class TestRemoteLaunch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void slavesStartOnTheTickedMachines();
    void failures_data();
    void failures();
    void slaveCommandMissingEndsWith127();
    void slavesAreContained_data();
    void slavesAreContained();
    void masterIsStoppedWhenNoMachineStarts();
    void masterThatEndsAtOnceStartsNoSlave();
    void deadMachinesAreContactedAtOnce();
    void hostAddressArrivesAsItsBytes();
    void machineTickedTwiceGetsItsSlavesOnce();
    void stopEndsOneRunOnly();
    void timeLimitEndsASlave();
    void cleanupTestCase();

private:
    Launch launchFromWindow(const QByteArray &machineList, const QStringList &ticked, const QString &host, int delay,
                            int minutes, int slaves);
    // Every process of the run still there, on the machines and here.
    std::vector<RunProcess> processesOf(const QByteArray &runId) const;
    // The stop script's exit status, after which nothing of the run may be left.
    int stopAndCheckNothingLeft(const QByteArray &runId);
    // The tests' launch_universal.conf with the given slave command and master command (by default the
    // recording slave).
    void writeSettings(const QByteArray &slaveCommand, const QByteArray &masterCommand = {}) const;
    // Runs the stop script on the run (the latest without one).
    Stopped stopRun(const QByteArray &runId = {}) const;
    // A file of the launch script's record of the run.
    QString runFilePath(const QByteArray &runId, const QByteArray &relative) const;
    // A file that a machine keeps for the run in REMOTE_DIRECTORY.
    QString remoteFilePath(const QByteArray &runId, const QByteArray &relative) const;

    std::unique_ptr<ExperimentTree> m_tree;
    QByteArray m_testMachines;
    QByteArrayList m_machines;
    QString m_masterAddress;
    QByteArray m_slaveCommand;
    QByteArray m_loginUid;
    QByteArray m_timeLimitRun;
    QByteArray m_stubbornRun;
    QElapsedTimer m_timeLimitClock;
};

void TestRemoteLaunch::initTestCase()
{
    m_testMachines = environment("TEST_MACHINES");
    QVERIFY2(!m_testMachines.isEmpty(), "run this test under tests/test-machines, which makes its machines");
    m_machines = read_file(QString::fromLocal8Bit(m_testMachines + "/machines")).trimmed().split('\n');
    QVERIFY2(m_machines.size() >= 4, "the test needs at least 4 machines");
    m_masterAddress
        = QString::fromLatin1(read_file(QString::fromLocal8Bit(m_testMachines + "/client_address")).trimmed());
    QVERIFY(!m_masterAddress.isEmpty());

    m_loginUid = read_file(QString::fromLocal8Bit(m_testMachines + "/login_user")).split(':').first();
    QVERIFY(m_loginUid.toInt() > 0);
    m_tree = std::make_unique<ExperimentTree>();
    // The slaves run as the machines' login user, who is not root: it records into records/ and keeps the
    // slaves' logs in remote/ (the REMOTE_DIRECTORY); the master, here, runs as root.
    for (const char *directory : { "records", "remote" }) {
        QVERIFY(QDir(m_tree->path("")).mkpath(QString::fromLatin1(directory)));
        QVERIFY(hand_to_login_user(m_testMachines, m_tree->path(directory)));
    }
    QVERIFY(QFile::setPermissions(m_tree->path(""),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                      | QFileDevice::ExeGroup | QFileDevice::ExeOther));
    m_tree->copyBundledScripts(QStringLiteral(LAUNCH_DIRECTORY));
    const QString slave = QString::fromLocal8Bit(m_testMachines + "/machine-bin/record-slave.sh");
    QVERIFY(QFile::copy(QStringLiteral(RECORD_SLAVE), slave));
    m_slaveCommand = slave.toLocal8Bit() + ' ' + m_tree->path("records").toLocal8Bit();
    writeSettings(m_slaveCommand);

    // A slave with a time limit of one minute, left running beside the other tests; the last test checks it.
    m_timeLimitClock.start();
    const Launch limited = launchFromWindow("Limited: " + m_machines.at(3) + "\n",
                                            { QString::fromLatin1(m_machines.at(3)) }, m_masterAddress, 0, 1, 1);
    QVERIFY2(limited.output.endsWith("\n0\n"), limited.output.constData());
    m_timeLimitRun = limited.runId;
    QVERIFY(wait_for_records(*m_tree, m_timeLimitRun, 2));
    // What holds the slave to its limit: its wrapper, given no delay and the run's minutes, as the first process
    // of a PID namespace of its own.
    const std::vector<RunProcess> processes = processesOf(m_timeLimitRun);
    const QByteArray wrapped = " ga-slave 0 1 " + m_slaveCommand + ' ';
    const auto onTheMachine = [&](const char *start) {
        return std::any_of(processes.cbegin(), processes.cend(), [&](const RunProcess &process) {
            return process.machine == m_machines.at(3) && process.commandLine.startsWith(start)
                && process.commandLine.contains(wrapped);
        });
    };
    QVERIFY2(onTheMachine("unshare ") && onTheMachine("sh -c "), described(processes).constData());

    // And one that ignores SIGTERM, under the same limit: SIGKILL ends it 10 s after the limit's SIGTERM.
    writeSettings("trap '' TERM; sleep 1001");
    const Launch stubborn = launchFromWindow("Limited: " + m_machines.at(2) + "\n",
                                             { QString::fromLatin1(m_machines.at(2)) }, m_masterAddress, 0, 1, 1);
    writeSettings(m_slaveCommand);
    QVERIFY2(stubborn.output.endsWith("\n0\n"), stubborn.output.constData());
    m_stubbornRun = stubborn.runId;
}

Launch TestRemoteLaunch::launchFromWindow(const QByteArray &machineList, const QStringList &ticked, const QString &host,
                                          int delay, int minutes, int slaves)
{
    return launch_from_window(*m_tree, machineList, ticked, host, delay, minutes, slaves);
}

void TestRemoteLaunch::writeSettings(const QByteArray &slaveCommand, const QByteArray &masterCommand) const
{
    m_tree->write("src/launch_universal.conf",
                  "# the launch tests' settings\nSLAVE_COMMAND=" + slaveCommand + "\nMASTER_COMMAND='"
                      + (masterCommand.isEmpty() ? m_slaveCommand : masterCommand) + "'\nSSH_CONFIG=" + m_testMachines
                      + "/ssh_config" + "\nCONNECT_TIMEOUT=" + QByteArray::number(connectTimeout)
                      + "\nREMOTE_DIRECTORY=" + m_tree->path("remote").toLocal8Bit() + "\nMONITOR=no\n");
}

std::vector<RunProcess> TestRemoteLaunch::processesOf(const QByteArray &runId) const
{
    QByteArrayList machines = m_machines;
    machines << "bare";
    return processes_of_run(m_testMachines, machines, runId);
}

int TestRemoteLaunch::stopAndCheckNothingLeft(const QByteArray &runId)
{
    const Stopped stopped = stopRun(runId);
    const std::vector<RunProcess> left = processesOf(runId);
    if (!left.empty()) {
        QTest::qFail("left after the stop:\n" + described(left) + "the stop said:\n" + stopped.output, __FILE__,
                     __LINE__);
        return -1;
    }
    return stopped.exitCode;
}

Stopped TestRemoteLaunch::stopRun(const QByteArray &runId) const
{
    QProcess script;
    script.setWorkingDirectory(m_tree->path("src"));
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(m_tree->path("src/stop_universal.sh"),
                 runId.isEmpty() ? QStringList() : QStringList { QString::fromLatin1(runId) });
    script.waitForFinished(120000);
    return { script.exitStatus() == QProcess::NormalExit ? script.exitCode() : -1, script.readAll() };
}

QString TestRemoteLaunch::runFilePath(const QByteArray &runId, const QByteArray &relative) const
{
    return m_tree->path("src/runs/") + QString::fromLatin1(runId + '/' + relative);
}

QString TestRemoteLaunch::remoteFilePath(const QByteArray &runId, const QByteArray &relative) const
{
    return m_tree->path("remote/runs/") + QString::fromLatin1(runId + '/' + relative);
}

void TestRemoteLaunch::slavesStartOnTheTickedMachines()
{
    const QByteArray first = m_machines.at(0), second = m_machines.at(1), third = m_machines.at(2);
    constexpr int delay = 2, slaves = 3;
    const Launch launch = launchFromWindow("Room A: " + first + "; " + second + "\nRoom B: " + third + "\n",
                                           { QString::fromLatin1(third), QString::fromLatin1(first) }, m_masterAddress,
                                           delay, 0, slaves);
    const QByteArray command
        = "cd ../src && ./launch_universal.sh " + m_masterAddress.toLatin1() + " 2 0 3 " + first + ' ' + third;
    QVERIFY2(launch.output.startsWith("\n" + command + "\n"), launch.output.constData());
    QVERIFY2(launch.output.endsWith("\n0\n"), launch.output.constData());
    QVERIFY(launch.output.contains(first + ": started 3 slaves\n"));
    QVERIFY(launch.output.contains(third + ": started 3 slaves\n"));
    QVERIFY(launch.output.contains("Run " + launch.runId + ": started 6 slaves on 2 of 2 machines and the master\n"));

    // Every slave's wrapper runs, and is recorded, once the launch has returned; a slave too many would be too.
    for (const QByteArray &machine : { first, third })
        QCOMPARE(read_file(runFilePath(launch.runId, "machines/" + machine + "/slaves")).count('\n'),
                 qsizetype { slaves });
    QVERIFY(!QFile::exists(runFilePath(launch.runId, "machines/" + second)));
    QVERIFY(wait_for_records(*m_tree, launch.runId, 7));
    for (const QByteArray &machine : { first, third }) {
        // The moment the machine's shell was reached, from which its slaves' delays count.
        const double reached = read_file(runFilePath(launch.runId, "machines/" + machine + "/reached")).toDouble();
        QVERIFY2(reached > 0, machine.constData());
        for (int index = 1; index <= slaves; ++index) {
            const Record record = read_slave_record(slave_record_path(*m_tree, launch.runId, machine, index));
            QCOMPARE(record.value("host"), machine);
            QCOMPARE(record.value("GA_MASTER_HOST"), m_masterAddress.toLatin1());
            QCOMPARE(record.value("GA_MACHINE"), machine);
            QCOMPARE(record.value("GA_SLAVE_INDEX"), QByteArray::number(index));
            QCOMPARE(record.value("GA_SLAVES"), QByteArray("3"));
            QCOMPARE(record.value("GA_DELAY"), QByteArray("2"));
            QCOMPARE(record.value("GA_SLAVE_MINUTES"), QByteArray("0"));
            QCOMPARE(record.value("GA_RUN_ID"), launch.runId);
            QVERIFY2(record.value("group") == record.value("session") && record.value("group") != "1",
                     "every slave runs in a session and process group of its own");
            QCOMPARE(record.value("stdin"), QByteArray("/dev/null"));
            QCOMPARE(record.value("uid"), m_loginUid); // contained, yet its own user
            // Slave i starts (i - 1) x DELAY seconds after its machine was reached: not before, and late by less
            // than 3 s on a busy computer. The last slave's (SLAVES - 1) x DELAY is more than 3 s, so that a DELAY
            // doubled or left out shows.
            const double late = record.value("start").toDouble() - reached - (index - 1) * delay;
            QVERIFY2(
                late >= -0.05 && late < 3,
                (machine + " slave " + QByteArray::number(index) + " is late by " + QByteArray::number(late) + " s")
                    .constData());
        }
    }
    QVERIFY(!QFile::exists(slave_record_path(*m_tree, launch.runId, second, 1)));
    const Record master = read_slave_record(slave_record_path(*m_tree, launch.runId, "master", 0));
    QCOMPARE(master.value("GA_MASTER_HOST"), m_masterAddress.toLatin1());
    QCOMPARE(master.value("GA_MACHINES"), first + '\n' + third);
    QCOMPARE(master.value("GA_SLAVES"), QByteArray("3"));
    QCOMPARE(master.value("GA_DELAY"), QByteArray("2"));
    QCOMPARE(master.value("GA_SLAVE_MINUTES"), QByteArray("0"));
    QCOMPARE(master.value("GA_RUN_ID"), launch.runId);
    QVERIFY(!master.contains("GA_MACHINE"));

    QVERIFY2(QFile::exists(runFilePath(launch.runId, "joblog")), "the engine's record of every machine");
    QCOMPARE(stopAndCheckNothingLeft(launch.runId), 0);
}

void TestRemoteLaunch::failures_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("message");

    QTest::newRow("sshd stopped") << QByteArray("down") << QByteArray("down: not started: connection refused");
    QTest::newRow("no answer") << QByteArray("silent")
                               << QByteArray("silent: not started: no answer within CONNECT_TIMEOUT (4 s)");
    QTest::newRow("name that resolves nowhere")
        << QByteArray("nowhere.invalid") << QByteArray("nowhere.invalid: not started: unknown host name");
    QTest::newRow("command substitution")
        << QByteArray("$(touch\tx)") << QByteArray("$'$(touch\\tx)': not started: not a host name");
    QTest::newRow("single quote") << QByteArray("a'b") << QByteArray("'a'\\''b': not started: not a host name");
    QTest::newRow("tab") << QByteArray("m01\tm02") << QByteArray("$'m01\\tm02': not started: not a host name");
    QTest::newRow("carriage return") << QByteArray("m01\r") << QByteArray("$'m01\\r': not started: not a host name");
    QTest::newRow("option") << QByteArray("-oProxyCommand=touch${IFS}x")
                            << QByteArray("'-oProxyCommand=touch${IFS}x': not started: not a host name");
}

void TestRemoteLaunch::failures()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, message);
    const QByteArray good = m_machines.at(1);
    const QStringList before = m_tree->entries();

    const Launch launch
        = launchFromWindow("Lab: " + good + "; " + name + "\n",
                           { QString::fromLatin1(good), QString::fromLatin1(name) }, m_masterAddress, 0, 0, 2);
    QVERIFY2(launch.output.contains('\n' + message), launch.output.constData());
    QVERIFY2(launch.output.endsWith("\n256\n"), launch.output.constData());
    QVERIFY(launch.output.contains(good + ": started 2 slaves\n"));
    QVERIFY2(launch.output.contains("Run " + launch.runId
                                    + ": started 2 slaves on 1 of 2 machines and the master; not started on: "),
             launch.output.constData());
    // Which timer gave the verdict, the message says; nothing waits beyond it (MACHINE_TIMEOUT would be 120 s),
    // with a wide margin for a computer whose every core is busy.
    QVERIFY2(launch.milliseconds < (connectTimeout + 10) * 1000, QByteArray::number(launch.milliseconds).constData());

    QVERIFY(wait_for_records(*m_tree, launch.runId, 3));
    const QStringList records = records_of(*m_tree, launch.runId);
    QCOMPARE(records.size(), 3);
    const QString goodMachine = QString::fromLatin1('.' + good + '.');
    QVERIFY2(std::all_of(
                 records.cbegin(), records.cend(),
                 [&](const QString &record) { return record.contains(goodMachine) || record.contains(u".master."); }),
             qPrintable(records.join(u' ')));
    QCOMPARE(m_tree->entries(), before); // nothing ran here for the bad name: no "x", nothing else
    const std::vector<RunProcess> running = processesOf(launch.runId);
    QVERIFY2(
        std::all_of(running.cbegin(), running.cend(),
                    [&](const RunProcess &process) { return process.machine == good || process.machine == "here"; }),
        described(running).constData());

    QCOMPARE(stopAndCheckNothingLeft(launch.runId), 0);
}

void TestRemoteLaunch::slaveCommandMissingEndsWith127()
{
    // On "bare" the slave command does not exist: the slaves start, their end records say that sh could not run
    // it, and the machine, whose slaves ended at once, did not start.
    const Launch launch = launchFromWindow("Lab: bare\n", { QStringLiteral("bare") }, m_masterAddress, 0, 0, 2);
    QVERIFY2(launch.output.contains("\nbare: not started: slave 1 ended at once (127): "
                                    + m_slaveCommand.split(' ').first() + ": not found (and 1 more)\n"),
             launch.output.constData());
    QVERIFY2(launch.output.endsWith("\n256\n"), launch.output.constData());
    for (const char *index : { "1", "2" }) {
        const QString end = remoteFilePath(launch.runId, QByteArray("machines/bare/logs/slave-") + index + ".end");
        QVERIFY2(QTest::qWaitFor([&] { return read_file(end).contains("ended="); }, 30000), qPrintable(end));
        QCOMPARE(read_file(end).left(read_file(end).indexOf("ended=")), QByteArray("status=127\nhow=exited\n"));
    }
    QCOMPARE(stopAndCheckNothingLeft(launch.runId), 0);
}

void TestRemoteLaunch::slavesAreContained_data()
{
    QTest::addColumn<QByteArray>("slaveCommand");

    // Each leaves processes that a stop by process group alone would miss.
    QTest::newRow("child in a session of its own") << QByteArray("setsid sleep 1001 & exec sleep 1003");
    QTest::newRow("double fork") << QByteArray("(sleep 1002 &) ; sleep 1004");
    QTest::newRow("ignores SIGTERM") << QByteArray("trap '' TERM; sleep 1005");
    QTest::newRow("sh syntax") << QByteArray("(sleep 1006 >/dev/null) || true");
}

void TestRemoteLaunch::slavesAreContained()
{
    QFETCH(QByteArray, slaveCommand);
    const QByteArray machine = m_machines.at(1);
    writeSettings(slaveCommand);
    const Launch launch
        = launchFromWindow("Lab: " + machine + "\n", { QString::fromLatin1(machine) }, m_masterAddress, 0, 0, 2);
    writeSettings(m_slaveCommand);
    QVERIFY2(launch.output.contains('\n' + machine + ": started 2 slaves\n"), launch.output.constData());
    std::vector<RunProcess> running;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     running = processesOf(launch.runId);
                     return std::count_if(
                                running.cbegin(), running.cend(),
                                [](const RunProcess &process) { return process.commandLine.startsWith("sleep 100"); })
                         >= 2;
                 },
                 30000),
             described(running).constData());

    QElapsedTimer clock;
    clock.start();
    QCOMPARE(stopAndCheckNothingLeft(launch.runId), 0);
    QVERIFY2(clock.elapsed() < 20000, QByteArray::number(clock.elapsed()).constData());
    const QByteArray end = read_file(remoteFilePath(launch.runId, "machines/" + machine + "/logs/slave-1.end"));
    QVERIFY2(end.contains("\nhow=stopped\n"), end.constData());
}

void TestRemoteLaunch::masterIsStoppedWhenNoMachineStarts()
{
    const Launch launch = launchFromWindow("Lab: down\n", { QStringLiteral("down") }, m_masterAddress, 0, 0, 1);
    QVERIFY2(launch.output.contains("\nRun " + launch.runId
                                    + ": started 0 slaves on 0 of 1 machine; the master was stopped again, with no "
                                      "slave to coordinate; not started on: down\n"),
             launch.output.constData());
    QVERIFY2(launch.output.endsWith("\n256\n"), launch.output.constData());
    // Ended by the launch itself, before any stop.
    QVERIFY2(processesOf(launch.runId).empty(), described(processesOf(launch.runId)).constData());
    QVERIFY(read_slave_record(slave_record_path(*m_tree, launch.runId, "master", 0)).contains("end"));
}

void TestRemoteLaunch::masterThatEndsAtOnceStartsNoSlave()
{
    const QByteArray machine = m_machines.at(2);
    writeSettings(m_slaveCommand, "./no-such-master");
    const Launch launch
        = launchFromWindow("Lab: " + machine + "\n", { QString::fromLatin1(machine) }, m_masterAddress, 0, 0, 1);
    writeSettings(m_slaveCommand);
    QVERIFY2(launch.output.contains("\nmaster: ended at once with status 127; the end of runs/" + launch.runId
                                    + "/master.log:\n"),
             launch.output.constData());
    QVERIFY2(launch.output.contains("no-such-master"), launch.output.constData());
    QVERIFY2(launch.output.contains("\nRun " + launch.runId
                                    + ": the master ended at once (status 127): no slave was "
                                      "started\n"),
             launch.output.constData());
    QVERIFY2(launch.output.endsWith("\n256\n"), launch.output.constData());
    QCOMPARE(read_file(runFilePath(launch.runId, "machines/" + machine + "/result")), QByteArray("not contacted\n"));
    QVERIFY(!QFile::exists(runFilePath(launch.runId, "machines/" + machine + "/slaves")));
    // A status reads the record of a run with no slave, and the master's end that it recorded.
    const ScriptRun rows
        = run_in_src(*m_tree, "status_universal.sh", { QStringLiteral("--tsv"), QString::fromLatin1(launch.runId) });
    QCOMPARE(rows.output,
             "machine\tslave\tattempt\tstate\tstatus\tseconds\tdetail\n" + machine
                 + "\t1\t1\tnot-started\t\t\tnot contacted\n\tmaster\t1\texited\t127\t\t\n");
    VERIFY_ENDED_WITH_0(rows);
    QVERIFY2(processesOf(launch.runId).empty(), described(processesOf(launch.runId)).constData());
}

void TestRemoteLaunch::deadMachinesAreContactedAtOnce()
{
    // One after the other, three machines that never answer (three names of the silent one) would take three
    // connection timeouts.
    const Launch launch
        = launchFromWindow("Dead: silent; silent2; silent3; down\nAlive: " + m_machines.at(0) + "\n",
                           { QStringLiteral("silent"), QStringLiteral("silent2"), QStringLiteral("silent3"),
                             QStringLiteral("down"), QString::fromLatin1(m_machines.at(0)) },
                           m_masterAddress, 0, 0, 1);
    QVERIFY2(launch.output.endsWith("\n256\n"), launch.output.constData());
    for (const char *name : { "silent", "silent2", "silent3", "down" })
        QVERIFY2(launch.output.contains(QByteArray(name) + ": not started: "), name);
    // At once: one connection timeout and the launch's own time, which a busy computer stretches; one after the
    // other would be three.
    QVERIFY2(launch.milliseconds < (2 * connectTimeout + 2) * 1000,
             QByteArray::number(launch.milliseconds).constData());
    QCOMPARE(stopAndCheckNothingLeft(launch.runId), 0);
}

void TestRemoteLaunch::hostAddressArrivesAsItsBytes()
{
    const QString host = QStringLiteral("a b'\"$(touch x)`touch y`\\");
    const QByteArray machine = m_machines.at(2);
    const QStringList before = m_tree->entries();
    const Launch launch = launchFromWindow("Lab: " + machine + "\n", { QString::fromLatin1(machine) }, host, 0, 0, 1);
    QVERIFY2(launch.output.endsWith("\n0\n"), launch.output.constData());
    QVERIFY(wait_for_records(*m_tree, launch.runId, 2));
    QCOMPARE(read_slave_record(slave_record_path(*m_tree, launch.runId, machine, 1)).value("GA_MASTER_HOST"),
             host.toUtf8());
    QCOMPARE(read_slave_record(slave_record_path(*m_tree, launch.runId, "master", 0)).value("GA_MASTER_HOST"),
             host.toUtf8());
    QCOMPARE(m_tree->entries(), before);
    QCOMPARE(stopAndCheckNothingLeft(launch.runId), 0);
}

void TestRemoteLaunch::machineTickedTwiceGetsItsSlavesOnce()
{
    // A machine in two groups of the list, ticked in both, reaches the script twice.
    const QByteArray machine = m_machines.at(1);
    const Launch launch = launchFromWindow("Room A: " + machine + "\nRoom B: " + machine + "\n",
                                           { QString::fromLatin1(machine) }, m_masterAddress, 0, 0, 2);
    QVERIFY2(launch.output.contains(" " + machine + ' ' + machine + '\n'), launch.output.constData());
    QVERIFY2(launch.output.endsWith("\n0\n"), launch.output.constData());
    QCOMPARE(launch.output.count(machine + ": started 2 slaves\n"), 1);
    QVERIFY2(launch.output.contains("Run " + launch.runId + ": started 2 slaves on 1 of 1 machine and the master\n"),
             launch.output.constData());
    QCOMPARE(read_file(runFilePath(launch.runId, "machines/" + machine + "/slaves")).count('\n'), 2);
    QCOMPARE(stopAndCheckNothingLeft(launch.runId), 0);
}

void TestRemoteLaunch::stopEndsOneRunOnly()
{
    const QByteArray first = m_machines.at(0), second = m_machines.at(1);
    const QByteArray list = "Lab: " + first + "; " + second + "\n";
    const Launch runA
        = launchFromWindow(list, { QString::fromLatin1(first), QString::fromLatin1(second) }, m_masterAddress, 0, 0, 2);
    const Launch runB = launchFromWindow(list, { QString::fromLatin1(first) }, m_masterAddress, 0, 0, 1);
    QVERIFY(runA.runId != runB.runId);
    QVERIFY2(runA.runId < runB.runId, "run ids sort by start time");
    QVERIFY(wait_for_records(*m_tree, runA.runId, 5));
    QVERIFY(wait_for_records(*m_tree, runB.runId, 2));

    Stopped stopped = stopRun(runA.runId);
    VERIFY_ENDED_WITH_0(stopped);
    QVERIFY2(stopped.output.contains(first + ": stopped 2 slaves\n"), stopped.output.constData());
    QVERIFY2(stopped.output.contains(second + ": stopped 2 slaves\n"), stopped.output.constData());
    QVERIFY2(stopped.output.contains("Run " + runA.runId + ": stopped 4 slaves on 2 machines and the master\n"),
             stopped.output.constData());
    const auto ended = [this](const QByteArray &runId, const QByteArray &machine, int index) {
        return QTest::qWaitFor(
            [&] { return read_slave_record(slave_record_path(*m_tree, runId, machine, index)).contains("end"); },
            30000);
    };
    for (const auto &[machine, index] :
         { std::pair { first, 1 }, { first, 2 }, { second, 1 }, { second, 2 }, { QByteArray("master"), 0 } })
        QVERIFY2(ended(runA.runId, machine, index), machine.constData());
    QVERIFY2(processesOf(runA.runId).empty(), described(processesOf(runA.runId)).constData());
    QVERIFY(!read_slave_record(slave_record_path(*m_tree, runB.runId, first, 1)).contains("end"));
    QVERIFY(!read_slave_record(slave_record_path(*m_tree, runB.runId, "master", 0)).contains("end"));
    const auto machinesOf = [](const std::vector<RunProcess> &processes) {
        QByteArrayList machines;
        for (const RunProcess &process : processes) {
            if (!machines.contains(process.machine))
                machines << process.machine;
        }
        std::sort(machines.begin(), machines.end());
        return machines;
    };
    QCOMPARE(machinesOf(processesOf(runB.runId)), QByteArrayList({ "here", first }));

    stopped = stopRun(runA.runId);
    VERIFY_ENDED_WITH_0(stopped);
    QVERIFY2(stopped.output.endsWith("Run " + runA.runId + ": nothing is left to stop\n"), stopped.output.constData());

    // Run A's record now names run B's live slave and master by their ids, as if the ids had been reused: a
    // stop of run A must still leave them alone, since they are not the processes that run A started.
    const QByteArray slavesA = "machines/" + first + "/slaves";
    const QByteArrayList groupB = read_file(runFilePath(runB.runId, slavesA)).trimmed().split(' ');
    QCOMPARE(groupB.size(), 5);
    const QByteArray startA = read_file(runFilePath(runA.runId, slavesA)).split('\n').first().split(' ').last();
    write_file(runFilePath(runA.runId, slavesA), "1 " + groupB.at(1) + ' ' + startA + "\n");
    const QByteArray masterGroupB = read_file(runFilePath(runB.runId, "master")).split(' ').value(1);
    QVERIFY(!masterGroupB.isEmpty());
    write_file(runFilePath(runA.runId, "master"), "master " + masterGroupB + " 1\n");
    stopped = stopRun(runA.runId);
    VERIFY_ENDED_WITH_0(stopped);
    QVERIFY2(stopped.output.endsWith("Run " + runA.runId + ": nothing is left to stop\n"), stopped.output.constData());
    // A stop waits until what it signalled has ended (and the slave has written its end): nothing to wait for.
    QVERIFY(!read_slave_record(slave_record_path(*m_tree, runB.runId, first, 1)).contains("end"));
    QVERIFY(!read_slave_record(slave_record_path(*m_tree, runB.runId, "master", 0)).contains("end"));
    QCOMPARE(machinesOf(processesOf(runB.runId)), QByteArrayList({ "here", first }));

    // Without an argument, stop takes the latest run.
    stopped = stopRun();
    VERIFY_ENDED_WITH_0(stopped);
    QVERIFY2(stopped.output.contains("Run " + runB.runId + ": stopped 1 slave on 1 machine and the master\n"),
             stopped.output.constData());
    QVERIFY(ended(runB.runId, first, 1));
    QVERIFY(ended(runB.runId, "master", 0));
    QVERIFY2(processesOf(runB.runId).empty(), described(processesOf(runB.runId)).constData());
}

void TestRemoteLaunch::timeLimitEndsASlave()
{
    // The limited slaves started before every other test: the minute has mostly passed by now.
    const QString path = slave_record_path(*m_tree, m_timeLimitRun, m_machines.at(3), 1);
    QVERIFY(QTest::qWaitFor([&] { return read_slave_record(path).contains("end"); }, 120000));
    const Record record = read_slave_record(path);
    const double ranFor = record.value("end").toDouble() - record.value("start").toDouble();
    QVERIFY2(ranFor >= 59.5 && ranFor < 75, QByteArray::number(ranFor).constData());
    QVERIFY(m_timeLimitClock.elapsed() >= 59500);
    // The master has no time limit.
    QVERIFY(!read_slave_record(slave_record_path(*m_tree, m_timeLimitRun, "master", 0)).contains("end"));

    // The slave that ignores SIGTERM ends 10 s later, by SIGKILL, as its end record and start mark show.
    const QByteArray logs = "machines/" + m_machines.at(2) + "/logs/";
    const QString end = remoteFilePath(m_stubbornRun, logs + "slave-1.end");
    QVERIFY2(QTest::qWaitFor([&] { return read_file(end).contains("ended="); }, 120000), "it has not ended");
    const QByteArray ended = read_file(end);
    QVERIFY2(ended.startsWith("status=137\nhow=time-limit\n"), ended.constData());
    const double started
        = double(QFileInfo(remoteFilePath(m_stubbornRun, logs + "slave-1.started")).lastModified().toMSecsSinceEpoch())
        / 1000;
    // ended= is in whole seconds.
    const double lasted = ended.mid(ended.indexOf("ended=") + 6).trimmed().toDouble() - started;
    QVERIFY2(lasted >= 69 && lasted < 85, QByteArray::number(lasted).constData());
}

void TestRemoteLaunch::cleanupTestCase()
{
    if (!m_tree)
        return;
    const auto runs = QDir(m_tree->path("src/runs")).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &run : runs)
        stopAndCheckNothingLeft(run.toLatin1());
}

QTEST_MAIN(TestRemoteLaunch)
#include "tst_remotelaunch.moc"
