// Reading JSON text from outside: text cut inside a surrogate pair, invalid UTF-8 and nesting
// deep enough to exhaust the stack.
#include "support/json.h"
#include "support/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zq {
namespace {

// U+FFFD, the character that stands in for input that cannot be decoded. It is three bytes long in
// UTF-8.
const std::string kReplacement = "\xEF\xBF\xBD";
const std::string kGrinning = "\xF0\x9F\x98\x80";  // U+1F600, D83D DE00 in UTF-16

TEST(ParseJson, LoneSurrogatesBecomeReplacementCharacters) {
  struct Case {
    const char* label;
    std::string text;
    std::string value;  // of "p"
  };
  // A high surrogate joins only with a low one directly after it. In "high before a whole pair"
  // the first D83D becomes U+FFFD and the second still pairs with DE00, so a repair must not
  // swallow the escape that follows. The raw rows hold the same halves as three-byte UTF-8
  // sequences.
  const Case cases[] = {
      {"high at the end", R"({"p":"a\ud83d"})", "a" + kReplacement},
      {"high before a quote-free tail", R"({"p":"\uD83Dxyz"})", kReplacement + "xyz"},
      {"low alone", R"({"p":"\ude00b"})", kReplacement + "b"},
      {"high before another escape", R"({"p":"\ud83d\u0041"})", kReplacement + "A"},
      {"high before a whole pair", R"({"p":"\ud83d\ud83d\ude00"})", kReplacement + kGrinning},
      {"two lows", R"({"p":"\ude00\ude00"})", kReplacement + kReplacement},
      {"whole pair kept", R"({"p":"\ud83d\ude00"})", kGrinning},
      {"escaped backslash is no escape", R"({"p":"\\ud83d"})", "\\ud83d"},
      {"escaped quote does not end the string", R"({"p":"\"\ud83d"})", "\"" + kReplacement},
      {"raw CESU-8 pair", "{\"p\":\"\xED\xA0\xBD\xED\xB8\x80\"}", kGrinning},
      {"raw lone high surrogate", "{\"p\":\"a\xED\xA0\xBD\"}", "a" + kReplacement},
      {"raw lone low surrogate", "{\"p\":\"\xED\xB8\x80z\"}", kReplacement + "z"},
      {"invalid byte",
       "{\"p\":\"a\xFF"
       "b\"}",
       "a" + kReplacement + "b"},
  };
  for (const auto& c : cases) {
    auto parsed = parseJson(c.text);
    ASSERT_TRUE(parsed) << c.label;
    EXPECT_EQ((*parsed)["p"], c.value) << c.label;
  }
  // Keys are strings too, and the rest of the request survives.
  auto request = parseJson(R"({"id":"x","action":"fs.getInfo","params":{"path":"a\ud83d","k\udc00":1}})");
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["id"], "x");
  EXPECT_EQ((*request)["params"], (Json{{"path", "a" + kReplacement}, {"k" + kReplacement, 1}}));
}

TEST(ParseJson, TextThatIsNotJsonStaysRefused) {
  for (const std::string text : {"", "{", R"({"p":"\ud83"})", R"({"p":"\u12G4"})", "[1,]", "\"a\xED\xA0\xBD", "\xFF"}) {
    EXPECT_FALSE(parseJson(text)) << text;
  }
}

TEST(ParseJson, NestingDeeperThanTheLimitIsRefused) {
  // Nothing is put between the halves: with brackets the innermost pair is an empty array, but
  // with {"a": the innermost member lacks a value.
  auto nested = [](int depth, const std::string& open, const std::string& close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  EXPECT_TRUE(parseJson(nested(kMaxJsonDepth, "[", "]")));
  EXPECT_FALSE(parseJson(nested(kMaxJsonDepth + 1, "[", "]")));
  // The enclosing object takes one level, so the arrays may use one less than the limit.
  EXPECT_TRUE(parseJson("{\"p\":" + nested(kMaxJsonDepth - 1, "[", "]") + "}"));
  // The opening text {"a": is five characters, so depth * 5 is the point between the two halves.
  // Inserting [] there supplies the missing value and adds the one level that exceeds the limit.
  EXPECT_FALSE(parseJson(nested(kMaxJsonDepth, "{\"a\":", "}").replace(kMaxJsonDepth * 5, 0, "[]")));
  // The size of the message that brought a host down: refused at once, nothing copied.
  std::string deep = R"({"id":"d","action":"fs.getInfo","params":{"path":"x","deep":)" + nested(80000, "[", "]") + "}}";
  EXPECT_FALSE(parseJson(deep));
  // Brackets inside strings are text, not nesting.
  auto inString = parseJson("{\"p\":\"" + nested(2000, "[", "]") + "\\\"{{\"}");
  ASSERT_TRUE(inString);
  EXPECT_EQ((*inString)["p"].get<std::string>().size(), 4003u);
}

TEST(SanitizeUtf8, IllFormedSequencesAndEncodedSurrogates) {
  struct Case {
    const char* label;
    std::string bytes;
    std::string text;
  };
  // The number of replacements depends on how far a sequence was well formed. E4 B8 is a correct
  // start and gives one; A0 cannot follow ED, nor 90 follow F4, so there each byte is replaced by
  // itself.
  const Case cases[] = {
      {"valid text unchanged", "中文 \xF0\x9F\x98\x80 a", "中文 \xF0\x9F\x98\x80 a"},
      {"lone continuation byte",
       "a\x80"
       "b",
       "a" + kReplacement + "b"},
      {"truncated sequence is one replacement", "a\xE4\xB8", "a" + kReplacement},
      {"overlong form", "\xC0\xAF", kReplacement + kReplacement},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
      {"CESU-8 pair joined", "\xED\xA0\xBD\xED\xB8\x80", kGrinning},
      {"high then non-low",
       "\xED\xA0\xBD"
       "x",
       kReplacement + "x"},
      {"low then high", "\xED\xB8\x80\xED\xA0\xBD", kReplacement + kReplacement},
      {"surrogate cut short", "\xED\xA0", kReplacement + kReplacement},
  };
  for (const auto& c : cases) {
    std::string text = sanitizeUtf8(c.bytes);
    EXPECT_EQ(text, c.text) << c.label;
    EXPECT_TRUE(isValidUtf8(text)) << c.label;
  }
}

}  // namespace
}  // namespace zq
