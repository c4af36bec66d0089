// Test helpers: an upstream in memory and small builders of queries and answers.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "component/hosts/hosts.h"
#include "constant/rule.h"
#include "dns/client.h"
#include "dns/front.h"
#include "dns/resolver.h"

namespace orvane::dns::testing {

// A domain matcher that matches one name exactly.
class DomainIs final : public constant::DomainMatcher {
 public:
  explicit DomainIs(std::string d) : d_(std::move(d)) {}
  bool MatchDomain(std::string_view d) const override { return d == d_; }

 private:
  std::string d_;
};

// Answers by question name and type from a table; anything else gets 192.0.2.1 / 2001:db8::1.
// Names listed in `silent` never get an answer: the exchange waits until its context ends.
// Counts every question it saw, by its text.
class TableClient final : public Client {
 public:
  std::string Address() const override { return "table://upstream"; }
  Task<Result<Msg>> ExchangeContext(const context::Context& ctx, const Msg& m) override {
    const Question q = m.questions.at(0);
    {
      std::lock_guard lk(mu);
      seen[q.String()]++;
    }
    calls++;
    if (silent) {
      co_await ctx.Done();
      co_return Fail(ctx.Err());
    }
    Msg r;
    r.SetReply(m);
    r.header.recursion_available = true;
    auto it = answers.find(q.String());
    if (it != answers.end()) {
      r.answers = it->second;
    } else if (q.type == kTypeA) {
      r.answers.push_back(RR{q.name, kTypeA, kClassINET, 60, A{netip::MustParseAddr("192.0.2.1")}});
    } else if (q.type == kTypeAAAA) {
      r.answers.push_back(
          RR{q.name, kTypeAAAA, kClassINET, 60, AAAA{netip::MustParseAddr("2001:db8::1")}});
    } else if (q.type == kTypeMX) {
      r.answers.push_back(RR{q.name, kTypeMX, kClassINET, 60, MX{10, "mail.example."}});
    }
    co_return r;
  }
  int Seen(const std::string& question) {
    std::lock_guard lk(mu);
    return seen[question];
  }

  std::map<std::string, std::vector<RR>> answers;  // by "name. IN TYPE"
  bool silent = false;
  std::atomic<int> calls{0};
  std::mutex mu;
  std::map<std::string, int> seen;
};

// A resolver with one upstream and a cache.
inline ResolverPtr ResolverOver(std::shared_ptr<Client> c, bool ipv6 = true) {
  Resolver::Parts p;
  p.ipv6 = ipv6;
  p.main = {std::move(c)};
  p.cache = NewCache("", 0);
  p.clock = clock::System();
  return std::make_shared<Resolver>(std::move(p));
}

inline Msg Query(const std::string& name, uint16_t type) {
  Msg q;
  q.SetQuestion(name, type);
  return q;
}

// n A records under one name: a large answer.
inline std::vector<RR> ManyA(const std::string& name, int n) {
  std::vector<RR> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(RR{name, kTypeA, kClassINET, 60,
                     A{netip::AddrFrom4({10, 9, static_cast<uint8_t>(i / 250),
                                         static_cast<uint8_t>(i % 250 + 1)})}});
  }
  return out;
}

// A front's parts beside its system resolver: a system hosts file that lists nothing (/dev/null),
// so that no test reads the machine's own hosts file.
inline ResolverFront::Options FrontOptions() {
  return {.system_hosts =
              std::make_shared<component::hosts::SystemHosts>("/dev/null", clock::System())};
}

}  // namespace orvane::dns::testing
