#include "platform/page_origin.h"

#include <gtest/gtest.h>

namespace zq {
namespace {

TEST(PageOrigin, OriginsAreWrittenAsTheEngineWritesThem) {
  struct Case {
    const char* uri;
    const char* origin;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8898/brambix.html", "http://127.0.0.1:8898"},
      {"HTTP://LocalHost:8898/a?b#c", "http://localhost:8898"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"https://example.com:443/x", "https://example.com"},
      {"http://[::1]:8898/", "http://[::1]:8898"},
      {"file:///opt/app/Resources/brambix.html", "file://"},
      {"blob:http://127.0.0.1:8898/4b1d-uuid", "http://127.0.0.1:8898"},
      {"about:blank", ""},
      {"data:text/html,hi", ""},
      {"not a uri", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(originOfURI(c.uri), c.origin) << c.uri;
}

TEST(PageOrigin, FramesNavigateOnlyWithinThePageOrigin) {
  const std::string page = "http://127.0.0.1:8898";
  struct Case {
    const char* uri;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8898/SourceBundle/index.html#/home", true},
      {"about:blank", true},
      {"about:srcdoc", true},
      {"data:text/html,<p>x</p>", true},
      {"blob:http://127.0.0.1:8898/abc", true},
      {"http://127.0.0.1:8899/brambix.html", false},  // another port is another origin
      {"http://localhost:8898/", false},
      {"https://127.0.0.1:8898/", false},
      {"blob:null/abc", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(navigationAllowed(c.uri, page), c.allowed) << c.uri;
  EXPECT_TRUE(navigationAllowed("https://anything.example/", ""));  // before the page is known
  EXPECT_TRUE(navigationAllowed("file:///opt/app/Resources/SourceBundle/index.html", "file://"));
  EXPECT_FALSE(navigationAllowed("http://127.0.0.1:8898/", "file://"));
}

}  // namespace
}  // namespace zq
