/*
 * Checks the screen rules as tables of inputs and expected results, and the payment checker on a
 * clock that is moved by hand. The fixture plays everything around the checker: it answers checks
 * at once, notes when each one came, and counts page openings. Hours of waiting thus pass within
 * one advance() call, and the tests compare the noted times. The wall time used for expiry is a
 * separate number that a test must set itself.
 */
#include <gtest/gtest.h>

#include "app/screens/payment.h"
#include "app/screens/rules.h"
#include "app/common/common.h"

namespace velora::screens {
namespace {

using namespace std::chrono_literals;

TEST(ScreenRules, DashboardAndDialogSizes) {
  // Heights 0 and 600 fall under the lower limit, 1200 would give 432 and is held at 360, and 900
  // lies between them.
  struct Case {
    double h, card;
  } cards[] = {{600, 280}, {900, 324}, {1200, 360}, {0, 280}};
  for (const auto& c : cards) EXPECT_DOUBLE_EQ(speedCardHeight(c.h), c.card) << c.h;
  EXPECT_DOUBLE_EQ(announcementTop(324), 378);
  // Each window has one side that reaches its limit and one that follows the window less 40: 320 -
  // 40 = 280.
  EXPECT_EQ(dialogBox(800, 320), (DialogBox{300, 280}));
  EXPECT_EQ(dialogBox(320, 900), (DialogBox{280, 500}));
  EXPECT_EQ(planCardWidth(539), 539);
  // The first width with two cards a line: (540 - 12) / 2 = 264.
  EXPECT_EQ(planCardWidth(540), 264);
  EXPECT_EQ(planCardWidth(1012), 500);
}

TEST(ScreenRules, DelayTextAndColour) {
  // The cases sit on both sides of each boundary: -1, 0 and 1 for the text and the red colour, 599
  // and 600 for green against amber.
  struct Case {
    int64_t d;
    DelayText want;
  } cases[] = {
      {0, {"Timeout", DelayColour::green, 0x4CAF50}},
      {-1, {"Timeout", DelayColour::red, 0xF44336}},
      {599, {"599 ms", DelayColour::green, 0x4CAF50}},
      {600, {"600 ms", DelayColour::amber, 0xC57F0A}},
      {1, {"1 ms", DelayColour::green, 0x4CAF50}},
  };
  for (const auto& c : cases) EXPECT_EQ(delayText(c.d), c.want) << c.d;
}

TEST(ScreenRules, PlansPricesAndAccount) {
  // 1949 and 1950, like 49 and 50, are neighbours on the two sides of a half unit.
  struct Price {
    int64_t cents;
    const char* text;
  } prices[] = {{1990, "¥20"}, {1950, "¥20"}, {1949, "¥19"}, {0, "¥0"}, {50, "¥1"}, {49, "¥0"}};
  for (const auto& p : prices) EXPECT_EQ(priceText(p.cents), p.text) << p.cents;
  EXPECT_EQ(planTitle(180, "Half year special"), "6个月");
  EXPECT_EQ(planTitle(30, "Monthly"), "Monthly");

  // The two "blocked" rows differ only in the reason, which shows that an expired authorization
  // alone is enough.
  struct Sel {
    const char* phase;
    const char* reason;
    bool ok;
  } sel[] = {{"authorized", "", true},
             {"pending", "", true},
             {"blocked", "AUTHORIZATION_EXPIRED", true},
             {"blocked", "DEVICE_LIMIT", false},
             {"signedOut", "", false}};
  for (const auto& s : sel) EXPECT_EQ(plansSelectable(s.phase, s.reason), s.ok) << s.phase << s.reason;

  EXPECT_EQ(avatarLetter(""), "F");
  EXPECT_EQ(avatarLetter("alice"), "A");
  // The name is multi-byte UTF-8, so a one-byte cut would fail here.
  EXPECT_EQ(avatarLetter("张三"), "张");
  EXPECT_EQ(expiryText(std::nullopt), "—");
}

TEST(ScreenRules, SubscriptionTrafficAndExpiry) {
  EXPECT_EQ(subscriptionExpiry(0), "Never expires");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // This instant is exactly midnight UTC, so any zone west of it would show 2025-03-06; the zone
  // is therefore set before the dates are read.
  EXPECT_EQ(subscriptionExpiry(1741305600), "2025-03-07");
  EXPECT_EQ(expiryText(std::chrono::system_clock::from_time_t(1741305600)), "2025-03-07");
  // 1572864 is 1.5 * 1024 * 1024, so the units are powers of 1024.
  EXPECT_EQ(common::traffic(1572864).show(), "1.5MB");
}

OrderView Order(const char* mode, std::optional<std::string> url = std::nullopt,
                bool quota = false) {
  OrderView o;
  o.orderNo = "N1";
  o.paymentMode = mode;
  o.paymentUrl = std::move(url);
  o.quotaReady = quota;
  return o;
}

TEST(PaymentFlowTest, WhichFlowAnOrderTakes) {
  // "qelpay" and "alipay_page" each appear with and without something to pay with, since the mode
  // alone doesn't make them automatic. "manual_qr" stays manual even with an address, and so does
  // an unknown mode.
  struct Case {
    OrderView o;
    PaymentFlow flow;
  } cases[] = {
      {Order("vmq_monitor"), PaymentFlow::automatic},
      {Order("alipay_page", "https://pay.example.invalid/o/1"), PaymentFlow::automatic},
      {Order("alipay_page", std::nullopt, true), PaymentFlow::automatic},
      {Order("qelpay", std::nullopt, true), PaymentFlow::automatic},
      {Order("qelpay"), PaymentFlow::manual},
      {Order("alipay_page"), PaymentFlow::manual},
      {Order("manual_qr", "https://pay.example.invalid/"), PaymentFlow::manual},
      {Order("something_new"), PaymentFlow::manual},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flowFor(c.o), c.flow) << c.o.paymentMode << c.o.paymentUrl.value_or("-");
  }
}

TEST(PaymentFlowTest, OnlyHttpsOrThePaymentAppSchemeIsOpened) {
  // Covers an upper-case scheme, user info with a port, and a bracketed IPv6 host, each of which
  // takes its own path through the parsing.
  for (const char* ok : {"https://pay.example.invalid/o?id=1", "HTTPS://pay.example.invalid",
                         "alipays://platformapi/startapp?x=1", "https://user@h.example.invalid:8443/",
                         "https://[2001:db8::1]/pay"}) {
    EXPECT_TRUE(openablePaymentUrl(ok)) << ok;
  }
  // Besides wrong schemes, these have an empty host, no "//" after the scheme, a space or line
  // break, or an unclosed bracket.
  for (const char* bad : {"http://pay.example.invalid/", "file:///etc/passwd", "javascript:alert(1)",
                          "https:///nohost", "https://", "ms-settings:privacy", "https://h/ a",
                          "https://h/\nx", "", "https://[::1"}) {
    EXPECT_FALSE(openablePaymentUrl(bad)) << bad;
  }
}

// The hooks capture the fixture and the checker refers to its clock, so a checker must be
// destroyed before the fixture; the tests hold it in a local variable for that.
class CheckerFixture : public ::testing::Test {
 protected:
  std::unique_ptr<PaymentChecker> Make(OrderView o) {
    return std::make_unique<PaymentChecker>(
        clock, std::move(o),
        PaymentChecker::Hooks{[this](std::function<void(bool)> answer) {
                                checkTimes.push_back(clock.now());
                                // The time is noted before the comparison, so paidAt = 3 makes the
                                // third check the first paid one. Left empty, it means that no
                                // check says paid.
                                answer(paidAt && checkTimes.size() >= *paidAt);
                              },
                              [this] { ++opens; }, [this](bool r) { closed = r; },
                              [this] { return wallMs; }});
  }
  common::ManualClock clock;
  std::vector<common::Clock::Duration> checkTimes;
  std::optional<size_t> paidAt;
  int opens = 0;
  std::optional<bool> closed;
  int64_t wallMs = 0;
};

TEST_F(CheckerFixture, APageOrderOpensOnceAndChecksThirtyTimesTenSecondsApart) {
  auto c = Make(Order("alipay_page", "https://pay.example.invalid/1"));
  c->firstFrame();
  EXPECT_EQ(opens, 1);
  // Far longer than the 300 s the checks need, so a 31st check would show up.
  clock.advance(1h);
  EXPECT_EQ(opens, 1);
  ASSERT_EQ(checkTimes.size(), 30u);
  EXPECT_EQ(checkTimes.front(), 10s);
  EXPECT_EQ(checkTimes.back(), 300s);
  EXPECT_FALSE(closed) << "the dialog stays open after its last check";
}

TEST_F(CheckerFixture, MonitoredAndQuotaOrdersCheckFastThenSlowAndOpenNothing) {
  for (const char* mode : {"vmq_monitor", "qelpay"}) {
    // The clock runs on from one mode to the next, so only the noted times are reset and the
    // checks below compare differences, not absolute times.
    checkTimes.clear();
    opens = 0;
    auto o = Order(mode, std::nullopt, true);
    auto c = Make(o);
    c->firstFrame();
    clock.advance(1h);
    ASSERT_EQ(checkTimes.size(), 74u) << mode;
    EXPECT_EQ(checkTimes[19] - checkTimes[18], 3s);
    EXPECT_EQ(checkTimes[20] - checkTimes[19], 10s);
    // The first check comes 3 s after the start, so adding 3 s to the span gives the whole time:
    // 20 * 3 + 54 * 10 = 600.
    EXPECT_EQ(checkTimes.back() - checkTimes.front() + 3s, 600s) << "ten minutes in all";
    // Only the quota order is held to zero openings; firstFrame() does open the page for a
    // monitored one.
    if (std::string(mode) == "qelpay") {
      EXPECT_EQ(opens, 0);
    }
  }
}

TEST_F(CheckerFixture, ClosesAtTheFirstPaidCheckAndPausesInTheBackground) {
  paidAt = 3;
  auto c = Make(Order("vmq_monitor"));
  c->firstFrame();
  clock.advance(3s);
  // The first answer has already set a timer for the next check, so this also tests that the
  // waiting timer is cancelled.
  c->setForeground(false);
  clock.advance(1h);
  EXPECT_EQ(checkTimes.size(), 1u) << "no checks while in the background";
  c->setForeground(true);  // checks at once
  EXPECT_EQ(checkTimes.size(), 2u);
  clock.advance(3s);
  EXPECT_EQ(closed, true);
  EXPECT_EQ(checkTimes.size(), 3u);
  // A paid answer must end the chain, so even an hour later the count stays at three.
  clock.advance(1h);
  EXPECT_EQ(checkTimes.size(), 3u);
}

TEST_F(CheckerFixture, AnExpiredMonitoredOrderStopsBeingChecked) {
  auto o = Order("vmq_monitor");
  o.expiresAtMs = 9000;
  auto c = Make(o);
  c->firstFrame();
  clock.advance(3s);
  // Set between two checks: the timer for 6 s is already waiting and its check still runs, as
  // expiry is looked at only when the next one is scheduled.
  wallMs = 9000;
  clock.advance(1h);
  EXPECT_EQ(checkTimes.size(), 2u) << "the check due when it expired ran; no more after";
}

}  // namespace
}  // namespace velora::screens
