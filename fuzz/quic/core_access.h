// What the QUIC fuzz targets reach inside a connection: its packet protection and packet numbers,
// so that a harness can seal packets of its own frames under the keys the handshake gave.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "transport/quic/endpoint/core.h"
#include "transport/quic/wire/packet.h"

namespace orvane::transport::quic::endpoint {

struct CoreAccess {
  // The next 1-RTT packet of `from` carrying `frames` as they are, sealed under its current keys
  // and key phase, sent to its peer's current connection ID or to the one of sequence number
  // `peer_cid` it was given. It takes the next packet number of `from` and is recorded there as
  // sent (neither ack-eliciting nor in flight), so that the peer's acknowledgement of it is one of
  // a packet sent. Empty before `from` has its 1-RTT keys.
  static Bytes Forge(Core& from, std::span<const uint8_t> frames, Time now,
                     std::optional<uint64_t> peer_cid = std::nullopt) {
    auto& seal = from.keys_[Core::kApp].seal;
    if (!seal || !from.TlsComplete()) return {};
    const Bytes* dcid = &from.dcid_;
    if (peer_cid) {
      auto it = from.peer_cids_.lower_bound(*peer_cid);
      if (it == from.peer_cids_.end()) return {};
      dcid = &it->second.id;
    }
    Bytes d;
    const uint64_t pn = from.spaces_[Core::kApp].next_pn++;
    const size_t pn_offset = wire::AppendShortHeader(d, *dcid, pn, 4, from.write_phase_, false);
    return Seal(from, *seal, std::move(d), pn_offset, pn, frames, now);
  }

  // The same as a 0-RTT packet, while `from` (a client) still sends early data.
  static Bytes ForgeZeroRtt(Core& from, std::span<const uint8_t> frames, Time now) {
    if (!from.ZeroRttSending()) return {};
    Bytes d;
    const uint64_t pn = from.spaces_[Core::kApp].next_pn++;
    const size_t pn_offset =
        wire::AppendLongHeader(d, from.opts_.version, wire::PacketType::kZeroRtt, from.dcid_,
                               from.scid_, {}, pn, 4, frames.size() + protect::kTagLength);
    return Seal(from, *from.zero_rtt_seal_, std::move(d), pn_offset, pn, frames, now);
  }

 private:
  static Bytes Seal(Core& from, protect::Protector& seal, Bytes d, size_t pn_offset, uint64_t pn,
                    std::span<const uint8_t> frames, Time now) {
    const size_t header_len = d.size();
    d.insert(d.end(), frames.begin(), frames.end());
    d.resize(d.size() + protect::kTagLength);
    auto sealed = seal.Seal(d, pn_offset, header_len, frames.size(), pn);
    if (!sealed) return {};
    d.resize(*sealed);
    if (!from.closed_) {
      from.recovery_->OnPacketSent(
          recovery::Space::kApplication,
          {static_cast<int64_t>(pn), now, static_cast<int64_t>(d.size()), false, false, false});
    }
    return d;
  }
};

}  // namespace orvane::transport::quic::endpoint
