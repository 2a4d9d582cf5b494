// SPDX-License-Identifier: GPL-3.0-or-later
#include "machinespage.h"

#include "machinesmodel.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QTime>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <utility>

namespace {

// Asks the machines in rounds, each one run of a script, and shows the answers in a tree with an
// error text and a state line below it. A round goes from ask(), which starts the runner, through
// readAnswers() and takeAnswer(), which hand rows to the model while output arrives, to
// finished(), which reports the problems and sets the timer for the next round. That timer is set
// only while the page is shown: showEvent() takes the rounds up again and hideEvent() stops the
// waiting.
constexpr QLatin1String machinesScript("machines_universal.sh");

} // namespace

MachinesPage::MachinesPage(const QString &scriptDirectory, QWidget *parent)
    : QWidget(parent)
    , m_scriptDirectory(scriptDirectory)
    , m_model(new MachinesModel(this))
    , m_view(new QTreeView)
    , m_state(new QLabel)
    , m_message(new QLabel)
    , m_runner(new ScriptRunner(scriptDirectory, ScriptRunner::OnDestruction::End, this))
    , m_nextRound(new QTimer(this))
{
    setObjectName(QStringLiteral("machinesPage"));
    m_view->setObjectName(QStringLiteral("machineView"));
    m_view->setAccessibleName(QStringLiteral("Machines"));
    m_view->setModel(m_model);
    m_view->setUniformRowHeights(true);
    m_view->setAllColumnsShowFocus(true);
    // A reset makes the tree forget which groups were open, so they are opened again and the
    // columns fitted to the new rows.
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] {
        m_view->expandAll();
        fitColumns();
    });
    m_state->setObjectName(QStringLiteral("machinesState"));
    m_state->setAccessibleName(QStringLiteral("Machines asked"));
    m_message->setObjectName(QStringLiteral("machinesMessage"));
    m_message->setWordWrap(true);
    // The message can quote the script's own error output, which must not be taken for rich text.
    m_message->setTextFormat(Qt::PlainText);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_message->setStyleSheet(QStringLiteral("color: #b00020;"));
    m_message->hide();

    connect(m_runner, &ScriptRunner::outputRead, this, &MachinesPage::readAnswers);
    connect(m_runner, &ScriptRunner::finished, this, &MachinesPage::finished);
    // Each round sets the timer for the next one when it ends, so a slow script never has rounds
    // piling up behind it.
    m_nextRound->setSingleShot(true);
    connect(m_nextRound, &QTimer::timeout, this, &MachinesPage::ask);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_view, 1);
    layout->addWidget(m_message);
    layout->addWidget(m_state);
}

void MachinesPage::setMachineList(std::vector<MachineGroup> groups)
{
    // A copy and not a reference: the comparison below needs the list as it stood before
    // setGroups().
    const std::vector<QByteArray> before = m_model->machines();
    m_model->setGroups(std::move(groups));
    // The same machines in other groups need no new round. Before the first ask(), showing the
    // page starts one anyway.
    if (m_everAsked && m_model->machines() != before)
        ask();
}

void MachinesPage::ask()
{
    // The round under way asks for the list it was given: another follows it.
    if (m_runner->isBusy()) {
        // However many calls come during a round, they make one further round, which finished() or
        // showEvent() starts.
        m_askAgain = true;
        return;
    }
    m_askAgain = false;
    // A call from outside can come while the timer waits; left running, it would bring another
    // round too soon.
    m_nextRound->stop();
    m_everAsked = true;
    if (!QFileInfo(QDir(m_scriptDirectory).filePath(machinesScript)).isExecutable()) {
        m_message->setText(QStringLiteral("%1 holds no %2: copy the bundled scripts there again to see the machines")
                               .arg(m_scriptDirectory, machinesScript));
        m_message->show();
        return;
    }
    if (m_model->machines().empty()) {
        m_state->setText(QStringLiteral("The machine list names no machine."));
        return;
    }
    QStringList arguments { QStringLiteral("--tsv") };
    for (const QByteArray &machine : m_model->machines())
        arguments << QString::fromUtf8(machine);
    // A fresh reader for each round, let go in finished(), so that nothing half read passes from
    // one round to the next.
    m_reader = std::make_unique<TsvReader>(machine_answer_columns());
    m_problems.clear();
    m_model->startAsking();
    m_state->setText(m_lastAnswer.isEmpty()
                         ? QStringLiteral("Asking the machines…")
                         : QStringLiteral("Asking the machines… (last asked at %1)").arg(m_lastAnswer));
    m_runner->run(machinesScript, arguments);
}

void MachinesPage::takeAnswer(const QByteArrayList &row)
{
    QString problem;
    // A row that cannot be read costs only itself: its problem waits for the end of the round, and
    // the rows after it are still taken.
    if (const std::optional<MachineAnswer> answer = machine_answer(row, &problem))
        m_model->setAnswer(*answer);
    else
        m_problems << problem;
}

void MachinesPage::readAnswers(const QByteArray &bytes)
{
    if (m_reader)
        m_reader->read(bytes, [this](const QByteArrayList &row) { takeAnswer(row); });
}

void MachinesPage::finished(const ScriptResult &result)
{
    if (m_reader) {
        // This can still deliver a last row, so it comes before finishAsking(), which would
        // otherwise mark that row's machine as one without word.
        m_reader->finish([this](const QByteArrayList &row) { takeAnswer(row); });
        m_problems = m_reader->problems() + m_problems;
        m_reader.reset();
    }
    // 1: some machine does not answer, which its row says.
    const bool failed = result.exitCode != 0 && result.exitCode != 1;
    // Only the last line of the error output is kept: "a\nb\n" is trimmed to "a\nb", of which "b"
    // remains.
    const QString said = QString::fromUtf8(result.errors.trimmed()).section(QLatin1Char('\n'), -1);
    m_model->finishAsking(failed ? QStringLiteral("not asked: %1 failed").arg(machinesScript)
                                 : QStringLiteral("no word of it from %1").arg(machinesScript));
    if (failed)
        m_problems.prepend(QStringLiteral("%1 --tsv failed (exit status %2): %3")
                               .arg(machinesScript)
                               .arg(result.exitCode)
                               .arg(said.isEmpty() ? QStringLiteral("it said nothing") : said));
    m_message->setText(m_problems.join(QLatin1Char('\n')));
    m_message->setVisible(!m_problems.isEmpty());
    m_lastAnswer = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
    m_sinceLastRound.start();
    m_state->setText(
        QStringLiteral("Machines asked at %1; asked again every minute while this page is shown, and on F5")
            .arg(m_lastAnswer));
    fitColumns();
    // A hidden page sets no timer; showEvent() works out what is due. A wait of 0 starts the next
    // round from the event loop, once this slot has returned.
    if (isVisible())
        m_nextRound->start(m_askAgain ? 0 : askIntervalMilliseconds);
    emit asked();
}

void MachinesPage::fitColumns()
{
    // Once a round, not at every answer: a column fitted to its contents measures every row.
    for (int column = 0; column < m_model->columnCount(); ++column)
        m_view->resizeColumnToContents(column);
}

void MachinesPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_runner->isBusy())
        return;
    // Shown again within the minute: the next round comes when the minute is over.
    const qint64 left = m_sinceLastRound.isValid() ? askIntervalMilliseconds - m_sinceLastRound.elapsed() : 0;
    // Hidden and shown again 20 s after a round, the page waits the remaining 40000 ms; after 70 s
    // the rest is -10000 and it asks at once, as it does when no round has ended yet.
    if (left > 0 && !m_askAgain)
        m_nextRound->start(static_cast<int>(left));
    else
        ask();
}

void MachinesPage::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // A round under way goes on, and its answers still reach the model.
    m_nextRound->stop();
}
