// SPDX-License-Identifier: GPL-3.0-or-later
// Times the run monitor's refresh of a run of 240 machines x 16 slaves, with the answer unchanged and with 16
// cells changed: reading status_universal.sh's --tsv answer into the grid's model, and the window's whole
// refresh (its two queries answered by a stand-in script that prints the answer, then the repaint of what
// changed); and prints the memory that the window adds.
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

// The answer with 16 slaves of 16 machines in another state: one of every 15th machine.
QByteArray with_changed_cells(QByteArray answer)
{
    for (int machine = 1; machine <= machineCount; machine += machineCount / 16) {
        const QByteArray name = "lab-" + QByteArray::number(machine).rightJustified(3, '0');
        const qsizetype start = answer.indexOf(name + "\t1\t");
        const qsizetype end = answer.indexOf('\n', start);
        QByteArrayList fields = answer.mid(start, end - start).split('\t');
        fields[3] = fields[3] == "stopped" ? "running" : "stopped";
        fields[4] = fields[3] == "stopped" ? "143" : "";
        answer.replace(start, end - start, fields.join('\t'));
    }
    return answer;
}

void write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        std::printf("cannot write %s\n", qPrintable(path));
}

// Every median of a measurement, taken with the answer the same as before or with its cells changed.
struct Medians
{
    double same = 0;
    double changed = 0;
};

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21; // NOLINT(cert-err34-c)
    const QByteArray answer = recorded_status();
    const QByteArray changedAnswer = with_changed_cells(answer);
    const std::vector<MachineGroup> groups = machine_list();
    std::printf("Run monitor, a run of %d machines x %d slaves (%lld bytes of --tsv), median of %d:\n", machineCount,
                slavesPerMachine, static_cast<long long>(answer.size()), repetitions);

    Medians model;
    {
        SlaveGridModel grid(nullptr);
        int changes = 0;
        QObject::connect(&grid, &QAbstractItemModel::dataChanged, &grid, [&changes] { ++changes; });
        for (const bool change : { false, true }) {
            std::vector<double> times;
            for (int repetition = 0; repetition < repetitions; ++repetition) {
                const QByteArray &next = change && repetition % 2 == 0 ? changedAnswer : answer;
                QElapsedTimer timer;
                timer.start();
                grid.setRun(groups, parse_run_status(next));
                times.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
            }
            (change ? model.changed : model.same) = median(times);
        }
        std::printf("  read the answer into the grid's model: %.1f ms unchanged, %.1f ms with 16 cells changed "
                    "(%d cells signalled in all)\n",
                    model.same, model.changed, changes);
    }

    // The window, its queries answered by a script that prints the recorded answers.
    QTemporaryDir experiment;
    QDir(experiment.path()).mkpath(QStringLiteral("src/runs"));
    const QString source = experiment.filePath(QStringLiteral("src/"));
    write_file(source + QStringLiteral("status_universal.sh"),
               "#!/bin/sh\nif [ $# -eq 2 ]; then exec cat run.tsv; else exec cat list.tsv; fi\n");
    QFile::setPermissions(source + QStringLiteral("status_universal.sh"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    write_file(source + QStringLiteral("same.tsv"), answer);
    write_file(source + QStringLiteral("changed.tsv"), changedAnswer);
    write_file(source + QStringLiteral("list.tsv"),
               "run\tstarted\tmachines\trunning\tstarted_slaves\tmaster\tstate\tasked\n" + runId
                   + "\t2026-12-24T12:00:00+00:00\t240\t1300\t3840\trunning\tactive\t3840\n");
    QFile::link(QStringLiteral("same.tsv"), source + QStringLiteral("run.tsv"));
    QByteArray machines;
    for (const MachineGroup &group : groups)
        machines += group.title.toUtf8() + ": "
            + QByteArrayList(group.machines.cbegin(), group.machines.cend()).join("; ") + '\n';
    write_file(experiment.filePath(QStringLiteral("machines.txt")), machines);

    const auto before = resident_kib();
    RunsWindow window(experiment.filePath(QStringLiteral("src/runs")),
                      experiment.filePath(QStringLiteral("machines.txt")), runId);
    window.show();
    QSignalSpy refreshed(&window, &RunsWindow::refreshed);
    refreshed.wait(30000);
    Medians refresh;
    for (const bool change : { false, true }) {
        std::vector<double> times;
        for (int repetition = 0; repetition < repetitions; ++repetition) {
            QFile::remove(source + QStringLiteral("run.tsv"));
            QFile::link(change && repetition % 2 == 0 ? QStringLiteral("changed.tsv") : QStringLiteral("same.tsv"),
                        source + QStringLiteral("run.tsv"));
            QElapsedTimer timer;
            timer.start();
            window.refresh();
            refreshed.wait(30000);
            // What the refresh left to repaint.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
            times.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        }
        (change ? refresh.changed : refresh.same) = median(times);
    }
    std::vector<double> repaints;
    for (int repetition = 0; repetition < repetitions; ++repetition) {
        QElapsedTimer timer;
        timer.start();
        window.repaint();
        repaints.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    const auto after = resident_kib();
    std::printf("  the window's refresh, both queries run as processes, with the repaint of what changed: %.1f ms "
                "unchanged, %.1f ms with 16 cells changed\n",
                refresh.same, refresh.changed);
    std::printf("  the window's whole repaint: %.1f ms\n", median(repaints));
    std::printf("  memory: %.1f MiB resident before the window, %.1f MiB with it (%.1f MiB at the peak)\n",
                static_cast<double>(before.first) / 1024, static_cast<double>(after.first) / 1024,
                static_cast<double>(after.second) / 1024);
    return 0;
}
