#include "listener/inbound/types.h"

#include <algorithm>
#include <mutex>

#include "common/gofmt/gofmt.h"
#include "common/jsonw/jsonw.h"
#include "common/netip/hostport.h"
#include "log/log.h"

namespace orvane::listener::inbound {

std::string Ports::MarshalJSON() const {
  jsonw::Writer w;
  w.BeginObject();
  w.Key("port").Int(port);
  w.Key("socks-port").Int(socks_port);
  w.Key("redir-port").Int(redir_port);
  w.Key("tproxy-port").Int(tproxy_port);
  w.Key("mixed-port").Int(mixed_port);
  w.Key("ss-config").String(ss_config);
  w.Key("vmess-config").String(vmess_config);
  w.EndObject();
  return w.Take();
}

std::string GenAddr(std::string_view host, int port, bool allow_lan) {
  if (!allow_lan) return gofmt::Sprintf("127.0.0.1:%d", port);
  if (host == "*") return gofmt::Sprintf(":%d", port);
  return gofmt::Sprintf("%s:%d", std::string(host), port);
}

bool PortIsZero(std::string_view addr) {
  auto hp = netip::SplitHostPort(addr);
  return !hp || hp->port.empty() || hp->port == "0";
}

namespace {

int PortOfAddress(const std::string& address) {
  auto hp = netip::SplitHostPort(address);
  if (!hp) return 0;
  int v = 0;
  for (char ch : hp->port) {
    if (ch < '0' || ch > '9') return 0;
    v = v * 10 + (ch - '0');
    if (v > 65535) return 0;
  }
  return v;
}

// The port a setting names: a number, else 0 (off).
int PortOf(const boost::json::value& v) {
  if (v.is_int64()) return static_cast<int>(v.as_int64());
  if (v.is_uint64()) return static_cast<int>(v.as_uint64());
  return 0;
}

class PortSlot final : public ServerSlot {
 public:
  explicit PortSlot(PortSlotSpec spec) : spec_(std::move(spec)) {}
  ~PortSlot() override { PortSlot::Close(); }

  void ReCreate(const boost::json::value& setting, const SlotContext& ctx,
                const constant::TunnelPtr& tunnel) override {
    std::lock_guard lk(mu_);
    const std::string addr = ctx.AddrFor(PortOf(setting));
    if (running_) {
      if (running_->raw_address == addr) return;
      CloseLocked();
    }
    start_error_.clear();
    if (PortIsZero(addr)) return;
    auto s = spec_.open(ctx, addr, tunnel);
    if (!s) {
      log::Errorln(spec_.start_error, s.error().Text());
      start_error_ = addr + ": " + s.error().Text();
      return;
    }
    running_ = std::move(*s);
    if (!spec_.listening.empty()) log::Infoln(spec_.listening, running_->address);
  }

  void Report(Ports& p) override {
    std::lock_guard lk(mu_);
    if (running_ && spec_.report) p.*spec_.report = PortOfAddress(running_->address);
  }

  void Close() override {
    std::lock_guard lk(mu_);
    CloseLocked();
  }

  int Socket() override {
    std::lock_guard lk(mu_);
    return running_ ? running_->socket : -1;
  }

  std::string StartError() override {
    std::lock_guard lk(mu_);
    return start_error_;
  }

 private:
  void CloseLocked() {
    if (running_ && running_->close) running_->close();
    running_.reset();
    start_error_.clear();
  }

  const PortSlotSpec spec_;
  std::mutex mu_;
  std::optional<PortServer> running_;
  std::string start_error_;
};

// Whether a setting turns its server on.
bool IsOn(const boost::json::value& v) {
  if (v.is_string()) return !v.as_string().empty();
  if (v.is_bool()) return v.as_bool();
  if (v.is_int64()) return v.as_int64() != 0;
  if (v.is_uint64()) return v.as_uint64() != 0;
  if (v.is_object()) {
    auto* e = v.as_object().if_contains("enable");
    return e && e->is_bool() && e->as_bool();
  }
  return false;
}

class UnbuiltSlot final : public ServerSlot {
 public:
  UnbuiltSlot(std::string start_error, std::string reason)
      : start_error_(std::move(start_error)), reason_(std::move(reason)) {}
  void ReCreate(const boost::json::value& setting, const SlotContext&,
                const constant::TunnelPtr&) override {
    if (IsOn(setting)) log::Errorln(start_error_, reason_);
  }
  void Close() override {}

 private:
  const std::string start_error_, reason_;
};

}  // namespace

ServerSlotPtr NewPortSlot(PortSlotSpec spec) { return std::make_unique<PortSlot>(std::move(spec)); }

void InboundTypes::AddListener(std::string word, ListenerFactory make) {
  listeners_[std::move(word)] = std::move(make);
}

void InboundTypes::AddUnavailable(std::string word) {
  if (listeners_.count(word) != 0) return;
  std::string w = word;
  listeners_[std::move(word)] =
      [w = std::move(w)](const boost::json::object&) -> Result<constant::InboundListenerPtr> {
    return Fail(Errorf("inbound type %s is not available in this build", w));
  };
}

void InboundTypes::AddServer(std::string key, std::string slot_name, SlotFactory make) {
  auto it = std::find_if(servers_.begin(), servers_.end(),
                         [&](const Server& s) { return s.key == key; });
  if (it != servers_.end()) {
    it->slot_name = std::move(slot_name);
    it->make = std::move(make);
    return;
  }
  servers_.push_back({std::move(key), std::move(slot_name), std::move(make)});
}

void InboundTypes::AddUnbuiltServer(std::string key, std::string start_error, std::string reason) {
  for (const auto& s : servers_) {
    if (s.key == key) return;
  }
  std::string slot_name = key;
  AddServer(std::move(key), std::move(slot_name),
            [start_error = std::move(start_error), reason = std::move(reason)] {
              return std::make_unique<UnbuiltSlot>(start_error, reason);
            });
}

Result<constant::InboundListenerPtr> InboundTypes::Parse(const boost::json::object& entry) const {
  auto it = entry.find("type");
  if (it == entry.end() || !it->value().is_string()) return Fail("missing type");
  const std::string word(it->value().as_string());
  auto make = listeners_.find(word);
  if (make == listeners_.end()) return Fail(Errorf("unsupport proxy type: %s", word));
  return make->second(entry);
}

}  // namespace orvane::listener::inbound
