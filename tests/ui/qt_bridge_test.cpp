// The UI queue on the Qt event loop: a long queue is run in turns, so timers (and with
// them input and painting) get their turn in between, and the entries keep their order.

#include <QTimer>
#include <QtTest>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/uUiQueue.h"
#include "ui/uQtBridge.h"

class QtBridgeTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { InstallUiQueueOnQt(); }

  void longQueueLetsTimersIn() {
    constexpr int kEntries = 50;
    // Work, not waiting: each entry keeps the UI thread busy for at least this long, so
    // the entries together take far more than one turn.
    constexpr auto kBusy = std::chrono::milliseconds(2);
    std::vector<int> order;
    int ranWhenTimerFired = -1;
    std::thread([&] {
      for (int i = 0; i < kEntries; ++i)
        AppendToUi([&, i] {
          if (i == 0)
            QTimer::singleShot(0, [&] { ranWhenTimerFired = static_cast<int>(order.size()); });
          const auto until = std::chrono::steady_clock::now() + kBusy;
          while (std::chrono::steady_clock::now() < until) {
          }
          order.push_back(i);
        });
    }).join();
    QTRY_COMPARE_WITH_TIMEOUT(static_cast<int>(order.size()), kEntries, 60000);
    // The timer started by the first entry ran before the queue was done.
    QVERIFY(ranWhenTimerFired >= 1);
    QVERIFY2(ranWhenTimerFired < kEntries, qPrintable(QString::number(ranWhenTimerFired)));
    for (int i = 0; i < kEntries; ++i) QCOMPARE(order[static_cast<std::size_t>(i)], i);
    QCOMPARE(PendingUiCount(), std::size_t{0});
  }
};

QTEST_MAIN(QtBridgeTest)
#include "qt_bridge_test.moc"
