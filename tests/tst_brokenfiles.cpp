// SPDX-License-Identifier: GPL-3.0-or-later
#include "experimenttree.h"
#include "mastertab.h"
#include "pagewidgets.h"
#include "pcgroupbox.h"
#include "slavestab.h"
#include "startup.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr qsizetype megabytes_50 = qsizetype { 50 } * 1024 * 1024;

QStringList titles_of(const QWidget &window)
{
    QStringList titles;
    const auto boxes = window.findChildren<PCGroupBox *>();
    for (const PCGroupBox *box : boxes)
        titles << box->title();
    return titles;
}

// The machines' check boxes, those of the "Slaves" page.
QStringList check_box_texts(const QWidget &window)
{
    QStringList texts;
    const auto boxes = window.findChild<SlavesTab *>()->findChildren<QCheckBox *>();
    for (const QCheckBox *box : boxes)
        texts << box->text();
    return texts;
}

QStringList rom_items(const QWidget &window)
{
    QStringList items;
    const auto *rom = input_of_row<QComboBox>(window, "Rom");
    for (int index = 0; index < rom->count(); ++index)
        items << rom->itemText(index);
    return items;
}

void make_unreadable(const QString &path)
{
    QVERIFY(QFile::setPermissions(path, {}));
    QFile probe(path);
    if (QFileInfo(path).isDir())
        QVERIFY(!QDir(path).isReadable());
    else
        QVERIFY2(!probe.open(QIODevice::ReadOnly), "the tests must not run with root's rights");
}

} // namespace

// Start-up on files that are very large, hold NUL bytes or cannot be read: the window shows what the rules
// say, the messages are the ones the rules name, and closing the window ends the event loop with 0.
class TestBrokenFiles : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void machineListOf10000Lines();
    void machineListOfOne100MBLine();
    void machineListWithNulBytes();
    void unreadableMachineList();
    void settingsOf10000Lines();
    void settingsWith100MBLines();
    void settingsWithNulBytes();
    void unreadableSettings();
    void romDirectoryEntriesOfAnyBytes();
    void unreadableRomDirectory();

private:
    // Builds the window in the tree, with what start-up printed.
    QByteArray start();
    // Shows the window, closes it from the event loop and checks the loop's result.
    void showAndClose();

    ExperimentTree *m_tree = nullptr;
    QWidget *m_window = nullptr;
};

void TestBrokenFiles::init()
{
    m_tree = new ExperimentTree;
    m_tree->write("src/config.config", "");
    m_window = new QWidget;
}

void TestBrokenFiles::cleanup()
{
    // A test may have made the ROM directory unreadable; the tree could not be removed then.
    QFile::setPermissions(m_tree->path("ale/roms"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    delete m_window;
    m_window = nullptr;
    delete m_tree;
    m_tree = nullptr;
}

QByteArray TestBrokenFiles::start()
{
    StdoutCapture output;
    build_main_window(m_window);
    return output.finish();
}

void TestBrokenFiles::showAndClose()
{
    QCOMPARE(exec_until_closed(*m_window), 0);
}

void TestBrokenFiles::machineListOf10000Lines()
{
    QByteArray machines;
    for (int room = 0; room < 10000; ++room)
        machines += "Room " + QByteArray::number(room) + ": pc" + QByteArray::number(room) + "a; pc"
            + QByteArray::number(room) + "b\n";
    m_tree->write("work/machines.txt", machines);

    QCOMPARE(start(), QByteArray());
    const QStringList titles = titles_of(*m_window);
    QCOMPARE(titles.size(), 10000);
    QCOMPARE(titles.first(), QStringLiteral("Room0"));
    QCOMPARE(titles.last(), QStringLiteral("Room9999"));
    const QStringList names = check_box_texts(*m_window);
    QCOMPARE(names.size(), 20000);
    QCOMPARE(names.at(19999), QStringLiteral("pc9999b"));
    showAndClose();
}

void TestBrokenFiles::machineListOfOne100MBLine()
{
    // Blanks and a comment make up the line: what is left of it is small, however long it is.
    const QByteArray line = "Big: pc01;" + QByteArray(megabytes_50, ' ') + "pc02 // " + QByteArray(megabytes_50, 'x');
    m_tree->write("work/machines.txt", line);

    QCOMPARE(start(), QByteArray());
    QCOMPARE(titles_of(*m_window), QStringList { "Big" });
    QCOMPARE(check_box_texts(*m_window), QStringList({ "pc01", "pc02" }));
    showAndClose();
}

void TestBrokenFiles::machineListWithNulBytes()
{
    m_tree->write("work/machines.txt", QByteArray("Ro\0om: pc\0x; pc2\n\0\nNext: pc3\n", 29));
    m_tree->writeRecordingScript(0);

    QCOMPARE(start(), QByteArray());
    // A NUL ends the shown text; the line of a NUL alone still makes a group.
    QCOMPARE(titles_of(*m_window), QStringList({ "Ro", "", "Next" }));
    QCOMPARE(check_box_texts(*m_window), QStringList({ "pc", "pc2", "pc3" }));

    const auto boxes = m_window->findChild<SlavesTab *>()->findChildren<QCheckBox *>();
    for (QCheckBox *box : boxes)
        box->setChecked(true);
    m_window->findChild<QTabWidget *>()->setCurrentIndex(1);
    StdoutCapture output;
    QTest::mouseClick(m_window->findChild<QPushButton *>(), Qt::LeftButton);
    QVERIFY(output.finish().endsWith(" 0 0 1 pc pc2 pc3\n0\n"));
    QCOMPARE(m_tree->receivedArguments().mid(4), QByteArrayList({ "pc", "pc2", "pc3" }));
    showAndClose();
}

void TestBrokenFiles::unreadableMachineList()
{
    m_tree->write("work/machines.txt", "Room: pc01\n");
    make_unreadable(m_tree->path("work/machines.txt"));

    QCOMPARE(start(), QByteArray());
    QVERIFY(titles_of(*m_window).isEmpty());
    showAndClose();
}

void TestBrokenFiles::settingsOf10000Lines()
{
    QByteArray settings;
    for (int line = 0; line < 10000; ++line)
        settings += "popSize=" + QByteArray::number(line % 100) + "\n// comment " + QByteArray::number(line) + "\n";
    settings += "popSize=42";
    m_tree->write("src/config.config", settings);

    QCOMPARE(start(), QByteArray());
    QCOMPARE(input_of_row<QSpinBox>(*m_window, "Population size")->value(), 42);
    showAndClose();
}

void TestBrokenFiles::settingsWith100MBLines()
{
    m_tree->write("src/config.config",
                  "repeatActionProb=0.75" + QByteArray(megabytes_50, 'x') + "\npopSize=" + QByteArray(megabytes_50, 'y')
                      + "\nnbIter=7\n");

    // The rejected value is named by its start only.
    QCOMPARE(start(), "Ignoring invalid value \"" + QByteArray(64, 'y') + "\"... (52428800 bytes) for popSize\n");
    QCOMPARE(input_of_row<QDoubleSpinBox>(*m_window, "Repeat action proba")->value(), 0.75);
    QCOMPARE(input_of_row<QSpinBox>(*m_window, "Nb Iterations")->value(), 7);
    showAndClose();
}

void TestBrokenFiles::settingsWithNulBytes()
{
    m_tree->write("src/config.config",
                  QByteArray("colourPalette=PAL\0junk\npopSize=1\0002\ndisplayScreen=true\0\nnb\0Iter=5\n", 64));

    QCOMPARE(start(), QByteArray());
    // A text value ends at its NUL; a switch must be exactly "true"; a key with a NUL is no key.
    QCOMPARE(input_of_row<QComboBox>(*m_window, "Color Palette")->currentText(), QStringLiteral("PAL"));
    QCOMPARE(input_of_row<QSpinBox>(*m_window, "Population size")->value(), 1);
    QVERIFY(!input_of_row<QCheckBox>(*m_window, "Display Screen")->isChecked());
    QCOMPARE(input_of_row<QSpinBox>(*m_window, "Nb Iterations")->value(), 0);
    showAndClose();
}

void TestBrokenFiles::unreadableSettings()
{
    m_tree->write("src/config.config", "popSize=5\n");
    make_unreadable(m_tree->path("src/config.config"));

    QCOMPARE(start(), QByteArray("Unable to find config.config file\n"));
    QCOMPARE(input_of_row<QSpinBox>(*m_window, "Population size")->value(), 0);
    showAndClose();
}

void TestBrokenFiles::romDirectoryEntriesOfAnyBytes()
{
    // Names made of the very bytes given, whatever the locale's file name encoding.
    const QByteArray roms = QFile::encodeName(m_tree->path("ale/roms"));
    const QByteArrayList names { roms + "/caf\xe9.bin", roms + "/new\nline.bin" };
    for (const QByteArray &name : names) {
        std::FILE *file = std::fopen(name.constData(), "w");
        QVERIFY(file != nullptr);
        std::fclose(file);
    }
    m_tree->write("src/config.config", "romPath=../ale/roms/caf\xe9.bin\n");

    QCOMPARE(start(), QByteArray());
    QStringList items = rom_items(*m_window);
    items.sort();
    QCOMPARE(items, QStringList({ QString::fromLatin1("caf\xe9.bin"), QStringLiteral("new\nline.bin") }));
    QCOMPARE(input_of_row<QComboBox>(*m_window, "Rom")->currentText(), QString::fromLatin1("caf\xe9.bin"));
    showAndClose();
    for (const QByteArray &name : names)
        QCOMPARE(unlink(name.constData()), 0);
}

void TestBrokenFiles::unreadableRomDirectory()
{
    m_tree->write("ale/roms/pong.bin", "");
    make_unreadable(m_tree->path("ale/roms"));

    QCOMPARE(start(), QByteArray("Could not open ALE rom directory\n"));
    QVERIFY(rom_items(*m_window).isEmpty());
    showAndClose();
}

// Unreadable files can be tested only without root's rights: started as root, the test gives them up for
// those of "nobody" before anything else, with a runtime directory of its own.
int main(int argc, char *argv[])
{
    if (geteuid() == 0) {
        const passwd *nobody = getpwnam("nobody");
        if (nobody == nullptr || setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0
            || setuid(nobody->pw_uid) != 0) {
            std::perror("giving up root's rights");
            return 1;
        }
        char runtimeDirectory[] = "/tmp/tst_brokenfiles-XXXXXX";
        if (mkdtemp(runtimeDirectory) == nullptr) {
            std::perror("making a runtime directory");
            return 1;
        }
        setenv("XDG_RUNTIME_DIR", runtimeDirectory, 1);
    }
    QApplication application(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    TestBrokenFiles test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_brokenfiles.moc"
