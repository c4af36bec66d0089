// The WireGuard messages a peer sends, read and consumed the way the device does: the reader
// classifies the datagram, then an initiation is checked (mac1) and opened by the responder, a
// response by the initiator that sent an initiation, a cookie reply by that initiator, and a
// transport message opened under a session's keys behind the replay window.
//
// Input: a mode byte, then bytes. Mode 0 takes the bytes as the datagram; modes 1 to 3 XOR them
// over a genuine initiation, response or transport message, so that the checks past the
// authentication tags are reached. Checks: the untouched genuine messages are accepted, a
// message is never accepted twice by the replay window, and nothing crashes.
//
// AmneziaWG: modes 4 and 5 XOR the bytes (after a selector byte) over a genuine message wrapped
// by the first generation's shapes (padding, type-word ranges) or the current one's (with header
// protection and trailers) and sort the datagram as the device does; mode 6 gives the bytes as a
// datagram to both; mode 7 reads them as a signature description and a value range. Checks: an
// untouched wrapped message comes back as its own kind with its own bytes, what is found lies
// inside the datagram with its kind's size, and a parsed signature builds to its declared length.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/bytes/endian.h"
#include "transport/wireguard/amnezia.h"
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

Obfuscation Make(Engine e, std::string_view text) {
  Obfuscation o;
  while (!text.empty()) {
    size_t nl = text.find('\n'), eq = text.find('=');
    auto r = o.Set(e, text.substr(0, eq), text.substr(eq + 1, nl - eq - 1));
    Require(r.has_value() && r->has_value());
    text.remove_prefix(nl + 1);
  }
  Require(o.Validate().has_value());
  return o;
}

const Obfuscation& First() {
  static const Obfuscation o = Make(Engine::kAmneziaFirst,
                                    "jc=2\njmax=10\ns1=5\ns2=7\ns3=3\ns4=9\nh1=100-200\nh2=201\nh3=300-301\n"
                                    "h4=1000-4000000000\n");
  return o;
}
const Obfuscation& Current() {
  static const Obfuscation o = Make(Engine::kAmneziaCurrent,
                                    "s1=12\ns2=13\ns3=14\ns4=15\nh1=5-9\nh2=10\nh3=11\nh4=12-99\n"
                                    "random_trailers=1\nheader_protection_key=" + std::string(64, '7') + "\n");
  return o;
}

size_t FixedSize(MessageType t) {
  return t == kInitiation ? kInitiationSize : t == kResponse ? kResponseSize : t == kCookieReply ? kCookieReplySize : 0;
}

// What the device would take from d: the kind's size, and the span inside the datagram.
void CheckUnwrapped(const Obfuscation& o, std::vector<uint8_t>& d) {
  const uint8_t* begin = d.data();
  const uint8_t* end = d.data() + d.size();
  auto u = o.Unwrap(d);
  if (!u) return;
  Require(u->msg.data() >= begin && u->msg.data() + u->msg.size() <= end);
  if (u->type == kTransport) Require(u->msg.size() >= kTransportMinSize && u->msg[0] == kTransport);
  else Require(u->msg.size() == FixedSize(u->type));
  (void)ReadMessageAs(u->type, u->msg);
}

int Amnezia(int mode, std::vector<uint8_t> in, World& w) {
  if (mode == 6) {
    std::vector<uint8_t> a = in, b = in;
    CheckUnwrapped(First(), a);
    CheckUnwrapped(Current(), b);
    return 0;
  }
  if (mode == 7) {
    std::string text(in.begin(), in.end());
    if (auto sig = ParseSignature(text)) {
      size_t want = 0;
      for (const auto& p : *sig) want += p.kind == SignaturePart::kBytes ? p.bytes.size() : p.kind == SignaturePart::kTime ? 4 : p.n;
      Require(BuildSignature(*sig, w.wall).size() == want);
    }
    if (auto r = ParseRange(text, 0xffffffffu)) Require(r->lo <= r->hi && r->Contains(r->Draw()));
    return 0;
  }
  if (in.empty()) return 0;
  const Obfuscation& o = mode == 4 ? First() : Current();
  const auto t = MessageType(kInitiation + in[0] % 4);
  in.erase(in.begin());
  Handshake init(&w.i, RemoteStatic::From(w.r.public_key), {});
  std::vector<uint8_t> plain, wire;
  if (t == kTransport) {
    Keypair kp;
    std::vector<uint8_t> pkt(40, 0x45);
    wire.resize(o.Padding(kTransport) + SealedSize(pkt.size()));
    SealTransport(kp, pkt, wire.data() + o.Padding(kTransport));
    plain.assign(wire.begin() + o.Padding(kTransport), wire.end());
    o.FinishTransport(wire);
  } else {
    plain.assign(FixedSize(t), 0x33);
    if (t == kInitiation) {
      auto m = init.CreateInitiation(7, w.wall, w.now, o.TypeWord(kInitiation));
      plain.assign(m.begin(), m.end());
    } else {
      orvane::bytes::StoreLE32(plain.data(), o.TypeWord(t));
    }
    wire = o.WrapHandshake(t, plain);
  }
  bool changed = false;
  for (size_t k = 0; k < in.size() && k < wire.size(); ++k) {
    wire[k] ^= in[k];
    changed = changed || in[k] != 0;
  }
  if (in.size() > wire.size()) wire.insert(wire.end(), in.begin() + wire.size(), in.end()), changed = true;
  if (!changed) {
    std::vector<uint8_t> copy = wire;
    auto u = o.Unwrap(copy);
    Require(u.has_value() && u->type == t);
    Require(std::equal(u->msg.begin(), u->msg.end(), plain.begin(), plain.end()));
    if (t == kInitiation) Require(CheckMac1(w.r, u->msg) && Handshake::ConsumeInitiation(w.r, u->msg).has_value());
    return 0;
  }
  CheckUnwrapped(o, wire);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static World w;
  const int mode = data[0] % 8;
  std::vector<uint8_t> in(data + 1, data + size);
  if (mode >= 4) return Amnezia(mode, std::move(in), w);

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
