// The open table of inbound types. An inbound protocol registers itself here, from its own folder,
// with what it is called in the configuration:
// - a type word of the `listeners` list ("socks"): the entry decodes into the protocol's option
//   record and becomes a named listener that has opened nothing yet;
// - a fixed top-level key ("socks-port"): a slot of the listener registry that the key's value
//   configures, reconciled on every apply.
// The engine builds one table (BuiltinTypes of package listener) and hands it to the listener
// registry and the configuration parser; a table is a plain value, so a test can extend its own.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "common/structure/structure.h"
#include "constant/tunnel.h"
#include "listener/stream/stream.h"

namespace orvane::listener::inbound {

// What runs, as the external controller reports it.
struct Ports {
  int port = 0;
  int socks_port = 0;
  int redir_port = 0;
  int tproxy_port = 0;
  int mixed_port = 0;
  std::string ss_config;
  std::string vmess_config;

  std::string MarshalJSON() const;
  friend bool operator==(const Ports&, const Ports&) = default;
};

// The listen address of a fixed port: loopback unless LAN access is allowed.
std::string GenAddr(std::string_view host, int port, bool allow_lan);
// Whether an address means "off": it does not split, or its port is empty or "0".
bool PortIsZero(std::string_view addr);

// What a fixed slot is given on each reconcile: the engine's parts and the registry's settings of
// the moment.
struct SlotContext {
  const Env& env;
  const adapter::inbound::ListenConfig& lc;
  bool allow_lan = false;
  std::string bind_address;
  std::string AddrFor(int port) const { return GenAddr(bind_address, port, allow_lan); }
};

// One fixed slot. Each call holds the slot's own lock for its whole run; no call takes another
// slot's.
class ServerSlot {
 public:
  virtual ~ServerSlot() = default;
  // Brings the slot in line with the value of its key (null when the configuration has none):
  // keeps what runs when nothing it depends on changed, else closes it and starts anew. Logs its
  // own failures.
  virtual void ReCreate(const boost::json::value& setting, const SlotContext& ctx,
                        const constant::TunnelPtr& tunnel) = 0;
  // Writes what runs into the report; an empty slot writes nothing.
  virtual void Report(Ports&) {}
  // Closes and empties the slot.
  virtual void Close() = 0;
  // The descriptor of the running stream listener, -1 when none.
  virtual int Socket() { return -1; }
  // Why the last start of the slot failed, empty when it runs or is off.
  virtual std::string StartError() { return {}; }
};
using ServerSlotPtr = std::unique_ptr<ServerSlot>;

// What a port slot runs: a listener with its companions, closed together.
struct PortServer {
  std::string raw_address;  // the address it was opened with, compared with the next one
  std::string address;      // the address it listens at
  int socket = -1;
  std::function<void()> close;
};

// A slot configured by a port number: the slot keeps what runs while the listen address stays the
// same, closes it when the address changes or the port is 0, and opens the new address.
struct PortSlotSpec {
  // Opens the slot's listeners at addr.
  std::function<Result<PortServer>(const SlotContext& ctx, const std::string& addr,
                                   const constant::TunnelPtr& tunnel)>
      open;
  std::string start_error;  // the format of the failure line, one %s: the error
  std::string listening;    // the format of the success line, one %s: the address; empty: none
  int Ports::*report = nullptr;  // where GetPorts reports the port; null: not reported
};
ServerSlotPtr NewPortSlot(PortSlotSpec spec);

// Makes a named listener from one entry of `listeners`.
using ListenerFactory =
    std::function<Result<constant::InboundListenerPtr>(const boost::json::object& entry)>;
using SlotFactory = std::function<ServerSlotPtr()>;

class InboundTypes {
 public:
  // A type word of `listeners`; a later registration of the same word replaces the earlier.
  void AddListener(std::string word, ListenerFactory make);
  // A word the configuration knows whose listener this build does not have: refused with
  // "inbound type <word> is not available in this build". Does nothing when the word is
  // registered already, so the refusals can be listed after every registration.
  void AddUnavailable(std::string word);
  // A fixed top-level key. Slots are reconciled in the order of their registration; a key
  // registered again keeps its place and takes the new factory.
  void AddServer(std::string key, std::string slot_name, SlotFactory make);
  // A fixed key whose server this build does not have: whenever its value turns the server on (a
  // non-empty text, a true `enable`, a non-zero number), every reconcile logs start_error with
  // reason. Does nothing when the key is registered already.
  void AddUnbuiltServer(std::string key, std::string start_error, std::string reason);

  // One entry of `listeners` made into a named listener that has opened nothing yet. Fails with
  // "missing type", "unsupport proxy type: %s", the option decoder's error or the constructor's.
  Result<constant::InboundListenerPtr> Parse(const boost::json::object& entry) const;

  struct Server {
    std::string key;        // the top-level key: "socks-port"
    std::string slot_name;  // the slot's short name: "socks"
    SlotFactory make;
  };
  const std::vector<Server>& Servers() const { return servers_; }

 private:
  std::map<std::string, ListenerFactory, std::less<>> listeners_;
  std::vector<Server> servers_;
};
using InboundTypesPtr = std::shared_ptr<const InboundTypes>;

// Decodes an entry of `listeners` into an option record that starts as defaults, with the
// "inbound" keys of its fields.
template <class Option>
Result<std::shared_ptr<Option>> DecodeOption(const boost::json::object& entry, Option defaults) {
  auto o = std::make_shared<Option>(std::move(defaults));
  if (auto st = structure::NewTagDecoder("inbound").Decode(entry, o.get()); !st) {
    return Fail(st.error());
  }
  return o;
}

// Registers word as: decode the entry into Option (from defaults), then make(option) builds the
// listener, a Result of a shared pointer to some InboundListener.
template <class Option, class Make>
void AddListener(InboundTypes& types, std::string word, Option defaults, Make make) {
  types.AddListener(std::move(word),
                    [defaults = std::move(defaults), make = std::move(make)](
                        const boost::json::object& entry) -> Result<constant::InboundListenerPtr> {
                      auto o = DecodeOption(entry, defaults);
                      if (!o) return Fail(o.error());
                      auto l = make(std::move(*o));
                      if (!l) return Fail(l.error());
                      return constant::InboundListenerPtr(std::move(*l));
                    });
}

}  // namespace orvane::listener::inbound
