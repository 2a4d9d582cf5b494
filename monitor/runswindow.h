// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef RUNSWINDOW_H
#define RUNSWINDOW_H

#include "machinegroups.h"
#include "runrecord.h"
#include "scriptrunner.h"

#include <QHash>
#include <QWidget>

#include <vector>

class MachinesPage;
class QLabel;
class QModelIndex;
class QPushButton;
class QTabWidget;
class QTableView;
class QTimer;
class QTreeView;
class RunListModel;
class SlaveGridModel;

// The runs of an experiment and, for the chosen one, every slave as a cell of a grid, kept up to date through
// status_universal.sh, with the buttons that stop, retry and collect through the other scripts; and, on a page
// of its own, every machine of the machine list and how busy it is.
class RunsWindow : public QWidget
{
    Q_OBJECT

public:
    // runsDirectory: the runs/ beside the scripts; machineList: the machine list whose groups title the machines,
    // or empty for each run's own (see machine_list_of_run); runId: the run to show first (empty: the newest).
    RunsWindow(const QString &runsDirectory, QString machineList, QByteArray runId, QWidget *parent = nullptr);

    // How often the window asks again about the chosen run, once the last answer has come; every so many
    // times it asks for the list of runs too.
    static constexpr int refreshIntervalMilliseconds = 3000;
    static constexpr int refreshesPerListRefresh = 5;

public slots:
    // Asks at once for the list of runs, then for the chosen run.
    void refresh();
    // Shows the run (empty: the chosen one stays), on the runs page, and brings the window to the front.
    void showRun(const QByteArray &runId);

signals:
    // A refresh has ended, with the answers shown or its error said.
    void refreshed();
    // A button's script has ended; its answer is in the message line.
    void actionFinished();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    enum class Stage { Idle, List, Run };

    void refreshPeriodically();
    // force: ask even where the record says that nothing can have changed.
    void startRefresh(bool withList, bool force);
    void askForRun(bool force);
    void chooseRun(const QByteArray &runId);
    void chosenInList();
    void refreshFinished(const ScriptResult &result);
    void showRunList(const ScriptResult &result);
    void showRunStatus(const ScriptResult &result);
    void endRefresh();
    // Whether every run of the list has ended and no record has changed since the list was read.
    bool listIsCurrent() const;
    // "STATE (last refreshed at HH:MM:SS)", once a refresh has succeeded.
    QString withLastRefresh(const QString &state) const;
    void useMachineListOf(const QByteArray &runId);
    // Spans, widths: what the grid sets per row and column.
    void layOutGrid();
    void fitReasonColumn();
    void updateRunLines();
    // Runs a button's script on the chosen run; with a machine, on that machine alone.
    // False when another is still under way.
    bool runAction(const QString &script, const QStringList &options, const QByteArray &machine, const QString &doing);
    void actionDone(const ScriptResult &result);
    void retryMachine();
    // Asks before a stop, in a message box that does not block the window.
    void confirmStop(const QByteArray &machine);
    void openLog(const QModelIndex &index);
    void showLog(const QByteArray &run, const QByteArray &machine, int slave);
    void updateButtons();
    void showMessage(const QString &text, bool isError);
    QByteArray currentMachine() const;
    QString runDirectory(const QByteArray &runId) const;

    QString m_runsDirectory;
    QString m_scriptDirectory;
    QString m_givenMachineList;
    QString m_machineListPath;
    std::vector<MachineGroup> m_machineList;
    QByteArray m_chosenRun;
    QTabWidget *m_pages = nullptr;
    QTreeView *m_runList = nullptr;
    RunListModel *m_runListModel = nullptr;
    QLabel *m_master = nullptr;
    QLabel *m_runSummary = nullptr;
    QTableView *m_grid = nullptr;
    SlaveGridModel *m_model = nullptr;
    QLabel *m_machine = nullptr;
    QPushButton *m_stopRun = nullptr;
    QPushButton *m_retryFailed = nullptr;
    QPushButton *m_retryFailedSlaves = nullptr;
    QPushButton *m_collect = nullptr;
    QPushButton *m_retryMachine = nullptr;
    QPushButton *m_stopMachine = nullptr;
    QLabel *m_goesOn = nullptr;
    QLabel *m_refreshState = nullptr;
    QLabel *m_message = nullptr;
    MachinesPage *m_machinesPage = nullptr;
    ScriptRunner *m_refresher = nullptr;
    ScriptRunner *m_actions = nullptr;
    QTimer *m_nextRefresh = nullptr;
    Stage m_stage = Stage::Idle;
    bool m_refreshAgain = false;
    // The first refresh asks for the list too.
    int m_refreshesWithoutList = refreshesPerListRefresh;
    QString m_lastRefresh;
    QString m_refreshProblem;
    QString m_machineListNote;
    // Whether a machine's first cell changed since the column's width was last fitted to its texts.
    bool m_reasonsChanged = false;
    QHash<QString, int> m_textWidths;
    // The records of the runs that had ended when the list was last read, which no script need read again
    // while they stay as they were.
    QHash<QByteArray, RecordStamp> m_endedRuns;
    bool m_listHasActiveRuns = true;
    // The record of the chosen run when its answer was last shown, once it had ended.
    QByteArray m_shownEndedRun;
    RecordStamp m_shownEndedStamp;
    // The slave whose log opens once the collect under way has ended.
    QByteArray m_logRun;
    QByteArray m_logMachine;
    int m_logSlave = 0;
};

#endif // RUNSWINDOW_H
