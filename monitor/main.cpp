// SPDX-License-Identifier: GPL-3.0-or-later
#include "machinegroups.h"
#include "runswindow.h"
#include "startup.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>

#include <clocale>
#include <cstdlib>
#include <fstream>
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
    std::setlocale(LC_NUMERIC, "C"); // NOLINT(cert-err33-c,concurrency-mt-unsafe)
    QApplication::setApplicationName(QStringLiteral("ga-runs"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Shows the runs of an experiment and every slave of the chosen one, live."));
    parser.addHelpOption();
    const QCommandLineOption runsOption(QStringLiteral("runs"),
                                        QStringLiteral("The runs directory, beside the scripts (../src/runs)."),
                                        QStringLiteral("DIR"), QStringLiteral("../src/runs"));
    const QCommandLineOption machinesOption(QStringLiteral("machines"),
                                            QStringLiteral("The machine list whose groups title the machines."),
                                            QStringLiteral("FILE"), QStringLiteral("machines.txt"));
    parser.addOption(runsOption);
    parser.addOption(machinesOption);
    parser.addPositionalArgument(QStringLiteral("RUN_ID"), QStringLiteral("The run to show first (the newest)."),
                                 QStringLiteral("[RUN_ID]"));
    if (!parser.parse(QApplication::arguments()) || parser.positionalArguments().size() > 1) {
        const QString problem
            = parser.errorText().isEmpty() ? QStringLiteral("more than one RUN_ID") : parser.errorText();
        std::cerr << "ga-runs: " << problem.toStdString() << "\nusage: ga-runs [--runs DIR] [--machines FILE] [RUN_ID]"
                  << std::endl;
        return 2;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::cout << parser.helpText().toStdString();
        return 0;
    }

    std::ifstream machineList(QFile::encodeName(parser.value(machinesOption)).toStdString(), std::ios::binary);
    RunsWindow window(parser.value(runsOption), read_machine_groups(machineList),
                      parser.positionalArguments().value(0).toUtf8());
    window.setVisible(true);
    return QApplication::exec();
}
