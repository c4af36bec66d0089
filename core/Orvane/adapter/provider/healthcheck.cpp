/*
 * Tests a provider's proxies against its own URL and any URLs registered later, periodically or on
 * request. Process is the timer loop: it starts one Check at once, then one per interval unless
 * laziness skips it. Check passes through single_ to Run, which snapshots the settings, plans one
 * job per proxy and URL, and runs them with bounded concurrency. mu_ guards the proxy list, the
 * interval and the extra URLs, and isn't held across a suspension. Cancelling ctx_ ends the loop,
 * and each test's context derives from it.
 */
#include "adapter/provider/healthcheck.h"

#include <boost/asio/this_coro.hpp>

#include "adapter/provider/regexp.h"
#include "common/async/async.h"
#include "common/runtime/runtime.h"
#include "common/strings/strings.h"
#include "common/utils/uuid.h"
#include "log/log.h"

namespace orvane::adapter::provider {

namespace asio = boost::asio;

constant::StatusRanges ToStatusRanges(const StatusRanges16& r) {
  constant::StatusRanges out;
  for (const auto& x : r.ranges()) out.emplace_back(x.Start(), x.End());
  return out;
}

namespace {
// A sleep as a result, so that a context can cut it short.
Task<Result<bool>> SleepUntil(clock::ClockPtr c, clock::TimePoint t) {
  auto st = co_await c->SleepUntil(t);
  if (!st) co_return Fail(st.error());
  co_return true;
}

}  // namespace

// A timeout of 0 becomes 5000 ms. The clock in ctx_ is the same one that Process sleeps on and
// Touch reads.
HealthCheck::HealthCheck(std::string url, uint32_t timeout_ms, uint64_t interval_s, bool lazy,
                         StatusRanges16 expected, clock::ClockPtr clock)
    : url_(std::move(url)),
      timeout_ms_(timeout_ms == 0 ? 5000 : timeout_ms),
      lazy_(lazy),
      expected_(std::move(expected)),
      clock_(clock::Require(std::move(clock), "health check")),
      interval_s_(interval_s),
      proxies_(std::make_shared<std::vector<constant::ProxyPtr>>()),
      single_(std::chrono::seconds(1), clock_) {
  auto [c, cancel] = context::WithCancel(context::WithClock(context::Background(), clock_));
  ctx_ = c;
  cancel_ = cancel;
}

HealthCheck::~HealthCheck() { cancel_(); }

std::shared_ptr<HealthCheck> HealthCheck::New(std::vector<constant::ProxyPtr> proxies,
                                              std::string url, uint32_t timeout_ms,
                                              uint64_t interval_s, bool lazy,
                                              StatusRanges16 expected, clock::ClockPtr clock) {
  // Without a URL of its own the check starts with interval 0, so Process returns immediately
  // unless RegisterHealthCheckTask has supplied an interval first.
  if (url.empty()) {
    interval_s = 0;
    expected = {};
  }
  std::shared_ptr<HealthCheck> hc(new HealthCheck(std::move(url), timeout_ms, interval_s, lazy,
                                                  std::move(expected), std::move(clock)));
  hc->SetProxies(std::move(proxies));
  return hc;
}

// Replaces the whole list instead of changing it, so a Run that already took the old pointer
// finishes on the old proxies.
void HealthCheck::SetProxies(std::vector<constant::ProxyPtr> proxies) {
  auto p = std::make_shared<const std::vector<constant::ProxyPtr>>(std::move(proxies));
  std::lock_guard lk(mu_);
  proxies_ = std::move(p);
}

uint64_t HealthCheck::IntervalSeconds() const {
  std::lock_guard lk(mu_);
  return interval_s_;
}

void HealthCheck::Touch() {
  last_touch_ns_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch())
          .count());
}

// Process holds a shared pointer to this object while it loops, so dropping the outside references
// doesn't reach the destructor; this call is what ends the loop.
void HealthCheck::Close() { cancel_(); }

void HealthCheck::RegisterHealthCheckTask(std::string url, StatusRanges16 expected,
                                          std::string filter, uint64_t interval_s) {
  url = std::string(strings::Trim(url, " \t\r\n"));
  // The provider's own URL is refused here because Run already tests it on every proxy.
  if (url.empty() || url == url_) {
    log::Debugln("ignore invalid health check url: %s", url);
    return;
  }
  std::lock_guard lk(mu_);
  // Only an interval of 0 is replaced, so the first nonzero one stays. Process reads the interval
  // once at its start, so this has to happen before then to take effect.
  if (interval_s_ == 0) interval_s_ = interval_s;
  auto add_filters = [&](Extra& e) {
    std::string f = std::string(strings::Trim(filter, " \t\r\n"));
    if (f.empty()) return;
    // "HK`JP" is stored as the two pieces HK and JP; the set drops repeats.
    for (auto& piece : SplitAll(f, '`')) {
      std::string t = std::string(strings::Trim(piece, " \t\r\n"));
      if (!t.empty()) e.filters.insert(std::move(t));
    }
  };
  // For a known URL the filters are merged, but the expected status ranges of the first
  // registration stay.
  if (auto it = extra_.find(url); it != extra_.end()) {
    add_filters(it->second);
    log::Debugln("health check url: %s exists", url);
    return;
  }
  Extra e{std::move(expected), {}};
  add_filters(e);
  extra_.emplace(std::move(url), std::move(e));
}

Task<void> HealthCheck::Process() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  uint64_t interval = IntervalSeconds();
  if (interval == 0) co_return;
  // Spawned rather than awaited, so the first check doesn't delay the schedule; it runs even when
  // lazy_ is set.
  runtime::Spawn(
      ex, [self]() -> Task<void> { co_await self->Check(); }, "health check");
  const auto period = std::chrono::seconds(interval);
  auto next = clock_->Now() + period;
  for (;;) {
    auto slept = SleepUntil(clock_, next);
    auto r = co_await context::Run(ctx_, std::move(slept));
    if (!r || ctx_.IsDone()) co_return;
    // Counts from the planned time, not from the end of the check: with a 300 s interval a check
    // that takes 20 s still leaves the next one due at 600 s, not 620 s.
    next += period;
    int64_t touched = last_touch_ns_.load();
    auto now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch())
            .count();
    // INT64_MIN stands for "never touched" and is tested first, since subtracting it could
    // overflow. With a 300 s interval, a touch 200 s ago counts as recent and one 300 s ago as
    // stale.
    bool stale =
        touched == INT64_MIN || now_ns - touched >= std::chrono::nanoseconds(period).count();
    if (lazy_ && stale) {
      log::Debugln("Skip once health check because we are lazy");
    } else {
      co_await Check();
    }
  }
}

Task<void> HealthCheck::Check() {
  {
    std::lock_guard lk(mu_);
    if (proxies_->empty()) co_return;
  }
  auto self = shared_from_this();
  // The lambda holds a shared pointer so that the object outlives the run.
  singledo::Single<bool>::AsyncFn fn = [self]() { return self->Run(); };
  auto run = single_.AsyncDo(std::move(fn));
  co_await std::move(run);
}

Task<Result<bool>> HealthCheck::Run() {
  std::shared_ptr<const std::vector<constant::ProxyPtr>> proxies;
  std::map<std::string, Extra> extra;
  {
    std::lock_guard lk(mu_);
    // Copied under the lock so that the tests can suspend without holding it; changes made
    // meanwhile count from the next run.
    proxies = proxies_;
    extra = extra_;
  }
  const std::string id = utils::NewUUIDV4().String();
  log::Debugln("Start New Health Checking {%s}", id);

  struct Job {
    constant::ProxyPtr proxy;
    std::string url;
    constant::StatusRanges expected;
  };
  std::vector<Job> jobs;
  auto plan = [&](const std::string& raw_url, const StatusRanges16& expected,
                  const std::set<std::string>& filters) {
    std::string url = std::string(strings::Trim(raw_url, " \t\r\n"));
    if (url.empty()) {
      log::Debugln("Health Check has been skipped due to testUrl is empty, {%s}", id);
      return;
    }
    RegexpPtr filter;
    if (!filters.empty()) {
      // The pieces become one alternation: HK and JP give "HK|JP", and a proxy matching either is
      // tested.
      std::string joined;
      for (const auto& f : filters) {
        if (!joined.empty()) joined += "|";
        joined += f;
      }
      auto r = Regexp::Compile(joined);
      if (!r) {
        // Every piece compiled when its group was made; a joined form that does not is
        // skipped rather than widened to every proxy.
        log::Warnln("[Provider] health check filter of %s: %s", url, r.error().Text());
        return;
      }
      filter = *r;
    }
    auto ranges = ToStatusRanges(expected);
    for (const auto& p : *proxies) {
      if (filter && !filter->Match(p->Name())) continue;
      jobs.push_back(Job{p, url, ranges});
    }
  };
  // An empty filter set means every proxy.
  plan(url_, expected_, {});
  for (const auto& [url, opt] : extra) plan(url, opt.expected, opt.filters);

  if (!jobs.empty()) {
    auto ex = co_await asio::this_coro::executor;
    auto tokens = std::make_shared<async::Channel<bool>>(kHealthCheckConcurrency);
    auto done = std::make_shared<async::Latch>(jobs.size());
    for (auto& job : jobs) {
      // The slot is taken before the spawn, so this loop itself pauses when all are in use. Tokens
      // are interchangeable: a finished test frees a slot by receiving any one of them.
      co_await tokens->Send(true);  // waits while ten tests are running
      size_t now = ++in_flight_;
      size_t peak = peak_.load();
      // Raises the peak without a lock. A failed exchange reloads peak: with now 4 and peak 3, if
      // another writer stores 5 first, the loop sees 5 and stops.
      while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
      }
      auto ctx = ctx_;
      auto timeout = std::chrono::milliseconds(timeout_ms_);
      runtime::Spawn(
          ex,
          [self = shared_from_this(), job, tokens, done, ctx, timeout, id]() -> Task<void> {
            auto [c, cancel] = context::WithTimeout(ctx, timeout);
            const std::string name = job.proxy->Name();
            log::Debugln("Health Checking, proxy: %s, url: %s, id: {%s}", name, job.url, id);
            auto test = job.proxy->URLTest(c, job.url, job.expected);
            // The result is dropped; the log line below asks the proxy itself for its state and
            // delay.
            auto r = co_await std::move(test);
            (void)r;
            log::Debugln("Health Checked, proxy: %s, url: %s, alive: %t, delay: %d ms uid: {%s}",
                         name, job.url, job.proxy->AliveForTestUrl(job.url),
                         int(job.proxy->LastDelayForTestUrl(job.url)), id);
            cancel();
            --self->in_flight_;
            tokens->TryReceive();
            done->CountDown();
          },
          "health check test");
    }
    // Returns only after each job has counted down, so a new job path must also release its token
    // and count down once.
    co_await done->Wait();
  }
  log::Debugln("Finish A Health Checking {%s}", id);
  co_return true;
}

}  // namespace orvane::adapter::provider
