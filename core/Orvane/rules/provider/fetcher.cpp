/*
 * Loads rule content from a file or over HTTP, parses it, hands the result to a callback and keeps
 * it fresh in the background. A vehicle reads and writes the raw bytes; Fetcher compares their
 * hash with the loaded one, parses, stores and publishes. Initial makes the first load and starts
 * Refresh, which sleeps and calls Update until Close. Initial, Update and SideUpdate hold
 * load_lock_ for a whole load, while mu_ guards just the hash, time and stamp and is not held
 * across a co_await.
 */
#include "rules/provider/fetcher.h"

#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/runtime/runtime.h"
#include "log/log.h"
#include "rules/provider/strategy.h"

namespace orvane::rules::provider {

namespace http = component::http;
using constant::provider::Task;
using constant::provider::VehicleType;

HttpGet ClientHttpGet(std::shared_ptr<const http::Client> client) {
  // The lambda is a coroutine and reaches client through the closure object, so the HttpGet must
  // stay alive until its task ends, as must the arguments taken by reference. A body_limit of 0
  // adds no limit option, and an empty proxy adds no proxy option.
  return [client](const context::Context& ctx, const std::string& url, const http::Header& header,
                  uint64_t body_limit, const std::string& proxy) -> Task<Result<http::Response>> {
    std::vector<http::Option> opts;
    if (body_limit > 0) opts.push_back(http::WithBodyLimit(body_limit));
    if (!proxy.empty()) opts.push_back(http::WithSpecialProxy(proxy));
    co_return co_await client->Request(ctx, url, "GET", header, std::nullopt, std::move(opts));
  };
}

// A failed stat yields a default stamp, which callers treat as a file that does not exist. Time is
// folded into nanoseconds, so 5 s and 7 ns give 5000000007. Size and inode are kept as well,
// because a file replaced by rename can carry the same time as the old one.
FileStamp StatFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return FileStamp{int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_ino), true};
}

namespace {

Result<std::vector<uint8_t>> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open %s: no such file or directory", path));
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  std::vector<uint8_t> out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(Errorf("read %s: input/output error", path));
  return out;
}

// Written beside the target and renamed over it, so a reader never sees half a file.
Status WriteWholeFile(const std::string& path, std::span<const uint8_t> b) {
  std::error_code ec;
  std::filesystem::path p(path);
  // An error here is not reported on the spot; a missing directory shows up as the failed open
  // below.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  // The same directory keeps the rename within one file system. The name is fixed, so two writes
  // to one path must not overlap; a fetcher's load_lock_ sees to that for its own loads.
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Fail(Errorf("open %s: permission denied", tmp));
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    if (!out) return Fail(Errorf("write %s: no space left on device", tmp));
  }
  // Runs after the block above has closed the stream, so buffered bytes have left the process
  // before the name is switched.
  std::filesystem::rename(tmp, path, ec);
  if (ec) return Fail(Errorf("rename %s: %s", tmp, ec.message()));
  return Ok();
}

class FileVehicle final : public Vehicle {
 public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return {}; }
  Task<Result<Content>> Read(const context::Context&, utils::HashType) override {
    // The old hash is ignored: the file is read in full, and Load finds out whether it changed.
    auto b = ReadWholeFile(path_);
    if (!b) co_return Fail(b.error());
    auto h = utils::MakeHash(*b);
    co_return Content{std::move(*b), h};
  }
  VehicleType Type() const override { return VehicleType::kFile; }
  std::string Url() const override { return "file://" + path_; }
  Status Write(std::span<const uint8_t> b) override { return WriteWholeFile(path_, b); }

 private:
  std::string path_;
};

class HTTPVehicle final : public Vehicle {
 public:
  HTTPVehicle(std::string url, std::string path, std::string proxy, http::Header header,
              std::chrono::seconds timeout, int64_t size_limit, HttpGet get)
      : url_(std::move(url)),
        path_(std::move(path)),
        proxy_(std::move(proxy)),
        header_(std::move(header)),
        timeout_(timeout),
        size_limit_(size_limit),
        get_(std::move(get)) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return proxy_; }
  Task<Result<Content>> Read(const context::Context& ctx, utils::HashType old_hash) override {
    auto [c, cancel] = context::WithTimeout(ctx, timeout_);
    http::Header header = header_;
    {
      std::lock_guard lk(mu_);
      // The tag is sent only if the caller's content is the body the tag came with. After a
      // SideUpdate the hashes differ, so the server sends a full body and no 304 can vouch for
      // content it does not describe.
      if (!etag_.empty() && etag_hash_ == old_hash) header["If-None-Match"] = {etag_};
    }
    if (!get_) co_return Fail("rule provider: no HTTP client");
    auto resp = co_await get_(c, url_, header, size_limit_ > 0 ? uint64_t(size_limit_) : 0, proxy_);
    cancel();
    if (!resp) co_return Fail(resp.error());
    // Empty bytes with the old hash tell Load that nothing changed; it compares hashes before it
    // looks at the bytes, so they are never parsed.
    if (resp->status_code == 304) co_return Content{{}, old_hash};
    if (resp->status_code < 200 || resp->status_code > 299) {
      co_return Fail(Errorf("unexpected status code %d", resp->status_code));
    }
    std::vector<uint8_t> body(resp->body.begin(), resp->body.end());
    auto h = utils::MakeHash(body);
    {
      // Tag and hash change together under the lock, since the pair is meaningful only when both
      // belong to the same body.
      std::lock_guard lk(mu_);
      etag_ = resp->Get("Etag");
      etag_hash_ = h;
    }
    co_return Content{std::move(body), h};
  }
  VehicleType Type() const override { return VehicleType::kHTTP; }
  std::string Url() const override { return url_; }
  Status Write(std::span<const uint8_t> b) override { return WriteWholeFile(path_, b); }

 private:
  std::string url_, path_, proxy_;
  http::Header header_;
  std::chrono::seconds timeout_;
  int64_t size_limit_;
  HttpGet get_;
  std::mutex mu_;
  std::string etag_;
  utils::HashType etag_hash_;
};

}  // namespace

VehiclePtr NewFileVehicle(std::string path) {
  return std::make_shared<FileVehicle>(std::move(path));
}

VehiclePtr NewHTTPVehicle(std::string url, std::string path, std::string proxy, http::Header header,
                          std::chrono::seconds timeout, int64_t size_limit, HttpGet get) {
  return std::make_shared<HTTPVehicle>(std::move(url), std::move(path), std::move(proxy),
                                       std::move(header), timeout, size_limit, std::move(get));
}

// Held by both the fetcher and its Refresh coroutine, so the latch and flags outlive whichever
// ends first.
template <class T>
struct Fetcher<T>::Shared {
  async::Latch stop{1};
  std::atomic<bool> closed{false};
  std::atomic<bool> started{false};
};

template <class T>
Fetcher<T>::Fetcher(std::string name, std::chrono::seconds interval, VehiclePtr vehicle,
                    BundleReader bundle, Parser parser, OnUpdate on_update, FetcherDeps deps)
    : name_(std::move(name)),
      interval_(interval),
      vehicle_(std::move(vehicle)),
      bundle_(std::move(bundle)),
      parser_(std::move(parser)),
      on_update_(std::move(on_update)),
      deps_(std::move(deps)),
      shared_(std::make_shared<Shared>()) {}

template <class T>
Fetcher<T>::~Fetcher() {
  Close();
}

template <class T>
void Fetcher<T>::Close() {
  // The exchange lets one caller through, so the latch is counted down once even when Close runs
  // again from the destructor.
  if (!shared_->closed.exchange(true)) shared_->stop.CountDown();
}

template <class T>
std::chrono::system_clock::time_point Fetcher<T>::UpdatedAt() const {
  std::lock_guard lk(mu_);
  return updated_at_;
}

// Callers must hold load_lock_, because mu_ is released between the hash check and the update of
// the fields. Parsing comes before writing, so content that does not parse never replaces the file
// on disk. If the write fails, hash and rules stay as they were.
template <class T>
Task<Status> Fetcher<T>::Load(std::vector<uint8_t> bytes, utils::HashType hash, bool write) {
  {
    std::lock_guard lk(mu_);
    if (loaded_ && hash == hash_) {
      updated_at_ = deps_.wall();
      log::Debugln("[Provider] %s's content doesn't change", name_);
      co_return Ok();
    }
  }
  auto parsed = parser_(bytes);
  if (!parsed) co_return Fail(parsed.error());
  if (write) {
    if (auto st = vehicle_->Write(bytes); !st) co_return st;
  }
  {
    std::lock_guard lk(mu_);
    hash_ = hash;
    loaded_ = true;
    updated_at_ = deps_.wall();
    // Taken after the write, so that the fetcher's own write does not look like an outside change
    // to Refresh.
    stamp_ = StatFile(vehicle_->Path());
  }
  // Called without mu_, so the callback may read UpdatedAt, but still under load_lock_, so updates
  // are published in the order they were loaded.
  on_update_(std::move(*parsed));
  log::Infoln("[Provider] %s's content update", name_);
  co_return Ok();
}

// Tries three sources in turn: the file at the vehicle's path, the bundle, then the vehicle
// itself. Errors of the first two do not reach the caller. A broken local file with no bundle is
// still reported, because a file vehicle reads the same path again in the last step.
template <class T>
Task<Status> Fetcher<T>::Initial() {
  Status result;
  {
    auto guard = co_await load_lock_.Lock();
    if (!guard) co_return Fail(guard.error());
    bool done = false;
    const std::string path = vehicle_->Path();
    if (StatFile(path).exists) {
      auto b = ReadWholeFile(path);
      if (b) {
        auto h = utils::MakeHash(*b);
        if (auto st = co_await Load(std::move(*b), h, false); st) {
          done = true;
          // The file's own time says when its content was fetched.
          FileStamp s = StatFile(path);
          std::lock_guard lk(mu_);
          updated_at_ = std::chrono::system_clock::time_point(
              std::chrono::duration_cast<std::chrono::system_clock::duration>(
                  std::chrono::nanoseconds(s.mtime_ns)));
        }
      }
    }
    if (!done && bundle_) {
      auto b = bundle_();
      // (No co_await inside a conditional expression: GCC 12 mishandles its temporaries.)
      Status st = Ok();
      if (b) {
        st = co_await Load(b->bytes, utils::MakeHash(b->bytes), true);
      } else {
        st = Fail(b.error());
      }
      if (st) {
        done = true;
        std::lock_guard lk(mu_);
        // Replaces the load time set by Load. With an interval of 24 h, a bundle 30 h old counts
        // as stale at once, and Refresh fetches over HTTP without waiting.
        updated_at_ = b->mod_time;
        log::Infoln("[Provider] %s extract successful from bundle file", name_);
      } else {
        log::Warnln("[Provider] %s read bundle file error: %s", name_, st.error().Text());
      }
    }
    if (!done) {
      auto content = co_await vehicle_->Read(context::Background(), utils::HashType());
      if (!content) {
        result = Fail(content.error());
      } else {
        result = co_await Load(std::move(content->bytes), content->hash,
                               vehicle_->Type() != VehicleType::kFile);
      }
    }
  }
  // Reached even when the load failed, so a later refresh can still succeed. The exchange keeps a
  // second Initial from starting a second loop.
  if (!shared_->started.exchange(true) && deps_.executor) {
    runtime::Spawn(deps_.executor, Refresh(shared_), "rule provider refresh");
  }
  co_return result;
}

template <class T>
Task<Status> Fetcher<T>::Update() {
  auto guard = co_await load_lock_.Lock();
  if (!guard) co_return Fail(guard.error());
  utils::HashType old;
  {
    std::lock_guard lk(mu_);
    old = hash_;
  }
  auto content = co_await vehicle_->Read(context::Background(), old);
  if (!content) co_return Fail(content.error());
  // A file vehicle's bytes came from that very path, so they are not written back.
  co_return co_await Load(std::move(content->bytes), content->hash,
                          vehicle_->Type() != VehicleType::kFile);
}

template <class T>
Task<Result<bool>> Fetcher<T>::SideUpdate(std::vector<uint8_t> content) {
  auto guard = co_await load_lock_.Lock();
  if (!guard) co_return Fail(guard.error());
  auto h = utils::MakeHash(content);
  bool same;
  {
    std::lock_guard lk(mu_);
    // Must be worked out before Load, which overwrites hash_. The result is true when the pushed
    // content equals what was already loaded.
    same = loaded_ && h == hash_;
  }
  if (auto st = co_await Load(std::move(content), h, true); !st) co_return Fail(st.error());
  co_return same;
}

template <class T>
Task<void> Fetcher<T>::Refresh(std::shared_ptr<Shared> shared) {
  using namespace boost::asio::experimental::awaitable_operators;
  const bool file = vehicle_->Type() == VehicleType::kFile;
  // A file is polled whatever the interval is; for other vehicles, zero or less turns the
  // background refresh off.
  if (!file && interval_.count() <= 0) co_return;
  auto clock = deps_.clock;
  for (;;) {
    orvane::clock::Duration wait = deps_.file_check;
    if (!file) {
      auto age = deps_.wall() - UpdatedAt();
      // With an interval of 60 min and content 20 min old, the wait is 40 min. Content that was
      // never loaded has a time of zero, so its age exceeds any usual interval and the fetch
      // starts at once, without the log line below.
      wait = age >= interval_
                 ? orvane::clock::Duration::zero()
                 : std::chrono::duration_cast<orvane::clock::Duration>(interval_ - age);
      if (age >= interval_ && UpdatedAt().time_since_epoch().count() != 0) {
        log::Infoln("[Provider] %s not updated for a long time, force refresh", name_);
      }
    }
    // Whichever finishes first wins, and index 1 is the stop latch. The closed flag covers a Close
    // that arrives as the timer fires. On this way out just the coroutine's own clock and shared
    // are touched, not the fetcher's members.
    auto woke = co_await (clock->SleepUntil(clock->Now() + wait) || shared->stop.Wait());
    if (woke.index() == 1 || shared->closed) co_return;
    if (file) {
      FileStamp now = StatFile(vehicle_->Path());
      bool changed;
      {
        std::lock_guard lk(mu_);
        changed = now != stamp_;
      }
      if (!changed) continue;
    }
    if (auto st = co_await Update(); !st) {
      log::Warnln("[Provider] %s pull error: %s", name_, st.error().Text());
      std::lock_guard lk(mu_);
      stamp_ = StatFile(vehicle_->Path());    // one warning per change of a broken file
      if (!file) updated_at_ = deps_.wall();  // the next try after one more interval
    }
  }
}

// The member templates are defined in this source file, so a Fetcher of another type needs its own
// line here to link.
template class Fetcher<RuleStrategyPtr>;

}  // namespace orvane::rules::provider
