// What reading a large index answer costs in memory: every allocation of this program is
// counted, so the figure does not depend on what earlier tests left in the heap.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "remote/uHfHub.h"
#include "remote/uReleaseLookup.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TOVIMERE_COUNT_ALLOCATIONS 1

namespace {

std::atomic<int64_t> gLiveBytes{0};
std::atomic<int64_t> gPeakBytes{0};

// Each block carries its size in front, so the count needs no sized delete.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* Allocate(std::size_t size) {
  void* block = std::malloc(size + kHeader);
  if (!block) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  const int64_t live = gLiveBytes += static_cast<int64_t>(size);
  for (int64_t peak = gPeakBytes; live > peak && !gPeakBytes.compare_exchange_weak(peak, live);) {
  }
  return static_cast<char*>(block) + kHeader;
}

void Release(void* pointer) {
  if (!pointer) return;
  void* block = static_cast<char*>(pointer) - kHeader;
  gLiveBytes -= static_cast<int64_t>(*static_cast<std::size_t*>(block));
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* pointer) noexcept { Release(pointer); }
void operator delete[](void* pointer) noexcept { Release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { Release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { Release(pointer); }
#endif

namespace {

// The most memory `work` held at once beyond what was held before it.
int64_t PeakGrowth(const std::function<void()>& work) {
#ifdef TOVIMERE_COUNT_ALLOCATIONS
  const int64_t before = gLiveBytes;
  gPeakBytes = before;
  work();
  return gPeakBytes - before;
#else
  work();
  return 0;
#endif
}

// A page of releases shaped as GitHub writes them (an uploader and a dozen fields per
// asset, notes per release), a little under `bytes` long; the first release's last asset
// is `wanted`.
std::string GithubShapedPage(std::size_t bytes, const std::string& wanted) {
  const std::string uploader =
      R"("uploader":{"login":"github-actions[bot]","id":41898282,"node_id":"MDM6Qm90NDE4OTgyODI=",)"
      R"("avatar_url":"https://avatars.githubusercontent.com/in/15368?v=4","type":"Bot",)"
      R"("url":"https://api.github.com/users/github-actions%5Bbot%5D","site_admin":false})";
  std::string page = "[";
  for (int release = 0;; ++release) {
    const std::string tag = "b" + std::to_string(9000 - release);
    std::string entry = std::string(release ? "," : "") + R"({"tag_name":")" + tag +
                        R"(","body":")" + std::string(2000, 'n') + R"(","assets":[)";
    for (int asset = 0; asset < 40; ++asset) {
      const std::string name = release == 0 && asset == 39
                                   ? wanted
                                   : "llama-" + tag + "-other-" + std::to_string(asset) + ".zip";
      entry += std::string(asset ? "," : "") + R"({"url":"https://api.github.com/x","id":)" +
               std::to_string(release * 100 + asset) + R"(,"node_id":"RA_kwDOJH","name":")" + name +
               R"(","label":"","content_type":"application/zip","state":"uploaded",)" +
               R"("size":1000,"digest":"sha256:)" + std::string(64, 'a') +
               R"(","download_count":12,"created_at":"2026-12-01T00:00:00Z",)" +
               R"("updated_at":"2026-12-01T00:00:00Z","browser_download_url":"https://)" +
               R"(github.com/ggml-org/llama.cpp/releases/download/)" + tag + "/" + name + "\"," +
               uploader + "}";
    }
    entry += "]}";
    if (page.size() + entry.size() + 1 > bytes) break;
    page += entry;
  }
  return page + "]";
}

// A Hugging Face search answer with the fields the hub sends beside the three read.
std::string HfShapedSearch(std::size_t bytes) {
  std::string answer = "[";
  for (int model = 0;; ++model) {
    const std::string id = "acme/Model-" + std::to_string(model) + "-GGUF";
    const std::string entry =
        std::string(model ? "," : "") + R"({"_id":"6650a1b2c3d4e5f6a7b8c9d0","id":")" + id +
        R"(","likes":)" + std::to_string(model) + R"(,"downloads":)" +
        std::to_string(1000 + model) +
        R"(,"private":false,"pipeline_tag":"text-generation","library_name":"gguf",)"
        R"("tags":["gguf","llama","text-generation","en","base_model:quantized","license:apache-2.0",)"
        R"("endpoints_compatible","region:us","conversational"],"createdAt":"2026-05-01T00:00:00.000Z",)"
        R"("modelId":")" +
        id + "\"}";
    if (answer.size() + entry.size() + 1 > bytes) break;
    answer += entry;
  }
  return answer + "]";
}

// The regression: an index answer near the size cap used to cost several times its size
// at the peak, as a tree of every member it carries beside a copy of its text. The tree
// now holds only the members read, and valid text is parsed where it lies.
TEST(IndexAnswerMemory, ParsingALargeAnswerHoldsLittleMoreThanItsText) {
#ifndef TOVIMERE_COUNT_ALLOCATIONS
  GTEST_SKIP() << "the sanitizers count allocations their own way";
#endif
  const std::size_t size = 8 * 1024 * 1024 - 4096;
  const std::string wanted = "llama-b9000-bin-ubuntu-x64.tar.gz";
  const std::string releasesPage = GithubShapedPage(size, wanted);
  const std::string searchAnswer = HfShapedSearch(size);
  ASSERT_GT(releasesPage.size(), size - 100 * 1024);
  ASSERT_GT(searchAnswer.size(), size - 100 * 1024);

  std::size_t releases = 0;
  const int64_t releasesPeak = PeakGrowth([&] {
    const auto page = ParseReleasePage(releasesPage);
    releases = page.size();
    ASSERT_FALSE(page.empty());
    ASSERT_EQ(page.front().Assets.size(), 40u);
    EXPECT_EQ(page.front().Assets.back().Name, wanted);
    EXPECT_EQ(page.front().Assets.back().Digest, "sha256:" + std::string(64, 'a'));
  });
  std::size_t models = 0;
  const int64_t searchPeak = PeakGrowth([&] {
    const auto results = ParseSearchAnswer(searchAnswer);
    models = results.size();
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back().Downloads, 1000 + static_cast<int64_t>(models) - 1);
  });
  EXPECT_GT(releases, 50u);
  EXPECT_GT(models, 10000u);
  // Before: four times the text for the releases, five for the search; now about 1.5.
  EXPECT_LT(releasesPeak, static_cast<int64_t>(releasesPage.size()) * 2)
      << releasesPeak / 1024 << " KiB for " << releasesPage.size() / 1024 << " KiB";
  EXPECT_LT(searchPeak, static_cast<int64_t>(searchAnswer.size()) * 2)
      << searchPeak / 1024 << " KiB for " << searchAnswer.size() / 1024 << " KiB";
}

}  // namespace
