#pragma once
// The facts a GGUF model file states about itself, read from its header and key/value
// section only (never the tensor data). The reader trusts nothing in the file: every
// length and count is bounded, and a malformed header gives an error value, never a crash.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct TGgufInfo {
  uint32_t Version = 0;
  uint64_t TensorCount = 0;
  uint64_t KeyCount = 0;
  // general.architecture ("llama", "qwen2", "clip"...); empty when absent.
  std::string Architecture;
  // general.name, general.size_label ("8B"), general.type ("model", "mmproj"...).
  std::string Name;
  std::string SizeLabel;
  std::string Type;
  // general.parameter_count, when the converter wrote it.
  std::optional<uint64_t> ParameterCount;
  // general.file_type: llama.cpp's llama_ftype number.
  std::optional<uint32_t> FileType;
  // <architecture>.context_length, .block_count, .embedding_length,
  // .attention.head_count, .attention.head_count_kv. Head counts given per layer (an array)
  // hold the largest entry.
  std::optional<uint64_t> ContextLength;
  std::optional<uint64_t> BlockCount;
  std::optional<uint64_t> EmbeddingLength;
  std::optional<uint64_t> HeadCount;
  std::optional<uint64_t> HeadCountKv;
  // split.count and split.no (0-based) of a model split across several files.
  std::optional<uint64_t> SplitCount;
  std::optional<uint64_t> SplitIndex;

  // A vision projector (general.type "mmproj" or a "clip" architecture), not a model.
  bool IsProjector() const;
  // The quantisation name of FileType ("Q4_K_M"); empty when absent or unknown.
  std::string Quantisation() const;
};

// Either the facts or the reason (an Italian message) why they cannot be read.
struct TGgufReadResult {
  std::optional<TGgufInfo> Info;
  std::string Error;
  // The file does not begin with the GGUF signature: it is no model at all (a file cut
  // short or of an unknown version is not flagged).
  bool NotGguf = false;

  explicit operator bool() const { return Info.has_value(); }
};

// The limits the reader enforces.
inline constexpr uint64_t kGgufMaxStringBytes = 64 * 1024;
inline constexpr uint64_t kGgufMaxKeys = 10000;
inline constexpr uint64_t kGgufMaxHeaderBytes = 16 * 1024 * 1024;

// Reads a header held in memory (the first bytes of a file; a shorter buffer is a
// truncated header). Only the first kGgufMaxHeaderBytes are looked at.
TGgufReadResult ReadGgufHeader(const void* data, std::size_t size);
// Reads the header of the file at `path`; never reads past the key/value section.
TGgufReadResult ReadGgufHeaderFile(const std::string& path);

// The name llama.cpp's quantize tool gives a llama_ftype number ("Q4_K_M", "F16");
// empty for numbers it does not know.
std::string GgufFileTypeName(uint32_t fileType);
