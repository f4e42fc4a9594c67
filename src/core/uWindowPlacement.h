#pragma once
// Where a window stands on the desktop, as config.ini keeps it, and whether a remembered
// place can be used on the screens there are now.

#include <optional>
#include <string>
#include <vector>

// A rectangle in the desktop's device-independent pixels.
struct TWindowRect {
  int X = 0;
  int Y = 0;
  int Width = 0;
  int Height = 0;

  bool operator==(const TWindowRect&) const = default;
};

struct TWindowPlacement {
  // The window's inside (without title bar and borders) in its normal, not maximised, state.
  TWindowRect Normal;
  bool Maximized = false;

  bool operator==(const TWindowPlacement&) const = default;
};

// "x,y,width,height,maximised": the last field 1 or 0.
std::string FormatWindowPlacement(const TWindowPlacement& placement);
// Nullopt for anything else, and for an empty or negative size.
std::optional<TWindowPlacement> ParseWindowPlacement(const std::string& text);

// Room kept around a window's inside for the title bar and borders the desktop adds.
struct TFrameAllowance {
  int Top = 32;
  int Side = 8;
};

// True when the window with its frame lies wholly inside one of `areas` (the screens'
// free parts): a place remembered on a screen that has gone, or has shrunk, is not used.
bool PlacementFits(const TWindowPlacement& placement, const std::vector<TWindowRect>& areas,
                   const TFrameAllowance& frame = {});
