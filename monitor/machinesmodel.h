// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef MACHINESMODEL_H
#define MACHINESMODEL_H

#include "machinegroups.h"
#include "statustsv.h"

#include <QAbstractItemModel>
#include <QHash>

#include <optional>
#include <vector>

// Every machine of the machine list under its group, with what it last said of itself: whether it answers, its
// load against its CPUs, its free memory, the users logged in and the slaves of the experiment that it holds.
// Answers change the rows in place.
class MachinesModel : public QAbstractItemModel
{
    Q_OBJECT

public:
    enum Column { MachineColumn, AnswersColumn, LoadColumn, MemoryColumn, UsersColumn, SlavesColumn, ColumnCount };

    explicit MachinesModel(QObject *parent);

    void setGroups(std::vector<MachineGroup> groups);
    // Every machine of the list once, in the list's order.
    const std::vector<QByteArray> &machines() const { return m_machines; }

    // A new round of questions: the machines that never answered show "asking".
    void startAsking();
    void setAnswer(const MachineAnswer &answer);
    // The round has ended: a machine of which the round brought no word shows why.
    void finishAsking(const QString &why);

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    struct Status
    {
        bool asking = false;
        // Whether this round has brought its answer.
        bool answered = false;
        std::optional<MachineAnswer> answer;
        // Why there is no answer, once a round brought none.
        QString noAnswer;
    };

    // The machine of a machine's row; nothing for a group's row.
    const QByteArray *machineOf(const QModelIndex &index) const;
    QString text(const QByteArray &machine, int column) const;
    QString groupText(int group, int column) const;
    // Tells the views that the machine's rows, and their groups', show something new.
    void changed(const QByteArray &machine);

    std::vector<MachineGroup> m_groups;
    std::vector<QByteArray> m_machines;
    QHash<QByteArray, Status> m_status;
};

#endif // MACHINESMODEL_H
