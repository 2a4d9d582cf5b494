// SPDX-License-Identifier: GPL-3.0-or-later
#include "slavegridmodel.h"

#include <QBrush>
#include <QFont>
#include <QHash>

#include <algorithm>
#include <array>

// Turns a run's status into rows of cells and carries each new answer into the rows already shown.
// setRun() builds the new rows apart through arrangedRows() and counts them, then either resets
// the model or changes the columns first and the rows and cells after. The methods that views call
// read m_rows and m_slaveColumns, so a change in the size of either is wrapped in the begin and
// end calls that Qt's models need. A slave's number is also its column, column 0 being the
// summary, and its cell lies at number - 1.
SlaveGridModel::SlaveGridModel(QObject *parent)
    : InPlaceTableModel(parent)
{ }

bool SlaveGridModel::Cell::showsOtherThan(const Cell &other) const
{
    // Running for 12 s and then for 15 s counts as the same; exited after 12 s and then after 15 s
    // does not.
    const bool timeGrows = state == SlaveState::Running && other.state == SlaveState::Running;
    return present != other.present || state != other.state || attempt != other.attempt || status != other.status
        || detail != other.detail || (!timeGrows && seconds != other.seconds);
}

// Needs slave numbers from 1 to columns, since they index the vectors unchecked. The entries are
// held by pointer while the rows are built and copied into the cells, so the rows do not depend on
// status afterwards.
std::vector<SlaveGridModel::Row> SlaveGridModel::arrangedRows(const std::vector<MachineGroup> &machineList,
                                                              const RunStatus &status, int columns)
{
    // Each machine's slaves, by their number; a later row of a slave stands for it.
    std::vector<QByteArray> runMachines;
    QHash<QByteArray, std::vector<const SlaveEntry *>> slavesOf;
    slavesOf.reserve(static_cast<qsizetype>(status.slaves.size()) / 4 + 1);
    for (const SlaveEntry &entry : status.slaves) {
        auto &slaves = slavesOf[entry.machine];
        // An empty vector marks a machine met for the first time, so runMachines lists each
        // machine once, in the order of the answer.
        if (slaves.empty()) {
            runMachines.push_back(entry.machine);
            slaves.resize(static_cast<std::size_t>(columns));
        }
        slaves[static_cast<std::size_t>(entry.slave - 1)] = &entry;
    }
    std::vector<Row> rows;
    QHash<QString, int> titlesSoFar;
    for (const MachineGroup &group : arrange_machines(machineList, runMachines)) {
        // Two groups titled "lab" get the numbers 0 and 1, which keeps their keys apart. The first
        // letter of a key, T or M, keeps a title from matching a machine of the same name.
        const int earlier = titlesSoFar[group.title]++;
        rows.push_back(
            { true, group.title, {}, {}, {}, 'T' + group.title.toUtf8() + '\0' + QByteArray::number(earlier) });
        for (const QByteArray &machine : group.machines) {
            Row row { false, {}, machine, {}, std::vector<Cell>(static_cast<std::size_t>(columns)), 'M' + machine };
            const std::vector<const SlaveEntry *> &slaves = slavesOf[machine];
            for (std::size_t slave = 0; slave < slaves.size(); ++slave) {
                // A null pointer is a slave number that the answer does not hold for this machine;
                // its cell stays not present.
                if (const SlaveEntry *entry = slaves.at(slave)) {
                    row.cells[slave] = { true,           slave_state(entry->state, entry->status),
                                         entry->attempt, entry->status,
                                         entry->seconds, entry->detail };
                }
            }
            // The summary is counted from the cells, so they must be filled first.
            row.summary = machineSummary(row);
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

// Replaces what is shown by a new answer, keeping the rows in place where it can. The new rows are
// complete before the model is touched, so both states can be compared.
void SlaveGridModel::setRun(const std::vector<MachineGroup> &machineList, const RunStatus &status)
{
    int columns = 0;
    for (const SlaveEntry &entry : status.slaves)
        columns = std::max(columns, entry.slave);
    std::vector<Row> next = arrangedRows(machineList, status, columns);

    // Counted from the cells rather than the entries, so a slave with two entries counts once.
    // This comes before the signals below, so a slot that reads numbers() gets the new ones.
    m_numbers = {};
    for (const Row &row : next) {
        for (const Cell &cell : row.cells) {
            if (!cell.present)
                continue;
            m_numbers.asked += 1;
            m_numbers.started += cell.state == SlaveState::NotStarted ? 0 : 1;
            m_numbers.running += cell.state == SlaveState::Running ? 1 : 0;
        }
    }
    // From or to nothing there is no place in the grid to keep.
    if (m_rows.empty() || next.empty() || columns == 0 || m_slaveColumns == 0) {
        beginResetModel();
        m_rows = std::move(next);
        m_slaveColumns = columns;
        endResetModel();
        emit shapeChanged();
        return;
    }
    // Taken now, because updateColumns() overwrites m_slaveColumns.
    const bool newColumns = columns != m_slaveColumns;
    // Columns go first: updateCells() walks the old and new cells side by side with at(), which
    // throws if the old row is shorter.
    updateColumns(columns);
    const Replaced replaced = replaceRows(
        m_rows, next, [](const Row &row) { return row.key; },
        [this](int rowIndex, Row &, Row &nextRow) { updateCells(rowIndex, nextRow); });
    if (replaced == Replaced::NotInOrder) {
        // A reset makes views drop their selection, so it is kept for the case that replaceRows()
        // could not settle in place.
        beginResetModel();
        m_rows = std::move(next);
        endResetModel();
    }
    if (newColumns || replaced != Replaced::InPlace)
        emit shapeChanged();
}

// Adds or removes columns at the right end, with bounds that include both ends. Going from 4
// slaves to 6 inserts columns 5 to 6; going back removes 5 to 6. The summary in column 0 is why
// the bounds are not shifted down by one.
void SlaveGridModel::updateColumns(int columns)
{
    if (columns == m_slaveColumns)
        return;
    const bool more = columns > m_slaveColumns;
    if (more)
        beginInsertColumns({}, m_slaveColumns + 1, columns);
    else
        beginRemoveColumns({}, columns + 1, m_slaveColumns);
    for (Row &row : m_rows) {
        // Title rows hold no cells, and the methods that index cells test for a title first.
        if (!row.isTitle)
            row.cells.resize(static_cast<std::size_t>(columns));
    }
    m_slaveColumns = columns;
    if (more)
        endInsertColumns();
    else
        endRemoveColumns();
}

// Moves the new summary and cells into the shown row, signalling cell by cell. Title and machine
// are left alone, as rows are matched by a key made from them.
void SlaveGridModel::updateCells(int rowIndex, Row &next)
{
    Row &row = m_rows.at(static_cast<std::size_t>(rowIndex));
    if (row.summary != next.summary) {
        row.summary = std::move(next.summary);
        const QModelIndex changed = index(rowIndex, 0);
        emit dataChanged(changed, changed);
    }
    for (std::size_t cell = 0; cell < next.cells.size(); ++cell) {
        // Compared before the move, which leaves the new cell emptied. The move happens even
        // without a signal, so that a tooltip asked for later gives a running slave's latest time.
        const bool changed = row.cells.at(cell).showsOtherThan(next.cells.at(cell));
        row.cells.at(cell) = std::move(next.cells.at(cell));
        if (changed) {
            const QModelIndex changedCell = index(rowIndex, static_cast<int>(cell) + 1);
            emit dataChanged(changedCell, changedCell);
        }
    }
}

// With no rows left, the next setRun() takes the reset path.
void SlaveGridModel::clear()
{
    beginResetModel();
    m_rows.clear();
    m_slaveColumns = 0;
    m_numbers = {};
    endResetModel();
    emit shapeChanged();
}

// Sums up a machine's cells in one line: a reason where there is one to tell, else counts by state
// in the order of allSlaveStates. The state's enum value indexes the counts, so allSlaveStates
// must have as many entries as there are states.
QString SlaveGridModel::machineSummary(const Row &row)
{
    std::array<int, allSlaveStates.size()> counts {};
    QByteArray detail;
    int states = 0;
    for (const Cell &cell : row.cells) {
        if (!cell.present)
            continue;
        int &count = counts.at(static_cast<std::size_t>(cell.state));
        // Counts distinct states, hence before the increment: running, running, lost gives 2.
        states += count == 0 ? 1 : 0;
        count += 1;
        if (detail.isEmpty())
            detail = cell.detail;
    }
    const auto countOf = [&counts](SlaveState state) { return counts.at(static_cast<std::size_t>(state)); };
    // Holds only when no present slave is in another state.
    if (states == 1 && countOf(SlaveState::NotStarted) > 0)
        return QStringLiteral("not started: %1").arg(shown_text(detail));
    // One unknown slave is enough to replace the counts, provided some slave of the machine came
    // with a detail.
    if (countOf(SlaveState::Unknown) > 0 && !detail.isEmpty())
        return QStringLiteral("not asked: %1").arg(shown_text(detail));
    QStringList parts;
    for (const SlaveState state : allSlaveStates) {
        if (countOf(state) > 0)
            parts << QStringLiteral("%1 %2").arg(countOf(state)).arg(state_name(state));
    }
    return parts.join(QLatin1String(", "));
}

int SlaveGridModel::rowCount(const QModelIndex &parent) const
{
    // A table's cells have no children, so a valid parent has no rows.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int SlaveGridModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() || m_rows.empty() ? 0 : m_slaveColumns + 1;
}

// Builds the text piece by piece, leaving out empty fields and a first attempt: state killed,
// status 9, 12 seconds and attempt 2 give "m01, slave 2: killed by signal 9, after 12 s (attempt
// 2)". The row must not be a title, as it has no cells to index.
QString SlaveGridModel::cellDescription(const Row &row, int slave) const
{
    const Cell &cell = row.cells.at(static_cast<std::size_t>(slave - 1));
    QString text
        = QStringLiteral("%1, slave %2: %3").arg(shown_text(row.machine)).arg(slave).arg(state_name(cell.state));
    if (!cell.status.isEmpty()) {
        text += cell.state == SlaveState::Killed ? QStringLiteral(" by signal %1").arg(shown_text(cell.status))
                                                 : QStringLiteral(", status %1").arg(shown_text(cell.status));
    }
    if (!cell.seconds.isEmpty()) {
        text += cell.state == SlaveState::Running ? QStringLiteral(", for %1 s").arg(shown_text(cell.seconds))
                                                  : QStringLiteral(", after %1 s").arg(shown_text(cell.seconds));
    }
    if (cell.attempt > 1)
        text += QStringLiteral(" (attempt %1)").arg(cell.attempt);
    if (!cell.detail.isEmpty())
        text += QStringLiteral(": %1").arg(shown_text(cell.detail));
    return text;
}

QVariant SlaveGridModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount())
        return {};
    const Row &row = m_rows.at(static_cast<std::size_t>(index.row()));
    if (index.column() == 0) {
        const QString text = row.isTitle ? row.title : row.summary;
        switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            return text;
        case Qt::AccessibleTextRole:
            // The machine's name stands in the row header, not in this cell, so the accessible
            // text adds it.
            return row.isTitle ? QStringLiteral("group %1").arg(row.title)
                               : QStringLiteral("%1: %2").arg(shown_text(row.machine), row.summary);
        case Qt::FontRole:
            if (row.isTitle) {
                QFont bold;
                bold.setBold(true);
                return bold;
            }
            return {};
        default:
            return {};
        }
    }
    // Column 0 has returned above, so column - 1 is a valid cell; the title test must come first,
    // since at() would throw on a title's empty cells.
    if (row.isTitle || !row.cells.at(static_cast<std::size_t>(index.column() - 1)).present)
        return {};
    const SlaveState state = row.cells.at(static_cast<std::size_t>(index.column() - 1)).state;
    switch (role) {
    case Qt::DisplayRole:
        return state_glyph(state);
    case Qt::BackgroundRole:
        return QBrush(state_colour(state));
    case Qt::ForegroundRole:
        return QBrush(glyph_colour(state));
    case Qt::TextAlignmentRole:
        return Qt::AlignCenter;
    case Qt::ToolTipRole:
    case Qt::AccessibleTextRole:
        return cellDescription(row, index.column());
    default:
        return {};
    }
}

QVariant SlaveGridModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return {};
    // The section number is the slave number as it stands, because column 0 is the summary.
    if (orientation == Qt::Horizontal)
        return section == 0 ? QStringLiteral("Machine") : QString::number(section);
    if (section < 0 || section >= rowCount())
        return {};
    const Row &row = m_rows.at(static_cast<std::size_t>(section));
    return row.isTitle ? QString() : shown_text(row.machine, role == Qt::DisplayRole ? 40 : 200);
}

Qt::ItemFlags SlaveGridModel::flags(const QModelIndex &index) const
{
    // A title can be drawn as enabled but not selected. Cells without a slave in a machine's row
    // stay selectable.
    if (!index.isValid() || m_rows.at(static_cast<std::size_t>(index.row())).isTitle)
        return Qt::ItemIsEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

QByteArray SlaveGridModel::machineAt(int row) const
{
    if (row < 0 || row >= rowCount())
        return {};
    // A title row's machine was never set, so it gives the same empty answer as a row out of
    // range.
    return m_rows.at(static_cast<std::size_t>(row)).machine;
}

bool SlaveGridModel::machineStarted(int row) const
{
    if (row < 0 || row >= rowCount())
        return false;
    const std::vector<Cell> &cells = m_rows.at(static_cast<std::size_t>(row)).cells;
    // False for a title row too, as it has no cells.
    return std::any_of(cells.cbegin(), cells.cend(),
                       [](const Cell &cell) { return cell.present && cell.state != SlaveState::NotStarted; });
}

int SlaveGridModel::slaveAt(const QModelIndex &index) const
{
    // Tests whether there is a state at all, not which one.
    return stateAt(index) ? index.column() : 0;
}

std::optional<SlaveState> SlaveGridModel::stateAt(const QModelIndex &index) const
{
    // Column 0 is refused here, as column - 1 would otherwise be no valid cell number.
    if (!index.isValid() || index.row() >= rowCount() || index.column() < 1 || index.column() >= columnCount())
        return std::nullopt;
    const Row &row = m_rows.at(static_cast<std::size_t>(index.row()));
    if (row.isTitle || !row.cells.at(static_cast<std::size_t>(index.column() - 1)).present)
        return std::nullopt;
    return row.cells.at(static_cast<std::size_t>(index.column() - 1)).state;
}
