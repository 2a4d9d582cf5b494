// SPDX-License-Identifier: GPL-3.0-or-later
#include "experimenttree.h"
#include "pagewidgets.h"
#include "pcgroupbox.h"
#include "slavestab.h"
#include "startup.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMetaMethod>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <string>
#include <vector>

using ByteLists = QList<QByteArrayList>;

namespace {

QByteArrayList to_byte_list(const std::vector<std::string> &strings)
{
    QByteArrayList list;
    for (const std::string &string : strings)
        list << QByteArray::fromStdString(string);
    return list;
}

// The tests take the order of this list for the order in which the boxes were added to the page.
QList<PCGroupBox *> group_boxes(const QWidget &window)
{
    return window.findChildren<PCGroupBox *>();
}

// Latin-1 gives one byte for each character up to U+00FF, so the texts can be compared with the
// bytes of the machine list, including those that are not valid UTF-8.
QByteArrayList check_box_texts(const QWidget &box)
{
    QByteArrayList texts;
    const auto checkBoxes = box.findChildren<QCheckBox *>();
    for (const QCheckBox *checkBox : checkBoxes)
        texts << checkBox->text().toLatin1();
    return texts;
}

// An experiment tree whose settings and ROM directory are in order, so that start-up prints nothing of its own.
void write_quiet_settings(const ExperimentTree &tree)
{
    tree.write("src/config.config", "");
}

} // namespace

// The cases widen step by step: one line through the parsing functions and a lone PCGroupBox,
// whole files through build_main_window, a launch with ticked machines, and last the slots and the
// meta-object. Qt Test feeds the rows of each _data slot to the slot of the same name, and the
// cases that need files build an ExperimentTree of their own.
class TestMachineList : public QObject
{
    Q_OBJECT

private slots:
    void line_data();
    void line();
    void machineListFile_data();
    void machineListFile();
    void machineListThatIsADirectory();
    void tickedMachinesAreLaunchedInPageOrder();
    void slotsThroughTheMetaObject();
    void metaObject();
};

void TestMachineList::line_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("title");
    QTest::addColumn<QByteArrayList>("names");

    QTest::newRow("plain") << QByteArray("Room1: pc01; pc02; pc03") << QByteArray("Room1")
                           << QByteArrayList { "pc01", "pc02", "pc03" };
    // Blanks go everywhere, not just at the ends: the line becomes "Room1:pc01;pc02" before it is
    // split.
    QTest::newRow("inner blanks") << QByteArray("Room 1 : pc 01 ;pc02") << QByteArray("Room1")
                                  << QByteArrayList { "pc01", "pc02" };
    // A semicolon ends a name, so nothing after the last one means no further name. In the next
    // row the empty names stand before a semicolon and are kept.
    QTest::newRow("last semicolon") << QByteArray("Room1: pc01; pc02;") << QByteArray("Room1")
                                    << QByteArrayList { "pc01", "pc02" };
    QTest::newRow("empty names") << QByteArray("Room1: ;pc01;;pc02") << QByteArray("Room1")
                                 << QByteArrayList { "", "pc01", "", "pc02" };
    QTest::newRow("comment") << QByteArray("Room1: pc01 // pc02 is down") << QByteArray("Room1")
                             << QByteArrayList { "pc01" };
    // The first colon ends the title; later ones belong to the names.
    QTest::newRow("second colon") << QByteArray("Room1: pc01:2; pc02") << QByteArray("Room1")
                                  << QByteArrayList { "pc01:2", "pc02" };
    // Comments are cut before blanks are removed. At that moment "/ /" is no comment marker, and
    // the "//" that appears afterwards stays in the name. With the two steps swapped, the name
    // would be "pc01".
    QTest::newRow("slashes joined by blank removal")
        << QByteArray("Room1: pc01 / / x") << QByteArray("Room1") << QByteArrayList { "pc01//x" };
    QTest::newRow("title only") << QByteArray("Room1") << QByteArray("Room1") << QByteArrayList {};
    QTest::newRow("nothing after colon") << QByteArray("Room1:") << QByteArray("Room1") << QByteArrayList {};
    // Without a colon the whole line is the title, semicolons included.
    QTest::newRow("no colon") << QByteArray("pc01; pc02") << QByteArray("pc01;pc02") << QByteArrayList {};
    QTest::newRow("empty title") << QByteArray(": pc01") << QByteArray("") << QByteArrayList { "pc01" };
    QTest::newRow("comment alone") << QByteArray("// all rooms") << QByteArray("") << QByteArrayList {};
    QTest::newRow("blanks alone") << QByteArray("    ") << QByteArray("") << QByteArrayList {};
    // Blank removal covers the space character but not the tab.
    QTest::newRow("tab stays") << QByteArray("R:\tpc01") << QByteArray("R") << QByteArrayList { "\tpc01" };
    // The carriage return of a CRLF line end is an ordinary byte here and sticks to the last name.
    QTest::newRow("CRLF: last name") << QByteArray("Room1: pc01; pc02\r") << QByteArray("Room1")
                                     << QByteArrayList { "pc01", "pc02\r" };
    // Something does follow the last semicolon here, so the carriage return becomes a machine name
    // of its own.
    QTest::newRow("CRLF: after last semicolon")
        << QByteArray("Room1: pc01;\r") << QByteArray("Room1") << QByteArrayList { "pc01", "\r" };
    QTest::newRow("CRLF: title without colon") << QByteArray("Room1\r") << QByteArray("Room1\r") << QByteArrayList {};
    QTest::newRow("CRLF: carriage return alone") << QByteArray("\r") << QByteArray("\r") << QByteArrayList {};
    QTest::newRow("CRLF: comment takes it away")
        << QByteArray("Room1: pc01 // down\r") << QByteArray("Room1") << QByteArrayList { "pc01" };
    QTest::newRow("non-ASCII bytes") << QByteArray("Salle \xe9t\xe9: caf\xe9; pc\xff") << QByteArray("Salle\xe9t\xe9")
                                     << QByteArrayList { "caf\xe9", "pc\xff" };
    // Duplicates are not merged; each mention gets its own check box.
    QTest::newRow("name listed twice") << QByteArray("R: pc01; pc01") << QByteArray("R")
                                       << QByteArrayList { "pc01", "pc01" };
}

void TestMachineList::line()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, title);
    QFETCH(QByteArrayList, names);

    // The title must be checked before the names: both calls use machinePart, and the names are
    // expected from what chop_name leaves in it.
    std::string machinePart = remove_spaces(remove_comments(line.toStdString()));
    QCOMPARE(QByteArray::fromStdString(chop_name(machinePart)), title);
    QCOMPARE(to_byte_list(parse_machines(machinePart)), names);

    const PCGroupBox box(line.toStdString());
    QCOMPARE(box.title().toLatin1(), title);
    QCOMPARE(box.title().size(), title.size()); // one character per byte
    QCOMPARE(check_box_texts(box), names);
    // Emptiness depends on the machines and not on the title: "Room1:" has a title and still
    // counts as empty.
    QCOMPARE(box.is_empty(), names.isEmpty());
    QVERIFY(!box.isCheckable());
}

void TestMachineList::machineListFile_data()
{
    QTest::addColumn<QByteArray>("machinesTxt");
    QTest::addColumn<QByteArrayList>("titles");
    QTest::addColumn<ByteLists>("names");

    QTest::newRow("groups in file order") << QByteArray("A: a1; a2\nB: b1\nC:\n") << QByteArrayList { "A", "B", "C" }
                                          << ByteLists { { "a1", "a2" }, { "b1" }, {} };
    // Only a line of no bytes at all is skipped. The line of three blanks and the comment line
    // each give a box with an empty title and no machines, hence four boxes from five lines.
    QTest::newRow("empty line passed over, blank and comment lines kept")
        << QByteArray("A: a1\n\n   \n// old room\nB: b1\n") << QByteArrayList { "A", "", "", "B" }
        << ByteLists { { "a1" }, {}, {}, { "b1" } };
    QTest::newRow("last line without a line feed")
        << QByteArray("A: a1\nB: b1; b2") << QByteArrayList { "A", "B" } << ByteLists { { "a1" }, { "b1", "b2" } };
    // With CRLF line ends an empty line still holds a carriage return, so it is not skipped and
    // gives a box titled "\r".
    QTest::newRow("CRLF line ends") << QByteArray("A: a1; a2\r\n\r\nB: b1;\r\n") << QByteArrayList { "A", "\r", "B" }
                                    << ByteLists { { "a1", "a2\r" }, {}, { "b1", "\r" } };
    QTest::newRow("same title twice") << QByteArray("A: x\nA: x\n") << QByteArrayList { "A", "A" }
                                      << ByteLists { { "x" }, { "x" } };
    QTest::newRow("empty file") << QByteArray() << QByteArrayList {} << ByteLists {};
}

void TestMachineList::machineListFile()
{
    QFETCH(QByteArray, machinesTxt);
    QFETCH(QByteArrayList, titles);
    QFETCH(ByteLists, names);

    ExperimentTree tree;
    write_quiet_settings(tree);
    tree.write("work/machines.txt", machinesTxt);

    QWidget window;
    // The capture starts before the window is built, since the machine list is read during that
    // call. The settings are in order, so any output would come from reading the list.
    StdoutCapture output;
    build_main_window(&window);
    QCOMPARE(output.finish(), QByteArray());

    QByteArrayList shownTitles;
    ByteLists shownNames;
    for (const PCGroupBox *box : group_boxes(window)) {
        shownTitles << box->title().toLatin1();
        shownNames << check_box_texts(*box);
    }
    QCOMPARE(shownTitles, titles);
    QCOMPARE(shownNames, names);

    // The boxes stand left to right in file order, above the launch controls.
    const auto *page = window.findChild<SlavesTab *>();
    // The first item of the page layout must itself be a layout, even for an empty file, where it
    // holds nothing. The count below also rules out spacers or other items among the boxes.
    const QLayout *groupRow = page->layout()->itemAt(0)->layout();
    QCOMPARE(groupRow->count(), titles.size());
    for (int index = 0; index < groupRow->count(); ++index)
        QCOMPARE(groupRow->itemAt(index)->widget(), group_boxes(window).at(index));
}

void TestMachineList::machineListThatIsADirectory()
{
    ExperimentTree tree;
    write_quiet_settings(tree);
    // The path is relative, so the tree has to be set up first. On Linux a directory can be opened
    // for reading and fails only at the read, so a successful open does not prove that there is a
    // list; the page must come up without boxes and without a message.
    QVERIFY(QDir().mkdir(QStringLiteral("machines.txt")));

    QWidget window;
    StdoutCapture output;
    build_main_window(&window);
    QCOMPARE(output.finish(), QByteArray());
    QVERIFY(group_boxes(window).isEmpty());
}

void TestMachineList::tickedMachinesAreLaunchedInPageOrder()
{
    ExperimentTree tree;
    write_quiet_settings(tree);
    // The carriage return stays on "shared" in room A and on the last name of room B, while the
    // comment in room C takes it away. The lone blank in room B becomes an empty name, which makes
    // 4 + 4 + 2 = 10 check boxes.
    tree.write("work/machines.txt",
               "Room A: a1; a2; a3; shared\r\n"
               "Room B: b1; shared; ; caf\xe9\r\n"
               "Room C: c1; c2 // c3 is down\r\n");
    tree.writeRecordingScript(0);

    QWidget window;
    build_main_window(&window);
    auto *tabs = window.findChild<QTabWidget *>();
    auto *page = window.findChild<SlavesTab *>();
    tabs->setCurrentWidget(page);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    input_of_row<QLineEdit>(*page, QStringLiteral("Host Address"))->setText(QStringLiteral("master"));

    const auto boxes = page->findChildren<QCheckBox *>();
    QCOMPARE(boxes.size(), 10);
    // Ticked out of page order; the last two of room A are ticked and one of them unticked again.
    for (const int index : { 9, 7, 5, 0, 2, 3, 2, 6, 4 })
        click_check_box(boxes.at(index));

    StdoutCapture output;
    QTest::mouseClick(page->findChild<QPushButton *>(), Qt::LeftButton);
    // Quotes appear just around the texts that need them. The empty name is written as nothing
    // between two blanks, so the shell drops it and the script gets no argument for it.
    QCOMPARE(output.finish(),
             QByteArray("\ncd ../src && ./launch_universal.sh master 0 0 1 a1 'shared\r' b1 shared "
                        " 'caf\xe9\r' c2\n0\n"));
    QCOMPARE(tree.receivedArguments(),
             QByteArrayList({ "master", "0", "0", "1", "a1", "shared\r", "b1", "shared", "caf\xe9\r", "c2" }));
}

void TestMachineList::slotsThroughTheMetaObject()
{
    PCGroupBox box("Room: pc01; ; caf\xe9; pc04");
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    const auto checkBoxes = box.findChildren<QCheckBox *>();
    QCOMPARE(checkBoxes.size(), 4);

    // The old content shows that the call really replaces the vector instead of adding to it or
    // leaving it alone.
    PCGroupBox::vector<PCGroupBox::string> selected { "stale" };
    // The type name is compared as text with the one in the meta-object, so it has to be
    // "vector<string>" without std::. A queued call could not hand back a return value.
    QVERIFY(QMetaObject::invokeMethod(&box, "selected_machines", Qt::DirectConnection,
                                      QReturnArgument<std::vector<std::string>>("vector<string>", selected)));
    QVERIFY(selected.empty());
    StdoutCapture nothingTicked;
    QVERIFY(QMetaObject::invokeMethod(&box, "print_selected_machines"));
    QCOMPARE(nothingTicked.finish(), QByteArray());

    // Ticked out of order on purpose: the result must follow the order of the boxes, not of the
    // clicks.
    for (const int index : { 3, 1, 2 })
        click_check_box(checkBoxes.at(index));
    QVERIFY(QMetaObject::invokeMethod(&box, "selected_machines", Qt::DirectConnection,
                                      QReturnArgument<std::vector<std::string>>("vector<string>", selected)));
    QCOMPARE(to_byte_list(selected), QByteArrayList({ "", "caf\xe9", "pc04" }));
    StdoutCapture printed;
    QVERIFY(QMetaObject::invokeMethod(&box, "print_selected_machines"));
    // Each name ends with a line feed, so the ticked empty name shows as the empty first line.
    QCOMPARE(printed.finish(), QByteArray("\ncaf\xe9\npc04\n"));
}

void TestMachineList::metaObject()
{
    const QMetaObject &meta = PCGroupBox::staticMetaObject;
    QCOMPARE(meta.className(), "PCGroupBox");
    QCOMPARE(meta.superClass(), &QGroupBox::staticMetaObject);
    // methodCount includes inherited methods, so the difference is what PCGroupBox adds itself.
    // The two lookups below rely on the slots being declared in this order.
    QCOMPARE(meta.methodCount() - meta.methodOffset(), 2);
    const QMetaMethod selected = meta.method(meta.methodOffset());
    const QMetaMethod print = meta.method(meta.methodOffset() + 1);
    QCOMPARE(selected.methodSignature(), QByteArray("selected_machines()"));
    QCOMPARE(selected.typeName(), "vector<string>");
    QCOMPARE(print.methodSignature(), QByteArray("print_selected_machines()"));
    QCOMPARE(print.returnType(), int(QMetaType::Void));
    for (const QMetaMethod &method : { selected, print }) {
        QCOMPARE(method.methodType(), QMetaMethod::Slot);
        QCOMPARE(method.access(), QMetaMethod::Public);
    }
    QCOMPARE(meta.propertyCount(), meta.propertyOffset());
}

QTEST_MAIN(TestMachineList)
#include "tst_machinelist.moc"
