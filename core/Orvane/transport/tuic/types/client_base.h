// The part of a TUIC client that both versions share: at most one QUIC connection at a time,
// dialed lazily (concurrent first requests share one dial) and authenticated beside the first
// request; the count of open relays against a limit, each released 5 seconds after its close;
// the receive loops that route UDP packets to their association's queue; and the force-close
// that drops a broken connection so that the next request dials again. The version supplies the
// commands.
#pragma once

#include <map>

#include "common/clock/clock.h"
#include "transport/tuic/types/association.h"

namespace orvane::transport::tuic {

struct ClientBaseOptions {
  bool udp = false;  // a client for UDP associations (the pool keeps TCP and UDP apart)
  UdpRelayMode mode = UdpRelayMode::kNative;
  size_t max_udp_relay_packet_size = 0;  // the relay size of each association
  int64_t max_open_streams = 100;
  clock::ClockPtr clock;
  clock::Duration release_delay = std::chrono::seconds(5);
};

// The shared settings out of a version's client options.
template <class O>
ClientBaseOptions BaseOptionsOf(const O& o, bool udp) {
  return {.udp = udp,
          .mode = o.udp_relay_mode,
          .max_udp_relay_packet_size = o.max_udp_relay_packet_size,
          .max_open_streams = o.max_open_streams,
          .clock = o.clock,
          .release_delay = o.release_delay};
}

class ClientBase : public std::enable_shared_from_this<ClientBase> {
 public:
  ClientBase(ClientBaseOptions o, DialFunc dial);
  virtual ~ClientBase() = default;

  Task<Result<net::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m);
  Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx);
  void Close();
  int64_t OpenStreams() const { return open_streams_.load(); }
  clock::TimePoint LastVisited() const { return last_visited_.load(); }
  void SetLastVisited(clock::TimePoint t) { last_visited_.store(t); }
  // Drops conn (the current connection when null) with code 0xFFFFFFF0 and err's text, and ends
  // every association.
  void ForceClose(const quic::ConnectionPtr& conn, const Error& err);
  // Reports the outcome of an operation on conn: network errors drop it.
  void DeferConn(const quic::ConnectionPtr& conn, const Error& err);

 protected:
  // The Authenticate command for conn.
  virtual Result<Bytes> AuthCommand(const quic::Connection& conn) = 0;
  // The Connect command for addr.
  virtual void WriteConnect(Bytes& b, const Address& addr) = 0;
  // What the caller gets for a stream whose Connect was written.
  virtual Task<Result<net::ConnPtr>> AfterConnect(std::shared_ptr<StreamConn> s) {
    co_return net::ConnPtr(std::move(s));
  }
  // The association id of a received Packet command (none for other commands or bad bytes).
  virtual std::optional<uint32_t> PacketAssocId(std::span<const uint8_t> b) = 0;
  virtual uint32_t DrawAssocId() = 0;
  // The version's packet connection of a new association.
  virtual net::PacketConnPtr NewAssociation(AssociationOptions o) = 0;
  // Whether the datagram loop runs for this client (v5: always; v4: UDP clients in native mode).
  virtual bool RunsDatagramLoop() const = 0;

  const ClientBaseOptions& Options() const { return o_; }

 private:
  Task<Result<quic::ConnectionPtr>> GetQuicConn(const context::Context& ctx);
  Task<void> SendAuthentication(quic::ConnectionPtr conn);
  Task<void> DatagramLoop(quic::ConnectionPtr conn, net::PacketConnPtr socket);
  Task<void> UniStreamLoop(quic::ConnectionPtr conn);
  void Route(std::span<const uint8_t> b);
  bool Admit();
  void Release(const quic::ConnectionPtr& conn);

  ClientBaseOptions o_;
  DialFunc dial_;
  async::Mutex dial_mu_;
  mutable std::mutex mu_;  // conn_, inputs_
  Dialed conn_;
  std::map<uint32_t, std::shared_ptr<PacketQueue>> inputs_;
  std::atomic<int64_t> open_streams_{0};
  std::atomic<bool> closed_{false};
  std::atomic<clock::TimePoint> last_visited_{};
};

// The handle the pool holds: the client ends (force-closed with "tuic: client closed") when the
// handle and every connection handed out through it are gone.
class ClientHandle final : public Client, public std::enable_shared_from_this<ClientHandle> {
 public:
  ClientHandle(std::shared_ptr<ClientBase> impl, std::string kind);
  ~ClientHandle() override;

  void Close() override { impl_->Close(); }
  Task<Result<net::ConnPtr>> DialContext(const context::Context& ctx,
                                         const constant::Metadata& m) override;
  clock::TimePoint LastVisited() const override { return impl_->LastVisited(); }
  Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                const constant::Metadata& m) override;
  int64_t OpenStreams() const override { return impl_->OpenStreams(); }
  void SetLastVisited(clock::TimePoint t) override { impl_->SetLastVisited(t); }
  const std::shared_ptr<ClientBase>& impl() const { return impl_; }

 private:
  std::shared_ptr<ClientBase> impl_;
  std::string kind_;
};

}  // namespace orvane::transport::tuic
