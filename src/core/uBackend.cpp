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

std::string BackendDisplayName(TLlamaBackend backend) {
  switch (backend) {
    case TLlamaBackend::lbCuda: return "CUDA";
    case TLlamaBackend::lbVulkan: return "Vulkan";
    case TLlamaBackend::lbCpu: break;
  }
  return "CPU";
}

TAssetPlatform CurrentAssetPlatform() {
#if defined(_WIN32)
  return TAssetPlatform::WindowsX64;
#elif defined(__aarch64__)
  return TAssetPlatform::LinuxArm64;
#else
  return TAssetPlatform::LinuxX64;
#endif
}

std::string AssetPlatformName(TAssetPlatform platform) {
  return platform == TAssetPlatform::WindowsX64 ? "Windows" : "Linux";
}
