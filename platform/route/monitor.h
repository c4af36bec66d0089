// Following the system's network while an adapter runs.
//
// NetworkMonitor gives word after the system's links, addresses or routes change (Linux: an
// rtnetlink subscription, a burst of messages coalesced into one word). DefaultInterfaceMonitor
// keeps, over one, the interface of the main table's default route (IPv4 first, then IPv6),
// leaving out the adapter itself, and calls its callback whenever that changes: with the new
// name, or with an empty one when no default route is left.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/route/route.h"

namespace velora::platform::route {

class NetworkMonitor {
 public:
  virtual ~NetworkMonitor() = default;
  virtual Status Start() = 0;
  // fn runs on the monitor's own thread after each change, from Start until Close.
  virtual void Subscribe(std::function<void()> fn) = 0;
  // Stops word; when it returns no subscriber runs any more. Idempotent.
  virtual Status Close() = 0;
};
using NetworkMonitorPtr = std::shared_ptr<NetworkMonitor>;

// Linux: rtnetlink in the caller's network namespace.
NetworkMonitorPtr NewNetworkMonitor();

class FakeNetworkMonitor : public NetworkMonitor {
 public:
  // Plays a change of the system: every subscriber runs, on the caller's thread.
  virtual void Change() = 0;
  // Makes Start fail with the text.
  virtual void FailStart(std::string text) = 0;
};
std::shared_ptr<FakeNetworkMonitor> NewFakeNetworkMonitor();

class DefaultInterfaceMonitor : public std::enable_shared_from_this<DefaultInterfaceMonitor> {
 public:
  using Callback = std::function<void(const std::string& name)>;
  // skip: the adapter's name, never an answer.
  DefaultInterfaceMonitor(SystemPtr system, NetworkMonitorPtr network, std::string skip);
  void RegisterCallback(Callback fn);
  // Reads the current default interface and follows the network monitor's changes from now on.
  Status Start();
  // The default interface as last read; empty: none.
  std::string Current() const;
  // No callback runs after it returns (except one already running on the monitor's thread).
  void Close();

 private:
  std::string Read() const;
  void OnChange();

  SystemPtr system_;
  NetworkMonitorPtr network_;
  std::string skip_;
  mutable std::mutex mu_;
  std::vector<Callback> callbacks_;
  std::string current_;
  bool started_ = false, closed_ = false;
};
using DefaultInterfaceMonitorPtr = std::shared_ptr<DefaultInterfaceMonitor>;

}  // namespace velora::platform::route
