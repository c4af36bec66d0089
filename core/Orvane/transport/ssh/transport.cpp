#include "transport/ssh/transport.h"

#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace orvane::transport::ssh {

namespace {

constexpr std::string_view kStrictClient = "kex-strict-c-v00@openssh.com";
constexpr std::string_view kStrictServer = "kex-strict-s-v00@openssh.com";
const std::vector<std::string>& KexAlgorithms() {
  static const std::vector<std::string> v = {"curve25519-sha256", "curve25519-sha256@libssh.org"};
  return v;
}
// Lines a server may send before its identification, and their bytes together.
constexpr size_t kMaxPreambleBytes = 64 * 1024;
constexpr size_t kMaxLine = 255;

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The first of ours that the server also names.
Result<std::string> Pick(const char* what, const std::vector<std::string>& ours,
                         const std::vector<std::string>& theirs) {
  for (const auto& a : ours) {
    if (Contains(theirs, a)) return a;
  }
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
    return s;
  };
  return Fail(Errorf("ssh: no common algorithm for %s; we offered: [%s], peer offered: [%s]", what,
                     join(ours), join(theirs)));
}

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("ssh: connection closed during the handshake");
  return e;
}

}  // namespace

const std::vector<std::string>& DefaultHostKeyAlgorithms() {
  static const std::vector<std::string> v = {
      "ssh-ed25519",         "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
      "ecdsa-sha2-nistp521", "rsa-sha2-512",        "rsa-sha2-256"};
  return v;
}

Transport::Transport(net::ConnPtr conn, TransportConfig cfg)
    : conn_(std::move(conn)), cfg_(std::move(cfg)), rbuf_(64 * 1024) {
  reader_ = NewNullCipher();
  writer_ = NewNullCipher();
}

Task<Status> Transport::Fill(size_t n) {
  if (rend_ - rpos_ >= n) co_return Ok();
  if (rpos_ > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  if (rbuf_.size() < n) rbuf_.resize(std::max(n, rbuf_.size() * 2));
  while (rend_ < n) {
    auto r = co_await conn_->Read(std::span<uint8_t>(rbuf_).subspan(rend_));
    if (!r) co_return Fail(r.error());
    rend_ += *r;
  }
  co_return Ok();
}

Task<Result<std::string>> Transport::ReadLine() {
  std::string line;
  for (;;) {
    if (auto s = co_await Fill(1); !s) co_return Fail(s.error());
    const char c = static_cast<char>(rbuf_[rpos_++]);
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return line;
    }
    if (line.size() >= kMaxLine) co_return Fail("ssh: identification line too long");
    line += c;
  }
}

Task<Result<Bytes>> Transport::ReadRaw() {
  const size_t first = reader_->FirstSize();
  if (auto s = co_await Fill(first); !s) co_return Fail(s.error());
  auto rest = reader_->Rest(rseq_, std::span<uint8_t>(rbuf_.data() + rpos_, first));
  if (!rest) co_return Fail(rest.error());
  if (auto s = co_await Fill(first + *rest); !s) co_return Fail(s.error());
  auto payload = reader_->Open(rseq_, std::span<uint8_t>(rbuf_.data() + rpos_, first + *rest));
  if (!payload) co_return Fail(payload.error());
  ++rseq_;
  Bytes out(payload->begin(), payload->end());
  rpos_ += first + *rest;
  if (out.empty()) co_return Fail("ssh: empty packet");
  co_return out;
}

Task<Status> Transport::WriteLocked(std::span<const uint8_t> payload) {
  wbuf_.clear();
  writer_->Seal(wseq_++, payload, wbuf_);
  auto w = co_await conn_->Write(wbuf_);
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

Task<Status> Transport::WritePacket(std::span<const uint8_t> payload) {
  auto g = co_await write_mu_.Lock();
  if (!g) co_return Fail(g.error());
  co_return co_await WriteLocked(payload);
}

Bytes Transport::MakeKexInit() {
  Writer w(kMsgKexInit);
  uint8_t cookie[16];
  randombytes_buf(cookie, sizeof(cookie));
  w.Raw(cookie);
  auto kex = KexAlgorithms();
  if (!first_kex_done_) kex.emplace_back(kStrictClient);
  std::vector<std::string> hk;
  for (const auto& a : cfg_.host_key_algorithms.empty() ? DefaultHostKeyAlgorithms()
                                                         : cfg_.host_key_algorithms) {
    if (!KeyTypeOf(a).empty()) hk.push_back(a);
  }
  w.NameList(kex).NameList(hk);
  const auto& ciphers = cfg_.ciphers.empty() ? CipherAlgorithms() : cfg_.ciphers;
  const auto& macs = cfg_.macs.empty() ? MacAlgorithms() : cfg_.macs;
  w.NameList(ciphers).NameList(ciphers);
  w.NameList(macs).NameList(macs);
  w.NameList({"none"}).NameList({"none"});
  w.NameList({}).NameList({});
  w.Bool(false).U32(0);
  return w.Take();
}

Task<Status> Transport::Handshake() {
  {
    std::string line = cfg_.client_version + "\r\n";
    auto w = co_await conn_->Write(AsBytes(line));
    if (!w) co_return Fail(w.error());
  }
  size_t seen = 0;
  for (;;) {
    auto line = co_await ReadLine();
    if (!line) {
      if (Is(line.error(), net::ErrEOF())) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(line.error());
    }
    if (line->starts_with("SSH-")) {
      if (!line->starts_with("SSH-2.0-") && !line->starts_with("SSH-1.99-")) {
        co_return Fail(Errorf("ssh: incompatible server version %q", *line));
      }
      server_version_ = std::move(*line);
      break;
    }
    seen += line->size() + 2;
    if (seen > kMaxPreambleBytes) co_return Fail("ssh: no identification line from the server");
  }
  auto g = co_await write_mu_.Lock();
  if (!g) co_return Fail(g.error());
  for (;;) {
    auto p = co_await ReadRaw();
    if (!p) {
      if (Is(p.error(), net::ErrEOF())) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(p.error());
    }
    if ((*p)[0] == kMsgIgnore || (*p)[0] == kMsgDebug) continue;
    if ((*p)[0] != kMsgKexInit) {
      co_return Fail(Errorf("ssh: unexpected message %d before the key exchange", int((*p)[0])));
    }
    auto s = co_await Kex(std::move(*p));
    if (!s) {
      if (Is(s.error(), net::ErrEOF())) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(s.error());
    }
    co_return Ok();
  }
}

Task<Result<Bytes>> Transport::ReadPacket() {
  for (;;) {
    auto p = co_await ReadRaw();
    if (!p) co_return Fail(p.error());
    switch ((*p)[0]) {
      case kMsgIgnore:
      case kMsgDebug:
      case kMsgUnimplemented:
        continue;
      case kMsgDisconnect: {
        Reader r(*p);
        r.U8();
        const uint32_t code = r.U32();
        const std::string text(r.Text());
        co_return Fail(Errorf("ssh: disconnect, reason %d: %s", code, text));
      }
      case kMsgKexInit: {
        auto g = co_await write_mu_.Lock();
        if (!g) co_return Fail(g.error());
        if (auto s = co_await Kex(std::move(*p)); !s) co_return Fail(s.error());
        continue;
      }
      case kMsgNewKeys:
      case kMsgKexEcdhInit:
      case kMsgKexEcdhReply:
        co_return Fail(Errorf("ssh: unexpected message %d outside a key exchange", int((*p)[0])));
      default:
        co_return std::move(*p);
    }
  }
}

Task<Status> Transport::Kex(Bytes server_init) {
  const bool first = !first_kex_done_;
  const Bytes client_init = MakeKexInit();
  if (auto s = co_await WriteLocked(client_init); !s) co_return Fail(s.error());

  Reader ri(server_init);
  ri.U8();
  ri.Raw(16);
  std::vector<std::vector<std::string>> lists;
  for (int i = 0; i < 10; ++i) lists.push_back(ri.NameList());
  const bool follows = ri.Bool();
  ri.U32();
  if (!ri.Ok()) co_return Fail("ssh: malformed KEXINIT");
  Reader rc(client_init);
  rc.U8();
  rc.Raw(16);
  std::vector<std::vector<std::string>> ours;
  for (int i = 0; i < 10; ++i) ours.push_back(rc.NameList());

  if (first) strict_ = Contains(lists[0], kStrictServer);
  auto kex = Pick("key exchange", KexAlgorithms(), lists[0]);
  if (!kex) co_return Fail(kex.error());
  auto hk = Pick("host key", ours[1], lists[1]);
  if (!hk) co_return Fail(hk.error());
  auto c2s = Pick("client to server cipher", ours[2], lists[2]);
  auto s2c = Pick("server to client cipher", ours[3], lists[3]);
  if (!c2s) co_return Fail(c2s.error());
  if (!s2c) co_return Fail(s2c.error());
  auto m2s = Pick("client to server MAC", ours[4], lists[4]);
  auto m2c = Pick("server to client MAC", ours[5], lists[5]);
  auto spec_w = SpecOf(*c2s, m2s ? *m2s : "");
  auto spec_r = SpecOf(*s2c, m2c ? *m2c : "");
  if (!spec_w) co_return Fail(m2s ? spec_w.error() : m2s.error());
  if (!spec_r) co_return Fail(m2c ? spec_r.error() : m2c.error());
  if (auto cz = Pick("client to server compression", ours[6], lists[6]); !cz) co_return Fail(cz.error());
  if (auto cz = Pick("server to client compression", ours[7], lists[7]); !cz) co_return Fail(cz.error());
  algorithms_ = {*kex, *hk, *c2s, spec_w->aead ? "" : *m2s, *s2c, spec_r->aead ? "" : *m2c};

  // Reads the next key-exchange message; with strict key exchange nothing else may come between.
  auto next = [&](uint8_t want) -> Task<Result<Bytes>> {
    for (;;) {
      auto p = co_await ReadRaw();
      if (!p) co_return Fail(p.error());
      const uint8_t t = (*p)[0];
      if (t == want) co_return std::move(*p);
      if (t == kMsgDisconnect) {
        Reader r(*p);
        r.U8();
        const uint32_t code = r.U32();
        const std::string text(r.Text());
        co_return Fail(Errorf("ssh: disconnect, reason %d: %s", code, text));
      }
      if (!(first && strict_) && (t == kMsgIgnore || t == kMsgDebug)) continue;
      co_return Fail(Errorf("ssh: unexpected message %d during the key exchange", int(t)));
    }
  };

  if (follows && (lists[0].empty() || lists[0][0] != *kex || lists[1].empty() || lists[1][0] != *hk)) {
    auto skipped = co_await ReadRaw();  // the server's wrong guess
    if (!skipped) co_return Fail(skipped.error());
  }

  uint8_t sk[32], qc[32];
  randombytes_buf(sk, sizeof(sk));
  crypto_scalarmult_base(qc, sk);
  {
    Writer w(kMsgKexEcdhInit);
    w.String({qc, 32});
    if (auto s = co_await WriteLocked(w.Data()); !s) co_return Fail(s.error());
  }
  auto reply = co_await next(kMsgKexEcdhReply);
  if (!reply) co_return Fail(reply.error());
  Reader rr(*reply);
  rr.U8();
  const auto ks = rr.String();
  const auto qs = rr.String();
  const auto sig = rr.String();
  if (!rr.Ok() || qs.size() != 32) co_return Fail("ssh: malformed KEX_ECDH_REPLY");
  uint8_t shared[32];
  const int bad = crypto_scalarmult(shared, sk, qs.data());
  sodium_memzero(sk, sizeof(sk));
  if (bad != 0) co_return Fail("ssh: invalid server key share");

  Writer hw;
  hw.String(cfg_.client_version).String(server_version_).String(client_init).String(server_init);
  hw.String(ks).String({qc, 32}).String(qs).Mpint({shared, 32});
  uint8_t h[32];
  SHA256(hw.Data().data(), hw.Data().size(), h);

  auto key = ParsePublicKey(ks);
  if (!key) co_return Fail(key.error());
  if (!KeyFitsAlgorithm(key->type, *hk)) co_return Fail("ssh: host key does not match its algorithm");
  if (auto s = VerifySignature(*key, *hk, {h, 32}, sig); !s) co_return Fail(s.error());
  if (cfg_.check_host_key) {
    if (auto s = cfg_.check_host_key(*key); !s) co_return Fail(s.error());
  }
  if (first) session_id_.assign(h, h + 32);

  Writer kw;
  kw.Mpint({shared, 32});
  const Bytes kenc = kw.Take();
  sodium_memzero(shared, sizeof(shared));
  auto derive = [&](char letter, size_t n) {
    Bytes out;
    Bytes in = kenc;
    in.insert(in.end(), h, h + 32);
    in.push_back(static_cast<uint8_t>(letter));
    in.insert(in.end(), session_id_.begin(), session_id_.end());
    uint8_t d[32];
    SHA256(in.data(), in.size(), d);
    out.assign(d, d + 32);
    while (out.size() < n) {
      Bytes more = kenc;
      more.insert(more.end(), h, h + 32);
      more.insert(more.end(), out.begin(), out.end());
      SHA256(more.data(), more.size(), d);
      out.insert(out.end(), d, d + 32);
    }
    out.resize(n);
    return out;
  };
  const Bytes iv_w = derive('A', spec_w->iv), iv_r = derive('B', spec_r->iv);
  const Bytes key_w = derive('C', spec_w->key), key_r = derive('D', spec_r->key);
  const Bytes mac_w = derive('E', spec_w->mac_key), mac_r = derive('F', spec_r->mac_key);
  auto wc = NewPacketCipher(*c2s, spec_w->aead ? "" : *m2s, true, key_w, iv_w, mac_w);
  auto rc2 = NewPacketCipher(*s2c, spec_r->aead ? "" : *m2c, false, key_r, iv_r, mac_r);
  if (!wc) co_return Fail(wc.error());
  if (!rc2) co_return Fail(rc2.error());

  const uint8_t nk[1] = {kMsgNewKeys};
  if (auto s = co_await WriteLocked(nk); !s) co_return Fail(s.error());
  writer_ = std::move(*wc);
  if (strict_) wseq_ = 0;
  auto got = co_await next(kMsgNewKeys);
  if (!got) co_return Fail(got.error());
  reader_ = std::move(*rc2);
  if (strict_) rseq_ = 0;
  first_kex_done_ = true;
  ++key_exchanges_;
  co_return Ok();
}

}  // namespace orvane::transport::ssh
