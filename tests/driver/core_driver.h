// Plays the application's side of the core's pipe in tests: serves a fresh pipe path, launches
// the real VeloraCore binary on it, sends framed calls and collects every frame the core writes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "platform/pipe/pipe.h"

namespace velora::testing {

namespace json = boost::json;

// Where the built programs are (VELORA_BIN_DIR, set by CTest), or build/bin.
std::string ProgramPath(const std::string& name);

struct ProcessResult {
  int exit_code = -1;  // -1 while running or when killed by a signal
  int signal = 0;
  std::string stderr_text;
};

// Runs a program to its end with the given arguments and environment additions.
ProcessResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

class CoreDriver {
 public:
  struct Options {
    std::vector<std::string> env;  // "NAME=value" additions
    bool start_reader = true;      // false: frames are not read until StartReading()
  };
  CoreDriver();
  explicit CoreDriver(Options options);
  ~CoreDriver();

  const std::string& pipe_path() const { return pipe_path_; }
  pid_t pid() const { return pid_; }

  // Sends raw bytes, or one frame with the payload.
  void SendRaw(std::string_view bytes);
  void SendFrame(std::string_view payload);
  // Sends {"id","method","arguments"?} and returns the id used.
  std::string Call(const std::string& method, const std::optional<json::value>& arguments = {},
                   std::string id = {});
  // Waits for the answer with that id; the limit only guards against a hang (a 64 MiB frame on a
  // loaded machine takes seconds).
  std::optional<json::object> Answer(const std::string& id,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Calls and waits for the answer.
  json::object Invoke(const std::string& method, const std::optional<json::value>& arguments = {});
  // Brings the engine up on a home whose config.yaml is written: startLog (when asked),
  // initBrannoc, setupConfig and startListener. "" when every call succeeded, else the first
  // call that did not and its answer.
  std::string StartHome(const std::string& home_dir, bool start_log = false);

  // Event batches received so far (each the "arguments" list of one frame).
  std::vector<json::array> Batches();
  // Waits until at least n events of the type have arrived.
  bool WaitEvents(const std::string& type, size_t n, std::chrono::milliseconds limit);
  // Every frame received, in order (answers and batches).
  std::vector<std::string> Frames();

  void StartReading();
  // Closes the application's end of the pipe.
  void ClosePipe();
  void Signal(int sig);
  // Waits for the core to exit.
  ProcessResult Wait(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void ReadLoop();

  Options options_;
  std::string pipe_path_;
  platform::PipeListenerPtr listener_;
  platform::PipeConnPtr conn_;
  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  std::thread stderr_thread_;
  std::string stderr_text_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> frames_;
  std::map<std::string, json::object> answers_;
  std::vector<json::array> batches_;
  std::mutex send_mu_;
  int next_id_ = 0;
  std::optional<ProcessResult> result_;
};

}  // namespace velora::testing
