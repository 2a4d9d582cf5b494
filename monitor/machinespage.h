// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef MACHINESPAGE_H
#define MACHINESPAGE_H

#include "machinegroups.h"
#include "scriptrunner.h"
#include "statustsv.h"

#include <QElapsedTimer>
#include <QWidget>

#include <memory>
#include <vector>

class QLabel;
class QTimer;
class QTreeView;
class MachinesModel;

// The lab at a glance: every machine of the machine list in its groups, asked through machines_universal.sh
// --tsv how it is, every minute while the page is shown, and at once on ask().
class MachinesPage : public QWidget
{
    Q_OBJECT

public:
    // scriptDirectory: where the experiment's scripts are.
    MachinesPage(const QString &scriptDirectory, QWidget *parent);

    static constexpr int askIntervalMilliseconds = 60 * 1000;

    void setMachineList(std::vector<MachineGroup> groups);

public slots:
    // Asks every machine now; a round already under way is left to end.
    void ask();

signals:
    // A round of questions has ended.
    void asked();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void readAnswers(const QByteArray &bytes);
    void takeAnswer(const QByteArrayList &row);
    void fitColumns();
    void finished(const ScriptResult &result);

    QString m_scriptDirectory;
    MachinesModel *m_model = nullptr;
    QTreeView *m_view = nullptr;
    QLabel *m_state = nullptr;
    QLabel *m_message = nullptr;
    ScriptRunner *m_runner = nullptr;
    QTimer *m_nextRound = nullptr;
    std::unique_ptr<TsvReader> m_reader;
    QStringList m_problems;
    bool m_everAsked = false;
    bool m_askAgain = false;
    QString m_lastAnswer;
    QElapsedTimer m_sinceLastRound;
};

#endif // MACHINESPAGE_H
