// A recording TUN factory for tests of the registry's TUN slot and of the named "tun" inbound
// (header only, not linked into the engine). Every listener it starts writes what happens to it
// into one shared journal ("new 1", "reload 1", "close 1"), so tests see the order of events
// across listeners; a start can be made to fail.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "listener/tun/tun.h"

namespace orvane::listener::testing {

class RecordingTun {
 public:
  struct Start {
    config::Tun options;  // as handed to the factory
    std::string in_name;  // the inbound name its additions give a connection
  };

  // What the next starts answer: an empty text succeeds, any other fails with that text.
  void FailWith(std::string text) {
    std::lock_guard lk(mu_);
    fail_ = std::move(text);
  }
  // Called inside every Close, before it is journaled.
  void OnClose(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    on_close_ = std::move(fn);
  }

  tun::Factory Factory() {
    return [this](config::Tun options, constant::TunnelPtr,
                  adapter::inbound::Additions additions) -> Result<tun::ListenerPtr> {
      constant::Metadata m;
      adapter::inbound::ApplyAdditions(m, additions);
      std::lock_guard lk(mu_);
      if (!fail_.empty()) {
        journal_.push_back("failed");
        return Fail(fail_);
      }
      const int id = static_cast<int>(starts_.size()) + 1;
      starts_.push_back({options, m.in_name});
      journal_.push_back("new " + std::to_string(id));
      // The running copy differs from the record the way a real adapter's does: a name filled in.
      options.device = "tun-double-" + std::to_string(id);
      return tun::ListenerPtr(std::make_shared<Listener>(this, id, std::move(options)));
    };
  }

  std::vector<std::string> Journal() {
    std::lock_guard lk(mu_);
    return journal_;
  }
  std::vector<Start> Starts() {
    std::lock_guard lk(mu_);
    return starts_;
  }

 private:
  class Listener final : public tun::Listener {
   public:
    Listener(RecordingTun* owner, int id, config::Tun options)
        : owner_(owner), id_(id), options_(std::move(options)) {}
    std::string Address() const override { return "double-" + std::to_string(id_); }
    config::Tun Config() const override { return options_; }
    void OnReload() override { owner_->Note("reload " + std::to_string(id_)); }
    Status Close() override {
      std::function<void()> hook;
      {
        std::lock_guard lk(owner_->mu_);
        hook = owner_->on_close_;
      }
      if (hook) hook();
      owner_->Note("close " + std::to_string(id_));
      return Ok();
    }

   private:
    RecordingTun* owner_;
    int id_;
    config::Tun options_;
  };

  void Note(std::string what) {
    std::lock_guard lk(mu_);
    journal_.push_back(std::move(what));
  }

  std::mutex mu_;
  std::string fail_;
  std::function<void()> on_close_;
  std::vector<std::string> journal_;
  std::vector<Start> starts_;
};

}  // namespace orvane::listener::testing
