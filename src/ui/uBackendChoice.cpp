#include "ui/uBackendChoice.h"

#include <QComboBox>
#include <array>

namespace {

struct TBackendItem {
  TLlamaBackend Backend;
  const char* Caption;
};

constexpr std::array<TBackendItem, 3> kItems{{{TLlamaBackend::lbCpu, "CPU"},
                                              {TLlamaBackend::lbCuda, "CUDA (NVIDIA)"},
                                              {TLlamaBackend::lbVulkan, "Vulkan"}}};

}  // namespace

void FillBackendCombo(QComboBox* combo) {
  combo->clear();
  for (const auto& item : kItems) combo->addItem(item.Caption);
}

TLlamaBackend BackendAt(int index) {
  if (index < 0 || index >= static_cast<int>(kItems.size())) return TLlamaBackend::lbCpu;
  return kItems[static_cast<std::size_t>(index)].Backend;
}

int BackendIndex(TLlamaBackend backend) {
  for (std::size_t i = 0; i < kItems.size(); ++i)
    if (kItems[i].Backend == backend) return static_cast<int>(i);
  return 0;
}

QString BackendCaption(TLlamaBackend backend) {
  return kItems[static_cast<std::size_t>(BackendIndex(backend))].Caption;
}
