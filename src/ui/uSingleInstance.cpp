#include "ui/uSingleInstance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

#include "platform/uPaths.h"

namespace {

constexpr char kActivate[] = "activate\n";

}  // namespace

TSingleInstance::TSingleInstance(const QString& settingsFolder, QObject* parent) : QObject(parent) {
  // The user id keeps two accounts on the same shared folder apart; the hash keeps the
  // name short (socket paths are limited to ~100 bytes).
  const QByteArray hash =
      QCryptographicHash::hash(QDir::cleanPath(settingsFolder).toUtf8(), QCryptographicHash::Sha256)
          .toHex()
          .left(16);
  FName = QStringLiteral("tovimere-%1-%2")
              .arg(QString::fromStdString(UserIdentity()))
              .arg(QString::fromLatin1(hash));
}

TSingleInstance::~TSingleInstance() = default;

bool TSingleInstance::Claim() {
  FLock = std::make_unique<QLockFile>(QDir(QDir::tempPath()).filePath(FName + ".lock"));
  // Only a holder that is gone makes the lock stale, never its age: an instance may run
  // for weeks.
  FLock->setStaleLockTime(0);
  const QDeadlineTimer deadline(5000);
  // tryLock's own short wait paces the retries.
  while (!FLock->tryLock(100)) {
    if (FLock->error() != QLockFile::LockFailedError) return true;  // no lock possible here
    if (AskRunningInstance()) return false;
    // The holder has not opened its socket yet, or has just ended: try both again.
    if (deadline.hasExpired()) return false;
  }
  // A socket left behind by a crashed instance would make listen() fail.
  QLocalServer::removeServer(FName);
  FServer = new QLocalServer(this);
  FServer->setSocketOptions(QLocalServer::UserAccessOption);
  connect(FServer, &QLocalServer::newConnection, this, &TSingleInstance::AcceptConnections);
  if (!FServer->listen(FName))
    qWarning("Impossibile aprire il canale per le istanze successive: %s",
             qPrintable(FServer->errorString()));
  return true;
}

bool TSingleInstance::AskRunningInstance() const {
  QLocalSocket socket;
  socket.connectToServer(FName);
  if (!socket.waitForConnected(1000)) return false;
  socket.write(kActivate);
  const bool sent = socket.waitForBytesWritten(1000);
  socket.disconnectFromServer();
  return sent;
}

void TSingleInstance::AcceptConnections() {
  while (QLocalSocket* socket = FServer->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      // Only the one known request counts; anything else is dropped with the connection.
      if (!socket->canReadLine() && socket->bytesAvailable() < qint64(sizeof(kActivate))) return;
      const QByteArray line = socket->read(sizeof(kActivate) - 1);
      if (line == kActivate) emit activationRequested();
      socket->disconnectFromServer();
    });
  }
}
