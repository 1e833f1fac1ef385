// The global hot key as an X11 key grab on the root window, taken for every combination of the
// lock modifiers (Num Lock, Caps Lock) so the key works whatever their state. A display that is not
// X11 (Wayland) offers no global keys.
#pragma once

#include "platform/global_hot_key.h"

#include <gdk/gdk.h>

namespace zq {

class X11GlobalHotKey : public GlobalHotKey {
 public:
  // Statuses beside the X error codes.
  static constexpr int kNotX11 = -1;  // the display is not an X11 display
  static constexpr int kNoKey = -2;   // the key or a modifier is not on the keyboard map
  static constexpr int kAlreadyRegistered = -3;

  X11GlobalHotKey() = default;
  ~X11GlobalHotKey() override;
  int registerHotKey(const KeyChord& chord, std::function<void()> pressed) override;

 private:
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer self);

  std::function<void()> pressed_;
  unsigned keycode_ = 0;
  unsigned modifiers_ = 0;
  unsigned lockMask_ = 0;  // Num Lock and Caps Lock
  bool registered_ = false;
};

}  // namespace zq
