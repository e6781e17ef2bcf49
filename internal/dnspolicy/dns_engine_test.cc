/*
 * Tests the DNS engine end to end against fake upstreams, with no network traffic. The fixture
 * builds a real pool, cache and engine, but the pool's exchange function answers from a table of
 * behaviours keyed by server address and counts the queries. A test sets behaviours, resolves
 * names, then checks the reply bytes, the engine's counters, the cache and the captured log.
 * Changing servers_ takes effect only after build(), which also makes a new engine, so engine
 * settings must follow it. Cache age runs on a clock the tests move by hand, while delays and
 * timeouts use real time.
 */
#include "internal/dnspolicy/dns_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <map>
#include <mutex>

#include "internal/dnspolicy/dns_answers.h"
#include "internal/dnspolicy/dns_messages_test_util.h"
#include "internal/dnspolicy/ip_country_table.h"

namespace velora::dnspolicy {
namespace {

using testing::AnswerTo;
using testing::Query;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

const Bytes kCnIP = {192, 0, 2, 10};      // CN in the fixture
const Bytes kUsIP = {198, 51, 100, 10};   // US
const Bytes kDeIP = {203, 0, 113, 10};    // DE
const Bytes kZzIP = {203, 0, 113, 77};    // ZZ: unknown
const Bytes kNoneIP = {10, 1, 2, 3};      // not in the table
const Bytes kPoisonIP = {8, 7, 198, 45};  // a built-in poison address
const Bytes kCn6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0x0c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Reads the country table from the source tree, so the tests need that tree at the path compiled
// in as VELORA_SOURCE_DIR.
std::shared_ptr<const IpCountryLookup> Fixture() {
  std::ifstream in(std::string(VELORA_SOURCE_DIR) + "/internal/dnspolicy/testdata/ip_country_fixture.txt");
  auto table = IpCountryTable::Parse(in);
  EXPECT_TRUE(table.ok());
  return *table;
}

// What one fake upstream does with a query.
struct Behaviour {
  uint16_t flags = 0x8180;  // rcode in the low bits
  std::vector<Bytes> ips;
  std::chrono::milliseconds delay{0};
  bool fail = false;
  bool deaf = false;  // the delay ignores the context, as a system name lookup does
};

// An engine over a pool whose exchanges are answered by behaviours keyed by address.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { build(); }

  // Replaces the engine, pool and cache, so counters and cached entries start from nothing. fake_
  // and log_ are kept: behaviours, query counts and log lines from before the call are still there
  // afterwards.
  void build() {
    engine_.reset();
    // Race tasks that lost may still be running when the test ends: they hold the
    // upstreams' state, never the fixture.
    auto exchange = [fake = fake_](const Ctx& ctx, const UpstreamServerSettings& s, DnsBytes q) -> Result<DnsResponse> {
      Behaviour b;
      {
        // The behaviour is copied under the lock and the delay runs outside it, so a slow upstream
        // blocks neither the others nor a test calling set(). The count goes up before the delay,
        // so asked() reports exchanges begun, not finished.
        std::lock_guard lock(fake->mu);
        b = fake->behaviours[s.Addr];
        ++fake->asked[s.Addr];
      }
      if (b.deaf) {
        std::this_thread::sleep_for(b.delay);
      } else if (b.delay.count() > 0) {
        // The sleep ends early with an error when the context does, and the exchange then fails as
        // a cancelled network call would.
        if (Error err = SleepFor(ctx, b.delay)) return err;
      }
      if (b.fail) return Error::New("connection refused");
      return AnswerTo(Bytes(q.begin(), q.end()), b.flags, b.ips);
    };
    pool_ = std::make_shared<UpstreamPool>(nullptr, UpstreamTlsSettings{}, exchange);
    for (const auto& [addr, group] : servers_) {
      UpstreamServerSettings s;
      s.Addr = addr;
      s.Group = group;
      pool_->AddServer(s);
    }
    // The cache reads its time from clock_, so advance() can age entries without waiting.
    cache_ = std::make_shared<DnsCache>(64, [this] { return Clock::time_point(Clock::duration(clock_.load())); });
    engine_ = std::make_unique<DnsEngine>(cache_, pool_,
                                          [this](std::string_view f, std::span<const FmtArg> a) {
                                            // Log lines can come from background refreshes as well
                                            // as the test's thread, hence the lock here and in
                                            // logged().
                                            std::lock_guard lock(mu_);
                                            log_.push_back(FormatArgs(f, a));
                                          },
                                          Fixture());
  }
  void set(const std::string& addr, Behaviour b) {
    std::lock_guard lock(fake_->mu);
    fake_->behaviours[addr] = std::move(b);
  }
  int asked(const std::string& addr) {
    std::lock_guard lock(fake_->mu);
    return fake_->asked[addr];
  }
  bool logged(std::string_view part) {
    std::lock_guard lock(mu_);
    for (const auto& line : log_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Expects a reply without an error, which includes a SERVFAIL reply. On an error it records the
  // failure and returns no bytes.
  Bytes resolve(std::string_view name, uint16_t id = 0x4242) {
    auto r = engine_->Resolve(Context::Background(), Query(id, name));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : Bytes{};
  }
  static int rcode(const Bytes& r) { return getRCode(r); }
  // A reply that cannot be parsed gives an empty list, the same as one without addresses.
  static std::vector<Bytes> ips(const Bytes& r) {
    auto x = extractAnswerIPs(r);
    return x.ok() ? x->ips : std::vector<Bytes>{};
  }

  void advance(Clock::duration d) { clock_ += d.count(); }

  // Atomic because the cache may read it on a refresh thread while the test moves it.
  std::atomic<Clock::rep> clock_{Clock::duration(std::chrono::hours(1)).count()};
  std::vector<std::pair<std::string, std::string>> servers_ = {{"cn1:53", "cn"}, {"cn2:53", "cn"},
                                                               {"gl1:53", "global"}};
  // Held by shared_ptr and captured by the exchange function, so it outlives the fixture for as
  // long as an exchange still runs.
  struct FakeUpstreams {
    std::mutex mu;
    std::map<std::string, Behaviour> behaviours;
    std::map<std::string, int> asked;
  };
  std::shared_ptr<FakeUpstreams> fake_ = std::make_shared<FakeUpstreams>();
  std::mutex mu_;
  std::vector<std::string> log_;
  std::shared_ptr<UpstreamPool> pool_;
  std::shared_ptr<DnsCache> cache_;
  // Declared last, so destroyed first: the log sink and the cache clock reach back into the
  // fixture and need the members above.
  std::unique_ptr<DnsEngine> engine_;
};

// Waits up to 10 s for `done`.
template <class Pred>
bool Eventually(Pred done) {
  // This is real time, not the fixture's clock_, so advance() does not shorten the wait.
  const auto deadline = Clock::now() + 10s;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(EngineTest, MalformedQueriesAreRefusedWithoutCountingErrors) {
  Bytes qr = Query(1, "example.com");
  // The top bit of byte 2 is QR, which marks the message as a response.
  qr[2] |= 0x80;
  Bytes qd0 = Query(1, "example.com");
  // Byte 5 is the low half of the question count, which must be exactly one.
  qd0[5] = 0;
  Bytes qd2 = Query(1, "example.com");
  qd2[5] = 2;
  // Eleven bytes is one short of a DNS header, and 65536 is one more than a 16-bit length can
  // express.
  for (const Bytes& q : {Bytes(11, 0), Bytes(65536, 0), qr, qd0, qd2}) {
    auto r = engine_->Resolve(Context::Background(), q);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid DNS question count or flags");
  }
  // The five refused messages still count as queries, but not as errors.
  EXPECT_EQ(engine_->GetStats().TotalQueries, 5u);
  EXPECT_EQ(engine_->GetStats().Errors, 0u);
  // The header is valid here, so the query gets as far as the name. The length byte 0x40 is 64,
  // one above the longest label, and this failure does count as an error.
  Bytes badName = testing::MessageBuilder().Header(1, 0x0100, 1, 0).U8(0x40).Build();
  auto r = engine_->Resolve(Context::Background(), badName);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "parse question: invalid DNS label");
  EXPECT_EQ(engine_->GetStats().Errors, 1u);
}

TEST_F(EngineTest, BlockAnswersNXDomainAndCachesNothing) {
  engine_->SetPolicies({DnsPolicy{".ads.example.", "", "", "", "block"}});
  Bytes q = testing::MessageBuilder().Header(0x1111, 0x0000, 1, 0, 0, 1).Question("x.ads.example").Raw(
      {0, 0, 41, 4, 0, 0, 0, 0, 0, 0, 0}).Build();  // no RD bit, with an EDNS record
  auto r = engine_->Resolve(Context::Background(), q);
  ASSERT_TRUE(r.ok());
  // 0x8183 is a response with RD and RA set and RCODE 3. RD is set although the query left it
  // clear.
  const Bytes want = testing::MessageBuilder().Header(0x1111, 0x8183, 1, 0).Question("x.ads.example").Build();
  EXPECT_EQ(*r, want);  // header and question only: the EDNS record is gone with ARCOUNT 0
  EXPECT_EQ(cache_->Stats().entries, 0);
  EXPECT_EQ(engine_->GetStats().Errors, 0u);
}

// Calls the two builders directly. The query carries ID 7 and the replies must carry the 9 passed
// in, with the letter case of the name untouched.
TEST_F(EngineTest, NegativeAnswersKeepTheQuestionAsWritten) {
  const Bytes q = Query(7, "MiXeD.Example");
  Bytes nx = buildNXDomain(q, 9);
  Bytes sf = buildServFail(q, 9);
  EXPECT_EQ(nx, testing::MessageBuilder().Header(9, 0x8183, 1, 0).Question("MiXeD.Example").Build());
  EXPECT_EQ(sf, testing::MessageBuilder().Header(9, 0x8182, 1, 0).Question("MiXeD.Example").Build());
}

TEST_F(EngineTest, NamesDifferingInCaseShareOneCacheEntry) {
  engine_->SetPolicies({DnsPolicy{".example.com.", "", "", "", "cn"}});
  set("cn1:53", {0x8180, {kCnIP}});
  set("cn2:53", {0x8180, {kCnIP}});
  Bytes first = resolve("Example.COM", 1);
  Bytes second = resolve("example.com", 2);
  // The second reply is the cached first one with its own transaction ID written in; the bytes
  // after the ID are identical.
  EXPECT_EQ(ReadUint16(second, 0), 2);
  EXPECT_EQ(Bytes(second.begin() + 2, second.end()), Bytes(first.begin() + 2, first.end()));
  EXPECT_EQ(cache_->Stats().entries, 1);
  const DnsEngineStats s = engine_->GetStats();
  EXPECT_EQ(s.CacheHits, 1u);
  // The hit from the cache is not counted as a cn answer again, so two queries give cn=1 and a hit
  // rate of 50%.
  EXPECT_EQ(s.CnHits, 1u);
  EXPECT_TRUE(logged("DNS cache hit: example.com. (group=cn)"));
  EXPECT_EQ(PrintEngineStats(*engine_),
            "DNS Engine Stats: queries=2 cache_hit=1(50.0%) cn=1 global=0 errors=0 poisoned=0 cache_size=1");
}

// An upstream that replies SERVFAIL counts as failed, not as a negative answer. The client still
// gets a reply, but it is counted as an error and not cached.
TEST_F(EngineTest, GroupOfServfailsAnswersServfail) {
  engine_->SetPolicies({DnsPolicy{".example.com.", "", "", "", "cn"}});
  set("cn1:53", {0x8182});
  set("cn2:53", {0x8182});
  Bytes r = resolve("a.example.com");
  // 0x82 is the RA bit plus RCODE 2.
  EXPECT_EQ(r[3], 0x82);
  EXPECT_EQ(engine_->GetStats().Errors, 1u);
  EXPECT_EQ(cache_->Stats().entries, 0);
}

// An exchange stuck where its context cannot reach (a silent system resolver behind a
// named upstream) costs the query its own time, not the exchange's.
TEST_F(EngineTest, RaceEndsWithTheQueryTimeEvenWhenAnExchangeIgnoresIt) {
  engine_->SetPolicies({DnsPolicy{".example.com.", "", "", "", "cn"}});
  set("cn1:53", {0x8180, {kCnIP}, 1500ms, false, true});
  set("cn2:53", {0x8180, {kCnIP}, 1500ms, false, true});
  const auto start = Clock::now();
  // The query has 200 ms and both exchanges sleep for 1500 ms regardless. The 1000 ms limit below
  // lies between the two, leaving room for a slow machine while still catching a wait for the
  // exchanges.
  auto r = engine_->Resolve(Context::WithTimeout(Context::Background(), 200ms), Query(7, "a.example.com"));
  const auto took = Clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(rcode(*r), 2);
  EXPECT_LT(took, 1000ms);
  EXPECT_EQ(engine_->GetStats().Errors, 1u);
}

// cn1 denies the name at once and cn2 has an address 100 ms later. The race must hold the denial
// back while another server may still do better.
TEST_F(EngineTest, RaceWaitsForAPositiveAnswerAfterAQuickNXDomain) {
  engine_->SetPolicies({DnsPolicy{".example.com.", "", "", "", "cn"}});
  set("cn1:53", {0x8183});
  set("cn2:53", {0x8180, {kCnIP}, 100ms});
  Bytes r = resolve("a.example.com");
  EXPECT_EQ(rcode(r), 0);
  EXPECT_EQ(ips(r), std::vector<Bytes>{kCnIP});
}

// With cn2 failing there is nothing better to wait for, so the held NXDOMAIN becomes the group's
// answer and counts as a cn hit.
TEST_F(EngineTest, RaceFallsBackToTheFirstNegativeAnswer) {
  engine_->SetPolicies({DnsPolicy{".example.com.", "", "", "", "cn"}});
  set("cn1:53", {0x8183});
  set("cn2:53", {.fail = true});
  Bytes r = resolve("a.example.com");
  EXPECT_EQ(rcode(r), 3);
  EXPECT_EQ(engine_->GetStats().CnHits, 1u);
  EXPECT_EQ(cache_->Stats().entries, 1);  // negative answers are cached too
}

// The policy names a group that no server belongs to. That gives a SERVFAIL reply, not an error
// from Resolve.
TEST_F(EngineTest, GroupWithoutServersAnswersServfail) {
  engine_->SetPolicies({DnsPolicy{"", "", "", "odd", "mystery"}});
  Bytes r = resolve("odd.example");
  EXPECT_EQ(r[3], 0x82);
}

// Auto queries: both groups are asked and the arbitration chooses.
struct AutoCase {
  const char* title;
  std::string country = "CN";
  bool strict = false;
  std::string name = "www.example.org";
  Behaviour cn, global;
  int wantRCode;  // -1: SERVFAIL expected
  // Left empty where SERVFAIL is expected, since the group counters are not checked then.
  std::string wantGroup;
  const char* wantLog = nullptr;
};

TEST_F(EngineTest, AutoQueryArbitration) {
  const std::vector<AutoCase> cases = {
      {"local answer wins", "CN", false, "www.example.org", {0x8180, {kCnIP}}, {0x8180, {kUsIP}}, 0, "cn"},
      {"polluted cn answer", "CN", false, "www.example.org", {0x8180, {kUsIP}}, {0x8180, {kCnIP}}, 0, "global",
       "DNS pollution suspected for www.example.org."},
      {"both NXDOMAIN", "CN", false, "www.example.org", {0x8183}, {0x8183}, 3, "cn"},
      {"both NXDOMAIN, strict", "CN", true, "www.example.org", {0x8183}, {0x8183}, 3, "global"},
      {"cn NXDOMAIN, global has addresses", "CN", false, "x.example", {0x8183}, {0x8180, {kUsIP}}, 0, "global"},
      {"global NXDOMAIN, cn has addresses", "CN", false, "x.example", {0x8180, {kUsIP}}, {0x8183}, 0, "cn"},
      {"global classified global", "CN", false, "x.example", {0x8180, {kNoneIP}}, {0x8180, {kUsIP}}, 0, "global"},
      {"nothing known, cn has addresses", "CN", false, "x.example", {0x8180, {kNoneIP}}, {0x8180, {kZzIP}}, 0, "cn"},
      {"nothing known, strict", "CN", true, "x.example", {0x8180, {kNoneIP}}, {0x8180, {kZzIP}}, 0, "global"},
      {"cn empty, global has addresses", "CN", false, "x.example", {0x8180}, {0x8180, {kNoneIP}}, 0, "global"},
      {"IPv6 local answer", "CN", false, "x.example", {0x8180, {kCn6}}, {0x8180, {kUsIP}}, 0, "cn"},
      {"global failed, cn foreign", "CN", false, "www.example.org", {0x8180, {kUsIP}}, {.fail = true}, -1, "",
       "DNS arbitrate reject suspicious cn-only answer for www.example.org."},
      {"global failed, cn foreign, local name", "CN", false, "www.example.cn", {0x8180, {kUsIP}}, {.fail = true}, 0,
       "cn"},
      {"global failed, cn unknown", "CN", false, "www.example.org", {0x8180, {kNoneIP}}, {.fail = true}, 0, "cn"},
      {"strict, global failed, cn unknown", "CN", true, "example.org", {0x8180, {kNoneIP}}, {.fail = true}, -1, ""},
      {"strict, global failed, cn unknown, local name", "CN", true, "example.cn", {0x8180, {kNoneIP}},
       {.fail = true}, 0, "cn"},
      {"strict, global failed, cn local", "CN", true, "example.org", {0x8180, {kCnIP}}, {.fail = true}, 0, "cn"},
      {"cn failed", "CN", false, "x.example", {.fail = true}, {0x8180, {kUsIP}}, 0, "global"},
      {"both failed", "CN", false, "x.example", {.fail = true}, {.fail = true}, -1, ""},
      {"DE: local address in cn", "DE", false, "x.example", {0x8180, {kDeIP}}, {0x8180, {kUsIP}}, 0, "cn"},
      {"DE: local address in global", "DE", false, "x.example", {0x8180, {kUsIP}}, {0x8180, {kDeIP}}, 0, "global"},
      {"DE: local name, cn has addresses", "DE", false, "shop.example.de", {0x8180, {kNoneIP}},
       {0x8180, {kNoneIP}}, 0, "cn"},
      {"DE: global has addresses", "DE", false, "x.example", {0x8180, {kUsIP}}, {0x8180, {kNoneIP}}, 0, "global"},
      {"DE: only cn has addresses", "DE", false, "x.example", {0x8180, {kUsIP}}, {0x8180}, 0, "cn"},
      {"DE: no addresses", "DE", false, "x.example", {0x8180}, {0x8180}, 0, "global"},
  };
  for (const AutoCase& c : cases) {
    SCOPED_TRACE(c.title);
    servers_ = {{"cn1:53", "cn"}, {"gl1:53", "global"}};
    // Many cases share a name such as x.example, so a cache kept between them would answer the
    // later ones. The new engine also lets the counters be compared with exactly 0 or 1.
    build();
    engine_->SetLocalCountry(c.country);
    engine_->SetStrictRemoteFailures(c.strict);
    set("cn1:53", c.cn);
    set("gl1:53", c.global);
    Bytes r = resolve(c.name);
    if (c.wantRCode < 0) {
      EXPECT_EQ(r[3], 0x82);
      EXPECT_EQ(engine_->GetStats().Errors, 1u);
    } else {
      EXPECT_EQ(rcode(r), c.wantRCode);
      const DnsEngineStats s = engine_->GetStats();
      EXPECT_EQ(s.CnHits, c.wantGroup == "cn" ? 1u : 0u);
      EXPECT_EQ(s.GlobalHits, c.wantGroup == "global" ? 1u : 0u);
    }
    // The log is not cleared between cases, so an expected text should be one that no earlier case
    // produces.
    if (c.wantLog) {
      EXPECT_TRUE(logged(c.wantLog));
    }
  }
}

TEST_F(EngineTest, PoisonedCnAnswerIsDiscarded) {
  servers_ = {{"cn1:53", "cn"}, {"gl1:53", "global"}};
  build();
  // Must follow build(), which creates an engine without a filter.
  engine_->SetPoisonFilter(NewPoisonFilter());
  set("cn1:53", {0x8180, {kPoisonIP}});
  set("gl1:53", {.fail = true});
  // The cn answer is dropped as poison and global fails, so both groups are unusable and the
  // client gets SERVFAIL.
  Bytes r = resolve("x.example");
  EXPECT_EQ(r[3], 0x82);
  EXPECT_EQ(engine_->GetStats().Poisoned, 1u);
  EXPECT_TRUE(logged("DNS POISON detected for x.example.: cn group contains known poison IPs [8.7.198.45], "
                     "discarding cn result"));

  set("gl1:53", {0x8180, {kNoneIP}});  // private addresses are not poison
  r = resolve("y.example");
  EXPECT_EQ(ips(r), std::vector<Bytes>{kNoneIP});
  // The engine is the same as before, so the second discarded cn answer brings the count to two.
  EXPECT_EQ(engine_->GetStats().Poisoned, 2u);
}

// Replaces the policies while a query is in flight. The new list equals the old one, but replacing
// it is enough: the client gets its answer and the cache stays empty.
TEST_F(EngineTest, AnswerDecidedUnderReplacedRulesIsNotCached) {
  engine_->SetPolicies({DnsPolicy{".example.com.", "", "", "", "cn"}});
  set("cn1:53", {0x8180, {kCnIP}, 1s});
  set("cn2:53", {0x8180, {kCnIP}, 1s});
  std::thread replace([&] {
    // The exchanges have begun, so the decision was taken under the old rules.
    EXPECT_TRUE(Eventually([&] { return asked("cn1:53") + asked("cn2:53") == 2; }));
    engine_->SetPolicies({DnsPolicy{".example.com.", "", "", "", "cn"}});
  });
  Bytes r = resolve("a.example.com");
  replace.join();
  EXPECT_EQ(ips(r), std::vector<Bytes>{kCnIP});
  EXPECT_EQ(cache_->Stats().entries, 0);
}

// The second value of PolicyDecision rises by one when the default group really changes. A refused
// name leaves the decision empty.
TEST_F(EngineTest, DefaultGroupChangesFlushAndBadGroupsAreRefused) {
  EXPECT_EQ(engine_->SetDefaultGroup("bogus").message(),
            "dns_proxy.default_group must be cn-local, local, cn, remote, global or auto");
  EXPECT_EQ(engine_->PolicyDecision("a.example").first, "");
  const uint64_t before = engine_->PolicyDecision("a.example").second;
  ASSERT_TRUE(engine_->SetDefaultGroup("remote").ok());
  EXPECT_EQ(engine_->PolicyDecision("a.example"), std::make_pair(std::string("global"), before + 1));
  // "remote" was stored as "global", so this sets the value already in force.
  ASSERT_TRUE(engine_->SetDefaultGroup("global").ok());
  EXPECT_EQ(engine_->PolicyDecision("a.example").second, before + 1);  // same value: nothing changes
}

// With one server and the default group cn, each exchange adds one to asked(), so the count shows
// how many refreshes ran.
TEST_F(EngineTest, RefreshesAreLimitedToFourAtOnceAndOnePerKey) {
  servers_ = {{"cn1:53", "cn"}};
  build();
  ASSERT_TRUE(engine_->SetDefaultGroup("cn").ok());
  set("cn1:53", {0x8180, {kCnIP}});
  // Must match the key the engine stores: lower-case name with a final dot, type 1 (A), class 1
  // (IN).
  auto key = [](int i) { return CacheKey("n" + std::to_string(i) + ".example.", 1, 1); };
  for (int i = 0; i < 5; ++i) resolve("n" + std::to_string(i) + ".example");
  EXPECT_EQ(asked("cn1:53"), 5);
  // The last fifth of 60 s begins at 48 s. At 55 s the entries are due for a refresh but not
  // expired, so queries are still answered from the cache.
  advance(55s);  // entries live 60 s: the last fifth has begun
  set("cn1:53", {0x8180, {kCnIP}, 1500ms});  // refreshes stay busy while the hits come
  // n0 to n3 take the four refresh slots and n4 finds none free.
  for (int i = 0; i < 5; ++i) resolve("n" + std::to_string(i) + ".example");
  resolve("n0.example");  // already being refreshed
  // Five first lookups plus four refreshes make nine.
  EXPECT_TRUE(Eventually([&] { return asked("cn1:53") == 9; }));  // four refreshes started
  // Once they have stored their answers, n0..n3 no longer need refreshing; n4 was
  // skipped, not queued, and still does.
  EXPECT_TRUE(Eventually([&] {
    for (int i = 0; i < 4; ++i) {
      if (cache_->NeedsPrefetch(key(i))) return false;
    }
    return true;
  }));
  EXPECT_TRUE(cache_->NeedsPrefetch(key(4)));
  // Still nine, so neither the repeated n0 nor the skipped n4 led to a later exchange.
  EXPECT_EQ(asked("cn1:53"), 9);
  set("cn1:53", {0x8180, {kCnIP}});
  // This is again a cache hit, and it is the hit that starts the refresh, bringing the count to
  // ten.
  resolve("n4.example");  // a slot is free now
  EXPECT_TRUE(Eventually([&] { return !cache_->NeedsPrefetch(key(4)); }));
  EXPECT_EQ(asked("cn1:53"), 10);
  // Five hits in the loop, then the second n0 and the last n4.
  EXPECT_EQ(engine_->GetStats().CacheHits, 7u);
}

}  // namespace
}  // namespace velora::dnspolicy
