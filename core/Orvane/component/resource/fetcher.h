// The engine's loader of a remote or local resource: reads bytes through a vehicle, keeps the
// MD5 digest of the content it accepted, parses new bytes with the owner's parser, keeps
// downloads in the vehicle's file, and calls the owner back whenever the content changed. HTTP
// resources are pulled again every interval (sooner after failures, by an exponential back-off);
// file resources are watched by their stamp (time, size, inode), so a replaced file is seen too.
//
// Everything the refresh task touches lives in a shared core, so the task never keeps the
// fetcher itself alive; destroying the fetcher closes it.
#pragma once

#include <sys/stat.h>
#include <utime.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/async/async.h"
#include "common/clock/clock.h"
#include "common/runtime/runtime.h"
#include "component/resource/vehicle.h"
#include "component/slowdown/slowdown.h"
#include "log/log.h"

namespace orvane::component::resource {

using WallClock = std::function<std::chrono::system_clock::time_point()>;
using WallTime = std::chrono::system_clock::time_point;

// What the fetcher needs from its owner: the clock its timers run on (required), the wall time of
// update stamps (default: the clock's, so the engine's corrected time), and the executor its
// refresh task runs on (none: no refresh task).
struct FetcherDeps {
  orvane::clock::ClockPtr clock;
  WallClock wall;
  boost::asio::any_io_executor executor;
  // How often a file vehicle's stamp is compared.
  std::chrono::milliseconds file_check = std::chrono::seconds(1);
};

// The wall time of update stamps: deps.wall, else the clock's (throws std::invalid_argument when
// neither is given).
inline WallClock WallOf(const FetcherDeps& deps) {
  if (deps.wall) return deps.wall;
  return [c = orvane::clock::Require(deps.clock, "resource fetcher")] { return c->WallNow(); };
}

// Built-in content: its bytes and its time.
struct BundleContent {
  std::vector<uint8_t> bytes;
  WallTime mod_time;
};
using BundleReader = std::function<Result<BundleContent>()>;

template <class T>
class Fetcher {
 public:
  using Parser = std::function<Result<T>(std::span<const uint8_t>)>;
  using OnUpdate = std::function<void(T)>;

  // bundle and on_update may be empty.
  Fetcher(std::string name, std::chrono::seconds interval, VehiclePtr vehicle, BundleReader bundle,
          Parser parser, OnUpdate on_update, FetcherDeps deps)
      : core_(std::make_shared<Core>()) {
    core_->name = std::move(name);
    core_->interval = interval;
    core_->vehicle = std::move(vehicle);
    core_->bundle = std::move(bundle);
    core_->parser = std::move(parser);
    core_->on_update = std::move(on_update);
    core_->deps = std::move(deps);
    core_->deps.clock = orvane::clock::Require(std::move(core_->deps.clock), "resource fetcher");
    core_->deps.wall = WallOf(core_->deps);
    auto ten = std::chrono::seconds(10);
    core_->backoff.Factor = 2;
    core_->backoff.Jitter = false;
    core_->backoff.Min = interval < ten ? interval : ten;
    core_->backoff.Max = interval;
    auto [ctx, cancel] = context::WithCancel(context::Background());
    core_->ctx = ctx;
    core_->cancel = cancel;
  }
  ~Fetcher() { Close(); }
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  const std::string& Name() const { return core_->name; }
  const VehiclePtr& GetVehicle() const { return core_->vehicle; }
  VehicleType GetVehicleType() const { return core_->vehicle->Type(); }
  WallTime UpdatedAt() const { return core_->UpdatedAt(); }
  // Failed reads and parses since the last accepted or confirmed content.
  uint64_t Attempts() const { return static_cast<uint64_t>(core_->backoff.Attempt()); }

  // The first load (the cached file when it parses, else the bundle, else the vehicle) and the
  // start of the refresh, which starts even when the load failed.
  Task<Status> Initial() { return Core::Initial(core_); }
  // Reads through the vehicle and loads; only the error is reported.
  Task<Status> Update() { return Core::UpdateStatus(core_); }
  // Loads bytes handed over as if they had been read and writes them to the vehicle's path;
  // whether they were the same as the loaded content.
  Task<Result<bool>> SideUpdate(std::vector<uint8_t> content) {
    return Core::SideUpdate(core_, std::move(content));
  }
  // Ends the refresh task (and the file watch).
  void Close() {
    if (!core_->closed.exchange(true)) {
      core_->cancel();
      core_->stop.CountDown();
    }
  }

 private:
  struct Outcome {
    bool same = false;
  };
  struct Core {
    std::string name;
    std::chrono::seconds interval{0};
    VehiclePtr vehicle;
    BundleReader bundle;
    Parser parser;
    OnUpdate on_update;
    FetcherDeps deps;
    slowdown::Backoff backoff;
    async::Mutex load_lock;
    async::Latch stop{1};
    context::Context ctx;
    context::CancelFunc cancel;
    std::atomic<bool> closed{false};
    std::atomic<bool> started{false};
    mutable std::mutex mu;  // the fields below
    utils::HashType hash;
    WallTime updated_at{};
    FileStamp stamp;

    WallTime UpdatedAt() const {
      std::lock_guard lk(mu);
      return updated_at;
    }
    void SetUpdatedAt(WallTime t) {
      std::lock_guard lk(mu);
      updated_at = t;
    }

    // Under load_lock.
    Result<Outcome> Load(std::vector<uint8_t> bytes, utils::HashType h, bool write) {
      const WallTime now = deps.wall();
      {
        std::lock_guard lk(mu);
        if (h == hash) {
          if (write) {
            struct timespec ts[2];
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch())
                          .count();
            ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
            ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
            (void)::utimensat(AT_FDCWD, vehicle->Path().c_str(), ts, 0);
          }
          updated_at = now;
          stamp = StatFile(vehicle->Path());
          backoff.Reset();
          return Outcome{true};
        }
      }
      if (bytes.empty()) return Outcome{true};
      auto parsed = parser(bytes);
      if (!parsed) {
        backoff.AddAttempt();
        return Fail(parsed.error());
      }
      backoff.Reset();
      if (write) {
        if (auto st = vehicle->Write(bytes); !st) return Fail(st.error());
      }
      {
        std::lock_guard lk(mu);
        updated_at = now;
        hash = h;
        stamp = StatFile(vehicle->Path());
      }
      if (on_update) on_update(std::move(*parsed));
      return Outcome{false};
    }

    static Task<Result<Outcome>> DoUpdate(std::shared_ptr<Core> c) {
      utils::HashType old;
      {
        std::lock_guard lk(c->mu);
        old = c->hash;
      }
      // The download runs outside the load lock, under the fetcher's context.
      auto ctx = c->ctx;
      auto content = co_await c->vehicle->Read(ctx, old);
      if (!content) {
        c->backoff.AddAttempt();
        co_return Fail(content.error());
      }
      auto guard = co_await c->load_lock.Lock();
      if (!guard) co_return Fail(guard.error());
      co_return c->Load(std::move(content->bytes), content->hash,
                        c->vehicle->Type() != VehicleType::kFile);
    }

    static Task<Status> UpdateStatus(std::shared_ptr<Core> c) {
      auto update = DoUpdate(c);
      auto r = co_await std::move(update);
      if (!r) co_return Fail(r.error());
      co_return Ok();
    }

    static Task<Result<bool>> SideUpdate(std::shared_ptr<Core> c, std::vector<uint8_t> content) {
      auto guard = co_await c->load_lock.Lock();
      if (!guard) co_return Fail(guard.error());
      auto h = utils::MakeHash(content);
      auto r = c->Load(std::move(content), h, true);
      if (!r) co_return Fail(r.error());
      co_return r->same;
    }

    static Task<Status> Initial(std::shared_ptr<Core> c) {
      const std::string path = c->vehicle->Path();
      {
        auto guard = co_await c->load_lock.Lock();
        if (!guard) co_return Fail(guard.error());
        FileStamp st = StatFile(path);
        if (st.exists) {
          auto b = ReadWholeFile(path);
          std::vector<uint8_t> bytes = b ? std::move(*b) : std::vector<uint8_t>();
          auto h = utils::MakeHash(bytes);
          auto r = c->Load(std::move(bytes), h, false);
          WallTime mtime(std::chrono::duration_cast<WallTime::duration>(
              std::chrono::nanoseconds(st.mtime_ns)));
          c->SetUpdatedAt(mtime);
          if (r && c->HashValid()) {
            guard->Unlock();
            bool force = c->deps.wall() - mtime > c->interval;
            co_return c->StartRefresh(c, force);
          }
        }
        if (c->bundle) {
          auto b = c->bundle();
          if (!b) {
            log::Warnln("[Provider] %s read bundle file error: %s", c->name, b.error().Text());
          } else {
            auto r = c->Load(b->bytes, utils::MakeHash(b->bytes), true);
            if (r && c->HashValid()) {
              c->SetUpdatedAt(b->mod_time);
              log::Infoln("[Provider] %s extract successful from bundle file", c->name);
              guard->Unlock();
              bool force = c->deps.wall() - b->mod_time > c->interval;
              co_return c->StartRefresh(c, force);
            }
            if (!r) {
              log::Warnln("[Provider] %s read bundle file error: %s", c->name, r.error().Text());
            }
          }
        }
      }
      auto update = DoUpdate(c);
      auto r = co_await std::move(update);
      auto started = c->StartRefresh(c, false);
      if (!started) co_return started;
      if (!r) co_return Fail(r.error());
      co_return Ok();
    }

    bool HashValid() const {
      std::lock_guard lk(mu);
      return hash.IsValid();
    }

    Status StartRefresh(const std::shared_ptr<Core>& self, bool force) {
      if (started.exchange(true) || !deps.executor) return Ok();
      const bool file = vehicle->Type() == VehicleType::kFile;
      if (!file && interval.count() <= 0) return Ok();
      if (file) {
        std::lock_guard lk(mu);
        stamp = StatFile(vehicle->Path());
      }
      runtime::Spawn(deps.executor, file ? Watch(self) : Pull(self, force), "resource refresh");
      return Ok();
    }

    static Task<void> LoggedUpdate(std::shared_ptr<Core> c) {
      auto update = DoUpdate(c);
      auto r = co_await std::move(update);
      if (!r) {
        log::Warnln("[Provider] %s pull error: %s", c->name, r.error().Text());
      } else if (r->same) {
        log::Debugln("[Provider] %s's content doesn't change", c->name);
      } else {
        log::Infoln("[Provider] %s's content update", c->name);
      }
    }

    orvane::clock::Duration BackoffCap(orvane::clock::Duration d) const {
      auto attempts = backoff.Attempt();
      if (attempts > 0) {
        auto b = std::chrono::duration_cast<orvane::clock::Duration>(backoff.ForAttempt(attempts));
        if (b < d) return b;
      }
      return d;
    }

    // Waits until t or the fetcher's close; false when closed.
    static Task<bool> Wait(std::shared_ptr<Core> c, orvane::clock::TimePoint t) {
      using namespace boost::asio::experimental::awaitable_operators;
      auto sleep = c->deps.clock->SleepUntil(t);
      auto stopped = c->stop.Wait();
      auto either = std::move(sleep) || std::move(stopped);
      auto woke = co_await std::move(either);
      co_return woke.index() == 0 && !c->closed;
    }

    static Task<void> Pull(std::shared_ptr<Core> c, bool force) {
      using Dur = orvane::clock::Duration;
      auto interval = std::chrono::duration_cast<Dur>(c->interval);
      auto age = std::chrono::duration_cast<Dur>(c->deps.wall() - c->UpdatedAt());
      Dur first = interval - age < interval ? interval - age : interval;
      if (first < Dur::zero()) first = Dur::zero();
      if (force) {
        log::Warnln("[Provider] %s not updated for a long time, force refresh", c->name);
        auto logged = LoggedUpdate(c);
        co_await std::move(logged);
      }
      first = c->BackoffCap(first);
      auto at = c->deps.clock->Now() + first;
      for (;;) {
        auto wait = Wait(c, at);
        if (!co_await std::move(wait)) co_return;
        auto logged = LoggedUpdate(c);
        co_await std::move(logged);
        at = c->deps.clock->Now() + c->BackoffCap(interval);
      }
    }

    static Task<void> Watch(std::shared_ptr<Core> c) {
      for (;;) {
        auto at = c->deps.clock->Now() + c->deps.file_check;
        auto wait = Wait(c, at);
        if (!co_await std::move(wait)) co_return;
        FileStamp now = StatFile(c->vehicle->Path());
        bool changed;
        {
          std::lock_guard lk(c->mu);
          changed = now != c->stamp;
          c->stamp = now;  // one reload (or one warning) per change
        }
        if (changed && now.exists) {
          auto logged = LoggedUpdate(c);
          co_await std::move(logged);
        }
      }
    }
  };

  std::shared_ptr<Core> core_;
};

}  // namespace orvane::component::resource
