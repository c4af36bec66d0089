#include "transport/ssr/ssrserver/client.h"

#include "transport/shadowsocks/shadowstream/conn.h"

namespace orvane::transport::ssr::ssrserver {

Result<ClientStack> NewClient(const Config& cfg, const ClientOptions& opt) {
  ClientStack s;
  auto c = shadowsocks::core::PickCipher(cfg.cipher, {}, cfg.password);
  if (!c) return Fail(c.error());
  s.cipher = *c;
  const KeyInfo k = DeriveKey(cfg.cipher, cfg.password);
  auto o = obfs::PickObfs(cfg.obfs, {opt.host, opt.port, k.key, k.iv_size, opt.obfs_param, opt.clock});
  if (!o) return Fail(o.error());
  s.obfs = o->obfs;
  protocol::Base pb{k.key, o->overhead, cfg.protocol_param, opt.clock};
  auto p = protocol::PickProtocol(cfg.protocol, pb);
  if (!p) return Fail(p.error());
  s.protocol = *p;
  s.overhead = pb.overhead;
  return s;
}

Result<net::ConnPtr> WrapStream(const ClientStack& s, net::ConnPtr raw) {
  net::ConnPtr c = s.cipher->StreamConn(s.obfs->StreamConn(std::move(raw)));
  std::vector<uint8_t> iv;
  if (auto ss = std::dynamic_pointer_cast<shadowsocks::shadowstream::Conn>(c)) {
    auto w = ss->ObtainWriteIV();
    if (!w) return Fail(w.error());
    iv.assign(w->begin(), w->end());
  }
  return s.protocol->StreamConn(c, iv);
}

net::PacketConnPtr WrapPacket(const ClientStack& s, net::PacketConnPtr raw) {
  return s.protocol->PacketConn(s.cipher->PacketConn(std::move(raw)));
}

}  // namespace orvane::transport::ssr::ssrserver
