// SPDX-License-Identifier: GPL-3.0-or-later
#include "experimenttree.h"
#include "mastertab.h"
#include "pagewidgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QMap>
#include <QSpinBox>
#include <QTest>

#include <dirent.h>

#include <cmath>
#include <limits>
#include <optional>

using ShownValues = QMap<QString, QString>;

namespace {

// Serves twice: shown_values walks these captions, and rowsAndLimits expects the page to show them
// in exactly this order. A caption left out here would go unread in the settings tests.
const QStringList screenOrder {
    "Rom",           "Display Screen", "Enable Sound",     "Repeat action proba",
    "Color Palette", "Fresh Pop",      "Nb tests / agent", "Nb tests max by a slave on an agent",
    "Mutation rate", "Crossover rate", "Tournament Size",  "Population size",
    "Nb Iterations"
};

// What each row of the page shows, by caption.
ShownValues shown_values(const MasterTab &page)
{
    ShownValues shown;
    for (const QString &caption : screenOrder) {
        if (const auto *combo = input_of_row<QComboBox>(page, caption))
            shown[caption] = combo->currentIndex() < 0 ? QStringLiteral("<none>") : combo->currentText();
        else if (const auto *check = input_of_row<QCheckBox>(page, caption))
            shown[caption] = check->isChecked() ? QStringLiteral("checked") : QStringLiteral("unchecked");
        else if (const auto *real = input_of_row<QDoubleSpinBox>(page, caption))
            shown[caption] = QString::number(real->value(), 'f', 2);
        else if (const auto *integer = input_of_row<QSpinBox>(page, caption))
            shown[caption] = QString::number(integer->value());
    }
    return shown;
}

// The state of the page when no setting has been applied, with one entry for each of the 13
// captions in screenOrder. The first ROM is passed in because it depends on the order in which the
// file system lists the directory.
ShownValues values_before_settings(const QString &firstRom)
{
    ShownValues shown { { "Rom", firstRom }, { "Color Palette", "SECAM" } };
    for (const char *box : { "Display Screen", "Enable Sound", "Fresh Pop" })
        shown[QString::fromLatin1(box)] = QStringLiteral("unchecked");
    for (const char *real : { "Repeat action proba", "Mutation rate", "Crossover rate" })
        shown[QString::fromLatin1(real)] = QStringLiteral("0.00");
    for (const char *count : { "Nb tests / agent", "Nb tests max by a slave on an agent", "Tournament Size",
                               "Population size", "Nb Iterations" })
        shown[QString::fromLatin1(count)] = QStringLiteral("0");
    return shown;
}

// The ROM directory's names in the order the file system lists them.
QStringList listed_order(const QString &directory)
{
    QStringList names;
    // readdir is used directly because QDir would sort the names. The result includes hidden names
    // as well as "." and "..", which the caller has to filter out. The directory must exist, since
    // the handle is used unchecked.
    DIR *dir = opendir(QFile::encodeName(directory).constData());
    while (const dirent *entry = readdir(dir))
        names << QFile::decodeName(entry->d_name);
    closedir(dir);
    return names;
}

} // namespace

// The parsing functions are tested first by themselves, on numbers and single lines, and then
// through a whole MasterTab built over a config.config file, where the same rules show up as
// values in the rows. The page reads its files while it is constructed, so each case that builds
// one prepares its tree beforehand.
class TestMasterTab : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void readInteger_data();
    void readInteger();
    void readReal_data();
    void readReal();
    void settingLine_data();
    void settingLine();
    void settingsFile_data();
    void settingsFile();
    void rowsAndLimits();
    void romDirectoryListing();
    void missingFilesAreReported_data();
    void missingFilesAreReported();
    void metaObject();
};

// Qt Test runs this once before the other slots, after the application object exists. On Unix that
// object adopts the locale of the environment, and under one with a decimal comma the C library
// would stop reading "0.25" at the point and give 0.
void TestMasterTab::initTestCase()
{
    use_decimal_point();
}

void TestMasterTab::readInteger_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("number");

    QTest::newRow("plain") << QByteArray("42") << true << 42;
    QTest::newRow("leading white space") << QByteArray(" \t7") << true << 7;
    // Reading follows the manner of strtol: white space and a sign may lead, and the first byte
    // that is no digit ends the number.
    QTest::newRow("signs") << QByteArray("-12") << true << -12;
    QTest::newRow("plus sign") << QByteArray("+5") << true << 5;
    QTest::newRow("trailing letters") << QByteArray("12abc") << true << 12;
    // The point ends the number, so the value is cut to 3 and not rounded to 4.
    QTest::newRow("decimal") << QByteArray("3.7") << true << 3;
    QTest::newRow("carriage return") << QByteArray("12\r") << true << 12;
    QTest::newRow("largest int") << QByteArray("2147483647") << true << 2147483647;
    QTest::newRow("smallest int") << QByteArray("-2147483648") << true << std::numeric_limits<int>::min();
    // One above the largest int, yet it fits a 64-bit long. The range of int therefore needs a
    // check of its own, besides the one for numbers that overflow even a long, as two rows further
    // down.
    QTest::newRow("above int") << QByteArray("2147483648") << false << 0;
    QTest::newRow("below int") << QByteArray("-2147483649") << false << 0;
    QTest::newRow("above long") << QByteArray("99999999999999999999") << false << 0;
    // This row and the next two hold no digit at all. They are refused rather than read as 0.
    QTest::newRow("empty") << QByteArray() << false << 0;
    QTest::newRow("letters") << QByteArray("abc") << false << 0;
    QTest::newRow("sign alone") << QByteArray("-") << false << 0;
    // The number ends at the x, which leaves the 0 before it as an accepted value.
    QTest::newRow("hexadecimal is not base 10") << QByteArray("0x10") << true << 0;
}

void TestMasterTab::readInteger()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, accepted);
    QFETCH(int, number);
    const std::optional<int> read = read_integer(value.toStdString());
    QCOMPARE(read.has_value(), accepted);
    // In the refused rows the number column is a mere filler and must not be compared.
    if (accepted)
        QCOMPARE(*read, number);
}

void TestMasterTab::readReal_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<double>("number");

    QTest::newRow("plain") << QByteArray("0.25") << true << 0.25;
    // No digit is needed before the point.
    QTest::newRow("white space and sign") << QByteArray("  -.5") << true << -0.5;
    QTest::newRow("exponent") << QByteArray("5e-1") << true << 0.5;
    // Unlike integers, reals may be hexadecimal: 1 times 2 to the power of -2 is 0.25.
    QTest::newRow("hexadecimal") << QByteArray("0x1p-2") << true << 0.25;
    QTest::newRow("decimal comma ends the number") << QByteArray("0,3") << true << 0.0;
    QTest::newRow("trailing carriage return") << QByteArray("0.5\r") << true << 0.5;
    // Infinity written as a word is accepted, while a finite number too large for a double is
    // refused, and so is one too close to zero.
    QTest::newRow("infinity") << QByteArray("inf") << true << std::numeric_limits<double>::infinity();
    QTest::newRow("too large") << QByteArray("1e999") << false << 0.0;
    QTest::newRow("too small") << QByteArray("1e-999") << false << 0.0;
    QTest::newRow("empty") << QByteArray() << false << 0.0;
    QTest::newRow("letters") << QByteArray("x1") << false << 0.0;
    QTest::newRow("point alone") << QByteArray(".") << false << 0.0;
    // NaN compares false with every number, so no check against a lower or upper limit could catch
    // it later; it has to be refused here in all its spellings.
    QTest::newRow("not a number") << QByteArray("nan") << false << 0.0;
    QTest::newRow("not a number, signed and with a payload") << QByteArray("-NaN(1)") << false << 0.0;
}

void TestMasterTab::readReal()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, accepted);
    QFETCH(double, number);
    const std::optional<double> read = read_real(value.toStdString());
    QCOMPARE(read.has_value(), accepted);
    if (accepted)
        QCOMPARE(*read, number);
}

void TestMasterTab::settingLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("hasKey");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("value");

    QTest::newRow("key and value") << QByteArray("popSize=50") << true << QByteArray("popSize") << QByteArray("50");
    // The line is split at the first equals sign.
    QTest::newRow("second equals belongs to the value")
        << QByteArray("a=b=c") << true << QByteArray("a") << QByteArray("b=c");
    // Blanks, tabs and the carriage return stay on whichever side they stand, so a key with a
    // blank before the equals sign is a different key.
    QTest::newRow("nothing trimmed") << QByteArray(" k \t= v\r") << true << QByteArray(" k \t") << QByteArray(" v\r");
    QTest::newRow("empty key") << QByteArray("=5") << true << QByteArray("") << QByteArray("5");
    QTest::newRow("empty value") << QByteArray("k=") << true << QByteArray("k") << QByteArray("");
    // A line without an equals sign is its own key and its own value. The settings file rows show
    // the effect: "romPath" alone picks a ROM of that name.
    QTest::newRow("no equals") << QByteArray("romPath") << true << QByteArray("romPath") << QByteArray("romPath");
    // The comment marker counts only at the very start of the line.
    QTest::newRow("blank before comment") << QByteArray(" //x=1") << true << QByteArray(" //x") << QByteArray("1");
    QTest::newRow("comment") << QByteArray("//popSize=5") << false << QByteArray() << QByteArray();
    QTest::newRow("comment marker alone") << QByteArray("//") << false << QByteArray() << QByteArray();
    // A line needs at least two bytes to be a setting: "=5" and "k=" are settings, "=" is not.
    QTest::newRow("one byte") << QByteArray("=") << false << QByteArray() << QByteArray();
    QTest::newRow("empty") << QByteArray() << false << QByteArray() << QByteArray();
}

void TestMasterTab::settingLine()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, hasKey);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, value);
    const auto setting = read_setting_line(line.toStdString());
    QCOMPARE(setting.has_value(), hasKey);
    if (hasKey) {
        QCOMPARE(QByteArray::fromStdString(setting->key), key);
        QCOMPARE(QByteArray::fromStdString(setting->value), value);
    }
}

// The changed column lists just the rows that differ from values_before_settings, and output is
// the exact text on standard output. A setting that ends at its starting value therefore does not
// appear in changed.
void TestMasterTab::settingsFile_data()
{
    QTest::addColumn<QByteArray>("configConfig");
    QTest::addColumn<ShownValues>("changed");
    QTest::addColumn<QByteArray>("output");

    QTest::newRow("empty file") << QByteArray() << ShownValues {} << QByteArray();
    QTest::newRow("comments and one-byte lines")
        << QByteArray("//popSize=5\n=\nx\n\n// mutRate=0.5\n") << ShownValues {} << QByteArray();
    // 150 is lowered to 99 and -4 raised to 0, while the others show the lenient reading of
    // integers: 12abc gives 12, " 7" gives 7 and 3.7 gives 3.
    QTest::newRow("counts held to 0-99") << QByteArray(
        "popSize=150\nnbIter=-4\ntournSize=12abc\nnEvalP= 7\nnEvalS=3.7\n")
                                         << ShownValues { { "Population size", "99" },
                                                          { "Nb Iterations", "0" },
                                                          { "Tournament Size", "12" },
                                                          { "Nb tests / agent", "7" },
                                                          { "Nb tests max by a slave on an agent", "3" } }
                                         << QByteArray();
    // Keys match byte for byte, case included, and unknown keys are passed over without a message.
    QTest::newRow("blank before equals makes the key unknown")
        << QByteArray("popSize =5\n popSize=5\nPopSize=5\n") << ShownValues {} << QByteArray();
    // 2 is lowered to 1. "0,3" reads as 0, which is also the starting value, so the crossover rate
    // is not listed as changed.
    QTest::newRow("reals held to 0-1, two decimals")
        << QByteArray("mutRate=2\ncrossRate=0,3\nrepeatActionProb=0.333\n")
        << ShownValues { { "Mutation rate", "1.00" }, { "Repeat action proba", "0.33" } } << QByteArray();
    // 0.125 is exact in binary and lies midway between 0.12 and 0.13; the box shows the upper one.
    // The crossover rate of -1 is raised to 0 and so does not appear.
    QTest::newRow("real rounded to two decimals")
        << QByteArray("repeatActionProb=0.125\nmutRate=0.25\ncrossRate=-1\n")
        << ShownValues { { "Repeat action proba", "0.13" }, { "Mutation rate", "0.25" } } << QByteArray();
    // None of these is exactly "true": one has a capital letter, one is a number and the last has
    // a blank after it.
    QTest::newRow("switches check only on true")
        << QByteArray("displayScreen=True\nenableSound=1\nfreshPop=false\nfreshPop=true \n") << ShownValues {}
        << QByteArray();
    // "true" ticks a box, but no other value unticks it, so an earlier "true" wins over a later
    // "false".
    QTest::newRow("a later false does not uncheck")
        << QByteArray("displayScreen=true\ndisplayScreen=false\nfreshPop=true\n")
        << ShownValues { { "Display Screen", "checked" }, { "Fresh Pop", "checked" } } << QByteArray();
    // What follows the last slash is looked up among the listed ROMs; the directories in the path
    // do not matter.
    QTest::newRow("romPath as an absolute path")
        << QByteArray("romPath=/home/lab/ale/roms/pong.bin\n") << ShownValues { { "Rom", "pong.bin" } } << QByteArray();
    QTest::newRow("romPath as a relative path") << QByteArray("romPath=../ale/roms/breakout.bin\n")
                                                << ShownValues { { "Rom", "breakout.bin" } } << QByteArray();
    // "pong" is not the full file name, and nothing follows the last slash of the second path.
    // Neither matches a ROM, so the first entry stays selected.
    QTest::newRow("romPath without extension or ending in a slash")
        << QByteArray("romPath=pong\nromPath=roms/pong.bin/\n") << ShownValues {} << QByteArray();
    QTest::newRow("romPath without equals names itself")
        << QByteArray("romPath\n") << ShownValues { { "Rom", "romPath" } } << QByteArray();
    QTest::newRow("palette is case-sensitive")
        << QByteArray("colourPalette=pal\ncolorPalette=PAL\n") << ShownValues {} << QByteArray();
    QTest::newRow("palette PAL") << QByteArray("colourPalette=PAL\n") << ShownValues { { "Color Palette", "PAL" } }
                                 << QByteArray();
    // NTSC is not among the choices, and the last line has the value "=PAL" because the split is
    // at the first equals sign. Neither draws a message.
    QTest::newRow("a later unknown choice keeps the earlier one")
        << QByteArray("colourPalette=standard\ncolourPalette=NTSC\ncolourPalette==PAL\n")
        << ShownValues { { "Color Palette", "standard" } } << QByteArray();
    // Numbers end at the carriage return and still count. Palette, switch and ROM are compared
    // whole, and "PAL\r" is not "PAL".
    QTest::newRow("CRLF: numbers still read, texts do not match")
        << QByteArray("popSize=12\r\nmutRate=0.5\r\ncolourPalette=PAL\r\ndisplayScreen=true\r\n"
                      "romPath=pong.bin\r\n")
        << ShownValues { { "Population size", "12" }, { "Mutation rate", "0.50" } } << QByteArray();
    QTest::newRow("last line without a line feed")
        << QByteArray("nbIter=3\npopSize=42") << ShownValues { { "Nb Iterations", "3" }, { "Population size", "42" } }
        << QByteArray();
    QTest::newRow("later lines replace earlier ones")
        << QByteArray("popSize=5\npopSize=7\nmutRate=0.1\nmutRate=0.2\n")
        << ShownValues { { "Population size", "7" }, { "Mutation rate", "0.20" } } << QByteArray();
    // A number that does not fit an int is refused and leaves the earlier 5 in place; it is not
    // lowered to 99 as 150 would be.
    QTest::newRow("out of 32-bit range") << QByteArray("popSize=5\npopSize=2147483648\n")
                                         << ShownValues { { "Population size", "5" } }
                                         << QByteArray("Ignoring invalid value \"2147483648\" for popSize\n");
    // A bad value costs just its own line: nEvalP=8 is applied after five refusals. In the last
    // message the value is "nbIter" because a line without an equals sign is its own value.
    QTest::newRow("invalid values are reported and skipped")
        << QByteArray("popSize=abc\nnbIter=\ntournSize=-\nmutRate=x\ncrossRate=1e999\nnEvalP=8\nnbIter\n")
        << ShownValues { { "Nb tests / agent", "8" } }
        << QByteArray("Ignoring invalid value \"abc\" for popSize\n"
                      "Ignoring invalid value \"\" for nbIter\n"
                      "Ignoring invalid value \"-\" for tournSize\n"
                      "Ignoring invalid value \"x\" for mutRate\n"
                      "Ignoring invalid value \"1e999\" for crossRate\n"
                      "Ignoring invalid value \"nbIter\" for nbIter\n");
    QTest::newRow("not a number is reported and keeps the earlier value")
        << QByteArray("repeatActionProb=0.5\nrepeatActionProb=nan\nmutRate=NAN\n")
        << ShownValues { { "Repeat action proba", "0.50" } }
        << QByteArray("Ignoring invalid value \"nan\" for repeatActionProb\n"
                      "Ignoring invalid value \"NAN\" for mutRate\n");
    // Printed raw, the bytes ESC [2J would clear a terminal. The backslash is doubled so that one
    // from the file cannot be taken for the start of an escape.
    QTest::newRow("control bytes in a reported value are escaped")
        << QByteArray("popSize=ab\x1b[2J\\\r\n") << ShownValues {}
        << QByteArray("Ignoring invalid value \"ab\\x1b[2J\\\\\\r\" for popSize\n");
}

void TestMasterTab::settingsFile()
{
    QFETCH(QByteArray, configConfig);
    QFETCH(ShownValues, changed);
    QFETCH(QByteArray, output);

    ExperimentTree tree;
    // The file called romPath serves the row whose line has no equals sign.
    for (const char *rom : { "ale/roms/breakout.bin", "ale/roms/pong.bin", "ale/roms/romPath" })
        tree.write(rom, "");
    tree.write("src/config.config", configConfig);

    // The capture has to start before the page exists, since the messages come from its
    // constructor.
    StdoutCapture capture;
    const MasterTab page;
    QCOMPARE(capture.finish(), output);

    const auto *rom = input_of_row<QComboBox>(page, "Rom");
    QCOMPARE(rom->count(), 3);
    // The first ROM is taken from the page because its place depends on the file system. The
    // changes from the row are then laid over this starting state, so that the untouched rows are
    // checked as well.
    ShownValues expected = values_before_settings(rom->itemText(0));
    for (auto change = changed.cbegin(); change != changed.cend(); ++change)
        expected[change.key()] = change.value();
    QCOMPARE(shown_values(page), expected);
}

void TestMasterTab::rowsAndLimits()
{
    ExperimentTree tree;
    tree.write("src/config.config", "");
    const MasterTab page;

    QCOMPARE(captions_of(*page.layout()), screenOrder);
    const auto *palette = input_of_row<QComboBox>(page, "Color Palette");
    QCOMPARE(palette->count(), 3);
    QCOMPARE(palette->itemText(0), QStringLiteral("SECAM"));
    QCOMPARE(palette->itemText(1), QStringLiteral("PAL"));
    QCOMPARE(palette->itemText(2), QStringLiteral("standard"));
    QVERIFY(!palette->isEditable());
    QVERIFY(!input_of_row<QComboBox>(page, "Rom")->isEditable());

    for (const char *caption : { "Repeat action proba", "Mutation rate", "Crossover rate" }) {
        const auto *box = input_of_row<QDoubleSpinBox>(page, QString::fromLatin1(caption));
        // Also stops before a null pointer is used when the row is missing or has another kind of
        // input; the caption tells which row failed.
        QVERIFY2(box, caption);
        QCOMPARE(box->minimum(), 0.0);
        QCOMPARE(box->maximum(), 1.0);
        QCOMPARE(box->singleStep(), 0.05);
        QCOMPARE(box->decimals(), 2);
    }
    for (const char *caption : { "Nb tests / agent", "Nb tests max by a slave on an agent", "Tournament Size",
                                 "Population size", "Nb Iterations" }) {
        const auto *box = input_of_row<QSpinBox>(page, QString::fromLatin1(caption));
        QVERIFY2(box, caption);
        // The settings file rows count on the same bounds when they expect 99 for 150 and 0 for
        // -4.
        QCOMPARE(box->minimum(), 0);
        QCOMPARE(box->maximum(), 99);
    }
    for (const char *caption : { "Display Screen", "Enable Sound", "Fresh Pop" }) {
        const auto *box = input_of_row<QCheckBox>(page, QString::fromLatin1(caption));
        QVERIFY2(box, caption);
        QVERIFY(box->text().isEmpty());
    }
}

void TestMasterTab::romDirectoryListing()
{
    ExperimentTree tree;
    tree.write("src/config.config", "");
    // The list is not limited by extension, so pong.a26 belongs to it, but names that start with a
    // point are left out.
    for (const char *entry : { "ale/roms/space_invaders.bin", "ale/roms/pong.a26", "ale/roms/.hidden.bin" })
        tree.write(entry, "");
    // A subdirectory is listed like a file.
    QVERIFY(QDir().mkpath(tree.path("ale/roms/extra")));

    StdoutCapture capture;
    const MasterTab page;
    QCOMPARE(capture.finish(), QByteArray());

    QStringList expected = listed_order(tree.path("ale/roms"));
    expected.removeIf([](const QString &name) { return name.startsWith(u'.'); });
    // Two ROM files and the subdirectory remain once the hidden file, "." and ".." are gone. This
    // also keeps the comparison below from passing on two empty lists.
    QCOMPARE(expected.size(), 3);
    const auto *rom = input_of_row<QComboBox>(page, "Rom");
    QStringList items;
    for (int index = 0; index < rom->count(); ++index)
        items << rom->itemText(index);
    QCOMPARE(items, expected);
    QCOMPARE(rom->currentIndex(), 0);
}

void TestMasterTab::missingFilesAreReported_data()
{
    QTest::addColumn<bool>("romsIsAFile");
    QTest::addColumn<bool>("configIsADirectory");

    QTest::newRow("missing") << false << false;
    QTest::newRow("of the wrong kind") << true << true;
}

void TestMasterTab::missingFilesAreReported()
{
    QFETCH(bool, romsIsAFile);
    QFETCH(bool, configIsADirectory);

    ExperimentTree tree;
    // The tree comes with an ale directory, which has to go before either variant can be set up.
    QVERIFY(QDir(tree.path("ale")).removeRecursively());
    if (romsIsAFile) {
        QVERIFY(QDir().mkpath(tree.path("ale")));
        tree.write("ale/roms", "pong.bin\n");
    }
    // On Linux a directory can be opened for reading and only the read fails, so this has to be
    // reported just like a missing file.
    if (configIsADirectory)
        QVERIFY(QDir().mkpath(tree.path("src/config.config")));

    StdoutCapture capture;
    const MasterTab page;
    // The ROM directory is reported before the settings file, and the first failure does not stop
    // the second step.
    QCOMPARE(capture.finish(), QByteArray("Could not open ALE rom directory\nUnable to find config.config file\n"));
    QCOMPARE(input_of_row<QComboBox>(page, "Rom")->count(), 0);
    QCOMPARE(shown_values(page), values_before_settings("<none>"));
}

void TestMasterTab::metaObject()
{
    const QMetaObject &meta = MasterTab::staticMetaObject;
    QCOMPARE(meta.className(), "MasterTab");
    QCOMPARE(meta.superClass(), &QWidget::staticMetaObject);
    // Both counts include what is inherited, so equality with the offset means that MasterTab adds
    // no signals, slots or properties of its own.
    QCOMPARE(meta.methodCount(), meta.methodOffset());
    QCOMPARE(meta.propertyCount(), meta.propertyOffset());
}

QTEST_MAIN(TestMasterTab)
#include "tst_mastertab.moc"
