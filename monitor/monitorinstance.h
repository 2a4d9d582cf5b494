// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef MONITORINSTANCE_H
#define MONITORINSTANCE_H

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

// One monitor per experiment and user. The first monitor of a runs directory listens on a local socket in a
// directory that only its user can enter; a later one, of the same user, hands it the run to show and ends.
// Both ends check that the other is the same user.
class MonitorInstance : public QObject
{
    Q_OBJECT

public:
    enum class Start {
        // This monitor is the experiment's; later ones hand it their runs.
        First,
        // The experiment's monitor has taken the run.
        HandedOver,
        // Neither could be done (problem() says why): this monitor runs on its own.
        Alone,
    };

    explicit MonitorInstance(QObject *parent = nullptr);

    Start start(const QString &runsDirectory, const QByteArray &runId);
    QString problem() const { return m_problem; }

signals:
    // A later monitor handed over its run (empty: it named none).
    void runHandedOver(const QByteArray &runId);

private:
    void accept();
    void readRequest(QLocalSocket *socket);

    QLocalServer *m_server = nullptr;
    QString m_problem;
};

// The directory of the monitors' sockets: XDG_RUNTIME_DIR when it is this user's alone, else
// /tmp/ga-runs-UID, made for it; empty, with the problem said, when neither is fit.
QString monitor_socket_directory(QString *problem);

// The socket's name in that directory for the runs directory, by its canonical path.
QString monitor_socket_name(const QString &runsDirectory);

// Whether the process at the other end of the connected local socket runs as this user.
bool peer_is_this_user(qintptr socketDescriptor);

#endif // MONITORINSTANCE_H
