#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/uServerArguments.h"

namespace {

using TItems = std::vector<std::string>;

TEST(ServerArguments, AutoLeavesGpuLayersOutAndAsksForTheModelsContext) {
  const struct {
    int32_t Value;
    TItems GpuLayers;
    TItems Context;
  } cases[] = {
      {kAutoValue, {}, {"-c", "0"}},
      {-7, {}, {"-c", "0"}},
      {0, {"-ngl", "0"}, {"-c", "0"}},
      {33, {"-ngl", "33"}, {"-c", "33"}},
      {4096, {"-ngl", "4096"}, {"-c", "4096"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GpuLayersArguments(c.Value), c.GpuLayers) << c.Value;
    EXPECT_EQ(ContextSizeArguments(c.Value), c.Context) << c.Value;
  }
}

// The started command and the line the log shows are both made of these items: an option
// and its value are items of their own, and Auto GPU layers add none.
TEST(ServerArguments, ItemsOfTheCommandLine) {
  EXPECT_EQ(GpuLayersArguments(kAutoValue), TItems{});
  EXPECT_EQ(GpuLayersArguments(12), (TItems{"-ngl", "12"}));
  EXPECT_EQ(ContextSizeArguments(kAutoValue), (TItems{"-c", "0"}));
}

}  // namespace
