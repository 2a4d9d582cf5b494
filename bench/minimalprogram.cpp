// SPDX-License-Identifier: GPL-3.0-or-later
// The launcher's widget tree with none of its work: a tab widget, a page of 13 labelled rows, and a page with
// one group box of check boxes per line of machines.txt ("title: name; name") above five launch controls.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

// The layout makes the label and the input children of the container. The container itself has no
// parent yet: the caller hands it over by adding it to a layout.
QWidget *row(const QString &caption, QWidget *input)
{
    auto *container = new QWidget;
    auto *layout = new QHBoxLayout(container);
    layout->addWidget(new QLabel(caption));
    layout->addWidget(input);
    return container;
}

// Splits at the first colon, then at the semicolons: "Room 0: a; b;" gives the title "Room 0" and
// three check boxes, the last without text because of the closing semicolon. Without a colon the
// index is -1, so the title is empty and the whole line is read as names.
QGroupBox *group_box(const QByteArray &line)
{
    const auto colon = line.indexOf(':');
    auto *box = new QGroupBox(QString::fromLatin1(line.left(colon)));
    auto *column = new QVBoxLayout;
    for (const QByteArray &name : line.mid(colon + 1).split(';'))
        column->addWidget(new QCheckBox(QString::fromLatin1(name.trimmed())));
    // Until here the column has no parent; setting it on the box also makes the check boxes
    // children of the box.
    box->setLayout(column);
    return box;
}

QWidget *settings_page()
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    // The index picks the kind of input: 0 and 1 are combo boxes, 2 to 4 check boxes, 5 to 7
    // decimal spin boxes, and 8 to 12 whole-number ones.
    for (int index = 0; index < 13; ++index) {
        QWidget *input = nullptr;
        if (index < 2)
            input = new QComboBox;
        else if (index < 5)
            input = new QCheckBox;
        else if (index < 8)
            input = new QDoubleSpinBox;
        else
            input = new QSpinBox;
        layout->addWidget(row(QStringLiteral("Setting %1").arg(index), input));
    }
    return page;
}

QWidget *machines_page()
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    auto *groups = new QHBoxLayout;
    layout->addLayout(groups);
    QFile list(QStringLiteral("machines.txt"));
    // Looked up in the working directory. When it cannot be opened, the page has only its
    // controls.
    if (list.open(QIODevice::ReadOnly)) {
        while (!list.atEnd()) {
            // readLine keeps the line's newline, which trimmed takes off before the names are
            // split.
            groups->addWidget(group_box(list.readLine().trimmed()));
        }
    }
    auto *controls = new QHBoxLayout;
    controls->addWidget(row(QStringLiteral("Delay"), new QSpinBox));
    controls->addWidget(row(QStringLiteral("Host"), new QLineEdit(QStringLiteral("host"))));
    controls->addWidget(row(QStringLiteral("Time"), new QSpinBox));
    controls->addWidget(row(QStringLiteral("Slaves"), new QSpinBox));
    controls->addWidget(new QPushButton(QStringLiteral("Start")));
    layout->addLayout(controls);
    return page;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    // Declared after the application, so it is destroyed before it, and takes the tabs and pages
    // below it along.
    QWidget window;
    auto *layout = new QHBoxLayout(&window);
    auto *tabs = new QTabWidget;
    tabs->addTab(settings_page(), QStringLiteral("Master"));
    tabs->addTab(machines_page(), QStringLiteral("Slaves"));
    layout->addWidget(tabs);
    window.show();
    return QApplication::exec();
}
