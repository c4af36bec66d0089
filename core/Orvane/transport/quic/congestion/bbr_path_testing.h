// What the tests of both BBR senders share (header only): times counted from one second in, and
// a path driven tick by tick with time as values.
#pragma once

#include <chrono>
#include <deque>
#include <set>
#include <utility>
#include <vector>

#include "transport/quic/congestion/controller.h"

namespace orvane::transport::quic::congestion::bbrtest {

using quic::congestion::AckedPacketInfo;
using quic::congestion::ByteCount;
using quic::congestion::Duration;
using quic::congestion::LostPacketInfo;
using quic::congestion::PacketNumber;
using quic::congestion::RttEstimator;
using quic::congestion::Time;

inline Time At(Duration d) { return Time::Zero() + std::chrono::seconds(1) + d; }

// Every `spacing` one packet of 1000 bytes may leave (if the sender's window allows, or always
// when the window is ignored) and is acknowledged `rtt` later, each acknowledgement one event.
// Packets in `lose` are reported lost together with the next ack.
template <typename Sender>
struct TickPath {
  Sender& s;
  Duration spacing = std::chrono::milliseconds(1);
  Duration rtt = std::chrono::milliseconds(50);
  bool respect_window = false;
  std::set<PacketNumber> lose;

  RttEstimator stats;
  Time now = At(Duration::zero());
  PacketNumber next = 1;
  ByteCount in_flight = 0;
  std::deque<std::pair<Time, PacketNumber>> pending;  // ack times, in order
  std::vector<PacketNumber> lost_waiting;
  std::vector<Time> send_times;

  static constexpr ByteCount kSize = 1000;

  explicit TickPath(Sender& sender) : s(sender) { s.SetRTTStatsProvider(&stats); }

  // Runs ticks until done() after a tick, or until the time limit; true when done() held.
  template <class Done>
  bool Run(Done done, Duration limit = std::chrono::seconds(60)) {
    const Time end = now + limit;
    while (now < end) {
      Tick();
      if (done()) return true;
    }
    return false;
  }
  void RunFor(Duration d) {
    Run([] { return false; }, d);
  }

  void Tick() {
    while (!pending.empty() && pending.front().first <= now) {
      const PacketNumber pn = pending.front().second;
      pending.pop_front();
      if (lose.count(pn)) {
        lost_waiting.push_back(pn);
        continue;
      }
      std::vector<AckedPacketInfo> acked{{pn, kSize, Time::Zero()}};
      std::vector<LostPacketInfo> lost;
      for (auto l : lost_waiting) lost.push_back({l, kSize});
      lost_waiting.clear();
      stats.UpdateRtt(now - sent_at(pn), Duration::zero());
      const ByteCount prior = in_flight;
      in_flight -= kSize * static_cast<ByteCount>(1 + lost.size());
      s.OnCongestionEventEx(prior, now, acked, lost);
    }
    if (!respect_window || s.CanSend(in_flight)) {
      in_flight += kSize;
      s.OnPacketSent(now, in_flight, next, kSize, true);
      send_times.push_back(now);
      pending.emplace_back(now + rtt, next++);
    }
    now += spacing;
  }

  Time sent_at(PacketNumber pn) const { return send_times[static_cast<size_t>(pn - 1)]; }
};

}  // namespace orvane::transport::quic::congestion::bbrtest
