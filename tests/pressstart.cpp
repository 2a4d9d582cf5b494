// SPDX-License-Identifier: GPL-3.0-or-later
// Preloaded into an installed ga-launcher (LD_PRELOAD): once its window is exposed, ticks every machine and
// presses Start with the mouse, as the tests do, then ends the program with 0. The launch's lines are on
// the program's standard output.

#include "onfirstexpose.h"
#include "pagewidgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

namespace {

void tick_every_machine_and_press_start()
{
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        auto *tabs = window->findChild<QTabWidget *>();
        auto *start = window->findChild<QPushButton *>();
        if (tabs == nullptr || start == nullptr)
            continue;
        tabs->setCurrentIndex(1);
        const auto boxes = window->findChildren<QCheckBox *>();
        for (QCheckBox *box : boxes) {
            if (qobject_cast<QGroupBox *>(box->parentWidget()) != nullptr)
                click_check_box(box);
        }
        QTest::mouseClick(start, Qt::LeftButton);
    }
}

void install_presser()
{
    // The launch script and what it starts are the program's, not the test's: they run without this module.
    qunsetenv("LD_PRELOAD");
    qApp->installEventFilter(new OnFirstExpose(qApp, tick_every_machine_and_press_start));
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(install_presser)
