// The ssh outbound: TCP streams forwarded by an SSH server. Each outbound keeps one SSH client
// connection, made on the first dial and made again after it ended, and opens one direct-tcpip
// channel on it per stream. Datagrams are not supported.
//
// Dials that arrive while the connection is being made wait for that one attempt instead of
// making their own, each bounded by its own context: the attempt itself runs in a task of its
// own, so a caller whose deadline passes returns at once and the others keep waiting.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/outbound/protocol.h"
#include "adapter/outbound/registry.h"
#include "common/async/async.h"
#include "transport/ssh/client.h"

namespace orvane::adapter::outbound {

struct SshOption {
  BasicOption basic;
  std::string name;
  std::string server;
  int64_t port = 0;
  std::string username;
  std::string password;
  std::string private_key;
  std::string private_key_passphrase;
  std::vector<std::string> host_key;
  std::vector<std::string> host_key_algorithms;
  static const structure::Fields& StructureFields();
};

// How long one attempt to make the SSH connection (TCP connect, handshake, authentication) may
// take, whoever waits for it.
inline constexpr clock::Duration kSshConnectTimeout = std::chrono::seconds(30);

class Ssh final : public ProtocolOutbound {
 public:
  Ssh(BaseOption base, EnvironmentPtr env, SshOption opt, transport::ssh::ClientConfig cfg)
      : ProtocolOutbound(std::move(base), std::move(env), opt.basic.dialer_proxy),
        option_(std::move(opt)),
        config_(std::move(cfg)) {}

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Status Close() override;

  // The shared client, made when there is none (or waited for while one is being made).
  Task<Result<transport::ssh::ClientPtr>> Connect(const context::Context& ctx);

  const SshOption& Option() const { return option_; }
  const transport::ssh::ClientConfig& Config() const { return config_; }
  // The client stored now (null: none).
  transport::ssh::ClientPtr CurrentClient() const;

 private:
  struct Attempt {
    transport::ssh::ClientPtr client;
    Error err;
  };
  using Pending = async::SharedResult<Attempt>;
  Task<void> MakeClient(std::shared_ptr<Pending> pending);
  Task<void> Watch(transport::ssh::ClientPtr c);

  SshOption option_;
  transport::ssh::ClientConfig config_;
  mutable std::mutex mu_;  // client_ and pending_; never held across a suspension
  transport::ssh::ClientPtr client_;
  std::shared_ptr<Pending> pending_;
};

// "host key mismatch, server send :%s %s"
Error ErrHostKeyMismatch(const transport::ssh::PublicKey& k);

// The client version an outbound announces: "SSH-2.0-OpenSSH_" with 7.0 to 7.9 or 8.0 to 8.8,
// the family first, each equally likely.
std::string DrawSshClientVersion();

Result<std::shared_ptr<Ssh>> NewSsh(SshOption opt, EnvironmentPtr env);

// Registers the type word "ssh".
void RegisterSsh(Registry& r);

}  // namespace orvane::adapter::outbound
