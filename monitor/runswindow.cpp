// SPDX-License-Identifier: GPL-3.0-or-later
#include "runswindow.h"

#include "logview.h"
#include "slavegridmodel.h"
#include "statelegend.h"
#include "statustsv.h"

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
#include <QTableView>
#include <QTime>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace {

constexpr QLatin1String statusScript("status_universal.sh");

// The end of a text of a script, for the message line: its last lines.
QString last_lines(const QByteArray &text)
{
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

QString master_text(const RunStatus &status)
{
    if (!status.master)
        return QStringLiteral("Master: none");
    const SlaveEntry &master = *status.master;
    if (master.state == "running")
        return QStringLiteral("Master: running");
    if (!master.status.isEmpty())
        return QStringLiteral("Master: ended with status %1").arg(shown_text(master.status));
    return QStringLiteral("Master: ended");
}

} // namespace

RunsWindow::RunsWindow(const QString &runsDirectory, std::vector<MachineGroup> machineList, QByteArray runId,
                       QWidget *parent)
    : QWidget(parent)
    , m_runsDirectory(QDir(runsDirectory).absolutePath())
    , m_machineList(std::move(machineList))
    , m_chosenRun(std::move(runId))
    , m_runList(new QTreeWidget)
    , m_master(new QLabel)
    , m_runSummary(new QLabel)
    , m_grid(new QTableView)
    , m_model(new SlaveGridModel(this))
    , m_machine(new QLabel)
    , m_stopRun(new QPushButton(QStringLiteral("&Stop run")))
    , m_retryFailed(new QPushButton(QStringLiteral("&Retry failed machines")))
    , m_collect(new QPushButton(QStringLiteral("&Collect logs")))
    , m_retryMachine(new QPushButton(QStringLiteral("Retry &machine")))
    , m_stopMachine(new QPushButton(QStringLiteral("Stop mac&hine")))
    , m_refreshState(new QLabel)
    , m_message(new QLabel)
    , m_nextRefresh(new QTimer(this))
{
    const QString scriptDirectory = QFileInfo(m_runsDirectory).absolutePath();
    m_refresher = new ScriptRunner(scriptDirectory, ScriptRunner::OnDestruction::End, this);
    m_actions = new ScriptRunner(scriptDirectory, ScriptRunner::OnDestruction::WaitForIt, this);
    setWindowTitle(QStringLiteral("Runs in %1").arg(m_runsDirectory));

    m_runList->setObjectName(QStringLiteral("runList"));
    m_runList->setAccessibleName(QStringLiteral("Runs"));
    m_runList->setRootIsDecorated(false);
    m_runList->setUniformRowHeights(true);
    m_runList->setHeaderLabels({ QStringLiteral("Run"), QStringLiteral("Started"), QStringLiteral("Machines"),
                                 QStringLiteral("Running"), QStringLiteral("Master"), QStringLiteral("State") });
    connect(m_runList, &QTreeWidget::currentItemChanged, this, &RunsWindow::chooseRun);

    m_master->setObjectName(QStringLiteral("masterState"));
    m_runSummary->setObjectName(QStringLiteral("runSummary"));
    m_grid->setObjectName(QStringLiteral("slaveGrid"));
    m_grid->setModel(m_model);
    m_grid->setSelectionMode(QAbstractItemView::SingleSelection);
    m_grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_grid->setWordWrap(false);
    m_grid->horizontalHeader()->setMinimumSectionSize(12);
    m_grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_grid->verticalHeader()->setDefaultSectionSize(20);
    m_grid->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_grid->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    connect(m_grid, &QTableView::activated, this, &RunsWindow::openLog);
    connect(m_grid->selectionModel(), &QItemSelectionModel::currentChanged, this, &RunsWindow::updateButtons);
    connect(m_model, &QAbstractItemModel::modelReset, this, &RunsWindow::updateButtons);

    m_machine->setObjectName(QStringLiteral("selectedMachine"));
    m_stopRun->setObjectName(QStringLiteral("stopRun"));
    m_retryFailed->setObjectName(QStringLiteral("retryFailed"));
    m_collect->setObjectName(QStringLiteral("collectLogs"));
    m_retryMachine->setObjectName(QStringLiteral("retryMachine"));
    m_stopMachine->setObjectName(QStringLiteral("stopMachine"));
    m_refreshState->setObjectName(QStringLiteral("refreshState"));
    m_message->setObjectName(QStringLiteral("message"));
    m_message->setWordWrap(true);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_message->setTextFormat(Qt::PlainText);
    m_message->setAccessibleName(QStringLiteral("Message"));
    m_refreshState->setAccessibleName(QStringLiteral("Refresh"));

    connect(m_stopRun, &QPushButton::clicked, this, [this] { confirmStop({}); });
    connect(m_retryFailed, &QPushButton::clicked, this, [this] {
        runAction(QStringLiteral("retry_universal.sh"), {}, {}, QStringLiteral("Retrying the failed machines"));
    });
    connect(m_collect, &QPushButton::clicked, this, [this] {
        runAction(QStringLiteral("collect_universal.sh"), {}, {}, QStringLiteral("Collecting the logs"));
    });
    connect(m_retryMachine, &QPushButton::clicked, this, [this] {
        const QByteArray machine = currentMachine();
        if (!machine.isEmpty())
            runAction(QStringLiteral("retry_universal.sh"), {}, machine,
                      QStringLiteral("Retrying %1").arg(shown_text(machine)));
    });
    connect(m_stopMachine, &QPushButton::clicked, this, [this] {
        const QByteArray machine = currentMachine();
        if (!machine.isEmpty())
            confirmStop(machine);
    });
    connect(m_refresher, &ScriptRunner::finished, this, &RunsWindow::refreshFinished);
    connect(m_actions, &ScriptRunner::finished, this, &RunsWindow::actionDone);
    m_nextRefresh->setSingleShot(true);
    connect(m_nextRefresh, &QTimer::timeout, this, &RunsWindow::refreshPeriodically);
    auto *refreshNow = new QShortcut(QKeySequence::Refresh, this);
    connect(refreshNow, &QShortcut::activated, this, &RunsWindow::refresh);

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
    runButtons->addWidget(m_collect);
    runButtons->addStretch(1);
    runButtons->addWidget(m_machine);
    runButtons->addWidget(m_retryMachine);
    runButtons->addWidget(m_stopMachine);
    runLayout->addLayout(runButtons);

    auto *splitter = new QSplitter(Qt::Vertical);
    splitter->addWidget(m_runList);
    splitter->addWidget(runPane);
    splitter->setStretchFactor(1, 3);
    splitter->setSizes({ 140, 560 });
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(splitter, 1);
    layout->addWidget(m_message);
    layout->addWidget(m_refreshState);
    setTabOrder(m_runList, m_grid);
    resize(980, 720);

    updateButtons();
    if (!QFileInfo(QDir(scriptDirectory).filePath(statusScript)).isExecutable()) {
        showMessage(QStringLiteral("%1 holds no %2: give the runs/ directory of an experiment's scripts (--runs DIR)")
                        .arg(scriptDirectory, statusScript),
                    true);
        return;
    }
    m_nextRefresh->start(0);
}

void RunsWindow::refresh()
{
    startRefresh(true);
}

void RunsWindow::refreshPeriodically()
{
    // The list asks the machines of every active run: the chosen run alone is asked at every turn.
    startRefresh(m_chosenRun.isEmpty() || ++m_refreshesWithoutList >= refreshesPerListRefresh);
}

void RunsWindow::startRefresh(bool withList)
{
    if (m_refresher->isBusy()) {
        m_refreshAgain = true;
        return;
    }
    m_nextRefresh->stop();
    m_refreshAgain = false;
    m_refreshProblem.clear();
    m_refreshState->setText(withLastRefresh(QStringLiteral("Refreshing…")));
    if (withList) {
        m_refreshesWithoutList = 0;
        m_stage = Stage::List;
        m_refresher->run(statusScript, { QStringLiteral("--tsv") });
    } else {
        m_stage = Stage::Run;
        m_refresher->run(statusScript, { QStringLiteral("--tsv"), QString::fromUtf8(m_chosenRun) });
    }
}

void RunsWindow::refreshFinished(const ScriptResult &result)
{
    if (m_stage == Stage::List) {
        showRunList(result);
        if (!m_chosenRun.isEmpty() && m_refreshProblem.isEmpty()) {
            m_stage = Stage::Run;
            m_refresher->run(statusScript, { QStringLiteral("--tsv"), QString::fromUtf8(m_chosenRun) });
            return;
        }
    } else if (m_stage == Stage::Run) {
        showRunStatus(result);
    }
    endRefresh();
}

QString RunsWindow::withLastRefresh(const QString &state) const
{
    return m_lastRefresh.isEmpty() ? state : QStringLiteral("%1 (last refreshed at %2)").arg(state, m_lastRefresh);
}

void RunsWindow::endRefresh()
{
    m_stage = Stage::Idle;
    if (m_refreshProblem.isEmpty()) {
        m_lastRefresh = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
        m_refreshState->setText(QStringLiteral("Last refreshed at %1").arg(m_lastRefresh));
    } else {
        m_refreshState->setText(withLastRefresh(QStringLiteral("Refresh failed")));
        showMessage(m_refreshProblem, true);
    }
    // A refresh asked for while this one ran (a button's, F5) follows at once, with the list.
    const bool again = m_refreshAgain;
    m_refreshAgain = false;
    if (!again)
        m_nextRefresh->start(refreshIntervalMilliseconds);
    emit refreshed();
    if (again)
        refresh();
}

void RunsWindow::showRunList(const ScriptResult &result)
{
    if (result.exitCode != 0) {
        m_refreshProblem = QStringLiteral("The list of runs failed (%1 --tsv, exit status %2): %3")
                               .arg(statusScript)
                               .arg(result.exitCode)
                               .arg(failure_of(result));
        return;
    }
    const RunList list = parse_run_list(result.output);
    if (!list.problems.isEmpty())
        m_refreshProblem = QStringLiteral("The list of runs holds lines that cannot be read: %1")
                               .arg(list.problems.join(QLatin1String("; ")));
    if (m_chosenRun.isEmpty() && !list.runs.empty())
        m_chosenRun = list.runs.front().id;

    const QSignalBlocker blocker(m_runList);
    m_runList->clear();
    for (const RunEntry &run : list.runs) {
        auto *item = new QTreeWidgetItem(m_runList,
                                         { shown_text(run.id), shown_text(run.started), QString::number(run.machines),
                                           QStringLiteral("%1 of %2").arg(run.running).arg(run.startedSlaves),
                                           shown_text(run.master), shown_text(run.state) });
        item->setData(0, Qt::UserRole, run.id);
        if (run.id == m_chosenRun)
            m_runList->setCurrentItem(item);
    }
    for (int column = 0; column < m_runList->columnCount(); ++column)
        m_runList->resizeColumnToContents(column);
    updateButtons();
}

void RunsWindow::showRunStatus(const ScriptResult &result)
{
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
    }
    const QModelIndex current = m_grid->currentIndex();
    const QByteArray currentMachineName = m_model->machineAt(current.row());
    const int currentColumn = current.column();
    m_model->setRun(m_machineList, status);
    // A group's title runs over its row.
    m_grid->clearSpans();
    for (int row = 0; row < m_model->rowCount(); ++row) {
        if (m_model->machineAt(row).isEmpty() && m_model->columnCount() > 1)
            m_grid->setSpan(row, 0, 1, m_model->columnCount());
    }
    // Cells shrink as slaves grow in number, down to a size that still holds the letter.
    const int cellWidth = std::clamp(640 / std::max(1, m_model->slaveColumns()), 16, 28);
    m_grid->horizontalHeader()->setDefaultSectionSize(cellWidth);
    m_grid->horizontalHeader()->resizeSection(0, 260);
    m_grid->setAccessibleName(QStringLiteral("Slaves of run %1").arg(shown_text(m_chosenRun)));
    for (int row = 0; row < m_model->rowCount(); ++row) {
        if (!currentMachineName.isEmpty() && m_model->machineAt(row) == currentMachineName) {
            m_grid->setCurrentIndex(m_model->index(row, std::min(currentColumn, m_model->columnCount() - 1)));
            break;
        }
    }

    m_master->setText(master_text(status));
    const auto running = std::count_if(status.slaves.cbegin(), status.slaves.cend(),
                                       [](const SlaveEntry &slave) { return slave.state == "running"; });
    m_runSummary->setText(
        QStringLiteral("Run %1: %2 of %3 slaves running%4")
            .arg(shown_text(m_chosenRun))
            .arg(running)
            .arg(status.slaves.size())
            .arg(result.exitCode == 1 ? QStringLiteral("; some machines could not be asked") : QString()));
}

void RunsWindow::chooseRun()
{
    const QTreeWidgetItem *item = m_runList->currentItem();
    const QByteArray run = item == nullptr ? QByteArray() : item->data(0, Qt::UserRole).toByteArray();
    if (run == m_chosenRun)
        return;
    m_chosenRun = run;
    m_model->clear();
    m_master->clear();
    m_runSummary->setText(QStringLiteral("Run %1: asking its machines…").arg(shown_text(run)));
    updateButtons();
    refresh();
}

QByteArray RunsWindow::currentMachine() const
{
    return m_model->machineAt(m_grid->currentIndex().row());
}

void RunsWindow::updateButtons()
{
    const bool free = !m_chosenRun.isEmpty() && !m_actions->isBusy();
    m_stopRun->setEnabled(free);
    m_retryFailed->setEnabled(free);
    m_collect->setEnabled(free);
    const QByteArray machine = currentMachine();
    m_retryMachine->setEnabled(free && !machine.isEmpty());
    m_stopMachine->setEnabled(free && !machine.isEmpty());
    m_machine->setText(machine.isEmpty() ? QStringLiteral("No machine selected")
                                         : QStringLiteral("Machine %1:").arg(shown_text(machine, 40)));
}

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
    const QByteArray run = m_chosenRun;
    connect(question, &QMessageBox::finished, this, [this, machine, run](int answer) {
        if (answer != QMessageBox::Yes || run != m_chosenRun)
            return;
        runAction(QStringLiteral("stop_universal.sh"), {}, machine,
                  machine.isEmpty() ? QStringLiteral("Stopping the run")
                                    : QStringLiteral("Stopping %1").arg(shown_text(machine)));
    });
    question->open();
}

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
    const QString said = last_lines(result.output + result.errors);
    const bool failed = result.exitCode != 0;
    QString text = QStringLiteral("%1 %2: ").arg(result.script, result.arguments.join(QLatin1Char(' ')));
    text += failed ? QStringLiteral("exit status %1\n%2").arg(result.exitCode).arg(said) : said;
    showMessage(text, failed);
    updateButtons();
    if (!m_logMachine.isEmpty()) {
        const QByteArray machine = m_logMachine;
        m_logMachine.clear();
        showLog(m_logRun, machine, m_logSlave);
    }
    refresh();
    emit actionFinished();
}

void RunsWindow::openLog(const QModelIndex &index)
{
    const int slave = m_model->slaveAt(index);
    const QByteArray machine = m_model->machineAt(index.row());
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
        m_logRun = m_chosenRun;
        m_logMachine = machine;
        m_logSlave = slave;
    }
}

void RunsWindow::showLog(const QByteArray &run, const QByteArray &machine, int slave)
{
    const QString path = QDir(m_runsDirectory)
                             .filePath(QStringLiteral("%1/machines/%2/logs/slave-%3.log")
                                           .arg(QString::fromUtf8(run), QString::fromUtf8(machine))
                                           .arg(slave));
    if (!QFileInfo::exists(path)) {
        showMessage(QStringLiteral("No log of slave %1 on %2 has been copied here (%3).")
                        .arg(slave)
                        .arg(shown_text(machine), path),
                    true);
        return;
    }
    auto *view = new LogView(
        QStringLiteral("Slave %1 on %2, run %3").arg(slave).arg(shown_text(machine), shown_text(run)), path, this);
    view->setObjectName(QStringLiteral("logView"));
    view->show();
}

void RunsWindow::showMessage(const QString &text, bool isError)
{
    m_message->setText(text);
    m_message->setStyleSheet(isError ? QStringLiteral("color: #b00020;") : QString());
}
