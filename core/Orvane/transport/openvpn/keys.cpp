/*
 * Rotates channels between a current and a retiring slot and decides by the time passed in which
 * one may send or receive. Stage records a deadline, and the next Install hands it to the key it
 * retires. No timer runs: the move to the new key happens inside Sender, on the first call after
 * it is due.
 */
#include "transport/openvpn/keys.h"

namespace orvane::transport::openvpn {

DataKeys::DataKeys(clock::Duration window) : window_(window) {}

void DataKeys::Stage(clock::TimePoint at) {
  staged_expiry_ = at + window_;
  staged_start_ = at;
}

void DataKeys::Install(std::unique_ptr<DataChannel> ch, clock::TimePoint now) {
  const bool had = current_ != nullptr;
  retiring_ = std::move(current_);  // a third key, if any, is dropped here
  current_ = std::move(ch);
  // outbound_ is a bare pointer into one of the two slots, so it is set again whenever they
  // change.
  outbound_ = had ? retiring_.get() : current_.get();
  outbound_start_ = had && staged_start_ ? *staged_start_ : now;
  if (had) {
    retiring_expiry_ = staged_expiry_ ? *staged_expiry_ : now + window_;
  } else {
    retiring_expiry_.reset();
  }
  staged_expiry_.reset();
  staged_start_.reset();
  // Waiters hold the old latch, so it is released before a fresh one replaces it.
  changed_->CountDown();
  changed_ = std::make_shared<async::Latch>(1);
}

bool DataKeys::Blocked(clock::TimePoint now) const { return staged_expiry_ && now >= *staged_expiry_; }

bool DataKeys::SwitchDue(clock::TimePoint now) const {
  if (!outbound_ || outbound_ == current_.get()) return false;
  if (current_->PeerActive()) return true;
  // Strictly more than 60 s, while the expiry below counts from its exact instant.
  if (now - outbound_start_ > kSendKeySwitchAfter) return true;
  return outbound_ == retiring_.get() && retiring_expiry_ && now >= *retiring_expiry_;
}

DataChannel* DataKeys::Sender(clock::TimePoint now) {
  if (!current_ || Blocked(now)) return nullptr;
  if (SwitchDue(now)) {
    outbound_ = current_.get();
    outbound_start_ = now;
  }
  return outbound_ ? outbound_ : current_.get();
}

Result<DataChannel*> DataKeys::ForPacket(uint8_t key_id, clock::TimePoint now) const {
  if (Blocked(now)) return Fail("openvpn data packet after retiring deadline while rekey is in progress");
  // If both channels carry the same key id, the current one takes the packet.
  if (retiring_ && retiring_->KeyID() == key_id && (!current_ || current_->KeyID() != key_id)) {
    if (retiring_expiry_ && now >= *retiring_expiry_) return Fail("openvpn data packet from expired retiring epoch");
    return retiring_.get();
  }
  if (current_ && current_->KeyID() == key_id) return current_.get();
  return Fail("openvpn data packet with unknown key id");
}

}  // namespace orvane::transport::openvpn
