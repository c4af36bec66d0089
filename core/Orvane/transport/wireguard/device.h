// A WireGuard device: the peers of a configuration text, the handshakes with them, and the
// packet paths between a user-space IP stack (the tunnel side) and a datagram binding (the
// network side). Packets the stack sends are routed to the peer whose allowed IPs hold their
// destination (longest prefix), sealed and sent; datagrams that open under a peer's keys go into
// the stack when their source is one of that peer's allowed IPs.
//
// With an AmneziaWG engine the datagrams are disguised as amnezia.h describes; the timers below
// may then be given as ranges.
//
// Timers follow the protocol: a new handshake 120 s into a session this side started (or after
// 2^60 messages), keys refused after 180 s, a handshake retried every 5 s (plus jitter) and given
// up after 90 s, a keep-alive 10 s after data arrived when nothing was sent, a handshake when
// sent data got no answer for 15 s, and the configured persistent keep-alive.
//
// Everything runs on the executor the device was made with (the stack's); IpcSet and Close may
// be called from any thread.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "common/net/event.h"
#include "common/netip/netip.h"
#include "component/ipstack/stack.h"
#include "transport/wireguard/amnezia.h"
#include "transport/wireguard/noise.h"

namespace orvane::transport::wireguard {

using net::Executor;
using net::Task;
using netip::AddrPort;

inline constexpr auto kRekeyAfterTime = std::chrono::seconds(120);
inline constexpr auto kRejectAfterTime = std::chrono::seconds(180);
inline constexpr auto kRekeyAttemptTime = std::chrono::seconds(90);
inline constexpr auto kRekeyTimeout = std::chrono::seconds(5);
inline constexpr auto kKeepaliveTimeout = std::chrono::seconds(10);
inline constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;

// Where the device's datagrams go. Used on the device's executor only.
class Bind {
 public:
  // A datagram and its peer: where it came from, or where it goes.
  struct Datagram {
    std::span<uint8_t> data;
    AddrPort addr;
  };
  // The most datagrams one ReceiveBatch returns and one SendBatch should be given.
  static constexpr size_t kBatch = 64;

  virtual ~Bind() = default;
  // Sends one datagram to a peer's endpoint.
  virtual Task<Status> Send(std::span<const uint8_t> d, const AddrPort& endpoint) = 0;
  // The next datagram and where it came from; an error once closed.
  virtual Task<Result<std::pair<size_t, AddrPort>>> Receive(std::span<uint8_t> b) = 0;
  virtual bool Closed() const = 0;
  virtual void Close() = 0;

  // Waits for datagrams and returns those that are there (at least one, at most kBatch), in
  // order of arrival, in buffers of the binding that stay valid until the next call; an error
  // once closed. By default one Receive.
  virtual Task<Result<std::span<Datagram>>> ReceiveBatch();
  // Sends the datagrams in order, each to its address. The binding may rewrite their bytes (the
  // reserved bytes). A datagram the network refuses is lost as it would be on the way; the
  // error reports the first such refusal. By default one Send after the other.
  virtual Task<Status> SendBatch(std::span<Datagram> d);

 private:
  std::vector<uint8_t> one_;
  Datagram one_view_;
};
using BindPtr = std::shared_ptr<Bind>;

// The binding over packet sockets: one socket, opened when first needed by `open` with the
// remote address (the connect address in connected mode, 0.0.0.0:0 otherwise). In connected mode
// every datagram goes to the connect address, and a new connect address closes the socket so the
// next datagram opens one to it. With parse-reserved, bytes 1..3 of each datagram longer than 3
// bytes are set to the endpoint's reserved bytes (else the default) on the way out, and zeroed
// on the way in.
class PacketConnBind final : public Bind, public std::enable_shared_from_this<PacketConnBind> {
 public:
  using Opener = std::function<Task<Result<net::PacketConnPtr>>(AddrPort remote)>;
  using ErrorHandler = std::function<void(const Error&)>;
  struct Options {
    Opener open;
    ErrorHandler on_error;  // errors of the receive path
    std::function<void(const std::string&)> log_verbose;  // how each new socket is read
    bool connected = true;
    std::array<uint8_t, 3> reserved{};
    bool parse_reserved = true;
    clock::ClockPtr clock;
  };
  explicit PacketConnBind(Options o);
  ~PacketConnBind() override;

  void SetConnectAddr(const AddrPort& a);
  std::optional<AddrPort> ConnectAddr() const;
  bool Connected() const { return opts_.connected; }
  void SetReserved(const AddrPort& endpoint, std::array<uint8_t, 3> r);
  void ClearReserved();

  Task<Status> Send(std::span<const uint8_t> d, const AddrPort& endpoint) override;
  Task<Result<std::pair<size_t, AddrPort>>> Receive(std::span<uint8_t> b) override;
  bool Closed() const override;
  void Close() override;
  // On a plain UDP socket of the device's thread, batches are one recvmmsg and one sendmmsg,
  // and equal datagrams to one address leave as one segmented send where the kernel can; any
  // other packet connection (one through a proxy) goes datagram by datagram.
  Task<Result<std::span<Datagram>>> ReceiveBatch() override;
  Task<Status> SendBatch(std::span<Datagram> d) override;

  // For tests and benchmarks: system calls of the batched paths and the datagrams they moved.
  struct Counters {
    uint64_t receive_calls = 0, received = 0;
    uint64_t send_calls = 0, sent = 0, segmented = 0;  // segmented: datagrams in segmented sends
  };
  Counters BatchCounters() const;

 private:
  struct RxState;
  struct TxState;
  Task<Result<net::PacketConnPtr>> Conn();
  // Where a receive ends in a socket error: reported, the socket dropped if it was closed under
  // us, and a short pause.
  Task<void> ReadFailed(const net::PacketConnPtr& c, const Error& e);
  // Bytes 1..3 and the connect address, under the lock.
  void Prepare(Datagram& d);

  Options opts_;
  mutable std::mutex mu_;
  std::optional<AddrPort> connect_;
  std::unordered_map<AddrPort, std::array<uint8_t, 3>> reserved_;
  net::PacketConnPtr conn_;
  bool opening_ = false;
  bool closed_ = false;
  std::vector<uint8_t> out_;
  std::unique_ptr<RxState> rx_;
  std::unique_ptr<TxState> tx_;
  const net::PacketConn* announced_ = nullptr;  // the socket whose reading was logged
  bool waited_ = true;  // the last batch waited for the socket (else the next one yields first)
  Counters counters_;
};

struct DeviceOptions {
  Executor ex;
  clock::ClockPtr clock;
  BindPtr bind;
  component::ipstack::StackPtr stack;  // made on ex
  Engine engine = Engine::kWireGuard;  // which device keys the configuration text may hold
  std::function<void(const std::string&)> log_verbose, log_error;
};

class Device : public std::enable_shared_from_this<Device> {
 public:
  static Result<std::shared_ptr<Device>> New(DeviceOptions o);
  ~Device();

  // Applies a configuration text (key=value lines); the error names the refused key or value.
  Status IpcSet(std::string_view text);
  // Starts the packet paths (once); handshakes begin with the first packet or keep-alive.
  void Up();
  Status Close();

  // For tests: how many sessions completed with a peer.
  struct PeerStats {
    uint64_t handshakes = 0;
    uint64_t rx_bytes = 0, tx_bytes = 0;
    std::optional<AddrPort> endpoint;
    clock::TimePoint last_handshake{};
  };
  std::optional<PeerStats> Stats(const Key& peer_public_key) const;

 private:
  struct Peer {
    Peer(const Identity* id, RemoteStatic r) : hs(id, r, Key{}) {}
    Handshake hs;
    Key psk{};
    std::optional<AddrPort> endpoint;
    std::vector<netip::Prefix> allowed;
    int keepalive = 0;  // seconds
    std::optional<Keypair> current, previous, next;
    bool in_flight = false;
    uint64_t attempts = 0, max_attempts = 0;  // initiations of this handshake; 0: limited by time
    clock::TimePoint handshake_sent{}, handshake_started{}, retry_at{};
    clock::TimePoint last_sent{}, last_received{};
    std::optional<clock::TimePoint> keepalive_due;   // passive keep-alive
    std::optional<clock::TimePoint> answer_due;      // sent data with no answer yet
    bool rekey_requested = false;
    std::deque<std::vector<uint8_t>> staged;
    PeerStats stats;
  };
  struct Outgoing {
    std::vector<uint8_t> data;
    AddrPort to;
  };

  explicit Device(DeviceOptions o);
  void OnOutgoing(std::span<const uint8_t> packet);
  // Opens d in place; a packet for the stack is a view into d.
  void OnDatagram(std::span<uint8_t> d, const AddrPort& from,
                  std::vector<std::span<const uint8_t>>& to_stack);
  void Tick();
  void SendToPeer(Peer& p, std::vector<uint8_t> d);
  void SendData(Peer& p, std::span<const uint8_t> packet);  // seals with current or stages
  void Initiate(Peer& p, bool retry = false);
  void Flush(Peer& p);
  std::vector<uint8_t> Buffer(size_t n);  // a sealed datagram's buffer, from the spare ones
  void DropKeypair(std::optional<Keypair>& kp);
  bool Usable(const Keypair& kp) const;
  uint32_t NewIndex(Peer* p);
  Peer* Route(std::span<const uint8_t> packet);
  Peer* FindPeer(const Key& pub);
  Status SetLine(std::string_view key, std::string_view value, Peer*& peer, bool& in_peer,
                 bool& skip, bool& created);
  void Wake();
  void Adopt(Keypair& kp) const;  // draws the session's timers
  clock::Duration KeepaliveTimeout() const;
  clock::Duration RekeyTimeout() const;
  Task<void> ReadLoop();
  Task<void> WriteLoop();
  Task<void> TickLoop();

  DeviceOptions opts_;
  mutable std::mutex mu_;
  Identity self_;
  bool have_key_ = false;
  Obfuscation obf_;
  std::map<Key, std::unique_ptr<Peer>> peers_;
  std::unordered_map<uint32_t, Peer*> index_;
  std::deque<Outgoing> outq_;
  std::vector<std::vector<uint8_t>> spare_;  // buffers of sent datagrams, for the next ones
  std::unique_ptr<net::Event> out_ev_;
  bool up_ = false;
  bool closed_ = false;
};
using DevicePtr = std::shared_ptr<Device>;

// Hex of a key (lower case) and back.
std::string KeyHex(const Key& k);
std::optional<Key> ParseKeyHex(std::string_view s);

}  // namespace orvane::transport::wireguard
