#include "transport/mieru/mieru.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cmath>
#include <cstring>

#include "common/bytes/endian.h"
#include "common/net/io.h"
#include "common/runtime/runtime.h"
#include "transport/socks5/socks5.h"

namespace orvane::transport::mieru {
namespace {

Key Sha256(std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
  Key out{};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  EVP_DigestUpdate(c, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(c, b.data(), b.size());
  EVP_DigestFinal_ex(c, out.data(), nullptr);
  EVP_MD_CTX_free(c);
  return out;
}

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

uint8_t RandomPadding() {
  uint8_t b = 0;
  RAND_bytes(&b, 1);
  return uint8_t(b % (kMaxPadding + 1));
}


}  // namespace

const Error& ErrShortSegment() {
  static const Error e = Error::New("mieru: segment is cut short");
  return e;
}

Key HashedPassword(std::string_view username, std::string_view password) {
  std::string in(password);
  in.push_back('\0');
  in.append(username);
  return Sha256(AsBytes(in));
}

Key DeriveKey(const Key& hashed_password, int64_t unix_seconds) {
  int64_t slot = int64_t(std::llround(double(unix_seconds) / double(kTimeSlotSeconds))) *
                 kTimeSlotSeconds;
  uint8_t t[8];
  for (int i = 0; i < 8; ++i) t[i] = uint8_t(uint64_t(slot) >> (56 - 8 * i));
  Key salt = Sha256(t);
  Key key{};
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(hashed_password.data()),
                    int(hashed_password.size()), salt.data(), int(salt.size()), 64, EVP_sha256(),
                    int(key.size()), key.data());
  return key;
}

std::array<int64_t, kTimeSlotsTried> CandidateTimes(int64_t unix_seconds) {
  return {unix_seconds, unix_seconds - kTimeSlotSeconds, unix_seconds + kTimeSlotSeconds};
}

void SetUserHint(Nonce& nonce, std::string_view username) {
  Key h = Sha256(AsBytes(username), std::span<const uint8_t>(nonce.data(), 16));
  std::memcpy(nonce.data() + 20, h.data(), 4);
}

bool MatchesUserHint(const Nonce& nonce, std::string_view username) {
  Key h = Sha256(AsBytes(username), std::span<const uint8_t>(nonce.data(), 16));
  return std::memcmp(nonce.data() + 20, h.data(), 4) == 0;
}

bool IsSessionType(uint8_t type) { return type >= kOpenSessionRequest && type <= kCloseSessionResponse; }

void EncodeMetadata(const Metadata& m, std::span<uint8_t, kMetadataSize> out) {
  std::memset(out.data(), 0, out.size());
  uint8_t* p = out.data();
  p[0] = m.type;
  bytes::StoreBE32(p + 2, m.timestamp);
  bytes::StoreBE32(p + 6, m.session_id);
  bytes::StoreBE32(p + 10, m.seq);
  if (IsSessionType(m.type)) {
    p[14] = m.status;
    bytes::StoreBE16(p + 15, m.payload_len);
    p[17] = m.suffix_len;
  } else {
    bytes::StoreBE32(p + 14, m.unack_seq);
    bytes::StoreBE16(p + 18, m.window);
    p[20] = m.fragment;
    p[21] = m.prefix_len;
    bytes::StoreBE16(p + 22, m.payload_len);
    p[24] = m.suffix_len;
  }
}

Result<Metadata> DecodeMetadata(std::span<const uint8_t, kMetadataSize> in) {
  const uint8_t* p = in.data();
  Metadata m;
  m.type = p[0];
  if (m.type == kLowEntropyClientToServer || m.type == kLowEntropyServerToClient)
    return Fail("mieru: low-entropy segments are not built");
  if (m.type < kOpenSessionRequest || m.type > kAckServerToClient)
    return Fail(Errorf("mieru: unknown segment type %d", int(m.type)));
  m.timestamp = bytes::LoadBE32(p + 2);
  m.session_id = bytes::LoadBE32(p + 6);
  m.seq = bytes::LoadBE32(p + 10);
  if (IsSessionType(m.type)) {
    m.status = p[14];
    m.payload_len = bytes::LoadBE16(p + 15);
    m.suffix_len = p[17];
    if (m.payload_len > kMaxSessionPayload)
      return Fail(Errorf("mieru: session segment payload of %d bytes is too long",
                         int(m.payload_len)));
  } else {
    m.unack_seq = bytes::LoadBE32(p + 14);
    m.window = bytes::LoadBE16(p + 18);
    m.fragment = p[20];
    m.prefix_len = p[21];
    m.payload_len = bytes::LoadBE16(p + 22);
    m.suffix_len = p[24];
    if (m.payload_len > kMaxFragment)
      return Fail(Errorf("mieru: data segment payload of %d bytes is too long",
                         int(m.payload_len)));
  }
  return m;
}

Result<Cipher> Cipher::New(const Key& key, const Nonce& nonce) {
  auto a = crypto::aead::NewXChaCha20Poly1305(key);
  if (!a) return Fail(a.error());
  Cipher c;
  c.aead_ = std::shared_ptr<crypto::aead::Aead>(std::move(*a));
  c.nonce_ = nonce;
  return c;
}

void Cipher::Increment() {
  for (size_t i = nonce_.size(); i-- > 0;)
    if (++nonce_[i] != 0) break;
}

Status Cipher::Seal(std::span<uint8_t> b) {
  auto r = aead_->Seal(nonce_.data(), b.first(b.size() - kTagSize), b.data());
  if (!r) return Fail(r.error());
  Increment();
  return Ok();
}

Result<size_t> Cipher::Open(std::span<uint8_t> b) {
  auto r = aead_->Open(nonce_.data(), b, b.data());
  if (!r) return Fail(r.error());
  Increment();
  return *r;
}

Status AppendSegment(Cipher& c, Metadata m, std::span<const uint8_t> payload,
                     std::vector<uint8_t>& out, std::optional<uint8_t> prefix,
                     std::optional<uint8_t> suffix) {
  const bool session = IsSessionType(m.type);
  if (payload.size() > (session ? kMaxSessionPayload : kMaxFragment))
    return Fail("mieru: payload too long for one segment");
  m.payload_len = uint16_t(payload.size());
  m.prefix_len = session ? 0 : prefix.value_or(RandomPadding());
  m.suffix_len = suffix.value_or(RandomPadding());
  size_t at = out.size();
  out.resize(at + kSealedMetadataSize + BodySize(m));
  uint8_t* p = out.data() + at;
  EncodeMetadata(m, std::span<uint8_t, kMetadataSize>(p, kMetadataSize));
  if (auto s = c.Seal({p, kSealedMetadataSize}); !s) return s;
  p += kSealedMetadataSize;
  RAND_bytes(p, m.prefix_len);
  p += m.prefix_len;
  if (!payload.empty()) {
    std::memcpy(p, payload.data(), payload.size());
    if (auto s = c.Seal({p, payload.size() + kTagSize}); !s) return s;
    p += payload.size() + kTagSize;
  }
  RAND_bytes(p, m.suffix_len);
  return Ok();
}

size_t BodySize(const Metadata& m) {
  return size_t(m.prefix_len) + (m.payload_len ? m.payload_len + kTagSize : 0) + m.suffix_len;
}

Result<Metadata> OpenMetadata(Cipher& c, std::span<const uint8_t, kSealedMetadataSize> sealed) {
  std::array<uint8_t, kSealedMetadataSize> b;
  std::memcpy(b.data(), sealed.data(), b.size());
  auto n = c.Open(b);
  if (!n) return Fail(Error::Wrap("mieru: metadata does not authenticate", n.error()));
  return DecodeMetadata(std::span<const uint8_t, kMetadataSize>(b.data(), kMetadataSize));
}

Result<std::span<uint8_t>> OpenBody(Cipher& c, const Metadata& m, std::span<uint8_t> body) {
  if (body.size() != BodySize(m)) return Fail("mieru: segment body of the wrong size");
  if (m.payload_len == 0) return std::span<uint8_t>{};
  auto part = body.subspan(m.prefix_len, m.payload_len + kTagSize);
  auto n = c.Open(part);
  if (!n) return Fail(Error::Wrap("mieru: payload does not authenticate", n.error()));
  return part.first(*n);
}

Result<DecodedSegment> DecodeSegment(Cipher& c, std::span<const uint8_t> in) {
  if (in.size() < kSealedMetadataSize) return Fail(ErrShortSegment());
  Cipher trial = c;  // a cut segment leaves the running nonce where it was
  auto m = OpenMetadata(trial, in.first<kSealedMetadataSize>());
  if (!m) return Fail(m.error());
  size_t body = BodySize(*m);
  if (in.size() - kSealedMetadataSize < body) return Fail(ErrShortSegment());
  std::vector<uint8_t> b(in.begin() + kSealedMetadataSize,
                         in.begin() + long(kSealedMetadataSize + body));
  auto p = OpenBody(trial, *m, b);
  if (!p) return Fail(p.error());
  c = std::move(trial);
  return DecodedSegment{*m, {p->begin(), p->end()}, kSealedMetadataSize + body};
}

std::vector<uint8_t> EncodeRequest(uint8_t command, const netip::SocksAddr& target) {
  std::vector<uint8_t> out{kSocksVersion, command, 0};
  out.insert(out.end(), target.Bytes().begin(), target.Bytes().end());
  return out;
}

Result<Request> DecodeRequest(std::span<const uint8_t> b) {
  if (b.size() < 3 || b[0] != kSocksVersion) return Fail("mieru: malformed proxy request");
  auto n = netip::SocksAddrLen(b.subspan(3));
  if (!n || 3 + *n != b.size()) return Fail("mieru: malformed proxy request address");
  return Request{b[1], netip::SocksAddr({b.begin() + 3, b.end()})};
}

std::vector<uint8_t> EncodeReply(uint8_t code, const netip::SocksAddr& bound) {
  std::vector<uint8_t> out{kSocksVersion, code, 0};
  if (bound.Empty()) {
    out.resize(out.size() + 7);  // IPv4 0.0.0.0:0
    out[3] = 1;
  } else {
    out.insert(out.end(), bound.Bytes().begin(), bound.Bytes().end());
  }
  return out;
}

Result<netip::SocksAddr> DecodeReply(std::span<const uint8_t> b) {
  if (b.size() < 3 || b[0] != kSocksVersion) return Fail("mieru: malformed proxy reply");
  if (b[1] != 0) return Fail(socks5::SocksError(b[1]));
  auto n = netip::SocksAddrLen(b.subspan(3));
  if (!n || 3 + *n != b.size()) return Fail("mieru: malformed proxy reply address");
  return netip::SocksAddr({b.begin() + 3, b.end()});
}

// --- session stream ---

SessionConn::SessionConn(net::ConnPtr under, bool is_client, uint32_t session_id, Cipher send,
                         std::optional<Cipher> recv, std::vector<uint8_t> first_nonce_to_send)
    : under_(std::move(under)),
      is_client_(is_client),
      session_id_(session_id),
      send_(std::move(send)),
      recv_(std::move(recv)),
      pending_nonce_(std::move(first_nonce_to_send)) {}

Task<Status> SessionConn::SendSegment(uint8_t type, std::span<const uint8_t> payload,
                                      uint8_t status) {
  std::vector<uint8_t> out = std::move(pending_nonce_);
  pending_nonce_.clear();
  Metadata m;
  m.type = type;
  m.timestamp = minutes_;
  m.session_id = session_id_;
  m.status = status;
  if (!IsSessionType(type)) {
    m.seq = send_seq_++;
    m.window = kWindow;
  }
  if (auto s = AppendSegment(send_, m, payload, out); !s) co_return s;
  auto w = co_await under_->Write(out);
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

Task<Result<DecodedSegment>> SessionConn::ReadSegment() {
  if (!recv_) {
    Nonce n;
    if (auto s = co_await net::ReadFull(*under_, n); !s) co_return Fail(s.error());
    if (!recv_key_) co_return Fail("mieru: no key for the peer's nonce");
    auto c = Cipher::New(*recv_key_, n);
    if (!c) co_return Fail(c.error());
    recv_ = std::move(*c);
  }
  std::array<uint8_t, kSealedMetadataSize> head;
  if (auto s = co_await net::ReadFull(*under_, head); !s) co_return Fail(s.error());
  auto m = OpenMetadata(*recv_, head);
  if (!m) co_return Fail(m.error());
  std::vector<uint8_t> body(BodySize(*m));
  if (auto s = co_await net::ReadFull(*under_, body); !s) co_return Fail(s.error());
  auto p = OpenBody(*recv_, *m, body);
  if (!p) co_return Fail(p.error());
  if (m->session_id != session_id_) co_return Fail("mieru: segment of another session");
  co_return DecodedSegment{*m, {p->begin(), p->end()}, kSealedMetadataSize + body.size()};
}

Task<Result<size_t>> SessionConn::Read(std::span<uint8_t> b) {
  const uint8_t data_type = is_client_ ? kDataServerToClient : kDataClientToServer;
  while (leftover_off_ >= leftover_.size()) {
    if (eof_) co_return Fail(net::ErrEOF());
    auto seg = co_await ReadSegment();
    if (!seg) co_return Fail(seg.error());
    const uint8_t t = seg->meta.type;
    if (t == data_type) {
      leftover_ = std::move(seg->payload);
      leftover_off_ = 0;
    } else if (t == kCloseSessionRequest) {
      eof_ = true;
      const std::span<const uint8_t> none;
      if (!closed_) co_await SendSegment(kCloseSessionResponse, none);
    } else if (t == kCloseSessionResponse) {
      eof_ = true;
    } else if (t == kAckClientToServer || t == kAckServerToClient) {
      // The stream below is reliable: acknowledgements carry nothing for us.
    } else {
      co_return Fail(Errorf("mieru: unexpected segment type %d in an open session", int(t)));
    }
  }
  size_t n = std::min(b.size(), leftover_.size() - leftover_off_);
  std::memcpy(b.data(), leftover_.data() + leftover_off_, n);
  leftover_off_ += n;
  co_return n;
}

Task<Result<size_t>> SessionConn::Write(std::span<const uint8_t> b) {
  const uint8_t t = is_client_ ? kDataClientToServer : kDataServerToClient;
  size_t done = 0;
  while (done < b.size()) {
    size_t n = std::min(kMaxFragment, b.size() - done);
    if (auto s = co_await SendSegment(t, b.subspan(done, n)); !s) co_return Fail(s.error());
    done += n;
  }
  co_return done;
}

Status SessionConn::Close() {
  if (closed_) return Ok();
  closed_ = true;
  // Best effort: a peer that reads on sees a clean end before the stream closes.
  std::vector<uint8_t> out = std::move(pending_nonce_);
  pending_nonce_.clear();
  Metadata m;
  m.type = kCloseSessionRequest;
  m.timestamp = minutes_;
  m.session_id = session_id_;
  if (AppendSegment(send_, m, {}, out)) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(std::move(out));
    auto under = under_;
    runtime::Spawn(
        under->GetExecutor(),
        [under, bytes]() -> Task<void> {
          (void)co_await under->Write(*bytes);
          (void)under->Close();
        },
        "mieru close");
    return Ok();
  }
  return under_->Close();
}

// --- handshakes ---

Task<Result<std::shared_ptr<SessionConn>>> ClientHandshake(
    net::ConnPtr under, std::string_view username, std::string_view password, uint8_t command,
    const netip::SocksAddr& target, int64_t unix_seconds) {
  Key key = DeriveKey(HashedPassword(username, password), unix_seconds);
  Nonce nonce;
  RAND_bytes(nonce.data(), int(nonce.size()));
  SetUserHint(nonce, username);
  auto send = Cipher::New(key, nonce);
  if (!send) co_return Fail(send.error());
  uint32_t sid = 0;
  while (sid == 0) RAND_bytes(reinterpret_cast<uint8_t*>(&sid), sizeof sid);
  auto conn = std::make_shared<SessionConn>(under, true, sid, std::move(*send), std::nullopt,
                                            std::vector<uint8_t>(nonce.begin(), nonce.end()));
  conn->SetRecvKey(key);
  conn->SetTimestamp(unix_seconds);
  if (auto s = co_await conn->SendSegment(kOpenSessionRequest, EncodeRequest(command, target));
      !s)
    co_return Fail(s.error());
  auto seg = co_await conn->ReadSegment();
  if (!seg) co_return Fail(seg.error());
  if (seg->meta.type != kOpenSessionResponse)
    co_return Fail(Errorf("mieru: expected an open-session response, got type %d",
                          int(seg->meta.type)));
  auto bound = DecodeReply(seg->payload);
  if (!bound) co_return Fail(bound.error());
  if (seg->meta.status != kStatusOK)
    co_return Fail(Errorf("mieru: server refused the session with status %d",
                          int(seg->meta.status)));
  co_return conn;
}

ServerOptions MakeServerOptions(const std::map<std::string, std::string>& users,
                                bool user_hint_is_mandatory) {
  ServerOptions o;
  o.user_hint_is_mandatory = user_hint_is_mandatory;
  for (const auto& [name, password] : users) o.users.push_back({name, HashedPassword(name, password)});
  return o;
}

Task<Result<ServerRequest>> ServerHandshake(net::ConnPtr under, const ServerOptions& opts,
                                            int64_t unix_seconds) {
  Nonce nonce;
  if (auto s = co_await net::ReadFull(*under, nonce); !s) co_return Fail(s.error());
  std::array<uint8_t, kSealedMetadataSize> head;
  if (auto s = co_await net::ReadFull(*under, head); !s) co_return Fail(s.error());
  // Users whose hint matches come first; without a mandatory hint every other user is tried.
  std::vector<const ServerUser*> order;
  for (const auto& u : opts.users)
    if (MatchesUserHint(nonce, u.name)) order.push_back(&u);
  if (!opts.user_hint_is_mandatory)
    for (const auto& u : opts.users)
      if (!MatchesUserHint(nonce, u.name)) order.push_back(&u);
  const ServerUser* user = nullptr;
  std::optional<Cipher> recv;
  Key key{};
  Result<Metadata> meta = Fail("mieru: no user matches the request");
  for (const ServerUser* u : order) {
    for (int64_t t : CandidateTimes(unix_seconds)) {
      Key k = DeriveKey(u->hashed_password, t);
      auto c = Cipher::New(k, nonce);
      if (!c) co_return Fail(c.error());
      auto m = OpenMetadata(*c, head);
      if (!m) continue;
      meta = std::move(m);
      user = u;
      recv = std::move(*c);
      key = k;
      break;
    }
    if (user) break;
  }
  if (!user) co_return Fail("mieru: no user matches the request");
  if (!meta) co_return Fail(meta.error());
  if (meta->type != kOpenSessionRequest)
    co_return Fail(Errorf("mieru: expected an open-session request, got type %d",
                          int(meta->type)));
  std::vector<uint8_t> body(BodySize(*meta));
  if (auto s = co_await net::ReadFull(*under, body); !s) co_return Fail(s.error());
  auto p = OpenBody(*recv, *meta, body);
  if (!p) co_return Fail(p.error());
  auto req = DecodeRequest(*p);
  if (!req) co_return Fail(req.error());
  Nonce mine;
  RAND_bytes(mine.data(), int(mine.size()));
  auto send = Cipher::New(key, mine);
  if (!send) co_return Fail(send.error());
  auto conn = std::make_shared<SessionConn>(under, false, meta->session_id, std::move(*send),
                                            std::move(recv),
                                            std::vector<uint8_t>(mine.begin(), mine.end()));
  conn->SetTimestamp(unix_seconds);
  co_return ServerRequest{std::move(conn), user->name, std::move(*req)};
}

Task<Status> Reply(SessionConn& c, uint8_t code, const netip::SocksAddr& bound) {
  auto reply = EncodeReply(code, bound);
  const auto status = code == 0 ? kStatusOK : code;
  co_return co_await c.SendSegment(kOpenSessionResponse, reply, status);
}

}  // namespace orvane::transport::mieru
