#pragma once
// A window's place on the desktop between Qt and the settings: where it opens (the place
// it had last time when that still fits the screens, else centred) and where it stands.

#include <QSize>
#include <optional>

#include "core/uWindowPlacement.h"

class QScreen;
class QWidget;

// Before the first show: `saved` when it lies inside some screen's free area; else
// `preferred` size (made smaller to fit `screen`, never below the window's minimum)
// centred on `screen`. A saved maximised state is kept either way.
void PlaceWindow(QWidget* window, const std::optional<TWindowPlacement>& saved,
                 const QSize& preferred, const QScreen* screen);

// The window's place now: its normal inside and whether it is maximised.
TWindowPlacement CurrentPlacement(const QWidget* window);
