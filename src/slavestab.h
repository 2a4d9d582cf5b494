// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef SLAVESTAB_H
#define SLAVESTAB_H

#include "labeledinput.h"

#include <QWidget>

#include <string>
#include <vector>

class PCGroupBox;
class QHBoxLayout;
class QLineEdit;
class QSpinBox;
class QVBoxLayout;

// The text as one word of a POSIX shell command line: unchanged when it is made only of characters that the
// shell never treats specially, otherwise between single quotes. An empty text is the empty word ''.
std::string shell_word(const std::string &text);

// The command line that runs the experiment's launch script from the directory beside the working directory.
// An empty machine name adds a blank and no argument, so that it cannot shift the arguments before it.
std::string launch_command(const std::string &hostAddress, int delay, int slaveMinutes, int slavesPerComputer,
                           const std::vector<std::string> &machines);

// The command line as the shell runs it: with GA_LAUNCHER_DIRECTORY set, in its environment, to the given
// working directory of the launcher, so that a launch can record which machine list was shown; unset when the
// directory is not known (empty).
std::string command_with_launcher_directory(const std::string &command, const std::string &directory);

// The "Slaves" page: the machine groups above, the launch controls and Start below.
class SlavesTab : public QWidget
{
    Q_OBJECT

public:
    explicit SlavesTab(QWidget *parent);
    ~SlavesTab() override;

    void addPcGroupBox(PCGroupBox *groupBox);

private slots:
    void print_command();

private:
    // Keyboard focus goes through the machines first, then Delay, Host Address, Time for a slave, Slaves by
    // computer and Start: the launch controls follow the given widget, the last machine, in the focus chain.
    void chainLaunchControlsAfter(QWidget *lastMachine);

    QVBoxLayout *m_pageLayout = nullptr;
    QHBoxLayout *m_groupRow = nullptr;
    LabeledInput<QLineEdit> m_hostAddress;
    LabeledInput<QSpinBox> m_delay;
    LabeledInput<QSpinBox> m_slaveMinutes;
    LabeledInput<QSpinBox> m_slavesPerComputer;
};

#endif // SLAVESTAB_H
