// The selector's table: names to senders and their constructor arguments.
#include "transport/quic/dial/congestion_selector.h"

#include <gtest/gtest.h>

#include "transport/quic/congestion/bbr/bbr_sender.h"
#include "transport/quic/congestion/bbr1/bbr_sender.h"
#include "transport/quic/congestion/cubic/cubic_sender.h"

namespace orvane::transport::quic::dial {
namespace {

TEST(SelectCongestionController, NamesGiveTheirSenderAndArguments) {
  struct Case {
    const char* name;
    int cwnd;
    ByteCount packet_size;
    ControllerKind kind;
    ByteCount datagram, window, third;
  } cases[] = {
      {"cubic", 0, 0, ControllerKind::kCubic, 1280, 40960, 20000 * 1280},
      {"cubic", 10, 1350, ControllerKind::kCubic, 1350, 32 * 1350, 20000 * 1350},  // cwnd unused
      {"new_reno", 0, 0, ControllerKind::kNewReno, 1280, 40960, 20000 * 1280},
      {"bbr", 0, 0, ControllerKind::kBbrV2, 1280, 32 * 1280, 20000 * 1280},
      {"bbr", 10, 1350, ControllerKind::kBbrV2, 1350, 10 * 1350, 20000 * 1350},
      {"bbr_orvane_v2", 10, 0, ControllerKind::kBbrV2, 1280, 10 * 1280, 20000 * 1280},
      // The first BBR sender counts its window in 1280-byte units whatever the packet size.
      {"bbr_orvane_v1", 10, 1350, ControllerKind::kBbrV1, 1350, 12800, 12800000},
      {"bbr_orvane_v1", 0, 0, ControllerKind::kBbrV1, 1280, 32 * 1280, 12800000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.cwnd));
    auto choice = SelectCongestionController(c.name, c.cwnd, c.packet_size, "aggressive");
    ASSERT_TRUE(choice.has_value());
    EXPECT_EQ(choice->kind, c.kind);
    EXPECT_EQ(choice->initial_max_datagram_size, c.datagram);
    EXPECT_EQ(choice->initial_window, c.window);
    EXPECT_EQ(choice->third_argument, c.third);
    EXPECT_EQ(choice->profile, c.kind == ControllerKind::kBbrV2 ? "aggressive" : "");
  }
}

TEST(SelectCongestionController, UnknownNamesKeepTheCurrentController) {
  for (const char* name :
       {"", "Cubic", "CUBIC", "reno", "newreno", "New_Reno", "BBR", "bbr_orvane", "bbr_orvane_v3",
        "bbr_orvane_v1 ", "bbr_orvane_V1", "bbr_v1", "brutal"}) {
    EXPECT_FALSE(SelectCongestionController(name, 0, 0, "").has_value()) << '"' << name << '"';
  }
}

TEST(NewCongestionController, BuildsTheLossBasedSenders) {
  for (const char* name : {"cubic", "new_reno"}) {
    auto cc = NewCongestionController(*SelectCongestionController(name, 0, 0, ""));
    ASSERT_NE(cc, nullptr);
    auto* sender = dynamic_cast<congestion::cubic::CubicSender*>(cc.get());
    ASSERT_NE(sender, nullptr);
    EXPECT_EQ(sender->GetCongestionWindow(), 40960);
    EXPECT_EQ(sender->MaxDatagramSize(), 1280);
    // The mode shows in the reduction: both give 0.7 of the window here, and only Cubic
    // remembers the maximum it reduced from.
    sender->OnPacketSent(quic::congestion::Time::FromNanos(1), 0, 1, 1280, true);
    sender->OnCongestionEvent(1, 1280, 40960);
    EXPECT_EQ(sender->GetCongestionWindow(), 28672);
    EXPECT_EQ(sender->CubicState().LastMaxCongestionWindow(),
              std::string(name) == "cubic" ? 40960 : 0);
  }
}

TEST(NewCongestionController, BuildsTheBbrSenderWithItsProfile) {
  struct Case {
    const char* name;
    int cwnd;
    ByteCount packet_size;
    const char* profile;
    ByteCount window, max_window;
    double high_gain;
  } cases[] = {
      {"bbr", 0, 0, "", 32 * 1280, 20000 * 1280, 2.885},
      {"bbr", 10, 1350, "aggressive", 10 * 1350, 20000 * 1350, 3.0},
      {"bbr_orvane_v2", 0, 0, "conservative", 32 * 1280, 20000 * 1280, 2.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.profile);
    auto cc = NewCongestionController(
        *SelectCongestionController(c.name, c.cwnd, c.packet_size, c.profile));
    auto* bbr = dynamic_cast<congestion::bbr::BbrSender*>(cc.get());
    ASSERT_NE(bbr, nullptr);
    EXPECT_EQ(bbr->GetCongestionWindow(), c.window);
    EXPECT_EQ(bbr->MaxCongestionWindow(), c.max_window);
    EXPECT_EQ(bbr->MaxDatagramSize(), c.packet_size == 0 ? 1280 : c.packet_size);
    EXPECT_EQ(bbr->Profile(), c.profile);
    EXPECT_EQ(bbr->Params().high_gain, c.high_gain);
  }
}

TEST(NewCongestionController, BuildsTheFirstBbrSender) {
  auto cc = NewCongestionController(*SelectCongestionController("bbr_orvane_v1", 10, 1350, "x"));
  auto* bbr = dynamic_cast<congestion::bbr1::BbrSender*>(cc.get());
  ASSERT_NE(bbr, nullptr);
  EXPECT_EQ(bbr->GetCongestionWindow(), 12800);
  EXPECT_EQ(bbr->MaxDatagramSize(), 1350);
  EXPECT_EQ(bbr->RecoveryWindow(), 12800000);
}

}  // namespace
}  // namespace orvane::transport::quic::dial
