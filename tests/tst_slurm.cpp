// SPDX-License-Identifier: GPL-3.0-or-later
// Launches with ENGINE=slurm from the real window and from a terminal, on the real Slurm daemons of
// tests/slurm-cluster (no stand-in for sbatch, srun, squeue or scancel): the bundled scripts start, watch,
// retry and stop slaves that record what they received, on nodes whose tasks are bound to their CPUs, with
// a second cluster that shares the experiment's home, a controller that goes down or loses its state, and
// nodes that fail.

#include "experimenttree.h"
#include "machineprocesses.h"
#include "windowlaunch.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QSet>
#include <QTest>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <vector>

namespace {

constexpr int startTimeout = 8; // seconds, SLURM_START_TIMEOUT in the tests' launch_universal.conf

// A slave for these tests: writes RECORDS/RUN_ID.NODE.INDEX with every GA_* variable of its environment, then
// SLURM_JOB_ID=, start= (seconds since the epoch) and cpus= (the CPUs it may run on), each ended by a NUL;
// exits with 3 while the file FAIL names its index; else runs until it is stopped, or until a line of the file
// END names it (NODE.INDEX), when it ends with 0.
constexpr const char *slaveScript
    = "#!/bin/sh\n"
      "record=$1/$GA_RUN_ID.$GA_MACHINE.$GA_SLAVE_INDEX\n"
      "{ env -0 | grep -z '^GA_'; printf 'SLURM_JOB_ID=%s\\0start=%s\\0cpus=%s\\0' "
      "\"${SLURM_JOB_ID:-}\" \"$(date +%s.%N)\" "
      "\"$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)\"; } "
      ">\"$record.partial\"\n"
      "mv \"$record.partial\" \"$record\"\n"
      "if grep -q -x \"$GA_SLAVE_INDEX\" \"$1/FAIL\" 2>/dev/null; then exit 3; fi\n"
      "trap 'exit 0' TERM\n"
      "until grep -q -x -F \"$GA_MACHINE.$GA_SLAVE_INDEX\" \"$1/END\" 2>/dev/null; do sleep 1 & wait $!; done\n";

using Record = SlaveRecord;

// A Slurm command's exit status and standard output, with SLURM_CONF naming the configuration given (the
// first cluster's when none is).
ScriptRun slurm(const QString &program, const QStringList &arguments, const QString &configuration = {})
{
    QProcess process;
    if (!configuration.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("SLURM_CONF"), configuration);
        process.setProcessEnvironment(environment);
    }
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit)
        return { -1, process.readAllStandardError() };
    return { process.exitCode(), process.readAllStandardOutput() };
}

// The jobs that Slurm lists, as "ID NAME STATE" lines: every job still queued, running or ending (or, with
// all, also those that ended lately).
QByteArrayList listed_jobs(const QString &configuration = {}, bool all = false)
{
    QStringList arguments { QStringLiteral("-h"), QStringLiteral("-o"), QStringLiteral("%i %j %T") };
    if (all)
        arguments << QStringLiteral("-t") << QStringLiteral("all");
    const ScriptRun listed = slurm(QStringLiteral("squeue"), arguments, configuration);
    if (listed.exitCode != 0)
        return { "<squeue failed: " + listed.output + '>' };
    QByteArrayList lines = listed.output.split('\n');
    lines.removeAll(QByteArray());
    return lines;
}

// The state that Slurm shows for the job (JobState=...), or nothing when it is not known.
QByteArray job_field(const QByteArray &id, const QByteArray &field, const QString &configuration = {})
{
    const ScriptRun shown
        = slurm(QStringLiteral("scontrol"),
                { QStringLiteral("-o"), QStringLiteral("show"), QStringLiteral("job"), QString::fromLatin1(id) },
                configuration);
    const auto start = shown.output.indexOf(' ' + field + '=');
    if (shown.exitCode != 0 || start < 0)
        return {};
    const QByteArray rest = shown.output.mid(start + field.size() + 2);
    return rest.left(rest.indexOf(field == "Comment" ? " StdErr=" : " ")).trimmed();
}

// A job of the test's own, by hand, on the node: sleeps, holding the CPUs given; its id.
QByteArray hand_job(const QByteArray &node, int cpus, const QString &configuration = {}, const QStringList &more = {})
{
    const ScriptRun submitted
        = slurm(QStringLiteral("sbatch"),
                QStringList { QStringLiteral("--parsable"), QStringLiteral("--job-name=by-hand"),
                              QStringLiteral("--nodelist=") + QString::fromLatin1(node),
                              QStringLiteral("--ntasks=") + QString::number(cpus), QStringLiteral("--output=/dev/null"),
                              QStringLiteral("--wrap=exec sleep 1000") }
                    + more,
                configuration);
    return submitted.exitCode == 0 ? submitted.output.trimmed() : QByteArray();
}

// The lines that hold the text.
QByteArrayList containing(const QByteArrayList &lines, const QByteArray &text)
{
    QByteArrayList found;
    for (const QByteArray &line : lines) {
        if (line.contains(text))
            found << line;
    }
    return found;
}

bool quick()
{
    return !qEnvironmentVariableIsEmpty("GA_LAUNCHER_TEST_QUICK");
}

} // namespace

class TestSlurm : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void slavesStartOnTheTickedNodes();
    void slavesGetCpusOfTheirOwn_data();
    void slavesGetCpusOfTheirOwn();
    void hostListsAreRefused();
    void partitionOfThePreCheck_data();
    void partitionOfThePreCheck();
    void timeLimitOfThePartition_data();
    void timeLimitOfThePartition();
    void slurmOptionsAreShellWords_data();
    void slurmOptionsAreShellWords();
    void siteSettings_data();
    void siteSettings();
    void stopEndsOneRunOnly();
    void doubleForkEndsWithItsSlave();
    void statusAndRetry();
    void interruptedLaunch_data();
    void interruptedLaunch();
    void controllerDownWhileAJobWaits_data();
    void controllerDownWhileAJobWaits();
    void killedNodeThenRetry();
    void clustersSharingTheHome();
    void reusedJobIdsAreNeverCancelled();
    void runOfTheEarlierEngine();
    void badNodesAreReportedByName();
    void timeLimitsEndSlaves_data();
    void timeLimitsEndSlaves();
    void cleanup();
    void cleanupTestCase();

private:
    using Launch = WindowLaunch;
    Launch launchFromWindow(const QByteArrayList &ticked, int delay, int minutes, int slaves);
    // The launch script run as from a terminal, in a process group of its own, with the environment given.
    std::unique_ptr<QProcess> startLaunch(const QStringList &arguments, const QProcessEnvironment &environment);
    ScriptRun launchScript(const QByteArrayList &nodes, int slaves, const QProcessEnvironment &environment,
                           int minutes = 0, int delay = 0);
    ScriptRun runScript(const char *name, const QStringList &arguments, const QProcessEnvironment &environment);
    static QByteArray runIdOf(const QByteArray &output);
    QStringList runs() const;
    QString remoteFilePath(const QByteArray &runId, const QByteArray &relative) const;
    QString runFile(const QByteArray &runId, const QByteArray &relative) const;
    // The ids of the jobs that the run's record holds, on every node.
    QByteArrayList recordedJobs(const QByteArray &runId) const;
    // The listed jobs of the run: those whose name is ga-RUN_ID-NODE for a node of its machine list (a run of
    // the same second is RUN_ID-002), as listed_jobs lists them.
    QByteArrayList jobsOfRun(const QByteArray &runId, const QString &configuration = {}, bool all = false) const;
    // The stop script's exit status and output, after which no process and no job of the run may be left.
    ScriptRun stopAndCheckNothingLeft(const QByteArray &runId,
                                      const QProcessEnvironment &environment
                                      = QProcessEnvironment::systemEnvironment());
    // The tests' launch_universal.conf, with the recording slave unless another command is given.
    void writeSettings(const QByteArray &more = {}, const QByteArray &slaveCommand = {},
                       int start = startTimeout) const;
    // The bundled scripts and the recording slave in a new experiment tree, with a directory for the records.
    static void populate(const ExperimentTree &tree);
    // Once the launch of the process has recorded its settings, the tests' own again; its run's id.
    QByteArray runOfLaunch(const QStringList &before);
    static void scontrol(const QStringList &arguments, const QString &configuration = {});
    // Asks tests/slurm-cluster for one of its requests (a controller down or up, a node killed...).
    static void askFixture(const QStringList &request);
    static void cancel(const QByteArrayList &jobs, const QString &configuration = {});
    QString secondCluster() const { return QString::fromLocal8Bit(m_cluster + "/second/slurm.conf"); }
    QProcessEnvironment environmentWith(const QString &name, const QString &value) const;

    std::unique_ptr<ExperimentTree> m_tree;
    QByteArray m_cluster;
    QByteArrayList m_nodes;
    QByteArrayList m_secondNodes;
    int m_cpus = 0;
    QByteArray m_slaveCommand;
    QByteArray m_ownLimitRun;
    QByteArray m_slurmLimitRun;
    QByteArray m_ownLimitJobLimit;
    QByteArray m_slurmLimitJobLimit;
    QElapsedTimer m_timeLimitClock;
};

void TestSlurm::initTestCase()
{
    m_cluster = qgetenv("SLURM_CLUSTER");
    QVERIFY2(!m_cluster.isEmpty(), "run this test under tests/slurm-cluster, which makes its cluster");
    m_nodes = read_file(QString::fromLocal8Bit(m_cluster + "/nodes")).trimmed().split('\n');
    QVERIFY2(m_nodes.size() >= 6, "the test needs at least 6 nodes");
    m_secondNodes = read_file(QString::fromLocal8Bit(m_cluster + "/second/nodes")).trimmed().split('\n');
    QVERIFY2(!m_secondNodes.value(0).isEmpty(), "the test needs a second cluster (--second-cluster)");
    m_cpus = read_file(QString::fromLocal8Bit(m_cluster + "/cpus")).trimmed().toInt();
    QVERIFY2(m_cpus >= 2, "the test needs nodes of at least 2 CPUs");
    m_tree = std::make_unique<ExperimentTree>();
    populate(*m_tree);
    m_slaveCommand = "./slurm-slave " + m_tree->path("records").toLocal8Bit();
    writeSettings();

    // Two slaves with a time limit, left running beside the other tests, which the last test checks: one with
    // its own limit of a minute, one ended by the partition's DefaultTime of a minute (MINUTES 0).
    m_timeLimitClock.start();
    const Launch limited = launchFromWindow({ m_nodes.at(2) }, 0, 1, 1);
    QVERIFY2(limited.output.endsWith("\n0\n"), limited.output.constData());
    m_ownLimitRun = limited.runId;
    writeSettings("SLURM_PARTITION=brief\n");
    const ScriptRun brief = launchScript({ m_nodes.at(3) }, 1, QProcessEnvironment::systemEnvironment());
    writeSettings();
    QVERIFY2(brief.exitCode == 0, brief.output.constData());
    m_slurmLimitRun = runIdOf(brief.output);
    QVERIFY2(wait_for_records(*m_tree, m_ownLimitRun, 1) && wait_for_records(*m_tree, m_slurmLimitRun, 1),
             read_file(remoteFilePath(m_ownLimitRun, "machines/" + m_nodes.at(2) + "/logs/slave-1.log")).constData());
    // The jobs' limits, while Slurm still knows the jobs.
    m_ownLimitJobLimit = job_field(recordedJobs(m_ownLimitRun).value(0), "TimeLimit");
    m_slurmLimitJobLimit = job_field(recordedJobs(m_slurmLimitRun).value(0), "TimeLimit");
}

void TestSlurm::populate(const ExperimentTree &tree)
{
    QVERIFY(QDir(tree.path("")).mkpath(QStringLiteral("records")));
    tree.copyBundledScripts(QStringLiteral(LAUNCH_DIRECTORY));
    tree.write("src/slurm-slave", slaveScript);
    QVERIFY(QFile::setPermissions(tree.path("src/slurm-slave"),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
}

QByteArray TestSlurm::runOfLaunch(const QStringList &before)
{
    QByteArray runId;
    const bool recorded = QTest::qWaitFor(
        [&] {
            for (const QString &run : runs()) {
                if (!before.contains(run) && QFile::exists(runFile(run.toLatin1(), "settings")))
                    runId = run.toLatin1();
            }
            return !runId.isEmpty();
        },
        20000);
    writeSettings();
    return recorded ? runId : QByteArray();
}

void TestSlurm::writeSettings(const QByteArray &more, const QByteArray &slaveCommand, int start) const
{
    // FANOUT is an ssh setting: the launch says that it ignores it.
    m_tree->write("src/launch_universal.conf",
                  "# the Slurm tests' settings\nENGINE=slurm\nSLAVE_COMMAND="
                      + (slaveCommand.isEmpty() ? m_slaveCommand : slaveCommand)
                      + "\nSLURM_START_TIMEOUT=" + QByteArray::number(start) + "\nMONITOR=no\nFANOUT=8\n" + more);
}

void TestSlurm::scontrol(const QStringList &arguments, const QString &configuration)
{
    const ScriptRun done = slurm(QStringLiteral("scontrol"), arguments, configuration);
    QVERIFY2(done.exitCode == 0, done.output.constData());
}

void TestSlurm::askFixture(const QStringList &request)
{
    QProcess fixture;
    fixture.setProcessChannelMode(QProcess::MergedChannels);
    fixture.start(QStringLiteral(SLURM_FIXTURE), QStringList { QStringLiteral("--control") } + request);
    QVERIFY2(fixture.waitForFinished(150000), qPrintable(request.join(u' ')));
    QVERIFY2(fixture.exitCode() == 0, fixture.readAll().constData());
}

void TestSlurm::cancel(const QByteArrayList &jobs, const QString &configuration)
{
    QStringList ids;
    for (const QByteArray &job : jobs)
        ids << QString::fromLatin1(job);
    if (!ids.isEmpty())
        QCOMPARE(slurm(QStringLiteral("scancel"), ids, configuration).exitCode, 0);
}

QProcessEnvironment TestSlurm::environmentWith(const QString &name, const QString &value) const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(name, value);
    return environment;
}

TestSlurm::Launch TestSlurm::launchFromWindow(const QByteArrayList &ticked, int delay, int minutes, int slaves)
{
    QStringList names;
    for (const QByteArray &node : ticked)
        names << QString::fromLatin1(node);
    return launch_from_window(*m_tree, "Cluster: " + m_nodes.join("; ") + "; nx\n", names, QStringLiteral("master.lab"),
                              delay, minutes, slaves);
}

std::unique_ptr<QProcess> TestSlurm::startLaunch(const QStringList &arguments, const QProcessEnvironment &environment)
{
    auto process = std::make_unique<QProcess>();
    process->setWorkingDirectory(m_tree->path("src"));
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::MergedChannels);
    // A process group of its own, as a terminal gives it: Ctrl+C reaches the whole group.
    process->setChildProcessModifier([] { ::setpgid(0, 0); });
    process->start(m_tree->path("src/launch_universal.sh"), arguments);
    return process;
}

ScriptRun TestSlurm::runScript(const char *name, const QStringList &arguments, const QProcessEnvironment &environment)
{
    QProcess process;
    process.setWorkingDirectory(m_tree->path("src"));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(m_tree->path("src/") + QString::fromLatin1(name), arguments);
    process.waitForFinished(300000);
    return { process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAll() };
}

ScriptRun TestSlurm::launchScript(const QByteArrayList &nodes, int slaves, const QProcessEnvironment &environment,
                                  int minutes, int delay)
{
    QStringList arguments { QStringLiteral("master.lab"), QString::number(delay), QString::number(minutes),
                            QString::number(slaves) };
    for (const QByteArray &node : nodes)
        arguments << QString::fromLatin1(node);
    return runScript("launch_universal.sh", arguments, environment);
}

QByteArray TestSlurm::runIdOf(const QByteArray &output)
{
    const auto run = output.lastIndexOf("\nRun ");
    return run < 0 ? QByteArray() : output.mid(run + 5, output.indexOf(':', run) - run - 5);
}

QStringList TestSlurm::runs() const
{
    return QDir(m_tree->path("src/runs")).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

QString TestSlurm::remoteFilePath(const QByteArray &runId, const QByteArray &relative) const
{
    // The default REMOTE_DIRECTORY, shared by the nodes, is the scripts' own directory: the run's logs are
    // beside its record.
    return runFile(runId, relative);
}

QString TestSlurm::runFile(const QByteArray &runId, const QByteArray &relative) const
{
    return m_tree->path("src/runs/") + QString::fromLatin1(runId + '/' + relative);
}

QByteArrayList TestSlurm::recordedJobs(const QByteArray &runId) const
{
    QByteArrayList ids;
    const QStringList machines = QDir(runFile(runId, "machines")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &machine : machines) {
        const QByteArrayList lines = read_file(runFile(runId, "machines/" + machine.toLatin1() + "/jobs")).split('\n');
        for (const QByteArray &line : lines) {
            if (!line.isEmpty())
                ids << line.left(line.indexOf(' '));
        }
    }
    return ids;
}

QByteArrayList TestSlurm::jobsOfRun(const QByteArray &runId, const QString &configuration, bool all) const
{
    QByteArrayList names = read_file(runFile(runId, "machine-list")).split('\n');
    names.removeAll(QByteArray());
    QByteArrayList jobs = listed_jobs(configuration, all);
    jobs.removeIf([&](const QByteArray &job) {
        const QByteArray name = job.split(' ').value(1);
        return !std::any_of(names.cbegin(), names.cend(),
                            [&](const QByteArray &node) { return name == "ga-" + runId + '-' + node; });
    });
    return jobs;
}

ScriptRun TestSlurm::stopAndCheckNothingLeft(const QByteArray &runId, const QProcessEnvironment &environment)
{
    ScriptRun stopped = runScript("stop_universal.sh", { QString::fromLatin1(runId) }, environment);
    const QString configuration = environment.value(QStringLiteral("SLURM_CONF"));
    // Both clusters run in this PID namespace: every task of the run is in this process list.
    const std::vector<RunProcess> left = processes_of_run({}, {}, runId);
    if (!left.empty())
        QTest::qFail("left after the stop:\n" + described(left) + "the stop said:\n" + stopped.output, __FILE__,
                     __LINE__);
    const QByteArrayList jobs = jobsOfRun(runId, configuration);
    if (!jobs.isEmpty())
        QTest::qFail("jobs left after the stop:\n" + jobs.join('\n') + "\nthe stop said:\n" + stopped.output, __FILE__,
                     __LINE__);
    return stopped;
}

void TestSlurm::slavesStartOnTheTickedNodes()
{
    // Two slaves a node, which a node of 2 CPUs has room for: the nodes of the time-limit runs are left out.
    const QByteArray first = m_nodes.at(0), fifth = m_nodes.at(4);
    constexpr int delay = 4, slaves = 2;
    const Launch launch = launchFromWindow({ fifth, first }, delay, 0, slaves);
    QVERIFY2(
        launch.output.startsWith("\ncd ../src && ./launch_universal.sh master.lab 4 0 2 " + first + ' ' + fifth + '\n'),
        launch.output.constData());
    QVERIFY2(launch.output.endsWith("\n0\n"), launch.output.constData());
    QVERIFY(launch.output.contains("Settings: ENGINE=slurm ignores FANOUT, which only the ssh engine uses\n"));
    QVERIFY(launch.output.contains(first + ": started 2 slaves"));
    QVERIFY(launch.output.contains(fifth + ": started 2 slaves"));
    QVERIFY(launch.output.contains("Run " + launch.runId + ": started 4 slaves on 2 of 2 machines\n"));

    QVERIFY(wait_for_records(*m_tree, launch.runId, 4));
    for (const QByteArray &node : { first, fifth }) {
        // One job a node, named after the run and the node, recorded with its name.
        const QByteArray jobs = read_file(remoteFilePath(launch.runId, "machines/" + node + "/jobs"));
        const QByteArray name = "ga-" + launch.runId + '-' + node;
        QVERIFY2(jobs.count('\n') == 1 && jobs.endsWith(' ' + name + '\n'), jobs.constData());
        const QByteArray job = jobs.left(jobs.indexOf(' '));
        QVERIFY2(job.toInt() > 0, node.constData());
        QVERIFY2(listed_jobs().contains(job + ' ' + name + " RUNNING"), listed_jobs().join('\n').constData());
        QCOMPARE(job_field(job, "NumTasks"), QByteArray("2"));
        // Every task reports as it starts, before its DELAY: a task too many would have reported by now.
        QCOMPARE(read_file(remoteFilePath(launch.runId, "machines/" + node + "/logs/answer")).count("\nga-slave "),
                 qsizetype { slaves });
        const double reached = read_file(remoteFilePath(launch.runId, "machines/" + node + "/reached")).toDouble();
        QVERIFY2(reached > 0, node.constData());
        for (int index = 1; index <= slaves; ++index) {
            Record record = read_slave_record(slave_record_path(*m_tree, launch.runId, node, index));
            QCOMPARE(record.take("SLURM_JOB_ID"), job);
            record.remove("cpus");
            const double start = record.take("start").toDouble();
            // Exactly the ssh engine's GA_* values, and no other.
            const Record expected { { "GA_MASTER_HOST", "master.lab" },
                                    { "GA_MACHINE", node },
                                    { "GA_SLAVE_INDEX", QByteArray::number(index) },
                                    { "GA_SLAVES", "2" },
                                    { "GA_DELAY", "4" },
                                    { "GA_SLAVE_MINUTES", "0" },
                                    { "GA_RUN_ID", launch.runId } };
            QCOMPARE(record, expected);
            // Slave i starts (i - 1) x DELAY seconds after its job was reached, give or take the load.
            const double late = start - reached - (index - 1) * delay;
            QVERIFY2(late >= -0.05 && late < 3,
                     (node + " slave " + QByteArray::number(index) + " is late by " + QByteArray::number(late) + " s")
                         .constData());
        }
    }
    QCOMPARE(records_of(*m_tree, launch.runId).size(), 4);
    QVERIFY(!QFile::exists(slave_record_path(*m_tree, launch.runId, m_nodes.at(1), 1)));

    const ScriptRun collected = run_in_src(*m_tree, "collect_universal.sh", { QString::fromLatin1(launch.runId) });
    VERIFY_ENDED_WITH_0(collected);
    QVERIFY2(collected.output.contains("nothing to copy"), collected.output.constData());

    const ScriptRun stopped = stopAndCheckNothingLeft(launch.runId);
    VERIFY_ENDED_WITH_0(stopped);
    QVERIFY2(stopped.output.contains("Run " + launch.runId + ": stopped 4 slaves on 2 machines\n"),
             stopped.output.constData());
    const QByteArray end = read_file(remoteFilePath(launch.runId, "machines/" + first + "/logs/slave-1.end"));
    QVERIFY2(end.contains("how=stopped\n"), end.constData());
}

void TestSlurm::slavesGetCpusOfTheirOwn_data()
{
    QTest::addColumn<int>("extra");
    QTest::addColumn<bool>("wholeNode");

    // A slave a CPU while the node has enough; one slave more, and the job takes the whole node.
    QTest::newRow("a CPU each") << 0 << false;
    QTest::newRow("more slaves than CPUs") << 1 << true;
}

void TestSlurm::slavesGetCpusOfTheirOwn()
{
    QFETCH(int, extra);
    QFETCH(bool, wholeNode);
    const int slaves = m_cpus + extra;
    const QByteArray node = m_nodes.at(0);
    const ScriptRun launched = launchScript({ node }, slaves, QProcessEnvironment::systemEnvironment());
    QVERIFY2(launched.exitCode == 0, launched.output.constData());
    const QByteArray runId = runIdOf(launched.output);
    const QByteArray line = wholeNode
        ? node + ": started " + QByteArray::number(slaves) + " slaves on the whole node, sharing its "
            + QByteArray::number(m_cpus) + " CPUs\n"
        : node + ": started " + QByteArray::number(slaves) + " slaves on " + QByteArray::number(slaves) + " CPUs\n";
    QVERIFY2(launched.output.contains(line), launched.output.constData());
    QVERIFY(wait_for_records(*m_tree, runId, slaves));

    QSet<QByteArray> cpus;
    for (int index = 1; index <= slaves; ++index)
        cpus << read_slave_record(slave_record_path(*m_tree, runId, node, index)).value("cpus");
    const QByteArray all = "0-" + QByteArray::number(m_cpus - 1);
    if (wholeNode) {
        // Every slave may run on every CPU of the node, never on one alone.
        QCOMPARE(cpus, QSet<QByteArray> { all });
    } else {
        // A CPU of its own for every slave.
        QCOMPARE(cpus.size(), slaves);
        const bool single = std::all_of(cpus.cbegin(), cpus.cend(), [this](const QByteArray &cpu) {
            return cpu.toInt() >= 0 && cpu.toInt() < m_cpus && QByteArray::number(cpu.toInt()) == cpu;
        });
        QVERIFY2(single, QByteArrayList(cpus.cbegin(), cpus.cend()).join(' ').constData());
    }
    // What the job holds, as accounting would bill it.
    const QByteArray job = recordedJobs(runId).value(0);
    QCOMPARE(job_field(job, "NumCPUs"), QByteArray::number(wholeNode ? m_cpus : slaves));
    if (wholeNode) {
        // No other job beside it: one by hand waits.
        const QByteArray other = hand_job(node, 1);
        QVERIFY(!other.isEmpty());
        QVERIFY(QTest::qWaitFor(
            [&] { return job_field(other, "Reason") != "None" || job_field(other, "JobState") != "PENDING"; }, 20000));
        QCOMPARE(job_field(other, "JobState"), QByteArray("PENDING"));
        cancel({ other });
    }
    QCOMPARE(stopAndCheckNothingLeft(runId).exitCode, 0);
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

void TestSlurm::partitionOfThePreCheck_data()
{
    QTest::addColumn<QByteArray>("setting");
    QTest::addColumn<QString>("variable");

    // The partition that sbatch would take is the one that the pre-check tests: the setting's, else the
    // environment's SBATCH_PARTITION.
    QTest::newRow("SLURM_PARTITION") << QByteArray("SLURM_PARTITION=gpu\n") << QString();
    QTest::newRow("SBATCH_PARTITION") << QByteArray() << QStringLiteral("gpu");
}

void TestSlurm::partitionOfThePreCheck()
{
    QFETCH(QByteArray, setting);
    QFETCH(QString, variable);
    writeSettings(setting);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!variable.isEmpty())
        environment.insert(QStringLiteral("SBATCH_PARTITION"), variable);
    const ScriptRun launched = launchScript({ m_nodes.at(0), m_nodes.at(1) }, 1, environment);
    writeSettings();
    QCOMPARE(launched.exitCode, 1);
    for (const QByteArray &node : { m_nodes.at(0), m_nodes.at(1) }) {
        QVERIFY2(launched.output.contains(
                     node + ": not started: not in the partition gpu (Slurm: Partitions=lab,short,brief)\n"),
                 launched.output.constData());
    }
}

void TestSlurm::timeLimitOfThePartition_data()
{
    QTest::addColumn<QByteArray>("setting");
    QTest::addColumn<QString>("variable");
    QTest::addColumn<int>("minutes");
    QTest::addColumn<int>("slaves");
    QTest::addColumn<int>("delay");
    QTest::addColumn<QByteArray>("said");
    QTest::addColumn<QByteArray>("timeLimit");

    // The partition "short" allows 2 minutes: MINUTES and the last slave's DELAY must fit, the backstop's minute
    // is left out when it does not.
    const QByteArray partition = "SLURM_PARTITION=short\n";
    QTest::newRow("too long") << partition << QString() << 3 << 1 << 0
                              << QByteArray("MINUTES 3 needs 3 minutes; partition short allows 2: nothing was started")
                              << QByteArray();
    QTest::newRow("too long with the last slave's DELAY")
        << partition << QString() << 1 << 2 << 61
        << QByteArray("MINUTES 1 needs 3 minutes with the last slave's DELAY (61 s); partition short allows 2: nothing "
                      "was started")
        << QByteArray();
    QTest::newRow("too long in SBATCH_PARTITION")
        << QByteArray() << QStringLiteral("short") << 3 << 1 << 0
        << QByteArray("MINUTES 3 needs 3 minutes; partition short allows 2: nothing was started") << QByteArray();
    QTest::newRow("no room for the backstop")
        << partition << QString() << 2 << 1 << 0
        << QByteArray("MINUTES 2 needs 3 minutes with the backstop; partition short allows 2: the jobs get 2 minutes\n")
        << QByteArray("00:02:00");
    QTest::newRow("room for the backstop")
        << partition << QString() << 1 << 1 << 0 << QByteArray() << QByteArray("00:02:00");
}

void TestSlurm::timeLimitOfThePartition()
{
    QFETCH(QByteArray, setting);
    QFETCH(QString, variable);
    QFETCH(int, minutes);
    QFETCH(int, slaves);
    QFETCH(int, delay);
    QFETCH(QByteArray, said);
    QFETCH(QByteArray, timeLimit);
    writeSettings(setting);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!variable.isEmpty())
        environment.insert(QStringLiteral("SBATCH_PARTITION"), variable);
    const QStringList before = runs();
    const ScriptRun launched = launchScript({ m_nodes.at(1) }, slaves, environment, minutes, delay);
    writeSettings();
    QVERIFY2(said.isEmpty() ? !launched.output.contains(" needs ") : launched.output.contains(said),
             launched.output.constData());
    if (timeLimit.isEmpty()) {
        // Refused before anything started: no run, no job.
        QCOMPARE(launched.exitCode, 2);
        QCOMPARE(runs(), before);
        return;
    }
    QVERIFY2(launched.exitCode == 0, launched.output.constData());
    const QByteArray runId = runIdOf(launched.output);
    QCOMPARE(job_field(recordedJobs(runId).value(0), "TimeLimit"), timeLimit);
    QCOMPARE(stopAndCheckNothingLeft(runId).exitCode, 0);
}

void TestSlurm::slurmOptionsAreShellWords_data()
{
    QTest::addColumn<QByteArray>("options");
    QTest::addColumn<QByteArray>("comment");
    QTest::addColumn<QByteArray>("refusal");

    // Shell words, quotes allowed, nothing executed.
    QTest::newRow("double quotes") << QByteArray("--comment=\"my run\" --no-kill") << QByteArray("my run")
                                   << QByteArray();
    QTest::newRow("single quotes and escapes")
        << QByteArray(R"('--comment=it'\''s "ours"')") << QByteArray("it's \"ours\"") << QByteArray();
    QTest::newRow("a command in single quotes") << QByteArray("'--comment=$(touch executed)`touch executed`'")
                                                << QByteArray("$(touch executed)`touch executed`") << QByteArray();
    QTest::newRow("a command") << QByteArray("--comment=$(touch executed)") << QByteArray()
                               << QByteArray("$ outside single quotes would make a shell expand or run something");
    QTest::newRow("a command in double quotes")
        << QByteArray("\"--comment=`touch executed`\"") << QByteArray() << QByteArray("` outside single quotes");
    // The options that the engine sets itself are refused, whatever their form.
    QTest::newRow("--job-name") << QByteArray("--qos=normal --job-name=mine") << QByteArray()
                                << QByteArray("the engine sets --job-name itself");
    QTest::newRow("-J") << QByteArray("-J mine") << QByteArray() << QByteArray("the engine sets --job-name itself");
    QTest::newRow("-w, joined") << QByteArray("-wn01") << QByteArray()
                                << QByteArray("the engine sets --nodelist itself");
    QTest::newRow("--ntasks, apart") << QByteArray("--ntasks 2") << QByteArray()
                                     << QByteArray("the engine sets --ntasks itself");
    QTest::newRow("-o") << QByteArray("-o out.log") << QByteArray() << QByteArray("the engine sets --output itself");
    QTest::newRow("--export") << QByteArray("--export=NONE") << QByteArray()
                              << QByteArray("the engine sets --export itself");
    QTest::newRow("-O among flags") << QByteArray("-vO") << QByteArray()
                                    << QByteArray("the engine sets --overcommit itself");
    QTest::newRow("--chdir") << QByteArray("--chdir=/tmp") << QByteArray()
                             << QByteArray("the engine sets --chdir itself");
    QTest::newRow("a quote left open") << QByteArray("--comment=\"my run") << QByteArray()
                                       << QByteArray("a quote is not closed");
}

void TestSlurm::slurmOptionsAreShellWords()
{
    QFETCH(QByteArray, options);
    QFETCH(QByteArray, comment);
    QFETCH(QByteArray, refusal);
    writeSettings("SLURM_OPTIONS=" + options + '\n');
    const QStringList before = runs();
    const ScriptRun launched = launchScript({ m_nodes.at(1) }, 1, QProcessEnvironment::systemEnvironment());
    writeSettings();
    QVERIFY(!QFile::exists(m_tree->path("src/executed")));
    if (!refusal.isEmpty()) {
        QCOMPARE(launched.exitCode, 2);
        QVERIFY2(launched.output.contains("SLURM_OPTIONS in "), launched.output.constData());
        QVERIFY2(launched.output.contains(refusal), launched.output.constData());
        QCOMPARE(runs(), before);
        return;
    }
    QVERIFY2(launched.exitCode == 0, launched.output.constData());
    const QByteArray runId = runIdOf(launched.output);
    QCOMPARE(job_field(recordedJobs(runId).value(0), "Comment"), comment);
    QCOMPARE(stopAndCheckNothingLeft(runId).exitCode, 0);
}

void TestSlurm::siteSettings_data()
{
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("remoteDirectory");

    // A site that exports nothing to its jobs: the slaves still get their values.
    QTest::newRow("SBATCH_EXPORT=NONE") << QStringLiteral("SBATCH_EXPORT") << QStringLiteral("NONE") << QByteArray();
    // A job log's name is a pattern for sbatch: a % in REMOTE_DIRECTORY is its own.
    QTest::newRow("% and a blank in REMOTE_DIRECTORY") << QString() << QString() << QByteArray("shared %j 100%");
}

void TestSlurm::siteSettings()
{
    QFETCH(QString, variable);
    QFETCH(QString, value);
    QFETCH(QByteArray, remoteDirectory);
    QByteArray more, slaveCommand;
    if (!remoteDirectory.isEmpty()) {
        // The slaves run there: their command is found by its whole path.
        QVERIFY(QDir(m_tree->path("")).mkpath(QString::fromLatin1(remoteDirectory)));
        more = "REMOTE_DIRECTORY=" + m_tree->path("").toLocal8Bit() + '/' + remoteDirectory + '\n';
        slaveCommand = m_tree->path("src").toLocal8Bit() + '/' + m_slaveCommand.mid(2);
    }
    writeSettings(more, slaveCommand);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!variable.isEmpty())
        environment.insert(variable, value);
    const QByteArray node = m_nodes.at(1);
    const ScriptRun launched = launchScript({ node }, 2, environment);
    writeSettings();
    QVERIFY2(launched.exitCode == 0, launched.output.constData());
    const QByteArray runId = runIdOf(launched.output);
    QVERIFY(wait_for_records(*m_tree, runId, 2));
    Record record = read_slave_record(slave_record_path(*m_tree, runId, node, 2));
    QCOMPARE(record.value("GA_MACHINE"), node);
    QCOMPARE(record.value("GA_SLAVE_INDEX"), QByteArray("2"));
    QCOMPARE(record.value("GA_RUN_ID"), runId);
    const QByteArray job = recordedJobs(runId).value(0);
    const QString logs = (remoteDirectory.isEmpty() ? m_tree->path("src")
                                                    : m_tree->path("") + u'/' + QString::fromLatin1(remoteDirectory))
        + QStringLiteral("/runs/") + QString::fromLatin1(runId + "/machines/" + node + "/logs/");
    QVERIFY2(QFile::exists(logs + QStringLiteral("job-") + QString::fromLatin1(job) + QStringLiteral(".log")),
             qPrintable(QDir(logs).entryList().join(u' ')));
    QCOMPARE(stopAndCheckNothingLeft(runId, environment).exitCode, 0);
}

void TestSlurm::stopEndsOneRunOnly()
{
    const Launch one = launchFromWindow({ m_nodes.at(0), m_nodes.at(1) }, 0, 0, 1);
    QVERIFY2(one.output.endsWith("\n0\n"), one.output.constData());
    const Launch other = launchFromWindow({ m_nodes.at(0), m_nodes.at(1) }, 0, 0, 1);
    QVERIFY2(other.output.endsWith("\n0\n"), other.output.constData());
    QVERIFY(wait_for_records(*m_tree, one.runId, 2) && wait_for_records(*m_tree, other.runId, 2));
    // The other run's lasting processes, by id: its slaves' shells and what holds them; each slave's sleep 1
    // comes and goes.
    const auto lasting = [&] {
        QByteArrayList ids;
        const std::vector<RunProcess> processes = processes_of_run({}, {}, other.runId);
        for (const RunProcess &process : processes) {
            if (process.commandLine != "sleep 1")
                ids << process.pid;
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    const QByteArrayList otherProcesses = lasting();
    QVERIFY(otherProcesses.size() >= 2);

    const ScriptRun stopped = stopAndCheckNothingLeft(one.runId);
    VERIFY_ENDED_WITH_0(stopped);
    QCOMPARE(lasting(), otherProcesses);
    const QByteArrayList jobs = jobsOfRun(other.runId);
    QCOMPARE(jobs.size(), 2);
    QVERIFY2(std::all_of(jobs.cbegin(), jobs.cend(), [](const QByteArray &job) { return job.endsWith(" RUNNING"); }),
             jobs.join('\n').constData());
    // A run of the same second has the other's id and a suffix: the job's whole name is compared.
    QVERIFY2(jobsOfRun(one.runId).isEmpty(), jobsOfRun(one.runId).join('\n').constData());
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
    VERIFY_ENDED_WITH_0(status);
    QVERIFY2(status.output.contains(m_nodes.at(0)
                                    + ": started; 1 running, 0 waiting, 0 exited with 0, 1 ended "
                                      "otherwise (3), 0 by the time limit, 0 stopped\n"),
             status.output.constData());
    QVERIFY2(status.output.contains("Run " + launch.runId + ": 1 running of 2 started, 4 asked, active\n"),
             status.output.constData());
    const ScriptRun rows
        = run_in_src(*m_tree, "status_universal.sh", { QStringLiteral("--tsv"), QString::fromLatin1(launch.runId) });
    VERIFY_ENDED_WITH_0(rows);
    QVERIFY2(rows.output.contains(m_nodes.at(0) + "\t1\t1\trunning\t\t"), rows.output.constData());
    QVERIFY2(rows.output.contains(m_nodes.at(0) + "\t2\t1\texited\t3\t"), rows.output.constData());
    QVERIFY2(rows.output.contains(m_nodes.at(1) + "\t1\t1\tnot-started\t\t\tnode drained"), rows.output.constData());

    // The node back in service, and slave 2 fixed: the retry starts the drained node's slaves and slave 2 again.
    // A node of 2 CPUs has none beside the first job while its slave 1 runs (Slurm rightly keeps the retried job
    // pending): there slave 1 ends with 0 first, and its job with it, and the retry leaves slave 1 alone.
    const bool roomBeside = m_cpus >= 3;
    if (!roomBeside) {
        m_tree->write("records/END", m_nodes.at(0) + ".1\n");
        const QByteArray firstJob = "ga-" + launch.runId + '-' + m_nodes.at(0);
        QVERIFY2(
            QTest::qWaitFor([&] { return containing(jobsOfRun(launch.runId), ' ' + firstJob + ' ').isEmpty(); }, 60000),
            jobsOfRun(launch.runId).join('\n').constData());
    }
    m_tree->write("records/FAIL", "");
    scontrol({ QStringLiteral("update"), QStringLiteral("nodename=") + QString::fromLatin1(m_nodes.at(1)),
               QStringLiteral("state=resume") });
    const ScriptRun retried
        = run_in_src(*m_tree, "retry_universal.sh", { QStringLiteral("--ended"), QString::fromLatin1(launch.runId) });
    QVERIFY2(retried.exitCode == 0, retried.output.constData());
    QVERIFY2(retried.output.contains(m_nodes.at(1) + ": started 2 slaves"), retried.output.constData());
    QVERIFY2(retried.output.contains(m_nodes.at(0) + ": started 1 slave on 1 CPU\n"), retried.output.constData());
    QVERIFY2(retried.output.contains("2 of them got their slaves (5 slaves recorded in all)"),
             retried.output.constData());
    const QString attempt = remoteFilePath(launch.runId, "machines/" + m_nodes.at(0) + "/logs/attempt-1/slave-2.end");
    QVERIFY2(QFile::exists(attempt), "the first attempt's files are kept");
    // The retried slave's job is a job of its own, with the same name.
    const QByteArrayList jobs = jobsOfRun(launch.runId);
    QCOMPARE(jobs.count(), roomBeside ? 3 : 2);
    QCOMPARE(containing(jobs, " ga-" + launch.runId + '-' + m_nodes.at(0) + ' ').count(), roomBeside ? 2 : 1);

    const ScriptRun after
        = run_in_src(*m_tree, "status_universal.sh", { QStringLiteral("--tsv"), QString::fromLatin1(launch.runId) });
    QVERIFY2(after.output.contains(m_nodes.at(0) + "\t2\t2\trunning\t\t"), after.output.constData());
    QCOMPARE(after.output.count("\trunning\t"), roomBeside ? 4 : 3);
    m_tree->write("records/END", "");
    QCOMPARE(stopAndCheckNothingLeft(launch.runId).exitCode, 0);
}

void TestSlurm::interruptedLaunch_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("group");
    QTest::addColumn<bool>("whileWaiting");

    // Ctrl+C reaches the launch's whole process group, a TERM the launch alone; right after sbatch took a job
    // (before its id is printed), or while a node's job waits for its CPUs.
    QTest::newRow("Ctrl+C after a submission") << int(SIGINT) << true << false;
    QTest::newRow("TERM after a submission") << int(SIGTERM) << false << false;
    QTest::newRow("Ctrl+C while a job waits") << int(SIGINT) << true << true;
    QTest::newRow("TERM while a job waits") << int(SIGTERM) << false << true;
}

void TestSlurm::interruptedLaunch()
{
    QFETCH(int, signal);
    QFETCH(bool, group);
    QFETCH(bool, whileWaiting);
    // An sbatch that, once the real one has taken the second job (the first of those after it that makes the
    // directory "signalled"), sends the signal before it prints the job's id: to the launch, or to its process
    // group, whichever the file "target" names.
    const QByteArray sbatch
        = slurm(QStringLiteral("sh"), { QStringLiteral("-c"), QStringLiteral("command -v sbatch") }).output.trimmed();
    QVERIFY(!sbatch.isEmpty());
    QVERIFY(QDir(m_tree->path("")).mkpath(QStringLiteral("hook")));
    m_tree->write("hook/sbatch",
                  "#!/bin/sh\nsaid=$(" + sbatch
                      + " \"$@\") || exit\n"
                        "echo \"$$\" >>\"$HOOK/submitted\"\n"
                        "if [ \"$(grep -c '' \"$HOOK/submitted\")\" -ge \"$HOOK_AT\" ] 2>/dev/null &&\n"
                        "    mkdir \"$HOOK/signalled\" 2>/dev/null; then\n"
                        "    until [ -s \"$HOOK/target\" ]; do sleep 0.05; done\n"
                        "    kill -s \"$HOOK_SIGNAL\" -- \"$(cat \"$HOOK/target\")\"\n"
                        "fi\n"
                        "sleep 0.3\necho \"$said\"\n");
    QVERIFY(QFile::setPermissions(m_tree->path("hook/sbatch"),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    QFile::remove(m_tree->path("hook/submitted"));
    QFile::remove(m_tree->path("hook/target"));
    QDir(m_tree->path("hook/signalled")).removeRecursively();

    // Three nodes; while waiting, all the third's CPUs are taken by a job by hand.
    const QByteArrayList nodes { m_nodes.at(0), m_nodes.at(1), m_nodes.at(4) };
    QByteArray blocker;
    if (whileWaiting) {
        blocker = hand_job(nodes.at(2), m_cpus);
        QVERIFY(QTest::qWaitFor([&] { return job_field(blocker, "JobState") == "RUNNING"; }, 20000));
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PATH"), m_tree->path("hook") + u':' + environment.value(QStringLiteral("PATH")));
    environment.insert(QStringLiteral("HOOK"), m_tree->path("hook"));
    environment.insert(QStringLiteral("HOOK_AT"), whileWaiting ? QStringLiteral("none") : QStringLiteral("2"));
    environment.insert(QStringLiteral("HOOK_SIGNAL"),
                       signal == SIGINT ? QStringLiteral("INT") : QStringLiteral("TERM"));
    writeSettings({}, {}, 60);
    const QStringList before = runs();
    std::unique_ptr<QProcess> script = startLaunch(
        { QStringLiteral("master.lab"), QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("1"),
          QString::fromLatin1(nodes.at(0)), QString::fromLatin1(nodes.at(1)), QString::fromLatin1(nodes.at(2)) },
        environment);
    QVERIFY(script->waitForStarted(10000));
    const auto pid = static_cast<pid_t>(script->processId());
    m_tree->write("hook/target", QByteArray::number(group ? -pid : pid));
    const QByteArray runId = runOfLaunch(before);
    QVERIFY(!runId.isEmpty());
    if (whileWaiting) {
        // The first two nodes' slaves started, the third's job waits.
        QVERIFY(QTest::qWaitFor(
            [&] {
                return records_of(*m_tree, runId).size() == 2
                    && containing(jobsOfRun(runId), " ga-" + runId + '-' + nodes.at(2) + " PENDING").size() == 1;
            },
            30000));
        QCOMPARE(::kill(group ? -pid : pid, signal), 0);
    }
    QVERIFY(script->waitForFinished(60000));
    const QByteArray output = script->readAll();
    QCOMPARE(script->exitCode(), signal == SIGINT ? 130 : 143);
    QVERIFY2(output.endsWith("Run " + runId + ": interrupted; stop_universal.sh " + runId + " ends what it started\n"),
             output.constData());
    if (whileWaiting)
        QVERIFY2(output.contains(nodes.at(2) + ": interrupted: 0 slaves started there and recorded\n"),
                 output.constData());

    // Every job that Slurm took for the run is in the record, so that the stop ends it.
    const QByteArrayList recorded = recordedJobs(runId);
    const QByteArrayList listed = jobsOfRun(runId, {}, true);
    QVERIFY(!listed.isEmpty());
    const bool allRecorded = std::all_of(listed.cbegin(), listed.cend(), [&](const QByteArray &job) {
        return recorded.contains(job.left(job.indexOf(' ')));
    });
    QVERIFY2(allRecorded,
             (listed.join('\n') + "\nnot all recorded in:\n" + recorded.join(' ') + '\n' + output).constData());
    QCOMPARE(stopAndCheckNothingLeft(runId).exitCode, 0);
    if (!blocker.isEmpty())
        cancel({ blocker });
}

void TestSlurm::controllerDownWhileAJobWaits_data()
{
    QTest::addColumn<bool>("backInTime");

    // The controller back before SLURM_START_TIMEOUT, and the job starts; or still down when it has passed.
    QTest::newRow("back in time") << true;
    QTest::newRow("still down at the deadline") << false;
}

void TestSlurm::controllerDownWhileAJobWaits()
{
    QFETCH(bool, backInTime);
    const QByteArray node = m_nodes.at(4);
    const QByteArray blocker = hand_job(node, m_cpus);
    QVERIFY(QTest::qWaitFor([&] { return job_field(blocker, "JobState") == "RUNNING"; }, 20000));
    // A Slurm command meets a controller that is down with 9 s of tries: MACHINE_TIMEOUT ends it sooner.
    writeSettings("MACHINE_TIMEOUT=4\n", {}, backInTime ? 120 : startTimeout);
    const QStringList before = runs();
    std::unique_ptr<QProcess> script
        = startLaunch({ QStringLiteral("master.lab"), QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("1"),
                        QString::fromLatin1(node) },
                      QProcessEnvironment::systemEnvironment());
    const QByteArray runId = runOfLaunch(before);
    QVERIFY(!runId.isEmpty());
    QVERIFY(QTest::qWaitFor([&] { return containing(jobsOfRun(runId), " PENDING").size() == 1; }, 30000));
    askFixture({ QStringLiteral("stop-controller") });
    if (backInTime) {
        // Once the launch has met the controller's silence, the controller comes back and the CPUs are free.
        QVERIFY(QTest::qWaitFor([&] { return !read_file(runFile(runId, "squeue.log")).isEmpty(); }, 30000));
        askFixture({ QStringLiteral("start-controller") });
        cancel({ blocker });
        QVERIFY(script->waitForFinished(150000));
        const QByteArray output = script->readAll();
        QVERIFY2(script->exitCode() == 0, output.constData());
        QVERIFY2(output.contains(node + ": started 1 slave on 1 CPU\n"), output.constData());
        QVERIFY(wait_for_records(*m_tree, runId, 1));
    } else {
        QVERIFY(script->waitForFinished(150000));
        const QByteArray output = script->readAll();
        QCOMPARE(script->exitCode(), 1);
        QVERIFY2(output.contains(node + ": not started: controller not reachable"), output.constData());
        // The job that could not be cancelled is recorded: once the controller is back, the stop ends it.
        askFixture({ QStringLiteral("start-controller") });
        QCOMPARE(recordedJobs(runId).size(), 1);
        QCOMPARE(jobsOfRun(runId).size(), 1);
        cancel({ blocker });
    }
    QCOMPARE(stopAndCheckNothingLeft(runId).exitCode, 0);
}

void TestSlurm::killedNodeThenRetry()
{
    const QByteArray node = m_nodes.at(4);
    const ScriptRun launched = launchScript({ node }, 2, QProcessEnvironment::systemEnvironment());
    QVERIFY2(launched.exitCode == 0, launched.output.constData());
    const QByteArray runId = runIdOf(launched.output);
    QVERIFY(wait_for_records(*m_tree, runId, 2));
    askFixture({ QStringLiteral("kill-node"), QString::fromLatin1(node) });
    QVERIFY(processes_of_run({}, {}, runId).empty());

    // Both slaves were lost with their node: no end record, a job that Slurm ended. Slurm calls the node failed
    // only after SlurmdTimeout, later on a busy computer.
    ScriptRun rows;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     rows = run_in_src(*m_tree, "status_universal.sh",
                                       { QStringLiteral("--tsv"), QString::fromLatin1(runId) });
                     return rows.output.count("\tlost\t\t\tnode failed\n") == 2;
                 },
                 120000),
             rows.output.constData());
    VERIFY_ENDED_WITH_0(rows);
    for (int index = 1; index <= 2; ++index)
        QVERIFY2(rows.output.contains(node + '\t' + QByteArray::number(index) + "\t1\tlost\t\t\tnode failed\n"),
                 rows.output.constData());

    // A retry of the ended slaves starts both again.
    for (int index = 1; index <= 2; ++index)
        QVERIFY(QFile::remove(slave_record_path(*m_tree, runId, node, index)));
    const ScriptRun retried
        = run_in_src(*m_tree, "retry_universal.sh", { QStringLiteral("--ended"), QString::fromLatin1(runId) });
    QVERIFY2(retried.exitCode == 0, retried.output.constData());
    QVERIFY2(retried.output.contains(node + ": started 2 slaves on 2 CPUs\n"), retried.output.constData());
    QVERIFY2(retried.output.contains("retried 1 machine, 1 of them got their slaves"), retried.output.constData());
    QVERIFY(wait_for_records(*m_tree, runId, 2));
    QCOMPARE(stopAndCheckNothingLeft(runId).exitCode, 0);
}

void TestSlurm::clustersSharingTheHome()
{
    // A home of its own, without the other tests' runs, since a stop of every run stops every run there.
    auto otherTree = std::make_unique<ExperimentTree>();
    populate(*otherTree);
    QByteArray otherSlave = "./slurm-slave " + otherTree->path("records").toLocal8Bit();
    std::swap(m_tree, otherTree);
    std::swap(m_slaveCommand, otherSlave);
    const QString site = m_tree->path("site.conf");
    const QString first = QString::fromLocal8Bit(m_cluster + "/slurm.conf");
    const auto back = qScopeGuard([&] {
        if (QTest::currentTestFailed()) {
            QFile::remove(site);
            QFile::link(first, site);
            runScript("stop_universal.sh", { QStringLiteral("--all") }, QProcessEnvironment::systemEnvironment());
        }
        std::swap(m_tree, otherTree);
        std::swap(m_slaveCommand, otherSlave);
    });
    writeSettings();

    // The experiment's home is seen by two clusters, whose configuration has the same path on each (here a
    // link, first to the first cluster's, then to the second's, as on the second cluster's machines).
    QFile::remove(site);
    QVERIFY(QFile::link(first, site));
    askFixture({ QStringLiteral("lose-state"), QStringLiteral("gatest2") });
    const QProcessEnvironment onSite = environmentWith(QStringLiteral("SLURM_CONF"), site);
    const QProcessEnvironment onSecond = environmentWith(QStringLiteral("SLURM_CONF"), secondCluster());
    const ScriptRun one = launchScript({ m_nodes.at(1) }, 1, onSite);
    QVERIFY2(one.exitCode == 0, one.output.constData());
    const QByteArray runOne = runIdOf(one.output);
    const ScriptRun two = launchScript({ m_secondNodes.at(0) }, 1, onSecond);
    QVERIFY2(two.exitCode == 0, two.output.constData());
    const QByteArray runTwo = runIdOf(two.output);
    QVERIFY(wait_for_records(*m_tree, runOne, 1) && wait_for_records(*m_tree, runTwo, 1));

    // Jobs of the user's own on the second cluster, until one has the id of the first run's job.
    const QByteArray jobOne = recordedJobs(runOne).value(0);
    QByteArrayList held;
    for (int tries = 0; tries < 1000 && (held.isEmpty() || held.last().toInt() < jobOne.toInt()); ++tries)
        held << hand_job(m_secondNodes.at(1), 1, secondCluster(), { QStringLiteral("--hold") });
    QVERIFY2(held.contains(jobOne), held.join(' ').constData());

    // On the second cluster, a stop of every run stops its own and says why it leaves the first's.
    QVERIFY(QFile::remove(site));
    QVERIFY(QFile::link(secondCluster(), site));
    const ScriptRun stopped = runScript("stop_universal.sh", { QStringLiteral("--all") }, onSite);
    QCOMPARE(stopped.exitCode, 1);
    QVERIFY2(stopped.output.contains("run " + runOne
                                     + " was started on the Slurm cluster gatest; the controller here is cluster "
                                       "gatest2's: nothing was stopped"),
             stopped.output.constData());
    QVERIFY2(stopped.output.contains("Run " + runTwo + ": stopped 1 slave on 1 machine\n"), stopped.output.constData());
    QVERIFY(processes_of_run({}, {}, runTwo).empty());
    QVERIFY(jobsOfRun(runTwo, secondCluster()).isEmpty());
    // The first run runs on, and the user's job of the same id on the second cluster waits on.
    QVERIFY(!processes_of_run({}, {}, runOne).empty());
    QCOMPARE(jobsOfRun(runOne, first).size(), 1);
    QVERIFY(jobsOfRun(runOne, first).value(0).endsWith(" RUNNING"));
    QCOMPARE(job_field(jobOne, "JobState", secondCluster()), QByteArray("PENDING"));
    const ScriptRun rows
        = runScript("status_universal.sh", { QStringLiteral("--tsv"), QString::fromLatin1(runOne) }, onSite);
    QCOMPARE(rows.exitCode, 1);
    QVERIFY2(rows.output.contains(m_nodes.at(1) + "\t1\t1\tunknown\t\t\t"), rows.output.constData());
    QVERIFY2(rows.output.contains("gatest2"), rows.output.constData());

    // Back on the first cluster, its stop ends it.
    QVERIFY(QFile::remove(site));
    QVERIFY(QFile::link(first, site));
    QCOMPARE(stopAndCheckNothingLeft(runOne, onSite).exitCode, 0);
    QCOMPARE(job_field(jobOne, "JobState", secondCluster()), QByteArray("PENDING"));
    cancel(held, secondCluster());
}

void TestSlurm::reusedJobIdsAreNeverCancelled()
{
    // The second cluster's controller loses its state between two runs: the second run's job gets the id of the
    // first run's, which the controller ended as an orphan.
    const QProcessEnvironment onSecond = environmentWith(QStringLiteral("SLURM_CONF"), secondCluster());
    const QByteArray node = m_secondNodes.at(0);
    askFixture({ QStringLiteral("lose-state"), QStringLiteral("gatest2") });
    const ScriptRun old = launchScript({ node }, 1, onSecond);
    QVERIFY2(old.exitCode == 0, old.output.constData());
    const QByteArray oldRun = runIdOf(old.output);
    QVERIFY(wait_for_records(*m_tree, oldRun, 1));
    askFixture({ QStringLiteral("lose-state"), QStringLiteral("gatest2") });
    // The controller ends the old job as an orphan; the node's slurmd, which would refuse a job of an id that
    // it ended, starts again.
    QVERIFY(QTest::qWaitFor([&] { return processes_of_run({}, {}, oldRun).empty(); }, 30000));
    askFixture({ QStringLiteral("stop-node"), QString::fromLatin1(node) });
    askFixture({ QStringLiteral("start-node"), QString::fromLatin1(node) });
    const ScriptRun newer = launchScript({ node }, 1, onSecond);
    QVERIFY2(newer.exitCode == 0, newer.output.constData());
    const QByteArray newRun = runIdOf(newer.output);
    QVERIFY(wait_for_records(*m_tree, newRun, 1));
    QCOMPARE(recordedJobs(newRun), recordedJobs(oldRun));
    const auto newProcesses = processes_of_run({}, {}, newRun).size();

    // The old run has nothing running, whatever holds its job's id now; its stop leaves the newer run alone.
    const ScriptRun rows
        = runScript("status_universal.sh", { QStringLiteral("--tsv"), QString::fromLatin1(oldRun) }, onSecond);
    VERIFY_ENDED_WITH_0(rows);
    for (const char *state : { "\trunning\t", "\twaiting\t", "\tunknown\t" })
        QVERIFY2(!rows.output.contains(state), rows.output.constData());
    QCOMPARE(stopAndCheckNothingLeft(oldRun, onSecond).exitCode, 0);
    QCOMPARE(processes_of_run({}, {}, newRun).size(), newProcesses);
    const QByteArrayList jobs = jobsOfRun(newRun, secondCluster());
    QCOMPARE(jobs, QByteArrayList { recordedJobs(newRun).value(0) + " ga-" + newRun + '-' + node + " RUNNING" });
    QCOMPARE(stopAndCheckNothingLeft(newRun, onSecond).exitCode, 0);
}

void TestSlurm::runOfTheEarlierEngine()
{
    // A run as the earlier engine recorded it: its jobs' ids alone, every job named ga-RUN_ID, no cluster.
    const QByteArray node = m_nodes.at(1);
    const ScriptRun launched = launchScript({ node }, 1, QProcessEnvironment::systemEnvironment());
    QVERIFY2(launched.exitCode == 0, launched.output.constData());
    const QByteArray runId = runIdOf(launched.output);
    QVERIFY(wait_for_records(*m_tree, runId, 1));
    const QByteArray job = recordedJobs(runId).value(0);
    write_file(runFile(runId, "machines/" + node + "/jobs"), job + '\n');
    QVERIFY(QFile::remove(runFile(runId, "cluster")));
    scontrol({ QStringLiteral("update"), QStringLiteral("jobid=") + QString::fromLatin1(job),
               QStringLiteral("name=ga-") + QString::fromLatin1(runId) });

    const ScriptRun rows
        = run_in_src(*m_tree, "status_universal.sh", { QStringLiteral("--tsv"), QString::fromLatin1(runId) });
    QVERIFY2(rows.output.contains(node + "\t1\t1\trunning\t\t"), rows.output.constData());
    const ScriptRun stopped = run_in_src(*m_tree, "stop_universal.sh", { QString::fromLatin1(runId) });
    VERIFY_ENDED_WITH_0(stopped);
    QVERIFY2(stopped.output.contains("run " + runId + " was recorded by an earlier Slurm engine"),
             stopped.output.constData());
    QVERIFY2(stopped.output.contains("Run " + runId + ": stopped 1 slave on 1 machine\n"), stopped.output.constData());
    QVERIFY(processes_of_run({}, {}, runId).empty());
    const QByteArrayList left = containing(listed_jobs(), " ga-" + runId + ' ');
    QVERIFY2(left.isEmpty(), left.join('\n').constData());
}

void TestSlurm::badNodesAreReportedByName()
{
    // The last node's slurmd ends, unnoticed by the controller so far: its job cannot start. A CPU of the fifth
    // is taken by a job by hand, while the launch wants the whole node.
    const QByteArray good = m_nodes.at(0), drained = m_nodes.at(1), busy = m_nodes.at(4), down = m_nodes.at(5);
    askFixture({ QStringLiteral("stop-node"), QString::fromLatin1(down) });
    scontrol({ QStringLiteral("update"), QStringLiteral("nodename=") + QString::fromLatin1(drained),
               QStringLiteral("state=drain"), QStringLiteral("reason=disk check") });
    const QByteArray blocker = hand_job(busy, 1);
    QVERIFY(QTest::qWaitFor([&] { return job_field(blocker, "JobState") == "RUNNING"; }, 20000));

    const int slaves = m_cpus + 1;
    const Launch launch = launchFromWindow({ good, drained, busy, down, "nx" }, 0, 0, slaves);
    QVERIFY2(launch.output.endsWith("\n256\n"), launch.output.constData());
    QVERIFY2(launch.output.contains(good + ": started " + QByteArray::number(slaves)
                                    + " slaves on the whole node, sharing its " + QByteArray::number(m_cpus)
                                    + " CPUs\n"),
             launch.output.constData());
    QVERIFY2(
        launch.output.contains(drained + ": not started: node drained (Slurm: State=IDLE+DRAIN, Reason=disk check"),
        launch.output.constData());
    QVERIFY2(launch.output.contains("nx: not started: unknown node: Slurm has no node nx\n"),
             launch.output.constData());
    QVERIFY2(launch.output.contains(down + ": not started: no task started within SLURM_START_TIMEOUT (8 s)"),
             launch.output.constData());
    QVERIFY2(launch.output.contains(busy + ": not started: no task started within SLURM_START_TIMEOUT (8 s): job "),
             launch.output.constData());
    QVERIFY2(launch.output.contains(" was PENDING (Resources), waiting for the whole node ("
                                    + QByteArray::number(slaves) + " slaves, " + QByteArray::number(m_cpus) + " CPUs)"),
             launch.output.constData());
    QVERIFY2(launch.output.contains("not started on: " + drained + ' ' + busy + ' ' + down + " nx\n"),
             launch.output.constData());
    // The verdicts came within the start timeout, and the stuck jobs were cancelled: they only complete, once the
    // controller has given up their node.
    QVERIFY2(launch.milliseconds < qint64 { startTimeout + 10 } * 1000,
             QByteArray::number(launch.milliseconds).constData());
    for (const QByteArray &job : jobsOfRun(launch.runId)) {
        QVERIFY2(job.contains(" ga-" + launch.runId + '-' + good + ' ') || job.endsWith(" COMPLETING"),
                 job.constData());
    }
    // The node back, its cancelled job ends at once.
    askFixture({ QStringLiteral("start-node"), QString::fromLatin1(down) });
    QCOMPARE(stopAndCheckNothingLeft(launch.runId).exitCode, 0);
    cancel({ blocker });
    scontrol({ QStringLiteral("update"), QStringLiteral("nodename=") + QString::fromLatin1(drained),
               QStringLiteral("state=resume") });
}

void TestSlurm::timeLimitsEndSlaves_data()
{
    QTest::addColumn<bool>("slurmsOwn");

    // MINUTES 1: the slave's own limit, with the job's limit only a backstop a minute later; MINUTES 0 in a
    // partition whose DefaultTime is a minute: Slurm's limit, which a retry of the ended slaves starts again.
    QTest::newRow("the slave's own limit") << false;
    QTest::newRow("the partition's DefaultTime") << true;
}

void TestSlurm::timeLimitsEndSlaves()
{
    QFETCH(bool, slurmsOwn);
    const QByteArray runId = slurmsOwn ? m_slurmLimitRun : m_ownLimitRun;
    const QByteArray node = slurmsOwn ? m_nodes.at(3) : m_nodes.at(2);
    QCOMPARE(slurmsOwn ? m_slurmLimitJobLimit : m_ownLimitJobLimit, QByteArray(slurmsOwn ? "00:01:00" : "00:02:00"));
    if (quick())
        QSKIP("GA_LAUNCHER_TEST_QUICK is set: the job's limit was checked, the minute's wait is left out");
    const QString end = remoteFilePath(runId, "machines/" + node + "/logs/slave-1.end");
    // Slurm looks at time limits every 30 s or so and then gives KillWait: a busy computer adds to that.
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(end); }, static_cast<int>(240000 - m_timeLimitClock.elapsed())));
    QVERIFY2(m_timeLimitClock.elapsed() > 58000, QByteArray::number(m_timeLimitClock.elapsed()).constData());
    QVERIFY2(read_file(end).contains("how=time-limit\n"), read_file(end).constData());
    QVERIFY(QTest::qWaitFor([&] { return processes_of_run({}, {}, runId).empty(); }, 30000));
    const ScriptRun rows
        = run_in_src(*m_tree, "status_universal.sh", { QStringLiteral("--tsv"), QString::fromLatin1(runId) });
    QVERIFY2(rows.output.contains(node + "\t1\t1\ttime-limit\t"), rows.output.constData());

    const ScriptRun retried
        = run_in_src(*m_tree, "retry_universal.sh", { QStringLiteral("--ended"), QString::fromLatin1(runId) });
    QVERIFY2(retried.exitCode == 0, retried.output.constData());
    if (slurmsOwn) {
        QVERIFY2(retried.output.contains(node + ": started 1 slave on 1 CPU\n"), retried.output.constData());
        QVERIFY(QTest::qWaitFor([&] { return !processes_of_run({}, {}, runId).empty(); }, 20000));
    } else {
        QVERIFY2(!retried.output.contains(": started 1 slave"), retried.output.constData());
    }
    QCOMPARE(stopAndCheckNothingLeft(runId).exitCode, 0);
}

void TestSlurm::cleanup()
{
    // What a failed test left in the cluster would fail the next: its failing and ending slaves, its runs, its
    // jobs by hand, a controller or a node it took down, a node it drained.
    if (!QTest::currentTestFailed())
        return;
    m_tree->write("records/FAIL", {});
    m_tree->write("records/END", {});
    for (const QString &cluster : { QStringLiteral("gatest"), QStringLiteral("gatest2") })
        askFixture({ QStringLiteral("start-controller"), cluster });
    askFixture({ QStringLiteral("start-node"), QString::fromLatin1(m_nodes.at(5)) });
    for (const QString &configuration : { QString(), secondCluster() })
        slurm(QStringLiteral("scancel"), { QStringLiteral("--name=by-hand") }, configuration);
    slurm(QStringLiteral("scontrol"),
          { QStringLiteral("update"), QStringLiteral("nodename=") + QString::fromLatin1(m_nodes.at(1)),
            QStringLiteral("state=resume") });
    writeSettings();
    const QStringList kept { QString::fromLatin1(m_ownLimitRun), QString::fromLatin1(m_slurmLimitRun) };
    for (const QString &run : runs()) {
        if (!kept.contains(run))
            runScript("stop_universal.sh", { run }, QProcessEnvironment::systemEnvironment());
    }
}

void TestSlurm::cleanupTestCase()
{
    if (!m_tree)
        return;
    for (const QString &run : runs())
        stopAndCheckNothingLeft(run.toLatin1());
}

QTEST_MAIN(TestSlurm)
#include "tst_slurm.moc"
