#include "platform/linux/soup_url_fetcher.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <cmath>
#include <memory>

namespace zq {
namespace {

struct Fetch {
  std::function<void(FetchResponse)> done;
  GCancellable* cancellable = g_cancellable_new();
  SoupSession* session = nullptr;
  SoupMessage* message = nullptr;
  guint timer = 0;
  bool timedOut = false;

  ~Fetch() {
    if (timer) g_source_remove(timer);
    if (message) g_object_unref(message);
    if (session) g_object_unref(session);
    g_object_unref(cancellable);
  }
  void startDeadline(double seconds) {
    auto ms = static_cast<guint>(std::lround(std::max(seconds, 0.0) * 1000.0));
    timer = g_timeout_add(ms, [](gpointer data) -> gboolean {
      auto* self = static_cast<Fetch*>(data);
      self->timer = 0;
      self->timedOut = true;
      g_cancellable_cancel(self->cancellable);
      return G_SOURCE_REMOVE;
    }, this);
  }
  void finish(FetchResponse response, GError* error) {
    if (error) {
      response.error = timedOut ? std::string(SoupUrlFetcher::kTimedOut) : std::string(error->message);
      g_error_free(error);
    }
    done(std::move(response));
  }
};

void onHTTPBody(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Fetch> fetch(static_cast<Fetch*>(data));
  GError* error = nullptr;
  GBytes* bytes = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);
  FetchResponse response;
  if (bytes) {
    gsize size = 0;
    const char* body = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    response.body.assign(body ? body : "", size);
    response.status = static_cast<int>(soup_message_get_status(fetch->message));
    g_bytes_unref(bytes);
  } else if (!error) {
    error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "request failed");
  }
  fetch->finish(std::move(response), error);
}

void onFileContents(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Fetch> fetch(static_cast<Fetch*>(data));
  GError* error = nullptr;
  char* contents = nullptr;
  gsize size = 0;
  FetchResponse response;
  if (g_file_load_contents_finish(G_FILE(source), result, &contents, &size, nullptr, &error)) {
    response.body.assign(contents, size);
    g_free(contents);
  }
  g_object_unref(source);
  fetch->finish(std::move(response), error);
}

}  // namespace

void SoupUrlFetcher::fetch(const std::string& url, double timeoutSeconds, const std::string& userAgent,
                           std::function<void(FetchResponse)> done) {
  const char* schemeText = g_uri_peek_scheme(url.c_str());  // lower case, interned
  std::string scheme = schemeText ? schemeText : "";
  auto fetch = std::make_unique<Fetch>();
  fetch->done = std::move(done);
  if (scheme == "file") {
    GFile* file = g_file_new_for_uri(url.c_str());
    fetch->startDeadline(timeoutSeconds);
    GCancellable* cancellable = fetch->cancellable;
    g_file_load_contents_async(file, cancellable, onFileContents, fetch.release());
    return;
  }
  if (scheme == "http" || scheme == "https") fetch->message = soup_message_new("GET", url.c_str());
  if (!fetch->message) {
    FetchResponse response;
    response.error = kUnsupported;
    fetch->done(std::move(response));
    return;
  }
  soup_message_headers_replace(soup_message_get_request_headers(fetch->message), "User-Agent", userAgent.c_str());
  fetch->session = soup_session_new();
  fetch->startDeadline(timeoutSeconds);
  SoupSession* session = fetch->session;
  SoupMessage* message = fetch->message;
  GCancellable* cancellable = fetch->cancellable;
  soup_session_send_and_read_async(session, message, G_PRIORITY_DEFAULT, cancellable, onHTTPBody, fetch.release());
}

}  // namespace zq
