#pragma once
// One running instance per settings folder: a later start asks the running one to show
// its window and leaves. A lock file decides who runs (a crashed holder's lock is taken
// over); a local socket carries the request.

#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;
class QLockFile;

class TSingleInstance : public QObject {
  Q_OBJECT

 public:
  // Two starts on the same `settingsFolder` are the same instance.
  explicit TSingleInstance(const QString& settingsFolder, QObject* parent = nullptr);
  ~TSingleInstance() override;

  // True: this is the running instance from now on and answers later starts (also when
  // the lock cannot be made at all: a start is never refused for that). False: another
  // instance runs on these settings and has been asked to come to the front.
  bool Claim();

  // The local socket's name (in the temporary folder), for tests.
  const QString& ServerName() const { return FName; }

 signals:
  // A later start asked this instance to show its window.
  void activationRequested();

 private:
  void AcceptConnections();
  bool AskRunningInstance() const;

  QString FName;
  std::unique_ptr<QLockFile> FLock;
  QLocalServer* FServer = nullptr;
};
