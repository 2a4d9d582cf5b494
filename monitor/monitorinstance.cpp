// SPDX-License-Identifier: GPL-3.0-or-later
#include "monitorinstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// "run RUN_ID\n" from the later monitor, "ok\n" from the first once it has taken the run.
constexpr QByteArrayView requestStart("run ");
// start() compares the whole answer with this, so both ends must keep to the same bytes.
constexpr QByteArrayView acknowledgement("ok\n");
// Far more than a run id takes.
constexpr int longestRequest = 4096;
// Holds for each wait by itself (the lock, the connection, every wait for bytes of the answer), so
// start() can block for longer than this in all.
constexpr int answerTimeoutMilliseconds = 10000;
// The longest path that a local socket's address holds, with its NUL.
constexpr int longestSocketPath = 107;

// Whether the path is a directory (not a link to one) of this user that no one else may enter.
bool is_private_directory(const QByteArray &path, QString *problem)
{
    struct stat status
    {
    };
    // lstat() looks at the path itself, so a link is seen as a link and fails the directory test
    // below.
    if (lstat(path.constData(), &status) != 0) {
        *problem = QStringLiteral("%1: %2").arg(QFile::decodeName(path), qt_error_string(errno));
        return false;
    }
    // 077 covers all rights of group and others: mode 0750 leaves 050 and is refused, mode 0700
    // leaves 0.
    if (!S_ISDIR(status.st_mode) || status.st_uid != getuid() || (status.st_mode & 077) != 0) {
        *problem
            = QStringLiteral("%1 is not a directory of this user's alone (mode 0700)").arg(QFile::decodeName(path));
        return false;
    }
    return true;
}

} // namespace

QString monitor_socket_directory(QString *problem)
{
    QString ignored;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    // The 40 is the length of the socket's name: 8 for "ga-runs-" and 32 of digest. A directory of
    // at most 66 bytes passes, and 66 + 1 for the slash + 40 makes 107. Why a directory was
    // refused is not reported, since the one under /tmp is tried next.
    if (!runtime.isEmpty() && runtime.startsWith('/') && runtime.size() < longestSocketPath - 40
        && is_private_directory(runtime, &ignored))
        return QFile::decodeName(runtime);
    const QByteArray own = "/tmp/ga-runs-" + QByteArray::number(getuid());
    // An existing directory is no failure, as an earlier monitor may have made it. Anyone can make
    // names in /tmp, though, so its owner and mode are still checked below.
    if (mkdir(own.constData(), 0700) != 0 && errno != EEXIST) {
        *problem = QStringLiteral("cannot make %1: %2").arg(QFile::decodeName(own), qt_error_string(errno));
        return {};
    }
    return is_private_directory(own, problem) ? QFile::decodeName(own) : QString();
}

QString monitor_socket_name(const QString &runsDirectory)
{
    const QFileInfo runs(runsDirectory);
    // The canonical path resolves links, so different spellings of one directory lead to one
    // socket. It is empty for a path that does not exist, which would give all missing directories
    // the same name; hence the absolute path there.
    const QString path = runs.exists() ? runs.canonicalFilePath() : runs.absoluteFilePath();
    const QByteArray digest = QCryptographicHash::hash(QFile::encodeName(path), QCryptographicHash::Sha256).toHex();
    // Half of the 64 hex digits keeps the name at 40 characters however long the path is;
    // monitor_socket_directory() counts on that length.
    return QStringLiteral("ga-runs-%1").arg(QString::fromLatin1(digest.left(32)));
}

bool peer_is_this_user(qintptr socketDescriptor)
{
    struct ucred peer
    {
    };
    socklen_t size = sizeof peer;
    // The kernel supplies the peer's user id, so the other process cannot simply claim one. The
    // size is compared before the id is read, so that a partly filled structure does not count.
    return getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0
        && size == sizeof peer && peer.uid == getuid();
}

MonitorInstance::MonitorInstance(QObject *parent)
    : QObject(parent)
{ }

MonitorInstance::Start MonitorInstance::start(const QString &runsDirectory, const QByteArray &runId)
{
    const QString directory = monitor_socket_directory(&m_problem);
    if (directory.isEmpty()) {
        m_problem = QStringLiteral("no private place for the monitor's socket (%1): this monitor runs on its own")
                        .arg(m_problem);
        return Start::Alone;
    }
    const QString path = QDir(directory).filePath(monitor_socket_name(runsDirectory));
    // Whoever holds the lock either reaches the experiment's monitor or becomes it: two that start at once do
    // not both listen.
    QLockFile lock(path + QStringLiteral(".lock"));
    // The lock is released when this function returns. By then a first monitor is already
    // listening, so one that waited here finds it.
    if (!lock.tryLock(answerTimeoutMilliseconds)) {
        m_problem = QStringLiteral("%1.lock stays locked: this monitor runs on its own").arg(path);
        return Start::Alone;
    }

    QLocalSocket socket;
    socket.connectToServer(path);
    if (socket.waitForConnected(answerTimeoutMilliseconds)) {
        // Checked before anything is written, so that no other user's process receives the run id.
        if (!peer_is_this_user(socket.socketDescriptor())) {
            m_problem = QStringLiteral("%1 is held by another user: this monitor runs on its own").arg(path);
            return Start::Alone;
        }
        socket.write(requestStart.toByteArray() + runId + '\n');
        QByteArray answer;
        // The answer may come in pieces. A timeout or a closed connection ends the loop with a
        // short answer, which the comparison below refuses.
        while (answer.size() < acknowledgement.size() && socket.waitForReadyRead(answerTimeoutMilliseconds))
            answer += socket.readAll();
        if (answer == acknowledgement)
            return Start::HandedOver;
        m_problem = QStringLiteral("the experiment's monitor did not take the run: this monitor runs on its own");
        return Start::Alone;
    }
    // No monitor answers there: a socket left by one that ended goes.
    QLocalServer::removeServer(path);
    m_server = new QLocalServer(this);
    // The option has to be set before listen(), which creates the socket with these access rights.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(path)) {
        m_problem = QStringLiteral("cannot listen on %1 (%2): this monitor runs on its own")
                        .arg(path, m_server->errorString());
        // The server's error text had to be read before this.
        delete m_server;
        m_server = nullptr;
        return Start::Alone;
    }
    connect(m_server, &QLocalServer::newConnection, this, &MonitorInstance::accept);
    return Start::First;
}

void MonitorInstance::accept()
{
    // Several connections may be waiting by the time this slot runs, so all of them are taken.
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peer_is_this_user(socket->socketDescriptor())) {
            socket->abort();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readRequest(socket); });
        // Bytes that arrived before the connect above give no signal of their own, so they are
        // looked at now.
        readRequest(socket);
    }
}

void MonitorInstance::readRequest(QLocalSocket *socket)
{
    // Without a whole line the request is left in the buffer for the next readyRead, unless it has
    // already outgrown the limit.
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > longestRequest)
            socket->abort();
        return;
    }
    // A line longer than the limit comes back without its newline and is refused below.
    QByteArray request = socket->readLine(longestRequest);
    if (!request.startsWith(requestStart) || !request.endsWith('\n')) {
        socket->abort();
        return;
    }
    // "run 17\n" becomes "run 17", and leaving out the 4 bytes of the start gives "17". "run \n"
    // gives an empty id: the later monitor named no run.
    request.chop(1);
    socket->write(acknowledgement.toByteArray());
    // The connection closes only after the acknowledgement has been written out.
    socket->disconnectFromServer();
    emit runHandedOver(request.mid(requestStart.size()));
}
