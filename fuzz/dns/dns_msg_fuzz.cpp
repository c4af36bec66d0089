// DNS messages come from upstream servers, DNS over HTTPS bodies and the clients of the engine's
// own DNS server: reading them must never crash or loop, whatever is accepted must be written
// again and read back to the same message, and the routines that read answers (addresses, the
// HTTPS log text with its ECH parse, client subnet options) must cope with whatever was accepted.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dns/msg/msg.h"
#include "dns/msgutil.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = dns::Unpack(std::span<const uint8_t>(data, size));
  if (!m) {
    if (!Is(m.error(), dns::ErrMalformed())) std::abort();
    return 0;
  }
  auto packed = dns::Pack(*m);
  if (!packed) {
    // Uncompressing names can only make a message longer than the wire allows.
    if (packed.error().Text().find("65535") == std::string::npos) std::abort();
  } else {
    auto again = dns::Unpack(*packed);
    if (!again || !(*again == *m)) std::abort();
  }
  (void)dns::MsgToLogString(*m);
  (void)dns::MsgToHTTPSRRInfo(*m);
  if (const dns::RR* opt = m->Opt()) {
    if (auto* o = std::get_if<dns::OPT>(&opt->data)) {
      for (const auto& option : o->options) {
        if (auto ecs = dns::ParseClientSubnet(option)) {
          if (!dns::ClientSubnetOption(*ecs)) std::abort();
        }
      }
    }
  }
  // Serving from the cache never raises a TTL.
  dns::Msg copy = *m;
  dns::UpdateMsgTTL(copy, 30);
  const std::vector<dns::RR>* before[] = {&m->answers, &m->authority, &m->additional};
  const std::vector<dns::RR>* after[] = {&copy.answers, &copy.authority, &copy.additional};
  for (int s = 0; s < 3; ++s)
    for (size_t i = 0; i < before[s]->size(); ++i)
      if ((*after[s])[i].ttl > (*before[s])[i].ttl) std::abort();
  return 0;
}
