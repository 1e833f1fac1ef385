#include "browser/browser_placement.h"

#include <algorithm>

namespace zq {

ScreenRect dockedBrowserFrameBottomUp(const ScreenRect& visible, const ScreenRect& parent) {
  ScreenRect frame;
  frame.width = std::min(680.0, std::max(480.0, 0.44 * visible.width));
  frame.height = std::min(parent.height, visible.height);
  frame.x = std::min(visible.x + visible.width - frame.width - 12, parent.x + parent.width - frame.width + 18);
  frame.y = std::max(visible.y + 12, std::min(parent.y, visible.y + visible.height - frame.height - 12));
  return frame;
}

namespace {
// Mirrors y about the x axis: a rectangle's top becomes its bottom. Its own inverse.
ScreenRect mirrored(const ScreenRect& r) { return {r.x, -(r.y + r.height), r.width, r.height}; }
}  // namespace

ScreenRect dockedBrowserFrame(const ScreenRect& visible, const ScreenRect& parent) {
  return mirrored(dockedBrowserFrameBottomUp(mirrored(visible), mirrored(parent)));
}

}  // namespace zq
