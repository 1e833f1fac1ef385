/*
 * Checks the rules that decide where frames may navigate and which senders may reach the bridge.
 * Both build on the origin of a URI; since all local files share one origin, pages loaded from
 * files are further bounded by a folder. Each test runs a table of URIs and prints the failing
 * one, and the folder table is checked against the containment, navigation and bridge functions
 * together so that they cannot drift apart.
 */
#include "platform/page_origin.h"

#include <gtest/gtest.h>

namespace zq {
namespace {

TEST(PageOrigin, OriginsAreWrittenAsTheEngineWritesThem) {
  struct Case {
    const char* uri;
    const char* origin;
  };
  // Scheme and host are lower-cased, and a scheme's default port is dropped: 80 for http, 443 for
  // https. A blob takes the origin of the address inside it, and URIs without an origin of their
  // own give an empty string.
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
  // about: and data: URIs pass without an origin to compare. Otherwise scheme, host and port must
  // all match as written, so localhost is not the same as 127.0.0.1.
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
  EXPECT_FALSE(navigationAllowed("http://127.0.0.1:8898/", "file://", "/opt/app/Resources"));
}

// Every local file shares the origin "file://": a file page is its resource folder, nothing more.
TEST(PageOrigin, FilePagesAreBoundedByTheirFolder) {
  // The folder is a plain path with a space while the URIs carry %20, so containment has to be
  // judged on the decoded path.
  const std::string folder = "/opt/my app/Resources";
  struct Case {
    const char* uri;
    bool inside;
  };
  const Case cases[] = {
      {"file:///opt/my%20app/Resources/brambix.html", true},
      {"file:///opt/my%20app/Resources/SourceBundle/index.html#/home", true},
      {"file:///opt/my%20app/Resources/a.html?x=1", true},
      {"file://localhost/opt/my%20app/Resources/brambix.html", true},
      {"FILE:///opt/my%20app/Resources/brambix.html", true},
      {"file:///opt/my%20app/Resources", false},  // the folder itself
      {"file:///opt/my%20app/Resources/", false},
      {"file:///opt/my%20app/Resources2/x.html", false},  // a sibling sharing the prefix
      {"file:///opt/my%20app/Resources/../secret.html", false},
      {"file:///opt/my%20app/Resources/%2E%2E/secret.html", false},
      {"file:///opt/my%20app/Resources/sub/../../secret.html", false},
      {"file:///opt/my%20app/Resources/sub/../x.html", true},  // dot segments resolve as in the engine
      {"file:///opt/my%20app/Resources%2Fx.html", false},      // an escaped slash is no separator
      {"file:///opt/my%20app/Resources/x%00.html", false},
      {"file://otherhost/opt/my%20app/Resources/x.html", false},
      {"file:///home/user/evil.html", false},
      {"http://127.0.0.1:8898/opt/my%20app/Resources/x.html", false},
      {"about:srcdoc", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileURIInsideFolder(c.uri, folder), c.inside) << c.uri;
    // about:srcdoc is the one row where the answers differ: a frame may load it, yet it has no
    // path inside the folder and so cannot use the bridge.
    EXPECT_EQ(navigationAllowed(c.uri, "file://", folder), c.inside || c.uri == std::string("about:srcdoc")) << c.uri;
    EXPECT_EQ(bridgeSenderAllowed("file://", c.uri, "file://", folder), c.inside) << c.uri;
  }
  // An empty or relative folder contains nothing, so a file page without a known folder cannot
  // navigate even to its own file.
  EXPECT_FALSE(fileURIInsideFolder("file:///opt/x.html", ""));
  EXPECT_FALSE(fileURIInsideFolder("file:///opt/x.html", "relative"));
  EXPECT_FALSE(navigationAllowed("file:///opt/app/Resources/brambix.html", "file://", ""));
  // A blob made by a file page is refused, because its address names no path to compare with the
  // folder.
  EXPECT_FALSE(navigationAllowed("blob:file:///4b1d-uuid", "file://", "/opt/app/Resources"));
  EXPECT_TRUE(navigationAllowed("data:text/html,x", "file://", "/opt/app/Resources"));
}

TEST(PageOrigin, OnlyThePageOriginReachesTheBridge) {
  struct Case {
    const char* sender;
    const char* url;
    const char* page;
    bool allowed;
  };
  // The sender's origin must equal the page's. For an http page that is enough, so about:srcdoc
  // passes with a matching sender; for a file page the URL must also lie in the folder, so
  // about:blank fails.
  const Case cases[] = {
      {"http://127.0.0.1:8898", "http://127.0.0.1:8898/SourceBundle/index.html", "http://127.0.0.1:8898", true},
      {"http://127.0.0.1:8898", "about:srcdoc", "http://127.0.0.1:8898", true},
      {"http://127.0.0.1:8899", "http://127.0.0.1:8899/", "http://127.0.0.1:8898", false},
      {"null", "data:text/html,x", "http://127.0.0.1:8898", false},
      {"http://127.0.0.1:8898", "http://127.0.0.1:8898/", "", false},  // before the page is known
      {"file://", "file:///opt/app/Resources/brambix.html", "http://127.0.0.1:8898", false},
      {"http://127.0.0.1:8898", "http://127.0.0.1:8898/", "file://", false},
      {"file://", "file:///opt/app/Resources/brambix.html", "file://", true},
      {"file://", "file:///tmp/evil.html", "file://", false},
      {"file://", "about:blank", "file://", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bridgeSenderAllowed(c.sender, c.url, c.page, "/opt/app/Resources"), c.allowed)
        << c.sender << " " << c.url << " " << c.page;
  }
}

}  // namespace
}  // namespace zq
