// The pairing code (lifetime, wrong-attempt count, lock-out) and the registry of paired devices.
// Not synchronised: the phone server calls every member under its own lock.
#pragma once

#include "support/clock.h"
#include "support/json.h"

#include <map>
#include <optional>
#include <string>

namespace zq {

class DevicePairing {
 public:
  static constexpr double kCodeLifetimeSeconds = 300;
  static constexpr double kLockSeconds = 45;
  static constexpr int kMaxAttempts = 5;
  static constexpr size_t kMaxDevices = 32;
  static constexpr size_t kNameLimit = 40;  // user-perceived characters

  explicit DevicePairing(const Clock& clock);

  // Draws a new code when forced, when the current one has expired or when it was used up. Only a
  // forced refresh lifts a lock-out.
  void refreshCode(bool force);
  const std::string& code() const { return code_; }
  // Whole seconds until the code expires, never below 0.
  long long expiresIn() const;

  struct PairOutcome {
    Json reply;           // {"ok": false, "error": …} or {"ok": true, "token": …, "device": …}
    bool paired = false;  // the registry changed and must be saved
  };
  // Checks the code (after an unforced refresh) and registers a device. `running` is the server's
  // running flag.
  PairOutcome pair(const std::string& code, const std::string& name, bool running);

  // True for the token of a paired device; refreshes its "lastSeenAt". "" is never accepted.
  bool authorize(const std::string& token);
  bool hasTokenDigest(const std::string& digest) const { return devices_.count(digest) > 0; }

  // Replaces the registry with a stored array of records. Records of earlier versions that hold a
  // clear "token" are keyed by its digest and lose the clear token.
  void load(const std::optional<Json>& stored);
  // The array to store: records with "tokenDigest", never a clear token.
  Json storedForm() const;
  // Records without token fields, most recently seen first.
  Json deviceList() const;
  // Removes the first device whose "id" equals the argument; false when none matched.
  bool revoke(const std::string& id);
  size_t deviceCount() const { return devices_.size(); }

 private:
  void drawCode(double now);
  long long wallSecondsNow() const;

  const Clock& clock_;
  std::string code_;
  double expiry_;  // monotonic seconds
  int attempts_ = 0;
  double lockUntil_;                     // monotonic seconds
  std::map<std::string, Json> devices_;  // by token digest
};

// "lastSeenAt" of a record; 0 when missing or not an integer.
long long deviceLastSeen(const Json& record);

}  // namespace zq
