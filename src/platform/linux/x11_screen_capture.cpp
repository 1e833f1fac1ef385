/*
 * Both calls answer from GDK's default display alone, false when there is none, and request()
 * prompts nobody.
 */
#include "platform/linux/x11_screen_capture.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

namespace zq {
namespace {

bool onX11() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display);
}

}  // namespace

bool X11ScreenCaptureAccess::preflight() { return onX11(); }

bool X11ScreenCaptureAccess::request() { return onX11(); }

}  // namespace zq
