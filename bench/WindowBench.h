#pragma once
// The main window as a user runs it, offscreen, with the fake llama-server installed in a
// temporary program folder; shared by the benchmarks of the server window.

#include <QApplication>
#include <QByteArray>
#include <filesystem>
#include <string>

#include "support/TestSupport.h"
#include "ui/UiTestSupport.h"
#include "ui/uMain.h"

// Offscreen unless the caller chose a platform.
inline void UseOffscreenPlatform() {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
}

// The fake engine and one model in `dir`, and a config.ini with `params` under [Params].
inline void PrepareProgramFolder(const TTempDir& dir, const std::string& params) {
  WriteFile(dir / "models/a.gguf", "GGUF");  // the signature: a model the list starts
  std::filesystem::create_directories(dir / "bin/cpu");
  std::filesystem::copy_file(TOVIMERE_FAKE_LLAMA_SERVER, dir / "bin/cpu/llama-server",
                             std::filesystem::copy_options::overwrite_existing);
  WriteFile(dir / "config.ini", "[Params]\n" + params);
}
