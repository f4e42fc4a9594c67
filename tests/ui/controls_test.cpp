// The label that shortens a long name: what it shows, its tooltip, and the width it asks.

#include <QVBoxLayout>
#include <QtTest>

#include "ui/uControls.h"

class ControlsTest : public QObject {
  Q_OBJECT

 private slots:
  void longTextIsShortenedWithTheWholeTextInTheTooltip_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("cut");
    QTest::newRow("short") << "Cartella: /home/anna/modelli" << false;
    QTest::newRow("long path") << "Cartella: /home/anna/" + QString(300, 'x') << true;
    QTest::newRow("empty") << "" << false;
  }
  void longTextIsShortenedWithTheWholeTextInTheTooltip() {
    QFETCH(QString, text);
    QFETCH(bool, cut);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* label = new TElidedLabel(&window, "lblTest", text);
    layout->addWidget(label);
    window.resize(400, 100);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.grab();  // painted once
    QCOMPARE(label->text(), text);
    QCOMPARE(label->IsElided(), cut);
    QCOMPARE(label->toolTip(), cut ? text : QString());
    // Never wider than a short text asks, whatever it holds.
    QVERIFY(label->sizeHint().width() <= 40 * label->fontMetrics().averageCharWidth());
    QVERIFY(window.minimumSizeHint().width() < 400);

    // Room enough later: the whole text, and the tooltip goes.
    window.resize(4000, 100);
    QTRY_COMPARE_WITH_TIMEOUT(label->width(), 4000 - 2 * layout->contentsMargins().left(), 10000);
    window.grab();
    QVERIFY(!label->IsElided());
    QCOMPARE(label->toolTip(), QString());
  }

  // A tooltip the program gives the label is its own business: never replaced.
  void givenTooltipIsKept() {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* label = new TElidedLabel(&window, "lblTest", QString(300, 'y'));
    label->setToolTip("Spiegazione");
    layout->addWidget(label);
    window.resize(300, 100);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.grab();
    QVERIFY(label->IsElided());
    QCOMPARE(label->toolTip(), QString("Spiegazione"));
  }
};

QTEST_MAIN(ControlsTest)
#include "controls_test.moc"
