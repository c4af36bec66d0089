/*
 * Runs one QUIC connection, client or server, as a state machine without sockets or timers of its
 * own: the caller passes in datagrams and the time, and takes datagrams and the next deadline out.
 * After Start, input goes from OnDatagram through ReadPackets and ProcessPacket to OnFrame, which
 * updates streams, keys, connection IDs and credit. Output goes from BuildDatagram to BuildFrames,
 * which turns pending flags and queued bytes into frames and records them per packet number.
 * OnAcked settles these records, while OnLost raises the flags again, so information is resent and
 * not whole packets. The caller takes datagrams until none is left after each event, then arms a
 * timer for NextTimeout and calls OnTimeout when it expires.
 */
#include "transport/quic/endpoint/core.h"

#include <algorithm>
#include <chrono>

#include "common/bytes/endian.h"
#include "transport/quic/api/quic.h"
#include "transport/quic/congestion/cubic/cubic_sender.h"
#include "transport/quic/endpoint/retry.h"
#include "transport/quic/wire/varint.h"

namespace orvane::transport::quic::endpoint {

namespace tc = component::tls::client;

namespace {

// Transport error codes.
constexpr uint64_t kInternalError = 0x01;
constexpr uint64_t kFlowControlError = 0x03;
constexpr uint64_t kFinalSizeError = 0x06;
constexpr uint64_t kFrameEncodingError = 0x07;
constexpr uint64_t kTransportParameterError = 0x08;
constexpr uint64_t kProtocolViolation = 0x0a;
constexpr uint64_t kApplicationError = 0x0c;
constexpr uint64_t kConnectionIdLimitError = 0x09;
constexpr uint64_t kCryptoError = 0x100;  // plus the TLS alert
// Connection IDs this side keeps issued at a time (within the peer's limit).
constexpr uint64_t kMaxOwnCids = 4;

// Packet numbers are written at this fixed length, so Overhead can tell a header's size before the
// number is known.
constexpr size_t kPnLen = 4;
// The most a CRYPTO frame puts before its data: the type, an offset of up to 8 bytes and a length
// of up to 4.
constexpr size_t kCryptoFrameOverhead = 1 + 8 + 4;
// The same bound for a STREAM frame, which also carries the stream ID: type, ID, offset and
// length.
constexpr size_t kStreamFrameOverhead = 1 + 8 + 8 + 4;
// 1 MiB: the least that Sendable lets the application keep buffered on a stream, however little is
// in flight.
constexpr size_t kStreamSendBuffer = 1 << 20;
// BuildFrames lists the newest ranges first, so it is the oldest ones that drop out of an ACK when
// there are more than this.
constexpr size_t kMaxAckRanges = 32;
// What a padded datagram may exceed its size by (see the padding in BuildDatagram).
constexpr size_t kDatagramSlack = 8;
// Ack-eliciting packets that make an acknowledgement go at once (RFC 9000, 13.2.2).
constexpr uint32_t kAckElicitingThreshold = 2;

Bytes RandomId(size_t n) {
  Bytes b(n);
  tc::RandomBytes(b);
  return b;
}

// The default covers the remaining suite, AES-128-GCM, and also any value not listed here.
protect::CipherSuite SuiteOf(uint16_t tls_suite) {
  switch (tls_suite) {
    case tc::kAes256GcmSha384:
      return protect::CipherSuite::kAes256Gcm;
    case tc::kChaCha20Poly1305Sha256:
      return protect::CipherSuite::kChaCha20Poly1305;
    default:
      return protect::CipherSuite::kAes128Gcm;
  }
}

// Chooses the code a CONNECTION_CLOSE carries. An error that matches none of the listed ones goes
// out as PROTOCOL_VIOLATION; TLS failures do not come here, as ReadPackets gives them a crypto
// error code first.
uint64_t CodeOf(const Error& e) {
  if (Is(e, stream::ErrFlowControl())) return kFlowControlError;
  if (Is(e, stream::ErrFinalSize())) return kFinalSizeError;
  if (Is(e, wire::ErrFrameEncoding())) return kFrameEncodingError;
  if (Is(e, wire::ErrTransportParameter())) return kTransportParameterError;
  return kProtocolViolation;
}

// The set maps the start of a range to its end, which is exclusive, and keeps the ranges disjoint
// and not touching. Adding 3 to {0:3, 4:6} extends the first range to 4 and then joins it with the
// second, which gives {0:6}. Adding a number that is already there changes nothing.
void AddPn(std::map<uint64_t, uint64_t>& set, uint64_t pn) {
  auto it = set.upper_bound(pn);
  if (it != set.begin()) {
    auto prev = std::prev(it);
    if (prev->second > pn) return;
    if (prev->second == pn) {
      prev->second = pn + 1;
      if (it != set.end() && it->first == pn + 1) {
        prev->second = it->second;
        set.erase(it);
      }
      return;
    }
  }
  // No range ends at pn, but one may begin right after it. The key of a map entry cannot change,
  // so the range is put in again under its new start: adding 4 to {5:7} gives {4:7}.
  if (it != set.end() && it->first == pn + 1) {
    uint64_t end = it->second;
    set.erase(it);
    set.emplace(pn, end);
    return;
  }
  set.emplace(pn, pn + 1);
}

// Only the last range that starts at or below pn can hold it, as the ranges do not overlap. In
// {0:3, 5:7} the number 3 finds the range 0 to 3, whose exclusive end leaves it out.
bool HasPn(const std::map<uint64_t, uint64_t>& set, uint64_t pn) {
  auto it = set.upper_bound(pn);
  return it != set.begin() && std::prev(it)->second > pn;
}

wire::PacketSpace KindOf(int space) {
  return space == 0   ? wire::PacketSpace::kInitial
         : space == 1 ? wire::PacketSpace::kHandshake
                      : wire::PacketSpace::kOneRtt;
}

}  // namespace

// Copies field by field and leaves the controller at its default, because a Core takes ownership
// of the controller it is given and two connections cannot share one. A new option has to be added
// here by hand, or copies silently lose it.
ClientOptions ClientOptions::CopyWithoutController() const {
  ClientOptions c;
  c.version = version;
  c.tls = tls;
  c.params = params;
  c.max_datagram_size = max_datagram_size;
  c.pmtu_discovery = pmtu_discovery;
  c.pmtu_probe_sizes = pmtu_probe_sizes;
  c.datagrams_follow_mtu = datagrams_follow_mtu;
  c.early_data = early_data;
  c.stateless_reset_key = stateless_reset_key;
  c.connection_id_length = connection_id_length;
  c.segmentation_offload = segmentation_offload;
  c.keep_alive = keep_alive;
  c.max_stream_receive_window = max_stream_receive_window;
  c.max_connection_receive_window = max_connection_receive_window;
  c.clock = clock;
  return c;
}

// The server's counterpart, with the same rule: each new option needs its line here, and the
// controller stays behind.
ServerOptions ServerOptions::CopyWithoutController() const {
  ServerOptions c;
  c.version = version;
  c.versions = versions;
  c.tls = tls;
  c.params = params;
  c.clock = clock;
  c.max_datagram_size = max_datagram_size;
  c.pmtu_discovery = pmtu_discovery;
  c.pmtu_probe_sizes = pmtu_probe_sizes;
  c.datagrams_follow_mtu = datagrams_follow_mtu;
  c.retry_source_connection_id = retry_source_connection_id;
  c.stateless_reset_key = stateless_reset_key;
  c.segmentation_offload = segmentation_offload;
  c.keep_alive = keep_alive;
  c.max_stream_receive_window = max_stream_receive_window;
  c.max_connection_receive_window = max_connection_receive_window;
  c.handshake_timeout = handshake_timeout;
  c.max_half_open = max_half_open;
  return c;
}

// Forgets a stream once both of its directions are over, and does nothing otherwise, so it can be
// called after any event that might be the last one. It destroys the entry: pointers obtained from
// Stream for this ID must not be used afterwards.
void Core::Sweep(StreamId id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  const StreamEntry& e = it->second;
  // A receiving side is over once it was read to the end or reset, or, once the application
  // released the stream, as soon as the peer's final size is known: nothing more will be read.
  const bool abandoned = e.recv && e.released && e.recv->FinalSize();
  const bool recv_done = !e.recv || e.recv->AtEnd() || e.recv->WasReset() || abandoned;
  // A direction the stream does not have counts as done. A reset sending side is done once its
  // RESET_STREAM is no longer waiting to be sent; OnLost sets reset_pending again if that frame is
  // lost while the entry exists.
  const bool send_done = !e.send || e.send->AllAcked() || (e.reset_code && !e.reset_pending);
  if (!recv_done || !send_done) return;
  // Bytes the application never read still count as consumed for the connection's credit.
  if (e.recv && e.recv->FinalSize()) conn_in_->OnConsumed(e.recv->Unread());
  // The two low bits of a stream ID give its kind: bit 1 is set for a unidirectional stream, bit 0
  // for one the server opened. ID 5 (binary 101) is thus a bidirectional stream of the server's.
  const bool bidi = (id & 2) == 0;
  streams_.erase(it);
  // Streams opened by this side count against the peer's limit, so ending one gives the peer no
  // new credit.
  if (LocallyInitiated(id)) return;
  // A stream limit never goes above 2^60 (RFC 9000 section 4.6): a peer closes the connection
  // on a larger MAX_STREAMS.
  constexpr uint64_t kMaxStreamLimit = uint64_t{1} << 60;
  // Each finished stream of the peer's lets it open one more, so the number open at a time stays
  // within the initial limit: with 100 granted, the first one to finish moves the limit to 101.
  if (bidi) {
    if (local_max_bidi_ < kMaxStreamLimit) {
      ++local_max_bidi_;
      max_streams_bidi_pending_ = true;
    }
  } else {
    if (local_max_uni_ < kMaxStreamLimit) {
      ++local_max_uni_;
      max_streams_uni_pending_ = true;
    }
  }
}

// Shared by both constructors, and run before they touch opts_.params further. A null controller
// is replaced by a Cubic sender. recovery_ and conn_in_ point into this object's own storage, so
// they would dangle if the members were copied to another object.
void Core::Init(congestion::CongestionControlPtr cc) {
  if (!cc) cc = congestion::cubic::NewCubicSender(false, 1200, 32 * 1200, 20000 * 1200);
  recovery_storage_.emplace(is_client_, std::move(cc), std::chrono::milliseconds(25));
  recovery_ = &*recovery_storage_;
  conn_in_storage_.emplace(opts_.params.initial_max_data, opts_.max_conn_window);
  local_max_bidi_ = opts_.params.initial_max_streams_bidi;
  local_max_uni_ = opts_.params.initial_max_streams_uni;
  conn_in_ = &*conn_in_storage_;
  // Only key derivation falls back to version 1 when the configured version is unknown. The packet
  // headers still carry opts_.version.
  keys_version_ = wire::IsSupportedVersion(opts_.version) ? opts_.version : wire::kVersion1;
}

// The order matters: the connection IDs come first, then the transport parameters that quote them
// are encoded, and TLS gets the encoded bytes last. A change to opts_.params after the encoding
// would not reach the server.
Core::Core(ClientOptions options)
    : is_client_(true),
      opts_{options.version, std::move(options.params), options.max_datagram_size,
            options.pmtu_discovery, std::move(options.pmtu_probe_sizes), options.keep_alive,
            options.datagrams_follow_mtu, options.max_stream_receive_window,
            options.max_connection_receive_window} {
  Init(std::move(options.controller));
  // The server's ID is not known yet, so the client makes one up. It is kept after dcid_ moves on,
  // because the Initial keys, the Retry tag and the server's transport parameters are all tied to
  // it.
  original_dcid_ = RandomId(8);
  dcid_ = original_dcid_;
  // A length of 0 means the default of 8, and other values are held between 1 and the maximum. The
  // length then applies to every ID this side issues, because a short header does not say how long
  // its connection ID is.
  scid_ =
      RandomId(std::clamp<size_t>(options.connection_id_length ? options.connection_id_length : 8,
                                  1, wire::kMaxConnectionIdLength));
  opts_.params.initial_source_connection_id = scid_;
  // These parameters may come only from a server. They are cleared in case the caller's options
  // carry them, since a server treats them from a client as an error.
  opts_.params.original_destination_connection_id.reset();
  opts_.params.stateless_reset_token.reset();
  opts_.params.preferred_address.reset();
  opts_.params.retry_source_connection_id.reset();
  // With a key of the caller's, the reset tokens can be computed again outside this object; with a
  // random one they are known only here and to the peer.
  reset_key_ =
      options.stateless_reset_key.empty() ? RandomId(32) : std::move(options.stateless_reset_key);
  // Needs scid_, dcid_ and reset_key_ to be set already.
  InitConnectionIds();
  Bytes encoded;
  wire::AppendTransportParameters(opts_.params, encoded);
  tls_.emplace(options.tls, std::move(encoded), options.early_data);
}

// original_dcid is the ID the client first sent to, and client_scid the one it wants to be
// addressed by. A server does not choose dcid_; it takes the client's.
Core::Core(ServerOptions options, std::span<const uint8_t> original_dcid,
           std::span<const uint8_t> client_scid)
    : is_client_(false),
      opts_{options.version, std::move(options.params), options.max_datagram_size,
            options.pmtu_discovery, std::move(options.pmtu_probe_sizes), options.keep_alive,
            options.datagrams_follow_mtu, options.max_stream_receive_window,
            options.max_connection_receive_window} {
  Init(std::move(options.controller));
  original_dcid_.assign(original_dcid.begin(), original_dcid.end());
  dcid_.assign(client_scid.begin(), client_scid.end());
  scid_ = RandomId(8);
  opts_.params.initial_source_connection_id = scid_;
  opts_.params.original_destination_connection_id = original_dcid_;
  opts_.params.retry_source_connection_id = options.retry_source_connection_id;
  // The client's Initial keys follow from the ID it sent this Initial to: after a Retry that is
  // the Retry's source ID, otherwise the ID it made up.
  initial_dcid_ =
      options.retry_source_connection_id ? *options.retry_source_connection_id : original_dcid_;
  // The token came back from the address the Retry went to.
  address_validated_ = options.retry_source_connection_id.has_value();
  handshake_timeout_ = std::chrono::duration_cast<congestion::Duration>(options.handshake_timeout);
  reset_key_ =
      options.stateless_reset_key.empty() ? RandomId(32) : std::move(options.stateless_reset_key);
  InitConnectionIds();
  // Only now does the token exist, as InitConnectionIds derives it. It has to be in place before
  // the parameters are encoded, and it belongs to the connection ID with sequence number 0.
  opts_.params.stateless_reset_token = own_cids_[0].token;
  Bytes encoded;
  wire::AppendTransportParameters(opts_.params, encoded);
  // Early data depends on this side's limits staying as they were when the ticket was issued:
  // the parameters without what differs per connection.
  wire::TransportParameters limits = opts_.params;
  limits.initial_source_connection_id.reset();
  limits.original_destination_connection_id.reset();
  limits.retry_source_connection_id.reset();
  limits.stateless_reset_token.reset();
  limits.preferred_address.reset();
  Bytes context;
  wire::AppendTransportParameters(limits, context);
  server_tls_.emplace(options.tls, std::move(encoded), std::move(context));
}

// Enters the IDs exchanged in the handshake under sequence number 0. Ours is not pending, because
// the peer learns it from the packet headers; the peer's has no reset token until one is
// announced.
void Core::InitConnectionIds() {
  own_cids_[0] = OwnCid{scid_, StatelessResetToken(reset_key_, scid_), false};
  peer_cids_[0] = PeerCid{dcid_, std::nullopt};
}

// Keeps as many IDs issued as the peer stores, but at most four: a peer limit of 8 gives 4, and a
// limit of 0 or 1 counts as 2. New IDs are marked pending, which makes BuildFrames announce them.
// It depends on peer_params_, so it runs after CheckPeerParameters.
void Core::TopUpConnectionIds() {
  const uint64_t limit =
      std::min(std::max<uint64_t>(peer_params_.active_connection_id_limit, 2), kMaxOwnCids);
  while (own_cids_.size() < limit) {
    // All own IDs share one length, since ReadPackets passes scid_.size() to the parser for short
    // headers.
    Bytes id = RandomId(scid_.size());
    const auto token = StatelessResetToken(reset_key_, id);
    own_cids_[next_own_seq_++] = OwnCid{std::move(id), token, true};
  }
}

// The result changes when TopUpConnectionIds adds an ID or the peer retires one, so a list taken
// earlier can be out of date after a datagram was handled.
std::vector<Bytes> Core::ConnectionIds() const {
  std::vector<Bytes> out;
  for (const auto& [seq, c] : own_cids_) out.push_back(c.id);
  return out;
}

bool Core::IsOwnCid(std::span<const uint8_t> id) const {
  for (const auto& [seq, c] : own_cids_) {
    if (std::equal(id.begin(), id.end(), c.id.begin(), c.id.end())) return true;
  }
  // Before the handshake a client's packets may still come to the first ID after it was retired.
  return std::equal(id.begin(), id.end(), scid_.begin(), scid_.end()) && !TlsComplete();
}

// Forgets the ID and queues a RETIRE_CONNECTION_ID for it. The erase invalidates iterators to that
// entry, which is why callers collect the numbers first or leave their loop at once.
void Core::RetirePeerCid(uint64_t seq) {
  peer_cids_.erase(seq);
  retire_pending_.push_back(seq);
}

// Switches to the first spare ID that the peer has not asked to retire, and retires the one used
// so far. Returns false and changes nothing when there is no spare.
bool Core::UseNewPeerCid() {
  for (const auto& [seq, c] : peer_cids_) {
    if (seq == active_peer_seq_ || seq < peer_retire_prior_to_) continue;
    const uint64_t old = active_peer_seq_;
    active_peer_seq_ = seq;
    dcid_ = c.id;
    // Erases from the map being walked, so the function has to return right after it.
    RetirePeerCid(old);
    return true;
  }
  return false;
}

// Compares the tail with every known token, without stopping at a match or at a differing byte, so
// the time taken does not tell how much of a token was right.
bool Core::IsStatelessReset(const std::array<uint8_t, 16>& tail) const {
  bool match = false;
  for (const auto& [seq, c] : peer_cids_) {
    if (!c.token) continue;
    uint8_t diff = 0;
    for (size_t i = 0; i < tail.size(); ++i) diff |= static_cast<uint8_t>(tail[i] ^ (*c.token)[i]);
    match |= diff == 0;
  }
  return match;
}

// A new challenge replaces an unanswered one: from here on only a response with the new bytes
// validates the path.
void Core::StartPathValidation() {
  std::array<uint8_t, 8> data{};
  tc::RandomBytes(data);
  challenge_ = data;
  challenge_pending_ = true;
}

// Called when the client is about to send from another address. The new path gets its own
// connection ID, so that observers cannot link the two paths by it. When no spare ID is left, the
// call fails before anything has changed.
Status Core::ChangePath() {
  if (!is_client_ || !confirmed_ || closed_)
    return orvane::Fail("quic: path change before the handshake is confirmed");
  if (!UseNewPeerCid())
    return orvane::Fail("quic: no spare connection ID of the server's for a new path");
  ++path_changes_;
  StartPathValidation();
  return Ok();
}

bool Core::Resumed() const {
  return is_client_ ? tls_->ConnectionState().resumed : server_tls_->Resumed();
}

// A client learns the verdict during the handshake, so the answer is false until the handshake is
// complete.
bool Core::EarlyDataAccepted() const {
  return is_client_ ? tls_->Complete() && tls_->EarlyDataAccepted()
                    : server_tls_->EarlyDataAccepted();
}

// 0-RTT data flows only from the client to the server, so one protector is enough: the client
// seals with it and the server opens with it.
Status Core::InstallEarlyKeys(uint16_t tls_suite, const Bytes& secret) {
  const auto suite = SuiteOf(tls_suite);
  auto km = protect::DeriveKeys(keys_version_, suite, secret);
  if (!km) return orvane::Fail(km.error());
  auto p = protect::Protector::New(suite, *km);
  if (!p) return orvane::Fail(p.error());
  (is_client_ ? zero_rtt_seal_ : zero_rtt_open_) = std::move(*p);
  return Ok();
}

// Compares the parameters the server sends now with the remembered ones that the 0-RTT packets
// relied on. Without early data there is nothing to compare. Both failures are returned before any
// state has changed.
Status Core::OnEarlyDataVerdict(const wire::TransportParameters& tp) {
  if (!early_params_) return Ok();
  const wire::TransportParameters& was = *early_params_;
  if (tls_->EarlyDataAccepted()) {
    // A server that takes early data may not lower what the client relied on.
    const bool kept =
        tp.initial_max_data >= was.initial_max_data &&
        tp.initial_max_stream_data_bidi_local >= was.initial_max_stream_data_bidi_local &&
        tp.initial_max_stream_data_bidi_remote >= was.initial_max_stream_data_bidi_remote &&
        tp.initial_max_stream_data_uni >= was.initial_max_stream_data_uni &&
        tp.initial_max_streams_bidi >= was.initial_max_streams_bidi &&
        tp.initial_max_streams_uni >= was.initial_max_streams_uni &&
        tp.active_connection_id_limit >= was.active_connection_id_limit &&
        (!was.max_datagram_frame_size ||
         (tp.max_datagram_frame_size &&
          *tp.max_datagram_frame_size >= *was.max_datagram_frame_size));
    if (!kept)
      return orvane::Fail(
          Errorf("%w: limits lowered under accepted early data", wire::ErrProtocolViolation()));
    return Ok();
  }
  // Refused: what the 0-RTT packets carried goes again in 1-RTT packets, within the new limits,
  // which must still hold what was sent.
  const uint64_t streams_bidi = next_bidi_, streams_uni = next_uni_;
  // What was already sent cannot be taken back: if 5 bidirectional streams were opened in 0-RTT
  // and the server now allows 3, the connection has to fail.
  if (conn_out_sent_ > tp.initial_max_data || streams_bidi > tp.initial_max_streams_bidi ||
      streams_uni > tp.initial_max_streams_uni) {
    return orvane::Fail(
        Errorf("%w: early data refused under lower limits", wire::ErrProtocolViolation()));
  }
  SpaceState& sp = spaces_[kApp];
  // The numbers are copied first, because OnLost erases entries from the map they come from.
  std::vector<uint64_t> sent;
  for (const auto& [pn, frames] : sp.sent) sent.push_back(pn);
  for (uint64_t pn : sent) OnLost(kApp, pn);
  // OnLost counted each of them as a lost packet; the subtraction brings the counter back to
  // losses on the path.
  packets_lost_ -= sent.size();  // refused, not lost on the path
  recovery_->ResetSpace(recovery::Space::kApplication);
  zero_rtt_seal_.reset();
  return Ok();
}

bool Core::ECHAccepted() const {
  return is_client_ ? tls_->ConnectionState().ech_accepted : server_tls_->ECHAccepted();
}

uint8_t Core::TlsAlert() const { return is_client_ ? tls_->Alert() : server_tls_->Alert(); }

bool Core::TlsComplete() const { return is_client_ ? tls_->Complete() : server_tls_->Complete(); }

Result<tc::QuicHandshakeOutput> Core::TlsOnData(tc::QuicLevel level,
                                                std::span<const uint8_t> data) {
  return is_client_ ? tls_->OnData(level, data) : server_tls_->OnData(level, data);
}

const Bytes& Core::PeerParamsBytes() const {
  return is_client_ ? tls_->PeerTransportParameters() : server_tls_->PeerTransportParameters();
}

const std::string& Core::NegotiatedProtocol() const {
  return is_client_ ? tls_->ConnectionState().negotiated_protocol
                    : server_tls_->NegotiatedProtocol();
}

Result<Bytes> Core::ExportKeyingMaterial(std::span<const uint8_t> label,
                                         std::span<const uint8_t> context, size_t length) const {
  if (!TlsComplete()) return orvane::Fail("quic: keying material is not available before the handshake");
  return is_client_ ? tls_->ExportKeyingMaterial(label, context, length)
                    : server_tls_->ExportKeyingMaterial(label, context, length);
}

// Runs in Start and, on a client, once more after a Retry, when dcid_ has changed and both
// protectors have to be replaced. Initial packets use AES-128-GCM, whichever suite TLS agrees on
// later.
Status Core::InstallInitialKeys() {
  // A client derives them from the connection ID it sent to (the server's after a Retry).
  auto initial = protect::DeriveInitialSecrets(keys_version_, is_client_ ? dcid_ : initial_dcid_);
  if (!initial) return orvane::Fail(initial.error());
  for (bool sealing : {true, false}) {
    // The client seals with the client's secret; the server opens with it.
    auto km = protect::DeriveKeys(keys_version_, protect::CipherSuite::kAes128Gcm,
                                  sealing ? initial->client : initial->server);
    if (!km) return orvane::Fail(km.error());
    auto p = protect::Protector::New(protect::CipherSuite::kAes128Gcm, *km);
    if (!p) return orvane::Fail(p.error());
    (sealing == is_client_ ? keys_[kInitial].seal : keys_[kInitial].open) = std::move(*p);
  }
  return Ok();
}

// Has to run before the first datagram is read or built, since without the Initial keys neither
// can happen. A server then waits for the client, with a deadline if a timeout above zero is set;
// a client queues its hello, which BuildDatagram sends.
Status Core::Start(Time now) {
  Saw(now);
  if (auto s = InstallInitialKeys(); !s) return s;
  if (!is_client_) {
    if (handshake_timeout_.count() > 0) handshake_deadline_ = now + handshake_timeout_;
    return Ok();
  }
  auto hello = tls_->Start();
  if (!hello) return orvane::Fail(hello.error());
  spaces_[kInitial].crypto_out.Write(*hello);
  if (tls_->EarlyDataOffered()) {
    // 0-RTT keeps within the limits the server gave on the connection that issued the ticket.
    auto tp = wire::ParseTransportParameters(tls_->RememberedTransportParameters(), true);
    // Remembered parameters that do not parse are no failure: the connection goes on without 0-RTT
    // keys.
    if (tp) {
      if (auto s = InstallEarlyKeys(tls_->EarlySecrets().cipher_suite, tls_->EarlySecrets().client);
          !s)
        return s;
      // The remembered limits stand in for the real ones, so that OpenStream and the flow control
      // work before the server has answered. CheckPeerParameters replaces them later.
      peer_params_ = *tp;
      conn_out_limit_ = tp->initial_max_data;
      peer_max_bidi_ = tp->initial_max_streams_bidi;
      peer_max_uni_ = tp->initial_max_streams_uni;
      early_params_ = std::move(*tp);
    }
  }
  return Ok();
}

// Records a transport error of this side's, which the next BuildDatagram sends. The first close
// recorded stays: later errors or a call to Close do not overwrite its code and reason.
void Core::Fail(uint64_t code, std::string reason) {
  if (closed_) return;
  closed_ = CloseInfo{false, false, code, std::move(reason)};
}

// Like Fail, but with the code space chosen by the caller. Nothing is sent here; the next
// BuildDatagram does that.
void Core::Close(bool application, uint64_t code, std::string reason) {
  if (closed_) return;
  closed_ = CloseInfo{false, application, code, std::move(reason)};
}

// Anything but a Handshake secret is stored in the application space, so early secrets must not
// come here: OnCryptoData hands those to InstallEarlyKeys.
Status Core::InstallSecrets(const tc::QuicSecrets& s) {
  const int space = s.level == tc::QuicLevel::kHandshake ? kHandshake : kApp;
  const auto suite = SuiteOf(s.cipher_suite);
  // The first pass takes the client's secret and the second the server's. On a server, sealing is
  // true in the first pass and is_client_ false, so the client's secret goes into open, and in the
  // second pass the server's goes into seal.
  for (bool sealing : {true, false}) {
    auto km = protect::DeriveKeys(keys_version_, suite, sealing ? s.client : s.server);
    if (!km) return orvane::Fail(km.error());
    auto p = protect::Protector::New(suite, *km);
    if (!p) return orvane::Fail(p.error());
    (sealing == is_client_ ? keys_[space].seal : keys_[space].open) = std::move(*p);
  }
  // The secrets are kept because each key update derives the next secret from the current one.
  if (space == kApp) {
    app_suite_ = suite;
    app_own_secret_ = is_client_ ? s.client : s.server;
    app_peer_secret_ = is_client_ ? s.server : s.client;
  }
  return Ok();
}

// Moves only this side's sending keys to the next phase. The receiving keys follow when the peer's
// packets show the new phase bit (see ReadPackets). State changes only after both derivations
// succeeded, so a failure leaves the current keys in use.
Status Core::UpdateKeys() {
  if (!confirmed_ || !keys_[kApp].seal)
    return orvane::Fail("quic: key update before the handshake is confirmed");
  auto next = protect::NextSecret(keys_version_, app_suite_, app_own_secret_);
  if (!next) return orvane::Fail(next.error());
  auto seal = keys_[kApp].seal->NextPhase(keys_version_, *next);
  if (!seal) return orvane::Fail(seal.error());
  keys_[kApp].seal = std::move(*seal);
  app_own_secret_ = std::move(*next);
  write_phase_ = !write_phase_;
  return Ok();
}

// Checks the peer's transport parameters and takes them over. OnCryptoData calls it once per
// connection, as the flag is set even if the check fails.
Status Core::CheckPeerParameters() {
  peer_params_checked_ = true;
  auto tp = wire::ParseTransportParameters(PeerParamsBytes(), is_client_);
  if (!tp) return orvane::Fail(tp.error());
  // The connection IDs the peer used must be the ones it vouches for in the handshake.
  bool ids_ok = tp->initial_source_connection_id && *tp->initial_source_connection_id == dcid_;
  // The server must name the ID the client first sent to, and the Retry's source ID exactly when
  // there was a Retry. This shows that nobody altered these IDs on the way, as the packets they
  // came in are not protected by the handshake's keys.
  if (is_client_) {
    ids_ok =
        ids_ok && tp->original_destination_connection_id &&
        *tp->original_destination_connection_id == original_dcid_ &&
        (retried_ ? tp->retry_source_connection_id && *tp->retry_source_connection_id == retry_scid_
                  : !tp->retry_source_connection_id);
  }
  if (!ids_ok)
    return orvane::Fail(Errorf("%w: connection ID authentication", wire::ErrTransportParameter()));
  if (is_client_) {
    // Comes before the new parameters are taken over, so that limits the server should have kept
    // fail the connection first.
    if (auto st = OnEarlyDataVerdict(*tp); !st) return st;
    // The token belongs to the ID with sequence number 0, which may be gone from the map if it was
    // retired.
    if (auto it = peer_cids_.find(0); it != peer_cids_.end())
      it->second.token = tp->stateless_reset_token;
  }
  peer_params_ = std::move(*tp);
  // A peer delays its acknowledgements up to what it announced (2^14 ms at most).
  recovery_->SetMaxAckDelay(
      std::chrono::milliseconds(std::min<uint64_t>(peer_params_.max_ack_delay_ms, 1 << 14)));
  conn_out_limit_ = std::max(conn_out_limit_, peer_params_.initial_max_data);
  peer_max_bidi_ = std::max(peer_max_bidi_, peer_params_.initial_max_streams_bidi);
  peer_max_uni_ = std::max(peer_max_uni_, peer_params_.initial_max_streams_uni);
  // Streams opened in 0-RTT move to the credit the server gives now.
  for (auto& [id, e] : streams_) {
    if (!e.send || !LocallyInitiated(id)) continue;
    // The peer names its limits from its own side: a bidirectional stream opened here is a remote
    // one to the peer.
    e.send->OnMaxStreamData((id & 2) == 0 ? peer_params_.initial_max_stream_data_bidi_remote
                                          : peer_params_.initial_max_stream_data_uni);
  }
  return Ok();
}

// Feeds the handshake bytes that are in order to TLS and acts on the result: replies are queued
// first, then keys are installed, then the peer's parameters are checked, and only then does the
// completed handshake take effect. Issuing connection IDs needs the parameters from the step
// before.
Status Core::OnCryptoData(Space space) {
  auto& in = spaces_[space].crypto_in;
  Bytes data(in.Readable());
  if (data.empty()) return Ok();
  in.Read(data);
  const auto level = static_cast<tc::QuicLevel>(space);
  // Taken before TLS sees the data, so that the steps for a finished handshake run once, on the
  // change from incomplete to complete.
  const bool was_complete = TlsComplete();
  auto out = TlsOnData(level, data);
  if (!out) return orvane::Fail(out.error());
  // The index relies on TLS levels and packet spaces sharing their numeric values, as does the
  // cast of space above.
  for (auto& [lvl, bytes] : out->send) spaces_[static_cast<int>(lvl)].crypto_out.Write(bytes);
  for (const auto& s : out->secrets) {
    if (s.level == tc::QuicLevel::kEarly) {
      if (auto st = InstallEarlyKeys(s.cipher_suite, s.client); !st) return st;
      continue;
    }
    if (auto st = InstallSecrets(s); !st) return st;
  }
  // A server knows the client's parameters from its hello; a client once the handshake is done.
  if (!peer_params_checked_ && (is_client_ ? TlsComplete() : !PeerParamsBytes().empty())) {
    if (auto st = CheckPeerParameters(); !st) return st;
  }
  // Spare connection IDs go to the peer as soon as the handshake is done.
  if (!was_complete && TlsComplete()) TopUpConnectionIds();
  if (!is_client_ && !was_complete && TlsComplete()) {
    // The server's handshake is confirmed with the client's Finished.
    confirmed_ = true;
    // A client cannot tell by itself that the server has its Finished; HANDSHAKE_DONE tells it and
    // confirms the handshake there.
    handshake_done_pending_ = true;
    recovery_->SetHandshakeConfirmed();
    Discard(kHandshake);
  }
  return Ok();
}

// The pointer is valid until Sweep forgets the stream. Null means that the stream was never opened
// or is already finished, and callers have to tell the two apart where it matters.
Core::StreamEntry* Core::Stream(StreamId id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

// Applies one frame, with one branch per type. A failure makes ReadPackets close the connection,
// while frames that are merely late, such as those for a stream already forgotten, are mostly
// ignored. The ack-eliciting flag gathers over all frames of the packet, and ReadPackets clears it
// before each one.
Status Core::OnFrame(Space space, const wire::Frame& f, Time now) {
  SpaceState& sp = spaces_[space];
  if (wire::AckEliciting(f)) packet_ack_eliciting_ = true;
  if (auto* ack = std::get_if<wire::Ack>(&f)) {
    // The peer's exponent is known for certain only after the handshake; until then the protocol's
    // default of 3 applies. A delay field of 100 then means 100 * 8 = 800 microseconds.
    const uint64_t exponent = TlsComplete() ? peer_params_.ack_delay_exponent : 3;
    const auto delay = recovery::DecodeAckDelay(ack->ack_delay, exponent);
    auto out = recovery_->OnAckReceived(static_cast<recovery::Space>(space), *ack, delay, now);
    if (!out) return orvane::Fail(out.error());
    for (const auto& p : out->acked) OnAcked(space, static_cast<uint64_t>(p.pn));
    for (const auto& p : out->lost) OnLost(space, static_cast<uint64_t>(p.pn));
    return Ok();
  }
  if (auto* c = std::get_if<wire::Crypto>(&f)) {
    auto grown = sp.crypto_in.OnFrame(c->offset, c->data, false);
    if (!grown)
      return orvane::Fail(Errorf("%w: crypto buffer exceeded", wire::ErrProtocolViolation()));
    // A CRYPTO frame with data but no new bytes repeats the client's hello, a sign that the
    // server's answer has not arrived.
    if (!is_client_ && space == kInitial && *grown == 0 && !c->data.empty()) ResendHandshakeFlight();
    return OnCryptoData(space);
  }
  if (auto* s = std::get_if<wire::Stream>(&f)) {
    const auto id = static_cast<StreamId>(s->stream_id);
    if (LocallyInitiated(id)) {
      StreamEntry* e = Stream(id);
      const bool bidi = (id & 2) == 0;
      const uint64_t opened = bidi ? next_bidi_ : next_uni_;
      // Refuses three cases: a stream this side has not opened yet, one of its unidirectional
      // streams already forgotten, and one that has no receiving side. With next_bidi_ at 2 a
      // client has opened IDs 0 and 4, so data on 8 (8 / 4 = 2) is an error.
      if (static_cast<uint64_t>(id) / 4 >= opened || (!bidi && !e) || (e && !e->recv)) {
        return orvane::Fail(
            Errorf("%w: data on a stream not open for it", wire::ErrProtocolViolation()));
      }
      if (!e) return Ok();  // late data of a stream already finished and forgotten
    } else {
      const bool bidi = (id & 2) == 0;
      const uint64_t n = static_cast<uint64_t>(id) / 4;
      const uint64_t limit = bidi ? local_max_bidi_ : local_max_uni_;
      // Stream numbers start at 0, so a limit of 100 allows the numbers 0 to 99.
      if (n >= limit) return orvane::Fail(Errorf("%w: stream limit", wire::ErrProtocolViolation()));
      // Opening a stream opens every lower one of its kind.
      uint64_t& next = bidi ? next_peer_bidi_ : next_peer_uni_;
      // If the first frame a server gets is for stream 8, then n is 2 and the streams 0, 4 and 8
      // are created and queued for AcceptStream in that order.
      for (; next <= n; ++next) {
        // The lowest bit names the opener: when this side is the client, the stream is the
        // server's and gets a 1.
        StreamId nid = static_cast<StreamId>(next * 4 + (bidi ? 0 : 2) + (is_client_ ? 1 : 0));
        StreamEntry e;
        e.recv.emplace(bidi ? opts_.params.initial_max_stream_data_bidi_remote
                            : opts_.params.initial_max_stream_data_uni,
                       opts_.max_stream_window);
        // For the peer this is a stream it opened itself, so its limit for local ones applies.
        if (bidi) e.send.emplace(peer_params_.initial_max_stream_data_bidi_local);
        streams_.emplace(nid, std::move(e));
        (bidi ? accept_bidi_ : accept_uni_).push_back(nid);
      }
    }
    StreamEntry* e = Stream(id);
    if (!e || !e->recv) return Ok();  // a stream already finished and forgotten
    auto grown = e->recv->OnFrame(s->offset, s->data, s->fin);
    if (!grown) return orvane::Fail(grown.error());
    // The connection's credit counts only the growth of the stream's highest offset, so data that
    // is sent again is not charged twice.
    if (auto st = conn_in_->OnReceived(*grown); !st) return st;
    // The peer's end may be the stream's last event (the application read everything before,
    // or released the stream, and this side's sending is over): nothing else would forget it.
    if (s->fin) Sweep(id);
    return Ok();
  }
  if (auto* m = std::get_if<wire::MaxData>(&f)) {
    // Frames can arrive out of order, and an older MAX_DATA must not take back credit that a newer
    // one gave.
    conn_out_limit_ = std::max(conn_out_limit_, m->maximum);
    return Ok();
  }
  if (auto* m = std::get_if<wire::MaxStreamData>(&f)) {
    if (StreamEntry* e = Stream(static_cast<StreamId>(m->stream_id)); e && e->send)
      e->send->OnMaxStreamData(m->maximum);
    return Ok();
  }
  if (auto* m = std::get_if<wire::MaxStreams>(&f)) {
    uint64_t& limit = m->bidi ? peer_max_bidi_ : peer_max_uni_;
    limit = std::max(limit, m->maximum);
    return Ok();
  }
  if (auto* r = std::get_if<wire::ResetStream>(&f)) {
    StreamEntry* e = Stream(static_cast<StreamId>(r->stream_id));
    if (!e || !e->recv) return Ok();
    // A reset fixes the stream's final size. Bytes up to it that never arrived still count against
    // the connection's credit, so both sides agree on how much is used.
    auto grown = e->recv->OnReset(r->final_size);
    if (!grown) return orvane::Fail(grown.error());
    // Kept for PeerResetCode, which can return it as long as the entry exists.
    e->peer_reset_code = r->error_code;
    if (auto st = conn_in_->OnReceived(*grown); !st) return st;
    // A released stream has no reader left to see the code. (One still in use keeps it until
    // its reader has seen the reset.)
    if (e->released) Sweep(static_cast<StreamId>(r->stream_id));
    return Ok();
  }
  if (auto* st = std::get_if<wire::StopSending>(&f)) {
    StreamEntry* e = Stream(static_cast<StreamId>(st->stream_id));
    if (!e) return Ok();
    if (!e->send)
      return orvane::Fail(
          Errorf("%w: STOP_SENDING on a receive-only stream", wire::ErrProtocolViolation()));
    e->peer_stop_code = st->error_code;
    // The sending side ends with a reset carrying the peer's code.
    if (!e->reset_code) {
      e->reset_code = st->error_code;
      e->reset_pending = true;
    }
    return Ok();
  }
  // Only queued here; BuildFrames sends the same 8 bytes back in the next packet of the
  // application space that has room.
  if (auto* p = std::get_if<wire::PathChallenge>(&f)) {
    path_responses_.push_back(p->data);
    return Ok();
  }
  if (auto* p = std::get_if<wire::PathResponse>(&f)) {
    // Only the latest challenge counts, so a late answer to an earlier one is ignored. A match
    // also lifts the limit on what a server sends to a new address.
    if (challenge_ && p->data == *challenge_) {
      challenge_.reset();
      challenge_pending_ = false;
      path_limited_ = false;
      ++paths_validated_;
    }
    return Ok();
  }
  if (auto* n = std::get_if<wire::NewConnectionId>(&f)) {
    if (n->retire_prior_to > n->sequence) {
      return orvane::Fail(
          Errorf("%w: retire_prior_to beyond the sequence number", wire::ErrFrameEncoding()));
    }
    // A repeated frame is normal after a loss, but it must carry the same ID and token. An entry
    // without a token, such as the one from the handshake, takes the token from the frame.
    if (auto it = peer_cids_.find(n->sequence); it != peer_cids_.end()) {
      const bool same = std::equal(n->connection_id.begin(), n->connection_id.end(),
                                   it->second.id.begin(), it->second.id.end()) &&
                        (!it->second.token || *it->second.token == n->reset_token);
      if (!same)
        return orvane::Fail(
            Errorf("%w: connection ID sequence number reused", wire::ErrProtocolViolation()));
      it->second.token = n->reset_token;
    } else if (n->sequence < peer_retire_prior_to_) {
      retire_pending_.push_back(n->sequence);  // already retired by an earlier frame
    } else {
      peer_cids_[n->sequence] =
          PeerCid{Bytes(n->connection_id.begin(), n->connection_id.end()), n->reset_token};
    }
    // The new ID was stored above before older ones are retired, because it may be the only one
    // left. With ID 0 in use, a frame with sequence 1 and retire_prior_to 1 stores ID 1, switches
    // to it and retires ID 0. The threshold is raised first, as UseNewPeerCid skips the IDs below
    // it.
    if (n->retire_prior_to > peer_retire_prior_to_) {
      peer_retire_prior_to_ = n->retire_prior_to;
      if (active_peer_seq_ < peer_retire_prior_to_ && !UseNewPeerCid()) {
        return orvane::Fail(
            Errorf("%w: every connection ID retired", wire::ErrProtocolViolation()));
      }
      // The numbers are gathered first, since RetirePeerCid erases from the map.
      std::vector<uint64_t> old;
      for (const auto& [seq, c] : peer_cids_) {
        if (seq < peer_retire_prior_to_) old.push_back(seq);
      }
      for (uint64_t seq : old) RetirePeerCid(seq);
    }
    // Counted after the retirements, which may have made room for the new ID. The close is
    // recorded here with its own code, as CodeOf has none for this case; the later Fail in
    // ReadPackets then changes nothing.
    if (peer_cids_.size() > opts_.params.active_connection_id_limit) {
      Fail(kConnectionIdLimitError, "too many connection IDs");
      return orvane::Fail("quic: too many connection IDs");
    }
    return Ok();
  }
  if (auto* r = std::get_if<wire::RetireConnectionId>(&f)) {
    if (r->sequence >= next_own_seq_) {
      return orvane::Fail(
          Errorf("%w: retiring a connection ID never issued", wire::ErrProtocolViolation()));
    }
    auto it = own_cids_.find(r->sequence);
    if (it == own_cids_.end()) return Ok();  // retired before
    // packet_dcid_ is the destination ID of the packet being processed. The protocol forbids
    // retiring an ID in a packet that is sent to that same ID.
    if (std::equal(packet_dcid_.begin(), packet_dcid_.end(), it->second.id.begin(),
                   it->second.id.end())) {
      return orvane::Fail(Errorf("%w: retiring the connection ID the packet was sent to",
                                 wire::ErrProtocolViolation()));
    }
    own_cids_.erase(it);
    // Each retired ID is replaced by a new one, so the peer keeps its spares.
    TopUpConnectionIds();
    return Ok();
  }
  if (auto* c = std::get_if<wire::ConnectionClose>(&f)) {
    // If this side was already closing, its own reason stays on record.
    if (!closed_) {
      closed_ = CloseInfo{true, c->application, c->error_code,
                          std::string(c->reason.begin(), c->reason.end())};
    }
    close_sent_ = true;  // draining: nothing more is sent
    return Ok();
  }
  if (std::holds_alternative<wire::HandshakeDone>(f)) {
    if (!is_client_)
      return orvane::Fail(Errorf("%w: HANDSHAKE_DONE from a client", wire::ErrProtocolViolation()));
    // A repeated HANDSHAKE_DONE, as after a loss, has no further effect.
    if (!confirmed_) {
      confirmed_ = true;
      recovery_->SetHandshakeConfirmed();
      Discard(kHandshake);
    }
    return Ok();
  }
  if (auto* d = std::get_if<wire::Datagram>(&f)) {
    if (!opts_.params.max_datagram_frame_size ||
        d->data.size() > *opts_.params.max_datagram_frame_size) {
      return orvane::Fail(Errorf("%w: datagram not offered", wire::ErrProtocolViolation()));
    }
    // When 256 datagrams wait to be read, further ones are dropped. DATAGRAM frames are unreliable
    // by design, so the peer has to expect that.
    if (datagrams_in_.size() < 256) datagrams_in_.emplace_back(d->data.begin(), d->data.end());
    return Ok();
  }
  // PADDING, PING, STOP_SENDING, NEW_TOKEN, the connection ID frames and the blocked signals
  // need no action here.
  return Ok();
}

// The packet kind is given apart from the space, because 0-RTT and 1-RTT packets share the
// application space and its packet numbers but may not carry the same frames.
Status Core::ProcessPacket(Space space, std::span<const uint8_t> payload, Time now, bool zero_rtt) {
  return wire::ParseFrames(payload, zero_rtt ? wire::PacketSpace::kZeroRtt : KindOf(space),
                           [&](const wire::Frame& f) { return OnFrame(space, f, now); });
}

// Opens the packets of a datagram one after another and returns how many were accepted. Zero makes
// OnDatagram check for a stateless reset. A packet that cannot be used is skipped with continue,
// which works because the position has already moved past it. The datagram's bytes are changed in
// place.
size_t Core::ReadPackets(std::span<uint8_t> d, Time now) {
  size_t opened_count = 0;
  // Counted whether or not the packets open, as this is the base for how much a server may send to
  // an unproven address.
  bytes_received_ += d.size();
  size_t at = 0;
  while (at < d.size() && !close_sent_) {
    auto rest = d.subspan(at);
    auto h = wire::ParseHeader(rest, scid_.size());
    // Without a readable header the packet's end is unknown, so the rest of the datagram cannot be
    // read either.
    if (!h) return opened_count;
    auto packet = rest.first(h->packet_end);
    at += h->packet_end;
    if (h->type == wire::PacketType::kVersionNegotiation) {
      if (!is_client_) return opened_count;
      // Only an answer to our first flight counts, and only when it does not list our version.
      if (any_packet_processed_ ||
          !std::equal(h->dcid.begin(), h->dcid.end(), scid_.begin(), scid_.end()) ||
          !std::equal(h->scid.begin(), h->scid.end(), original_dcid_.begin(),
                      original_dcid_.end())) {
        return opened_count;
      }
      std::vector<uint32_t> versions;
      // The list holds 4-byte big-endian numbers, and an incomplete one at the end is ignored.
      for (size_t i = 0; i + 4 <= h->versions.size(); i += 4) {
        versions.push_back(bytes::LoadBE32(h->versions.data() + i));
      }
      if (std::find(versions.begin(), versions.end(), opts_.version) != versions.end())
        return opened_count;
      offered_versions_ = std::move(versions);
      version_refused_ = true;
      // The close is not announced, since the two sides share no version to say it in. The
      // versions the server listed are kept in offered_versions_.
      closed_ = CloseInfo{true, false, 0, "version negotiation"};
      close_sent_ = true;
      return opened_count;
    }
    if (h->type == wire::PacketType::kRetry) {
      // One Retry, before anything else from the server, addressed to us and carrying a tag
      // made over our first destination connection ID.
      if (!is_client_ || retried_ || got_server_initial_ || any_packet_processed_ ||
          h->version != opts_.version ||
          !std::equal(h->dcid.begin(), h->dcid.end(), scid_.begin(), scid_.end()) ||
          h->token.empty() || !protect::VerifyRetry(keys_version_, original_dcid_, packet)) {
        continue;
      }
      retried_ = true;
      retry_scid_.assign(h->scid.begin(), h->scid.end());
      token_.assign(h->token.begin(), h->token.end());
      // Set before the keys are installed, because a client derives its Initial keys from dcid_.
      dcid_ = retry_scid_;
      peer_cids_[0].id = dcid_;
      if (!InstallInitialKeys()) {
        Fail(kInternalError, "initial keys after retry");
        return opened_count;
      }
      // The hello goes again under the new keys, with the token.
      SpaceState& init = spaces_[kInitial];
      // Everything written to the Initial crypto stream is marked as lost and goes out again from
      // offset 0. The next packet number is left as it is, as a Retry does not restart the
      // numbering.
      init.sent.clear();
      init.crypto_out.OnLost(0, static_cast<size_t>(init.crypto_out.Written()), false);
      recovery_->ResetSpace(recovery::Space::kInitial);
      continue;
    }
    int space;
    const bool zero_rtt = h->type == wire::PacketType::kZeroRtt;
    switch (h->type) {
      case wire::PacketType::kInitial:
        space = kInitial;
        break;
      case wire::PacketType::kHandshake:
        space = kHandshake;
        break;
      case wire::PacketType::kZeroRtt:
        if (is_client_) continue;
        space = kApp;
        break;
      case wire::PacketType::kOneRtt:
        space = kApp;
        break;
      default:
        continue;
    }
    // Short headers carry no version, so only long ones can be checked.
    if (h->type != wire::PacketType::kOneRtt && h->version != opts_.version) continue;
    // A client's Initial and 0-RTT packets go to the connection ID it chose until it hears from us.
    const bool to_us =
        IsOwnCid(h->dcid) ||
        (!is_client_ && h->type != wire::PacketType::kOneRtt &&
         std::equal(h->dcid.begin(), h->dcid.end(), initial_dcid_.begin(), initial_dcid_.end()));
    if (!to_us) continue;
    Keys& k = keys_[space];
    // A packet that comes before its keys exist, or after its space was discarded, is dropped and
    // not kept; the peer sends again what goes unacknowledged.
    if (zero_rtt ? !zero_rtt_open_ : (!k.open || spaces_[space].discarded)) continue;
    Bytes server_scid(h->scid.begin(), h->scid.end());
    struct {
      uint64_t pn;
      std::span<uint8_t> payload;
    } opened_packet;
    auto* opened = &opened_packet;
    {
      // Header protection comes off first, because it hides the key phase and the length of the
      // packet number, and the payload cannot be opened without the full number.
      auto u = protect::RemoveHeaderProtection((zero_rtt ? zero_rtt_open_ : k.open)->Header(),
                                               packet, h->pn_offset);
      if (!u) continue;
      // The header holds only the low bytes of the number, and the rest follows from the largest
      // one received. After 299 (0x12b), a single byte 0x2e stands for 302 (0x12e), the closest
      // match to the expected 300.
      const uint64_t pn = static_cast<uint64_t>(
          wire::DecodePacketNumber(spaces_[space].largest_received, u->truncated_pn, u->pn_len));
      const size_t header_len = h->pn_offset + u->pn_len;
      protect::Protector* p = zero_rtt ? zero_rtt_open_.get() : k.open.get();
      const bool new_phase = space == kApp && !zero_rtt && u->KeyPhase() != read_phase_;
      if (new_phase) {
        // The peer moved to its next keys (answering ours, or updating on its own).
        if (!next_open_) {
          auto secret = protect::NextSecret(keys_version_, app_suite_, app_peer_secret_);
          if (!secret) continue;
          auto next = k.open->NextPhase(keys_version_, *secret);
          if (!next) continue;
          next_peer_secret_ = std::move(*secret);
          next_open_ = std::move(*next);
        }
        p = next_open_.get();
      }
      auto payload = p->OpenPayload(packet, header_len, pn);
      if (!payload) continue;
      // The switch waits until a packet really opened under the next keys, so a damaged phase bit
      // alone cannot move them.
      if (new_phase) {
        k.open = std::move(next_open_);
        app_peer_secret_ = std::move(next_peer_secret_);
        read_phase_ = !read_phase_;
        ++peer_key_updates_;
        // If the peer updated on its own, read_phase_ now differs from write_phase_ and this
        // side's sending keys follow. If the peer was answering our update, the two are equal
        // again and nothing is left to do.
        if (write_phase_ != read_phase_) (void)UpdateKeys();
      }
      opened_packet = {pn, *payload};
    }
    // The client now addresses the server by the ID the server chose. This happens once, with the
    // first Initial that opened; later source IDs do not change it.
    if (is_client_ && space == kInitial && !got_server_initial_) {
      got_server_initial_ = true;
      dcid_ = server_scid;
      peer_cids_[0].id = dcid_;
    }
    SpaceState& sp = spaces_[space];
    // A duplicate is found only after opening, as the number is not known earlier. Its frames must
    // not take effect a second time.
    if (HasPn(sp.received, opened->pn)) continue;
    packet_dcid_ = h->dcid;
    packet_ack_eliciting_ = false;
    // The number is recorded as received only after this succeeds, so a packet that failed is not
    // acknowledged.
    if (auto s = ProcessPacket(static_cast<Space>(space), opened->payload, now, zero_rtt); !s) {
      if (Is(s.error(), tc::ErrJlsNotAuthenticated())) {
        // Nothing is answered: the client goes to whoever the caller passes it on to.
        jls_rejected_ = true;
        closed_ = CloseInfo{false, false, 0, s.error().Text()};
        close_sent_ = true;
        return opened_count;
      }
      // During the handshake an error that is none of the known transport errors is taken as one
      // from TLS. An alert of 40 is then sent as 0x100 + 40 = 0x128.
      const bool tls_failure = !TlsComplete() && !Is(s.error(), wire::ErrFrameEncoding()) &&
                               !Is(s.error(), wire::ErrProtocolViolation()) &&
                               !Is(s.error(), stream::ErrFlowControl()) &&
                               !Is(s.error(), stream::ErrFinalSize()) &&
                               !Is(s.error(), recovery::ErrAckOfUnsentPacket()) &&
                               !Is(s.error(), wire::ErrTransportParameter());
      // A TLS failure closes with its alert as the crypto error.
      Fail(tls_failure ? kCryptoError + TlsAlert() : CodeOf(s.error()), s.error().Text());
      return opened_count;
    }
    AddPn(sp.received, opened->pn);
    any_packet_processed_ = true;
    ++opened_count;
    // The caller answers where authentic packets come from (a probe's response must go back on
    // its path), so any packet that advances the space moves the path, probes included.
    if (space == kApp && !zero_rtt && static_cast<int64_t>(opened->pn) > sp.largest_received) {
      last_app_dcid_.assign(h->dcid.begin(), h->dcid.end());
      app_advanced_ = true;
    }
    if (zero_rtt) ++zero_rtt_received_;
    // The client has the 1-RTT keys: its 0-RTT packets are over.
    if (space == kApp && !zero_rtt && !is_client_) zero_rtt_open_.reset();
    last_activity_ = now;
    // Lets the next ack-eliciting packet this side sends restart the idle period once more.
    sent_since_arrival_ = false;
    // Has to run before largest_received is raised below, since it compares the new number with
    // the old value.
    OnPacketReceived(static_cast<Space>(space), opened->pn, packet_ack_eliciting_, now);
    if (static_cast<int64_t>(opened->pn) > sp.largest_received) {
      sp.largest_received = static_cast<int64_t>(opened->pn);
      // BuildFrames measures the acknowledgement delay from this moment, so it belongs to the
      // largest packet and not to the latest one.
      sp.largest_received_time = now;
    }
    if (space == kHandshake) {
      recovery_->SetPeerCompletedAddressValidation();
      // A server's peer proved its address; and the server is done with the Initial space.
      if (!is_client_) {
        address_validated_ = true;
        Discard(kInitial);
      }
    }
  }
  return opened_count;
}

// Decides how soon a packet is acknowledged. One that asks for no acknowledgement starts none, or
// two sides could acknowledge each other's ACKs without end; its number is still reported in the
// next ACK.
void Core::OnPacketReceived(Space space, uint64_t pn, bool ack_eliciting, Time now) {
  if (!ack_eliciting) return;
  SpaceState& sp = spaces_[space];
  // Out of order: below the largest received, or beyond it with a gap, which the sender learns
  // about at once to detect its loss.
  const auto n = static_cast<int64_t>(pn);
  // With 10 as the largest so far, 11 is in order, 13 leaves a gap and 9 is late. The first packet
  // of a space counts as in order, whatever its number.
  const bool out_of_order =
      sp.largest_received >= 0 && (n < sp.largest_received || n > sp.largest_received + 1);
  sp.ack_needed = true;
  ++sp.unacked_eliciting;
  // The handshake spaces are acknowledged at once, because a delay there slows the handshake down.
  if (space != kApp || out_of_order || sp.unacked_eliciting >= kAckElicitingThreshold) {
    // Only the first waiting packet sets the deadline; later ones do not push it back.
    sp.ack_now = true;
  } else if (sp.ack_deadline.IsZero()) {
    sp.ack_deadline = now + std::chrono::milliseconds(opts_.params.max_ack_delay_ms);
  }
}

// Tells whether an ACK justifies a packet of its own. One that is needed but not due only goes
// along with other frames.
bool Core::AckDue(const SpaceState& sp, Space space, Time now) const {
  return sp.ack_needed && (sp.ack_now || space != kApp ||
                           (!sp.ack_deadline.IsZero() && sp.ack_deadline <= now));
}

// Returns whether at least one packet was accepted. new_path tells that the datagram came from
// another address than before; it is acted on only by a server, after the handshake is confirmed,
// and only when the datagram held a 1-RTT packet with a new largest number, so that old packets
// arriving late do not move the connection back.
bool Core::OnDatagram(std::span<uint8_t> d, Time now, bool new_path) {
  Saw(now);
  if (!closing_until_.IsZero()) {
    // Nothing in it is read: the peer learns (again) that the connection is closed.
    OnDatagramWhileClosing(d.size(), now);
    return false;
  }
  // A stateless reset ends in a token: kept before opening packets changes the datagram.
  std::array<uint8_t, 16> tail{};
  if (d.size() >= tail.size()) std::copy(d.end() - 16, d.end(), tail.begin());
  app_advanced_ = false;
  const size_t opened = ReadPackets(d, now);
  if (!opened) {
    // A reset looks like an ordinary short-header packet that fails to open, so it is checked only
    // then. It has the top bit of the first byte clear and at least 21 bytes, the last 16 of which
    // are the token.
    if (!closed_ && d.size() >= 21 && (d[0] & 0x80) == 0 && IsStatelessReset(tail)) {
      closed_ = CloseInfo{true, false, 0, "stateless reset"};
      close_sent_ = true;  // the peer has no state left: nothing more is sent
    }
    return false;
  }
  // While the new address is unproven, each accepted datagram adds to what may be sent to it.
  if (path_limited_) path_received_ += d.size();
  // A server follows its client to a new address once a non-probing packet came from there;
  // under a new connection ID of the client's when the client moved to a new one of ours.
  if (new_path && !is_client_ && app_advanced_ && confirmed_ && !closed_) {
    ++path_changes_;
    if (last_app_dcid_ != last_path_dcid_ && !last_path_dcid_.empty()) (void)UseNewPeerCid();
    last_path_dcid_ = last_app_dcid_;
    StartPathValidation();
    path_limited_ = true;
    // The datagram that revealed the path opens its budget: 1200 bytes received allow 3600 to be
    // sent before the challenge is answered.
    path_received_ = d.size();
    path_sent_ = 0;
  } else if (app_advanced_ && last_path_dcid_.empty()) {
    // Remembers which of our IDs the client used first, so that a later move can be told apart
    // from a mere change of address under the same ID.
    last_path_dcid_ = last_app_dcid_;
  }
  return true;
}

// Limits how often the close is repeated. BuildDatagram sets the next mark to twice the count so
// far, so a steady stream of datagrams is answered at the 1st, 2nd, 4th, 8th and so on. In
// between, an answer is due when a probe timeout has passed since the last one.
void Core::OnDatagramWhileClosing(size_t size, Time now) {
  if (now >= closing_until_) return;  // over (OnTimeout ends it)
  bytes_received_ += size;
  ++closing_received_;
  if (closing_received_ >= closing_answer_at_ ||
      now - last_close_sent_ >= recovery_->ProbeTimeout(recovery::Space::kApplication)) {
    close_again_ = true;
  }
}

// Settles what an acknowledged packet carried. A number without a record is ignored: the packet
// held nothing to track, or it was acknowledged or declared lost before.
void Core::OnAcked(Space space, uint64_t pn) {
  SpaceState& sp = spaces_[space];
  auto it = sp.sent.find(pn);
  if (it == sp.sent.end()) return;
  for (const auto& f : it->second) {
    if (f.kind == SentFrame::kCrypto) sp.crypto_out.OnAcked(f.offset, f.len, false);
    if (f.kind == SentFrame::kStream) {
      if (StreamEntry* e = Stream(f.stream); e && e->send) e->send->OnAcked(f.offset, f.len, f.fin);
    }
  }
  for (const auto& f : it->second) {
    if (f.kind == SentFrame::kMtuProbe) {
      // The path carries datagrams of this size: send at it from now on.
      probe_in_flight_ = false;
      // Ends the search: the sizes are tried in the order of the list, and the first one that gets
      // through is kept.
      probe_index_ = opts_.pmtu_probe_sizes.size();
      if (f.len > opts_.max_datagram_size) {
        opts_.max_datagram_size = f.len;
        recovery_->Controller().SetMaxDatagramSize(static_cast<int64_t>(f.len));
      }
    }
  }
  // The IDs are copied out because the erase below frees the frame list. Sweep comes last, as it
  // may destroy the streams; a second call for the same ID finds nothing and returns.
  boost::container::small_vector<StreamId, 2> touched;
  for (const auto& f : it->second) {
    if (f.kind == SentFrame::kStream || f.kind == SentFrame::kResetStream)
      touched.push_back(f.stream);
  }
  sp.sent.erase(it);
  for (StreamId id : touched) Sweep(id);
}

// Does not send anything itself. Lost CRYPTO and STREAM ranges go back to their send buffers, and
// for control frames the pending flag is raised again, so that BuildFrames writes the value
// current at that time and not the one that was lost.
void Core::OnLost(Space space, uint64_t pn) {
  SpaceState& sp = spaces_[space];
  auto it = sp.sent.find(pn);
  if (it == sp.sent.end()) return;
  ++packets_lost_;
  for (const auto& f : it->second) {
    switch (f.kind) {
      case SentFrame::kCrypto:
        sp.crypto_out.OnLost(f.offset, f.len, false);
        break;
      case SentFrame::kStream:
        if (StreamEntry* e = Stream(f.stream); e && e->send)
          e->send->OnLost(f.offset, f.len, f.fin);
        break;
      case SentFrame::kMaxData:
        max_data_pending_ = true;
        break;
      case SentFrame::kHandshakeDone:
        handshake_done_pending_ = true;
        break;
      case SentFrame::kResetStream:
        if (StreamEntry* e = Stream(f.stream)) e->reset_pending = true;
        break;
      case SentFrame::kStopSending:
        if (StreamEntry* e = Stream(f.stream)) e->stop_pending = true;
        break;
      case SentFrame::kMtuProbe:
        probe_in_flight_ = false;
        ++probe_index_;  // too big for the path: try the next size down
        break;
      // In this record the fin field holds the direction: BuildFrames stores there whether the
      // limit was for bidirectional streams.
      case SentFrame::kMaxStreams:
        (f.fin ? max_streams_bidi_pending_ : max_streams_uni_pending_) = true;
        break;
      case SentFrame::kMaxStreamData:
        if (StreamEntry* e = Stream(f.stream)) e->max_stream_data_pending = true;
        break;
      case SentFrame::kNewCid:
        // Here the stream field holds the ID's sequence number. An ID retired in the meantime is
        // no longer in the map and is not announced again.
        if (auto c = own_cids_.find(static_cast<uint64_t>(f.stream)); c != own_cids_.end())
          c->second.pending = true;
        break;
      case SentFrame::kRetireCid:
        retire_pending_.push_back(static_cast<uint64_t>(f.stream));
        break;
      case SentFrame::kPathChallenge:
        // A challenge that has been answered since is not repeated.
        if (challenge_) challenge_pending_ = true;
        break;
      // Frames recorded as kOther, which are PING, PATH_RESPONSE and DATAGRAM, are not sent again.
      default:
        break;
    }
  }
  sp.sent.erase(it);
}

// Sends the server's handshake bytes again when the client repeats its hello, without waiting for
// the probe timeout. The unacknowledged CRYPTO ranges of both handshake spaces are marked as lost,
// and the next datagrams carry them.
void Core::ResendHandshakeFlight() {
  // A few times per connection (once per datagram, however many of its frames repeat), within
  // the limit on what a server sends before the client's address is proven (the sending side
  // checks it); the probe timeout covers any more.
  constexpr int kMaxFlightResends = 4;
  if (flight_resends_ >= kMaxFlightResends || flight_resent_at_ == bytes_received_) return;
  const auto has_crypto = [](const SentFrames& frames) {
    return std::any_of(frames.begin(), frames.end(),
                       [](const SentFrame& f) { return f.kind == SentFrame::kCrypto; });
  };
  SpaceState& initial = spaces_[kInitial];
  if (initial.discarded ||
      std::none_of(initial.sent.begin(), initial.sent.end(),
                   [&](const auto& p) { return has_crypto(p.second); })) {
    return;  // the client has the server's hello: nothing of it was lost
  }
  ++flight_resends_;
  flight_resent_at_ = bytes_received_;  // grows with every datagram: marks this one
  for (Space space : {kInitial, kHandshake}) {
    SpaceState& sp = spaces_[space];
    if (sp.discarded) continue;
    // The packets stay on record, so a late acknowledgement of the first copy still counts.
    for (const auto& [pn, frames] : sp.sent) {
      for (const auto& f : frames) {
        if (f.kind == SentFrame::kCrypto) sp.crypto_out.OnLost(f.offset, f.len, false);
      }
    }
  }
}

// Ends a packet number space for good; a second call does nothing. Without keys its packets can be
// neither read nor written, and the frame records go as well, since no acknowledgement for them
// can be read any more.
void Core::Discard(Space space) {
  if (spaces_[space].discarded) return;
  keys_[space].open.reset();
  keys_[space].seal.reset();
  spaces_[space].discarded = true;
  spaces_[space].sent.clear();
  recovery_->DiscardSpace(static_cast<recovery::Space>(space));
}

// The bytes a packet needs besides its frames. It has to match the headers that BuildDatagram
// writes, or packets overrun the datagram. With 8-byte IDs a 1-RTT packet takes 1 + 8 + 4 + 16 =
// 29 bytes and a Handshake packet 45, with 2 bytes allowed for the length field. An Initial adds
// the token and its length.
size_t Core::Overhead(Space space) const {
  if (space == kApp && ZeroRttSending())
    return 1 + 4 + 1 + dcid_.size() + 1 + scid_.size() + 2 + kPnLen + protect::kTagLength;
  if (space == kApp) return 1 + dcid_.size() + kPnLen + protect::kTagLength;
  return 1 + 4 + 1 + dcid_.size() + 1 + scid_.size() +
         (space == kInitial ? wire::VarintSize(token_.size()) + token_.size() : 0) + 2 + kPnLen +
         protect::kTagLength;
}

// Fills one packet's payload up to room bytes. The order below is the order of priority: the ACK,
// path and connection ID frames, CRYPTO, control frames, datagrams, and stream data last. Each
// frame but the ACK gets a record that OnAcked and OnLost use later; an ACK is not repeated,
// because a newer one replaces it. out must be empty on entry.
void Core::BuildFrames(Space space, size_t room, bool congestion_ok, std::vector<uint8_t>& out,
                       std::vector<SentFrame>& record, bool& ack_eliciting, Time now) {
  SpaceState& sp = spaces_[space];
  ack_eliciting = false;
  auto left = [&] { return room > out.size() ? room - out.size() : 0; };
  // An ACK that is not due yet goes only in a packet that is sent anyway: it is taken back below
  // when nothing ack-eliciting joins it.
  const bool ack_due = AckDue(sp, space, now);
  bool ack_added = false;
  if (sp.ack_needed && sp.largest_received >= 0) {
    wire::Ack ack;
    for (auto it = sp.received.rbegin();
         it != sp.received.rend() && ack.ranges.size() < kMaxAckRanges; ++it) {
      // The set stores exclusive ends and the frame wants inclusive ones: 5:8 goes out as 5 to 7.
      ack.ranges.push_back({it->first, it->second - 1});
    }
    const auto delay =
        std::chrono::duration_cast<std::chrono::microseconds>(now - sp.largest_received_time);
    // The delay is sent in units of 2 to the power of the announced exponent: with 3, 800
    // microseconds are written as 100. A clock that went backwards counts as no delay. Outside the
    // application space the field is not used.
    ack.ack_delay = space == kApp ? static_cast<uint64_t>(std::max<int64_t>(delay.count(), 0)) >>
                                        opts_.params.ack_delay_exponent
                                  : 0;
    ack_scratch_.clear();
    wire::AppendFrame(ack, ack_scratch_);
    // An ACK that does not fit is left out, and ack_needed stays set for a later packet.
    if (ack_scratch_.size() <= left()) {
      out.insert(out.end(), ack_scratch_.begin(), ack_scratch_.end());
      ack_added = true;
    }
  }
  // Settles the ACK once the packet's other frames are known.
  auto settle_ack = [&] {
    if (!ack_added) return;
    if (!ack_due && !ack_eliciting) {
      // The ACK was the first thing written, so it is cut from the front and the other frames move
      // up. ack_needed stays set, and the ACK gets another chance with the next packet.
      out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(ack_scratch_.size()));
      return;
    }
    sp.ack_needed = false;
    sp.ack_now = false;
    sp.unacked_eliciting = 0;
    sp.ack_deadline = Time::Zero();
    ++acks_sent_;
  };
  // ACKs are not subject to congestion control. A probe goes out in spite of it, because without
  // one a lost tail might never be detected.
  if (!congestion_ok && !sp.probe) {
    settle_ack();
    return;
  }
  // Every frame added this way asks for an acknowledgement, and this is what lets an ACK that is
  // not due stay in the packet.
  auto add = [&](const wire::Frame& f, SentFrame rec) {
    wire::AppendFrame(f, out);
    record.push_back(rec);
    ack_eliciting = true;
  };
  if (space == kApp) {
    // Each response takes 9 bytes, the type and the 8 bytes of data. path_probe_in_packet_ makes
    // BuildDatagram pad the datagram.
    while (!path_responses_.empty() && left() >= 9) {
      add(wire::PathResponse{path_responses_.front()}, {SentFrame::kOther});
      path_responses_.pop_front();
      path_probe_in_packet_ = true;
    }
  }
  if (space == kApp && TlsComplete()) {
    if (challenge_pending_ && challenge_ && left() >= 9) {
      add(wire::PathChallenge{*challenge_}, {SentFrame::kPathChallenge});
      challenge_pending_ = false;
      path_probe_in_packet_ = true;
    }
    for (auto& [seq, c] : own_cids_) {
      // The bound is the largest size the frame can have: type, two varints, the ID's length, the
      // ID and the 16-byte token. An ID that finds no room stays pending for a later packet.
      if (!c.pending || left() < 1 + 8 + 8 + 1 + c.id.size() + 16) continue;
      add(wire::NewConnectionId{seq, 0, c.id, c.token},
          {SentFrame::kNewCid, static_cast<StreamId>(seq)});
      c.pending = false;
    }
    while (!retire_pending_.empty() && left() >= 9) {
      add(wire::RetireConnectionId{retire_pending_.front()},
          {SentFrame::kRetireCid, static_cast<StreamId>(retire_pending_.front())});
      retire_pending_.pop_front();
    }
  }
  // One packet can take several pieces, for instance when lost ranges are not adjacent. The limit
  // passed is the largest number there is, as CRYPTO data is not under flow control.
  while (left() > kCryptoFrameOverhead) {
    uint64_t fresh = 0;
    auto c = sp.crypto_out.NextView(left() - kCryptoFrameOverhead, ~uint64_t{0}, &fresh);
    if (!c || c->data.empty()) break;
    add(wire::Crypto{c->offset, c->data},
        {SentFrame::kCrypto, 0, c->offset, c->data.size(), false});
  }
  if (space == kApp && AppDataAllowed()) {
    if (handshake_done_pending_ && left() >= 1) {
      add(wire::HandshakeDone{}, {SentFrame::kHandshakeDone});
      handshake_done_pending_ = false;
    }
    for (bool bidi : {true, false}) {
      bool& pending = bidi ? max_streams_bidi_pending_ : max_streams_uni_pending_;
      if (pending && left() >= 9) {
        add(wire::MaxStreams{bidi, bidi ? local_max_bidi_ : local_max_uni_},
            {SentFrame::kMaxStreams, 0, 0, 0, bidi});
        pending = false;
      }
    }
    if (max_data_pending_ && left() >= 9) {
      // The limit is read while the frame is written, so a repeated frame carries the newest
      // value.
      add(wire::MaxData{conn_in_->Limit()}, {SentFrame::kMaxData});
      max_data_pending_ = false;
    }
    for (auto& [id, e] : streams_) {
      // The room asked for here and below is the largest size of the frame: a type byte and 8
      // bytes per varint, which is 25 for three fields and 17 for two.
      if (e.reset_pending && e.send && left() >= 25) {
        add(wire::ResetStream{static_cast<uint64_t>(id), *e.reset_code, e.send->Written()},
            {SentFrame::kResetStream, id});
        e.reset_pending = false;
      }
      if (e.stop_pending && left() >= 17) {
        add(wire::StopSending{static_cast<uint64_t>(id), *e.stop_code},
            {SentFrame::kStopSending, id});
        e.stop_pending = false;
      }
      if (e.max_stream_data_pending && e.recv && left() >= 17) {
        add(wire::MaxStreamData{static_cast<uint64_t>(id), e.recv->Credit().Limit()},
            {SentFrame::kMaxStreamData, id});
        e.max_stream_data_pending = false;
      }
    }
    // A datagram is not split: when the first one does not fit, it waits for the next packet, and
    // those behind it wait as well. The 3 bytes are the frame's type and length.
    while (!datagrams_out_.empty() && left() >= datagrams_out_.front().size() + 3) {
      add(wire::Datagram{datagrams_out_.front(), true}, {SentFrame::kOther});
      datagrams_out_.pop_front();
    }
    // Streams take turns, starting after the one served last.
    if (!streams_.empty()) {
      // With streams 0, 4 and 8 and the cursor at 4, the turn goes 8, 0, 4. A single busy stream
      // thus cannot keep the others from sending.
      auto start = streams_.upper_bound(rr_cursor_);
      for (size_t visited = 0; visited < streams_.size() && left() > kStreamFrameOverhead;
           ++visited) {
        if (start == streams_.end()) start = streams_.begin();
        auto& [id, e] = *start;
        if (e.send && !e.reset_code) {
          uint64_t fresh = 0;
          auto c =
              e.send->NextView(left() - kStreamFrameOverhead,
                           conn_out_limit_ - std::min(conn_out_limit_, conn_out_sent_), &fresh);
          if (c) {
            conn_out_sent_ += fresh;
            add(wire::Stream{static_cast<uint64_t>(id), c->offset, c->data, c->fin, true},
                {SentFrame::kStream, id, c->offset, c->data.size(), c->fin});
            rr_cursor_ = id;
          }
        }
        ++start;
      }
    }
  }
  if (sp.probe) {
    // A probe is there to draw an acknowledgement, so a packet with nothing else that asks for one
    // gets a PING.
    if (!ack_eliciting && left() >= 1) add(wire::Ping{}, {SentFrame::kOther});
    sp.probe = false;
  }
  settle_ack();
}

std::optional<Bytes> Core::NextDatagram(Time now) {
  auto d = NextDatagramView(now);
  if (d.empty()) return std::nullopt;
  return Bytes(d.begin(), d.end());
}

// The view points into dgram_ and is overwritten by the next call. An empty view means there is
// nothing to send now. The buffer has room for the largest MTU probe as well.
std::span<const uint8_t> Core::NextDatagramView(Time now) {
  dgram_.resize(std::max<size_t>(LargestDatagram(), 1200) + kDatagramSlack);
  return std::span<const uint8_t>(dgram_).first(BuildDatagram(now, dgram_));
}

// The buffer should be as large as the one NextDatagramView uses, since packets that do not fit in
// it end the connection with an internal error.
size_t Core::NextDatagramInto(Time now, std::span<uint8_t> out) { return BuildDatagram(now, out); }

// Builds the next datagram into out and returns its size, or 0 when nothing may or need be sent.
// It first applies the sending limits, then collects frames for a close or for each space that has
// keys, then protects them, pads if needed and protects again, and only at the end takes the
// packet numbers and tells recovery. Call it until it returns 0.
size_t Core::BuildDatagram(Time now, std::span<uint8_t> out) {
  Saw(now);
  pacing_wake_ = Time::Zero();
  // Once the close went out, only a repeat that OnDatagramWhileClosing asked for may follow.
  if (close_sent_ && !close_again_) return 0;
  // A server sends at most three times what it received until the client's address is proven.
  if (!is_client_ && !address_validated_ &&
      bytes_sent_ + opts_.max_datagram_size > 3 * bytes_received_) {
    return 0;
  }
  // On a new path not yet validated a server sends at most three times what arrived on it.
  size_t room = opts_.max_datagram_size;
  if (path_limited_) {
    const uint64_t budget = 3 * path_received_ > path_sent_ ? 3 * path_received_ - path_sent_ : 0;
    if (budget < 64) return 0;
    room = std::min<size_t>(room, budget);
  }
  size_t count = 0;
  // The scratch packets are reused from call to call. At most one is taken per space.
  auto next_packet = [&](Space space) -> PacketScratch& {
    PacketScratch& p = scratch_[count++];
    p.space = space;
    p.frames.clear();
    p.record.clear();
    p.ack_eliciting = false;
    return p;
  };
  if (closed_) {
    // One CONNECTION_CLOSE in the highest space that has keys, then only the answers of the
    // closing period (see ClosingUntil).
    for (int s = kApp; s >= kInitial; --s) {
      if (!keys_[s].seal) continue;
      wire::ConnectionClose cc;
      // An application's code and reason may go only into 1-RTT packets. In a lower space, which
      // is not yet fully protected, the peer gets the general APPLICATION_ERROR without the
      // reason.
      cc.application = closed_->application && s == kApp;
      cc.error_code = closed_->application && s != kApp ? kApplicationError : closed_->code;
      if (cc.application || s == kApp) {
        cc.reason =
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(closed_->reason.data()),
                                     std::min<size_t>(closed_->reason.size(), 256));
      }
      PacketScratch& p = next_packet(static_cast<Space>(s));
      wire::AppendFrame(cc, p.frames);
      break;
    }
    const bool first = !close_sent_;
    close_sent_ = true;
    close_again_ = false;
    if (count == 0) return 0;
    // The closing period starts with the first close and is not extended by repeats.
    if (first) {
      closing_until_ =
          now + std::max<congestion::Duration>(
                    3 * recovery_->ProbeTimeout(recovery::Space::kApplication), kMinClosingPeriod);
    }
    last_close_sent_ = now;
    // The next answer waits for the first datagram after this close, then for twice as many as
    // came so far.
    closing_answer_at_ = closing_received_ == 0 ? 1 : 2 * closing_received_;
  } else {
    auto when = recovery_->NextSendTime(now);
    const bool congestion_ok = when && *when <= now;
    // Held back by pacing alone: the timer wakes the sender when it may go on.
    if (when && *when > now) pacing_wake_ = *when;
    // An MTU probe is a datagram of its own and goes ahead of other data. It is left out on an
    // unvalidated path, where it would not be counted against the path's budget.
    if (congestion_ok && !path_limited_) {
      if (auto probe = MtuProbe(now)) {
        if (probe->size() > out.size()) return 0;
        std::copy(probe->begin(), probe->end(), out.begin());
        return probe->size();
      }
    }
    size_t remaining = room;
    // The spaces share one datagram in the order of the handshake, so the receiver can gain the
    // keys for a later packet from an earlier one.
    for (int s = kInitial; s <= kApp; ++s) {
      if (!SealFor(s) || spaces_[s].discarded) continue;
      const size_t overhead = Overhead(static_cast<Space>(s));
      if (remaining < overhead + 32) break;
      PacketScratch& p = next_packet(static_cast<Space>(s));
      BuildFrames(p.space, remaining - overhead, congestion_ok, p.frames, p.record,
                  p.ack_eliciting, now);
      if (p.frames.empty()) {
        // Nothing to send in this space, so the scratch packet is given back.
        --count;
        continue;
      }
      remaining -= overhead + p.frames.size();
    }
    if (count == 0) return 0;
  }
  std::span<PacketScratch> packets(scratch_.data(), count);

  // Datagrams with Initial packets are padded to 1200 bytes: all of a client's, a server's when
  // they ask for an acknowledgement.
  const bool has_initial = std::any_of(packets.begin(), packets.end(), [&](const PacketScratch& p) {
    return p.space == kInitial && (is_client_ || p.ack_eliciting);
  });
  // Writes the packets into out; returns the datagram's size (0: protection failed or no room).
  auto serialize = [&](uint64_t base_pn[3]) -> size_t {
    size_t at = 0;
    for (auto& p : packets) {
      const uint64_t pn = base_pn[p.space];
      Bytes& h = header_scratch_;
      h.clear();
      size_t pn_offset;
      if (p.space == kApp && ZeroRttSending()) {
        pn_offset =
            wire::AppendLongHeader(h, opts_.version, wire::PacketType::kZeroRtt, dcid_, scid_,
                                   {}, pn, kPnLen, p.frames.size() + protect::kTagLength);
      } else if (p.space == kApp) {
        pn_offset = wire::AppendShortHeader(h, dcid_, pn, kPnLen, write_phase_, false);
      } else {
        pn_offset = wire::AppendLongHeader(
            h, opts_.version,
            p.space == kInitial ? wire::PacketType::kInitial : wire::PacketType::kHandshake, dcid_,
            scid_,
            p.space == kInitial ? std::span<const uint8_t>(token_) : std::span<const uint8_t>(), pn,
            kPnLen, p.frames.size() + protect::kTagLength);
      }
      const size_t header_len = h.size();
      const size_t total = header_len + p.frames.size() + protect::kTagLength;
      if (at + total > out.size()) return 0;
      std::copy(h.begin(), h.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
      std::copy(p.frames.begin(), p.frames.end(),
                out.begin() + static_cast<std::ptrdiff_t>(at + header_len));
      auto sealed = SealFor(p.space)->Seal(out.subspan(at, total), pn_offset, header_len,
                                           p.frames.size(), pn);
      if (!sealed) return 0;
      at += total;
    }
    return at;
  };
  // Only read here. The numbers are taken further down, once the packets have been protected.
  uint64_t pns[3] = {spaces_[0].next_pn, spaces_[1].next_pn, spaces_[2].next_pn};
  size_t size = serialize(pns);
  // A client's datagram that carries an Initial packet is at least 1200 bytes: the Initial
  // packet's payload is padded.
  // A datagram that probes a path (PATH_CHALLENGE or PATH_RESPONSE) is padded as well, as far as
  // a budget on an unvalidated path allows, so that the path is shown to carry full datagrams.
  const bool probes_path = path_probe_in_packet_;
  path_probe_in_packet_ = false;
  const size_t pad_to = has_initial ? 1200 : probes_path ? std::min<size_t>(1200, room) : 0;
  const Space pad_space = has_initial ? kInitial : kApp;
  // Padding a long-header packet can lengthen its length field: the padding leaves room for that,
  // so that the datagram comes to pad_to exactly (one byte over only where the field's growth
  // makes that impossible).
  if (pad_to && size && size < pad_to) {
    for (auto& p : packets) {
      if (p.space != pad_space) continue;
      const size_t delta = pad_to - size;
      size_t grow = delta;
      if (p.space != kApp) {
        // Without this step the length field's growth would be added to the datagram. With len 50
        // and delta 1100 the field grows from 1 to 2 bytes, so only 1099 bytes are added. With
        // delta 14, 64 needs 2 bytes but 63 only 1, so the full 14 stay and the datagram is one
        // byte over.
        const size_t len = p.frames.size() + kPnLen + protect::kTagLength;
        const size_t extra = wire::VarintSize(len + delta) - wire::VarintSize(len);
        if (extra < delta &&
            wire::VarintSize(len + delta - extra) == wire::VarintSize(len + delta)) {
          grow = delta - extra;
        }
      }
      // PADDING is frame type 0, so appended zero bytes are valid frames.
      p.frames.resize(p.frames.size() + grow, 0);
      size = serialize(pns);
      break;
    }
  }
  if (!size) {
    Fail(kInternalError, "packet protection failed");
    return 0;
  }
  bool sent_handshake = false;
  for (auto& p : packets) {
    SpaceState& sp = spaces_[p.space];
    const uint64_t pn = sp.next_pn++;
    const size_t packet_size = Overhead(p.space) + p.frames.size();
    // A closing packet is not tracked, as its loss is made good by the answers of the closing
    // period. Packets that hold only an ACK are reported to recovery but leave no frames on
    // record.
    if (!closed_) {
      recovery_->OnPacketSent(static_cast<recovery::Space>(p.space),
                              {static_cast<int64_t>(pn), now, static_cast<int64_t>(packet_size),
                               p.ack_eliciting, p.ack_eliciting, false});
      if (!p.record.empty()) sp.sent.emplace(pn, SentFrames(p.record.begin(), p.record.end()));
    }
    sent_handshake |= p.space == kHandshake;
    // The first ack-eliciting packet after an arrival restarts the idle period as well.
    if (p.ack_eliciting && !sent_since_arrival_) {
      last_activity_ = now;
      sent_since_arrival_ = true;
    }
  }
  // The client drops its Initial keys once it sends in the Handshake space.
  if (sent_handshake && is_client_) Discard(kInitial);
  bytes_sent_ += size;
  if (path_limited_) path_sent_ += size;
  return size;
}

// Returns a packet that tests whether the path carries a larger datagram, with at most one such
// test in flight. OnAcked adopts the size, and OnLost moves on to the next one.
std::optional<Bytes> Core::MtuProbe(Time now) {
  if (!opts_.pmtu_discovery || !confirmed_ || probe_in_flight_ || !keys_[kApp].seal)
    return std::nullopt;
  // Sizes no larger than the current one, or above what the peer accepts, are passed over for
  // good. With 1452 and 1350 listed, a current size of 1200 and a peer maximum of 1400, the probe
  // has 1350 bytes.
  while (probe_index_ < opts_.pmtu_probe_sizes.size() &&
         (opts_.pmtu_probe_sizes[probe_index_] <= opts_.max_datagram_size ||
          opts_.pmtu_probe_sizes[probe_index_] > peer_params_.max_udp_payload_size)) {
    ++probe_index_;
  }
  if (probe_index_ >= opts_.pmtu_probe_sizes.size()) return std::nullopt;
  const size_t size = opts_.pmtu_probe_sizes[probe_index_];
  // One short-header packet of exactly that size: a PING and padding.
  SpaceState& sp = spaces_[kApp];
  const uint64_t pn = sp.next_pn++;
  Bytes dgram;
  const size_t pn_offset = wire::AppendShortHeader(dgram, dcid_, pn, kPnLen, write_phase_, false);
  const size_t header_len = dgram.size();
  // What is left for frames: a 1452-byte probe with an 8-byte ID has a header of 13 bytes and a
  // tag of 16, which leaves 1423.
  const size_t plain = size - header_len - protect::kTagLength;
  dgram.resize(size, 0);
  dgram[header_len] = 0x01;  // PING; the rest is PADDING
  auto sealed = keys_[kApp].seal->Seal(dgram, pn_offset, header_len, plain, pn);
  if (!sealed) return std::nullopt;
  recovery_->OnPacketSent(
      recovery::Space::kApplication,
      {static_cast<int64_t>(pn), now, static_cast<int64_t>(size), true, true, true});
  sp.sent.emplace(pn, SentFrames{{SentFrame::kMtuProbe, 0, 0, size, false}});
  probe_in_flight_ = true;
  bytes_sent_ += dgram.size();
  return dgram;
}

// Includes probe sizes that have not been confirmed, so that a buffer of this size also holds the
// probes.
size_t Core::LargestDatagram() const {
  size_t n = opts_.max_datagram_size;
  if (opts_.pmtu_discovery) {
    for (size_t p : opts_.pmtu_probe_sizes) n = std::max(n, p);
  }
  return n;
}

// The shorter of the two announced timeouts applies, and a 0 on one side means it sets none: 30 s
// here and 10 s at the peer give 10 s, 30 s and 0 give 30 s. It is not less than three probe
// timeouts, so that a lost packet can still be repeated in time. A zero time means no deadline.
Time Core::IdleDeadline() const {
  uint64_t ms = opts_.params.max_idle_timeout_ms;
  const uint64_t peer = peer_params_.max_idle_timeout_ms;
  if (peer && (!ms || peer < ms)) ms = peer;
  if (!ms || last_activity_.IsZero()) return Time::Zero();
  const congestion::Duration idle = std::max<congestion::Duration>(
      std::chrono::milliseconds(ms), 3 * recovery_->ProbeTimeout(recovery::Space::kApplication));
  return last_activity_ + idle;
}

Time Core::KeepAliveDeadline() const {
  if (opts_.keep_alive.count() <= 0 || !confirmed_ || last_activity_.IsZero()) return Time::Zero();
  // Counting from the last PING as well keeps an unanswered one from falling due again at once.
  const Time base = last_keep_alive_ > last_activity_ ? last_keep_alive_ : last_activity_;
  // A period as long as the idle timeout would let the connection die before its PING: at most
  // half the idle timeout the two sides agreed on.
  congestion::Duration period = opts_.keep_alive;
  uint64_t ms = opts_.params.max_idle_timeout_ms;
  const uint64_t peer = peer_params_.max_idle_timeout_ms;
  if (peer && (!ms || peer < ms)) ms = peer;
  // With a keep-alive of 20 s and an idle timeout of 30 s, the PING goes every 15 s.
  if (ms) period = std::min<congestion::Duration>(period, std::chrono::milliseconds(ms) / 2);
  return base + period;
}

// The earliest of the deadlines that are set, or a zero time if there is none. It changes with
// each datagram read or built, so the caller has to ask again after either. Once the close was
// sent, only the end of the closing period counts.
Time Core::NextTimeout() const {
  if (close_sent_) return closing_until_;
  Time t = recovery_->LossDetectionTimer();
  Time idle = IdleDeadline();
  if (!idle.IsZero() && (t.IsZero() || idle < t)) t = idle;
  Time keep = KeepAliveDeadline();
  if (!keep.IsZero() && (t.IsZero() || keep < t)) t = keep;
  Time handshake = HandshakeDeadline();
  if (!handshake.IsZero() && (t.IsZero() || handshake < t)) t = handshake;
  if (!pacing_wake_.IsZero() && (t.IsZero() || pacing_wake_ < t)) t = pacing_wake_;
  // A delayed acknowledgement goes at its deadline.
  const SpaceState& app = spaces_[kApp];
  // An acknowledgement that is to go at once needs no timer, as the next BuildDatagram sends it.
  if (app.ack_needed && !app.ack_now && !app.ack_deadline.IsZero() &&
      (t.IsZero() || app.ack_deadline < t)) {
    t = app.ack_deadline;
  }
  return t;
}

// Each deadline is compared with now, so a call that comes too early does no harm. Nothing is sent
// from here: the function sets flags and marks losses, and the caller has to take datagrams
// afterwards.
void Core::OnTimeout(Time now) {
  Saw(now);
  if (close_sent_) {
    if (!closing_until_.IsZero() && closing_until_ <= now) {
      // The closing period is over: NextTimeout reports no deadline any more, and BuildDatagram
      // builds nothing.
      closing_until_ = Time::Zero();
      close_again_ = false;
    }
    return;
  }
  if (Time idle = IdleDeadline(); !idle.IsZero() && idle <= now) {
    closed_ = CloseInfo{false, false, 0, "idle timeout"};
    close_sent_ = true;  // silently: the peer times out on its own
    return;
  }
  if (Time handshake = HandshakeDeadline(); !handshake.IsZero() && handshake <= now) {
    closed_ = CloseInfo{false, false, 0, "handshake timeout"};
    close_sent_ = true;  // silently, as the idle timeout
    return;
  }
  if (Time keep = KeepAliveDeadline(); !keep.IsZero() && keep <= now) {
    spaces_[kApp].probe = true;  // the next packet carries a PING
    // Moves the next keep-alive a full period on, even if this PING is not answered.
    last_keep_alive_ = now;
  }
  SpaceState& app = spaces_[kApp];
  if (app.ack_needed && !app.ack_deadline.IsZero() && app.ack_deadline <= now) app.ack_now = true;
  Time t = recovery_->LossDetectionTimer();
  if (t.IsZero() || t > now) return;
  auto out = recovery_->OnLossDetectionTimeout(now);
  // The timer either finds packets lost by time, which are handed to OnLost, or asks for a probe
  // in one space.
  if (out.loss_space) {
    for (const auto& p : out.lost)
      OnLost(static_cast<Space>(*out.loss_space), static_cast<uint64_t>(p.pn));
  }
  if (out.probe) {
    const int s = static_cast<int>(*out.probe);
    SpaceState& sp = spaces_[s];
    // Lets the next packet of this space go even when the congestion window is full.
    sp.probe = true;
    // During the handshake a probe carries the unacknowledged handshake bytes again.
    if (s != kApp) {
      for (const auto& [pn, frames] : sp.sent) {
        for (const auto& f : frames) {
          if (f.kind == SentFrame::kCrypto) sp.crypto_out.OnLost(f.offset, f.len, false);
        }
      }
    }
  }
}

// Fails with ErrTooManyStreams until the peer raises its limit, and uses up no stream number then.
// A client with accepted or pending 0-RTT works under the remembered limits.
Result<StreamId> Core::OpenStream(bool bidi) {
  if (closed_) return orvane::Fail("quic: connection closed");
  if (!AppDataAllowed()) return orvane::Fail("quic: handshake not complete");
  uint64_t& next = bidi ? next_bidi_ : next_uni_;
  if (next >= (bidi ? peer_max_bidi_ : peer_max_uni_))
    return orvane::Fail(quic::ErrTooManyStreams());
  // The number times 4 leaves the two low bits for the kind: a server's third unidirectional
  // stream is 2 * 4 + 2 + 1 = 11.
  const StreamId id = static_cast<StreamId>(next++ * 4 + (bidi ? 0 : 2) + (is_client_ ? 0 : 1));
  StreamEntry e;
  e.send.emplace(bidi ? peer_params_.initial_max_stream_data_bidi_remote
                      : peer_params_.initial_max_stream_data_uni);
  if (bidi) e.recv.emplace(opts_.params.initial_max_stream_data_bidi_local, opts_.max_stream_window);
  streams_.emplace(id, std::move(e));
  return id;
}

// Buffers all of b, whatever Sendable says: keeping to that limit is up to the caller. Sending
// happens in BuildFrames, as flow and congestion control allow.
Status Core::Write(StreamId id, std::span<const uint8_t> b, bool fin) {
  StreamEntry* e = Stream(id);
  if (!e || !e->send) return orvane::Fail("quic: no such stream to write");
  e->send->Write(b);
  if (fin) e->send->Finish();
  return Ok();
}

// Tells how many more bytes the application should write now; 0 also stands for a stream that is
// unknown or cannot send.
size_t Core::Sendable(StreamId id) const {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.send) return 0;
  const stream::SendState& send = *it->second.send;
  // What the peer's credit lets go from the first unacknowledged byte on, kept within the most
  // this side lets the peer make it hold for one stream (at least kStreamSendBuffer): a peer
  // granting a huge window does not make this side buffer more than its own limits. Beyond
  // kStreamSendBuffer it follows what the path holds: twice what is in flight, so that a short
  // path keeps a small buffer and a long one doubles it every round trip it fills.
  const uint64_t hold = std::max<uint64_t>(
      {kStreamSendBuffer, opts_.max_stream_window, opts_.params.initial_max_stream_data_bidi_local,
       opts_.params.initial_max_stream_data_bidi_remote, opts_.params.initial_max_stream_data_uni});
  const uint64_t credit = send.PeerLimit() - std::min(send.PeerLimit(), send.AckedOffset());
  const uint64_t in_flight = send.SentOffset() - std::min(send.SentOffset(), send.AckedOffset());
  // With a hold of 8 MiB, a credit of 6 MiB and 2 MiB in flight, min(6, 4) gives a cap of 4 MiB;
  // with 3 MiB buffered, 1 MiB more may be written. With nothing in flight the cap is the 1 MiB
  // floor.
  const uint64_t cap =
      std::clamp<uint64_t>(std::min(credit, 2 * in_flight), kStreamSendBuffer, hold);
  const uint64_t kept = send.Buffered();
  return kept >= cap ? 0 : static_cast<size_t>(cap - kept);
}

uint64_t Core::SendBuffered(StreamId id) const {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.send) return 0;
  return it->second.send->Buffered();
}

uint64_t Core::StreamReceiveWindow(StreamId id) const {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.recv) return 0;
  return it->second.recv->CreditWindow();
}

// Copies received bytes out and returns the credit for them to the stream and the connection,
// which may queue new limits for the peer. A return of 0 with fin false means that no data is
// there yet, or that the stream was reset or never opened.
size_t Core::Read(StreamId id, std::span<uint8_t> out, bool* fin, Time now_given) {
  Saw(now_given);
  *fin = false;
  StreamEntry* e = Stream(id);
  if (!e) {
    // A stream already finished and forgotten reads as ended.
    const bool bidi = (id & 2) == 0;
    const uint64_t opened = LocallyInitiated(id) ? (bidi ? next_bidi_ : next_uni_)
                                                 : (bidi ? next_peer_bidi_ : next_peer_uni_);
    *fin = static_cast<uint64_t>(id) / 4 < opened;
    return 0;
  }
  if (!e->recv) return 0;
  size_t n = e->recv->Read(out);
  conn_in_->OnConsumed(n);
  const congestion::Duration now(latest_now_.Nanos());  // now_given or later
  const congestion::Duration rtt = recovery_->Rtt().SmoothedRTT();
  stream::ReceiveCredit& credit = e->recv->Credit();
  // A true result means there is a new limit to announce, so a frame goes out only then and not
  // after each read.
  if (credit.Update(now, rtt)) {
    e->max_stream_data_pending = true;
    // The connection's window stays ahead of a stream's grown one, so that one stream alone can
    // use the window it got.
    conn_in_->EnsureWindow(credit.Window() + credit.Window() / 2, now);
  }
  if (conn_in_->Update(now, rtt)) max_data_pending_ = true;
  *fin = e->recv->AtEnd();
  // Comes last, since it may destroy the entry that e and credit refer to.
  if (*fin || e->recv->WasReset()) Sweep(id);
  return n;
}

// Hands out each stream the peer opened once, in the order of opening.
std::optional<StreamId> Core::AcceptStream(bool bidi) {
  auto& q = bidi ? accept_bidi_ : accept_uni_;
  if (q.empty()) return std::nullopt;
  StreamId id = q.front();
  q.pop_front();
  return id;
}

// Does nothing when the stream was reset before or when the peer has acknowledged everything: the
// first code stays, and a finished stream has nothing left to abort.
void Core::ResetStream(StreamId id, uint64_t code) {
  StreamEntry* e = Stream(id);
  if (!e || !e->send || e->reset_code || e->send->AllAcked()) return;
  e->reset_code = code;
  e->reset_pending = true;
}

// Asks the peer to stop, once per stream, and only while more data could still come. The peer's
// answer is normally a reset, which arrives through OnFrame.
void Core::StopSending(StreamId id, uint64_t code) {
  StreamEntry* e = Stream(id);
  if (!e || !e->recv || e->stop_code || e->recv->AtEnd() || e->recv->WasReset()) return;
  e->stop_code = code;
  e->stop_pending = true;
}

// The application promises not to read the stream any more, which lets Sweep drop unread data once
// the final size is known. The ID must not be used afterwards, as the stream can be gone when this
// returns.
void Core::Release(StreamId id) {
  StreamEntry* e = Stream(id);
  if (!e) return;
  e->released = true;
  // The peer's end may have come already.
  Sweep(id);
}

// Empty both when the peer has not reset the stream and when the stream is already forgotten.
std::optional<uint64_t> Core::PeerResetCode(StreamId id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? std::nullopt : it->second.peer_reset_code;
}

std::optional<uint64_t> Core::PeerStopCode(StreamId id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? std::nullopt : it->second.peer_stop_code;
}

size_t Core::DatagramRoom() const {
  // The fixed answer is 1168 bytes, worked out for a 1200-byte datagram and an 8-byte connection
  // ID: first byte, ID, packet number, tag, and the frame's type and length. It does not change
  // when MTU discovery finds a larger size.
  if (!opts_.datagrams_follow_mtu) return 1200 - 1 - 8 - 4 - 16 - 3;
  const size_t overhead = Overhead(kApp) + 3;  // the frame's type and length
  return opts_.max_datagram_size > overhead ? opts_.max_datagram_size - overhead : 0;
}

// Queues one datagram for the next packets. The size is checked here against the peer's frame
// limit and the current datagram size, as a payload that is too large could never leave the queue.
Status Core::SendDatagram(std::span<const uint8_t> payload) {
  if (!TlsComplete() || !peer_params_.max_datagram_frame_size)
    return orvane::Fail("quic: datagrams not negotiated");
  if (payload.size() + 3 > std::min<uint64_t>(*peer_params_.max_datagram_frame_size,
                                              opts_.max_datagram_size - Overhead(kApp))) {
    return orvane::Fail("quic: datagram too large");
  }
  // When 256 datagrams are waiting, a new one is dropped and the result is still Ok, so success
  // does not mean that it will be sent.
  if (datagrams_out_.size() < 256) datagrams_out_.emplace_back(payload.begin(), payload.end());
  return Ok();
}

std::optional<Bytes> Core::ReceiveDatagram() {
  if (datagrams_in_.empty()) return std::nullopt;
  Bytes d = std::move(datagrams_in_.front());
  datagrams_in_.pop_front();
  return d;
}

}  // namespace orvane::transport::quic::endpoint
