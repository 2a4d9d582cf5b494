// SPDX-License-Identifier: GPL-3.0-or-later
// The window as a keyboard user and a screen reader meet it: where the focus starts and goes, and what every
// input is called.

#include "experimenttree.h"
#include "pagewidgets.h"
#include "startup.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

#include <algorithm>
#include <memory>

namespace {

// What a screen reader says of a widget: its name, its role and its value.
struct Spoken
{
    QString name;
    QAccessible::Role role = QAccessible::NoRole;
    QString value;
};

Spoken spoken(QWidget *widget)
{
    QAccessibleInterface *interface = QAccessible::queryAccessibleInterface(widget);
    if (interface == nullptr)
        return {};
    return { interface->text(QAccessible::Name), interface->role(), interface->text(QAccessible::Value) };
}

// The names of the labels that the widget's accessible interface says label it.
QStringList labelled_by(QWidget *widget)
{
    QStringList labels;
    QAccessibleInterface *interface = QAccessible::queryAccessibleInterface(widget);
    const auto relations = interface->relations(QAccessible::Label);
    for (const auto &relation : relations)
        labels << relation.first->text(QAccessible::Name);
    return labels;
}

QWidget *input_captioned(const QWidget &window, const QString &caption)
{
    const auto labels = window.findChildren<QLabel *>();
    const auto label = std::find_if(labels.cbegin(), labels.cend(),
                                    [&caption](const QLabel *candidate) { return candidate->text() == caption; });
    return label == labels.cend() ? nullptr : (*label)->buddy();
}

// The caption of the row whose input the widget is, if it is one.
QString caption_of(const QWidget &page, const QWidget *input)
{
    const auto labels = page.findChildren<QLabel *>();
    const auto label = std::find_if(labels.cbegin(), labels.cend(),
                                    [input](const QLabel *candidate) { return candidate->buddy() == input; });
    return label == labels.cend() ? QString() : (*label)->text();
}

} // namespace

class TestAccessibility : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void everyInputIsNamedByItsCaption_data();
    void everyInputIsNamedByItsCaption();
    void windowOpensWithTheFocusInIt();
    void focusGoesThroughTheMachinesThenTheLaunchControls();

private:
    std::unique_ptr<ExperimentTree> m_tree;
    std::unique_ptr<QWidget> m_window;
};

void TestAccessibility::initTestCase()
{
    use_decimal_point();
    QAccessible::setActive(true);
}

void TestAccessibility::init()
{
    m_tree = std::make_unique<ExperimentTree>();
    m_tree->write("src/config.config", "repeatActionProb=0.25\npopSize=12\ncolourPalette=PAL\n");
    m_tree->write("ale/roms/pong.bin", "");
    m_tree->write("work/machines.txt", "Room A: a1; a2\nSpare\nRoom B: b1\n");
    m_window = std::make_unique<QWidget>();
    build_main_window(m_window.get());
    m_window->show();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
}

void TestAccessibility::cleanup()
{
    m_window.reset();
    m_tree.reset();
}

void TestAccessibility::everyInputIsNamedByItsCaption_data()
{
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("value");

    const int spinBox = QAccessible::SpinBox, checkBox = QAccessible::CheckBox, comboBox = QAccessible::ComboBox;
    QTest::newRow("Rom") << "Rom" << comboBox << "pong.bin";
    QTest::newRow("Display Screen") << "Display Screen" << checkBox << "";
    QTest::newRow("Enable Sound") << "Enable Sound" << checkBox << "";
    QTest::newRow("Repeat action proba") << "Repeat action proba" << spinBox << "0.25";
    QTest::newRow("Color Palette") << "Color Palette" << comboBox << "PAL";
    QTest::newRow("Fresh Pop") << "Fresh Pop" << checkBox << "";
    QTest::newRow("Nb tests / agent") << "Nb tests / agent" << spinBox << "0";
    QTest::newRow("Nb tests max by a slave on an agent") << "Nb tests max by a slave on an agent" << spinBox << "0";
    QTest::newRow("Mutation rate") << "Mutation rate" << spinBox << "0.00";
    QTest::newRow("Crossover rate") << "Crossover rate" << spinBox << "0.00";
    QTest::newRow("Tournament Size") << "Tournament Size" << spinBox << "0";
    QTest::newRow("Population size") << "Population size" << spinBox << "12";
    QTest::newRow("Nb Iterations") << "Nb Iterations" << spinBox << "0";
    QTest::newRow("Delay") << "Delay" << spinBox << "0";
    QTest::newRow("Host Address") << "Host Address" << int(QAccessible::EditableText) << "";
    QTest::newRow("Time for a slave (min)") << "Time for a slave (min)" << spinBox << "0";
    QTest::newRow("Slaves by computer") << "Slaves by computer" << spinBox << "1";
}

void TestAccessibility::everyInputIsNamedByItsCaption()
{
    QFETCH(QString, caption);
    QFETCH(int, role);
    QFETCH(QString, value);

    QWidget *input = input_captioned(*m_window, caption);
    QVERIFY2(input != nullptr, "the caption is its input's buddy");
    // Heard as the user meets it: on the page that is shown.
    auto *tabs = m_window->findChild<QTabWidget *>();
    for (int index = 0; index < tabs->count(); ++index) {
        if (tabs->widget(index)->isAncestorOf(input))
            tabs->setCurrentIndex(index);
    }
    QVERIFY(input->isVisible());
    const Spoken said = spoken(input);
    QCOMPARE(int(said.role), role);
    QVERIFY2(labelled_by(input).contains(caption), qPrintable(labelled_by(input).join(u',')));
    if (role == QAccessible::ComboBox) {
        QCOMPARE(said.name, value); // a combo box is named by its current item, its caption comes as a label
    } else {
        QCOMPARE(said.name, caption);
        if (role != QAccessible::EditableText && role != QAccessible::CheckBox)
            QCOMPARE(said.value, value);
    }
}

void TestAccessibility::windowOpensWithTheFocusInIt()
{
    QWidget *focus = QApplication::focusWidget();
    QVERIFY(focus != nullptr);
    QVERIFY(m_window->isAncestorOf(focus));
}

void TestAccessibility::focusGoesThroughTheMachinesThenTheLaunchControls()
{
    auto *tabs = m_window->findChild<QTabWidget *>();
    tabs->setCurrentIndex(1);
    QWidget *page = tabs->currentWidget();
    const auto machines = page->findChildren<QCheckBox *>();
    QCOMPARE(machines.size(), 3);
    machines.first()->setFocus(Qt::TabFocusReason);
    QCOMPARE(QApplication::focusWidget(), machines.first());

    QStringList visited { machines.first()->text() };
    for (int press = 0; press < 7; ++press) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget *focus = QApplication::focusWidget();
        if (auto *box = qobject_cast<QCheckBox *>(focus))
            visited << box->text();
        else if (const QString caption = caption_of(*page, focus); !caption.isEmpty())
            visited << caption;
        else if (auto *button = qobject_cast<QPushButton *>(focus))
            visited << button->text();
        else
            visited << QStringLiteral("<%1>").arg(QString::fromLatin1(focus->metaObject()->className()));
    }
    QCOMPARE(visited,
             QStringList({ "a1", "a2", "b1", "Delay", "Host Address", "Time for a slave (min)", "Slaves by computer",
                           "Start" }));
}

QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
