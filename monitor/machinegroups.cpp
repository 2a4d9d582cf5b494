// SPDX-License-Identifier: GPL-3.0-or-later
#include "machinegroups.h"

#include "bytestring.h"
#include "pcgroupbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <fstream>
#include <string>

// Turns a machine list into titled groups and sorts a run's machines under them. The path that
// machine_list_of_run chooses can go to read_machine_groups_file, and the groups from there to
// arrange_machines. An unreadable list gives no groups, and the run's machines then all come under
// the title below. Machine names stay bytes throughout; only titles become text.
const char otherMachinesTitle[] = "Not in machines.txt";

std::vector<MachineGroup> read_machine_groups(std::istream &machineList)
{
    std::vector<MachineGroup> groups;
    std::string line;
    while (std::getline(machineList, line)) {
        if (line.empty())
            continue;
        // The comment goes before the split. chop_name takes the title off machinePart, so it must
        // run before parse_machines reads the names from what is left.
        std::string machinePart = remove_spaces(remove_comments(line));
        MachineGroup group;
        group.title = text_from_bytes(chop_name(machinePart));
        for (const std::string &name : parse_machines(machinePart))
            group.machines.emplace_back(name.data(), static_cast<qsizetype>(name.size()));
        groups.push_back(std::move(group));
    }
    return groups;
}

std::vector<MachineGroup> read_machine_groups_file(const QString &path)
{
    std::ifstream file(QFile::encodeName(path).toStdString(), std::ios::binary);
    return file ? read_machine_groups(file) : std::vector<MachineGroup>();
}

MachineListChoice machine_list_of_run(const QString &givenPath, const QString &runDirectory)
{
    static const QString here = QStringLiteral("machines.txt");
    if (!givenPath.isEmpty())
        return { givenPath, {} };
    if (runDirectory.isEmpty())
        return { here, {} };
    const QString recordPath = QDir(runDirectory).filePath(QStringLiteral("machines-file"));
    QFile record(recordPath);
    if (!record.open(QIODevice::ReadOnly))
        return { here, {} };
    // A path is far shorter; a longer record is no path.
    QByteArray recorded = record.read(8192);
    // Takes off one line feed only; another one makes the record fail the check below.
    if (recorded.endsWith('\n'))
        recorded.chop(1);
    const QString path = QFile::decodeName(recorded);
    if (recorded.isEmpty() || recorded.contains('\n') || recorded.contains('\0') || !QDir::isAbsolutePath(path)) {
        return { here,
                 QStringLiteral("%1 holds no absolute path of a machine list: the machines are grouped by %2")
                     .arg(recordPath, here) };
    }
    if (!QFileInfo(path).isFile()) {
        return { here,
                 QStringLiteral("The run's machine list %1 is gone: the machines are grouped by %2").arg(path, here) };
    }
    return { path, {} };
}

std::vector<MachineGroup> arrange_machines(const std::vector<MachineGroup> &groups,
                                           const std::vector<QByteArray> &runMachines)
{
    // The machines not yet placed. remove() is true only the first time, which keeps each machine
    // to one place: with groups pc1, pc2 and pc2, pc3 and a run of pc2, pc3, pc4, the first group
    // shows pc2, the second pc3, and pc4 is left over.
    QSet<QByteArray> remaining(runMachines.cbegin(), runMachines.cend());
    std::vector<MachineGroup> arranged;
    for (const MachineGroup &group : groups) {
        MachineGroup shown { group.title, {} };
        for (const QByteArray &machine : group.machines) {
            if (remaining.remove(machine))
                shown.machines.push_back(machine);
        }
        if (!shown.machines.empty())
            arranged.push_back(std::move(shown));
    }
    MachineGroup others { QString::fromLatin1(otherMachinesTitle), {} };
    // Walks the run's list and not the set, because a QSet has no dependable order.
    for (const QByteArray &machine : runMachines) {
        if (remaining.remove(machine))
            others.machines.push_back(machine);
    }
    if (!others.machines.empty())
        arranged.push_back(std::move(others));
    return arranged;
}
