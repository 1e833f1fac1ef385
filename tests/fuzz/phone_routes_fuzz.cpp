// Fuzzes what the phone server's routes do with one request: the Host check, the request target
// and its query, the JSON body and the fields read from it, the message and approval texts, and
// pairing, authorising and revoking against the device registry.
#include "remote/device_pairing.h"
#include "remote/http_transport.h"
#include "remote/page_commands.h"
#include "remote/peer_policy.h"
#include "remote/request_target.h"
#include "support/clock.h"
#include "support/graphemes.h"
#include "support/json.h"
#include "support/utf8.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The whole input as one connection's bytes, handed over in receives as large as allowed.
class WholeSource : public zq::ByteSource {
 public:
  WholeSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  long receive(char* buffer, size_t capacity) override {
    size_t n = size_ < capacity ? size_ : capacity;
    std::memcpy(buffer, data_, n);
    data_ += n;
    size_ -= n;
    return static_cast<long>(n);
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

bool hasKey(const zq::Json& value, const char* key) {
  if (value.is_object()) {
    if (value.contains(key)) return true;
    for (const auto& [k, child] : value.items()) {
      if (hasKey(child, key)) return true;
    }
  } else if (value.is_array()) {
    for (const auto& child : value) {
      if (hasKey(child, key)) return true;
    }
  }
  return false;
}

// A phone's text reaches the page only as a JSON literal inside the script.
void checkMessageScript(const std::string& text) {
  const std::string literal = zq::scriptJsonLiteral(zq::Json{{"text", text}});
  const std::string script = zq::sendMessageScript(text);
  if (script.find(literal) == std::string::npos) std::abort();
  if (literal.find('\n') != std::string::npos || literal.find('\r') != std::string::npos) std::abort();
  if (literal.find("\xE2\x80\xA8") != std::string::npos || literal.find("\xE2\x80\xA9") != std::string::npos) {
    std::abort();
  }
  auto back = zq::parseJson(literal);
  if (!back || zq::jsonString(*back, "text") != zq::sanitizeUtf8(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WholeSource source(data, size);
  auto request = zq::readRequestFrom(source);
  if (!request) return 0;

  if (auto host = request->headers.find("host"); host != request->headers.end()) {
    if (zq::isAllowedHostHeader(host->second) && host->second.find_first_of("/@ \t") != std::string::npos) {
      std::abort();
    }
  }

  zq::RequestTarget target = zq::parseRequestTarget(request->path);
  if (!request->path.empty() && request->path[0] != '/' && !target.query.empty()) std::abort();

  zq::Json fields = zq::Json::object();
  if (auto parsed = zq::parseJson(request->body); parsed && parsed->is_object()) fields = std::move(*parsed);
  auto field = [&fields](const char* key) { return zq::jsonString(fields, key).value_or(""); };

  std::string text = zq::trimWhiteSpace(field("text"));
  (void)zq::graphemeCount(text);
  checkMessageScript(text);

  std::string decision = zq::trimWhiteSpace(field("decision"));
  for (char& c : decision) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  (void)zq::approvalScript(!zq::isRefusalDecision(decision));

  zq::ManualClock clock;
  zq::DevicePairing pairing(clock);
  pairing.refreshCode(true);
  // "CODE" stands for the code on the screen, which the input cannot know.
  std::string code = field("code");
  if (code == "CODE") code = pairing.code();
  auto outcome = pairing.pair(code, field("name"), true);
  if (outcome.paired) {
    auto token = zq::jsonString(outcome.reply, "token");
    if (!token || !pairing.authorize(*token)) std::abort();
    auto device = zq::jsonObject(outcome.reply, "device");
    auto name = device ? zq::jsonString(*device, "name") : std::nullopt;
    if (!name || name->empty() || zq::graphemeCount(*name) > zq::DevicePairing::kNameLimit) std::abort();
    if (hasKey(pairing.storedForm(), "token") || hasKey(pairing.deviceList(), "tokenDigest")) std::abort();
  }
  std::string token;
  if (auto it = target.query.find("token"); it != target.query.end()) {
    token = it->second;
  } else if (auto header = request->headers.find("x-zq-token"); header != request->headers.end()) {
    token = header->second;
  } else {
    token = field("token");
  }
  (void)pairing.authorize(token);
  size_t before = pairing.deviceCount();
  if (pairing.revoke(field("id")) && pairing.deviceCount() != before - 1) std::abort();
  return 0;
}
