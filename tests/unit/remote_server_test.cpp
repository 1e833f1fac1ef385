#include "hang_guard.h"
#include "loopback_sockets.h"
#include "remote/phone_routes.h"
#include "remote/remote_phone_server.h"
#include "remote/secure_random.h"
#include "support/background_workers.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <thread>

namespace zq {
namespace {

using namespace std::chrono_literals;
using testing::connectTo;
using testing::TempDir;

// Answers page commands like the host page would; records every script it is given and whether
// it ran on the main thread.
class ScriptedWebView : public WebView {
 public:
  void evaluateScript(const std::string& script, ScriptCompletion done) override {
    std::lock_guard<std::mutex> guard(mutex);
    scripts.push_back(script);
    if (!onMainThread()) offMainThread = true;
    if (hold) {
      held.push_back(std::move(done));
      return;
    }
    ScriptResult result;
    for (const auto& [marker, answer] : answers) {
      if (script.find(marker) != std::string::npos) result.value = Json(answer);
    }
    if (done) done(result);
  }
  void callAsyncFunction(const std::string& body, ScriptCompletion done) override { evaluateScript(body, done); }
  void loadURL(const std::string&) override {}
  void loadHTML(const std::string&) override {}
  void loadFile(const std::string&, const std::string&) override {}
  std::string currentURL() const override { return ""; }

  std::vector<std::string> takeScripts() {
    std::lock_guard<std::mutex> guard(mutex);
    return std::exchange(scripts, {});
  }

  std::function<bool()> onMainThread;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> answers;  // script marker -> string answer
  std::vector<std::string> scripts;
  bool hold = false;
  std::vector<ScriptCompletion> held;
  bool offMainThread = false;
};

struct Reply {
  int status = 0;  // 0: closed without an answer
  std::string head;
  std::string body;
  Json json() const { return parseJson(body).value_or(Json()); }
};

// A connection from `source` (any 127.x.y.z address stands for another host on the network);
// `receiveBuffer` > 0 shrinks the receive window and the segment size to a LAN's (loopback's 64 KiB
// segments let the sender queue megabytes), so a peer that stops reading stalls the sender soon.
int connectFrom(const char* source, uint16_t port, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0) {
    int segment = 1400;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the server closed the connection (within `seconds`) without sending anything.
bool closedWithoutAnswer(int fd, double seconds) {
  struct pollfd p {
    fd, POLLIN, 0
  };
  if (::poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// More bytes than a connection holds while its phone reads nothing: the sender's buffer grows to at
// most the system's largest TCP send buffer, and a phone from connectFrom() opens a window of a few
// KiB. A write of this many bytes to such a phone stays unfinished until the phone reads or goes.
size_t moreThanAStalledConnectionHolds() {
  size_t least = 0, initial = 0, largest = 4 << 20;
  std::ifstream sizes("/proc/sys/net/ipv4/tcp_wmem");
  sizes >> least >> initial >> largest;
  return largest + (1 << 20);
}

// Closes `fd` with a reset, whatever it has not read: the peer's writes fail at once.
void resetAndClose(int fd) {
  struct linger abort {
    1, 0
  };
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

// Bytes waiting in the receive queue of `fd`, unread.
size_t unreadBytes(int fd) {
  int queued = 0;
  return ::ioctl(fd, FIONREAD, &queued) == 0 ? static_cast<size_t>(queued) : 0;
}

// What an event stream writes first: its head and the first snapshot of a server that has none yet.
const std::string kStreamOpening =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-store\r\n"
    "Connection: keep-alive\r\nAccess-Control-Allow-Origin: *\r\n\r\ndata: {}\n\n";

// Reads everything `fd` still delivers until the peer ends the connection; the byte count, or
// nullopt when the connection is still open after `guardSeconds`.
std::optional<size_t> drainUntilClosed(int fd, double guardSeconds) {
  size_t total = 0;
  char buffer[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(guardSeconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd p {
      fd, POLLIN, 0
    };
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return total;
    total += static_cast<size_t>(n);
  }
}

Reply httpExchange(uint16_t port, const std::string& request, const char* source = "127.0.0.1") {
  Reply reply;
  int fd = connectFrom(source, port);
  if (fd < 0) return reply;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string all;
  char buffer[8192];
  for (;;) {
    struct pollfd p {
      fd, POLLIN, 0
    };
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    all.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t end = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return reply;
  reply.status = std::stoi(all.substr(9, 3));
  reply.head = all.substr(0, end);
  reply.body = all.substr(end + 4);
  return reply;
}

std::string httpRequest(const std::string& method, const std::string& target, const std::string& body = "",
                        const std::string& extraHeaders = "") {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders;
  if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return request + "\r\n" + body;
}

// An event-stream client that collects everything the server sends.
class StreamClient {
 public:
  StreamClient(uint16_t port, const std::string& token) {
    fd_ = connectTo(port, 0);  // a quiet stream is not a closed one
    std::string request = httpRequest("GET", "/api/events?token=" + token);
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    reader_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        std::lock_guard<std::mutex> guard(mutex_);
        received_.append(buffer, static_cast<size_t>(n));
      }
      closed_ = true;
    });
  }
  ~StreamClient() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  std::string received() {
    std::lock_guard<std::mutex> guard(mutex_);
    return received_;
  }
  bool waitFor(const std::string& text, double seconds = 5.0) {
    return testing::waitFor([&] { return received().find(text) != std::string::npos; }, seconds);
  }
  bool waitClosed(double seconds) {
    return testing::waitFor([&] { return closed_.load(); }, seconds);
  }

 private:
  int fd_;
  std::thread reader_;
  std::mutex mutex_;
  std::string received_;
  std::atomic<bool> closed_{false};
};

class RemoteServerTest : public ::testing::Test {
 protected:
  RemoteServerTest() : settings(dir / "settings.json") {
    testing::writeFile(dir / "placeholder", "");
    std::filesystem::create_directories(dir / "Resources/ui");
    testing::writeFile(dir / "Resources/ui/remote.html", "<html>phone</html>");
    view.onMainThread = [this] { return loop.isMainThread(); };
  }

  RemoteServerOptions options() {
    return RemoteServerOptions{.bindAddress = "127.0.0.1",
                               .firstPort = 0,
                               .requestTimeoutSeconds = 2.0,
                               .streamTickSeconds = 0.05,
                               .heartbeatEveryTicks = 4,
                               .pageCommandTimeoutSeconds = 3.0,  // generous: a busy CI machine must not time out
                               .startRecordPath = dir / "start.log",
                               .lanAddress = [] { return std::string("192.168.7.7"); }};
  }

  std::unique_ptr<RemotePhoneServer> makeServer(RemoteServerOptions o) {
    return std::make_unique<RemotePhoneServer>(loop, settings, Clock::system(), std::move(o));
  }

  // A running server over the fixture's resources and web view.
  std::unique_ptr<RemotePhoneServer> startedServer(RemoteServerOptions o) {
    auto server = makeServer(std::move(o));
    EXPECT_EQ(server->start(dir / "Resources", &view)["running"], true);
    return server;
  }

  // Runs the exchange on a worker while the main loop turns (page commands hop to it).
  Reply call(uint16_t port, const std::string& request) {
    auto future = std::async(std::launch::async, [port, request] { return httpExchange(port, request); });
    EXPECT_TRUE(testing::spinUntil([&] { return future.wait_for(0s) == std::future_status::ready; }, 15.0));
    return future.get();
  }

  std::string pairDevice(RemotePhoneServer& server, const std::string& name) {
    std::string code = server.status()["code"];
    Reply reply = call(server.port(), httpRequest("POST", "/api/pair", Json{{"code", code}, {"name", name}}.dump()));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json()["ok"], true) << reply.body;
    return reply.json().value("token", "");
  }

  TempDir dir;
  GlibEventLoop loop;
  SettingsStore settings;
  ScriptedWebView view;
};

TEST_F(RemoteServerTest, StartStatusStopAndStartRecord) {
  auto server = makeServer(options());
  EXPECT_EQ(server->status(), (Json{{"ok", true}, {"running", false}}));

  Json status = server->start(dir / "Resources", &view);
  ASSERT_EQ(status["running"], true) << status.dump();
  uint16_t port = server->port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(status["port"], port);
  EXPECT_EQ(status["ip"], "192.168.7.7");
  EXPECT_EQ(status["url"], "http://192.168.7.7:" + std::to_string(port) + "/remote");
  EXPECT_TRUE(std::regex_match(status["code"].get<std::string>(), std::regex("[0-9]{6}")));
  EXPECT_GE(status["expiresIn"], 299);
  EXPECT_LE(status["expiresIn"], 300);
  EXPECT_EQ(status["qr"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
  EXPECT_EQ(status["devices"], Json::array());
  EXPECT_EQ(status["lanOnly"], true);
  EXPECT_EQ(status["hasWebView"], true);
  EXPECT_EQ(status.size(), 11u);

  std::string record = testing::readFile(dir / "start.log");
  EXPECT_TRUE(std::regex_match(
      record, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000\] remote start webViewNil=false\n)")))
      << record;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "start.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  server->stop();
  EXPECT_EQ(server->status(), (Json{{"ok", true}, {"running", false}}));
  EXPECT_EQ(connectTo(port), -1);  // nothing listens any more
  server->stop();                  // a stop on a stopped server changes nothing but saves
  EXPECT_EQ(settings.value(RemotePhoneServer::kDefaultsKey), Json::array());

  status = server->start(dir / "Resources", nullptr);
  EXPECT_EQ(status["hasWebView"], false);
  EXPECT_NE(testing::readFile(dir / "start.log").find("webViewNil=true\n"), std::string::npos);
}

TEST_F(RemoteServerTest, PortsTakenByOtherPrograms) {
  // Ten consecutive free ports, held by "other programs", away from the ports that outgoing
  // connections take: those linger closed (TIME_WAIT) after the loopback traffic of earlier tests
  // or of anything else on the machine, and on a busy machine no ten of them in a row are free.
  int ephemeralLow = 32768, ephemeralHigh = 60999;
  {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> ephemeralLow >> ephemeralHigh;
  }
  std::vector<std::unique_ptr<testing::LoopbackListener>> held;
  uint16_t first = 0;
  for (int base = 20000; base < 65000 && held.size() < 10; base += 17) {
    if (base + 9 >= ephemeralLow && base <= ephemeralHigh) continue;
    held.clear();
    for (int p = base; p < base + 10; ++p) {
      // Bound as the server binds: closed connections of servers on the port do not count.
      auto listener = std::make_unique<testing::LoopbackListener>(p, false, 1);
      if (!listener->ok()) break;
      held.push_back(std::move(listener));
    }
    first = static_cast<uint16_t>(base);
  }
  ASSERT_EQ(held.size(), 10u);

  RemoteServerOptions o = options();
  o.firstPort = first;
  auto server = makeServer(o);
  Json failure = server->start(dir / "Resources", &view);
  EXPECT_EQ(failure, (Json{{"ok", false},
                           {"error", "端口 " + std::to_string(first) + "-" + std::to_string(first + 9) +
                                         " 都被占用，无法开启远程连接"}}));
  EXPECT_FALSE(server->isRunning());

  held[1].reset();  // the second port frees up; the first stays taken
  Json status = server->start(dir / "Resources", &view);
  EXPECT_EQ(status["port"], first + 1);
  EXPECT_EQ(status["url"], "http://192.168.7.7:" + std::to_string(first + 1) + "/remote");
  server->stop();
}

TEST_F(RemoteServerTest, DefaultPortRangeMessage) {
  RemoteServerOptions o = options();
  o.firstPort = 43128;
  o.bindAddress = "192.0.2.1";  // not an address of this machine: every bind fails
  auto server = makeServer(o);
  EXPECT_EQ(server->start(dir / "Resources", nullptr),
            (Json{{"ok", false}, {"error", "端口 43128-43137 都被占用，无法开启远程连接"}}));
}

TEST_F(RemoteServerTest, EveryRouteWithGoodAndBadTokens) {
  auto server = makeServer(options());
  ASSERT_EQ(server->start(dir / "Resources", &view)["running"], true);
  const uint16_t port = server->port();

  // Open routes.
  Reply page = call(port, httpRequest("GET", "/remote?c=123456"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>phone</html>");
  EXPECT_NE(page.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_EQ(call(port, httpRequest("HEAD", "/")).body, "404");
  EXPECT_EQ(call(port, httpRequest("POST", "/remote.html")).status, 404);
  EXPECT_EQ(call(port, httpRequest("GET", "/health")).json(), (Json{{"ok", true}, {"running", true}}));
  Json info = call(port, httpRequest("GET", "/api/pair-info")).json();
  EXPECT_EQ(info["code"], server->status()["code"]);  // a loopback caller sees the code
  EXPECT_EQ(info["url"], "http://192.168.7.7:" + std::to_string(port) + "/remote");
  EXPECT_EQ(info["qr"].get<std::string>().rfind("data:image/png", 0), 0u);

  // DNS rebinding: a name in Host is refused before anything else happens.
  Reply rebound = call(port, "GET /health HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\n\r\n");
  EXPECT_EQ(rebound.status, 403);
  std::string code = server->status()["code"];
  std::string pairBody = Json{{"code", code}}.dump();
  Reply reboundPair = call(port, "POST /api/pair HTTP/1.1\r\nHost: attacker.test\r\nContent-Length: " +
                                     std::to_string(pairBody.size()) + "\r\n\r\n" + pairBody);
  EXPECT_EQ(server->status()["devices"].size(), 0u);
  EXPECT_EQ(call(port, "GET /health HTTP/1.1\r\nHost: localhost:1\r\n\r\n").status, 200);

  // Pairing: not JSON is a wrong code with the default name.
  Json wrong = call(port, httpRequest("POST", "/api/pair", "not json")).json();
  EXPECT_EQ(wrong, (Json{{"ok", false}, {"error", "配对码错误（还可尝试 4 次）"}}));
  const std::string token = pairDevice(*server, "Phone A");
  ASSERT_EQ(token.size(), 64u);
  std::string stored = testing::readFile(dir / "settings.json");
  EXPECT_EQ(stored.find(token), std::string::npos);
  EXPECT_NE(stored.find(sha256Hex(token)), std::string::npos);

  const std::string header = "X-ZQ-Token: " + token + "\r\n";
  const std::string bad = "X-ZQ-Token: " + std::string(64, 'f') + "\r\n";
  const Json unauthorized{{"ok", false}, {"error", "未配对或授权失效"}};

  // Every protected route refuses a bad, an empty or a missing token.
  for (const char* route : {"/api/state", "/api/send", "/api/stop", "/api/approve", "/api/devices", "/api/revoke",
                            "/api/unknown", "/api/events"}) {
    SCOPED_TRACE(route);
    for (const std::string& request : {httpRequest("POST", route, "{}", bad), httpRequest("GET", route),
                                       httpRequest("POST", std::string(route) + "?token=", "{}", header)}) {
      Reply reply = call(port, request);
      EXPECT_EQ(reply.status, 401);
      EXPECT_EQ(reply.json(), unauthorized);
    }
  }
  EXPECT_EQ(call(port, httpRequest("GET", "/api/pair", "", header)).json(),
            (Json{{"ok", false}, {"error", "未知接口"}}));
  EXPECT_EQ(call(port, httpRequest("GET", "/api/pair")).status, 401);
  EXPECT_TRUE(view.takeScripts().empty());

  // The token in the query, the header or the body.
  EXPECT_EQ(call(port, httpRequest("GET", "/api/state?token=" + token)).body, "{}");
  EXPECT_EQ(call(port, httpRequest("GET", "/api/state", "", header)).body, "{}");
  EXPECT_EQ(call(port, httpRequest("POST", "/api/state", Json{{"token", token}}.dump())).body, "{}");
  server->updateSnapshot("{\"text\":\"hello\"}");
  EXPECT_EQ(call(port, httpRequest("GET", "/api/state", "", header)).body, "{\"text\":\"hello\"}");
  Reply unknown = call(port, httpRequest("GET", "/api/nothing", "", header));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json(), (Json{{"ok", false}, {"error", "未知接口"}}));
  EXPECT_EQ(call(port, httpRequest("GET", "/nothing")).body, "404");

  // Sending a message.
  view.answers = {{"var p=", "host"}, {"#/chat", "ok"}};
  Json sent = call(port, httpRequest("POST", "/api/send", Json{{"text", "  你好 \n"}}.dump(), header)).json();
  EXPECT_EQ(sent, (Json{{"ok", true}}));
  auto scripts = view.takeScripts();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_NE(scripts[0].find("{\"text\":\"你好\"}"), std::string::npos);
  EXPECT_NE(scripts[1].find("#/chat"), std::string::npos);
  EXPECT_FALSE(view.offMainThread);

  const Json tooLong{{"ok", false}, {"error", "消息为空或超过 4000 字"}};
  EXPECT_EQ(call(port, httpRequest("POST", "/api/send", Json{{"text", " \n\t "}}.dump(), header)).json(), tooLong);
  EXPECT_EQ(call(port, httpRequest("POST", "/api/send", Json{{"text", std::string(4001, 'x')}}.dump(), header)).json(),
            tooLong);
  EXPECT_EQ(call(port, httpRequest("POST", "/api/send", Json{{"text", 5}}.dump(), header)).json(), tooLong);
  EXPECT_TRUE(view.takeScripts().empty());
  EXPECT_EQ(call(port, httpRequest("POST", "/api/send", Json{{"text", std::string(4000, 'x')}}.dump(), header)).status,
            200);
  view.takeScripts();

  view.answers = {{"var p=", "none"}};
  Reply none = call(port, httpRequest("POST", "/api/send", Json{{"text", "hi"}}.dump(), header));
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.json()["error"], "电脑端界面未就绪，请确认 App 已完全打开");
  view.answers = {{"var p=", "err:TypeError"}};
  Reply failed = call(port, httpRequest("POST", "/api/send", Json{{"text", "hi"}}.dump(), header));
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.head.find("500 Error"), std::string::npos);
  EXPECT_EQ(failed.json()["error"], "发送失败：err:TypeError");

  // Stop.
  view.answers = {{"h.stop()", "ok"}};
  EXPECT_EQ(call(port, httpRequest("POST", "/api/stop", "", header)).json(), (Json{{"ok", true}}));
  view.answers = {{"h.stop()", "none"}};
  Reply notReady = call(port, httpRequest("POST", "/api/stop", "", header));
  EXPECT_EQ(notReady.status, 503);
  EXPECT_EQ(notReady.json()["error"], "电脑端未就绪");
  view.takeScripts();

  // Approval: a decision is required; refuse words refuse; anything else approves.
  view.answers = {{"zq-ap-", "ok"}};
  for (const Json& body : {Json::object(), Json{{"decision", ""}}, Json{{"decision", "  \n"}},
                           Json{{"decision", false}}, Json{{"decision", 0}}}) {
    Reply missing = call(port, httpRequest("POST", "/api/approve", body.dump(), header));
    EXPECT_EQ(missing.status, 400) << body.dump();
    EXPECT_EQ(missing.json(), (Json{{"ok", false}, {"error", "缺少审批决定"}}));
  }
  EXPECT_TRUE(view.takeScripts().empty());
  EXPECT_EQ(call(port, httpRequest("POST", "/api/approve", Json{{"decision", " No \n"}}.dump(), header)).status, 200);
  EXPECT_EQ(call(port, httpRequest("POST", "/api/approve", Json{{"decision", "好的"}}.dump(), header)).status, 200);
  scripts = view.takeScripts();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_NE(scripts[0].find("'zq-ap-cancel'"), std::string::npos);
  EXPECT_NE(scripts[1].find("'zq-ap-ok'"), std::string::npos);
  view.answers = {{"zq-ap-", "none"}};
  Reply over = call(port, httpRequest("POST", "/api/approve", Json{{"decision", "yes"}}.dump(), header));
  EXPECT_EQ(over.status, 503);
  EXPECT_EQ(over.json()["error"], "电脑端未就绪或审批已结束");

  // Devices and revocation.
  const std::string second = pairDevice(*server, "Phone B");
  Json devices = call(port, httpRequest("GET", "/api/devices", "", header)).json();
  ASSERT_EQ(devices["devices"].size(), 2u);
  EXPECT_FALSE(devices.dump().find("token") != std::string::npos);
  std::string idB;
  for (const auto& d : devices["devices"]) {
    if (d["name"] == "Phone B") idB = d["id"];
  }
  Json afterRevoke = call(port, httpRequest("POST", "/api/revoke", Json{{"id", idB}}.dump(), header)).json();
  EXPECT_EQ(afterRevoke["running"], true);
  EXPECT_EQ(afterRevoke["devices"].size(), 1u);
  EXPECT_EQ(call(port, httpRequest("GET", "/api/state", "", "X-ZQ-Token: " + second + "\r\n")).status, 401);
  EXPECT_EQ(call(port, httpRequest("POST", "/api/revoke", "{}", header)).json()["devices"].size(), 1u);
}

// The first route whose method and path match answers: methods and paths match exactly (the
// decoded path, without the query), and a path under /api/ asks for a paired device's token before
// it learns that it is unknown.
TEST_F(RemoteServerTest, RoutesMatchMethodAndPathInOrder) {
  auto server = startedServer(options());
  const uint16_t port = server->port();
  const std::string header = "X-ZQ-Token: " + pairDevice(*server, "P") + "\r\n";
  const std::string unauthorized = "{\"error\":\"未配对或授权失效\",\"ok\":false}";
  const std::string unknown = "{\"error\":\"未知接口\",\"ok\":false}";
  struct Case {
    const char* method;
    const char* target;
    bool paired;
    int status;
    std::string body;
  };
  for (const Case& c : {
           Case{"GET", "/", false, 200, "<html>phone</html>"},
           Case{"GET", "/remote%2Ehtml?x=1", false, 200, "<html>phone</html>"},
           Case{"get", "/remote", false, 404, "404"},
           Case{"HEAD", "/remote", true, 404, "404"},
           Case{"PUT", "/health", false, 200, "{\"ok\":true,\"running\":true}"},
           Case{"GET", "/health/", false, 404, "404"},
           Case{"GET", "/api", true, 404, "404"},
           Case{"GET", "/API/state", true, 404, "404"},
           Case{"GET", "/api/", false, 401, unauthorized},
           Case{"GET", "/api/", true, 404, unknown},
           Case{"GET", "/api/pair", false, 401, unauthorized},
           Case{"GET", "/api/pair", true, 404, unknown},
           Case{"DELETE", "/api/state", true, 200, "{}"},
           Case{"GET", "/api/state/", true, 404, unknown},
       }) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + (c.paired ? " paired" : ""));
    Reply reply = call(port, httpRequest(c.method, c.target, "", c.paired ? header : ""));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

// A page that takes a message but acknowledges it late: the phone learns that the message may
// have arrived, and a retry with the same id does not send it again; once the page has answered,
// a retry gets that answer. Without an id every request sends, as before.
TEST_F(RemoteServerTest, ARetryWithTheSameIdSendsTheMessageOnce) {
  RemoteServerOptions o = options();
  o.pageCommandTimeoutSeconds = 0.3;
  auto server = startedServer(o);
  const std::string header = "X-ZQ-Token: " + pairDevice(*server, "P") + "\r\n";
  auto send = [&](const std::string& text, std::optional<std::string> id) {
    Json body{{"text", text}};
    if (id) body["clientId"] = *id;
    return call(server->port(), httpRequest("POST", "/api/send", body.dump(), header));
  };
  auto sent = [&] {  // the messages the page was given since the last look
    size_t count = 0;
    for (const auto& script : view.takeScripts()) count += script.find("var p=") != std::string::npos;
    return count;
  };
  const Json unconfirmed{{"ok", false}, {"error", PhoneRoutes::kSendUnconfirmed}};
  const Json ok{{"ok", true}};

  view.hold = true;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Reply reply = send("hi", "m1");
    EXPECT_EQ(reply.status, 503) << attempt;
    EXPECT_EQ(reply.json(), unconfirmed) << attempt;
  }
  EXPECT_EQ(sent(), 1u) << "the retry sent the message again";
  {
    std::lock_guard<std::mutex> guard(view.mutex);
    ASSERT_EQ(view.held.size(), 1u);
    ScriptResult result;
    result.value = Json("host");
    view.held[0](result);
    view.held.clear();
    view.hold = false;
    view.answers = {{"var p=", "host"}, {"#/chat", "ok"}};
  }
  EXPECT_EQ(send("hi", "m1").json(), ok);
  EXPECT_EQ(sent(), 0u);

  EXPECT_EQ(send("hi", "m2").json(), ok);
  EXPECT_EQ(send("hi", std::nullopt).json(), ok);
  EXPECT_EQ(send("hi", std::nullopt).json(), ok);
  EXPECT_EQ(send("hi", "").json(), ok);  // an empty id is no id
  EXPECT_EQ(sent(), 4u);
  view.hold = true;
  EXPECT_EQ(send("hi", std::nullopt).json(), unconfirmed);
  EXPECT_EQ(send("hi", std::nullopt).json(), unconfirmed);
  EXPECT_EQ(sent(), 2u);
  {
    std::lock_guard<std::mutex> guard(view.mutex);
    view.hold = false;
  }

  // An id is at most kMessageIdLimit bytes.
  Reply longest = send("hi", std::string(PhoneRoutes::kMessageIdLimit, 'i'));
  EXPECT_EQ(longest.json(), ok);
  Reply tooLong = send("hi", std::string(PhoneRoutes::kMessageIdLimit + 1, 'i'));
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(tooLong.json(), (Json{{"ok", false}, {"error", PhoneRoutes::kBadMessageId}}));
  EXPECT_EQ(sent(), 1u);

  // kRememberedMessageIds are remembered (m1, m2 and the longest so far); past them the oldest,
  // m1, is forgotten and would send again.
  for (size_t i = 3; i < PhoneRoutes::kRememberedMessageIds; ++i) send("hi", "n" + std::to_string(i));
  EXPECT_EQ(sent(), PhoneRoutes::kRememberedMessageIds - 3);
  EXPECT_EQ(send("hi", "m1").json(), ok);
  EXPECT_EQ(sent(), 0u);
  send("hi", "past");
  EXPECT_EQ(sent(), 1u);
  EXPECT_EQ(send("hi", "m1").json(), ok);
  EXPECT_EQ(sent(), 1u);
  EXPECT_EQ(send("hi", std::string(PhoneRoutes::kMessageIdLimit, 'i')).json(), ok);
  EXPECT_EQ(sent(), 0u);
  // A page that took nothing leaves the id free: the retry sends.
  view.answers = {{"var p=", "none"}};
  EXPECT_EQ(send("hi", "m3").status, 503);
  view.answers = {{"var p=", "host"}, {"#/chat", "ok"}};
  EXPECT_EQ(send("hi", "m3").json(), ok);
  EXPECT_EQ(sent(), 2u);
}

// A retry that comes while the first is still waiting for the page shares that wait and its
// answer: the page is given the message once.
TEST_F(RemoteServerTest, ARetryDuringTheFirstWaitSharesItsAnswer) {
  auto server = startedServer(options());
  const std::string header = "X-ZQ-Token: " + pairDevice(*server, "P") + "\r\n";
  const std::string request = httpRequest("POST", "/api/send", Json{{"text", "hi"}, {"clientId", "w"}}.dump(), header);
  const uint16_t port = server->port();
  view.hold = true;
  auto first = std::async(std::launch::async, [&] { return httpExchange(port, request); });
  ASSERT_TRUE(testing::spinUntil([&] {
    std::lock_guard<std::mutex> guard(view.mutex);
    return view.held.size() == 1;
  }));
  auto retry = std::async(std::launch::async, [&] { return httpExchange(port, request); });
  {
    std::lock_guard<std::mutex> guard(view.mutex);
    view.hold = false;
    view.answers = {{"#/chat", "ok"}};
    ScriptResult result;
    result.value = Json("host");
    view.held[0](result);
  }
  ASSERT_TRUE(testing::spinUntil(
      [&] {
        return first.wait_for(0s) == std::future_status::ready && retry.wait_for(0s) == std::future_status::ready;
      },
      15.0));
  EXPECT_EQ(first.get().json(), (Json{{"ok", true}}));
  EXPECT_EQ(retry.get().json(), (Json{{"ok", true}}));
  size_t sent = 0;
  for (const auto& script : view.takeScripts()) sent += script.find("var p=") != std::string::npos;
  EXPECT_EQ(sent, 1u);
}

TEST_F(RemoteServerTest, PageCommandsWithoutAnswer) {
  RemoteServerOptions o = options();
  o.pageCommandTimeoutSeconds = 0.3;
  auto server = makeServer(o);
  ASSERT_EQ(server->start(dir / "Resources", &view)["running"], true);
  const std::string token = pairDevice(*server, "P");
  const std::string header = "X-ZQ-Token: " + token + "\r\n";

  // The page never completes: 503 after the wait; the late completion writes into a box that is
  // still alive (the sanitizer build would catch a write into freed memory).
  view.hold = true;
  Reply late = call(server->port(), httpRequest("POST", "/api/send", Json{{"text", "hi"}}.dump(), header));
  EXPECT_EQ(late.status, 503);
  EXPECT_EQ(late.json()["error"], PhoneRoutes::kSendUnconfirmed);
  ASSERT_EQ(view.held.size(), 1u);
  ScriptResult result;
  result.value = Json("host");
  view.held[0](result);

  // Without a web view there is nothing to wait for.
  server->start(dir / "Resources", nullptr);
  const std::string again = pairDevice(*server, "P");
  EXPECT_EQ(call(server->port(), httpRequest("POST", "/api/stop", "", "X-ZQ-Token: " + again + "\r\n")).status, 503);
  Reply unsent = call(server->port(), httpRequest("POST", "/api/send", Json{{"text", "hi"}, {"clientId", "u"}}.dump(),
                                                  "X-ZQ-Token: " + again + "\r\n"));
  EXPECT_EQ(unsent.status, 503);
  EXPECT_EQ(unsent.json()["error"], "电脑端未响应（可能已锁屏/关闭），请重试");
}

TEST_F(RemoteServerTest, EventStreamsFollowSnapshotsHeartbeatsAndRevocation) {
  auto server = makeServer(options());
  ASSERT_EQ(server->start(dir / "Resources", &view)["running"], true);
  const uint16_t port = server->port();
  const std::string tokenA = pairDevice(*server, "A");
  const std::string tokenB = pairDevice(*server, "B");

  StreamClient a(port, tokenA);
  StreamClient b(port, tokenB);
  ASSERT_TRUE(a.waitFor("data: {}\n\n"));
  ASSERT_TRUE(b.waitFor("data: {}\n\n"));
  EXPECT_EQ(a.received().rfind(
                "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-store\r\n"
                "Connection: keep-alive\r\nAccess-Control-Allow-Origin: *\r\n\r\ndata: {}\n\n",
                0),
            0u);
  ASSERT_TRUE(testing::spinUntil([&] { return server->openStreamCount() == 2; }));

  server->updateSnapshot("{\"text\":\"one\"}");
  server->updateSnapshot("{\"text\":\"one\"}");  // unchanged: pushed once
  EXPECT_TRUE(a.waitFor("data: {\"text\":\"one\"}\n\n"));
  EXPECT_TRUE(b.waitFor("data: {\"text\":\"one\"}\n\n"));
  EXPECT_TRUE(a.waitFor("data: {\"heartbeat\":"));
  std::regex heartbeat("data: \\{\"heartbeat\":\\d{10}\\}\n\n");
  EXPECT_TRUE(std::regex_search(a.received(), heartbeat));
  std::string text = b.received();
  size_t first = text.find("{\"text\":\"one\"}");
  EXPECT_EQ(text.find("{\"text\":\"one\"}", first + 1), std::string::npos);

  // Revoking A ends A's stream at once; B goes on.
  Json devices = server->status()["devices"];
  std::string idA;
  for (const auto& d : devices) {
    if (d["name"] == "A") idA = d["id"];
  }
  server->revokeDevice(idA);
  EXPECT_TRUE(a.waitClosed(30.0));
  server->updateSnapshot("");
  EXPECT_TRUE(testing::waitFor(
      [&] {
        std::string all = b.received();
        return all.find("data: {}\n\n", all.find("{\"text\":\"one\"}")) != std::string::npos;
      },
      5.0));
  EXPECT_EQ(server->openStreamCount(), 1u);

  // Stopping ends every stream.
  server->stop();
  EXPECT_TRUE(b.waitClosed(30.0));
  EXPECT_EQ(server->openStreamCount(), 0u);
}

// A phone that stops reading is dropped when an event cannot go through within the send deadline:
// not before it, and before the whole event reached the phone.
TEST_F(RemoteServerTest, APhoneThatStopsReadingIsDroppedAtTheSendDeadline) {
  RemoteServerOptions o = options();
  o.eventSendTimeoutMs = 500;
  auto server = startedServer(o);
  const uint16_t port = server->port();
  const std::string token = pairDevice(*server, "stuck");

  int stuck = connectFrom("127.0.0.1", port, 4096);
  ASSERT_GE(stuck, 0);
  std::string request = httpRequest("GET", "/api/events", "", "X-ZQ-Token: " + token + "\r\n");
  ::send(stuck, request.data(), request.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(testing::spinUntil([&] { return server->openStreamCount() == 1; }, 30.0));

  const std::string event = "data: {\"text\":\"" + std::string(moreThanAStalledConnectionHolds(), 'x') + "\"}\n\n";
  const auto pushed = std::chrono::steady_clock::now();  // the write, and its deadline, start later
  server->updateSnapshot(event.substr(6, event.size() - 8));
  ASSERT_TRUE(testing::spinUntil([&] { return server->openStreamCount() == 0; }, 30.0));
  double droppedAfter = testing::secondsSince(pushed);
  // The write counts its deadline in whole milliseconds.
  EXPECT_GE(droppedAfter, o.eventSendTimeoutMs / 1000.0 - 0.001);
  std::optional<size_t> got = drainUntilClosed(stuck, 30.0);
  ASSERT_TRUE(got) << "the dropped stream's connection is still open";
  EXPECT_LT(*got, kStreamOpening.size() + event.size()) << "the whole event went out";
  ::close(stuck);
}

// Beyond the connection limit a connection is closed at once, without an answer, while the silent
// connections that fill it still hold their places; once they go there is room again.
TEST_F(RemoteServerTest, ConnectionsPastTheLimitAreClosedAtOnce) {
  RemoteServerOptions o = options();
  o.maxConnections = 2;
  o.requestTimeoutSeconds = 600.0;  // the silent connections keep their places until they close
  auto server = startedServer(o);
  const uint16_t port = server->port();

  // Taken in the order they connect: these two are admitted before the third.
  int silent1 = connectTo(port);
  int silent2 = connectTo(port);
  Reply refused = httpExchange(port, httpRequest("GET", "/health"));
  EXPECT_EQ(refused.status, 0);
  EXPECT_FALSE(closedWithoutAnswer(silent1, 0));
  EXPECT_FALSE(closedWithoutAnswer(silent2, 0));
  ::close(silent1);
  ::close(silent2);
  EXPECT_TRUE(
      testing::spinUntil([&] { return httpExchange(port, httpRequest("GET", "/health")).status == 200; }, 30.0));
}

// A connection that sends nothing is closed without an answer when the request time-out passes,
// not before.
TEST_F(RemoteServerTest, SilentPeersAreClosedAtTheRequestTimeOut) {
  RemoteServerOptions o = options();
  o.requestTimeoutSeconds = 0.5;
  auto server = startedServer(o);
  const auto connected = std::chrono::steady_clock::now();  // the time-out starts later
  int silent = connectTo(server->port());
  ASSERT_GE(silent, 0);
  EXPECT_TRUE(closedWithoutAnswer(silent, 30.0));
  EXPECT_GE(testing::secondsSince(connected), o.requestTimeoutSeconds);
  ::close(silent);
}

TEST_F(RemoteServerTest, ConnectionsBeyondTheWorkersAreClosedAtOnce) {
  BackgroundWorkers workers(std::chrono::seconds(10), 1);
  RemoteServerOptions o = options();
  o.workers = &workers;
  o.requestTimeoutSeconds = 600.0;  // the silent connection keeps the one worker until it closes
  auto server = startedServer(o);
  const uint16_t port = server->port();

  int silent = connectTo(port);  // takes the one worker
  ASSERT_TRUE(testing::spinUntil([&] { return workers.threadCount() == 1; }, 30.0));
  EXPECT_EQ(httpExchange(port, httpRequest("GET", "/health")).status, 0);
  EXPECT_FALSE(closedWithoutAnswer(silent, 0)) << "the worker was free again before the refusal";
  ::close(silent);  // its read ends and frees the worker
  EXPECT_TRUE(
      testing::spinUntil([&] { return httpExchange(port, httpRequest("GET", "/health")).status == 200; }, 30.0));
}

// Event streams take at most their share of the connections and of the workers' long share; a
// stream past either is answered busy at once, and a plain request still finds room beside them.
TEST_F(RemoteServerTest, StreamsPastTheirShareAreBusyAndRequestsStillAnswer) {
  struct Case {
    const char* name;
    size_t maxEventStreams;
    size_t maxLongTasks;
    size_t opened;  // streams that open before the share is full
  };
  for (const Case& c : {Case{"connection share", 2, 8, 2}, Case{"long share of the workers", 4, 1, 1}}) {
    SCOPED_TRACE(c.name);
    BackgroundWorkers workers(std::chrono::seconds(10), 8, c.maxLongTasks);
    RemoteServerOptions o = options();
    o.workers = &workers;
    o.maxConnections = 4;
    o.maxEventStreams = c.maxEventStreams;
    auto server = startedServer(o);
    const uint16_t port = server->port();
    const std::string token = pairDevice(*server, "phone");

    // As many streams as there are connections, kept open while the requests are made.
    std::vector<std::unique_ptr<StreamClient>> streams;
    for (size_t i = 0; i < o.maxConnections; ++i) {
      streams.push_back(std::make_unique<StreamClient>(port, token));
      if (i < c.opened) {
        ASSERT_TRUE(streams.back()->waitFor("data: {}\n\n")) << "stream " << i;
        continue;
      }
      StreamClient& refused = *streams.back();
      EXPECT_TRUE(refused.waitClosed(30.0)) << "stream " << i;
      EXPECT_EQ(refused.received().rfind("HTTP/1.1 503 Error\r\n", 0), 0u) << refused.received();
      EXPECT_NE(refused.received().find(Json{{"ok", false}, {"error", "实时连接已满，请稍后重试"}}.dump()),
                std::string::npos)
          << refused.received();
    }
    EXPECT_EQ(server->openStreamCount(), c.opened);
    EXPECT_EQ(httpExchange(port, httpRequest("GET", "/health")).status, 200);
    EXPECT_EQ(call(port, httpRequest("GET", "/api/state?token=" + token)).status, 200);
    for (size_t i = 0; i < c.opened; ++i) EXPECT_FALSE(streams[i]->waitClosed(0.05)) << "stream " << i;
    server->stop();
    streams.clear();
  }
}

TEST_F(RemoteServerTest, LegacyRegistryIsResavedAsDigests) {
  const std::string legacy = std::string(32, 'b') + std::string(32, 'c');
  settings.set(RemotePhoneServer::kDefaultsKey,
               Json::array({Json{{"id", "OLD"}, {"token", legacy}, {"name", "old phone"}, {"lastSeenAt", 1}}}));
  auto server = makeServer(options());
  ASSERT_EQ(server->start(dir / "Resources", &view)["running"], true);
  EXPECT_EQ(call(server->port(), httpRequest("GET", "/api/state?token=" + legacy)).status, 200);
  server->stop();
  std::string stored = testing::readFile(dir / "settings.json");
  EXPECT_EQ(stored.find(legacy), std::string::npos);
  EXPECT_NE(stored.find(sha256Hex(legacy)), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Sixteen phones whose event streams stopped reading, each stream's task inside a write that cannot
// finish while they are held: snapshots pushed from the main thread, as the host's poll pushes them,
// return, and a phone's command is answered, all while the stalled phones are still held. Unpairing
// a device ends its streams in the middle of their writes; the others end when their phones go.
TEST_F(RemoteServerTest, StalledStreamsNeverStallTheMainThread) {
  RemoteServerOptions o = options();
  o.eventSendTimeoutMs = 600000;       // no stalled phone is dropped for its deadline during the test
  o.pageCommandTimeoutSeconds = 30.0;  // a command answered late is still answered
  auto server = startedServer(o);
  const uint16_t port = server->port();
  std::vector<int> stalled;
  std::vector<std::string> stalledIds;
  for (int device = 0; device < 4; ++device) {
    Json paired = server->pair(server->pairInfo(true)["code"], "stalled");
    ASSERT_EQ(paired["ok"], true) << paired.dump();
    stalledIds.push_back(paired["device"]["id"]);
    const std::string request = httpRequest("GET", "/api/events?token=" + paired["token"].get<std::string>());
    for (int i = 0; i < 4; ++i) {
      int fd = connectFrom("127.0.0.1", port, 4096);
      ASSERT_GE(fd, 0);
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      stalled.push_back(fd);  // never read
    }
  }
  ASSERT_TRUE(testing::spinUntil([&] { return server->openStreamCount() == 16; }, 30.0));
  // Should a push, the command or a revocation ever wait on a stalled phone, the phones go (reset)
  // after a guard, so that the test fails instead of hanging.
  testing::HangGuard guard(60, [&stalled] {
    for (int fd : stalled) resetAndClose(fd);
  });
  // An event too big for what a phone that reads nothing lets through: once its first bytes reach a
  // phone, that stream's task is in a write that goes on until the phone reads or goes.
  server->updateSnapshot("{\"text\":\"" + std::string(moreThanAStalledConnectionHolds(), 'x') + "\"}");
  ASSERT_TRUE(testing::waitFor(
      [&] {
        return std::all_of(stalled.begin(), stalled.end(),
                           [](int fd) { return unreadBytes(fd) > kStreamOpening.size(); });
      },
      30.0))
      << "the big event did not start on every stream";

  // Pushes and a command while every stream is stuck, the pushes also from a timer as the poll's.
  for (int i = 0; i < 20; ++i) server->updateSnapshot("{\"ts\":" + std::to_string(i) + "}");
  EXPECT_EQ(server->openStreamCount(), 16u);
  const std::string header = "X-ZQ-Token: " + pairDevice(*server, "commands") + "\r\n";
  view.answers = {{"var p=", "host"}, {"#/chat", "ok"}};
  int polls = 0;
  TimerId poll = loop.startRepeatingTimer(
      0.05, [&] { server->updateSnapshot("{\"text\":\"poll\",\"ts\":" + std::to_string(++polls) + "}"); });
  EXPECT_TRUE(testing::spinUntil([&] { return polls >= 3; }, 30.0));
  for (int i = 0; i < 3; ++i) {
    Reply sent = call(port, httpRequest("POST", "/api/send", Json{{"text", "hi"}}.dump(), header));
    EXPECT_EQ(sent.status, 200) << sent.body;
  }
  loop.cancelTimer(poll);
  EXPECT_EQ(server->openStreamCount(), 16u) << "the stalled phones were let go before the commands were answered";
  EXPECT_FALSE(view.offMainThread);

  // Unpairing ends a device's streams although their writes are stuck; the phones still read nothing.
  server->revokeDevice(stalledIds[0]);
  server->revokeDevice(stalledIds[1]);
  EXPECT_TRUE(testing::spinUntil([&] { return server->openStreamCount() == 8; }, 30.0))
      << server->openStreamCount() << " streams open";
  guard.release();
  ASSERT_FALSE(guard.fired()) << "a push, the command or a revocation waited on a stalled phone";
  for (int fd : stalled) ::close(fd);
  EXPECT_TRUE(testing::spinUntil([&] { return server->openStreamCount() == 0; }, 30.0))
      << server->openStreamCount() << " streams still open after their phones went";
}

// Pairings and revocations that overlap: what the next start reads is always the latest registry,
// so a revoked phone never comes back.
TEST_F(RemoteServerTest, RevokedPhonesStayRevokedWhenSavesOverlap) {
  auto server = startedServer(options());
  std::mutex pairing;  // one code at a time: concurrent tries would count as wrong codes
  auto pairOne = [&] {
    std::lock_guard<std::mutex> turn(pairing);
    Json reply = server->pair(server->pairInfo(true)["code"], "racing");
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply["device"].value("id", "");
  };
  auto idsIn = [](const Json& devices) {
    std::set<std::string> ids;
    for (const auto& d : devices) ids.insert(d.value("id", ""));
    return ids;
  };
  auto storedIds = [&] {
    SettingsStore reread(dir / "settings.json");
    return idsIn(reread.value(RemotePhoneServer::kDefaultsKey).value_or(Json::array()));
  };

  std::set<std::string> revoked;
  std::vector<std::string> victims;
  for (int round = 0; round < 30 && !HasFailure(); ++round) {
    while (victims.size() < 6) victims.push_back(pairOne());
    std::vector<std::string> fresh;
    std::vector<std::thread> threads;
    for (int r = 0; r < 3; ++r) {
      threads.emplace_back([&, r] {
        for (int i = r; i < 6; i += 3) server->revokeDevice(victims[i]);
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) fresh.push_back(pairOne());
    });
    for (auto& t : threads) t.join();
    revoked.insert(victims.begin(), victims.end());
    victims = fresh;
    EXPECT_EQ(storedIds(), idsIn(server->status()["devices"])) << "round " << round;
  }

  // The next start, as after a crash: the registry as stored.
  SettingsStore nextSettings(dir / "settings.json");
  RemotePhoneServer next(loop, nextSettings, Clock::system(), options());
  ASSERT_EQ(next.start(dir / "Resources", nullptr)["running"], true);
  for (const std::string& id : idsIn(next.status()["devices"])) EXPECT_EQ(revoked.count(id), 0u) << id;
  next.stop();
}

// One device holds at most four event streams: a fifth replaces its oldest, and another phone still
// gets its stream and its answers.
TEST_F(RemoteServerTest, OneDeviceHoldsAtMostFourStreams) {
  RemoteServerOptions o = options();
  o.maxConnections = 8;
  auto server = startedServer(o);
  const uint16_t port = server->port();
  const std::string greedy = pairDevice(*server, "greedy");
  const std::string other = pairDevice(*server, "other");

  std::vector<std::unique_ptr<StreamClient>> streams;
  for (int i = 0; i < 7; ++i) {
    streams.push_back(std::make_unique<StreamClient>(port, greedy));
    ASSERT_TRUE(streams.back()->waitFor("data: {}\n\n")) << "stream " << i;
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(streams[i]->waitClosed(30.0)) << "stream " << i;
  for (int i = 3; i < 7; ++i) EXPECT_FALSE(streams[i]->waitClosed(0.1)) << "stream " << i;
  EXPECT_TRUE(testing::spinUntil([&] { return server->openStreamCount() == 4; }));

  StreamClient mine(port, other);
  EXPECT_TRUE(mine.waitFor("data: {}\n\n"));
  EXPECT_EQ(call(port, httpRequest("GET", "/api/state?token=" + other)).status, 200);
  server->updateSnapshot("{\"text\":\"after\"}");
  EXPECT_TRUE(mine.waitFor("{\"text\":\"after\"}"));
  EXPECT_TRUE(streams[6]->waitFor("{\"text\":\"after\"}"));
}

// A host on the network that opens many connections and sends nothing holds at most 16 of them;
// a phone on another address is served while the 16 still hold their places.
TEST_F(RemoteServerTest, SilentConnectionsFromOneHostCannotStarveOthers) {
  RemoteServerOptions o = options();
  o.requestTimeoutSeconds = 600.0;  // the silent connections keep their places until they close
  auto server = startedServer(o);
  const uint16_t port = server->port();

  std::vector<int> silent;
  for (int i = 0; i < 64; ++i) silent.push_back(connectFrom("127.0.0.2", port));
  ASSERT_EQ(std::count(silent.begin(), silent.end(), -1), 0);
  EXPECT_EQ(httpExchange(port, httpRequest("GET", "/health"), "127.0.0.3").status, 200);

  auto closedCount = [&] {
    return std::count_if(silent.begin(), silent.end(), [](int fd) { return closedWithoutAnswer(fd, 0); });
  };
  EXPECT_TRUE(testing::waitFor([&] { return closedCount() >= 64 - 16; }, 30.0));
  EXPECT_EQ(closedCount(), 64 - 16);
  // The same host's own phone gets a place once its silent connections go.
  EXPECT_EQ(httpExchange(port, httpRequest("GET", "/health"), "127.0.0.2").status, 0);
  for (int fd : silent) ::close(fd);
  EXPECT_TRUE(testing::spinUntil(
      [&] { return httpExchange(port, httpRequest("GET", "/health"), "127.0.0.2").status == 200; }, 30.0));
}

// A phone that reads its answer one byte at a time makes progress all along, yet it is cut off when
// the response deadline passes, before the whole answer went out. Its connection's place is held
// until then and is free again afterwards.
TEST_F(RemoteServerTest, APhoneReadingOneByteAtATimeIsCutOffAtTheDeadline) {
  // Sixteen million single-byte reads do not fit in the deadline, nor does the rest in the buffers.
  const size_t pageSize = 16 << 20;
  testing::writeFile(dir / "Resources/ui/remote.html", std::string(pageSize, 'p'));
  RemoteServerOptions o = options();
  o.maxConnections = 1;
  o.responseSendTimeoutMs = 1000;
  auto server = startedServer(o);
  const uint16_t port = server->port();

  int slow = connectFrom("127.0.0.1", port, 4096);
  ASSERT_GE(slow, 0);
  const std::string request = httpRequest("GET", "/remote");
  const auto requested = std::chrono::steady_clock::now();  // the write, and its deadline, start later
  ::send(slow, request.data(), request.size(), MSG_NOSIGNAL);
  std::atomic<bool> drain{false};
  std::atomic<bool> ended{false};
  std::atomic<size_t> received{0};
  std::thread reader([&] {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::recv(slow, buffer, drain ? sizeof buffer : 1, 0);
      if (n <= 0) break;
      received += static_cast<size_t>(n);
    }
    ended = true;
  });
  // The only place is taken (connections are taken in order) until the slow phone is cut off: health
  // checks are turned away until then.
  double servedAfter = 0;
  bool served = testing::waitFor(
      [&] {
        if (httpExchange(port, httpRequest("GET", "/health")).status != 200) return false;
        servedAfter = testing::secondsSince(requested);
        return true;
      },
      120.0);
  // What the server had written before it closed arrives; then the connection ends.
  drain = true;
  bool closed = testing::waitFor([&] { return ended.load(); }, 120.0);
  if (!closed) ::shutdown(slow, SHUT_RDWR);
  reader.join();
  ::close(slow);
  EXPECT_TRUE(served);
  EXPECT_TRUE(closed) << "the server never ended the slow phone's connection";
  EXPECT_LT(received.load(), pageSize) << "the whole answer went out";
  // The write counts its deadline in whole milliseconds.
  EXPECT_GT(received.load(), 0u);
  EXPECT_GE(servedAfter, o.responseSendTimeoutMs / 1000.0 - 0.001) << "the place was free before the deadline";
}

}  // namespace
}  // namespace zq
