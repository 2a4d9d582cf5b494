// SPDX-License-Identifier: GPL-3.0-or-later
#include "scriptrunner.h"

#include <QDir>
#include <QProcess>
#include <QTimer>

#include <utility>

namespace {

// A query that takes longer than this has hung: every machine it asks is bounded by MACHINE_TIMEOUT.
constexpr int queryLimitMilliseconds = 10 * 60 * 1000;

} // namespace

// Runs a script as a child process and gathers its exit code, output and errors into one result.
// run() resets the result, connects the handlers and starts the process; output is appended and
// passed on as it comes, and finish() collects the rest and emits finished(). m_process is
// non-null from run() to finish(), which is what makes the runner busy.
ScriptRunner::ScriptRunner(QString directory, OnDestruction onDestruction, QObject *parent)
    : QObject(parent)
    , m_directory(std::move(directory))
    , m_onDestruction(onDestruction)
    , m_limit(new QTimer(this))
{
    m_limit->setSingleShot(true);
    connect(m_limit, &QTimer::timeout, this, [this] {
        // The kill comes back through the finished handler as a crash exit, so the result gets -1.
        if (m_process != nullptr && m_onDestruction == OnDestruction::End)
            m_process->kill();
    });
}

ScriptRunner::~ScriptRunner()
{
    if (m_process == nullptr)
        return;
    // Otherwise the waits below could call finish(), which clears m_process while it is still used
    // here.
    m_process->disconnect(this);
    if (m_onDestruction == OnDestruction::WaitForIt)
        m_process->waitForFinished(-1);
    else
        m_process->kill();
    m_process->waitForFinished(-1);
}

bool ScriptRunner::isBusy() const
{
    return m_process != nullptr;
}

bool ScriptRunner::run(const QString &script, const QStringList &arguments)
{
    if (isBusy())
        return false;
    m_result = { script, arguments, -1, {}, {} };
    m_process = new QProcess(this);
    m_process->setWorkingDirectory(m_directory);
    m_process->setStandardInputFile(QProcess::nullDevice());
    connect(m_process, &QProcess::finished, this, [this](int exitCode, QProcess::ExitStatus exitStatus) {
        // The exit code means something after a normal exit alone.
        finish(exitStatus == QProcess::NormalExit ? exitCode : -1);
    });
    connect(m_process, &QProcess::readyReadStandardOutput, this, [this] {
        const QByteArray bytes = m_process->readAllStandardOutput();
        m_result.output += bytes;
        emit outputRead(bytes);
    });
    connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            m_result.errors = m_process->errorString().toUtf8();
            finish(-1);
        }
    });
    // Started first: a script that cannot start has finished before start() returns.
    if (m_onDestruction == OnDestruction::End)
        m_limit->start(queryLimitMilliseconds);
    m_process->start(QDir(m_directory).filePath(script), arguments);
    return true;
}

void ScriptRunner::finish(int exitCode)
{
    m_limit->stop();
    m_result.exitCode = exitCode;
    // Bytes not yet announced by readyRead would otherwise be missing from the result.
    const QByteArray rest = m_process->readAllStandardOutput();
    m_result.output += rest;
    if (!rest.isEmpty())
        emit outputRead(rest);
    m_result.errors += m_process->readAllStandardError();
    m_process->disconnect(this);
    // finish() runs inside a signal of the process, so the process must not be deleted at once.
    m_process->deleteLater();
    m_process = nullptr;
    emit finished(m_result);
}
