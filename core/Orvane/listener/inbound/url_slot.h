// A fixed server slot whose key is a server URL (ss-config, vmess-config): one server, re-created
// only when the record the URL stands for changes, reported to the controller with its secrets
// masked.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "listener/inbound/types.h"
#include "log/log.h"

namespace orvane::listener::inbound {

// Record: the server record (`enable`, `listen`, `String()`); Server: its listener type (`New`, `Config`,
// `AddrList`, `Record().RedactedString()`, `Close`). from_url turns the key's text into the
// record; report names the field of the port report the slot fills.
template <class Server, class Record>
class UrlServerSlot final : public ServerSlot {
 public:
  using FromUrl = Record (*)(std::string_view);
  UrlServerSlot(FromUrl from_url, const char* kind, std::string Ports::*report)
      : from_url_(from_url), kind_(kind), report_(report) {}

  void ReCreate(const boost::json::value& setting, const SlotContext& ctx,
                const constant::TunnelPtr& tunnel) override {
    std::lock_guard lk(mu_);
    const std::string url = setting.is_string() ? std::string(setting.as_string()) : "";
    auto want = from_url_(url);
    if (server_) {
      if (server_->Config() == want.String()) return;
      (void)server_->Close();
      server_.reset();
    }
    start_error_.clear();
    if (!want.enable) return;
    auto s = Server::New(ctx.env, ctx.lc, want, tunnel, {});
    if (!s) {
      log::Errorln("Start %s server error: %s", kind_, s.error().Text());
      start_error_ = want.listen + ": " + s.error().Text();
      return;
    }
    server_ = *s;
    for (const auto& a : server_->AddrList()) {
      log::Infoln("%s proxy listening at: %s", kind_, a ? a->String() : "");
    }
  }
  void Report(Ports& p) override {
    std::lock_guard lk(mu_);
    if (server_) p.*report_ = server_->Record().RedactedString();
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
  FromUrl from_url_;
  const char* kind_;
  std::string Ports::*report_;
  std::mutex mu_;
  std::shared_ptr<Server> server_;
  std::string start_error_;
};

}  // namespace orvane::listener::inbound
