/*
 * Tests the llama-server version check in two parts. ParseVersionOutput is checked on raw text
 * alone, and it accepts only a line that is exactly "version: <build> (<hex hash>)".
 * CheckEngineVersion is checked against shell scripts written into a temporary directory. These
 * scripts answer properly, exit with a code, die by a signal, print nothing usable, hang or are
 * missing, and each failure must surface as one exact message.
 */
#include "remote/uEngineVersion.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "support/TestSupport.h"

namespace {

// Each row holds the text, whether a version is expected, and the build and hash. For found rows,
// Line must equal the line rebuilt from build and hash, so CRLF endings and the surrounding lines
// are never part of it. A trailing word, a negative or over-int64 build, an empty or non-hex hash,
// a missing part, or any text before "version:" rejects the line.
TEST(EngineVersion, TheVersionLineIsFoundAmongWhatLlamaCppPrints) {
  struct TCase {
    const char* Output;
    bool Found;
    int64_t Build;
    const char* Hash;
  };
  const TCase cases[] = {
      {"version: 4748 (c392e5094)\n", true, 4748, "c392e5094"},
      {"version: 4748 (c392e5094)", true, 4748, "c392e5094"},
      {"version: 7319 (1A2b3C4)\r\nbuilt with cc (Ubuntu 13.3.0) for x86_64-linux-gnu\r\n", true,
       7319, "1A2b3C4"},
      {"load_backend: loaded Vulkan backend from libggml-vulkan.so\n"
       "ggml_vulkan: Found 1 Vulkan devices:\nversion: 7319 (1a2b3c4)\nbuilt with cc\n",
       true, 7319, "1a2b3c4"},
      {"", false, 0, ""},
      {"error: unknown argument: --version\n", false, 0, ""},
      {"version: (c392e5094)\n", false, 0, ""},
      {"version: 4748\n", false, 0, ""},
      {"version: 4748 ()\n", false, 0, ""},
      {"version: 4748 (c392e5094) extra\n", false, 0, ""},
      {"version: 4748 (not-hex)\n", false, 0, ""},
      {"version: -4748 (c392e5094)\n", false, 0, ""},
      {"my version: 4748 (c392e5094)\n", false, 0, ""},
      {"version: 99999999999999999999 (c392e5094)\n", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Output);
    const auto version = ParseVersionOutput(c.Output);
    ASSERT_EQ(version.has_value(), c.Found);
    // ASSERT on has_value stops the row before dereferencing, so rows that expect no version never
    // reach the field checks.
    if (!version) continue;
    EXPECT_EQ(version->Build, c.Build);
    EXPECT_EQ(version->Hash, c.Hash);
    EXPECT_EQ(version->Line, "version: " + std::to_string(c.Build) + " (" + c.Hash + ")");
  }
}

// A stand-in llama-server: a script that behaves as `body` says.
std::string FakeEngine(const TTempDir& dir, const std::string& body) {
  // TTempDir's operator/ gives a fixed name inside the test's own directory, so each case gets a
  // fresh, separate script.
  const std::string path = dir / "llama-server";
  // The shebang makes /bin/sh run the body. The 0755 mode set next makes the file executable, so
  // the check can start it directly.
  WriteFile(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(EngineVersion, TheEngineMustAnswerInTimeWithExitCodeZeroAndAVersion) {
  struct TCase {
    const char* Name;
    std::string Script;
    std::string Error;  // empty: the check passes
  };
  // The good build exits 3 unless its first argument is --version, and exits 4 unless it was
  // started in its own directory. It prints a backend line and then the version, both on stderr,
  // so the check must read stderr and skip earlier lines.
  const TCase cases[] = {
      {"a good build",
       "[ \"$1\" = --version ] || exit 3\n[ \"$(pwd)\" = \"$(dirname \"$0\")\" ] || exit 4\n"
       "echo 'ggml_vulkan: Found 1 Vulkan devices:' >&2\necho 'version: 7319 (1a2b3c4)' >&2",
       ""},
      {"exits non-zero", "echo 'version: 7319 (1a2b3c4)'\nexit 127",
       "llama-server --version è terminato con codice 127."},
      {"killed by a signal", "kill -SEGV $$", "llama-server --version è terminato dal segnale 11."},
      {"prints no version", "echo 'usage: llama-server [options]'",
       "llama-server --version non ha indicato una versione riconoscibile."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTempDir dir;
    const std::string exe = FakeEngine(dir, c.Script);
    if (c.Error.empty()) {
      const TEngineVersion version = CheckEngineVersion(exe);
      EXPECT_EQ(version.Build, 7319);
      EXPECT_EQ(version.Line, "version: 7319 (1a2b3c4)");
    } else {
      EXPECT_EQ(ErrorOf([&] { CheckEngineVersion(exe); }), c.Error);
    }
  }
}

// Both scripts replace the shell with a long sleep. The second one prints a valid version before
// hanging, so the timeout must win even after a version was seen.
TEST(EngineVersion, AHangingEngineIsStoppedAtTheLimit) {
  // exec: the shell becomes the sleeper, so killing it leaves nothing behind. One keeps
  // its output open, the other closes it first and then hangs.
  const char* scripts[] = {"echo starting\nexec sleep 600",
                           "echo 'version: 7319 (1a2b3c4)'\nexec sleep 600 >/dev/null 2>&1"};
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    TTempDir dir;
    const std::string exe = FakeEngine(dir, script);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ErrorOf([&] { CheckEngineVersion(exe, std::chrono::milliseconds(300)); }),
              "llama-server --version non ha risposto entro 300 ms.");
    // The elapsed-time check proves the call waited out the full 300 ms rather than failing early.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  }
}

// The first call names a path with nothing there. The second names a file that exists with mode
// 0644, which cannot be executed, and only the message prefix is compared, through rfind at
// position 0.
TEST(EngineVersion, AMissingOrUnrunnableEngineSaysSo) {
  TTempDir dir;
  EXPECT_EQ(ErrorOf([&] { CheckEngineVersion(dir / "llama-server"); }),
            "Impossibile avviare " + (dir / "llama-server") + ": No such file or directory");
  WriteFile(dir / "llama-server", "not a program");
  ::chmod((dir / "llama-server").c_str(), 0644);
  EXPECT_EQ(ErrorOf([&] {
              CheckEngineVersion(dir / "llama-server");
            }).rfind("Impossibile avviare " + (dir / "llama-server") + ": ", 0),
            0u);
}

}  // namespace
