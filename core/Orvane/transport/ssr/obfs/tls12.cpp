// tls1.2_ticket_auth (and its second name tls1.2_ticket_fastauth): the opening imitates a TLS 1.2
// session resumption with a session ticket, authenticated by truncated HMAC-SHA1 under the key
// and the outbound's client ID; afterwards the stream travels in application-data records.
#include <algorithm>
#include <chrono>

#include "common/async/async.h"
#include "common/bufpool/bufpool.h"
#include "common/bytes/endian.h"
#include "transport/ssr/obfs/plugins.h"
#include "transport/ssr/tools/tools.h"

namespace orvane::transport::ssr::obfs {

namespace detail {

std::vector<uint8_t> TicketHmac(std::span<const uint8_t> key, std::span<const uint8_t> client_id,
                                std::span<const uint8_t> data) {
  bufpool::Block k = bufpool::Get(static_cast<std::ptrdiff_t>(key.size() + client_id.size()));
  std::copy(key.begin(), key.end(), k.data());
  std::copy(client_id.begin(), client_id.end(), k.data() + key.size());
  auto h = tools::HmacSHA1(k.Bytes(), data);
  h.resize(10);
  return h;
}

std::vector<uint8_t> ClientHello(std::span<const uint8_t> key, std::span<const uint8_t> client_id,
                                 std::string_view host, size_t ticket_len, uint32_t now) {
  const size_t h = host.size(), t = ticket_len;
  std::vector<uint8_t> o;
  o.reserve(191 + h + t);
  auto u16 = [&](size_t v) { bytes::AppendBE16(o, static_cast<uint16_t>(v)); };
  o.insert(o.end(), {0x16, 0x03, 0x01});
  u16(186 + h + t);
  o.insert(o.end(), {0x01, 0x00});
  u16(182 + h + t);
  o.insert(o.end(), {0x03, 0x03});
  // Client random: time, 18 random bytes, their authenticator.
  for (int i = 3; i >= 0; --i) o.push_back(uint8_t(now >> (8 * i)));
  o.resize(o.size() + 18);
  tools::RandBytes(std::span<uint8_t>(o).last(18));
  auto mac = TicketHmac(key, client_id, std::span<const uint8_t>(o).subspan(11, 22));
  tools::Append(o, mac);
  o.push_back(0x20);
  tools::Append(o, client_id);
  static constexpr uint8_t kSuites[] = {0x00, 0x1C, 0xC0, 0x2B, 0xC0, 0x2F, 0xCC, 0xA9, 0xCC, 0xA8,
                                        0xCC, 0x14, 0xCC, 0x13, 0xC0, 0x0A, 0xC0, 0x14, 0xC0, 0x09,
                                        0xC0, 0x13, 0x00, 0x9C, 0x00, 0x35, 0x00, 0x2F, 0x00, 0x0A,
                                        0x01, 0x00};
  o.insert(o.end(), std::begin(kSuites), std::end(kSuites));
  u16(81 + h + t);
  o.insert(o.end(), {0xFF, 0x01, 0x00, 0x01, 0x00});
  // server_name
  o.insert(o.end(), {0x00, 0x00});
  u16(h + 5);
  u16(h + 3);
  o.push_back(0x00);
  u16(h);
  o.insert(o.end(), host.begin(), host.end());
  o.insert(o.end(), {0x00, 0x17, 0x00, 0x00});
  // session_ticket
  o.insert(o.end(), {0x00, 0x23});
  u16(t);
  o.resize(o.size() + t);
  tools::RandBytes(std::span<uint8_t>(o).last(t));
  static constexpr uint8_t kTail[] = {
      0x00, 0x0D, 0x00, 0x16, 0x00, 0x14, 0x06, 0x01, 0x06, 0x03, 0x05, 0x01, 0x05,
      0x03, 0x04, 0x01, 0x04, 0x03, 0x03, 0x01, 0x03, 0x03, 0x02, 0x01, 0x02, 0x03,  //
      0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00,                          //
      0x00, 0x12, 0x00, 0x00,                                                        //
      0x75, 0x50, 0x00, 0x00,                                                        //
      0x00, 0x0B, 0x00, 0x02, 0x01, 0x00,                                            //
      0x00, 0x0A, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18};
  o.insert(o.end(), std::begin(kTail), std::end(kTail));
  return o;
}

std::string TicketHost(const Base& b) {
  std::string s = b.param.empty() ? b.host : b.param;
  if (!s.empty() && s.back() >= '0' && s.back() <= '9') return {};
  std::vector<std::string> names;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(',', start);
    names.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return names[tools::RandIntn(names.size())];
}

}  // namespace detail

namespace {

// The largest payload of one record (its length field is 16 bits).
constexpr size_t kMaxRecord = 65535;

class TLS12Ticket final : public Obfs, public std::enable_shared_from_this<TLS12Ticket> {
 public:
  explicit TLS12Ticket(Base b) : base_(std::move(b)), client_id_(32) {
    tools::RandBytes(client_id_);
  }
  net::ConnPtr StreamConn(net::ConnPtr c) const override;
  const Base& base() const { return base_; }
  std::span<const uint8_t> client_id() const { return client_id_; }
  std::vector<uint8_t> Hmac(std::span<const uint8_t> data) const {
    return detail::TicketHmac(base_.key, client_id_, data);
  }

 private:
  Base base_;
  std::vector<uint8_t> client_id_;
};

void PackRecord(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
  out.insert(out.end(), {0x17, 0x03, 0x03});
  bytes::AppendBE16(out, static_cast<uint16_t>(b.size()));
  tools::Append(out, b);
}

class TLS12TicketConn final : public net::ForwardingConn {
 public:
  TLS12TicketConn(net::ConnPtr next, std::shared_ptr<const TLS12Ticket> obfs)
      : ForwardingConn(std::move(next)), obfs_(std::move(obfs)) {}

  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto g = co_await mu_.Lock();
    if (!g) co_return Fail(g.error());
    const size_t total = b.size();
    if (status_ == kEstablished) {
      std::vector<uint8_t> out;
      out.reserve(b.size() + (b.size() / 100 + 1) * 5);
      while (b.size() > 2048) {
        const size_t n = std::min<size_t>(100 + tools::RandIntn(4096), b.size());
        PackRecord(out, b.first(n));
        b = b.subspan(n);
      }
      if (!b.empty()) PackRecord(out, b);
      auto w = co_await next_->Write(out);
      if (!w) co_return Fail(w.error());
      co_return total;
    }
    // Before the handshake ends every write waits, framed, behind the second flight; a single
    // write larger than one record's length field is split.
    for (auto rest = b; !rest.empty();) {
      const size_t n = std::min(kMaxRecord, rest.size());
      PackRecord(send_buf_, rest.first(n));
      rest = rest.subspan(n);
    }
    if (status_ == kNothingSent) {
      status_ = kHelloSent;
      const auto& base = obfs_->base();
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                            base.clock->WallNow().time_since_epoch())
                            .count();
      auto hello = detail::ClientHello(base.key, obfs_->client_id(), detail::TicketHost(base),
                                       16 * (8 + tools::RandIntn(17)), static_cast<uint32_t>(secs));
      auto w = co_await next_->Write(hello);
      if (!w) co_return Fail(w.error());
    }
    co_return b.size();
  }

  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    bufpool::Block tmp;
    for (;;) {
      if (decoded_.Len() > 0) {
        const size_t n = CopyOut(b, decoded_.Bytes());
        decoded_.Advance(n);
        co_return n;
      }
      if (tmp.empty()) tmp = bufpool::Get(kReadSize);
      if (status_ == kEstablished) {
        auto r = co_await next_->Read(tmp.Bytes());
        if (!r) co_return Fail(r.error());
        under_.Write(tmp.Bytes().first(*r));
        if (auto s = Unframe(); !s) co_return Fail(s.error());
        continue;
      }
      // The server's first flight, collected until its closing authenticator matches.
      const size_t room = std::min(tmp.size(), kMaxHeadSize - flight_.size());
      auto r = co_await next_->Read(tmp.Bytes().first(room));
      if (!r) {
        if (Is(r.error(), net::ErrEOF())) {
          co_return Fail(flight_.size() < 76 ? ErrTLSTooShort() : ErrTLSHmac());
        }
        co_return Fail(r.error());
      }
      flight_.insert(flight_.end(), tmp.data(), tmp.data() + *r);
      if (flight_.size() < 76) continue;
      const std::span<const uint8_t> f(flight_);
      const bool hello_ok =
          tools::ConstantTimeEqual(f.subspan(33, 10), obfs_->Hmac(f.subspan(11, 22)));
      if (!hello_ok) co_return Fail(ErrTLSHmac());
      const size_t end = FlightEnd(f);
      if (end == 0) {
        if (flight_.size() >= kMaxHeadSize) co_return Fail(ErrTLSHmac());
        continue;
      }
      // Records that came right behind the flight are the first application data.
      under_.Write(f.subspan(end));
      flight_.clear();
      flight_.shrink_to_fit();
      if (auto s = co_await SendFinished(); !s) co_return Fail(s.error());
      if (auto s = Unframe(); !s) co_return Fail(s.error());
    }
  }

  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  enum Phase { kNothingSent = 0, kHelloSent = 1, kEstablished = 8 };

  // Where the server's flight ends: after the last byte when its closing authenticator is there,
  // else at the first record boundary that carries it (the flight and the first records arrived
  // together); 0 while no end is found.
  size_t FlightEnd(std::span<const uint8_t> f) const {
    auto closes = [&](size_t end) {
      return tools::ConstantTimeEqual(f.subspan(end - 10, 10), obfs_->Hmac(f.first(end - 10)));
    };
    if (closes(f.size())) return f.size();
    for (size_t at = 0; at + 5 <= f.size();) {
      at += 5 + bytes::LoadBE16(f.data() + at + 3);
      if (at >= 76 && at < f.size() && closes(at)) return at;
    }
    return 0;
  }

  // The ChangeCipherSpec and Finished look-alike, with everything queued behind it.
  net::Task<Status> SendFinished() {
    auto g = co_await mu_.Lock();
    if (!g) co_return Fail(g.error());
    std::vector<uint8_t> out = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20};
    out.resize(33);
    tools::RandBytes(std::span<uint8_t>(out).subspan(11, 22));
    tools::Append(out, obfs_->Hmac(std::span<const uint8_t>(out).first(33)));
    tools::Append(out, send_buf_);
    send_buf_.clear();
    send_buf_.shrink_to_fit();
    status_ = kEstablished;
    auto w = co_await next_->Write(out);
    if (!w) co_return Fail(w.error());
    co_return Ok();
  }

  Status Unframe() {
    while (under_.Len() >= 6) {
      const uint8_t* p = under_.data();
      if (p[0] != 0x17 || p[1] != 0x03 || p[2] != 0x03) {
        under_.Reset();
        return Fail(ErrTLSMagic());
      }
      const size_t len = bytes::LoadBE16(p + 3);
      if (under_.Len() < len + 5) break;
      decoded_.Write({p + 5, len});
      under_.Advance(len + 5);
    }
    return Ok();
  }

  std::shared_ptr<const TLS12Ticket> obfs_;
  async::Mutex mu_;
  int status_ = kNothingSent;
  tools::Buffer decoded_;
  tools::Buffer under_;
  std::vector<uint8_t> send_buf_;
  std::vector<uint8_t> flight_;
};

net::ConnPtr TLS12Ticket::StreamConn(net::ConnPtr c) const {
  return std::make_shared<TLS12TicketConn>(std::move(c), shared_from_this());
}

}  // namespace

ObfsPtr NewTLS12Ticket(Base b) { return std::make_shared<TLS12Ticket>(std::move(b)); }

}  // namespace orvane::transport::ssr::obfs
