// The data channels of one session across renegotiations: the current key, the retiring one and
// the key that sends. After a new key is installed the previous one keeps sending until the
// server's first packet under the new key decrypts, 60 s pass from the soft reset, or the
// previous key's expiry passes; both keys decrypt meanwhile. A soft reset stages the previous
// key's expiry (receipt + transition window); when that passes before the new key is installed,
// writes wait for the installation and received data packets are refused.
//
// Used from the client's executor only; takes no lock.
#pragma once

#include <memory>

#include "common/async/async.h"
#include "common/clock/clock.h"
#include "transport/openvpn/data.h"

namespace orvane::transport::openvpn {

inline constexpr auto kSendKeySwitchAfter = std::chrono::seconds(60);

class DataKeys {
 public:
  // window: how long a retired key stays usable.
  explicit DataKeys(clock::Duration window);

  // A soft reset arrived at `at`.
  void Stage(clock::TimePoint at);
  void Install(std::unique_ptr<DataChannel> ch, clock::TimePoint now);

  // True while a staged expiry has passed and the new key is not installed yet.
  bool Blocked(clock::TimePoint now) const;
  // The key to send with now (switching when the rule says so); nullptr before the first key
  // or while Blocked.
  DataChannel* Sender(clock::TimePoint now);
  // The channel that may decrypt a packet under key_id, or the reason it is refused.
  Result<DataChannel*> ForPacket(uint8_t key_id, clock::TimePoint now) const;
  // Released at the next installation (or Close); writers that are Blocked wait on it.
  std::shared_ptr<async::Latch> Changed() const { return changed_; }
  void Close() { changed_->CountDown(); }

  DataChannel* Current() const { return current_.get(); }
  // The retiring deadline of a soft reset whose key is not installed yet.
  std::optional<clock::TimePoint> StagedExpiry() const { return staged_expiry_; }
  DataChannel* Retiring() const { return retiring_.get(); }

 private:
  bool SwitchDue(clock::TimePoint now) const;

  clock::Duration window_;
  std::unique_ptr<DataChannel> current_, retiring_;
  DataChannel* outbound_ = nullptr;
  clock::TimePoint outbound_start_{};
  std::optional<clock::TimePoint> retiring_expiry_;
  std::optional<clock::TimePoint> staged_expiry_, staged_start_;
  std::shared_ptr<async::Latch> changed_ = std::make_shared<async::Latch>(1);
};

}  // namespace orvane::transport::openvpn
