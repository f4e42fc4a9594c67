#include "ui/uControls.h"

#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>

int Px(int value144) { return qRound(value144 * 96.0 / 144.0); }

QRect Box(int left, int top, int width, int height) {
  return QRect(Px(left), Px(top), Px(width), Px(height));
}

QPushButton* PlacedButton(QWidget* parent, const char* name, const QString& text,
                          const QRect& box) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  b->setGeometry(box);
  // Enter in a text field must not press some button of the window.
  b->setAutoDefault(false);
  return b;
}

QLabel* PlacedLabel(QWidget* parent, const char* name, const QString& text, int left, int top) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  l->move(Px(left), Px(top));
  l->adjustSize();
  return l;
}

QProgressBar* PlacedBar(QWidget* parent, const char* name, const QRect& box) {
  auto* p = new QProgressBar(parent);
  p->setObjectName(name);
  p->setGeometry(box);
  p->setRange(0, 100);
  p->setValue(0);
  p->setTextVisible(false);
  return p;
}

QLineEdit* PlacedEdit(QWidget* parent, const char* name, const QRect& box) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  e->setGeometry(box);
  return e;
}

const QString& LogTimeFormat() {
  static const QString format = [] {
    const QString pattern = QLocale::system().timeFormat(QLocale::LongFormat);
    QChar separator = ':';
    qsizetype i = 0;
    while (i < pattern.size() && pattern[i] != 'h' && pattern[i] != 'H') ++i;
    while (i < pattern.size() && (pattern[i] == 'h' || pattern[i] == 'H')) ++i;
    if (i < pattern.size() && pattern[i].isPunct() && pattern[i] != '\'') separator = pattern[i];
    return QString("hh%1mm%1ss").arg(separator);
  }();
  return format;
}
