#include "hub/route/route.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "component/ca/ca.h"
#include "component/ech/keys.h"
#include "component/tls/client/server_tls.h"
#include "component/tls/tls.h"
#include "hub/route/api.h"
#include "hub/route/router.h"
#include "hub/route/server.h"
#include "hub/route/unix.h"
#include "log/log.h"

namespace orvane::hub::route {

namespace tls = component::tls;

Config RouteConfig(const config::Config& cfg) {
  const auto& c = cfg.controller;
  Config r;
  r.Addr = c.external_controller;
  r.TLSAddr = c.external_controller_tls;
  r.UnixAddr = c.external_controller_unix;
  r.PipeAddr = c.external_controller_pipe;
  r.RoutingMark = c.external_controller_routing_mark;
  r.Secret = c.secret;
  r.Certificate = cfg.tls.certificate;
  r.PrivateKey = cfg.tls.private_key;
  r.ClientAuthType = cfg.tls.client_auth_type;
  r.ClientAuthCert = cfg.tls.client_auth_cert;
  r.EchKey = cfg.tls.ech_key;
  r.DohServer = c.external_doh_server;
  r.IsDebug = cfg.general.log_level == log::LogLevel::kDebug;
  r.Cors.AllowOrigins = c.cors.allow_origins;
  r.Cors.AllowPrivateNetwork = c.cors.allow_private_network;
  // The configuration's defaults (every origin, private-network access granted) would let any
  // page the user visits drive the engine: left at them, only pages of this machine may, and
  // private-network access is not granted.
  if (r.Cors.AllowOrigins == std::vector<std::string>{"*"} && r.Cors.AllowPrivateNetwork) {
    r.Cors.AllowOrigins.clear();
    r.Cors.AllowPrivateNetwork = false;
  }
  return r;
}

namespace {

constexpr const char* kSecretFile = "controller-secret";

// The secret of a TCP controller configured without one: read from the home directory, or made
// there (32 random bytes in hex, file mode 0600) on first use.
Result<std::string> GeneratedSecret(const std::string& home, std::string* where) {
  namespace fs = std::filesystem;
  fs::path p = fs::path(home) / kSecretFile;
  *where = p.string();
  {
    std::ifstream f(p);
    std::string s;
    if (f && std::getline(f, s) && s.size() >= 32) return s;
  }
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail("no random bytes for the controller secret");
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char b : raw) {
    s.push_back(hex[b >> 4]);
    s.push_back(hex[b & 15]);
  }
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::string tmp = p.string() + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Errorf("write %s: %s", tmp, std::strerror(errno)));
  std::string line = s + "\n";
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), p.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Fail(Errorf("write %s: %s", p.string(), std::strerror(errno)));
  }
  return s;
}

// Origins a browser page may call from when the configuration names none of its own: pages
// served from this machine.
std::vector<std::string> LoopbackOrigins() {
  return {"http://localhost",    "http://localhost:*",    "https://localhost",
          "https://localhost:*", "http://127.0.0.1",      "http://127.0.0.1:*",
          "https://127.0.0.1",   "https://127.0.0.1:*",   "http://[::1]",
          "http://[::1]:*",      "https://[::1]",         "https://[::1]:*"};
}

tls::ClientAuth ClientAuthMode(const std::string& word, bool has_ca) {
  tls::ClientAuth m = tls::ClientAuth::kNone;
  if (word == "request") m = tls::ClientAuth::kRequest;
  if (word == "require-any") m = tls::ClientAuth::kRequireAny;
  if (word == "verify-if-given") m = tls::ClientAuth::kVerifyIfGiven;
  if (word == "require-and-verify") m = tls::ClientAuth::kRequireAndVerify;
  if (m == tls::ClientAuth::kNone && has_ca) m = tls::ClientAuth::kRequireAndVerify;
  return m;
}

}  // namespace

struct Controller::Impl : std::enable_shared_from_this<Controller::Impl> {
  Deps d;
  mutable std::mutex ui_mu;
  std::string ui_path;

  struct Slot {
    std::mutex mu;
    std::atomic<uint64_t> gen{0};
    std::shared_ptr<Server> server;
    std::string bound;
  };
  Slot slots[4];
  std::atomic<bool> closed{false};

  std::shared_ptr<Router> MakeRouter(const Config& cfg, std::string secret, bool check_host) {
    auto api = std::make_shared<Api>();
    api->d = d;
    {
      std::lock_guard lk(ui_mu);
      api->ui_dir = ui_path;
    }
    api->doh_path = cfg.DohServer;
    api->debug = cfg.IsDebug;
    RouterOptions o;
    o.secret = std::move(secret);
    o.origins = cfg.Cors.AllowOrigins;
    o.private_network = cfg.Cors.AllowPrivateNetwork;
    o.check_host = check_host;
    return std::make_shared<Router>(std::move(o), BuildRoutes(api));
  }

  // The secret a TCP or TLS server asks for.
  std::string TcpSecret(const Config& cfg) {
    if (!cfg.Secret.empty()) return cfg.Secret;
    std::string where;
    auto s = GeneratedSecret(d.paths->HomeDir(), &where);
    if (!s) {
      // Without a secret the API stays closed rather than open to every local page.
      log::Errorln("External controller secret: %s", s.error());
      unsigned char raw[32];
      RAND_bytes(raw, sizeof raw);
      return std::string(reinterpret_cast<char*>(raw), sizeof raw);
    }
    log::Warnln("External controller has no secret: it requires the generated one stored in %s",
                where);
    return *s;
  }

  void Start(int kind, Config cfg, uint64_t gen) {
    Slot& slot = slots[kind];
    std::shared_ptr<Server> server;
    // The listener and its accept loop share one worker: an acceptor is not safe to start
    // accepting on one thread while another closes it.
    auto ex = d.runtime->Workers().Next();
    {
      std::lock_guard lk(slot.mu);
      // A newer re-creation of this kind has been asked for: it decides.
      if (gen != slot.gen.load() || closed.load()) return;
      if (slot.server) {
        slot.server->Close();
        slot.server.reset();
        slot.bound.clear();
      }
      server = Listen(kind, cfg, ex);
      if (!server) return;
      slot.server = server;
      slot.bound = server->Listener()->Addr() ? server->Listener()->Addr()->String() : "";
    }
    auto self = shared_from_this();
    runtime::Spawn(
        ex,
        [self, server, kind]() -> Task<void> {
          auto why = co_await server->Serve();
          if (kind == kTLS) log::Errorln("External controller tls serve error: %s", why);
          if (kind == kUnix) log::Errorln("External controller unix serve error: %s", why);
          if (kind == kPipe) log::Errorln("External controller pipe serve error: %s", why);
        },
        "controller serve");
  }

  std::shared_ptr<Server> Listen(int kind, const Config& cfg, const net::Executor& ex) {
    auto next = [rt = d.runtime] { return rt->Workers().Next(); };
    ServerOptions so;
    if (kind == kTCP || kind == kTLS) {
      const std::string& addr = kind == kTCP ? cfg.Addr : cfg.TLSAddr;
      if (addr.empty()) return nullptr;
      const char* listen_err = kind == kTCP ? "External controller listen error: %s"
                                            : "External controller tls listen error: %s";
      tls::client::ServerTLSPtr tcfg;
      if (kind == kTLS) {
        auto loader = component::ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey, d.paths);
        if (!loader) {
          log::Errorln(listen_err, loader.error());
          return nullptr;
        }
        auto sc = std::make_shared<tls::ServerConfig>();
        sc->certificate = *loader;
        sc->clock = d.clock;
        sc->next_protos = {"h2", "http/1.1"};
        sc->client_auth = ClientAuthMode(cfg.ClientAuthType, !cfg.ClientAuthCert.empty());
        if (sc->client_auth == tls::ClientAuth::kVerifyIfGiven ||
            sc->client_auth == tls::ClientAuth::kRequireAndVerify) {
          auto pool = component::ca::LoadCertificates(cfg.ClientAuthCert, d.paths);
          if (!pool) {
            log::Errorln(listen_err, pool.error());
            return nullptr;
          }
          sc->client_cas = *pool;
        }
        if (auto st = component::ech::LoadECHKey(cfg.EchKey, *sc, d.paths); !st) {
          log::Errorln("External controller tls serve error: %s", st.error());
          return nullptr;
        }
        tcfg = std::make_shared<const tls::client::ServerTLS>(sc);
      }
      adapter::inbound::ListenConfig lc(d.inbound_settings, d.clock,
                                        static_cast<int>(cfg.RoutingMark));
      auto l = lc.ListenOn(ex, "tcp", addr);
      if (!l) {
        log::Errorln(listen_err, l.error());
        return nullptr;
      }
      std::string bound = (*l)->Addr() ? (*l)->Addr()->String() : addr;
      if (kind == kTCP) {
        log::Infoln("RESTful API listening at: %s", bound);
      } else {
        log::Infoln("RESTful API tls listening at: %s", bound);
        // With ECH keys the hello picks the server: the own one for an encrypted hello.
        so.wrap = [tcfg](net::ConnPtr c) -> Task<Result<net::ConnPtr>> {
          auto t = co_await tcfg->Accept(std::move(c));
          if (!t) co_return Fail(t.error());
          if (auto s = co_await tls::client::ServerTLS::Handshake(*t); !s) co_return Fail(s.error());
          co_return *t;
        };
      }
      return std::make_shared<Server>(*l, MakeRouter(cfg, TcpSecret(cfg), true), d.clock, next,
                                       std::move(so));
    }
    if (kind == kUnix) {
      if (cfg.UnixAddr.empty()) return nullptr;
      namespace fs = std::filesystem;
      std::string path = d.paths->Resolve(cfg.UnixAddr);
      std::error_code ec;
      fs::path parent = fs::path(path).parent_path();
      if (!parent.empty() && !fs::exists(parent, ec)) {
        fs::create_directories(parent, ec);
        if (ec) {
          log::Errorln("External controller unix listen error: %s", ec.message());
          return nullptr;
        }
        fs::permissions(parent, fs::perms(0755), ec);
      }
      // Only this user may connect: the socket serves without the secret.
      auto l = ListenUnix(ex, path, 0600, d.clock);
      if (!l) {
        log::Errorln("External controller unix listen error: %s", l.error());
        return nullptr;
      }
      log::Infoln("RESTful API unix listening at: %s", path);
      so.unix_socket = true;
      return std::make_shared<Server>(*l, MakeRouter(cfg, "", false), d.clock, next,
                                      std::move(so));
    }
    if (kind == kPipe) {
      if (cfg.PipeAddr.empty()) return nullptr;
      if (cfg.PipeAddr.size() < 9 || !cfg.PipeAddr.starts_with("\\\\.\\pipe\\")) {
        log::Errorln("%s",
                     "External controller pipe listen error: windows namedpipe must start with "
                     "\"\\\\.\\pipe\\\"");
        return nullptr;
      }
      // On this platform a pipe path names an abstract unix socket; only this user's programs
      // are accepted, which stands in for the pipe's security descriptor.
      auto l = ListenAbstract(ex, cfg.PipeAddr, d.clock);
      if (!l) {
        log::Errorln("External controller pipe listen error: %s", l.error());
        return nullptr;
      }
      log::Infoln("RESTful API pipe listening at: %s", cfg.PipeAddr);
      so.unix_socket = true;
      return std::make_shared<Server>(*l, MakeRouter(cfg, "", false), d.clock, next,
                                      std::move(so));
    }
    return nullptr;
  }

  void CloseAll() {
    closed.store(true);
    for (auto& s : slots) {
      std::lock_guard lk(s.mu);
      s.gen.fetch_add(1);
      if (s.server) s.server->Close();
      s.server.reset();
      s.bound.clear();
    }
  }
};

Controller::Controller(Deps deps) : impl_(std::make_shared<Impl>()) {
  if (!deps.runtime) throw std::invalid_argument("controller: no runtime given");
  deps.clock = clock::Require(std::move(deps.clock), "controller");
  impl_->d = std::move(deps);
}

Controller::~Controller() { Close(); }

void Controller::Close() { impl_->CloseAll(); }

void Controller::SetUIPath(std::string path) {
  std::lock_guard lk(impl_->ui_mu);
  impl_->ui_path = std::move(path);
}

std::string Controller::BoundAddr(int kind) const {
  if (kind < 0 || kind > 3) return {};
  auto& s = impl_->slots[kind];
  std::lock_guard lk(s.mu);
  return s.bound;
}

void Controller::ReCreateServer(Config cfg) {
  if (impl_->closed.load()) return;
  if (cfg.Cors.AllowOrigins.empty()) cfg.Cors.AllowOrigins = LoopbackOrigins();
  for (int kind = 0; kind < 4; ++kind) {
    uint64_t gen = impl_->slots[kind].gen.fetch_add(1) + 1;
    auto impl = impl_;
    // On the workers: tasks of one burst may run in any order; the generation decides.
    runtime::Spawn(
        impl_->d.runtime->Workers().Next(),
        [impl, kind, cfg, gen]() -> Task<void> {
          impl->Start(kind, cfg, gen);
          co_return;
        },
        "controller start");
  }
}

}  // namespace orvane::hub::route
