// SPDX-License-Identifier: GPL-3.0-or-later
#include "startup.h"

#include <QApplication>
#include <QWidget>

#include <clocale>
#include <iostream>

int main(int argc, char *argv[])
{
    // Without anywhere to show its window, the toolkit would abort with advice about reinstalling. No other
    // thread runs yet.
    if (!window_system_available(argc, argv)) {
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
