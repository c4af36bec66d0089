// The QUIC paths a stranger reaches around the plain handshake: Retry, 0-RTT and connection
// migration. A first connection between a real client and a real server (our own endpoint cores,
// in memory, on a time the input moves) leaves the client a ticket; then the client connects
// again offering early data, and the input decides:
//   - whether the client's first Initial is answered by a Retry: the server's own (its token
//     sealed and later checked, the server started from it), or one the input writes (its token
//     and connection ID, under a correct integrity tag or a broken one);
//   - whether the server takes early data;
//   - what 0-RTT packets the client sends besides its own (the input's frames under the real
//     0-RTT keys), and 1-RTT packets either way once the keys are there;
//   - when the client moves to a new path (and the packets after it arrive as from a new
//     address), and packets to the server's other connection IDs from a new path (a peer that
//     moved without saying so).
// Whatever happens: no fault, no hang; the RTT estimate stays within the time that passed and the
// probe timeout positive.
//
// Input: a mode byte (bits 0-1: no Retry, the server's, the input's, the input's with a broken
// tag; bit 2: the server refuses early data), the input's Retry (a token length byte and token, a
// connection ID length byte and ID) where it writes one, then operations of one byte (the low
// three bits choose it), some followed by argument bytes.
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
#include "transport/quic/endpoint/retry.h"
#include "transport/quic/protect/keys.h"
#include "transport/quic/wire/packet.h"

using namespace orvane;
using namespace orvane::transport::quic;
using endpoint::Bytes;
using endpoint::Core;
using endpoint::CoreAccess;
using endpoint::StreamId;
namespace tc = orvane::component::tls::client;

namespace {

constexpr const char* kClientAddress = "192.0.2.7:4433";

wire::TransportParameters Params() {
  wire::TransportParameters tp = fuzz::Params();
  tp.active_connection_id_limit = 4;
  return tp;
}

class Run : fuzz::Pair {
 public:
  explicit Run(std::span<const uint8_t> in) : in_(in) {
    const uint8_t mode = Next();
    retry_mode_ = mode & 3;
    // One server's tickets and one client's session cache for this run.
    auto server = fuzz::ServerTls();
    server->tickets = std::make_shared<tc::TicketKeeper>(clock::System(), 3600);
    server->early_data = true;
    auto client = std::make_shared<tc::Config>();
    client->tls = fuzz::ClientTls();
    client->sessions = tc::NewMemorySessionCache();
    client_tls_ = client;
    server_tls_ = server;
    if (retry_mode_ >= 2) {
      auto token = Take(Next());
      forged_token_.assign(token.begin(), token.end());
      auto id = Take(1 + Next() % wire::kMaxConnectionIdLength);
      forged_scid_.assign(id.begin(), id.end());
      if (forged_scid_.empty()) forged_scid_ = {1};
    }
    // The first connection, unharmed, for the ticket.
    Connect();
    for (int i = 0; i < 50 && !client_->HandshakeConfirmed(); ++i) {
      Flush();
      Advance(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < 20; ++i) {
      Flush();
      Advance(std::chrono::milliseconds(5));
    }
    if (!client_tls_->sessions->Get("quic.test")) {
      std::fprintf(stderr, "the first connection left no ticket\n");
      std::abort();
    }
    // The second one, resuming, with early data and the input's twists.
    if (mode & 4) {
      auto refusing = std::make_shared<tc::QuicServerConfig>(*server);
      refusing->early_data = false;
      server_tls_ = refusing;
    }
    second_ = true;
    Connect();
    start_ = now_;
    // A request in early data, as an application would write it.
    if (auto id = client_->OpenStream(true)) {
      const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
      (void)client_->Write(*id, hello, false);
      client_streams_.push_back(*id);
    }
  }

  void Go() {
    for (int step = 0; step < 300 && at_ < in_.size(); ++step) {
      Collect();
      const uint8_t op = Next();
      switch (op & 7) {
        case 0:  // a forged 1-RTT packet to the server, or (bit 3) to the client
          if (server_) Forge((op & 8) == 0, std::nullopt, false);
          break;
        case 1:  // a forged 0-RTT packet to the server
          if (auto d = CoreAccess::ForgeZeroRtt(*client_, Frames(), now_); !d.empty())
            ToServer(d, false);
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
        case 5:  // the client moves to a new path: what it sends next comes from there
          if (client_->ChangePath()) moved_ = true;
          break;
        case 6:  // a forged 1-RTT packet to another of the server's IDs, from a new path
          if (server_) Forge(true, Next() & 7, true);
          break;
        case 7:  // the client writes, reads, or starts a key update
          App(op);
          break;
      }
      Check(start_);
    }
    // Both ends settle, unharmed, for a while: what was broken must end or heal.
    Settle([this](bool to_server) { Deliver(to_server); }, start_);
  }

 private:
  uint8_t Next() { return at_ < in_.size() ? in_[at_++] : 0; }
  std::span<const uint8_t> Take(size_t n) {
    n = std::min(n, in_.size() - at_);
    auto s = in_.subspan(at_, n);
    at_ += n;
    return s;
  }
  std::span<const uint8_t> Frames() { return Take(Next()); }

  void Connect() {
    endpoint::ClientOptions o;
    o.tls = client_tls_;
    o.params = Params();
    o.clock = clock::System();
    o.early_data = true;
    server_.reset();
    to_server_.clear();
    to_client_.clear();
    client_streams_.clear();
    client_.emplace(std::move(o));
    if (!client_->Start(now_)) std::abort();
  }

  void Flush() {
    FlushThrough([this](bool to_server) { Deliver(to_server); });
  }

  void Deliver(bool to_server) {
    auto& q = to_server ? to_server_ : to_client_;
    if (q.empty()) return;
    Bytes d = std::move(q.front());
    q.pop_front();
    if (to_server) {
      const bool new_path = moved_;
      moved_ = false;
      ToServer(d, new_path);
    } else {
      client_->OnDatagram(d, now_);
    }
  }

  // Where the demultiplexer would put the datagram: the server, once there is one; before that
  // the client's Initial starts it, through a Retry first where the input asks for one.
  void ToServer(Bytes& d, bool new_path) {
    if (server_) {
      server_->OnDatagram(d, now_, new_path);
      return;
    }
    auto h = wire::ParseHeader(d, 8);
    if (!h || h->type != wire::PacketType::kInitial || d.size() < 1200) return;
    endpoint::ServerOptions o;
    o.tls = server_tls_;
    o.params = Params();
    o.clock = clock::System();
    o.version = h->version;
    Bytes odcid(h->dcid.begin(), h->dcid.end());
    if (second_ && retry_mode_ != 0) {
      if (!retried_) {
        retried_ = true;
        Bytes retry;
        if (retry_mode_ == 1) {
          auto r = validator_.MakeRetry(*h, kClientAddress);
          if (!r) std::abort();
          retry = std::move(*r);
        } else {
          wire::AppendRetryWithoutTag(retry, h->version, h->scid, forged_scid_, forged_token_);
          auto tag = protect::RetryIntegrityTag(h->version, h->dcid, retry);
          if (!tag) std::abort();
          if (retry_mode_ == 3) (*tag)[0] ^= 1;
          retry.insert(retry.end(), tag->begin(), tag->end());
          first_odcid_ = odcid;
        }
        client_->OnDatagram(retry, now_);
        return;
      }
      if (retry_mode_ == 1) {
        auto v = validator_.Check(*h, kClientAddress);
        if (!v) return;  // a token that does not check: the listener drops the Initial
        o.retry_source_connection_id = v->retry_scid;
        odcid = v->original_dcid;
      } else if (retry_mode_ == 2) {
        if (!std::equal(h->dcid.begin(), h->dcid.end(), forged_scid_.begin(), forged_scid_.end()))
          return;
        o.retry_source_connection_id = forged_scid_;
        odcid = first_odcid_;
      }
    }
    server_.emplace(std::move(o), odcid, h->scid);
    if (!server_->Start(now_)) std::abort();
    server_->OnDatagram(d, now_, new_path);
  }

  void Forge(bool to_server, std::optional<uint64_t> peer_cid, bool new_path) {
    Core& from = to_server ? *client_ : *server_;
    Core& to = to_server ? *server_ : *client_;
    auto frames = Frames();
    Bytes d = CoreAccess::Forge(from, frames, now_, peer_cid);
    if (!d.empty()) to.OnDatagram(d, now_, new_path);
  }

  void App(uint8_t op) {
    Core& c = *client_;
    while (auto id = c.AcceptStream(true)) client_streams_.push_back(*id);
    switch ((op >> 3) & 3) {
      case 0:
        if (auto id = c.OpenStream(true)) client_streams_.push_back(*id);
        break;
      case 1:
        if (!client_streams_.empty()) {
          const StreamId id = client_streams_[Next() % client_streams_.size()];
          std::vector<uint8_t> b(std::min<size_t>(c.Sendable(id), size_t{Next()} * 16), 'q');
          (void)c.Write(id, b, (op & 32) != 0);
        }
        break;
      case 2:
        (void)c.UpdateKeys();
        break;
      case 3:
        if (server_) {
          while (auto id = server_->AcceptStream(true)) {
            const uint8_t answer[] = {'o', 'k'};
            (void)server_->Write(*id, answer, true);
          }
        }
        break;
    }
    uint8_t buf[2048];
    for (StreamId id : client_streams_) {
      bool fin = false;
      for (int i = 0; i < 64 && c.Read(id, buf, &fin) != 0; ++i) {
      }
    }
  }

  std::span<const uint8_t> in_;
  size_t at_ = 0;
  int retry_mode_ = 0;
  Bytes forged_token_, forged_scid_, first_odcid_;
  bool second_ = false, retried_ = false, moved_ = false;
  endpoint::RetryValidator validator_{clock::System()};
  std::shared_ptr<tc::Config> client_tls_;
  std::shared_ptr<const tc::QuicServerConfig> server_tls_;
  congestion::Time start_ = now_;
  std::vector<StreamId> client_streams_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run r(std::span<const uint8_t>(data, size));
  r.Go();
  return 0;
}
