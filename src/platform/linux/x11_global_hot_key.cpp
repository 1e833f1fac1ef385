/*
 * Turns a key chord into a keycode and modifier mask, grabs them on the root window, then watches
 * that window's events for a match. filter() compares each key press with the mask
 * registerHotKey() stored, so both must treat the lock bits alike. An object takes one chord:
 * after a success further registrations are refused, while a failure leaves it free to try again.
 */
#include "platform/linux/x11_global_hot_key.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace zq {
namespace {

// The real modifier bit (Mod1..Mod5, or Shift/Lock/Control) that carries `keysym`; 0 when no
// modifier does.
unsigned modifierMaskFor(Display* display, KeySym keysym) {
  KeyCode code = XKeysymToKeycode(display, keysym);
  if (!code) return 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return 0;
  unsigned mask = 0;
  // The map is eight rows of max_keypermod keycodes, row 3 being Mod1: with 4 per row, a match at
  // index 13 is row 3, key 1, and gives 1u << 3 = Mod1Mask.
  for (int modifier = 0; modifier < 8 && !mask; ++modifier) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[modifier * map->max_keypermod + k] == code) {
        mask = 1u << modifier;
        break;
      }
    }
  }
  XFreeModifiermap(map);
  return mask;
}

}  // namespace

X11GlobalHotKey::~X11GlobalHotKey() {
  // GDK holds this object as a raw pointer, so the filter must go before the object does.
  if (registered_) gdk_window_remove_filter(gdk_get_default_root_window(), filter, this);
}

int X11GlobalHotKey::registerHotKey(const KeyChord& chord, std::function<void()> pressed) {
  if (registered_) return kAlreadyRegistered;
  GdkDisplay* gdkDisplay = gdk_display_get_default();
  if (!gdkDisplay || !GDK_IS_X11_DISPLAY(gdkDisplay)) return kNotX11;
  Display* display = GDK_DISPLAY_XDISPLAY(gdkDisplay);

  KeySym keysym = chord.key.empty() ? NoSymbol : XStringToKeysym(chord.key.c_str());
  KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
  if (!keycode) return kNoKey;
  unsigned modifiers = 0;
  if (chord.modifiers & kModControl) modifiers |= ControlMask;
  if (chord.modifiers & kModShift) modifiers |= ShiftMask;
  if (chord.modifiers & kModAlt) {
    unsigned alt = modifierMaskFor(display, XK_Alt_L);
    if (!alt) return kNoKey;
    modifiers |= alt;
  }
  if (chord.modifiers & kModSuper) {
    unsigned super = modifierMaskFor(display, XK_Super_L);
    if (!super) super = modifierMaskFor(display, XK_Super_R);
    if (!super) return kNoKey;
    modifiers |= super;
  }
  // When no modifier carries Num Lock, numLock is 0 and the last two variants just repeat the
  // first two.
  unsigned numLock = modifierMaskFor(display, XK_Num_Lock);
  const unsigned variants[] = {0, LockMask, numLock, numLock | LockMask};

  Window root = DefaultRootWindow(display);
  // A refused grab arrives later as an X error, which by default would end the program; the trap
  // collects it, and popping it waits for the server's answer.
  gdk_x11_display_error_trap_push(gdkDisplay);
  for (unsigned extra : variants)
    XGrabKey(display, keycode, modifiers | extra, root, False, GrabModeAsync, GrabModeAsync);
  int error = gdk_x11_display_error_trap_pop(gdkDisplay);
  if (error) {
    // Another client holds the key (BadAccess): release whatever part of it we got.
    gdk_x11_display_error_trap_push(gdkDisplay);
    for (unsigned extra : variants) XUngrabKey(display, keycode, modifiers | extra, root);
    gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
    return error;
  }
  keycode_ = keycode;
  modifiers_ = modifiers;
  lockMask_ = numLock | LockMask;
  pressed_ = std::move(pressed);
  registered_ = true;
  gdk_window_add_filter(gdk_get_default_root_window(), filter, this);
  return 0;
}

GdkFilterReturn X11GlobalHotKey::filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* self = static_cast<X11GlobalHotKey*>(data);
  auto* event = static_cast<XEvent*>(xevent);
  if (event->type != KeyPress || event->xkey.keycode != self->keycode_) return GDK_FILTER_CONTINUE;
  // Only the modifiers that matter: lock keys and pointer buttons do not.
  unsigned state = event->xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask);
  // With Num Lock on Mod2, Control plus Num Lock gives 4 | 16 = 20; clearing the lock bits leaves
  // 4, the stored ControlMask.
  if ((state & ~self->lockMask_) != self->modifiers_) return GDK_FILTER_CONTINUE;
  if (self->pressed_) self->pressed_();
  return GDK_FILTER_REMOVE;
}

}  // namespace zq
