// SPDX-License-Identifier: GPL-3.0-or-later
// Times the run monitor's refresh of a run of 240 machines x 16 slaves, with the answer unchanged and with 16
// cells changed: reading status_universal.sh's --tsv answer into the grid's model, and the window's whole
// refresh (its two queries answered by a stand-in script that prints the answer, then the repaint of what
// changed); and prints the memory that the window adds.
//   bench_monitor [REPETITIONS]
// With --lab, under tests/test-machines with 240 machines, times the Machines page of a machine list of those
// 240 and one silent machine, with the bundled scripts, from the page shown to the last machine's answer:
//   tests/test-machines --machines 240 -- bench_monitor --lab [ROUNDS]

#include "machinegroups.h"
#include "machinesmodel.h"
#include "machinespage.h"
#include "runswindow.h"
#include "slavegridmodel.h"
#include "statustsv.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTreeView>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int machineCount = 240;
constexpr int slavesPerMachine = 16;
// Given to the window and written into list.tsv, so that both speak of the same run.
const QByteArray runId = "20261224-120000";

// An answer as status_universal.sh --tsv gives it, with every state and some long details.
QByteArray recorded_status()
{
    // Picked by index modulo 8. "running" stands three times, which makes it the commonest state
    // in the answer.
    static const char *const states[]
        = { "running", "running", "running", "waiting", "exited", "time-limit", "stopped", "killed" };
    QByteArray answer = "machine\tslave\tattempt\tstate\tstatus\tseconds\tdetail\n";
    for (int machine = 1; machine <= machineCount; ++machine) {
        // Padded to three digits, as in "lab-007". machine_list and with_changed_cells build the
        // names the same way and must go on doing so, or the answer's rows no longer belong to the
        // listed machines.
        const QByteArray name = "lab-" + QByteArray::number(machine).rightJustified(3, '0');
        for (int slave = 1; slave <= slavesPerMachine; ++slave) {
            // Machines 40, 80 and so on to 240 were not reached: 6 machines, so 96 rows with a
            // long detail and with no status or seconds.
            if (machine % 40 == 0) {
                answer += name + '\t' + QByteArray::number(slave)
                    + "\t1\tnot-started\t\t\tnot reached: ssh: connect to host " + name
                    + " port 22: Connection refused\n";
                continue;
            }
            // Sixteen slaves go round the eight entries twice. Machine 1 has slave 1 at index 2,
            // "running", and slave 3 at index 4, "exited".
            const char *state = states[(machine + slave) % 8];
            // Comparing with a QByteArray compares the text, where two plain pointers would
            // compare addresses. An exited slave gets status 3 when its number is odd and 0 when
            // it is even; only killed ones have another status here.
            const QByteArray status = state == QByteArray("exited") ? QByteArray::number(slave % 2 * 3)
                : state == QByteArray("killed")                     ? QByteArray("9")
                                                                    : QByteArray();
            answer += name + '\t' + QByteArray::number(slave) + '\t' + QByteArray::number(1 + slave % 3) + '\t' + state
                + '\t' + status + '\t' + QByteArray::number(machine * slave) + "\t\n";
        }
    }
    // The master's row has an empty machine column and "master" in place of a slave number.
    return answer + "\tmaster\t1\trunning\t\t\t\n";
}

// Resident memory of the process in KiB, now and at its peak.
std::pair<long, long> resident_kib()
{
    // Where this file cannot be opened, both numbers stay 0.
    QFile status(QStringLiteral("/proc/self/status"));
    long now = 0;
    long peak = 0;
    if (status.open(QIODevice::ReadOnly)) {
        // Files under /proc report a size of 0, which makes atEnd() true from the start, so the
        // text is read in one go and split afterwards.
        for (const QByteArray &line : status.readAll().split('\n')) {
            // Both labels are six characters long, hence mid(6). What is left, such as "   51200
            // kB", is trimmed and cut at the blank, which leaves 51200.
            if (line.startsWith("VmRSS:"))
                now = line.mid(6).trimmed().split(' ').value(0).toLong();
            else if (line.startsWith("VmHWM:"))
                peak = line.mid(6).trimmed().split(' ').value(0).toLong();
        }
    }
    return { now, peak };
}

// Takes a copy, so sorting leaves the caller's order alone. The vector must not be empty; with an
// even number of times the upper middle one is returned.
double median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The same 240 machines as in recorded_status, in rooms as a machine list would group them: room 1
// has lab-001 to lab-020 and room 12 has lab-221 to lab-240.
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
    // The step is 240 / 16 = 15, which visits machines 1, 16, 31 and so on to 226. These numbers
    // end in 1 or 6, so none is a multiple of 40, and no row of an unreached machine is touched.
    for (int machine = 1; machine <= machineCount; machine += machineCount / 16) {
        const QByteArray name = "lab-" + QByteArray::number(machine).rightJustified(3, '0');
        // The tabs around the 1 make this the row of slave 1, not of slaves 10 to 16. The search
        // is repeated for each machine, because a replaced row may change the length of the
        // answer.
        const qsizetype start = answer.indexOf(name + "\t1\t");
        const qsizetype end = answer.indexOf('\n', start);
        QByteArrayList fields = answer.mid(start, end - start).split('\t');
        // The new state differs from the old one in any case: slave 1 of lab-001 goes from running
        // to stopped, and that of lab-061 from stopped to running.
        fields[3] = fields[3] == "stopped" ? "running" : "stopped";
        // Reads the state just written above, so the two lines must stay in this order for the
        // status to fit the new state.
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

// Measures from the inside out: first the model alone, then a window that runs its queries as
// processes, then a full repaint. The same two answers serve both refresh measurements, so their
// medians can be compared.
int refresh_benchmark(int repetitions)
{
    const QByteArray answer = recorded_status();
    const QByteArray changedAnswer = with_changed_cells(answer);
    const std::vector<MachineGroup> groups = machine_list();
    std::printf("Run monitor, a run of %d machines x %d slaves (%lld bytes of --tsv), median of %d:\n", machineCount,
                slavesPerMachine, static_cast<long long>(answer.size()), repetitions);

    Medians model;
    {
        SlaveGridModel grid(nullptr);
        int changes = 0;
        // One counter for both rounds, unchanged and changed; it goes up by one for each signal.
        QObject::connect(&grid, &QAbstractItemModel::dataChanged, &grid, [&changes] { ++changes; });
        for (const bool change : { false, true }) {
            std::vector<double> times;
            for (int repetition = 0; repetition < repetitions; ++repetition) {
                // In the changed round even repetitions take the changed answer and odd ones the
                // original. The unchanged round ended on the original, so each call of the changed
                // round brings 16 differences; the same answer twice in a row would bring none.
                const QByteArray &next = change && repetition % 2 == 0 ? changedAnswer : answer;
                QElapsedTimer timer;
                timer.start();
                // Parsing the text is part of the measured time, as well as the model's comparison
                // and update.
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
    // Creates src along with runs; the script and its answers go into src.
    QDir(experiment.path()).mkpath(QStringLiteral("src/runs"));
    const QString source = experiment.filePath(QStringLiteral("src/"));
    // Two arguments get the answer for one run, any other number the list of runs. The file names
    // are relative, so the script has to be started with src as its working directory.
    write_file(source + QStringLiteral("status_universal.sh"),
               "#!/bin/sh\nif [ $# -eq 2 ]; then exec cat run.tsv; else exec cat list.tsv; fi\n");
    // A newly written file is not executable, and the script has to be started as a program.
    QFile::setPermissions(source + QStringLiteral("status_universal.sh"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    write_file(source + QStringLiteral("same.tsv"), answer);
    write_file(source + QStringLiteral("changed.tsv"), changedAnswer);
    write_file(source + QStringLiteral("list.tsv"),
               "run\tstarted\tmachines\trunning\tstarted_slaves\tmaster\tstate\tasked\n" + runId
                   + "\t2026-12-24T12:00:00+00:00\t240\t1300\t3840\trunning\tactive\t3840\n");
    // run.tsv is a symbolic link with a relative target, which is looked up beside the link. The
    // rounds below switch answers by replacing the link instead of writing the file again.
    QFile::link(QStringLiteral("same.tsv"), source + QStringLiteral("run.tsv"));
    QByteArray machines;
    for (const MachineGroup &group : groups)
        machines += group.title.toUtf8() + ": "
            + QByteArrayList(group.machines.cbegin(), group.machines.cend()).join("; ") + '\n';
    write_file(experiment.filePath(QStringLiteral("machines.txt")), machines);

    // Read before the window exists, so that the difference from the second reading is what the
    // window and its refreshes added.
    const auto before = resident_kib();
    RunsWindow window(experiment.filePath(QStringLiteral("src/runs")),
                      experiment.filePath(QStringLiteral("machines.txt")), runId);
    window.show();
    QSignalSpy refreshed(&window, &RunsWindow::refreshed);
    // Lets the window's first refresh finish, so that the cost of filling it the first time is not
    // counted in the rounds below.
    refreshed.wait(30000);
    Medians refresh;
    for (const bool change : { false, true }) {
        std::vector<double> times;
        for (int repetition = 0; repetition < repetitions; ++repetition) {
            // A link cannot be made over an existing name, so the old one goes first. Both steps
            // come before the timer starts.
            QFile::remove(source + QStringLiteral("run.tsv"));
            QFile::link(change && repetition % 2 == 0 ? QStringLiteral("changed.tsv") : QStringLiteral("same.tsv"),
                        source + QStringLiteral("run.tsv"));
            QElapsedTimer timer;
            timer.start();
            window.refresh();
            // Runs the event loop until the refresh reports its end, for at most 30 seconds; a
            // slower one would be recorded as about 30,000 ms.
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
        // repaint() paints before it returns, unlike update(), which only asks for a paint later,
        // so the timer covers the whole of it.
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

// The Machines page on the test machines: every one of them and "silent", which never answers.
int lab_benchmark(int rounds)
{
    // The directory of the test machines, which holds their ssh_config and the list of their
    // names. Without it there is nothing to measure, and the program ends with 2.
    const QByteArray testMachines = qgetenv("TEST_MACHINES");
    if (testMachines.isEmpty()) {
        std::printf("bench_monitor --lab runs under tests/test-machines\n");
        return 2;
    }
    QTemporaryDir experiment;
    QDir(experiment.path()).mkpath(QStringLiteral("src/runs"));
    const QString source = experiment.filePath(QStringLiteral("src/"));
    QFile list(QStringLiteral(LAUNCH_DIRECTORY "/bundled.list"));
    list.open(QIODevice::ReadOnly);
    // Copies what the list marks as "program NAME" or "module NAME" and skips its other lines. The
    // name is what follows the first blank.
    for (const QByteArray &line : list.readAll().split('\n')) {
        if (!line.startsWith("program ") && !line.startsWith("module "))
            continue;
        const QString name = QString::fromLatin1(line.mid(line.indexOf(' ') + 1));
        // A name may contain a directory, which has to exist before the copy.
        QDir(source).mkpath(QFileInfo(name).path());
        QFile::copy(QStringLiteral(LAUNCH_DIRECTORY "/") + name, source + name);
    }
    constexpr int connectTimeout = 10;
    write_file(source + QStringLiteral("launch_universal.conf"),
               "SLAVE_COMMAND=true\nMONITOR=no\nSSH_CONFIG=" + testMachines
                   + "/ssh_config\nCONNECT_TIMEOUT=" + QByteArray::number(connectTimeout) + '\n');
    QFile names(QString::fromLocal8Bit(testMachines + "/machines"));
    names.open(QIODevice::ReadOnly);
    // Trimming takes off the last newline, which would otherwise add a machine with an empty name.
    QByteArrayList machines = names.readAll().trimmed().split('\n');
    // The silent machine in the middle of the list, as it may stand anywhere.
    machines.insert(machines.size() / 2, "silent");
    QByteArray machineList;
    // Rooms of 20: with 240 test machines and the silent one there are 13 rooms, the last with a
    // single machine, and "silent" is the first of room 7.
    for (qsizetype first = 0; first < machines.size(); first += 20)
        machineList += "Room " + QByteArray::number(first / 20 + 1) + ": " + machines.mid(first, 20).join("; ") + '\n';
    write_file(experiment.filePath(QStringLiteral("machines.txt")), machineList);

    std::vector<double> lastAnswers;
    std::vector<double> allButTheSilent;
    for (int round = 0; round < rounds; ++round) {
        // A new window for each round, so that no answer shown in an earlier round counts in this
        // one.
        RunsWindow window(experiment.filePath(QStringLiteral("src/runs")),
                          experiment.filePath(QStringLiteral("machines.txt")), {});
        window.show();
        auto *page = window.findChild<MachinesPage *>();
        const auto *model = window.findChild<QTreeView *>(QStringLiteral("machineView"))->model();
        // Set up before the page is shown, so that the signal cannot be missed.
        QSignalSpy asked(page, &MachinesPage::asked);
        // Every machine's text, but the silent one's, says whether it answers.
        const auto answered = [model] {
            int count = 0;
            // The model is a tree of two levels, groups with their machines below them. A machine
            // counts once its text is neither empty nor "asking".
            for (int group = 0; group < model->rowCount(); ++group) {
                const QModelIndex parent = model->index(group, 0);
                for (int row = 0; row < model->rowCount(parent); ++row) {
                    const QString text = model->index(row, MachinesModel::AnswersColumn, parent).data().toString();
                    count += text.isEmpty() || text == QLatin1String("asking") ? 0 : 1;
                }
            }
            return count;
        };
        QElapsedTimer timer;
        timer.start();
        // Switching to the second tab shows the Machines page, which is the moment the measurement
        // starts from.
        window.findChild<QTabWidget *>()->setCurrentIndex(1);
        // The value -1 means not reached yet, and it keeps the first time from being overwritten
        // on later turns of the loop.
        double others = -1;
        // Ends when the page signals that it has asked, or after two minutes.
        while (asked.isEmpty() && timer.elapsed() < 120000) {
            // Waits for events instead of spinning. The count below is taken after each turn, so
            // it is as fine as the turns are short.
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
            if (others < 0 && answered() >= static_cast<int>(machines.size()) - 1)
                others = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        }
        lastAnswers.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        allButTheSilent.push_back(others);
    }
    std::printf("Machines page, %lld test machines and one silent one, CONNECT_TIMEOUT %d s, median of "
                "%d:\n  every machine but the silent one shown: %.0f ms; the silent one's \"no answer\" too: %.0f ms\n",
                static_cast<long long>(machines.size() - 1), connectTimeout, rounds, median(allButTheSilent),
                median(lastAnswers));
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const bool lab
        = argc > 1 && std::strcmp(argv[1], "--lab") == 0; // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
    // The count follows --lab when that is given, and is the first argument otherwise. Text that
    // is not a number reads as 0 and is raised to 1, as a median needs at least one time. The
    // defaults are 3 rounds and 21 repetitions.
    const int countArgument = lab ? 2 : 1;
    // NOLINTNEXTLINE(cert-err34-c,cppcoreguidelines-pro-bounds-pointer-arithmetic)
    const int count = argc > countArgument ? std::max(1, std::atoi(argv[countArgument])) : (lab ? 3 : 21);
    return lab ? lab_benchmark(count) : refresh_benchmark(count);
}
