#include "component/tls/client/server_conn.h"

#include "component/tls/client/messages.h"

#include <algorithm>
#include <cstring>

namespace orvane::component::tls::client {

namespace {

constexpr uint8_t kRecordChangeCipherSpec = 20;
constexpr uint8_t kRecordAlert = 21;
constexpr uint8_t kRecordHandshake = 22;
constexpr uint8_t kRecordApplicationData = 23;
constexpr size_t kMaxPlaintext = 16384;

constexpr uint8_t kAlertCloseNotify = 0;
constexpr uint8_t kAlertUnexpectedMessage = 10;
constexpr uint8_t kAlertBadRecordMac = 20;
constexpr uint8_t kAlertRecordOverflow = 22;
constexpr uint8_t kAlertDecodeError = 50;
constexpr uint8_t kAlertProtocolVersion = 70;

Bytes HandshakeMsg(uint8_t type, std::span<const uint8_t> body) {
  Writer w;
  w.U8(type);
  w.U24(static_cast<uint32_t>(body.size()));
  w.Put(body);
  return w.Take();
}

}  // namespace

std::shared_ptr<ServerConn> ServerConn::New(net::ConnPtr next, std::shared_ptr<const QuicServerConfig> cfg) {
  return std::shared_ptr<ServerConn>(new ServerConn(std::move(next), std::move(cfg)));
}

ServerConn::ServerConn(net::ConnPtr next, std::shared_ptr<const QuicServerConfig> cfg)
    : ForwardingConn(std::move(next)), cfg_(cfg), hs_(cfg, {}) {
  if (!cfg_->stream) hs_err_ = Error::New("tls: server settings are not for records over a stream");
}

Error ServerConn::Failed(Error e, uint8_t alert) {
  if (!pending_alert_) pending_alert_ = alert;
  return e;
}

net::Task<Result<ServerConn::Record>> ServerConn::ReadRecord() {
  auto need = [&](size_t n) -> net::Task<Status> {
    while (in_.size() - in_off_ < n) {
      if (in_off_ > 0) {
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(in_off_));
        in_off_ = 0;
      }
      size_t have = in_.size();
      in_.resize(std::max(have + 4096, n));
      auto r = co_await next_->Read(std::span<uint8_t>(in_.data() + have, in_.size() - have));
      if (!r) {
        in_.resize(have);
        if (Is(r.error(), net::ErrEOF()) && have != 0)
          co_return Fail(Error::New("tls: unexpected EOF inside a record"));
        co_return Fail(r.error());
      }
      in_.resize(have + *r);
    }
    co_return Ok();
  };
  if (auto s = co_await need(5); !s) co_return Fail(s.error());
  uint8_t header[5];
  std::memcpy(header, in_.data() + in_off_, 5);
  const size_t len = size_t(header[3]) << 8 | header[4];
  uint8_t type = header[0];
  if (header[1] != 3) co_return Fail(Failed(Error::New("tls: not a TLS record"), kAlertProtocolVersion));
  if (type < kRecordChangeCipherSpec || type > kRecordApplicationData)
    co_return Fail(Failed(Error::New("tls: unexpected record type"), kAlertUnexpectedMessage));
  const size_t limit = rcipher_ ? kMaxPlaintext + 256 : kMaxPlaintext;
  if (len > limit) co_return Fail(Failed(Error::New("tls: oversized record received"), kAlertRecordOverflow));
  if (auto s = co_await need(5 + len); !s) co_return Fail(s.error());
  record_.assign(in_.begin() + static_cast<std::ptrdiff_t>(in_off_ + 5),
                 in_.begin() + static_cast<std::ptrdiff_t>(in_off_ + 5 + len));
  in_off_ += 5 + len;
  std::span<uint8_t> data(record_);
  // A plain change_cipher_spec is allowed during the handshake and is then dropped.
  if (rcipher_ && !(type == kRecordChangeCipherSpec && !handshaken_)) {
    if (type != kRecordApplicationData)
      co_return Fail(Failed(Error::New("tls: unexpected plaintext record"), kAlertUnexpectedMessage));
    auto n = rcipher_->Open(header, data);
    if (!n) co_return Fail(Failed(n.error(), kAlertBadRecordMac));
    data = data.first(*n);
    while (!data.empty() && data.back() == 0) data = data.first(data.size() - 1);
    if (data.empty()) co_return Fail(Failed(Error::New("tls: record without content type"), kAlertUnexpectedMessage));
    type = data.back();
    data = data.first(data.size() - 1);
    if (data.size() > kMaxPlaintext)
      co_return Fail(Failed(Error::New("tls: oversized record received"), kAlertRecordOverflow));
  }
  if (data.empty() && type != kRecordApplicationData)
    co_return Fail(Failed(Error::New("tls: empty record"), kAlertUnexpectedMessage));
  co_return Record{type, data};
}

net::Task<Status> ServerConn::WriteRecordLocked(uint8_t type, std::span<const uint8_t> data) {
  Bytes out;
  do {
    auto chunk = data.first(std::min(data.size(), kMaxPlaintext));
    data = data.subspan(chunk.size());
    uint8_t header[5] = {type, 3, 3, 0, 0};
    if (!wcipher_ || type == kRecordChangeCipherSpec) {
      header[3] = static_cast<uint8_t>(chunk.size() >> 8);
      header[4] = static_cast<uint8_t>(chunk.size() & 0xff);
      out.insert(out.end(), header, header + 5);
      out.insert(out.end(), chunk.begin(), chunk.end());
    } else {
      Bytes inner(chunk.begin(), chunk.end());
      inner.push_back(type);
      header[0] = kRecordApplicationData;
      if (auto s = wcipher_->Seal(header, inner, &out); !s) co_return s;
    }
  } while (!data.empty());
  wrote_ = true;
  auto w = co_await next_->Write(out);
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

net::Task<Status> ServerConn::WriteRecord(uint8_t type, std::span<const uint8_t> data) {
  auto guard = co_await write_mu_->Lock();
  if (!guard) co_return Fail(guard.error());
  co_return co_await WriteRecordLocked(type, data);
}

net::Task<Status> ServerConn::Handshake() {
  if (handshaken_) co_return Ok();
  auto guard = co_await hs_mu_->Lock();
  if (!guard) co_return Fail(guard.error());
  if (handshaken_) co_return Ok();
  if (hs_err_) co_return Fail(hs_err_);
  Status s = co_await RunHandshake();
  if (!s) {
    hs_err_ = s.error();
    // Silent until the client has been answered: the caller may still pass it on elsewhere.
    if (wrote_ && pending_alert_) {
      uint8_t a[2] = {2, pending_alert_};
      (void)co_await WriteRecord(kRecordAlert, a);
    }
    co_return s;
  }
  handshaken_ = true;
  co_return Ok();
}

net::Task<Status> ServerConn::RunHandshake() {
  std::optional<QuicSecrets> hs_secrets, app_secrets;
  QuicLevel write_level = QuicLevel::kInitial;
  auto install_write = [&](QuicLevel level) -> Status {
    if (write_level == level) return Ok();
    const auto& sec = level == QuicLevel::kHandshake ? hs_secrets : app_secrets;
    if (!sec) return Fail(Error::New("tls: handshake output without its keys"));
    auto wc = RecordCipher::Tls13(*suite_, sec->server);
    if (!wc) return Fail(wc.error());
    wcipher_ = std::move(*wc);
    write_level = level;
    return Ok();
  };
  for (;;) {
    auto rec = co_await ReadRecord();
    if (!rec) co_return Fail(rec.error());
    if (rec->type == kRecordChangeCipherSpec) {
      if (!hs_.HelloSeen() || rec->data.size() != 1 || rec->data[0] != 1)
        co_return Fail(Failed(Error::New("tls: bad change cipher spec"), kAlertUnexpectedMessage));
      continue;
    }
    if (rec->type == kRecordAlert) {
      if (rec->data.size() != 2) co_return Fail(Failed(Error::New("tls: malformed alert"), kAlertDecodeError));
      co_return Fail(Errorf("remote error: tls: alert %d", static_cast<int>(rec->data[1])));
    }
    if (rec->type != kRecordHandshake)
      co_return Fail(Failed(Error::New("tls: unexpected application data"), kAlertUnexpectedMessage));
    const bool hello_before = hs_.HelloSeen();
    auto out = hs_.OnData(rcipher_ ? QuicLevel::kHandshake : QuicLevel::kInitial, rec->data);
    if (!out) co_return Fail(Failed(out.error(), hs_.Alert()));
    if (!hello_before && hs_.HelloSeen()) {
      // The server hello echoes the client's legacy session id; a client that sent one expects
      // the middlebox change_cipher_spec before the encrypted flight.
      if (!out->send.empty()) {
        const Bytes& sh = out->send.front().second;
        session_id_echo_ = sh.size() > 38 && sh[38] != 0;
      }
    }
    for (auto& sec : out->secrets) {
      if (!suite_) suite_ = LookupSuite(sec.cipher_suite);
      if (!suite_) co_return Fail(Error::New("tls: unknown cipher suite"));
      if (sec.level == QuicLevel::kHandshake) hs_secrets = sec;
      if (sec.level == QuicLevel::kApplication) app_secrets = sec;
    }
    {
      auto guard = co_await write_mu_->Lock();
      if (!guard) co_return Fail(guard.error());
      for (auto& [level, bytes] : out->send) {
        if (level != QuicLevel::kInitial && write_level == QuicLevel::kInitial && session_id_echo_) {
          uint8_t one = 1;
          if (auto st = co_await WriteRecordLocked(kRecordChangeCipherSpec, {&one, 1}); !st) co_return st;
        }
        if (auto st = install_write(level); !st) co_return st;
        if (auto st = co_await WriteRecordLocked(kRecordHandshake, bytes); !st) co_return st;
      }
      // After its flight the server writes under its application key.
      if (app_secrets) {
        if (auto st = install_write(QuicLevel::kApplication); !st) co_return st;
      }
    }
    if (hs_secrets && !rcipher_) {
      auto rc = RecordCipher::Tls13(*suite_, hs_secrets->client);
      if (!rc) co_return Fail(rc.error());
      rcipher_ = std::move(*rc);
    }
    if (out->complete) {
      auto rc = RecordCipher::Tls13(*suite_, app_secrets->client);
      if (!rc) co_return Fail(rc.error());
      rcipher_ = std::move(*rc);
      read_secret_ = app_secrets->client;
      write_secret_ = app_secrets->server;
      co_return Ok();
    }
  }
}

net::Task<Status> ServerConn::UpdateWriteKey(bool request_peer) {
  auto guard = co_await write_mu_->Lock();
  if (!guard) co_return Fail(guard.error());
  uint8_t body = request_peer ? 1 : 0;
  Bytes m = HandshakeMsg(kKeyUpdate, {&body, 1});
  if (auto s = co_await WriteRecordLocked(kRecordHandshake, m); !s) co_return s;
  write_secret_ = ExpandLabel(suite_->Md(), write_secret_, "traffic upd", {}, suite_->HashLen());
  auto wc = RecordCipher::Tls13(*suite_, write_secret_);
  if (!wc) co_return Fail(wc.error());
  wcipher_ = std::move(*wc);
  co_return Ok();
}

net::Task<Status> ServerConn::HandlePostHandshake() {
  while (hs_buf_.size() >= 4) {
    const size_t len = size_t(hs_buf_[1]) << 16 | size_t(hs_buf_[2]) << 8 | hs_buf_[3];
    if (len > kMaxHandshakeMessage)
      co_return Fail(Failed(Error::New("tls: handshake message too large"), kAlertUnexpectedMessage));
    if (hs_buf_.size() < 4 + len) co_return Ok();
    const uint8_t type = hs_buf_[0];
    Bytes body(hs_buf_.begin() + 4, hs_buf_.begin() + static_cast<std::ptrdiff_t>(4 + len));
    hs_buf_.erase(hs_buf_.begin(), hs_buf_.begin() + static_cast<std::ptrdiff_t>(4 + len));
    if (type != kKeyUpdate)
      co_return Fail(Failed(Error::New("tls: unexpected handshake message after the handshake"), kAlertUnexpectedMessage));
    auto req = ParseKeyUpdate(body);
    if (!req) co_return Fail(Failed(req.error(), kAlertDecodeError));
    if (!hs_buf_.empty())
      co_return Fail(Failed(Error::New("tls: handshake data across a key change"), kAlertUnexpectedMessage));
    read_secret_ = ExpandLabel(suite_->Md(), read_secret_, "traffic upd", {}, suite_->HashLen());
    auto rc = RecordCipher::Tls13(*suite_, read_secret_);
    if (!rc) co_return Fail(rc.error());
    rcipher_ = std::move(*rc);
    if (*req && !write_closed_) {
      if (auto s = co_await UpdateWriteKey(false); !s) co_return s;
    }
  }
  co_return Ok();
}

net::Task<Result<size_t>> ServerConn::Read(std::span<uint8_t> b) {
  if (auto s = co_await Handshake(); !s) co_return Fail(s.error());
  while (app_off_ >= app_.size()) {
    if (read_err_) co_return Fail(read_err_);
    if (peer_closed_) co_return Fail(net::ErrEOF());
    auto rec = co_await ReadRecord();
    // A read deadline that passed ends this read only: the record layer is left as it was (a
    // caller may wait for the first bytes under a short deadline and read on after it).
    if (!rec && Is(rec.error(), net::ErrDeadlineExceeded())) co_return Fail(rec.error());
    if (!rec) {
      read_err_ = rec.error();
    } else if (rec->type == kRecordApplicationData) {
      app_.assign(rec->data.begin(), rec->data.end());
      app_off_ = 0;
      continue;
    } else if (rec->type == kRecordHandshake) {
      hs_buf_.insert(hs_buf_.end(), rec->data.begin(), rec->data.end());
      if (auto s = co_await HandlePostHandshake(); !s) read_err_ = s.error();
    } else if (rec->type == kRecordAlert) {
      if (rec->data.size() != 2) {
        read_err_ = Failed(Error::New("tls: malformed alert"), kAlertDecodeError);
      } else if (rec->data[1] == kAlertCloseNotify) {
        peer_closed_ = true;
        continue;
      } else {
        read_err_ = Errorf("remote error: tls: alert %d", static_cast<int>(rec->data[1]));
        continue;
      }
    } else {
      read_err_ = Failed(Error::New("tls: unexpected record after the handshake"), kAlertUnexpectedMessage);
    }
    if (read_err_ && pending_alert_) {
      uint8_t a[2] = {2, std::exchange(pending_alert_, 0)};
      (void)co_await WriteRecord(kRecordAlert, a);
    }
  }
  const size_t n = std::min(b.size(), app_.size() - app_off_);
  std::memcpy(b.data(), app_.data() + app_off_, n);
  app_off_ += n;
  co_return n;
}

net::Task<Result<size_t>> ServerConn::Write(std::span<const uint8_t> b) {
  if (auto s = co_await Handshake(); !s) co_return Fail(s.error());
  if (write_closed_) co_return Fail(Error::New("tls: write after close_notify"));
  if (b.empty()) co_return size_t{0};
  if (auto s = co_await WriteRecord(kRecordApplicationData, b); !s) co_return Fail(s.error());
  co_return b.size();
}

Bytes ServerConn::TakeDecrypted() {
  Bytes out(app_.begin() + static_cast<std::ptrdiff_t>(std::min(app_off_, app_.size())), app_.end());
  app_.clear();
  app_off_ = 0;
  return out;
}

Bytes ServerConn::TakeUnprocessed() {
  Bytes out(in_.begin() + static_cast<std::ptrdiff_t>(std::min(in_off_, in_.size())), in_.end());
  in_.clear();
  in_off_ = 0;
  return out;
}

net::Task<Status> ServerConn::CloseWrite() {
  if (write_closed_) co_return Ok();
  write_closed_ = true;
  if (!handshaken_) co_return Ok();
  uint8_t a[2] = {1, kAlertCloseNotify};
  co_return co_await WriteRecord(kRecordAlert, a);
}


}  // namespace orvane::component::tls::client
