// SPDX-License-Identifier: GPL-3.0-or-later
// Times the run monitor's refresh of a run of 240 machines x 16 slaves: reading status_universal.sh's --tsv
// answer into the grid's model, and the window's whole refresh (its two queries answered by a stand-in script
// that prints the answer, then a repaint), and prints the memory that the window adds.
//   bench_monitor [REPETITIONS]

#include "machinegroups.h"
#include "runswindow.h"
#include "slavegridmodel.h"
#include "statustsv.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int machineCount = 240;
constexpr int slavesPerMachine = 16;
const QByteArray runId = "20261224-120000";

// An answer as status_universal.sh --tsv gives it, with every state and some long details.
QByteArray recorded_status()
{
    static const char *const states[]
        = { "running", "running", "running", "waiting", "exited", "time-limit", "stopped", "killed" };
    QByteArray answer = "machine\tslave\tattempt\tstate\tstatus\tseconds\tdetail\n";
    for (int machine = 1; machine <= machineCount; ++machine) {
        const QByteArray name = "lab-" + QByteArray::number(machine).rightJustified(3, '0');
        for (int slave = 1; slave <= slavesPerMachine; ++slave) {
            if (machine % 40 == 0) {
                answer += name + '\t' + QByteArray::number(slave)
                    + "\t1\tnot-started\t\t\tnot reached: ssh: connect to host " + name
                    + " port 22: Connection refused\n";
                continue;
            }
            const char *state = states[(machine + slave) % 8];
            const QByteArray status = state == QByteArray("exited") ? QByteArray::number(slave % 2 * 3)
                : state == QByteArray("killed")                     ? QByteArray("9")
                                                                    : QByteArray();
            answer += name + '\t' + QByteArray::number(slave) + '\t' + QByteArray::number(1 + slave % 3) + '\t' + state
                + '\t' + status + '\t' + QByteArray::number(machine * slave) + "\t\n";
        }
    }
    return answer + "\tmaster\t1\trunning\t\t\t\n";
}

// Resident memory of the process in KiB, now and at its peak.
std::pair<long, long> resident_kib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    long now = 0;
    long peak = 0;
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                now = line.mid(6).trimmed().split(' ').value(0).toLong();
            else if (line.startsWith("VmHWM:"))
                peak = line.mid(6).trimmed().split(' ').value(0).toLong();
        }
    }
    return { now, peak };
}

double median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

std::vector<MachineGroup> machine_list()
{
    std::vector<MachineGroup> groups;
    for (int room = 0; room < 12; ++room) {
        MachineGroup group { QStringLiteral("Room %1").arg(room + 1), {} };
        for (int machine = room * 20 + 1; machine <= room * 20 + 20; ++machine)
            group.machines.push_back("lab-" + QByteArray::number(machine).rightJustified(3, '0'));
        groups.push_back(std::move(group));
    }
    return groups;
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21; // NOLINT(cert-err34-c)
    const QByteArray answer = recorded_status();
    const std::vector<MachineGroup> groups = machine_list();
    std::printf("Run monitor, a run of %d machines x %d slaves (%lld bytes of --tsv), median of %d:\n", machineCount,
                slavesPerMachine, static_cast<long long>(answer.size()), repetitions);

    std::vector<double> modelTimes;
    {
        SlaveGridModel model(nullptr);
        for (int repetition = 0; repetition < repetitions; ++repetition) {
            QElapsedTimer timer;
            timer.start();
            model.setRun(groups, parse_run_status(answer));
            modelTimes.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        }
    }
    std::printf("  read the answer into the grid's model: %.1f ms\n", median(modelTimes));

    // The window, its queries answered by a script that prints the recorded answers.
    QTemporaryDir experiment;
    QDir(experiment.path()).mkpath(QStringLiteral("src/runs"));
    const QString script = experiment.filePath(QStringLiteral("src/status_universal.sh"));
    QFile file(script);
    file.open(QIODevice::WriteOnly);
    file.write("#!/bin/sh\nif [ $# -eq 2 ]; then exec cat run.tsv; else exec cat list.tsv; fi\n");
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile run(experiment.filePath(QStringLiteral("src/run.tsv")));
    run.open(QIODevice::WriteOnly);
    run.write(answer);
    run.close();
    QFile list(experiment.filePath(QStringLiteral("src/list.tsv")));
    list.open(QIODevice::WriteOnly);
    list.write("run\tstarted\tmachines\trunning\tstarted_slaves\tmaster\tstate\n" + runId
               + "\t2026-12-24T12:00:00+00:00\t240\t1300\t3840\trunning\tactive\n");
    list.close();

    const auto before = resident_kib();
    QFile machines(experiment.filePath(QStringLiteral("machines.txt")));
    machines.open(QIODevice::WriteOnly);
    for (const MachineGroup &group : groups)
        machines.write(group.title.toUtf8() + ": "
                       + QByteArrayList(group.machines.cbegin(), group.machines.cend()).join("; ") + '\n');
    machines.close();
    RunsWindow window(experiment.filePath(QStringLiteral("src/runs")), machines.fileName(), runId);
    window.show();
    QSignalSpy refreshed(&window, &RunsWindow::refreshed);
    refreshed.wait(30000);
    std::vector<double> refreshTimes;
    for (int repetition = 0; repetition < repetitions; ++repetition) {
        QElapsedTimer timer;
        timer.start();
        window.refresh();
        refreshed.wait(30000);
        window.repaint();
        refreshTimes.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    const auto after = resident_kib();
    std::printf("  the window's refresh, both queries run as processes, and its repaint: %.1f ms\n",
                median(refreshTimes));
    std::printf("  memory: %.1f MiB resident before the window, %.1f MiB with it (%.1f MiB at the peak)\n",
                static_cast<double>(before.first) / 1024, static_cast<double>(after.first) / 1024,
                static_cast<double>(after.second) / 1024);
    return 0;
}
