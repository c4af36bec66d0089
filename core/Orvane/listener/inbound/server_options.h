// A named server inbound (ServerInbound) and the registration of a server type from its option
// record (AddServerListener); the option sub-records and the shared server block are options.h's.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>

#include "listener/inbound/inbound.h"

namespace orvane::listener::inbound {

// A named server inbound: the base keys, a settings record built once from the option record, and
// the server listener that Listen starts from a copy of it.
class ServerInbound final : public Base {
 public:
  using Open = std::function<Result<std::shared_ptr<constant::MultiAddrListener>>(
      const Env& env, const adapter::inbound::ListenConfig& lc, const constant::TunnelPtr& tunnel,
      const adapter::inbound::Additions& additions)>;

  // base: inside the option record that config holds; title and role: the log line
  // "<title>[<name>] <role> listening at: <addresses>".
  static Result<std::shared_ptr<ServerInbound>> New(BaseOption& base,
                                                    constant::InboundConfigPtr config,
                                                    std::string title, Open open,
                                                    std::string role = "proxy");
  ~ServerInbound() override { (void)Close(); }
  std::string Address() const override;
  Status Close() override;
  constant::InboundConfigPtr Config() const override { return config_ptr_; }
  Status Listen(constant::TunnelPtr tunnel) override;
  // Settings the server could never run with, found when the entry was read: Listen fails with
  // why and opens nothing, so that only this entry goes without its listener.
  void Refuse(Error why) { refused_ = std::move(why); }

 private:
  ServerInbound(const BaseOption* o, constant::InboundConfigPtr c, netip::Addr a,
                utils::IntRanges<uint16_t> p)
      : Base(o, a, std::move(p)), config_ptr_(std::move(c)) {}
  constant::InboundConfigPtr config_ptr_;
  std::string title_;
  std::string role_;
  Open open_;
  std::shared_ptr<constant::MultiAddrListener> l_;
  Error refused_;
};

// The open function of a server inbound: L started from the settings record at its listen time.
template <class L, class Record>
ServerInbound::Open OpenServer(std::shared_ptr<Record> record) {
  return [record = std::move(record)](const Env& env, const adapter::inbound::ListenConfig& lc,
                                      const constant::TunnelPtr& tunnel,
                                      const adapter::inbound::Additions& additions)
             -> Result<std::shared_ptr<constant::MultiAddrListener>> {
    auto s = L::New(env, lc, *record, tunnel, additions);
    if (!s) return Fail(s.error());
    return std::shared_ptr<constant::MultiAddrListener>(*s);
  };
}

// Registers a server type: word decodes into Option (from defaults) and runs L under title, from
// the record that build(option, raw address) makes once the base keys are checked. check, when
// given, finds a record whose settings the server could never run with: that entry is read (the
// rest of the profile applies) but refuses to listen, with check's error.
template <class L, class Option, class Build, class Check>
void AddServerListener(InboundTypes& types, std::string word, Option defaults, std::string title,
                       Build build, Check check) {
  AddListener(types, std::move(word), std::move(defaults),
              [title = std::move(title), build, check](
                  std::shared_ptr<Option> o) -> Result<std::shared_ptr<ServerInbound>> {
                auto c = std::make_shared<Config<Option>>(o);
                // The record is fixed here: Listen starts the server from a copy of it.
                using Record = std::decay_t<decltype(build(*o, std::string()))>;
                auto record = std::make_shared<Record>();
                auto l = ServerInbound::New(o->base, c, title, OpenServer<L>(record));
                if (!l) return l;
                *record = build(*o, (*l)->RawAddress());
                if (auto st = check(*record); !st) (*l)->Refuse(st.error());
                return l;
              });
}

template <class L, class Option, class Build>
void AddServerListener(InboundTypes& types, std::string word, Option defaults, std::string title,
                       Build build) {
  AddServerListener<L>(types, std::move(word), std::move(defaults), std::move(title), build,
                       [](const auto&) { return Ok(); });
}

// The text of a server option record: its base keys, then its settings record under "Server".
std::string ServerOptionText(const BaseOption& base, const std::string& server);

}  // namespace orvane::listener::inbound
