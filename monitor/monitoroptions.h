// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef MONITOROPTIONS_H
#define MONITOROPTIONS_H

#include <QString>
#include <QStringList>

// The command line of ga-runs: [--runs DIR] [--machines FILE] [RUN_ID], with --help and --version; the toolkit's
// own options (a single dash, such as -platform NAME) are left to it.
struct MonitorOptions
{
    QString runsDirectory = QStringLiteral("../src/runs");
    // Empty: each run's own (see machine_list_of_run).
    QString machineList;
    QString runId;
    bool help = false;
    bool version = false;
    // What is wrong with the command line; empty when nothing is.
    QString problem;
};

// Reads the arguments after the program's name.
MonitorOptions read_monitor_options(const QStringList &arguments);

// The usage line, said again after bad usage.
extern const char monitorUsage[];
// What --help prints: the usage, what the program does, its options and exit statuses.
extern const char monitorHelp[];
// What --version prints.
extern const char monitorVersion[];
// What to say, on one line, when there is no display to open the window on.
extern const char monitorNoDisplayMessage[];

#endif // MONITOROPTIONS_H
