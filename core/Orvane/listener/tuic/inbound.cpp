#include "listener/tuic/inbound.h"

#include <mutex>

#include "common/gofmt/gofmt.h"
#include "log/log.h"

namespace orvane::listener::tuic {

namespace S = structure;

const S::Fields& TuicOption::StructureFields() {
  static const S::Fields f = {
      S::Embed<&TuicOption::base>("BaseOption"),
      S::Field<&TuicOption::token>("Token", R"(inbound:"token,omitempty")"),
      S::Field<&TuicOption::users>("Users", R"(inbound:"users,omitempty")"),
      S::Embed<&TuicOption::server>("ServerOptions"),
      S::Field<&TuicOption::congestion_controller>(
          "CongestionController", R"(inbound:"congestion-controller,omitempty")"),
      S::Field<&TuicOption::max_idle_time>("MaxIdleTime", R"(inbound:"max-idle-time,omitempty")"),
      S::Field<&TuicOption::authentication_timeout>(
          "AuthenticationTimeout", R"(inbound:"authentication-timeout,omitempty")"),
      S::Field<&TuicOption::alpn>("ALPN", R"(inbound:"alpn,omitempty")"),
      S::Field<&TuicOption::max_udp_relay_packet_size>(
          "MaxUdpRelayPacketSize", R"(inbound:"max-udp-relay-packet-size,omitempty")"),
      S::Field<&TuicOption::cwnd>("CWND", R"(inbound:"cwnd,omitempty")"),
      S::Field<&TuicOption::bbr_profile>("BBRProfile", R"(inbound:"bbr-profile,omitempty")"),
  };
  return f;
}

config::TuicServer BuildServer(const TuicOption& o, std::string listen) {
  config::TuicServer s{.enable = true,
          .listen = std::move(listen),
          .token = o.token,
          .users = o.users,
          .congestion_controller = o.congestion_controller,
          .max_idle_time = o.max_idle_time,
          .authentication_timeout = o.authentication_timeout,
          .alpn = o.alpn,
          .max_udp_relay_packet_size = o.max_udp_relay_packet_size,
          .max_datagram_frame_size = 0,
          .cwnd = o.cwnd,
          .bbr_profile = o.bbr_profile};
  o.server.CopyTo(s);
  return s;
}

std::string OptionToString(const TuicOption& o) {
  return inbound::ServerOptionText(o.base, BuildServer(o, "").String());
}

Result<config::TuicServer> FromSetting(const boost::json::value& v) {
  config::TuicServer s;
  if (!v.is_object()) return s;
  const auto& o = v.as_object();
  auto bad = [](std::string_view key) {
    return Fail(gofmt::Sprintf("tuic-server: %s has the wrong type", key));
  };
  auto boolean = [&](std::string_view key, bool* out) -> Status {
    auto* f = o.if_contains(key);
    if (!f || f->is_null()) return Ok();
    if (!f->is_bool()) return bad(key);
    *out = f->as_bool();
    return Ok();
  };
  auto text = [&](std::string_view key, std::string* out) -> Status {
    auto* f = o.if_contains(key);
    if (!f || f->is_null()) return Ok();
    if (!f->is_string()) return bad(key);
    *out = std::string(f->as_string());
    return Ok();
  };
  auto number = [&](std::string_view key, int64_t* out) -> Status {
    auto* f = o.if_contains(key);
    if (!f || f->is_null()) return Ok();
    if (f->is_int64()) {
      *out = f->as_int64();
    } else if (f->is_uint64() && f->as_uint64() <= INT64_MAX) {
      *out = static_cast<int64_t>(f->as_uint64());
    } else {
      return bad(key);
    }
    return Ok();
  };
  auto texts = [&](std::string_view key, std::vector<std::string>* out) -> Status {
    auto* f = o.if_contains(key);
    if (!f || f->is_null()) return Ok();
    if (!f->is_array()) return bad(key);
    for (const auto& e : f->as_array()) {
      if (!e.is_string()) return bad(key);
      out->emplace_back(e.as_string());
    }
    return Ok();
  };
  Status st = Ok();
  for (auto s2 : {boolean("enable", &s.enable), text("listen", &s.listen),
                  texts("token", &s.token), text("certificate", &s.certificate),
                  text("private-key", &s.private_key),
                  text("congestion-controller", &s.congestion_controller),
                  number("max-idle-time", &s.max_idle_time),
                  number("authentication-timeout", &s.authentication_timeout),
                  texts("alpn", &s.alpn),
                  number("max-udp-relay-packet-size", &s.max_udp_relay_packet_size),
                  number("cwnd", &s.cwnd)}) {
    if (!s2 && st) st = s2;
  }
  if (!st) return Fail(st.error());
  if (auto* f = o.if_contains("users"); f && !f->is_null()) {
    if (!f->is_object()) return bad("users");
    for (const auto& [k, pw] : f->as_object()) {
      if (!pw.is_string()) return bad("users");
      s.users[std::string(k)] = std::string(pw.as_string());
    }
  }
  return s;
}

namespace {

// The `tuic-server` slot: one server, re-created when the wanted record's text differs from the
// record the running one was started from.
class Slot final : public inbound::ServerSlot {
 public:
  void ReCreate(const boost::json::value& setting, const inbound::SlotContext& ctx,
                const constant::TunnelPtr& tunnel) override {
    std::lock_guard lk(mu_);
    start_error_.clear();
    auto want = FromSetting(setting);
    if (!want) {
      log::Errorln("Start Tuic server error: %s", want.error().Text());
      start_error_ = "settings: " + want.error().Text();
      want = config::TuicServer{};
    }
    if (server_) {
      // The running server's own text has its defaults filled in; the given record is what
      // tells whether anything changed.
      if (server_->Given().String() == want->String()) return;
      (void)server_->Close();
      server_.reset();
    }
    if (!want->enable) return;
    auto s = Listener::New(ctx.env, ctx.lc, *want, tunnel, {});
    if (!s) {
      log::Errorln("Start Tuic server error: %s", s.error().Text());
      start_error_ = want->listen + ": " + s.error().Text();
      return;
    }
    server_ = *s;
    for (const auto& a : server_->AddrList()) {
      log::Infoln("Tuic proxy listening at: %s", a ? a->String() : "");
    }
  }
  void Close() override {
    std::lock_guard lk(mu_);
    if (server_) (void)server_->Close();
    server_.reset();
    start_error_.clear();
  }
  std::string StartError() override {
    std::lock_guard lk(mu_);
    return start_error_;
  }

 private:
  std::mutex mu_;
  ListenerPtr server_;
  std::string start_error_;
};

}  // namespace

}  // namespace orvane::listener::tuic

namespace orvane::listener {

void RegisterTuic(inbound::InboundTypes& types) {
  using namespace tuic;
  TuicOption defaults;
  defaults.congestion_controller = "bbr";
  defaults.max_idle_time = 15000;
  defaults.authentication_timeout = 1000;
  defaults.alpn = {"h3"};
  defaults.max_udp_relay_packet_size = 1500;
  inbound::AddServerListener<Listener>(
      types, "tuic", std::move(defaults), "Tuic", BuildServer,
      [](const config::TuicServer& record) -> Status {
        // The server's own settings from a copy: a user key that is not a UUID or a negative size
        // fails the entry.
        auto copy = record;
        if (auto o = BuildServerOption(&copy); !o) return Fail(o.error());
        return Ok();
      });
  types.AddServer("tuic-server", "tuic", [] { return std::make_unique<Slot>(); });
}

}  // namespace orvane::listener
