// The camouflage layers of this build. A new layer adds its builder's file and one line here.
#include "listener/camouflage/camouflage.h"

namespace orvane::listener::camouflage {

Registry BuiltLayers() {
  Registry r;
  r.Register("shadow-tls", ShadowTLSLayer);
  r.Register("res-tls", ResTLSLayer);
  r.Register("jls", JLSLayer);
  r.Register("reality", RealityLayer);
  r.Register("tlsmirror", TLSMirrorLayer);
  return r;
}

}  // namespace orvane::listener::camouflage
