// SPDX-License-Identifier: GPL-3.0-or-later
#include "runlistmodel.h"

#include <QDateTime>

#include <algorithm>
#include <utility>

// Feeds a flat, read-only table of runs to a view. setRuns takes each new list and matches it by
// run id against the rows already held, so a view keeps its place where rows can be changed one by
// one, and resets the model otherwise. The private text() turns an entry into the words of a
// column; data() shows them and setRuns compares them to decide what to announce. rowOf and runAt
// convert between run ids, rows and entries.
RunListModel::RunListModel(QObject *parent)
    : InPlaceTableModel(parent)
{ }

void RunListModel::setRuns(std::vector<RunEntry> runs)
{
    // Compares what is shown, not the raw fields, and announces one span of columns: if columns 1
    // and 4 differ, 1 to 4 are announced, with 2 and 3 in between. The entry is replaced even when
    // no text differs, so runAt gives the new values.
    const auto update = [this](int row, RunEntry &run, RunEntry &next) {
        int first = ColumnCount;
        int last = -1;
        for (int column = 0; column < ColumnCount; ++column) {
            if (text(run, column) != text(next, column)) {
                first = std::min(first, column);
                last = column;
            }
        }
        run = std::move(next);
        if (last >= 0)
            emit dataChanged(index(row, first), index(row, last));
    };
    if (replaceRows(
            m_runs, runs, [](const RunEntry &run) { return run.id; }, update)
        == Replaced::NotInOrder) {
        // A reset makes views drop their current row and selection, so the caller has to select
        // the chosen run again afterwards.
        beginResetModel();
        m_runs = std::move(runs);
        endResetModel();
    }
}

int RunListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_runs.size());
}

int RunListModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QString RunListModel::text(const RunEntry &run, int column)
{
    switch (column) {
    case RunColumn:
        return shown_text(run.id);
    case StartedColumn: {
        // The script gives the time with its offset from UTC; it is shown in this computer's time.
        const QDateTime started = QDateTime::fromString(QString::fromLatin1(run.started), Qt::ISODate);
        // A time that is not in ISO format is shown as the script gave it, not left blank.
        return started.isValid() ? started.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                 : shown_text(run.started);
    }
    case MachinesColumn:
        return QString::number(run.machines);
    case SlavesColumn:
        return numbers_text(run.numbers);
    case MasterColumn:
        return shown_text(run.master);
    case StateColumn:
        return shown_text(run.state);
    default:
        return {};
    }
}

QVariant RunListModel::data(const QModelIndex &index, int role) const
{
    // An invalid index has row -1, for which runAt gives nullptr.
    const RunEntry *run = runAt(index.row());
    if (run == nullptr || index.column() < 0 || index.column() >= ColumnCount)
        return {};
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
        return text(*run, index.column());
    return {};
}

QVariant RunListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case RunColumn:
        return QStringLiteral("Run");
    case StartedColumn:
        return QStringLiteral("Started");
    case MachinesColumn:
        return QStringLiteral("Machines");
    case SlavesColumn:
        return QStringLiteral("Slaves");
    case MasterColumn:
        return QStringLiteral("Master");
    case StateColumn:
        return QStringLiteral("State");
    default:
        return {};
    }
}

int RunListModel::rowOf(const QByteArray &runId) const
{
    const auto found
        = std::find_if(m_runs.cbegin(), m_runs.cend(), [&](const RunEntry &run) { return run.id == runId; });
    return found == m_runs.cend() ? -1 : static_cast<int>(found - m_runs.cbegin());
}

const RunEntry *RunListModel::runAt(int row) const
{
    // Row -1, as rowOf gives for an unknown run, ends here as nullptr, so the two calls can be
    // chained. The pointer leads into m_runs and must not be kept across setRuns.
    return row < 0 || row >= rowCount() ? nullptr : &m_runs.at(static_cast<std::size_t>(row));
}
