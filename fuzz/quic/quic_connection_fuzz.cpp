// The QUIC connection state machine behind every QUIC protocol, in both roles: a real client and
// a real server (our own endpoint cores, in memory, on a time the input moves) complete their
// handshake and exchange streams and datagrams while the input decides, datagram by datagram,
// what reaches the other side: delivered, dropped, held back (reordered), duplicated, changed in
// a byte, or replaced by bytes of its own. So every frame after the handshake, retransmission and
// loss detection, acknowledgement ranges, flow control and connection IDs run against a peer that
// misbehaves. Whatever happens: no fault, no hang, and neither side hands out more stream bytes
// than the other wrote.
//
// Input: a list of operations, one byte each (the low three bits choose it), some followed by
// argument bytes.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "component/ca/ca.h"
#include "transport/quic/endpoint/core.h"
#include "transport/quic/wire/packet.h"
#include "quic_harness.h"

using namespace orvane;
using namespace orvane::transport::quic;
using endpoint::Core;
using endpoint::StreamId;

namespace {

using fuzz::Params;
using fuzz::TheTls;

class Run : fuzz::Pair {
 public:
  explicit Run(std::span<const uint8_t> in) : in_(in) {
    StartClient(Params());
  }

  void Go() {
    for (int step = 0; step < 400 && at_ < in_.size(); ++step) {
      Collect();
      const uint8_t op = Next();
      switch (op & 7) {
        case 0:  // deliver the next client datagram, changed in one byte when bit 3 is set
        case 1:  // the same towards the client
          Deliver((op & 7) == 0, (op & 8) != 0, (op & 16) != 0);
          break;
        case 2:  // drop, or hold back behind the next one (bit 3)
        case 3: {
          auto& q = (op & 7) == 2 ? to_server_ : to_client_;
          if (q.empty()) break;
          if ((op & 8) && q.size() > 1) {
            std::swap(q[0], q[1]);
          } else {
            q.pop_front();
          }
          break;
        }
        case 4:  // time passes: 1 to 32 ms, or (bit 7) up to a few seconds
          PassTime(op);
          break;
        case 5:
          App(*client_, client_streams_, (op & 8) != 0, op);
          break;
        case 6:
          if (server_) App(*server_, server_streams_, (op & 8) != 0, op);
          break;
        case 7:  // bytes of the input's own as a datagram
          Inject((op & 8) != 0);
          break;
      }
    }
    // Let both ends settle, unharmed, for a while: what was broken must end or heal.
    for (int i = 0; i < 200; ++i) {
      Collect();
      while (!to_server_.empty()) Deliver(true, false, false);
      while (!to_client_.empty()) Deliver(false, false, false);
      Advance(std::chrono::milliseconds(20));
    }
    if (read_by_server_ > written_by_client_ || read_by_client_ > written_by_server_) std::abort();
  }

 private:
  uint8_t Next() { return at_ < in_.size() ? in_[at_++] : 0; }

  void ToServer(std::vector<uint8_t>& d) {
    if (!server_) {
      auto h = wire::ParseHeader(d, 8);
      if (!h || h->type != wire::PacketType::kInitial || d.size() < 1200) return;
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

  void Deliver(bool to_server, bool change, bool duplicate) {
    auto& q = to_server ? to_server_ : to_client_;
    if (q.empty()) return;
    std::vector<uint8_t> d = std::move(q.front());
    q.pop_front();
    if (duplicate && q.size() < 256) q.push_front(d);
    if (change && !d.empty()) {
      const size_t pos = (size_t{Next()} << 8 | Next()) % d.size();
      d[pos] ^= static_cast<uint8_t>(Next() | 1);
    }
    if (to_server) {
      ToServer(d);
    } else {
      client_->OnDatagram(d, now_);
    }
  }

  void Inject(bool to_server) {
    const size_t n = std::min<size_t>(Next(), in_.size() - at_);
    std::vector<uint8_t> d(in_.begin() + static_cast<long>(at_),
                           in_.begin() + static_cast<long>(at_ + n));
    at_ += n;
    if (d.empty()) return;
    if (to_server) {
      ToServer(d);
    } else {
      client_->OnDatagram(d, now_);
    }
  }

  // An application step on one side: open a stream, write to it (ending it with bit 4), read
  // what arrived on every stream, reset or stop one, send a datagram, update the keys, or close.
  void App(Core& c, std::vector<StreamId>& streams, bool bidi, uint8_t op) {
    const bool client = &c == &*client_;
    uint64_t& written = client ? written_by_client_ : written_by_server_;
    uint64_t& read = client ? read_by_client_ : read_by_server_;
    AcceptAll(c, streams);
    switch ((op >> 5) & 7) {
      case 0:
        if (auto id = c.OpenStream(bidi)) streams.push_back(*id);
        break;
      case 6:
        (void)c.UpdateKeys();
        break;
      default:
        written += StreamStep(c, streams, op, [this] { return Next(); });
        break;
    }
    read += ReadAll(c, streams);
    while (c.ReceiveDatagram()) {
    }
  }

  std::span<const uint8_t> in_;
  size_t at_ = 0;
  std::vector<StreamId> client_streams_, server_streams_;
  uint64_t written_by_client_ = 0, written_by_server_ = 0;
  uint64_t read_by_client_ = 0, read_by_server_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run r(std::span<const uint8_t>(data, size));
  r.Go();
  return 0;
}
