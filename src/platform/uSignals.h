#pragma once
// Process-wide signal dispositions.

// A file-size limit (ulimit -f) then makes a write fail with EFBIG, reported like any
// other write failure, instead of killing the program with SIGXFSZ.
void IgnoreFileSizeSignal();
