// SPDX-License-Identifier: GPL-3.0-or-later
#include "slavestab.h"

#include "bytestring.h"
#include "pcgroupbox.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>

namespace {

bool is_plain_shell_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'
        || c == '_' || c == ':' || c == '/';
}

// The bytes that gethostname() wrote; empty when it failed. A name that filled the buffer may lack its NUL.
std::string host_name()
{
    char buffer[256] = {};
    if (gethostname(buffer, sizeof buffer) != 0)
        return {};
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

} // namespace

std::string shell_word(const std::string &text)
{
    if (!text.empty() && std::all_of(text.begin(), text.end(), is_plain_shell_character))
        return text;
    std::string word = "'";
    for (const char c : text) {
        if (c == '\'')
            word += "'\\''";
        else
            word += c;
    }
    word += '\'';
    return word;
}

std::string launch_command(const std::string &hostAddress, int delay, int slaveMinutes, int slavesPerComputer,
                           const std::vector<std::string> &machines)
{
    std::string line = "cd ../src && ./launch_universal.sh ";
    line += shell_word(hostAddress);
    for (const int number : { delay, slaveMinutes, slavesPerComputer }) {
        line += ' ';
        line += std::to_string(number);
    }
    for (const std::string &machine : machines) {
        line += ' ';
        if (!machine.empty())
            line += shell_word(machine);
    }
    return line;
}

std::string command_with_launcher_directory(const std::string &command, const std::string &directory)
{
    if (directory.empty())
        return "unset GA_LAUNCHER_DIRECTORY; " + command;
    return "GA_LAUNCHER_DIRECTORY=" + shell_word(directory) + "; export GA_LAUNCHER_DIRECTORY; " + command;
}

SlavesTab::SlavesTab(QWidget *parent)
    : QWidget(parent)
{
    m_pageLayout = new QVBoxLayout;
    m_groupRow = new QHBoxLayout;
    m_pageLayout->addLayout(m_groupRow);

    auto *launchRow = new QHBoxLayout;
    const QString hostAddress = text_from_bytes(host_name());

    m_hostAddress = make_labeled_input<QLineEdit>(tr("Host Address"), hostAddress);
    m_delay = make_labeled_input<QSpinBox>(tr("Delay"));
    m_delay.input->setMinimum(0);
    m_delay.input->setMaximum(24);
    m_slaveMinutes = make_labeled_input<QSpinBox>(tr("Time for a slave (min)"));
    m_slaveMinutes.input->setMinimum(0);
    m_slaveMinutes.input->setMaximum(30);
    m_slavesPerComputer = make_labeled_input<QSpinBox>(tr("Slaves by computer"));
    m_slavesPerComputer.input->setMinimum(1);
    m_slavesPerComputer.input->setMaximum(16);

    auto *startButton = new QPushButton(tr("Start"));
    connect(startButton, SIGNAL(clicked()), this, SLOT(print_command()));

    launchRow->addWidget(m_delay.container);
    launchRow->addWidget(m_hostAddress.container);
    launchRow->addWidget(m_slaveMinutes.container);
    launchRow->addWidget(m_slavesPerComputer.container);
    launchRow->addWidget(startButton);
    m_pageLayout->addLayout(launchRow);

    setLayout(m_pageLayout);
    chainLaunchControlsAfter(nullptr);
}

SlavesTab::~SlavesTab() = default;

void SlavesTab::addPcGroupBox(PCGroupBox *groupBox)
{
    m_groupRow->addWidget(groupBox);
    // The box's machines have joined the end of the page's focus chain, in their order.
    const auto machines = groupBox->findChildren<QCheckBox *>();
    if (!machines.isEmpty())
        chainLaunchControlsAfter(machines.last());
}

void SlavesTab::chainLaunchControlsAfter(QWidget *lastMachine)
{
    // setTabOrder() sees the focus chain as a ring and passes over widgets that take no focus. Until the page
    // is in the window, its ring closes at the page, where "Delay after the last machine" would already hold
    // through the wrap; while the page takes focus too, the ring has a start.
    const Qt::FocusPolicy pagePolicy = focusPolicy();
    setFocusPolicy(Qt::TabFocus);
    const std::array<QWidget *, 5> launchControls { m_delay.input, m_hostAddress.input, m_slaveMinutes.input,
                                                    m_slavesPerComputer.input, findChild<QPushButton *>() };
    QWidget *previous = lastMachine;
    for (QWidget *next : launchControls) {
        if (previous != nullptr)
            setTabOrder(previous, next);
        previous = next;
    }
    setFocusPolicy(pagePolicy);
}

void SlavesTab::print_command()
{
    const std::string command = launch_command(utf8_from_text(m_hostAddress.input->text()), m_delay.input->value(),
                                               m_slaveMinutes.input->value(), m_slavesPerComputer.input->value(),
                                               checked_machine_names(*this));
    std::cout << '\n' << std::flush;
    std::cout << command << '\n' << std::flush;

    // The window is frozen while the script runs. Clicks and keys given meanwhile wait in the queues; they
    // reach the window while it is still disabled, which drops them, so that none replays a launch.
    QWidget *window = this->window();
    const QPointer<QWidget> focus = QApplication::focusWidget();
    window->setEnabled(false);
    // Running the line is the point of the launcher: every text in it has been written as one shell word.
    // The variable is set in the line, not in this process, whose environment other threads may read.
    std::error_code unknown;
    const std::string directory = std::filesystem::current_path(unknown).string();
    const std::string shellLine = command_with_launcher_directory(command, unknown ? std::string() : directory);
    const int status = std::system(shellLine.c_str()); // NOLINT(cert-env33-c,concurrency-mt-unsafe)
    QApplication::processEvents();
    window->setEnabled(true);
    if (focus != nullptr)
        focus->setFocus();

    std::cout << status << '\n' << std::flush;
}
