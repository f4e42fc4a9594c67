// Qt's own texts in Italian when the user's locale is Italian (run with LANG=it_IT.UTF-8).

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>
#include <memory>

#include "ui/uTranslations.h"

class TranslationsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QCOMPARE(QLocale::system().language(), QLocale::Italian);
    QVERIFY(InstallQtTranslations(*QCoreApplication::instance(), QLocale::system()));
  }

  void standardButtonsSpeakItalian() {
    QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Close);
    QCOMPARE(box.button(QDialogButtonBox::Cancel)->text().remove('&'), QString("Annulla"));
    QCOMPARE(box.button(QDialogButtonBox::Close)->text().remove('&'), QString("Chiudi"));
  }

  void contextMenuSpeaksItalian() {
    QLineEdit edit;
    edit.setText("testo");
    std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
    QStringList texts;
    for (const QAction* action : menu->actions())
      texts << action->text().remove('&').section('\t', 0, 0);
    QVERIFY2(texts.contains("Copia"), qPrintable(texts.join(", ")));
    QVERIFY2(texts.contains("Incolla"), qPrintable(texts.join(", ")));
    QVERIFY2(!texts.contains("Copy"), qPrintable(texts.join(", ")));
  }

  // A language Qt has no translation for: nothing installed, English stays.
  void missingLanguageIsReported() {
    QVERIFY(!InstallQtTranslations(*QCoreApplication::instance(), QLocale(QLocale::Yoruba)));
  }
};

QTEST_MAIN(TranslationsTest)
#include "translations_test.moc"
