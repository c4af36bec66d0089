// What an OpenVPN server sends on the control channel: control packets, plain and under tls-auth
// and tls-crypt (fixed keys; a packet that authenticates must re-encode to itself), the key
// method 2 record, the text control messages (push reply, AUTH_FAILED, ...), and the replay
// window over a run of (packet id, time, arrival) triples: no id is taken twice.
#include <chrono>
#include <cstdint>
#include <set>
#include <span>
#include <string_view>

#include "transport/openvpn/codec.h"
#include "transport/openvpn/keymethod.h"
#include "transport/openvpn/push.h"

namespace ov = orvane::transport::openvpn;

namespace {

ov::Bytes Key() {
  ov::Bytes k(256);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 3);
  return k;
}

void Check(const ov::ControlCryptor* c, std::span<const uint8_t> raw) {
  auto d = ov::DecodeControlPacket(c, raw);
  if (!d) return;
  auto again = ov::Encode(d->packet, c, d->packet_id, d->time);
  if (!again) __builtin_trap();
  auto d2 = ov::DecodeControlPacket(c, *again);
  if (!d2 || d2->packet.payload != d->packet.payload || d2->packet.acks != d->packet.acks ||
      d2->packet.message_id != d->packet.message_id || d2->packet.local != d->packet.local) {
    __builtin_trap();
  }
}

void Replay(std::span<const uint8_t> in) {
  ov::ControlReplayWindow w;
  std::set<std::pair<uint32_t, uint32_t>> taken;
  int64_t now = int64_t(1'800'000'000) * 1'000'000'000;
  for (size_t i = 0; i + 6 <= in.size(); i += 6) {
    const uint32_t id = uint32_t(in[i]) << 8 | in[i + 1];
    const uint32_t time = in[i + 2] & 3;
    now += int64_t(in[i + 3]) * 100'000'000;  // up to 25.5 s later
    if (w.Check(id, time, std::chrono::nanoseconds(now)) && !taken.insert({time, id}).second) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto auth = *ov::NewTLSAuth(Key(), "", "SHA1");
  static const auto crypt = *ov::NewTLSCrypt(Key(), false);
  std::span<const uint8_t> in(data, size);
  Check(nullptr, in);
  Check(auth.get(), in);
  Check(crypt.get(), in);
  (void)ov::ParseServerRecord(in);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ov::ControlMessageError(text);
  (void)ov::TakePushReply(text);
  (void)ov::ParsePushReply(text);
  Replay(in);
  return 0;
}
