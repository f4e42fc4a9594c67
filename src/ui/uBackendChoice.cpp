/*
 * Maps the items of a backend combo box to TLlamaBackend through kItems, which BackendOffered
 * filters once into the items the combo shows. An item's index in the combo matches its position
 * in that filtered list only while FillBackendCombo filled the combo. BackendAt and BackendIndex
 * read the filtered list, while BackendCaption reads the full one so any backend has a text.
 */
#include "ui/uBackendChoice.h"

#include <QComboBox>
#include <algorithm>
#include <array>
#include <vector>

#include "discovery/uGpuRuntimes.h"
#include "ui/uQtBridge.h"

namespace {

struct TBackendItem {
  TLlamaBackend Backend;
  const char* Caption;
};

constexpr std::array<TBackendItem, 5> kItems{{{TLlamaBackend::lbCpu, "CPU"},
                                              {TLlamaBackend::lbCuda, "CUDA (NVIDIA)"},
                                              {TLlamaBackend::lbVulkan, "Vulkan"},
                                              {TLlamaBackend::lbRocm, "ROCm (AMD)"},
                                              {TLlamaBackend::lbOpenVino, "OpenVINO (Intel)"}}};

// The items this build's platform offers, in list order.
const std::vector<TBackendItem>& OfferedItems() {
  // Built on first use and kept until the process ends; the language makes this static's
  // initialisation thread-safe.
  static const std::vector<TBackendItem> offered = [] {
    std::vector<TBackendItem> items;
    for (const auto& item : kItems)
      if (BackendOffered(item.Backend)) items.push_back(item);
    return items;
  }();
  return offered;
}

}  // namespace

void FillBackendCombo(QComboBox* combo) {
  combo->clear();
  for (const auto& item : OfferedItems()) combo->addItem(item.Caption);
}

TLlamaBackend BackendAt(int index) {
  const auto& items = OfferedItems();
  // An empty combo's current index of -1 lands here and yields the CPU.
  if (index < 0 || index >= static_cast<int>(items.size())) return TLlamaBackend::lbCpu;
  return items[static_cast<std::size_t>(index)].Backend;
}

int BackendIndex(TLlamaBackend backend) {
  const auto& items = OfferedItems();
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].Backend == backend) return static_cast<int>(i);
  // Index 0 is the first offered item, the CPU's whenever the CPU is offered, being first in
  // kItems.
  return 0;
}

QString BackendCaption(TLlamaBackend backend) {
  const auto found =
      std::find_if(kItems.begin(), kItems.end(),
                   [backend](const TBackendItem& item) { return item.Backend == backend; });
  // A backend missing from kItems gets the first caption, "CPU".
  return found == kItems.end() ? QString(kItems[0].Caption) : QString(found->Caption);
}

void ShowRuntimeStates(QComboBox* combo, const TGpuRuntimes& runtimes,
                       std::optional<int> rocmMajor) {
  for (int i = 0; i < combo->count(); ++i) {
    const TLlamaBackend backend = BackendAt(i);
    const std::string words = RuntimeStateWords(backend, runtimes, rocmMajor);
    if (words.empty()) continue;
    // The text is rebuilt from the bare caption, so calling this again replaces the state words
    // instead of appending more.
    combo->setItemText(i, BackendCaption(backend) + " — " + Q(words));
    combo->setItemData(i, Q(MissingRuntimeText(backend, runtimes, rocmMajor)), Qt::ToolTipRole);
  }
}
