#include "transport/restls/restls.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/crypto/blake3/blake3.h"
#include "common/net/wrap/relay.h"
#include "common/strings/strings.h"
#include "component/tls/client/hello.h"
#include "component/tls/client/wire.h"

namespace orvane::transport::restls {

namespace blake3 = crypto::blake3;

namespace {

constexpr std::string_view kSecretContext = "restls-traffic-key";
constexpr std::string_view kClientToServer = "client-to-server";
constexpr std::string_view kServerToClient = "server-to-client";

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

uint64_t SystemRandom() {
  uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

std::optional<uint32_t> Number(std::string_view s) {
  s = strings::Trim(s, " \t");
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The MAC of one record position: server random, direction, counter, then the parts.
std::array<uint8_t, 32> RecordMac(const RecordKeys& k, Direction d, uint64_t counter,
                                  std::initializer_list<std::span<const uint8_t>> parts) {
  uint8_t ctr[8];
  for (int i = 0; i < 8; ++i) ctr[i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  blake3::Hasher h(k.secret.data());
  h.Update(k.server_random);
  h.Update(AsBytes(d == Direction::kClientToServer ? kClientToServer : kServerToClient));
  h.Update(ctr);
  for (auto p : parts) h.Update(p);
  std::array<uint8_t, 32> out{};
  h.Finalize(out);
  return out;
}

}  // namespace

const Error& ErrAuthFailed() {
  static const Error e = Error::New("restls: record authentication failed");
  return e;
}

const Error& ErrNotRecord() {
  static const Error e = Error::New("restls: not a TLS record");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

Secret DeriveSecret(std::string_view password) {
  Secret s{};
  blake3::DeriveKey(AsBytes(kSecretContext), AsBytes(password), s);
  return s;
}

std::array<uint8_t, 32> Mac(const Secret& secret, std::initializer_list<std::span<const uint8_t>> parts) {
  blake3::Hasher h(secret.data());
  for (auto p : parts) h.Update(p);
  std::array<uint8_t, 32> out{};
  h.Finalize(out);
  return out;
}

std::array<uint8_t, 16> HelloAuth(const Secret& secret, const std::vector<KeyShare>& shares,
                                  const std::vector<Bytes>& psk_identities) {
  blake3::Hasher h(secret.data());
  for (const auto& s : shares) {
    const uint8_t g[2] = {static_cast<uint8_t>(s.group >> 8), static_cast<uint8_t>(s.group)};
    h.Update(g);
    h.Update(s.key_exchange);
  }
  for (const auto& id : psk_identities) h.Update(id);
  std::array<uint8_t, 32> full{};
  h.Finalize(full);
  std::array<uint8_t, 16> out{};
  std::copy_n(full.begin(), 16, out.begin());
  return out;
}

Result<std::array<uint8_t, 16>> HelloAuthOf(const Secret& secret, const Bytes* key_share_body,
                                            const Bytes* psk_body) {
  std::vector<KeyShare> shares;
  if (key_share_body) {
    auto entries = component::tls::client::ParseKeySharesBody(*key_share_body);
    if (!entries) return Fail(entries.error());
    for (auto& e : *entries) shares.push_back({e.group, std::move(e.share)});
  }
  std::vector<Bytes> ids;
  if (psk_body) {
    // identities<7..2^16-1> of identity<1..2^16-1> and a 4-byte age, then the binders.
    component::tls::client::Reader r(*psk_body), list;
    if (!r.Prefixed(2, &list)) return Fail(Error::New("restls: malformed pre_shared_key"));
    while (!list.Done()) {
      Bytes id;
      uint32_t age = 0;
      if (!list.PrefixedBytes(2, &id) || !list.U32(&age)) return Fail(Error::New("restls: malformed pre_shared_key"));
      ids.push_back(std::move(id));
    }
  }
  return HelloAuth(secret, shares, ids);
}

std::array<uint8_t, 16> ServerMark(const Secret& secret, std::span<const uint8_t> server_random) {
  auto full = Mac(secret, {server_random});
  std::array<uint8_t, 16> out{};
  std::copy_n(full.begin(), 16, out.begin());
  return out;
}

// ---- TLS 1.2 ----

std::optional<Slot> Tls12Slot(uint16_t group, bool with_ticket) {
  switch (group) {
    case kGroupX25519: return with_ticket ? Slot{0, 8} : Slot{0, 11};
    case kGroupP256: return with_ticket ? Slot{8, 8} : Slot{11, 11};
    case kGroupP384: return with_ticket ? Slot{16, 8} : Slot{22, 10};
  }
  return std::nullopt;
}

Result<Bytes> Tls12SessionId(const Secret& secret, const std::vector<Tls12Point>& points,
                             std::span<const uint8_t> ticket) {
  const bool with_ticket = !ticket.empty();
  Bytes id(32);
  bool seen[3] = {false, false, false};
  for (const auto& p : points) {
    auto slot = Tls12Slot(p.group, with_ticket);
    if (!slot) return Fail(Errorf("restls: no session id slot for curve %d", p.group));
    const auto mac = Mac(secret, {p.point});
    std::copy_n(mac.begin(), slot->len, id.begin() + static_cast<std::ptrdiff_t>(slot->offset));
    seen[p.group == kGroupX25519 ? 0 : p.group == kGroupP256 ? 1 : 2] = true;
  }
  if (!seen[0] || !seen[1] || !seen[2]) return Fail(Error::New("restls: a TLS 1.2 hello commits to X25519, P-256 and P-384"));
  if (with_ticket) {
    const auto mac = Mac(secret, {ticket});
    std::copy_n(mac.begin(), 8, id.begin() + 24);
  }
  return id;
}

bool Tls12CheckPoint(const Secret& secret, std::span<const uint8_t> session_id, uint16_t group,
                     std::span<const uint8_t> point, bool with_ticket) {
  auto slot = Tls12Slot(group, with_ticket);
  if (!slot || session_id.size() != 32) return false;
  const auto mac = Mac(secret, {point});
  return CRYPTO_memcmp(mac.data(), session_id.data() + slot->offset, slot->len) == 0;
}

bool Tls12ExplicitNonce(uint16_t suite) {
  return suite == 0xc02f || suite == 0xc02b || suite == 0xc030 || suite == 0xc02c;
}

bool Tls12Suite(uint16_t suite) { return Tls12ExplicitNonce(suite) || suite == 0xcca8 || suite == 0xcca9; }

size_t Tls12MarkOffset(uint16_t suite, std::span<const uint8_t> payload) {
  if (!Tls12ExplicitNonce(suite) || payload.size() < kExplicitNonceLen) return 0;
  for (size_t i = 0; i < kExplicitNonceLen; ++i)
    if (payload[i] != 0) return 0;
  return kExplicitNonceLen;
}

// ---- script ----

Result<Script> ParseScript(std::string_view text, const RandomFn& random) {
  if (strings::Trim(text, " \t").empty()) text = kDefaultScript;
  const RandomFn& rnd = random ? random : RandomFn(SystemRandom);
  Script out;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    auto bad = [&] {
      return Fail(
          Errorf("restls: invalid script line: %s", std::string(strings::Trim(item, " \t"))));
    };
    std::string_view rest = strings::Trim(item, " \t");
    ScriptLine line;
    if (const size_t lt = rest.find('<'); lt != std::string_view::npos) {
      auto n = Number(rest.substr(lt + 1));
      if (!n || *n > 255) return bad();
      line.responses = static_cast<uint8_t>(*n);
      rest = rest.substr(0, lt);
    }
    const size_t op = rest.find_first_of("~?");
    auto base = Number(rest.substr(0, op));
    if (!base) return bad();
    line.base = *base;
    if (op != std::string_view::npos) {
      auto spread = Number(rest.substr(op + 1));
      if (!spread) return bad();
      if (rest[op] == '?') {
        // Chosen once: every connection of this configuration uses the same length.
        line.base += static_cast<uint32_t>(rnd() % (uint64_t(*spread) + 1));
      } else {
        line.spread = *spread;
      }
    }
    if (uint64_t(line.base) + line.spread > kMaxBody) return bad();
    out.push_back(line);
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return out;
}

Shaping DrawShaping(const Script& s, const RandomFn& random) {
  const RandomFn& rnd = random ? random : RandomFn(SystemRandom);
  Shaping out;
  for (const auto& l : s) {
    uint32_t len = l.base;
    if (l.spread) len += static_cast<uint32_t>(rnd() % (uint64_t(l.spread) + 1));
    out.lengths.push_back(len);
    out.responses.push_back(l.responses);
  }
  return out;
}

// ---- records ----

void AppendRecord(Bytes& out, const RecordKeys& k, Direction d, uint64_t counter, std::span<const uint8_t> prefix,
                  uint16_t command, std::span<const uint8_t> data, std::span<const uint8_t> padding,
                  std::optional<uint64_t> explicit_nonce) {
  const size_t body = data.size() + padding.size();
  const size_t nonce_len = explicit_nonce ? kExplicitNonceLen : 0;
  const size_t at = out.size();
  out.resize(at + kHeaderLen + nonce_len + kAuthHeaderLen + body);
  uint8_t* rec = out.data() + at;
  uint8_t* auth_at = rec + kHeaderLen + nonce_len;
  if (!data.empty()) std::memcpy(auth_at + kAuthHeaderLen, data.data(), data.size());
  if (!padding.empty()) std::memcpy(auth_at + kAuthHeaderLen + data.size(), padding.data(), padding.size());
  const size_t len = nonce_len + kAuthHeaderLen + body;
  rec[0] = kApplicationData;
  rec[1] = 3;
  rec[2] = 3;
  rec[3] = static_cast<uint8_t>(len >> 8);
  rec[4] = static_cast<uint8_t>(len);
  for (size_t i = 0; i < nonce_len; ++i) rec[kHeaderLen + i] = static_cast<uint8_t>(*explicit_nonce >> (56 - 8 * i));
  std::span<const uint8_t> rest(auth_at + kAuthHeaderLen, body);
  const auto mask = RecordMac(k, d, counter, {rest.first(std::min<size_t>(32, body))});
  uint8_t* masked = auth_at + 8;
  masked[0] = static_cast<uint8_t>(data.size() >> 8) ^ mask[0];
  masked[1] = static_cast<uint8_t>(data.size()) ^ mask[1];
  masked[2] = static_cast<uint8_t>(command >> 8) ^ mask[2];
  masked[3] = static_cast<uint8_t>(command) ^ mask[3];
  const auto auth = RecordMac(k, d, counter, {prefix, std::span<const uint8_t>(masked, 4), rest});
  std::memcpy(auth_at, auth.data(), 8);
}

Bytes SealRecord(const RecordKeys& k, Direction d, uint64_t counter, std::span<const uint8_t> prefix,
                 uint16_t command, std::span<const uint8_t> data, std::span<const uint8_t> padding,
                 std::optional<uint64_t> explicit_nonce) {
  Bytes out;
  AppendRecord(out, k, d, counter, prefix, command, data, padding, explicit_nonce);
  return out;
}

Result<OpenedRecord> OpenRecord(const RecordKeys& k, Direction d, uint64_t counter,
                                std::span<const uint8_t> prefix, std::span<const uint8_t> payload) {
  if (payload.size() < kAuthHeaderLen) return Fail(ErrAuthFailed());
  const auto masked = payload.subspan(8, 4);
  const auto rest = payload.subspan(kAuthHeaderLen);
  const auto auth = RecordMac(k, d, counter, {prefix, masked, rest});
  if (CRYPTO_memcmp(auth.data(), payload.data(), 8) != 0) return Fail(ErrAuthFailed());
  const auto mask = RecordMac(k, d, counter, {rest.first(std::min<size_t>(32, rest.size()))});
  const size_t len = size_t(masked[0] ^ mask[0]) << 8 | size_t(masked[1] ^ mask[1]);
  const uint16_t command = static_cast<uint16_t>((masked[2] ^ mask[2]) << 8 | (masked[3] ^ mask[3]));
  if (len > rest.size()) return Fail(ErrAuthFailed());
  return OpenedRecord{command, rest.first(len)};
}

Task<Status> RecordReader::Fill(size_t n) {
  while (in_.size() - off_ < n) {
    if (off_ > 0) {
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(off_));
      off_ = 0;
    }
    const size_t have = in_.size();
    in_.resize(std::max(have + 8192, n));
    auto r = co_await c_->Read(std::span<uint8_t>(in_.data() + have, in_.size() - have));
    if (!r) {
      in_.resize(have);
      if (Is(r.error(), net::ErrEOF()) && have != 0) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(r.error());
    }
    in_.resize(have + *r);
  }
  co_return Ok();
}

Task<Result<RecordReader::Record>> RecordReader::Next() {
  if (auto s = co_await Fill(kHeaderLen); !s) co_return Fail(s.error());
  const uint8_t* h = in_.data() + off_;
  const size_t len = size_t(h[3]) << 8 | h[4];
  if (h[0] < kChangeCipherSpec || h[0] > kApplicationData || h[1] != 3 || len > kMaxReadPayload) {
    co_return Fail(ErrNotRecord());
  }
  if (auto s = co_await Fill(kHeaderLen + len); !s) co_return Fail(s.error());
  Record r;
  r.type = in_[off_];
  r.raw.assign(in_.begin() + static_cast<std::ptrdiff_t>(off_),
               in_.begin() + static_cast<std::ptrdiff_t>(off_ + kHeaderLen + len));
  off_ += kHeaderLen + len;
  co_return r;
}

Bytes RecordReader::TakeBuffered() {
  Bytes out(in_.begin() + static_cast<std::ptrdiff_t>(off_), in_.end());
  in_.clear();
  off_ = 0;
  return out;
}

// ---- data connection ----

std::shared_ptr<DataConn> DataConn::New(net::ConnPtr raw, Bytes buffered, DataConnParams p) {
  return std::shared_ptr<DataConn>(new DataConn(std::move(raw), std::move(buffered), std::move(p)));
}

DataConn::DataConn(net::ConnPtr raw, Bytes buffered, DataConnParams p)
    : ForwardingConn(raw), p_(std::move(p)), reader_(raw, std::move(buffered)) {
  if (!p_.random) p_.random = SystemRandom;
}

void DataConn::Pad(Bytes& out, size_t n) {
  const size_t at = out.size();
  out.resize(at + n);
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = p_.random();
    std::memcpy(out.data() + at + i, &v, std::min<size_t>(8, n - i));
  }
}

Task<Status> DataConn::WriteRecordsLocked(std::span<const uint8_t> data) {
  const Direction d = p_.out;
  Bytes out, padding;
  out.reserve(data.size() + (data.size() / kMaxBody + 1) * (kHeaderLen + kExplicitNonceLen + kAuthHeaderLen) +
              p_.min_body);
  do {
    size_t take = 0, pad = 0;
    uint16_t command = kCommandNoop;
    if (line_ < p_.shaping.lengths.size()) {
      // A shaped record: exactly the line's body length, the data cut or padded to it.
      const size_t target = std::min<size_t>(p_.shaping.lengths[line_], kMaxBody);
      take = std::min(data.size(), target);
      pad = target - take;
      if (p_.shaping.responses[line_]) command = CommandResponse(p_.shaping.responses[line_]);
      ++line_;
    } else {
      take = std::min(data.size(), kMaxBody);
      if (take < p_.min_body) pad = std::min(p_.min_body, kMaxBody) - take;
    }
    padding.clear();
    Pad(padding, pad);
    std::span<const uint8_t> prefix;
    if (write_counter_ == 0) prefix = p_.first_write_prefix;
    std::optional<uint64_t> nonce;
    if (p_.explicit_nonce) nonce = write_counter_ + 1;
    AppendRecord(out, p_.keys, d, write_counter_, prefix, command, data.first(take), padding, nonce);
    ++write_counter_;
    data = data.subspan(take);
  } while (!data.empty());
  auto w = co_await next_->Write(out);
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

Task<Status> DataConn::WriteRecords(std::span<const uint8_t> data) {
  auto guard = co_await write_mu_->Lock();
  if (!guard) co_return Fail(guard.error());
  co_return co_await WriteRecordsLocked(data);
}

Task<Result<size_t>> DataConn::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return 0;
  if (auto s = co_await WriteRecords(b); !s) co_return Fail(s.error());
  co_return b.size();
}

Task<Status> DataConn::CloseWrite() {
  co_await net::wrap::CloseWrite(next_);
  co_return Ok();
}

Task<Result<size_t>> DataConn::Read(std::span<uint8_t> b) {
  while (app_off_ == app_.size()) {
    if (read_err_) co_return Fail(read_err_);
    auto rec = co_await reader_.Next();
    if (!rec) {
      // A read deadline that passed ends this read only: what arrived of a record stays buffered.
      if (Is(rec.error(), net::ErrDeadlineExceeded())) co_return Fail(rec.error());
      read_err_ = rec.error();
      co_return Fail(read_err_);
    }
    if (rec->type != kApplicationData) {
      read_err_ = ErrAuthFailed();
      co_return Fail(read_err_);
    }
    const Direction in = p_.out == Direction::kClientToServer ? Direction::kServerToClient
                                                             : Direction::kClientToServer;
    std::span<const uint8_t> prefix;
    if (read_counter_ == 0) prefix = p_.first_read_prefix;
    auto payload = rec->payload();
    if (p_.explicit_nonce) {
      if (payload.size() < kExplicitNonceLen) {
        read_err_ = ErrAuthFailed();
        co_return Fail(read_err_);
      }
      payload = payload.subspan(kExplicitNonceLen);
    }
    auto opened = OpenRecord(p_.keys, in, read_counter_, prefix, payload);
    if (!opened) {
      read_err_ = opened.error();
      co_return Fail(read_err_);
    }
    ++read_counter_;
    // A Response(n) command is answered by the next n records this end sends, whatever they
    // carry: no record is made for it alone. Records of padding sent back from here could reach
    // a peer that has already closed after its last answer, whose kernel would then reset the
    // connection and lose that answer on its way.
    app_.assign(opened->data.begin(), opened->data.end());
    app_off_ = 0;
  }
  const size_t n = std::min(b.size(), app_.size() - app_off_);
  std::memcpy(b.data(), app_.data() + app_off_, n);
  app_off_ += n;
  co_return n;
}

}  // namespace orvane::transport::restls
