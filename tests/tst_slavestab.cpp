// SPDX-License-Identifier: GPL-3.0-or-later
#include "experimenttree.h"
#include "pagewidgets.h"
#include "slavestab.h"
#include "startup.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QVBoxLayout>

#include <unistd.h>

#include <string>
#include <thread>

namespace {

// Keeps the string's full length, so bytes after an embedded NUL would still be compared.
QByteArray bytes(const std::string &text)
{
    return QByteArray::fromStdString(text);
}

QByteArray host_name_bytes()
{
    // The buffer starts zeroed and its last byte is withheld from gethostname, so even a cut-off
    // name ends in a NUL; the conversion to QByteArray stops at that NUL.
    char buffer[256] = {};
    gethostname(buffer, sizeof buffer - 1);
    return { buffer };
}

// Types the text into the widget key by key, as a user would; any character, not only ASCII.
void type_text(QWidget *widget, const QString &text)
{
    // Each QChar becomes one key click whose text carries the character. The key code stays
    // Key_unknown because a line edit inserts the event's text, which is how "ô" can be typed
    // without a key of its own.
    for (const QChar character : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(character), Qt::NoModifier);
}

} // namespace

// Qt Test runs each private slot as a test function, except that a slot ending in _data supplies
// the rows for the slot of the same name without the suffix. Most tests build their own page, so
// no widget state passes from one to the next.
class TestSlavesTab : public QObject
{
    Q_OBJECT

private slots:
    void shellWord_data();
    void shellWord();
    void launchControls();
    void controlsHoldTheirLimits_data();
    void controlsHoldTheirLimits();
    void metaObject();
    void launch_data();
    void launch();
    void launchKnowsTheLauncherDirectory_data();
    void launchKnowsTheLauncherDirectory();
    void everyPressLaunchesAgain();
    void inputDuringALaunchIsDropped();
};

// Pairs raw text with the shell word expected for it. Text made only of plain characters stays
// bare; anything else is wrapped in single quotes, inside which the shell leaves every byte alone
// except the single quote itself.
void TestSlavesTab::shellWord_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("word");

    QTest::newRow("plain name") << QByteArray("pc-01.lab_2:8/x") << QByteArray("pc-01.lab_2:8/x");
    QTest::newRow("leading hyphen") << QByteArray("-n") << QByteArray("-n");
    // An empty argument needs visible quotes, otherwise the shell would drop it and the later
    // arguments would move up one place.
    QTest::newRow("empty") << QByteArray() << QByteArray("''");
    QTest::newRow("blank") << QByteArray("lab master") << QByteArray("'lab master'");
    // A single quote can't stand inside single quotes, so it becomes four characters: close,
    // backslash, quote, reopen. The text it's thus gives 'it', then \', then 's'.
    QTest::newRow("single quote") << QByteArray("it's") << QByteArray("'it'\\''s'");
    // Ten characters come out of two: the opening quote, four for each inner quote, and the
    // closing quote.
    QTest::newRow("only quotes") << QByteArray("''") << QByteArray("''\\'''\\'''");
    QTest::newRow("command substitution") << QByteArray("$(touch x)") << QByteArray("'$(touch x)'");
    QTest::newRow("backtick") << QByteArray("`id`") << QByteArray("'`id`'");
    QTest::newRow("semicolon") << QByteArray("a;b") << QByteArray("'a;b'");
    QTest::newRow("ampersand") << QByteArray("a&") << QByteArray("'a&'");
    QTest::newRow("star") << QByteArray("*") << QByteArray("'*'");
    QTest::newRow("double quote and backslash") << QByteArray("\"\\") << QByteArray("'\"\\'");
    QTest::newRow("newline") << QByteArray("a\nb") << QByteArray("'a\nb'");
    QTest::newRow("carriage return") << QByteArray("pc02\r") << QByteArray("'pc02\r'");
    // The last byte, 0xe9, isn't valid UTF-8 at this place. It must pass through unchanged, so the
    // quoting has to work on bytes and not on decoded text.
    QTest::newRow("non-ASCII bytes") << QByteArray("caf\xc3\xa9\xe9") << QByteArray("'caf\xc3\xa9\xe9'");
}

void TestSlavesTab::shellWord()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, word);
    QCOMPARE(bytes(shell_word(text.toStdString())), word);
}

// Checks the page as built, before any input: the order of the launch row, the caption beside each
// input, and the starting values.
void TestSlavesTab::launchControls()
{
    SlavesTab page(nullptr);

    const auto *pageLayout = qobject_cast<QVBoxLayout *>(page.layout());
    QVERIFY(pageLayout);
    QCOMPARE(pageLayout->count(), 2);
    QVERIFY(pageLayout->itemAt(0)->layout());
    QCOMPARE(pageLayout->itemAt(0)->layout()->count(), 0); // no group box without a machine list
    const QLayout *launchRow = pageLayout->itemAt(1)->layout();
    QVERIFY(launchRow);
    QCOMPARE(captions_of(*launchRow),
             QStringList({ "Delay", "Host Address", "Time for a slave (min)", "Slaves by computer", "Start" }));

    // Only the first four items are caption and input pairs; the fifth, Start, is left out of the
    // loop.
    for (int index = 0; index < 4; ++index) {
        const QLayout *row = launchRow->itemAt(index)->widget()->layout();
        QCOMPARE(row->count(), 2);
        QVERIFY2(qobject_cast<QLabel *>(row->itemAt(0)->widget()), "the caption stands left of its input");
    }

    const auto *delay = input_of_row<QSpinBox>(page, "Delay");
    const auto *minutes = input_of_row<QSpinBox>(page, "Time for a slave (min)");
    const auto *slaves = input_of_row<QSpinBox>(page, "Slaves by computer");
    const auto *host = input_of_row<QLineEdit>(page, "Host Address");
    // The pointers are checked here because the lines below dereference them.
    QVERIFY(delay != nullptr && minutes != nullptr && slaves != nullptr && host != nullptr);
    QCOMPARE(delay->value(), 0);
    QCOMPARE(minutes->value(), 0);
    QCOMPARE(slaves->value(), 1);
    // The comparison goes through Latin-1, which maps each character up to U+00FF to one byte, so
    // the field is expected to show the machine's host name byte for byte.
    QCOMPARE(host->text().toLatin1(), host_name_bytes());
    // Without this, an empty field and an empty host name would count as a match.
    QVERIFY(!host->text().isEmpty());
}

void TestSlavesTab::controlsHoldTheirLimits_data()
{
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("minimum");
    QTest::addColumn<int>("maximum");

    QTest::newRow("Delay") << "Delay" << 0 << 24;
    QTest::newRow("Time for a slave") << "Time for a slave (min)" << 0 << 30;
    QTest::newRow("Slaves by computer") << "Slaves by computer" << 1 << 16;
}

// Checks the limits twice: as properties of the spin box, and as what a user at the keyboard can
// reach.
void TestSlavesTab::controlsHoldTheirLimits()
{
    QFETCH(QString, caption);
    QFETCH(int, minimum);
    QFETCH(int, maximum);

    SlavesTab page(nullptr);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    auto *box = input_of_row<QSpinBox>(page, caption);
    QVERIFY(box);
    QCOMPARE(box->minimum(), minimum);
    QCOMPARE(box->maximum(), maximum);
    QCOMPARE(box->singleStep(), 1);

    box->setFocus();
    box->selectAll();
    // 99 lies above all three maxima. Only the upper bound is checked afterwards, since how much
    // of the typing is accepted is up to the spin box.
    QTest::keyClicks(box, "99");
    QVERIFY(box->value() <= maximum);
    // Forty steps exceed the widest range, 0 to 30, so the value must arrive at the limit wherever
    // the typing left it.
    for (int press = 0; press < 40; ++press)
        QTest::keyClick(box, Qt::Key_Up);
    QCOMPARE(box->value(), maximum);
    for (int press = 0; press < 40; ++press)
        QTest::keyClick(box, Qt::Key_Down);
    QCOMPARE(box->value(), minimum);
}

void TestSlavesTab::metaObject()
{
    const QMetaObject &meta = SlavesTab::staticMetaObject;
    QCOMPARE(meta.className(), "SlavesTab");
    QCOMPARE(meta.superClass(), &QWidget::staticMetaObject);
    // methodCount includes inherited methods and methodOffset is the index of the first one of the
    // class itself, so the difference counts the methods that SlavesTab adds.
    QCOMPARE(meta.methodCount() - meta.methodOffset(), 1);
    const QMetaMethod slot = meta.method(meta.methodOffset());
    QCOMPARE(slot.methodSignature(), QByteArray("print_command()"));
    QCOMPARE(slot.methodType(), QMetaMethod::Slot);
    QCOMPARE(slot.access(), QMetaMethod::Private);
    QCOMPARE(slot.returnType(), int(QMetaType::Void));
    // Equal numbers mean that the class adds no property to those of QWidget.
    QCOMPARE(meta.propertyCount(), meta.propertyOffset());
}

// Each row gives the inputs and the script's exit code, then three expectations: the printed
// command line, the arguments as the script receives them after the shell has removed the quoting,
// and the printed status.
void TestSlavesTab::launch_data()
{
    QTest::addColumn<QString>("hostAddress");
    QTest::addColumn<int>("delay");
    QTest::addColumn<int>("minutes");
    QTest::addColumn<int>("slaves");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("commandLine");
    QTest::addColumn<QByteArrayList>("arguments");
    QTest::addColumn<QByteArray>("status");

    // The path is relative, so the current directory at launch must have src as a sibling.
    const QByteArray prefix = "cd ../src && ./launch_universal.sh ";
    QTest::newRow("plain host, exit 0") << "master01" << 3 << 10 << 4 << 0 << prefix + "master01 3 10 4"
                                        << QByteArrayList { "master01", "3", "10", "4" } << QByteArray("0");
    // The printed status is the raw wait status, which holds the exit code in its second byte: 1
    // becomes 1 * 256 = 256, and 2 in the next row becomes 512.
    QTest::newRow("exit 1") << "10.0.0.7" << 0 << 0 << 1 << 1 << prefix + "10.0.0.7 0 0 1"
                            << QByteArrayList { "10.0.0.7", "0", "0", "1" } << QByteArray("256");
    QTest::newRow("exit 2, upper limits") << "m" << 24 << 30 << 16 << 2 << prefix + "m 24 30 16"
                                          << QByteArrayList { "m", "24", "30", "16" } << QByteArray("512");
    // If the empty host vanished from the command, the script would take the delay, 5, for its
    // first argument.
    QTest::newRow("empty host keeps every place")
        << "" << 5 << 6 << 7 << 0 << prefix + "'' 5 6 7" << QByteArrayList { "", "5", "6", "7" } << QByteArray("0");
    QTest::newRow("host with a blank") << "lab master" << 0 << 0 << 1 << 0 << prefix + "'lab master' 0 0 1"
                                       << QByteArrayList { "lab master", "0", "0", "1" } << QByteArray("0");
    // Unquoted, the semicolon would end the command and the substitution would create a file x,
    // which launch() would notice as an extra entry in the tree.
    QTest::newRow("hostile host") << "a'b;$(touch x)" << 0 << 0 << 1 << 0 << prefix + "'a'\\''b;$(touch x)' 0 0 1"
                                  << QByteArrayList { "a'b;$(touch x)", "0", "0", "1" } << QByteArray("0");
    QTest::newRow("typed non-ASCII host goes in UTF-8")
        << QString::fromUtf8("h\xc3\xb4te") << 0 << 0 << 1 << 0 << prefix + "'h\xc3\xb4te' 0 0 1"
        << QByteArrayList { "h\xc3\xb4te", "0", "0", "1" } << QByteArray("0");
}

// Fills in the page, presses Start once and compares what was printed, what the script received
// and which files appeared.
void TestSlavesTab::launch()
{
    QFETCH(QString, hostAddress);
    QFETCH(int, delay);
    QFETCH(int, minutes);
    QFETCH(int, slaves);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, commandLine);
    QFETCH(QByteArrayList, arguments);
    QFETCH(QByteArray, status);

    ExperimentTree tree;
    tree.writeRecordingScript(exitCode);
    SlavesTab page(nullptr);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));

    auto *host = input_of_row<QLineEdit>(page, "Host Address");
    // The field starts out holding the machine's host name, so it is emptied before typing.
    host->clear();
    type_text(host, hostAddress);
    QCOMPARE(host->text(), hostAddress);
    input_of_row<QSpinBox>(page, "Delay")->setValue(delay);
    input_of_row<QSpinBox>(page, "Time for a slave (min)")->setValue(minutes);
    input_of_row<QSpinBox>(page, "Slaves by computer")->setValue(slaves);
    // Taken after the script is written and before the press, so that any difference comes from
    // the launch alone.
    const QStringList entriesBefore = tree.entries();

    StdoutCapture output;
    QTest::mouseClick(page.findChild<QPushButton *>(), Qt::LeftButton);
    // The output is read straight after the click, without waiting, so the launch must have ended
    // by the time the click returns. The expected text is an empty line, the command and the
    // status.
    QCOMPARE(output.finish(), "\n" + commandLine + "\n" + status + "\n");
    QCOMPARE(tree.receivedArguments(), arguments);
    // The recorded arguments are the one file a launch may add; anything the shell created by
    // mistake would break the equality.
    QCOMPARE(tree.entries(), entriesBefore + QStringList { "src/received-arguments" });
}

void TestSlavesTab::launchKnowsTheLauncherDirectory_data()
{
    QTest::addColumn<QString>("workDirectory");
    QTest::addColumn<QByteArray>("inherited");
    // An empty inherited value means that the test leaves the variable as it finds it.
    QTest::newRow("the tree's own") << QStringLiteral("work") << QByteArray();
    QTest::newRow("a name that the shell would split or run")
        << QStringLiteral("odd/it's $(touch x) `y`/work") << QByteArray();
    QTest::newRow("a value from outside is replaced") << QStringLiteral("work") << QByteArray("/somewhere/else");
}

// Checks that the script finds the directory the launch started from in GA_LAUNCHER_DIRECTORY,
// whatever that directory is called and whatever value the variable had before.
void TestSlavesTab::launchKnowsTheLauncherDirectory()
{
    QFETCH(QString, workDirectory);
    QFETCH(QByteArray, inherited);
    ExperimentTree tree;
    tree.writeRecordingScript(0, true);
    const QString work = tree.path("") + u'/' + workDirectory;
    // For the plain row the directory's ../src is already there. For the odd name it would be
    // missing, so a link to the tree's src is put beside the innermost work directory.
    QVERIFY(QDir().mkpath(work));
    // Its ../src is the tree's.
    if (!QFileInfo::exists(work + QStringLiteral("/../src")))
        QVERIFY(QFile::link(tree.path("src"), work + QStringLiteral("/../src")));
    // Must come before the press, because the command's cd ../src starts from the current
    // directory.
    QVERIFY(QDir::setCurrent(work));
    const QByteArray before = qgetenv("GA_LAUNCHER_DIRECTORY");
    if (!inherited.isEmpty())
        qputenv("GA_LAUNCHER_DIRECTORY", inherited);
    SlavesTab page(nullptr);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    input_of_row<QLineEdit>(page, "Host Address")->setText("h");

    StdoutCapture output;
    QTest::mouseClick(page.findChild<QPushButton *>(), Qt::LeftButton);
    // The printed command line and the three lines stay as they are: the variable goes in the environment.
    QCOMPARE(output.finish(), QByteArray("\ncd ../src && ./launch_universal.sh h 0 0 1\n0\n"));
    QCOMPARE(tree.receivedArguments(), QByteArrayList({ "h", "0", "0", "1" }));
    // Both sides are compared as file name bytes. canonicalPath resolves symbolic links, so the
    // script must have received the real path of the work directory, not that of src.
    QCOMPARE(read_file(tree.path("src/received-directory")), QFile::encodeName(QDir(work).canonicalPath()));
    // A file x here would mean that a shell had run the $(touch x) in the directory's name.
    QVERIFY(!QFileInfo::exists(work + QStringLiteral("/x")));
    // A null value means the variable was unset, which differs from set but empty, so the two
    // cases are restored differently.
    if (before.isNull())
        qunsetenv("GA_LAUNCHER_DIRECTORY");
    else
        qputenv("GA_LAUNCHER_DIRECTORY", before);
}

// Presses Start twice within one capture. Changing the delay to 9 in between shows that the inputs
// are read anew at each press.
void TestSlavesTab::everyPressLaunchesAgain()
{
    ExperimentTree tree;
    tree.writeRecordingScript(0);
    SlavesTab page(nullptr);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    input_of_row<QLineEdit>(page, "Host Address")->setText("h");
    auto *start = page.findChild<QPushButton *>();

    StdoutCapture output;
    QTest::mouseClick(start, Qt::LeftButton);
    input_of_row<QSpinBox>(page, "Delay")->setValue(9);
    QTest::mouseClick(start, Qt::LeftButton);
    QCOMPARE(output.finish(),
             QByteArray("\ncd ../src && ./launch_universal.sh h 0 0 1\n0\n"
                        "\ncd ../src && ./launch_universal.sh h 9 0 1\n0\n"));
    QVERIFY(start->isEnabled());
    QCOMPARE(input_of_row<QLineEdit>(page, "Host Address")->text(), QStringLiteral("h"));
}

// Queues input from a second thread while the GUI thread is held up by the launch, then checks
// that none of it took effect and that the page works again.
void TestSlavesTab::inputDuringALaunchIsDropped()
{
    ExperimentTree tree;
    // Counts its runs, says that it runs, and takes a while.
    tree.write("src/launch_universal.sh", "#!/bin/sh\necho run >> launches\n: > running\nsleep 1.5\n");
    // The command runs the script by its path, so the file needs the execute permission.
    QVERIFY(QFile::setPermissions(tree.path("src/launch_universal.sh"),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    // Written before the main window is built, so that the slaves page has machines to show as
    // check boxes.
    tree.write("work/machines.txt", "Room: pc01; pc02\n");
    QWidget window;
    build_main_window(&window);
    window.findChild<QTabWidget *>()->setCurrentIndex(1);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *start = window.findChild<QPushButton *>();
    QCheckBox *machine = window.findChildren<QCheckBox *>().last();
    // The positions are worked out before the thread starts, so the thread doesn't have to ask the
    // widgets for their geometry.
    const QPointF startCentre = QRectF(start->rect()).center();
    const QPointF machineCentre = QRectF(machine->rect()).center();
    const QString running = tree.path("src/running");
    // The devices that the events name are made here, on the GUI thread.
    const QPointingDevice *mouse = QPointingDevice::primaryPointingDevice();
    const QInputDevice *keyboard = QInputDevice::primaryKeyboard();

    // While the script runs, another thread queues what an impatient user does: two clicks on Start, a
    // Space on it, and a click on a machine.
    std::thread impatientUser([&] {
        // The time limit lets the thread finish, and the join below return, even if the script
        // never creates its running file.
        const QDeadlineTimer deadline(10000);
        while (!QFile::exists(running) && !deadline.hasExpired())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // postEvent may be called from any thread and takes ownership of the event, hence the
        // plain new. The buttons argument is the state after the event: left for the press, none
        // for the release.
        const auto click = [mouse](QObject *target, QPointF centre) {
            for (const QEvent::Type type : { QEvent::MouseButtonPress, QEvent::MouseButtonRelease }) {
                QCoreApplication::postEvent(
                    target,
                    new QMouseEvent(type, centre, centre, Qt::LeftButton,
                                    type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier,
                                    mouse));
            }
        };
        click(start, startCentre);
        click(machine, machineCentre);
        click(start, startCentre);
        for (const QEvent::Type type : { QEvent::KeyPress, QEvent::KeyRelease })
            QCoreApplication::postEvent(
                start,
                new QKeyEvent(type, Qt::Key_Space, Qt::NoModifier, 0, 0, 0, QStringLiteral(" "), false, 1, keyboard));
    });

    StdoutCapture output;
    // Blocks for the length of the launch. The script sleeps 1.5 s after creating its running file
    // and the thread looks every 10 ms, so the events are queued while it still runs.
    QTest::mouseClick(start, Qt::LeftButton);
    // The join makes sure that every event has been posted before the queue is emptied, and that
    // the locals captured by reference outlive the thread.
    impatientUser.join();
    // Whatever the user queued is delivered now; a Start among it would launch again right here.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    const QByteArray printed = output.finish();

    QFile launches(tree.path("src/launches"));
    QVERIFY(launches.open(QIODevice::ReadOnly));
    // The script appends one line per run, so a second launch would leave two.
    QCOMPARE(launches.readAll(), QByteArray("run\n"));
    QVERIFY2(printed.count('\n') == 3, printed.constData()); // one launch: an empty line, the command, the status
    QVERIFY(!machine->isChecked());
    QVERIFY(start->isEnabled());
    QVERIFY(window.isEnabled());
    QCOMPARE(QApplication::focusWidget(), start); // the focus is back where the click left it

    // Afterwards the page takes input as before.
    click_check_box(machine);
    // Shows that the check box does react to a click, so its unchecked state above came from the
    // dropped input.
    QVERIFY(machine->isChecked());
}

// Supplies a main() that creates the QApplication the widgets need and runs the slots. The moc
// output is included below because the Q_OBJECT class is defined in a source file, not a header.
QTEST_MAIN(TestSlavesTab)
#include "tst_slavestab.moc"
