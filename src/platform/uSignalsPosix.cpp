#include <csignal>

#include "platform/uSignals.h"

void IgnoreFileSizeSignal() { std::signal(SIGXFSZ, SIG_IGN); }
