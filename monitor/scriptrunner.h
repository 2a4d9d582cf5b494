// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef SCRIPTRUNNER_H
#define SCRIPTRUNNER_H

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

class QProcess;
class QTimer;

// How one run of a script ended: its exit status (-1 when it could not start or was ended by a signal), its
// standard output and its standard error.
struct ScriptResult
{
    QString script;
    QStringList arguments;
    int exitCode = -1;
    QByteArray output;
    QByteArray errors;
};

// Runs the experiment's scripts, one at a time, in the directory that holds them, without blocking the window.
class ScriptRunner : public QObject
{
    Q_OBJECT

public:
    // What becomes of a script still running when the runner goes: a query may be ended, but a stop or a
    // retry is left to finish, since ending it half-way would leave the run half stopped.
    enum class OnDestruction { End, WaitForIt };

    ScriptRunner(QString directory, OnDestruction onDestruction, QObject *parent);
    ~ScriptRunner() override;

    bool isBusy() const;
    // Starts the script; false when one is still running.
    bool run(const QString &script, const QStringList &arguments);

signals:
    // Bytes of its standard output as they come, before they are also in the result.
    void outputRead(const QByteArray &bytes);
    void finished(const ScriptResult &result);

private:
    void finish(int exitCode);

    QString m_directory;
    OnDestruction m_onDestruction;
    QProcess *m_process = nullptr;
    QTimer *m_limit = nullptr;
    ScriptResult m_result;
};

#endif // SCRIPTRUNNER_H
