// SPDX-License-Identifier: GPL-3.0-or-later
// Times what Start does before the shell runs (collecting the ticked machines and composing the command line)
// on a page of 10,000 ticked machines, and the machine-list and settings line readers on lines of growing
// size, to show that their time grows linearly.
//   bench_launch

#include "mastertab.h"
#include "pcgroupbox.h"
#include "slavestab.h"

#include <QApplication>
#include <QCheckBox>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Runs work the given number of times, timing each call by itself on the steady clock, and returns
// the middle of the sorted times, so that one slow call does not shift the result. The index is
// size / 2: the 26th of 51 times, or the upper of the two middle ones for an even number. At least
// one repetition is needed, as there is no middle of an empty vector.
template <typename Work>
double median_milliseconds(int repetitions, Work work)
{
    std::vector<double> times;
    for (int repetition = 0; repetition < repetitions; ++repetition) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Builds the page and ticks its boxes before the clock starts, so that only collecting the names
// and composing the command are timed: 400 rooms of 25 machines give the 10,000 names.
void time_start_button()
{
    SlavesTab page(nullptr);
    for (int room = 0; room < 400; ++room) {
        std::string line = "Room " + std::to_string(room) + ":";
        for (int machine = 0; machine < 25; ++machine)
            line += " pc-" + std::to_string(room) + "-" + std::to_string(machine) + ";";
        page.addPcGroupBox(new PCGroupBox(line));
    }
    // The search goes down through the group boxes to the check boxes inside them, and the number
    // found is what the result line prints.
    const auto boxes = page.findChildren<QCheckBox *>();
    for (QCheckBox *box : boxes)
        box->setChecked(true);

    std::size_t length = 0;
    // The length leaves the lambda by reference, so that the composed command is used and its size
    // can be printed.
    const double milliseconds = median_milliseconds(
        51, [&page, &length] { length = launch_command("master.lab", 3, 10, 4, checked_machine_names(page)).size(); });
    std::printf("Start with %lld ticked machines: %.2f ms to compose the command line (%zu bytes), median of 51\n\n",
                static_cast<long long>(boxes.size()), milliseconds, length);
}

void time_line_readers()
{
    std::printf("Line readers on one line of growing size, median of 5\n\n");
    std::printf("%8s | %16s %10s | %16s %10s | %9s\n", "line MB", "machine line ms", "MB/s", "settings line ms", "MB/s",
                "peak MiB");
    for (const std::size_t megabytes : { 1, 10, 100 }) {
        const std::size_t size = megabytes * 1000 * 1000;
        // Names and blanks, then a comment: every step of the machine-list syntax has work to do.
        std::string machineLine = "Room 1:";
        // Stops at the first length of at least half the line: for 1 MB, 7 bytes of title and
        // 45,454 entries of 11 bytes make 500,001.
        while (machineLine.size() < size / 2)
            machineLine += " pc-00001 ;";
        // The 4 is the length of " // ", so that the line comes to exactly size bytes.
        machineLine += " // " + std::string(size - machineLine.size() - 4, 'x');
        // The line is taken by reference and the steps work on a string of their own, so each
        // repetition starts from the same input.
        const double machineTime = median_milliseconds(5, [&machineLine] {
            std::string part = remove_spaces(remove_comments(machineLine));
            const std::string title = chop_name(part);
            const std::vector<std::string> names = parse_machines(part);
            if (title.empty() || names.empty())
                std::abort();
        });

        // The 11 is "mutRate=" (8) and "0.5" (3), which makes the line size bytes long. As 0.5 is
        // exact in binary, the check below can compare without a tolerance.
        const std::string settingsLine = "mutRate=" + std::string(size - 11, ' ') + "0.5";
        const double settingsTime = median_milliseconds(5, [&settingsLine] {
            const auto setting = read_setting_line(settingsLine);
            if (!setting || read_real(setting->value) != 0.5)
                std::abort();
        });
        // On Linux ru_maxrss is the highest resident size so far, in KiB. It cannot fall from one
        // row to the next, and it includes the page of check boxes built earlier.
        rusage usage {};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("%8zu | %16.1f %10.0f | %16.1f %10.0f | %9.0f\n", megabytes, machineTime,
                    static_cast<double>(megabytes) / machineTime * 1000, settingsTime,
                    static_cast<double>(megabytes) / settingsTime * 1000,
                    static_cast<double>(usage.ru_maxrss) / 1024.0);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    // Must be set before QApplication is constructed, which is when Qt chooses its platform
    // plugin; offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    time_start_button();
    time_line_readers();
    return 0;
}
