// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef RUNRECORD_H
#define RUNRECORD_H

#include <QSet>
#include <QString>

// What the monitor sees of the runs' records without reading them: the scripts alone read what they hold.

// The directories in the runs directory, by name; a run's record is one of them.
QSet<QByteArray> run_directories(const QString &runsDirectory);

// What changes whenever a launch, stop or retry writes the run's record: the newest modification time, in
// nanoseconds, of the run's directory and of everything directly in it, and their number.
struct RecordStamp
{
    qint64 newest = -1;
    qint64 entries = 0;

    bool isValid() const { return newest >= 0; }
    friend bool operator==(const RecordStamp &left, const RecordStamp &right)
    {
        return left.newest == right.newest && left.entries == right.entries;
    }
};

// The stamp of the run's record; not valid when its directory cannot be read.
RecordStamp record_stamp(const QString &runDirectory);

#endif // RUNRECORD_H
