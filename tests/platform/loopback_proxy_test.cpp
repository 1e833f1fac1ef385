// Loopback never goes through a proxy: with http_proxy set in the environment (and no no_proxy),
// the host's HTTP sessions and its web views reach 127.0.0.1 and localhost directly, while other
// addresses still go through the user's proxy. The proxy here is a loopback server that answers
// what it is asked for, so no byte leaves the machine.
//
// The proxy settings are read from the process environment when the engines start, which the host
// never changes afterwards: the test runs its body in a child started with http_proxy set.
#include "../unit/loopback_sockets.h"
#include "../unit/test_support.h"
#include "loopback_http_server.h"
#include "platform/linux/gtk_web_panel.h"
#include "platform/linux/soup_url_fetcher.h"
#include "support/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace zq {
namespace {

constexpr const char* kChildMarker = "ZQ_TEST_PROXY_PORT";

// Requests whose request line holds `text`.
size_t countRequests(testing::LoopbackHTTPServer& server, const std::string& text) {
  auto heads = server.requestHeads();
  return static_cast<size_t>(std::count_if(heads.begin(), heads.end(), [&](const std::string& head) {
    return head.substr(0, head.find("\r\n")).find(text) != std::string::npos;
  }));
}

// The child's part: the proxy on the port the parent named in http_proxy, a site on loopback, and
// requests of both through a host HTTP session and through web panels.
void runInChild(int proxyPort) {
  testing::LoopbackHTTPServer proxy({{"http://proxied.test/fetch", {200, "through the proxy"}},
                                     {"http://proxied.test/panel", {200, "<p>through the proxy</p>"}}},
                                    proxyPort);
  ASSERT_EQ(proxy.port(), proxyPort) << "the proxy's port was taken";
  testing::LoopbackHTTPServer site({{"/fetch", {200, "direct"}}, {"/panel", {200, "<p>direct</p>"}}});
  std::string port = std::to_string(site.port());
  GlibEventLoop loop;

  SoupUrlFetcher fetcher;
  auto fetch = [&](const std::string& url) {
    std::optional<FetchResponse> response;
    fetcher.fetch(url, 20, "test", [&](FetchResponse r) { response = std::move(r); });
    EXPECT_TRUE(testing::spinUntil([&] { return response.has_value(); }, 30.0)) << url;
    return response.value_or(FetchResponse{});
  };
  for (const std::string host : {"127.0.0.1", "localhost", "LOCALHOST"}) {
    FetchResponse direct = fetch(std::string("http://").append(host).append(":").append(port).append("/fetch"));
    EXPECT_EQ(direct.body, "direct") << host << ": " << direct.error.value_or("") << " status " << direct.status;
  }
  FetchResponse proxied = fetch("http://proxied.test/fetch");
  EXPECT_EQ(proxied.body, "through the proxy") << proxied.error.value_or("");

  std::vector<std::unique_ptr<GtkWebPanel>> panels;
  for (const std::string& url : {"http://127.0.0.1:" + port + "/panel", "http://localhost:" + port + "/panel",
                                 std::string("http://proxied.test/panel")}) {
    WebPanelSetup setup;
    setup.title = "proxy test";
    setup.url = url;
    panels.push_back(std::make_unique<GtkWebPanel>(std::move(setup)));
  }
  // Each panel's request arrives somewhere: at the site directly, or at the proxy.
  EXPECT_TRUE(testing::spinUntil(
      [&] { return countRequests(site, "/panel HTTP/") + countRequests(proxy, "/panel HTTP/") >= 3; }, 60.0));
  EXPECT_EQ(countRequests(site, "GET /panel HTTP/"), 2u) << "the web panels on loopback went elsewhere";
  EXPECT_EQ(countRequests(proxy, "GET http://proxied.test/panel HTTP/"), 1u) << "the other address lost its proxy";
  for (const auto& head : proxy.requestHeads()) {
    EXPECT_TRUE(head.starts_with("GET http://proxied.test/")) << "a loopback request went through the proxy:\n" << head;
  }
}

TEST(LoopbackProxy, LoopbackGoesDirectOtherAddressesThroughTheProxy) {
  if (const char* child = std::getenv(kChildMarker)) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    runInChild(std::atoi(child));
    return;
  }
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display: the web panels need one";
  int proxyPort = testing::freeLoopbackPortPair();
  ASSERT_GT(proxyPort, 0);
  char self[4096];
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  testing::TempDir dir;
  std::string output = dir / "child.txt";
  int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  SpawnRequest request;
  request.program = self;
  request.args = {self, "--gtest_filter=LoopbackProxy.LoopbackGoesDirectOtherAddressesThroughTheProxy"};
  std::string proxy = "http://127.0.0.1:" + std::to_string(proxyPort) + "/";
  request.environment = ProcessEnvironment::shared().snapshot({{"http_proxy", proxy},
                                                               {"HTTP_PROXY", proxy},
                                                               {"no_proxy", ""},
                                                               {"NO_PROXY", ""},
                                                               {kChildMarker, std::to_string(proxyPort)},
                                                               {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}});
  request.stdoutFd = out;
  request.stderrFd = out;
  auto child = ChildProcess::start(request);
  ::close(out);
  ASSERT_TRUE(child);
  bool ended = child->waitForExit(240);
  if (!ended) {
    child->kill();
    child->waitForExit(10);
  }
  ASSERT_TRUE(ended) << "the child did not end";
  std::string printed = testing::readFile(output);
  EXPECT_TRUE(WIFEXITED(child->waitStatus()) && WEXITSTATUS(child->waitStatus()) == 0) << printed;
  EXPECT_NE(printed.find("[  PASSED  ] 1 test"), std::string::npos) << printed;
}

}  // namespace
}  // namespace zq
