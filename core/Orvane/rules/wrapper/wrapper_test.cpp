#include "rules/wrapper/wrapper.h"
#include "constant/rule_type.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace orvane::rules::wrapper {
namespace {

class Fixed : public constant::Rule {
 public:
  explicit Fixed(bool match) : match_(match) {}
  std::string Adapter() const override { return "p"; }
  constant::RuleMatch Match(const constant::Metadata&,
                            const constant::RuleMatchHelper&) const override {
    return match_ ? constant::RuleMatch::Yes("p") : constant::RuleMatch::No();
  }
  std::string Payload() const override { return "x"; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::kDomain; }

 private:
  bool match_;
};

TEST(RuleWrapper, CountsAndSwitch) {
  RuleWrapper w(std::make_shared<Fixed>(true));
  constant::Metadata m;
  EXPECT_EQ(w.HitCount(), 0u);
  EXPECT_EQ(w.HitAt(), std::chrono::system_clock::time_point());  // the epoch
  w.SetDisabled(true);
  EXPECT_FALSE(w.Match(m, {}).matched);
  EXPECT_EQ(w.HitCount(), 0u);
  EXPECT_EQ(w.MissCount(), 0u);
  w.SetDisabled(false);
  auto before = std::chrono::system_clock::now();
  EXPECT_TRUE(w.Match(m, {}).matched);
  EXPECT_EQ(w.HitCount(), 1u);
  EXPECT_GE(w.HitAt(), before);
  EXPECT_EQ(w.RuleType(), constant::RuleType::kDomain);

  RuleWrapper miss(std::make_shared<Fixed>(false));
  miss.Match(m, {});
  EXPECT_EQ(miss.MissCount(), 1u);
  EXPECT_EQ(miss.HitCount(), 0u);
}

TEST(RuleWrapper, ConcurrentHitsAllCount) {
  RuleWrapper w(std::make_shared<Fixed>(true));
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      constant::Metadata m;
      for (int i = 0; i < 1000; ++i) w.Match(m, {});
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(w.HitCount(), 4000u);
}

TEST(AtomicTime, TextForms) {
  setenv("TZ", "UTC", 1);
  tzset();
  AtomicTime t;
  t.Store(std::chrono::system_clock::time_point(std::chrono::milliseconds(1500)));
  EXPECT_EQ(*t.MarshalText(), "1970-01-01T00:00:01.5Z");
  setenv("TZ", "IST-5:30", 1);  // POSIX form, no time zone database needed
  tzset();
  EXPECT_EQ(*t.MarshalText(), "1970-01-01T05:30:01.5+05:30");
  ASSERT_TRUE(t.UnmarshalText("2024-02-29T12:00:00.000000001-01:00"));
  EXPECT_EQ(t.Load().time_since_epoch(), std::chrono::nanoseconds(1709211600000000001LL));
  auto before = t.Load();
  EXPECT_FALSE(t.UnmarshalText("2024-02-29 12:00:00"));
  EXPECT_EQ(t.Load(), before);
  EXPECT_TRUE(t.CompareAndSwap(before, std::chrono::system_clock::time_point()));
  EXPECT_FALSE(t.CompareAndSwap(before, before));
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace orvane::rules::wrapper
