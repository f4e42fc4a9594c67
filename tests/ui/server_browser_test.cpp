// Opening the ready server in a browser, and the log folder, as the main window does it:
// when no program can be started for the address, a message gives it to the user.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QtTest>
#include <filesystem>
#include <memory>

#include "UiTestSupport.h"
#include "ui/uMain.h"

namespace fs = std::filesystem;

namespace {

// A loopback port held by a listening socket, as another program holding it would.
class THeldPort {
 public:
  THeldPort() {
    FFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(FFd, 1) != 0)
      qFatal("no listening socket");
    socklen_t len = sizeof addr;
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&addr), &len);
    FPort = ntohs(addr.sin_port);
  }
  ~THeldPort() { ::close(FFd); }
  THeldPort(const THeldPort&) = delete;
  THeldPort& operator=(const THeldPort&) = delete;
  int Port() const { return FPort; }

 private:
  int FFd = -1;
  int FPort = 0;
};

}  // namespace

class ServerBrowserTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TTempDir> FDir;
  std::unique_ptr<TDialogRecorder> FDialogs;

  std::string Program() const { return FDir->Path(); }
  // A window with one model and the fake engine installed, configured for a port that
  // another socket holds: the start offers the next free one.
  std::unique_ptr<TfrmMain> ReadyWindow(const THeldPort& held) {
    WriteFile(Program() + "models/a.gguf", "gguf");
    fs::create_directories(Program() + "bin/cpu");
    fs::copy_file(TOVIMERE_FAKE_LLAMA_SERVER, Program() + "bin/cpu/llama-server",
                  fs::copy_options::overwrite_existing);
    WriteFile(Program() + "config.ini", "[Params]\nPort=" + std::to_string(held.Port()) + "\n");
    return std::make_unique<TfrmMain>(Program(), BareMachine(*FDir));
  }
  static QString Status(TfrmMain& w) { return Find<QLabel>(&w, "lblStatus")->text(); }

 private slots:
  void initTestCase() { InstallUiQueueOnQt(); }

  void init() {
    FDir = std::make_unique<TTempDir>();
    FDialogs = std::make_unique<TDialogRecorder>();
  }
  void cleanup() {
    QTRY_COMPARE_WITH_TIMEOUT(ActiveWorkers(), 0, 20000);
    RunPendingUi();
    FDialogs.reset();
    FDir.reset();
  }

  void browserThatDoesNotStartGivesTheAddress() {
    const THeldPort held;
    auto w = ReadyWindow(held);
    FDialogs->Answers.push_back(true);  // yes, the next free port
    Find<QPushButton>(w.get(), "btnStart")->click();
    const int port = Find<QSpinBox>(w.get(), "sePort")->value();
    const QString address = QString("http://127.0.0.1:%1/").arg(port);
    QTRY_COMPARE_WITH_TIMEOUT(Status(*w), "Pronto: " + address, 20000);
    auto* browser = Find<QPushButton>(w.get(), "btnOpenBrowser");
    QVERIFY(browser->isEnabled());

    // A browser that starts: nothing to say.
    browser->click();
    QCOMPARE(FDialogs->Urls, QStringList{address});
    QVERIFY(FDialogs->Messages.isEmpty());

    // None could be started: the address is given to copy by hand.
    FDialogs->UrlsOpen = false;
    browser->click();
    QCOMPARE(FDialogs->Urls, (QStringList{address, address}));
    QCOMPARE(
        FDialogs->Messages,
        QStringList{"Impossibile aprire il browser. Apri a mano questo indirizzo:\n" + address});
    QVERIFY(FDialogs->Errors.isEmpty());
    Find<QPushButton>(w.get(), "btnStop")->click();
    QCOMPARE(Status(*w), QString("Arrestato"));
  }

  void logFolderThatDoesNotOpenIsNamed() {
    const THeldPort held;
    auto w = ReadyWindow(held);
    FDialogs->UrlsOpen = false;
    Find<QPushButton>(w.get(), "btnOpenLogFolder")->click();
    const QString folder = QString::fromStdString(Program() + "logs");
    QCOMPARE(FDialogs->Urls, QStringList{QUrl::fromLocalFile(folder).toString()});
    QCOMPARE(FDialogs->Messages, QStringList{"Impossibile aprire la cartella dei log:\n" + folder});
    QVERIFY(fs::is_directory(Program() + "logs"));
  }
};

QTEST_MAIN(ServerBrowserTest)
#include "server_browser_test.moc"
