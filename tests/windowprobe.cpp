// SPDX-License-Identifier: GPL-3.0-or-later
// Linked into a test build of the launcher's own main(): as soon as the window is first exposed, prints what
// every number row shows, one "caption=value" line each, in C notation, and ends the program with 0.

#include "onfirstexpose.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QSpinBox>
#include <QWidget>

#include <iostream>

namespace {

void print_number_rows()
{
    const auto windows = QApplication::topLevelWidgets();
    for (const QWidget *window : windows) {
        const auto labels = window->findChildren<QLabel *>();
        for (const QLabel *label : labels) {
            std::cout << label->text().toStdString() << '=';
            if (const auto *real = qobject_cast<QDoubleSpinBox *>(label->buddy()))
                std::cout << QByteArray::number(real->value(), 'f', 2).toStdString();
            else if (const auto *integer = qobject_cast<QSpinBox *>(label->buddy()))
                std::cout << integer->value();
            std::cout << '\n';
        }
    }
    std::cout << std::flush;
}

void install_probe()
{
    qApp->installEventFilter(new OnFirstExpose(qApp, print_number_rows));
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(install_probe)
