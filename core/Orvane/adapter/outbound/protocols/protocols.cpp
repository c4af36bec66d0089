#include "adapter/outbound/protocols/protocols.h"

#include "adapter/outbound/anytls/anytls.h"
#include "adapter/outbound/gost/gost.h"
#include "adapter/outbound/http/http.h"
#include "adapter/outbound/masque/masque.h"
#include "adapter/outbound/hysteria/hysteria.h"
#include "adapter/outbound/hysteria2/hysteria2.h"
#include "adapter/outbound/mieru/mieru.h"
#include "adapter/outbound/openvpn/openvpn.h"
#include "adapter/outbound/shadowquic/shadowquic.h"
#include "adapter/outbound/shadowsocks/shadowsocks.h"
#include "adapter/outbound/snell/snell.h"
#include "adapter/outbound/socks5/socks5.h"
#include "adapter/outbound/ssr/ssr.h"
#include "adapter/outbound/sudoku/sudoku.h"
#include "adapter/outbound/tailscale/tailscale.h"
#include "adapter/outbound/ssh/ssh.h"
#include "adapter/outbound/trojan/trojan.h"
#include "adapter/outbound/trusttunnel/trusttunnel.h"
#include "adapter/outbound/tuic/tuic.h"
#include "adapter/outbound/vless/vless.h"
#include "adapter/outbound/vmess/vmess.h"
#include "adapter/outbound/wireguard/wireguard.h"
#include "adapter/outbound/zerotier/zerotier.h"

namespace orvane::adapter::outbound {

Registry BuiltProtocols() {
  Registry r;
  RegisterBuiltin(r);
  RegisterAnyTLS(r);
  RegisterHttp(r);
  RegisterHysteria(r);
  RegisterHysteria2(r);
  RegisterMasque(r);
  RegisterGostRelay(r);
  RegisterMieru(r);
  RegisterOpenVPN(r);
  RegisterShadowQuic(r);
  RegisterShadowSocks(r);
  RegisterSnell(r);
  RegisterShadowSocksR(r);
  RegisterSocks5(r);
  RegisterSsh(r);
  RegisterSudoku(r);
  // This build links no Tailscale node library: the options are checked, then the type is refused.
  RegisterTailscale(r);
  RegisterTrojan(r);
  RegisterTrustTunnel(r);
  RegisterTuic(r);
  RegisterVmess(r);
  RegisterVless(r);
  RegisterWireGuard(r);
  // Checks every option, then refuses: no ZeroTier node library is part of this build.
  RegisterZeroTier(r);
  return r;
}

}  // namespace orvane::adapter::outbound
