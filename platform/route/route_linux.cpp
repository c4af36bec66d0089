/*
 * Speaks rtnetlink to the kernel to add, delete, look up and sweep away routes and policy rules.
 * Add and Delete meet in Run, which turns an Entry into a Request, sends it through
 * SendAndAwaitAck and maps the errno that comes back to an Outcome. RemoveStale works the other
 * way round: it reads what the kernel holds through Dump and sends matching messages back as
 * deletions. An operation that uses netlink holds mu_ throughout and opens and closes its own
 * socket, so only seq_ lives on between calls.
 */
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/route/route.h"

namespace velora::platform::route {

namespace {

// Sends one request (which asks for an acknowledgement) and waits for it: 0 or the kernel's errno.
int SendAndAwaitAck(int fd, const void* msg, size_t len, uint32_t seq) {
  // A zero port id in the address means the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, msg, len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return errno;
  alignas(nlmsghdr) char reply[8192];
  for (;;) {
    ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    if (n < 0) {
      // The request is already out, so only the wait is repeated; sending an add twice would earn
      // EEXIST from our own first copy.
      if (errno == EINTR) continue;
      return errno;
    }
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      // Anything that does not answer this sequence number is passed over, and the outer loop then
      // receives again.
      if (h->nlmsg_seq != seq || h->nlmsg_type != NLMSG_ERROR) continue;
      // An acknowledgement is an NLMSG_ERROR whose error is 0, and a failure holds the negated
      // errno: -17 comes out as 17, EEXIST.
      return -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
    }
  }
}

// Every message of a dump of `type` (RTM_GETRULE, RTM_GETROUTE) for the family, whole.
std::vector<std::string> Dump(int fd, uint16_t type, int family, uint32_t seq) {
  struct {
    nlmsghdr h;
    rtmsg m;  // fib_rule_hdr starts with the family, as rtmsg does
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.h.nlmsg_type = type;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = seq;
  req.m.rtm_family = static_cast<unsigned char>(family);
  std::vector<std::string> out;
  if (::send(fd, &req, req.h.nlmsg_len, 0) < 0) return out;
  alignas(nlmsghdr) char buf[32768];
  // The kernel spreads a dump over several datagrams with several messages in each; only
  // NLMSG_DONE or an error message marks its end.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return out;
      // The copy is needed because the next recv overwrites buf. It keeps header and attributes
      // together, so RemoveStale can send the message back.
      out.emplace_back(reinterpret_cast<const char*>(h), h->nlmsg_len);
    }
  }
}

// One rtnetlink request with its attributes, sent and acknowledged.
class Request {
 public:
  // Body has to come before the first Attr, since both append at nlmsg_len. NLM_F_ACK is set on
  // each request because Send waits for an answer on success too.
  Request(uint16_t type, uint16_t flags) {
    auto* h = Header();
    h->nlmsg_len = NLMSG_LENGTH(0);
    h->nlmsg_type = type;
    h->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
  }
  template <class T>
  T* Body() {
    // The pointer leads into buf_, which never moves, so Run can go on filling header fields after
    // attributes have been appended.
    auto* h = Header();
    auto* p = reinterpret_cast<T*>(buf_ + NLMSG_ALIGN(h->nlmsg_len));
    std::memset(p, 0, sizeof(T));
    h->nlmsg_len = NLMSG_ALIGN(h->nlmsg_len) + NLMSG_ALIGN(sizeof(T));
    return p;
  }
  void Attr(uint16_t type, const void* data, size_t len) {
    auto* h = Header();
    // With an rtmsg in place the length is 16 + 12 = 28, and a 4-byte attribute takes 8 more,
    // giving 36 of the 512 bytes.
    if (NLMSG_ALIGN(h->nlmsg_len) + RTA_ALIGN(RTA_LENGTH(len)) > sizeof buf_) {
      // Remembered until Send, which then returns EMSGSIZE and sends nothing. A rule that lost a
      // selector would match more traffic than was asked for.
      overflow_ = true;
      return;
    }
    auto* a = reinterpret_cast<rtattr*>(buf_ + NLMSG_ALIGN(h->nlmsg_len));
    a->rta_type = type;
    // The attribute's own length leaves out the padding: a 1-byte value has rta_len 5, while the
    // message grows by 8.
    a->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(a), data, len);
    h->nlmsg_len = NLMSG_ALIGN(h->nlmsg_len) + RTA_ALIGN(a->rta_len);
  }
  void Attr32(uint16_t type, uint32_t v) { Attr(type, &v, sizeof v); }
  nlmsghdr* Header() { return reinterpret_cast<nlmsghdr*>(buf_); }
  // 0 or the kernel's errno.
  int Send(int fd, uint32_t seq) {
    if (overflow_) return EMSGSIZE;
    Header()->nlmsg_seq = seq;
    return SendAndAwaitAck(fd, buf_, Header()->nlmsg_len, seq);
  }

 private:
  alignas(nlmsghdr) char buf_[512]{};
  bool overflow_ = false;
};

class Netlink final : public System {
 public:
  // Both directions build the same attributes, so a deletion names the entry by all that it was
  // added with.
  Outcome Add(const Entry& e, std::string* error) override { return Run(e, true, error); }
  Outcome Delete(const Entry& e, std::string* error) override { return Run(e, false, error); }

  // Gives the device of the lowest-metric default route in the main table, or an empty string if
  // there is none.
  std::string DefaultInterface(int family, const std::string& skip) override {
    std::lock_guard lk(mu_);
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return "";
    struct {
      nlmsghdr h;
      rtmsg m;
    } req{};
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.h.nlmsg_type = RTM_GETROUTE;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = ++seq_;
    req.m.rtm_family = static_cast<unsigned char>(family == 4 ? AF_INET : AF_INET6);
    std::string best;
    // Only a strictly lower metric replaces the best, so the first of equal routes wins.
    uint32_t best_metric = UINT32_MAX;
    if (::send(fd, &req, req.h.nlmsg_len, 0) >= 0) {
      alignas(nlmsghdr) char buf[32768];
      bool done = false;
      while (!done) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
             h = NLMSG_NEXT(h, n)) {
          if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
            done = true;
            break;
          }
          if (h->nlmsg_type != RTM_NEWROUTE) continue;
          auto* m = static_cast<rtmsg*>(NLMSG_DATA(h));
          // A destination length of 0 is the default route; the type check drops defaults that
          // refuse traffic and lead to no device.
          if (m->rtm_dst_len != 0 || m->rtm_type != RTN_UNICAST) continue;
          // The header's table field has 8 bits, so RTA_TABLE overrides it when present. A route
          // without RTA_PRIORITY counts as metric 0.
          uint32_t table = m->rtm_table, oif = 0, metric = 0;
          int len = static_cast<int>(RTM_PAYLOAD(h));
          for (auto* a = RTM_RTA(m); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
            if (a->rta_type == RTA_TABLE) std::memcpy(&table, RTA_DATA(a), 4);
            if (a->rta_type == RTA_OIF) std::memcpy(&oif, RTA_DATA(a), 4);
            if (a->rta_type == RTA_PRIORITY) std::memcpy(&metric, RTA_DATA(a), 4);
          }
          if (table != RT_TABLE_MAIN || oif == 0 || metric >= best_metric) continue;
          char name[IF_NAMESIZE] = {};
          // The skipped device is turned down before best_metric changes, so it cannot hide a
          // worse route: skipping vr1 at metric 0 still finds vr0 at metric 5.
          if (!::if_indextoname(oif, name) || skip == name) continue;
          best = name;
          best_metric = metric;
        }
      }
    }
    ::close(fd);
    return best;
  }

  // Picks entries by number alone, whoever added them: both families' rules at rule_priority and
  // the one after it, and their routes in the table.
  Status RemoveStale(int table, int rule_priority) override {
    std::lock_guard lk(mu_);
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return orvane::Fail(std::string("remove stale entries: ") + std::strerror(errno));
    // Only the first failure is reported; the sweep still tries the remaining entries.
    std::string first;
    // Each entry is deleted by sending back what the dump said of it.
    auto remove = [&](std::string msg, uint16_t type, const std::string& what) {
      auto* h = reinterpret_cast<nlmsghdr*>(msg.data());
      h->nlmsg_type = type;
      // Replaces the flags the dump had set, which describe a reply and not a request.
      h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
      h->nlmsg_seq = ++seq_;
      const int rc = SendAndAwaitAck(fd, msg.data(), msg.size(), h->nlmsg_seq);
      // ENOENT and ESRCH mean the entry is gone already, which is the result wanted.
      if (rc != 0 && rc != ENOENT && rc != ESRCH && first.empty()) {
        first = "remove stale " + what + ": " + std::strerror(rc);
      }
    };
    for (int family : {AF_INET, AF_INET6}) {
      // Dump has read everything before the loop starts, so deletions can use the same socket
      // without mixing with a running dump.
      for (auto& msg : Dump(fd, RTM_GETRULE, family, ++seq_)) {
        auto* h = reinterpret_cast<nlmsghdr*>(msg.data());
        if (h->nlmsg_type != RTM_NEWRULE) continue;
        auto* r = static_cast<fib_rule_hdr*>(NLMSG_DATA(h));
        uint32_t priority = 0;
        bool has_priority = false;
        int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(fib_rule_hdr)));
        for (auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(r) + NLMSG_ALIGN(sizeof *r));
             RTA_OK(a, len); a = RTA_NEXT(a, len)) {
          if (a->rta_type == FRA_PRIORITY) {
            std::memcpy(&priority, RTA_DATA(a), 4);
            has_priority = true;
          }
        }
        // A rule without the attribute is left alone and not taken for priority 0. For 9000 the
        // sweep covers 9000 and 9001.
        if (!has_priority || (priority != static_cast<uint32_t>(rule_priority) &&
                              priority != static_cast<uint32_t>(rule_priority) + 1)) {
          continue;
        }
        remove(std::move(msg), RTM_DELRULE, "rule " + std::to_string(priority));
      }
      // Routes go after the family's rules, so by then those rules no longer send lookups into the
      // table being emptied.
      for (auto& msg : Dump(fd, RTM_GETROUTE, family, ++seq_)) {
        auto* h = reinterpret_cast<nlmsghdr*>(msg.data());
        if (h->nlmsg_type != RTM_NEWROUTE) continue;
        auto* m = static_cast<rtmsg*>(NLMSG_DATA(h));
        uint32_t in_table = m->rtm_table;
        int len = static_cast<int>(RTM_PAYLOAD(h));
        for (auto* a = RTM_RTA(m); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
          if (a->rta_type == RTA_TABLE) std::memcpy(&in_table, RTA_DATA(a), 4);
        }
        if (in_table != static_cast<uint32_t>(table)) continue;
        remove(std::move(msg), RTM_DELROUTE, "route of table " + std::to_string(table));
      }
    }
    ::close(fd);
    if (!first.empty()) return orvane::Fail(first);
    return orvane::Ok();
  }

  // Needs no lock, as it does not touch seq_.
  std::vector<std::string> Interfaces() override {
    std::vector<std::string> out;
    if (auto* list = ::if_nameindex()) {
      for (auto* i = list; i->if_index != 0; ++i) out.emplace_back(i->if_name);
      ::if_freenameindex(list);
    }
    return out;
  }

 private:
  // Writes to error on every outcome but kDone, so the pointer must be valid.
  Outcome Run(const Entry& e, bool add, std::string* error) {
    std::lock_guard lk(mu_);
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
      *error = std::strerror(errno);
      return Outcome::kFailed;
    }
    int rc = 0;
    if (e.kind == Entry::Kind::kRoute) {
      const bool unreachable = e.route.type == Route::Type::kUnreachable;
      unsigned index = 0;
      if (!unreachable) {
        index = ::if_nametoindex(e.route.device.c_str());
        if (index == 0) {
          ::close(fd);
          *error = "no device " + e.route.device;
          // The kernel drops a device's routes along with the device, so on deletion there is
          // nothing left to remove.
          return add ? Outcome::kFailed : Outcome::kMissing;
        }
      }
      // NLM_F_EXCL makes the kernel answer EEXIST for an entry that is already there, which
      // becomes kExists and tells the caller it is not its own.
      Request r(add ? RTM_NEWROUTE : RTM_DELROUTE, add ? NLM_F_CREATE | NLM_F_EXCL : 0);
      const auto& p = e.route.destination;
      auto* m = r.Body<rtmsg>();
      m->rtm_family = p.addr().Is4() ? AF_INET : AF_INET6;
      m->rtm_dst_len = static_cast<unsigned char>(p.Bits());
      // Table 2022 does not fit in 8 bits, so the header says unspecified and RTA_TABLE below
      // carries the number.
      m->rtm_table = static_cast<unsigned char>(e.route.table < 256 ? e.route.table : int{RT_TABLE_UNSPEC});
      m->rtm_protocol = RTPROT_BOOT;
      // Link scope fits a route that names a device and no gateway.
      m->rtm_scope = unreachable ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
      m->rtm_type = unreachable ? RTN_UNREACHABLE : RTN_UNICAST;
      auto bytes = p.addr().AsSlice();
      if (p.Bits() > 0) r.Attr(RTA_DST, bytes.data(), bytes.size());
      if (index) r.Attr32(RTA_OIF, index);
      if (e.route.metric) r.Attr32(RTA_PRIORITY, e.route.metric);
      r.Attr32(RTA_TABLE, static_cast<uint32_t>(e.route.table));
      rc = r.Send(fd, ++seq_);
    } else {
      const auto& u = e.rule;
      for (const auto* name : {&u.iif, &u.oif}) {
        // IF_NAMESIZE counts the terminating zero, so a name has at most 15 characters; no rule
        // can hold a longer one, hence kMissing on deletion.
        if (name->size() >= IF_NAMESIZE) {
          ::close(fd);
          *error = "interface name too long: " + *name;
          return add ? Outcome::kFailed : Outcome::kMissing;
        }
      }
      Request r(add ? RTM_NEWRULE : RTM_DELRULE, add ? NLM_F_CREATE | NLM_F_EXCL : 0);
      auto* h = r.Body<fib_rule_hdr>();
      h->family = u.family == 4 ? AF_INET : AF_INET6;
      r.Attr32(FRA_PRIORITY, static_cast<uint32_t>(u.priority));
      if (u.action == Rule::Action::kUnreachable) {
        h->action = FR_ACT_UNREACHABLE;
      } else {
        h->action = FR_ACT_TO_TBL;
        h->table = static_cast<uint8_t>(u.table < 256 ? u.table : int{RT_TABLE_UNSPEC});
        r.Attr32(FRA_TABLE, static_cast<uint32_t>(u.table));
      }
      // Selectors are sent only when set. The kernel wants all of them to match, so each one
      // narrows the rule.
      if (u.to) {
        h->dst_len = static_cast<uint8_t>(u.to->Bits());
        auto bytes = u.to->addr().AsSlice();
        r.Attr(FRA_DST, bytes.data(), bytes.size());
      }
      if (u.uid) {
        fib_rule_uid_range range{u.uid->start, u.uid->end};
        r.Attr(FRA_UID_RANGE, &range, sizeof range);
      }
      if (u.ipproto) {
        const uint8_t proto = static_cast<uint8_t>(u.ipproto);
        r.Attr(FRA_IP_PROTO, &proto, 1);
      }
      if (u.sport) {
        fib_rule_port_range range{u.sport->start, u.sport->end};
        r.Attr(FRA_SPORT_RANGE, &range, sizeof range);
      }
      if (u.dport) {
        fib_rule_port_range range{u.dport->start, u.dport->end};
        r.Attr(FRA_DPORT_RANGE, &range, sizeof range);
      }
      if (!u.iif.empty()) r.Attr(FRA_IFNAME, u.iif.c_str(), u.iif.size() + 1);
      if (!u.oif.empty()) r.Attr(FRA_OIFNAME, u.oif.c_str(), u.oif.size() + 1);
      rc = r.Send(fd, ++seq_);
    }
    ::close(fd);
    if (rc == 0) return Outcome::kDone;
    *error = std::strerror(rc);
    if (add && rc == EEXIST) return Outcome::kExists;
    // ENODEV counts as missing too, for a device that vanishes after its index was looked up.
    if (!add && (rc == ESRCH || rc == ENOENT || rc == ENODEV)) return Outcome::kMissing;
    return Outcome::kFailed;
  }

  // Guards seq_ and lets one netlink operation of this object run at a time.
  std::mutex mu_;
  uint32_t seq_ = 0;
};

}  // namespace

SystemPtr NewSystem() { return std::make_shared<Netlink>(); }

}  // namespace velora::platform::route
