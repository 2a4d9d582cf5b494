// SPDX-License-Identifier: GPL-3.0-or-later
#include "machinesmodel.h"

#include <QFont>
#include <QSet>

#include <algorithm>
#include <utility>

namespace {

// A machine's row keeps its group's number + 1 as its internal id; a group's row has 0.
constexpr quintptr groupRowId = 0;

// Two divisions by 1024 in one: 1572864 KiB gives "1.5".
QString gibibytes(qint64 kibibytes)
{
    return QString::number(static_cast<double>(kibibytes) / (1024.0 * 1024.0), 'f', 1);
}

} // namespace

MachinesModel::MachinesModel(QObject *parent)
    : QAbstractItemModel(parent)
{ }

// Replaces the whole list with a model reset, so indexes that views held before it are no longer
// valid. m_machines gets each machine once, in the order of first mention, however many groups
// name it.
void MachinesModel::setGroups(std::vector<MachineGroup> groups)
{
    beginResetModel();
    m_groups = std::move(groups);
    m_machines.clear();
    QSet<QByteArray> seen;
    for (const MachineGroup &group : m_groups) {
        for (const QByteArray &machine : group.machines) {
            if (!seen.contains(machine)) {
                seen.insert(machine);
                m_machines.push_back(machine);
            }
        }
    }
    // What is known of a machine stays known when it is still on the list.
    QHash<QByteArray, Status> kept;
    // A new machine gets a default Status. So m_status has an entry for exactly the listed
    // machines, which setAnswer relies on.
    for (const QByteArray &machine : m_machines)
        kept.insert(machine, m_status.value(machine));
    m_status = std::move(kept);
    endResetModel();
}

// Opens a round of questions, to be followed by setAnswer for each answer and finishAsking at the
// end. An answer from an earlier round stays on show meanwhile, so only machines without one
// change their text, to "asking".
void MachinesModel::startAsking()
{
    for (const QByteArray &machine : m_machines) {
        Status &status = m_status[machine];
        status.asking = true;
        status.answered = false;
        if (!status.answer)
            changed(machine);
    }
}

void MachinesModel::setAnswer(const MachineAnswer &answer)
{
    const auto found = m_status.find(answer.machine);
    // An answer for a machine that is not on the list, as when setGroups dropped it during the
    // round, is ignored.
    if (found == m_status.end())
        return;
    found->answer = answer;
    found->answered = true;
    found->asking = false;
    found->noAnswer.clear();
    changed(answer.machine);
}

// Closes the round: machines still asking lose their answer from an earlier round and show why
// instead. Those that answered are passed over, as setAnswer has already cleared their asking
// flag.
void MachinesModel::finishAsking(const QString &why)
{
    for (const QByteArray &machine : m_machines) {
        Status &status = m_status[machine];
        if (!status.asking)
            continue;
        status.asking = false;
        if (!status.answered) {
            status.answer.reset();
            status.noAnswer = why;
        }
        changed(machine);
    }
}

// Tells the views that a machine's row has new data. A machine can stand in several groups, or
// twice in one, so the search goes through all of them and does not stop at the first match.
void MachinesModel::changed(const QByteArray &machine)
{
    for (std::size_t group = 0; group < m_groups.size(); ++group) {
        const std::vector<QByteArray> &members = m_groups.at(group).machines;
        bool inGroup = false;
        for (std::size_t row = 0; row < members.size(); ++row) {
            if (members.at(row) != machine)
                continue;
            inGroup = true;
            const QModelIndex first = createIndex(static_cast<int>(row), 0, static_cast<quintptr>(group) + 1);
            emit dataChanged(first, first.siblingAtColumn(ColumnCount - 1));
        }
        // The group's own row counts the machines that answer, so it changes too; one signal for
        // each group is enough.
        if (inGroup) {
            const QModelIndex groupRow = createIndex(static_cast<int>(group), AnswersColumn, groupRowId);
            emit dataChanged(groupRow, groupRow);
        }
    }
}

// The internal id ties a row to its group: the machine in row 2 of group 0 gets id 1, while a
// group row gets 0. A parent with another id is a machine, which has no children.
QModelIndex MachinesModel::index(int row, int column, const QModelIndex &parent) const
{
    if (column < 0 || column >= ColumnCount || row < 0)
        return {};
    if (!parent.isValid())
        return row < static_cast<int>(m_groups.size()) ? createIndex(row, column, groupRowId) : QModelIndex();
    if (parent.internalId() != groupRowId || parent.row() >= static_cast<int>(m_groups.size()))
        return {};
    const auto &members = m_groups.at(static_cast<std::size_t>(parent.row())).machines;
    return row < static_cast<int>(members.size()) ? createIndex(row, column, static_cast<quintptr>(parent.row()) + 1)
                                                  : QModelIndex();
}

QModelIndex MachinesModel::parent(const QModelIndex &child) const
{
    if (!child.isValid() || child.internalId() == groupRowId)
        return {};
    // Undoes the + 1 of index(): id 3 belongs to the group in row 2. The parent is in column 0,
    // the only column under which rowCount reports children.
    return createIndex(static_cast<int>(child.internalId() - 1), 0, groupRowId);
}

int MachinesModel::rowCount(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return static_cast<int>(m_groups.size());
    if (parent.internalId() != groupRowId || parent.column() != 0)
        return 0;
    return static_cast<int>(m_groups.at(static_cast<std::size_t>(parent.row())).machines.size());
}

int MachinesModel::columnCount(const QModelIndex &) const
{
    return ColumnCount;
}

// Null for a group's row or an invalid index, which is how data() tells the two kinds of row
// apart. The pointer leads into m_groups, so it must not be kept across setGroups.
const QByteArray *MachinesModel::machineOf(const QModelIndex &index) const
{
    if (!index.isValid() || index.internalId() == groupRowId)
        return nullptr;
    return &m_groups.at(static_cast<std::size_t>(index.internalId() - 1))
                .machines.at(static_cast<std::size_t>(index.row()));
}

QString MachinesModel::text(const QByteArray &machine, int column) const
{
    if (column == MachineColumn)
        return shown_text(machine, 60);
    // value() yields a default Status for an unknown machine and, unlike operator[], adds no
    // entry, so this works in a const method.
    const Status status = m_status.value(machine);
    // Without an answer, only the Answers column has something to say: that the question is open,
    // or why nothing came.
    if (!status.answer) {
        if (column != AnswersColumn)
            return {};
        return status.asking ? QStringLiteral("asking") : status.noAnswer;
    }
    const MachineAnswer &answer = *status.answer;
    switch (column) {
    case AnswersColumn:
        if (answer.state == MachineAnswer::State::Silent)
            return QStringLiteral("no answer");
        if (answer.state == MachineAnswer::State::Down)
            return answer.detail.isEmpty() ? QStringLiteral("no")
                                           : QStringLiteral("no: %1").arg(shown_text(answer.detail));
        return answer.detail.isEmpty() ? QStringLiteral("yes")
                                       : QStringLiteral("yes (%1)").arg(shown_text(answer.detail));
    case LoadColumn:
        // A negative load counts as not known and leaves the cell blank.
        if (answer.load < 0)
            return {};
        // Without a CPU count the load stands alone, which also keeps the division below from
        // dividing by zero.
        if (answer.cpus <= 0)
            return QString::number(answer.load, 'f', 2);
        // A load of 3 on 4 CPUs reads "3.00 of 4 CPUs (75 %)"; the share can exceed 100.
        return QStringLiteral("%1 of %2 CPUs (%3 %)")
            .arg(QString::number(answer.load, 'f', 2))
            .arg(answer.cpus)
            .arg(qRound(100 * answer.load / answer.cpus));
    case MemoryColumn:
        // No available memory at all is a valid figure and is shown, but a total of 0 is not.
        if (answer.availableKib < 0 || answer.memoryKib <= 0)
            return {};
        return QStringLiteral("%1 of %2 GiB").arg(gibibytes(answer.availableKib), gibibytes(answer.memoryKib));
    case UsersColumn:
        // Zero users is shown as 0; only a negative number leaves the cell blank, and the same
        // holds for slaves.
        return answer.users < 0 ? QString() : QString::number(answer.users);
    case SlavesColumn:
        return answer.slaves < 0 ? QString() : QString::number(answer.slaves);
    default:
        return {};
    }
}

QString MachinesModel::groupText(int group, int column) const
{
    const MachineGroup &shown = m_groups.at(static_cast<std::size_t>(group));
    if (column == MachineColumn)
        return shown.title;
    if (column != AnswersColumn || shown.machines.empty())
        return {};
    // Counts machines whose last answer says Up; Silent and Down ones are left out. An answer kept
    // from the previous round still counts while a new one is awaited.
    const auto answering
        = std::count_if(shown.machines.cbegin(), shown.machines.cend(), [this](const QByteArray &machine) {
              const Status status = m_status.value(machine);
              return status.answer && status.answer->state == MachineAnswer::State::Up;
          });
    return QStringLiteral("%1 of %2 answer").arg(answering).arg(shown.machines.size());
}

QVariant MachinesModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return {};
    const QByteArray *machine = machineOf(index);
    if (role == Qt::FontRole && machine == nullptr) {
        QFont bold;
        bold.setBold(true);
        return bold;
    }
    // The tooltip gives the detail under a wider limit than the cell uses. Without a detail it
    // falls through to the end, where the tooltip repeats the cell's text.
    if (role == Qt::ToolTipRole && machine != nullptr && index.column() == AnswersColumn) {
        const Status status = m_status.value(*machine);
        if (status.answer && !status.answer->detail.isEmpty())
            return shown_text(status.answer->detail, 2000);
    }
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return {};
    return machine == nullptr ? groupText(index.row(), index.column()) : text(*machine, index.column());
}

// Covers the same columns as text(): a new column needs a case in both, or it stays blank.
QVariant MachinesModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case MachineColumn:
        return QStringLiteral("Machine");
    case AnswersColumn:
        return QStringLiteral("Answers");
    case LoadColumn:
        return QStringLiteral("Load (1 min)");
    case MemoryColumn:
        return QStringLiteral("Free memory");
    case UsersColumn:
        return QStringLiteral("Users");
    case SlavesColumn:
        return QStringLiteral("Slaves");
    default:
        return {};
    }
}
