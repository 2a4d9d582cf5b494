// SPDX-License-Identifier: GPL-3.0-or-later
// The demo experiment end to end, as scripts/run-demo shows it: its tree laid out by scripts/make-demo-tree,
// the real window's Start, the bundled launch script over ssh to the demo's test machines, the demo master
// here and its slaves there; then the stop script.

#include "experimenttree.h"
#include "machineprocesses.h"
#include "pagewidgets.h"
#include "startup.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <algorithm>

class TestDemo : public QObject
{
    Q_OBJECT

private slots:
    void masterHearsFromEverySlaveAndStopLeavesNothing();
};

void TestDemo::masterHearsFromEverySlaveAndStopLeavesNothing()
{
    const QByteArray testMachines = qgetenv("TEST_MACHINES");
    QVERIFY2(!testMachines.isEmpty(), "run this test under tests/test-machines --names demo");
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString demo = scratch.filePath(QStringLiteral("demo"));
    QCOMPARE(QProcess::execute(
                 QStringLiteral(SOURCE_DIRECTORY "/scripts/make-demo-tree"),
                 { QStringLiteral(BUILD_DIRECTORY), demo, QString::fromLocal8Bit(testMachines + "/ssh_config") }),
             0);
    // The machines log in as a user who is not root, and keep the slave and its logs in a directory of theirs,
    // as on machines that do not share the experiment's tree.
    const QString remote = scratch.filePath(QStringLiteral("remote"));
    QVERIFY(QDir().mkpath(remote));
    QVERIFY(QFile::copy(demo + QStringLiteral("/src/demo-slave"), remote + QStringLiteral("/demo-slave")));
    const QStringList given { scratch.path(), remote, remote + QStringLiteral("/demo-slave") };
    QVERIFY(std::all_of(given.cbegin(), given.cend(),
                        [&](const QString &path) { return hand_to_login_user(testMachines, path); }));
    QFile settings(demo + QStringLiteral("/src/launch_universal.conf"));
    QVERIFY(settings.open(QIODevice::Append));
    settings.write("REMOTE_DIRECTORY=" + remote.toLocal8Bit() + "\nMONITOR=no\n");
    settings.close();
    const QString previousDirectory = QDir::currentPath();
    QVERIFY(QDir::setCurrent(demo + QStringLiteral("/work")));

    // Two machines ticked, 3 slaves each, the host address as the window fills it in.
    QWidget window;
    build_main_window(&window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const auto machines = window.findChildren<QCheckBox *>();
    for (QCheckBox *machine : machines) {
        if (machine->text() == u"demo02" || machine->text() == u"demo05")
            click_check_box(machine);
    }
    input_of_row<QSpinBox>(window, QStringLiteral("Slaves by computer"))->setValue(3);
    StdoutCapture output;
    QTest::mouseClick(window.findChild<QPushButton *>(), Qt::LeftButton);
    const QByteArray printed = output.finish();
    QVERIFY2(printed.endsWith("\n0\n"), printed.constData());

    const QStringList runs = QDir(demo + QStringLiteral("/src/runs")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(runs.size(), 1);
    const QString masterLog = demo + QStringLiteral("/src/runs/") + runs.first() + QStringLiteral("/master.log");
    const auto reported = [&] { return read_file(masterLog).count(" reported in "); };
    QVERIFY2(QTest::qWaitFor([&] { return reported() >= 6; }, 60000), read_file(masterLog).constData());
    const QByteArray heard = read_file(masterLog);
    for (const char *machine : { "demo02", "demo05" }) {
        for (const char *index : { "1", "2", "3" }) {
            const QByteArray line = "slave " + QByteArray(index) + " of " + machine + " reported in (run "
                + runs.first().toLatin1() + ';';
            QVERIFY2(heard.contains(line), line.constData());
        }
    }
    QCOMPARE(reported(), 6);
    // The master counts on GA_SLAVES slaves on each of GA_MACHINES: 3 on each of 2.
    QVERIFY2(heard.contains("; 6 of 6)\n"), heard.constData());

    QProcess stop;
    stop.setWorkingDirectory(demo + QStringLiteral("/src"));
    stop.start(demo + QStringLiteral("/src/stop_universal.sh"), {});
    QVERIFY(stop.waitForFinished(60000));
    QCOMPARE(stop.exitCode(), 0);
    QVERIFY(QTest::qWaitFor([&] { return read_file(masterLog).contains("master: run "); }, 60000));
    const QByteArray ended = read_file(masterLog);
    QCOMPARE(ended.count(" ended (stopped)"), 6);
    QVERIFY2(ended.contains("stopped: 6 slaves reported in"), ended.constData());

    // Nothing is left of the run, here or on the machines, as their own process lists show; a second stop
    // finds nothing.
    const std::vector<RunProcess> left
        = processes_of_run(testMachines, { "demo02", "demo05" }, runs.first().toLatin1());
    QVERIFY2(left.empty(), described(left).constData());
    stop.start(demo + QStringLiteral("/src/stop_universal.sh"), { runs.first() });
    QVERIFY(stop.waitForFinished(60000));
    const QByteArray again = stop.readAllStandardOutput();
    QVERIFY2(again.endsWith(": nothing is left to stop\n"), again.constData());
    QDir::setCurrent(previousDirectory);
}

QTEST_MAIN(TestDemo)
#include "tst_demo.moc"
