// SPDX-License-Identifier: GPL-3.0-or-later
#include "monitoroptions.h"

// Holds the texts that the program prints and turns its arguments into a MonitorOptions.
// read_monitor_options() goes through the arguments once from left to right, prints nothing
// itself, and leaves the help, the version and any problem for main() to act on. The first problem
// found ends the reading. Options with a single dash, apart from -h, are passed over for the
// toolkit, together with their values where the table below names them, so that such a value is
// not taken for a run id.
const char monitorUsage[] = "usage: ga-runs [--runs DIR] [--machines FILE] [RUN_ID]\n";

// The defaults and exit statuses here are written out by hand: a change to MonitorOptions or to
// what main() returns needs one here too.
const char monitorHelp[] = "usage: ga-runs [--runs DIR] [--machines FILE] [RUN_ID]\n"
                           "\n"
                           "Shows the runs of an experiment in a window, newest first, and every slave of\n"
                           "the chosen run as a cell of a grid, kept up to date; its buttons stop, retry\n"
                           "and collect a run. A second page shows how busy every machine of the machine\n"
                           "list is. It asks the experiment's own scripts beside the runs directory\n"
                           "(status_universal.sh --tsv and the others) and never contacts a machine\n"
                           "itself. Start it in the launcher's working directory, the one that holds\n"
                           "machines.txt. Closing its window stops no run.\n"
                           "\n"
                           "Options:\n"
                           "  --runs DIR        the runs directory, beside the launch scripts\n"
                           "                    (default ../src/runs)\n"
                           "  --machines FILE   the machine list whose groups title the machines\n"
                           "                    (default: the one that the run's launch recorded,\n"
                           "                    else machines.txt)\n"
                           "  RUN_ID            the run to show first (default: the newest)\n"
                           "  --help            print this help and exit\n"
                           "  --version         print the version and exit\n"
                           "The toolkit's options, such as -platform NAME, are Qt's.\n"
                           "\n"
                           "Exit status: 0 once the window is closed, or once the experiment's open\n"
                           "monitor has taken the run; 1 without a display; 2 for bad usage.\n";

// The version macro must expand to a string literal, as the compiler joins it to the texts on both
// sides.
const char monitorVersion[] = "ga-runs (ga-launcher) " GA_LAUNCHER_VERSION "\n";

// No newline at the end, unlike the texts above: main() adds it when printing.
const char monitorNoDisplayMessage[]
    = "ga-runs: no display to open its window on (DISPLAY and WAYLAND_DISPLAY are unset): start it from a desktop "
      "session, or under a virtual X server with xvfb-run -a ga-runs";

namespace {

// The toolkit's options that take the next argument as their value.
bool is_toolkit_option_with_value(const QString &argument)
{
    // An option missing here would leave its value behind as a run id: without the first entry,
    // "-platform offscreen" would ask for a run called "offscreen". The list is built once, at the
    // first call.
    static const QStringList options {
        QStringLiteral("-platform"),        QStringLiteral("-platformpluginpath"),
        QStringLiteral("-platformtheme"),   QStringLiteral("-plugin"),
        QStringLiteral("-qwindowgeometry"), QStringLiteral("-qwindowicon"),
        QStringLiteral("-qwindowtitle"),    QStringLiteral("-session"),
        QStringLiteral("-display"),         QStringLiteral("-geometry"),
        QStringLiteral("-style"),           QStringLiteral("-stylesheet"),
        QStringLiteral("-title"),           QStringLiteral("-name"),
    };
    return options.contains(argument);
}

} // namespace

MonitorOptions read_monitor_options(const QStringList &arguments)
{
    MonitorOptions options;
    QStringList positional;
    // An empty value is only noted here and reported after the loop, so that a more specific
    // problem is named first.
    bool emptyValue = false;
    for (qsizetype index = 0; index < arguments.size() && options.problem.isEmpty(); ++index) {
        const QString &argument = arguments.at(index);
        // Reading goes on after this, but main() looks at help before the problem: "--help
        // --bogus" prints the help. In "--bogus --help" the problem ends the loop before the help
        // is seen, which is bad usage.
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            options.help = true;
        } else if (argument == QLatin1String("--version")) {
            options.version = true;
        } else if (argument == QLatin1String("--runs") || argument == QLatin1String("--machines")) {
            // Guards the step to the next argument below. Whatever stands there is the value, even
            // if it begins with a dash.
            if (index + 1 == arguments.size()) {
                options.problem = QStringLiteral("%1 needs a value").arg(argument);
                break;
            }
            (argument == QLatin1String("--runs") ? options.runsDirectory : options.machineList) = arguments.at(++index);
            // Once set, the flag stays: an empty --runs is refused even if a later --runs names a
            // directory.
            emptyValue = emptyValue || arguments.at(index).isEmpty();
        } else if (argument.startsWith(QLatin1String("--runs="))) {
            // 7 is the length of "--runs=", so "--runs=/a" leaves "/a".
            options.runsDirectory = argument.mid(7);
            emptyValue = emptyValue || options.runsDirectory.isEmpty();
        } else if (argument.startsWith(QLatin1String("--machines="))) {
            // 11 is the length of "--machines=".
            options.machineList = argument.mid(11);
            emptyValue = emptyValue || options.machineList.isEmpty();
        } else if (argument == QLatin1String("--")) {
            // Everything after a bare "--" is positional, so a run id that begins with a dash can
            // be given: "-- -x" asks for the run "-x".
            positional += arguments.mid(index + 1);
            break;
        } else if (argument.startsWith(QLatin1String("--"))) {
            // This must come after the known double-dash options and before the single-dash case,
            // which would pass an unknown one over in silence.
            options.problem = QStringLiteral("unknown option %1").arg(argument);
        } else if (argument.startsWith(QLatin1Char('-')) && argument.size() > 1) {
            // The toolkit's: QApplication takes it, with its value.
            if (is_toolkit_option_with_value(argument))
                ++index;
        } else {
            // A lone "-" lands here as well, since the case above asks for more than one
            // character, and so does an empty argument.
            positional << argument;
        }
    }
    // Counted only after the loop, so that the message can name all the ids given.
    if (options.problem.isEmpty() && positional.size() > 1)
        options.problem = QStringLiteral("more than one RUN_ID: %1").arg(positional.join(QLatin1Char(' ')));
    if (options.problem.isEmpty() && emptyValue)
        options.problem = QStringLiteral("an empty --runs or --machines");
    // value(0) gives an empty string when there is no positional argument, which stands for no run
    // named.
    options.runId = positional.value(0);
    return options;
}
