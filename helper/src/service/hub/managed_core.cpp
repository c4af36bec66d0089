#include "helper/src/service/hub/managed_core.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/pipe/pipe.h"

extern char** environ;

namespace velora::helper {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr size_t kBlock = 4096;

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// What the child reports through its exec-error pipe before it exits.
struct ChildFailure {
  int stage;  // kStageConfine or kStageExec
  int err;
};
constexpr int kStageConfine = 1;
constexpr int kStageExec = 2;

[[noreturn]] void ChildFail(int pipe_fd, int stage) {
  ChildFailure f{stage, errno};
  (void)!::write(pipe_fd, &f, sizeof(f));
  ::_exit(127);
}

// Who a core runs as: a user with their groups, and the one capability it keeps. Everything is
// looked up before the launch, so that the child only makes system calls.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  __user_cap_header_struct cap_header{};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
};

Result<Identity> LookUpIdentity(uint32_t uid) {
  Identity id;
  id.uid = uid;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return orvane::Fail(make_os_error(rc));
  if (!found) return orvane::Fail(fmt::format("user {} has no account", uid));
  id.gid = pw.pw_gid;
  int n = 32;
  id.groups.resize(static_cast<size_t>(n));
  while (::getgrouplist(pw.pw_name, pw.pw_gid, id.groups.data(), &n) < 0) {
    id.groups.resize(static_cast<size_t>(n));
  }
  id.groups.resize(static_cast<size_t>(n));
  id.cap_header.version = _LINUX_CAPABILITY_VERSION_3;
  const uint32_t bit = 1u << CAP_NET_ADMIN;  // below 32: the first word
  id.caps[0].effective = id.caps[0].permitted = id.caps[0].inheritable = bit;
  return id;
}

// In the child: becomes the user, keeping CAP_NET_ADMIN alone, as an ambient capability that the
// core keeps across the exec; no program it runs can gain more. Raw system calls, since they
// change only the calling thread, which is all the child has.
bool BecomeUser(Identity& id) {
  if (::syscall(SYS_setgroups, id.groups.size(), id.groups.data()) != 0) return false;
  if (::syscall(SYS_setresgid, id.gid, id.gid, id.gid) != 0) return false;
  if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return false;
  if (::syscall(SYS_setresuid, id.uid, id.uid, id.uid) != 0) return false;
  if (::syscall(SYS_capset, &id.cap_header, id.caps) != 0) return false;
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0) != 0) return false;
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

}  // namespace

Error make_os_error(int err) {
  std::error_code ec(err, std::generic_category());
  return Error::FromCode(ec, fmt::format("{} (os error {})", std::strerror(err), err));
}

std::optional<int32_t> os_error_number(const Error& err) {
  auto code = err.Code();
  if (code && code.category() == std::generic_category()) return code.value();
  return std::nullopt;
}

Result<fs::path> current_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return orvane::Fail(make_os_error(ec.value()));
  return p;
}

Result<std::string> hash_and_copy(int fd, int copy_to) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return orvane::Fail("SHA256 unavailable");
  }
  char buf[kBlock];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return orvane::Fail(make_os_error(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
    for (ssize_t off = 0; copy_to >= 0 && off < n;) {
      ssize_t w = ::write(copy_to, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return orvane::Fail(make_os_error(errno));
      }
      off += w;
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

CoreSlot::CoreSlot(CoreOptions options, std::shared_ptr<LogRing> ring)
    : options_(std::move(options)), ring_(std::move(ring)) {
  options_.clock = orvane::clock::Require(std::move(options_.clock), "managed core");
}

CoreSlot::~CoreSlot() {
  std::lock_guard lock(mu_);
  if (!core_) return;
  // The slot goes away with its owner: nothing of the core may outlive it.
  ::kill(-core_->pid, SIGKILL);
  PidfdSendSignal(core_->pidfd, SIGKILL);
  siginfo_t info{};
  ::waitid(static_cast<idtype_t>(P_PIDFD), core_->pidfd, &info, WEXITED);
  ::close(core_->pidfd);
  core_.reset();
}

Result<fs::path> CoreSlot::resolve_core_path() const {
  if (options_.core_path) return *options_.core_path;
  auto exe = current_executable();
  if (!exe) return orvane::Fail(exe.error());
  if (!exe->has_parent_path()) return orvane::Fail("helper executable has no parent directory");
  return exe->parent_path() / "VeloraCore";
}

Result<int> CoreSlot::verify_core_sha256(int core_fd) {
  Fd mem(::memfd_create("VeloraCore", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (mem.get() < 0) return orvane::Fail(make_os_error(errno));
  auto digest = hash_and_copy(core_fd, mem.get());
  if (!digest) return orvane::Fail(digest.error());
  if (*digest != options_.expected_sha256) return orvane::Fail("Core executable SHA256 mismatch");
  // From here on the bytes that run are exactly the bytes that were hashed.
  if (::fcntl(mem.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
      0) {
    return orvane::Fail(make_os_error(errno));
  }
  return mem.release();
}

bool CoreSlot::held_by_another_user(uint32_t caller) const {
  if (!core_ || core_->owner == caller) return false;
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), core_->pidfd, &info, WEXITED | WNOHANG | WNOWAIT) !=
      0) {
    return true;
  }
  return info.si_pid == 0;
}

tl::expected<StartReply, StartFailure> CoreSlot::handle_start(const std::string& address,
                                                              const std::string& session_id,
                                                              uint32_t caller) {
  std::lock_guard lock(mu_);
  auto fail = [](StartFailure::Kind kind, Error e) {
    return tl::unexpected<StartFailure>(StartFailure{kind, std::move(e)});
  };

  // Another user's core is theirs until it ends.
  if (held_by_another_user(caller)) {
    return fail(StartFailure::kForeignCore, Error::New("Helper Core belongs to another user"));
  }
  // The core takes its orders from whoever serves its pipe: that must be the caller.
  if (auto owner = platform::PipeServerOwner(address); !owner) {
    if (os_error_number(owner.error()) == ENOENT) {
      return fail(StartFailure::kPipeNotServed, Error::New("Core pipe is not being served"));
    }
    return fail(StartFailure::kPipeCheckFailed, owner.error());
  } else if (*owner != caller) {
    return fail(StartFailure::kForeignPipe, Error::New("Core pipe is served by another user"));
  }
  std::optional<Identity> identity;
  if (caller != 0) {
    auto id = LookUpIdentity(caller);
    if (!id) {
      ring_->push_log_line("Helper could not confine the Core: " + id.error().Text(), caller);
      return fail(StartFailure::kConfinementFailed, id.error());
    }
    identity = std::move(*id);
  }

  if (auto st = stop_managed_core(); !st) {
    ring_->push_log_line("Helper could not release the managed Core: " + st.error().Text(), caller);
    return fail(StartFailure::kCoreStopFailed, st.error());
  }
  auto core_path = resolve_core_path();
  if (!core_path) return fail(StartFailure::kVerificationFailed, core_path.error());
  if (!core_path->has_parent_path()) {
    return fail(StartFailure::kVerificationFailed,
                Error::New("Core executable has no parent directory"));
  }
  fs::path core_dir = core_path->parent_path();
  Fd core_fd(::open(core_path->c_str(), O_RDONLY | O_CLOEXEC));
  if (core_fd.get() < 0) return fail(StartFailure::kVerificationFailed, make_os_error(errno));
  char magic[2] = {0, 0};
  bool script = ::pread(core_fd.get(), magic, 2, 0) == 2 && magic[0] == '#' && magic[1] == '!';
  auto mem_fd = verify_core_sha256(core_fd.get());
  if (!mem_fd) return fail(StartFailure::kVerificationFailed, mem_fd.error());
  Fd mem(*mem_fd);

  // Create the process.
  int err_pipe[2], stderr_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    Error e = make_os_error(errno);
    ring_->push_log_line(e.Text(), caller);
    return fail(StartFailure::kLaunchFailed, e);
  }
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);
  if (::pipe2(stderr_pipe, O_CLOEXEC) != 0) {
    Error e = make_os_error(errno);
    ring_->push_log_line(e.Text(), caller);
    return fail(StartFailure::kLaunchFailed, e);
  }
  Fd out_r(stderr_pipe[0]), out_w(stderr_pipe[1]);

  std::string program = core_path->string();
  std::vector<char*> argv{program.data(), const_cast<char*>(address.c_str()), nullptr};
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (::setpgid(0, 0) != 0) ChildFail(err_w.get(), kStageConfine);
    if (::dup2(out_w.get(), 2) < 0) ChildFail(err_w.get(), kStageExec);
    // No descriptor of the helper (its listener, its connections) reaches the core.
    ::syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC);
    // A script is run by its interpreter through /dev/fd, so its memory file must stay open.
    if (script && ::fcntl(mem.get(), F_SETFD, 0) != 0) ChildFail(err_w.get(), kStageExec);
    if (::chdir(core_dir.c_str()) != 0) ChildFail(err_w.get(), kStageExec);
    if (identity && !BecomeUser(*identity)) ChildFail(err_w.get(), kStageConfine);
    // After the change of user, which clears it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(err_w.get(), kStageConfine);
    if (::getppid() != parent) ::_exit(127);  // the helper is already gone
    ::syscall(SYS_execveat, mem.get(), "", argv.data(), environ, AT_EMPTY_PATH);
    ChildFail(err_w.get(), kStageExec);
  }
  if (pid < 0) {
    Error e = make_os_error(errno);
    ring_->push_log_line(e.Text(), caller);
    return fail(StartFailure::kLaunchFailed, e);
  }
  err_w.reset();
  out_w.reset();
  ::setpgid(pid, pid);  // also from here, so the group exists before any signal is sent to it

  ChildFailure child{};
  ssize_t n;
  do {
    n = ::read(err_r.get(), &child, sizeof(child));
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Error e = make_os_error(child.err);
    if (child.stage == kStageConfine) {
      ring_->push_log_line("Helper could not confine the Core: " + e.Text(), caller);
      return fail(StartFailure::kConfinementFailed, e);
    }
    ring_->push_log_line(e.Text(), caller);
    return fail(StartFailure::kLaunchFailed, e);
  }

  // Confinement: hold the process by a pidfd.
  auto kill_child = [&] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    Error e = make_os_error(errno);
    kill_child();
    ring_->push_log_line("Helper could not confine the Core: " + e.Text(), caller);
    return fail(StartFailure::kConfinementFailed, e);
  }

  try {
    int fd = out_r.release();
    std::thread([fd, ring = ring_, caller] { pipe_core_stderr(fd, *ring, caller); }).detach();
  } catch (...) {
    ::close(pidfd);
    kill_child();
    throw;
  }

  core_ = ManagedCore{pid, pidfd, session_id, caller};
  return StartReply{session_id, static_cast<uint32_t>(pid)};
}

Result<StopOutcome> CoreSlot::handle_stop(const std::string& session_id, uint32_t caller) {
  std::lock_guard lock(mu_);
  if (!core_) return StopOutcome::kNotRunning;
  // Session identifiers are no secret (every user can read a core's command line).
  if (core_->owner != caller) return StopOutcome::kForeignCore;
  if (core_->session_id != session_id) return StopOutcome::kSessionMismatch;
  if (auto st = stop_managed_core(); !st) {
    ring_->push_log_line("Helper could not stop the managed Core: " + st.error().Text(), caller);
    return orvane::Fail(st.error());
  }
  return StopOutcome::kStopped;
}

void CoreSlot::stop_on_shutdown() {
  std::lock_guard lock(mu_);
  const uint32_t owner = core_ ? core_->owner : 0;
  if (auto st = stop_managed_core(); !st) {
    ring_->push_log_line("Helper could not stop the managed Core on shutdown: " + st.error().Text(),
                         owner);
  }
}

Status CoreSlot::stop_managed_core() {
  if (!core_) return orvane::Ok();
  auto ended = signal_and_wait(options_.terminate_signal, options_.stop_grace);
  if (ended && !*ended) ended = signal_and_wait(options_.kill_signal, options_.stop_wait);
  if (!ended) return orvane::Fail(ended.error());
  if (!*ended) return orvane::Fail("Core did not exit after termination");
  // Whatever the core left behind in its group ends with it.
  ::kill(-core_->pid, SIGKILL);
  siginfo_t info{};
  ::waitid(static_cast<idtype_t>(P_PIDFD), core_->pidfd, &info, WEXITED);
  ::close(core_->pidfd);
  core_.reset();
  return orvane::Ok();
}

Result<bool> CoreSlot::signal_and_wait(int sig, std::chrono::milliseconds limit) {
  // The outcome is ignored: a core that already ended refuses the signal.
  PidfdSendSignal(core_->pidfd, sig);
  ::kill(-core_->pid, sig);
  // Wait for the pidfd to turn readable (the core ended) or the clock to reach the deadline,
  // whichever comes first.
  const auto deadline = options_.clock->Now() + limit;
  asio::io_context ioc;
  auto guard = asio::make_work_guard(ioc);
  asio::posix::stream_descriptor ended(ioc, ::dup(core_->pidfd));
  auto timer = options_.clock->NewTimer(ioc.get_executor());
  bool due = false;
  bool readable = true;  // look once before waiting
  timer->AsyncWait(deadline, [&due](boost::system::error_code ec) { due = due || !ec; });
  for (;;) {
    siginfo_t info{};
    // Look without reaping: while the core is a zombie its process group id cannot be reused,
    // so the group can still be killed safely.
    if (::waitid(static_cast<idtype_t>(P_PIDFD), core_->pidfd, &info,
                 WEXITED | WNOHANG | WNOWAIT) != 0) {
      return orvane::Fail(make_os_error(errno));
    }
    if (info.si_pid != 0) return true;
    if (due) return false;
    if (readable) {
      readable = false;
      ended.async_wait(asio::posix::stream_descriptor::wait_read,
                       [&readable](boost::system::error_code) { readable = true; });
    }
    ioc.run_one();
  }
}

}  // namespace velora::helper
