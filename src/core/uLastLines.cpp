#include "core/uLastLines.h"

#include <algorithm>

TLastLines::TLastLines(std::size_t ACapacity, std::size_t AMaxLineBytes)
    : FRing(std::max<std::size_t>(ACapacity, 1)), FMaxLineBytes(AMaxLineBytes) {}

void TLastLines::Add(const std::string& ALine) {
  std::string& slot = FRing[FNext];
  if (ALine.size() <= FMaxLineBytes) {
    slot = ALine;
  } else {
    // Back up over continuation bytes so no character is cut in half.
    std::size_t cut = FMaxLineBytes;
    while (cut > 0 && (static_cast<unsigned char>(ALine[cut]) & 0xC0) == 0x80) --cut;
    slot.assign(ALine, 0, cut);
    slot += "...";
  }
  FNext = (FNext + 1) % FRing.size();
  if (FCount < FRing.size()) ++FCount;
}

void TLastLines::Clear() {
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
