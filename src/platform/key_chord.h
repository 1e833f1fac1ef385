// A key with its modifiers, as menus and the global hot key name them. The key is one lower-case
// character ("n", ",") or a key name ("F11"); Shift is always given as a modifier.
#pragma once

#include <string>

namespace zq {

enum KeyModifier : unsigned {
  kModControl = 1u << 0,
  kModShift = 1u << 1,
  kModAlt = 1u << 2,
  kModSuper = 1u << 3,
};

struct KeyChord {
  std::string key;  // empty: no key
  unsigned modifiers = 0;
  bool operator==(const KeyChord&) const = default;
};

}  // namespace zq
