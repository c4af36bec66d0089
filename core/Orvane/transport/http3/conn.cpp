#include "transport/http3/conn.h"

#include <algorithm>
#include <charconv>

#include <boost/asio/dispatch.hpp>

#include "common/runtime/runtime.h"
#include "transport/quic/wire/varint.h"

namespace orvane::transport::http3 {

namespace qw = quic::wire;
namespace asio = boost::asio;

namespace {

bool IsControlFrame(uint64_t type) {
  return type == kFrameSettings || type == kFrameGoaway || type == kFrameMaxPushId ||
         type == kFrameCancelPush;
}

// Frame types of HTTP/2 that RFC 9114 section 7.2.8 reserves: receiving one is an error.
bool IsHttp2Frame(uint64_t type) {
  return type == 0x02 || type == 0x06 || type == 0x08 || type == 0x09;
}

bool ValidName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c >= 'A' && c <= 'Z') return false;
    if (c <= 0x20 || c == 0x7f || c == ':') return false;
  }
  return true;
}

// Connection-specific fields are malformed in HTTP/3 (RFC 9114 section 4.2).
bool ConnectionSpecific(const Field& f) {
  return f.name == "connection" || f.name == "keep-alive" || f.name == "proxy-connection" ||
         f.name == "transfer-encoding" || f.name == "upgrade" ||
         (f.name == "te" && f.value != "trailers");
}

Error MessageError(std::string_view what) {
  return NewH3Error(kMessageError, std::string("http3: malformed message: ") + std::string(what));
}

}  // namespace

Fields RequestFields(const Request& r) {
  Fields f;
  f.push_back({":method", r.method});
  if (!r.protocol.empty()) f.push_back({":protocol", r.protocol});
  if (!r.scheme.empty()) f.push_back({":scheme", r.scheme});
  if (!r.authority.empty()) f.push_back({":authority", r.authority});
  if (!r.path.empty()) f.push_back({":path", r.path});
  f.insert(f.end(), r.headers.begin(), r.headers.end());
  return f;
}

Fields ResponseFields(const Response& r) {
  Fields f;
  f.push_back({":status", std::to_string(r.status)});
  f.insert(f.end(), r.headers.begin(), r.headers.end());
  return f;
}

Result<Request> ParseRequest(const Fields& fields) {
  Request r;
  bool regular = false;
  bool has_method = false, has_scheme = false, has_path = false, has_authority = false,
       has_protocol = false;
  for (const auto& f : fields) {
    if (!f.name.empty() && f.name[0] == ':') {
      if (regular) return Fail(MessageError("pseudo-header after a regular field"));
      auto set = [&](bool& has, std::string& dst) -> bool {
        if (has) return false;
        has = true;
        dst = f.value;
        return true;
      };
      bool ok;
      if (f.name == ":method") {
        ok = set(has_method, r.method);
      } else if (f.name == ":scheme") {
        ok = set(has_scheme, r.scheme);
      } else if (f.name == ":path") {
        ok = set(has_path, r.path);
      } else if (f.name == ":authority") {
        ok = set(has_authority, r.authority);
      } else if (f.name == ":protocol") {
        ok = set(has_protocol, r.protocol);
      } else {
        return Fail(MessageError("unknown pseudo-header"));
      }
      if (!ok) return Fail(MessageError("repeated pseudo-header"));
      continue;
    }
    regular = true;
    if (!ValidName(f.name)) return Fail(MessageError("invalid field name"));
    if (ConnectionSpecific(f)) return Fail(MessageError("connection-specific field"));
    r.headers.push_back(f);
  }
  if (!has_method || r.method.empty()) return Fail(MessageError("no :method"));
  if (r.method == "CONNECT" && !has_protocol) {
    if (has_scheme || has_path || !has_authority || r.authority.empty()) {
      return Fail(MessageError("CONNECT takes only :authority"));
    }
    return r;
  }
  if (has_protocol && r.method != "CONNECT") return Fail(MessageError(":protocol without CONNECT"));
  if (!has_scheme || r.scheme.empty() || !has_path || r.path.empty()) {
    return Fail(MessageError("no :scheme or :path"));
  }
  if (has_protocol && (!has_authority || r.authority.empty())) {
    return Fail(MessageError("extended CONNECT without :authority"));
  }
  return r;
}

Result<Response> ParseResponse(const Fields& fields) {
  Response r;
  bool regular = false, has_status = false;
  for (const auto& f : fields) {
    if (!f.name.empty() && f.name[0] == ':') {
      if (regular) return Fail(MessageError("pseudo-header after a regular field"));
      if (f.name != ":status" || has_status) return Fail(MessageError("invalid pseudo-header"));
      has_status = true;
      int v = 0;
      auto [p, ec] = std::from_chars(f.value.data(), f.value.data() + f.value.size(), v);
      if (ec != std::errc() || p != f.value.data() + f.value.size() || f.value.size() != 3 ||
          v < 100) {
        return Fail(MessageError("invalid :status"));
      }
      r.status = v;
      continue;
    }
    regular = true;
    if (!ValidName(f.name)) return Fail(MessageError("invalid field name"));
    if (ConnectionSpecific(f)) return Fail(MessageError("connection-specific field"));
    r.headers.push_back(f);
  }
  if (!has_status) return Fail(MessageError("no :status"));
  return r;
}

// RequestStream

RequestStream::RequestStream(std::shared_ptr<Connection> conn, quic::StreamPtr stream)
    : conn_(std::move(conn)),
      stream_(std::move(stream)),
      reader_([s = stream_.get()](std::span<uint8_t> b) { return s->Read(b); },
              conn_->opts_.max_field_section_size) {
  if (conn_->opts_.datagrams) datagrams_ = std::make_shared<async::Channel<Bytes>>(64);
}

void RequestStream::Register() {
  if (datagrams_) conn_->datagram_streams_[static_cast<uint64_t>(stream_->ID()) / 4] = weak_from_this();
}

RequestStream::~RequestStream() {
  if (datagrams_) conn_->datagram_streams_.erase(static_cast<uint64_t>(stream_->ID()) / 4);
}

Task<Result<Fields>> RequestStream::DecodeSection(const Bytes& section) {
  auto& c = *conn_;
  auto ric = c.decoder_.RequiredInsertCount(section);
  if (!ric) {
    c.Abort(qpack::kDecompressionFailed, "qpack: malformed field section");
    co_return Fail(ric.error());
  }
  if (c.decoder_.Blocked(*ric)) {
    if (!c.decoder_.StartBlocking()) {
      c.Abort(qpack::kDecompressionFailed, "qpack: too many blocked streams");
      co_return Fail(Error::New("qpack: too many blocked streams"));
    }
    while (c.decoder_.Blocked(*ric) && !c.closed_) co_await c.inserts_event_.Wait();
    c.decoder_.StopBlocking();
    if (c.closed_) co_return Fail(c.ClosedError());
  }
  auto fields = c.decoder_.Decode(static_cast<uint64_t>(ID()), section);
  if (!fields) {
    c.Abort(qpack::kDecompressionFailed, "qpack: field section does not decode");
    co_return Fail(fields.error());
  }
  if (*ric > 0) co_await c.FlushDecoder();
  co_return std::move(*fields);
}

Task<Status> RequestStream::WriteHeaders(const Fields& fields, bool fin) {
  Bytes section = conn_->encoder_.EncodeSection(static_cast<uint64_t>(ID()), fields);
  // The inserts go out before the section that needs them.
  if (auto s = co_await conn_->FlushEncoder(); !s) co_return s;
  Bytes frame;
  AppendFrame(frame, kFrameHeaders, section);
  auto w = co_await stream_->Write(frame);
  if (!w) co_return Fail(w.error());
  if (fin) co_return co_await stream_->CloseWrite();
  co_return Status{};
}

Task<Result<Fields>> RequestStream::ReadHeaders(bool keep_interim) {
  for (;;) {
    auto h = co_await reader_.Next();
    if (!h) {
      if (Is(h.error(), net::ErrEOF())) body_ended_ = true;
      co_return Fail(h.error());
    }
    if (h->type == kFrameHeaders) {
      auto payload = co_await reader_.Payload(*h);
      if (!payload) co_return Fail(payload.error());
      auto fields = co_await DecodeSection(*payload);
      if (!fields) co_return fields;
      if (!head_read_) {
        const bool interim = conn_->client_ && !fields->empty() &&
                             (*fields)[0].name == ":status" && (*fields)[0].value.size() == 3 &&
                             (*fields)[0].value[0] == '1';
        if (interim && !keep_interim) continue;
        if (!interim) head_read_ = true;
        co_return fields;
      }
      trailers_ = *fields;
      body_ended_ = true;
      co_return fields;
    }
    if (h->type == kFrameData) {
      if (!head_read_) {
        conn_->Abort(kFrameUnexpected, "DATA before HEADERS");
        co_return Fail(NewH3Error(kFrameUnexpected, "http3: DATA before HEADERS"));
      }
      if (auto s = co_await reader_.Skip(*h); !s) co_return Fail(s.error());
      continue;
    }
    if (IsControlFrame(h->type) || IsHttp2Frame(h->type) || h->type == kFramePushPromise) {
      conn_->Abort(kFrameUnexpected, "frame not allowed on a request stream");
      co_return Fail(NewH3Error(kFrameUnexpected, "http3: frame not allowed on a request stream"));
    }
    if (auto s = co_await reader_.Skip(*h); !s) co_return Fail(s.error());
  }
}

Task<Result<size_t>> RequestStream::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t{0};
  for (;;) {
    if (body_ended_) co_return Fail(net::ErrEOF());
    if (reader_.DataLeft() > 0) co_return co_await reader_.ReadData(b);
    auto h = co_await reader_.Next();
    if (!h) {
      if (Is(h.error(), net::ErrEOF())) body_ended_ = true;
      co_return Fail(h.error());
    }
    if (h->type == kFrameData) continue;
    if (h->type == kFrameHeaders) {
      if (!head_read_) {
        conn_->Abort(kFrameUnexpected, "body read before the head");
        co_return Fail(NewH3Error(kFrameUnexpected, "http3: body read before the head"));
      }
      auto payload = co_await reader_.Payload(*h);
      if (!payload) co_return Fail(payload.error());
      auto fields = co_await DecodeSection(*payload);
      if (!fields) co_return Fail(fields.error());
      trailers_ = std::move(*fields);
      body_ended_ = true;
      continue;
    }
    if (IsControlFrame(h->type) || IsHttp2Frame(h->type) || h->type == kFramePushPromise) {
      conn_->Abort(kFrameUnexpected, "frame not allowed on a request stream");
      co_return Fail(NewH3Error(kFrameUnexpected, "http3: frame not allowed on a request stream"));
    }
    if (auto s = co_await reader_.Skip(*h); !s) co_return Fail(s.error());
  }
}

Task<Result<size_t>> RequestStream::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return size_t{0};
  write_buf_.clear();
  AppendFrameHeader(write_buf_, kFrameData, b.size());
  if (b.size() <= 4096) {
    write_buf_.insert(write_buf_.end(), b.begin(), b.end());
    auto w = co_await stream_->Write(write_buf_);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }
  auto w = co_await stream_->Write(write_buf_);
  if (!w) co_return Fail(w.error());
  auto w2 = co_await stream_->Write(b);
  if (!w2) co_return Fail(w2.error());
  co_return b.size();
}

Task<Status> RequestStream::WriteCapsule(uint64_t type, std::span<const uint8_t> value) {
  Bytes c;
  AppendCapsule(c, type, value);
  auto w = co_await Write(c);
  if (!w) co_return Fail(w.error());
  co_return Status{};
}

Task<Result<CapsuleParser::Capsule>> RequestStream::ReadCapsule() {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto c = capsules_.Next();
    if (!c) co_return Fail(c.error());
    if (*c) co_return std::move(**c);
    auto n = co_await Read(buf);
    if (!n) {
      if (Is(n.error(), net::ErrEOF()) && !capsules_.Empty()) {
        co_return Fail(NewH3Error(kDatagramError, "http3: body ended inside a capsule"));
      }
      co_return Fail(n.error());
    }
    capsules_.Feed(std::span<const uint8_t>(buf).first(*n));
  }
}

Status RequestStream::SendDatagram(std::span<const uint8_t> payload) {
  if (!conn_->DatagramsEnabled()) return Fail(quic::ErrDatagramUnsupported());
  Bytes d;
  AppendVarint(d, static_cast<uint64_t>(ID()) / 4);
  d.insert(d.end(), payload.begin(), payload.end());
  return conn_->quic_->SendDatagram(d);
}

size_t RequestStream::MaxDatagramPayload() const {
  if (!conn_->DatagramsEnabled()) return 0;
  const auto st = conn_->quic_->State();
  if (!st.datagrams) return 0;
  Bytes id;
  AppendVarint(id, static_cast<uint64_t>(ID()) / 4);
  return st.max_datagram_payload > id.size() ? st.max_datagram_payload - id.size() : 0;
}

Task<Result<Bytes>> RequestStream::ReceiveDatagram() {
  if (!datagrams_) co_return Fail(quic::ErrDatagramUnsupported());
  co_return co_await datagrams_->Receive();
}

void RequestStream::OnDatagram(Bytes payload) {
  if (datagrams_) datagrams_->TrySend(std::move(payload));
}

Task<Status> RequestStream::CloseWrite() { co_return co_await stream_->CloseWrite(); }

void RequestStream::Cancel(uint64_t code) {
  stream_->CancelWrite(code);
  stream_->CancelRead(code);
  if (datagrams_) datagrams_->Close();
  if (!body_ended_) {
    // The peer's encoder must not wait for acknowledgements of what this stream will not read.
    conn_->decoder_.CancelStream(static_cast<uint64_t>(ID()));
    auto c = conn_;
    runtime::Spawn(
        c->quic_->GetExecutor(), [c]() -> Task<void> { (void)co_await c->FlushDecoder(); },
        "h3 stream cancellation");
  }
}

Status RequestStream::Close() {
  if (datagrams_) datagrams_->Close();
  return stream_->Close();
}

// Connection

Connection::Connection(quic::ConnectionPtr conn, bool client, Options options)
    : quic_(std::move(conn)),
      client_(client),
      opts_(options),
      settings_event_(quic_->GetExecutor()),
      inserts_event_(quic_->GetExecutor()),
      encoder_(options.qpack_encoder_capacity),
      decoder_(options.qpack_max_table_capacity, options.qpack_blocked_streams),
      local_streams_event_(quic_->GetExecutor()),
      incoming_(std::make_shared<async::Channel<Incoming>>(64)) {
  decoder_.SetMaxFieldSectionSize(options.max_field_section_size);
}

Connection::~Connection() = default;

ConnectionPtr Connection::Client(quic::ConnectionPtr conn, Options options) {
  ConnectionPtr c(new Connection(std::move(conn), true, options));
  c->Start();
  return c;
}

ConnectionPtr Connection::Server(quic::ConnectionPtr conn, Options options) {
  ConnectionPtr c(new Connection(std::move(conn), false, options));
  c->Start();
  return c;
}

void Connection::Start() {
  auto ex = quic_->GetExecutor();
  auto self = shared_from_this();
  runtime::Spawn(ex, [self]() -> Task<void> { co_await self->OpenLocalStreams(); }, "h3 streams");
  runtime::Spawn(ex, [self]() -> Task<void> { co_await self->AcceptUniStreams(); }, "h3 uni");
  if (opts_.datagrams) {
    runtime::Spawn(ex, [self]() -> Task<void> { co_await self->ReadDatagrams(); }, "h3 datagrams");
  }
  if (!client_) {
    runtime::Spawn(ex, [self]() -> Task<void> { co_await self->AcceptRequests(); }, "h3 accept");
  }
}

Error Connection::ClosedError() const {
  if (auto r = quic_->Closed()) {
    return Errorf("http3: connection closed (code 0x%x%s%s)", r->code, r->reason.empty() ? "" : ": ",
                  r->reason);
  }
  return net::ErrClosed();
}

void Connection::MarkClosed() {
  closed_ = true;
  settings_event_.Notify();
  inserts_event_.Notify();
  local_streams_event_.Notify();
  incoming_->Close();
}

void Connection::Abort(uint64_t code, std::string_view reason) {
  if (closed_) return;
  (void)quic_->CloseWithError(code, reason);
  MarkClosed();
}

Status Connection::Close(uint64_t code, std::string_view reason) {
  if (closed_) return {};
  auto s = quic_->CloseWithError(code, reason);
  // The waiters live on the connection's executor; Close may come from any thread.
  auto self = shared_from_this();
  asio::dispatch(quic_->GetExecutor(), [self] { self->MarkClosed(); });
  return s;
}

Task<void> Connection::OpenLocalStreams() {
  Settings s;
  s.values[kSettingQpackMaxTableCapacity] = opts_.qpack_max_table_capacity;
  s.values[kSettingQpackBlockedStreams] = opts_.qpack_blocked_streams;
  s.values[kSettingMaxFieldSectionSize] = opts_.max_field_section_size;
  if (opts_.enable_connect_protocol && opts_.announce_connect_protocol && !client_) s.values[kSettingEnableConnectProtocol] = 1;
  if (opts_.datagrams) s.values[kSettingH3Datagram] = 1;
  for (const auto& [id, v] : opts_.extra_settings) s.values.emplace(id, v);
  Bytes ctl;
  AppendVarint(ctl, kStreamControl);
  Bytes frame = EncodeSettings(s);
  ctl.insert(ctl.end(), frame.begin(), frame.end());
  auto open = [&](uint64_t type, Bytes first) -> Task<Result<quic::SendStreamPtr>> {
    auto st = co_await quic_->OpenUniStream();
    if (!st) co_return Fail(st.error());
    if (first.empty()) AppendVarint(first, type);
    auto w = co_await (*st)->Write(first);
    if (!w) co_return Fail(w.error());
    co_return *st;
  };
  auto c = co_await open(kStreamControl, ctl);
  if (!c) co_return Abort(kClosedCriticalStream, "cannot open the control stream");
  control_ = *c;
  auto e = co_await open(kStreamQpackEncoder, {});
  auto d = co_await open(kStreamQpackDecoder, {});
  if (!e || !d) co_return Abort(kClosedCriticalStream, "cannot open the QPACK streams");
  enc_stream_ = *e;
  dec_stream_ = *d;
  local_streams_ = true;
  local_streams_event_.Notify();
}

Task<Status> Connection::FlushEncoder() {
  while (!local_streams_ && !closed_) co_await local_streams_event_.Wait();
  if (closed_) co_return Fail(ClosedError());
  auto g = co_await enc_mu_.Lock();
  if (!g) co_return Fail(g.error());
  Bytes b = encoder_.TakeEncoderStream();
  if (b.empty()) co_return Status{};
  auto w = co_await enc_stream_->Write(b);
  if (!w) co_return Fail(w.error());
  co_return Status{};
}

Task<Status> Connection::FlushDecoder() {
  while (!local_streams_ && !closed_) co_await local_streams_event_.Wait();
  if (closed_) co_return Fail(ClosedError());
  auto g = co_await dec_mu_.Lock();
  if (!g) co_return Fail(g.error());
  Bytes b = decoder_.TakeDecoderStream();
  if (b.empty()) co_return Status{};
  auto w = co_await dec_stream_->Write(b);
  if (!w) co_return Fail(w.error());
  co_return Status{};
}

Task<Result<Settings>> Connection::PeerSettings() {
  while (!peer_settings_ && !closed_) co_await settings_event_.Wait();
  if (!peer_settings_) co_return Fail(ClosedError());
  co_return *peer_settings_;
}

bool Connection::DatagramsEnabled() const {
  return opts_.datagrams && peer_settings_ && peer_settings_->Get(kSettingH3Datagram) == 1 &&
         quic_->State().datagrams;
}

Task<void> Connection::AcceptUniStreams() {
  auto self = shared_from_this();
  for (;;) {
    auto s = co_await quic_->AcceptUniStream();
    if (!s) break;
    runtime::Spawn(
        quic_->GetExecutor(),
        [self, st = *s]() -> Task<void> { co_await self->ServeUniStream(st); }, "h3 uni stream");
  }
  MarkClosed();
}

Task<void> Connection::ServeUniStream(quic::ReceiveStreamPtr s) {
  FrameReader r([s](std::span<uint8_t> b) { return s->Read(b); }, 1 << 16);
  auto type = co_await r.ReadVarint();
  if (!type) co_return;
  switch (*type) {
    case kStreamControl:
      if (peer_control_) co_return Abort(kStreamCreationError, "second control stream");
      peer_control_ = true;
      co_await ServeControl(r);
      co_return;
    case kStreamQpackEncoder:
    case kStreamQpackDecoder: {
      const bool enc = *type == kStreamQpackEncoder;
      bool& seen = enc ? peer_encoder_ : peer_decoder_;
      if (seen) co_return Abort(kStreamCreationError, "second QPACK stream");
      seen = true;
      std::vector<uint8_t> buf(4096);
      for (;;) {
        auto n = co_await r.ReadRaw(buf);
        if (!n) {
          if (!closed_) Abort(kClosedCriticalStream, "QPACK stream closed");
          co_return;
        }
        auto chunk = std::span<const uint8_t>(buf).first(*n);
        if (enc) {
          if (auto st = decoder_.OnEncoderStream(chunk); !st) {
            co_return Abort(qpack::kEncoderStreamError, st.error().Text());
          }
          inserts_event_.Notify();
          (void)co_await FlushDecoder();
        } else if (auto st = encoder_.OnDecoderStream(chunk); !st) {
          co_return Abort(qpack::kDecoderStreamError, st.error().Text());
        }
      }
    }
    case kStreamPush:
      // This side never allows pushes (no MAX_PUSH_ID), and only servers push.
      co_return Abort(client_ ? kIdError : kStreamCreationError, "push stream");
    default:
      // Unknown and reserved stream types are ignored.
      s->CancelRead(kStreamCreationError);
      co_return;
  }
}

Task<void> Connection::ServeControl(FrameReader& r) {
  auto first = co_await r.Next();
  if (!first) {
    if (!closed_) Abort(kClosedCriticalStream, "control stream closed");
    co_return;
  }
  if (first->type != kFrameSettings) co_return Abort(kMissingSettings, "first frame not SETTINGS");
  auto payload = co_await r.Payload(*first);
  if (!payload) co_return Abort(ErrorCode(payload.error()), "SETTINGS");
  auto settings = ParseSettings(*payload);
  if (!settings) co_return Abort(ErrorCode(settings.error()), settings.error().Text());
  peer_settings_ = std::move(*settings);
  encoder_.SetPeerSettings(peer_settings_->Get(kSettingQpackMaxTableCapacity),
                           peer_settings_->Get(kSettingQpackBlockedStreams));
  settings_event_.Notify();
  (void)co_await FlushEncoder();
  for (;;) {
    auto h = co_await r.Next();
    if (!h) {
      if (!closed_) Abort(kClosedCriticalStream, "control stream closed");
      co_return;
    }
    switch (h->type) {
      case kFrameSettings:
      case kFrameData:
      case kFrameHeaders:
      case kFramePushPromise:
        co_return Abort(kFrameUnexpected, "frame not allowed on the control stream");
      case kFrameMaxPushId:
        if (client_) co_return Abort(kFrameUnexpected, "MAX_PUSH_ID from a server");
        break;
      case 0x02:
      case 0x06:
      case 0x08:
      case 0x09:
        co_return Abort(kFrameUnexpected, "HTTP/2 frame on the control stream");
      case kFrameGoaway: {
        auto p = co_await r.Payload(*h);
        if (!p) co_return Abort(ErrorCode(p.error()), "GOAWAY");
        auto id = ParseGoaway(*p);
        if (!id) co_return Abort(kFrameError, "GOAWAY");
        if (peer_goaway_ && *id > *peer_goaway_) co_return Abort(kIdError, "GOAWAY increased");
        peer_goaway_ = *id;
        continue;
      }
      default:
        break;
    }
    if (auto s = co_await r.Skip(*h); !s) {
      if (!closed_) Abort(kClosedCriticalStream, "control stream closed");
      co_return;
    }
  }
}

Task<void> Connection::ReadDatagrams() {
  for (;;) {
    auto d = co_await quic_->ReceiveDatagram();
    if (!d) co_return;
    qw::Reader r(*d);
    auto qsid = r.Varint();
    if (!qsid) co_return Abort(kDatagramError, "malformed HTTP datagram");
    auto it = datagram_streams_.find(*qsid);
    if (it == datagram_streams_.end()) continue;  // no such stream (any more): dropped
    if (auto s = it->second.lock()) {
      auto rest = r.Rest();
      s->OnDatagram(Bytes(rest.begin(), rest.end()));
    }
  }
}

Task<Result<RequestStreamPtr>> Connection::OpenRequestStream(const Request& req) {
  if (!client_) co_return Fail(Error::New("http3: a server opens no requests"));
  if (closed_) co_return Fail(ClosedError());
  if (peer_goaway_) co_return Fail(Error::New("http3: the server is going away"));
  if (!req.protocol.empty() && opts_.require_connect_protocol) {
    auto s = co_await PeerSettings();
    if (!s) co_return Fail(s.error());
    if (s->Get(kSettingEnableConnectProtocol) != 1) {
      co_return Fail(Error::New("http3: the server does not enable extended CONNECT"));
    }
  }
  auto st = co_await quic_->OpenStream();
  if (!st) co_return Fail(st.error());
  auto rs = std::make_shared<RequestStream>(shared_from_this(), *st);
  rs->Register();
  co_return rs;
}

Task<Result<RequestStreamPtr>> Connection::OpenRequest(const Request& req, bool fin) {
  auto rs = co_await OpenRequestStream(req);
  if (!rs) co_return Fail(rs.error());
  if (auto w = co_await (*rs)->WriteHeaders(RequestFields(req), fin); !w) {
    (*rs)->Cancel(kRequestCancelled);
    co_return Fail(w.error());
  }
  co_return rs;
}

Task<Result<Connection::Exchange>> Connection::RoundTrip(const Request& req,
                                                         std::span<const uint8_t> body) {
  auto rs = co_await OpenRequest(req, body.empty());
  if (!rs) co_return Fail(rs.error());
  if (!body.empty()) {
    auto w = co_await (*rs)->Write(body);
    if (!w) co_return Fail(w.error());
    if (auto c = co_await (*rs)->CloseWrite(); !c) co_return Fail(c.error());
  }
  auto head = co_await (*rs)->ReadHeaders();
  if (!head) {
    (*rs)->Cancel(kRequestCancelled);
    co_return Fail(head.error());
  }
  auto resp = ParseResponse(*head);
  if (!resp) {
    (*rs)->Cancel(kMessageError);
    co_return Fail(resp.error());
  }
  co_return Exchange{*rs, std::move(*resp)};
}

Task<void> Connection::AcceptRequests() {
  auto self = shared_from_this();
  for (;;) {
    auto st = co_await quic_->AcceptStream();
    if (!st) break;
    runtime::Spawn(
        quic_->GetExecutor(),
        [self, s = *st]() -> Task<void> {
          auto rs = std::make_shared<RequestStream>(self, s);
          rs->Register();
          auto head = co_await rs->ReadHeaders();
          if (!head) {
            rs->Cancel(Is(head.error(), net::ErrEOF()) ? kRequestIncomplete
                                                        : ErrorCode(head.error()));
            co_return;
          }
          auto req = ParseRequest(*head);
          if (!req || (!req->protocol.empty() && !self->opts_.enable_connect_protocol)) {
            rs->Cancel(kMessageError);
            co_return;
          }
          if (!self->incoming_->TrySend(Incoming{rs, std::move(*req)})) {
            rs->Cancel(kRequestRejected);
          }
        },
        "h3 request head");
  }
  MarkClosed();
}

Task<Result<Connection::Incoming>> Connection::AcceptRequest() {
  auto r = co_await incoming_->Receive();
  if (!r) co_return Fail(ClosedError());
  co_return std::move(*r);
}

}  // namespace orvane::transport::http3
