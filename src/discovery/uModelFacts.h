#pragma once
// One line of facts about a local model for the model list.

#include <cstdint>
#include <optional>
#include <string>

#include "core/uGgufHeader.h"

// "name — 7,20 GB — Q4_K_M — 8B — ctx 131072". Quantisation and parameter count come from
// the header; where the header is missing (unreadable file) or silent, they are guessed from
// `name` and the line ends with " (stima dal nome del file)". Facts nobody knows are left out.
std::string FormatModelFacts(const std::string& name, int64_t sizeBytes,
                             const std::optional<TGgufInfo>& header);

// "8B", "7,2B", "135M" (regional decimal separator): a parameter count as people write it.
std::string FormatParameterCount(uint64_t count);
