// SPDX-License-Identifier: GPL-3.0-or-later
// The test machines' fixture itself: interrupted while its machines are up and a session on one of them has
// left a detached process, it removes every namespace, process and file of its own.

#include "experimenttree.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/types.h>

#include <csignal>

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

} // namespace

class TestTestMachines : public QObject
{
    Q_OBJECT

private slots:
    void interruptLeavesNothing_data();
    void interruptLeavesNothing();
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
        " echo up >\"$1\" && exec sleep 1002");

    QProcess fixture;
    fixture.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    fixture.start(QStringLiteral(TEST_MACHINES),
                  { QStringLiteral("--machines"), QStringLiteral("2"), QStringLiteral("--"), QStringLiteral("sh"),
                    QStringLiteral("-c"), command, QStringLiteral("sh"), marker });
    QVERIFY(fixture.waitForStarted());
    const QString instance = QStringLiteral("gatest%1").arg(fixture.processId());
    QVERIFY2(QTest::qWaitFor([&] { return QFile::exists(marker) || fixture.state() == QProcess::NotRunning; }, 60000),
             "the fixture did not come up within a minute");
    QVERIFY2(QFile::exists(marker), fixture.readAllStandardOutput().constData());

    // Everything that runs in the fixture's namespaces now, each process named by its id and start time.
    const QStringList spaces = namespaces_named(instance + u'-');
    QVERIFY2(spaces.size() >= 4, qPrintable(spaces.join(u' '))); // hub, client, m01, m02, bare, down
    QMap<QString, QByteArray> running;
    for (const QString &space : spaces) {
        const QStringList pids = processes_in(space);
        for (const QString &pid : pids)
            running.insert(pid, start_time_of(pid));
    }
    QVERIFY2(running.size() >= 5, "the sshds, the detached sleep, the command"); // three sshds, sleep, command
    QVERIFY(QDir(QDir::tempPath() + u'/' + instance).exists());

    QCOMPARE(::kill(static_cast<pid_t>(fixture.processId()), signalNumber), 0);
    QVERIFY2(fixture.waitForFinished(30000), "the fixture did not end within 30 s of the signal");
    QVERIFY(fixture.exitCode() != 0);

    QCOMPARE(namespaces_named(instance + u'-'), QStringList());
    QVERIFY(!QDir(QDir::tempPath() + u'/' + instance).exists());
    QStringList left;
    for (auto process = running.cbegin(); process != running.cend(); ++process) {
        if (!process.value().isEmpty() && start_time_of(process.key()) == process.value())
            left << process.key();
    }
    QVERIFY2(left.isEmpty(), qPrintable(QStringLiteral("still running: ") + left.join(u' ')));
}

QTEST_MAIN(TestTestMachines)
#include "tst_testmachines.moc"
