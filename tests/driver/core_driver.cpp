/*
 * Starts child processes with stderr captured through a pipe, and drives one long-lived child over
 * framed JSON messages. The constructor listens, spawns the child, accepts its connection and
 * normally starts a reader thread. That thread sorts incoming frames into answers by id and event
 * batches, both guarded by mu_, and signals cv_, on which the waiting methods block. Writes take
 * the separate send_mu_, so sending never holds up the reader. A second thread collects stderr
 * without a lock, so its text may be read only after that thread is joined. Once the child is
 * reaped, result_ holds its outcome.
 */
#include "tests/driver/core_driver.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "core/host/frame.h"

extern char** environ;

namespace velora::testing {

namespace {

std::string Hex16() {
  // The counter separates names made within one process and the pid separates concurrent
  // processes, so uniqueness does not rest on rand. The result has 8 + 8 + 16 = 32 hex digits; pid
  // 4242 on the first call gives 00001092, then 00000000, then the random part.
  static std::atomic<int> n{0};
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%08x%08x%016x", static_cast<unsigned>(::getpid()),
                static_cast<unsigned>(n++), static_cast<unsigned>(std::rand()));
  return buf;
}

struct Spawned {
  pid_t pid = -1;
  int stderr_fd = -1;
};

Spawned Spawn(const std::string& path, const std::vector<std::string>& args,
              const std::vector<std::string>& env_add) {
  int errpipe[2];
  // O_CLOEXEC keeps both pipe ends from leaking into spawned programs. The dup2 action below gives
  // the child a descriptor 2 without that flag, so only its stderr survives the exec.
  if (::pipe2(errpipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, errpipe[1], 2);
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_s, so it must be complete before this loop and outlive the spawn;
  // growing it later could move the strings.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  env_s.insert(env_s.end(), env_add.begin(), env_add.end());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  // After this call the parent has to close its own write end, or DrainFd would never see end of
  // file.
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(errpipe[1]);
  if (rc != 0) {
    ::close(errpipe[0]);
    throw std::runtime_error("cannot start " + path);
  }
  return {pid, errpipe[0]};
}

// Takes ownership of fd and returns at end of file, which comes only when every process holding
// the write end has closed it, or on a read error other than EINTR.
void DrainFd(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
}

// Polls every 5 ms until the child is reaped. Passing the limit is not just reported: the child is
// killed and reaped, and the result has signal SIGKILL with exit_code still -1.
ProcessResult WaitPid(pid_t pid, std::chrono::milliseconds limit) {
  ProcessResult r;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
      return r;
    }
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      r.signal = SIGKILL;
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::string ProgramPath(const std::string& name) {
  const char* dir = std::getenv("VELORA_BIN_DIR");
  return std::string(dir && *dir ? dir : "build/bin") + "/" + name;
}

ProcessResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, std::chrono::milliseconds limit) {
  Spawned s = Spawn(path, args, env);
  std::string err;
  // Draining must run alongside the wait: a child that fills the stderr pipe blocks in write and
  // would never exit. The join below makes err complete before it is copied.
  std::thread t([&] { DrainFd(s.stderr_fd, err); });
  ProcessResult r = WaitPid(s.pid, limit);
  t.join();
  r.stderr_text = err;
  return r;
}

CoreDriver::CoreDriver() : CoreDriver(Options{}) {}

CoreDriver::CoreDriver(Options options) : options_(std::move(options)) {
  pipe_path_ = "\\\\.\\pipe\\PondelCore_" + Hex16();
  // The listener has to exist before the child starts, because the child receives this path as its
  // only argument.
  auto ln = platform::ListenPipe(orvane::clock::System(), pipe_path_);
  if (!ln) throw std::runtime_error("listen: " + ln.error().Text());
  listener_ = std::move(*ln);
  Spawned s = Spawn(ProgramPath("VeloraCore"), {pipe_path_}, options_.env);
  pid_ = s.pid;
  stderr_fd_ = s.stderr_fd;
  // Started before Accept so that a child writing much to stderr during startup cannot stall
  // before it connects.
  stderr_thread_ = std::thread([this] { DrainFd(stderr_fd_, stderr_text_); });
  auto conn = listener_->Accept();
  if (!conn) throw std::runtime_error("accept: " + conn.error().Text());
  conn_ = *conn;
  if (options_.start_reader) StartReading();
}

CoreDriver::~CoreDriver() {
  // An empty result_ means the child has not been reaped, so pid_ still refers to it and may be
  // signalled.
  if (!result_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  // Closing comes before the join because the reader leaves ReadLoop only when ReadFrame fails.
  if (conn_) conn_->Close();
  if (reader_.joinable()) reader_.join();
  if (stderr_thread_.joinable()) stderr_thread_.join();
}

void CoreDriver::StartReading() {
  if (!reader_.joinable()) reader_ = std::thread([this] { ReadLoop(); });
}

void CoreDriver::ReadLoop() {
  for (;;) {
    auto frame = core::ReadFrame(*conn_);
    if (!frame) break;
    std::lock_guard lk(mu_);
    // Stored before parsing, so a frame that is not valid JSON still shows up in Frames().
    frames_.push_back(*frame);
    boost::system::error_code ec;
    json::value v = json::parse(*frame, ec);
    if (!ec && v.is_object()) {
      auto& o = v.get_object();
      if (auto* m = o.if_contains("method"); m && m->is_string() && m->get_string() == "message") {
        if (auto* a = o.if_contains("arguments"); a && a->is_array()) batches_.push_back(a->get_array());
      } else if (auto* id = o.if_contains("id"); id && id->is_string()) {
        answers_[std::string(id->get_string())] = o;
      } else {
        // Answers without a string id share the empty key, where a later one replaces an earlier
        // one; Answer("") fetches it.
        answers_[""] = o;
      }
    }
    cv_.notify_all();
  }
  cv_.notify_all();
}

void CoreDriver::SendRaw(std::string_view bytes) {
  // Held until the last byte is written, since Write may take only part of the span and another
  // thread's frame must not land in between.
  std::lock_guard lk(send_mu_);
  auto span = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  while (!span.empty()) {
    auto n = conn_->Write(span);
    if (!n) throw std::runtime_error("write: " + n.error().Text());
    span = span.subspan(*n);
  }
}

void CoreDriver::SendFrame(std::string_view payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  // The length prefix is four bytes, lowest first: a 300-byte payload (0x12C) is preceded by 2C 01
  // 00 00.
  std::string f{char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
  f.append(payload);
  SendRaw(f);
}

std::string CoreDriver::Call(const std::string& method, const std::optional<json::value>& arguments,
                             std::string id) {
  // Generated ids run c1, c2 and so on. A caller choosing its own ids should avoid that form, as
  // answers_ keeps one entry per id.
  if (id.empty()) {
    std::lock_guard lk(mu_);
    id = "c" + std::to_string(++next_id_);
  }
  json::object call;
  call["id"] = id;
  call["method"] = method;
  if (arguments) call["arguments"] = *arguments;
  SendFrame(json::serialize(call));
  return id;
}

std::optional<json::object> CoreDriver::Answer(const std::string& id, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, limit, [&] { return answers_.count(id) > 0; })) return std::nullopt;
  // The entry stays in the map, so asking again for the same id returns at once, and reusing an id
  // can yield the earlier answer.
  return answers_[id];
}

json::object CoreDriver::Invoke(const std::string& method, const std::optional<json::value>& arguments) {
  auto id = Call(method, arguments);
  auto a = Answer(id);
  if (!a) {
    // A core that stops answering is worth seeing: how it ended, or its threads' stacks.
    int status = 0;
    // WNOHANG tells a child that has ended from one that hangs. Success here reaps it, so result_
    // must be set below to keep Wait and the destructor from using the pid again.
    if (pid_ > 0 && !result_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      ProcessResult r;
      if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
      if (stderr_thread_.joinable()) stderr_thread_.join();
      r.stderr_text = stderr_text_;
      result_ = r;
      // Prints at most the last 8192 bytes of stderr; for 10000 bytes the text starts at offset
      // 1808.
      std::fprintf(stderr, "VeloraCore ended (exit %d, signal %d) before answering %s:\n%s\n",
                   r.exit_code, r.signal, method.c_str(),
                   r.stderr_text.substr(r.stderr_text.size() > 8192 ? r.stderr_text.size() - 8192 : 0)
                       .c_str());
    } else if (pid_ > 0 && ::access("/usr/bin/gdb", X_OK) == 0) {
      std::fprintf(stderr, "VeloraCore gave no answer to %s; its threads:\n", method.c_str());
      const std::string cmd = "gdb -batch -ex 'thread apply all bt 30' -p " + std::to_string(pid_) +
                              " 2>/dev/null | grep -E '^(Thread|#)' >&2";
      (void)std::system(cmd.c_str());
    }
    throw std::runtime_error("no answer to " + method);
  }
  return *a;
}

std::string CoreDriver::StartHome(const std::string& home_dir, bool start_log) {
  struct Step {
    const char* method;
    std::optional<json::value> arguments;
    json::value success;
  };
  // The steps run in this order and stop at the first failure. Success differs by call:
  // setupConfig reports it with an empty string, the others with true.
  std::vector<Step> steps;
  if (start_log) steps.push_back({"startLog", std::nullopt, json::value(true)});
  steps.push_back({"initBrannoc", json::object{{"home-dir", home_dir}}, json::value(true)});
  steps.push_back({"setupConfig", json::object{}, json::value("")});
  steps.push_back({"startListener", std::nullopt, json::value(true)});
  for (const Step& step : steps) {
    json::object answer = Invoke(step.method, step.arguments);
    const json::value* result = answer.if_contains("result");
    if (!result || *result != step.success) {
      return std::string(step.method) + ": " + json::serialize(answer);
    }
  }
  return "";
}

std::vector<json::array> CoreDriver::Batches() {
  std::lock_guard lk(mu_);
  return batches_;
}

bool CoreDriver::WaitEvents(const std::string& type, size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // Counts over all batches since the start, not since this call, so n is a running total: to wait
  // for two more after three, pass 5.
  return cv_.wait_for(lk, limit, [&] {
    size_t count = 0;
    for (const auto& b : batches_)
      for (const auto& e : b)
        if (e.is_object() && e.get_object().at("type") == json::value(type)) ++count;
    return count >= n;
  });
}

std::vector<std::string> CoreDriver::Frames() {
  std::lock_guard lk(mu_);
  return frames_;
}

void CoreDriver::ClosePipe() { conn_->Close(); }

void CoreDriver::Signal(int sig) { ::kill(pid_, sig); }

ProcessResult CoreDriver::Wait(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so later calls return the stored result and ignore their
  // limit.
  if (result_) return *result_;
  ProcessResult r = WaitPid(pid_, limit);
  if (stderr_thread_.joinable()) stderr_thread_.join();
  r.stderr_text = stderr_text_;
  result_ = r;
  return r;
}

}  // namespace velora::testing
