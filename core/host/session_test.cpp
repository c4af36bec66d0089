#include "core/host/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "common/testsupport/wait_testing.h"

namespace velora::core {
namespace {

using namespace std::chrono_literals;

struct Captured {
  std::vector<std::string> stderr_lines, engine_errors;
  Session::Sinks Sinks() {
    return {[this](std::string_view s) { stderr_lines.emplace_back(s); },
            [this](std::string_view s) { engine_errors.emplace_back(s); }};
  }
};

std::string Frame(std::string_view payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  std::string f{char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
  return f + std::string(payload);
}

void WriteRaw(platform::PipeConn& c, std::string_view bytes) {
  auto span = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  while (!span.empty()) {
    auto n = c.Write(span);
    ASSERT_TRUE(n);
    span = span.subspan(*n);
  }
}

// Serves `core` on its own thread and returns once the session holds the connection: the app
// side sends one frame, and its arrival proves that Serve has taken the connection.
std::thread ServeAttached(Session& s, const platform::PipeConnPtr& app, platform::PipeConnPtr core) {
  auto attached = std::make_shared<std::promise<void>>();
  auto first = std::make_shared<std::once_flag>();
  std::thread serve([&s, core, attached, first] {
    s.Serve(core, [&](std::string) { std::call_once(*first, [&] { attached->set_value(); }); });
  });
  WriteRaw(*app, Frame("{}"));
  attached->get_future().wait();
  return serve;
}

TEST(Frames, ReadTable) {
  struct Case {
    std::string bytes;
    std::string want_payload;  // when no error
    std::string want_error;
  };
  std::string limit_header{'\x00', '\x00', '\x00', '\x04'};      // 67108864
  std::string over_header{'\x01', '\x00', '\x00', '\x04'};       // 67108865
  const Case cases[] = {
      {Frame("{}"), "{}", ""},
      {Frame(""), "", ""},
      {"", "", "EOF"},
      {std::string("\x02\x00", 2), "", "unexpected EOF"},
      {std::string("\x05\x00\x00\x00" "ab", 6), "", "unexpected EOF"},
      {over_header, "", "IPC frame exceeds 67108864 bytes"},
  };
  for (const auto& c : cases) {
    auto [a, b] = platform::PipePair(orvane::clock::System());
    WriteRaw(*a, c.bytes);
    a->Close();
    auto got = ReadFrame(*b);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want_payload);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want_error);
    }
  }
  // Exactly the limit is accepted.
  auto [a, b] = platform::PipePair(orvane::clock::System());
  std::thread w([&, a = a] {
    WriteRaw(*a, limit_header);
    WriteRaw(*a, std::string(67108864, ' '));
  });
  auto got = ReadFrame(*b);
  w.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 67108864u);
}

TEST(Session, SendWithoutConnectionReportsOnceUntilAFrameGoesThrough) {
  Captured cap;
  Session s(orvane::clock::System(), cap.Sinks(), false);
  s.Send("a");
  s.Send("b");
  EXPECT_EQ(cap.stderr_lines, std::vector<std::string>{"[ERROR] send conn nil"});
  EXPECT_TRUE(cap.engine_errors.empty()) << "delivery errors never enter the engine log";
}

TEST(Session, OversizedFrameIsDroppedAndTheConnectionKept) {
  Captured cap;
  Session s(orvane::clock::System(), cap.Sinks(), false);
  auto [app, core] = platform::PipePair(orvane::clock::System());
  std::thread serve = ServeAttached(s, app, core);
  s.Send(std::string(67108865, 'x'));
  s.Send("{}");
  auto got = ReadFrame(*app);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "{}");
  ASSERT_EQ(cap.stderr_lines.size(), 1u);
  EXPECT_EQ(cap.stderr_lines[0],
            "[ERROR] server write error, dropped one frame: IPC frame exceeds 67108864 bytes");
  app->Close();
  serve.join();
  EXPECT_TRUE(cap.engine_errors.empty()) << "a clean end is not an error";
}

// The core's end of a pipe, counting its writes that ran into their deadline.
class TimeoutCounter final : public platform::PipeConn {
 public:
  explicit TimeoutCounter(platform::PipeConnPtr c) : c_(std::move(c)) {}
  orvane::Result<size_t> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  orvane::Result<size_t> Write(std::span<const uint8_t> b) override {
    auto r = c_->Write(b);
    if (!r && r.error().Timeout()) ++timeouts;
    return r;
  }
  orvane::Status SetWriteDeadline(std::chrono::steady_clock::time_point t) override {
    return c_->SetWriteDeadline(t);
  }
  void Close() override { c_->Close(); }
  std::atomic<int> timeouts{0};

 private:
  platform::PipeConnPtr c_;
};

TEST(Session, StalledReaderIsWaitedForOnceTheFrameHasStarted) {
  Captured cap;
  // Write steps of 100 ms stand in for the ten seconds of the real pipe.
  Session s(orvane::clock::System(), cap.Sinks(), false, 100ms);
  auto [app, core_end] = platform::PipePair(orvane::clock::System(), 4096);
  auto core = std::make_shared<TimeoutCounter>(core_end);
  std::thread serve = ServeAttached(s, app, core);
  std::string big(1 << 20, 'y');
  std::thread sender([&] { s.Send(big); });
  // Several write time-outs while nobody reads.
  EXPECT_TRUE(orvane::testsupport::WaitUntil([&] { return core->timeouts.load() >= 3; }));
  auto got = ReadFrame(*app);
  sender.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, big) << "the frame arrives whole, neither lost nor duplicated";
  EXPECT_TRUE(cap.stderr_lines.empty());
  app->Close();
  serve.join();
}

TEST(Session, ReadErrorsAreLoggedExceptACleanEnd) {
  Captured cap;
  Session s(orvane::clock::System(), cap.Sinks(), true);
  auto [app, core] = platform::PipePair(orvane::clock::System());
  WriteRaw(*app, std::string("\x02\x00", 2));
  app->Close();
  s.Serve(core, [](std::string) {});
  ASSERT_EQ(cap.engine_errors.size(), 1u);
  EXPECT_EQ(cap.engine_errors[0], "server read error: unexpected EOF");
  EXPECT_EQ(cap.stderr_lines, std::vector<std::string>{"[ERROR] server read error: unexpected EOF"})
      << "debug mode copies host errors to standard error";
}

}  // namespace
}  // namespace velora::core
