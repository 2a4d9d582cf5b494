// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef SLAVEGRIDMODEL_H
#define SLAVEGRIDMODEL_H

#include "inplacetablemodel.h"
#include "machinegroups.h"
#include "slavestate.h"
#include "statustsv.h"

#include <optional>
#include <vector>

// The slaves of one run as a table: a title row for each group of machines, then a row per machine, whose first
// column says how its launch went and whose further columns are its slaves 1, 2, ...
// A new answer changes the model in place: cells whose state changed are signalled as changed, rows that come or
// go are inserted or removed, so that views keep their selection, scroll position and accessible cells.
class SlaveGridModel : public InPlaceTableModel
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
    // Whether any slave of the row's machine was started (it is in a state other than not started).
    bool machineStarted(int row) const;
    // The slave of the cell (1, 2, ...), or 0 when the cell holds none.
    int slaveAt(const QModelIndex &index) const;
    // The state that the cell shows, when it holds a slave.
    std::optional<SlaveState> stateAt(const QModelIndex &index) const;
    int slaveColumns() const { return m_slaveColumns; }
    // The run's numbers, each slave of the grid once.
    RunNumbers numbers() const { return m_numbers; }

signals:
    // Rows came or went, or the columns changed in number: what a view sets per row or column is to be set again.
    void shapeChanged();

private:
    struct Cell
    {
        bool present = false;
        SlaveState state = SlaveState::Unknown;
        int attempt = 1;
        QByteArray status;
        QByteArray seconds;
        QByteArray detail;

        // Whether the cell shows something else. A running slave's time grows with every answer: that alone is
        // no change, so that a refresh repaints, and announces to a screen reader, only what changed.
        bool showsOtherThan(const Cell &other) const;
    };
    struct Row
    {
        bool isTitle = false;
        QString title;
        QByteArray machine;
        QString summary;
        std::vector<Cell> cells;
        // What the row stands for, the same in every answer: its machine, or its title and how many rows of
        // the same title come before it.
        QByteArray key;
    };

    static std::vector<Row> arrangedRows(const std::vector<MachineGroup> &machineList, const RunStatus &status,
                                         int columns);
    void updateColumns(int columns);
    void updateCells(int rowIndex, Row &next);
    // "m01, slave 2: exited with 3 after 12 s (attempt 2)".
    QString cellDescription(const Row &row, int slave) const;
    static QString machineSummary(const Row &row);

    std::vector<Row> m_rows;
    int m_slaveColumns = 0;
    RunNumbers m_numbers;
};

#endif // SLAVEGRIDMODEL_H
