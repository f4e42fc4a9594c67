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

void FillBackendCombo(QComboBox* ACombo) {
  ACombo->clear();
  for (const auto& item : kItems) ACombo->addItem(item.Caption);
}

TLlamaBackend BackendAt(int AIndex) {
  if (AIndex < 0 || AIndex >= static_cast<int>(kItems.size())) return TLlamaBackend::lbCpu;
  return kItems[static_cast<std::size_t>(AIndex)].Backend;
}

int BackendIndex(TLlamaBackend ABackend) {
  for (std::size_t i = 0; i < kItems.size(); ++i)
    if (kItems[i].Backend == ABackend) return static_cast<int>(i);
  return 0;
}

QString BackendCaption(TLlamaBackend ABackend) {
  return kItems[static_cast<std::size_t>(BackendIndex(ABackend))].Caption;
}
