// The new backends in config.ini: stored by name, read in any letter case, each with its
// engine folder; the older names keep their meaning.

#include <gtest/gtest.h>

#include <string>

#include "core/uAppConfig.h"
#include "support/TestSupport.h"

namespace {

TEST(BackendSettings, EveryBackendIsStoredByNameAndFindsItsFolder) {
  struct TCase {
    std::string Written;
    TLlamaBackend Backend;
    std::string Saved, Folder;
  };
  const TCase cases[] = {
      {"ROCm", TLlamaBackend::lbRocm, "rocm", "bin/rocm"},
      {"openvino", TLlamaBackend::lbOpenVino, "openvino", "bin/openvino"},
      {"Vulkan", TLlamaBackend::lbVulkan, "vulkan", "bin/vulkan"},
      {"cuda", TLlamaBackend::lbCuda, "cuda", "bin/cuda"},
      {"sycl", TLlamaBackend::lbCpu, "cpu", "bin/cpu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Written);
    TTempDir dir;
    WriteFile(dir / "config.ini", "[Backend]\nSelected=" + c.Written + "\n");
    TAppConfig config(dir.Path());
    config.Load();
    EXPECT_EQ(config.Backend, c.Backend);
    EXPECT_EQ(config.BackendFolder(), dir / c.Folder);
    config.Save();
    EXPECT_NE(ReadFile(dir / "config.ini").find("Selected=" + c.Saved + "\n"), std::string::npos);
  }
}

}  // namespace
