#include "core/host/session.h"

namespace velora::core {

namespace {

bool IsWriteTimeout(const Error& err) { return err && err.Timeout(); }

// Writes one frame; after the first byte is out, a time-out moves the deadline on and the write
// resumes where it stopped.
class ResumingWriter final : public ByteWriter {
 public:
  ResumingWriter(PipeConn& conn, const orvane::clock::Clock& clock, std::chrono::milliseconds step)
      : conn_(conn), clock_(clock), step_(step) {}

  Result<size_t> Write(std::span<const uint8_t> p) override {
    size_t total = 0;
    for (;;) {
      auto n = conn_.Write(p.subspan(total));
      if (n) {
        total += *n;
        written_ += static_cast<int64_t>(*n);
        return total;
      }
      if (total >= p.size() || !Resume(n.error())) {
        return orvane::Fail(n.error());
      }
    }
  }

  int64_t written() const { return written_; }

 private:
  bool Resume(const Error& err) {
    if (written_ == 0 || !IsWriteTimeout(err)) return false;
    return static_cast<bool>(conn_.SetWriteDeadline(clock_.Now() + step_));
  }

  PipeConn& conn_;
  const orvane::clock::Clock& clock_;
  std::chrono::milliseconds step_;
  int64_t written_ = 0;
};

}  // namespace

Session::Session(orvane::clock::ClockPtr clock, Sinks sinks, bool debug,
                 std::chrono::milliseconds write_step)
    : clock_(orvane::clock::Require(std::move(clock), "core session")),
      sinks_(std::move(sinks)),
      debug_(debug),
      write_step_(write_step) {}

void Session::LogErrorText(const std::string& text) {
  if (sinks_.engine_error) sinks_.engine_error(text);
  if (debug_) sinks_.stderr_line("[ERROR] " + text);
}

void Session::Serve(PipeConnPtr conn, const FrameHandler& on_frame) {
  {
    std::lock_guard lk(conn_mu_);
    conn_ = conn;
    delivery_error_.store(false);
  }
  Error err;
  for (;;) {
    auto payload = ReadFrame(*conn);
    if (!payload) {
      err = payload.error();
      break;
    }
    on_frame(std::move(*payload));
  }
  if (!orvane::Is(err, platform::ErrPipeEOF())) LogError("server read error: %v", err);
  PipeConnPtr current;
  {
    std::lock_guard lk(conn_mu_);
    current = std::move(conn_);
    conn_.reset();
  }
  if (current) current->Close();
  conn->Close();
}

void Session::CloseCurrent() {
  PipeConnPtr c;
  {
    std::lock_guard lk(conn_mu_);
    c = conn_;
  }
  if (c) c->Close();
}

void Session::Send(std::string_view payload) {
  std::lock_guard send_lock(send_mu_);
  PipeConnPtr conn;
  {
    std::lock_guard lk(conn_mu_);
    conn = conn_;
  }
  if (!conn) {
    LogDeliveryError("send conn nil");
    return;
  }
  if (auto s = conn->SetWriteDeadline(clock_->Now() + write_step_); !s)
    LogDeliveryError("server write deadline error: %v", s.error());
  ResumingWriter w(*conn, *clock_, write_step_);
  WriteOutcome out = WriteFrame(w, payload);
  if (!out.err) {
    delivery_error_.store(false);
    return;
  }
  // Bytes that went out count even when the failing call reported them with its error.
  int64_t written = std::max(out.written, w.written());
  if (written == 0) {
    LogDeliveryError("server write error, dropped one frame: %v", out.err);
    return;
  }
  LogDeliveryError("server write error after %d bytes: %v", written, out.err);
  {
    std::lock_guard lk(conn_mu_);
    if (conn_ == conn) conn_.reset();
  }
  conn->Close();
}

}  // namespace velora::core
