#include "experimenttree.h"
#include "mastertab.h"
#include "pagewidgets.h"
#include "slavestab.h"
#include "startup.h"

#include <QApplication>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QTabWidget>
#include <QTest>

#include <clocale>
#include <cstdlib>
#include <cstring>

namespace {

// A locale installed on this machine whose decimal separator is a comma, or nothing.
const char *find_comma_locale()
{
    for (const char *name :
         { "de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8", "it_IT.UTF-8" }) {
        if (std::setlocale(LC_NUMERIC, name) != nullptr && std::strcmp(std::localeconv()->decimal_point, ",") == 0) {
            std::setlocale(LC_NUMERIC, "C");
            return name;
        }
    }
    std::setlocale(LC_NUMERIC, "C");
    return nullptr;
}

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT

public:
    TestStartup(const char *commaLocale, double quarterUnderCommaLocale)
        : m_commaLocale(commaLocale)
        , m_quarterUnderCommaLocale(quarterUnderCommaLocale)
    { }

private slots:
    void windowHoldsTheTwoPages();
    void startupMessagesComeInOrder();
    void decimalPointWhateverTheLocale();
    void exitStatusAfterClosingTheWindow();

private:
    const char *m_commaLocale;
    double m_quarterUnderCommaLocale;
};

void TestStartup::windowHoldsTheTwoPages()
{
    ExperimentTree tree;
    tree.write("src/config.config", "");
    QWidget window;
    build_main_window(&window);

    QVERIFY(window.windowTitle().isEmpty());
    const auto *layout = qobject_cast<QHBoxLayout *>(window.layout());
    QVERIFY(layout);
    QCOMPARE(layout->count(), 1);
    auto *tabs = qobject_cast<QTabWidget *>(layout->itemAt(0)->widget());
    QVERIFY(tabs);
    QCOMPARE(tabs->count(), 2);
    QCOMPARE(tabs->tabText(0), QStringLiteral("Master"));
    QCOMPARE(tabs->tabText(1), QStringLiteral("Slaves"));
    QVERIFY(qobject_cast<MasterTab *>(tabs->widget(0)));
    QVERIFY(qobject_cast<SlavesTab *>(tabs->widget(1)));

    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(tabs->currentIndex(), 0);
    QVERIFY(tabs->widget(0)->isVisible());
}

void TestStartup::startupMessagesComeInOrder()
{
    ExperimentTree tree;
    QVERIFY(QDir(tree.path("ale")).removeRecursively());
    tree.write("work/machines.txt", "Room: pc01\n");

    QWidget window;
    StdoutCapture output;
    build_main_window(&window);
    QCOMPARE(output.finish(), QByteArray("Could not open ALE rom directory\nUnable to find config.config file\n"));
}

void TestStartup::decimalPointWhateverTheLocale()
{
    if (m_commaLocale == nullptr)
        QFAIL("No locale with a decimal comma is installed; make one with: localedef -i de_DE -f UTF-8 de_DE.UTF-8");
    QCOMPARE(QByteArray(std::getenv("LC_ALL")), QByteArray(m_commaLocale));
    QCOMPARE(m_quarterUnderCommaLocale, 0.0); // what the settings reader would make of 0.25 under that locale

    ExperimentTree tree;
    tree.write("src/config.config", "mutRate=0.25\ncrossRate=5e-1\n");
    QWidget window;
    build_main_window(&window);
    QCOMPARE(input_of_row<QDoubleSpinBox>(window, "Mutation rate")->value(), 0.25);
    QCOMPARE(input_of_row<QDoubleSpinBox>(window, "Crossover rate")->value(), 0.5);
}

void TestStartup::exitStatusAfterClosingTheWindow()
{
    ExperimentTree tree;
    tree.write("src/config.config", "");
    tree.write("work/machines.txt", "Room: pc01; pc02\n");
    QWidget window;
    build_main_window(&window);
    QCOMPARE(exec_until_closed(window), 0);
}

// Starts as the launcher does: the application object takes its locale from an environment that names a
// decimal comma, then the numeric category goes back to "C".
int main(int argc, char *argv[])
{
    const char *commaLocale = find_comma_locale();
    if (commaLocale != nullptr)
        setenv("LC_ALL", commaLocale, 1);
    QApplication application(argc, argv);
    const double quarterUnderCommaLocale = read_real("0.25").value_or(-1.0);
    std::setlocale(LC_NUMERIC, "C");

    TestStartup test(commaLocale, quarterUnderCommaLocale);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_startup.moc"
