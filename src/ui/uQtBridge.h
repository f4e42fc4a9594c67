#pragma once
// Where the core meets Qt: the UI queue on the Qt event loop, and text conversions
// (the core speaks UTF-8 std::string, the windows QString).

#include <QString>
#include <string>

inline QString Q(const std::string& text) { return QString::fromStdString(text); }
inline std::string S(const QString& text) { return text.toStdString(); }

// Binds the UI queue to the calling (GUI) thread, schedules a drain in the Qt event loop
// whenever work is posted, and shows escaped errors in a message box.
void InstallUiQueueOnQt();
