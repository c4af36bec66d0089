/*
 * Fills in the version 5 parts of the shared ClientBase: the Authenticate and Connect bytes, the
 * association id found in a received Packet, and the packet connection of a new association.
 * NewClient wraps the result in a ClientHandle.
 */
#include "transport/tuic/v5/client.h"

#include <openssl/rand.h>

#include "transport/tuic/v5/packet_conn.h"

namespace orvane::transport::tuic::v5 {

namespace {

class ClientImpl final : public ClientBase {
 public:
  ClientImpl(ClientOption o, bool udp, DialFunc dial)
      : ClientBase(BaseOptionsOf(o, udp), std::move(dial)), o_(std::move(o)) {}

 protected:
  Result<Bytes> AuthCommand(const quic::Connection& conn) override {
    // The token is exported from conn, so one made for another connection would not match.
    auto token = GenToken(conn, o_.uuid, o_.password);
    if (!token) return Fail(token.error());
    Authenticate a;
    a.uuid = o_.uuid.bytes;
    a.token = *token;
    Bytes b;
    WriteAuthenticate(b, a);
    return b;
  }
  // Without the v5 qualifier this would call itself.
  void WriteConnect(Bytes& b, const Address& addr) override { v5::WriteConnect(b, addr); }
  std::optional<uint32_t> PacketAssocId(std::span<const uint8_t> b) override {
    Reader r(b);
    auto p = ReadPacket(r);
    if (!p) return std::nullopt;
    return p->assoc_id;
  }
  uint32_t DrawAssocId() override {
    uint32_t v = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
    // Gives 0 to 65534, which fits the 16-bit association field: a draw of 65536 becomes 1.
    return v % 65535;
  }
  net::PacketConnPtr NewAssociation(AssociationOptions o) override {
    return std::make_shared<PacketConn>(std::move(o));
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
