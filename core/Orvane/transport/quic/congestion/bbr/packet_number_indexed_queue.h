// Per-packet records addressed by packet number: a ring of slots where the slot at distance i
// from the front belongs to packet FirstPacket() + i. Lookup is constant time; packets must be
// added in increasing order and may be removed in any order.
#pragma once

#include <cstdint>
#include <functional>

#include "transport/quic/congestion/bbr/ring_buffer.h"
#include "transport/quic/congestion/controller.h"

namespace orvane::transport::quic::congestion::bbr {

using quic::congestion::kInvalidPacketNumber;
using quic::congestion::PacketNumber;

template <typename T>
class PacketNumberIndexedQueue {
 public:
  explicit PacketNumberIndexedQueue(size_t initial_slots) { entries_.Init(initial_slots); }

  // Refused (false, nothing changed) for the invalid packet number or a packet at or below the
  // last one held.
  bool Emplace(PacketNumber pn, T entry) {
    if (pn == kInvalidPacketNumber) return false;
    if (IsEmpty()) {
      entries_.PushBack(Wrapper{true, std::move(entry)});
      number_of_present_entries_ = 1;
      first_packet_ = pn;
      return true;
    }
    if (pn <= LastPacket()) return false;
    for (PacketNumber gap = pn - LastPacket() - 1; gap > 0; --gap) entries_.PushBack(Wrapper{});
    entries_.PushBack(Wrapper{true, std::move(entry)});
    ++number_of_present_entries_;
    return true;
  }

  T* GetEntry(PacketNumber pn) {
    Wrapper* w = Slot(pn);
    return w && w->present ? &w->entry : nullptr;
  }

  bool Remove(PacketNumber pn, const std::function<void(const T&)>& visitor = nullptr) {
    Wrapper* w = Slot(pn);
    if (w == nullptr || !w->present) return false;
    if (visitor) visitor(w->entry);
    w->present = false;
    w->entry = T{};
    --number_of_present_entries_;
    if (pn == first_packet_) CleanUp();
    return true;
  }

  // Drops every slot below packet n.
  void RemoveUpTo(PacketNumber n) {
    while (!entries_.Empty() && first_packet_ != kInvalidPacketNumber && first_packet_ < n) {
      if (entries_.Front().present) --number_of_present_entries_;
      entries_.PopFront();
      ++first_packet_;
    }
    CleanUp();
  }

  PacketNumber FirstPacket() const { return first_packet_; }
  PacketNumber LastPacket() const {
    if (IsEmpty()) return kInvalidPacketNumber;
    return first_packet_ + static_cast<PacketNumber>(entries_.Len()) - 1;
  }
  int64_t NumberOfPresentEntries() const { return number_of_present_entries_; }
  size_t EntrySlotsUsed() const { return entries_.Len(); }
  size_t Capacity() const { return entries_.Capacity(); }
  bool IsEmpty() const { return number_of_present_entries_ == 0; }

 private:
  struct Wrapper {
    bool present = false;
    T entry{};
  };

  Wrapper* Slot(PacketNumber pn) {
    if (pn == kInvalidPacketNumber || IsEmpty() || pn < first_packet_) return nullptr;
    const uint64_t offset = static_cast<uint64_t>(pn - first_packet_);
    if (offset >= entries_.Len()) return nullptr;
    return &entries_.Offset(offset);
  }

  // Absent slots at the front serve nobody.
  void CleanUp() {
    while (!entries_.Empty() && !entries_.Front().present) {
      entries_.PopFront();
      ++first_packet_;
    }
    if (entries_.Empty()) first_packet_ = kInvalidPacketNumber;
  }

  RingBuffer<Wrapper> entries_;
  int64_t number_of_present_entries_ = 0;
  PacketNumber first_packet_ = kInvalidPacketNumber;
};

}  // namespace orvane::transport::quic::congestion::bbr
