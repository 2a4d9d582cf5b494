// SPDX-License-Identifier: GPL-3.0-or-later
// The run monitor's window over scripts that stand in for the bundled ones: they answer with recorded --tsv
// outputs, fail on demand and record the arguments that they really received, so that each button is seen to
// call exactly its script's form, and each failure to show as a message.

#include "experimenttree.h"
#include "machinesmodel.h"
#include "machinespage.h"
#include "monitorwindow.h"
#include "runlistmodel.h"
#include "selectionframedelegate.h"
#include "slavestate.h"

#include <QAbstractItemModel>
#include <QDir>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTabWidget>
#include <QTreeView>

#include <algorithm>
#include <memory>

namespace {

// An answer starts with its header, and the rows after it carry the same number of tab-separated
// fields: 8 for the list of runs, 7 for the status of a run, 9 for the machines. An empty field
// keeps its tab.
const QByteArray listHeader = "run\tstarted\tmachines\trunning\tstarted_slaves\tmaster\tstate\tasked\n";
const QByteArray statusHeader = "machine\tslave\tattempt\tstate\tstatus\tseconds\tdetail\n";
const QByteArray machinesHeader = "machine\tstate\tdetail\tcpus\tload\tmemory_kib\tavailable_kib\tusers\tslaves\n";
const QByteArray newerRun = "20261224-110000";
const QByteArray olderRun = "20261224-100000";
// Fields in the header's order: 3 machines, 3 slaves running, 5 started, a running master, an
// active run, 6 slaves asked.
const QByteArray newerListLine = newerRun + "\t2026-12-24T11:00:00+00:00\t3\t3\t5\trunning\tactive\t6\n";
const QByteArray olderListLine = olderRun + "\t2026-12-24T10:00:00+00:00\t1\t0\t2\tnone\tended\t2\n";

// A script of src/ that records its arguments, one line of words per call, in calls, then answers with the
// file ANSWER.out of src/ (for status: list.out, or RUN_ID.out and else any.out) and ANSWER.err on standard
// error, and exits with the number in ANSWER.exit (0 when there is none). The stand-in of machines_universal.sh
// then waits for the file "release" and answers with machines-late.out, as a machine that answers late.
// One write a call, so that the lines of scripts that run at once do not mix.
QByteArray standInScript(const QByteArray &answer, const QByteArray &then = {})
{
    // The words of the answer are spliced in as shell code, so a fixed word or a command
    // substitution both work. The paths are relative: the script has to be started in src/, or
    // calls would not land where calls() reads it. A missing .out or .err file prints nothing and
    // does not fail. The text in "then" runs after the answer is printed and needs its own final
    // line break, or it would join the exit line.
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
        + then + "exit \"$(cat \"$answer.exit\" 2>/dev/null || echo 0)\"\n";
}

// Evaluated by the shell at each call, so a test may change or add an .out file between two
// refreshes. "--tsv" alone is one word and gives list; "--tsv 20261224-110000" is two and gives
// the run's own file. The inner group succeeds in both of its cases, so list is not echoed after
// it as well.
const QByteArray statusAnswer = R"($( [ $# -eq 2 ] && { [ -e "$2.out" ] && echo "$2" || echo any; } || echo list ))";
// Waits for the file "release", a minute at most, and answers the rest.
const QByteArray lateAnswer = "i=0\nwhile [ ! -e release ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done\n"
                              "cat machines-late.out\n";

// The text of every column of the run list's row of the run.
QStringList run_row(RunsWindow *window, const QByteArray &runId)
{
    const auto *runs = window->findChild<QTreeView *>(QStringLiteral("runList"));
    // The cast asks for the model itself: a proxy model put between the list and its view would
    // make it null.
    const auto *model = qobject_cast<const RunListModel *>(runs->model());
    QStringList texts;
    const int row = model->rowOf(runId);
    // With a negative row the loop ends before its first pass and the result is empty. The callers
    // read it with value(), which then gives an empty text and a failed comparison, not an access
    // past the end.
    for (int column = 0; column < RunListModel::ColumnCount && row >= 0; ++column)
        texts << model->index(row, column).data().toString();
    return texts;
}

// The run id of the list's current row, whichever column is current. Without a current row the
// invalid index gives an empty id.
QByteArray chosen_run(RunsWindow *window)
{
    const auto *runs = window->findChild<QTreeView *>(QStringLiteral("runList"));
    return runs->currentIndex().siblingAtColumn(RunListModel::RunColumn).data().toString().toUtf8();
}

// A run of many machines, so that the grid scrolls: lab-01 to lab-60, 4 slaves each, all running.
QByteArray big_run(int seconds)
{
    // Gives 240 rows, such as lab-07, slave 3, attempt 1, running, no status, the given seconds
    // and no detail. The two-digit names let a test replace the text of one machine's row without
    // touching another's.
    QByteArray rows = statusHeader;
    for (int machine = 1; machine <= 60; ++machine) {
        for (int slave = 1; slave <= 4; ++slave) {
            rows += "lab-" + QByteArray::number(machine).rightJustified(2, '0') + '\t' + QByteArray::number(slave)
                + "\t1\trunning\t\t" + QByteArray::number(seconds) + "\t\n";
        }
    }
    return rows;
}

} // namespace

// Drives a real window against a directory tree made anew for each test. A test changes the answer
// files, opens the window, waits for a refresh or an action to end, then compares what the widgets
// show and what the scripts recorded in calls. Qt Test runs a test once for each row of the
// function with the same name and _data, with init() and cleanup() around every row.
class TestRunsWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void showsTheNewestRunAsTheStatusGivesIt();
    void opensOnTheGivenRun();
    void buttonsCallTheirScriptsForms();
    void retryMachineOffersWhatTheMachineLacks_data();
    void retryMachineOffersWhatTheMachineLacks();
    void stopAsksFirst();
    void logOpensOnADoubleClickAfterACollect();
    void scriptFailuresShowAsMessages_data();
    void scriptFailuresShowAsMessages();
    void hostileOutputIsShownQuoted();
    void directoryWithoutScripts();
    void refreshKeepsTheUsersPlace_data();
    void refreshKeepsTheUsersPlace();
    void accessibleCellsStayValid();
    void oneCountEverywhere_data();
    void oneCountEverywhere();
    void masterState_data();
    void masterState();
    void machineListOfTheRun_data();
    void machineListOfTheRun();
    void activeRunSaysThatItGoesOn();
    void reasonColumnTakesTheWidthItNeeds();
    void selectedCellKeepsItsColour();
    void endedRunIsNotAskedAgain();
    void machinesPageShowsEachAnswerAsItComes();
    void oneMonitorPerExperiment();

private:
    // machineList: the text of a machine list file given to the window, as --machines does (empty: none given).
    std::unique_ptr<RunsWindow> openWindow(const QByteArray &runId = {}, const QByteArray &machineList = {});
    QByteArrayList calls() const;
    // The last call of the script, from the calls of every script.
    QByteArray lastCallOf(const QByteArray &script) const;

    // Held from init() to cleanup(). The windows are local to the tests, so they are gone before
    // their directory's owner is reset.
    std::unique_ptr<ExperimentTree> m_tree;
};

// Writes a set of scripts and answers that work as they stand, so that a test states just what
// differs. A test that needs other answers writes them over these before it opens its window.
void TestRunsWindow::init()
{
    m_tree = std::make_unique<ExperimentTree>();
    QVERIFY(QDir(m_tree->path("")).mkpath(QStringLiteral("src/runs")));
    const struct
    {
        const char *name;
        QByteArray script;
    } scripts[] = {
        { "src/status_universal.sh", standInScript(statusAnswer) },
        { "src/stop_universal.sh", standInScript("stop") },
        { "src/retry_universal.sh", standInScript("retry") },
        { "src/collect_universal.sh", standInScript("collect") },
        { "src/machines_universal.sh", standInScript("machines", lateAnswer) },
    };
    for (const auto &script : scripts) {
        m_tree->write(script.name, script.script);
        // The window starts the scripts as programs, which needs the execute bit. Tests that
        // rewrite a script later do not set the bit again.
        QVERIFY(QFile::setPermissions(m_tree->path(script.name),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }
    // The newest run stands first, and the window opens on it when no run is given.
    m_tree->write("src/list.out", listHeader + newerListLine + olderListLine);
    // Holds one slave or more in each of the states running, exited, not started, waiting and
    // stopped. m03's first slave is on its second attempt. The master's row has an empty machine
    // field and the word master in place of a slave number.
    m_tree->write("src/" + newerRun + ".out",
                  statusHeader
                      + "m01\t1\t1\trunning\t\t30\t\nm01\t2\t1\texited\t3\t12\t\n"
                        "m02\t1\t1\tnot-started\t\t\tnot reached: connection refused\n"
                        "m02\t2\t1\tnot-started\t\t\tnot reached: connection refused\n"
                        "m03\t1\t2\twaiting\t\t\t\nm03\t2\t1\tstopped\t143\t50\t\n\tmaster\t1\trunning\t\t\t\n");
    // Has no row for a master, which the window shows as "Master: none".
    m_tree->write("src/" + olderRun + ".out",
                  statusHeader + "old\t1\t1\texited\t0\t5\t\nold\t2\t1\ttime-limit\t124\t60\t\n");
    m_tree->write("src/stop.out", "Run " + newerRun + ": stopped 3 slaves on 2 machines and the master\n");
    m_tree->write("src/retry.out", "m02: started 2 slaves\n");
    m_tree->write("src/collect.out", "m01: copied 2 files, 40 bytes\n");
    m_tree->write("src/machines.out", machinesHeader);
    m_tree->write("src/machines-late.out", "");
    m_tree->write("src/release", "");
}

// Qt Test calls this after a failed test too, so no answers or recorded calls pass from one test
// to the next.
void TestRunsWindow::cleanup()
{
    m_tree.reset();
}

// Returns as soon as the window is shown, before the scripts have answered, so the callers wait
// with next_refresh() before they look at anything. An empty machine list writes no file and
// passes an empty path, which stands for no list given.
std::unique_ptr<RunsWindow> TestRunsWindow::openWindow(const QByteArray &runId, const QByteArray &machineList)
{
    QString listPath;
    if (!machineList.isEmpty()) {
        m_tree->write("work/given-machines.txt", machineList);
        listPath = m_tree->path("work/given-machines.txt");
    }
    auto window = std::make_unique<RunsWindow>(m_tree->path("src/runs"), listPath, runId);
    window->show();
    return window;
}

// Every recorded line ends in a line break, so the split leaves an empty last part: "a\nb\n" gives
// three parts. Removing the empty ones makes the size equal to the number of calls, which the
// tests rely on when they skip earlier calls with mid().
QByteArrayList TestRunsWindow::calls() const
{
    QByteArrayList lines = read_file(m_tree->path("src/calls")).split('\n');
    lines.removeAll(QByteArray());
    return lines;
}

// Searches from the end, so the result is the latest call. The space after the name means that a
// call without arguments does not match. When nothing matches, the returned text says so and
// appears in the failed comparison.
QByteArray TestRunsWindow::lastCallOf(const QByteArray &script) const
{
    const QByteArrayList all = calls();
    const auto last = std::find_if(all.crbegin(), all.crend(),
                                   [&](const QByteArray &call) { return call.startsWith(script + ' '); });
    return last == all.crend() ? QByteArray("<no call of " + script + '>') : *last;
}

void TestRunsWindow::showsTheNewestRunAsTheStatusGivesIt()
{
    // The list names m03 before m02 and leaves m01 out, so the expected order below can come
    // neither from the alphabet nor from the answer's rows.
    const auto window = openWindow({}, "Lab: m03; m02\n");
    QVERIFY(next_refresh(window.get()));
    // The list has to come first: with no run given, the window learns from it which run to ask
    // about.
    QCOMPARE(calls(), QByteArrayList({ "status_universal.sh --tsv", "status_universal.sh --tsv " + newerRun }));
    auto *runs = window->findChild<QTreeView *>(QStringLiteral("runList"));
    QCOMPARE(runs->model()->rowCount(), 2);
    QCOMPARE(runs->model()->index(1, 0).data().toString(), QString::fromLatin1(olderRun));
    QCOMPARE(chosen_run(window.get()), newerRun);
    // These numbers come from the list's line. The run's own rows, which feed the grid, hold one
    // running slave.
    QCOMPARE(run_row(window.get(), newerRun).value(RunListModel::SlavesColumn),
             QStringLiteral("3 running of 5 started, 6 asked"));
    auto *grid = window->findChild<QTableView *>(QStringLiteral("slaveGrid"));
    // The list's group first, its machines in its order, then m01, which it does not name.
    QCOMPARE(slave_cell_names(grid),
             QStringList({ QStringLiteral("m03, slave 1: waiting (attempt 2)"),
                           QStringLiteral("m03, slave 2: stopped, status 143, after 50 s"),
                           QStringLiteral("m02, slave 1: not started: not reached: connection refused"),
                           QStringLiteral("m02, slave 2: not started: not reached: connection refused"),
                           QStringLiteral("m01, slave 1: running, for 30 s"),
                           QStringLiteral("m01, slave 2: exited otherwise, status 3, after 12 s") }));
    // Row 0 is the title Lab, row 1 is m03 and row 2 is m02. Column 0 carries the reason why the
    // machine did not start.
    QCOMPARE(grid->model()->index(2, 0).data().toString(),
             QStringLiteral("not started: not reached: connection refused"));
    QCOMPARE(label_text(window.get(), "masterState"), QStringLiteral("Master: running"));
    // The rest of the text is a time of day, so the test compares the beginning alone.
    QVERIFY2(label_text(window.get(), "refreshState").startsWith(QLatin1String("Last refreshed at ")),
             qPrintable(label_text(window.get(), "refreshState")));
    // It asks again by itself, about the chosen run; the list of runs, which asks every active run's
    // machines, only every so many times.
    for (int refresh = 1; refresh < RunsWindow::refreshesPerListRefresh; ++refresh)
        QVERIFY(next_refresh(window.get(), RunsWindow::refreshIntervalMilliseconds + 10000));
    // The first two calls belong to the opening refresh. With a constant of 4, for example, three
    // refreshes follow that ask for the run alone, and the fourth asks for the list again.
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
    // Call 0 is the list; the run given at the start decides call 1, although another run stands
    // first in the list.
    QCOMPARE(calls().value(1), "status_universal.sh --tsv " + olderRun);
    QCOMPARE(chosen_run(window.get()), olderRun);
    QCOMPARE(label_text(window.get(), "masterState"), QStringLiteral("Master: none"));

    // Choosing the other run asks for it at once.
    auto *runs = window->findChild<QTreeView *>(QStringLiteral("runList"));
    // Row 0 is the newer run. Making it current is what a click or an arrow key does.
    runs->setCurrentIndex(runs->model()->index(0, 0));
    QVERIFY(next_refresh(window.get()));
    QCOMPARE(calls().constLast(), "status_universal.sh --tsv " + newerRun);
}

// Checks the command line that each button leads to. calls grows through the whole test, so each
// check looks at the latest call of the script concerned.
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
    // The two retries of the whole run differ by --ended alone, so a mix-up of the two buttons
    // shows here.
    QVERIFY(press_and_wait(window.get(), "retryFailedSlaves"));
    QCOMPARE(lastCallOf("retry_universal.sh"), "retry_universal.sh --ended " + newerRun);
    QVERIFY(press_and_wait(window.get(), "collectLogs"));
    QCOMPARE(lastCallOf("collect_universal.sh"), "collect_universal.sh " + newerRun);
    // The row of m02 (under the title of the machines that no list names).
    grid->setCurrentIndex(grid->model()->index(2, 1));
    QCOMPARE(label_text(window.get(), "selectedMachine"), QStringLiteral("Machine m02:"));
    QVERIFY(press_and_wait(window.get(), "stopMachine"));
    // Marks the end of the calls up to here, so that what follows can be searched for the refresh
    // that the stop sets off.
    const qsizetype afterTheStop = calls().size();
    QCOMPARE(lastCallOf("stop_universal.sh"), "stop_universal.sh " + newerRun + " m02");
    // Every button is followed by a refresh at once, which asks for the list and then for the run. A periodic
    // refresh, which asks for the run alone, may have been under way: it ends first.
    const QByteArray list = "status_universal.sh --tsv", run = "status_universal.sh --tsv " + newerRun;
    // Declared outside the lambda because the check after the wait needs the calls as the last
    // poll saw them.
    QByteArrayList since;
    // Polls until a call for the list is followed by one for the run. indexOf() compares whole
    // lines, so the list's call is not found inside the run's, which begins with the same words.
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     since = calls().mid(afterTheStop);
                     const auto listed = since.indexOf(list);
                     return listed >= 0 && since.indexOf(run, listed + 1) > listed;
                 },
                 60000),
             since.join('\n').constData());
    // What came before the list may be nothing or a single call for the run, from a periodic
    // refresh. Anything else means that the button's refresh did not start with the list.
    const QByteArrayList first = since.mid(0, since.indexOf(list));
    QVERIFY2(first.isEmpty() || first == QByteArrayList { run }, since.join('\n').constData());
}

void TestRunsWindow::retryMachineOffersWhatTheMachineLacks_data()
{
    // The row is counted in the grid. No machine list is given here, so all the machines stand
    // under a single title in row 0.
    QTest::addColumn<int>("row");
    QTest::addColumn<QByteArray>("call");
    // Rows: the title, m01 (started, a slave failed), m02 (not started), m03 (started).
    QTest::newRow("a machine that started: its failed slaves")
        << 1 << "retry_universal.sh --ended " + newerRun + " m01";
    // Both slaves of m02 are not-started, so there is no ended slave for --ended to pick, and the
    // form without it is expected.
    QTest::newRow("a machine that did not start: all its slaves") << 2 << "retry_universal.sh " + newerRun + " m02";
}

void TestRunsWindow::retryMachineOffersWhatTheMachineLacks()
{
    QFETCH(int, row);
    QFETCH(QByteArray, call);
    const auto window = openWindow();
    QVERIFY(next_refresh(window.get()));
    auto *grid = window->findChild<QTableView *>(QStringLiteral("slaveGrid"));
    // The button acts on the machine of the current cell, so the choice has to come before the
    // press.
    grid->setCurrentIndex(grid->model()->index(row, 1));
    QVERIFY(press_and_wait(window.get(), "retryMachine"));
    QCOMPARE(lastCallOf("retry_universal.sh"), call);
}

void TestRunsWindow::stopAsksFirst()
{
    const auto window = openWindow();
    QVERIFY(next_refresh(window.get()));
    // Cancel is tried first because calls is not emptied in between: after a confirmed stop, the
    // absence of a call could no longer be shown.
    QVERIFY(press_and_wait(window.get(), "stopRun", QMessageBox::Cancel));
    QVERIFY(!calls().join('\n').contains("stop_universal.sh"));
    QVERIFY(press_and_wait(window.get(), "stopRun", QMessageBox::Yes));
    QCOMPARE(lastCallOf("stop_universal.sh"), "stop_universal.sh " + newerRun);
    QVERIFY(label_text(window.get(), "message").contains(QLatin1String("stopped 3 slaves on 2 machines")));
}

void TestRunsWindow::logOpensOnADoubleClickAfterACollect()
{
    // With this file in place, a collect for a run and a machine also copies it to slave-1.log
    // under that machine's logs directory in the run's record.
    m_tree->write("src/collect.log", "slave 1 of m01 says hello\n");
    const auto window = openWindow();
    QVERIFY(next_refresh(window.get()));
    auto *grid = window->findChild<QTableView *>(QStringLiteral("slaveGrid"));
    // Row 1 is m01, its first slave in column 1.
    const QModelIndex cell = grid->model()->index(1, 1);
    // Created before the key press, or a collect that ends quickly could send its signal unseen.
    QSignalSpy finished(window.get(), &RunsWindow::actionFinished);
    grid->setCurrentIndex(cell);
    QTest::keyClick(grid, Qt::Key_Return);
    // wait() reports signals that arrive after it is called. If the signal has already come,
    // waiting for another one would run into the timeout.
    if (finished.isEmpty())
        QVERIFY(finished.wait(30000));
    QCOMPARE(lastCallOf("collect_universal.sh"), "collect_universal.sh " + newerRun + " m01");
    auto *log = window->findChild<QWidget *>(QStringLiteral("logView"));
    // Checked before it is used: a missing log view should fail the test, not crash the program
    // and lose the tests after it.
    QVERIFY(log != nullptr);
    QVERIFY(log->findChild<QPlainTextEdit *>()->toPlainText().contains(QLatin1String("slave 1 of m01 says hello")));
    log->close();

    // A slave that was never started has no log to fetch.
    grid->setCurrentIndex(grid->model()->index(2, 1));
    // The cell is now m02's first slave. Its message is looked for without a wait, so the window
    // has to answer from what it already knows.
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
    // The shell sends KILL to its own process, so the script ends by a signal and leaves no exit
    // status of its own.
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
    // Needed after the killed case, whose script was replaced; in the other cases it writes the
    // same text again. The .err file stays, so words on standard error with an exit status of 0
    // must not count as a failure.
    m_tree->write("src/status_universal.sh", standInScript(statusAnswer));
    m_tree->write("src/" + newerRun + ".out", statusHeader + "m01\t1\t1\trunning\t\t30\t\n");
    // A list with a header and no runs. The run given at the start is still asked about and shown,
    // though the list no longer names it.
    m_tree->write("src/list.out", listHeader);
    window->refresh();
    QVERIFY(next_refresh(window.get()));
    QVERIFY(label_text(window.get(), "refreshState").startsWith(QLatin1String("Last refreshed at ")));
    QCOMPARE(slave_cell_names(window->findChild<QTableView *>(QStringLiteral("slaveGrid"))),
             QStringList({ QStringLiteral("m01, slave 1: running, for 30 s") }));
}

void TestRunsWindow::hostileOutputIsShownQuoted()
{
    // One MiB of detail in a single field, to see that neither the reading nor the cell's text
    // gives way to its length.
    const QByteArray huge(qsizetype { 1024 } * 1024, 'y');
    // The doubled backslashes put the escapes into the answer as plain characters, so the \n
    // within the detail does not end the row. Of the four rows, the one with two fields and the
    // one with slave 99999 are refused. The one with the state "exploded" is kept and shown as
    // unknown.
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
    // The cell's text is cut short, since the detail alone has more than a million characters.
    QVERIFY(cells.at(0).size() < 400);
    QCOMPARE(cells.at(1), QStringLiteral("m01, slave 3: unknown"));
    const QString message = label_text(window.get(), "message");
    QVERIFY2(message.contains(QLatin1String("line 3: 2 fields, not 7")), qPrintable(message));
    QVERIFY2(message.contains(QLatin1String("slave \"99999\"")), qPrintable(message));
}

void TestRunsWindow::directoryWithoutScripts()
{
    // Declared before the window, so the window is destroyed first and the directory removed after
    // it.
    QTemporaryDir empty;
    QVERIFY(QDir(empty.path()).mkpath(QStringLiteral("runs")));
    RunsWindow window(empty.filePath(QStringLiteral("runs")), {}, {});
    window.show();
    // The message is there before any event is processed, so the constructor or show() finds the
    // missing script.
    QVERIFY(label_text(&window, "message").contains(QLatin1String("holds no status_universal.sh")));
    // The wait is meant to run out: without a status script no refresh ends within half a second.
    QVERIFY(!next_refresh(&window, 500));
}

void TestRunsWindow::refreshKeepsTheUsersPlace_data()
{
    QTest::addColumn<QString>("view");
    QTest::newRow("the grid, scrolled away from its selected cell") << QStringLiteral("slaveGrid");
    QTest::newRow("the list of runs, scrolled away from the chosen run") << QStringLiteral("runList");
}

void TestRunsWindow::refreshKeepsTheUsersPlace()
{
    QFETCH(QString, view);
    // 40 runs, each of 60 machines of 4 slaves, all running.
    QByteArray list = listHeader;
    for (int run = 40; run >= 1; --run) {
        list += "20261224-" + QByteArray::number(100000 + run) + "\t2026-12-24T10:00:00+00:00\t60\t240\t240\t"
            + "running\tactive\t240\n";
    }
    m_tree->write("src/list.out", list);
    m_tree->write("src/any.out", big_run(10));
    const auto window = openWindow();
    QVERIFY(next_refresh(window.get()));
    window->activateWindow();
    // Keyboard focus depends on an active window, and hasFocus() is checked at the end.
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    auto *shown = window->findChild<QAbstractItemView *>(view);
    QVERIFY(shown != nullptr);
    // A place near the top, chosen with the keyboard, then scrolled away from with the scroll bar.
    shown->setFocus();
    // In the grid this is lab-02, slave 3, because row 0 is the title. In the list it is the third
    // run, 20261224-100038.
    const QModelIndex place = shown->model()->index(2, view == QLatin1String("slaveGrid") ? 3 : 0);
    shown->setCurrentIndex(place);
    // Choosing another run starts a refresh of its own. It has to end before the place is noted,
    // so that it is not taken for one of the two refreshes below.
    if (view == QLatin1String("runList"))
        QVERIFY(next_refresh(window.get()));
    QScrollBar *scroll = shown->verticalScrollBar();
    // Without something to scroll, the comparison of positions below would hold for nothing.
    QVERIFY2(scroll->maximum() > 0, "the view does not scroll");
    scroll->setValue(scroll->maximum());
    const int scrolledTo = scroll->value();

    // Two refreshes with news: every slave's time has grown, one slave has ended and a run's numbers changed.
    m_tree->write("src/any.out", big_run(13).replace("lab-01\t1\t1\trunning\t\t13", "lab-01\t1\t1\texited\t3\t13"));
    // The replacement works on a copy and changes every line, so each of the 40 runs goes from 240
    // running slaves to 239.
    m_tree->write("src/list.out", QByteArray(list).replace("\t240\t240\trunning", "\t239\t240\trunning"));
    for (int refresh = 0; refresh < 2; ++refresh) {
        window->refresh();
        QVERIFY(next_refresh(window.get()));
    }
    QCOMPARE(scroll->value(), scrolledTo);
    // The index was taken before the refreshes and is a plain row, column and id. Equality
    // therefore also asks that the model still describes the same cell in the same way.
    QCOMPARE(shown->currentIndex(), place);
    // If the selection were lost, value(0) would give an invalid index with row -1, and the
    // comparison would fail without a crash.
    QCOMPARE(shown->selectionModel()->selectedIndexes().value(0).row(), place.row());
    QVERIFY(shown->hasFocus());
    // Shows that the news did arrive: a view that had not been updated would keep its place too.
    if (view == QLatin1String("slaveGrid"))
        QVERIFY(shown->model()->index(1, 1).data(Qt::AccessibleTextRole).toString().contains(QLatin1String("exited")));
    else
        QVERIFY(run_row(window.get(), "20261224-100040")
                    .value(RunListModel::SlavesColumn)
                    .startsWith(QLatin1String("239 ")));
}

// A screen reader may keep a cell's object for a long time. Refreshes that change the cell's text
// have to leave that object in use, which works when the model reports changed data; a model reset
// makes Qt's table drop its cell objects.
void TestRunsWindow::accessibleCellsStayValid()
{
    const auto window = openWindow({}, "Lab: m01; m02; m03\n");
    QVERIFY(next_refresh(window.get()));
    auto *grid = window->findChild<QTableView *>(QStringLiteral("slaveGrid"));
    QAccessibleInterface *table = QAccessible::queryAccessibleInterface(grid);
    QVERIFY(table != nullptr && table->tableInterface() != nullptr);
    // m01's first slave, as a screen reader holds it: row 1 (after the group's title), column 1.
    QAccessibleInterface *cell = table->tableInterface()->cellAt(1, 1);
    QVERIFY(cell != nullptr);
    // The id allows a lookup later that does not touch the pointer, which would dangle if the
    // object had been deleted.
    const QAccessible::Id id = QAccessible::uniqueId(cell);
    QCOMPARE(cell->text(QAccessible::Name), QStringLiteral("m01, slave 1: running, for 30 s"));

    // Rewrites one row of the answer that init() wrote: m01's first slave goes from running for 30
    // s to exited with 0 after 31 s.
    m_tree->write("src/" + newerRun + ".out",
                  QByteArray(read_file(m_tree->path("src/" + newerRun + ".out")))
                      .replace("m01\t1\t1\trunning\t\t30\t", "m01\t1\t1\texited\t0\t31\t"));
    for (int refresh = 0; refresh < 2; ++refresh) {
        window->refresh();
        QVERIFY(next_refresh(window.get()));
    }
    // This comparison comes first: it shows that the object still exists before the next lines use
    // it.
    QCOMPARE(QAccessible::accessibleInterface(id), cell);
    QVERIFY(cell->isValid());
    QCOMPARE(cell->text(QAccessible::Name), QStringLiteral("m01, slave 1: exited with 0, status 0, after 31 s"));
    QCOMPARE(table->tableInterface()->cellAt(1, 1), cell);
}

void TestRunsWindow::oneCountEverywhere_data()
{
    // Each line of the list agrees with the rows beside it, and the numbers are expected in two
    // places: the run list and the summary above the grid.
    QTest::addColumn<QByteArray>("listLine");
    QTest::addColumn<QByteArray>("rows");
    QTest::addColumn<QString>("numbers");
    // A run of m01 and m02, 2 slaves each: m02 was down, then is retried.
    QTest::newRow("before the retry")
        << newerRun + "\t2026-12-24T11:00:00+00:00\t2\t2\t2\trunning\tactive\t4\n"
        << QByteArray(
               "m01\t1\t1\trunning\t\t9\t\nm01\t2\t1\trunning\t\t9\t\n"
               "m02\t1\t1\tnot-started\t\t\tconnection refused\nm02\t2\t1\tnot-started\t\t\tconnection refused\n")
        << QStringLiteral("2 running of 2 started, 4 asked");
    // m02's first slave waits in its second attempt. It counts as started but not as running,
    // which gives 2 running, 3 started and 4 asked.
    QTest::newRow("during the retry")
        << newerRun + "\t2026-12-24T11:00:00+00:00\t2\t2\t3\trunning\tactive\t4\n"
        << QByteArray("m01\t1\t1\trunning\t\t12\t\nm01\t2\t1\trunning\t\t12\t\n"
                      "m02\t1\t2\twaiting\t\t\t\nm02\t2\t1\tnot-started\t\t\tconnection refused\n")
        << QStringLiteral("2 running of 3 started, 4 asked");
    QTest::newRow("after the retry") << newerRun + "\t2026-12-24T11:00:00+00:00\t2\t4\t4\trunning\tactive\t4\n"
                                     << QByteArray("m01\t1\t1\trunning\t\t15\t\nm01\t2\t1\trunning\t\t15\t\n"
                                                   "m02\t1\t2\trunning\t\t2\t\nm02\t2\t2\trunning\t\t2\t\n")
                                     << QStringLiteral("4 running of 4 started, 4 asked");
}

void TestRunsWindow::oneCountEverywhere()
{
    QFETCH(QByteArray, listLine);
    QFETCH(QByteArray, rows);
    QFETCH(QString, numbers);
    m_tree->write("src/list.out", listHeader + listLine);
    m_tree->write("src/" + newerRun + ".out", statusHeader + rows);
    const auto window = openWindow();
    QVERIFY(next_refresh(window.get()));
    QCOMPARE(run_row(window.get(), newerRun).value(RunListModel::SlavesColumn), numbers);
    // The summary has to repeat the list's words exactly, after the run's id.
    QCOMPARE(label_text(window.get(), "runSummary"),
             QStringLiteral("Run %1: %2").arg(QString::fromLatin1(newerRun), numbers));
}

void TestRunsWindow::masterState_data()
{
    QTest::addColumn<QByteArray>("row");
    QTest::addColumn<QString>("shown");
    QTest::newRow("running") << QByteArray("\tmaster\t1\trunning\t\t\t\n") << QStringLiteral("Master: running");
    QTest::newRow("exited") << QByteArray("\tmaster\t1\texited\t3\t\t\n")
                            << QStringLiteral("Master: ended with status 3");
    // A stopped master is shown without its status, unlike one that exited, although both rows
    // carry a number.
    QTest::newRow("stopped by a stop") << QByteArray("\tmaster\t1\tstopped\t143\t\t\n")
                                       << QStringLiteral("Master: stopped");
    QTest::newRow("none") << QByteArray() << QStringLiteral("Master: none");
}

void TestRunsWindow::masterState()
{
    QFETCH(QByteArray, row);
    QFETCH(QString, shown);
    // One stopped slave stands in front of the master's row, so the answer still has a row when
    // the master's is empty.
    m_tree->write("src/" + newerRun + ".out", statusHeader + "m01\t1\t1\tstopped\t143\t9\t\n" + row);
    const auto window = openWindow();
    QVERIFY(next_refresh(window.get()));
    QCOMPARE(label_text(window.get(), "masterState"), shown);
}

void TestRunsWindow::machineListOfTheRun_data()
{
    // The sources in order of preference: the list given to the window, the one recorded with the
    // run, then work/machines.txt. In the first case all three exist, in the second the last two,
    // in the third just the last.
    QTest::addColumn<bool>("given");
    QTest::addColumn<bool>("recorded");
    QTest::addColumn<QString>("title");
    QTest::newRow("the one given") << true << true << QStringLiteral("Given");
    QTest::newRow("the one that the run's launch recorded") << false << true << QStringLiteral("Recorded");
    QTest::newRow("else machines.txt here") << false << false << QStringLiteral("Here");
}

void TestRunsWindow::machineListOfTheRun()
{
    QFETCH(bool, given);
    QFETCH(bool, recorded);
    QFETCH(QString, title);
    // All three lists name the same machines and differ in their title, so the title in the first
    // row tells which list was read.
    m_tree->write("work/machines.txt", "Here: m01; m02; m03\n");
    QVERIFY(QDir(m_tree->path("")).mkpath(QStringLiteral("elsewhere")));
    m_tree->write("elsewhere/machines.txt", "Recorded: m01; m02; m03\n");
    // Made in every case, so that the last case is a run with a directory but without a
    // machines-file.
    QVERIFY(QDir(m_tree->path("src/runs")).mkpath(QString::fromLatin1(newerRun)));
    // The record holds the path of the list, not its text: one line in the encoding of file names.
    if (recorded)
        m_tree->write("src/runs/" + newerRun + "/machines-file",
                      QFile::encodeName(m_tree->path("elsewhere/machines.txt")) + '\n');
    const auto window = openWindow({}, given ? QByteArray("Given: m01; m02; m03\n") : QByteArray());
    QVERIFY(next_refresh(window.get()));
    auto *grid = window->findChild<QTableView *>(QStringLiteral("slaveGrid"));
    QCOMPARE(grid->model()->index(0, 0).data().toString(), title);
    // The Machines page shows the same list.
    auto *machines = window->findChild<QTreeView *>(QStringLiteral("machineView"));
    QCOMPARE(machines->model()->index(0, 0).data().toString(), title);
}

void TestRunsWindow::activeRunSaysThatItGoesOn()
{
    const auto window = openWindow();
    QVERIFY(next_refresh(window.get()));
    auto *line = window->findChild<QLabel *>(QStringLiteral("runGoesOn"));
    QVERIFY(line->isVisible());
    // arg() replaces both places of %1 with the run's id, and %2 with the directory that holds the
    // scripts.
    QCOMPARE(line->text(),
             QStringLiteral("Run %1 goes on when these windows close. Stop run ends it, as does "
                            "./stop_universal.sh %1 in %2.")
                 .arg(QString::fromLatin1(newerRun), QDir(m_tree->path("src")).absolutePath()));
    auto *runs = window->findChild<QTreeView *>(QStringLiteral("runList"));
    // Row 1 is the older run, which the list gives as ended, so the line has nothing more to say
    // and is hidden.
    runs->setCurrentIndex(runs->model()->index(1, 0));
    QVERIFY(next_refresh(window.get()));
    QVERIFY(!line->isVisible());
}

void TestRunsWindow::reasonColumnTakesTheWidthItNeeds()
{
    const QByteArray reason = "not reached: host key unknown or changed: Host key verification failed.";
    m_tree->write("src/" + newerRun + ".out",
                  statusHeader + "m01\t1\t1\tnot-started\t\t\t" + reason + "\nm02\t1\t1\trunning\t\t3\t\n");
    const auto window = openWindow();
    QVERIFY(next_refresh(window.get()));
    auto *grid = window->findChild<QTableView *>(QStringLiteral("slaveGrid"));
    const QString text = QStringLiteral("not started: ") + QString::fromLatin1(reason);
    QCOMPARE(grid->model()->index(1, 0).data().toString(), text);
    // Strictly wider than the text, because a cell also needs room for its margins.
    QVERIFY2(grid->columnWidth(0) > grid->fontMetrics().horizontalAdvance(text),
             qPrintable(QStringLiteral("%1 px for %2 px of text")
                            .arg(grid->columnWidth(0))
                            .arg(grid->fontMetrics().horizontalAdvance(text))));
    // A reason longer than the window is as wide as the slaves' cells leave it: the tool tip holds it all.
    const QByteArray longReason = reason + QByteArray(" and more").repeated(11);
    m_tree->write("src/" + newerRun + ".out",
                  statusHeader + "m01\t1\t1\tnot-started\t\t\t" + longReason + "\nm02\t1\t1\trunning\t\t3\t\n");
    window->refresh();
    QVERIFY(next_refresh(window.get()));
    const QString longText = QStringLiteral("not started: ") + QString::fromLatin1(longReason);
    // The test makes sense only with a text wider than the whole view, so this is checked before
    // the widths are compared.
    QVERIFY(grid->fontMetrics().horizontalAdvance(longText) > grid->viewport()->width());
    // Both machines have one slave, so the grid has two columns, and the first gets what the
    // second leaves of the view's width.
    QCOMPARE(grid->columnWidth(0), grid->viewport()->width() - grid->columnWidth(1));
    QCOMPARE(grid->model()->index(1, 0).data(Qt::ToolTipRole).toString(), longText);
}

void TestRunsWindow::selectedCellKeepsItsColour()
{
    const auto window = openWindow();
    QVERIFY(next_refresh(window.get()));
    auto *grid = window->findChild<QTableView *>(QStringLiteral("slaveGrid"));
    // m01's first slave, which runs.
    const QModelIndex cell = grid->model()->index(1, 1);
    grid->setFocus();
    grid->setCurrentIndex(cell);
    QVERIFY(grid->selectionModel()->isSelected(cell));
    // visualRect() and the picture both start at the viewport's corner, so the cell's coordinates
    // serve as pixels of the image at a device pixel ratio of 1.
    const QRect rect = grid->visualRect(cell);
    const QImage image = grid->viewport()->grab().toImage();
    const QColor running = state_colour(SlaveState::Running);
    // Inside the frame, the state's colour, not the selection's; the frame is black outside, white inside.
    QCOMPARE(image.pixelColor(rect.left() + 3, rect.top() + 3), running);
    // right() and bottom() are the last pixels inside the rectangle, so the offsets mirror those
    // at the top left.
    QCOMPARE(image.pixelColor(rect.right() - 3, rect.bottom() - 3), running);
    QCOMPARE(image.pixelColor(rect.left(), rect.center().y()), QColor(Qt::black));
    QCOMPARE(image.pixelColor(rect.left() + 1, rect.center().y()), QColor(Qt::white));
    QCOMPARE(image.pixelColor(rect.center().x(), rect.bottom()), QColor(Qt::black));
    // Ties the offsets above to the frame: its two pixels are left and left + 1, and left + 3 lies
    // clear of it. With another width those points would have to move.
    QCOMPARE(SelectionFrameDelegate::frameWidth, 2);
    // A cell not selected has no frame.
    const QRect other = grid->visualRect(grid->model()->index(3, 1));
    QVERIFY(image.pixelColor(other.left(), other.center().y()) != QColor(Qt::black));
}

void TestRunsWindow::endedRunIsNotAskedAgain()
{
    // The runs get directories of record here, because the window decides by changes in them
    // whether to ask again.
    for (const QByteArray &run : { newerRun, olderRun })
        QVERIFY(QDir(m_tree->path("src/runs")).mkpath(QString::fromLatin1(run)));
    m_tree->write("src/runs/" + olderRun + "/settings", "x");
    // Works on a copy of the line. With this replacement both runs are ended, so no run is left
    // whose state could change by itself.
    m_tree->write("src/list.out", listHeader + QByteArray(newerListLine).replace("active", "ended") + olderListLine);
    const auto window = openWindow(olderRun);
    QVERIFY(next_refresh(window.get()));
    QCOMPARE(calls().size(), 2);
    // Every run has ended, and no record changes: neither the list nor the run is asked again.
    for (int refresh = 0; refresh < RunsWindow::refreshesPerListRefresh + 1; ++refresh)
        QVERIFY(next_refresh(window.get(), RunsWindow::refreshIntervalMilliseconds + 10000));
    // The refreshes of the loop did end, as next_refresh() saw, but started no script. The loop
    // has one pass more than a full round, so the list's turn was among them.
    QCOMPARE(calls().size(), 2);
    QVERIFY(label_text(window.get(), "refreshState").startsWith(QLatin1String("Last refreshed at ")));
    // A retry writes the record: the run is asked again.
    m_tree->write("src/runs/" + olderRun + "/retry-all.nul", "old");
    QVERIFY(next_refresh(window.get(), RunsWindow::refreshIntervalMilliseconds + 10000));
    // Just the run is asked, since the list's turn has not come yet.
    QCOMPARE(calls().mid(2), QByteArrayList({ "status_universal.sh --tsv " + olderRun }));
    // On the list's next turn, the list is asked again too: a record changed, and a run has come.
    QVERIFY(QDir(m_tree->path("src/runs")).mkpath(QStringLiteral("20261224-120000")));
    // The first of the two is the call made at the opening. The refresh on which the list's turn
    // falls is not fixed here, so the test polls for the call.
    QTRY_VERIFY_WITH_TIMEOUT(calls().count("status_universal.sh --tsv") == 2, 60000);
    // Once that refresh has ended, F5 asks for both, whatever the records say.
    QVERIFY(next_refresh(window.get(), RunsWindow::refreshIntervalMilliseconds + 10000));
    const auto before = calls().size();
    window->refresh();
    QVERIFY(next_refresh(window.get()));
    QCOMPARE(calls().mid(before),
             QByteArrayList({ "status_universal.sh --tsv", "status_universal.sh --tsv " + olderRun }));
}

void TestRunsWindow::machinesPageShowsEachAnswerAsItComes()
{
    QFile::remove(m_tree->path("src/release"));
    m_tree->write("src/machines.out",
                  machinesHeader
                      + "loaded\tup\t\t4\t3.50\t16777216\t5242880\t2\t3\n"
                        "refusing\tdown\tconnection refused\t\t\t\t\t\t\n");
    m_tree->write("src/machines-late.out", "silent\tsilent\tno answer within CONNECT_TIMEOUT (10 s)\t\t\t\t\t\t\n");
    const auto window = openWindow({}, "Lab: loaded; refusing\nBack room: silent\n");
    QVERIFY(next_refresh(window.get()));
    // The machines are not asked while their page has not been opened.
    QVERIFY(!calls().join('\n').contains("machines_universal.sh"));
    auto *pages = window->findChild<QTabWidget *>();
    auto *view = window->findChild<QTreeView *>(QStringLiteral("machineView"));
    const QAbstractItemModel *model = view->model();
    // The model is a tree of two levels: the groups of the list at the top, their machines below.
    // Numbers count from 0, so (0, 1) is "refusing" and (1, 0) is "silent".
    const auto text = [&](int group, int machine, int column) {
        return model->index(machine, column, model->index(group, 0)).data().toString();
    };
    // Set up before the page is opened, because opening it is what starts the question.
    QSignalSpy asked(window->findChild<MachinesPage *>(), &MachinesPage::asked);
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    pages->setCurrentIndex(1);
    // The refusing machine shows at once, while the silent one is still being asked.
    QTRY_COMPARE_WITH_TIMEOUT(text(0, 1, MachinesModel::AnswersColumn), QStringLiteral("no: connection refused"),
                              30000);
    // The script is still running at this point, so its rows have to be taken as they are printed
    // and not when it ends.
    QCOMPARE(text(1, 0, MachinesModel::AnswersColumn), QStringLiteral("asking"));
    // A load of 3.50 on 4 CPUs is 87.5 %, shown rounded as 88 %.
    QCOMPARE(text(0, 0, MachinesModel::LoadColumn), QStringLiteral("3.50 of 4 CPUs (88 %)"));
    // Both numbers are given in KiB: 5242880 / 1048576 = 5.0 available and 16777216 / 1048576 =
    // 16.0 in all.
    QCOMPARE(text(0, 0, MachinesModel::MemoryColumn), QStringLiteral("5.0 of 16.0 GiB"));
    QCOMPARE(text(0, 0, MachinesModel::UsersColumn), QStringLiteral("2"));
    QCOMPARE(text(0, 0, MachinesModel::SlavesColumn), QStringLiteral("3"));
    // One call covers the machines of both groups, in the order of the list.
    QCOMPARE(lastCallOf("machines_universal.sh"), QByteArray("machines_universal.sh --tsv loaded refusing silent"));
    m_tree->write("src/release", "");
    QVERIFY(asked.wait(30000));
    QCOMPARE(text(1, 0, MachinesModel::AnswersColumn), QStringLiteral("no answer"));
    // F5 on the page asks the machines again, not the runs.
    const auto before = calls().size();
    QTest::keyClick(view, Qt::Key_F5);
    QVERIFY(asked.wait(30000));
    // The first call after the key decides. The release file exists by now, so this second answer
    // comes without a delay.
    QCOMPARE(calls().mid(before).value(0), QByteArray("machines_universal.sh --tsv loaded refusing silent"));
}

// Starts the real program in processes of its own, because the agreement between monitors works
// across processes and a window in this test could not show it. The calls file tells what each
// monitor asked.
void TestRunsWindow::oneMonitorPerExperiment()
{
    QProcess first;
    // Passes the first monitor's output on to the test's own, where it helps to explain a failure.
    first.setProcessChannelMode(QProcess::ForwardedChannels);
    first.start(QStringLiteral(GA_RUNS),
                { QStringLiteral("--runs"), m_tree->path("src/runs"), QString::fromLatin1(newerRun) });
    QVERIFY(first.waitForStarted());
    // The first monitor has to be up before the second one starts, and its question about the run
    // shows that it is.
    QTRY_VERIFY_WITH_TIMEOUT(calls().contains("status_universal.sh --tsv " + newerRun), 60000);

    // A second monitor of the experiment, by another spelling of its runs directory, hands its run over.
    QProcess second;
    second.start(QStringLiteral(GA_RUNS),
                 { QStringLiteral("--runs"), m_tree->path("src/../src/runs"), QString::fromLatin1(olderRun) });
    // The second monitor ends by itself, with status 0 and nothing on standard error: handing over
    // is a success and not a refusal.
    QVERIFY(second.waitForFinished(60000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(second.readAllStandardError(), QByteArray());
    QTRY_VERIFY_WITH_TIMEOUT(calls().contains("status_universal.sh --tsv " + olderRun), 60000);
    // The second process has ended, so the first one is left to show the older run and must not
    // have ended with the handover.
    QCOMPARE(first.state(), QProcess::Running);

    // Another experiment's monitor opens a window of its own.
    ExperimentTree other;
    QVERIFY(QDir(other.path("")).mkpath(QStringLiteral("src/runs")));
    // This script answers with nothing. It just leaves a mark that a monitor of this other
    // experiment has started and asked.
    other.write("src/status_universal.sh", "#!/bin/sh\necho asked >>calls\n");
    QVERIFY(QFile::setPermissions(other.path("src/status_universal.sh"),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    // Declared after its tree, so if a check fails, QProcess ends the program before the tree's
    // object is destroyed.
    QProcess third;
    third.start(QStringLiteral(GA_RUNS), { QStringLiteral("--runs"), other.path("src/runs") });
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(other.path("src/calls")), 60000);
    QCOMPARE(third.state(), QProcess::Running);
    // Both monitors would otherwise go on running. Waiting for each lets it finish before its
    // directory's owner is destroyed.
    for (QProcess *monitor : { &first, &third }) {
        monitor->terminate();
        QVERIFY(monitor->waitForFinished(60000));
    }
}

// Supplies main() with an application object and runs the private slots. The moc file has to be
// included below because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_MAIN(TestRunsWindow)
#include "tst_runswindow.moc"
