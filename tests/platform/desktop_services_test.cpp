// The desktop actions over libsoup, GIO and D-Bus: fetches from a loopback server, open and
// reveal through a recording launcher and a stand-in file manager on a private session bus.
#include "../unit/reply_collector.h"
#include "capabilities/desktop/desktop_actions.h"
#include "loopback_http_server.h"
#include "platform/linux/gio_workspace.h"
#include "platform/linux/soup_url_fetcher.h"
#include "platform/linux/x11_screen_capture.h"
#include "resident_memory.h"
#include "unwritten_fifo.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace zq {
namespace {

using testing::LoopbackHTTPServer;
using testing::ReplyCollector;
using testing::resetPeakResident;
using testing::ScopedEnv;
using testing::statusKiB;
using testing::TempDir;
using SteadyClock = std::chrono::steady_clock;

class DesktopServicesTest : public ::testing::Test {
 protected:
  DesktopServicesTest()
      : workspace_([this](const std::string& uri) { launched_.push_back(uri); }),
        actions_({page_.replies, workspace_, screen_, fetcher_}) {}

  ReplyCollector::Reply fetch(const Json& params) {
    std::string id = "f" + std::to_string(++counter_);
    actions_.fetchText(id, params);
    return page_.await(id, 30).value_or(ReplyCollector::Reply{});
  }

  ReplyCollector page_;
  std::vector<std::string> launched_;
  GioWorkspace workspace_;
  X11ScreenCaptureAccess screen_;
  SoupUrlFetcher fetcher_;
  DesktopActions actions_;
  int counter_ = 0;
};

TEST_F(DesktopServicesTest, FetchTextFromALoopbackServer) {
  const std::string html = "<html><body><h1>Internal Server Error</h1></body></html>";
  LoopbackHTTPServer server({
      {"/text", {200, "纯文本 plain text\n"}},
      {"/error", {500, html, "Content-Type: text/html\r\n"}},
      {"/missing", {404, "nope"}},
      {"/empty", {200, ""}},
      {"/binary", {200, std::string("\x89PNG\r\n\x1a\n\0\0\xff\xd8", 12), "Content-Type: image/png\r\n"}},
      {"/moved", {302, "", "Location: /text\r\n"}},
  });
  struct Case {
    std::string path;
    Json data;
    std::string error;
  };
  const Case cases[] = {
      {"/text", {{"text", "纯文本 plain text\n"}, {"status", 200}}, ""},
      {"/error", {{"text", html}, {"status", 500}}, ""},
      {"/missing", {{"text", "nope"}, {"status", 404}}, ""},
      {"/empty", {{"text", ""}, {"status", 200}}, ""},
      {"/binary", nullptr, "解码失败"},
      {"/moved", {{"text", "纯文本 plain text\n"}, {"status", 200}}, ""},
  };
  for (const auto& c : cases) {
    auto reply = fetch({{"url", server.url(c.path)}});
    if (c.error.empty()) {
      EXPECT_EQ(reply.data, c.data) << c.path;
      EXPECT_FALSE(reply.error) << c.path << ": " << *reply.error;
    } else {
      EXPECT_EQ(reply.error, c.error) << c.path;
    }
  }
  // Every request carried the fixed User-Agent, the redirect's second request too.
  auto heads = server.requestHeads();
  ASSERT_EQ(heads.size(), 7u);
  for (const auto& head : heads) {
    EXPECT_NE(head.find("\r\nUser-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15\r\n"),
              std::string::npos)
        << head;
    EXPECT_EQ(head.rfind("GET ", 0), 0u) << head;
  }
}

// The deadline holds for the whole exchange. The server keeps its answer until both short deadlines
// have ended their fetches (not before the time asked for); only then does it answer, and the
// fetches with the longer deadlines get that answer: had a short deadline been as long as theirs,
// they would have timed out before it came.
TEST_F(DesktopServicesTest, FetchTimeOutsAndFailures) {
  using Server = LoopbackHTTPServer;
  Server server({{"/held", Server::held({200, "late"}, 0)}});
  struct Case {
    std::string id;
    Json timeoutMs;  // null: absent
    bool timesOut;
    double atLeast;  // seconds before a time-out
  };
  const Case cases[] = {
      {"floor", 500, true, 0.9},      // held to 1 s
      {"fraction", 1800, true, 1.7},  // fractions count
      {"longer", 14000, false, 0},    // long enough for the answer given after the time-outs
      {"text", "500", false, 0},      // text counts as absent: 15 s
  };
  const auto began = SteadyClock::now();
  for (const auto& c : cases) {
    Json params = {{"url", server.url("/held")}};
    if (!c.timeoutMs.is_null()) params["timeoutMs"] = c.timeoutMs;
    actions_.fetchText(c.id, params);
  }
  for (const auto& c : cases) {
    if (!c.timesOut) continue;
    auto reply = page_.await(c.id, 30).value_or(ReplyCollector::Reply{});
    EXPECT_EQ(reply.error, SoupUrlFetcher::kTimedOut) << c.timeoutMs;
    EXPECT_GE(std::chrono::duration<double>(SteadyClock::now() - began).count(), c.atLeast) << c.timeoutMs;
  }
  server.release();
  for (const auto& c : cases) {
    if (c.timesOut) continue;
    auto reply = page_.await(c.id, 30).value_or(ReplyCollector::Reply{});
    EXPECT_EQ(reply.data, (Json{{"text", "late"}, {"status", 200}})) << c.timeoutMs << ": " << reply.error.value_or("");
  }

  // A port nobody listens on: the transport's own description.
  int closedPort;
  {
    LoopbackHTTPServer gone({});
    closedPort = std::stoi(gone.url("").substr(17));
  }
  auto reply = fetch({{"url", "http://127.0.0.1:" + std::to_string(closedPort) + "/"}});
  ASSERT_TRUE(reply.error);
  EXPECT_NE(reply.error->find("Connection refused"), std::string::npos) << *reply.error;

  for (const Json& params : {Json::object(), Json{{"url", "nothing like an address"}}, Json{{"url", "http://[::1"}}}) {
    EXPECT_EQ(fetch(params).error, "URL 无效") << params;
  }
  EXPECT_EQ(fetch({{"url", "ftp://127.0.0.1/x"}}).error, "unsupported URL");
}

TEST_F(DesktopServicesTest, FetchReadsFileAddresses) {
  TempDir dir;
  testing::writeFile(dir / "a b.txt", "本地 text");
  testing::writeFile(dir / "bad.bin", "\xff\xfe\x00");
  EXPECT_EQ(fetch({{"url", "file://" + dir.path() + "/a%20b.txt"}}).data, (Json{{"text", "本地 text"}, {"status", 0}}));
  EXPECT_EQ(fetch({{"url", "file://" + dir.path() + "/bad.bin"}}).error, "解码失败");
  auto reply = fetch({{"url", "file://" + dir.path() + "/missing.txt"}});
  ASSERT_TRUE(reply.error);
  EXPECT_NE(reply.error->find("No such file"), std::string::npos) << *reply.error;
}

// Sanitizers keep freed memory and shadow every byte: resident sizes say nothing there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeIsMeaningful = false;
#else
constexpr bool kResidentSizeIsMeaningful = true;
#endif

TEST_F(DesktopServicesTest, FetchHoldsTheBodyToItsLimit) {
  constexpr size_t kLimit = UrlFetcher::kMaxBodyBytes;
  using Server = LoopbackHTTPServer;
  // The huge answer stops a little past the limit until the test ends: a fetch that waited for the
  // rest would end at its deadline with a time-out instead.
  Server server({
      {"/endless", Server::filler(Server::kEndless, true)},
      {"/huge", Server::held(Server::filler(400u << 20, false), kLimit + (1u << 20))},
      {"/length-past", Server::filler(kLimit + 1, false)},
      {"/chunked-past", Server::filler(kLimit + 1, true)},
      {"/length-at", Server::filler(kLimit, false)},
      {"/chunked-at", Server::filler(kLimit, true)},
  });
  TempDir dir;
  testing::writeFile(dir / "past.txt", std::string(kLimit + 1, 'a'));
  testing::writeFile(dir / "at.txt", std::string(kLimit, 'a'));
  struct Case {
    std::string url;
    int status;  // -1: past the limit
  };
  const Case cases[] = {
      {server.url("/endless"), -1},
      {server.url("/huge"), -1},
      {server.url("/length-past"), -1},
      {server.url("/chunked-past"), -1},
      {"file://" + dir.path() + "/past.txt", -1},
      {server.url("/length-at"), 200},
      {server.url("/chunked-at"), 200},
      {"file://" + dir.path() + "/at.txt", 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(resetPeakResident());
    const long before = statusKiB("VmHWM");
    auto reply = fetch({{"url", c.url}, {"timeoutMs", 15000}});
    if (c.status < 0) {
      EXPECT_EQ(reply.error, SoupUrlFetcher::kTooLarge) << c.url;  // refused on reaching the limit
      // The body is held up to the limit and no further.
      if (kResidentSizeIsMeaningful) {
        EXPECT_LT(statusKiB("VmHWM") - before, static_cast<long>(2 * kLimit / 1024)) << c.url;
      }
    } else {
      EXPECT_FALSE(reply.error) << c.url << ": " << *reply.error;
      EXPECT_EQ(reply.data.value("status", -1), c.status) << c.url;
      EXPECT_EQ(reply.data.value("text", std::string()), std::string(kLimit, 'a')) << c.url;
    }
  }
}

// Passes each fetch on, noting the thread its answer comes on: the thread that then turns the
// body into the reply.
class ThreadNotingFetcher : public UrlFetcher {
 public:
  explicit ThreadNotingFetcher(UrlFetcher& inner) : inner_(inner) {}
  void fetch(const std::string& url, double timeoutSeconds, const std::string& userAgent,
             std::function<void(FetchResponse)> done) override {
    inner_.fetch(url, timeoutSeconds, userAgent, [this, done = std::move(done)](FetchResponse response) {
      answeredOn = std::this_thread::get_id();
      done(std::move(response));
    });
  }
  std::atomic<std::thread::id> answeredOn;

 private:
  UrlFetcher& inner_;
};

// The transfer and the conversion to text happen away from the main loop: while the server holds
// the second half of a large body, the loop keeps turning and no reply has come; once it is let go,
// the body is turned into the reply on another thread, and only the finished reply reaches the loop.
TEST_F(DesktopServicesTest, FetchKeepsTheMainLoopTicking) {
  constexpr size_t kBody = 24u << 20;
  using Server = LoopbackHTTPServer;
  Server server({{"/big", Server::held(Server::filler(kBody, false, "中"), kBody / 2)}});
  ThreadNotingFetcher noting(fetcher_);
  DesktopActions actions({page_.replies, workspace_, screen_, noting});
  actions.fetchText("big", {{"url", server.url("/big")}});

  int ticks = 0;
  guint timer = g_timeout_add(
      5,
      [](gpointer data) -> gboolean {
        ++*static_cast<int*>(data);
        return G_SOURCE_CONTINUE;
      },
      &ticks);
  EXPECT_TRUE(testing::spinUntil([&] { return server.holding() == 1 && ticks >= 3; }, 30))
      << "held: " << server.holding() << ", ticks: " << ticks;
  g_source_remove(timer);
  EXPECT_EQ(page_.view.scriptCount(), 0u) << "a reply before the whole body came";

  server.release();
  auto reply = page_.await("big", 30).value_or(ReplyCollector::Reply{});
  EXPECT_EQ(reply.data.value("text", std::string()).size(), kBody);
  EXPECT_NE(noting.answeredOn.load(), std::this_thread::get_id()) << "the body was turned into text on the main thread";
}

TEST_F(DesktopServicesTest, FetchReadsOnlyRegularFiles) {
  TempDir dir;
  testing::UnwrittenFifo pipe(dir / "pipe");  // lets go of a reader stuck in open() when the test ends
  ASSERT_TRUE(pipe.made());
  const std::string& fifo = pipe.path();
  struct Case {
    std::string path;
    std::string error;  // a part of the reply's error
  };
  const Case cases[] = {
      {dir.path(), "Is a directory"},
      {"/dev/zero", "Operation not supported"},
      {fifo, "Operation not supported"},
  };
  for (const auto& c : cases) {
    // Refused before any read: reading would end in a time-out (the FIFO has no writer) or at the
    // size limit (/dev/zero), not with this error.
    auto reply = fetch({{"url", "file://" + c.path}, {"timeoutMs", 2000}});
    ASSERT_TRUE(reply.error) << c.path;
    EXPECT_NE(reply.error->find(c.error), std::string::npos) << c.path << ": " << *reply.error;
  }
}

TEST_F(DesktopServicesTest, FetchDecodesDataAddresses) {
  struct Case {
    std::string url;
    Json data;
    std::string error;
  };
  const Case cases[] = {
      {"data:,Hello%2C%20World%21", {{"text", "Hello, World!"}, {"status", 0}}, ""},
      {"data:text/plain;charset=utf-8;base64,5Lit5paHIHRleHQ=", {{"text", "中文 text"}, {"status", 0}}, ""},
      {"data:text/plain,", {{"text", ""}, {"status", 0}}, ""},
      {"data:image/png;base64,iVBORw0KGgo=", nullptr, "解码失败"},
      {"data:;base64,SGVsbG8*", nullptr, SoupUrlFetcher::kCannotDecode},
      {"data:no-comma", nullptr, SoupUrlFetcher::kCannotDecode},
  };
  for (const auto& c : cases) {
    auto reply = fetch({{"url", c.url}});
    if (c.error.empty()) {
      EXPECT_EQ(reply.data, c.data) << c.url;
      EXPECT_FALSE(reply.error) << c.url << ": " << *reply.error;
    } else {
      EXPECT_EQ(reply.error, c.error) << c.url;
    }
  }
}

// The stand-in file manager: owns org.freedesktop.FileManager1 on the test bus and records the
// items it is asked to show.
class StubFileManager {
 public:
  explicit StubFileManager(const std::string& address) {
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    static const char* kXML =
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startupId' direction='in'/>"
        "</method></interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXML, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<StubFileManager*>(data);
          GVariantIter* uris = nullptr;
          const gchar* startup = nullptr;
          g_variant_get(parameters, "(as&s)", &uris, &startup);
          const gchar* uri = nullptr;
          while (g_variant_iter_next(uris, "&s", &uri)) self->shown.push_back(uri);
          g_variant_iter_free(uris);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/FileManager1", info->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    owner_ = g_bus_own_name_on_connection(
        connection_, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<StubFileManager*>(data)->owned = true; },
        nullptr, this, nullptr);
  }
  ~StubFileManager() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(connection_, registration_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  std::vector<std::string> shown;
  bool owned = false;

 private:
  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0, owner_ = 0;
};

TEST_F(DesktopServicesTest, OpenAndRevealReachTheDesktop) {
  TempDir home;
  ScopedEnv env("HOME", home.path());
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  {
    auto stub = std::make_unique<StubFileManager>(g_test_dbus_get_bus_address(bus));
    ASSERT_TRUE(testing::spinUntil([&] { return stub->owned; }, 10));

    auto call = [&](const char* action, const Json& params) {
      std::string id = "o" + std::to_string(++counter_);
      if (std::string(action) == "open") actions_.openFile(id, params);
      else actions_.revealInFileManager(id, params);
      return page_.await(id).value_or(ReplyCollector::Reply{});
    };
    EXPECT_EQ(call("open", {{"path", "https://example.com/a?b=c d"}}).data, (Json{{"success", true}}));
    EXPECT_EQ(call("open", {{"path", "~/Documents/a b.pdf"}}).data, (Json{{"success", true}}));
    EXPECT_EQ(launched_, (std::vector<std::string>{"https://example.com/a?b=c d",
                                                   "file://" + home.path() + "/Documents/a%20b.pdf"}));

    launched_.clear();
    EXPECT_EQ(call("reveal", {{"path", "~/Downloads/报告 1.txt"}}).data, (Json{{"success", true}}));
    ASSERT_TRUE(testing::spinUntil([&] { return !stub->shown.empty(); }, 10));
    EXPECT_EQ(stub->shown,
              (std::vector<std::string>{"file://" + home.path() + "/Downloads/%E6%8A%A5%E5%91%8A%201.txt"}));
    EXPECT_TRUE(launched_.empty());

    // Without a file manager on the bus the enclosing folder opens instead.
    stub.reset();
    EXPECT_EQ(call("reveal", {{"path", "~/Downloads/x.txt"}}).data, (Json{{"success", true}}));
    ASSERT_TRUE(testing::spinUntil([&] { return !launched_.empty(); }, 15));
    EXPECT_EQ(launched_, (std::vector<std::string>{"file://" + home.path() + "/Downloads"}));
  }
  g_test_dbus_down(bus);
  g_object_unref(bus);
}

}  // namespace
}  // namespace zq
