// The phone API: one request per connection, answered on the connection's own task. Every route is
// a row of one table, tried in order; the first row whose method and path match answers. Page
// commands hop to the main thread and wait there at most pageCommandTimeoutSeconds.
//
// Locks: none of their own. The routes read the server through its public members, each of which
// takes the server's lock briefly; no lock is held while a route waits for the page or writes.
#pragma once

#include "platform/event_loop.h"
#include "remote/http_transport.h"
#include "support/json.h"

#include <optional>
#include <string>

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

  // Runs a page command in the server's web view on the main thread; nullopt without a web view,
  // on the main thread itself, or when the page has not answered in time.
  std::optional<std::string> evalResult(const std::string& script);

  RemotePhoneServer& server_;
  EventLoop& loop_;
  const Options options_;
};

}  // namespace zq
