// SPDX-License-Identifier: GPL-3.0-or-later
// The run monitor's window over scripts that stand in for the bundled ones: they answer with recorded --tsv
// outputs, fail on demand and record the arguments that they really received, so that each button is seen to
// call exactly its script's form, and each failure to show as a message.

#include "experimenttree.h"
#include "machinegroups.h"
#include "monitorwindow.h"

#include <QDir>
#include <QPlainTextEdit>
#include <QTreeWidget>

#include <algorithm>
#include <memory>
#include <sstream>

namespace {

const QByteArray listHeader = "run\tstarted\tmachines\trunning\tstarted_slaves\tmaster\tstate\n";
const QByteArray statusHeader = "machine\tslave\tattempt\tstate\tstatus\tseconds\tdetail\n";
const QByteArray newerRun = "20261224-110000";
const QByteArray olderRun = "20261224-100000";

// A script of src/ that records its arguments, one line of NUL-separated words per call, in calls, then
// answers with the file ANSWER.out of src/ (for status: list.out or RUN_ID.out) and ANSWER.err on standard
// error, and exits with the number in ANSWER.exit (0 when there is none).
// One write a call, so that the lines of scripts that run at once do not mix.
QByteArray standInScript(const QByteArray &answer)
{
    return "#!/bin/sh\n"
           "call=$(basename \"$0\")\n"
           "for word; do call=\"$call $word\"; done\n"
           "printf '%s\\n' \"$call\" >>calls\n"
           "answer="
        + answer
        + "\n"
          "[ ! -e \"$answer.out\" ] || cat \"$answer.out\"\n"
          "[ ! -e \"$answer.err\" ] || cat \"$answer.err\" >&2\n"
          "[ ! -e \"$answer.log\" ] || { mkdir -p runs/$1/machines/$2/logs && cp \"$answer.log\" "
          "runs/$1/machines/$2/logs/slave-1.log; }\n"
          "exit \"$(cat \"$answer.exit\" 2>/dev/null || echo 0)\"\n";
}

} // namespace

class TestRunsWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void showsTheNewestRunAsTheStatusGivesIt();
    void opensOnTheGivenRun();
    void buttonsCallTheirScriptsForms();
    void stopAsksFirst();
    void logOpensOnADoubleClickAfterACollect();
    void scriptFailuresShowAsMessages_data();
    void scriptFailuresShowAsMessages();
    void hostileOutputIsShownQuoted();
    void directoryWithoutScripts();

private:
    std::unique_ptr<RunsWindow> openWindow(const QByteArray &runId = {}, const QByteArray &machineList = {});
    QByteArrayList calls() const;
    // The last call of the script, from the calls of every script.
    QByteArray lastCallOf(const QByteArray &script) const;

    std::unique_ptr<ExperimentTree> m_tree;
};

void TestRunsWindow::init()
{
    m_tree = std::make_unique<ExperimentTree>();
    QVERIFY(QDir(m_tree->path("")).mkpath(QStringLiteral("src/runs")));
    const struct
    {
        const char *name;
        QByteArray answer;
    } scripts[] = {
        { "src/status_universal.sh", "$( [ $# -eq 2 ] && echo \"$2\" || echo list )" },
        { "src/stop_universal.sh", "stop" },
        { "src/retry_universal.sh", "retry" },
        { "src/collect_universal.sh", "collect" },
    };
    for (const auto &script : scripts) {
        m_tree->write(script.name, standInScript(script.answer));
        QVERIFY(QFile::setPermissions(m_tree->path(script.name),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }
    m_tree->write("src/list.out",
                  listHeader + newerRun + "\t2026-12-24T11:00:00+00:00\t3\t3\t5\trunning\tactive\n" + olderRun
                      + "\t2026-12-24T10:00:00+00:00\t1\t0\t2\tnone\tended\n");
    m_tree->write("src/" + newerRun + ".out",
                  statusHeader
                      + "m01\t1\t1\trunning\t\t30\t\nm01\t2\t1\texited\t3\t12\t\n"
                        "m02\t1\t1\tnot-started\t\t\tnot reached: connection refused\n"
                        "m02\t2\t1\tnot-started\t\t\tnot reached: connection refused\n"
                        "m03\t1\t2\twaiting\t\t\t\nm03\t2\t1\tstopped\t143\t50\t\n\tmaster\t1\trunning\t\t\t\n");
    m_tree->write("src/" + olderRun + ".out",
                  statusHeader + "old\t1\t1\texited\t0\t5\t\nold\t2\t1\ttime-limit\t124\t60\t\n");
    m_tree->write("src/stop.out", "Run " + newerRun + ": stopped 3 slaves on 2 machines and the master\n");
    m_tree->write("src/retry.out", "m02: started 2 slaves\n");
    m_tree->write("src/collect.out", "m01: copied 2 files, 40 bytes\n");
}

void TestRunsWindow::cleanup()
{
    m_tree.reset();
}

std::unique_ptr<RunsWindow> TestRunsWindow::openWindow(const QByteArray &runId, const QByteArray &machineList)
{
    std::istringstream list(machineList.toStdString());
    auto window = std::make_unique<RunsWindow>(m_tree->path("src/runs"), read_machine_groups(list), runId);
    window->show();
    return window;
}

QByteArrayList TestRunsWindow::calls() const
{
    QByteArrayList lines = read_file(m_tree->path("src/calls")).split('\n');
    lines.removeAll(QByteArray());
    return lines;
}

QByteArray TestRunsWindow::lastCallOf(const QByteArray &script) const
{
    const QByteArrayList all = calls();
    const auto last = std::find_if(all.crbegin(), all.crend(),
                                   [&](const QByteArray &call) { return call.startsWith(script + ' '); });
    return last == all.crend() ? QByteArray("<no call of " + script + '>') : *last;
}

void TestRunsWindow::showsTheNewestRunAsTheStatusGivesIt()
{
    const auto window = openWindow({}, "Lab: m03; m02\n");
    QVERIFY(next_refresh(window.get()));
    QCOMPARE(calls(), QByteArrayList({ "status_universal.sh --tsv", "status_universal.sh --tsv " + newerRun }));
    auto *runs = window->findChild<QTreeWidget *>(QStringLiteral("runList"));
    QCOMPARE(runs->topLevelItemCount(), 2);
    QCOMPARE(runs->topLevelItem(1)->text(0), QString::fromLatin1(olderRun));
    QCOMPARE(runs->currentItem()->text(0), QString::fromLatin1(newerRun));
    QCOMPARE(runs->currentItem()->text(3), QStringLiteral("3 of 5"));
    auto *grid = window->findChild<QTableView *>(QStringLiteral("slaveGrid"));
    // The list's group first, its machines in its order, then m01, which it does not name.
    QCOMPARE(slave_cell_names(grid),
             QStringList({ QStringLiteral("m03, slave 1: waiting (attempt 2)"),
                           QStringLiteral("m03, slave 2: stopped, status 143, after 50 s"),
                           QStringLiteral("m02, slave 1: not started: not reached: connection refused"),
                           QStringLiteral("m02, slave 2: not started: not reached: connection refused"),
                           QStringLiteral("m01, slave 1: running, for 30 s"),
                           QStringLiteral("m01, slave 2: exited otherwise, status 3, after 12 s") }));
    QCOMPARE(grid->model()->index(2, 0).data().toString(),
             QStringLiteral("not started: not reached: connection refused"));
    QCOMPARE(label_text(window.get(), "masterState"), QStringLiteral("Master: running"));
    QVERIFY2(label_text(window.get(), "refreshState").startsWith(QLatin1String("Last refreshed at ")),
             qPrintable(label_text(window.get(), "refreshState")));
    // It asks again by itself, about the chosen run; the list of runs, which asks every active run's
    // machines, only every so many times.
    for (int refresh = 1; refresh < RunsWindow::refreshesPerListRefresh; ++refresh)
        QVERIFY(next_refresh(window.get(), RunsWindow::refreshIntervalMilliseconds + 10000));
    QCOMPARE(calls().mid(2),
             QByteArrayList(RunsWindow::refreshesPerListRefresh - 1, "status_universal.sh --tsv " + newerRun));
    QVERIFY(next_refresh(window.get(), RunsWindow::refreshIntervalMilliseconds + 10000));
    QCOMPARE(calls().mid(2 + RunsWindow::refreshesPerListRefresh - 1),
             QByteArrayList({ "status_universal.sh --tsv", "status_universal.sh --tsv " + newerRun }));
}

void TestRunsWindow::opensOnTheGivenRun()
{
    const auto window = openWindow(olderRun);
    QVERIFY(next_refresh(window.get()));
    QCOMPARE(calls().value(1), "status_universal.sh --tsv " + olderRun);
    auto *runs = window->findChild<QTreeWidget *>(QStringLiteral("runList"));
    QCOMPARE(runs->currentItem()->text(0), QString::fromLatin1(olderRun));
    QCOMPARE(label_text(window.get(), "masterState"), QStringLiteral("Master: none"));

    // Choosing the other run asks for it at once.
    runs->setCurrentItem(runs->topLevelItem(0));
    QVERIFY(next_refresh(window.get()));
    QCOMPARE(calls().constLast(), "status_universal.sh --tsv " + newerRun);
}

void TestRunsWindow::buttonsCallTheirScriptsForms()
{
    const auto window = openWindow();
    QVERIFY(next_refresh(window.get()));
    auto *grid = window->findChild<QTableView *>(QStringLiteral("slaveGrid"));
    // Until a machine is chosen, there is nothing for the machine buttons to act on.
    QVERIFY(!window->findChild<QPushButton *>(QStringLiteral("retryMachine"))->isEnabled());

    QVERIFY(press_and_wait(window.get(), "retryFailed"));
    QCOMPARE(lastCallOf("retry_universal.sh"), "retry_universal.sh " + newerRun);
    QVERIFY(label_text(window.get(), "message").contains(QLatin1String("m02: started 2 slaves")));
    QVERIFY(press_and_wait(window.get(), "collectLogs"));
    QCOMPARE(lastCallOf("collect_universal.sh"), "collect_universal.sh " + newerRun);
    // The row of m02 (under the title of the machines that no list names).
    grid->setCurrentIndex(grid->model()->index(2, 1));
    QCOMPARE(label_text(window.get(), "selectedMachine"), QStringLiteral("Machine m02:"));
    QVERIFY(press_and_wait(window.get(), "retryMachine"));
    QCOMPARE(lastCallOf("retry_universal.sh"), "retry_universal.sh " + newerRun + " m02");
    QVERIFY(press_and_wait(window.get(), "stopMachine"));
    const qsizetype afterTheStop = calls().size();
    QCOMPARE(lastCallOf("stop_universal.sh"), "stop_universal.sh " + newerRun + " m02");
    // Every button is followed by a refresh at once, which asks for the list and then for the run. A periodic
    // refresh, which asks for the run alone, may have been under way: it ends first.
    const QByteArray list = "status_universal.sh --tsv", run = "status_universal.sh --tsv " + newerRun;
    QByteArrayList since;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     since = calls().mid(afterTheStop);
                     const auto listed = since.indexOf(list);
                     return listed >= 0 && since.indexOf(run, listed + 1) > listed;
                 },
                 60000),
             since.join('\n').constData());
    const QByteArrayList first = since.mid(0, since.indexOf(list));
    QVERIFY2(first.isEmpty() || first == QByteArrayList { run }, since.join('\n').constData());
}

void TestRunsWindow::stopAsksFirst()
{
    const auto window = openWindow();
    QVERIFY(next_refresh(window.get()));
    QVERIFY(press_and_wait(window.get(), "stopRun", QMessageBox::Cancel));
    QVERIFY(!calls().join('\n').contains("stop_universal.sh"));
    QVERIFY(press_and_wait(window.get(), "stopRun", QMessageBox::Yes));
    QCOMPARE(lastCallOf("stop_universal.sh"), "stop_universal.sh " + newerRun);
    QVERIFY(label_text(window.get(), "message").contains(QLatin1String("stopped 3 slaves on 2 machines")));
}

void TestRunsWindow::logOpensOnADoubleClickAfterACollect()
{
    m_tree->write("src/collect.log", "slave 1 of m01 says hello\n");
    const auto window = openWindow();
    QVERIFY(next_refresh(window.get()));
    auto *grid = window->findChild<QTableView *>(QStringLiteral("slaveGrid"));
    // Row 1 is m01, its first slave in column 1.
    const QModelIndex cell = grid->model()->index(1, 1);
    QSignalSpy finished(window.get(), &RunsWindow::actionFinished);
    grid->setCurrentIndex(cell);
    QTest::keyClick(grid, Qt::Key_Return);
    if (finished.isEmpty())
        QVERIFY(finished.wait(30000));
    QCOMPARE(lastCallOf("collect_universal.sh"), "collect_universal.sh " + newerRun + " m01");
    auto *log = window->findChild<QWidget *>(QStringLiteral("logView"));
    QVERIFY(log != nullptr);
    QVERIFY(log->findChild<QPlainTextEdit *>()->toPlainText().contains(QLatin1String("slave 1 of m01 says hello")));
    log->close();

    // A slave that was never started has no log to fetch.
    grid->setCurrentIndex(grid->model()->index(2, 1));
    QTest::keyClick(grid, Qt::Key_Return);
    QVERIFY(label_text(window.get(), "message").contains(QLatin1String("was not started")));
}

void TestRunsWindow::scriptFailuresShowAsMessages_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("errors");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("shown");
    QTest::newRow("unknown run") << newerRun << QByteArray("status_universal.sh: no run is recorded\n") << 2
                                 << QStringLiteral("exit status 2): status_universal.sh: no run is recorded");
    QTest::newRow("list fails") << QByteArray("list") << QByteArray("status_universal.sh: cannot read runs\n") << 2
                                << QStringLiteral("The list of runs failed");
    QTest::newRow("killed by a signal") << QByteArray("list") << QByteArray() << -1 << QStringLiteral("exit status -1");
}

void TestRunsWindow::scriptFailuresShowAsMessages()
{
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, errors);
    QFETCH(int, exitCode);
    QFETCH(QString, shown);
    if (exitCode < 0) {
        m_tree->write("src/status_universal.sh", "#!/bin/sh\nkill -s KILL $$\n");
    } else {
        m_tree->write("src/" + answer + ".err", errors);
        m_tree->write("src/" + answer + ".exit", QByteArray::number(exitCode));
    }
    const auto window = openWindow(newerRun);
    QVERIFY(next_refresh(window.get()));
    QVERIFY2(label_text(window.get(), "message").contains(shown), qPrintable(label_text(window.get(), "message")));
    QCOMPARE(label_text(window.get(), "refreshState"), QStringLiteral("Refresh failed"));
    // Once the script answers again, the window shows the run.
    QFile::remove(m_tree->path("src/" + answer + ".exit"));
    m_tree->write("src/status_universal.sh", standInScript("$( [ $# -eq 2 ] && echo \"$2\" || echo list )"));
    m_tree->write("src/" + newerRun + ".out", statusHeader + "m01\t1\t1\trunning\t\t30\t\n");
    m_tree->write("src/list.out", listHeader);
    window->refresh();
    QVERIFY(next_refresh(window.get()));
    QVERIFY(label_text(window.get(), "refreshState").startsWith(QLatin1String("Last refreshed at ")));
    QCOMPARE(slave_cell_names(window->findChild<QTableView *>(QStringLiteral("slaveGrid"))),
             QStringList({ QStringLiteral("m01, slave 1: running, for 30 s") }));
}

void TestRunsWindow::hostileOutputIsShownQuoted()
{
    const QByteArray huge(qsizetype { 1024 } * 1024, 'y');
    m_tree->write("src/" + newerRun + ".out",
                  statusHeader + "m\\x1B[2J01\t1\t1\tunknown\t\t\tssh said \\x1B]0;owned\\x07\\n" + huge
                      + "\nm01\t2\n"
                        "m01\t99999\t1\trunning\t\t\t\n"
                        "m01\t3\t1\texploded\t\t\t\n");
    const auto window = openWindow(newerRun);
    QVERIFY(next_refresh(window.get()));
    const QStringList cells = slave_cell_names(window->findChild<QTableView *>(QStringLiteral("slaveGrid")));
    QCOMPARE(cells.size(), 2);
    QVERIFY2(cells.at(0).startsWith(QLatin1String("m\\x1B[2J01, slave 1: unknown: ssh said \\x1B]0;owned\\x07\\nyyy")),
             qPrintable(cells.at(0)));
    QVERIFY(cells.at(0).size() < 400);
    QCOMPARE(cells.at(1), QStringLiteral("m01, slave 3: unknown"));
    const QString message = label_text(window.get(), "message");
    QVERIFY2(message.contains(QLatin1String("line 3: 2 fields, not 7")), qPrintable(message));
    QVERIFY2(message.contains(QLatin1String("slave \"99999\"")), qPrintable(message));
}

void TestRunsWindow::directoryWithoutScripts()
{
    QTemporaryDir empty;
    QVERIFY(QDir(empty.path()).mkpath(QStringLiteral("runs")));
    RunsWindow window(empty.filePath(QStringLiteral("runs")), {}, {});
    window.show();
    QVERIFY(label_text(&window, "message").contains(QLatin1String("holds no status_universal.sh")));
    QVERIFY(!next_refresh(&window, 500));
}

QTEST_MAIN(TestRunsWindow)
#include "tst_runswindow.moc"
