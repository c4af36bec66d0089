#include "common/convert/convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <set>
#include <sstream>

#include "common/convert/shadowsocks_methods_fake.h"

namespace orvane::common::convert {
namespace {

namespace json = boost::json;

// Random User-Agent values are checked against the table and then written as "UA".
void NormalizeAgents(json::value& v) {
  if (v.is_object()) {
    for (auto& kv : v.get_object()) {
      if (kv.key() == "User-Agent" && kv.value().is_string()) {
        const auto& agents = UserAgents();
        std::string ua(kv.value().get_string());
        EXPECT_NE(std::find(agents.begin(), agents.end(), ua), agents.end()) << ua;
        kv.value() = "UA";
      } else {
        NormalizeAgents(kv.value());
      }
    }
  }
}

struct Outcome {
  std::vector<std::string> proxies;  // serialized maps, or one "error: ..." entry
  std::vector<std::string> warnings;
};

Outcome Convert(std::string_view body) {
  FakeShadowsocksMethods methods;
  Outcome out;
  ConvertOptions opts;
  opts.shadowsocks = &methods;
  opts.warn = [&](const std::string& w) { out.warnings.push_back(w); };
  auto r = ConvertsV2Ray(body, opts);
  if (!r) {
    out.proxies.push_back("error: " + r.error().Text());
    return out;
  }
  for (auto& m : *r) {
    json::value v = m;
    NormalizeAgents(v);
    out.proxies.push_back(json::serialize(v));
  }
  return out;
}

struct Golden {
  std::string link;
  std::vector<std::string> want;
};

void RunGolden(const std::vector<Golden>& cases) {
  for (const auto& c : cases) {
    auto got = Convert(c.link).proxies;
    EXPECT_EQ(got, c.want) << c.link;
  }
}

const char* kNoProxy = "error: convert v2ray subscribe error: format invalid";

TEST(ConvertShadowsocksTest, Golden) {
  RunGolden({
      {"ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#HK%20node",
       {R"({"name":"HK node","type":"ss","server":"1.2.3.4","port":"8388","cipher":"aes-256-gcm",)"
        R"("password":"pass","udp":true})"}},
      {"ss://chacha20-ietf-poly1305:p%40ss@[2001:db8::1]:443?uot=1#v6",
       {R"({"name":"v6","type":"ss","server":"2001:db8::1","port":"443",)"
        R"("cipher":"chacha20-ietf-poly1305","password":"p@ss","udp":true,"udp-over-tcp":true})"}},
      {"ss://YWVzLTI1Ni1nY206cGFzcw@h:1?udp-over-tcp=true&uot=0",
       {R"({"name":"","type":"ss","server":"h","port":"1","cipher":"aes-256-gcm",)"
        R"("password":"pass","udp":true,"udp-over-tcp":true})"}},
      // The legacy form: everything but the name is Base64.
      {"ss://YWVzLTEyOC1nY206c2VjcmV0QDEwLjAuMC4xOjgwMDA#legacy",
       {R"({"name":"legacy","type":"ss","server":"10.0.0.1","port":"8000",)"
        R"("cipher":"aes-128-gcm","password":"secret","udp":true})"}},
      {"ss://YWVzLTEyOC1nY206cHc@h.example:8388?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dcdn."
       "example.com#obfs",
       {R"({"name":"obfs","type":"ss","server":"h.example","port":"8388","cipher":"aes-128-gcm",)"
        R"("password":"pw","udp":true,"plugin":"obfs","plugin-opts":{"mode":"http",)"
        R"("host":"cdn.example.com"}})"}},
      {"ss://YWVzLTEyOC1nY206cHc@h.example:8388?plugin=v2ray-plugin%3Btls%3Bhost%3Da.com%3Bpath%3D%"
       "2Fws#v2",
       {R"({"name":"v2","type":"ss","server":"h.example","port":"8388","cipher":"aes-128-gcm",)"
        R"("password":"pw","udp":true,"plugin":"v2ray-plugin","plugin-opts":{"mode":"",)"
        R"("host":"a.com","path":"/ws","tls":true}})"}},
      // A plugin without options adds nothing.
      {"ss://YWVzLTEyOC1nY206cHc@h:1?plugin=obfs-local#p",
       {R"({"name":"p","type":"ss","server":"h","port":"1","cipher":"aes-128-gcm",)"
        R"("password":"pw","udp":true})"}},
      // A refused method reads the credentials again as unpadded standard Base64, keeping the
      // bytes decoded before the URL-safe "_".
      {"ss://dW5rbm93bjpwPj4_eA@h:1#refused",
       {R"({"name":"refused","type":"ss","server":"h","port":"1","cipher":"unknown",)"
        R"("password":"p","udp":true})"}},
      // "+" is no URL-safe character: padded standard Base64 then keeps the whole groups.
      {"ss://YWVzLTEyOC1nY206eD4+Pg@h:1#plus",
       {R"({"name":"plus","type":"ss","server":"h","port":"1","cipher":"aes-128-gcm",)"
        R"("password":"x>>","udp":true})"}},
      {"ss://none:@h:1#n",
       {R"({"name":"n","type":"ss","server":"h","port":"1","cipher":"none",)"
        R"("password":"","udp":true})"}},
      {"ss://anVzdG1ldGhvZA@h:1#nocolon", {kNoProxy}},
      {"ss://YWVz@h:port#badport", {kNoProxy}},
      {"ss://%%%@h:1", {kNoProxy}},
  });
}

TEST(ConvertShadowsocksRTest, Golden) {
  RunGolden({
      {"ssr://MS4yLjMuNDo0NDM6YXV0aF9hZXMxMjhfbWQ1OmFlcy0yNTYtY2ZiOnRsczEuMl90aWNrZXRfYXV0aDpjSGRr"
       "Lz9vYmZzcGFyYW09YjJKbWN5NWpiMjAmcHJvdG9wYXJhbT1Nekk2WVdKaiZyZW1hcmtzPVUxTlNJREU=",
       {R"({"name":"SSR 1","type":"ssr","server":"1.2.3.4","port":"443","cipher":"aes-256-cfb",)"
        R"("password":"pwd","obfs":"tls1.2_ticket_auth","protocol":"auth_aes128_md5","udp":true,)"
        R"("obfs-param":"obfs.com","protocol-param":"32:abc"})"}},
      {"ssr://MS4yLjMuNDo0NDM6YTpiOmM6Y0E=", {kNoProxy}},                          // no "/?"
      {"ssr://MjAwMTpkYjg6OjE6NDQzOmE6YjpjOmNBLz9yZW1hcmtzPWRqWQ==", {kNoProxy}},  // IPv6 server
      {"ssr://!!!!", {kNoProxy}},
  });
}

TEST(ConvertTuicTrojanAnyTlsTest, Golden) {
  RunGolden({
      {"tuic://uuid-1:pw@t.example:443?congestion_control=bbr&alpn=h3,h3-29&sni=s&disable_sni=1&"
       "udp_relay_mode=native#t1",
       {R"({"name":"t1","type":"tuic","server":"t.example","port":"443","udp":true,)"
        R"("uuid":"uuid-1","password":"pw","congestion-controller":"bbr","alpn":["h3","h3-29"],)"
        R"("sni":"s","disable-sni":true,"udp-relay-mode":"native"})"}},
      {"tuic://tok@t.example:443?disable_sni=true#t2",
       {R"({"name":"t2","type":"tuic","server":"t.example","port":"443","udp":true,"token":"tok"})"}},
      {"trojan://pass@tr.example:443?allowInsecure=1&sni=s&alpn=h2&type=WS&path=%2Fws&fp=firefox&"
       "pcs=abc#tr",
       {R"({"name":"tr","type":"trojan","server":"tr.example","port":"443","password":"pass",)"
        R"("udp":true,"skip-cert-verify":true,"sni":"s","alpn":["h2"],"network":"ws",)"
        R"("ws-opts":{"path":"/ws","headers":{"User-Agent":"UA"}},"client-fingerprint":"firefox",)"
        R"("fingerprint":"abc"})"}},
      {"trojan://p@h:443?type=grpc&serviceName=svc&allowInsecure=yes#g",
       {R"({"name":"g","type":"trojan","server":"h","port":"443","password":"p","udp":true,)"
        R"("skip-cert-verify":false,"network":"grpc","grpc-opts":{"grpc-service-name":"svc"},)"
        R"("client-fingerprint":"chrome"})"}},
      {"anytls://user:pass@a.example:443?sni=s&hpkp=h&insecure=1",
       {R"({"name":"a.example:443","type":"anytls","server":"a.example","port":"443",)"
        R"("username":"user","password":"pass","sni":"s","fingerprint":"h",)"
        R"("skip-cert-verify":true,"udp":true})"}},
      {"anytls://u@a.example:443?insecure=true#x",
       {R"({"name":"x","type":"anytls","server":"a.example","port":"443","username":"u",)"
        R"("password":"u","sni":"","fingerprint":"","skip-cert-verify":false,"udp":true})"}},
      {"anytls://u@a.example#noport", {kNoProxy}},
  });
}

TEST(ConvertMieruTest, Golden) {
  RunGolden({
      {"mierus://user:pass@m.example?port=1000&port=2000-3000&port=abc&protocol=TCP&protocol=UDP&"
       "protocol=TCP&multiplexing=MULTIPLEXING_LOW#m",
       {R"({"name":"m:1000/TCP","type":"mieru","server":"m.example","transport":"TCP",)"
        R"("udp":true,"username":"user","password":"pass","port":1000,)"
        R"("multiplexing":"MULTIPLEXING_LOW"})",
        R"({"name":"m:2000-3000/UDP","type":"mieru","server":"m.example","transport":"UDP",)"
        R"("udp":true,"username":"user","password":"pass","port-range":"2000-3000",)"
        R"("multiplexing":"MULTIPLEXING_LOW"})"}},
      {"mierus://u:p@m.example?profile=prof&port=1&protocol=TCP&handshake-mode=HANDSHAKE_NO_WAIT",
       {R"({"name":"prof:1/TCP","type":"mieru","server":"m.example","transport":"TCP",)"
        R"("udp":true,"username":"u","password":"p","port":1,)"
        R"("handshake-mode":"HANDSHAKE_NO_WAIT"})"}},
      {"mierus://u:p@m.example?port=1&protocol=TCP",
       {R"({"name":"m.example:1/TCP","type":"mieru","server":"m.example","transport":"TCP",)"
        R"("udp":true,"username":"u","password":"p","port":1})"}},
      {"mierus://u:p@m.example?port=1&port=2&protocol=TCP", {kNoProxy}},
      {"mierus://u:p@m.example", {kNoProxy}},
      {"mierus://u:p@:1?port=1&protocol=TCP", {kNoProxy}},
  });
}

TEST(ConvertHttpSocksTest, Golden) {
  RunGolden({
      {"http://user:pass@h.example:8080#web",
       {R"({"name":"web","type":"http","server":"h.example","port":"8080","username":"user",)"
        R"("password":"pass","skip-cert-verify":true})"}},
      {"https://dTpw@h:443",
       {R"({"name":"h:443","type":"http","server":"h","port":"443","username":"u",)"
        R"("password":"p","skip-cert-verify":true,"tls":true})"}},
      {"socks5://h:1080",
       {R"({"name":"h:1080","type":"socks5","server":"h","port":"1080","username":"",)"
        R"("password":"","skip-cert-verify":true})"}},
      // The user information is read back escaped: the second ":" becomes %3A, "!" %21.
      {"socks5h://a:b:c@h:1",
       {R"({"name":"h:1","type":"socks5","server":"h","port":"1","username":"a",)"
        R"("password":"b%3Ac","skip-cert-verify":true})"}},
      {"socks://us!er:pw@h:2#s",
       {R"({"name":"s","type":"socks5","server":"h","port":"2","username":"us%21er",)"
        R"("password":"pw","skip-cert-verify":true})"}},
      // The authority splits at its last "@".
      {"http://a@b:c@h:3#at",
       {R"({"name":"at","type":"http","server":"h","port":"3","username":"a%40b",)"
        R"("password":"c","skip-cert-verify":true})"}},
      {"http://h.example#noport", {kNoProxy}},
      {"http://h:80x", {kNoProxy}},
      {"http://h:99999999999#bigport",
       {R"({"name":"bigport","type":"http","server":"h","port":"99999999999","username":"",)"
        R"("password":"","skip-cert-verify":true})"}},
  });
}

TEST(ConvertHysteriaTest, Golden) {
  RunGolden({
      {"hysteria://h.example:443?peer=p&obfs=o&alpn=h3&auth=a&protocol=udp&upmbps=10&downmbps=50&"
       "insecure=true#hy",
       {R"({"name":"hy","type":"hysteria","server":"h.example","port":"443","sni":"p","obfs":"o",)"
        R"("alpn":["h3"],"auth_str":"a","protocol":"udp","up":"10","down":"50",)"
        R"("skip-cert-verify":true})"}},
      {"hysteria://h:1?up=1&upmbps=2#u",
       {R"({"name":"u","type":"hysteria","server":"h","port":"1","sni":"","obfs":"",)"
        R"("auth_str":"","protocol":"","up":"1","down":"","skip-cert-verify":false})"}},
      {"hysteria2://pa%21ss@h.example:443,1000-2000/?obfs=salamander&obfs-password=op&sni=s&"
       "insecure=1&pinSHA256=ab&alpn=h3#h2",
       {R"({"name":"h2","type":"hysteria2","server":"h.example","port":"443",)"
        R"("ports":"443,1000-2000","obfs":"salamander","obfs-password":"op","sni":"s",)"
        R"("skip-cert-verify":true,"alpn":["h3"],"fingerprint":"ab","down":"","up":"",)"
        R"("password":"pa%21ss"})"}},
      {"hy2://pw@[2001:db8::1]:443,5000?sni=x#v6", {kNoProxy}},
      {"hy2://pw@[2001:db8::1]:443?sni=x#v6",
       {R"({"name":"v6","type":"hysteria2","server":"2001:db8::1","port":"443","obfs":"",)"
        R"("obfs-password":"","sni":"x","skip-cert-verify":false,"fingerprint":"","down":"",)"
        R"("up":"","password":"pw"})"}},
      {"hy2://h.example/#noport",
       {R"({"name":"noport","type":"hysteria2","server":"h.example","port":"443","obfs":"",)"
        R"("obfs-password":"","sni":"","skip-cert-verify":false,"fingerprint":"","down":"",)"
        R"("up":""})"}},
      {"hy2://h.example:-1000#dash", {kNoProxy}},
      {"hysteria2+realm://tok%20en@r.example:8443/realm%2Fid?auth=au&stun=s1:3478&stun=s2:3478#rl",
       {R"({"name":"rl","type":"hysteria2","server":"r.example","port":"8443","obfs":"",)"
        R"("obfs-password":"","sni":"","skip-cert-verify":false,"fingerprint":"","down":"",)"
        R"("up":"","password":"au","realm-opts":{"enable":true,)"
        R"("server-url":"https://r.example:8443","token":"tok en","realm-id":"realm/id",)"
        R"("stun-servers":["s1:3478","s2:3478"]}})"}},
      {"hy2+realm://r.example#bare",
       {R"({"name":"bare","type":"hysteria2","server":"r.example","port":"443","obfs":"",)"
        R"("obfs-password":"","sni":"","skip-cert-verify":false,"fingerprint":"","down":"",)"
        R"("up":"","realm-opts":{"enable":true,"server-url":"https://r.example"}})"}},
  });
}

TEST(ConvertVMessTest, JsonForm) {
  RunGolden({
      // Numbers of the JSON stay reals; "tls" keeps its place when it turns true.
      {"vmess://eyJ2IjogIjIiLCAicHMiOiAidm0xIiwgImFkZCI6ICJ2LmV4YW1wbGUiLCAicG9ydCI6IDQ0MywgImlkIj"
       "ogInV1aWQtMSIsICJhaWQiOiAwLCAic2N5IjogIiIsICJuZXQiOiAid3MiLCAidHlwZSI6ICJub25lIiwgImhvc3Qi"
       "OiAiaC5leGFtcGxlIiwgInBhdGgiOiAiL3A/ZWQ9MjA0OCIsICJ0bHMiOiAidGxzIiwgInNuaSI6ICJzIiwgImFscG4"
       "iOiAiaDIsaHR0cC8xLjEifQ==",
       {R"({"name":"vm1","type":"vmess","server":"v.example","port":4.43E2,"uuid":"uuid-1",)"
        R"("alterId":0E0,"udp":true,"xudp":true,"tls":true,"skip-cert-verify":false,)"
        R"("cipher":"auto","servername":"s","network":"ws","alpn":["h2","http/1.1"],)"
        R"("ws-opts":{"path":"/p","headers":{"Host":"h.example"},"max-early-data":2048,)"
        R"("early-data-header-name":"Sec-WebSocket-Protocol"}})"}},
      // "tcp" with type "http" is the HTTP transport.
      {"vmess://eyJwcyI6ICJ2bTIiLCAiYWRkIjogImEiLCAicG9ydCI6ICI4MCIsICJpZCI6ICJ4IiwgIm5ldCI6ICJ0Y3"
       "AiLCAidHlwZSI6ICJodHRwIiwgInRscyI6ICIifQ==",
       {R"({"name":"vm2","type":"vmess","server":"a","port":"80","uuid":"x","alterId":0,)"
        R"("udp":true,"xudp":true,"tls":false,"skip-cert-verify":false,"cipher":"auto",)"
        R"("network":"http","http-opts":{"path":["/"],"headers":{}}})"}},
      // "http" alone is HTTP/2.
      {"vmess://eyJwcyI6ICJ2bTMiLCAiYWRkIjogImEiLCAicG9ydCI6IDgwLCAiaWQiOiAieCIsICJuZXQiOiAiSFRUUC"
       "IsICJob3N0IjogImhoIiwgInNjeSI6ICJ6ZXJvIn0=",
       {R"({"name":"vm3","type":"vmess","server":"a","port":8E1,"uuid":"x","alterId":0,)"
        R"("udp":true,"xudp":true,"tls":false,"skip-cert-verify":false,"cipher":"zero",)"
        R"("network":"h2","h2-opts":{"path":"/","host":["hh"]}})"}},
      {"vmess://bm90IGpzb24", {kNoProxy}},
      {"vmess://eyJwcyI6NX0=", {kNoProxy}},  // "ps" must be text
      // Any text "tls" lets "alpn" through; "grpc" takes "path" as decoded.
      {"vmess://eyJwcyI6ImciLCJhZGQiOiJhIiwicG9ydCI6MSwiaWQiOiJ4IiwibmV0IjoiZ3JwYyIsInBhdGgiOiJzdm"
       "MiLCJ0bHMiOiJub25lIiwiYWxwbiI6ImgyIn0=",
       {R"({"name":"g","type":"vmess","server":"a","port":1E0,"uuid":"x","alterId":0,"udp":true,)"
        R"("xudp":true,"tls":false,"skip-cert-verify":false,"cipher":"auto","network":"grpc",)"
        R"("alpn":["h2"],"grpc-opts":{"grpc-service-name":"svc"}})"}},
      // "ed" is removed and the rest of the query re-encoded in key order; "eh" wins.
      {"vmess://eyJwcyI6InUiLCJhZGQiOiJhIiwicG9ydCI6MSwiaWQiOiJ4IiwibmV0IjoiaHR0cHVwZ3JhZGUiLCJwYX"
       "RoIjoiL3U/ZWQ9OCZlaD1YLUVoJmE9MSJ9",
       {R"({"name":"u","type":"vmess","server":"a","port":1E0,"uuid":"x","alterId":0,"udp":true,)"
        R"("xudp":true,"tls":false,"skip-cert-verify":false,"cipher":"auto",)"
        R"("network":"httpupgrade","ws-opts":{"path":"/u?a=1&eh=X-Eh","headers":{},)"
        R"("v2ray-http-upgrade-fast-open":true,"early-data-header-name":"X-Eh"}})"}},
      // A non-numeric "ed" leaves the path as it is.
      {"vmess://eyJwcyI6InciLCJhZGQiOiJhIiwicG9ydCI6MSwiaWQiOiJ4IiwibmV0Ijoid3MiLCJwYXRoIjoiL3c/ZW"
       "Q9YWJjIiwiaG9zdCI6IiJ9",
       {R"({"name":"w","type":"vmess","server":"a","port":1E0,"uuid":"x","alterId":0,"udp":true,)"
        R"("xudp":true,"tls":false,"skip-cert-verify":false,"cipher":"auto","network":"ws",)"
        R"("ws-opts":{"path":"/w?ed=abc","headers":{}}})"}},
      {"vmess://eyJwcyI6Im4iLCJhZGQiOiJhIiwicG9ydCI6MSwiaWQiOiJ4IiwibmV0Ijoid3MifQ==",
       {R"({"name":"n","type":"vmess","server":"a","port":1E0,"uuid":"x","alterId":0,"udp":true,)"
        R"("xudp":true,"tls":false,"skip-cert-verify":false,"cipher":"auto","network":"ws",)"
        R"("ws-opts":{"path":"/","headers":{}}})"}},
  });
}

TEST(ConvertVMessTest, UrlFormAndWarnings) {
  auto r = Convert(
      "vmess://"
      "uuid@vm.example:443?type=ws&security=tls&path=%2Fws&host=h&encryption=aes-128-gcm#vu\n"
      "vmess://uuid@:443#dup\n"
      "vmess://uuid@h:443#dup\n");
  EXPECT_EQ(r.proxies,
            (std::vector<std::string>{
                R"({"name":"vu","type":"vmess","server":"vm.example","port":"443","uuid":"uuid",)"
                R"("udp":true,"tls":true,"client-fingerprint":"chrome","xudp":true,)"
                R"("network":"ws","ws-opts":{"path":"/ws","headers":{"User-Agent":"UA",)"
                R"("Host":"h"}},"alterId":0,"cipher":"aes-128-gcm"})",
                R"({"name":"dup-01","type":"vmess","server":"h","port":"443","uuid":"uuid",)"
                R"("udp":true,"xudp":true,"network":"tcp","alterId":0,"cipher":"auto"})"}));
  EXPECT_EQ(r.warnings,
            (std::vector<std::string>{"error:url.Hostname() is empty line:vmess://uuid@:443#dup"}));
  auto noport = Convert("vmess://uuid@h#np");
  EXPECT_EQ(noport.warnings,
            (std::vector<std::string>{"error:url.Port() is empty line:vmess://uuid@h#np"}));
}

TEST(ConvertVlessTest, Golden) {
  RunGolden({
      {"vless://uuid@vl.example:443?security=reality&sni=s&pbk=PK&sid=ab&type=grpc&serviceName=gs&"
       "flow=XTLS-RPRX-VISION&encryption=none&packetEncoding=none#vl",
       {R"({"name":"vl","type":"vless","server":"vl.example","port":"443","uuid":"uuid",)"
        R"("udp":true,"tls":true,"client-fingerprint":"chrome","servername":"s",)"
        R"("reality-opts":{"public-key":"PK","short-id":"ab"},"network":"grpc",)"
        R"("grpc-opts":{"grpc-service-name":"gs"},"flow":"xtls-rprx-vision","encryption":"none"})"}},
      {"vless://u@h:1?security=XTLS&fp=ios&alpn=h2,h3&pcs=c&pbk=K&packetEncoding=packet#x",
       {R"({"name":"x","type":"vless","server":"h","port":"1","uuid":"u","udp":true,"tls":true,)"
        R"("client-fingerprint":"ios","alpn":["h2","h3"],"fingerprint":"c",)"
        R"("reality-opts":{"public-key":"K","short-id":""},"packet-addr":true,"network":"tcp"})"}},
      {"vless://u@h:1?security=none&sni=s&type=tcp&headerType=http&method=GET&host=hh#th",
       {R"({"name":"th","type":"vless","server":"h","port":"1","uuid":"u","udp":true,)"
        R"("servername":"s","xudp":true,"network":"http","http-opts":{"path":["/"],)"
        R"("method":"GET","headers":{"Host":["hh"]}}})"}},
      // Without TLS security, "sni" and "pbk" are still taken over.
      {"vless://u@h:1?pbk=K&sni=s#np",
       {R"({"name":"np","type":"vless","server":"h","port":"1","uuid":"u","udp":true,)"
        R"("servername":"s","reality-opts":{"public-key":"K","short-id":""},"xudp":true,)"
        R"("network":"tcp"})"}},
      {"vless://u@h:1?type=http&host=hh#h2h",
       {R"({"name":"h2h","type":"vless","server":"h","port":"1","uuid":"u","udp":true,)"
        R"("xudp":true,"network":"h2","h2-opts":{"path":"/","host":["hh"]}})"}},
      {"vless://u@h:1?type=http&path=%2Fp#h2",
       {R"({"name":"h2","type":"vless","server":"h","port":"1","uuid":"u","udp":true,)"
        R"("xudp":true,"network":"h2","h2-opts":{"path":"/p"}})"}},
      {"vless://u@h:1?type=httpupgrade&ed=2048&host=hh#hu",
       {R"({"name":"hu","type":"vless","server":"h","port":"1","uuid":"u","udp":true,)"
        R"("xudp":true,"network":"httpupgrade","ws-opts":{"path":"","headers":{"User-Agent":"UA",)"
        R"("Host":"hh"},"v2ray-http-upgrade-fast-open":true}})"}},
      {"vless://u@h:1?type=ws&ed=1024&eh=X-Early#ws",
       {R"({"name":"ws","type":"vless","server":"h","port":"1","uuid":"u","udp":true,)"
        R"("xudp":true,"network":"ws","ws-opts":{"path":"","headers":{"User-Agent":"UA",)"
        R"("Host":""},"max-early-data":1024,"early-data-header-name":"X-Early"}})"}},
      // The host may itself be Base64 of host and port.
      {"vless://uuid@aC5leGFtcGxlOjQ0Mw==?type=tcp&flow=#b64",
       {R"({"name":"b64","type":"vless","server":"h.example","port":"443","uuid":"uuid",)"
        R"("udp":true,"xudp":true,"network":"tcp"})"}},
  });
  auto bad = Convert("vless://u@h:1?type=ws&ed=abc#bad");
  EXPECT_EQ(bad.proxies, std::vector<std::string>{kNoProxy});
  EXPECT_EQ(bad.warnings,
            (std::vector<std::string>{"error:bad WebSocket max early data size: strconv.Atoi: "
                                      "parsing \"abc\": invalid syntax line:vless://u@h:1?type=ws&"
                                      "ed=abc#bad"}));
}

TEST(ConvertVlessTest, XHTTPExtra) {
  const std::string extra =
      "%7B%22noGRPCHeader%22%3Atrue%2C%22xPaddingBytes%22%3A%22100-1000%22%2C%22xPaddingObfsMode%2"
      "2%3Afalse%2C%22sessionIDPlacement%22%3A%22%22%2C%22sessionPlacement%22%3A%22path%22%2C%22se"
      "ssionIDLength%22%3A32%2C%22scMaxEachPostBytes%22%3A1000000.7%2C%22xmux%22%3A%7B%22maxConnec"
      "tions%22%3A4%2C%22cMaxReuseTimes%22%3A%228%22%2C%22hKeepAlivePeriod%22%3A30%7D%2C%22downloa"
      "dSettings%22%3A%7B%22address%22%3A%22d.example%22%2C%22port%22%3A443%2C%22security%22%3A%22"
      "TLS%22%2C%22tlsSettings%22%3A%7B%22serverName%22%3A%22dn%22%2C%22alpn%22%3A%5B%22h2%22%2C1%"
      "5D%2C%22allowInsecure%22%3Atrue%7D%2C%22xhttpSettings%22%3A%7B%22path%22%3A%22%2Fd%22%2C%22"
      "headers%22%3A%7B%22X%22%3A%221%22%7D%2C%22extra%22%3A%7B%22xmux%22%3A%7B%22maxConcurrency%2"
      "2%3A%222%22%7D%7D%7D%7D%7D";
  RunGolden({
      {"vless://u@h:443?type=xhttp&path=%2Fx&mode=auto&extra=" + extra + "#xh",
       {R"({"name":"xh","type":"vless","server":"h","port":"443","uuid":"u","udp":true,)"
        R"("xudp":true,"network":"xhttp","xhttp-opts":{"path":"/x","mode":"auto",)"
        R"("no-grpc-header":true,"x-padding-bytes":"100-1000","x-padding-obfs-mode":false,)"
        R"("session-placement":"path","session-length":"32","sc-max-each-post-bytes":1000000,)"
        R"("reuse-settings":{"max-connections":"4","c-max-reuse-times":"8",)"
        R"("h-keep-alive-period":30},"download-settings":{"server":"d.example","port":443,)"
        R"("tls":true,"servername":"dn","alpn":["h2"],"skip-cert-verify":true,"path":"/d",)"
        R"("headers":{"X":"1"},"reuse-settings":{"max-concurrency":"2"}}}})"}},
      // A bad extra is ignored; an unrecognised download object adds nothing.
      {"vless://u@h:443?type=xhttp&host=hh&extra=%7Bbad#xb",
       {R"({"name":"xb","type":"vless","server":"h","port":"443","uuid":"u","udp":true,)"
        R"("xudp":true,"network":"xhttp","xhttp-opts":{"host":"hh"}})"}},
      {"vless://u@h:443?type=xhttp&extra=%7B%22downloadSettings%22%3A%7B%22foo%22%3A1%7D%2C%22ses"
       "sionIDPlacement%22%3A%22q%22%2C%22sessionPlacement%22%3A%22p%22%2C%22sessionIDLength%22%3A"
       "7.9%7D#xd",
       {R"({"name":"xd","type":"vless","server":"h","port":"443","uuid":"u","udp":true,)"
        R"("xudp":true,"network":"xhttp","xhttp-opts":{"session-placement":"q",)"
        R"("session-length":"7"}})"}},
  });
}

TEST(ConvertBodyTest, LinesAndNames) {
  // Trailing spaces and "\r" are trimmed; a line with leading spaces is skipped.
  auto r = Convert(
      "trojan://p@h:1#N  \r\n"
      "  trojan://p@h:2#lead\n"
      "trojan://p@h:3#N\r\n"
      "\n"
      "no scheme here\n"
      "gopher://h:4#other\n"
      "trojan://p@h:5#N\n"
      "trojan://p@h:6#N-01");
  ASSERT_EQ(r.proxies.size(), 4u);
  std::vector<std::string> names;
  for (const auto& p : r.proxies) names.push_back(json::parse(p).at("name").as_string().c_str());
  EXPECT_EQ(names, (std::vector<std::string>{"N", "N-01", "N-02", "N-01"}));

  NameTable table;
  std::string last;
  for (int i = 0; i < 101; ++i) last = UniqueName(table, "n");
  EXPECT_EQ(last, "n-100");
  EXPECT_EQ(UniqueName(table, "n-01"), "n-01");

  EXPECT_EQ(Convert("ssr://bad\nvless://u@:1#x\nfoo://bar\n").proxies,
            std::vector<std::string>{kNoProxy});
  EXPECT_EQ(Convert("").proxies, std::vector<std::string>{kNoProxy});
}

std::string ReadFixture(const std::string& name) {
  const char* root = std::getenv("VELORA_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/tests/fixtures/convert/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ConvertBodyTest, Base64Bodies) {
  // A Base64 body wrapped with "\r\n" every 76 characters.
  std::string body = ReadFixture("wrapped_body.txt");
  ASSERT_FALSE(body.empty());
  ASSERT_NE(body.find("\r\n"), std::string::npos);
  auto r = Convert(body);
  ASSERT_EQ(r.proxies.size(), 6u) << (r.proxies.empty() ? "" : r.proxies[0]);
  EXPECT_EQ(json::parse(r.proxies[0]).at("type").as_string(), "ss");
  EXPECT_EQ(json::parse(r.proxies[5]).at("name").as_string(), "last-line");
  // URL-safe Base64 is not decoded, and its text holds no "://".
  EXPECT_EQ(Convert(ReadFixture("urlsafe_body.txt")).proxies, std::vector<std::string>{kNoProxy});
}

TEST(ConvertBase64Test, Variants) {
  EXPECT_EQ(*TryDecodeBase64("YWJj"), "abc");
  EXPECT_EQ(*TryDecodeBase64("YWI"), "ab");
  EXPECT_EQ(*TryDecodeBase64("YWI="), "ab");
  EXPECT_EQ(*TryDecodeBase64("_-8"), "\xff\xef");
  EXPECT_EQ(*TryDecodeBase64("__8="), "\xff\xff");
  EXPECT_EQ(*TryDecodeBase64("YW\r\nJj"), "abc");
  auto bad = TryDecodeBase64("YW=j");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid base64-encoded string");
}

TEST(ConvertUrlTest, GoRules) {
  auto u = ParseUrl("scheme://us%20er:p%3Ass@[::1]:80/a%2Fb/c?x=1&y=%zz&z=a+b&w;=1&x=2#fr%20ag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->user->username, "us er");
  EXPECT_EQ(u->user->password, "p:ss");
  EXPECT_EQ(u->user->String(), "us%20er:p%3Ass");
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "80");
  EXPECT_EQ(u->path, "/a/b/c");
  EXPECT_EQ(u->EscapedPath(), "/a%2Fb/c");
  EXPECT_EQ(u->fragment, "fr ag");
  auto [q, err] = ParseQuery(u->raw_query);
  EXPECT_TRUE(err);  // "y" and "w;" were dropped
  EXPECT_EQ(q.All("x"), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(q.Has("y"));
  EXPECT_EQ(q.Get("z"), "a b");
  EXPECT_EQ(q.Encode(), "x=1&x=2&z=a+b");

  for (const char* bad :
       {"h://x:1a", "h://[::1", "h://a b:1", "h://u^p@h:1", "1h://x", "h://x:1#%zz", "h://x\n"}) {
    EXPECT_FALSE(ParseUrl(bad)) << bad;
  }
  auto ref = ParseUrl("/p?ed=2048&eh=x");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->String(), "/p?ed=2048&eh=x");
}

TEST(ConvertTablesTest, AgentsAndHosts) {
  const auto& agents = UserAgents();
  EXPECT_EQ(agents.size(), 250u);
  EXPECT_EQ(std::set<std::string>(agents.begin(), agents.end()).size(), 250u);
  HeaderMap h;
  SetUserAgent(h);
  ASSERT_EQ(h["User-Agent"].size(), 1u);
  HeaderMap own{{"User-Agent", {"mine"}}};
  SetUserAgent(own);
  EXPECT_EQ(own["User-Agent"], std::vector<std::string>{"mine"});
  for (int i = 0; i < 20; ++i) {
    std::string host = RandHost();
    EXPECT_EQ(host.substr(3, 3), "---") << host;
    EXPECT_EQ(host[8], '-') << host;
    EXPECT_NE(host.find('.', 17), std::string::npos) << host;
  }
}

}  // namespace
}  // namespace orvane::common::convert
