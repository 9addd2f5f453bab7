// The in-memory session's pure rules: lease length and token lifetime, and
// the checks of a session answer's grant.
#include "viettel/session.h"

#include <gtest/gtest.h>

#include <optional>

#include "viettel/flows.h"
#include "viettel/login.h"
#include "viettel/unicode.h"

using namespace zelvik::viettel;
using nlohmann::json;
using zelvik::SecretString;

// The expected leases run from now to the device expiry and are capped at 86400 seconds. An expiry
// of 0 also gives the full 86400. An expiry at or before now is refused. The INT64_MIN to
// INT64_MAX case checks that the span is worked out without overflow.
TEST(ViettelSession, GrantLeaseLength) {
  // Both clocks are read once, so each case's lease can be measured exactly against the same
  // starting point.
  const RequestStart start{MonoClock::now(), WallClock::now()};
  struct Case {
    std::int64_t now, expiry;
    long long seconds;  // -1: refused
  } cases[] = {{1000, 0, 86400},
               {1000, 1100, 100},
               {1000, 1000, -1},
               {1000, 87401, 86400},
               {-100, 50, 150},
               {1000, -1, -1},
               {INT64_MIN, INT64_MAX, 86400}};
  for (const auto& c : cases) {
    auto lease = grant_session_ttl(c.now, c.expiry, start);
    if (c.seconds < 0) {
      EXPECT_EQ(lease.error_text(), "VIETTEL_DEVICE_NOT_AUTHORIZED: Quyền thiết bị đã hết hạn");
      continue;
    }
    ASSERT_TRUE(lease.ok());
    // The same span must be added to both the monotonic and the wall reading. For example, now
    // 1000 and expiry 1100 give 100 seconds on each.
    EXPECT_EQ(lease->expires_mono - start.mono, std::chrono::seconds(c.seconds));
    EXPECT_EQ(lease->expires_wall - start.wall, std::chrono::seconds(c.seconds));
  }
}

// The expected lifetime is the server's expires_in less 60 seconds, capped at 43200 and floored at
// 0. A negative, string or missing value gives 3540, as does 3600.5. A value too large for a
// signed integer still hits the cap.
TEST(ViettelSession, TokenLifetime) {
  struct Case {
    const char* answer;
    long long seconds;
  } cases[] = {{R"({"expires_in":3600})", 3540},
               {R"({"expires_in":86400})", 43200},
               {R"({"expires_in":30})", 0},
               {R"({"expires_in":-5})", 3540},
               {R"({"expires_in":3600.5})", 3540},
               {R"({"expires_in":"3600"})", 3540},
               {R"({})", 3540},
               {R"({"expires_in":18446744073709551615})", 43200}};
  for (const auto& c : cases) {
    EXPECT_EQ(token_lifetime_seconds(json::parse(c.answer)), c.seconds) << c.answer;
  }
}

// A store succeeds only with the current generation. Storing nullopt leaves the generation
// unchanged. clear_session raises it by one, so a writer still holding the old g is refused, and
// the status then reports no token and an empty mst.
TEST(ViettelSession, StoreAndClearFollowTheGeneration) {
  // The generation and stored session are read through free functions, so the test starts from
  // reset state.
  zelvik::viettel::testing::reset_session_state();
  const auto g = session_generation();
  ViettelRamSession s;
  s.credentials.mst = zelvik::SecretString("0101234567");
  s.owner_entered = true;
  s.token_expires = MonoClock::now() + std::chrono::hours(1);
  ASSERT_TRUE(store_ram_session(g, s).ok());
  EXPECT_EQ(write_viettel_status(*read_viettel_status()),
            "{\"has_token\":true,\"mst\":\"0101234567\",\"expires_at\":0}");
  ASSERT_TRUE(store_ram_session(g, std::nullopt).ok());
  EXPECT_EQ(session_generation(), g);
  ASSERT_TRUE(clear_session().ok());
  EXPECT_EQ(session_generation(), g + 1);
  EXPECT_EQ(store_ram_session(g, s).error_text(), "Viettel session was reset");
  EXPECT_EQ(check_session_generation(g).error_text(), "Viettel session was reset");
  EXPECT_EQ(write_viettel_status(*read_viettel_status()),
            "{\"has_token\":false,\"mst\":\"\",\"expires_at\":0}");
}

// The RAM lease is in force only while both its clocks say so: a wall clock
// set back cannot stretch it past its monotonic expiry, nor the reverse.
TEST(ViettelSession, TheLeaseNeedsBothClocks) {
  using std::chrono::hours;
  // The context's deployment and email match the session's fields below, so only the lease differs
  // between cases.
  const Context context{SecretString("t"), SecretString("dep"), SecretString("owner@shop.vn")};
  const struct {
    const char* name;
    WallClock::duration wall;  // expiry relative to now
    MonoClock::duration mono;
    bool in_force;
  } cases[] = {
      {"both ahead", hours(1), hours(1), true},
      {"wall clock past", -hours(1), hours(1), false},
      {"monotonic clock past", hours(1), -hours(1), false},
      {"both past", -hours(1), -hours(1), false},
  };
  for (const auto& c : cases) {
    ViettelRamSession s;
    s.owner_email = "owner@shop.vn";
    s.deployment_id = "dep";
    s.credentials.mst = SecretString("0101234567");
    // The token stays valid for an hour in every case, so has_token can turn false only through
    // the lease.
    s.token_expires = MonoClock::now() + hours(1);
    s.lease = SessionLease{WallClock::now() + c.wall, MonoClock::now() + c.mono};
    EXPECT_EQ(s.lease->in_force(), c.in_force) << c.name;
    EXPECT_EQ(ram_session_valid(s, context), c.in_force) << c.name;
    // Each case stores into freshly reset state and reads the generation after the reset, so the
    // store is accepted.
    zelvik::viettel::testing::reset_session_state();
    ASSERT_TRUE(store_ram_session(session_generation(), s).ok());
    auto status = read_viettel_status();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->has_token, c.in_force) << c.name;
  }
  zelvik::viettel::testing::reset_session_state();
}

// Trimming drops non-ASCII spaces as well as ASCII ones. Full lowercasing can lengthen text: İ
// becomes i plus a combining dot. Lossy decoding puts one replacement character for each bad byte,
// including each byte of an encoded surrogate. A tax code may hold a hyphen but not a space.
TEST(ViettelText, TrimLowerTaxCode) {
  EXPECT_EQ(trim_unicode_space("\u00a0\u3000 a b\t\n\u2029"), "a b");
  EXPECT_EQ(to_lower_full("  NHÂN.VIÊN@SHOP.VN"), "  nhân.viên@shop.vn");
  EXPECT_EQ(to_lower_full("İ"), "i\u0307");
  EXPECT_TRUE(is_tax_code_text("0101234567-001"));
  EXPECT_FALSE(is_tax_code_text("0101 234"));
  EXPECT_EQ(utf8_lossy("a\xff\xc3"), "a\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(ViettelGrantBinding, AbsentMembersEqualOnlyAbsentOnes) {
  // The grant's email is compared with the answer's caller as JSON values:
  // an absent member equals an absent one, never an explicit null.
  Context context{SecretString("t"), SecretString("d"), SecretString("owner@shop.vn")};
  // The grant echoes this device's 64-character installation id and its key, so that only the
  // email and caller members vary.
  const Device device{std::string(64, 'a'), "pk"};
  const json grant_base = {{"installation_id", device.installation_id},
                           {"public_key", device.public_key},
                           {"grant_id", "g"},
                           {"expires_at", 0}};
  struct Case {
    const char* name;
    std::optional<json> email, caller;  // nullopt: the member is absent
    const char* error;                  // nullptr: the binding is made
  } cases[] = {
      {"email null, caller absent", json(nullptr), std::nullopt, "Wrong device grant"},
      {"email absent, caller null", std::nullopt, json(nullptr), "Wrong device grant"},
      {"both absent", std::nullopt, std::nullopt, "Missing caller"},
      {"both null", json(nullptr), json(nullptr), "Missing caller"},
      {"email absent, caller set", std::nullopt, json("e@x"), "Wrong device grant"},
      {"both the same text", json("e@x"), json("e@x"), nullptr},
      {"different texts", json("e@x"), json("E@x"), "Wrong device grant"},
  };
  // The comparison is exact, so texts that differ only in case do not bind. When the email and
  // caller agree but carry no text, whether both absent or both null, the error is Missing caller
  // rather than Wrong device grant.
  for (const auto& c : cases) {
    json grant = grant_base;
    if (c.email) grant["email"] = *c.email;
    // The owner equals the context's email, so the binding can fail only on the email and caller
    // pair.
    json answer = {{"owner", "owner@shop.vn"}, {"revision", "r"}, {"grant", grant}};
    if (c.caller) answer["caller"] = *c.caller;
    auto b = expected_grant_binding(context, device, answer);
    if (c.error) {
      EXPECT_EQ(b.error_text(), c.error) << c.name;
    } else {
      ASSERT_TRUE(b.ok()) << c.name << ": " << b.error_text();
      EXPECT_EQ(b->email, "e@x");
    }
  }
}
