// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef STATUSTSV_H
#define STATUSTSV_H

#include <QByteArray>
#include <QByteArrayList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

// status_universal.sh --tsv writes a header line, then one line per row, its fields separated by tabs, with a
// tab, line feed, backslash or other control byte in a field written as \t, \n, \\ or \xHH.

// The field with its escapes undone; nothing when an escape is malformed.
std::optional<QByteArray> unescaped_field(const QByteArray &field);

// The bytes as one line of screen text: UTF-8 when they are, else one character per byte; control characters
// written as \t, \n or \xHH; cut to the given number of characters with an ellipsis.
QString shown_text(const QByteArray &bytes, int maxLength = 200);

// Reads a --tsv output as it comes: its header, which must be exactly the columns, then its rows, each field
// unescaped. A line with another number of fields or a malformed escape is left out, and said in the problems.
class TsvReader
{
public:
    // Takes the fields of a row, which are the reader's until the next row.
    using RowReader = std::function<void(const QByteArrayList &row)>;

    explicit TsvReader(QByteArrayList columns);

    // Reads the rows of the lines that the bytes complete; a line without its line feed waits for the next bytes.
    void read(QByteArrayView bytes, const RowReader &row);
    // Reads the row of a last line without a line feed, once the output has ended.
    void finish(const RowReader &row);
    const QStringList &problems() const { return m_problems; }

private:
    void readLine(QByteArrayView line, const RowReader &row);
    QString headerProblem() const;

    QByteArrayList m_columns;
    // The fields of the last line read.
    QByteArrayList m_row;
    QByteArray m_pending;
    int m_lineNumber = 0;
    bool m_headerRead = false;
    QStringList m_problems;
};

struct TsvTable
{
    std::vector<QByteArrayList> rows;
    QStringList problems;
};
// The rows of a whole --tsv output.
TsvTable read_tsv(const QByteArray &output, const QByteArrayList &columns);

// A run's numbers: its slaves running, those started (in any state but not-started) and those asked for
// (machines x SLAVES), each slave index once, at its latest attempt.
struct RunNumbers
{
    int running = 0;
    int started = 0;
    int asked = 0;

    friend bool operator==(const RunNumbers &left, const RunNumbers &right)
    {
        return left.running == right.running && left.started == right.started && left.asked == right.asked;
    }
};

// "R running of S started, A asked", as the list, the grid and status_universal.sh say it.
QString numbers_text(const RunNumbers &numbers);

// A line of the list of runs (status_universal.sh --tsv).
struct RunEntry
{
    QByteArray id;
    QByteArray started;
    int machines = 0;
    RunNumbers numbers;
    QByteArray master;
    QByteArray state;

    friend bool operator==(const RunEntry &left, const RunEntry &right)
    {
        return left.id == right.id && left.started == right.started && left.machines == right.machines
            && left.numbers == right.numbers && left.master == right.master && left.state == right.state;
    }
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

// The columns of machines_universal.sh --tsv [MACHINE...], which writes a line per machine as each answers.
const QByteArrayList &machine_answer_columns();

// What a machine said about itself: whether it answers, and how busy it is. A number it did not give is -1.
struct MachineAnswer
{
    enum class State { Up, Down, Silent };

    QByteArray machine;
    State state = State::Down;
    // Why it is down, or what its engine says of it (under Slurm, scontrol's state).
    QByteArray detail;
    int cpus = -1;
    // The 1-minute load average, as /proc/loadavg gives it.
    double load = -1;
    qint64 memoryKib = -1;
    qint64 availableKib = -1;
    int users = -1;
    // The slaves of the experiment's runs that it holds.
    int slaves = -1;
};

// The answer of a row of machineAnswerColumns; nothing, and the problem said, when a field cannot be read.
std::optional<MachineAnswer> machine_answer(const QByteArrayList &row, QString *problem);

#endif // STATUSTSV_H
