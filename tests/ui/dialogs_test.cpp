// The real message boxes (no test hooks): each kind shows its own icon and the program's
// caption.

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QtTest>
#include <functional>

#include "ui/uDialogs.h"

class DialogsTest : public QObject {
  Q_OBJECT

 private:
  struct TSeen {
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    QString Caption;
    QString Text;
  };

  // Runs `show`, which opens a modal box; the box is read and answered from inside its loop.
  static TSeen Seen(const std::function<void()>& show) {
    TSeen seen;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      poll.stop();
      seen = {box->icon(), box->windowTitle(), box->text()};
      box->done(QMessageBox::No);
    });
    poll.start();
    show();
    return seen;
  }

 private slots:
  void init() { SetDialogHooks({}); }

  void eachKindShowsItsIcon_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("icon");
    QTest::newRow("information") << 0 << int(QMessageBox::Information);
    QTest::newRow("error") << 1 << int(QMessageBox::Critical);
    QTest::newRow("question") << 2 << int(QMessageBox::Question);
  }
  void eachKindShowsItsIcon() {
    QFETCH(int, kind);
    QFETCH(int, icon);
    const TSeen seen = Seen([kind] {
      if (kind == 0) ShowMessage(nullptr, "testo");
      if (kind == 1) ShowError(nullptr, "testo");
      if (kind == 2) QVERIFY(!AskYesNo(nullptr, "testo"));
    });
    QCOMPARE(int(seen.Icon), icon);
    QCOMPARE(seen.Caption, QString("Tovimere"));
    QCOMPARE(seen.Text, QString("testo"));
  }

  // A test that replaces only the information box still receives the errors.
  void errorsFallBackToTheMessageReplacement() {
    QStringList shown;
    TDialogHooks hooks;
    hooks.Message = [&shown](const QString& text) { shown << text; };
    SetDialogHooks(hooks);
    ShowError(nullptr, "guasto");
    QCOMPARE(shown, QStringList{"guasto"});
    SetDialogHooks({});
  }
};

QTEST_MAIN(DialogsTest)
#include "dialogs_test.moc"
