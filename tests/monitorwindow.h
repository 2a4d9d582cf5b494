// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef MONITORWINDOW_H
#define MONITORWINDOW_H

#include "runswindow.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleInterface>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

// Reads a run monitor's window as a screen reader and a user see it.

// The accessible name of every cell of the grid that holds a slave, as a screen reader reads the table: the
// cells of the slave columns (the first column names the machine's launch), row by row. The table's interface
// is made anew for each reading: without a platform's accessibility bridge (offscreen), Qt never tells a table
// interface that rows came or went, and its cached cells would stand for other rows.
inline QStringList slave_cell_names(QTableView *grid)
{
    QStringList names;
    QAccessibleInterface *table = QAccessible::queryAccessibleInterface(grid);
    QAccessibleTableInterface *cells = table == nullptr ? nullptr : table->tableInterface();
    if (cells == nullptr)
        return { QStringLiteral("<the grid is no accessible table>") };
    for (int row = 0; row < cells->rowCount(); ++row) {
        for (int column = 1; column < cells->columnCount(); ++column) {
            QAccessibleInterface *cell = cells->cellAt(row, column);
            const QString name = cell == nullptr ? QString() : cell->text(QAccessible::Name);
            if (!name.isEmpty())
                names << name;
        }
    }
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(table));
    return names;
}

// Waits for the window's next refresh to end; false when none ends in time.
inline bool next_refresh(RunsWindow *window, int timeoutMilliseconds = 60000)
{
    QSignalSpy refreshed(window, &RunsWindow::refreshed);
    return refreshed.wait(timeoutMilliseconds);
}

// Presses the named button, answers the stop's question with the given button, and waits for the script that
// follows to end (when one does).
inline bool press_and_wait(RunsWindow *window, const char *button,
                           QMessageBox::StandardButton answer = QMessageBox::Yes, int timeoutMilliseconds = 120000)
{
    QSignalSpy finished(window, &RunsWindow::actionFinished);
    auto *pressed = window->findChild<QPushButton *>(QString::fromLatin1(button));
    if (pressed == nullptr || !pressed->isEnabled())
        return false;
    pressed->click();
    if (auto *question = window->findChild<QMessageBox *>(QStringLiteral("confirmStop"))) {
        question->button(answer)->click();
        // Declined: no script may run, as one would within seconds.
        if (answer != QMessageBox::Yes)
            return !finished.wait(3000);
    }
    return finished.wait(timeoutMilliseconds);
}

inline QString label_text(RunsWindow *window, const char *name)
{
    const auto *label = window->findChild<QLabel *>(QString::fromLatin1(name));
    return label == nullptr ? QStringLiteral("<no label %1>").arg(QString::fromLatin1(name)) : label->text();
}

#endif // MONITORWINDOW_H
