#include "startup.h"

#include "mastertab.h"
#include "pcgroupbox.h"
#include "slavestab.h"

#include <QHBoxLayout>
#include <QTabWidget>

#include <fstream>
#include <string>

void add_machine_groups(std::istream &machineList, SlavesTab *page)
{
    std::string line;
    while (std::getline(machineList, line)) {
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

    std::ifstream machineList("machines.txt");
    add_machine_groups(machineList, slavesTab);

    tabs->addTab(masterTab, QObject::tr("Master"));
    tabs->addTab(slavesTab, QObject::tr("Slaves"));
    windowLayout->addWidget(tabs);
    window->setLayout(windowLayout);
}
