// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef MACHINEGROUPS_H
#define MACHINEGROUPS_H

#include <QByteArray>
#include <QString>

#include <istream>
#include <vector>

// A titled group of machines, as a line of machines.txt makes one.
struct MachineGroup
{
    QString title;
    std::vector<QByteArray> machines;
};

// The groups of a machine list, read as the launcher reads it: every line of at least one byte is a group.
std::vector<MachineGroup> read_machine_groups(std::istream &machineList);

// The groups of the machine list file; none when it cannot be read.
std::vector<MachineGroup> read_machine_groups_file(const QString &path);

// Which machine list titles a run's machines: the one given (--machines), else the one that the run's record
// names (runs/RUN_ID/machines-file: its path and a line feed), else machines.txt here. The note says why a
// recorded one was passed over; it is empty otherwise.
struct MachineListChoice
{
    QString path;
    QString note;
};
MachineListChoice machine_list_of_run(const QString &givenPath, const QString &runDirectory);

// The title under which the machines of a run that the list does not name are shown.
extern const char otherMachinesTitle[];

// The machines of a run, each once, under the first group of the list that names it, in the group's order;
// groups that hold none of them are left out; the machines that no group names follow, in the run's order,
// under otherMachinesTitle.
std::vector<MachineGroup> arrange_machines(const std::vector<MachineGroup> &groups,
                                           const std::vector<QByteArray> &runMachines);

#endif // MACHINEGROUPS_H
