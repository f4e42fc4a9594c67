// The program as the desktop meets it: its command line, one instance per settings
// folder, and the models group telling where the files go.

#include <QGroupBox>
#include <QLabel>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>
#include <csignal>
#include <filesystem>
#include <memory>

#include "UiTestSupport.h"
#include "ui/uMain.h"
#include "ui/uSingleInstance.h"

namespace fs = std::filesystem;

class DesktopTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TTempDir> FDir;
  QByteArray FOldTmpDir;
  bool FHadTmpDir = false;

  // The program copied into a folder of its own, which it then uses in portable mode.
  QString CopyProgram(const std::string& folder) {
    fs::create_directories(folder);
    const fs::path target = fs::path(folder) / "tovimere";
    fs::copy_file(TOVIMERE_EXECUTABLE, target, fs::copy_options::overwrite_existing);
    return QString::fromStdString(target.string());
  }

  // Children get the test's private temporary folder, where their lock and socket live.
  QProcessEnvironment ChildEnvironment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", QString::fromStdString(*FDir / "tmp"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    return env;
  }

  // Waits until the child's standard error holds `text` (false when it ends first).
  static bool WaitForError(QProcess& process, QByteArray& seen, const QByteArray& text) {
    process.setReadChannel(QProcess::StandardError);
    seen += process.readAllStandardError();
    while (!seen.contains(text)) {
      if (!process.waitForReadyRead(60000)) return false;
      seen += process.readAllStandardError();
    }
    return true;
  }

  static void Kill(QProcess& process) {
    process.kill();
    process.waitForFinished(30000);
  }

 private slots:
  void initTestCase() {
    FHadTmpDir = qEnvironmentVariableIsSet("TMPDIR");
    FOldTmpDir = qgetenv("TMPDIR");
  }
  void init() {
    FDir = std::make_unique<TTempDir>();
    fs::create_directories(*FDir / "tmp");
    // The single-instance objects below put their lock and socket here.
    qputenv("TMPDIR", QByteArray::fromStdString(*FDir / "tmp"));
  }
  void cleanup() {
    // The next test's folder is made under the real temporary folder again.
    if (FHadTmpDir)
      qputenv("TMPDIR", FOldTmpDir);
    else
      qunsetenv("TMPDIR");
    FDir.reset();
  }

  void commandLineExitCodes_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("stdoutHas");
    QTest::addColumn<QString>("stderrHas");
    QTest::newRow("help") << QStringList{"--help"} << 0 << "Uso:"
                          << "";
    QTest::newRow("short help") << QStringList{"-h"} << 0 << "--version"
                                << "";
    QTest::newRow("version") << QStringList{"--version"} << 0 << "libarchive "
                             << "";
    QTest::newRow("unknown option") << QStringList{"--colori"} << 2 << ""
                                    << "opzione sconosciuta \"--colori\"";
    QTest::newRow("unknown short option") << QStringList{"-x"} << 2 << ""
                                          << "\"-x\"";
    QTest::newRow("stray argument") << QStringList{"modello.gguf"} << 2 << ""
                                    << "argomento inatteso";
    QTest::newRow("Qt option without value") << QStringList{"-platform"} << 2 << ""
                                             << "manca il valore";
  }
  // No display at all: none of these may need one.
  void commandLineExitCodes() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, stdoutHas);
    QFETCH(QString, stderrHas);
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
    process.setProcessEnvironment(env);
    process.start(TOVIMERE_EXECUTABLE, arguments);
    QVERIFY(process.waitForFinished(60000));
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    QVERIFY2(out.contains(stdoutHas), qPrintable(out));
    QVERIFY2(err.contains(stderrHas), qPrintable(err));
    if (exitCode == 0) QVERIFY2(err.isEmpty(), qPrintable(err));
  }

  // Two instances in one process: the second gives way and the first is asked to show.
  void secondClaimAsksTheFirst() {
    const QString settings = QString::fromStdString(FDir->Path());
    TSingleInstance first(settings);
    TSingleInstance second(settings);
    TSingleInstance elsewhere(settings + "other/");
    QSignalSpy raised(&first, &TSingleInstance::activationRequested);
    QVERIFY(first.Claim());
    QVERIFY(elsewhere.Claim());  // other settings, other instance
    QVERIFY(!second.Claim());
    QVERIFY(raised.wait(30000));
    QCOMPARE(raised.count(), 1);
  }

  // A stranger's bytes on the socket are not a request.
  void otherMessagesAreIgnored() {
    TSingleInstance first(QString::fromStdString(FDir->Path()));
    QSignalSpy raised(&first, &TSingleInstance::activationRequested);
    QVERIFY(first.Claim());
    QLocalSocket socket;
    socket.connectToServer(first.ServerName());
    QVERIFY(socket.waitForConnected(30000));
    socket.write("show me everything\n");
    QVERIFY(socket.waitForBytesWritten(30000));
    // The instance hangs up on it, without raising.
    QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QLocalSocket::UnconnectedState, 30000);
    QCOMPARE(raised.count(), 0);
  }

  // Real processes: a second start exits 0 and raises the first; after the first is
  // killed (lock and socket left behind), the next start runs and is itself found.
  void secondStartRaisesTheRunningOne() {
    const QString program = CopyProgram(*FDir / "prog");
    QProcess first;
    first.setProcessEnvironment(ChildEnvironment());
    first.start(program, {});
    QByteArray firstErr;
    QVERIFY2(WaitForError(first, firstErr, "modalità portatile"), firstErr.constData());

    QProcess second;
    second.setProcessEnvironment(ChildEnvironment());
    second.start(program, {});
    QVERIFY(second.waitForFinished(60000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QVERIFY(second.readAllStandardError().contains("già in esecuzione"));
    QVERIFY2(WaitForError(first, firstErr, "in primo piano"), firstErr.constData());

    // A crash: nothing is cleaned up.
    first.kill();
    QVERIFY(first.waitForFinished(30000));
    QVERIFY(fs::exists(
        *FDir /
        ("tmp/" +
         TSingleInstance(QString::fromStdString(*FDir / "prog/")).ServerName().toStdString() +
         ".lock")));

    QProcess third;
    third.setProcessEnvironment(ChildEnvironment());
    third.start(program, {});
    QByteArray thirdErr;
    QVERIFY2(WaitForError(third, thirdErr, "modalità portatile"), thirdErr.constData());
    QProcess fourth;
    fourth.setProcessEnvironment(ChildEnvironment());
    fourth.start(program, {});
    QVERIFY(fourth.waitForFinished(60000));
    QCOMPARE(fourth.exitCode(), 0);
    QVERIFY2(WaitForError(third, thirdErr, "in primo piano"), thirdErr.constData());
    Kill(third);
  }

  // Per-user folders show in the models group; portable mode keeps its plain title.
  void modelsGroupTellsTheFolderChoice() {
    TDialogRecorder dialogs;
    const TDataFolders user{false, *FDir / "config/tovimere/", *FDir / "data/tovimere/"};
    {
      TfrmMain w(user, BareMachine(*FDir));
      QCOMPARE(Find<QGroupBox>(&w, "pnlModel")->title(),
               QString(" Modello (cartelle dell'utente) "));
      QCOMPARE(Find<QLabel>(&w, "lblModelsFolder")->text(),
               QString::fromStdString("Cartella: " + *FDir / "data/tovimere/models"));
    }
    QVERIFY(fs::exists(*FDir / "config/tovimere/config.ini"));
    TfrmMain portable(FDir->Path(), BareMachine(*FDir));
    QCOMPARE(Find<QGroupBox>(&portable, "pnlModel")->title(), QString(" Modello "));
    QVERIFY(dialogs.Messages.isEmpty());
  }
};

QTEST_MAIN(DesktopTest)
#include "desktop_test.moc"
