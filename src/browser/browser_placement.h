// Where a browser window docks beside the main window: over the main window's right edge, as tall
// as the main window (within the visible part of the screen), between 480 and 680 wide.
#pragma once

#include "platform/browser_window.h"

namespace zq {

// Rectangles with the origin at the bottom left and y upward: `visible` is the visible part of the
// parent's screen, `parent` the parent window's frame. The result is the browser window's frame:
//   width  = min(680, max(480, 0.44 x visible width))
//   height = min(parent height, visible height)
//   x      = min(visible right - width - 12, parent right - width + 18)
//   y      = max(visible bottom + 12, min(parent bottom, visible top - height - 12))
ScreenRect dockedBrowserFrameBottomUp(const ScreenRect& visible, const ScreenRect& parent);

// The same placement for screens whose y grows downward (ScreenRect's own convention).
ScreenRect dockedBrowserFrame(const ScreenRect& visible, const ScreenRect& parent);

}  // namespace zq
