/*
 * Checks the names shown to the user for each engine backend and asset platform, and that the
 * current platform matches the processor the test is compiled for. The backend value 7 is outside
 * the listed enumerators and must fall back to the CPU name.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/uBackend.h"

namespace {

TEST(BackendNames, WhatTheUserReads) {
  const std::pair<TLlamaBackend, std::string> backends[] = {
      {TLlamaBackend::lbCpu, "CPU"},
      {TLlamaBackend::lbCuda, "CUDA"},
      {TLlamaBackend::lbVulkan, "Vulkan"},
      {static_cast<TLlamaBackend>(7), "CPU"},
  };
  for (const auto& [backend, name] : backends) EXPECT_EQ(BackendDisplayName(backend), name);

  const std::pair<TAssetPlatform, std::string> platforms[] = {
      {TAssetPlatform::WindowsX64, "Windows"},
      {TAssetPlatform::LinuxX64, "Linux"},
      {TAssetPlatform::LinuxArm64, "Linux"},
  };
  for (const auto& [platform, name] : platforms) EXPECT_EQ(AssetPlatformName(platform), name);
  // Called with no argument, AssetPlatformName must name the platform that CurrentAssetPlatform
  // returns.
  EXPECT_EQ(AssetPlatformName(), AssetPlatformName(CurrentAssetPlatform()));
}

TEST(BackendNames, ThePlatformIsTheOneBuiltFor) {
#if defined(__x86_64__)
  EXPECT_EQ(CurrentAssetPlatform(), TAssetPlatform::LinuxX64);
#elif defined(__aarch64__)
  EXPECT_EQ(CurrentAssetPlatform(), TAssetPlatform::LinuxArm64);
#else
  GTEST_SKIP() << "no engine builds are published for this processor";
#endif
}

}  // namespace
