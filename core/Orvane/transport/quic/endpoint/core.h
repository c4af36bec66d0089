// A QUIC connection, client or server, as a state machine without sockets, tasks or clocks:
// datagrams and the current time go in, datagrams to send and the next timer come out. It runs the
// TLS handshake in CRYPTO frames through the engine's own TLS code, protects packets, acknowledges
// what arrives, detects losses and resends what they carried (through the sent-packet handler and
// its congestion controller), and keeps streams with flow control in both directions and datagrams.
//
// Built: QUIC v1 and v2, both roles (the server: one connection per core, anti-amplification
// limit, HANDSHAKE_DONE; the demultiplexing of many clients is the caller's), 1-RTT,
// HelloRetryRequest, streams (bidirectional and unidirectional) with connection and stream credit,
// datagrams, loss detection and probes, key update, answering path challenges (so a changed source
// port survives), connection close both ways, a server's Retry (the token and new Initial keys, the
// IDs checked), stream credit returned to the peer as its streams end (MAX_STREAMS), and
// incompatible version negotiation (reporting the server's versions), resumption with 0-RTT in both
// roles (the server taking early data as its TLS configuration decides), a server started from a
// checked Retry token (the Retry itself is the demultiplexer's, retry.h), further connection IDs
// both ways (NEW_CONNECTION_ID, RETIRE_CONNECTION_ID, with stateless reset tokens), a client moving
// to a new path under a new connection ID with path validation, a server following such a move (a
// new connection ID of its own towards the client, the new path validated, at most three times what
// arrived on it sent until then), and stateless resets recognised. Not built: a second key
// update started by the peer before ours is acknowledged, the preferred address. Path MTU discovery
// (switchable) probes larger datagrams once the handshake is confirmed. An idle timeout ends a
// connection silently.
#pragma once

#include <array>
#include <boost/container/small_vector.hpp>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/clock/clock.h"
#include "common/errors/error.h"
#include "component/tls/client/quic_handshake.h"
#include "component/tls/client/quic_server_handshake.h"
#include "transport/quic/congestion/controller.h"
#include "transport/quic/protect/keys.h"
#include "transport/quic/protect/protection.h"
#include "transport/quic/recovery/sent_packet_handler.h"
#include "transport/quic/stream/stream_state.h"
#include "transport/quic/wire/frame.h"
#include "transport/quic/wire/packet.h"
#include "transport/quic/wire/transport_params.h"

namespace orvane::transport::quic::endpoint {

using Bytes = std::vector<uint8_t>;
using congestion::Time;
using StreamId = int64_t;

struct ClientOptions {
  uint32_t version = wire::kVersion1;
  std::shared_ptr<const component::tls::client::Config> tls;
  // What this side offers; the connection IDs are filled in by the connection.
  wire::TransportParameters params;
  congestion::CongestionControlPtr controller;  // null: Cubic
  // The connection's time and timers (required by Dial and Listen).
  clock::ClockPtr clock;
  size_t max_datagram_size = 1200;
  // Path MTU discovery: once the handshake is confirmed, probe these datagram sizes (largest
  // first, each within the peer's limit) and send at the first that gets through.
  bool pmtu_discovery = false;
  std::vector<size_t> pmtu_probe_sizes = {1452, 1400, 1350, 1300, 1252};
  // The datagram payload a connection offers (State().max_datagram_payload) follows the packet
  // size path MTU discovery found; off: what a 1200-byte packet carries, whatever the path.
  bool datagrams_follow_mtu = false;
  // 0-RTT: when the TLS configuration's session cache holds a ticket for the server that allows
  // early data, streams may be opened and written right after Start, within the limits the
  // server gave last time; they travel in 0-RTT packets until the handshake completes. If the
  // server refuses them, they are sent again under the 1-RTT keys.
  bool early_data = false;
  // The key this side's stateless reset tokens derive from (retry.h); empty: one of its own.
  Bytes stateless_reset_key;
  // Length of the connection IDs this side chooses (1 to 20; 0: 8).
  size_t connection_id_length = 0;
  // On a UDP socket: runs of datagrams leave in one send (UDP_SEGMENT) and reads take coalesced
  // runs (UDP_GRO), where the kernel has them. Off: one datagram per message, still batched
  // (sendmmsg, recvmmsg).
  bool segmentation_offload = true;
  // Keep-alive: once the handshake is confirmed, a PING after this long without a packet either
  // way, so that the idle timeout (and middleboxes) see traffic. Zero: none.
  std::chrono::nanoseconds keep_alive{0};
  // Receive-window auto-tuning: the stream and connection windows start at the params' initial
  // values and double, up to these, while the application reads a window in less than about two
  // round trips. A maximum below the initial window (0 included) keeps that window as it is.
  // A stream also keeps up to its maximum (at least 1 MiB) of data written but not yet
  // acknowledged when the peer's credit allows, so that a grown window can be filled.
  uint64_t max_stream_receive_window = 0;
  uint64_t max_connection_receive_window = 0;

  // The same options for another connection, without the controller (which one connection owns).
  ClientOptions CopyWithoutController() const;
};

struct ServerOptions {
  // A listener's connection speaks the version of the client's first Initial.
  uint32_t version = wire::kVersion1;
  // The versions a listener takes new connections in (read once, when it starts listening);
  // a first flight in another gets a Version Negotiation packet that lists these. Empty: every
  // version this stack speaks.
  std::vector<uint32_t> versions;
  std::shared_ptr<const component::tls::client::QuicServerConfig> tls;
  wire::TransportParameters params;
  congestion::CongestionControlPtr controller;  // null: Cubic
  // The connection's time and timers (required by Dial and Listen).
  clock::ClockPtr clock;
  size_t max_datagram_size = 1200;
  bool pmtu_discovery = false;
  std::vector<size_t> pmtu_probe_sizes = {1452, 1400, 1350, 1300, 1252};
  bool datagrams_follow_mtu = false;  // as in ClientOptions
  // Set when the client's Initial returned a Retry token that checked (see retry.h): the ID the
  // Retry gave, to which the client now sends. The connection starts with the client's address
  // proven, and the constructor's original_dcid is the one the token names.
  std::optional<Bytes> retry_source_connection_id;
  // The key the demultiplexer answers unknown connection IDs with (retry.h): the tokens of this
  // connection's IDs derive from it. Empty: one of its own (then no reset can be sent for it once
  // the connection is gone). A listener keeps the key of the options it first gets for all its
  // connections (empty: a random one), so that a key that outlives the listener lets a listener
  // started after it, after a restart, reset the clients of the one before.
  Bytes stateless_reset_key;
  // As the client's: this connection's sends on a UDP socket go segmented where the kernel can
  // (the listener reads coalesced runs wherever the kernel offers them).
  bool segmentation_offload = true;
  // As the client's: a PING once the handshake is confirmed and this long passed without a
  // packet either way. Zero: none.
  std::chrono::nanoseconds keep_alive{0};
  // As the client's. Receive-window auto-tuning: the stream and connection windows start at the params' initial
  // values and double, up to these, while the application reads a window in less than about two
  // round trips. A maximum below the initial window (0 included) keeps that window as it is.
  // A stream also keeps up to its maximum (at least 1 MiB) of data written but not yet
  // acknowledged when the peer's credit allows, so that a grown window can be filled.
  uint64_t max_stream_receive_window = 0;
  uint64_t max_connection_receive_window = 0;

  // Handshake deadline: a connection whose handshake has not completed this long after its start
  // (the client's first Initial) ends silently. Zero: none.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
  // A listener's bound on its connections that have not completed their handshake (read once,
  // when it starts listening): a new one over it pushes out the oldest. Zero: 1,024.
  size_t max_half_open = 0;

  // The same options for another connection, without the controller.
  ServerOptions CopyWithoutController() const;
};

struct CloseInfo {
  bool remote = false;
  bool application = false;
  uint64_t code = 0;
  std::string reason;
};

class Core {
 public:
  explicit Core(ClientOptions options);
  // A server connection for a client whose first Initial packet was sent to original_dcid from
  // client_scid (the caller feeds that datagram to OnDatagram after Start).
  Core(ServerOptions options, std::span<const uint8_t> original_dcid,
       std::span<const uint8_t> client_scid);

  // Installs the Initial keys; a client queues its hello.
  Status Start(Time now);
  bool IsClient() const { return is_client_; }
  // The connection ID this side chose (what the peer's packets carry once it knows it).
  const Bytes& SourceConnectionId() const { return scid_; }
  // One received datagram (decrypted in place). Malformed or undecryptable packets are dropped;
  // a protocol error closes the connection. new_path says the caller saw it come from another
  // address than the last: once a packet of it opens, the path is validated (and a server
  // follows a client that moved under a new connection ID). Returns whether a packet opened (only
  // then should the caller answer at that address).
  bool OnDatagram(std::span<uint8_t> datagram, Time now, bool new_path = false);
  // The next datagram to send now, or nullopt.
  std::optional<Bytes> NextDatagram(Time now);
  // The same without a copy: the datagram is in a buffer of the core's, valid until the next
  // call; empty when there is nothing to send.
  std::span<const uint8_t> NextDatagramView(Time now);
  // Or built straight into out, which holds at least LargestDatagram() + 8 bytes (a padded
  // handshake datagram may need the extra byte): its size, 0 when there is nothing to send.
  size_t NextDatagramInto(Time now, std::span<uint8_t> out);
  // When OnTimeout must run next, or when pacing lets held-back packets go (zero: nothing armed).
  Time NextTimeout() const;
  void OnTimeout(Time now);

  bool HandshakeComplete() const { return TlsComplete(); }

  // This side's connection IDs in use (where the demultiplexer must route), and the peer's
  // current one (where this side sends).
  std::vector<Bytes> ConnectionIds() const;
  const Bytes& PeerConnectionId() const { return dcid_; }
  // A client moved to a new local address: packets go out under an unused connection ID of the
  // server's (the old one retired) and the new path is validated. Fails when the handshake is not
  // confirmed or the server gave no spare connection ID.
  Status ChangePath();
  // Path changes seen (a client's own, a server's of its client) and paths validated.
  uint64_t PathChanges() const { return path_changes_; }
  uint64_t PathsValidated() const { return paths_validated_; }
  // Resumption and 0-RTT: whether the handshake resumed a ticket, whether this client offered
  // early data, whether the early data was taken (client: once the handshake completed; server:
  // from the client's hello on), and how many 0-RTT packets a server opened.
  bool Resumed() const;
  bool EarlyDataOffered() const { return is_client_ && tls_->EarlyDataOffered(); }
  bool EarlyDataAccepted() const;
  // Encrypted client hello: the server took the client's inner hello.
  bool ECHAccepted() const;
  uint64_t ZeroRttPacketsReceived() const { return zero_rtt_received_; }
  bool HandshakeConfirmed() const { return confirmed_; }
  const std::string& NegotiatedProtocol() const;
  // JLS (component/tls/client/jls.h). Client: whether the server proved itself. Server: the user
  // the client proved; whether its hello was read; whether no user opened it, in which case the
  // connection ended without a word and the client is the caller's to pass on.
  bool JlsAuthenticated() const { return is_client_ && tls_->JlsAuthenticated(); }
  std::string JlsUser() const { return is_client_ ? std::string() : server_tls_->JlsUserName(); }
  bool HelloRead() const { return !is_client_ && server_tls_->HelloSeen(); }
  bool JlsRejected() const { return jls_rejected_; }
  // The TLS keying-material exporter of this connection's handshake (once it completed).
  Result<Bytes> ExportKeyingMaterial(std::span<const uint8_t> label,
                                     std::span<const uint8_t> context, size_t length) const;
  const wire::TransportParameters& PeerParameters() const { return peer_params_; }
  // Set once the connection is closed (locally or by the peer) or failed.
  const std::optional<CloseInfo>& Closed() const { return closed_; }
  void Close(bool application, uint64_t code, std::string reason);
  // Once this side has sent its CONNECTION_CLOSE, the end of its closing period: until then a
  // datagram that arrives is answered with the close again (the first one, then one when twice as
  // many have come as at the last answer, and always one once a probe timeout has passed since
  // the last), so that a peer whose copy was lost still learns why the connection ended. The
  // period lasts three probe timeouts, at least kMinClosingPeriod (a loopback round trip would
  // make it a few tens of milliseconds, less than a busy peer may take to send again). Zero: not
  // closing (open, ended without a close of this side's, or the period is over; OnTimeout ends
  // it).
  static constexpr std::chrono::seconds kMinClosingPeriod{1};
  Time ClosingUntil() const { return closing_until_; }

  // Streams. Open fails when the peer's stream limit is reached.
  Result<StreamId> OpenStream(bool bidi);
  // Queues bytes (all of them; the caller bounds what it queues with Sendable()).
  Status Write(StreamId id, std::span<const uint8_t> b, bool fin);
  // Bytes the stream may still queue before its writer should wait.
  size_t Sendable(StreamId id) const;
  // Reads what has arrived in order; *fin when the stream's end was reached. now (zero: the latest
  // time the connection was given) times the window's auto-tuning.
  size_t Read(StreamId id, std::span<uint8_t> out, bool* fin, Time now = Time::Zero());
  // A stream the peer opened, in the order it opened them.
  std::optional<StreamId> AcceptStream(bool bidi);
  // Abandons the sending side (RESET_STREAM) or asks the peer to stop sending (STOP_SENDING).
  void ResetStream(StreamId id, uint64_t code);
  void StopSending(StreamId id, uint64_t code);
  // The application is done with the stream: it reads no more and asks for no codes. The stream
  // is forgotten once its sending side ended and the peer's side is over (its final size known,
  // read or not, or its reset).
  void Release(StreamId id);
  // The codes of the peer's RESET_STREAM and STOP_SENDING on a stream, once they came.
  std::optional<uint64_t> PeerResetCode(StreamId id) const;
  std::optional<uint64_t> PeerStopCode(StreamId id) const;
  // The receive window of a stream (0 for none) and of the connection, as auto-tuning left them,
  // and how many received bytes the application has not read yet.
  uint64_t StreamReceiveWindow(StreamId id) const;
  uint64_t ConnectionReceiveWindow() const { return conn_in_->Window(); }
  uint64_t UnreadBytes() const { return conn_in_->Unconsumed(); }
  // Bytes a stream keeps to send: written and not yet acknowledged (0 for none).
  uint64_t SendBuffered(StreamId id) const;
  // Whether the stream is still kept (it is dropped once both of its directions are done).
  bool HasStream(StreamId id) const { return streams_.count(id) != 0; }
  void SetCongestionController(congestion::CongestionControlPtr cc) {
    recovery_->SetCongestionController(std::move(cc));
  }

  // Starts a key update: 1-RTT packets go out under the next keys (the peer answers in kind).
  // Only once the handshake is confirmed.
  Status UpdateKeys();
  // How often the peer's 1-RTT keys changed (its answers to ours, or its own updates).
  uint64_t PeerKeyUpdates() const { return peer_key_updates_; }

  Status SendDatagram(std::span<const uint8_t> payload);
  // The largest datagram payload one packet carries now (with datagrams_follow_mtu it grows with
  // path MTU discovery; else what a 1200-byte packet with an 8-byte connection ID carries).
  size_t DatagramRoom() const;
  std::optional<Bytes> ReceiveDatagram();

  // The versions a server offered in a Version Negotiation packet that refused ours (the
  // connection is then closed without a CONNECTION_CLOSE); empty otherwise. The caller dials
  // again with one of them.
  const std::vector<uint32_t>& OfferedVersions() const { return offered_versions_; }
  // The connection ended that way (not by a peer's close that happens to give the same reason).
  bool VersionRefused() const { return version_refused_; }
  // Whether the server asked this client to retry with a token (Retry) and it did.
  bool Retried() const { return retried_; }

  const recovery::SentPacketHandler& Recovery() const { return *recovery_; }
  uint64_t PacketsLost() const { return packets_lost_; }
  // The largest datagram this side may build: the current size or a path MTU probe's.
  size_t LargestDatagram() const;
  // The largest datagram this side sends now (raised by path MTU discovery).
  size_t MaxDatagramSize() const { return opts_.max_datagram_size; }
  // Acknowledgements sent (packets that carried an ACK frame), for tests and benchmarks.
  uint64_t AcksSent() const { return acks_sent_; }

 private:
  // The fuzz harness that seals packets of its own under a connection's 1-RTT keys (fuzz/quic).
  friend struct CoreAccess;
  enum Space { kInitial = 0, kHandshake = 1, kApp = 2 };
  struct Keys {
    std::unique_ptr<protect::Protector> open, seal;
  };
  struct SentFrame {
    enum Kind {
      kCrypto,
      kStream,
      kMaxData,
      kMaxStreamData,
      kHandshakeDone,
      kResetStream,
      kStopSending,
      kMaxStreams,
      kMtuProbe,
      kNewCid,
      kRetireCid,
      kPathChallenge,
      kOther
    } kind;
    StreamId stream = 0;
    uint64_t offset = 0;
    size_t len = 0;
    bool fin = false;
  };
  using SentFrames = boost::container::small_vector<SentFrame, 2>;
  struct StreamEntry {
    std::optional<stream::SendState> send;
    std::optional<stream::ReceiveState> recv;
    bool max_stream_data_pending = false;
    bool fin_read = false;
    std::optional<uint64_t> reset_code, stop_code;  // ours, to send (and resend on loss)
    bool reset_pending = false, stop_pending = false;
    std::optional<uint64_t> peer_reset_code, peer_stop_code;
    bool released = false;  // see Release
  };
  struct SpaceState {
    std::map<uint64_t, uint64_t> received;  // packet-number ranges: start -> end
    int64_t largest_received = -1;
    Time largest_received_time;
    // Acknowledgements: ack_needed while an ack-eliciting packet is unacknowledged; ack_now once
    // one must go without waiting (the second such packet, one out of order, any outside the
    // application space, or ack_deadline passed). Otherwise the ACK rides on the next packet that
    // goes anyway, and at the latest at ack_deadline (max_ack_delay after the first).
    bool ack_needed = false;
    bool ack_now = false;
    uint32_t unacked_eliciting = 0;
    Time ack_deadline;
    uint64_t next_pn = 0;
    // What each packet in flight carried (most carry one or two frames: kept inline).
    std::map<uint64_t, SentFrames> sent;
    stream::ReceiveState crypto_in{1 << 20};
    stream::SendState crypto_out{~uint64_t{0} >> 2};
    bool probe = false;
    bool discarded = false;
  };

  Status ProcessPacket(Space space, std::span<const uint8_t> payload, Time now,
                       bool zero_rtt = false);
  Status OnFrame(Space space, const wire::Frame& f, Time now);
  Status OnCryptoData(Space space);
  // A server given the client's Initial bytes again while its own Initial is unacknowledged:
  // the client lost the answer, so its unacknowledged handshake bytes go again at once (to the
  // address the client sends from now), not at this side's next probe timeout.
  void ResendHandshakeFlight();
  Status InstallSecrets(const component::tls::client::QuicSecrets& s);
  Status CheckPeerParameters();
  void OnAcked(Space space, uint64_t pn);
  void OnLost(Space space, uint64_t pn);
  void Discard(Space space);
  // Appends the frames of one packet to out (empty on entry).
  void BuildFrames(Space space, size_t room, bool congestion_ok, std::vector<uint8_t>& out,
                   std::vector<SentFrame>& record, bool& ack_eliciting, Time now);
  void OnPacketReceived(Space space, uint64_t pn, bool ack_eliciting, Time now);
  bool AckDue(const SpaceState& sp, Space space, Time now) const;
  // The packets of the datagram being built and the datagram itself, kept between calls so that
  // their buffers are reused.
  struct PacketScratch {
    Space space = kInitial;
    std::vector<uint8_t> frames;
    std::vector<SentFrame> record;
    bool ack_eliciting = false;
  };
  std::array<PacketScratch, 3> scratch_;
  Bytes dgram_, ack_scratch_, header_scratch_;
  bool packet_ack_eliciting_ = false;  // of the packet being processed
  size_t BuildDatagram(Time now, std::span<uint8_t> out);
  StreamEntry* Stream(StreamId id);
  bool LocallyInitiated(StreamId id) const { return (id & 1) == (is_client_ ? 0 : 1); }
  size_t Overhead(Space space) const;
  void Fail(uint64_t code, std::string reason);

  struct Options {
    uint32_t version;
    wire::TransportParameters params;
    size_t max_datagram_size;
    bool pmtu_discovery;
    std::vector<size_t> pmtu_probe_sizes;
    congestion::Duration keep_alive{0};
    bool datagrams_follow_mtu;
    uint64_t max_stream_window = 0, max_conn_window = 0;
  };
  // The latest time the connection was given (reads take their window decisions at it).
  Time latest_now_;
  void Saw(Time now) {
    if (now > latest_now_) latest_now_ = now;
  }
  std::optional<Bytes> MtuProbe(Time now);
  size_t probe_index_ = 0;
  bool probe_in_flight_ = false;
  bool TlsComplete() const;
  uint8_t TlsAlert() const;
  Result<component::tls::client::QuicHandshakeOutput> TlsOnData(
      component::tls::client::QuicLevel level, std::span<const uint8_t> data);
  const Bytes& PeerParamsBytes() const;
  // Streams and their frames may go out: after the handshake; a client's in 0-RTT before it, a
  // server's once it has its 1-RTT keys (answers to early data leave without waiting for the
  // client's Finished).
  bool AppDataAllowed() const {
    return TlsComplete() || ZeroRttSending() || (!is_client_ && keys_[kApp].seal);
  }
  bool ZeroRttSending() const { return is_client_ && zero_rtt_seal_ && !keys_[kApp].seal; }
  protect::Protector* SealFor(int space) const {
    return space == kApp && ZeroRttSending() ? zero_rtt_seal_.get() : keys_[space].seal.get();
  }
  // The client's answer to the server's verdict on its early data, at the handshake's end.
  Status OnEarlyDataVerdict(const wire::TransportParameters& tp);
  Status InstallEarlyKeys(uint16_t tls_suite, const Bytes& secret);
  std::unique_ptr<protect::Protector> zero_rtt_seal_, zero_rtt_open_;
  std::optional<wire::TransportParameters> early_params_;  // the limits 0-RTT kept within
  uint64_t zero_rtt_received_ = 0;

  // Connection IDs: this side's (by sequence number, each with its reset token and whether its
  // NEW_CONNECTION_ID is still to be sent) and the peer's.
  struct OwnCid {
    Bytes id;
    std::array<uint8_t, 16> token{};
    bool pending = false;
  };
  struct PeerCid {
    Bytes id;
    std::optional<std::array<uint8_t, 16>> token;
  };
  std::map<uint64_t, OwnCid> own_cids_;
  uint64_t next_own_seq_ = 1;
  Bytes reset_key_;
  std::map<uint64_t, PeerCid> peer_cids_;
  uint64_t active_peer_seq_ = 0, peer_retire_prior_to_ = 0;
  std::deque<uint64_t> retire_pending_;
  std::span<const uint8_t> packet_dcid_;  // of the packet being processed
  void InitConnectionIds();
  void TopUpConnectionIds();
  void RetirePeerCid(uint64_t seq);
  bool UseNewPeerCid();
  bool IsStatelessReset(const std::array<uint8_t, 16>& tail) const;
  // Path validation: our challenge and whether it is still to be sent; a server's budget on a
  // path not yet validated.
  std::optional<std::array<uint8_t, 8>> challenge_;
  bool challenge_pending_ = false;
  bool path_limited_ = false;
  uint64_t path_received_ = 0, path_sent_ = 0;
  uint64_t path_changes_ = 0, paths_validated_ = 0;
  void StartPathValidation();
  size_t ReadPackets(std::span<uint8_t> d, Time now);
  bool IsOwnCid(std::span<const uint8_t> id) const;
  Bytes last_app_dcid_, last_path_dcid_;  // the own ID of the latest 1-RTT packet, and the path's
  bool app_advanced_ = false;
  bool path_probe_in_packet_ = false;  // the datagram being built carries a path probe
  void Init(congestion::CongestionControlPtr cc);

  bool is_client_;
  Options opts_;
  std::optional<component::tls::client::QuicClientHandshake> tls_;
  std::optional<component::tls::client::QuicServerHandshake> server_tls_;
  bool peer_params_checked_ = false;
  bool handshake_done_pending_ = false;
  // How many times a server sent its handshake bytes again for a repeated client hello, and
  // bytes_received_ at the last time.
  int flight_resends_ = 0;
  uint64_t flight_resent_at_ = 0;
  bool address_validated_ = false;
  uint64_t bytes_received_ = 0, bytes_sent_ = 0;
  std::optional<recovery::SentPacketHandler> recovery_storage_;
  recovery::SentPacketHandler* recovery_ = nullptr;
  SpaceState spaces_[3];
  Keys keys_[3];
  Bytes original_dcid_, dcid_, scid_;
  Bytes initial_dcid_;  // a server's: where the client's Initial and 0-RTT packets go
  bool got_server_initial_ = false;
  bool confirmed_ = false;
  wire::TransportParameters peer_params_;
  std::optional<CloseInfo> closed_;
  bool close_sent_ = false;
  // The closing period (see ClosingUntil): when it ends, when the close last went, the datagrams
  // received meanwhile, how many must have come before the next answer (the count doubles), and
  // whether the close is to go again.
  Time closing_until_, last_close_sent_;
  uint64_t closing_received_ = 0, closing_answer_at_ = 1;
  bool close_again_ = false;
  void OnDatagramWhileClosing(size_t size, Time now);
  bool jls_rejected_ = false;

  // Connection credit.
  std::optional<stream::ReceiveCredit> conn_in_storage_;
  stream::ReceiveCredit* conn_in_ = nullptr;
  bool max_data_pending_ = false;
  uint64_t conn_out_limit_ = 0, conn_out_sent_ = 0;
  uint64_t peer_max_bidi_ = 0, peer_max_uni_ = 0;
  uint64_t next_bidi_ = 0, next_uni_ = 0;
  uint64_t next_peer_bidi_ = 0, next_peer_uni_ = 0;
  // How many streams of each kind the peer may open, moved on as its streams finish.
  uint64_t local_max_bidi_ = 0, local_max_uni_ = 0;
  bool max_streams_bidi_pending_ = false, max_streams_uni_pending_ = false;
  // Forgets a stream whose every direction has ended; one the peer opened gives it credit back.
  void Sweep(StreamId id);
  std::map<StreamId, StreamEntry> streams_;
  std::deque<StreamId> accept_bidi_, accept_uni_;
  StreamId rr_cursor_ = -1;  // round robin over streams with data
  std::deque<Bytes> datagrams_in_, datagrams_out_;
  std::deque<std::array<uint8_t, 8>> path_responses_;
  uint64_t packets_lost_ = 0;
  uint64_t acks_sent_ = 0;

  // 1-RTT key phases.
  protect::CipherSuite app_suite_ = protect::CipherSuite::kAes128Gcm;
  Bytes app_own_secret_, app_peer_secret_, next_peer_secret_;
  std::unique_ptr<protect::Protector> next_open_;
  bool write_phase_ = false, read_phase_ = false;
  uint64_t peer_key_updates_ = 0;

  // Idle timeout: the connection ends silently when nothing arrived (and nothing was sent after
  // the last arrival) for the smaller of the two sides' timeouts, at least three probe timeouts.
  Time last_activity_;
  bool sent_since_arrival_ = false;
  Time IdleDeadline() const;
  // When the next keep-alive PING is due (zero: none), and when the last one was asked for.
  Time KeepAliveDeadline() const;
  Time last_keep_alive_;
  // When pacing lets packets go that the last NextDatagram held back (zero: none held back).
  Time pacing_wake_;

  // Keys follow version 1 for a version this side only uses to provoke version negotiation.
  uint32_t keys_version_ = wire::kVersion1;
  std::vector<uint32_t> offered_versions_;
  bool version_refused_ = false;
  // Retry: the token the server gave and the connection ID it chose.
  bool retried_ = false;
  Bytes token_, retry_scid_;
  Status InstallInitialKeys();
  bool any_packet_processed_ = false;
  // A server's handshake deadline (zero: none) and when it ends the connection.
  congestion::Duration handshake_timeout_{0};
  Time handshake_deadline_;
  Time HandshakeDeadline() const {
    return TlsComplete() ? Time::Zero() : handshake_deadline_;
  }
};

}  // namespace orvane::transport::quic::endpoint
