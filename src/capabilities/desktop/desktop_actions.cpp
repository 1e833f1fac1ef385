/*
 * Answers desktop requests by checking the parameters, handing the work to an injected service and
 * replying through PageReplies under the request's id. Opening and revealing reply as soon as the
 * service call returns, without looking at a result. Fetching replies later from a callback that
 * holds the reply object and the id but not this object, so PageReplies has to outlive a running
 * fetch.
 */
#include "capabilities/desktop/desktop_actions.h"

#include "platform/url_fetcher.h"
#include "platform/workspace.h"
#include "support/expand_path.h"
#include "support/json.h"
#include "support/page_replies.h"
#include "support/utf8.h"

#include <glib.h>

#include <algorithm>
#include <cmath>

namespace zq {

DesktopActions::DesktopActions(Services services) : s_(std::move(services)) {}

bool DesktopActions::isAddress(const std::string& text) {
  return g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr);
}

void DesktopActions::openFile(const std::string& id, const Json& params) {
  auto path = jsonString(params, "path");
  if (!path) {
    s_.replies.cb(id, std::nullopt, std::string("缺少path"));
    return;
  }
  if (path->starts_with("http")) {
    // Opened directly: no rate limit or link log here, unlike the guarded link opener.
    if (!isAddress(*path)) {
      s_.replies.cb(id, std::nullopt, std::string("URL 无效"));
      return;
    }
    s_.workspace.openURI(*path);
  } else {
    s_.workspace.openFile(expandPath(*path));
  }
  s_.replies.cb(id, Json{{"success", true}});
}

void DesktopActions::revealInFileManager(const std::string& id, const Json& params) {
  auto path = jsonString(params, "path");
  if (!path) {
    s_.replies.cb(id, std::nullopt, std::string("缺少path"));
    return;
  }
  s_.workspace.revealFile(expandPath(*path));
  s_.replies.cb(id, Json{{"success", true}});
}

void DesktopActions::screenPerm(const std::string& id) {
  s_.replies.cb(id, Json{{"ok", s_.screenCapture.preflight()}, {"restartRequired", false}});
}

void DesktopActions::screenRequest(const std::string& id) {
  // "restartRequired" is fixed by the action, false for the check and true for the request,
  // whatever the answer in "ok".
  s_.replies.cb(id, Json{{"ok", s_.screenCapture.request()}, {"restartRequired", true}});
}

double DesktopActions::fetchTimeoutSeconds(const Json& params) {
  double ms = jsonNumber(params, "timeoutMs").value_or(15000.0);
  // NaN would pass through std::clamp unchanged, because its comparisons are false, so it is
  // replaced first. For other values, 500 ms gives 0.5 and is raised to 1, and 60000 ms gives 60
  // and is lowered to 15.
  if (std::isnan(ms)) ms = 15000.0;
  return std::clamp(ms / 1000.0, 1.0, 15.0);
}

void DesktopActions::fetchText(const std::string& id, const Json& params) {
  auto url = jsonString(params, "url");
  if (!url || !isAddress(*url)) {
    s_.replies.cb(id, std::nullopt, std::string("URL 无效"));
    return;
  }
  PageReplies& replies = s_.replies;
  s_.fetcher.fetch(*url, fetchTimeoutSeconds(params), kUserAgent, [&replies, id](FetchResponse response) {
    // The HTTP status does not choose the branch: when the fetcher reports no error, a 404 page in
    // UTF-8 is replied as text with status 404.
    if (response.error) {
      replies.cb(id, std::nullopt, *response.error);
    } else if (!isValidUtf8(response.body)) {
      replies.cb(id, std::nullopt, std::string("解码失败"));
    } else {
      // An empty body is the empty text: only bytes that are not UTF-8 fail to decode.
      replies.cb(id, Json{{"text", std::move(response.body)}, {"status", response.status}});
    }
  });
}

}  // namespace zq
