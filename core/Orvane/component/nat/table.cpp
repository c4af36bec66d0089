/*
 * Keeps UDP flows in two levels: a flow key leads to an Entry, which holds the sender, the sockets
 * by remote address and the latches by key. Only GetOrCreate adds an Entry; the per-flow methods
 * go through Find and do nothing, or answer null or false, when the flow is absent. Entries are
 * shared pointers, so a call that has found one can finish even if Delete removes the key
 * meanwhile.
 */
#include "component/nat/table.h"

namespace orvane::component::nat {

std::shared_ptr<Table> New() { return std::make_shared<Table>(); }

std::pair<constant::PacketSenderPtr, bool> Table::GetOrCreate(
    const std::string& key, std::function<constant::PacketSenderPtr()> maker) {
  auto [e, loaded] = mapping_.LoadOrStoreFn(key, [&] {
    auto n = std::make_shared<Entry>();
    // The sender is set before the entry is returned to the map, so no other caller can find an
    // entry without it.
    n->sender = maker();
    return n;
  });
  return {e->sender, loaded};
}

void Table::Delete(const std::string& key) { mapping_.Delete(key); }

std::shared_ptr<Table::Entry> Table::Find(const std::string& key) {
  auto [e, ok] = mapping_.Load(key);
  return ok ? e : nullptr;
}

net::PacketConnPtr Table::GetForLocalConn(const std::string& local, const std::string& remote) {
  auto e = Find(local);
  if (!e) return nullptr;
  auto [c, ok] = e->local_conns.Load(remote);
  return ok ? c : nullptr;
}

bool Table::AddForLocalConn(const std::string& local, const std::string& remote,
                            net::PacketConnPtr conn) {
  auto e = Find(local);
  if (!e) return false;
  // Replaces a socket stored earlier for the same remote.
  e->local_conns.Store(remote, std::move(conn));
  return true;
}

void Table::RangeForLocalConn(
    const std::string& local,
    const std::function<bool(const std::string& key, const net::PacketConnPtr& conn)>& fn) {
  auto e = Find(local);
  if (!e) return;
  e->local_conns.Range(fn);
}

std::pair<std::shared_ptr<async::Latch>, bool> Table::GetOrCreateLockForLocalConn(
    const std::string& local, const std::string& key) {
  auto e = Find(local);
  // The false here doesn't mean that the caller created a latch, so the pointer must be checked
  // before the flag.
  if (!e) return {nullptr, false};
  return e->local_locks.LoadOrStoreFn(key, [] { return std::make_shared<async::Latch>(1); });
}

void Table::DeleteForLocalConn(const std::string& local, const std::string& remote) {
  if (auto e = Find(local)) e->local_conns.Delete(remote);
}

void Table::DeleteLockForLocalConn(const std::string& local, const std::string& key) {
  if (auto e = Find(local)) e->local_locks.Delete(key);
}

Task<Result<size_t>> WriteBackProxy::WriteBack(std::span<const uint8_t> b,
                                               const net::NetAddrPtr& addr) {
  // One read: the whole write goes to the target current at this moment.
  auto wb = Current();
  // wb keeps the target alive across the suspension even if UpdateWriteBack replaces it meanwhile.
  // The mutex was released when Current returned, so a slow write doesn't block a swap.
  co_return co_await wb->WriteBack(b, addr);
}

}  // namespace orvane::component::nat
