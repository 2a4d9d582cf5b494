// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EXPERIMENTTREE_H
#define EXPERIMENTTREE_H

#include <QByteArray>
#include <QByteArrayList>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <unistd.h>

#include <clocale>
#include <cstdio>

// Numbers read and shown with a decimal point, as the launcher reads them after its start-up, whatever locale
// the environment of the test names.
inline void use_decimal_point()
{
    std::setlocale(LC_NUMERIC, "C"); // NOLINT(cert-err33-c,concurrency-mt-unsafe): "C" always exists
    QLocale::setDefault(QLocale::c());
}

// The file's bytes; nothing when it cannot be read.
inline QByteArray read_file(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline void write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// A throw-away experiment laid out as the launcher expects it: the working directory "work" with its
// machines.txt, beside "src" (settings and launch script) and "ale/roms". The process works in "work" for the
// lifetime of the object.
class ExperimentTree
{
public:
    ExperimentTree()
        : m_previousDirectory(QDir::currentPath())
    {
        QVERIFY(m_root.isValid());
        for (const char *directory : { "work", "src", "ale/roms" })
            QVERIFY(QDir(m_root.path()).mkpath(QString::fromLatin1(directory)));
        QVERIFY(QDir::setCurrent(path("work")));
    }
    ~ExperimentTree() { QDir::setCurrent(m_previousDirectory); }
    ExperimentTree(const ExperimentTree &) = delete;
    ExperimentTree &operator=(const ExperimentTree &) = delete;

    QString path(const char *relative) const { return m_root.filePath(QString::fromLatin1(relative)); }

    void write(const char *relative, const QByteArray &bytes) const { write_file(path(relative), bytes); }

    // A launch script that records the arguments it really received, each followed by a NUL, and ends with the
    // given exit code; with recordDirectory, also the GA_LAUNCHER_DIRECTORY of its environment.
    void writeRecordingScript(int exitCode, bool recordDirectory = false) const
    {
        write("src/launch_universal.sh",
              "#!/bin/sh\nprintf '%s\\0' \"$@\" > received-arguments\n"
                  + QByteArray(
                      recordDirectory ? "printf '%s' \"${GA_LAUNCHER_DIRECTORY-<unset>}\" > received-directory\n" : "")
                  + "exit " + QByteArray::number(exitCode) + "\n");
        QVERIFY(QFile::setPermissions(path("src/launch_universal.sh"),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }

    // The bundled launch scripts, each file that bundled.list names, at its path in src/.
    void copyBundledScripts(const QString &launchDirectory) const
    {
        const QByteArrayList bundled = read_file(launchDirectory + QStringLiteral("/bundled.list")).split('\n');
        for (const QByteArray &entry : bundled) {
            if (!entry.startsWith("program ") && !entry.startsWith("module "))
                continue;
            const QString name = QString::fromLatin1(entry.mid(entry.indexOf(' ') + 1));
            const QString copy = path("src/") + name;
            QVERIFY2(QDir().mkpath(QFileInfo(copy).path()), qPrintable(name));
            QVERIFY2(QFile::copy(launchDirectory + u'/' + name, copy), qPrintable(name));
        }
    }

    QByteArrayList receivedArguments() const
    {
        QFile file(path("src/received-arguments"));
        if (!file.open(QIODevice::ReadOnly))
            return { "<the launch script did not run>" };
        QByteArrayList arguments = file.readAll().split('\0');
        arguments.removeLast(); // after the last terminator
        return arguments;
    }

    // Every entry of the tree, so that a test can see that nothing was created.
    QStringList entries() const
    {
        QStringList found;
        const QDir root(m_root.path());
        for (const char *directory : { "work", "src", "ale/roms" }) {
            const auto names = QDir(root.filePath(QString::fromLatin1(directory)))
                                   .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
            for (const QString &name : names)
                found << QString::fromLatin1(directory) + u'/' + name;
        }
        return found;
    }

private:
    QTemporaryDir m_root;
    QString m_previousDirectory;
};

// How a script ran: its exit status (-1 when a signal ended it) and its output, both channels in one.
struct ScriptRun
{
    int exitCode = -1;
    QByteArray output;
};

// Checks that a script (any result with exitCode and output) ended with 0; else the failure shows what it said.
#define VERIFY_ENDED_WITH_0(ran) QVERIFY2((ran).exitCode == 0, (ran).output.constData())

// Runs one of the tree's scripts in its src/, as a user does there.
inline ScriptRun run_in_src(const ExperimentTree &tree, const char *name, const QStringList &arguments)
{
    QProcess process;
    process.setWorkingDirectory(tree.path("src"));
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(tree.path("src/") + QString::fromLatin1(name), arguments);
    process.waitForFinished(300000);
    return { process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAll() };
}

// Collects what the program writes on standard output (file descriptor 1, so the shell's output too).
class StdoutCapture
{
public:
    StdoutCapture()
    {
        QVERIFY(m_file.open());
        std::fflush(stdout);
        m_savedStdout = dup(STDOUT_FILENO);
        QVERIFY(m_savedStdout >= 0);
        QVERIFY(dup2(m_file.handle(), STDOUT_FILENO) >= 0);
    }
    ~StdoutCapture() { restore(); }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    QByteArray finish()
    {
        restore();
        m_file.seek(0);
        return m_file.readAll();
    }

private:
    void restore()
    {
        if (m_savedStdout < 0)
            return;
        std::fflush(stdout);
        dup2(m_savedStdout, STDOUT_FILENO);
        close(m_savedStdout);
        m_savedStdout = -1;
    }

    QTemporaryFile m_file;
    int m_savedStdout = -1;
};

#endif // EXPERIMENTTREE_H
