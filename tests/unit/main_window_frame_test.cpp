/*
 * Checks how the main window's frame is kept in the settings file as an array of x, y, width and
 * height. Stores are opened afresh on the same path to see what reached the file, not what another
 * store remembers. One test covers restoring and the move from the former key, the other saving.
 */
#include "platform/main_window_frame.h"
#include "support/settings_store.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace zq {
namespace {

Json frameJson(int x, int y, int w, int h) { return Json::array({x, y, w, h}); }

// An empty optional means the key is not stored, or for restored that no frame comes back.
struct StoredFrameCase {
  const char* name;
  std::optional<Json> current;  // under MainWindowFrame
  std::optional<Json> former;   // under the earlier key
  std::optional<Json> restored;
};

// What a start reads, and what the store holds after it (read again from the file).
TEST(MainWindowFrame, RestoresTheNewKeyElseMovesTheFormerOne) {
  const StoredFrameCase cases[] = {
      {"none", std::nullopt, std::nullopt, std::nullopt},
      {"current", frameJson(10, 20, 1000, 700), std::nullopt, frameJson(10, 20, 1000, 700)},
      {"former only", std::nullopt, frameJson(-5, 30, 800, 500), frameJson(-5, 30, 800, 500)},
      {"current wins", frameJson(1, 2, 3, 4), frameJson(9, 9, 9, 9), frameJson(1, 2, 3, 4)},
      {"former not four numbers", std::nullopt, Json::array({1, 2, 3.5, 4}), std::nullopt},
      {"current too short", Json::array({1, 2, 3}), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const std::string path = dir.path() + "/settings.json";
    {
      // This store is gone before the next one opens the file.
      SettingsStore store(path);
      if (c.current) store.set(MainWindowFrame::kKey, *c.current);
      if (c.former) store.set(MainWindowFrame::kFormerKey, *c.former);
    }
    SettingsStore store(path);
    auto frame = MainWindowFrame::restore(store);
    // Asserted, because the comparison below reads c.restored and needs it to hold a value.
    ASSERT_EQ(frame.has_value(), c.restored.has_value()) << c.name;
    if (frame) {
      EXPECT_EQ(frameJson(frame->x, frame->y, frame->width, frame->height), *c.restored) << c.name;
    }

    SettingsStore after(path);
    // The move does not depend on the value being usable: the array with 3.5 restores no frame,
    // yet it too ends up under the new key.
    if (c.former && !c.current) {
      // Moved once: the next start finds it under the new key only.
      EXPECT_EQ(after.value(MainWindowFrame::kKey), c.former) << c.name;
      EXPECT_FALSE(after.value(MainWindowFrame::kFormerKey)) << c.name;
    } else {
      // With a current value present nothing is moved, so a former one beside it stays where it
      // was.
      EXPECT_EQ(after.value(MainWindowFrame::kKey), c.current) << c.name;
      EXPECT_EQ(after.value(MainWindowFrame::kFormerKey), c.former) << c.name;
    }
  }
}

TEST(MainWindowFrame, SavesUnderTheNewKeyOnlyWhenChanged) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/settings.json";
  SettingsStore store(path);
  MainWindowFrame{.x = 3, .y = 4, .width = 1200, .height = 800}.save(store);
  EXPECT_EQ(SettingsStore(path).value(MainWindowFrame::kKey), frameJson(3, 4, 1200, 800));
  EXPECT_FALSE(SettingsStore(path).value(MainWindowFrame::kFormerKey));

  // An unchanged frame writes nothing: the removed file stays away.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  MainWindowFrame{.x = 3, .y = 4, .width = 1200, .height = 800}.save(store);
  EXPECT_FALSE(SettingsStore(path).value(MainWindowFrame::kKey));
}

}  // namespace
}  // namespace zq
