#include "core/uBackend.h"

#include "core/uText.h"

std::string BackendToStr(TLlamaBackend backend) {
  switch (backend) {
    case TLlamaBackend::lbCuda: return "cuda";
    case TLlamaBackend::lbVulkan: return "vulkan";
    default: return "cpu";
  }
}

TLlamaBackend StrToBackend(const std::string& text) {
  if (SameTextAscii(text, "cuda")) return TLlamaBackend::lbCuda;
  if (SameTextAscii(text, "vulkan")) return TLlamaBackend::lbVulkan;
  return TLlamaBackend::lbCpu;
}
