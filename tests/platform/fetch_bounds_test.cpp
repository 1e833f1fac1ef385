// What fetches hold over libsoup against a loopback server: descriptors
// released when each ends, a bounded share of the background threads, and a
// total of body bytes.
#include "../unit/test_support.h"
#include "loopback_http_server.h"
#include "platform/linux/gtk_desktop.h"
#include "platform/linux/soup_url_fetcher.h"
#include "support/background_workers.h"
#include "support/settings_store.h"

#include <dirent.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace zq {
namespace {

using testing::LoopbackHTTPServer;
using namespace std::chrono_literals;

size_t openDescriptors() {
  size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dir && ::readdir(dir)) ++count;
  if (dir) ::closedir(dir);
  return count;
}

// Collects the answers of many fetches made at once. The collectors share what
// they fill, so a fetch that answers after a failed check still has somewhere
// to put its answer.
class Answers {
 public:
  std::function<void(FetchResponse)> collector() {
    return [shared = shared_](FetchResponse response) {
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->responses.push_back(std::move(response));
      shared->changed.notify_all();
    };
  }
  // False when fewer than `count` arrived within the guard.
  bool await(size_t count, std::chrono::seconds guard = 120s) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    return shared_->changed.wait_for(lock, guard, [&] { return shared_->responses.size() >= count; });
  }
  std::vector<FetchResponse> take() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return std::move(shared_->responses);
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->responses.size();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<FetchResponse> responses;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

FetchResponse fetchOne(UrlFetcher& fetcher, const std::string& url, double timeoutSeconds = 30) {
  Answers answers;
  fetcher.fetch(url, timeoutSeconds, "test", answers.collector());
  EXPECT_TRUE(answers.await(1));
  auto responses = answers.take();
  return responses.empty() ? FetchResponse{} : std::move(responses.front());
}

TEST(FetchBoundsTest, EachFetchReleasesItsConnectionAndDescriptors) {
  LoopbackHTTPServer::Route kept(200, "kept");
  kept.keepAlive = true;  // the client pools the connection; the server closes its end anyway
  LoopbackHTTPServer server({{"/kept", kept}});
  SoupUrlFetcher fetcher;
  ASSERT_EQ(fetchOne(fetcher, server.url("/kept")).body,
            "kept");  // threads and resolver set up
  size_t before = openDescriptors();
  constexpr int kFetches = 50;
  for (int i = 0; i < kFetches; ++i) {
    auto response = fetchOne(fetcher, server.url("/kept"));
    ASSERT_FALSE(response.error) << *response.error;
    ASSERT_EQ(response.body, "kept");
  }
  // A leak of a socket and a wake-up descriptor per fetch would be 100 here.
  EXPECT_LE(openDescriptors(), before + 4);
}

TEST(FetchBoundsTest, FetchesHeldBySilentServerLeaveThreadsForShortWork) {
  LoopbackHTTPServer::Route held(200, "late");
  held.heldAfterBytes = 0;
  LoopbackHTTPServer server({{"/held", held}});
  SoupUrlFetcher fetcher;
  // More fetches than there are background threads.
  const size_t fetches = BackgroundWorkers::kDefaultMaxThreads + 16;
  Answers answers;
  for (size_t i = 0; i < fetches; ++i) fetcher.fetch(server.url("/held"), 120, "test", answers.collector());
  // Every started fetch is now waiting for the server; short work still finds a
  // thread.
  for (auto guard = std::chrono::steady_clock::now() + 60s;
       server.requestCount() < SoupUrlFetcher::kMaxRunningFetches && std::chrono::steady_clock::now() < guard;)
    std::this_thread::sleep_for(10ms);
  std::promise<void> ran;
  ASSERT_TRUE(BackgroundWorkers::shared().post([&ran] { ran.set_value(); }));
  ASSERT_EQ(ran.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(answers.count(),
            0u);  // none was refused, none answered before the release
  EXPECT_EQ(server.requestCount(),
            SoupUrlFetcher::kMaxRunningFetches);  // the rest wait without a thread
  server.release();
  ASSERT_TRUE(answers.await(fetches));
  for (const auto& response : answers.take()) {
    EXPECT_FALSE(response.error) << *response.error;
    EXPECT_EQ(response.body, "late");
  }
}

TEST(FetchBoundsTest, BodiesOfAllFetchesKeepToTheirTotal) {
  constexpr size_t kTotal = 1u << 20;
  LoopbackHTTPServer server({
      {"/at", {200, std::string(kTotal, 'a')}},
      {"/past", {200, std::string(kTotal + 1, 'a')}},
      {"/half", {200, std::string(kTotal / 2 + 1, 'a')}},
  });
  SoupUrlFetcher fetcher({.maxHeldBytes = kTotal});
  EXPECT_EQ(fetchOne(fetcher, server.url("/at")).body.size(), kTotal);
  EXPECT_EQ(fetchOne(fetcher, server.url("/past")).error, SoupUrlFetcher::kOverTotal);
  EXPECT_EQ(fetchOne(fetcher, "data:,abc").body, "abc");

  // A fetch whose answer is still being taken holds its body; a second one does
  // not fit beside it.
  std::promise<void> taking, taken;
  std::promise<FetchResponse> first;
  fetcher.fetch(server.url("/half"), 30, "test", [&](FetchResponse response) {
    size_t size = response.body.size();
    taking.set_value();
    taken.get_future().wait();
    response.body.resize(size);
    first.set_value(std::move(response));
  });
  ASSERT_EQ(taking.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(fetchOne(fetcher, server.url("/half")).error, SoupUrlFetcher::kOverTotal);
  taken.set_value();
  EXPECT_EQ(first.get_future().get().body.size(), kTotal / 2 + 1);
  EXPECT_EQ(fetchOne(fetcher, server.url("/half")).body.size(),
            kTotal / 2 + 1);  // released with its answer
}

TEST(FetchBoundsTest, BurstBeyondTheQueueIsRefused) {
  LoopbackHTTPServer::Route held(200, "late");
  held.heldAfterBytes = 0;
  LoopbackHTTPServer server({{"/held", held}});
  SoupUrlFetcher fetcher({.maxRunning = 2, .maxWaiting = 3});
  Answers answers;
  for (int i = 0; i < 6; ++i) fetcher.fetch(server.url("/held"), 120, "test", answers.collector());
  ASSERT_TRUE(answers.await(1));
  auto refused = answers.take();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused.front().error, SoupUrlFetcher::kTooManyWaiting);
  server.release();
  ASSERT_TRUE(answers.await(5));
  for (const auto& response : answers.take()) EXPECT_EQ(response.body, "late");
}

// `bytes` zeros, gzip-compressed.
std::string gzipZeros(size_t bytes) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string zeros(1u << 20, '\0'), out;
  char buffer[1 << 16];
  for (size_t left = bytes;;) {
    size_t n = std::min(left, zeros.size());
    left -= n;
    stream.next_in = reinterpret_cast<Bytef*>(zeros.data());
    stream.avail_in = static_cast<uInt>(n);
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int result;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      result = deflate(&stream, flush);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
    if (left == 0 && result == Z_STREAM_END) break;
  }
  deflateEnd(&stream);
  return out;
}

// The update feed through the desktop: a check's answer arrives on the main
// loop, which keeps running while the feed is fetched and read.
class FeedFetchTest : public ::testing::Test {
 protected:
  struct Outcome {
    std::optional<std::string> result;
    std::string error;
    bool digestedOnMain = false;
  };
  // Fetches `url` through the desktop, running the main loop meanwhile;
  // `onTick` runs once from the main loop after the fetch has started.
  Outcome fetch(const std::string& url, std::function<void()> onTick = nullptr) {
    Outcome outcome;
    bool done = false;
    auto mainThread = std::this_thread::get_id();
    desktop_.fetch(
        url,
        [&outcome, mainThread](const std::string& body) {
          outcome.digestedOnMain = std::this_thread::get_id() == mainThread;
          return std::to_string(body.size());
        },
        [&](std::optional<std::string> result, std::string error) {
          outcome.result = std::move(result);
          outcome.error = std::move(error);
          done = true;
        });
    if (onTick) {
      g_timeout_add(
          0,
          [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
          },
          &onTick);
    }
    for (auto guard = std::chrono::steady_clock::now() + 60s; !done && std::chrono::steady_clock::now() < guard;) {
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(done) << url;
    return outcome;
  }

  testing::TempDir dir_;
  SettingsStore settings_{dir_.path() + "/settings.json"};
  GtkDesktop desktop_{settings_};
};

TEST_F(FeedFetchTest, FeedIsReadOffTheMainLoopWithinTheBodyBound) {
  LoopbackHTTPServer::Route held(200, R"({"version":"9.9"})");
  held.heldAfterBytes = 0;
  LoopbackHTTPServer::Route bomb(200, gzipZeros(2 * UrlFetcher::kMaxBodyBytes), "Content-Encoding: gzip\r\n");
  LoopbackHTTPServer server({
      {"/held", held},
      {"/endless", LoopbackHTTPServer::filler(LoopbackHTTPServer::kEndless, true)},
      {"/bomb", bomb},
      {"/missing", {404, "nope"}},
  });
  // The answer is held until the main loop has ticked.
  bool ticked = false;
  auto outcome = fetch(server.url("/held"), [&] {
    ticked = true;
    server.release();
  });
  EXPECT_TRUE(ticked);
  EXPECT_EQ(outcome.result, "17");
  EXPECT_FALSE(outcome.digestedOnMain);

  for (const char* path : {"/endless", "/bomb"}) {
    outcome = fetch(server.url(path));
    EXPECT_FALSE(outcome.result) << path;
    EXPECT_EQ(outcome.error, SoupUrlFetcher::kTooLarge) << path;
  }
  outcome = fetch(server.url("/missing"));
  EXPECT_EQ(outcome.error, "HTTP 404");
}

}  // namespace
}  // namespace zq
