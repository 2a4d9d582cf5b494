// SPDX-License-Identifier: GPL-3.0-or-later
#include "experimenttree.h"
#include "pagewidgets.h"
#include "slavestab.h"
#include "startup.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

namespace {

// The counter is an int because an unsigned char could never exceed 0xff and the loop would not
// end. The 128 bytes run upwards from 0x80 and are not valid UTF-8, so a name that is decoded and
// encoded again on its way to the script would come back changed.
QByteArray all_high_bytes()
{
    QByteArray bytes;
    for (int byte = 0x80; byte <= 0xff; ++byte)
        bytes += static_cast<char>(byte);
    return bytes;
}

} // namespace

// Whatever the host field and the machine list hold, the launch script receives each text as one argument with
// exactly its bytes, and the shell runs nothing else.
class TestHostileInput : public QObject
{
    Q_OBJECT

private slots:
    void reachesTheScriptAsOneArgument_data();
    void reachesTheScriptAsOneArgument();
};

void TestHostileInput::reachesTheScriptAsOneArgument_data()
{
    QTest::addColumn<QString>("hostAddress");
    QTest::addColumn<QByteArray>("machineName"); // as it stands in machines.txt, which holds no blank or ';'

    QTest::newRow("blanks and tabs") << QString("lab master\t2") << QByteArray("pc\t01");
    QTest::newRow("quotes of both kinds") << QString("it's \"ours\"") << QByteArray("it's\"q\"''");
    QTest::newRow("backslash") << QString(R"(a\b\)") << QByteArray(R"(\\pc\)");
    // Were a shell to run one of these texts, touch or the redirection would leave a file called
    // pwned, which the comparison of directory entries at the end of the test would catch.
    QTest::newRow("command substitution") << QString("$(touch pwned)") << QByteArray("$(>pwned)");
    QTest::newRow("backticks") << QString("`touch pwned`") << QByteArray("`>pwned`");
    QTest::newRow("separators and redirections") << QString("a;touch pwned&b|c>pwned<d") << QByteArray("&>pwned|<x");
    QTest::newRow("globs and tilde") << QString("* ? ~ [a]") << QByteArray("*?~[a]");
    QTest::newRow("history and comment") << QString("!! #x") << QByteArray("!!#x");
    QTest::newRow("leading hyphens") << QString("-rf") << QByteArray("--help");
    QTest::newRow("carriage return and line feed") << QString("a\r\nb") << QByteArray("pc\r");
    QTest::newRow("bytes 0x80-0xFF") << QString::fromUtf8("h\xc3\xb4te \xe2\x82\xac") << all_high_bytes();
    // Unquoted, an empty text would vanish from the command line and each later argument would
    // move up one place.
    QTest::newRow("empty host") << QString() << QByteArray("pc01");
    // A line edit holds at most 32767 characters by default.
    QTest::newRow("64 KiB name, 32 KiB host")
        << QString("a'b $(touch pwned)").repeated(1820) << QByteArray("'$(>pwned)`>pwned`\\\"").repeated(3277);
}

void TestHostileInput::reachesTheScriptAsOneArgument()
{
    QFETCH(QString, hostAddress);
    QFETCH(QByteArray, machineName);

    ExperimentTree tree;
    tree.write("src/config.config", "");
    // The name must hold no blank, semicolon or double slash, or the list would cut it up; this
    // line then gives one check box.
    tree.write("work/machines.txt", "Room:" + machineName + "\n");
    tree.writeRecordingScript(0);

    QWidget window;
    build_main_window(&window);
    auto *page = window.findChild<SlavesTab *>();
    // A mouse click needs a visible widget, so the page is brought to the front and shown first.
    window.findChild<QTabWidget *>()->setCurrentWidget(page);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    auto *host = input_of_row<QLineEdit>(*page, "Host Address");
    host->setText(hostAddress);
    // Text past the line edit's limit would be cut off here; the longest host is 18 x 1820 = 32760
    // characters, just under it.
    QCOMPARE(host->text(), hostAddress);
    const auto boxes = page->findChildren<QCheckBox *>();
    QCOMPARE(boxes.size(), 1);
    click_check_box(boxes.first());
    QVERIFY(boxes.first()->isChecked());
    // Taken after the set-up, so that the recorded arguments must be the one new entry.
    const QStringList entriesBefore = tree.entries();

    StdoutCapture output;
    QTest::mouseClick(page->findChild<QPushButton *>(), Qt::LeftButton);
    QVERIFY(output.finish().endsWith("\n0\n"));
    QCOMPARE(tree.receivedArguments(), QByteArrayList({ hostAddress.toUtf8(), "0", "0", "1", machineName }));
    QCOMPARE(tree.entries(), entriesBefore + QStringList { "src/received-arguments" });
}

QTEST_MAIN(TestHostileInput)
#include "tst_hostileinput.moc"
