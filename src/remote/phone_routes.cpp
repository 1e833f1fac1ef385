/*
 * Answers a phone's HTTP request by walking a route table whose rows either reply from the
 * server's own state or run a script in the desktop page. Page commands cross threads: postScript
 * hands a script to the main thread with a shared answer box, and awaitAnswer blocks the
 * connection's task on that box until the reply or the time limit. Messages carrying an id keep
 * their box in a map shared by the connections, so a retry joins the first attempt instead of
 * posting again.
 */
#include "remote/phone_routes.h"

#include "remote/event_streams.h"
#include "remote/page_commands.h"
#include "remote/peer_policy.h"
#include "remote/remote_phone_server.h"
#include "remote/request_target.h"
#include "support/ascii_text.h"
#include "support/atomic_file.h"
#include "support/graphemes.h"
#include "support/utf8.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace zq {
namespace {

constexpr size_t kMessageLimit = 4000;  // user-perceived characters

Json refusal(const char* message) { return Json{{"ok", false}, {"error", message}}; }

}  // namespace

// The answer of a page command. Shared with the main-thread completion, so a completion that
// arrives after the waiter gave up writes into a box that is still alive; shared too with retries
// of the same message, which read the answer that came late.
struct PhoneRoutes::PageAnswer {
  // Guards the two values below, which the main thread writes and the waiting tasks read.
  std::mutex mutex;
  std::condition_variable ready;
  // Set together with the answer; it is the condition waiters test, so a wake-up without an answer
  // does not end the wait.
  bool done = false;
  std::optional<std::string> answer;
};

// Every route, in matching order. A path under /api/ that no row above names still needs a paired
// device's token before it learns that it is unknown.
const PhoneRoutes::Route PhoneRoutes::kRoutes[] = {
    {"GET", Match::Exact, "/", Access::Open, &PhoneRoutes::page},
    {"GET", Match::Exact, "/remote", Access::Open, &PhoneRoutes::page},
    {"GET", Match::Exact, "/remote.html", Access::Open, &PhoneRoutes::page},
    {nullptr, Match::Exact, "/health", Access::Open, &PhoneRoutes::health},
    {nullptr, Match::Exact, "/api/pair-info", Access::Open, &PhoneRoutes::pairInfo},
    {"POST", Match::Exact, "/api/pair", Access::Open, &PhoneRoutes::pair},
    {nullptr, Match::Exact, "/api/events", Access::Paired, &PhoneRoutes::events},
    {nullptr, Match::Exact, "/api/state", Access::Paired, &PhoneRoutes::state},
    {nullptr, Match::Exact, "/api/send", Access::Paired, &PhoneRoutes::send},
    {nullptr, Match::Exact, "/api/stop", Access::Paired, &PhoneRoutes::stop},
    {nullptr, Match::Exact, "/api/approve", Access::Paired, &PhoneRoutes::approve},
    {nullptr, Match::Exact, "/api/devices", Access::Paired, &PhoneRoutes::devices},
    {nullptr, Match::Exact, "/api/revoke", Access::Paired, &PhoneRoutes::revoke},
    {nullptr, Match::Prefix, "/api/", Access::Paired, &PhoneRoutes::unknownApi},
    {nullptr, Match::Prefix, "", Access::Open, &PhoneRoutes::notFound},
};

PhoneRoutes::PhoneRoutes(RemotePhoneServer& server, EventLoop& loop, Options options)
    : server_(server), loop_(loop), options_(options) {}

// Checks the Host header, gathers body fields and token into one PhoneCall, then gives it to the
// first matching row. The result is true only if that row's handler set handedOver.
bool PhoneRoutes::handle(int fd, const PhoneRequest& request) {
  PhoneReply reply(fd, options_.responseSendTimeoutMs);

  // A browser tricked into this server through a rebound DNS name sends that name as its Host.
  auto host = request.headers.find("host");
  // A request without a Host header passes; one that is present must be an IP literal or
  // localhost.
  if (host != request.headers.end() && !isAllowedHostHeader(host->second)) {
    reply.respond(403, "text/plain; charset=utf-8", "403");
    return false;
  }

  RequestTarget target = parseRequestTarget(request.path);
  Json fields = Json::object();
  if (request.method == "POST") {
    auto parsed = parseJson(request.body);
    // A body that is not a JSON object leaves the fields empty, so handlers see each field as
    // absent and apply their own defaults.
    if (parsed && parsed->is_object()) fields = std::move(*parsed);
  }
  std::string token;
  // A token in the query wins even when it is empty; the header and the body are then not
  // consulted.
  if (auto it = target.query.find("token"); it != target.query.end()) {
    token = it->second;
  } else if (auto header = request.headers.find("x-zq-token"); header != request.headers.end()) {
    token = header->second;
  } else {
    token = jsonString(fields, "token").value_or("");
  }
  // The fields are moved here, so the body's token has to be read before this point.
  const PhoneCall call{.fd = fd,
                       .request = request,
                       .path = std::move(target.path),
                       .fields = std::move(fields),
                       .token = std::move(token)};

  for (const Route& route : kRoutes) {
    // A method mismatch moves on to later rows rather than refusing: GET /api/pair skips the POST
    // row and lands on the /api/ prefix row, which asks for a token and then answers 404.
    if (route.method && request.method != route.method) continue;
    if (route.match == Match::Exact ? call.path != route.path : !call.path.starts_with(route.path)) continue;
    // Checked after the row matched, so open routes work without a token and a refused caller
    // never reaches the handler.
    if (route.access == Access::Paired && !server_.authorize(call.token)) {
      reply.respondJSON(refusal("未配对或授权失效"), 401);
      return false;
    }
    (this->*route.handler)(call, reply);
    return reply.handedOver;
  }
  return false;  // not reached: the last row takes every path
}

void PhoneRoutes::page(const PhoneCall&, PhoneReply& reply) {
  std::string page;
  if (readWholeFile(server_.resourceDir() + "/ui/remote.html", page)) {
    reply.respond(200, "text/html; charset=utf-8", page);
  } else {
    reply.respond(500, "text/plain; charset=utf-8", "手机页面缺失");
  }
}

void PhoneRoutes::health(const PhoneCall&, PhoneReply& reply) {
  reply.respondJSON(Json{{"ok", true}, {"running", server_.isRunning()}});
}

void PhoneRoutes::pairInfo(const PhoneCall& call, PhoneReply& reply) {
  // The pairing code is included for a loopback peer alone; other callers get the same reply
  // without it.
  reply.respondJSON(server_.pairInfo(isLoopbackPeer(call.fd)));
}

void PhoneRoutes::pair(const PhoneCall& call, PhoneReply& reply) {
  reply.respondJSON(server_.pair(call.field("code").value_or(""), call.field("name").value_or("手机")));
}

void PhoneRoutes::events(const PhoneCall& call, PhoneReply& reply) {
  // On Started the stream owns the socket, so nothing more may be written here. Busy gets a 503;
  // Stopped gets no reply, and the caller closes the connection.
  StreamStart started = server_.startSSE(call.fd, call.token);
  if (started == StreamStart::Busy) reply.respondJSON(refusal("实时连接已满，请稍后重试"), 503);
  reply.handedOver = started == StreamStart::Started;
}

// The snapshot is already JSON text, so it is passed on without being parsed again.
void PhoneRoutes::state(const PhoneCall&, PhoneReply& reply) { reply.respondRawJSON(server_.currentSnapshot()); }

// Validates the message, posts it at most once per remembered id, and turns the page's answer into
// a reply. The branches separate "nothing was sent" from "it may have been sent", since the phone
// decides on a retry from that.
void PhoneRoutes::send(const PhoneCall& call, PhoneReply& reply) {
  std::string text = trimWhiteSpace(call.field("text").value_or(""));
  // Trimming comes first, so a message of blanks counts as empty. Exactly 4000 characters pass and
  // 4001 are refused.
  if (text.empty() || graphemeCount(text) > kMessageLimit) {
    reply.respondJSON(refusal("消息为空或超过 4000 字"));
    return;
  }
  std::optional<std::string> id = call.field("clientId");
  if (id && id->size() > kMessageIdLimit) {
    reply.respondJSON(refusal(kBadMessageId), 400);
    return;
  }
  std::optional<std::string> key;
  // The token is part of the key, so two devices that pick the same id do not share an answer. An
  // empty id is treated like a missing one: each request then posts its own command.
  if (id && !id->empty()) key = call.token + '\n' + *id;
  std::shared_ptr<PageAnswer> given = key ? sendOnce(*key, text) : postScript(sendMessageScript(text));
  std::optional<std::string> answer = awaitAnswer(given);
  if (answer && (*answer == "host" || *answer == "kx")) {
    // Runs after the message was taken and its result is ignored, so a failure here cannot turn a
    // delivered message into an error.
    evalResult(kChatRouteScript);
    reply.respondJSON(Json{{"ok", true}});
  } else if (answer && *answer == "none") {
    if (key) forgetMessage(*key, given);  // the page took nothing: a retry may send it
    reply.respondJSON(refusal("电脑端界面未就绪，请确认 App 已完全打开"), 503);
  } else if (!given) {
    // Must be tested before the missing answer below, because a null box also yields no answer.
    reply.respondJSON(refusal("电脑端未响应（可能已锁屏/关闭），请重试"), 503);  // nothing was sent
  } else if (!answer) {
    reply.respondJSON(refusal(kSendUnconfirmed), 503);
  } else {
    // An answer is certain to exist here; "err", for example, becomes part of the error text.
    reply.respondJSON(Json{{"ok", false}, {"error", "发送失败：" + *answer}}, 500);
  }
}

void PhoneRoutes::stop(const PhoneCall&, PhoneReply& reply) {
  std::optional<std::string> answer = evalResult(kStopScript);
  if (answer && *answer == "ok") {
    reply.respondJSON(Json{{"ok", true}});
  } else {
    reply.respondJSON(refusal("电脑端未就绪"), 503);
  }
}

void PhoneRoutes::approve(const PhoneCall& call, PhoneReply& reply) {
  // Approval never fails open: without a decision nothing is clicked.
  std::string decision = trimWhiteSpace(call.field("decision").value_or(""));
  // Refused before any script is built, so a missing, non-text or blank decision reaches the page
  // in no form.
  if (decision.empty()) {
    reply.respondJSON(refusal("缺少审批决定"), 400);
    return;
  }
  std::optional<std::string> answer = evalResult(approvalScript(!isRefusalDecision(asciiLower(decision))));
  if (answer && *answer == "ok") {
    reply.respondJSON(Json{{"ok", true}});
  } else {
    reply.respondJSON(refusal("电脑端未就绪或审批已结束"), 503);
  }
}

void PhoneRoutes::devices(const PhoneCall&, PhoneReply& reply) {
  reply.respondJSON(Json{{"ok", true}, {"devices", server_.deviceList()}});
}

void PhoneRoutes::revoke(const PhoneCall& call, PhoneReply& reply) {
  reply.respondJSON(server_.revokeDevice(call.field("id").value_or("")));
}

void PhoneRoutes::unknownApi(const PhoneCall&, PhoneReply& reply) { reply.respondJSON(refusal("未知接口"), 404); }

void PhoneRoutes::notFound(const PhoneCall&, PhoneReply& reply) { reply.respond(404, "text/plain", "404"); }

std::optional<std::string> PhoneRoutes::evalResult(const std::string& script) {
  return awaitAnswer(postScript(script));
}

// The mutex is held from the lookup through the post to the insert; otherwise two simultaneous
// retries could both miss the key and send the message twice. The box returned may still be
// unanswered.
std::shared_ptr<PhoneRoutes::PageAnswer> PhoneRoutes::sendOnce(const std::string& key, const std::string& text) {
  std::lock_guard<std::mutex> guard(sentMutex_);
  if (auto it = sent_.find(key); it != sent_.end()) return it->second;
  std::shared_ptr<PageAnswer> given = postScript(sendMessageScript(text));
  if (!given) return nullptr;  // nothing ran: a retry may still send it
  // With 256 ids remembered, the 257th drops the oldest. A task still waiting on the dropped box
  // keeps it alive through its own pointer.
  if (sentOrder_.size() >= kRememberedMessageIds) {
    sent_.erase(sentOrder_.front());
    sentOrder_.pop_front();
  }
  sent_.emplace(key, given);
  sentOrder_.push_back(key);
  return given;
}

void PhoneRoutes::forgetMessage(const std::string& key, const std::shared_ptr<PageAnswer>& given) {
  std::lock_guard<std::mutex> guard(sentMutex_);
  auto it = sent_.find(key);
  // Two waiters may both read "none" from one box. If the first forgets it and a retry posts a new
  // command under the same key, the second must not remove that newer box.
  if (it == sent_.end() || it->second != given) return;
  sent_.erase(it);
  // Both containers change together under the mutex, so the key is certain to be found here.
  sentOrder_.erase(std::find(sentOrder_.begin(), sentOrder_.end(), key));
}

std::shared_ptr<PhoneRoutes::PageAnswer> PhoneRoutes::postScript(const std::string& script) {
  // On the main thread the wait could never be answered.
  if (loop_.isMainThread()) return nullptr;
  WebView* view = server_.webView();
  if (!view) return nullptr;
  auto box = std::make_shared<PageAnswer>();
  // Box and script are captured by value because this function returns before the main thread runs
  // the task.
  loop_.post([box, view, script] {
    view->evaluateScript(script, [box](const ScriptResult& result) {
      std::lock_guard<std::mutex> guard(box->mutex);
      if (auto text = result.string()) {
        box->answer = *text;
      } else {
        // A result that is not text is reduced to "err" or "ok", so a finished script always
        // leaves some answer.
        box->answer = result.failed() ? "err" : "ok";
      }
      box->done = true;
      // Wakes all waiters, since a first attempt and its retries can share one box.
      box->ready.notify_all();
    });
  });
  return box;
}

std::optional<std::string> PhoneRoutes::awaitAnswer(const std::shared_ptr<PageAnswer>& box) {
  if (!box) return std::nullopt;
  std::unique_lock<std::mutex> wait(box->mutex);
  auto limit = std::chrono::duration<double>(options_.pageCommandTimeoutSeconds);
  // The condition is tested before sleeping, so a retry that finds a finished box returns at once.
  // A timeout leaves the box untouched, and a late answer can still be read by the next retry.
  if (!box->ready.wait_for(wait, limit, [&] { return box->done; })) return std::nullopt;
  return box->answer;
}

}  // namespace zq
