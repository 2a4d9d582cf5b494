// SPDX-License-Identifier: GPL-3.0-or-later
#include "machinegroups.h"

#include "bytestring.h"
#include "pcgroupbox.h"

#include <QSet>

#include <string>

const char otherMachinesTitle[] = "Not in machines.txt";

std::vector<MachineGroup> read_machine_groups(std::istream &machineList)
{
    std::vector<MachineGroup> groups;
    std::string line;
    while (std::getline(machineList, line)) {
        if (line.empty())
            continue;
        std::string machinePart = remove_spaces(remove_comments(line));
        MachineGroup group;
        group.title = text_from_bytes(chop_name(machinePart));
        for (const std::string &name : parse_machines(machinePart))
            group.machines.emplace_back(name.data(), static_cast<qsizetype>(name.size()));
        groups.push_back(std::move(group));
    }
    return groups;
}

std::vector<MachineGroup> arrange_machines(const std::vector<MachineGroup> &groups,
                                           const std::vector<QByteArray> &runMachines)
{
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
    for (const QByteArray &machine : runMachines) {
        if (remaining.remove(machine))
            others.machines.push_back(machine);
    }
    if (!others.machines.empty())
        arranged.push_back(std::move(others));
    return arranged;
}
