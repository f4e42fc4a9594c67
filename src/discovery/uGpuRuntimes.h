#pragma once
// Whether the runtimes the ROCm and OpenVINO engines load are installed, found by their
// library files alone: no vendor tool is run. Read-only and never fails.

#include <optional>
#include <string>
#include <vector>

#include "core/uBackend.h"

struct TGpuRuntimeOptions {
  // Put in front of every folder looked at (LD_LIBRARY_PATH's too); tests point it at a
  // fake tree.
  std::string Root = "/";
  // The loader's extra folders, ':'-separated; nullopt reads LD_LIBRARY_PATH.
  std::optional<std::string> LdLibraryPath;
};

struct TGpuRuntimes {
  // Major versions of the HIP library found (libamdhip64.so.<major>), ascending.
  std::vector<int> RocmMajors;
  // The OpenVINO library (libopenvino.so.<version>) and the TBB it needs (libtbb.so.12).
  bool OpenVino = false;
  bool Tbb12 = false;
};

// The folders the dynamic loader searches (LD_LIBRARY_PATH, the folders listed in
// /etc/ld.so.conf and the files it includes, the usual library folders), then each
// /opt/rocm*/lib and lib64, as absolute paths of the real system (without the root).
std::vector<std::string> RuntimeLibraryFolders(const TGpuRuntimeOptions& options = {});

TGpuRuntimes DetectGpuRuntimes(const TGpuRuntimeOptions& options = {});

// The ROCm runtime of `major` is there; without a major, any.
bool HasRocmRuntime(const TGpuRuntimes& runtimes, std::optional<int> major);
bool HasOpenVinoRuntime(const TGpuRuntimes& runtimes);
// True for the backends that need no runtime of their own from us.
bool RuntimeReady(TLlamaBackend backend, const TGpuRuntimes& runtimes,
                  std::optional<int> rocmMajor = std::nullopt);
// What to install before `backend` can run, in Italian ("Installa prima il runtime ROCm 7
// (libamdhip64.so.7) ..."); empty when nothing is missing or the backend needs nothing.
std::string MissingRuntimeText(TLlamaBackend backend, const TGpuRuntimes& runtimes,
                               std::optional<int> rocmMajor = std::nullopt);
// A few words for the backend list: "runtime presente", "runtime mancante"; empty for the
// backends without a runtime of their own.
std::string RuntimeStateWords(TLlamaBackend backend, const TGpuRuntimes& runtimes,
                              std::optional<int> rocmMajor = std::nullopt);
