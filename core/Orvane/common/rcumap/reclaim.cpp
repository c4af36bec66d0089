#include "common/rcumap/reclaim.h"

#include <urcu-bp.h>

#include <cstddef>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
// The RCU library synchronises its own threads with futexes the race detector cannot follow, and
// it is not instrumented: ignore the allocations and frees made inside it.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:liburcu-bp.so\ncalled_from_lib:liburcu-common.so\n";
}
#endif

namespace orvane::rcumap::reclaim {
namespace {

static_assert(sizeof(rcu_head) <= sizeof(Retirable::head_), "rcu_head does not fit");

#if defined(__SANITIZE_THREAD__)
// The grace period orders every reader's exit before the destruction of what it read; the race
// detector cannot see that through the library, so it is told through one sync address.
char g_grace_sync;
#endif

void RunDestroy(rcu_head* head) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(&g_grace_sync);
#endif
  auto* obj = reinterpret_cast<Retirable*>(reinterpret_cast<unsigned char*>(head) -
                                           offsetof(Retirable, head_));
  obj->destroy_(obj);
}

}  // namespace

void ReadLock() { urcu_bp_read_lock(); }

void ReadUnlock() {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(&g_grace_sync);
#endif
  urcu_bp_read_unlock();
}

void Retire(Retirable* obj) {
  urcu_bp_call_rcu(reinterpret_cast<rcu_head*>(obj->head_), RunDestroy);
}

void Barrier() { urcu_bp_barrier(); }

}  // namespace orvane::rcumap::reclaim
