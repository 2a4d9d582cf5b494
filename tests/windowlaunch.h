// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef WINDOWLAUNCH_H
#define WINDOWLAUNCH_H

#include "experimenttree.h"
#include "pagewidgets.h"
#include "startup.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMap>
#include <QPushButton>
#include <QSpinBox>
#include <QStringList>
#include <QTest>
#include <QWidget>

// What a Start in the real window gave: the launcher's output, how long Start took and the run's id.
struct WindowLaunch
{
    QByteArray output;
    qint64 milliseconds = 0;
    QByteArray runId;
};

// Writes the machine list, then, in a real launcher window, ticks the named machines, fills in the master tab
// and presses Start.
inline WindowLaunch launch_from_window(const ExperimentTree &tree, const QByteArray &machineList,
                                       const QStringList &ticked, const QString &host, int delay, int minutes,
                                       int slaves)
{
    tree.write("work/machines.txt", machineList);
    QWidget window;
    build_main_window(&window);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return {};
    const auto boxes = window.findChildren<QCheckBox *>();
    for (QCheckBox *box : boxes) {
        if (ticked.contains(box->text()) && box->parentWidget()->inherits("PCGroupBox"))
            click_check_box(box);
    }
    input_of_row<QLineEdit>(window, QStringLiteral("Host Address"))->setText(host);
    input_of_row<QSpinBox>(window, QStringLiteral("Delay"))->setValue(delay);
    input_of_row<QSpinBox>(window, QStringLiteral("Time for a slave (min)"))->setValue(minutes);
    input_of_row<QSpinBox>(window, QStringLiteral("Slaves by computer"))->setValue(slaves);

    WindowLaunch launch;
    QElapsedTimer clock;
    StdoutCapture output;
    clock.start();
    QTest::mouseClick(window.findChild<QPushButton *>(), Qt::LeftButton);
    launch.milliseconds = clock.elapsed();
    launch.output = output.finish();
    const auto run = launch.output.indexOf("Run ");
    if (run >= 0)
        launch.runId = launch.output.mid(run + 4, launch.output.indexOf(':', run) - run - 4);
    return launch;
}

using SlaveRecord = QMap<QByteArray, QByteArray>;

// What one recorded slave (or master) wrote: its NUL-terminated name=value fields.
inline SlaveRecord read_slave_record(const QString &path)
{
    SlaveRecord record;
    const QByteArrayList fields = read_file(path).split('\0');
    for (const QByteArray &field : fields) {
        const auto equals = field.indexOf('=');
        if (equals > 0)
            record.insert(field.left(equals), field.mid(equals + 1));
    }
    return record;
}

// The file in which the tests' recording slave of the run, on the machine, writes what it got: records/ in the
// tree, named RUN_ID.MACHINE.INDEX (the master's index is 0).
inline QString slave_record_path(const ExperimentTree &tree, const QByteArray &runId, const QByteArray &machine,
                                 int index)
{
    return tree.path("records/") + QString::fromLatin1(runId + '.' + machine + '.' + QByteArray::number(index));
}

// The complete records of the run's slaves (and master) in records/: a record is complete once its ".partial"
// file has been renamed.
inline QStringList records_of(const ExperimentTree &tree, const QByteArray &runId)
{
    QStringList records
        = QDir(tree.path("records")).entryList({ QString::fromLatin1(runId + ".*") }, QDir::Files, QDir::Name);
    records.removeIf([](const QString &name) { return name.endsWith(QLatin1String(".partial")); });
    return records;
}

// Whether the run has at least the count of complete records within a minute (a computer whose every core
// is busy may be slow to start them).
inline bool wait_for_records(const ExperimentTree &tree, const QByteArray &runId, int count)
{
    return QTest::qWaitFor([&] { return records_of(tree, runId).size() >= count; }, 60000);
}

#endif // WINDOWLAUNCH_H
