// The WireGuard messages a peer sends, read and consumed the way the device does: the reader
// classifies the datagram, then an initiation is checked (mac1) and opened by the responder, a
// response by the initiator that sent an initiation, a cookie reply by that initiator, and a
// transport message opened under a session's keys behind the replay window.
//
// Input: a mode byte, then bytes. Mode 0 takes the bytes as the datagram; modes 1 to 3 XOR them
// over a genuine initiation, response or transport message, so that the checks past the
// authentication tags are reached. Checks: the untouched genuine messages are accepted, a
// message is never accepted twice by the replay window, and nothing crashes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/wireguard/noise.h"

using namespace orvane::transport::wireguard;

namespace {

struct World {
  Identity i = Identity::From(NewPrivateKey());
  Identity r = Identity::From(NewPrivateKey());
  orvane::clock::TimePoint now{std::chrono::hours(1)};
  orvane::clock::WallTime wall{std::chrono::seconds(1'800'000'000)};
};

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static World w;
  const int mode = data[0] % 4;
  std::vector<uint8_t> in(data + 1, data + size);

  Handshake init(&w.i, RemoteStatic::From(w.r.public_key), {});
  Handshake resp(&w.r, RemoteStatic::From(w.i.public_key), {});
  auto m1 = init.CreateInitiation(7, w.wall, w.now);
  auto got = Handshake::ConsumeInitiation(w.r, m1);
  Require(got.has_value());
  auto r = resp.CreateResponse(*got, 9, w.now);
  Require(r.has_value());
  Keypair responder = r->second;

  std::vector<uint8_t> d;
  bool changed = false;
  auto over = [&](const uint8_t* base, size_t n) {
    d.assign(base, base + n);
    for (size_t k = 0; k < in.size() && k < n; ++k) {
      d[k] ^= in[k];
      changed = changed || in[k] != 0;
    }
    if (in.size() > n) d.insert(d.end(), in.begin() + n, in.end()), changed = true;
  };
  std::vector<uint8_t> sealed;
  if (mode == 0) {
    d = in;
    changed = true;
  } else if (mode == 1) {
    over(m1.data(), m1.size());
  } else if (mode == 2) {
    over(r->first.data(), r->first.size());
  } else {
    auto kp = init.ConsumeResponse(r->first, w.now);
    Require(kp.has_value());
    std::vector<uint8_t> pkt(40, 0x45);
    sealed.resize(SealedSize(pkt.size()));
    SealTransport(*kp, pkt, sealed.data());
    over(sealed.data(), sealed.size());
  }

  auto v = ReadMessage(d);
  if (!changed) Require(v.has_value());
  if (!v) return 0;
  switch (v->type) {
    case kInitiation: {
      bool mac = CheckMac1(w.r, d);
      auto c = Handshake::ConsumeInitiation(w.r, d);
      if (!changed) Require(mac && c.has_value());
      break;
    }
    case kResponse: {
      bool mac = CheckMac1(w.i, d);
      auto kp = init.ConsumeResponse(d, w.now);
      if (!changed && mode == 2) Require(mac && kp.has_value());
      break;
    }
    case kCookieReply:
      (void)init.ConsumeCookieReply(d, w.now);
      break;
    case kTransport: {
      std::vector<uint8_t> out(d.size());
      if (!responder.replay.Check(v->counter)) break;
      auto n = OpenTransport(responder, d, out.data());
      if (!changed && mode == 3) Require(n.has_value() && *n == 48);
      if (n) {
        Require(responder.replay.Update(v->counter));
        Require(!responder.replay.Update(v->counter));
      }
      break;
    }
  }
  return 0;
}
