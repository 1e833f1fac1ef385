// A system-wide hot key.
#pragma once

#include "platform/key_chord.h"

#include <functional>

namespace zq {

class GlobalHotKey {
 public:
  virtual ~GlobalHotKey() = default;
  // Registers the chord for the life of the process; `pressed` runs on the main thread at each
  // press. Answers 0, or the platform's non-zero status when the chord cannot be had (another
  // client holds it, or the display allows no global keys).
  virtual int registerHotKey(const KeyChord& chord, std::function<void()> pressed) = 0;
};

}  // namespace zq
