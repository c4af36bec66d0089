// The client side of multiplexed carriers: streams to destinations, opened inside a few
// long-lived carriers that it dials and picks by its connection and stream limits.
//
// Everything the client keeps lives on its executor: carriers are dialled from there (the dial
// function must give a connection on the executor it runs on), their sessions run there, and the
// streams it hands out belong to it. A caller on another executor gets its stream behind a wrapper
// that runs each operation on the client's executor.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/async/async.h"
#include "transport/mux/h2mux.h"
#include "transport/mux/protocol.h"
#include "transport/mux/server.h"
#include "transport/mux/session.h"

namespace orvane::transport::mux {

// Which carrier a new stream goes into, given the live streams of each usable carrier: the index
// to reuse, or nothing to open a new carrier. The carrier with the fewest streams is reused when
// it holds none; with max_connections set, when that many carriers exist or it holds fewer than
// min_streams; else with max_streams set, when it holds fewer than that; with neither set, when
// it holds fewer than min_streams (8 when not given).
struct CarrierLimits {
  int max_connections = 0;
  int min_streams = 0;
  int max_streams = 0;
};
std::optional<size_t> PickCarrier(std::span<const size_t> streams, const CarrierLimits& limits);

// Runs every operation of the wrapped connection on that connection's executor.
class ExecutorConn final : public net::ForwardingConn, public net::wrap::WriteCloser {
 public:
  explicit ExecutorConn(net::ConnPtr c) : net::ForwardingConn(std::move(c)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Task<Status> CloseWrite() override;
};

struct ClientOptions {
  Protocol protocol = Protocol::kH2mux;
  CarrierLimits limits;
  bool padding = false;
  // TCP Brutal: every new carrier first exchanges rates with the server, then sends at the lower
  // of our send rate and the server's receive rate. The client then keeps one carrier. A failed
  // exchange or a system without Brutal leaves the carrier as it is (logged at debug level).
  BrutalConfig brutal;
  clock::ClockPtr clock;  // required
  // Dials one carrier connection (through the outbound, to the multiplexing destination).
  std::function<Task<Result<net::ConnPtr>>()> dial;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // The client on ex.
  static Result<std::shared_ptr<Client>> New(net::Executor ex, ClientOptions opts);

  // A TCP stream to dest; its first read fails with the server's message if it refused.
  Task<Result<net::ConnPtr>> DialTCP(netip::SocksAddr dest);
  // A UDP association inside one stream (each datagram with its address), first sent to dest.
  Task<Result<net::PacketConnPtr>> ListenPacket(netip::SocksAddr dest);
  // Closes every carrier (and so every stream in them).
  void Reset();
  // Carriers still open (on the client's executor).
  size_t Carriers() const;

 private:
  Client(net::Executor ex, ClientOptions opts) : ex_(std::move(ex)), opts_(std::move(opts)) {}
  Task<Result<net::ConnPtr>> OpenHere(StreamRequest r);
  Task<Result<CarrierPtr>> PickOrDial();
  Task<void> SetUpBrutal(const CarrierPtr& carrier, const net::ConnPtr& raw);

  net::Executor ex_;
  ClientOptions opts_;
  std::vector<CarrierPtr> sessions_;
  // Held from the choice of a carrier until the stream is open in it, so that streams opened at
  // once see each other (and a carrier being dialled) instead of each dialling its own.
  std::shared_ptr<async::Mutex> pick_mu_ = std::make_shared<async::Mutex>();
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace orvane::transport::mux
