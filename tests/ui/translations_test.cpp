// Qt's own texts and number formats in Italian whatever the desktop's language: the test
// runs once under an Italian and once under an English locale, and TOVIMERE_SYSTEM_LOCALE
// names the one each run must find, so a run never passes in the wrong language.

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>
#include <memory>
#include <utility>

#include "ui/uTranslations.h"

namespace {
QString Plain(const QString& text) { return QString(text).remove('&').section('\t', 0, 0); }
}  // namespace

class TranslationsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    const QString expected = qEnvironmentVariable("TOVIMERE_SYSTEM_LOCALE");
    QVERIFY2(!expected.isEmpty(), "TOVIMERE_SYSTEM_LOCALE names the desktop's locale of this run");
    QCOMPARE(QLocale::system().name(), expected);
    QVERIFY(UseProgramLanguage(*QCoreApplication::instance()));
  }

  // The default locale is the program's; the desktop's stays what it was.
  void numbersAreItalian() {
    QCOMPARE(QLocale().language(), QLocale::Italian);
    QCOMPARE(QLocale::system().name(), qEnvironmentVariable("TOVIMERE_SYSTEM_LOCALE"));
    QCOMPARE(QLocale().toString(1.5), QString("1,5"));
    QCOMPARE(QLocale().toString(1234567.25, 'f', 2), QString("1.234.567,25"));
    bool ok = false;
    QCOMPARE(QLocale().toDouble("0,75", &ok), 0.75);
    QVERIFY(ok);

    QDoubleSpinBox spin;
    spin.setDecimals(2);
    spin.setValue(0.5);
    QCOMPARE(spin.text(), QString("0,50"));
  }

  void standardButtonsSpeakItalian() {
    QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Close);
    QMessageBox message(QMessageBox::Question, "Tovimere", "?",
                        QMessageBox::Ok | QMessageBox::Cancel | QMessageBox::Yes);
    const std::pair<QAbstractButton*, QString> cases[] = {
        {box.button(QDialogButtonBox::Cancel), "Annulla"},
        {box.button(QDialogButtonBox::Close), "Chiudi"},
        {message.button(QMessageBox::Cancel), "Annulla"},
        {message.button(QMessageBox::Yes), "Sì"},
    };
    for (const auto& [button, expected] : cases) {
      QVERIFY(button);
      QCOMPARE(Plain(button->text()), expected);
    }
  }

  // The folder picker as "Cambia cartella..." opens it where no desktop dialog is used.
  void folderPickerSpeaksItalian() {
    QFileDialog dialog(nullptr, "Cartella dei modelli", QDir::tempPath());
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    auto* lookIn = dialog.findChild<QLabel*>("lookInLabel");
    QVERIFY(lookIn);
    QCOMPARE(lookIn->text(), QString("Cerca in:"));
    auto* buttons = dialog.findChild<QDialogButtonBox*>("buttonBox");
    QVERIFY(buttons);
    QStringList texts;
    for (const QAbstractButton* button : buttons->buttons()) texts << Plain(button->text());
    texts.sort();
    QCOMPARE(texts, QStringList({"Annulla", "Scegli"}));
  }

  void contextMenuSpeaksItalian() {
    QLineEdit edit;
    edit.setText("testo");
    std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
    QStringList texts;
    for (const QAction* action : menu->actions()) texts << Plain(action->text());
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
