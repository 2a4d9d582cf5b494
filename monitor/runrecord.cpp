// SPDX-License-Identifier: GPL-3.0-or-later
#include "runrecord.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// Reads directories through the POSIX calls to tell which runs exist and whether the record of one
// has changed, without opening a file in it. Both functions hold the stream in a Directory, which
// closes it on every return, and look at entries relative to its descriptor.
struct DirectoryCloser
{
    void operator()(DIR *directory) const { closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

qint64 nanoseconds(const struct timespec &time)
{
    return static_cast<qint64>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

bool is_dot_or_dot_dot(const char *name)
{
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

} // namespace

QSet<QByteArray> run_directories(const QString &runsDirectory)
{
    QSet<QByteArray> names;
    const Directory directory(opendir(QFile::encodeName(runsDirectory).constData()));
    if (!directory)
        return names;
    const int descriptor = dirfd(directory.get());
    while (const dirent *entry = readdir(directory.get())) { // NOLINT(concurrency-mt-unsafe): one reader a stream
        struct stat status
        {
        };
        // Symbolic links are not followed, so a link to a directory is not counted as one. An
        // entry that is gone by now is skipped.
        if (is_dot_or_dot_dot(entry->d_name) || fstatat(descriptor, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(status.st_mode))
            names.insert(QByteArray(entry->d_name));
    }
    return names;
}

RecordStamp record_stamp(const QString &runDirectory)
{
    const QByteArray path = QFile::encodeName(runDirectory);
    struct stat status
    {
    };
    if (lstat(path.constData(), &status) != 0)
        return {};
    const Directory directory(opendir(path.constData()));
    if (!directory)
        return {};
    // The directory's own time counts too: it moves when an entry is added, removed or renamed.
    RecordStamp stamp { nanoseconds(status.st_mtim), 0 };
    const int descriptor = dirfd(directory.get());
    while (const dirent *entry = readdir(directory.get())) { // NOLINT(concurrency-mt-unsafe): one reader a stream
        if (is_dot_or_dot_dot(entry->d_name) || fstatat(descriptor, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // A directory at time 50 with entries at 70 and 60 gives newest 70 and entries 2.
        stamp.newest = std::max(stamp.newest, nanoseconds(status.st_mtim));
        ++stamp.entries;
    }
    return stamp;
}
