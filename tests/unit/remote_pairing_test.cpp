/*
 * Drives DevicePairing through its whole life cycle on a hand-moved clock: drawing a code, trading
 * it for a token, authorizing by that token, listing, storing, loading and revoking. Each fixture
 * starts with a fresh code, and a successful pairing uses it up, so tests that pair repeatedly
 * refresh before the next round. Code expiry, the lock after wrong tries and the order of devices
 * all follow from the clock, which makes their limits exact. The expected error texts are part of
 * the contract, because they carry the remaining tries and seconds. The last test checks the
 * digest and random helpers on their own.
 */
#include "remote/device_pairing.h"
#include "remote/secure_random.h"

#include <gtest/gtest.h>

#include <set>

namespace zq {
namespace {

class RemotePairingTest : public ::testing::Test {
 protected:
  // The forced refresh gives every test a valid code with its full lifetime ahead.
  RemotePairingTest() : pairing(clock) { pairing.refreshCode(true); }

  // Gives a six-digit code that is sure to differ from the current one, even in the rare case that
  // 000000 was drawn.
  std::string wrongCode() const { return pairing.code() == "000000" ? "000001" : "000000"; }
  // Pairs with the current code, which uses it up, and returns the clear token. If pairing fails,
  // the expectation prints the reply and the caller gets an empty string.
  std::string pairOk(const std::string& name = "Pixel") {
    auto outcome = pairing.pair(pairing.code(), name, true);
    EXPECT_TRUE(outcome.paired) << outcome.reply.dump();
    return outcome.reply.value("token", "");
  }
  // Checks that an outcome is a refusal and returns its message. The default of true for "ok"
  // makes a reply without that key fail as well.
  std::string errorOf(const DevicePairing::PairOutcome& outcome) {
    EXPECT_FALSE(outcome.paired);
    EXPECT_EQ(outcome.reply.value("ok", true), false);
    return outcome.reply.value("error", "");
  }

  // Declared before pairing because members are built in this order and pairing is constructed
  // from the clock.
  ManualClock clock;
  DevicePairing pairing;
};

TEST_F(RemotePairingTest, CodesAreSixDigitsAndSingleUse) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    pairing.refreshCode(true);
    ASSERT_EQ(pairing.code().size(), 6u);
    EXPECT_EQ(pairing.code().find_first_not_of("0123456789"), std::string::npos);
    seen.insert(pairing.code());
  }
  // With a million possible codes a repeat within 50 draws is very unlikely, so 40 leaves ample
  // room while still catching a generator that is stuck.
  EXPECT_GT(seen.size(), 40u);

  std::string code = pairing.code();
  EXPECT_EQ(pairing.expiresIn(), 300);
  auto first = pairing.pair(code, "A", true);
  ASSERT_TRUE(first.paired);
  // The used code is gone: the next look draws a different one, and the old one is a wrong code.
  EXPECT_EQ(errorOf(pairing.pair(code, "B", true)), "配对码错误（还可尝试 4 次）");
  // The failed attempt above has already caused the new code to be drawn, so reading it here does
  // not yield an empty string.
  EXPECT_NE(pairing.code(), code);
  EXPECT_FALSE(pairing.code().empty());
}

TEST_F(RemotePairingTest, WrongCodesCountDownThenLockFor45Seconds) {
  // Codes are compared as text: if 012345 was drawn, 12345 is a wrong try and not the same number.
  std::string dropped = pairing.code().substr(1);  // a leading digit lost
  EXPECT_EQ(errorOf(pairing.pair(dropped, "", true)), "配对码错误（还可尝试 4 次）");
  EXPECT_EQ(errorOf(pairing.pair(wrongCode(), "", true)), "配对码错误（还可尝试 3 次）");
  EXPECT_EQ(errorOf(pairing.pair(wrongCode(), "", true)), "配对码错误（还可尝试 2 次）");
  // An empty code uses up a try like any other wrong one.
  EXPECT_EQ(errorOf(pairing.pair("", "", true)), "配对码错误（还可尝试 1 次）");
  std::string before = pairing.code();
  // The fifth wrong try starts the lock and also replaces the code, so what was learnt about the
  // old one is of no use afterwards.
  EXPECT_EQ(errorOf(pairing.pair(wrongCode(), "", true)), "配对尝试过多，已锁定 45 秒；请稍后再试");
  EXPECT_NE(pairing.code(), before);

  // The lock holds for the full 45 s, even for the right new code; the wait shown is never 0.
  EXPECT_EQ(errorOf(pairing.pair(pairing.code(), "", true)), "配对尝试过多，请 45 秒后再试");
  // The remaining time is rounded up: 44.5 s left reads as 45, and after 44.9 s the last 0.1 s
  // reads as 1. At exactly 45 s pairing works again, which also shows that the refused tries in
  // between did not extend the lock.
  clock.advance(0.5);
  EXPECT_EQ(errorOf(pairing.pair(pairing.code(), "", true)), "配对尝试过多，请 45 秒后再试");
  clock.advance(44.4);
  EXPECT_EQ(errorOf(pairing.pair(pairing.code(), "", true)), "配对尝试过多，请 1 秒后再试");
  clock.advance(0.1);
  EXPECT_TRUE(pairing.pair(pairing.code(), "", true).paired);
}

TEST_F(RemotePairingTest, ForcedRefreshLiftsTheLock) {
  for (int i = 0; i < 5; ++i) pairing.pair(wrongCode(), "", true);
  // Confirms that the lock is in force, otherwise the success after the refresh would prove
  // nothing.
  ASSERT_EQ(errorOf(pairing.pair(pairing.code(), "", true)), "配对尝试过多，请 45 秒后再试");
  pairing.refreshCode(true);
  EXPECT_TRUE(pairing.pair(pairing.code(), "", true).paired);
}

TEST_F(RemotePairingTest, ExpiryAndNotRunning) {
  // When the remote side is not running, even the right code is refused, with a message of its
  // own.
  EXPECT_EQ(errorOf(pairing.pair(pairing.code(), "", false)), "电脑端未开启远程连接");
  std::string code = pairing.code();
  clock.advance(299.5);
  // Half a second remains and is rounded down to 0, unlike the lock's wait, which is rounded up.
  EXPECT_EQ(pairing.expiresIn(), 0);
  // Expiry is checked after the unforced refresh, which replaces an expired code at once.
  clock.advance(0.5);
  EXPECT_EQ(errorOf(pairing.pair(code, "", true)), "配对码错误（还可尝试 4 次）");
  EXPECT_NE(pairing.code(), code);
  EXPECT_EQ(pairing.expiresIn(), 300);
  // A wrong-code count survives an unforced refresh only until a code is drawn.
  clock.advance(300);
  pairing.refreshCode(false);
  // Four tries left and not three: the earlier wrong try counted against the previous code and
  // went away with it.
  EXPECT_EQ(errorOf(pairing.pair(wrongCode(), "", true)), "配对码错误（还可尝试 4 次）");
}

TEST_F(RemotePairingTest, DeviceRecordsTokensAndNames) {
  auto outcome = pairing.pair(pairing.code(), "", true);
  ASSERT_TRUE(outcome.paired);
  const Json& reply = outcome.reply;
  std::string token = reply["token"];
  // Two UUIDs without hyphens, 32 hex digits each. The version digit of such a UUID is at index
  // 12, hence 12 and 32 + 12 = 44 below.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(token[12], '4');  // two version-4 UUIDs
  EXPECT_EQ(token[44], '4');
  const Json& device = reply["device"];
  EXPECT_EQ(device["token"], token);
  // An empty name is replaced by a default one.
  EXPECT_EQ(device["name"], "手机");
  EXPECT_EQ(device["createdAt"], 1700000000);
  EXPECT_EQ(device["lastSeenAt"], 1700000000);
  std::string id = device["id"];
  EXPECT_EQ(id.size(), 36u);
  // The id is a UUID with hyphens, 36 characters, and its hex letters are upper case, unlike those
  // of the token.
  EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos);

  // The first pairing used up the code, so an unforced refresh is enough to draw the next.
  pairing.refreshCode(false);
  // 50 characters, some of them emoji with modifiers: cut to 40 user-perceived characters.
  std::string fifty;
  // Each emoji here is two code points, a base and a skin tone, so one round is two visible
  // characters but three code points. Cutting at 40 visible characters keeps 20 rounds; counting
  // code points would stop inside the 14th.
  for (int i = 0; i < 25; ++i) fifty += "a👍🏽";
  auto named = pairing.pair(pairing.code(), fifty, true);
  std::string forty;
  for (int i = 0; i < 20; ++i) forty += "a👍🏽";
  EXPECT_EQ(named.reply["device"]["name"], forty);

  // The stored form keeps a digest in place of the token, and the device list shows neither.
  Json stored = pairing.storedForm();
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& record : stored) {
    EXPECT_FALSE(record.contains("token"));
    EXPECT_EQ(record["tokenDigest"].get<std::string>().size(), 64u);
  }
  Json listed = pairing.deviceList();
  for (const auto& record : listed) {
    EXPECT_FALSE(record.contains("token"));
    EXPECT_FALSE(record.contains("tokenDigest"));
  }
  // Searches the whole text, so the token would be found under any key.
  EXPECT_EQ(stored.dump().find(token), std::string::npos);
}

TEST_F(RemotePairingTest, AuthorizeRefreshesLastSeenAndListsNewestFirst) {
  std::string a = pairOk("A");
  clock.advance(10);
  pairing.refreshCode(false);
  std::string b = pairOk("B");
  EXPECT_EQ(pairing.deviceList()[0]["name"], "B");
  clock.advance(10);
  // A successful authorization updates the last-seen time: A was paired at second 0, B at 10, and
  // A is seen at 20, which moves it ahead of B.
  EXPECT_TRUE(pairing.authorize(a));
  EXPECT_EQ(pairing.deviceList()[0]["name"], "A");
  EXPECT_EQ(pairing.deviceList()[0]["lastSeenAt"], 1700000020);
  // The token must match as a whole; a valid one with an extra character is refused, as is an
  // unknown one of the right length.
  EXPECT_FALSE(pairing.authorize(a + "0"));
  EXPECT_FALSE(pairing.authorize(std::string(64, '0')));
}

TEST_F(RemotePairingTest, ThirtyThirdDeviceEvictsTheLeastRecentlySeen) {
  std::vector<std::string> tokens;
  // Moving the clock after each pairing gives the 32 devices distinct last-seen times, so there is
  // no tie about which one goes first.
  for (int i = 0; i < 32; ++i) {
    pairing.refreshCode(false);
    tokens.push_back(pairOk("D" + std::to_string(i)));
    clock.advance(1);
  }
  // D0 is the oldest by pairing time but is seen now; D1 becomes the least recently seen.
  ASSERT_TRUE(pairing.authorize(tokens[0]));
  clock.advance(1);
  pairing.refreshCode(false);
  pairOk("D32");
  // The count stays at the limit of 32, as one device left when D32 came in.
  EXPECT_EQ(pairing.deviceCount(), 32u);
  EXPECT_TRUE(pairing.authorize(tokens[0]));
  EXPECT_FALSE(pairing.authorize(tokens[1]));
  for (size_t i = 2; i < tokens.size(); ++i) EXPECT_TRUE(pairing.authorize(tokens[i])) << i;
}

TEST_F(RemotePairingTest, LegacyRecordsAreKeyedByDigestAndLoseTheClearToken) {
  std::string legacyToken(64, 'a');
  // Four kinds of stored record: one with a clear token, one with an empty token, one with a
  // digest, and one with neither. The last is dropped, which leaves three.
  Json stored = Json::array({
      Json{{"id", "LEGACY"}, {"token", legacyToken}, {"name", "old"}, {"lastSeenAt", 5}},
      Json{{"id", "EMPTY"}, {"token", ""}, {"name", "blank token"}},
      Json{{"id", "NEW"}, {"tokenDigest", sha256Hex("new-token")}, {"name", "new"}},
      Json{{"id", "BROKEN"}, {"name", "no token at all"}},
  });
  pairing.load(stored);
  EXPECT_EQ(pairing.deviceCount(), 3u);
  EXPECT_TRUE(pairing.authorize(legacyToken));
  // A loaded digest is enough to authorize, because the token presented is hashed before the
  // lookup.
  EXPECT_TRUE(pairing.authorize("new-token"));
  // The record with the empty token was counted, yet an empty token must not open it.
  EXPECT_FALSE(pairing.authorize(""));  // whatever the registry holds
  Json saved = pairing.storedForm();
  EXPECT_EQ(saved.dump().find(legacyToken), std::string::npos);
  for (const auto& record : saved) EXPECT_FALSE(record.contains("token"));

  // Anything but an array of objects reads as an empty registry.
  pairing.load(Json::array({Json{{"id", "X"}, {"tokenDigest", "d"}}, 5}));
  // One element that is not an object voids the whole array, including the good record beside it.
  // The three devices loaded before are gone too, as load replaces the registry.
  EXPECT_EQ(pairing.deviceCount(), 0u);
  pairing.load(Json("text"));
  EXPECT_EQ(pairing.deviceCount(), 0u);
  pairing.load(std::nullopt);
  EXPECT_EQ(pairing.deviceCount(), 0u);
}

TEST_F(RemotePairingTest, RevokeById) {
  std::string token = pairOk();
  std::string id = pairing.deviceList()[0]["id"];
  // An unknown or empty id reports false and leaves the paired device usable.
  EXPECT_FALSE(pairing.revoke("no-such-id"));
  EXPECT_FALSE(pairing.revoke(""));
  EXPECT_TRUE(pairing.authorize(token));
  EXPECT_TRUE(pairing.revoke(id));
  // Revoking takes effect at once; the token is refused on the next call.
  EXPECT_FALSE(pairing.authorize(token));
  EXPECT_EQ(pairing.deviceCount(), 0u);
}

TEST(RemoteSecureRandomTest, DigestAndCodes) {
  // The two well-known SHA-256 test values, for the empty string and for "abc".
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  int counts[10] = {};
  // The result indexes a ten-element array, so it has to stay below 10. With 200 hits expected and
  // a standard deviation of about 13, falling to 100 by chance is practically impossible.
  for (int i = 0; i < 2000; ++i) counts[secureRandomBelow(10)]++;
  for (int c : counts) EXPECT_GT(c, 100);  // roughly uniform; 200 expected per digit
}

}  // namespace
}  // namespace zq
