/*
 * Reads the frame back only if it is an array of four integers, and writes it only on a change.
 */
#include "platform/main_window_frame.h"

#include "support/settings_store.h"

namespace zq {

std::optional<MainWindowFrame> MainWindowFrame::restore(SettingsStore& settings) {
  auto stored = settings.value(kKey);
  if (!stored) {
    stored = settings.value(kFormerKey);
    if (stored) {
      // Written under the new key before the old one is removed, so a copy exists throughout.
      settings.set(kKey, *stored);
      settings.remove(kFormerKey);
    }
  }
  if (!stored || !stored->is_array() || stored->size() != 4) return std::nullopt;
  const Json& f = *stored;
  for (const Json& n : f) {
    // get<int>() would silently cut a fraction such as 10.5.
    if (!n.is_number_integer()) return std::nullopt;
  }
  return MainWindowFrame{
      .x = f[0].get<int>(), .y = f[1].get<int>(), .width = f[2].get<int>(), .height = f[3].get<int>()};
}

void MainWindowFrame::save(SettingsStore& settings) const {
  Json frame = Json::array({x, y, width, height});
  if (settings.value(kKey) != frame) settings.set(kKey, frame);
}

}  // namespace zq
