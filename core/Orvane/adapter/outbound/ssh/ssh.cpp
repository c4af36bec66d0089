#include "adapter/outbound/ssh/ssh.h"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/base64/base64.h"
#include "common/runtime/runtime.h"
#include "constant/adapter_type.h"
#include "log/log.h"
#include "transport/mux/client.h"

namespace orvane::adapter::outbound {

namespace asio = boost::asio;
namespace ssh = transport::ssh;

const structure::Fields& SshOption::StructureFields() {
  using S = SshOption;
  static const structure::Fields f = {
      structure::Embed<&S::basic>("BasicOption"),
      structure::Field<&S::name>("Name", R"(proxy:"name")"),
      structure::Field<&S::server>("Server", R"(proxy:"server")"),
      structure::Field<&S::port>("Port", R"(proxy:"port")"),
      structure::Field<&S::username>("UserName", R"(proxy:"username")"),
      structure::Field<&S::password>("Password", R"(proxy:"password,omitempty")"),
      structure::Field<&S::private_key>("PrivateKey", R"(proxy:"private-key,omitempty")"),
      structure::Field<&S::private_key_passphrase>("PrivateKeyPassphrase",
                                                   R"(proxy:"private-key-passphrase,omitempty")"),
      structure::Field<&S::host_key>("HostKey", R"(proxy:"host-key,omitempty")"),
      structure::Field<&S::host_key_algorithms>("HostKeyAlgorithms",
                                                R"(proxy:"host-key-algorithms,omitempty")"),
  };
  return f;
}

Error ErrHostKeyMismatch(const ssh::PublicKey& k) {
  const std::string blob(reinterpret_cast<const char*>(k.blob.data()), k.blob.size());
  return Errorf("host key mismatch, server send :%s %s", k.type,
                base64::Encode(base64::kStdEncoding, blob));
}

std::string DrawSshClientVersion() {
  std::string v = "SSH-2.0-OpenSSH_";
  if (randombytes_uniform(2) == 0) {
    v += "7." + std::to_string(randombytes_uniform(10));
  } else {
    v += "8." + std::to_string(randombytes_uniform(9));
  }
  return v;
}

namespace {

Result<std::string> ReadKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open %s: %s", path, std::string(std::strerror(errno))));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(Errorf("read %s: %s", path, std::string(std::strerror(errno))));
  return ss.str();
}

}  // namespace

Result<std::shared_ptr<Ssh>> NewSsh(SshOption opt, EnvironmentPtr env) {
  env = RequireEnvironment(std::move(env), "ssh outbound");
  std::string addr = ServerAddress(opt.server, opt.port);

  ssh::ClientConfig cfg;
  cfg.user = opt.username;
  cfg.clock = env->Clock();
  cfg.transport.host_key_algorithms = opt.host_key_algorithms;

  if (!opt.private_key.empty()) {
    std::string text;
    if (opt.private_key.find("PRIVATE KEY") != std::string::npos) {
      text = opt.private_key;
    } else {
      if (!env->paths) {
        return Fail(Errorf("ssh: private key path %s given without an engine home", opt.private_key));
      }
      const std::string path = env->paths->Resolve(opt.private_key);
      if (!env->paths->IsSafePath(path)) return Fail(env->paths->ErrNotSafePath(path));
      auto t = ReadKeyFile(path);
      if (!t) return Fail(t.error());
      text = std::move(*t);
    }
    auto key = ssh::ParsePrivateKey(text, opt.private_key_passphrase);
    if (!key) return Fail(key.error());
    cfg.key = std::make_shared<const ssh::PrivateKey>(std::move(*key));
  }
  cfg.password = opt.password;

  if (!opt.host_key.empty()) {
    std::vector<ssh::Bytes> accepted;
    for (const auto& entry : opt.host_key) {
      auto k = ssh::ParseAuthorizedKey(entry);
      if (!k) return Fail(Errorf("parse host key :%s", entry));
      accepted.push_back(k->blob);
    }
    cfg.transport.check_host_key = [accepted = std::move(accepted)](const ssh::PublicKey& k) -> Status {
      for (const auto& a : accepted) {
        if (a == k.blob) return Ok();
      }
      return Fail(ErrHostKeyMismatch(k));
    };
  } else {
    log::Warnln("[SSH] %s: host-key is empty, any host key of %s is accepted", opt.name, addr);
  }
  cfg.transport.client_version = DrawSshClientVersion();

  BaseOption base =
      ProtocolBaseOption(opt.basic, opt.name, addr, constant::AdapterType::kSsh, false);
  BasicOption basic = opt.basic;
  return MakeProtocolOutbound<Ssh>(basic, std::move(base), std::move(env), std::move(opt),
                                   std::move(cfg));
}

ssh::ClientPtr Ssh::CurrentClient() const {
  std::lock_guard lk(mu_);
  return client_;
}

Status Ssh::Close() {
  ssh::ClientPtr c = CurrentClient();
  if (!c) return Ok();
  return c->Close();
}

Task<Result<ssh::ClientPtr>> Ssh::Connect(const context::Context& ctx) {
  std::shared_ptr<Pending> pending;
  bool start = false;
  {
    std::lock_guard lk(mu_);
    if (client_ && !client_->IsClosed()) co_return client_;
    if (!pending_) {
      pending_ = std::make_shared<Pending>();
      start = true;
    }
    pending = pending_;
  }
  if (start) {
    auto ex = co_await asio::this_coro::executor;
    runtime::Spawn(ex, MakeClient(pending), "ssh connect");
  }
  auto r = co_await context::Run(ctx, pending->Wait());
  if (!r) co_return Fail(r.error());
  if (r->err) co_return Fail(r->err);
  co_return r->client;
}

Task<void> Ssh::MakeClient(std::shared_ptr<Pending> pending) {
  auto self = std::static_pointer_cast<Ssh>(shared_from_this());
  auto [ctx, cancel] = context::WithTimeout(context::WithClock(context::Background(), Env().Clock()),
                                            kSshConnectTimeout);
  Attempt a;
  auto dest = netip::Destination::Parse(Addr());
  if (!dest) {
    a.err = dest.error();
  } else if (auto c = co_await GetDialer()->DialContext(ctx, "tcp", *dest); !c) {
    a.err = c.error();
  } else {
    net::ConnPtr conn = *c;
    Result<ssh::ClientPtr> made = Fail(Error::New("ssh: no client"));
    auto step = [&]() -> Task<Status> {
      made = co_await ssh::Client::Connect(conn, config_);
      if (!made) co_return Fail(made.error());
      co_return Ok();
    };
    Status s = co_await GuardHandshake(ctx, conn, step);
    if (!s) {
      (void)conn->Close();
      a.err = s.error();
    } else {
      a.client = *made;
    }
  }
  cancel();
  {
    std::lock_guard lk(mu_);
    pending_.reset();
    if (a.client) client_ = a.client;
  }
  if (a.client) runtime::Spawn(a.client->GetExecutor(), Watch(a.client), "ssh client watch");
  pending->Set(std::move(a));
}

Task<void> Ssh::Watch(ssh::ClientPtr c) {
  auto self = std::static_pointer_cast<Ssh>(shared_from_this());
  Error e = co_await c->Wait();
  log::Debugln("[SSH] %s: connection to %s ended: %s", Name(), Addr(), e.Text());
  std::lock_guard lk(mu_);
  if (client_ == c) client_.reset();
}

Task<Result<constant::ConnPtr>> Ssh::DialContext(const context::Context& ctx,
                                                 const constant::Metadata& m) {
  auto c = co_await Connect(ctx);
  if (!c) co_return Fail(c.error());
  ssh::ClientPtr client = *c;
  std::string host = m.host.empty() ? m.dst_ip.String() : m.host;
  auto here = co_await asio::this_coro::executor;
  const net::Executor there = client->GetExecutor();
  Result<net::ConnPtr> ch = Fail(Error::New("ssh: no channel"));
  if (here == there) {
    ch = co_await context::Run(ctx, client->DialTCP(host, m.dst_port));
  } else {
    auto open = [](ssh::ClientPtr cl, std::string h, uint16_t p) -> Task<Result<net::ConnPtr>> {
      co_return co_await cl->DialTCP(std::move(h), p);
    };
    ch = co_await context::Run(
        ctx, runtime::AwaitOn(there, open(client, host, m.dst_port)));
  }
  if (!ch) co_return Fail(ch.error());
  net::ConnPtr conn = *ch;
  if (here != there) conn = std::make_shared<transport::mux::ExecutorConn>(std::move(conn));
  co_return NewConn(std::move(conn), *this);
}

void RegisterSsh(Registry& r) { r.Register("ssh", Kind<SshOption>(NewSsh)); }

}  // namespace orvane::adapter::outbound
