// Small routines on answers that the resolver, the DNS server chain and the client wrappers share:
// TTL arithmetic, the IP-question test, the empty answer, addresses of an answer and the one-line
// log text of an answer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/netip/netip.h"
#include "dns/msg/msg.h"

namespace orvane::dns {

// The smallest TTL of the records; 0 for none.
uint32_t MinimalTTL(std::span<const RR> records);
// Lowers the records so that the smallest TTL becomes `remaining` (1 when 0) and the others keep
// their distance to it; no TTL grows and none falls below 1.
void UpdateTTL(std::span<RR> records, uint32_t remaining);
// What UpdateTTL makes of one record's TTL, given the smallest TTL of its section.
uint32_t UpdatedTTL(uint32_t ttl, uint32_t section_min, uint32_t remaining);
// UpdateTTL on the answer, authority and additional sections, each on its own.
void UpdateMsgTTL(Msg& m, uint32_t remaining);
// Sets every TTL of the answer and authority sections and of the additional records but OPT.
void SetMsgTTL(Msg& m, uint32_t ttl);

// Class IN and type A, AAAA or CNAME.
bool IsIPRequest(const Question& q);
// A NOERROR reply to the request with no records, authoritative and recursion available.
Msg HandleMsgWithEmptyAnswer(const Msg& request);
// The addresses of the A and AAAA answer records in order (IPv4-mapped ones as IPv4).
std::vector<netip::Addr> MsgToIP(const Msg& m);
// "alpn:h2,h3;pn:public.name;ipv4hint;ipv6hint", the parts that the HTTPS answers give.
std::string MsgToHTTPSRRInfo(const Msg& m);
// "[1.2.3.4 5.6.7.8] A", or for HTTPS questions "[alpn:h2] HTTPS".
std::string MsgToLogString(const Msg& m);

}  // namespace orvane::dns
