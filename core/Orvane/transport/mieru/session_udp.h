// Mieru sessions over UDP: one sealed segment per datagram, each with its own nonce, and the
// reliability the datagrams lack (sequence numbers, cumulative acknowledgements, resending, open
// and close handshakes; the rules are in constants.h). A client session owns a UDP socket of its
// own towards the server; a server reads one socket for all of its sessions and finds each
// datagram's user and session by trying the keys it knows.
//
// Datagram: nonce 24, enc(metadata 32) tag 16, padding1 (prefix length; data and ack segments),
// enc(payload) tag 16 (absent when empty), padding2 (suffix length). The metadata is sealed with
// the nonce, the payload with the nonce plus one.
//
// Everything of a session runs on its socket's executor.
#pragma once

#include <boost/asio/dispatch.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "common/net/event.h"
#include "common/net/op_deadline.h"
#include "transport/mieru/mieru.h"

namespace orvane::transport::mieru {

// Seals one datagram segment into out (replacing it) under c with a fresh random nonce; the user
// hint of username is set when it is not empty. Paddings are random when not given.
Status SealDatagram(Cipher& c, std::string_view username, Metadata m,
                    std::span<const uint8_t> payload, std::vector<uint8_t>& out,
                    std::optional<uint8_t> prefix = {}, std::optional<uint8_t> suffix = {});
// The nonce at the front of a datagram, when it is long enough to hold one.
std::optional<Nonce> DatagramNonce(std::span<const uint8_t> in);
// Opens the metadata of datagram in under key; nothing when it does not authenticate.
Result<Metadata> OpenDatagramMetadata(Cipher& c, std::span<const uint8_t> in);
// Opens a whole datagram segment under c; the segment must fill the datagram exactly.
Result<DecodedSegment> OpenDatagram(Cipher& c, std::span<const uint8_t> in);

class DatagramWriter;
class UDPSession;
using UDPSessionPtr = std::shared_ptr<UDPSession>;

// A session as a stream. Writes are queued as data segments (Write waits while the send queue
// is full); Close sends what is queued, then closes the session with the peer.
class UDPSession final : public net::Conn, public std::enable_shared_from_this<UDPSession> {
 public:
  using Sender = std::function<void(std::vector<uint8_t>)>;
  struct Params {
    net::Executor ex;
    clock::ClockPtr clock;
    bool is_client = false;
    uint32_t session_id = 0;
    Key key{};
    Cipher cipher;          // under key
    std::string hint_user;  // client: the user hint put into each nonce
    Sender send;            // puts one datagram on the wire towards the peer
    net::NetAddrPtr local, remote;
    std::function<void()> on_end;  // called once when the session ends
  };
  explicit UDPSession(Params p);
  ~UDPSession() override;

  // One authenticated segment of this session from the peer.
  void OnSegment(const Metadata& m, std::span<const uint8_t> payload);
  // The session's key (the server tries it first for datagrams of the session's peer).
  const Key& SessionKey() const { return key_; }
  uint32_t SessionId() const { return session_id_; }
  bool Ended() const { return ended_; }
  // Ends the session at once (socket gone, server stopped).
  void End(Error why);

  // Client: sends the open-session request and waits for the response; the reply's code other
  // than 0 fails with socks5::SocksError.
  Task<Status> Open(std::vector<uint8_t> request);
  // Server: answers the open-session request (kept and sent again when the request repeats).
  Task<Status> Reply(uint8_t code, const netip::SocksAddr& bound);

  net::Executor GetExecutor() const override { return ex_; }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Status Close() override;
  net::NetAddrPtr LocalAddr() const override { return local_; }
  net::NetAddrPtr RemoteAddr() const override { return remote_; }
  Status SetReadDeadline(net::TimePoint t) override;
  Status SetWriteDeadline(net::TimePoint t) override;

  // Counters for tests and benches.
  uint64_t Resent() const { return resent_; }

 private:
  struct Outgoing {
    std::vector<uint8_t> payload;
    net::TimePoint sent{};
    int tries = 0;
  };
  void SendSessionSegment(uint8_t type, std::span<const uint8_t> payload, uint8_t status,
                          uint32_t seq);
  void SendData(uint32_t seq, Outgoing& o);
  void SendAck();
  void Pump();
  void OnAck(uint32_t unack, uint16_t window, bool pure);
  void ArmTimer();
  void OnTimer();
  uint16_t FreeWindow() const;
  void MaybeFinish();
  uint8_t DataType() const { return is_client_ ? kDataClientToServer : kDataServerToClient; }
  uint8_t AckType() const { return is_client_ ? kAckClientToServer : kAckServerToClient; }
  int64_t RTOMillis() const;

  net::Executor ex_;
  clock::ClockPtr clock_;
  bool is_client_;
  uint32_t session_id_;
  Key key_;
  Cipher cipher_;
  std::string hint_user_;
  Sender send_;
  net::NetAddrPtr local_, remote_;
  std::function<void()> on_end_;
  std::vector<uint8_t> wire_;

  // open / close
  bool opened_ = false;
  std::vector<uint8_t> open_payload_;  // client: the request; server: the reply
  uint8_t open_status_ = 0;
  bool replied_ = false;
  bool local_closed_ = false;
  bool close_sent_ = false;
  bool close_acked_ = false;
  bool peer_closed_ = false;
  uint32_t peer_end_seq_ = 0;
  net::TimePoint closed_at_{};
  int session_tries_ = 0;
  net::TimePoint session_sent_{};
  bool ended_ = false;
  Error err_;

  // sending
  uint32_t next_seq_ = kInitialSeq;
  uint32_t acked_ = kInitialSeq;  // the peer's unack seq: everything below it arrived
  std::deque<std::vector<uint8_t>> queue_;
  std::map<uint32_t, Outgoing> inflight_;
  uint16_t peer_window_ = kUDPWindow;
  int dup_acks_ = 0;
  size_t cwnd_ = kUDPInitialWindow, ssthresh_ = kUDPWindow, cwnd_acc_ = 0;
  void OnLoss(bool timeout);
  bool recovering_ = false;
  uint32_t recover_ = 0;
  int64_t srtt_us_ = 0, rttvar_us_ = 0;
  int backoff_ = 0;
  uint64_t resent_ = 0;
  clock::TimerPtr timer_, ack_timer_;
  int unacked_in_order_ = 0;
  bool ack_timer_armed_ = false;
  net::TimePoint timer_at_{};

  // receiving
  uint32_t recv_next_ = kInitialSeq;
  std::map<uint32_t, std::vector<uint8_t>> out_of_order_;
  std::deque<std::vector<uint8_t>> ready_;
  size_t ready_off_ = 0;
  bool window_was_low_ = false;

  net::Event read_ev_, write_ev_, open_ev_;
  net::OpDeadline rd_, wr_;
};

// Client: a session on socket pc (owned by the session from now on) towards server, not opened
// yet (UDPSession::Open). The key is taken for unix_seconds.
Result<UDPSessionPtr> NewClientUDPSession(net::PacketConnPtr pc, net::NetAddrPtr server,
                                          clock::ClockPtr clock, std::string_view username,
                                          std::string_view password, int64_t unix_seconds);
// The same, opened with the proxy request for target.
Task<Result<UDPSessionPtr>> DialUDP(net::PacketConnPtr pc, net::NetAddrPtr server,
                                    clock::ClockPtr clock, std::string_view username,
                                    std::string_view password, uint8_t command,
                                    const netip::SocksAddr& target, int64_t unix_seconds);

struct UDPRequest {
  UDPSessionPtr session;
  std::string user;
  Request request;
};

// Server: the sessions of one UDP socket. New sessions are handed to on_request, which answers
// them with UDPSession::Reply.
class UDPServer : public std::enable_shared_from_this<UDPServer> {
 public:
  using OnRequest = std::function<void(UDPRequest)>;
  static std::shared_ptr<UDPServer> Start(net::PacketConnPtr pc, clock::ClockPtr clock,
                                          std::shared_ptr<const ServerOptions> opts,
                                          OnRequest on_request);
  // Closes the socket and ends every session.
  void Close();
  size_t Sessions() const { return sessions_.size(); }

 private:
  UDPServer() = default;
  Task<void> ReadLoop();
  void OnDatagram(std::span<const uint8_t> d, const net::NetAddrPtr& from);
  Cipher* CipherFor(size_t user, int64_t slot_time);
  // One authenticated segment from a peer, under the key of user at slot_time (c).
  void OnSegment(const std::string& addr, const net::NetAddrPtr& from, const DecodedSegment& seg,
                 size_t user, int64_t slot_time, Cipher& c);

  struct Entry {
    UDPSessionPtr session;
    Cipher cipher;
    size_t user = 0;
    int64_t slot_time = 0;
  };
  net::PacketConnPtr pc_;
  std::shared_ptr<DatagramWriter> writer_;
  clock::ClockPtr clock_;
  std::shared_ptr<const ServerOptions> opts_;
  OnRequest on_request_;
  // sessions by peer address, then session id
  std::map<std::string, std::map<uint32_t, Entry>> sessions_;
  // ciphers by user index and 2-minute slot
  std::map<std::pair<size_t, int64_t>, Cipher> ciphers_;
  bool closed_ = false;
};

}  // namespace orvane::transport::mieru
