// The main window's remembered frame in the settings: [x, y, width, height] under "MainWindowFrame".
// Earlier versions stored it under "NSWindow Frame ZQMainWindow"; such a frame is read once and
// moved to the new key.
#pragma once

#include "support/json.h"

#include <optional>

namespace zq {

class SettingsStore;

struct MainWindowFrame {
  static constexpr const char* kKey = "MainWindowFrame";
  static constexpr const char* kFormerKey = "NSWindow Frame ZQMainWindow";

  // The stored frame (the new key's, else the former key's, which is then moved), or nothing when
  // none is stored or it is not four whole numbers.
  static std::optional<MainWindowFrame> restore(SettingsStore& settings);
  // Writes the frame when it differs from the stored one.
  void save(SettingsStore& settings) const;

  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

}  // namespace zq
