/*
 * Maps the backend enum to and from its setting and folder names and its display name, and decides
 * which backends a platform's builds offer.
 */
#include "core/uBackend.h"

#include "core/uText.h"

std::string BackendToStr(TLlamaBackend backend) {
  switch (backend) {
    case TLlamaBackend::lbCuda: return "cuda";
    case TLlamaBackend::lbVulkan: return "vulkan";
    case TLlamaBackend::lbRocm: return "rocm";
    case TLlamaBackend::lbOpenVino: return "openvino";
    // Reached by lbCpu and by any value outside the enum, so every backend maps to a name.
    default: return "cpu";
  }
}

TLlamaBackend StrToBackend(const std::string& text) {
  if (SameTextAscii(text, "cuda")) return TLlamaBackend::lbCuda;
  if (SameTextAscii(text, "vulkan")) return TLlamaBackend::lbVulkan;
  if (SameTextAscii(text, "rocm")) return TLlamaBackend::lbRocm;
  if (SameTextAscii(text, "openvino")) return TLlamaBackend::lbOpenVino;
  // Unknown or empty text falls back to CPU rather than failing; for example "Cuda" gives lbCuda,
  // "metal" gives lbCpu.
  return TLlamaBackend::lbCpu;
}

std::string BackendDisplayName(TLlamaBackend backend) {
  switch (backend) {
    case TLlamaBackend::lbCuda: return "CUDA";
    case TLlamaBackend::lbVulkan: return "Vulkan";
    case TLlamaBackend::lbRocm: return "ROCm";
    case TLlamaBackend::lbOpenVino: return "OpenVINO";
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
  // Both Linux platforms share the single name "Linux".
  return platform == TAssetPlatform::WindowsX64 ? "Windows" : "Linux";
}

bool BackendOffered(TLlamaBackend backend, TAssetPlatform platform) {
  const bool linuxOnly = backend == TLlamaBackend::lbRocm || backend == TLlamaBackend::lbOpenVino;
  // For example, lbRocm on LinuxArm64 gives false, while lbCuda or lbCpu gives true on every
  // platform.
  return !linuxOnly || platform == TAssetPlatform::LinuxX64;
}
