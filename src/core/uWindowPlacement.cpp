/*
 * Writes a window placement as five comma-separated integers, reads that form back with strict
 * checks, and tests whether a placement with its frame fits on one screen area.
 */
#include "core/uWindowPlacement.h"

#include <cstdint>

#include "core/uNumberFormat.h"

std::string FormatWindowPlacement(const TWindowPlacement& placement) {
  const TWindowRect& r = placement.Normal;
  return std::to_string(r.X) + "," + std::to_string(r.Y) + "," + std::to_string(r.Width) + "," +
         std::to_string(r.Height) + "," + (placement.Maximized ? "1" : "0");
}

std::optional<TWindowPlacement> ParseWindowPlacement(const std::string& text) {
  std::vector<int32_t> numbers;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // For the last field `comma` is npos, and substr takes the rest of the text.
    const std::string field = text.substr(start, comma - start);
    // Plain decimal numbers only: no blanks inside, no hexadecimal.
    if (field.empty() || field.find_first_not_of("-0123456789") != std::string::npos)
      return std::nullopt;
    const std::optional<int32_t> number = TryParseInt32(field);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // "10,20,800,600,1" passes; a zero width, a sixth field or a maximised flag of 2 fails. A
  // trailing comma already failed as an empty field.
  if (numbers.size() != 5 || numbers[2] <= 0 || numbers[3] <= 0 || numbers[4] < 0 || numbers[4] > 1)
    return std::nullopt;
  return TWindowPlacement{{numbers[0], numbers[1], numbers[2], numbers[3]}, numbers[4] == 1};
}

bool PlacementFits(const TWindowPlacement& placement, const std::vector<TWindowRect>& areas,
                   const TFrameAllowance& frame) {
  // 64-bit: stored numbers may be anything a 32-bit integer holds.
  const TWindowRect& r = placement.Normal;
  // The frame widens the rectangle: x=100, y=100, 800 by 600 with the default frame gives left 92,
  // top 68, right 908, bottom 708.
  const int64_t left = int64_t{r.X} - frame.Side;
  const int64_t top = int64_t{r.Y} - frame.Top;
  const int64_t right = int64_t{r.X} + r.Width + frame.Side;
  const int64_t bottom = int64_t{r.Y} + r.Height + frame.Side;
  // One area must hold the whole rectangle, so a window spanning two screens does not fit.
  for (const TWindowRect& area : areas)
    if (left >= area.X && top >= area.Y && right <= int64_t{area.X} + area.Width &&
        bottom <= int64_t{area.Y} + area.Height)
      return true;
  return false;
}
