// SPDX-License-Identifier: GPL-3.0-or-later
// Times the launcher and a minimal program with the same widget tree as whole processes, from exec to the first
// shown window and exit, on machine lists of several sizes, and prints the medians, peak memory and ratios; then
// the launcher alone on a machine list and a settings file of one very long line.
//   bench_startup [RUNS]

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Sets both where a new room begins and how machines are numbered within it.
constexpr int machinesPerRoom = 25;

struct Run
{
    double milliseconds = 0;
    double peakMebibytes = 0;
};

// Ends the whole benchmark on a failure, because times taken on an incomplete input would say
// nothing.
void write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
}

// An experiment tree whose machine list names the given number of machines, in rooms of 25.
void lay_out_experiment(const QString &root, int machines)
{
    // Creates the parents as well, so "ale/roms" also makes "ale". The programs are started in
    // work and reach the rest through "..", as romPath does.
    for (const char *directory : { "work", "src", "ale/roms" })
        QDir(root).mkpath(QString::fromLatin1(directory));
    QByteArray list;
    for (int machine = 0; machine < machines; ++machine) {
        const int room = machine / machinesPerRoom;
        // Every 25th machine opens a new line, with a newline before it except at the very start:
        // machine 0 gives "Room 0:" and machine 25 "Room 1:". With 0 machines the file is a single
        // newline.
        if (machine % machinesPerRoom == 0)
            list += QByteArray(machine > 0 ? "\n" : "") + "Room " + QByteArray::number(room) + ":";
        list += " pc-" + QByteArray::number(room) + "-" + QByteArray::number(machine % machinesPerRoom) + ";";
    }
    write_file(root + "/work/machines.txt", list + "\n");
    write_file(root + "/src/config.config",
               "romPath=../ale/roms/pong.bin\ncolourPalette=PAL\nmutRate=0.05\ncrossRate=0.7\npopSize=50\n");
    // The files are empty; only their names are there to be found.
    for (const char *rom : { "breakout.bin", "pong.bin", "seaquest.bin", "space_invaders.bin" })
        write_file(root + "/ale/roms/" + QString::fromLatin1(rom), "");
}

// Starts the program in a child process, waits for it and returns its time from before the fork to
// its end, with its peak memory. A run that does not exit with 0 ends the benchmark, so a failed
// start cannot pass for a fast one.
Run run_once(const char *program, const QString &workDirectory, const std::vector<std::string> &environment)
{
    // One pointer more than there are variables, because execve reads up to a null pointer. The
    // pointers look into the strings of environment, which must stay unchanged until the child has
    // started.
    std::vector<char *> environmentPointers(environment.size() + 1, nullptr);
    std::transform(environment.begin(), environment.end(), environmentPointers.begin(),
                   [](const std::string &variable) { return const_cast<char *>(variable.c_str()); });
    // Encoded before the clock starts and before the fork, so the child has only system calls left
    // to make.
    const QByteArray directory = QFile::encodeName(workDirectory);

    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        // The child's output is discarded, which keeps it out of the printed tables.
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, STDOUT_FILENO);
        dup2(devNull, STDERR_FILENO);
        // The directory changes before execve, so a relative program path would be looked up from
        // the work directory.
        if (chdir(directory.constData()) == 0) {
            char *arguments[] = { const_cast<char *>(program), nullptr };
            execve(program, arguments, environmentPointers.data());
        }
        // Reached only when chdir or execve failed. _exit skips the exit handlers and leaves
        // unflushed output alone, which the child has as a copy from its parent and would
        // otherwise print a second time.
        _exit(127);
    }
    int status = 0;
    rusage usage {};
    // wait4 reports the usage of this one child. getrusage with RUSAGE_CHILDREN would give the
    // largest peak of all children so far, and a small program after a large one would seem as
    // large.
    wait4(child, &status, 0, &usage);
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s did not end normally (status %d)\n", program, status);
        std::exit(1);
    }
    return { std::chrono::duration<double, std::milli>(end - start).count(),
             static_cast<double>(usage.ru_maxrss) / 1024.0 };
}

// Sorts its own copy and returns the middle value, or the upper middle one of an even number. It
// must not be given an empty vector.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The runs of one program on one input, reduced to the median time and the median peak memory.
class Runs
{
public:
    void add(const Run &run)
    {
        m_milliseconds.push_back(run.milliseconds);
        m_peakMebibytes.push_back(run.peakMebibytes);
    }
    // The :: is needed because median inside the class means this method. Time and memory are
    // sorted separately, so the two medians may come from different runs. At least one run must
    // have been added.
    Run median() const { return { ::median(m_milliseconds), ::median(m_peakMebibytes) }; }

private:
    std::vector<double> m_milliseconds;
    std::vector<double> m_peakMebibytes;
};

} // namespace

int main(int argc, char *argv[])
{
    // Text that is not a number reads as 0 and is raised to 1, so that there is a run to take the
    // median of.
    const int runs = argc > 1 ? std::max(1, static_cast<int>(std::strtol(argv[1], nullptr, 10))) : 11;
    QTemporaryDir scratch;
    // A copy of this process's variables with three more at the end. They reach only the started
    // programs, so the preloaded library does not act on the benchmark itself.
    std::vector<std::string> environment;
    for (char **variable = environ; *variable != nullptr; ++variable)
        environment.emplace_back(*variable);
    environment.emplace_back("QT_QPA_PLATFORM=offscreen");
    // This library ends a program's event loop once its first window is shown; without it the
    // launcher would stay open and wait4 would not return.
    environment.emplace_back(std::string("LD_PRELOAD=") + QUIT_ON_SHOW);
    environment.emplace_back("XDG_RUNTIME_DIR=" + scratch.path().toStdString());

    std::printf("Start-up to the first shown window and exit, median of %d runs (offscreen platform)\n\n", runs);
    std::printf("%9s | %12s %12s %6s | %13s %13s %6s\n", "machines", "launcher ms", "minimal ms", "ratio",
                "launcher MiB", "minimal MiB", "ratio");
    for (const int machines : { 50, 1000, 10000 }) {
        const QString root = scratch.filePath(QString::number(machines));
        lay_out_experiment(root, machines);
        const QString work = root + "/work";
        run_once(LAUNCHER, work, environment); // warm the file system caches
        run_once(MINIMAL_PROGRAM, work, environment);

        Runs launcherRuns, minimalRuns;
        // The two programs take turns, so that a change in the load of the computer during the
        // runs falls on both alike.
        for (int run = 0; run < runs; ++run) {
            launcherRuns.add(run_once(LAUNCHER, work, environment));
            minimalRuns.add(run_once(MINIMAL_PROGRAM, work, environment));
        }
        const Run launcher = launcherRuns.median(), minimal = minimalRuns.median();
        std::printf("%9d | %12.1f %12.1f %6.2f | %13.1f %13.1f %6.2f\n", machines, launcher.milliseconds,
                    minimal.milliseconds, launcher.milliseconds / minimal.milliseconds, launcher.peakMebibytes,
                    minimal.peakMebibytes, launcher.peakMebibytes / minimal.peakMebibytes);
    }

    std::printf("\nStart-up with one machines.txt or config.config line of growing size (launcher, median of %d)\n\n",
                runs);
    std::printf("%8s | %16s %16s | %17s %17s\n", "line MB", "machines.txt ms", "machines.txt MiB", "config.config ms",
                "config.config MiB");
    for (const int megabytes : { 1, 10, 100 }) {
        const QString root = scratch.filePath(QStringLiteral("line-%1").arg(megabytes));
        // Laid out for its directories, ROM names and short settings file; the long lines then
        // replace one file at a time.
        lay_out_experiment(root, 0);
        const auto size = static_cast<qsizetype>(megabytes) * 1000 * 1000;
        // Half the size in blanks. The other half is a comment in the machine list and a row of
        // digits in the settings.
        const QByteArray padding(size / 2, ' ');
        // Blanks between the names and a long comment: what is left of the line is a few names.
        write_file(root + "/work/machines.txt", "Big: pc01;" + padding + "pc02 // " + QByteArray(size / 2, 'x'));
        // Reads whatever files are in place when it is called, so the inputs have to be written
        // before each call.
        const auto launcher_median = [&root, &environment, runs] {
            Runs launcherRuns;
            for (int run = 0; run < runs; ++run)
                launcherRuns.add(run_once(LAUNCHER, root + "/work", environment));
            return launcherRuns.median();
        };
        const Run machineList = launcher_median();
        // Emptied so that the second measurement has only the settings to read at length; the
        // first had the short settings file from the layout.
        write_file(root + "/work/machines.txt", "");
        // The blanks stand before 0.5, and popSize gets half the size in digits, 500,000 of them
        // for 1 MB. The launcher still has to start and exit with 0, or run_once ends the
        // benchmark.
        write_file(root + "/src/config.config", "mutRate=" + padding + "0.5\npopSize=" + QByteArray(size / 2, '7'));
        const Run settings = launcher_median();
        std::printf("%8d | %16.1f %16.1f | %17.1f %17.1f\n", megabytes, machineList.milliseconds,
                    machineList.peakMebibytes, settings.milliseconds, settings.peakMebibytes);
    }
    return 0;
}
