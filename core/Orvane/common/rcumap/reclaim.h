// Deferred reclamation for lock-free readers, backed by userspace RCU (the bullet-proof flavour,
// so any thread may read without registering first).
//
// A reader holds a ReadGuard while it dereferences anything it loaded from a shared pointer.
// A writer that unlinks an object hands it to Retire; the object is destroyed once every reader
// that might still see it has left its guard. Retire never waits, and may be called with a guard
// held.
#pragma once

#include <cstddef>

namespace orvane::rcumap::reclaim {

// Retirable is the base of every object handed to Retire. Its storage holds the bookkeeping of
// the deferred call; destroy_ is the function that finally frees the object.
struct Retirable {
  alignas(void*) unsigned char head_[2 * sizeof(void*)];
  void (*destroy_)(Retirable*) = nullptr;
};

void ReadLock();
void ReadUnlock();

class ReadGuard {
 public:
  ReadGuard() { ReadLock(); }
  ~ReadGuard() { ReadUnlock(); }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
};

// Retire destroys obj through obj->destroy_ after a grace period.
void Retire(Retirable* obj);

// Barrier waits until every object retired so far has been destroyed. Never call it while a
// ReadGuard is held.
void Barrier();

}  // namespace orvane::rcumap::reclaim
