// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef RUNLISTMODEL_H
#define RUNLISTMODEL_H

#include "inplacetablemodel.h"
#include "statustsv.h"

#include <vector>

// The runs of an experiment, newest first, one row per run id: a new list changes the rows in place.
class RunListModel : public InPlaceTableModel
{
    Q_OBJECT

public:
    enum Column { RunColumn, StartedColumn, MachinesColumn, SlavesColumn, MasterColumn, StateColumn, ColumnCount };

    explicit RunListModel(QObject *parent);

    void setRuns(std::vector<RunEntry> runs);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // The row of the run; -1 when the list does not hold it.
    int rowOf(const QByteArray &runId) const;
    // The run of the row; nothing when there is no such row.
    const RunEntry *runAt(int row) const;

private:
    static QString text(const RunEntry &run, int column);

    std::vector<RunEntry> m_runs;
};

#endif // RUNLISTMODEL_H
