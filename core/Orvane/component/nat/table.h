// The tunnel's map of live UDP flows: one packet sender per inbound UDP source, each with optional
// per-destination local sockets and creation guards; and the write-back proxy, whose answer
// target can be swapped while a flow runs.
//
// Every map is a concurrent map: GetOrCreate and GetOrCreateLockForLocalConn are single atomic
// load-or-store steps, so a maker runs at most once per created entry and exactly one caller is
// told it created it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "common/rcumap/map.h"
#include "constant/tunnel.h"

namespace orvane::component::nat {

template <class T>
using Task = boost::asio::awaitable<T>;

class Table final : public constant::NatTable {
 public:
  std::pair<constant::PacketSenderPtr, bool> GetOrCreate(
      const std::string& key, std::function<constant::PacketSenderPtr()> maker) override;
  void Delete(const std::string& key) override;
  net::PacketConnPtr GetForLocalConn(const std::string& local, const std::string& remote) override;
  bool AddForLocalConn(const std::string& local, const std::string& remote,
                       net::PacketConnPtr conn) override;
  void RangeForLocalConn(
      const std::string& local,
      const std::function<bool(const std::string& key, const net::PacketConnPtr& conn)>& fn)
      override;
  std::pair<std::shared_ptr<async::Latch>, bool> GetOrCreateLockForLocalConn(
      const std::string& local, const std::string& key) override;
  void DeleteForLocalConn(const std::string& local, const std::string& remote) override;
  void DeleteLockForLocalConn(const std::string& local, const std::string& key) override;

 private:
  struct Entry {
    constant::PacketSenderPtr sender;
    rcumap::Map<std::string, net::PacketConnPtr> local_conns;
    rcumap::Map<std::string, std::shared_ptr<async::Latch>> local_locks;
  };
  std::shared_ptr<Entry> Find(const std::string& key);

  rcumap::Map<std::string, std::shared_ptr<Entry>> mapping_;
};

std::shared_ptr<Table> New();

// Writes answers to the current target; UpdateWriteBack swaps it atomically, so each write goes
// wholly to either the old or the new target.
class WriteBackProxy final : public constant::WriteBackProxy {
 public:
  explicit WriteBackProxy(constant::WriteBackPtr wb) : wb_(std::move(wb)) {}
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> b,
                                 const net::NetAddrPtr& addr) override;
  void UpdateWriteBack(constant::WriteBackPtr wb) override {
    std::lock_guard lock(mu_);
    wb_.swap(wb);
  }

 private:
  constant::WriteBackPtr Current() const {
    std::lock_guard lock(mu_);
    return wb_;
  }
  // A plain mutex around the pointer copy: libstdc++ 12's atomic<shared_ptr> is not visible to
  // the race detector, and the section is a reference-count change only.
  mutable std::mutex mu_;
  constant::WriteBackPtr wb_;
};

inline constant::WriteBackProxyPtr NewWriteBackProxy(constant::WriteBackPtr wb) {
  return std::make_shared<WriteBackProxy>(std::move(wb));
}

}  // namespace orvane::component::nat
