#include "platform/linux/soup_url_fetcher.h"

#include "platform/linux/host_soup_session.h"
#include "support/background_workers.h"
#include "support/data_url.h"
#include "support/regular_file.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace zq {

struct SoupUrlFetcher::State {
  // Called once: on a worker with no refusal to run the fetch, or else to
  // answer the refusal.
  using Job = std::function<void(State& state, const char* refusal)>;

  explicit State(Limits limits) : limits(limits) { this->limits.maxRunning = std::max<size_t>(limits.maxRunning, 1); }

  Limits limits;
  std::atomic<size_t> heldBytes{0};
  std::mutex mutex;
  size_t running = 0;  // workers running this fetcher's jobs
  std::deque<Job> waiting;
};

namespace {

using State = SoupUrlFetcher::State;

using Clock = std::chrono::steady_clock;

constexpr size_t kReadPiece = 64 * 1024;
// libsoup's own default: a silent peer is cut off here unless the exchange's
// deadline comes first.
constexpr unsigned kOperationTimeoutSeconds = 60;
// Closing a session's connections takes a few dispatches; the bound only guards
// against a loop.
constexpr int kMaxClosingIterations = 1000;

// The body bytes one fetch holds, counted in the fetcher's total until the
// fetch has answered.
class HeldBytes {
 public:
  explicit HeldBytes(State& state) : state_(state) {}
  ~HeldBytes() { state_.heldBytes -= held_; }
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

  // False (nothing taken) when the total would pass its limit.
  bool take(size_t size) {
    size_t total = state_.heldBytes.load();
    do {
      if (size > state_.limits.maxHeldBytes - std::min(total, state_.limits.maxHeldBytes)) return false;
    } while (!state_.heldBytes.compare_exchange_weak(total, total + size));
    held_ += size;
    return true;
  }

 private:
  State& state_;
  size_t held_ = 0;
};

// Appends a piece to a body that must stay within the limit and the fetcher's
// total; the error (nothing appended) past either.
const char* appendWithinLimit(std::string& body, const char* piece, size_t size, HeldBytes& held) {
  if (size > UrlFetcher::kMaxBodyBytes - body.size()) return SoupUrlFetcher::kTooLarge;
  if (!held.take(size)) return SoupUrlFetcher::kOverTotal;
  body.append(piece, size);
  return nullptr;
}

FetchResponse failure(std::string error) {
  FetchResponse response;
  response.error = std::move(error);
  return response;
}

// One HTTP exchange on the calling worker thread, driven by a main context of
// its own: the session, its sockets and the deadline's timer all live there,
// never on the main loop.
class HttpExchange {
 public:
  HttpExchange(const std::string& url, const std::string& userAgent, Clock::time_point deadline, HeldBytes& held)
      : held_(held), context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    message_ = soup_message_new("GET", url.c_str());
    if (message_ && !userAgent.empty()) {
      soup_message_headers_replace(soup_message_get_request_headers(message_), "User-Agent", userAgent.c_str());
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    deadline_ = g_timeout_source_new(static_cast<guint>(std::max<decltype(left)>(left, 0)));
    g_source_set_callback(
        deadline_,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<HttpExchange*>(data);
          self->timedOut_ = true;
          g_cancellable_cancel(self->cancellable_);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(deadline_, context_);
  }
  ~HttpExchange() {
    g_source_destroy(deadline_);
    g_source_unref(deadline_);
    if (stream_) g_object_unref(stream_);
    if (message_) g_object_unref(message_);
    if (session_) {
      soup_session_abort(session_);
      g_object_unref(session_);
    }
    g_object_unref(cancellable_);
    // Closing the session's connections ends in this context; run it until
    // nothing is left, or the sockets, the context and its wake-up descriptor
    // would outlive the exchange.
    for (int i = 0; i < kMaxClosingIterations && g_main_context_iteration(context_, FALSE); ++i) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  FetchResponse run() {
    if (!message_) return failure(SoupUrlFetcher::kUnsupported);
    session_ = newHostSoupSession(kOperationTimeoutSeconds);
    soup_session_send_async(session_, message_, G_PRIORITY_DEFAULT, cancellable_, onSent, this);
    while (!finished_) g_main_context_iteration(context_, TRUE);
    return std::move(response_);
  }

 private:
  static void onSent(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<HttpExchange*>(data);
    GError* error = nullptr;
    self->stream_ = soup_session_send_finish(SOUP_SESSION(source), result, &error);
    if (!self->stream_) return self->fail(error);
    self->response_.status = static_cast<int>(soup_message_get_status(self->message_));
    SoupMessageHeaders* headers = soup_message_get_response_headers(self->message_);
    // Room for the whole body at once, so it is never copied while growing: the
    // announced length, or else the limit, an allocation of that size is mapped
    // on its own and only the pages the body fills become resident.
    size_t room = UrlFetcher::kMaxBodyBytes;
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH) {
      goffset length = soup_message_headers_get_content_length(headers);
      if (length > static_cast<goffset>(UrlFetcher::kMaxBodyBytes)) return self->failWith(SoupUrlFetcher::kTooLarge);
      room = static_cast<size_t>(std::max<goffset>(length, 0));
    }
    self->response_.body.reserve(room);
    self->readPiece();
  }
  void readPiece() {
    g_input_stream_read_async(stream_, piece_, sizeof piece_, G_PRIORITY_DEFAULT, cancellable_, onRead, this);
  }
  static void onRead(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<HttpExchange*>(data);
    GError* error = nullptr;
    gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
    if (n < 0) return self->fail(error);
    if (n == 0) {
      self->finished_ = true;
      return;
    }
    if (const char* refused =
            appendWithinLimit(self->response_.body, self->piece_, static_cast<size_t>(n), self->held_))
      return self->failWith(refused);
    self->readPiece();
  }
  void fail(GError* error) {
    std::string text = timedOut_ ? SoupUrlFetcher::kTimedOut : error->message;
    g_error_free(error);
    failWith(std::move(text));
  }
  void failWith(std::string text) {
    response_ = failure(std::move(text));
    finished_ = true;
  }

  HeldBytes& held_;
  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* deadline_ = nullptr;
  SoupSession* session_ = nullptr;
  SoupMessage* message_ = nullptr;
  GInputStream* stream_ = nullptr;
  bool timedOut_ = false;
  bool finished_ = false;
  FetchResponse response_;
  char piece_[kReadPiece];
};

// A local file, read only when it is a regular file: a pipe or a device could
// block the worker past any deadline or never end.
FetchResponse readFile(const std::string& url, Clock::time_point deadline, HeldBytes& held) {
  GError* error = nullptr;
  char* path = g_filename_from_uri(url.c_str(), nullptr, &error);
  if (!path) {
    std::string text = error->message;
    g_error_free(error);
    return failure(text);
  }
  std::string name = path;
  g_free(path);
  int fd = -1;
  if (int err = openRegularFile(name, fd)) return failure("Error opening file " + name + ": " + g_strerror(err));
  FetchResponse response;
  struct stat status {};
  if (::fstat(fd, &status) == 0 && status.st_size > static_cast<off_t>(UrlFetcher::kMaxBodyBytes)) {
    ::close(fd);
    return failure(SoupUrlFetcher::kTooLarge);
  }
  response.body.reserve(static_cast<size_t>(std::max<off_t>(status.st_size, 0)));
  char piece[kReadPiece];
  for (;;) {
    if (Clock::now() >= deadline) {
      response = failure(SoupUrlFetcher::kTimedOut);
      break;
    }
    ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      response = failure("Error reading file " + name + ": " + g_strerror(errno));
      break;
    }
    if (n == 0) break;
    if (const char* refused = appendWithinLimit(response.body, piece, static_cast<size_t>(n), held)) {
      response = failure(refused);
      break;
    }
  }
  ::close(fd);
  return response;
}

FetchResponse readDataURL(const std::string& url, HeldBytes& held) {
  auto bytes = decodeDataURL(url);
  if (!bytes) return failure(SoupUrlFetcher::kCannotDecode);
  if (bytes->size() > UrlFetcher::kMaxBodyBytes) return failure(SoupUrlFetcher::kTooLarge);
  if (!held.take(bytes->size())) return failure(SoupUrlFetcher::kOverTotal);
  FetchResponse response;
  response.body = std::move(*bytes);
  return response;
}

FetchResponse fetchNow(const std::string& url, Clock::time_point deadline, const std::string& userAgent,
                       HeldBytes& held) {
  const char* schemeText = g_uri_peek_scheme(url.c_str());  // lower case, interned
  std::string scheme = schemeText ? schemeText : "";
  if (scheme == "file") return readFile(url, deadline, held);
  if (scheme == "data") return readDataURL(url, held);
  if (scheme == "http" || scheme == "https") return HttpExchange(url, userAgent, deadline, held).run();
  return failure(SoupUrlFetcher::kUnsupported);
}

// Runs `job` on a background worker, then the waiting jobs one after another
// until none is left. Holds one of the state's running places, which it gives
// back when it ends.
void runJobs(const std::shared_ptr<State>& state, State::Job job) {
  auto first = std::make_shared<State::Job>(std::move(job));
  bool posted = BackgroundWorkers::shared().post([state, first] {
    State::Job next = std::move(*first);
    for (;;) {
      next(*state, nullptr);
      std::lock_guard<std::mutex> lock(state->mutex);
      if (state->waiting.empty()) {
        --state->running;
        return;
      }
      next = std::move(state->waiting.front());
      state->waiting.pop_front();
    }
  });
  if (posted) return;
  std::vector<State::Job> refused{std::move(*first)};
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    --state->running;
    // With no worker left to run them, the waiting jobs would wait forever.
    if (state->running == 0) {
      for (auto& waiting : state->waiting) refused.push_back(std::move(waiting));
      state->waiting.clear();
    }
  }
  for (auto& each : refused) each(*state, SoupUrlFetcher::kNotStarted);
}

}  // namespace

SoupUrlFetcher::SoupUrlFetcher() : SoupUrlFetcher(Limits{}) {}
SoupUrlFetcher::SoupUrlFetcher(Limits limits) : state_(std::make_shared<State>(limits)) {}

void SoupUrlFetcher::fetch(const std::string& url, double timeoutSeconds, const std::string& userAgent,
                           std::function<void(FetchResponse)> done) {
  // The deadline counts from the request, whatever the wait for a worker.
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(std::max(timeoutSeconds, 0.0)));
  State::Job job = [url, deadline, userAgent, done = std::move(done)](State& state, const char* refusal) {
    if (refusal) return done(failure(refusal));
    HeldBytes held(state);  // the body counts until `done` has taken it
    done(fetchNow(url, deadline, userAgent, held));
  };
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->running < state_->limits.maxRunning) {
      ++state_->running;
      start = true;
    } else if (state_->waiting.size() < state_->limits.maxWaiting) {
      state_->waiting.push_back(std::move(job));
      return;
    }
  }
  if (start) return runJobs(state_, std::move(job));
  job(*state_, kTooManyWaiting);
}

}  // namespace zq
