// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef RUNSWINDOW_H
#define RUNSWINDOW_H

#include "machinegroups.h"
#include "scriptrunner.h"

#include <QWidget>

#include <vector>

class QLabel;
class QModelIndex;
class QPushButton;
class QTableView;
class QTimer;
class QTreeWidget;
class SlaveGridModel;

// The runs of an experiment and, for the chosen one, every slave as a cell of a grid, kept up to date through
// status_universal.sh, with the buttons that stop, retry and collect through the other scripts.
class RunsWindow : public QWidget
{
    Q_OBJECT

public:
    // runsDirectory: the runs/ beside the scripts; machineList: the groups under which machines are shown;
    // runId: the run to show first (empty: the newest).
    RunsWindow(const QString &runsDirectory, std::vector<MachineGroup> machineList, QByteArray runId,
               QWidget *parent = nullptr);

    // How often the window asks again about the chosen run, once the last answer has come; every so many
    // times it asks for the list of runs too.
    static constexpr int refreshIntervalMilliseconds = 3000;
    static constexpr int refreshesPerListRefresh = 5;

public slots:
    // Asks at once for the list of runs, then for the chosen run.
    void refresh();

signals:
    // A refresh has ended, with the answers shown or its error said.
    void refreshed();
    // A button's script has ended; its answer is in the message line.
    void actionFinished();

private:
    enum class Stage { Idle, List, Run };

    void refreshPeriodically();
    void startRefresh(bool withList);
    void chooseRun();
    void refreshFinished(const ScriptResult &result);
    void showRunList(const ScriptResult &result);
    void showRunStatus(const ScriptResult &result);
    void endRefresh();
    // "STATE (last refreshed at HH:MM:SS)", once a refresh has succeeded.
    QString withLastRefresh(const QString &state) const;
    // Runs a button's script on the chosen run; with a machine, on that machine alone.
    // False when another is still under way.
    bool runAction(const QString &script, const QStringList &options, const QByteArray &machine, const QString &doing);
    void actionDone(const ScriptResult &result);
    // Asks before a stop, in a message box that does not block the window.
    void confirmStop(const QByteArray &machine);
    void openLog(const QModelIndex &index);
    void showLog(const QByteArray &run, const QByteArray &machine, int slave);
    void updateButtons();
    void showMessage(const QString &text, bool isError);
    QByteArray currentMachine() const;

    QString m_runsDirectory;
    std::vector<MachineGroup> m_machineList;
    QByteArray m_chosenRun;
    QTreeWidget *m_runList = nullptr;
    QLabel *m_master = nullptr;
    QLabel *m_runSummary = nullptr;
    QTableView *m_grid = nullptr;
    SlaveGridModel *m_model = nullptr;
    QLabel *m_machine = nullptr;
    QPushButton *m_stopRun = nullptr;
    QPushButton *m_retryFailed = nullptr;
    QPushButton *m_collect = nullptr;
    QPushButton *m_retryMachine = nullptr;
    QPushButton *m_stopMachine = nullptr;
    QLabel *m_refreshState = nullptr;
    QLabel *m_message = nullptr;
    ScriptRunner *m_refresher = nullptr;
    ScriptRunner *m_actions = nullptr;
    QTimer *m_nextRefresh = nullptr;
    Stage m_stage = Stage::Idle;
    bool m_refreshAgain = false;
    // The first refresh asks for the list too.
    int m_refreshesWithoutList = refreshesPerListRefresh;
    QString m_lastRefresh;
    QString m_refreshProblem;
    // The slave whose log opens once the collect under way has ended.
    QByteArray m_logRun;
    QByteArray m_logMachine;
    int m_logSlave = 0;
};

#endif // RUNSWINDOW_H
