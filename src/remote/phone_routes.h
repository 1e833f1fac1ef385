// The phone API: one request per connection, answered on the connection's own task. Every route is
// a row of one table, tried in order; the first row whose method and path match answers. Page
// commands hop to the main thread and wait there at most pageCommandTimeoutSeconds.
//
// Locks: sentMutex_ guards the remembered message ids, taken briefly and before the server's. The
// routes read the server through its public members, each of which takes the server's lock
// briefly; no lock is held while a route waits for the page or writes.
#pragma once

#include "platform/event_loop.h"
#include "remote/http_transport.h"
#include "support/json.h"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace zq {

class RemotePhoneServer;

// One request as the routes read it.
struct PhoneCall {
  int fd;
  const PhoneRequest& request;
  std::string path;   // without the query
  Json fields;        // the body of a POST when it is a JSON object; empty otherwise
  std::string token;  // from the query, else the X-ZQ-Token header, else the body's "token"
  std::optional<std::string> field(const char* key) const { return jsonString(fields, key); }
};

// How a route answers.
class PhoneReply : public PhoneResponder {
 public:
  using PhoneResponder::PhoneResponder;
  // Set when an event stream has taken the socket and the connection's place over.
  bool handedOver = false;
};

class PhoneRoutes {
 public:
  struct Options {
    int responseSendTimeoutMs;
    double pageCommandTimeoutSeconds;
  };

  // A message sent with an id ("clientId", at most kMessageIdLimit bytes) is sent once: a retry
  // with the same id gets the first one's answer, waiting for it as the first did, unless the page
  // took nothing ("none"). The last kRememberedMessageIds ids are remembered.
  static constexpr size_t kMessageIdLimit = 128;
  static constexpr size_t kRememberedMessageIds = 256;
  static constexpr const char* kBadMessageId = "消息编号无效";
  // The page was given the message but did not acknowledge it in time: it may still take it.
  // (Without a web view nothing is sent, and the answer says to retry.)
  static constexpr const char* kSendUnconfirmed = "电脑端未及时确认（可能已锁屏/关闭），消息可能已送达";

  PhoneRoutes(RemotePhoneServer& server, EventLoop& loop, Options options);
  PhoneRoutes(const PhoneRoutes&) = delete;
  PhoneRoutes& operator=(const PhoneRoutes&) = delete;

  // Answers the request. True when an event stream has taken the socket and the connection's place
  // over; otherwise the caller closes the connection.
  bool handle(int fd, const PhoneRequest& request);

 private:
  enum class Match { Exact, Prefix };
  enum class Access { Open, Paired };  // Paired: a paired device's token, else 401
  using Handler = void (PhoneRoutes::*)(const PhoneCall&, PhoneReply&);
  struct Route {
    const char* method;  // nullptr: any
    Match match;
    const char* path;
    Access access;
    Handler handler;
  };
  static const Route kRoutes[];

  void page(const PhoneCall& call, PhoneReply& reply);
  void health(const PhoneCall& call, PhoneReply& reply);
  void pairInfo(const PhoneCall& call, PhoneReply& reply);
  void pair(const PhoneCall& call, PhoneReply& reply);
  void events(const PhoneCall& call, PhoneReply& reply);
  void state(const PhoneCall& call, PhoneReply& reply);
  void send(const PhoneCall& call, PhoneReply& reply);
  void stop(const PhoneCall& call, PhoneReply& reply);
  void approve(const PhoneCall& call, PhoneReply& reply);
  void devices(const PhoneCall& call, PhoneReply& reply);
  void revoke(const PhoneCall& call, PhoneReply& reply);
  void unknownApi(const PhoneCall& call, PhoneReply& reply);
  void notFound(const PhoneCall& call, PhoneReply& reply);

  struct PageAnswer;
  // Runs a page command in the server's web view on the main thread; nullopt without a web view,
  // on the main thread itself, or when the page has not answered in time.
  std::optional<std::string> evalResult(const std::string& script);
  // Hands the script to the main thread; null when it cannot run (no web view, or on the main
  // thread, where its answer could never be waited for).
  std::shared_ptr<PageAnswer> postScript(const std::string& script);
  // The page's answer, waited for at most pageCommandTimeoutSeconds; nullopt without one.
  std::optional<std::string> awaitAnswer(const std::shared_ptr<PageAnswer>& answer);
  // The message's page command under `key`: the one already given for it, else a new one.
  std::shared_ptr<PageAnswer> sendOnce(const std::string& key, const std::string& text);
  // Drops `key` when it still names `given`.
  void forgetMessage(const std::string& key, const std::shared_ptr<PageAnswer>& given);

  RemotePhoneServer& server_;
  EventLoop& loop_;
  const Options options_;

  std::mutex sentMutex_;
  std::unordered_map<std::string, std::shared_ptr<PageAnswer>> sent_;  // by device token and id
  std::deque<std::string> sentOrder_;                                  // sent_'s keys, oldest first
};

}  // namespace zq
