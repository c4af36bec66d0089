// What a QUIC peer may send once the handshake is done, under the connection's real keys: a real
// client and a real server (our own endpoint cores, in memory, on a time the input moves) complete
// their handshake with nothing left to chance, open a few streams, and then the input forges 1-RTT
// packets of its own frames in either direction, sealed under the sender's current keys and
// packet number, between the ordinary exchange of both sides (which goes on: acknowledgements,
// retransmissions, key updates, path changes). So every frame value a hostile server or client can
// put in a packet reaches the other side's frame handling: ACK ranges and delays, stream offsets
// and limits, connection IDs, path challenges, datagrams, closes.
//
// Whatever happens: no fault, no hang; the RTT estimate stays within the time that passed and the
// probe timeout positive.
//
// Input: a list of operations, one byte each (the low three bits choose it), some followed by
// argument bytes; a forged packet is its length byte and that many bytes of frames.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "component/ca/ca.h"
#include "core_access.h"
#include "quic_harness.h"
#include "transport/quic/endpoint/core.h"
#include "transport/quic/wire/packet.h"

using namespace orvane;
using namespace orvane::transport::quic;
using endpoint::Bytes;
using endpoint::Core;
using endpoint::CoreAccess;
using endpoint::StreamId;
namespace {

using fuzz::TheTls;

wire::TransportParameters Params() {
  wire::TransportParameters tp = fuzz::Params();
  tp.active_connection_id_limit = 4;
  return tp;
}

class Run : fuzz::Pair {
 public:
  explicit Run(std::span<const uint8_t> in) : in_(in) {
    StartClient(Params());
    // The handshake, unharmed, to the end: both sides confirmed.
    for (int i = 0;
         i < 50 && !(server_ && client_->HandshakeConfirmed() && server_->HandshakeConfirmed());
         ++i) {
      Flush();
      Advance(std::chrono::milliseconds(1));
    }
    if (!server_ || !client_->HandshakeConfirmed() || !server_->HandshakeConfirmed()) {
      std::fprintf(stderr, "the handshake did not complete\n");
      std::abort();
    }
    // A stream each way with bytes on it, and a unidirectional one from the client: the forged
    // frames have live streams to name (client streams 0 and 2, the server's 1).
    const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    for (bool bidi : {true, false}) {
      auto id = client_->OpenStream(bidi);
      if (!id || !client_->Write(*id, hello, false)) std::abort();
      client_streams_.push_back(*id);
    }
    auto id = server_->OpenStream(true);
    if (!id || !server_->Write(*id, hello, false)) std::abort();
    server_streams_.push_back(*id);
    Flush();
    start_ = now_;
  }

  void Go() {
    for (int step = 0; step < 300 && at_ < in_.size(); ++step) {
      Collect();
      const uint8_t op = Next();
      switch (op & 7) {
        case 0:  // a forged packet to the server
        case 1:  // to the client
        case 7:  // either (bit 3: to the server), arriving as from a new path
          Forge((op & 7) == 0 || ((op & 7) == 7 && (op & 8)), op);
          break;
        case 2:  // the ordinary exchange: up to 16 datagrams each way, in order
          Exchange(op, [this](bool to_server) { Deliver(to_server); });
          break;
        case 3:  // drop the next datagram (bit 3: towards the client)
          DropNext(op);
          break;
        case 4:  // time passes: 1 to 32 ms, or (bit 7) up to a few seconds
          PassTime(op);
          break;
        case 5:
          App(*client_, client_streams_, op);
          break;
        case 6:
          App(*server_, server_streams_, op);
          break;
      }
      Check(start_);
    }
    // Both ends settle, unharmed, for a while: what was broken must end or heal.
    Settle([this](bool to_server) { Deliver(to_server); }, start_);
  }

 private:
  uint8_t Next() { return at_ < in_.size() ? in_[at_++] : 0; }

  // Everything both sides have to send, delivered, until they are quiet.
  void Flush() {
    FlushThrough([this](bool to_server) { Deliver(to_server); });
  }

  void Deliver(bool to_server) {
    auto& q = to_server ? to_server_ : to_client_;
    if (q.empty()) return;
    std::vector<uint8_t> d = std::move(q.front());
    q.pop_front();
    if (!to_server) {
      client_->OnDatagram(d, now_);
      return;
    }
    if (!server_) {
      auto h = wire::ParseHeader(d, 8);
      if (!h || h->type != wire::PacketType::kInitial) return;
      endpoint::ServerOptions o;
      o.tls = TheTls().server;
      o.params = Params();
      o.clock = clock::System();
      o.version = h->version;
      server_.emplace(std::move(o), h->dcid, h->scid);
      if (!server_->Start(now_)) std::abort();
    }
    server_->OnDatagram(d, now_);
  }

  // A packet of the input's frames from one side to the other. Bit 4: the sender starts a key
  // update first (the packet goes under the new keys); bit 5: the same packet arrives twice.
  void Forge(bool to_server, uint8_t op) {
    Core& from = to_server ? *client_ : *server_;
    Core& to = to_server ? *server_ : *client_;
    const size_t n = std::min<size_t>(Next(), in_.size() - at_);
    std::span<const uint8_t> frames = in_.subspan(at_, n);
    at_ += n;
    if (op & 16) (void)from.UpdateKeys();
    Bytes d = CoreAccess::Forge(from, frames, now_);
    if (d.empty()) return;
    const bool new_path = (op & 7) == 7;
    Bytes copy = d;
    to.OnDatagram(d, now_, new_path);
    if (op & 32) to.OnDatagram(copy, now_, new_path);
  }

  // An application step on one side: open a stream, write to it (ending it with bit 4), read
  // what arrived on every stream, reset or stop one, send a datagram, update the keys, move to a
  // new path (the client), or close.
  void App(Core& c, std::vector<StreamId>& streams, uint8_t op) {
    AcceptAll(c, streams);
    switch ((op >> 5) & 7) {
      case 0:
        if (auto id = c.OpenStream((op & 8) != 0)) streams.push_back(*id);
        break;
      case 6:
        if ((op & 8) && c.IsClient()) {
          (void)c.ChangePath();
        } else {
          (void)c.UpdateKeys();
        }
        break;
      default:
        (void)StreamStep(c, streams, op, [this] { return Next(); });
        break;
    }
    (void)ReadAll(c, streams);
    for (int i = 0; i < 256 && c.ReceiveDatagram(); ++i) {
    }
  }

  std::span<const uint8_t> in_;
  size_t at_ = 0;
  congestion::Time start_ = now_;
  std::vector<StreamId> client_streams_, server_streams_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run r(std::span<const uint8_t>(data, size));
  r.Go();
  return 0;
}
