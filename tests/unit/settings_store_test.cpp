#include "support/settings_store.h"
#include "support/json.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace zq {
namespace {

// The deepest value the bridge lets through, stored inside a list the way page records are.
TEST(SettingsStore, TheDeepestValueThePageMaySendSurvivesARestart) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/settings.json";
  std::string text = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  auto deepest = parseJson(text);
  ASSERT_TRUE(deepest);
  {
    SettingsStore store(path);
    store.set("sched", Json::array({Json{{"id", "a"}, {"payload", *deepest}}}));
    store.set("bx_http_port", 8899);
  }
  SettingsStore reopened(path);
  EXPECT_EQ(reopened.integer("bx_http_port"), 8899);
  auto sched = reopened.value("sched");
  ASSERT_TRUE(sched);
  EXPECT_EQ((*sched)[0]["payload"], *deepest);
}

}  // namespace
}  // namespace zq
