// The snell outbound: streams (and, for versions 3 and 4, UDP sessions) to one Snell server.
// Versions 2 and 4 (with `reuse`) keep finished streams in a pool and send later connect
// requests over them; the pool ends with the outbound. The obfuscation layer (`obfs-opts` mode
// "tls" or "http") or the camouflage modes "shadow-tls" and "jls" sit between the carrier and the
// Snell framing; "restls" is read and checked, but its transport is not in this build, so a dial
// that needs it is refused with an error that names it.
#pragma once

#include <boost/json/object.hpp>
#include <memory>
#include <optional>
#include <string>

#include "adapter/outbound/protocol.h"
#include "adapter/outbound/registry.h"
#include "adapter/outbound/stack/plugin.h"
#include "transport/snell/pool.h"

namespace orvane::adapter::outbound {

struct SnellOption {
  BasicOption basic;
  std::string name;
  std::string server;
  int64_t port = 0;
  std::string psk;
  bool udp = false;
  int64_t version = 0;
  bool reuse = false;
  boost::json::object obfs_opts;
  std::string client_fingerprint;
  static const structure::Fields& StructureFields();
};

class Snell final : public ProtocolOutbound {
 public:
  Snell(BaseOption base, EnvironmentPtr env, SnellOption opt, std::string mode,
        std::optional<stack::Plugin> layer)
      : ProtocolOutbound(std::move(base), std::move(env), opt.basic.dialer_proxy),
        option_(std::move(opt)),
        psk_(option_.psk.begin(), option_.psk.end()),
        mode_(std::move(mode)),
        layer_(std::move(layer)),
        reuse_(option_.version == 2 || (option_.version == 4 && option_.reuse)) {}
  ~Snell() override;

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  // Only the versions that carry UDP can carry it over the stream.
  bool SupportUOT() const override { return option_.version >= 3; }
  // Closes the pool with its idle streams.
  Status Close() override;

  // The layer and the Snell framing on an open carrier (no header yet).
  Task<Result<transport::snell::SnellPtr>> StreamConn(const context::Context& ctx, net::ConnPtr c);
  // StreamConn and the request header for m.
  Task<Result<net::ConnPtr>> StreamConnContext(const context::Context& ctx, net::ConnPtr c,
                                               const constant::Metadata& m);

  const SnellOption& Option() const { return option_; }
  int64_t Version() const { return option_.version; }
  bool Reuse() const { return reuse_; }
  const std::string& ObfsMode() const { return mode_; }
  const transport::snell::PoolPtr& Pool() const { return pool_; }
  // Made by NewSnell when reuse is on.
  void StartPool();

 private:
  Task<Status> WriteHeader(const context::Context& ctx, const net::ConnPtr& c,
                           const constant::Metadata& m, bool pooled);

  SnellOption option_;
  std::vector<uint8_t> psk_;
  std::string mode_;
  std::optional<stack::Plugin> layer_;
  bool reuse_ = false;
  transport::snell::PoolPtr pool_;
};

Result<std::shared_ptr<Snell>> NewSnell(SnellOption opt, EnvironmentPtr env);

// Registers the type word "snell".
void RegisterSnell(Registry& r);

}  // namespace orvane::adapter::outbound
