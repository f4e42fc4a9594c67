/*
 * Checks how split model files are recognised by name, rebuilt from a base and part numbers, and
 * gathered from a flat listing into items. ParseSplitName reads the form base-NNNNN-of-NNNNN.gguf
 * that SplitPartName writes. GroupModelFiles builds on that parse: parts sharing a base and a
 * total become one set, projector files stay apart even in split form, and every other file is a
 * single item.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/uSplitModels.h"

namespace {

// The rows fix the accepted form: five digits per number, not four; a part from 1 up to the total;
// a '-' before the part; a non-empty base, even after a folder; and .gguf in any letter case as
// the very end of the name. A folder prefix stays inside Base, as in Q4_K_M/Big-Q4_K_M.
TEST(SplitModels, SplitNames) {
  struct TCase {
    std::string Name;
    bool IsSplit;
    std::string Base;
    int Part, Total;
  };
  const TCase cases[] = {
      {"Big-Q4_K_M-00001-of-00003.gguf", true, "Big-Q4_K_M", 1, 3},
      {"Big-Q4_K_M-00003-of-00003.GGUF", true, "Big-Q4_K_M", 3, 3},
      {"Q4_K_M/Big-Q4_K_M-00002-of-00010.gguf", true, "Q4_K_M/Big-Q4_K_M", 2, 10},
      {"x-00001-of-00001.gguf", true, "x", 1, 1},
      {"Big-Q4_K_M.gguf", false, "", 0, 0},
      {"Big-00004-of-00003.gguf", false, "", 0, 0},  // part beyond the total
      {"Big-00000-of-00003.gguf", false, "", 0, 0},
      {"Big-0001-of-0003.gguf", false, "", 0, 0},  // four digits: not the splitter's form
      {"Big-00001-of-00003.gguf.part", false, "", 0, 0},
      {"Big-00001-of-00003.bin", false, "", 0, 0},
      {"-00001-of-00003.gguf", false, "", 0, 0},  // no base
      {"dir/-00001-of-00003.gguf", false, "", 0, 0},
      {"Big_00001-of-00003.gguf", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    const auto split = ParseSplitName(c.Name);
    // ASSERT ends the test at the first wrong recognition, and the continue keeps the field checks
    // to rows that parsed.
    ASSERT_EQ(split.has_value(), c.IsSplit) << c.Name;
    if (!split) continue;
    EXPECT_EQ(split->Base, c.Base) << c.Name;
    EXPECT_EQ(split->Part, c.Part) << c.Name;
    EXPECT_EQ(split->Total, c.Total) << c.Name;
  }
  // Both numbers are zero-padded to five digits, so 12 of 120 gives 00012-of-00120, and the folder
  // in the base is kept.
  EXPECT_EQ(SplitPartName("Q4/Big", 1, 3), "Q4/Big-00001-of-00003.gguf");
  EXPECT_EQ(SplitPartName("Big", 12, 120), "Big-00012-of-00120.gguf");
}

// The cases expect the mark only at the start of the file name itself, in any letter case; mmproj
// inside the name or as a folder makes no projector.
TEST(SplitModels, Projectors) {
  EXPECT_TRUE(IsProjectorName("mmproj-model-f16.gguf"));
  EXPECT_TRUE(IsProjectorName("MMPROJ-F16.gguf"));
  EXPECT_TRUE(IsProjectorName("vision/mmproj-Q8_0.gguf"));
  EXPECT_FALSE(IsProjectorName("model-mmproj-f16.gguf"));
  EXPECT_FALSE(IsProjectorName("mmproj/model-Q4_0.gguf"));  // a folder so named is not enough
}

TEST(SplitModels, GroupingAListing) {
  // Parts out of order and mixed with other files, as a listing may give them.
  const std::vector<TModelFile> files = {
      {"Big-Q4_K_M-00002-of-00003.gguf", 200},
      {"small-Q8_0.gguf", 50},
      {"mmproj-f16.gguf", 7},
      {"Big-Q4_K_M-00001-of-00003.gguf", 100},
      {"Big-Q4_K_M-00003-of-00003.gguf", 300},
      {"Gap-Q2_K-00001-of-00003.gguf", 1},  // part 2 missing
      {"Gap-Q2_K-00003-of-00003.gguf", 3},
      {"Late-00002-of-00002.gguf", 9},  // no first part
      {"mmproj-big-00001-of-00002.gguf", 4},
      {"Big-Q4_K_M-00001-of-00002.gguf", 5},  // same base, other total: another set
  };
  // Ten files give seven items, in the order each group first appears. The three-part Big set
  // comes first because its part 2 is the first file, and the two-part Big set comes last because
  // its only file is the last one.
  const std::vector<TModelItem> items = GroupModelFiles(files);
  ASSERT_EQ(items.size(), 7u);

  EXPECT_EQ(items[0].Kind, TModelItemKind::SplitSet);
  EXPECT_EQ(items[0].Name, "Big-Q4_K_M");
  // 600 is 100 + 200 + 300. Files is ordered by part number, so Files[0] is part 1 although part 2
  // came first.
  EXPECT_EQ(items[0].TotalSize, 600);
  EXPECT_EQ(items[0].PartCount, 3);
  EXPECT_TRUE(items[0].Complete);
  EXPECT_EQ(items[0].FirstFile, "Big-Q4_K_M-00001-of-00003.gguf");
  ASSERT_EQ(items[0].Files.size(), 3u);
  EXPECT_EQ(items[0].Files[0].Size, 100);
  EXPECT_EQ(items[0].Files[2].Size, 300);

  EXPECT_EQ(items[1].Kind, TModelItemKind::Single);
  EXPECT_EQ(items[1].Name, "small-Q8_0.gguf");
  EXPECT_EQ(items[1].FirstFile, "small-Q8_0.gguf");
  EXPECT_EQ(items[1].TotalSize, 50);
  EXPECT_TRUE(items[1].Complete);

  EXPECT_EQ(items[2].Kind, TModelItemKind::Projector);

  EXPECT_EQ(items[3].Name, "Gap-Q2_K");
  EXPECT_FALSE(items[3].Complete);
  EXPECT_EQ(items[3].TotalSize, 4);
  EXPECT_EQ(items[3].FirstFile, "Gap-Q2_K-00001-of-00003.gguf");

  EXPECT_EQ(items[4].Name, "Late");
  EXPECT_FALSE(items[4].Complete);
  EXPECT_EQ(items[4].FirstFile,
            "Late-00001-of-00002.gguf");  // what a complete set would start with

  EXPECT_EQ(items[5].Kind, TModelItemKind::Projector);
  EXPECT_EQ(items[5].Name, "mmproj-big-00001-of-00002.gguf");

  EXPECT_EQ(items[6].Name, "Big-Q4_K_M");
  // PartCount is the total taken from the names, 2, although only one file of this set is present.
  EXPECT_EQ(items[6].PartCount, 2);
  EXPECT_FALSE(items[6].Complete);
}

// Two copies of part 1 of 2 match the total in number, yet part 2 is absent, so completeness
// counts distinct parts. Both copies share a base and a total and make one item, and an empty
// listing gives no items.
TEST(SplitModels, RepeatedPartIsNotComplete) {
  const auto items = GroupModelFiles({{"A-00001-of-00002.gguf", 1}, {"A-00001-of-00002.gguf", 1}});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0].Complete);
  EXPECT_TRUE(GroupModelFiles({}).empty());
}

}  // namespace
