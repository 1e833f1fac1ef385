// Which hosts lead to loopback, and the proxies of the environment with loopback sent directly.
#include "support/loopback_host.h"
#include "platform/proxy_environment.h"

#include <gtest/gtest.h>

#include <map>

namespace zq {
namespace {

TEST(LoopbackHost, NamesAndLiteralsThatReachLoopback) {
  // Case is ignored, a single trailing dot is allowed and subdomains count. Addresses cover the
  // whole 127 block, and IPv6 with brackets, written out in full or wrapping an IPv4 loopback
  // address.
  for (const char* host : {"localhost", "LOCALHOST", "LocalHost", "localhost.", "sub.localhost", "a.b.LOCALHOST.",
                           "127.0.0.1", "127.255.0.9", "::1", "[::1]", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  }
  // Near misses: two trailing dots, localhost as a mere prefix or suffix of another name, the
  // neighbouring block 128, and the shortened form 127.1.
  for (const char* host : {"", "localhost..", "localhost.example.com", "notlocalhost", "128.0.0.1", "10.0.0.1", "::2",
                           "[::2]", "::ffff:10.0.0.1", "0.0.0.0", "127.1", "example.com"}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
  // This check is about names alone, so an address fails it although isLoopbackHost accepts the
  // same text.
  EXPECT_TRUE(isLocalhostName("Sub.LocalHost."));
  EXPECT_FALSE(isLocalhostName("127.0.0.1"));
}

// Reads from a map instead of the process environment, so the machine's own proxy settings cannot
// affect a test. An absent name gives nullopt, which differs from a variable set to empty text.
std::optional<ProxySettings> fromEnvironment(const std::map<std::string, std::string>& variables) {
  return proxySettingsFromEnvironment([&](const std::string& name) -> std::optional<std::string> {
    auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  });
}

// The loopback entries go last, and the order counts because whole vectors are compared.
std::vector<std::string> withLoopback(std::vector<std::string> hosts) {
  hosts.insert(hosts.end(), loopbackIgnoreHosts().begin(), loopbackIgnoreHosts().end());
  return hosts;
}

TEST(ProxyEnvironment, EveryProxyKeepsLoopbackDirect) {
  EXPECT_FALSE(fromEnvironment({}));
  // An empty proxy counts as none, and an exclusion list alone does not produce settings.
  EXPECT_FALSE(fromEnvironment({{"http_proxy", ""}, {"no_proxy", "x"}}));
  EXPECT_FALSE(fromEnvironment({{"http_proxy", "127.0.0.1:3128"}})) << "a value without a scheme names no proxy";
  EXPECT_FALSE(fromEnvironment({{"all_proxy", "http://p:1/"}})) << "read only where the system's library reads";

  auto http = fromEnvironment({{"http_proxy", "http://p:1/"}});
  ASSERT_TRUE(http);
  EXPECT_EQ(http->defaultProxy, "http://p:1/");
  EXPECT_TRUE(http->schemeProxies.empty());
  EXPECT_EQ(http->ignoreHosts, withLoopback({}));

  // Blanks around entries are trimmed and empty entries dropped, so this list yields three hosts.
  auto both = fromEnvironment({{"HTTP_PROXY", "http://p:1/"},
                               {"HTTPS_PROXY", "socks5://q:2"},
                               {"NO_PROXY", " .corp.example, 10.0.0.0/8,,intranet "}});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->defaultProxy, "http://p:1/");
  EXPECT_EQ(both->schemeProxies, (std::map<std::string, std::string>{{"https", "socks5://q:2"}}));
  EXPECT_EQ(both->ignoreHosts, withLoopback({".corp.example", "10.0.0.0/8", "intranet"}));

  auto httpsOnly = fromEnvironment({{"https_proxy", "http://q:2/"}, {"HTTPS_PROXY", "http://ignored:3/"}});
  ASSERT_TRUE(httpsOnly);
  EXPECT_EQ(httpsOnly->defaultProxy, "") << "plain http goes directly";
  EXPECT_EQ(httpsOnly->schemeProxies.at("https"), "http://q:2/");

  // The lower-case name wins; an empty one leaves the upper-case one in force.
  auto lower = fromEnvironment(
      {{"http_proxy", "http://a:1/"}, {"HTTP_PROXY", "http://b:1/"}, {"no_proxy", ""}, {"NO_PROXY", "upper"}});
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->defaultProxy, "http://a:1/");
  EXPECT_EQ(lower->ignoreHosts, withLoopback({"upper"}));
}

TEST(ProxyEnvironment, NoProxyListIsBounded) {
  std::string list;
  // The loop includes the limit itself, so the list is one entry too long and its last host must
  // be dropped.
  for (size_t i = 0; i <= kMaxNoProxyEntries; ++i) list += "host" + std::to_string(i) + ",";
  auto settings = fromEnvironment({{"http_proxy", "http://p:1/"}, {"no_proxy", list}});
  ASSERT_TRUE(settings);
  ASSERT_EQ(settings->ignoreHosts.size(), kMaxNoProxyEntries + loopbackIgnoreHosts().size());
  // The last kept host has index limit - 1, and loopback follows directly, so the bound applies
  // before the loopback entries are added.
  EXPECT_EQ(settings->ignoreHosts[kMaxNoProxyEntries - 1], "host" + std::to_string(kMaxNoProxyEntries - 1));
  EXPECT_EQ(settings->ignoreHosts[kMaxNoProxyEntries], loopbackIgnoreHosts().front()) << "loopback is always kept";
}

}  // namespace
}  // namespace zq
