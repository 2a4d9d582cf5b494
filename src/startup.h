#ifndef STARTUP_H
#define STARTUP_H

#include <istream>

class QWidget;
class SlavesTab;

// Every line of at least one byte of the machine list becomes a group box of the page, in file order.
void add_machine_groups(std::istream &machineList, SlavesTab *page);

// Fills the main window from the files around the working directory: the "Master" and "Slaves" pages in a tab
// widget. Any start-up message is on standard output when it returns.
void build_main_window(QWidget *window);

#endif // STARTUP_H
