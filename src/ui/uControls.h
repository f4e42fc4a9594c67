#pragma once
// Controls placed at fixed positions of a layout drawn for 144 dots per inch, and the
// time stamp of the windows' logs.

#include <QRect>
#include <QString>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QWidget;

// Qt places widgets in device-independent pixels (96 per inch) and scales for the
// screen itself: a length of the 144-dpi layout in those pixels.
int Px(int value144);
QRect Box(int left, int top, int width, int height);

// A button that Enter in a text field never presses.
QPushButton* PlacedButton(QWidget* parent, const char* name, const QString& text, const QRect& box);
// A label sized to its text at (left, top) of the 144-dpi layout.
QLabel* PlacedLabel(QWidget* parent, const char* name, const QString& text, int left, int top);
// A bar from 0 to 100, at 0, without text.
QProgressBar* PlacedBar(QWidget* parent, const char* name, const QRect& box);
QLineEdit* PlacedEdit(QWidget* parent, const char* name, const QRect& box);

// The log's time stamp: hours, minutes and seconds joined by the locale's time separator.
const QString& LogTimeFormat();
