// SPDX-License-Identifier: GPL-3.0-or-later
#include "startup.h"

#include <QApplication>
#include <QWidget>

#include <clocale>
#include <cstdlib>
#include <iostream>

int main(int argc, char *argv[])
{
    // Without anywhere to show its window, the toolkit would abort with advice about reinstalling. No other
    // thread runs yet.
    const char *display = std::getenv("DISPLAY"); // NOLINT(concurrency-mt-unsafe)
    const char *waylandDisplay = std::getenv("WAYLAND_DISPLAY"); // NOLINT(concurrency-mt-unsafe)
    const char *platform = std::getenv("QT_QPA_PLATFORM"); // NOLINT(concurrency-mt-unsafe)
    if (!window_system_named(argc, argv, display, waylandDisplay, platform)) {
        std::cerr << noDisplayMessage << std::endl;
        return 1;
    }
    QApplication application(argc, argv);
    // QApplication has just taken every locale category from the environment; the settings file's decimal
    // numbers are written with a point whatever the user's locale. "C" always exists, and no other thread runs.
    std::setlocale(LC_NUMERIC, "C"); // NOLINT(cert-err33-c,concurrency-mt-unsafe)

    QWidget window;
    build_main_window(&window);
    window.setVisible(true);
    return QApplication::exec();
}
