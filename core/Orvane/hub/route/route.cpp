#include "hub/route/route.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "common/bytes/hex.h"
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
  std::string s = bytes::HexEncode(std::span<const uint8_t>(raw));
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
    // What the running server listens on (address and socket settings): a re-creation with the
    // same keeps the socket and its connections and only swaps the settings served.
    std::string key;
  };
  Slot slots[4];
  std::atomic<bool> closed{false};
  // Start tasks asked for and not yet over.
  std::atomic<size_t> starting{0};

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

  // What a kind listens on; "" when the kind has no server.
  std::string ListenKey(int kind, const Config& cfg) const {
    switch (kind) {
      case kTCP:
        return cfg.Addr.empty() ? "" : cfg.Addr + "|" + std::to_string(cfg.RoutingMark);
      case kTLS:
        return cfg.TLSAddr.empty() ? "" : cfg.TLSAddr + "|" + std::to_string(cfg.RoutingMark);
      case kUnix:
        return cfg.UnixAddr.empty() ? "" : d.paths->Resolve(cfg.UnixAddr);
      case kPipe:
        return cfg.PipeAddr;
      default:
        return "";
    }
  }

  static bool AddressInUse(const Error& e) {
    return e.Code() == std::errc::address_in_use ||
           e.Text().find("address already in use") != std::string::npos;
  }

  Task<void> Start(int kind, Config cfg, uint64_t gen) {
    Slot& slot = slots[kind];
    const std::string key = ListenKey(kind, cfg);
    // The listener and its accept loop share one worker: an acceptor is not safe to start
    // accepting on one thread while another closes it.
    auto ex = d.runtime->Workers().Next();
    // A socket just closed (this kind's previous one, or another server's) may still hold the
    // address for a moment: the listen is tried again for a short while.
    constexpr int kTries = 40;
    constexpr auto kPause = std::chrono::milliseconds(50);
    auto served = key.empty() ? std::nullopt : Prepare(kind, cfg);
    for (int attempt = 1;; ++attempt) {
      std::shared_ptr<Server> server;
      {
        std::lock_guard lk(slot.mu);
        // A newer re-creation of this kind has been asked for: it decides.
        if (gen != slot.gen.load() || closed.load()) co_return;
        if (slot.server && !key.empty() && key == slot.key) {
          // The same address: the socket, its open connections and their streams stay; new
          // requests get the new settings.
          if (served) {
            slot.server->Update(served->handler, std::move(served->options));
            co_return;
          }
        }
        if (slot.server) {
          slot.server->Close();
          slot.server.reset();
          slot.bound.clear();
          slot.key.clear();
        }
        if (key.empty() || !served) co_return;
        auto l = Bind(kind, cfg, ex);
        if (!l) {
          if (attempt < kTries && AddressInUse(l.error())) {
            // Tried again below, outside the lock.
          } else {
            LogListenError(kind, l.error());
            co_return;
          }
        } else {
          LogListening(kind, cfg, *l);
          server = std::make_shared<Server>(*l, served->handler, d.clock,
                                            [rt = d.runtime] { return rt->Workers().Next(); },
                                            std::move(served->options));
          slot.server = server;
          slot.key = key;
          slot.bound = (*l)->Addr() ? (*l)->Addr()->String() : "";
        }
      }
      if (server) {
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
        co_return;
      }
      (void)co_await d.clock->SleepUntil(d.clock->Now() + kPause);
    }
  }

  // The route tree and server settings of a kind; null (logged) when its settings are refused.
  struct Served {
    std::shared_ptr<Handler> handler;
    ServerOptions options;
  };
  std::optional<Served> Prepare(int kind, const Config& cfg) {
    Served out;
    // Enough for a dashboard's connections (websocket streams are not counted); a stranger
    // filling them is cut off by the head deadline or pushed out by a connection with the secret.
    out.options.max_conns = 128;
    if (kind == kTCP) {
      out.handler = MakeRouter(cfg, TcpSecret(cfg), true);
      return out;
    }
    if (kind == kTLS) {
      const char* listen_err = "External controller tls listen error: %s";
      auto loader = component::ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey, d.paths);
      if (!loader) {
        log::Errorln(listen_err, loader.error());
        return std::nullopt;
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
          return std::nullopt;
        }
        sc->client_cas = *pool;
      }
      if (auto st = component::ech::LoadECHKey(cfg.EchKey, *sc, d.paths); !st) {
        log::Errorln("External controller tls serve error: %s", st.error());
        return std::nullopt;
      }
      auto tcfg = std::make_shared<const tls::client::ServerTLS>(sc);
      // With ECH keys the hello picks the server: the own one for an encrypted hello.
      out.options.wrap = [tcfg](net::ConnPtr c) -> Task<Result<net::ConnPtr>> {
        auto t = co_await tcfg->Accept(std::move(c));
        if (!t) co_return Fail(t.error());
        if (auto s = co_await tls::client::ServerTLS::Handshake(*t); !s) co_return Fail(s.error());
        co_return *t;
      };
      out.handler = MakeRouter(cfg, TcpSecret(cfg), true);
      return out;
    }
    if (kind == kPipe) {
      if (cfg.PipeAddr.size() < 9 || !cfg.PipeAddr.starts_with("\\\\.\\pipe\\")) {
        log::Errorln("%s",
                     "External controller pipe listen error: windows namedpipe must start with "
                     "\"\\\\.\\pipe\\\"");
        return std::nullopt;
      }
    }
    out.options.unix_socket = true;
    out.handler = MakeRouter(cfg, "", false);
    return out;
  }

  Result<net::ListenerPtr> Bind(int kind, const Config& cfg, const net::Executor& ex) {
    if (kind == kTCP || kind == kTLS) {
      adapter::inbound::ListenConfig lc(d.inbound_settings, d.clock,
                                        static_cast<int>(cfg.RoutingMark));
      return lc.ListenOn(ex, "tcp", kind == kTCP ? cfg.Addr : cfg.TLSAddr);
    }
    if (kind == kUnix) {
      namespace fs = std::filesystem;
      std::string path = d.paths->Resolve(cfg.UnixAddr);
      std::error_code ec;
      fs::path parent = fs::path(path).parent_path();
      if (!parent.empty() && !fs::exists(parent, ec)) {
        fs::create_directories(parent, ec);
        if (ec) return Fail(ec.message());
        fs::permissions(parent, fs::perms(0755), ec);
      }
      // Only this user may connect: the socket serves without the secret.
      return ListenUnix(ex, path, 0600, d.clock);
    }
    // On this platform a pipe path names an abstract unix socket; only this user's programs
    // are accepted, which stands in for the pipe's security descriptor.
    return ListenAbstract(ex, cfg.PipeAddr, d.clock);
  }

  static void LogListenError(int kind, const Error& e) {
    switch (kind) {
      case kTCP: log::Errorln("External controller listen error: %s", e); break;
      case kTLS: log::Errorln("External controller tls listen error: %s", e); break;
      case kUnix: log::Errorln("External controller unix listen error: %s", e); break;
      default: log::Errorln("External controller pipe listen error: %s", e); break;
    }
  }

  void LogListening(int kind, const Config& cfg, const net::ListenerPtr& l) {
    std::string bound = l->Addr() ? l->Addr()->String() : "";
    switch (kind) {
      case kTCP: log::Infoln("RESTful API listening at: %s", bound); break;
      case kTLS: log::Infoln("RESTful API tls listening at: %s", bound); break;
      case kUnix: log::Infoln("RESTful API unix listening at: %s", d.paths->Resolve(cfg.UnixAddr)); break;
      default: log::Infoln("RESTful API pipe listening at: %s", cfg.PipeAddr); break;
    }
  }

  void CloseAll() {
    closed.store(true);
    for (auto& s : slots) {
      std::lock_guard lk(s.mu);
      s.gen.fetch_add(1);
      if (s.server) s.server->Close();
      s.server.reset();
      s.bound.clear();
      s.key.clear();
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
    impl_->starting.fetch_add(1);
    auto impl = impl_;
    // On the workers: tasks of one burst may run in any order; the generation decides.
    runtime::Spawn(
        impl_->d.runtime->Workers().Next(),
        [impl, kind, cfg, gen]() -> Task<void> {
          struct Done {
            std::atomic<size_t>& n;
            ~Done() { n.fetch_sub(1); }
          } done{impl->starting};
          co_await impl->Start(kind, cfg, gen);
        },
        "controller start");
  }
}

size_t Controller::StartsPending() const { return impl_->starting.load(); }

}  // namespace orvane::hub::route
