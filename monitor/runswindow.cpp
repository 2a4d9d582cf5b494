// SPDX-License-Identifier: GPL-3.0-or-later
#include "runswindow.h"

#include "logview.h"
#include "machinespage.h"
#include "runlistmodel.h"
#include "selectionframedelegate.h"
#include "slavegridmodel.h"
#include "statelegend.h"
#include "statustsv.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QTime>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace {

// Shows the runs of an experiment and the slaves of the chosen one by running shell scripts and
// parsing what they print. A refresh goes through stages: the list of runs if it is due, then the
// status of the chosen run, then endRefresh, which starts the timer for the next turn. Stamps of
// the ended runs' records let a periodic turn skip questions whose answers cannot have changed.
// Buttons start actions on a second runner, and the end of an action forces a full refresh. Much
// of the code depends on m_chosenRun, since answers can arrive after another run was chosen.
constexpr QLatin1String statusScript("status_universal.sh");
constexpr QLatin1String retryScript("retry_universal.sh");
constexpr char activeState[] = "active";
// The reason column is never narrower than this, however many slaves stand beside it.
constexpr int minimumReasonWidth = 160;

// The end of a text of a script, for the message line: its last lines.
QString last_lines(const QByteArray &text)
{
    // Trimming first keeps blank lines at the end from using up the twelve: of 15 lines, the first
    // 3 are dropped.
    QByteArrayList lines = text.trimmed().split('\n');
    constexpr int shownLines = 12;
    if (lines.size() > shownLines)
        lines = lines.mid(lines.size() - shownLines);
    QStringList shown;
    for (const QByteArray &line : std::as_const(lines))
        shown << shown_text(line, 300);
    return shown.join(QLatin1Char('\n'));
}

// What a query said when it failed: its errors.
QString failure_of(const ScriptResult &result)
{
    return result.errors.trimmed().isEmpty() ? QStringLiteral("it said nothing") : last_lines(result.errors);
}

// The order of the tests matters: a state of running or stopped wins over an exit status, and a
// master with neither is only said to have ended.
QString master_text(const RunStatus &status)
{
    if (!status.master)
        return QStringLiteral("Master: none");
    const SlaveEntry &master = *status.master;
    if (master.state == "running")
        return QStringLiteral("Master: running");
    if (master.state == "stopped")
        return QStringLiteral("Master: stopped");
    if (!master.status.isEmpty())
        return QStringLiteral("Master: ended with status %1").arg(shown_text(master.status));
    return QStringLiteral("Master: ended");
}

} // namespace

// The scripts are looked for in the parent of the runs directory: for /x/runs that is /x. The path
// is made absolute first, so a relative argument works as well.
RunsWindow::RunsWindow(const QString &runsDirectory, QString machineList, QByteArray runId, QWidget *parent)
    : QWidget(parent)
    , m_runsDirectory(QDir(runsDirectory).absolutePath())
    , m_scriptDirectory(QFileInfo(m_runsDirectory).absolutePath())
    , m_givenMachineList(std::move(machineList))
    , m_chosenRun(std::move(runId))
    , m_pages(new QTabWidget)
    , m_runList(new QTreeView)
    , m_runListModel(new RunListModel(this))
    , m_master(new QLabel)
    , m_runSummary(new QLabel)
    , m_grid(new QTableView)
    , m_model(new SlaveGridModel(this))
    , m_machine(new QLabel)
    , m_stopRun(new QPushButton(QStringLiteral("&Stop run")))
    , m_retryFailed(new QPushButton(QStringLiteral("&Retry failed machines")))
    , m_retryFailedSlaves(new QPushButton(QStringLiteral("Retry failed s&laves")))
    , m_collect(new QPushButton(QStringLiteral("&Collect logs")))
    , m_retryMachine(new QPushButton(QStringLiteral("Retry &machine")))
    , m_stopMachine(new QPushButton(QStringLiteral("Stop mac&hine")))
    , m_goesOn(new QLabel)
    , m_refreshState(new QLabel)
    , m_message(new QLabel)
    , m_nextRefresh(new QTimer(this))
{
    // Two runners let a refresh and an action be under way together. They also differ in what is
    // asked of them on destruction: a query may be ended, while an action such as a stop or retry
    // is to be waited for.
    m_refresher = new ScriptRunner(m_scriptDirectory, ScriptRunner::OnDestruction::End, this);
    m_actions = new ScriptRunner(m_scriptDirectory, ScriptRunner::OnDestruction::WaitForIt, this);
    m_machinesPage = new MachinesPage(m_scriptDirectory, this);
    setWindowTitle(QStringLiteral("Runs in %1").arg(m_runsDirectory));

    m_runList->setObjectName(QStringLiteral("runList"));
    m_runList->setAccessibleName(QStringLiteral("Runs"));
    // The model is set before selectionModel() is connected, because setModel gives the view a new
    // selection model. The same holds for the grid.
    m_runList->setModel(m_runListModel);
    m_runList->setRootIsDecorated(false);
    m_runList->setUniformRowHeights(true);
    m_runList->setAllColumnsShowFocus(true);
    m_runList->setSelectionMode(QAbstractItemView::SingleSelection);
    m_runList->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_runList->header()->setStretchLastSection(false);
    connect(m_runList->selectionModel(), &QItemSelectionModel::currentChanged, this, &RunsWindow::chosenInList);

    m_master->setObjectName(QStringLiteral("masterState"));
    m_runSummary->setObjectName(QStringLiteral("runSummary"));
    m_grid->setObjectName(QStringLiteral("slaveGrid"));
    m_grid->setModel(m_model);
    // Cells keep their state's colour when selected: the selection is a frame.
    m_grid->setItemDelegate(new SelectionFrameDelegate(m_grid));
    m_grid->setSelectionMode(QAbstractItemView::SingleSelection);
    m_grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_grid->setWordWrap(false);
    // layOutGrid makes cells as narrow as 16 pixels; a larger minimum here would hold them wider.
    m_grid->horizontalHeader()->setMinimumSectionSize(12);
    m_grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_grid->verticalHeader()->setDefaultSectionSize(20);
    m_grid->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_grid->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    connect(m_grid, &QTableView::activated, this, &RunsWindow::openLog);
    connect(m_grid->selectionModel(), &QItemSelectionModel::currentChanged, this, &RunsWindow::updateButtons);
    connect(m_model, &SlaveGridModel::shapeChanged, this, &RunsWindow::layOutGrid);
    // Column 0 holds the reasons. A change there is only noted, and showRunStatus fits the column
    // once per answer instead of once per changed row. The buttons depend on the machine of the
    // current row, so they follow a change in that row.
    connect(m_model, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex &topLeft) {
        m_reasonsChanged = m_reasonsChanged || topLeft.column() == 0;
        if (topLeft.row() == m_grid->currentIndex().row())
            updateButtons();
    });

    m_machine->setObjectName(QStringLiteral("selectedMachine"));
    m_stopRun->setObjectName(QStringLiteral("stopRun"));
    m_retryFailed->setObjectName(QStringLiteral("retryFailed"));
    m_retryFailed->setToolTip(QStringLiteral("Starts the slaves on every machine of the run that did not get them"));
    m_retryFailedSlaves->setObjectName(QStringLiteral("retryFailedSlaves"));
    m_retryFailedSlaves->setToolTip(
        QStringLiteral("Also starts again the slaves that exited with a status other than 0 or were killed"));
    m_collect->setObjectName(QStringLiteral("collectLogs"));
    m_retryMachine->setObjectName(QStringLiteral("retryMachine"));
    m_stopMachine->setObjectName(QStringLiteral("stopMachine"));
    m_goesOn->setObjectName(QStringLiteral("runGoesOn"));
    m_goesOn->setTextFormat(Qt::PlainText);
    m_goesOn->setWordWrap(true);
    m_goesOn->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_refreshState->setObjectName(QStringLiteral("refreshState"));
    m_message->setObjectName(QStringLiteral("message"));
    m_message->setWordWrap(true);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_message->setTextFormat(Qt::PlainText);
    m_message->setAccessibleName(QStringLiteral("Message"));
    m_refreshState->setAccessibleName(QStringLiteral("Refresh"));

    connect(m_stopRun, &QPushButton::clicked, this, [this] { confirmStop({}); });
    connect(m_retryFailed, &QPushButton::clicked, this,
            [this] { runAction(retryScript, {}, {}, QStringLiteral("Retrying the failed machines")); });
    connect(m_retryFailedSlaves, &QPushButton::clicked, this, [this] {
        runAction(retryScript, { QStringLiteral("--ended") }, {},
                  QStringLiteral("Retrying the failed machines and slaves"));
    });
    connect(m_collect, &QPushButton::clicked, this, [this] {
        runAction(QStringLiteral("collect_universal.sh"), {}, {}, QStringLiteral("Collecting the logs"));
    });
    connect(m_retryMachine, &QPushButton::clicked, this, &RunsWindow::retryMachine);
    connect(m_stopMachine, &QPushButton::clicked, this, [this] {
        const QByteArray machine = currentMachine();
        if (!machine.isEmpty())
            confirmStop(machine);
    });
    connect(m_refresher, &ScriptRunner::finished, this, &RunsWindow::refreshFinished);
    connect(m_actions, &ScriptRunner::finished, this, &RunsWindow::actionDone);
    // A single shot that endRefresh starts again: the interval counts from the end of a refresh,
    // so a slow script does not let turns pile up.
    m_nextRefresh->setSingleShot(true);
    connect(m_nextRefresh, &QTimer::timeout, this, &RunsWindow::refreshPeriodically);
    auto *refreshNow = new QShortcut(QKeySequence::Refresh, this);
    // The refresh key acts on the page in front: the machines page asks its own question, the
    // other one refreshes the runs.
    connect(refreshNow, &QShortcut::activated, this, [this] {
        if (m_pages->currentWidget() == m_machinesPage)
            m_machinesPage->ask();
        else
            refresh();
    });

    auto *runPane = new QWidget;
    auto *runLayout = new QVBoxLayout(runPane);
    runLayout->setContentsMargins(0, 0, 0, 0);
    runLayout->addWidget(m_master);
    runLayout->addWidget(m_runSummary);
    runLayout->addWidget(m_grid, 1);
    runLayout->addWidget(new StateLegend(runPane));
    auto *runButtons = new QHBoxLayout;
    runButtons->addWidget(m_stopRun);
    runButtons->addWidget(m_retryFailed);
    runButtons->addWidget(m_retryFailedSlaves);
    runButtons->addWidget(m_collect);
    runButtons->addStretch(1);
    runButtons->addWidget(m_machine);
    runButtons->addWidget(m_retryMachine);
    runButtons->addWidget(m_stopMachine);
    runLayout->addLayout(runButtons);
    runLayout->addWidget(m_goesOn);

    auto *splitter = new QSplitter(Qt::Vertical);
    splitter->addWidget(m_runList);
    splitter->addWidget(runPane);
    splitter->setStretchFactor(1, 3);
    splitter->setSizes({ 140, 560 });
    m_pages->addTab(splitter, QStringLiteral("R&uns"));
    m_pages->addTab(m_machinesPage, QStringLiteral("Mach&ines"));
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_pages, 1);
    layout->addWidget(m_message);
    layout->addWidget(m_refreshState);
    setTabOrder(m_runList, m_grid);
    resize(1040, 760);

    // Done before the first refresh, so that the machine groups are loaded when the first status
    // reaches the grid. With no run chosen yet, showRunList calls it again for the run it picks.
    useMachineListOf(m_chosenRun);
    updateButtons();
    updateRunLines();
    // Without the status script the timer is not started, so the window does not go on failing at
    // every turn.
    if (!QFileInfo(QDir(m_scriptDirectory).filePath(statusScript)).isExecutable()) {
        showMessage(QStringLiteral("%1 holds no %2: give the runs/ directory of an experiment's scripts (--runs DIR)")
                        .arg(m_scriptDirectory, statusScript),
                    true);
        return;
    }
    // A delay of zero runs the first refresh from the event loop, after the constructor has
    // returned and its caller could connect to the signals.
    m_nextRefresh->start(0);
}

// decodeName undoes the encodeName that record_stamp applies to the path, so the id stays the name
// the file system uses.
QString RunsWindow::runDirectory(const QByteArray &runId) const
{
    return QDir(m_runsDirectory).filePath(QFile::decodeName(runId));
}

// Asks for the list and the chosen run even when the stamps say that nothing changed.
void RunsWindow::refresh()
{
    startRefresh(true, true);
}

// A request that came while a refresh ran becomes a full, forced one here. Otherwise the counter
// goes up each turn until it reaches refreshesPerListRefresh, and startRefresh sets it back to 0.
// With no run chosen the list is asked for every time, as there is nothing else to ask.
void RunsWindow::refreshPeriodically()
{
    if (m_refreshAgain) {
        refresh();
        return;
    }
    // The list asks the machines of every active run: the chosen run alone is asked at every turn.
    startRefresh(m_chosenRun.isEmpty() || ++m_refreshesWithoutList >= refreshesPerListRefresh, false);
}

// True only when no run may still be active and the directories are exactly the ended runs, each
// with its old stamp. Equal numbers alone do not prove that: with a and b known, and b replaced by
// c, both counts are 2, but the loop finds b missing.
bool RunsWindow::listIsCurrent() const
{
    if (m_listHasActiveRuns)
        return false;
    const QSet<QByteArray> directories = run_directories(m_runsDirectory);
    if (directories.size() != m_endedRuns.size())
        return false;
    for (auto ended = m_endedRuns.cbegin(); ended != m_endedRuns.cend(); ++ended) {
        if (!directories.contains(ended.key()) || !(record_stamp(runDirectory(ended.key())) == ended.value()))
            return false;
    }
    return true;
}

void RunsWindow::startRefresh(bool withList, bool force)
{
    // One query runs at a time. The request is remembered, and endRefresh then starts the next
    // turn without delay.
    if (m_refresher->isBusy()) {
        m_refreshAgain = true;
        return;
    }
    m_nextRefresh->stop();
    m_refreshAgain = false;
    m_refreshProblem.clear();
    // The counter goes back to 0 even when the stamps show that the list is current, since that
    // check did the work of asking. In that case control falls through to askForRun; otherwise
    // refreshFinished takes it there once the list has arrived.
    if (withList) {
        m_refreshesWithoutList = 0;
        if (force || !listIsCurrent()) {
            // Taken before the script reads the records: a record written meanwhile is read again next time.
            m_endedRuns.clear();
            // Every directory is stamped here, whatever its run's state. showRunList then keeps
            // only the stamps of runs that the list reports as ended.
            for (const QByteArray &run : run_directories(m_runsDirectory))
                m_endedRuns.insert(run, record_stamp(runDirectory(run)));
            m_stage = Stage::List;
            m_refreshState->setText(withLastRefresh(QStringLiteral("Refreshing…")));
            m_refresher->run(statusScript, { QStringLiteral("--tsv") });
            return;
        }
    }
    askForRun(force);
}

void RunsWindow::askForRun(bool force)
{
    const QByteArray run = m_chosenRun;
    // An ended run whose record is as it was when its answer was shown has nothing new to say.
    const bool current = !run.isEmpty() && run == m_shownEndedRun && m_endedRuns.contains(run)
        && record_stamp(runDirectory(run)) == m_shownEndedStamp;
    // With nothing to ask, the refresh still has to go through endRefresh, or the timer would not
    // be started again.
    if (run.isEmpty() || (current && !force)) {
        endRefresh();
        return;
    }
    // Forgotten until a complete answer comes, so that a failed query is repeated next turn. The
    // stamp is taken before the script starts: a record written meanwhile then differs from it. A
    // run not known to have ended gets an invalid stamp, which keeps showRunStatus from marking it
    // as finished.
    m_shownEndedRun.clear();
    m_shownEndedStamp = m_endedRuns.contains(run) ? record_stamp(runDirectory(run)) : RecordStamp();
    m_stage = Stage::Run;
    m_refreshState->setText(withLastRefresh(QStringLiteral("Refreshing…")));
    // The run id must stay the second argument: showRunStatus reads it back from there to see
    // which run the answer is about.
    m_refresher->run(statusScript, { QStringLiteral("--tsv"), QString::fromUtf8(run) });
}

void RunsWindow::refreshFinished(const ScriptResult &result)
{
    // A list without problems leads on to the chosen run, forced, so its status is asked even if
    // its record is unchanged. After a failed list the run is not asked, and the refresh ends with
    // the problem.
    if (m_stage == Stage::List) {
        showRunList(result);
        if (!m_chosenRun.isEmpty() && m_refreshProblem.isEmpty()) {
            askForRun(true);
            return;
        }
    } else if (m_stage == Stage::Run) {
        showRunStatus(result);
    }
    endRefresh();
}

// The time is that of the last refresh without a problem, so during a query or after a failure it
// tells how old the shown data may be.
QString RunsWindow::withLastRefresh(const QString &state) const
{
    return m_lastRefresh.isEmpty() ? state : QStringLiteral("%1 (last refreshed at %2)").arg(state, m_lastRefresh);
}

void RunsWindow::endRefresh()
{
    // Every refresh that was started ends here, whether it asked two questions, one or none. The
    // stage, the label and the timer are settled before refreshed() is emitted. A problem leaves
    // m_lastRefresh as it was and goes to the message line.
    m_stage = Stage::Idle;
    if (m_refreshProblem.isEmpty()) {
        m_lastRefresh = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
        m_refreshState->setText(QStringLiteral("Last refreshed at %1").arg(m_lastRefresh));
    } else {
        m_refreshState->setText(withLastRefresh(QStringLiteral("Refresh failed")));
        showMessage(m_refreshProblem, true);
    }
    // A refresh asked for while this one ran (a button's, F5) follows at once, with the list.
    m_nextRefresh->start(m_refreshAgain ? 0 : refreshIntervalMilliseconds);
    emit refreshed();
}

void RunsWindow::showRunList(const ScriptResult &result)
{
    // Takes the stamps out and leaves m_endedRuns empty. Together with the flag set on the next
    // line, a failed list is then not taken for current, and the next periodic turn that is due
    // for a list asks again.
    const QHash<QByteArray, RecordStamp> stampsBefore = std::exchange(m_endedRuns, {});
    m_listHasActiveRuns = true;
    if (result.exitCode != 0) {
        m_refreshProblem = QStringLiteral("The list of runs failed (%1 --tsv, exit status %2): %3")
                               .arg(statusScript)
                               .arg(result.exitCode)
                               .arg(failure_of(result));
        return;
    }
    RunList list = parse_run_list(result.output);
    if (!list.problems.isEmpty())
        m_refreshProblem = QStringLiteral("The list of runs holds lines that cannot be read: %1")
                               .arg(list.problems.join(QLatin1String("; ")));
    // Lines that could not be read may describe an active run, so the list counts as having one
    // and will be asked for again.
    m_listHasActiveRuns = !list.problems.isEmpty();
    for (const RunEntry &run : list.runs) {
        // A run whose directory appeared after the stamps were taken has no stamp to compare with
        // later. It is treated like an active one until the next list, which finds it stamped.
        if (run.state == activeState || !stampsBefore.contains(run.id))
            m_listHasActiveRuns = true;
        else
            m_endedRuns.insert(run.id, stampsBefore.value(run.id));
    }
    // The model keeps its runs newest first, so the front one is the newest. Its id is copied
    // before the list is moved into the model below.
    if (m_chosenRun.isEmpty() && !list.runs.empty()) {
        m_chosenRun = list.runs.front().id;
        useMachineListOf(m_chosenRun);
    }
    m_runListModel->setRuns(std::move(list.runs));
    const int chosenRow = m_runListModel->rowOf(m_chosenRun);
    // Brings the highlight back to the chosen run after a model reset or a first choice. This
    // triggers chosenInList, but chooseRun returns at once because the id is already m_chosenRun.
    if (chosenRow >= 0 && m_runList->currentIndex().row() != chosenRow) {
        m_runList->selectionModel()->setCurrentIndex(m_runListModel->index(chosenRow, 0),
                                                     QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    updateRunLines();
    updateButtons();
}

void RunsWindow::showRunStatus(const ScriptResult &result)
{
    // The answer about a run that was chosen before the one chosen now.
    if (result.arguments.value(1) != QString::fromUtf8(m_chosenRun))
        return;
    // 1: some machine could not be asked; its slaves are then shown as unknown, with the reason.
    if (result.exitCode != 0 && result.exitCode != 1) {
        m_refreshProblem = QStringLiteral("The status of run %1 failed (exit status %2): %3")
                               .arg(shown_text(m_chosenRun))
                               .arg(result.exitCode)
                               .arg(failure_of(result));
        return;
    }
    const RunStatus status = parse_run_status(result.output);
    if (!status.problems.isEmpty()) {
        m_refreshProblem = QStringLiteral("The status of run %1 holds lines that cannot be read: %2")
                               .arg(shown_text(m_chosenRun), status.problems.join(QLatin1String("; ")));
    } else if (result.exitCode == 0 && m_shownEndedStamp.isValid()) {
        // Reached only with exit status 0, no unreadable lines and a valid stamp, which means an
        // ended run. An answer with status 1 is not marked, so the machines that could not be
        // asked are tried again on later turns.
        m_shownEndedRun = m_chosenRun;
    }
    m_model->setRun(m_machineList, status);
    // The flag was set by the dataChanged signals that setRun may have caused. Reading and
    // clearing it in one step makes one fit serve the whole answer.
    if (std::exchange(m_reasonsChanged, false))
        fitReasonColumn();
    m_grid->setAccessibleName(QStringLiteral("Slaves of run %1").arg(shown_text(m_chosenRun)));
    m_master->setText(master_text(status));
    m_runSummary->setText(
        QStringLiteral("Run %1: %2%3")
            .arg(shown_text(m_chosenRun), numbers_text(m_model->numbers()),
                 result.exitCode == 1 ? QStringLiteral("; some machines could not be asked") : QString()));
}

void RunsWindow::layOutGrid()
{
    // A group's title runs over its row.
    m_grid->clearSpans();
    const int columns = m_model->columnCount();
    for (int row = 0; row < m_model->rowCount(); ++row) {
        // A row without a machine is a group's title. With one column there is nothing to span.
        if (m_model->machineAt(row).isEmpty() && columns > 1)
            m_grid->setSpan(row, 0, 1, columns);
    }
    // Cells shrink as slaves grow in number, down to a size that still holds the letter.
    const int cellWidth = std::clamp(640 / std::max(1, m_model->slaveColumns()), 16, 28);
    // 20 slave columns give 640 / 20 = 32, held to 28 pixels; 32 give 20; 80 give 8, raised to 16.
    // The width is set before fitReasonColumn, which reads it to work out the room left.
    m_grid->horizontalHeader()->setDefaultSectionSize(cellWidth);
    fitReasonColumn();
}

// Sets column 0 from its header, its texts and the room beside the cells. Measured widths are kept
// by text in m_textWidths, which is emptied once it exceeds four times the row count plus 64, for
// example 104 entries with 10 rows, so changing reasons cannot make it grow without end.
void RunsWindow::fitReasonColumn()
{
    if (m_model->columnCount() == 0)
        return;
    // As wide as its longest text, up to the width that the grid leaves beside the slaves' cells, and never
    // narrower than a short text; the tool tip holds a text cut there.
    const QFontMetrics metrics = m_grid->fontMetrics();
    // A text needs more than its own width, or it would be cut off: with a style margin of 2 this
    // adds 2 * (2 + 1) + 8 = 14 pixels.
    const int margin = 2 * (m_grid->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, m_grid) + 1) + 8;
    const QString header = m_model->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString();
    int needed = m_grid->horizontalHeader()->fontMetrics().horizontalAdvance(header) + margin;
    // A text's width is measured once: most machines' texts stay the same from one answer to the next.
    if (m_textWidths.size() > 4 * m_model->rowCount() + 64)
        m_textWidths.clear();
    for (int row = 0; row < m_model->rowCount(); ++row) {
        // A title spans the whole row, so its length must not widen this column.
        if (m_model->machineAt(row).isEmpty())
            continue;
        const QString text = m_model->index(row, 0).data().toString();
        auto width = m_textWidths.constFind(text);
        if (width == m_textWidths.cend())
            width = m_textWidths.insert(text, metrics.horizontalAdvance(text));
        needed = std::max(needed, *width + margin);
    }
    const int cells = m_model->slaveColumns() * m_grid->horizontalHeader()->defaultSectionSize();
    // With a 1000 pixel viewport and 30 slave columns of 21 pixels, 370 are left: a needed width
    // of 420 becomes 370. With 60 columns of 16 only 40 are left, so the limit is 160 and the grid
    // scrolls. A needed width of 90 stays 90 in both cases.
    const int width = std::min(needed, std::max(minimumReasonWidth, m_grid->viewport()->width() - cells));
    if (m_grid->horizontalHeader()->sectionSize(0) != width)
        m_grid->horizontalHeader()->resizeSection(0, width);
}

// The room beside the cells depends on the viewport, so the reason column is fitted again after
// each change of size.
void RunsWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    fitReasonColumn();
}

void RunsWindow::useMachineListOf(const QByteArray &runId)
{
    const MachineListChoice choice
        = machine_list_of_run(m_givenMachineList, runId.isEmpty() ? QString() : runDirectory(runId));
    m_machineListNote = choice.note;
    // An empty note leaves the message line alone, so what an action said there is not wiped.
    if (!m_machineListNote.isEmpty())
        showMessage(m_machineListNote, false);
    // The file is not read again while the path stays the same, so edits to it are not picked up
    // by choosing another run with the same list. A list that came out empty is tried again.
    if (choice.path == m_machineListPath && !m_machineList.empty())
        return;
    m_machineListPath = choice.path;
    m_machineList = read_machine_groups_file(choice.path);
    m_machinesPage->setMachineList(m_machineList);
}

void RunsWindow::chosenInList()
{
    // With no current row this is row -1, and the choice stays as it was.
    const RunEntry *run = m_runListModel->runAt(m_runList->currentIndex().row());
    if (run != nullptr)
        chooseRun(run->id);
}

void RunsWindow::chooseRun(const QByteArray &runId)
{
    // Needed because showRunList selects the chosen row itself: without this return, each such
    // selection would clear the grid and start another refresh.
    if (runId == m_chosenRun)
        return;
    // Set before everything else, as the calls below read it. From here on, an answer about the
    // earlier run is dropped by showRunStatus. The grid is cleared so that the old run's slaves do
    // not stand under the new run's name.
    m_chosenRun = runId;
    useMachineListOf(runId);
    m_model->clear();
    m_master->clear();
    m_runSummary->setText(QStringLiteral("Run %1: asking its machines…").arg(shown_text(runId)));
    updateButtons();
    updateRunLines();
    refresh();
}

void RunsWindow::showRun(const QByteArray &runId)
{
    m_pages->setCurrentIndex(0);
    // A run in the list is chosen by moving the current row, which leads through chosenInList to
    // chooseRun and keeps the highlight in step. A run that the list does not hold yet, such as
    // one just launched, is chosen directly; showRunList highlights it once it is listed.
    if (!runId.isEmpty()) {
        const int row = m_runListModel->rowOf(runId);
        if (row >= 0)
            m_runList->setCurrentIndex(m_runListModel->index(row, 0));
        else
            chooseRun(runId);
    }
    if (isMinimized())
        showNormal();
    show();
    raise();
    activateWindow();
    // Where the desktop keeps another window in front, the window asks for attention instead, until it is
    // active.
    QApplication::alert(this);
}

void RunsWindow::updateRunLines()
{
    // A run that is not listed gives row -1 and then nullptr, so the line stays hidden until the
    // list says that the run is active.
    const RunEntry *run = m_runListModel->runAt(m_runListModel->rowOf(m_chosenRun));
    const bool active = run != nullptr && run->state == activeState;
    m_goesOn->setVisible(active);
    if (active) {
        m_goesOn->setText(QStringLiteral("Run %1 goes on when these windows close. Stop run ends it, as does "
                                         "./stop_universal.sh %1 in %2.")
                              .arg(shown_text(m_chosenRun), m_scriptDirectory));
    }
}

QByteArray RunsWindow::currentMachine() const
{
    // Empty on a group's title row as well; callers take an empty name to mean that no machine is
    // selected.
    return m_model->machineAt(m_grid->currentIndex().row());
}

void RunsWindow::updateButtons()
{
    // Actions run one at a time, so all these buttons are off while one is under way. This has to
    // be called whenever the run, the current row or the state of m_actions changes.
    const bool free = !m_chosenRun.isEmpty() && !m_actions->isBusy();
    m_stopRun->setEnabled(free);
    m_retryFailed->setEnabled(free);
    m_retryFailedSlaves->setEnabled(free);
    m_collect->setEnabled(free);
    const QByteArray machine = currentMachine();
    m_retryMachine->setEnabled(free && !machine.isEmpty());
    m_stopMachine->setEnabled(free && !machine.isEmpty());
    m_machine->setText(machine.isEmpty() ? QStringLiteral("No machine selected")
                                         : QStringLiteral("Machine %1:").arg(shown_text(machine, 40)));
    // The tool tip follows the same test as retryMachine; change the two together, or the button
    // will do something other than it says.
    if (machine.isEmpty())
        m_retryMachine->setToolTip(QString());
    else if (m_model->machineStarted(m_grid->currentIndex().row()))
        m_retryMachine->setToolTip(
            QStringLiteral("Starts again the slaves of %1 that failed").arg(shown_text(machine, 40)));
    else
        m_retryMachine->setToolTip(
            QStringLiteral("Starts the slaves of %1, which did not get them").arg(shown_text(machine, 40)));
}

void RunsWindow::retryMachine()
{
    const QByteArray machine = currentMachine();
    if (machine.isEmpty())
        return;
    // A machine that started has only its failed slaves to start again; one that did not, all of them.
    if (m_model->machineStarted(m_grid->currentIndex().row()))
        runAction(retryScript, { QStringLiteral("--ended") }, machine,
                  QStringLiteral("Retrying the failed slaves of %1").arg(shown_text(machine)));
    else
        runAction(retryScript, {}, machine, QStringLiteral("Retrying %1").arg(shown_text(machine)));
}

// An empty machine name means the whole run, here and in the arguments that runAction builds.
void RunsWindow::confirmStop(const QByteArray &machine)
{
    const QString what = machine.isEmpty()
        ? QStringLiteral("every slave and the master of run %1").arg(shown_text(m_chosenRun))
        : QStringLiteral("the slaves of run %1 on %2").arg(shown_text(m_chosenRun), shown_text(machine));
    auto *question
        = new QMessageBox(QMessageBox::Question, QStringLiteral("Stop"), QStringLiteral("Stop %1?").arg(what),
                          QMessageBox::Yes | QMessageBox::Cancel, this);
    question->setObjectName(QStringLiteral("confirmStop"));
    question->setDefaultButton(QMessageBox::Cancel);
    question->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns at once and the answer comes later, so the run and machine are kept as they
    // were when asked. If another run has been chosen by then, nothing is stopped: runAction would
    // act on the new one.
    const QByteArray run = m_chosenRun;
    connect(question, &QMessageBox::finished, this, [this, machine, run](int answer) {
        if (answer != QMessageBox::Yes || run != m_chosenRun)
            return;
        runAction(QStringLiteral("stop_universal.sh"), {}, machine,
                  machine.isEmpty() ? QStringLiteral("Stopping the run")
                                    : QStringLiteral("Stopping %1").arg(shown_text(machine)));
    });
    // Does not block, so refreshes go on while the question is open. The box deletes itself when
    // closed.
    question->open();
}

// Arguments go in the order options, run, machine, as in retry_universal.sh --ended RUN MACHINE;
// without a machine the script gets the run alone. False means that another action is under way
// and this one was not started, so callers must not count on actionDone for it.
bool RunsWindow::runAction(const QString &script, const QStringList &options, const QByteArray &machine,
                           const QString &doing)
{
    QStringList arguments = options;
    arguments << QString::fromUtf8(m_chosenRun);
    if (!machine.isEmpty())
        arguments << QString::fromUtf8(machine);
    if (!m_actions->run(script, arguments)) {
        showMessage(QStringLiteral("Wait for the script under way to end."), true);
        return false;
    }
    showMessage(QStringLiteral("%1…").arg(doing), false);
    updateButtons();
    return true;
}

void RunsWindow::actionDone(const ScriptResult &result)
{
    // The errors come after the output, so they are what remains when the text is cut to its last
    // twelve lines.
    const QString said = last_lines(result.output + result.errors);
    const bool failed = result.exitCode != 0;
    QString text = QStringLiteral("%1 %2: ").arg(result.script, result.arguments.join(QLatin1Char(' ')));
    text += failed ? QStringLiteral("exit status %1\n%2").arg(result.exitCode).arg(said) : said;
    showMessage(text, failed);
    updateButtons();
    // A name here means that the action just ended was the collecting that openLog started, since
    // only one action runs at a time. It is cleared so that the next action does not open the log
    // again. The exit status is not asked: showLog checks for the file itself.
    if (!m_logMachine.isEmpty()) {
        const QByteArray machine = m_logMachine;
        m_logMachine.clear();
        showLog(m_logRun, machine, m_logSlave);
    }
    // The action may have changed the run, so the list and the status are asked for again even if
    // the stamps look the same.
    refresh();
    emit actionFinished();
}

void RunsWindow::openLog(const QModelIndex &index)
{
    const int slave = m_model->slaveAt(index);
    const QByteArray machine = m_model->machineAt(index.row());
    // Slave 0 stands for a cell that is no slave's, such as a reason.
    if (slave == 0 || machine.isEmpty())
        return;
    if (m_model->stateAt(index) == SlaveState::NotStarted) {
        showMessage(
            QStringLiteral("Slave %1 on %2 was not started: it has no log.").arg(slave).arg(shown_text(machine)),
            false);
        return;
    }
    // The log lives on its machine: collect_universal.sh copies it here first (or says that it is here).
    if (runAction(QStringLiteral("collect_universal.sh"), {}, machine,
                  QStringLiteral("Collecting the logs of %1").arg(shown_text(machine)))) {
        // Stored only when the script was started, for actionDone to use. The run is stored too,
        // because another one may be chosen before the logs are here.
        m_logRun = m_chosenRun;
        m_logMachine = machine;
        m_logSlave = slave;
    }
}

void RunsWindow::showLog(const QByteArray &run, const QByteArray &machine, int slave)
{
    // For run r1, machine m1 and slave 3 the path is r1/machines/m1/logs/slave-3.log in the runs
    // directory, where this expects the collected logs to be.
    const QString path = QDir(m_runsDirectory)
                             .filePath(QStringLiteral("%1/machines/%2/logs/slave-%3.log")
                                           .arg(QString::fromUtf8(run), QString::fromUtf8(machine))
                                           .arg(slave));
    // Collecting may have failed or found no such log. This message then replaces the script's own
    // in the message line.
    if (!QFileInfo::exists(path)) {
        showMessage(QStringLiteral("No log of slave %1 on %2 has been copied here (%3).")
                        .arg(slave)
                        .arg(shown_text(machine), path),
                    true);
        return;
    }
    // The window is the parent, so a view still open is destroyed along with it.
    auto *view = new LogView(
        QStringLiteral("Slave %1 on %2, run %3").arg(slave).arg(shown_text(machine), shown_text(run)), path, this);
    view->setObjectName(QStringLiteral("logView"));
    view->show();
}

void RunsWindow::showMessage(const QString &text, bool isError)
{
    // There is one message line, so each message replaces the one before. The empty style sheet
    // takes the red of an earlier error away.
    m_message->setText(text);
    m_message->setStyleSheet(isError ? QStringLiteral("color: #b00020;") : QString());
}
