#pragma once
// Building blocks of the windows' layouts: named controls, rows of controls, a label that
// shortens a long text instead of widening its window, the time stamp of the logs and the
// colour of a model's fit.

#include <QColor>
#include <QLabel>
#include <QString>
#include <initializer_list>

#include "discovery/uModelFit.h"

class QBoxLayout;
class QComboBox;
class QGroupBox;
class QHBoxLayout;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QWidget;

// Qt places widgets in device-independent pixels (96 per inch) and scales for the
// screen itself: a length of the windows' 144-dpi drawings in those pixels.
int Px(int value144);
// The height of the window's characters, which its controls take over, in pixels.
void SetCharacterHeight(QWidget* window, int pixels);

// A button that Enter in a text field never presses.
QPushButton* NewButton(QWidget* parent, const char* name, const QString& text);
QLabel* NewLabel(QWidget* parent, const char* name, const QString& text);
// A bar from 0 to 100, at 0, without text.
QProgressBar* NewBar(QWidget* parent, const char* name);
QLineEdit* NewEdit(QWidget* parent, const char* name);
QComboBox* NewCombo(QWidget* parent, const char* name);
// A group box holding a column (a QVBoxLayout, its layout()) of rows and controls.
QGroupBox* NewGroup(QWidget* parent, const char* name, const QString& title);
// The read-only log "memLog", its scroll bar always shown.
QPlainTextEdit* NewLog(QWidget* parent);

// Appends a row of `widgets` to `column`; a null entry is an empty space taking the slack,
// and so is `stretching` (one of the widgets) when given. The other controls keep their
// natural width. More controls join a row through the returned layout's addWidget.
QHBoxLayout* AddRow(QBoxLayout* column, std::initializer_list<QWidget*> widgets,
                    QWidget* stretching = nullptr);

// A one-line label whose text (a path, a model or file name) may be longer than the window
// is wide: it shows what fits with "…" where the text is cut, and the whole text as its
// tooltip while cut. text() stays the whole text. It never asks for more width than a
// short text would.
class TElidedLabel : public QLabel {
 public:
  TElidedLabel(QWidget* parent, const char* name, const QString& text = QString(),
               Qt::TextElideMode mode = Qt::ElideMiddle);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // True while the text is shown cut (after the label was laid out).
  bool IsElided() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QString ShownText() const;
  void UpdateTip();

  Qt::TextElideMode FMode;
  // The text the tooltip was last set for, so a tooltip given from outside is left alone.
  QString FTipFor;
};

// The log's time stamp: hours, minutes and seconds joined by the locale's time separator.
const QString& LogTimeFormat();

// How a model's fit is coloured wherever it is shown: green in VRAM, amber partial, blue
// CPU only, red too big. A style sheet takes it as name() ("#rrggbb").
QColor FitColour(TFitKind kind);
