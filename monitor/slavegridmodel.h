// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef SLAVEGRIDMODEL_H
#define SLAVEGRIDMODEL_H

#include "machinegroups.h"
#include "slavestate.h"
#include "statustsv.h"

#include <QAbstractTableModel>

#include <vector>

// The slaves of one run as a table: a title row for each group of machines, then a row per machine, whose first
// column says how its launch went and whose further columns are its slaves 1, 2, ...
class SlaveGridModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit SlaveGridModel(QObject *parent);

    // Shows the run's slaves, arranged by the machine list's groups.
    void setRun(const std::vector<MachineGroup> &machineList, const RunStatus &status);
    void clear();

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    // The machine of the row; empty for a title row.
    QByteArray machineAt(int row) const;
    // The slave of the cell (1, 2, ...), or 0 when the cell holds none.
    int slaveAt(const QModelIndex &index) const;
    // The state that the cell shows, when it holds a slave.
    std::optional<SlaveState> stateAt(const QModelIndex &index) const;
    int slaveColumns() const { return m_slaveColumns; }

private:
    struct Cell
    {
        bool present = false;
        SlaveState state = SlaveState::Unknown;
        int attempt = 1;
        QByteArray status;
        QByteArray seconds;
        QByteArray detail;
    };
    struct Row
    {
        bool isTitle = false;
        QString title;
        QByteArray machine;
        QString summary;
        std::vector<Cell> cells;
    };

    // "m01, slave 2: exited with 3 after 12 s (attempt 2)".
    QString cellDescription(const Row &row, int slave) const;
    static QString machineSummary(const Row &row);

    std::vector<Row> m_rows;
    int m_slaveColumns = 0;
};

#endif // SLAVEGRIDMODEL_H
