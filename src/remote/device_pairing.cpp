/*
 * Keeps one pairing code and a map of device records keyed by the SHA-256 digest of each token.
 * Pairing trades the right code for a random token, whose clear form leaves only in the reply;
 * authorizing hashes the presented token and looks up the digest. Expiry and lock-out run on the
 * monotonic clock, while createdAt and lastSeenAt hold wall time.
 */
#include "remote/device_pairing.h"

#include "remote/secure_random.h"
#include "support/graphemes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace zq {
namespace {

// As an expiry this has passed at any clock reading, and as a lock end it never blocks.
constexpr double kDistantPast = -std::numeric_limits<double>::infinity();

Json refusal(const std::string& message) { return Json{{"ok", false}, {"error", message}}; }

}  // namespace

long long deviceLastSeen(const Json& record) {
  auto it = record.find("lastSeenAt");
  if (it == record.end() || !it->is_number_integer()) return 0;
  return it->get<long long>();
}

DevicePairing::DevicePairing(const Clock& clock) : clock_(clock), expiry_(kDistantPast), lockUntil_(kDistantPast) {}

void DevicePairing::drawCode(double now) {
  code_ = randomPairCode();
  expiry_ = now + kCodeLifetimeSeconds;
  attempts_ = 0;
}

void DevicePairing::refreshCode(bool force) {
  double now = clock_.monotonicSeconds();
  if (force || now >= expiry_ || code_.empty()) {
    drawCode(now);
    if (force) lockUntil_ = kDistantPast;
  }
}

long long DevicePairing::expiresIn() const {
  double left = expiry_ - clock_.monotonicSeconds();
  // Also catches the infinite negative difference of a used-up code, which must not reach the
  // integer cast.
  if (!(left > 0)) return 0;
  return static_cast<long long>(left);
}

long long DevicePairing::wallSecondsNow() const { return static_cast<long long>(std::floor(clock_.wallSeconds())); }

DevicePairing::PairOutcome DevicePairing::pair(const std::string& code, const std::string& name, bool running) {
  refreshCode(false);
  double now = clock_.monotonicSeconds();
  if (!running) return {refusal("电脑端未开启远程连接"), false};
  if (now < lockUntil_) {
    // Rounded up, so 0.2 seconds left reads as 1 and the message never says 0.
    long long wait = std::max(1LL, static_cast<long long>(std::ceil(lockUntil_ - now)));
    return {refusal("配对尝试过多，请 " + std::to_string(wait) + " 秒后再试"), false};
  }
  // The clock was read again after the refresh, so a code can still run out between the two
  // readings.
  if (now >= expiry_) return {refusal("配对码已过期，请在电脑上刷新后重试"), false};
  if (code_.empty() || code != code_) {
    attempts_ += 1;
    // Wrong codes one to four leave 4, 3, 2 and 1 tries; the fifth replaces the code and locks.
    if (attempts_ < kMaxAttempts) {
      return {refusal("配对码错误（还可尝试 " + std::to_string(kMaxAttempts - attempts_) + " 次）"), false};
    }
    // The lock must hold for its whole time: the fresh code is drawn without lifting it.
    drawCode(now);
    lockUntil_ = now + kLockSeconds;
    return {refusal("配对尝试过多，已锁定 45 秒；请稍后再试"), false};
  }

  // A loop, because load() sets no bound on the number of records. Those without a usable
  // lastSeenAt count as 0 and go first.
  while (devices_.size() >= kMaxDevices) {
    auto oldest = std::min_element(devices_.begin(), devices_.end(), [](const auto& a, const auto& b) {
      return deviceLastSeen(a.second) < deviceLastSeen(b.second);
    });
    devices_.erase(oldest);
  }
  std::string token = randomDeviceToken();
  std::string digest = sha256Hex(token);
  std::string id = randomUUID();
  std::string deviceName = name.empty() ? std::string("手机") : firstGraphemes(name, kNameLimit);
  long long nowSeconds = wallSecondsNow();
  devices_[digest] = Json{
      {"id", id}, {"tokenDigest", digest}, {"name", deviceName}, {"createdAt", nowSeconds}, {"lastSeenAt", nowSeconds}};
  // A code pairs one device only; the next refreshCode() finds it empty and draws another.
  code_.clear();
  expiry_ = kDistantPast;

  Json device{
      {"id", id}, {"token", token}, {"name", deviceName}, {"createdAt", nowSeconds}, {"lastSeenAt", nowSeconds}};
  return {Json{{"ok", true}, {"token", token}, {"device", device}}, true};
}

bool DevicePairing::authorize(const std::string& token) {
  if (token.empty()) return false;
  auto it = devices_.find(sha256Hex(token));
  if (it == devices_.end()) return false;
  it->second["lastSeenAt"] = wallSecondsNow();
  return true;
}

void DevicePairing::load(const std::optional<Json>& stored) {
  devices_.clear();
  if (!stored || !stored->is_array()) return;
  // Checked in a pass of its own: a single entry that is not an object leaves the whole registry
  // empty, not half loaded.
  for (const auto& record : *stored) {
    if (!record.is_object()) {
      devices_.clear();
      return;
    }
  }
  for (Json record : *stored) {
    std::string digest;
    if (auto saved = jsonString(record, "tokenDigest")) {
      digest = *saved;
    } else if (auto clear = jsonString(record, "token")) {
      digest = sha256Hex(*clear);
      record["tokenDigest"] = digest;
    } else {
      continue;
    }
    record.erase("token");  // a clear token never stays in memory or reaches the store again
    // When two records share a digest, the later one wins.
    devices_[digest] = std::move(record);
  }
}

Json DevicePairing::storedForm() const {
  Json out = Json::array();
  for (const auto& [digest, record] : devices_) out.push_back(record);
  return out;
}

Json DevicePairing::deviceList() const {
  std::vector<Json> list;
  for (const auto& [digest, record] : devices_) {
    Json listed = record;
    listed.erase("token");
    listed.erase("tokenDigest");
    list.push_back(std::move(listed));
  }
  // Devices seen in the same second keep the map's digest order, so the list does not shuffle
  // between calls.
  std::stable_sort(list.begin(), list.end(),
                   [](const Json& a, const Json& b) { return deviceLastSeen(a) > deviceLastSeen(b); });
  Json out = Json::array();
  for (auto& item : list) out.push_back(std::move(item));
  return out;
}

bool DevicePairing::revoke(const std::string& id) {
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    auto recordId = jsonString(it->second, "id");
    if (recordId && *recordId == id) {
      devices_.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace zq
