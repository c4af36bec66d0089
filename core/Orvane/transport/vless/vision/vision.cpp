#include "transport/vless/vision/vision.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/core/demangle.hpp>
#include <random>
#include <typeinfo>

#include "common/bytes/hex.h"
#include "component/tls/client/client.h"
#include "component/tls/client/server_conn.h"
#include "component/tls/tls.h"
#include "log/log.h"

namespace orvane::transport::vless::vision {

namespace {

constexpr uint8_t kServerHandshakeStart[] = {0x16, 0x03, 0x03};
constexpr uint8_t kClientHandshakeStart[] = {0x16, 0x03};
constexpr uint8_t kTls13SupportedVersions[] = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};
constexpr uint8_t kApplicationDataStart[] = {0x17, 0x03, 0x03};
constexpr uint16_t kAes128Ccm8 = 0x1305;
// Framed writes go out in slices of at most this size (each one is inspected and cut alone).
constexpr size_t kWriteSlice = 32768;

long Find(std::span<const uint8_t> b, std::span<const uint8_t> pat) {
  auto it = std::search(b.begin(), b.end(), pat.begin(), pat.end());
  return it == b.end() ? -1 : static_cast<long>(it - b.begin());
}

long FindLast(std::span<const uint8_t> b, std::span<const uint8_t> pat) {
  auto it = std::find_end(b.begin(), b.end(), pat.begin(), pat.end());
  return it == b.end() ? -1 : static_cast<long>(it - b.begin());
}

bool StartsWith(std::span<const uint8_t> b, std::span<const uint8_t> pat) {
  return b.size() >= pat.size() && std::equal(pat.begin(), pat.end(), b.begin());
}

uint32_t DefaultUniform(uint32_t n) {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, n - 1)(gen);
}

std::string UuidText(std::span<const uint8_t> u) {
  std::string s;
  for (size_t i = 0; i < u.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    bytes::AppendHexByte(s, u[i]);
  }
  return s;
}

// Moves b into a buffer with at least front bytes before and rear bytes after its content.
void EnsureRoom(buf::Buffer& b, size_t front, size_t rear) {
  if (b.Start() >= front && b.FreeLen() >= rear) return;
  buf::Buffer n = buf::Buffer::WithHeadroom(front, b.Len(), rear);
  (void)n.Write(b.Bytes());
  b = std::move(n);
}

}  // namespace

const Error& ErrNoCarrier() {
  static const Error e =
      Error::New("failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");
  return e;
}

std::string_view CipherSuiteName(uint16_t suite) {
  switch (suite) {
    case 0x1301: return "TLS_AES_128_GCM_SHA256";
    case 0x1302: return "TLS_AES_256_GCM_SHA384";
    case 0x1303: return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x1304: return "TLS_AES_128_CCM_SHA256";
    case 0x1305: return "TLS_AES_128_CCM_8_SHA256";
    default: return {};
  }
}

int FilterTLS(Inspection& st, std::span<const uint8_t> b) {
  if (st.packets_to_filter <= 0) return -1;
  st.packets_to_filter--;
  const size_t size = b.size();
  long p = Find(b, kServerHandshakeStart);
  if (p >= 0 && static_cast<size_t>(p) + 5 < size) {
    if (StartsWith(b, kServerHandshakeStart)) {
      st.is_tls = true;
      if (b[5] == 2) {  // ServerHello
        const size_t at = static_cast<size_t>(p);
        st.remaining_server_hello = (uint32_t(b[at + 3]) << 8 | b[at + 4]) + 5;
        st.is_tls12_or_above = true;
        if (size - at >= 79 && st.remaining_server_hello >= 79) {
          const size_t sid = b[at + 43];
          if (size >= at + sid + 46) st.cipher = uint16_t(b[at + sid + 44] << 8 | b[at + sid + 45]);
        }
      }
    }
  } else if (p < 0) {
    p = Find(b, kClientHandshakeStart);
    if (p >= 0 && static_cast<size_t>(p) + 5 < size && b[static_cast<size_t>(p) + 5] == 1) {
      st.is_tls = true;
    }
  }
  if (st.remaining_server_hello != 0) {
    const size_t start = p > 0 ? static_cast<size_t>(p) : 0;
    size_t end = start + st.remaining_server_hello;
    if (end > size) {
      end = size;
      st.remaining_server_hello -= static_cast<uint32_t>(size - start);
    } else {
      st.remaining_server_hello = 0;
    }
    std::span<const uint8_t> part = b.subspan(start, end - start);
    if (Find(part, kTls13SupportedVersions) >= 0) {
      const std::string_view name = CipherSuiteName(st.cipher);
      st.enable_xtls = !name.empty() && st.cipher != kAes128Ccm8;
      log::Debugln("XTLS Vision found TLS 1.3, packetLength=%d， CipherSuite=%s", size, name);
      st.packets_to_filter = 0;
      return static_cast<int>(p);
    }
    if (st.remaining_server_hello == 0) {
      log::Debugln("XTLS Vision found TLS 1.2, packetLength=%d", size);
      st.packets_to_filter = 0;
      return static_cast<int>(p);
    }
    log::Debugln(
        "XTLS Vision found inconclusive server hello, packetLength=%d, remainingServerHelloBytes=%d",
        size, st.remaining_server_hello);
  }
  if (st.packets_to_filter == 0) log::Debugln("XTLS Vision stop filtering");
  return static_cast<int>(p);
}

void ApplyPadding(buf::Buffer& b, uint8_t command, std::vector<uint8_t>& uuid, bool long_padding,
                  const Random& rnd) {
  auto uniform = rnd.uniform ? rnd.uniform : DefaultUniform;
  const size_t len = b.Len();
  size_t padding = 0;
  if (len < 900) padding = long_padding ? 900 - len + uniform(500) : uniform(256);
  const size_t header = uuid.size() + kShortHeader;
  EnsureRoom(b, header, padding);
  std::span<uint8_t> h = b.ExtendHeader(header);
  std::copy(uuid.begin(), uuid.end(), h.begin());
  size_t i = uuid.size();
  h[i++] = command;
  h[i++] = uint8_t(len >> 8);
  h[i++] = uint8_t(len);
  h[i++] = uint8_t(padding >> 8);
  h[i++] = uint8_t(padding);
  uuid.clear();
  std::span<uint8_t> pad = b.Extend(padding);
  std::fill(pad.begin(), pad.end(), uint8_t{0});
  log::Debugln("XTLS Vision write padding: command=%d, payloadLen=%d, paddingLen=%d", int(command), len,
               padding);
}

std::vector<buf::Buffer> ReshapeBuffer(buf::Buffer b, size_t front, size_t rear) {
  std::vector<buf::Buffer> out;
  while (b.Len() >= kReshapeLimit) {
    std::span<const uint8_t> rest = b.Bytes();
    const long last = FindLast(rest, kApplicationDataStart);
    const size_t cut = (last >= 21 && last <= long(kReshapeLimit)) ? size_t(last) : 4096;
    buf::Buffer piece = buf::Buffer::WithHeadroom(front, cut, rear);
    (void)piece.Write(rest.first(cut));
    out.push_back(std::move(piece));
    b.Advance(cut);
  }
  out.push_back(std::move(b));
  return out;
}

Conn::Conn(net::ConnPtr wrap, const Uuid& uuid, Random rnd)
    : wrapped_(wrap),
      reader_(wrap),
      writer_(wrap),
      user_uuid_(uuid),
      rnd_(std::move(rnd)),
      write_once_uuid_(uuid.begin(), uuid.end()) {}

Result<std::shared_ptr<Conn>> Conn::New(net::ConnPtr wrap, net::ConnPtr carrier, const Uuid& uuid,
                                        Random rnd) {
  std::shared_ptr<Conn> c(new Conn(std::move(wrap), uuid, std::move(rnd)));
  std::shared_ptr<component::tls::Conn> tls;
  std::shared_ptr<component::tls::client::Conn> own;  // the engine's browser-like client
  std::shared_ptr<component::tls::client::ServerConn> own_server;  // the engine's record server (ECH)
  std::shared_ptr<Carrier> other;
  std::string last;
  for (net::ConnPtr cur = carrier; cur; cur = cur->Upstream()) {
    const net::Conn& layer = *cur;
    last = boost::core::demangle(typeid(layer).name());
    if (auto t = std::dynamic_pointer_cast<component::tls::Conn>(cur)) {
      tls = t;
      own.reset();
      own_server.reset();
      other.reset();
    } else if (auto b = std::dynamic_pointer_cast<component::tls::client::Conn>(cur)) {
      own = b;
      tls.reset();
      own_server.reset();
      other.reset();
    } else if (auto sv = std::dynamic_pointer_cast<component::tls::client::ServerConn>(cur)) {
      own_server = sv;
      tls.reset();
      own.reset();
      other.reset();
    } else if (auto o = std::dynamic_pointer_cast<Carrier>(cur)) {
      other = o;
      tls.reset();
      own.reset();
      own_server.reset();
    }
    if (!cur->ReaderReplaceable()) break;
  }
  if (!tls && !own && !own_server && !other) {
    log::Warnln("vision: not a valid supported TLS connection: %s", last);
    return Fail(ErrNoCarrier());
  }
  if (tls) {
    const auto& state = tls->State();
    if (!state.handshake_complete) {
      const net::Conn& carrier_conn = *tls;
      log::Warnln("vision: TLS connection not handshake complete: %s",
                  boost::core::demangle(typeid(carrier_conn).name()));
    }
    if (state.version != TLS1_3_VERSION) {
      return Fail(Error::New("XTLS Vision based on TLS 1.3 outer connection"));
    }
    c->raw_ = tls->Upstream();
    std::weak_ptr<component::tls::Conn> w = tls;
    c->take_decrypted_ = [w] {
      auto t = w.lock();
      return t ? t->TakeDecrypted() : std::vector<uint8_t>{};
    };
    c->take_unprocessed_ = [w] {
      auto t = w.lock();
      return t ? t->TakeUnprocessed() : std::vector<uint8_t>{};
    };
  } else if (own) {
    const auto& state = own->ConnectionState();
    if (!state.handshake_complete) {
      const net::Conn& carrier_conn = *own;
      log::Warnln("vision: TLS connection not handshake complete: %s",
                  boost::core::demangle(typeid(carrier_conn).name()));
    }
    if (state.version != TLS1_3_VERSION) {
      return Fail(Error::New("XTLS Vision based on TLS 1.3 outer connection"));
    }
    c->raw_ = own->Upstream();
    std::weak_ptr<component::tls::client::Conn> w = own;
    c->take_decrypted_ = [w] {
      auto t = w.lock();
      return t ? t->TakeDecrypted() : std::vector<uint8_t>{};
    };
    c->take_unprocessed_ = [w] {
      auto t = w.lock();
      return t ? t->TakeUnprocessed() : std::vector<uint8_t>{};
    };
  } else if (own_server) {
    // TLS 1.3 only, handshake done before any VLESS byte was read.
    if (!own_server->HandshakeComplete()) {
      const net::Conn& carrier_conn = *own_server;
      log::Warnln("vision: TLS connection not handshake complete: %s",
                  boost::core::demangle(typeid(carrier_conn).name()));
    }
    c->raw_ = own_server->Upstream();
    std::weak_ptr<component::tls::client::ServerConn> w = own_server;
    c->take_decrypted_ = [w] {
      auto t = w.lock();
      return t ? t->TakeDecrypted() : std::vector<uint8_t>{};
    };
    c->take_unprocessed_ = [w] {
      auto t = w.lock();
      return t ? t->TakeUnprocessed() : std::vector<uint8_t>{};
    };
  } else {
    c->raw_ = other->RawConn();
    std::weak_ptr<Carrier> w = other;
    c->take_decrypted_ = [w] {
      auto t = w.lock();
      return t ? t->TakeDecrypted() : std::vector<uint8_t>{};
    };
    c->take_unprocessed_ = [w] {
      auto t = w.lock();
      return t ? t->TakeUnprocessed() : std::vector<uint8_t>{};
    };
  }
  if (!c->raw_) return Fail(ErrNoCarrier());
  return c;
}

int Conn::Filter(std::span<const uint8_t> chunk) {
  std::lock_guard<std::mutex> l(mu_);
  if (st_.packets_to_filter <= 0) return -1;
  return FilterTLS(st_, chunk);
}

net::ConnPtr Conn::Upstream() const {
  if (write_direct_ || read_last_command_ == kCommandPaddingDirect) return raw_;
  return wrapped_;
}

size_t Conn::FrontHeadroom() const {
  size_t n = (read_filter_uuid_ || !write_once_uuid_.empty()) ? kLongHeader : kShortHeader;
  if (write_filter_ && raw_) {
    const size_t r = raw_->FrontHeadroom(), w = wrapped_->FrontHeadroom();
    if (r > w) n += r - w;
  }
  return n;
}

size_t Conn::RearHeadroom() const {
  size_t n = kMaxPadding;
  if (write_filter_ && raw_) {
    const size_t r = raw_->RearHeadroom(), w = wrapped_->RearHeadroom();
    if (r > w) n += r - w;
  }
  return n;
}

Status Conn::Close() {
  if ((!read_process_ && read_last_command_ == kCommandPaddingDirect) || write_direct_) {
    return raw_->Close();
  }
  return wrapped_->Close();
}

Task<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  if (!write_filter_) co_return co_await writer_->Write(b);
  size_t done = 0;
  do {
    // Once a slice ended the framing, the rest goes to the writer as it is.
    if (!write_filter_) {
      auto w = co_await writer_->Write(b.subspan(done));
      if (!w) co_return Fail(w.error());
      co_return b.size();
    }
    const size_t n = std::min(kWriteSlice, b.size() - done);
    buf::Buffer piece = buf::Buffer::WithHeadroom(FrontHeadroom() + wrapped_->FrontHeadroom(), n,
                                                  RearHeadroom() + wrapped_->RearHeadroom());
    (void)piece.Write(b.subspan(done, n));
    if (auto s = co_await WriteBuffer(std::move(piece)); !s) co_return Fail(s.error());
    done += n;
  } while (done < b.size());
  co_return b.size();
}

Task<Status> Conn::WriteBuffer(buf::Buffer b) {
  if (!write_filter_) co_return co_await writer_->WriteBuffer(std::move(b));
  if (b.IsEmpty()) {
    ApplyPadding(b, kCommandPaddingContinue, write_once_uuid_, true, rnd_);
    co_return co_await writer_->WriteBuffer(std::move(b));
  }
  Filter(b.Bytes());
  std::vector<buf::Buffer> pieces = ReshapeBuffer(std::move(b), FrontHeadroom(), RearHeadroom());
  for (auto& p : pieces) {
    if (!write_filter_) {
      if (auto s = co_await writer_->WriteBuffer(std::move(p)); !s) co_return s;
      continue;
    }
    Inspection st = Inspected();
    uint8_t command = kCommandPaddingContinue;
    if (st.is_tls && p.Len() > 6 && StartsWith(p.Bytes(), kApplicationDataStart)) {
      if (st.enable_xtls) {
        command = kCommandPaddingDirect;
        write_direct_ = true;
      } else {
        command = kCommandPaddingEnd;
      }
      write_filter_ = false;
    } else if (!st.is_tls12_or_above && st.packets_to_filter <= 1) {
      command = kCommandPaddingEnd;
      write_filter_ = false;
    }
    ApplyPadding(p, command, write_once_uuid_, st.is_tls, rnd_);
    if (auto s = co_await writer_->WriteBuffer(std::move(p)); !s) co_return s;
    if (command == kCommandPaddingDirect) {
      writer_ = raw_;
      log::Debugln("XTLS Vision direct write start");
    }
  }
  co_return Ok();
}

Task<Status> Conn::ReadExact(std::span<uint8_t> b) {
  size_t got = 0;
  while (got < b.size()) {
    auto r = co_await reader_->Read(b.subspan(got));
    if (!r) co_return Fail(r.error());
    got += *r;
  }
  co_return Ok();
}

Task<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return 0;
  for (;;) {
    if (parked_off_ < parked_.size()) {
      const size_t n = std::min(b.size(), parked_.size() - parked_off_);
      std::copy_n(parked_.begin() + long(parked_off_), n, b.begin());
      parked_off_ += n;
      if (parked_off_ == parked_.size()) {
        parked_.clear();
        parked_off_ = 0;
      }
      co_return n;
    }
    if (!read_process_) co_return co_await reader_->Read(b);
    if (read_remaining_content_ > 0) {
      const size_t want = std::min(read_remaining_content_, b.size());
      auto r = co_await reader_->Read(b.first(want));
      if (!r) co_return r;
      read_remaining_content_ -= *r;
      Filter(b.first(*r));
      co_return r;
    }
    while (read_remaining_padding_ > 0) {
      uint8_t scratch[1400];
      const size_t n = std::min(read_remaining_padding_, sizeof scratch);
      if (auto s = co_await ReadExact({scratch, n}); !s) co_return Fail(s.error());
      read_remaining_padding_ -= n;
    }
    switch (read_last_command_) {
      case kCommandPaddingContinue: {
        uint8_t h[kLongHeader];
        const size_t len = read_filter_uuid_ ? kLongHeader : kShortHeader;
        if (auto s = co_await ReadExact({h, len}); !s) co_return Fail(s.error());
        const uint8_t* p = h;
        if (read_filter_uuid_) {
          read_filter_uuid_ = false;
          if (!std::equal(user_uuid_.begin(), user_uuid_.end(), h)) {
            const std::string got = UuidText({h, 16});
            log::Errorln("XTLS Vision server responded unknown UUID: %s", got);
            co_return Fail(Errorf("XTLS Vision server responded unknown UUID: %s", got));
          }
          p += 16;
        }
        read_last_command_ = p[0];
        read_remaining_content_ = size_t(p[1]) << 8 | p[2];
        read_remaining_padding_ = size_t(p[3]) << 8 | p[4];
        log::Debugln("XTLS Vision read padding: command=%d, payloadLen=%d, paddingLen=%d",
                     int(read_last_command_), read_remaining_content_, read_remaining_padding_);
        continue;
      }
      case kCommandPaddingEnd:
        read_process_ = false;
        continue;
      case kCommandPaddingDirect: {
        parked_ = take_decrypted_();
        std::vector<uint8_t> raw = take_unprocessed_();
        parked_.insert(parked_.end(), raw.begin(), raw.end());
        parked_off_ = 0;
        read_process_ = false;
        reader_ = raw_;
        log::Debugln("XTLS Vision direct read start");
        continue;
      }
      default:
        log::Debugln("XTLS Vision read unknown command: %d", int(read_last_command_));
        co_return Fail(Errorf("XTLS Vision read unknown command: %d", int(read_last_command_)));
    }
  }
}

}  // namespace orvane::transport::vless::vision
