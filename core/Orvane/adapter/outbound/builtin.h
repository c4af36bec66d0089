// The outbounds without a server of their own: Direct (straight to the destination), Dns (answers
// DNS itself), Reject (refuses, at once or by stalling) and Rematch (back to the rule matcher with
// new hints). They are the engine's fixed built-ins (DIRECT, REJECT, REJECT-DROP, COMPATIBLE,
// PASS, PASS-RULE) and the configurable kinds direct, dns, reject and rematch.
#pragma once

#include <optional>

#include "adapter/outbound/base.h"
#include "component/loopback/detector.h"

namespace orvane::adapter::outbound {

struct DirectOption {
  BasicOption basic;
  std::string name;
  static const structure::Fields& StructureFields();
};
struct DnsOption {
  BasicOption basic;
  std::string name;
  static const structure::Fields& StructureFields();
};
struct RejectOption {
  BasicOption basic;
  std::string name;
  static const structure::Fields& StructureFields();
};
struct RematchOption {
  BasicOption basic;
  std::string name;
  std::optional<std::string> target_rematch_name;
  std::optional<std::string> target_sub_rule;
  static const structure::Fields& StructureFields();
};

class Direct final : public Base {
 public:
  Direct(BaseOption opt, EnvironmentPtr env, std::shared_ptr<component::loopback::Detector> d)
      : Base(std::move(opt), std::move(env)), loopback_(std::move(d)) {}

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  Task<Status> ResolveUDP(const context::Context& ctx, constant::Metadata& m) override;
  // Callers that resolve names themselves do so before dialling through DIRECT.
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }

 private:
  std::shared_ptr<component::loopback::Detector> loopback_;
};

class Dns final : public Base {
 public:
  using Base::Base;
  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  Task<Status> ResolveUDP(const context::Context& ctx, constant::Metadata& m) override;
};

class Reject final : public Base {
 public:
  Reject(BaseOption opt, EnvironmentPtr env, bool drop)
      : Base(std::move(opt), std::move(env)), drop_(drop) {}
  Reject(BaseOption opt, EnvironmentPtr env, utils::UUID id, bool drop)
      : Base(std::move(opt), std::move(env), id), drop_(drop) {}
  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  Task<Status> ResolveUDP(const context::Context& ctx, constant::Metadata& m) override;

 private:
  bool drop_;
};

class Rematch final : public Base {
 public:
  Rematch(BaseOption opt, EnvironmentPtr env, std::optional<std::string> name,
          std::optional<std::string> sub_rule)
      : Base(std::move(opt), std::move(env)),
        target_rematch_name_(std::move(name)),
        target_sub_rule_(std::move(sub_rule)) {}
  // The record is the caller's: the hints are written into it.
  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;

 private:
  void Apply(const constant::Metadata& m) const;
  std::optional<std::string> target_rematch_name_;
  std::optional<std::string> target_sub_rule_;
};

// The fixed built-ins.
std::shared_ptr<Direct> NewDirect(EnvironmentPtr env);
std::shared_ptr<Direct> NewCompatible(EnvironmentPtr env);
std::shared_ptr<Reject> NewReject(EnvironmentPtr env);
std::shared_ptr<Reject> NewRejectDrop(EnvironmentPtr env);
std::shared_ptr<Reject> NewPass(EnvironmentPtr env);
std::shared_ptr<Reject> NewPassRule(EnvironmentPtr env);

// The configurable kinds.
std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& o, EnvironmentPtr env);
std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& o, EnvironmentPtr env);
std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& o, EnvironmentPtr env);
Result<std::shared_ptr<Rematch>> NewRematch(const RematchOption& o, EnvironmentPtr env);

// The largest DNS datagram the DNS outbound answers; longer ones are dropped.
inline constexpr size_t kMaxDnsPacket = 2048;
// Queries of one DNS outbound packet connection answered at once; more are dropped, so a flood
// towards a dead upstream holds at most this many waiting tasks.
inline constexpr size_t kMaxDnsWaiters = 256;
// How long one query through the DNS outbound may take before it is answered with a failure.
inline constexpr auto kDnsTimeout = std::chrono::seconds(5);
// How long REJECT-DROP stalls a buffered read.
inline constexpr auto kDropStall = std::chrono::seconds(60);

// A DNS service over the dialer's resolver: A and AAAA questions are looked up, other types get
// an empty answer, a failed lookup a server failure.
DnsServicePtr NewResolverDnsService(dialer::ResolverPtr r);

}  // namespace orvane::adapter::outbound
