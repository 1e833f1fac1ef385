#include "platform/linux/webkit_sign_in_cookies.h"

#include "platform/linux/host_soup_session.h"
#include "platform/linux/host_web_context.h"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace zq {
namespace {

BrowserCookie fromSoup(SoupCookie* cookie) {
  BrowserCookie out;
  out.name = soup_cookie_get_name(cookie);
  out.value = soup_cookie_get_value(cookie);
  out.domain = soup_cookie_get_domain(cookie);
  out.path = soup_cookie_get_path(cookie);
  if (GDateTime* expires = soup_cookie_get_expires(cookie)) out.expires = g_date_time_to_unix(expires);
  out.secure = soup_cookie_get_secure(cookie);
  out.httpOnly = soup_cookie_get_http_only(cookie);
  switch (soup_cookie_get_same_site_policy(cookie)) {
    case SOUP_SAME_SITE_POLICY_NONE: out.sameSite = "None"; break;
    case SOUP_SAME_SITE_POLICY_LAX: out.sameSite = "Lax"; break;
    case SOUP_SAME_SITE_POLICY_STRICT: out.sameSite = "Strict"; break;
  }
  return out;
}

SoupCookie* toSoup(const BrowserCookie& cookie) {
  SoupCookie* out =
      soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(), cookie.path.c_str(), -1);
  if (cookie.expires) {
    GDateTime* expires = g_date_time_new_from_unix_utc(*cookie.expires);
    if (expires) {
      soup_cookie_set_expires(out, expires);
      g_date_time_unref(expires);
    }
  }
  soup_cookie_set_secure(out, cookie.secure);
  soup_cookie_set_http_only(out, cookie.httpOnly);
  if (cookie.sameSite == "None") soup_cookie_set_same_site_policy(out, SOUP_SAME_SITE_POLICY_NONE);
  else if (cookie.sameSite == "Lax") soup_cookie_set_same_site_policy(out, SOUP_SAME_SITE_POLICY_LAX);
  else if (cookie.sameSite == "Strict") soup_cookie_set_same_site_policy(out, SOUP_SAME_SITE_POLICY_STRICT);
  return out;
}

// Whether the name and value of a Set-Cookie field (the text before its first ";") are printable
// ASCII, as cookie names and values are. The parser drops other bytes and keeps the rest, so a
// value of such bytes would become an empty cookie, installed but signing nothing in (bytes that
// were not UTF-8 arrive here converted from Latin-1).
bool hasPrintableNameAndValue(const std::string& field) {
  for (unsigned char c : field.substr(0, field.find(';'))) {
    if ((c < 0x20 && c != '\t') || c >= 0x7f) return false;
  }
  return true;
}

// One request in flight. Owned by the pending libsoup operation; freed after the stream closes.
struct TokenRequest {
  std::function<void(TokenAddressAnswer)> done;
  SoupSession* session = nullptr;
  SoupMessage* message = nullptr;
  GCancellable* cancellable = g_cancellable_new();
  guint deadline = 0;
  bool timedOut = false;

  ~TokenRequest() {
    if (deadline) g_source_remove(deadline);
    if (message) g_object_unref(message);
    if (session) g_object_unref(session);
    g_object_unref(cancellable);
  }
};

std::vector<std::string> setCookieFields(SoupMessage* message) {
  std::vector<std::string> fields;
  SoupMessageHeaders* headers = soup_message_get_response_headers(message);
  if (!headers) return fields;
  soup_message_headers_foreach(
      headers,
      [](const char* name, const char* value, gpointer data) {
        if (g_ascii_strcasecmp(name, "Set-Cookie") == 0) static_cast<std::vector<std::string>*>(data)->push_back(value);
      },
      &fields);
  return fields;
}

void onSent(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<TokenRequest> request(static_cast<TokenRequest*>(data));
  if (request->deadline) {
    g_source_remove(request->deadline);
    request->deadline = 0;
  }
  GError* error = nullptr;
  GInputStream* body = soup_session_send_finish(SOUP_SESSION(source), result, &error);
  TokenAddressAnswer answer;
  guint status = soup_message_get_status(request->message);
  if (status != SOUP_STATUS_NONE) {
    answer.status = static_cast<int>(status);
    char* uri = g_uri_to_string(soup_message_get_uri(request->message));
    answer.cookies = WebKitSignInCookies::parseSetCookieFields(setCookieFields(request->message), uri ? uri : "");
    g_free(uri);
  }
  if (error) {
    answer.transportError =
        request->timedOut ? std::string(WebKitSignInCookies::kTimedOut) : std::string(error->message);
    g_error_free(error);
  }
  auto done = std::move(request->done);
  if (body) {
    // The body is not needed; the session lives until the stream has closed.
    g_input_stream_close_async(
        body, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* stream, GAsyncResult* closed, gpointer data) {
          g_input_stream_close_finish(G_INPUT_STREAM(stream), closed, nullptr);
          g_object_unref(stream);
          delete static_cast<TokenRequest*>(data);
        },
        request.release());
  }
  done(std::move(answer));
}

}  // namespace

std::vector<BrowserCookie> WebKitSignInCookies::parseSetCookieFields(const std::vector<std::string>& fields,
                                                                     const std::string& uri) {
  std::vector<BrowserCookie> cookies;
  GUri* origin = g_uri_parse(uri.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr);
  if (!origin) return cookies;
  for (const auto& field : fields) {
    if (!hasPrintableNameAndValue(field)) continue;
    if (SoupCookie* cookie = soup_cookie_parse(field.c_str(), origin)) {
      BrowserCookie read = fromSoup(cookie);
      soup_cookie_free(cookie);
      if (!read.name.empty() || !read.value.empty()) cookies.push_back(std::move(read));
    }
  }
  g_uri_unref(origin);
  return cookies;
}

void WebKitSignInCookies::requestTokenAddress(const std::string& url, const std::optional<std::string>& connectTo,
                                              std::function<void(TokenAddressAnswer)> done) {
  SoupMessage* message = soup_message_new("GET", url.c_str());
  if (!message) {
    auto* pending = new std::function<void(TokenAddressAnswer)>(std::move(done));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          TokenAddressAnswer answer;
          answer.transportError = "unsupported URL";
          (*static_cast<std::function<void(TokenAddressAnswer)>*>(data))(std::move(answer));
          return G_SOURCE_REMOVE;
        },
        pending, [](gpointer data) { delete static_cast<std::function<void(TokenAddressAnswer)>*>(data); });
    return;
  }
  // The redirect's own answer carries the cookies; the address it points to is the browser's.
  soup_message_add_flags(message, SOUP_MESSAGE_NO_REDIRECT);
  auto request = std::make_unique<TokenRequest>();
  request->done = std::move(done);
  request->message = message;
  // A new session has no cookie jar, so no Cookie header goes out; without a proxy resolver the
  // loopback address is reached directly whatever the environment's proxy settings. A pinned
  // request connects to the checked address and to nothing its host name resolves to now.
  GSocketConnectable* pinned = nullptr;
  if (connectTo) {
    GUri* parsed = soup_message_get_uri(message);
    int port = g_uri_get_port(parsed);
    if (port <= 0) port = g_ascii_strcasecmp(g_uri_get_scheme(parsed), "https") == 0 ? 443 : 80;
    pinned = G_SOCKET_CONNECTABLE(g_inet_socket_address_new_from_string(connectTo->c_str(), static_cast<guint>(port)));
  }
  request->session = newHostSoupSession(kOperationTimeoutSeconds, SoupProxy::None, pinned);
  if (pinned) g_object_unref(pinned);
  request->deadline = g_timeout_add_seconds(
      kRequestTimeoutSeconds,
      [](gpointer data) -> gboolean {
        auto* pending = static_cast<TokenRequest*>(data);
        pending->deadline = 0;
        pending->timedOut = true;
        g_cancellable_cancel(pending->cancellable);
        return G_SOURCE_REMOVE;
      },
      request.get());
  TokenRequest* pending = request.release();
  soup_session_send_async(pending->session, pending->message, G_PRIORITY_DEFAULT, pending->cancellable, onSent,
                          pending);
}

namespace {

// The sign-in's cookies on their way into the store, then the count of those it would send.
struct PendingCookies {
  size_t left;
  std::vector<BrowserCookie> cookies;
  std::string address;
  std::function<void(size_t)> done;
};

size_t countSendable(const std::vector<BrowserCookie>& cookies, GList* sent) {
  size_t sendable = 0;
  for (const auto& cookie : cookies) {
    for (GList* item = sent; item; item = item->next) {
      auto* stored = static_cast<SoupCookie*>(item->data);
      if (cookie.name == soup_cookie_get_name(stored) && cookie.value == soup_cookie_get_value(stored)) {
        ++sendable;
        break;
      }
    }
  }
  return sendable;
}

void onCookiesToSend(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingCookies> waiting(static_cast<PendingCookies*>(data));
  GList* sent = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
  size_t sendable = countSendable(waiting->cookies, sent);
  g_list_free_full(sent, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  waiting->done(sendable);
}

void onCookieAdded(GObject* source, GAsyncResult* result, gpointer data) {
  auto* waiting = static_cast<PendingCookies*>(data);
  webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
  if (--waiting->left > 0) return;
  // Every cookie is in: ask the store what it would send to the address.
  webkit_cookie_manager_get_cookies(WEBKIT_COOKIE_MANAGER(source), waiting->address.c_str(), nullptr, onCookiesToSend,
                                    waiting);
}

}  // namespace

void WebKitSignInCookies::installCookies(const std::vector<BrowserCookie>& cookies, const std::string& address,
                                         std::function<void(size_t sendable)> done) {
  if (cookies.empty()) {
    done(0);
    return;
  }
  auto* pending = new PendingCookies{cookies.size(), cookies, address, std::move(done)};
  WebKitCookieManager* manager =
      webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(hostWebContext()));
  for (const auto& cookie : cookies) {
    SoupCookie* soupCookie = toSoup(cookie);
    webkit_cookie_manager_add_cookie(manager, soupCookie, nullptr, onCookieAdded, pending);
    soup_cookie_free(soupCookie);
  }
}

}  // namespace zq
