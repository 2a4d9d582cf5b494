// SPDX-License-Identifier: GPL-3.0-or-later
// The test machines' fixture itself: interrupted while its machines are up and a session on one of them has
// left a detached process, it removes every namespace, process and file of its own; killed, it takes its
// machines with it, and the next fixture removes what it left; two fixtures at once, one of them in a PID
// namespace of its own, both keep working and neither removes the other's; and a change of this computer's
// accounts while a fixture runs reaches none of its machines.

#include "experimenttree.h"

#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/types.h>

#include <csignal>
#include <memory>

namespace {

// The network namespaces whose names start with the prefix.
QStringList namespaces_named(const QString &prefix)
{
    QProcess list;
    list.start(QStringLiteral("ip"), { QStringLiteral("netns"), QStringLiteral("list") });
    list.waitForFinished();
    QStringList found;
    const QStringList lines = QString::fromLocal8Bit(list.readAllStandardOutput()).split(u'\n');
    for (const QString &line : lines) {
        const QString name = line.section(u' ', 0, 0);
        if (name.startsWith(prefix))
            found << name;
    }
    return found;
}

// The processes in the namespace, by their ids here.
QStringList processes_in(const QString &networkNamespace)
{
    QProcess list;
    list.start(QStringLiteral("ip"), { QStringLiteral("netns"), QStringLiteral("pids"), networkNamespace });
    list.waitForFinished();
    return QString::fromLatin1(list.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

// The process's start time since boot (field 22 of its status line), which names it with its id; empty when
// it has ended (also when only its exit status is left to collect).
QByteArray start_time_of(const QString &pid)
{
    const QByteArray stat = read_file(QStringLiteral("/proc/") + pid + QStringLiteral("/stat"));
    const auto end = stat.lastIndexOf(')');
    if (end < 0)
        return {};
    const QByteArrayList fields = stat.mid(end + 2).split(' ');
    return fields.value(0) == "Z" ? QByteArray() : fields.value(19);
}

// Every process that runs in the fixture's namespaces now, each named by its id and start time.
QMap<QString, QByteArray> processes_of_fixture(const QString &instance)
{
    QMap<QString, QByteArray> running;
    const QStringList spaces = namespaces_named(instance + u'-');
    for (const QString &space : spaces) {
        const QStringList pids = processes_in(space);
        for (const QString &pid : pids)
            running.insert(pid, start_time_of(pid));
    }
    return running;
}

// Those of the processes that still run.
QStringList still_running(const QMap<QString, QByteArray> &processes)
{
    QStringList left;
    for (auto process = processes.cbegin(); process != processes.cend(); ++process) {
        if (!process.value().isEmpty() && start_time_of(process.key()) == process.value())
            left << process.key();
    }
    return left;
}

// The identity (device and inode) of every namespace of the fixture that is there now, by name.
QMap<QString, QString> namespace_identities(const QString &instance)
{
    QMap<QString, QString> identities;
    const QStringList spaces = namespaces_named(instance + u'-');
    for (const QString &space : spaces) {
        QProcess stat;
        stat.start(QStringLiteral("stat"),
                   { QStringLiteral("-L"), QStringLiteral("-c"), QStringLiteral("%d:%i"),
                     QStringLiteral("/run/netns/") + space });
        stat.waitForFinished();
        identities.insert(space, QString::fromLatin1(stat.readAllStandardOutput().trimmed()));
    }
    return identities;
}

// What is still there of a fixture that was seen with these namespaces and this client key: another fixture
// may have taken its number since, and made namespaces and a state of the same names, but not these.
QStringList left_of(const QString &instance, const QMap<QString, QString> &spaces, const QByteArray &key)
{
    QStringList left;
    const QMap<QString, QString> now = namespace_identities(instance);
    for (auto space = spaces.cbegin(); space != spaces.cend(); ++space) {
        if (now.value(space.key()) == space.value())
            left << space.key();
    }
    if (read_file(QStringLiteral("/run/ga-test-machines/") + instance + QStringLiteral("/client_key.pub")) == key)
        left << QStringLiteral("its state");
    return left;
}

// What a fixture's COMMAND does, with the file prefix PREFIX: reaches m01 over ssh and writes the fixture's
// state directory (TEST_MACHINES) to PREFIX.up, whole before it is there under that name; then, once PREFIX.again
// exists, reaches m01 again and writes PREFIX.reached; then runs until PREFIX.end exists, and ends with 0.
const QString fixtureCommand = QStringLiteral(
    "reach() { ssh -F \"$TEST_MACHINES/ssh_config\" -o BatchMode=yes m01 'id -un' >\"$1.said\" 2>&1; } &&"
    " reach \"$1\" && printf %s \"$TEST_MACHINES\" >\"$1.up+\" && mv \"$1.up+\" \"$1.up\" &&"
    " until [ -e \"$1.again\" ]; do sleep 0.1; done && reach \"$1\" && : >\"$1.reached\" &&"
    " until [ -e \"$1.end\" ]; do sleep 0.1; done");

// One fixture with 1 machine, its COMMAND the one above; with inOwnPidNamespace, started from a PID namespace
// of its own (as the demo's and the tests' commands run), where it sees no process of the others.
class Fixture
{
public:
    Fixture(const QString &prefix, bool inOwnPidNamespace, const QStringList &around = {})
        : m_prefix(prefix)
    {
        QStringList arguments = around;
        if (inOwnPidNamespace)
            arguments << QStringLiteral("unshare") << QStringLiteral("--pid") << QStringLiteral("--fork")
                      << QStringLiteral("--mount-proc") << QStringLiteral("--kill-child");
        arguments << QStringLiteral(TEST_MACHINES) << QStringLiteral("--machines") << QStringLiteral("1")
                  << QStringLiteral("--") << QStringLiteral("sh") << QStringLiteral("-c") << fixtureCommand
                  << QStringLiteral("sh") << prefix;
        m_process.setProcessChannelMode(QProcess::ForwardedChannels);
        m_process.start(arguments.takeFirst(), arguments);
    }
    // Ended as a test ends it, so that it tears everything down; else by a TERM, which unshare (in front of a
    // fixture in a PID namespace of its own) keeps to itself: the fixture below it gets it too.
    ~Fixture()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        write_file(m_prefix + QStringLiteral(".again"), {});
        write_file(m_prefix + QStringLiteral(".end"), {});
        if (m_process.waitForFinished(60000))
            return;
        const auto pid = static_cast<pid_t>(m_process.processId());
        const QByteArrayList children = read_file(QStringLiteral("/proc/%1/task/%1/children").arg(pid)).split(' ');
        for (const QByteArray &child : children) {
            if (!child.trimmed().isEmpty())
                ::kill(static_cast<pid_t>(child.trimmed().toInt()), SIGTERM);
        }
        m_process.terminate();
        if (!m_process.waitForFinished(30000))
            m_process.kill();
        m_process.waitForFinished();
    }
    Fixture(const Fixture &) = delete;
    Fixture &operator=(const Fixture &) = delete;

    // Whether the fixture came up (its machine reached) within the time; its state directory is then known.
    bool waitUntilUp(int milliseconds = 120000)
    {
        if (!QTest::qWaitFor([&] { return QFile::exists(m_prefix + QStringLiteral(".up")) || !running(); },
                             milliseconds))
            return false;
        m_state = QString::fromLocal8Bit(read_file(m_prefix + QStringLiteral(".up")));
        return !m_state.isEmpty();
    }
    // Its name, which names its namespaces.
    QString instance() const { return QFileInfo(m_state).fileName(); }
    QString state() const { return m_state; }
    QString said() const { return QString::fromLocal8Bit(read_file(m_prefix + QStringLiteral(".said"))); }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    QProcess &process() { return m_process; }

private:
    QString m_prefix;
    QString m_state;
    QProcess m_process;
};

} // namespace

class TestTestMachines : public QObject
{
    Q_OBJECT

private slots:
    void interruptLeavesNothing_data();
    void interruptLeavesNothing();
    void killedFixtureIsRemovedByTheNext();
    void twoFixturesAtOnce();
    void accountChangesHereReachNoMachine();
};

void TestTestMachines::interruptLeavesNothing_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("Ctrl+C") << int(SIGINT);
    QTest::newRow("TERM") << int(SIGTERM);
}

void TestTestMachines::interruptLeavesNothing()
{
    QFETCH(int, signalNumber);
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString marker = scratch.filePath(QStringLiteral("up"));
    // On the first machine, a process that its session leaves behind, detached; then the mark that all is up.
    const QString command = QStringLiteral(
        "ssh -F \"$TEST_MACHINES/ssh_config\" -o BatchMode=yes m01 'setsid sleep 1001 </dev/null >/dev/null 2>&1 &' &&"
        " printf %s \"$TEST_MACHINES\" >\"$1+\" && mv \"$1+\" \"$1\" && exec sleep 1002");

    QProcess fixture;
    fixture.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    fixture.start(QStringLiteral(TEST_MACHINES),
                  { QStringLiteral("--machines"), QStringLiteral("2"), QStringLiteral("--"), QStringLiteral("sh"),
                    QStringLiteral("-c"), command, QStringLiteral("sh"), marker });
    QVERIFY(fixture.waitForStarted());
    QVERIFY2(QTest::qWaitFor([&] { return QFile::exists(marker) || fixture.state() == QProcess::NotRunning; }, 120000),
             "the fixture did not come up within two minutes");
    const QString state = QString::fromLocal8Bit(read_file(marker));
    QVERIFY2(!state.isEmpty(), fixture.readAllStandardOutput().constData());
    const QString instance = QFileInfo(state).fileName();

    const QStringList spaces = namespaces_named(instance + u'-');
    QVERIFY2(spaces.size() >= 4, qPrintable(spaces.join(u' '))); // hub, client, m01, m02, bare, down
    const QMap<QString, QByteArray> running = processes_of_fixture(instance);
    QVERIFY2(running.size() >= 5, "the sshds, the detached sleep, the command"); // three sshds, sleep, command
    const QMap<QString, QString> identities = namespace_identities(instance);
    const QByteArray key = read_file(state + QStringLiteral("/client_key.pub"));
    QVERIFY(!key.isEmpty());
    QVERIFY(QFile::exists(state + QStringLiteral(".lock")));

    QCOMPARE(::kill(static_cast<pid_t>(fixture.processId()), signalNumber), 0);
    QVERIFY2(fixture.waitForFinished(60000), "the fixture did not end within a minute of the signal");
    QVERIFY(fixture.exitCode() != 0);

    QCOMPARE(left_of(instance, identities, key), QStringList());
    const QStringList left = still_running(running);
    QVERIFY2(left.isEmpty(), qPrintable(QStringLiteral("still running: ") + left.join(u' ')));
}

void TestTestMachines::killedFixtureIsRemovedByTheNext()
{
    // Killed, the fixture can tear nothing down: its machines and its command end with its process, and its
    // namespaces and state stay until a later fixture, here one that cannot see its process ids, removes them.
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    auto killed = std::make_unique<Fixture>(scratch.filePath(QStringLiteral("killed")), false);
    QVERIFY2(killed->waitUntilUp(), qPrintable(QStringLiteral("the first fixture did not come up: ") + killed->said()));
    const QString state = killed->state();
    const QMap<QString, QByteArray> running = processes_of_fixture(killed->instance());
    const QMap<QString, QString> spaces = namespace_identities(killed->instance());
    QVERIFY2(running.size() >= 4, "the sshds and the command");
    const QByteArray key = read_file(state + QStringLiteral("/client_key.pub"));
    QVERIFY(!key.isEmpty());

    QCOMPARE(::kill(static_cast<pid_t>(killed->process().processId()), SIGKILL), 0);
    QVERIFY(killed->process().waitForFinished(30000));
    QStringList left;
    QVERIFY2(QTest::qWaitFor([&] { return (left = still_running(running)).isEmpty(); }, 30000),
             qPrintable(QStringLiteral("still running: ") + left.join(u' ')));
    QCOMPARE(read_file(state + QStringLiteral("/client_key.pub")), key); // left behind

    Fixture next(scratch.filePath(QStringLiteral("next")), true);
    QVERIFY2(next.waitUntilUp(), qPrintable(QStringLiteral("the next fixture did not come up: ") + next.said()));
    QCOMPARE(left_of(killed->instance(), spaces, key), QStringList());
}

void TestTestMachines::twoFixturesAtOnce()
{
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString firstPrefix = scratch.filePath(QStringLiteral("first"));
    const QString secondPrefix = scratch.filePath(QStringLiteral("second"));
    Fixture first(firstPrefix, false);
    Fixture second(secondPrefix, true);
    QVERIFY2(first.waitUntilUp(), qPrintable(first.said()));
    QVERIFY2(second.waitUntilUp(), qPrintable(second.said()));
    QVERIFY(first.instance() != second.instance());
    QMap<QString, QMap<QString, QString>> identities;
    QMap<QString, QByteArray> keys;
    for (const Fixture *fixture : { &first, &second }) {
        identities.insert(fixture->instance(), namespace_identities(fixture->instance()));
        keys.insert(fixture->instance(), read_file(fixture->state() + QStringLiteral("/client_key.pub")));
        QVERIFY(QFile::exists(fixture->state() + QStringLiteral("/ssh_config")));
        QVERIFY(namespaces_named(fixture->instance() + u'-').size() >= 4);
        QCOMPARE(fixture->said(), QStringLiteral("ga-tester\n"));
    }
    // Both up, each reaches its machine again.
    for (const QString &prefix : { firstPrefix, secondPrefix })
        write_file(prefix + QStringLiteral(".again"), {});
    const auto reachedAgain = [](const QString &prefix) {
        return QTest::qWaitFor([&] { return QFile::exists(prefix + QStringLiteral(".reached")); }, 60000);
    };
    QVERIFY2(reachedAgain(firstPrefix), qPrintable(first.said()));
    QVERIFY2(reachedAgain(secondPrefix), qPrintable(second.said()));
    // Each has a login user of its own.
    QVERIFY(read_file(first.state() + QStringLiteral("/login_user"))
            != read_file(second.state() + QStringLiteral("/login_user")));

    for (const QString &prefix : { firstPrefix, secondPrefix })
        write_file(prefix + QStringLiteral(".end"), {});
    for (Fixture *fixture : { &first, &second }) {
        QVERIFY(fixture->process().waitForFinished(60000));
        QCOMPARE(fixture->process().exitCode(), 0);
        QCOMPARE(left_of(fixture->instance(), identities.value(fixture->instance()), keys.value(fixture->instance())),
                 QStringList());
    }
}

void TestTestMachines::accountChangesHereReachNoMachine()
{
    // The fixture runs in a mount namespace whose /etc is a copy of this computer's, which then gets a new
    // account the way useradd adds one: a new passwd and group renamed over the old, by a shell in that
    // namespace, which checks first that its /etc is the copy (and gives up when the fixture ends without
    // asking for the change). The machine still takes its login user, who is in neither.
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString etc = scratch.filePath(QStringLiteral("etc"));
    QCOMPARE(QProcess::execute(QStringLiteral("cp"), { QStringLiteral("-a"), QStringLiteral("/etc"), etc }), 0);
    const QString prefix = scratch.filePath(QStringLiteral("fixture"));
    const QString change = prefix + QStringLiteral(".change");
    const QString addAccount
        = QStringLiteral("copy=$0 change=$1; shift; mount --bind \"$copy\" /etc && [ /etc -ef \"$copy\" ] || exit 1\n"
                         "fixture=$$\n"
                         "(\n"
                         "    until [ -e \"$change\" ]; do kill -0 \"$fixture\" || exit 0; sleep 0.1; done\n"
                         "    for file in passwd group; do\n"
                         "        [ /etc/$file -ef \"$copy/$file\" ] && cp -p /etc/$file /etc/$file+ &&\n"
                         "            echo ga-elsewhere:x:64799:64799::/nonexistent:/bin/false >>/etc/$file+ &&\n"
                         "            mv /etc/$file+ /etc/$file || exit 1\n"
                         "    done\n"
                         "    : >\"$change.done\"\n"
                         ") </dev/null >/dev/null 2>&1 &\n"
                         "exec \"$@\"");
    Fixture fixture(prefix, false,
                    { QStringLiteral("unshare"), QStringLiteral("--mount"), QStringLiteral("sh"), QStringLiteral("-c"),
                      addAccount, etc, change });
    QVERIFY2(fixture.waitUntilUp(), qPrintable(fixture.said()));
    write_file(change, {});
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(change + QStringLiteral(".done")); }, 60000));
    QVERIFY(read_file(etc + QStringLiteral("/passwd")).contains("\nga-elsewhere:"));

    write_file(prefix + QStringLiteral(".again"), {});
    QVERIFY2(QTest::qWaitFor([&] { return QFile::exists(prefix + QStringLiteral(".reached")) || !fixture.running(); },
                             60000),
             qPrintable(fixture.said()));
    QCOMPARE(fixture.said(), QStringLiteral("ga-tester\n"));
    write_file(prefix + QStringLiteral(".end"), {});
    QVERIFY(fixture.process().waitForFinished(60000));
    QCOMPARE(fixture.process().exitCode(), 0);
}

QTEST_MAIN(TestTestMachines)
#include "tst_testmachines.moc"
