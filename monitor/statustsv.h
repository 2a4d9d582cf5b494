// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef STATUSTSV_H
#define STATUSTSV_H

#include <QByteArray>
#include <QByteArrayList>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// status_universal.sh --tsv writes a header line, then one line per row, its fields separated by tabs, with a
// tab, line feed, backslash or other control byte in a field written as \t, \n, \\ or \xHH.

// The field with its escapes undone; nothing when an escape is malformed.
std::optional<QByteArray> unescaped_field(const QByteArray &field);

// The bytes as one line of screen text: UTF-8 when they are, else one character per byte; control characters
// written as \t, \n or \xHH; cut to the given number of characters with an ellipsis.
QString shown_text(const QByteArray &bytes, int maxLength = 200);

// The rows of a --tsv output whose header is exactly the columns, each field unescaped. A line with another
// number of fields or a malformed escape is left out, and said in the problems.
struct TsvTable
{
    std::vector<QByteArrayList> rows;
    QStringList problems;
};
TsvTable read_tsv(const QByteArray &output, const QByteArrayList &columns);

// A line of the list of runs (status_universal.sh --tsv).
struct RunEntry
{
    QByteArray id;
    QByteArray started;
    int machines = 0;
    int running = 0;
    int startedSlaves = 0;
    QByteArray master;
    QByteArray state;
};

struct RunList
{
    std::vector<RunEntry> runs;
    QStringList problems;
};
RunList parse_run_list(const QByteArray &output);

// A line of one run (status_universal.sh --tsv RUN_ID): a slave, or the master (empty machine, slave 0).
struct SlaveEntry
{
    QByteArray machine;
    int slave = 0;
    int attempt = 1;
    QByteArray state;
    QByteArray status;
    QByteArray seconds;
    QByteArray detail;
};

// Slave numbers above this are refused: no launch starts that many on one machine, and each number is a
// column of the grid.
constexpr int maximumSlaveNumber = 10000;

struct RunStatus
{
    std::vector<SlaveEntry> slaves;
    std::optional<SlaveEntry> master;
    QStringList problems;
};
RunStatus parse_run_status(const QByteArray &output);

#endif // STATUSTSV_H
