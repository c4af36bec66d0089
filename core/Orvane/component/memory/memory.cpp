/*
 * Reads a process's memory counters through a ProcMem source and formats them as JSON.
 */
#include "component/memory/memory.h"

#include "common/jsonw/jsonw.h"

namespace orvane::component::memory {

std::string MemoryInfoStat::MarshalJSON() const {
  jsonw::Writer w;
  w.BeginObject().Key("rss").Uint(rss).Key("vms").Uint(vms).EndObject();
  return w.Take();
}

Result<MemoryInfoStat> GetMemoryInfo(int32_t pid, velora::platform::ProcMem* source) {
  // Built on the first call, even if that call brings its own source, and shared by later ones.
  static const auto linux_source = velora::platform::NewLinuxProcMem();
  auto r = (source ? source : linux_source.get())->Get(pid);
  if (!r) return Fail(r.error());
  return MemoryInfoStat{r->rss, r->vms};
}

}  // namespace orvane::component::memory
