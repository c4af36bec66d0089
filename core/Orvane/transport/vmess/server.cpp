/*
 * Performs the server's side of a VMess handshake: it reads a 16-byte auth id, finds the user it
 * belongs to, decrypts and parses the instruction, and returns the destination with a wrapped
 * connection. Server::New derives each user's keys in advance; Accept then tries MatchAead and,
 * failing that, MatchLegacy. The form that matched decides how the instruction is decrypted, how
 * the response keys are derived and how the response header is sealed. The seen_ map and the
 * legacy_ table are shared between connections and used under mu_.
 */
#include "transport/vmess/server.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>
#include <stdexcept>

#include "common/bytes/endian.h"
#include "common/net/io.h"
#include "common/utils/uuid.h"
#include "transport/vmess/vmess_internal.h"
#include "transport/socks5/socks5.h"

namespace orvane::transport::vmess {

namespace aead = crypto::aead;
namespace cipher = crypto::cipher;

namespace {

constexpr uint64_t kWindow = 120;  // seconds either side of the server's clock

std::span<const uint8_t> Text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Id Md5Of(std::span<const uint8_t> a) {
  Id out{};
  unsigned int n = 0;
  EVP_Digest(a.data(), a.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}

// Derives the response key and IV of an AEAD session from the request's; legacy sessions use Md5Of
// for the same step.
Id Sha256First16(std::span<const uint8_t> a) {
  uint8_t d[32];
  SHA256(a.data(), a.size(), d);
  Id out{};
  std::memcpy(out.data(), d, 16);
  return out;
}

// HMAC-MD5 keyed with the id over the time as eight big-endian bytes. It cannot be reversed to
// find the time, so MatchLegacy computes candidates and looks the auth id up.
Id LegacyAuth(const Id& id, uint64_t t) {
  uint8_t tb[8];
  for (int i = 0; i < 8; ++i) tb[i] = uint8_t(t >> (56 - 8 * i));
  Id out{};
  unsigned len = 0;
  HMAC(EVP_md5(), id.data(), int(id.size()), tb, 8, out.data(), &len);
  return out;
}

// Both limits are inclusive: with now at 1000, times 880 to 1120 pass. Adding on either side
// instead of subtracting keeps the unsigned values from wrapping below zero.
bool Within(uint64_t t, uint64_t now) { return t + kWindow >= now && t <= now + kWindow; }

using net::ReadFull;

// The instruction after its fixed part: port, type, address, padding and checksum. The whole
// instruction must be given.
struct Instruction {
  // Parsing fills in only the request key and IV; Accept adds the response pair and the aead flag,
  // as they depend on the form of the handshake.
  Session s;
  uint8_t command = 0;
  // Stays empty for the mux command, whose instruction carries no address.
  netip::SocksAddr destination;
};

Result<Instruction> ParseInstruction(std::span<const uint8_t> ins) {
  // version, iv, key, V, opt, P|sec, reserved, command
  if (ins.size() < 38 + 4 || ins[0] != 1) return Fail(ErrInvalidRequest());
  // The last four bytes are a checksum over all before them, checked before any other field but
  // the version is used.
  const uint32_t f = bytes::LoadBE32(ins.data() + ins.size() - 4);
  if (Fnv1a(ins.first(ins.size() - 4)) != f) return Fail(ErrInvalidRequest());
  Instruction out;
  std::memcpy(out.s.req_iv.data(), ins.data() + 1, 16);
  std::memcpy(out.s.req_key.data(), ins.data() + 17, 16);
  out.s.v = ins[33];
  out.s.opt = ins[34];
  // One byte holds two values: 0x35 means 3 bytes of padding and security 5.
  const size_t padding = ins[35] >> 4;
  out.s.sec = Security(ins[35] & 0x0f);
  out.command = ins[37];
  size_t at = 38;
  if (out.command != kCommandMux) {
    if (ins.size() < at + 3 + 4) return Fail(ErrInvalidRequest());
    const uint8_t port_hi = ins[at], port_lo = ins[at + 1], type = ins[at + 2];
    at += 3;
    std::vector<uint8_t> a;
    size_t n = 0;
    // The address types on the wire are not the SOCKS ones (2 is a name and 3 is IPv6 here), so
    // each is translated before the SocksAddr is built.
    switch (type) {
      case 1:
        a.push_back(netip::kSocksAtypIPv4);
        n = 4;
        break;
      case 3:
        a.push_back(netip::kSocksAtypIPv6);
        n = 16;
        break;
      case 2:
        if (ins.size() < at + 1) return Fail(ErrInvalidRequest());
        a.push_back(netip::kSocksAtypDomainName);
        // Counts the length byte too, because the SOCKS form also starts a name with it: for a
        // three-letter name n is 4.
        n = 1 + size_t(ins[at]);
        break;
      default: return Fail(ErrInvalidRequest());
    }
    // Must come before the copy below, since n may come from the client's own length byte and
    // could reach past the end.
    if (ins.size() < at + n + padding + 4) return Fail(ErrInvalidRequest());
    a.insert(a.end(), ins.begin() + long(at), ins.begin() + long(at + n));
    // The instruction puts the port before the address, while the SOCKS form wants it last.
    a.push_back(port_hi);
    a.push_back(port_lo);
    out.destination = netip::SocksAddr(std::move(a));
    at += n;
  }
  // The size must match exactly, so surplus bytes are refused too. An IPv4 target with 3 bytes of
  // padding takes 38 + 3 + 4 + 3 + 4 = 52.
  if (at + padding + 4 != ins.size()) return Fail(ErrInvalidRequest());
  if (out.command != kCommandTCP && out.command != kCommandUDP && out.command != kCommandMux) {
    return Fail(Error::New("vmess: unknown command"));
  }
  // The security was cast from a raw nibble and can hold any value up to 15; this switch limits it
  // to the three accepted ones.
  switch (out.s.sec) {
    case Security::kAes128Gcm:
    case Security::kChaCha20Poly1305:
    case Security::kNone:
      break;
    default:
      return Fail(Error::New("vmess: this security is not supported"));
  }
  if (out.s.opt & kOptAuthenticatedLength) {
    return Fail(Error::New("vmess: authenticated length is not supported"));
  }
  return out;
}

// The length of a legacy instruction once its fixed part (38 bytes) and, for a non-mux command,
// the next 3 (port and type) and the name length byte are known; 0 while more is needed.
size_t LegacyLength(std::span<const uint8_t> head) {
  const size_t padding = head[35] >> 4;
  if (head[37] == kCommandMux) return 38 + padding + 4;
  // Port and type are not decrypted yet; the 0 makes Accept read up to byte 41 and ask again.
  if (head.size() < 41) return 0;
  switch (head[40]) {
    case 1: return 41 + 4 + padding + 4;
    case 3: return 41 + 16 + padding + 4;
    case 2:
      if (head.size() < 42) return 0;
      return 41 + 1 + head[41] + padding + 4;
    default: return 41 + padding + 4;  // refused by ParseInstruction
  }
}

// The server's view of the session: what the client sends is read as the "response" direction
// of the client's connection type, what the server sends goes out as its "request" direction.
Session Swapped(const Session& s) {
  // Only the keys and IVs trade places; V, the options and the security apply to both directions
  // unchanged.
  Session out = s;
  out.req_key = s.resp_key;
  out.req_iv = s.resp_iv;
  out.resp_key = s.req_key;
  out.resp_iv = s.req_iv;
  return out;
}

}  // namespace

const Error& ErrInvalidRequest() {
  static const Error e = Error::New("vmess: invalid request");
  return e;
}

Result<std::shared_ptr<Server>> Server::New(const std::vector<ServerUser>& users,
                                            std::function<clock::WallTime()> now) {
  std::shared_ptr<Server> s(new Server());
  for (const auto& u : users) {
    User x;
    x.name = u.name;
    x.id = utils::UUIDMap(u.uuid).bytes;
    x.cmd_key = CmdKey(x.id);
    x.auth_key = Kdf16(x.cmd_key, {Text("AES Auth ID Encryption")});
    // The main id comes first and the alter ids follow. A user left with this single entry is
    // skipped when the legacy table is built.
    x.ids.push_back(x.id);
    auto alters = AlterIds(x.id, u.alter_id);
    x.ids.insert(x.ids.end(), alters.begin(), alters.end());
    s->users_.push_back(std::move(x));
  }
  // A missing clock throws, unlike failures reported through Result, since each match needs the
  // current time.
  if (!now) throw std::invalid_argument("vmess server: no clock given");
  s->now_ = std::move(now);
  return s;
}

uint64_t Server::Now() const {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count());
}

// Returns null for an unknown auth id, a time outside the window and a repeated id alike; Accept
// then goes on to the legacy lookup.
const Server::User* Server::MatchAead(const Id& auth) {
  const uint64_t now = Now();
  for (const auto& u : users_) {
    uint8_t plain[16];
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, u.auth_key.data(), nullptr);
    // With padding on, OpenSSL holds back the last block until a final call, and the single block
    // here would never reach plain.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, plain, &n, auth.data(), 16);
    EVP_CIPHER_CTX_free(ctx);
    uint64_t t = 0;
    for (int i = 0; i < 8; ++i) t = t << 8 | plain[i];
    // The checksum holds exactly when the auth id re-seals to itself.
    if (AuthId(u.cmd_key, t, std::span<const uint8_t, 4>(plain + 8, 4)) != auth) continue;
    // The auth id has already proved to be this user's, so a bad time ends the search instead of
    // moving on to the next user.
    if (!Within(t, now)) return nullptr;
    std::lock_guard lk(mu_);
    // Ids whose time is more than 240 seconds past are forgotten. Within refuses such an id after
    // 120 seconds, so none is dropped while it could still be accepted.
    for (auto it = seen_.begin(); it != seen_.end();) {
      it = it->second + 2 * kWindow < now ? seen_.erase(it) : std::next(it);
    }
    // Lookup and insertion are one step under the lock, so of two connections presenting the same
    // id at once only one gets through.
    if (!seen_.emplace(auth, t).second) return nullptr;  // a replay
    return &u;
  }
  return nullptr;
}

const Server::User* Server::MatchLegacy(const Id& auth, uint64_t* t) {
  const uint64_t now = Now();
  std::lock_guard lk(mu_);
  // The table of every id's auth for the window around now, rebuilt as the clock moves on.
  if (legacy_built_ + 10 < now || now + 10 < legacy_built_) {
    legacy_.clear();
    for (size_t i = 0; i < users_.size(); ++i) {
      if (users_[i].ids.size() < 2) continue;  // an AEAD-only user
      for (const auto& id : users_[i].ids) {
        // The ten extra seconds on each side cover the time between rebuilds. A table built at
        // 1000 spans 870 to 1130, and at 1010 the window still needs no more than 890 to 1130.
        for (uint64_t x = now - kWindow - 10; x <= now + kWindow + 10; ++x) {
          legacy_[LegacyAuth(id, x)] = {i, x};
        }
      }
    }
    legacy_built_ = now;
  }
  auto it = legacy_.find(auth);
  // The table reaches further than the window, so a hit still needs the exact check.
  if (it == legacy_.end() || !Within(it->second.second, now)) return nullptr;
  *t = it->second.second;
  return &users_[it->second.first];
}

// Reads exactly the handshake and no more, so the next byte on c is the first of the session's
// data. A failure does not close c here.
net::Task<Result<ServerRequest>> Server::Accept(net::ConnPtr c) {
  Id auth{};
  if (auto st = co_await ReadFull(*c, auth); !st) co_return Fail(st.error());
  Instruction ins;
  const User* user = MatchAead(auth);
  if (user) {
    // The sealed length takes 18 bytes, 2 of data and a 16-byte tag, and the 8-byte nonce follows
    // it.
    uint8_t head[18 + 8];
    if (auto st = co_await ReadFull(*c, head); !st) co_return Fail(st.error());
    std::span<const uint8_t> nonce(head + 18, 8);
    auto lk = Kdf16(user->cmd_key, {Text("VMess Header AEAD Key_Length"), auth, nonce});
    auto ln = Kdf(user->cmd_key, {Text("VMess Header AEAD Nonce_Length"), auth, nonce});
    auto la = aead::NewAesGcm(lk);
    if (!la) co_return Fail(la.error());
    uint8_t len[2];
    auto n = (*la)->Open(ln.data(), std::span<const uint8_t>(head, 18), len, auth);
    if (!n || *n != 2) co_return Fail(ErrInvalidRequest());
    // The length sent leaves out the tag, hence the 16 added.
    std::vector<uint8_t> sealed((size_t(len[0]) << 8 | len[1]) + 16);
    if (auto st = co_await ReadFull(*c, sealed); !st) co_return Fail(st.error());
    auto hk = Kdf16(user->cmd_key, {Text("VMess Header AEAD Key"), auth, nonce});
    auto hn = Kdf(user->cmd_key, {Text("VMess Header AEAD Nonce"), auth, nonce});
    auto ha = aead::NewAesGcm(hk);
    if (!ha) co_return Fail(ha.error());
    auto m = (*ha)->Open(hn.data(), sealed, sealed.data(), auth);
    if (!m) co_return Fail(ErrInvalidRequest());
    // Opened in place, so only the first *m bytes are plaintext; the rest of the buffer must stay
    // out of the parser, which checks the exact size.
    auto parsed = ParseInstruction(std::span<const uint8_t>(sealed.data(), *m));
    if (!parsed) co_return Fail(parsed.error());
    ins = std::move(*parsed);
    ins.s.aead = true;
    ins.s.resp_key = Sha256First16(ins.s.req_key);
    ins.s.resp_iv = Sha256First16(ins.s.req_iv);
  } else {
    uint64_t t = 0;
    user = MatchLegacy(auth, &t);
    if (!user) co_return Fail(ErrInvalidRequest());
    // The IV is the MD5 of the time written four times over. The time comes from the matched table
    // entry, as the client does not send it in the clear.
    uint8_t tb[32];
    for (int k = 0; k < 4; ++k) {
      for (int i = 0; i < 8; ++i) tb[8 * k + i] = uint8_t(t >> (56 - 8 * i));
    }
    auto cfb = cipher::NewAesCfb(user->cmd_key, Md5Of(std::span<const uint8_t>(tb, 32)), false);
    if (!cfb) co_return Fail(cfb.error());
    // The instruction's length shows only as it is decrypted: fixed part, address head, rest.
    std::vector<uint8_t> buf(38);
    // Marks how much is already decrypted. The cipher's state advances with the stream, so every
    // byte must go through it exactly once and in order.
    size_t done = 0;
    for (;;) {
      if (auto st = co_await ReadFull(*c, std::span<uint8_t>(buf).subspan(done)); !st) {
        co_return Fail(st.error());
      }
      if (auto st = (*cfb)->XorKeyStream(buf.data() + done, buf.data() + done, buf.size() - done);
          !st) {
        co_return Fail(st.error());
      }
      done = buf.size();
      const size_t want = LegacyLength(buf);
      if (want == 0) {
        // Grows first to 41 bytes for port and type, then by one for a name's length. A
        // three-letter name with 2 bytes of padding goes 38, 41, 42 and then 51, the full length.
        buf.resize(buf.size() + (buf.size() < 41 ? 41 - buf.size() : 1));
        continue;
      }
      if (want <= buf.size()) break;
      buf.resize(want);
    }
    auto parsed = ParseInstruction(buf);
    if (!parsed) co_return Fail(parsed.error());
    ins = std::move(*parsed);
    ins.s.aead = false;
    ins.s.resp_key = Md5Of(ins.s.req_key);
    ins.s.resp_iv = Md5Of(ins.s.req_iv);
  }

  // The response header: V, no options, no command.
  const uint8_t plain[4] = {ins.s.v, 0, 0, 0};
  std::vector<uint8_t> header;
  if (ins.s.aead) {
    // The sealed length takes 2 + 16 bytes and the sealed header 4 + 16, so the second Seal writes
    // from offset 18.
    header.resize(18 + 4 + 16);
    const uint8_t len[2] = {0, 4};
    auto lk = Kdf16(ins.s.resp_key, {Text("AEAD Resp Header Len Key")});
    auto ln = Kdf(ins.s.resp_iv, {Text("AEAD Resp Header Len IV")});
    auto hk = Kdf16(ins.s.resp_key, {Text("AEAD Resp Header Key")});
    auto hn = Kdf(ins.s.resp_iv, {Text("AEAD Resp Header IV")});
    auto la = aead::NewAesGcm(lk);
    auto ha = aead::NewAesGcm(hk);
    if (!la || !ha) co_return Fail(ErrInvalidRequest());
    (void)(*la)->Seal(ln.data(), len, header.data());
    (void)(*ha)->Seal(hn.data(), plain, header.data() + 18);
  } else {
    header.assign(plain, plain + 4);
    auto cfb = cipher::NewAesCfb(ins.s.resp_key, ins.s.resp_iv, true);
    if (!cfb) co_return Fail(cfb.error());
    (void)(*cfb)->XorKeyStream(header.data(), header.data(), 4);
  }
  // The header is handed to the connection and not written here; Accept itself sends nothing to
  // the client.
  auto conn = std::make_shared<Conn>(c, Swapped(ins.s), std::move(header),
                                     ins.command == kCommandUDP, CryptoRand);
  // After its instruction the client sends data straight away, with no response header for this
  // end to expect.
  conn->SkipResponseHeader();
  co_return ServerRequest{.command = ins.command,
                          .destination = ins.destination,
                          .user = user->name,
                          .conn = conn};
}

}  // namespace orvane::transport::vmess
