/*
 * Exercises the stateless helpers behind phone access: which peers and Host headers are accepted,
 * which LAN address is offered, how request targets and page scripts are built, and how Base64 and
 * QR images encode. Inputs are mostly tables of literals, so a failing row prints its own text.
 * Interface selection is fed invented interface lists, routing tables and a temporary /sys tree,
 * which keeps those results independent of the machine. Two checks do touch the host: the live
 * lookup accepts whatever IPv4 address it gets, and the QR test ends early when the external
 * decoder is not installed.
 */
#include "remote/lan_address.h"
#include "remote/page_commands.h"
#include "remote/peer_policy.h"
#include "remote/qr_image.h"
#include "remote/request_target.h"
#include "support/base64.h"
#include "support/utf8.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

namespace zq {
namespace {

bool classify(const char* text) {
  // sockaddr_storage is large and aligned enough for either family, and zeroing it leaves the
  // port, flow and scope fields at 0.
  sockaddr_storage storage{};
  if (std::strchr(text, ':')) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
    // The length passed is that of the concrete family, not of the whole storage.
    return isLocalNetworkAddress(reinterpret_cast<sockaddr*>(&storage), sizeof(sockaddr_in6));
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  v4->sin_family = AF_INET;
  EXPECT_EQ(::inet_pton(AF_INET, text, &v4->sin_addr), 1) << text;
  return isLocalNetworkAddress(reinterpret_cast<sockaddr*>(&storage), sizeof(sockaddr_in));
}

TEST(RemotePeerPolicyTest, OnlyLoopbackAndLocalNetworkPeers) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},    {"127.9.8.7", true},          {"10.0.0.1", true},         {"10.255.255.255", true},
      {"172.16.0.1", true},   {"172.31.255.254", true},     {"172.15.255.255", false},  {"172.32.0.1", false},
      {"192.168.1.20", true}, {"192.169.0.1", false},       {"169.254.3.4", true},      {"169.253.0.1", false},
      {"100.64.0.1", true},   {"100.127.255.255", true},    {"100.63.255.255", false},  {"100.128.0.1", false},
      {"8.8.8.8", false},     {"0.0.0.0", false},           {"255.255.255.255", false}, {"11.0.0.1", false},
      {"::1", true},          {"::ffff:192.168.0.9", true}, {"::ffff:8.8.8.8", false},  {"::ffff:127.0.0.1", true},
      {"fe80::1", true},      {"fd12:3456::1", true},       {"2001:db8::1", false},     {"::", false},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(classify(address), expected) << address;
  // An absent address is refused instead of being read.
  EXPECT_FALSE(isLocalNetworkAddress(nullptr, 0));
}

TEST(RemotePeerPolicyTest, HostHeaderMustBeAnAddressOrLocalhost) {
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.5:43128", true},
      {"192.168.1.5", true},
      {"127.0.0.1:1", true},
      {"localhost", true},
      {"LocalHost:43128", true},
      {"[::1]:43128", true},
      {"[fe80::1]", true},
      {"evil.example", false},
      {"evil.example:43128", false},
      {"localhost.evil.com", false},
      {"127.0.0.1.nip.io", false},
      {"127.1", false},
      {"0x7f.0.0.1", false},
      {"192.168.1.5:", false},
      {"192.168.1.5:port", false},
      {"192.168.1.5:123456", false},
      {"[::1", false},
      {"[::1]x", false},
      {"::1", false},
      {"", false},
      {"localhost.", false},
  };
  for (const auto& [host, expected] : cases) EXPECT_EQ(isAllowedHostHeader(host), expected) << host;
  // The explicit length of 19 (9 characters, the NUL, 9 more) keeps the tail. Without it the
  // string would end at the NUL and be the acceptable 127.0.0.1.
  EXPECT_FALSE(isAllowedHostHeader(std::string("127.0.0.1\0.evil.com", 19)));
}

// Builds one interface row. A null ipv4 leaves that field untouched, which is how the tests
// describe an adapter without IPv4, and it also avoids building a string from a null pointer.
InterfaceAddress iface(const char* name, const char* ipv4, bool up = true, bool loopback = false) {
  InterfaceAddress row;
  row.name = name;
  if (ipv4) row.ipv4 = ipv4;
  row.up = up;
  row.loopback = loopback;
  return row;
}

TEST(RemoteLanAddressTest, DefaultRouteInterfaceThenFirstPrivateThenLoopback) {
  // Wi-Fi carries the default route while a wired adapter is also up: the Wi-Fi address.
  std::vector<InterfaceAddress> laptop = {iface("lo", "127.0.0.1", true, true), iface("enp3s0", "10.1.0.7"),
                                          iface("wlp2s0", nullptr), iface("wlp2s0", "192.168.1.23")};
  // wlp2s0 is listed twice and its first row has no IPv4, so the search by name has to go on to
  // the row that carries an address.
  EXPECT_EQ(chooseLanAddress(laptop, std::string("wlp2s0")), "192.168.1.23");
  // No default route and two private adapters: the first in the list.
  EXPECT_EQ(chooseLanAddress(laptop, std::nullopt), "10.1.0.7");
  // A default route over an interface without IPv4 falls back to the first private address.
  EXPECT_EQ(chooseLanAddress(laptop, std::string("wwan0")), "10.1.0.7");
  // Down, loopback, public and IPv6-only interfaces are passed over.
  std::vector<InterfaceAddress> none = {iface("lo", "127.0.0.1", true, true), iface("eth0", "192.168.0.2", false),
                                        iface("eth1", "203.0.113.9"), iface("eth2", nullptr)};
  // Each row fails for a different reason: loopback, down, public, no IPv4. The result is then the
  // loopback address, and the empty list below shows that it does not depend on an lo row being
  // present.
  EXPECT_EQ(chooseLanAddress(none, std::nullopt), "127.0.0.1");
  EXPECT_EQ(chooseLanAddress({}, std::nullopt), "127.0.0.1");
  // A public address on the default-route interface is what phones on that network reach.
  EXPECT_EQ(chooseLanAddress(none, std::string("eth1")), "203.0.113.9");
  EXPECT_EQ(chooseLanAddress(none, std::string("lo")), "127.0.0.1");
}

TEST(RemoteLanAddressTest, DefaultRouteFromProcNetRoute) {
  // In this table a default route has destination 00000000. Two rows that are up qualify, and
  // enp3s0 wins with metric 100 against 600 although wlp2s0 comes first. tun0 has the lowest
  // metric, 1, but its flags are 0000, without the up bit, so it is ignored. The first enp3s0 row
  // is a plain subnet route.
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "enp3s0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "wlp2s0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "enp3s0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "tun0\t00000000\t00000000\t0000\t0\t0\t1\t00000000\t0\t0\t0\n";
  EXPECT_EQ(defaultRouteInterface(table), std::optional<std::string>("enp3s0"));
  // A header without rows, like an empty table, means no default route, not an error.
  EXPECT_EQ(defaultRouteInterface("Iface\tDestination\n"), std::nullopt);
  EXPECT_EQ(defaultRouteInterface(""), std::nullopt);
  // The live system gives some IPv4 text.
  in_addr parsed;
  // The address depends on the machine running the test, so only its form can be checked.
  EXPECT_EQ(::inet_pton(AF_INET, lanIP().c_str(), &parsed), 1);
}

// A /sys tree as the kernel lays it out: class/net/<name> links to the device, which lives under
// devices/virtual/net for software devices; type and uevent describe it.
void addNetDevice(const testing::TempDir& sys, const std::string& name, bool isVirtual, const std::string& type,
                  const std::string& uevent) {
  // The division binds tighter than the plus, so the name is appended as plain text; the slash
  // ending each literal is what separates it from the directory.
  std::string device = sys / (isVirtual ? "devices/virtual/net/" : "devices/pci0000:00/0000:00:03.0/net/") + name;
  std::filesystem::create_directories(device);
  testing::writeFile(device + "/type", type + "\n");
  testing::writeFile(device + "/uevent", uevent + "INTERFACE=" + name + "\n");
  std::filesystem::create_directories(sys / "class/net");
  // The link leads into either the virtual or the PCI branch, so resolving it is what reveals the
  // kind of device. Its parent directory has to exist first.
  std::filesystem::create_symlink(device, sys / "class/net/" + name);
}

// Builds a routing table whose single row is a default route through the named interface:
// destination 0, flags 0003 for up and gateway.
std::string defaultRouteVia(const std::string& name) {
  return "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n" + name +
         "\t00000000\t0100080A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
}

// Fixes the order of preference: a physical adapter that is up beats a virtual one, even when the
// default route runs through the virtual one. The route decides between several physical adapters,
// or between virtual ones when no physical one is usable; after that the list order decides.
TEST(RemoteLanAddressTest, PhysicalLanInterfacesWinOverTunnelsAndBridges) {
  testing::TempDir sys;
  addNetDevice(sys, "lo", true, "772", "");
  addNetDevice(sys, "eth0", false, "1", "");
  addNetDevice(sys, "wlan0", false, "1", "DEVTYPE=wlan\n");
  addNetDevice(sys, "docker0", true, "1", "DEVTYPE=bridge\n");
  addNetDevice(sys, "wg0", true, "65534", "DEVTYPE=wireguard\n");
  // With no DEVTYPE line, tun0 differs from eth0 only in its type value and its place under
  // devices/virtual.
  addNetDevice(sys, "tun0", true, "65534", "");
  // Seen as physical by its place in /sys but a bridge by its kind, as some drivers report.
  addNetDevice(sys, "switch0", false, "1", "DEVTYPE=bridge\n");

  const InterfaceAddress lo = iface("lo", "127.0.0.1", true, true);
  const InterfaceAddress eth0 = iface("eth0", "192.168.1.50");
  const InterfaceAddress wlan0 = iface("wlan0", "192.168.0.23");
  const InterfaceAddress docker0 = iface("docker0", "172.17.0.1");
  const InterfaceAddress wg0 = iface("wg0", "10.8.0.2");
  const InterfaceAddress tun0 = iface("tun0", "10.9.0.2");
  const InterfaceAddress bridge = iface("switch0", "10.0.0.1");
  const InterfaceAddress veth = iface("veth3f2a1b", "172.18.0.1");  // already gone from /sys
  const InterfaceAddress eth0Down = iface("eth0", "192.168.1.50", false);
  // The order inside each interface list matters, as it is the tie-break. With wg0, wlan0, eth0
  // and a route through wg0, the tunnel is passed over and wlan0 wins by coming before eth0,
  // giving 192.168.0.23.
  struct Case {
    const char* what;
    std::vector<InterfaceAddress> interfaces;
    std::string routes;
    const char* expected;
  } cases[] = {
      {"full tunnel as the default route", {lo, wg0, eth0}, defaultRouteVia("wg0"), "192.168.1.50"},
      {"docker0 listed first, no default route", {lo, docker0, eth0}, "", "192.168.1.50"},
      {"bridge and vanished veth before the adapter", {bridge, veth, tun0, eth0}, "", "192.168.1.50"},
      {"two adapters: the default route's", {docker0, eth0, wlan0}, defaultRouteVia("wlan0"), "192.168.0.23"},
      {"two adapters, tunnel default: the first", {wg0, wlan0, eth0}, defaultRouteVia("wg0"), "192.168.0.23"},
      {"only virtual ones: the default route's", {lo, docker0, tun0}, defaultRouteVia("tun0"), "10.9.0.2"},
      {"only virtual ones, no route: the first private", {lo, docker0, tun0}, "", "172.17.0.1"},
      {"the adapter is down", {lo, eth0Down, docker0}, "", "172.17.0.1"},
      {"nothing but loopback", {lo}, defaultRouteVia("lo"), "127.0.0.1"},
  };
  for (const Case& c : cases) {
    // Interfaces, routes and the /sys root are all handed in, so the adapters of the host have no
    // influence.
    LanSources sources{c.interfaces, c.routes, sys.path()};
    EXPECT_EQ(lanIP(sources), c.expected) << c.what;
  }
}

TEST(RemoteRequestTargetTest, PathAndQueryItems) {
  auto t = parseRequestTarget("/remote?c=123456");
  EXPECT_EQ(t.path, "/remote");
  EXPECT_EQ(t.query.at("c"), "123456");

  // Covers several rules at once: %65 decodes to e in the path, the fragment is dropped, an item
  // without an equals sign has an empty value, a repeated key keeps its last value, and a plus
  // stays a plus instead of becoming a space.
  t = parseRequestTarget("/api/ev%65nts?token=a%2Bb&flag&token=second+x#frag");
  EXPECT_EQ(t.path, "/api/events");
  EXPECT_EQ(t.query.at("token"), "second+x");
  EXPECT_EQ(t.query.at("flag"), "");

  t = parseRequestTarget("/api/state?token=");
  // An empty value is still present, so callers can tell it from a key that was not sent.
  EXPECT_EQ(t.query.count("token"), 1u);
  EXPECT_EQ(t.query.at("token"), "");

  // Targets that cannot be parsed come back whole as the path with no query items. So "/a
  // b?token=x" yields no token, and a half-finished escape such as %4 spoils the entire target,
  // not just its own item.
  for (const char* raw : {"/a b?token=x", "/api/%zz", "*", "http://x/api/state", "/x?t=%4"}) {
    t = parseRequestTarget(raw);
    EXPECT_EQ(t.path, raw);
    EXPECT_TRUE(t.query.empty()) << raw;
  }
}

TEST(RemotePageCommandsTest, TextReachesThePageOnlyAsData) {
  // The text tries to close the string, the object and the script element, and it ends in a quote
  // and a backslash. U+2028 and U+2029 are included because older JavaScript engines treat them as
  // line ends inside string literals.
  std::string hostile = "\"});alert(1);({\"a\":\"\u2028\u2029</script>'\\";
  std::string script = sendMessageScript(hostile);
  EXPECT_EQ(script.find("\u2028"), std::string::npos);
  EXPECT_EQ(script.find("\u2029"), std::string::npos);
  EXPECT_NE(script.find("\\u2028\\u2029"), std::string::npos);
  // The literal is the compact JSON of {"text": …}: parsing it back gives the text unchanged.
  size_t start = script.find("var p=") + 6;
  size_t end = script.find(";var h=");
  auto parsed = parseJson(script.substr(start, end - start));
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["text"], hostile);

  // Trimming covers Unicode blanks too, such as the ideographic and the no-break space, while the
  // space between the words stays.
  EXPECT_EQ(trimWhiteSpace(" \t\r\n\u3000\u2028 hi there \u00a0\u0085\n"), "hi there");
  EXPECT_EQ(trimWhiteSpace(" \n "), "");
  EXPECT_NE(approvalScript(true).find("'zq-ap-ok'"), std::string::npos);
  EXPECT_NE(approvalScript(false).find("'zq-ap-cancel'"), std::string::npos);
  // The match is on whole words: "nope" starts with "no" and is still not a refusal.
  for (const char* no : {"cancel", "no", "deny", "reject", "false", "0"}) EXPECT_TRUE(isRefusalDecision(no));
  for (const char* yes : {"yes", "ok", "approve", "nope", "1", "true"}) EXPECT_FALSE(isRefusalDecision(yes));
}

TEST(RemoteBase64Test, RoundTripsAndRejectsMalformedText) {
  EXPECT_EQ(base64Encode(std::string("")), "");
  EXPECT_EQ(base64Encode(std::string("f")), "Zg==");
  EXPECT_EQ(base64Encode(std::string("fo")), "Zm8=");
  EXPECT_EQ(base64Encode(std::string("foo")), "Zm9v");
  // The length is given because the last byte is NUL. These bytes also produce the slash of the
  // standard alphabet.
  EXPECT_EQ(base64Encode(std::string("\xff\xfe\x00", 3)), "//4A");
  std::string all;
  // All 256 byte values, including NUL and those above 127. As 256 is 85 × 3 + 1, the encoded text
  // also ends in double padding.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64Decode(base64Encode(all)), all);
  EXPECT_EQ(base64Decode("Zm8="), "fo");
  // Decoding is strict: padding is required and may stand only at the end, line breaks and spaces
  // are not skipped, and the minus sign of the URL-safe alphabet is refused.
  for (const char* bad : {"Zm8", "Zm8=\n", "Z===", "Zm=8", "Zm9v Zm9v", "Zm9-", "=Zm9"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

TEST(RemoteQrImageTest, DataUrlDecodesBackToTheText) {
  // The code starts with 0, so a decoder result that lost the leading digit would show up.
  const std::string text = "http://192.168.1.23:43128/remote?c=012345";
  auto url = qrDataURL(text);
  ASSERT_TRUE(url);
  const std::string prefix = "data:image/png;base64,";
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  ASSERT_EQ(url->rfind(prefix, 0), 0u);
  auto png = base64Decode(url->substr(prefix.size()));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Width: (modules + 2 × 4 quiet modules) × 8 pixels; this text needs version 3 (29 modules).
  auto be32 = [&](size_t at) {
    // The casts stop bytes above 127 from being sign-extended where char is signed, which would
    // corrupt the higher bits.
    return (static_cast<unsigned char>((*png)[at]) << 24) | (static_cast<unsigned char>((*png)[at + 1]) << 16) |
           (static_cast<unsigned char>((*png)[at + 2]) << 8) | static_cast<unsigned char>((*png)[at + 3]);
  };
  // In a PNG the 8-byte signature is followed by the header chunk's length and type, 4 bytes each,
  // so the width is at offset 16 and the height at 20. Both are 37 × 8 = 296 here.
  EXPECT_EQ(be32(16), (29 + 8) * 8);
  EXPECT_EQ(be32(20), (29 + 8) * 8);

  // Skipping returns from the test at this point; the checks above have already run.
  if (::access("/usr/bin/zbarimg", X_OK) != 0) GTEST_SKIP() << "zbarimg not installed";
  testing::TempDir dir;
  testing::writeFile(dir / "qr.png", *png);
  // With --raw the decoder prints the bare text without naming the symbol type.
  std::string command = "/usr/bin/zbarimg --raw -q " + (dir / "qr.png") + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_TRUE(pipe);
  char buffer[512] = {};
  size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  ::pclose(pipe);
  // The decoder ends each symbol with a newline, so equality also shows that exactly one symbol
  // was found.
  EXPECT_EQ(std::string(buffer, n), text + "\n");
}

}  // namespace
}  // namespace zq
