// SPDX-License-Identifier: GPL-3.0-or-later
#include "experimenttree.h"
#include "mastertab.h"
#include "pagewidgets.h"
#include "slavestab.h"
#include "startup.h"

#include <QApplication>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTabWidget>
#include <QTest>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>

namespace {

// A locale installed on this machine whose decimal separator is a comma, or nothing.
const char *find_comma_locale()
{
    // setlocale returns null for a locale that is not installed, and the comma test passes over
    // one that is installed but writes decimals otherwise. Each successful try changes the numeric
    // category of the whole process, so both ways out put "C" back. The returned name is a string
    // literal and stays valid until the program ends.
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

// The constructor's two values are measured in main, because the locale has to be in the
// environment before the application object exists, which is too late to arrange from a test slot.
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
    void windowSystemNamed_data();
    void windowSystemNamed();
    void withoutADisplayTheProgramSaysSo();
    void realStartUpReadsDecimalPoints();

private:
    // Null when no comma locale was found; the tests that need one then fail instead of being
    // skipped.
    const char *m_commaLocale;
    // 0.0 when reading stopped at the point, 0.25 when the point was understood, -1.0 when the
    // reader gave no value.
    double m_quarterUnderCommaLocale;
};

void TestStartup::windowHoldsTheTwoPages()
{
    ExperimentTree tree;
    tree.write("src/config.config", "");
    QWidget window;
    build_main_window(&window);

    QVERIFY(window.windowTitle().isEmpty());
    // qobject_cast gives null for another layout type, and QVERIFY leaves the slot at once, so the
    // lines below can use the pointer. The tab widget is checked in the same way.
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
    // With this directory gone and no src/config.config written, both messages are due.
    QVERIFY(QDir(tree.path("ale")).removeRecursively());
    tree.write("work/machines.txt", "Room: pc01\n");

    QWidget window;
    // The capture has to begin before the window is built, since the messages are printed during
    // the build. The comparison is with the whole output, so an extra line or the reverse order
    // fails too.
    StdoutCapture output;
    build_main_window(&window);
    QCOMPARE(output.finish(), QByteArray("Could not open ALE rom directory\nUnable to find config.config file\n"));
}

void TestStartup::decimalPointWhateverTheLocale()
{
    if (m_commaLocale == nullptr)
        QFAIL("No locale with a decimal comma is installed; make one with: localedef -i de_DE -f UTF-8 de_DE.UTF-8");
    QCOMPARE(QByteArray(std::getenv("LC_ALL")), QByteArray(m_commaLocale));
    // Proves that the comma locale really was in force in main. Had it not been, the value would
    // be 0.25 and the checks below would pass without showing anything.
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

// A null QByteArray stands for an unset variable and an empty one for a variable set to nothing;
// windowSystemNamed() passes them on as a null pointer and as "".
void TestStartup::windowSystemNamed_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("display");
    QTest::addColumn<QByteArray>("waylandDisplay");
    QTest::addColumn<QByteArray>("platform");
    QTest::addColumn<bool>("named");

    const QStringList plain { "ga-launcher" };
    QTest::newRow("nothing") << plain << QByteArray() << QByteArray() << QByteArray() << false;
    QTest::newRow("empty values name nothing") << plain << QByteArray("") << QByteArray("") << QByteArray("") << false;
    QTest::newRow("X display") << plain << QByteArray(":0") << QByteArray() << QByteArray() << true;
    QTest::newRow("Wayland display") << plain << QByteArray() << QByteArray("wayland-0") << QByteArray() << true;
    QTest::newRow("platform variable") << plain << QByteArray() << QByteArray() << QByteArray("offscreen") << true;
    QTest::newRow("-platform") << QStringList { "ga-launcher", "-platform", "offscreen" } << QByteArray()
                               << QByteArray() << QByteArray() << true;
    QTest::newRow("--platform") << QStringList { "ga-launcher", "--platform", "vnc" } << QByteArray() << QByteArray()
                                << QByteArray() << true;
    // "-platformx" only begins like the real option, so matching by prefix would fail this row.
    QTest::newRow("other options") << QStringList { "ga-launcher", "-style", "fusion", "-platformx" } << QByteArray()
                                   << QByteArray() << QByteArray() << false;
}

void TestStartup::windowSystemNamed()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, display);
    QFETCH(QByteArray, waylandDisplay);
    QFETCH(QByteArray, platform);
    QFETCH(bool, named);

    QByteArrayList bytes;
    for (const QString &argument : arguments)
        bytes << argument.toLocal8Bit();
    // The pointers lead into the buffers of bytes, which must stay unchanged and alive until the
    // call is over. No null pointer ends the array, so its length is known from the count alone: 3
    // for the "-platform" row.
    std::vector<const char *> argv(bytes.size());
    std::transform(bytes.cbegin(), bytes.cend(), argv.begin(),
                   [](const QByteArray &argument) { return argument.constData(); });
    const auto value = [](const QByteArray &text) { return text.isNull() ? nullptr : text.constData(); };
    QCOMPARE(window_system_named(int(argv.size()), argv.data(), value(display), value(waylandDisplay), value(platform)),
             named);
}

void TestStartup::withoutADisplayTheProgramSaysSo()
{
    ExperimentTree tree;
    QProcess launcher;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Removed from a copy that only the child gets; this test program keeps its own display
    // settings.
    for (const char *name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
        environment.remove(QString::fromLatin1(name));
    launcher.setProcessEnvironment(environment);
    launcher.start(QStringLiteral(LAUNCHER), {});
    QVERIFY(launcher.waitForFinished(60000));
    // The exit code means something only after a normal exit, so a crash is ruled out first.
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(launcher.exitCode(), 1);
    QCOMPARE(launcher.readAllStandardError(), QByteArray(noDisplayMessage) + '\n');
    QCOMPARE(launcher.readAllStandardOutput(), QByteArray());
}

void TestStartup::realStartUpReadsDecimalPoints()
{
    if (m_commaLocale == nullptr)
        QFAIL("No locale with a decimal comma is installed; make one with: localedef -i de_DE -f UTF-8 de_DE.UTF-8");
    ExperimentTree tree;
    tree.write("src/config.config", "repeatActionProb=0.25\nmutRate=0.7\npopSize=12\n");
    QProcess launcher;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Here the child meets the comma locale from its very start, so its own start-up code has to
    // deal with it; the reset in main below does not reach another process.
    environment.insert(QStringLiteral("LC_ALL"), QString::fromLatin1(m_commaLocale));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    launcher.setProcessEnvironment(environment);
    launcher.start(QStringLiteral(PROBED_LAUNCHER), {});
    QVERIFY(launcher.waitForFinished(60000));
    QCOMPARE(launcher.exitCode(), 0);
    const QByteArrayList rows = launcher.readAllStandardOutput().split('\n');
    // Whole lines are compared, so 0.7 has to appear with two decimals, as 0.70. On failure the
    // full output is shown, its lines joined by bars.
    QVERIFY2(rows.contains("Repeat action proba=0.25"), rows.join('|').constData());
    QVERIFY(rows.contains("Mutation rate=0.70"));
    QVERIFY(rows.contains("Population size=12"));
}

// Starts as the launcher does: the application object takes its locale from an environment that names a
// decimal comma, then the numeric category goes back to "C".
int main(int argc, char *argv[])
{
    const char *commaLocale = find_comma_locale();
    // Must come before the application object, which on Unix adopts the environment's locale when
    // constructed. LC_ALL outranks the other locale variables, and it stays set, so child
    // processes inherit it.
    if (commaLocale != nullptr)
        setenv("LC_ALL", commaLocale, 1);
    QApplication application(argc, argv);
    // Read between the construction and the reset, the only stretch where the comma applies. The
    // fallback of -1.0 keeps "no value" apart from a reading of 0.
    const double quarterUnderCommaLocale = read_real("0.25").value_or(-1.0);
    std::setlocale(LC_NUMERIC, "C");

    TestStartup test(commaLocale, quarterUnderCommaLocale);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_startup.moc"
