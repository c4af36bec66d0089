// The mieru outbound: one mieru session per stream (or per UDP association) on a connection of
// its own to the server (TCP), or on a UDP socket of its own (UDP). The session's key is derived
// from the wall clock at each dial.
#pragma once

#include <atomic>

#include <memory>
#include <string>
#include <utility>

#include "adapter/outbound/protocol.h"
#include "adapter/outbound/registry.h"

namespace orvane::adapter::outbound {

struct MieruOption {
  BasicOption basic;
  std::string name;
  std::string server;
  int64_t port = 0;
  std::string port_range;
  std::string transport;
  bool udp = false;
  std::string username;
  std::string password;
  std::string multiplexing;
  std::string handshake_mode;
  std::string traffic_pattern;
  static const structure::Fields& StructureFields();
};

// begin and end of a "%d-%d" range.
Result<std::pair<int64_t, int64_t>> BeginAndEndPortFromPortRange(const std::string& s);
Status ValidateMieruOption(const MieruOption& o);

class Mieru final : public ProtocolOutbound {
 public:
  Mieru(BaseOption base, EnvironmentPtr env, MieruOption opt)
      : ProtocolOutbound(std::move(base), std::move(env), opt.basic.dialer_proxy),
        option_(std::move(opt)) {}

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  bool SupportUOT() const override { return true; }

  const MieruOption& Option() const { return option_; }

 private:
  Task<Result<net::ConnPtr>> Open(const context::Context& ctx, uint8_t command,
                                  const std::vector<uint8_t>& target);
  Task<Result<net::ConnPtr>> OpenUDP(const context::Context& ctx, uint8_t command,
                                     const std::vector<uint8_t>& target);
  // The server address of the next connection: with a port-range, its ports in turn (the first
  // connection takes the begin port); else the one port.
  std::string NextServerAddress();
  MieruOption option_;
  std::atomic<uint64_t> next_port_{0};
};

Result<std::shared_ptr<Mieru>> NewMieru(MieruOption opt, EnvironmentPtr env);

// Registers the type word "mieru".
void RegisterMieru(Registry& r);

}  // namespace orvane::adapter::outbound
