// SPDX-License-Identifier: GPL-3.0-or-later
#include "monitorinstance.h"
#include "monitoroptions.h"
#include "runswindow.h"
#include "startup.h"

#include <QApplication>

#include <clocale>
#include <iostream>

int main(int argc, char *argv[])
{
    QStringList arguments;
    for (int index = 1; index < argc; ++index)
        arguments << QString::fromLocal8Bit(argv[index]); // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
    const MonitorOptions options = read_monitor_options(arguments);
    if (options.help) {
        std::cout << monitorHelp;
        return 0;
    }
    if (options.version) {
        std::cout << monitorVersion;
        return 0;
    }
    if (!options.problem.isEmpty()) {
        std::cerr << "ga-runs: " << options.problem.toLocal8Bit().constData() << '\n' << monitorUsage;
        return 2;
    }
    // Without anywhere to show its window, the toolkit would abort with advice about reinstalling. No other
    // thread runs yet.
    if (!window_system_available(argc, argv)) {
        std::cerr << monitorNoDisplayMessage << std::endl;
        return 1;
    }
    QApplication application(argc, argv);
    std::setlocale(LC_NUMERIC, "C"); // NOLINT(cert-err33-c,concurrency-mt-unsafe)
    QApplication::setApplicationName(QStringLiteral("ga-runs"));

    // An experiment's monitor that is already open takes the run, and comes to the front.
    MonitorInstance instance;
    const QByteArray runId = options.runId.toUtf8();
    switch (instance.start(options.runsDirectory, runId)) {
    case MonitorInstance::Start::HandedOver:
        return 0;
    case MonitorInstance::Start::Alone:
        std::cerr << "ga-runs: " << instance.problem().toLocal8Bit().constData() << std::endl;
        break;
    case MonitorInstance::Start::First:
        break;
    }
    RunsWindow window(options.runsDirectory, options.machineList, runId);
    QObject::connect(&instance, &MonitorInstance::runHandedOver, &window, &RunsWindow::showRun);
    window.setVisible(true);
    return QApplication::exec();
}
