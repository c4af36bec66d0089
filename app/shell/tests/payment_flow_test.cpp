// The payment flow on the manual clock against an account that answers at once: which dialog an
// order gets, what is opened, how often it is checked, and what follows each way of ending.
#include "app/shell/payment_flow.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "app/common/clock.h"

namespace {

using namespace std::chrono_literals;

class FakeAccount final : public velora::ui::AuthView {
 public:
  QVariantMap order;
  int paidAfter = -1;  // the check that answers paid, counting from 1; -1: never
  int checks = 0;
  bool submitOk = true;
  QStringList calls;
  QString phase() const override { return "authorized"; }
  QString username() const override { return "demo"; }
  QDateTime expiresAt() const override { return {}; }
  QString reason() const override { return {}; }
  QString error() const override { return {}; }
  bool busy() const override { return false; }
  QVariantMap announcement() const override { return {}; }
  bool offline() const override { return false; }
  QString referralCode() const override { return {}; }
  QVariantList plans() const override { return {}; }
  void login(const QString&, const QString&) override {}
  void registerAccount(const QString&, const QString&, const QString&) override {}
  void resetPassword(const QString&, const QString&) override {}
  void refresh() override {}
  void logout() override {}
  void createPaymentOrder(const QString& id) override {
    calls << "order " + id;
    emit orderCreated(order);
  }
  void checkPayment(const QString& o) override {
    ++checks;
    emit paymentChecked(o, checks == paidAfter);
  }
  void submitPayment(const QString& o) override {
    calls << "submit " + o;
    emit paymentSubmitted(o, submitOk);
  }
  void watchPayment(const QString& o) override { calls << "watch " + o; }
  void fetchSupportMessages() override { calls << "support"; }
  void sendSupportMessage(const QString&, const QString&) override { calls << "support send"; }
};

struct Fixture {
  velora::common::ManualClock clock;
  FakeAccount account;
  QStringList opened;
  bool launcherWorks = true;
  velora::ui::PaymentFlow flow{clock, account,
                               [this](const QString& url) {
                                 opened << url;
                                 return launcherWorks;
                               },
                               [] { return int64_t(0); }};
  QSignalSpy snacks{&flow, &velora::ui::PaymentFlow::snack};
  QStringList snackKeys() const {
    QStringList keys;
    for (const auto& args : snacks) keys << args.at(0).toString();
    return keys;
  }
  void start(QVariantMap order) {
    account.order = std::move(order);
    flow.start({{"id", "m1"}, {"name", "Monthly"}, {"durationDays", 30}, {"priceCents", 1990}});
  }
  // Runs the clock far past any schedule (ten minutes of checks and more).
  void runOut() {
    for (int i = 0; i < 200; ++i) clock.advance(10s);
  }
};

TEST(PaymentFlowTest, EachOrderGetsItsDialogOpeningAndSchedule) {
  struct Case {
    const char* name;
    QVariantMap order;
    const char* stage;
    QStringList opened;
    int checks;  // made when nothing answers paid
  } cases[] = {
      {"monitored", {{"orderNo", "A"}, {"paymentMode", "vmq_monitor"}}, "automatic", {}, 74},
      {"page",
       {{"orderNo", "B"},
        {"paymentMode", "alipay_page"},
        {"paymentUrl", "https://pay.example/o/B"}},
       "automatic",
       {"https://pay.example/o/B"},
       30},
      {"quota",
       {{"orderNo", "C"}, {"paymentMode", "qelpay"}, {"quotaReady", true}},
       "automatic",
       {},
       74},
      {"page without address", {{"orderNo", "D"}, {"paymentMode", "alipay_page"}}, "manual", {}, 0},
      {"manual", {{"orderNo", "E"}, {"paymentMode", "manual_qr"}}, "manual", {}, 0},
      {"no mode", {{"orderNo", "F"}}, "manual", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.start(c.order);
    EXPECT_EQ(f.flow.stage(), c.stage);
    if (f.flow.stage() == "automatic") f.flow.automaticShown();
    f.runOut();
    EXPECT_EQ(f.opened, c.opened);  // opened once, at the first frame, or never
    EXPECT_EQ(f.account.checks, c.checks);
    // The dialog stays after its last check; closing it starts the background watch.
    if (f.flow.stage() == "automatic") {
      f.flow.dismissAutomatic();
      EXPECT_TRUE(f.account.calls.contains("watch " + c.order.value("orderNo").toString()));
    }
  }
}

TEST(PaymentFlowTest, PaidClosesWithTheConfirmationAndNoWatch) {
  Fixture f;
  f.account.paidAfter = 3;
  f.start({{"orderNo", "G"}, {"paymentMode", "vmq_monitor"}});
  f.flow.automaticShown();
  f.runOut();
  EXPECT_EQ(f.account.checks, 3);
  EXPECT_EQ(f.flow.stage(), "");
  EXPECT_EQ(f.snackKeys(), QStringList{"paymentConfirmed"});
  EXPECT_FALSE(f.account.calls.contains("watch G"));
}

TEST(PaymentFlowTest, AnAddressOfAnotherSchemeIsNotOpened) {
  for (const char* url :
       {"javascript:alert(1)", "file:///etc/passwd", "http://pay.example/x", "https://"}) {
    SCOPED_TRACE(url);
    Fixture f;
    f.start({{"orderNo", "H"}, {"paymentMode", "alipay_page"}, {"paymentUrl", url}});
    ASSERT_EQ(f.flow.stage(), "automatic");
    f.flow.automaticShown();
    EXPECT_TRUE(f.opened.isEmpty());
    EXPECT_EQ(f.snackKeys(), QStringList{"paymentLaunchFailed"});
    f.clock.advance(10s);
    EXPECT_EQ(f.account.checks, 1);  // it keeps checking all the same
  }
}

// The page of an automatic order that the system did not open: the dialog knows it (the snack
// bar lies under the dialog), offers to open it again, and a second try that works clears it.
TEST(PaymentFlowTest, APageThatDidNotOpenCanBeOpenedAgainFromTheDialog) {
  Fixture f;
  f.launcherWorks = false;
  f.start({{"orderNo", "P"}, {"paymentMode", "alipay_page"}, {"paymentUrl", "https://pay.example/P"}});
  ASSERT_EQ(f.flow.stage(), "automatic");
  EXPECT_FALSE(f.flow.launchFailed());
  EXPECT_TRUE(f.flow.canOpenPage());
  f.flow.automaticShown();
  EXPECT_TRUE(f.flow.launchFailed());
  EXPECT_EQ(f.snackKeys(), QStringList{"paymentLaunchFailed"});
  f.launcherWorks = true;
  f.flow.openPaymentAgain();
  EXPECT_FALSE(f.flow.launchFailed());
  EXPECT_EQ(f.opened, (QStringList{"https://pay.example/P", "https://pay.example/P"}));
  f.flow.dismissAutomatic();
  EXPECT_EQ(f.flow.stage(), "");
  // Nothing is opened once the dialog has gone, and a monitored order has no page.
  f.flow.openPaymentAgain();
  EXPECT_EQ(f.opened.size(), 2);
  Fixture m;
  m.start({{"orderNo", "M"}, {"paymentMode", "vmq_monitor"}, {"paymentUrl", "https://pay.example/M"}});
  EXPECT_FALSE(m.flow.canOpenPage());
  m.flow.automaticShown();
  EXPECT_FALSE(m.flow.launchFailed());
}

TEST(PaymentFlowTest, ManualAnswers) {
  Fixture cancel;
  cancel.start({{"orderNo", "I"}, {"paymentMode", "manual_qr"}});
  cancel.flow.answerManual(false);
  EXPECT_EQ(cancel.account.calls, QStringList{"order m1"});  // nothing sent to the service
  EXPECT_TRUE(cancel.snackKeys().isEmpty());

  Fixture paid;
  paid.start({{"orderNo", "J"}, {"paymentMode", "manual_qr"}});
  paid.flow.answerManual(true);
  EXPECT_EQ(paid.account.calls, (QStringList{"order m1", "submit J"}));
  EXPECT_EQ(paid.snackKeys(), QStringList{"paymentSubmitted"});

  Fixture refused;
  refused.account.submitOk = false;
  refused.start({{"orderNo", "K"}, {"paymentMode", "manual_qr"}});
  refused.flow.answerManual(true);
  EXPECT_TRUE(refused.snackKeys().isEmpty());
}

TEST(PaymentFlowTest, AFailedOrderOrALeftPageEndsTheFlow) {
  Fixture failed;
  failed.start({});
  EXPECT_EQ(failed.flow.stage(), "");

  Fixture left;
  left.account.order = {{"orderNo", "L"}, {"paymentMode", "manual_qr"}};
  left.flow.setProperty("pageShown", false);
  left.flow.start({{"id", "m1"}});
  EXPECT_EQ(left.flow.stage(), "");
}

// The manual dialog's QR: a code of the order's payment address, saved where the picker says;
// a cancelled picker writes nothing and reports nothing, a failed write reports failure.
TEST(PaymentFlowTest, TheManualDialogsQrIsSavedWhereTheUserChooses) {
  Fixture f;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QString answer;
  QStringList suggested;
  f.flow.setSaveFilePicker([&](const QString& name) {
    suggested << name;
    return answer;
  });
  QSignalSpy saved(&f.flow, &velora::ui::PaymentFlow::qrSaved);
  f.start({{"orderNo", "Q1"},
           {"paymentMode", "manual_qr"},
           {"paymentUrl", "https://pay.example/o/Q1"}});
  ASSERT_EQ(f.flow.stage(), "manual");
  const QString image = f.flow.qrImage();
  ASSERT_TRUE(image.startsWith("data:image/png;base64,"));
  const QByteArray bytes = QByteArray::fromBase64(image.mid(22).toLatin1());

  f.flow.saveQr();  // cancelled
  EXPECT_EQ(saved.count(), 0);
  answer = dir.filePath("qr.png");
  f.flow.saveQr();
  ASSERT_EQ(saved.count(), 1);
  EXPECT_TRUE(saved.at(0).at(0).toBool());
  QFile file(answer);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), bytes);
  answer = dir.filePath("no/such/dir/qr.png");
  f.flow.saveQr();
  ASSERT_EQ(saved.count(), 2);
  EXPECT_FALSE(saved.at(1).at(0).toBool());
  EXPECT_EQ(suggested, QStringList(3, "payment-Q1.png"));
  EXPECT_FALSE(f.flow.savingQr());

  // Closing the dialog drops the picture.
  f.flow.answerManual(false);
  EXPECT_TRUE(f.flow.qrImage().isEmpty());
}

}  // namespace
