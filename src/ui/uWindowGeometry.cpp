/*
 * Places a window from a saved placement when it still fits the screens' available areas;
 * otherwise sizes it to the preferred size within the given screen and centres it there.
 * CurrentPlacement reads back what to save, and the maximized flag is applied on top of the normal
 * rectangle either way.
 */
#include "ui/uWindowGeometry.h"

#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <vector>

namespace {

TWindowRect ToRect(const QRect& r) { return {r.x(), r.y(), r.width(), r.height()}; }

}  // namespace

void PlaceWindow(QWidget* window, const std::optional<TWindowPlacement>& saved,
                 const QSize& preferred, const QScreen* screen) {
  std::vector<TWindowRect> areas;
  for (const QScreen* each : QGuiApplication::screens())
    areas.push_back(ToRect(each->availableGeometry()));
  if (saved && PlacementFits(*saved, areas)) {
    const TWindowRect& r = saved->Normal;
    window->setGeometry(r.X, r.Y, r.Width, r.Height);
  } else if (screen) {
    // The title bar and borders come on top of the size given here.
    const TFrameAllowance frame;
    const QRect area = screen->availableGeometry();
    const QSize room(area.width() - 2 * frame.Side, area.height() - frame.Top - frame.Side);
    // The preferred size is capped by the room left, but never below the window's minimum size
    // hint, so it can still exceed the screen.
    const QSize size = preferred.boundedTo(room).expandedTo(window->minimumSizeHint());
    window->resize(size);
    // A window larger than the screen anyway keeps its title bar reachable.
    QPoint topLeft = area.center() - window->rect().center();
    topLeft.setX(std::max(topLeft.x(), area.left()));
    topLeft.setY(std::max(topLeft.y(), area.top()));
    window->move(topLeft);
  } else {
    // Without a screen only the size is set; the position is left to the system.
    window->resize(preferred);
  }
  if (saved && saved->Maximized)
    window->setWindowState(window->windowState() | Qt::WindowMaximized);
}

TWindowPlacement CurrentPlacement(const QWidget* window) {
  const bool maximized = window->isMaximized();
  // When maximized, normalGeometry is the rectangle the window returns to, so saving it keeps the
  // restore size; an invalid one falls back to geometry().
  const QRect normal = maximized && window->normalGeometry().isValid() ? window->normalGeometry()
                                                                       : window->geometry();
  return {ToRect(normal), maximized};
}
