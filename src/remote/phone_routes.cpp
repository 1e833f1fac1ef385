// The router of the phone server: one request per connection, answered on the connection's own
// task. Page commands hop to the main thread and wait there at most pageCommandTimeoutSeconds.
#include "remote/http_transport.h"
#include "remote/page_commands.h"
#include "remote/peer_policy.h"
#include "remote/remote_phone_server.h"
#include "remote/request_target.h"
#include "support/atomic_file.h"
#include "support/graphemes.h"
#include "support/utf8.h"

#include <chrono>
#include <memory>

namespace zq {
namespace {

constexpr size_t kMessageLimit = 4000;  // user-perceived characters

// The answer of a page command. Shared with the main-thread completion, so a completion that
// arrives after the waiter gave up writes into a box that is still alive.
struct AnswerBox {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  std::optional<std::string> answer;
};

Json refusal(const char* message) { return Json{{"ok", false}, {"error", message}}; }

}  // namespace

std::optional<std::string> RemotePhoneServer::evalResult(const std::string& script) {
  // On the main thread the wait could never be answered.
  if (loop_.isMainThread()) return std::nullopt;
  WebView* view;
  {
    std::lock_guard<std::mutex> guard(lock_);
    view = webView_;
  }
  if (!view) return std::nullopt;
  auto box = std::make_shared<AnswerBox>();
  loop_.post([box, view, script] {
    view->evaluateScript(script, [box](const ScriptResult& result) {
      std::lock_guard<std::mutex> guard(box->mutex);
      if (auto text = result.string()) {
        box->answer = *text;
      } else {
        box->answer = result.failed() ? "err" : "ok";
      }
      box->done = true;
      box->ready.notify_all();
    });
  });
  std::unique_lock<std::mutex> wait(box->mutex);
  auto limit = std::chrono::duration<double>(options_.pageCommandTimeoutSeconds);
  if (!box->ready.wait_for(wait, limit, [&] { return box->done; })) return std::nullopt;
  return box->answer;
}

bool RemotePhoneServer::handle(int fd, const PhoneRequest& request) {
  const PhoneResponder reply(fd, options_.responseSendTimeoutMs);

  // A browser tricked into this server through a rebound DNS name sends that name as its Host.
  auto host = request.headers.find("host");
  if (host != request.headers.end() && !isAllowedHostHeader(host->second)) {
    reply.respond(403, "text/plain; charset=utf-8", "403");
    return false;
  }

  RequestTarget target = parseRequestTarget(request.path);
  const std::string& path = target.path;
  const std::string& method = request.method;
  Json fields = Json::object();
  if (method == "POST") {
    auto parsed = parseJson(request.body);
    if (parsed && parsed->is_object()) fields = std::move(*parsed);
  }
  auto field = [&fields](const char* key) { return jsonString(fields, key); };

  if ((path == "/" || path == "/remote" || path == "/remote.html") && method == "GET") {
    std::string folder;
    {
      std::lock_guard<std::mutex> guard(lock_);
      folder = resourceDir_;
    }
    std::string page;
    if (readWholeFile(folder + "/ui/remote.html", page)) {
      reply.respond(200, "text/html; charset=utf-8", page);
    } else {
      reply.respond(500, "text/plain; charset=utf-8", "手机页面缺失");
    }
    return false;
  }
  if (path == "/health") {
    reply.respondJSON(Json{{"ok", true}, {"running", isRunning()}});
    return false;
  }
  if (path == "/api/pair-info") {
    reply.respondJSON(pairInfo(isLoopbackPeer(fd)));
    return false;
  }
  if (path == "/api/pair" && method == "POST") {
    reply.respondJSON(pair(field("code").value_or(""), field("name").value_or("手机")));
    return false;
  }

  std::string token;
  if (auto it = target.query.find("token"); it != target.query.end()) {
    token = it->second;
  } else if (auto header = request.headers.find("x-zq-token"); header != request.headers.end()) {
    token = header->second;
  } else {
    token = field("token").value_or("");
  }
  const Json unauthorized = refusal("未配对或授权失效");

  if (path == "/api/events") {
    if (!authorize(token)) {
      reply.respondJSON(unauthorized, 401);
      return false;
    }
    StreamStart started = startSSE(fd, token);
    if (started == StreamStart::Busy) reply.respondJSON(refusal("实时连接已满，请稍后重试"), 503);
    return started == StreamStart::Started;
  }
  if (path.rfind("/api/", 0) != 0) {
    reply.respond(404, "text/plain", "404");
    return false;
  }
  if (!authorize(token)) {
    reply.respondJSON(unauthorized, 401);
    return false;
  }

  if (path == "/api/state") {
    reply.respondRawJSON(currentSnapshot());
  } else if (path == "/api/send") {
    std::string text = trimWhiteSpace(field("text").value_or(""));
    if (text.empty() || graphemeCount(text) > kMessageLimit) {
      reply.respondJSON(refusal("消息为空或超过 4000 字"));
      return false;
    }
    std::optional<std::string> answer = evalResult(sendMessageScript(text));
    if (answer && (*answer == "host" || *answer == "kx")) {
      evalResult(kChatRouteScript);
      reply.respondJSON(Json{{"ok", true}});
    } else if (answer && *answer == "none") {
      reply.respondJSON(refusal("电脑端界面未就绪，请确认 App 已完全打开"), 503);
    } else if (!answer) {
      reply.respondJSON(refusal("电脑端未响应（可能已锁屏/关闭），请重试"), 503);
    } else {
      reply.respondJSON(Json{{"ok", false}, {"error", "发送失败：" + *answer}}, 500);
    }
  } else if (path == "/api/stop") {
    std::optional<std::string> answer = evalResult(kStopScript);
    if (answer && *answer == "ok") {
      reply.respondJSON(Json{{"ok", true}});
    } else {
      reply.respondJSON(refusal("电脑端未就绪"), 503);
    }
  } else if (path == "/api/approve") {
    // Approval never fails open: without a decision nothing is clicked.
    std::string decision = trimWhiteSpace(field("decision").value_or(""));
    if (decision.empty()) {
      reply.respondJSON(refusal("缺少审批决定"), 400);
      return false;
    }
    for (char& c : decision) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::optional<std::string> answer = evalResult(approvalScript(!isRefusalDecision(decision)));
    if (answer && *answer == "ok") {
      reply.respondJSON(Json{{"ok", true}});
    } else {
      reply.respondJSON(refusal("电脑端未就绪或审批已结束"), 503);
    }
  } else if (path == "/api/devices") {
    Json devices;
    {
      std::lock_guard<std::mutex> guard(lock_);
      devices = pairing_.deviceList();
    }
    reply.respondJSON(Json{{"ok", true}, {"devices", devices}});
  } else if (path == "/api/revoke") {
    reply.respondJSON(revokeDevice(field("id").value_or("")));
  } else {
    reply.respondJSON(refusal("未知接口"), 404);
  }
  return false;
}

}  // namespace zq
