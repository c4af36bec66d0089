#include "listener/tun/tun.h"

namespace orvane::listener::tun {

Result<ListenerPtr> New(config::Tun, constant::TunnelPtr, adapter::inbound::Additions) {
  return Fail("TUN listener is not built yet");
}

}  // namespace orvane::listener::tun
