#include "component/resource/fetcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/runtime/runtime.h"

namespace orvane::component::resource {
namespace {

using namespace std::chrono_literals;

// A server the test scripts: each answer is a status and a body; requests are recorded.
struct Server {
  struct Answer {
    int status = 200;
    std::string body;
    std::string etag;
  };
  std::mutex mu;
  std::vector<Answer> answers;
  std::vector<bool> conditional;
  size_t next = 0;
  HttpGet Get() {
    return [this](const context::Context&, const std::string&, const http::Header& h, uint64_t,
                  const std::string&) -> Task<Result<http::Response>> {
      http::Response r;
      {
        std::lock_guard lk(mu);
        conditional.push_back(h.count("If-None-Match") != 0);
        const Answer& a = answers[std::min(next++, answers.size() - 1)];
        r.status_code = a.status;
        r.body = a.body;
        if (!a.etag.empty()) r.header["Etag"] = {a.etag};
      }
      co_return r;
    };
  }
  size_t Requests() {
    std::lock_guard lk(mu);
    return conditional.size();
  }
};

// A fetcher of texts on a manual clock, an event loop and a wall time the test moves.
struct Rig {
  std::filesystem::path dir;
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
  std::shared_ptr<WallTime> wall;
  runtime::EventLoop loop;
  Server server;
  std::vector<std::string> updates;
  std::mutex mu;
  std::unique_ptr<Fetcher<std::string>> fetcher;

  Rig() {
    dir = std::filesystem::path(::testing::TempDir()) /
          ("fetcher-" + std::to_string(::getpid()) + "-" +
           std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(dir);
    wall = std::make_shared<WallTime>(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  }
  ~Rig() {
    fetcher.reset();
    loop.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string Path() const { return (dir / "cache.txt").string(); }
  void Make(std::chrono::seconds interval) {
    FetcherDeps deps;
    deps.clock = clock;
    deps.wall = [w = wall] { return *w; };
    deps.executor = loop.GetExecutor();
    fetcher = std::make_unique<Fetcher<std::string>>(
        "f", interval, NewHTTPVehicle("http://sub.invalid/x", Path(), "", {}, 20s, 0, server.Get()),
        nullptr,
        [](std::span<const uint8_t> b) -> Result<std::string> {
          std::string s(b.begin(), b.end());
          if (s.rfind("ok", 0) != 0) return Fail("bad content");
          return s;
        },
        [this](std::string s) {
          std::lock_guard lk(mu);
          updates.push_back(std::move(s));
        },
        deps);
  }
  // Runs f on the loop and waits for it.
  template <class F>
  auto Run(F f) {
    using R = typename decltype(f())::value_type;
    std::optional<R> out;
    // Shared: the waker may still be inside CountDown when the wait returns.
    auto done = std::make_shared<async::Latch>(1);
    runtime::Spawn(loop.GetExecutor(), [&, done]() -> Task<void> {
      auto t = f();
      out.emplace(co_await std::move(t));
      done->CountDown();
    });
    done->BlockingWait();
    return std::move(*out);
  }
  void Settle() {
    for (int i = 0; i < 32; ++i) {
      auto l = std::make_shared<async::Latch>(1);
      boost::asio::post(loop.GetExecutor(), [l] { l->CountDown(); });
      l->BlockingWait();
    }
  }
  void Advance(std::chrono::seconds s) {
    *wall += s;
    clock->Advance(s);
    Settle();
  }
  void WriteCache(const std::string& body, std::chrono::seconds age) {
    std::ofstream(Path()) << body;
    auto t = *wall - age;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
    ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
    ::utimensat(AT_FDCWD, Path().c_str(), ts, 0);
  }
};

TEST(FetcherTest, YoungCacheWaitsTheRestOfTheInterval) {
  Rig rig;
  rig.server.answers = {{200, "ok-new"}};
  rig.WriteCache("ok-cached", 600s);
  rig.Make(3600s);
  auto st = rig.Run([&] { return rig.fetcher->Initial(); });
  EXPECT_TRUE(st);
  EXPECT_EQ(rig.updates, std::vector<std::string>{"ok-cached"});
  EXPECT_EQ(rig.server.Requests(), 0u);
  rig.Advance(2999s);
  EXPECT_EQ(rig.server.Requests(), 0u);
  rig.Advance(1s);  // interval minus the file's age
  EXPECT_EQ(rig.server.Requests(), 1u);
  EXPECT_EQ(rig.updates.back(), "ok-new");
}

TEST(FetcherTest, OldCacheForcesARefreshThenAnother) {
  Rig rig;
  rig.server.answers = {{200, "ok-1"}, {200, "ok-2"}};
  rig.WriteCache("ok-cached", 7200s);
  rig.Make(3600s);
  EXPECT_TRUE(rig.Run([&] { return rig.fetcher->Initial(); }));
  rig.Settle();
  // The forced refresh, and the first timer computed from the old age fires at once after it.
  EXPECT_EQ(rig.server.Requests(), 2u);
  EXPECT_EQ(rig.updates, (std::vector<std::string>{"ok-cached", "ok-1", "ok-2"}));
}

TEST(FetcherTest, BackOffAfterFailures) {
  Rig rig;
  rig.server.answers = {{500, ""}, {500, ""}, {200, "bad"}, {200, "ok"}, {200, "ok"}};
  rig.Make(3600s);
  auto st = rig.Run([&] { return rig.fetcher->Initial(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "500 Internal Server Error");
  rig.Settle();
  // Never loaded: the first pull comes at once (the age of the zero time exceeds the interval).
  EXPECT_EQ(rig.server.Requests(), 2u);
  EXPECT_EQ(rig.fetcher->Attempts(), 2u);
  // Two failures: 10 s doubled twice; the parse failure makes three: 80 s.
  struct Step {
    std::chrono::seconds wait;
    size_t requests;
  };
  const std::vector<Step> steps = {{39s, 2}, {1s, 3}, {79s, 3}, {1s, 4}, {3599s, 4}, {1s, 5}};
  for (const auto& s : steps) {
    rig.Advance(s.wait);
    EXPECT_EQ(rig.server.Requests(), s.requests) << "after " << s.wait.count() << " s more";
  }
  EXPECT_EQ(rig.fetcher->Attempts(), 0u);  // the accepted load reset it
  EXPECT_EQ(rig.updates, std::vector<std::string>{"ok"});
}

TEST(FetcherTest, EntityTagsAndStatuses) {
  Rig rig;
  rig.server.answers = {{200, "ok-1", "\"t1\""}, {304, ""}, {200, "ok-2", ""}, {304, ""}};
  rig.Make(0s);
  EXPECT_TRUE(rig.Run([&] { return rig.fetcher->Initial(); }));
  auto first = rig.fetcher->UpdatedAt();
  *rig.wall += 10s;
  EXPECT_TRUE(rig.Run([&] { return rig.fetcher->Update(); }));  // 304: unchanged
  EXPECT_EQ(rig.fetcher->UpdatedAt(), first + 10s);
  EXPECT_EQ(rig.updates.size(), 1u);
  EXPECT_TRUE(rig.Run([&] { return rig.fetcher->Update(); }));  // changed, no tag
  // No tag stored: the next request is not conditional, and its 304 is an error.
  auto st = rig.Run([&] { return rig.fetcher->Update(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "304 Not Modified");
  EXPECT_EQ(rig.server.conditional, (std::vector<bool>{false, true, true, false}));
  EXPECT_EQ(rig.updates, (std::vector<std::string>{"ok-1", "ok-2"}));
  // Interval 0: no pull loop ran meanwhile.
  rig.Advance(100000s);
  EXPECT_EQ(rig.server.Requests(), 4u);
  struct stat s;
  ASSERT_EQ(::stat(rig.Path().c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
}

TEST(SafeWriteTest, OwnerOnlyAndParents) {
  auto dir =
      std::filesystem::path(::testing::TempDir()) / ("safewrite-" + std::to_string(::getpid()));
  std::string path = (dir / "a" / "b" / "file").string();
  std::string body = "secret";
  ASSERT_TRUE(SafeWrite(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size())));
  struct stat s;
  ASSERT_EQ(::stat(path.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  auto read = ReadWholeFile(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(read->begin(), read->end()), "secret");
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir / "a" / "b")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);  // no temporary file left
  // An unwritable folder fails and leaves the old file alone.
  std::filesystem::permissions(
      dir / "a" / "b", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  if (::geteuid() != 0) {
    EXPECT_FALSE(SafeWrite(path, std::span<const uint8_t>()));
    EXPECT_EQ(ReadWholeFile(path)->size(), 6u);
  }
  std::filesystem::permissions(dir / "a" / "b", std::filesystem::perms::owner_all);
  std::filesystem::remove_all(dir);
}

// A failed write names its step, the path and the cause (a folder that is a file, or one the
// process may not write), carries the system's code, and is no request error; only a request
// that got no answer is one, with its own text.
TEST(SafeWriteTest, FailuresSayWhatFailedAndWhy) {
  auto dir =
      std::filesystem::path(::testing::TempDir()) / ("safewrite-err-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "ro");
  std::ofstream(dir / "plain") << "x";
  const std::string body = "content";
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  struct Case {
    std::string path, cause;
    std::errc code;
  };
  std::vector<Case> cases = {
      {(dir / "plain" / "list").string(), "not a directory", std::errc::not_a_directory}};
  std::filesystem::permissions(
      dir / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  if (::geteuid() != 0) {
    cases.push_back(
        {(dir / "ro" / "list").string(), "permission denied", std::errc::permission_denied});
  }
  for (const auto& c : cases) {
    auto st = SafeWrite(c.path, bytes);
    ASSERT_FALSE(st) << c.path;
    const std::string& text = st.error().Text();
    EXPECT_EQ(text.rfind("open " + c.path + ".tmp-", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with(": " + c.cause)) << text;
    EXPECT_EQ(st.error().Code(), std::make_error_code(c.code)) << text;
    EXPECT_FALSE(Is(st.error(), ErrRequest()));
  }
  std::filesystem::permissions(dir / "ro", std::filesystem::perms::owner_all);
  std::filesystem::remove_all(dir);

  auto refused = Error::FromCode(std::make_error_code(std::errc::connection_refused),
                                 "dial tcp 127.0.0.1:1: connect: connection refused");
  int status = 0;
  auto vehicle =
      NewHTTPVehicle("http://sub.invalid/x", (dir / "v").string(), "", {}, 20s, 0,
                     [&](const context::Context&, const std::string&, const http::Header&, uint64_t,
                         const std::string&) -> Task<Result<http::Response>> {
                       if (status == 0) co_return Fail(refused);
                       http::Response r;
                       r.status_code = status;
                       co_return r;
                     });
  runtime::EventLoop loop;
  auto read = [&] {
    std::optional<Result<Vehicle::Content>> out;
    auto done = std::make_shared<async::Latch>(1);
    runtime::Spawn(loop.GetExecutor(), [&, done]() -> Task<void> {
      auto r = vehicle->Read(context::Background(), {});
      out.emplace(co_await std::move(r));
      done->CountDown();
    });
    done->BlockingWait();
    return std::move(*out);
  };
  auto no_answer = read();
  ASSERT_FALSE(no_answer);
  EXPECT_TRUE(Is(no_answer.error(), ErrRequest()));
  EXPECT_TRUE(Is(no_answer.error(), refused));
  EXPECT_EQ(no_answer.error().Text(), refused.Text());
  status = 404;
  auto answered = read();
  ASSERT_FALSE(answered);
  EXPECT_FALSE(Is(answered.error(), ErrRequest()));
  EXPECT_EQ(answered.error().Text(), "404 Not Found");
  loop.Stop();
}

}  // namespace
}  // namespace orvane::component::resource
