// What every named listener of the configuration's `listeners` list shares: the base keys, the
// option records of the authenticated types (http, socks, mixed, each registered from its own
// folder), the comparison of option records, the common listener part and the "tun" type (a TUN
// adapter of its own). An entry decodes into its option record; the constructor builds the
// inbound without opening anything; Listen opens one listener (and its UDP companion) per
// configured address.
//
// Option records compare by a canonical text of all their fields, so a reload that changes
// nothing keeps the running listener and its sockets.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "common/jsonw/jsonw.h"
#include "common/netip/netip.h"
#include "common/structure/structure.h"
#include "common/utils/ranges.h"
#include "constant/tunnel.h"
#include "listener/auth/auth.h"
#include "listener/config/server.h"
#include "listener/config/tun.h"
#include "listener/inbound/options.h"
#include "listener/inbound/types.h"
#include "listener/stream/stream.h"
#include "listener/tun/tun.h"

namespace orvane::listener::inbound {

// The keys every named listener shares.
struct BaseOption {
  std::string name;
  std::string listen;
  std::string port;
  std::string special_rules;
  std::string special_proxy;
  int64_t routing_mark = 0;

  static const structure::Fields& StructureFields();
  void WriteJSON(jsonw::Writer& w) const;  // its members, into an open object
  adapter::inbound::Additions Additions() const;
  adapter::inbound::ListenConfig ListenConfig(const adapter::inbound::SettingsPtr& s,
                                              const clock::ClockPtr& clock) const;
};

struct AuthUser {
  std::string username;
  std::string password;
  static const structure::Fields& StructureFields();
};
// Absent: the shared store (and the LAN and skip-auth rules); empty: no authentication; else
// exactly these users. Each call makes a new store.
auth::AuthStorePtr GetAuthStore(const std::optional<std::vector<AuthUser>>& users,
                                const auth::AuthStorePtr& shared);

// The option record of the three authenticated types; socks and mixed also have `udp`.
struct AuthOption {
  BaseOption base;
  std::optional<std::vector<AuthUser>> users;
  bool udp = false;
  ServerOptions<kServerTLS | kReality> server;
};
struct HTTPOption : AuthOption {
  static const structure::Fields& StructureFields();
};
struct SocksOption : AuthOption {
  static const structure::Fields& StructureFields();
};
using MixedOption = SocksOption;
// A "tun" entry: the base keys and every key of the TUN settings but `enable`.
struct TunOption {
  BaseOption base;
  config::Tun tun;
  static const structure::Fields& StructureFields();
};

// The comparison text of each record: all its fields, the base's first, in declaration order.
// A protocol's own record writes its text with the base's WriteJSON first.
std::string OptionToString(const HTTPOption& o);
std::string OptionToString(const SocksOption& o);
std::string OptionToString(const TunOption& o);

// An option record as the registry compares it: by its comparison text, whatever its type.
class OptionConfig : public constant::InboundConfig {
 public:
  virtual std::string Text() const = 0;
  bool Equal(const constant::InboundConfig& other) const override {
    const auto* o = dynamic_cast<const OptionConfig*>(&other);
    return o != nullptr && Text() == o->Text();
  }
};

template <class Option>
class Config final : public OptionConfig {
 public:
  explicit Config(std::shared_ptr<Option> o) : o_(std::move(o)) {}
  std::string Name() const override { return o_->base.name; }
  std::string Text() const override { return OptionToString(*o_); }
  const Option& Get() const { return *o_; }

 private:
  std::shared_ptr<Option> o_;
};

// The common part of every named listener.
class Base : public constant::InboundListener {
 public:
  std::string Name() const override { return config_->name; }
  std::string RawAddress() const override;
  // What the engine gives every listener it runs: workers, inbound settings and the shared
  // authenticator store. The registry attaches it before Listen.
  void Attach(Env env) { env_ = std::move(env); }
  const BaseOption& Options() const { return *config_; }

 protected:
  // Fills the listen default into the record, parses the address and the ports.
  static Result<std::pair<netip::Addr, utils::IntRanges<uint16_t>>> Parse(BaseOption& o);
  Base(const BaseOption* config, netip::Addr addr, utils::IntRanges<uint16_t> ports)
      : config_(config), listen_addr_(addr), ports_(std::move(ports)) {}
  // The addresses of RawAddress, one by one.
  std::vector<std::string> Addresses() const;
  Status CheckAttached() const;

  const BaseOption* config_;
  netip::Addr listen_addr_;
  utils::IntRanges<uint16_t> ports_;
  Env env_;
};

// A listener of its own beside the stream listener of one address, closed with it (the UDP side
// of socks and mixed).
class Companion {
 public:
  virtual ~Companion() = default;
  virtual std::string Address() const = 0;
  virtual Status Close() = 0;
};
using CompanionPtr = std::shared_ptr<Companion>;

template <class L>
class CompanionOf final : public Companion {
 public:
  explicit CompanionOf(std::shared_ptr<L> l) : l_(std::move(l)) {}
  std::string Address() const override { return l_->Address(); }
  Status Close() override { return l_->Close(); }

 private:
  std::shared_ptr<L> l_;
};

// What an authenticated type opens at one address: its stream listener and, when its option
// asks for UDP and the type has it, the companion.
struct AuthOpened {
  stream::ListenerPtr stream;
  CompanionPtr udp;
};

// One authenticated type (http, socks, mixed) as its folder registers it.
struct AuthKind {
  std::string title;  // the head of its log line: "<title>[<name>] proxy listening at: <address>"
  std::function<Result<AuthOpened>(const Env& env, const adapter::inbound::ListenConfig& lc,
                                   const AuthServer& cfg, const constant::TunnelPtr& tunnel,
                                   const adapter::inbound::Additions& additions, bool udp)>
      open;
};

// "http", "socks" and "mixed": the users, TLS and REALITY keys of AuthOption, opened by the kind.
class AuthListener final : public Base {
 public:
  static Result<std::shared_ptr<AuthListener>> New(AuthKind kind, std::shared_ptr<AuthOption> o,
                                                   constant::InboundConfigPtr config);
  ~AuthListener() override;
  std::string Address() const override;
  Status Close() override;
  constant::InboundConfigPtr Config() const override { return config_ptr_; }
  Status Listen(constant::TunnelPtr tunnel) override;

 private:
  AuthListener(AuthKind kind, std::shared_ptr<AuthOption> o, constant::InboundConfigPtr c,
               netip::Addr a, utils::IntRanges<uint16_t> p)
      : Base(&o->base, a, std::move(p)),
        kind_(std::move(kind)),
        opt_(std::move(o)),
        config_ptr_(std::move(c)) {}
  AuthKind kind_;
  std::shared_ptr<AuthOption> opt_;
  constant::InboundConfigPtr config_ptr_;
  std::vector<stream::ListenerPtr> streams_;
  std::vector<CompanionPtr> udp_;
};

// Registers an authenticated type: word decodes into Option (from defaults) and runs as kind.
template <class Option>
void AddAuthListener(InboundTypes& types, std::string word, Option defaults, AuthKind kind) {
  AddListener(types, std::move(word), std::move(defaults),
              [kind = std::move(kind)](std::shared_ptr<Option> o) {
                auto c = std::make_shared<Config<Option>>(o);
                return AuthListener::New(kind, std::move(o), std::move(c));
              });
}

// "tun": a TUN adapter of its own, started through the engine's TUN factory. `listen` and `port`
// are checked like every entry's but open nothing.
class TunListener final : public Base {
 public:
  static Result<std::shared_ptr<TunListener>> New(std::shared_ptr<TunOption> o);
  ~TunListener() override;
  std::string Address() const override;
  Status Close() override;
  constant::InboundConfigPtr Config() const override { return config_ptr_; }
  Status Listen(constant::TunnelPtr tunnel) override;
  // The settings the adapter is started with: the entry's, enabled, neither sorted nor defaulted.
  const config::Tun& Settings() const { return tun_; }

 private:
  TunListener(std::shared_ptr<TunOption> o, constant::InboundConfigPtr c, netip::Addr a,
              utils::IntRanges<uint16_t> p)
      : Base(&o->base, a, std::move(p)), opt_(std::move(o)), config_ptr_(std::move(c)) {}
  std::shared_ptr<TunOption> opt_;
  constant::InboundConfigPtr config_ptr_;
  config::Tun tun_;
  tun::ListenerPtr l_;
};

// The addresses of a listener joined with commas, as Address reports them.
std::string JoinComma(const std::vector<std::string>& parts);
// The failures of Close, one per line; none: Ok.
Status Joined(const std::vector<Error>& errs);

}  // namespace orvane::listener::inbound

namespace orvane::listener {

// Registers "tun".
void RegisterTun(inbound::InboundTypes& types);

}  // namespace orvane::listener
