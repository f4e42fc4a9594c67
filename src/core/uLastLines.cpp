/*
 * Keeps the newest lines in a fixed ring. Add writes at FNext and moves it on modulo the ring
 * size, overwriting the oldest line once the ring is full; Lines reads back starting from the
 * oldest slot.
 */
#include "core/uLastLines.h"

#include <algorithm>

TLastLines::TLastLines(std::size_t capacity, std::size_t maxLineBytes)
    : FRing(std::max<std::size_t>(capacity, 1)), FMaxLineBytes(maxLineBytes) {}

void TLastLines::Add(const std::string& line) {
  std::string& slot = FRing[FNext];
  if (line.size() <= FMaxLineBytes) {
    slot = line;
  } else {
    // Back up over continuation bytes so no character is cut in half.
    std::size_t cut = FMaxLineBytes;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    slot.assign(line, 0, cut);
    slot += "...";
  }
  FNext = (FNext + 1) % FRing.size();
  if (FCount < FRing.size()) ++FCount;
}

void TLastLines::Clear() {
  // Swapping with an empty string frees each slot's memory, not just its length.
  for (auto& line : FRing) std::string().swap(line);
  FNext = 0;
  FCount = 0;
}

std::vector<std::string> TLastLines::Lines() const {
  std::vector<std::string> out;
  out.reserve(FCount);
  const std::size_t first = (FNext + FRing.size() - FCount) % FRing.size();
  for (std::size_t i = 0; i < FCount; ++i) out.push_back(FRing[(first + i) % FRing.size()]);
  return out;
}
