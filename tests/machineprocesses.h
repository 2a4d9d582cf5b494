// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef MACHINEPROCESSES_H
#define MACHINEPROCESSES_H

#include <QByteArray>
#include <QByteArrayList>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>

#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <vector>

// One process of a run, as a machine's own process list shows it.
struct RunProcess
{
    QByteArray machine; // "here" for this computer
    QByteArray pid;
    QByteArray commandLine; // its arguments, joined by blanks
};

// The command line as its arguments joined by blanks.
inline QByteArray joined_arguments(QByteArray commandLine)
{
    if (commandLine.endsWith('\0'))
        commandLine.chop(1);
    return commandLine.replace('\0', ' ');
}

// Lists "PID ARGUMENTS" for every process whose environment holds GA_RUN_ID=$1. The listing's own processes
// (its shell, grep, tr) do not hold it.
constexpr const char *run_listing_script = "for entry in /proc/[0-9]*; do\n"
                                           "    grep -q -s -z -x -F \"GA_RUN_ID=$1\" \"$entry/environ\" || continue\n"
                                           "    printf '%s ' \"${entry#/proc/}\"\n"
                                           "    tr '\\0\\n' '  ' <\"$entry/cmdline\" 2>/dev/null\n"
                                           "    echo\n"
                                           "done\n";

// Every process of the run, found by its environment (GA_RUN_ID, which the launch gives every slave and the
// master and their children inherit): on each named test machine, asked over ssh as root (who sees every
// user's processes) through the test machines' ssh_config, and in this computer's process list. The
// scripts' own words are not asked.
inline std::vector<RunProcess> processes_of_run(const QByteArray &testMachines, const QByteArrayList &machines,
                                                const QByteArray &runId)
{
    std::vector<RunProcess> found;
    std::vector<std::unique_ptr<QProcess>> listings;
    for (const QByteArray &machine : machines) {
        auto listing = std::make_unique<QProcess>();
        listing->start(QStringLiteral("ssh"),
                       { QStringLiteral("-F"), QString::fromLocal8Bit(testMachines + "/ssh_config"),
                         QStringLiteral("-o"), QStringLiteral("BatchMode=yes"), QStringLiteral("-l"),
                         QStringLiteral("root"), QString::fromLatin1(machine),
                         QStringLiteral("sh -s ") + QString::fromLatin1(runId) });
        listing->write(run_listing_script);
        listing->closeWriteChannel();
        listings.push_back(std::move(listing));
    }
    for (std::size_t index = 0; index < listings.size(); ++index) {
        QProcess &listing = *listings[index];
        if (!listing.waitForFinished(30000) || listing.exitCode() != 0) {
            found.push_back({ machines.at(static_cast<qsizetype>(index)), "?",
                              "<the machine could not be asked: " + listing.readAllStandardError() + '>' });
            continue;
        }
        const QByteArrayList lines = listing.readAllStandardOutput().split('\n');
        for (const QByteArray &line : lines) {
            if (!line.isEmpty())
                found.push_back({ machines.at(static_cast<qsizetype>(index)), line.left(line.indexOf(' ')),
                                  line.mid(line.indexOf(' ') + 1).trimmed() });
        }
    }

    const QByteArray marker = "GA_RUN_ID=" + runId;
    const auto pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        if (pid.toInt() <= 0)
            continue;
        QFile environment(QStringLiteral("/proc/") + pid + QStringLiteral("/environ"));
        if (!environment.open(QIODevice::ReadOnly) || !environment.readAll().split('\0').contains(marker))
            continue;
        QFile commandLine(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
        const QByteArray arguments = commandLine.open(QIODevice::ReadOnly) ? commandLine.readAll() : QByteArray();
        found.push_back({ "here", pid.toLatin1(), joined_arguments(arguments) });
    }
    return found;
}

// Makes the file or directory, which a test made as root, the test machines' login user's, so that slaves
// (which run as that user) can write there; false when it cannot.
inline bool hand_to_login_user(const QByteArray &testMachines, const QString &path)
{
    QFile file(QString::fromLocal8Bit(testMachines + "/login_user"));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArrayList ids = file.readAll().trimmed().split(':');
    bool uidRead = false, gidRead = false;
    const auto uid = static_cast<uid_t>(ids.value(0).toUInt(&uidRead));
    const auto gid = static_cast<gid_t>(ids.value(1).toUInt(&gidRead));
    return uidRead && gidRead && ::chown(QFile::encodeName(path).constData(), uid, gid) == 0;
}

// Makes ROOT/remote, for the slaves' logs on machines that do not share the tree, the login user's, and lets
// that user through ROOT; false when it cannot.
inline bool make_remote_directory(const QByteArray &testMachines, const QString &root)
{
    return QDir(root).mkpath(QStringLiteral("remote"))
        && hand_to_login_user(testMachines, root + QStringLiteral("/remote"))
        && QFile::setPermissions(root,
                                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                     | QFileDevice::ExeGroup | QFileDevice::ExeOther);
}

// An ssh_config entry: NAME is the test machine MACHINE, reached only once the file UP exists.
inline QByteArray reached_once_up(const QByteArray &testMachines, const QByteArray &name, const QByteArray &machine,
                                  const QString &up)
{
    QFile address(QString::fromLocal8Bit(testMachines + '/' + machine + "/address"));
    const QByteArray hostName = address.open(QIODevice::ReadOnly) ? address.readAll().trimmed() : QByteArray();
    return "Host " + name + "\n    HostName " + hostName + "\n    ProxyCommand bash -c 'test -e " + up.toLocal8Bit()
        + " && exec 3<>/dev/tcp/%h/%p && { cat <&3 & exec cat >&3; }'\n";
}

// The test machine's address.
inline QByteArray address_of(const QByteArray &testMachines, const QByteArray &machine)
{
    QFile address(QString::fromLocal8Bit(testMachines + '/' + machine + "/address"));
    return address.open(QIODevice::ReadOnly) ? address.readAll().trimmed() : QByteArray();
}

// The hardware address to which this computer sends frames for the address.
inline QString neighbour_of(const QString &address)
{
    QProcess neighbour;
    neighbour.start(QStringLiteral("ip"), { QStringLiteral("neigh"), QStringLiteral("show"), address });
    neighbour.waitForFinished();
    const QByteArrayList words = neighbour.readAll().simplified().split(' ');
    return QString::fromLatin1(words.value(words.indexOf("lladdr") + 1));
}

// Sets the hardware address to which this computer sends frames for the address; ip's exit status. A hardware
// address that nobody has takes the machine off the network as a pulled cable does: nothing reaches it and
// nothing comes back, until its own is set again.
inline int set_neighbour(const QString &address, const QString &hardwareAddress)
{
    return QProcess::execute(QStringLiteral("ip"),
                             { QStringLiteral("neigh"), QStringLiteral("replace"), address, QStringLiteral("lladdr"),
                               hardwareAddress, QStringLiteral("dev"), QStringLiteral("eth0"), QStringLiteral("nud"),
                               QStringLiteral("permanent") });
}

// What the command prints on the test machine, run there as root (who sees every user's processes), both
// channels in one; "<failed: ...>" when it fails.
inline QByteArray ssh_as_root(const QByteArray &testMachines, const QByteArray &machine, const QByteArray &command)
{
    QProcess ssh;
    ssh.setProcessChannelMode(QProcess::MergedChannels);
    ssh.start(QStringLiteral("ssh"),
              { QStringLiteral("-F"), QString::fromLocal8Bit(testMachines + "/ssh_config"), QStringLiteral("-o"),
                QStringLiteral("BatchMode=yes"), QStringLiteral("-l"), QStringLiteral("root"),
                QString::fromLatin1(machine), QString::fromLocal8Bit(command) });
    ssh.waitForFinished(30000);
    return ssh.exitCode() == 0 ? ssh.readAll() : "<failed: " + ssh.readAll() + '>';
}

// The processes as one line each, for a failure message.
inline QByteArray described(const std::vector<RunProcess> &processes)
{
    QByteArray text;
    for (const RunProcess &process : processes)
        text += process.machine + ": " + process.pid + ' ' + process.commandLine + '\n';
    return text;
}

#endif // MACHINEPROCESSES_H
