#include "transport/tuic/v5/client.h"

#include <openssl/rand.h>

#include "transport/tuic/v5/packet_conn.h"

namespace orvane::transport::tuic::v5 {

namespace {

class ClientImpl final : public ClientBase {
 public:
  ClientImpl(ClientOption o, bool udp, DialFunc dial)
      : ClientBase({.udp = udp,
                    .mode = o.udp_relay_mode,
                    .max_open_streams = o.max_open_streams,
                    .clock = o.clock,
                    .release_delay = o.release_delay},
                   std::move(dial)),
        o_(std::move(o)) {}

 protected:
  Result<Bytes> AuthCommand(const quic::Connection& conn) override {
    auto token = GenToken(conn, o_.uuid, o_.password);
    if (!token) return Fail(token.error());
    Authenticate a;
    a.uuid = o_.uuid.bytes;
    a.token = *token;
    Bytes b;
    WriteAuthenticate(b, a);
    return b;
  }
  Result<Bytes> ConnectCommand(const constant::Metadata& m) override {
    auto a = Address::FromMetadata(m, false);
    if (!a) return Fail(a.error());
    Bytes b;
    WriteConnect(b, *a);
    return b;
  }
  std::optional<uint32_t> PacketAssocId(std::span<const uint8_t> b) override {
    Reader r(b);
    auto h = ReadCommandHead(r);
    if (!h || h->type != static_cast<uint8_t>(CommandType::kPacket)) return std::nullopt;
    auto p = ReadPacketWithHead(*h, r);
    if (!p) return std::nullopt;
    return p->assoc_id;
  }
  uint32_t DrawAssocId() override {
    uint32_t v = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
    return v % 65535;
  }
  net::PacketConnPtr NewAssociation(uint32_t id, const quic::ConnectionPtr& conn,
                                    std::shared_ptr<PacketQueue> input,
                                    std::function<void()> release) override {
    std::weak_ptr<ClientBase> weak = shared_from_this();
    PacketConnOptions po;
    po.assoc_id = static_cast<uint16_t>(id);
    po.conn = conn;
    po.input = std::move(input);
    po.mode = o_.udp_relay_mode;
    po.max_packet_size = o_.max_udp_relay_packet_size;
    po.defer_conn = [weak](const quic::ConnectionPtr& c, const Error& e) {
      if (auto self = weak.lock()) self->DeferConn(c, e);
    };
    po.close_defer = std::move(release);
    po.clock = o_.clock;
    return std::make_shared<PacketConn>(std::move(po));
  }
  bool RunsDatagramLoop() const override { return true; }

 private:
  ClientOption o_;
};

}  // namespace

std::shared_ptr<ClientHandle> NewClient(const ClientOption& option, bool udp, DialFunc dial) {
  return std::make_shared<ClientHandle>(std::make_shared<ClientImpl>(option, udp, std::move(dial)),
                                        "TuicV5");
}

}  // namespace orvane::transport::tuic::v5
