/*
 * Watches the client's datagrams of a UDP flow, opens their QUIC Initial packets and rebuilds the
 * CRYPTO stream until the TLS ClientHello gives a server name. Send examines a datagram and then
 * forwards it whatever the result, while DoSniff waits for a name, a failure or the time limit
 * before it goes on to the wrapped sender. The two meet in State, guarded by its mutex; closing it
 * stops further examination and opens the latch that wakes DoSniff.
 */
#include "component/sniffer/quic.h"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "common/async/async.h"
#include "transport/quic/protect/keys.h"
#include "transport/quic/protect/protection.h"
#include "transport/quic/wire/varint.h"

namespace orvane::component::sniffer {

namespace {

namespace protect = transport::quic::protect;
using transport::quic::wire::Reader;

// Versions 1 and 2 number the long-header packet types differently: type bits 0 mean Initial in
// version 1 and Retry in version 2.
struct Version {
  uint32_t ver;
  uint8_t type_initial;
  uint8_t type_retry;
};
// Draft 29, version 1 and version 2; the salts and labels live with the key schedule.
constexpr std::array<Version, 3> kVersions = {{
    {protect::kVersionDraft29, 0, 3},
    {0x00000001, 0, 3},
    {0x6b3343cf, 1, 0},
}};

const Error& ErrShortBuffer() {
  static const Error e = Error::New("short buffer");
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

// largest_pn is the highest packet number opened so far, -1 for none; Open gets it because a
// packet carries its number in shortened form.
struct InitialKey {
  std::vector<uint8_t> dcid;
  std::unique_ptr<protect::Protector> protector;
  int64_t largest_pn = -1;
};

Result<InitialKey> NewInitialKey(uint32_t version, std::span<const uint8_t> dcid) {
  auto secrets = protect::DeriveInitialSecrets(version, dcid);
  if (!secrets) return Fail(secrets.error());
  auto keys = protect::DeriveKeys(version, protect::CipherSuite::kAes128Gcm, secrets->client);
  if (!keys) return Fail(keys.error());
  auto p = protect::Protector::New(protect::CipherSuite::kAes128Gcm, *keys);
  if (!p) return Fail(p.error());
  return InitialKey{std::vector<uint8_t>(dcid.begin(), dcid.end()), std::move(*p), -1};
}

// Bit i stands for byte i of the CRYPTO stream.
class Bitmap {
 public:
  void SetRange(size_t start, size_t end) {
    if (start >= end) return;
    // The words grow to a power of two: a range ending at 130 needs 3 words and gets 4. The early
    // return above keeps end - 1 from wrapping at zero.
    size_t need = (end - 1) / 64 + 1;
    if (words_.size() < need) {
      size_t n = 1;
      while (n < need) n <<= 1;
      words_.resize(n, 0);
    }
    for (size_t i = start; i < end; ++i) words_[i / 64] |= uint64_t{1} << (i % 64);
  }
  size_t FirstUnset(size_t start, size_t end) const {
    for (size_t i = start; i < end; ++i) {
      if (i / 64 >= words_.size()) return i;
      if (!((words_[i / 64] >> (i % 64)) & 1)) return i;
    }
    return end;
  }
  void Clear() { words_.clear(); }

 private:
  std::vector<uint64_t> words_;
};

}  // namespace

struct QUICPacketSender::State {
  constant::sniffer::ReplaceDomain replace;
  ClockPtr clock;
  mutable std::shared_mutex mu;
  const Version* version = nullptr;
  std::vector<InitialKey> keys;  // at most two
  std::vector<uint8_t> crypto;
  Bitmap received;
  // Number of bytes from offset zero without a hole; bytes in crypto beyond it may be mere zero
  // filling.
  size_t contiguous_end = 0;
  std::string result;
  bool closed = false;
  async::Latch done{1};

  // Needs mu held exclusively. The closed flag makes a repeated call do nothing, so the latch is
  // counted down once. Swapping with an empty vector releases the memory, which clear() would
  // keep. result is left alone for ServerName.
  void CloseLocked() {
    if (closed) return;
    closed = true;
    done.CountDown();
    std::vector<uint8_t>().swap(crypto);
    received.Clear();
    contiguous_end = 0;
  }
  void Close() {
    std::unique_lock lk(mu);
    CloseLocked();
  }

  Result<size_t> ReadPacket(std::span<const uint8_t> data, bool first);
  Result<std::span<uint8_t>> Decrypt(std::span<const uint8_t> packet, size_t pn_offset,
                                     std::span<const uint8_t> dcid,
                                     std::array<uint8_t, kQUICPacketBuffer>& work);
  Status ReadFrames(std::span<const uint8_t> plain);
  Status AddCryptoData(uint64_t offset, std::span<const uint8_t> data);
  Result<std::string> TryAssemble();
};

Result<std::span<uint8_t>> QUICPacketSender::State::Decrypt(
    std::span<const uint8_t> packet, size_t pn_offset, std::span<const uint8_t> dcid,
    std::array<uint8_t, kQUICPacketBuffer>& work) {
  // Opening works in place, so each try starts from a fresh copy of the packet.
  auto try_key = [&](InitialKey& k) -> Result<std::span<uint8_t>> {
    std::memcpy(work.data(), packet.data(), packet.size());
    auto o = k.protector->Open({work.data(), packet.size()}, pn_offset, k.largest_pn);
    if (!o) return Fail(ErrQUICDecrypt());
    k.largest_pn = std::max(k.largest_pn, static_cast<int64_t>(o->pn));
    return o->payload;
  };
  std::unique_lock lk(mu);
  if (keys.empty()) {
    auto k = NewInitialKey(version->ver, dcid);
    if (!k) return Fail(k.error());
    keys.push_back(std::move(*k));
  }
  bool known = false;
  int64_t largest = -1;
  Error last;
  // Existing keys are tried first because a client changes its destination ID after the server
  // answers, while the Initial keys stay bound to the earlier one.
  for (auto& k : keys) {
    if (std::equal(k.dcid.begin(), k.dcid.end(), dcid.begin(), dcid.end())) known = true;
    largest = std::max(largest, k.largest_pn);
    auto r = try_key(k);
    if (r) return r;
    last = r.error();
  }
  // The key for this ID was among those tried, so deriving it again would fail the same way.
  if (known) return Fail(last);
  auto k = NewInitialKey(version->ver, dcid);
  if (!k) return Fail(k.error());
  // After a Retry the client has a new ID and new keys but continues its packet numbers. The key
  // is stored only once it has opened a packet, and it takes the second place, so the first key is
  // never pushed out.
  k->largest_pn = largest;
  auto r = try_key(*k);
  if (!r) return Fail(r.error());
  if (keys.size() > 1) keys.pop_back();
  keys.push_back(std::move(*k));
  return r;
}

// Returns how many bytes the packet takes, so Examine can step to the next one in the datagram; an
// error ends the sniffing of the flow.
Result<size_t> QUICPacketSender::State::ReadPacket(std::span<const uint8_t> data, bool first) {
  Reader r(data);
  auto b0 = r.U8();
  if (!b0) return Fail(ErrNotQUIC());
  if (!(*b0 & 0x80)) {
    if (!first) return data.size();  // a short-header packet behind an Initial
    return Fail(ErrNotQUICInitial());
  }
  if (!(*b0 & 0x40)) return Fail(ErrNotQUICInitial());
  auto ver = r.U32();
  if (!ver) return Fail(ErrNotQUIC());
  const Version* v = nullptr;
  {
    std::unique_lock lk(mu);
    if (!version) {
      for (const auto& row : kVersions) {
        if (row.ver == *ver) version = &row;
      }
    }
    v = version;
  }
  if (!v) return Fail(ErrNotQUIC());
  auto dcid_len = r.U8();
  if (!dcid_len || *dcid_len == 0) return Fail(ErrNotQUIC());
  auto dcid = r.Bytes(*dcid_len);
  if (!dcid) return Fail(ErrNotQUIC());
  auto scid_len = r.U8();
  if (!scid_len || !r.Skip(*scid_len)) return Fail(ErrNotQUIC());
  // In version 1 a first byte of 0xc3 gives type 0, in version 2 0xd3 gives type 1; both are
  // Initials.
  const uint8_t type = (*b0 >> 4) & 3;
  // A Retry has no length field, so it takes up the rest of the datagram.
  if (type == v->type_retry) return data.size();
  if (type == v->type_initial) {
    auto token_len = r.Varint();
    if (!token_len || !r.Skip(*token_len)) return Fail(ErrNotQUIC());
  }
  auto length = r.Varint();
  if (!length || r.Left() < *length) return Fail(ErrNotQUIC());
  const size_t pn_offset = r.Pos();
  const size_t end = pn_offset + *length;
  if (type != v->type_initial) return end;
  // Header protection samples 16 bytes that start 4 bytes past the packet number's offset, so a
  // shorter packet has no full sample.
  if (end < pn_offset + 20) return Fail(ErrNotQUIC());
  // A packet that does not fit the working buffer with room for the mask is not opened (no
  // client sends Initials that large: they must fit one datagram).
  if (end > kQUICPacketBuffer - protect::kSampleLength) return end;
  // The plaintext is a span into this buffer and holds until the next packet is opened on this
  // thread; ReadFrames copies the CRYPTO bytes out before that.
  thread_local std::array<uint8_t, kQUICPacketBuffer> work;
  auto plain = Decrypt(data.first(end), pn_offset, *dcid, work);
  if (!plain) {
    // A packet that no key opens is passed over, and the flow stays under examination.
    if (Is(plain.error(), ErrQUICDecrypt())) return end;
    return Fail(plain.error());
  }
  if (auto st = ReadFrames(*plain); !st) return Fail(st.error());
  return end;
}

Status QUICPacketSender::State::ReadFrames(std::span<const uint8_t> plain) {
  Reader r(plain);
  while (!r.Empty()) {
    {
      // The shared lock ends with this block, because AddCryptoData takes the same mutex
      // exclusively and would block on it.
      std::shared_lock lk(mu);
      if (closed) return Ok();
    }
    auto t = r.Varint();
    if (!t) return Fail(ErrUnexpectedEOF());
    switch (*t) {
      case 0x00:  // PADDING
        while (!r.Empty() && r.Rest()[0] == 0) r.Skip(1);
        break;
      case 0x01:  // PING
        break;
      case 0x02:
      case 0x03: {  // ACK
        auto largest = r.Varint();
        auto delay = r.Varint();
        auto count = r.Varint();
        auto first_range = r.Varint();
        if (!largest || !delay || !count || !first_range) return Fail(ErrUnexpectedEOF());
        // The count comes from the packet, but each turn must read two varints, so the loop ends
        // with the data at the latest.
        for (uint64_t i = 0; i < *count; ++i) {
          auto gap = r.Varint();
          auto len = r.Varint();
          if (!gap || !len) return Fail(ErrUnexpectedEOF());
        }
        if (*t == 0x03) {
          for (int i = 0; i < 3; ++i) {
            if (!r.Varint()) return Fail(ErrUnexpectedEOF());
          }
        }
        break;
      }
      case 0x06: {  // CRYPTO
        auto off = r.Varint();
        auto len = r.Varint();
        if (!off || !len) return Fail(ErrUnexpectedEOF());
        auto data = r.Bytes(*len);
        if (!data) return Fail(ErrUnexpectedEOF());
        if (auto st = AddCryptoData(*off, *data); !st) return st;
        break;
      }
      case 0x1c: {  // CONNECTION_CLOSE
        auto code = r.Varint();
        auto ft = r.Varint();
        auto reason = r.Varint();
        if (!code || !ft || !reason || !r.Skip(*reason)) return Fail(ErrUnexpectedEOF());
        break;
      }
      default:
        return Fail(ErrNotQUICInitial());
    }
  }
  return Ok();
}

Status QUICPacketSender::State::AddCryptoData(uint64_t offset, std::span<const uint8_t> data) {
  if (data.empty()) return Ok();
  // The first test keeps the sum in the second from overflowing.
  if (offset > kQUICMaxCryptoStream || offset + data.size() > kQUICMaxCryptoStream) {
    return Fail(ErrShortBuffer());
  }
  const size_t o = offset, e = offset + data.size();
  std::unique_lock lk(mu);
  if (closed) return Ok();
  if (crypto.size() < e) crypto.resize(e);
  std::memcpy(crypto.data() + o, data.data(), data.size());
  received.SetRange(o, e);
  // Moves on only if the new bytes cover the first hole. If bytes 100 to 199 arrive first, the end
  // stays 0; once 0 to 99 arrive, it jumps to 200.
  if (contiguous_end >= o && contiguous_end < e) {
    contiguous_end = received.FirstUnset(contiguous_end, crypto.size());
  }
  return Ok();
}

Result<std::string> QUICPacketSender::State::TryAssemble() {
  std::shared_lock lk(mu);
  // An empty string means no name yet, so Examine leaves the state open for the next datagram.
  if (closed || contiguous_end == 0) return std::string();
  if (contiguous_end > 3) {
    if (crypto[0] != 1) return Fail(ErrNotClientHello());
    // Bytes 01 00 01 2c give 300, a message of 304 bytes with its header. An oversized one is
    // refused now instead of after the buffer has filled.
    const size_t len = (size_t{crypto[1]} << 16) | (size_t{crypto[2]} << 8) | crypto[3];
    if (4 + len > kQUICMaxCryptoStream) return Fail(ErrShortBuffer());
  }
  SniffResult res = ReadClientHello({crypto.data(), contiguous_end});
  if (res.need > 0) {
    if (res.need < static_cast<int64_t>(kQUICMaxCryptoStream) + 1) return std::string();
    return Fail(ErrShortBuffer());
  }
  if (!res.Ok()) return Fail(res.err);
  return res.host;
}

QUICPacketSender::QUICPacketSender(constant::PacketSenderPtr sender,
                                   constant::sniffer::ReplaceDomain replace, ClockPtr clock)
    : s_(std::make_unique<State>()), next_(std::move(sender)) {
  s_->replace = std::move(replace);
  s_->clock = std::move(clock);
}

QUICPacketSender::~QUICPacketSender() = default;

Status QUICPacketSender::Examine(std::span<const uint8_t> datagram) {
  {
    std::shared_lock lk(s_->mu);
    if (s_->closed) return Ok();
  }
  auto run = [&]() -> Status {
    size_t pos = 0;
    bool first = true;
    while (pos < datagram.size()) {
      auto n = s_->ReadPacket(datagram.subspan(pos), first);
      if (!n) return Fail(n.error());
      // A packet must take at least one byte and no more than is left, or the loop would stand
      // still or pos would pass the end.
      if (*n == 0 || *n > datagram.size() - pos) return Fail(ErrNotQUIC());
      pos += *n;
      first = false;
    }
    auto name = s_->TryAssemble();
    if (!name) return Fail(name.error());
    if (!name->empty()) {
      std::unique_lock lk(s_->mu);
      // The name is stored before the latch opens, so a woken DoSniff finds it.
      s_->result = std::move(*name);
      s_->CloseLocked();
    }
    return Ok();
  };
  Status st = run();
  // Closing on failure wakes DoSniff at once instead of letting it sit out the time limit.
  if (!st) s_->Close();
  return st;
}

std::string QUICPacketSender::ServerName() const {
  std::shared_lock lk(s_->mu);
  return s_->result;
}

bool QUICPacketSender::Closed() const {
  std::shared_lock lk(s_->mu);
  return s_->closed;
}

void QUICPacketSender::Send(constant::PacketAdapterPtr p) {
  (void)Examine(p->Data());
  next_->Send(std::move(p));
}

void QUICPacketSender::Close() {
  next_->Close();
  s_->Close();
}

constant::Task<Status> QUICPacketSender::DoSniff(constant::Metadata& m) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto waited =
      co_await (s_->done.Wait() || s_->clock->SleepUntil(s_->clock->Now() + kQUICSniffWait));
  // Index 0 is the latch, which a failure or Close opens too; the name may then be empty and the
  // metadata stays as it is. On a timeout the state is closed, so later datagrams pass without
  // examination.
  if (waited.index() == 0) {
    std::string host = ServerName();
    if (!host.empty() && s_->replace) s_->replace(m, host);
  } else {
    s_->Close();
  }
  co_return co_await next_->DoSniff(m);
}

std::shared_ptr<QUICPacketSender> NewQUICPacketSender(constant::PacketSenderPtr sender,
                                                      constant::sniffer::ReplaceDomain replace,
                                                      ClockPtr clock) {
  return std::make_shared<QUICPacketSender>(std::move(sender), std::move(replace),
                                            std::move(clock));
}

constant::PacketSenderPtr QUICSniffer::WrapperSender(
    constant::PacketSenderPtr sender, constant::sniffer::ReplaceDomain replace) const {
  return NewQUICPacketSender(std::move(sender), std::move(replace), clock_);
}

}  // namespace orvane::component::sniffer
