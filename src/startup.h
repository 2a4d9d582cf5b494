// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef STARTUP_H
#define STARTUP_H

#include <istream>

class QWidget;
class SlavesTab;

// Every line of at least one byte of the machine list becomes a group box of the page, in file order.
void add_machine_groups(std::istream &machineList, SlavesTab *page);

// Whether the toolkit has somewhere to open the window: a display is named (DISPLAY, WAYLAND_DISPLAY), or a
// platform is chosen (QT_QPA_PLATFORM, or the option -platform or --platform). Null or empty values name none.
bool window_system_named(int argc, const char *const *argv, const char *display, const char *waylandDisplay,
                         const char *platform);

// The same, from the environment; before any other thread runs, as it reads the environment.
bool window_system_available(int argc, const char *const *argv);

// What to say, on one line, when none is named.
extern const char noDisplayMessage[];

// Fills the main window from the files around the working directory: the "Master" and "Slaves" pages in a tab
// widget. Any start-up message is on standard output when it returns.
void build_main_window(QWidget *window);

#endif // STARTUP_H
