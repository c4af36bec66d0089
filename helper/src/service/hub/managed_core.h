// The one core that the helper runs on the application's behalf.
//
// A start verifies the core file against the digest the helper was built with and runs exactly the
// verified bytes: the file is hashed while it is copied into a sealed memory file, and that memory
// file is what gets executed, so a later change of the file on disk cannot slip in. The core is
// confined so that it never outlives the helper: it leads its own process group (stopping it ends
// the whole group), it gets SIGKILL when the helper thread that started it dies, and it is held by
// a pidfd so that its process id cannot be reused under the helper. Its standard error feeds the
// LogRing.
//
// The core belongs to the user who asked for it. It only starts on a pipe that this user serves
// (any user can serve any pipe name, and the core obeys whoever serves its pipe), it runs as this
// user with the one capability that the adapter and its routes need (CAP_NET_ADMIN, ambient, no
// new privileges), so every file it touches is touched with the user's own rights, and only this
// user can stop or replace it while it runs. A core that root asks for runs as root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock/clock.h"
#include "common/errors/error.h"
#include "helper/src/service/hub/log_ring.h"

namespace velora::helper {

using orvane::Error;
using orvane::Result;
using orvane::Status;

struct CoreOptions {
  // The digest that a core must have, 64 lowercase hexadecimal characters; empty when the helper
  // was built without a core, so that no core verifies.
  std::string expected_sha256;
  // The core file; by default "VeloraCore" beside the helper's executable.
  std::optional<std::filesystem::path> core_path;
  // A stop first asks the core to shut down (it then takes down its adapter with its routes and
  // rules, which a killed core leaves behind) and waits `stop_grace` for it to exit; a core still
  // running then gets `kill_signal`, and the stop waits `stop_wait` more. Both waits are on
  // `clock`. The core's own shutdown gives up after 3 s; both waits together stay within the
  // application's 6 s for a stop.
  int terminate_signal = SIGTERM;
  std::chrono::milliseconds stop_grace{4000};
  int kill_signal = SIGKILL;
  std::chrono::milliseconds stop_wait{1500};
  // The helper's clock (required).
  orvane::clock::ClockPtr clock;
};

// The running core.
struct ManagedCore {
  pid_t pid = 0;  // also its process group
  int pidfd = -1;
  std::string session_id;
  uint32_t owner = 0;  // the user who started it, and whom it runs as
};

struct StartReply {
  std::string session_id;
  uint32_t pid = 0;
};

struct StartFailure {
  enum Kind {
    kCoreStopFailed,
    kVerificationFailed,
    kLaunchFailed,
    kConfinementFailed,
    kForeignCore,      // another user's core runs
    kPipeNotServed,    // nothing serves the pipe
    kForeignPipe,      // another user serves the pipe
    kPipeCheckFailed,  // the pipe's server could not be looked up
  };
  Kind kind;
  Error error;
};

enum class StopOutcome { kNotRunning, kSessionMismatch, kStopped, kForeignCore };

// "<description> (os error N)" for an errno value, carrying the code.
Error make_os_error(int err);
// The operating-system error number in err's chain, if any.
std::optional<int32_t> os_error_number(const Error& err);
// The full path of the running executable.
Result<std::filesystem::path> current_executable();
// Hashes fd from its current position to its end with SHA-256 and, when copy_to >= 0, writes the
// same bytes there; returns the digest as lowercase hex.
Result<std::string> hash_and_copy(int fd, int copy_to);

class CoreSlot {
 public:
  CoreSlot(CoreOptions options, std::shared_ptr<LogRing> ring);
  ~CoreSlot();
  CoreSlot(const CoreSlot&) = delete;
  CoreSlot& operator=(const CoreSlot&) = delete;

  const CoreOptions& options() const { return options_; }

  Result<std::filesystem::path> resolve_core_path() const;
  // Address and session identifier are already validated; `caller` is the user asking.
  tl::expected<StartReply, StartFailure> handle_start(const std::string& address,
                                                      const std::string& session_id,
                                                      uint32_t caller);
  Result<StopOutcome> handle_stop(const std::string& session_id, uint32_t caller);
  // The final stop when the service stops; a failure is logged to the ring.
  void stop_on_shutdown();

 private:
  // Terminates and releases the managed core, if any. The caller holds mu_.
  Status stop_managed_core();
  // Sends sig to the managed core and its process group, then waits up to `limit` for it to exit:
  // true once it has. The caller holds mu_.
  Result<bool> signal_and_wait(int sig, std::chrono::milliseconds limit);
  // Reads the verified bytes of the core into a sealed memory file.
  Result<int> verify_core_sha256(int core_fd);
  // Whether the managed core is another user's and still runs. The caller holds mu_.
  bool held_by_another_user(uint32_t caller) const;

  CoreOptions options_;
  std::shared_ptr<LogRing> ring_;
  std::mutex mu_;
  std::optional<ManagedCore> core_;
};

}  // namespace velora::helper
