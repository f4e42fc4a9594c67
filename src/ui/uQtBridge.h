#pragma once
// Connects the program's UI queue to the Qt event loop of the calling thread.

// Binds the UI queue to the calling (GUI) thread, schedules a drain in the Qt event loop
// whenever work is posted, and shows escaped errors in a message box.
void InstallUiQueueOnQt();
