// SPDX-License-Identifier: GPL-3.0-or-later
#include "startup.h"

#include "mastertab.h"
#include "pcgroupbox.h"
#include "slavestab.h"

#include <QHBoxLayout>
#include <QTabWidget>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Decides whether a window can be opened and fills it with its two pages.
// window_system_available() gathers the environment values; window_system_named() judges them
// together with the arguments, so its result depends on its parameters alone. build_main_window()
// feeds machines.txt through add_machine_groups() into the Slaves page before both pages go into
// the tabs.
bool is_set(const char *value)
{
    return value != nullptr && *value != '\0';
}

} // namespace

const char noDisplayMessage[] = "ga-launcher: no display to open its window on (DISPLAY and WAYLAND_DISPLAY are "
                                "unset): start it from a desktop session, or under a virtual X server with "
                                "xvfb-run -a ga-launcher";

bool window_system_named(int argc, const char *const *argv, const char *display, const char *waylandDisplay,
                         const char *platform)
{
    if (is_set(display) || is_set(waylandDisplay) || is_set(platform))
        return true;
    // The option must match a whole argument, and the first argc entries must not be null, as
    // strcmp() reads each.
    return std::any_of(argv, argv + argc, [](const char *argument) {
        return std::strcmp(argument, "-platform") == 0 || std::strcmp(argument, "--platform") == 0;
    });
}

bool window_system_available(int argc, const char *const *argv)
{
    const char *display = std::getenv("DISPLAY"); // NOLINT(concurrency-mt-unsafe)
    const char *waylandDisplay = std::getenv("WAYLAND_DISPLAY"); // NOLINT(concurrency-mt-unsafe)
    const char *platform = std::getenv("QT_QPA_PLATFORM"); // NOLINT(concurrency-mt-unsafe)
    return window_system_named(argc, argv, display, waylandDisplay, platform);
}

void add_machine_groups(std::istream &machineList, SlavesTab *page)
{
    std::string line;
    while (std::getline(machineList, line)) {
        // A line holding just a comment is not empty, so it still yields a box, one without
        // machines.
        if (!line.empty())
            page->addPcGroupBox(new PCGroupBox(line));
    }
}

void build_main_window(QWidget *window)
{
    auto *windowLayout = new QHBoxLayout;
    auto *tabs = new QTabWidget;
    auto *masterTab = new MasterTab;
    auto *slavesTab = new SlavesTab(nullptr);

    // If the file cannot be opened, the first getline() fails and the Slaves page gets no groups.
    std::ifstream machineList("machines.txt");
    add_machine_groups(machineList, slavesTab);

    tabs->addTab(masterTab, QObject::tr("Master"));
    tabs->addTab(slavesTab, QObject::tr("Slaves"));
    windowLayout->addWidget(tabs);
    // The window takes ownership of the layout and the tabs; it must not have a layout yet, or Qt
    // refuses this one.
    window->setLayout(windowLayout);
}
