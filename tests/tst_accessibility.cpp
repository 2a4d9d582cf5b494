// SPDX-License-Identifier: GPL-3.0-or-later
// The window as a keyboard user and a screen reader meet it: where the focus starts and goes, and what every
// input is called.

#include "experimenttree.h"
#include "pagewidgets.h"
#include "startup.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QSysInfo>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <algorithm>
#include <memory>
#include <utility>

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

void TestAccessibility::everyInputIsNamedByItsCaption()
{
    // The role, and the value (for a combo box the name; for a check box whether it is ticked).
    using Expected = std::pair<QAccessible::Role, QString>;
    const QAccessible::Role spinBox = QAccessible::SpinBox, checkBox = QAccessible::CheckBox,
                            comboBox = QAccessible::ComboBox;
    const QString unchecked = QStringLiteral("0");
    // Every input that the window holds, by the caption that names it, or by its own text for the machines and
    // the button. An input that is missing here, or has no caption, fails.
    const QMap<QString, Expected> expected {
        { "Rom", { comboBox, "pong.bin" } },
        { "Display Screen", { checkBox, unchecked } },
        { "Enable Sound", { checkBox, unchecked } },
        { "Repeat action proba", { spinBox, "0.25" } },
        { "Color Palette", { comboBox, "PAL" } },
        { "Fresh Pop", { checkBox, unchecked } },
        { "Nb tests / agent", { spinBox, "0" } },
        { "Nb tests max by a slave on an agent", { spinBox, "0" } },
        { "Mutation rate", { spinBox, "0.00" } },
        { "Crossover rate", { spinBox, "0.00" } },
        { "Tournament Size", { spinBox, "0" } },
        { "Population size", { spinBox, "12" } },
        { "Nb Iterations", { spinBox, "0" } },
        { "Delay", { spinBox, "0" } },
        { "Host Address", { QAccessible::EditableText, QSysInfo::machineHostName() } },
        { "Time for a slave (min)", { spinBox, "0" } },
        { "Slaves by computer", { spinBox, "1" } },
        { "a1", { checkBox, unchecked } },
        { "a2", { checkBox, unchecked } },
        { "b1", { checkBox, unchecked } },
        { "Start", { QAccessible::Button, "" } },
    };

    auto *tabs = m_window->findChild<QTabWidget *>();
    QStringList found;
    for (QWidget *input : m_window->findChildren<QWidget *>()) {
        const bool takesInput = qobject_cast<QAbstractSpinBox *>(input) != nullptr
            || qobject_cast<QAbstractButton *>(input) != nullptr || qobject_cast<QComboBox *>(input) != nullptr
            || (qobject_cast<QLineEdit *>(input) != nullptr
                && qobject_cast<QAbstractSpinBox *>(input->parent()) == nullptr
                && qobject_cast<QComboBox *>(input->parent()) == nullptr);
        if (!takesInput || !tabs->isAncestorOf(input) || input->parent() == tabs->tabBar())
            continue;
        const QString caption = caption_of(*m_window, input);
        const bool namedByItsText = qobject_cast<QAbstractButton *>(input) != nullptr && caption.isEmpty();
        const QString name = namedByItsText ? input->property("text").toString() : caption;
        const QByteArray where = name.toUtf8() + " (" + input->metaObject()->className() + ')';
        QVERIFY2(!name.isEmpty(), "an input without a caption: " + where);
        QVERIFY2(expected.contains(name), "an input that the test does not know: " + where);
        found << name;

        // Heard as the user meets it: on the page that is shown.
        for (int index = 0; index < tabs->count(); ++index) {
            if (tabs->widget(index)->isAncestorOf(input))
                tabs->setCurrentIndex(index);
        }
        QVERIFY2(input->isVisible(), where);
        const Spoken said = spoken(input);
        QCOMPARE(said.role, expected[name].first);
        if (said.role == comboBox) {
            // A combo box is named by its current item; its caption comes as a label.
            QCOMPARE(said.name, expected[name].second);
        } else {
            QCOMPARE(said.name, name);
            const QString value = said.role == checkBox
                ? QString::number(QAccessible::queryAccessibleInterface(input)->state().checked)
                : said.value;
            QCOMPARE(value, expected[name].second);
        }
        if (!namedByItsText)
            QVERIFY2(labelled_by(input).contains(caption), qPrintable(labelled_by(input).join(u',')));
    }
    found.sort();
    QStringList all = expected.keys();
    all.sort();
    QCOMPARE(found, all);
}

void TestAccessibility::windowOpensWithTheFocusInIt()
{
    QCOMPARE(QApplication::focusWidget(), m_window->findChild<QTabWidget *>()->tabBar());
}

void TestAccessibility::focusGoesThroughTheMachinesThenTheLaunchControls()
{
    // As a keyboard user goes: from the tab bar to the "Slaves" page, then into it.
    auto *tabs = m_window->findChild<QTabWidget *>();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
    QCOMPARE(tabs->tabText(tabs->currentIndex()), QStringLiteral("Slaves"));
    QCOMPARE(QApplication::focusWidget(), tabs->tabBar());
    QWidget *page = tabs->currentWidget();

    QStringList visited;
    for (int press = 0; press < 9; ++press) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget *focus = QApplication::focusWidget();
        if (focus == tabs->tabBar())
            visited << QStringLiteral("<tab bar>");
        else if (!page->isAncestorOf(focus))
            visited
                << QStringLiteral("<outside the page: %1>").arg(QString::fromLatin1(focus->metaObject()->className()));
        else if (const QString caption = caption_of(*page, focus); !caption.isEmpty())
            visited << caption;
        else if (auto *button = qobject_cast<QAbstractButton *>(focus))
            visited << button->text();
        else
            visited << QStringLiteral("<%1>").arg(QString::fromLatin1(focus->metaObject()->className()));
    }
    QCOMPARE(visited,
             QStringList({ "a1", "a2", "b1", "Delay", "Host Address", "Time for a slave (min)", "Slaves by computer",
                           "Start", "<tab bar>" }));
}

QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
