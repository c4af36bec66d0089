/*
 * Counts the bytes that pass through tunnel connections and keeps the list of those still open.
 * NewTCPTracker and NewUDPTracker wrap an outbound connection and join it to the Manager; reads
 * and writes then go on to the wrapped connection, and their sizes are added to the tracker's own
 * totals and, if it pushes, to the Manager's counters. Tick turns the bytes of the last period
 * into rates, while Snapshot gathers the live connections and the totals for JSON output. The
 * first Close takes a tracker off the list. Trackers hold a plain pointer to the Manager, so it
 * must outlive them.
 */
#include "tunnel/statistic/statistic.h"

#include <unistd.h>

#include <ctime>

#include "component/memory/memory.h"

namespace orvane::tunnel::statistic {

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 can leave a negative fraction. Half a
  // second before the epoch gives secs 0 and frac -500000000, which becomes secs -1 and frac
  // 500000000.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm {};
  // The reentrant form fills the caller's struct; localtime's shared static result could be
  // overwritten by another thread.
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (frac != 0) {
    char f[16];
    // Padding to nine digits keeps leading zeros: 120000000 gives ".120000000", trimmed to ".12".
    // A nonzero fraction has a nonzero digit, so the trimming stops before the point.
    snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char z[32];
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // The sign is printed apart from the digits, so off must be positive here. An offset of -18000
    // seconds gives "-05:00", and 19800 gives "+05:30".
    snprintf(z, sizeof z, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += z;
  }
  return out;
}

void TrackerInfo::WriteJSON(jsonw::Writer& w) const {
  w.BeginObject();
  w.Key("id").String(uuid.String());
  w.Key("metadata");
  if (metadata) {
    metadata->WriteJSON(w);
  } else {
    w.Null();
  }
  // The totals may grow while this runs, so the two numbers can come from slightly different
  // moments.
  w.Key("upload").Int(upload_total.load(std::memory_order_relaxed));
  w.Key("download").Int(download_total.load(std::memory_order_relaxed));
  w.Key("start").String(FormatTime(start));
  w.Key("chains").BeginArray();
  for (const auto& c : chain) w.String(c);
  w.EndArray();
  w.Key("providerChains").BeginArray();
  for (const auto& c : provider_chain) w.String(c);
  w.EndArray();
  w.Key("rule").String(rule);
  w.Key("rulePayload").String(rule_payload);
  w.EndObject();
}

std::string TrackerInfo::MarshalJSON() const {
  jsonw::Writer w(512);
  WriteJSON(w);
  return w.Take();
}

std::string Snapshot::MarshalJSON() const {
  jsonw::Writer w(256 + connections.size() * 512);
  w.BeginObject();
  w.Key("downloadTotal").Int(download_total);
  w.Key("uploadTotal").Int(upload_total);
  w.Key("connections").BeginArray();
  for (const auto& c : connections) c->WriteJSON(w);
  w.EndArray();
  w.Key("memory").Uint(memory);
  w.EndObject();
  return w.Take();
}

// A pid of 0 selects the current process. An empty hook is stored as a null pointer, which is what
// Join tests for.
Manager::Manager(std::unique_ptr<velora::platform::ProcMem> mem, int32_t pid, JoinHook hook)
    : pid_(pid != 0 ? pid : static_cast<int32_t>(::getpid())),
      mem_(std::move(mem)),
      hook_(hook ? std::make_shared<const JoinHook>(std::move(hook)) : nullptr) {}

void Manager::SetJoinHook(JoinHook hook) {
  // The function is wrapped before the lock is taken, so the lock covers little more than the
  // swap. A Join that has already copied the old pointer still runs the old hook, which stays
  // alive until that call ends.
  auto h = hook ? std::make_shared<const JoinHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(hook_mu_);
  hook_ = std::move(h);
}

void Manager::Join(const TrackerPtr& t) {
  // The hook runs outside the lock; holding it by a shared pointer spares copying the function
  // (and what it captured) for each connection.
  std::shared_ptr<const JoinHook> hook;
  {
    std::lock_guard lock(hook_mu_);
    hook = hook_;
  }
  if (hook) (*hook)(t);
  // Stored only after the hook has returned, so the hook sees the tracker before Get can find it.
  connections_.Store(t->ID(), std::weak_ptr<Tracker>(t));
  const size_t now = Count();
  size_t high = high_water_.load(std::memory_order_relaxed);
  // A failed exchange reloads high, so the loop ends when another thread has stored a larger mark.
  // With now 7 and high 5, a rival storing 9 makes the test 7 > 9 and nothing is written.
  while (now > high && !high_water_.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
}

void Manager::Leave(const Tracker& t) { connections_.Delete(t.ID()); }

TrackerPtr Manager::Get(const std::string& id) {
  auto [t, ok] = connections_.Load(id);
  // An entry whose tracker is already destroyed gives null, just like an unknown id.
  return ok ? t.lock() : nullptr;
}

void Manager::Range(const std::function<bool(const TrackerPtr&)>& fn) {
  connections_.Range([&](const std::string&, const std::weak_ptr<Tracker>& w) {
    auto t = w.lock();
    // Expired entries are skipped by returning true, which keeps the walk going. The locked
    // pointer keeps the tracker alive while fn runs.
    return t ? fn(t) : true;
  });
}

size_t Manager::Count() { return static_cast<size_t>(connections_.Size()); }

size_t Manager::TakeHighWater() {
  const size_t now = Count();
  // The mark restarts from the present count, not from 0. After a peak of 9 with 4 still open,
  // this returns 9 and leaves 4 as the new mark.
  return std::max(now, high_water_.exchange(now, std::memory_order_relaxed));
}

// A proxied amount goes into both sets of counters: 100 direct and 50 proxied bytes make 150
// overall and 50 proxied.
void Manager::AddUpload(int64_t n, bool proxied) {
  if (proxied) {
    proxy_upload_temp_.fetch_add(n, std::memory_order_relaxed);
    proxy_upload_total_.fetch_add(n, std::memory_order_relaxed);
  }
  upload_temp_.fetch_add(n, std::memory_order_relaxed);
  upload_total_.fetch_add(n, std::memory_order_relaxed);
}

void Manager::AddDownload(int64_t n, bool proxied) {
  if (proxied) {
    proxy_download_temp_.fetch_add(n, std::memory_order_relaxed);
    proxy_download_total_.fetch_add(n, std::memory_order_relaxed);
  }
  download_temp_.fetch_add(n, std::memory_order_relaxed);
  download_total_.fetch_add(n, std::memory_order_relaxed);
}

// Returns what the last Tick stored, so it is 0 before the first one. The values are bytes per
// tick period, which equals bytes per second only with a period of one second.
Traffic Manager::NowTraffic(bool proxy_only) const {
  if (proxy_only) return {proxy_upload_blip_.load(), proxy_download_blip_.load()};
  return {upload_blip_.load(), download_blip_.load()};
}

Traffic Manager::TotalTraffic(bool proxy_only) const {
  if (proxy_only) return {proxy_upload_total_.load(), proxy_download_total_.load()};
  return {upload_total_.load(), download_total_.load()};
}

uint64_t Manager::Memory() {
  auto r = component::memory::GetMemoryInfo(pid_, mem_.get());
  // The measurement is kept because Snapshot does not measure: it reports the value stored here.
  if (r) memory_.store(r->rss);
  return memory_.load();
}

statistic::Snapshot Manager::Snapshot() {
  statistic::Snapshot s;
  Range([&](const TrackerPtr& t) {
    // The info is shared, not copied, so a connection's totals can still grow between this call
    // and the writing of the JSON.
    s.connections.push_back(t->Info());
    return true;
  });
  s.upload_total = upload_total_.load();
  s.download_total = download_total_.load();
  s.memory = memory_.load();
  return s;
}

// Clears the overall and proxied counters one at a time. The trackers' own totals, the connection
// list, the high-water mark and the last memory reading stay as they are.
void Manager::ResetStatistic() {
  for (auto* c : {&upload_temp_, &upload_blip_, &upload_total_, &download_temp_, &download_blip_,
                  &download_total_, &proxy_upload_temp_, &proxy_upload_blip_,
                  &proxy_upload_total_, &proxy_download_temp_, &proxy_download_blip_,
                  &proxy_download_total_}) {
    c->store(0);
  }
}

// Each rate is replaced, not added to: 3000 bytes followed by a tick read as 3000, and a second
// tick without traffic brings the rate back to 0.
void Manager::Tick() {
  upload_blip_.store(upload_temp_.exchange(0));
  download_blip_.store(download_temp_.exchange(0));
  proxy_upload_blip_.store(proxy_upload_temp_.exchange(0));
  proxy_download_blip_.store(proxy_download_temp_.exchange(0));
}

Task<void> Manager::RunTicker(clock::ClockPtr clock, context::Context ctx,
                              std::chrono::nanoseconds period) {
  // The callback captures this, so the Manager must stay alive until the context has ended and
  // this coroutine has finished.
  co_await context::Every(std::move(clock), std::move(ctx), period, [this]() -> Task<void> {
    Tick();
    co_return;
  });
}

namespace {

TrackerInfoPtr NewInfo(const constant::MetadataPtr& m, const constant::Chain& chain,
                       const constant::Chain& provider_chain, const std::string& remote,
                       const constant::RulePtr& rule, int64_t upload, int64_t download) {
  // This writes into the caller's metadata object, which the info then shares, so m must not be
  // null.
  m->remote_dst = remote;
  auto info = std::make_shared<TrackerInfo>();
  info->uuid = utils::NewUUIDV4();
  info->start = std::chrono::system_clock::now();
  // The chains are copied now; names appended to the connection later do not appear in this info.
  info->chain.assign(chain.begin(), chain.end());
  info->provider_chain.assign(provider_chain.begin(), provider_chain.end());
  info->metadata = m;
  info->upload_total.store(upload);
  info->download_total.store(download);
  // Without a rule, as for DialerTracker's connections, both strings stay empty and are written as
  // empty JSON strings.
  if (rule) {
    info->rule = std::string(constant::String(rule->RuleType()));
    info->rule_payload = rule->Payload();
  }
  return info;
}

// Adds bytes moved before the tracker existed to the Manager. NewInfo has already put the same
// amounts into the tracker's own totals, whether or not it pushes.
void PushInitial(Manager* manager, bool push, const constant::Chain& chain, int64_t upload,
                 int64_t download) {
  if (!push) return;
  bool proxied = Proxied(chain);
  if (upload > 0) manager->AddUpload(upload, proxied);
  if (download > 0) manager->AddDownload(download, proxied);
}

}  // namespace

TcpTracker::TcpTracker(constant::ConnPtr conn, Manager* manager, constant::MetadataPtr m,
                       const constant::RulePtr& rule, int64_t upload, int64_t download, bool push)
    : constant::ForwardingConn(std::move(conn)), manager_(manager), push_(push) {
  // conn was moved into the base class, so the chains and the remote address are read through
  // next_.
  info_ = NewInfo(m, next_->Chains(), next_->ProviderChains(), next_->RemoteDestination(), rule,
                  upload, download);
  PushInitial(manager_, push_, next_->Chains(), upload, download);
}

void TcpTracker::Upload(int64_t n) {
  if (n <= 0) return;
  // The chain is looked up for each amount, so the choice between direct and proxied follows the
  // connection's chain at that moment.
  if (push_) manager_->AddUpload(n, Proxied(next_->Chains()));
  info_->upload_total.fetch_add(n, std::memory_order_relaxed);
}

void TcpTracker::Download(int64_t n) {
  if (n <= 0) return;
  if (push_) manager_->AddDownload(n, Proxied(next_->Chains()));
  info_->download_total.fetch_add(n, std::memory_order_relaxed);
}

// Each operation holds the tracker (and so the whole connection below it) until it has ended,
// whoever else lets go of the connection meanwhile.
Task<Result<size_t>> TcpTracker::Read(std::span<uint8_t> b) {
  auto self = shared_from_this();
  auto r = co_await next_->Read(b);
  // Bytes read from the outbound connection are the download direction. A failed read carries no
  // length and counts nothing.
  if (r) Download(static_cast<int64_t>(*r));
  co_return r;
}

Task<Result<size_t>> TcpTracker::Write(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  auto r = co_await next_->Write(b);
  if (r) Upload(static_cast<int64_t>(*r));
  co_return r;
}

Task<Status> TcpTracker::ReadBuffer(buf::Buffer& b) {
  auto self = shared_from_this();
  // The status carries no length, so the amount is the buffer's growth: one that goes from 10 to
  // 110 bytes counts 100.
  size_t before = b.Len();
  auto s = co_await next_->ReadBuffer(b);
  Download(static_cast<int64_t>(b.Len() - before));
  co_return s;
}

Task<Status> TcpTracker::WriteBuffer(buf::Buffer b) {
  auto self = shared_from_this();
  // The length is taken before b is moved into the call below.
  auto n = static_cast<int64_t>(b.Len());
  auto s = co_await next_->WriteBuffer(std::move(b));
  Upload(n);
  co_return s;
}

Status TcpTracker::Close() {
  // The exchange returns the old value, so even when two threads close at once only one of them
  // sees false and calls Leave. The wrapped connection's Close runs every time.
  if (!left_.exchange(true, std::memory_order_acq_rel)) manager_->Leave(*this);
  return next_->Close();
}

UdpTracker::UdpTracker(constant::PacketConnPtr conn, Manager* manager, constant::MetadataPtr m,
                       const constant::RulePtr& rule, int64_t upload, int64_t download, bool push)
    : constant::ForwardingPacketConn(std::move(conn)), manager_(manager), push_(push) {
  info_ = NewInfo(m, next_->Chains(), next_->ProviderChains(), next_->RemoteDestination(), rule,
                  upload, download);
  PushInitial(manager_, push_, next_->Chains(), upload, download);
}

// Const because the codec methods that call it are const; the counters it changes lie behind the
// info and manager pointers.
void UdpTracker::Upload(int64_t n) const {
  if (n <= 0) return;
  if (push_) manager_->AddUpload(n, Proxied(next_->Chains()));
  info_->upload_total.fetch_add(n, std::memory_order_relaxed);
}

void UdpTracker::Download(int64_t n) const {
  if (n <= 0) return;
  if (push_) manager_->AddDownload(n, Proxied(next_->Chains()));
  info_->download_total.fetch_add(n, std::memory_order_relaxed);
}

Task<Result<net::ReadFromResult>> UdpTracker::ReadFrom(std::span<uint8_t> b) {
  // Requires the tracker to be owned by a shared pointer, as NewUDPTracker arranges; on any other
  // object shared_from_this throws.
  auto self = shared_from_this();
  auto r = co_await next_->ReadFrom(b);
  if (r) Download(static_cast<int64_t>(r->n));
  co_return r;
}

Task<Result<net::Datagram>> UdpTracker::WaitReadFrom() {
  auto self = shared_from_this();
  auto r = co_await next_->WaitReadFrom();
  if (r) Download(static_cast<int64_t>(r->data.Len()));
  co_return r;
}

Task<Result<size_t>> UdpTracker::WriteTo(std::span<const uint8_t> b, const net::NetAddr& a) {
  auto self = shared_from_this();
  auto r = co_await next_->WriteTo(b, a);
  if (r) Upload(static_cast<int64_t>(*r));
  co_return r;
}

// The bytes are left alone and the sizes summed into one update: datagrams of 100, 1200 and 7
// bytes add 1307. A datagram counted here must not also go through WriteTo, or it would count
// twice.
void UdpTracker::EncodeInPlace(std::span<const std::span<uint8_t>> datagrams) const {
  int64_t n = 0;
  for (auto d : datagrams) n += static_cast<int64_t>(d.size());
  Upload(n);
}

// Empty spans add nothing, so sizes 100, 0 and 7 count as 107 bytes of download.
void UdpTracker::DecodeInPlace(std::span<std::span<uint8_t>> datagrams) const {
  int64_t n = 0;
  for (auto d : datagrams) n += static_cast<int64_t>(d.size());
  Download(n);
}

Status UdpTracker::Close() {
  if (!left_.exchange(true, std::memory_order_acq_rel)) manager_->Leave(*this);
  return next_->Close();
}

std::shared_ptr<TcpTracker> NewTCPTracker(constant::ConnPtr conn, Manager* manager,
                                          constant::MetadataPtr m, const constant::RulePtr& rule,
                                          int64_t upload, int64_t download, bool push) {
  auto t = std::make_shared<TcpTracker>(std::move(conn), manager, std::move(m), rule, upload,
                                        download, push);
  // Joining has to wait until construction is over, because the list and the hook need a shared
  // pointer and none exists inside the constructor. Any initial bytes are therefore in the
  // Manager's totals before the tracker is listed.
  manager->Join(t);
  return t;
}

std::shared_ptr<UdpTracker> NewUDPTracker(constant::PacketConnPtr conn, Manager* manager,
                                          constant::MetadataPtr m, const constant::RulePtr& rule,
                                          int64_t upload, int64_t download, bool push) {
  auto t = std::make_shared<UdpTracker>(std::move(conn), manager, std::move(m), rule, upload,
                                        download, push);
  // The hook runs inside this call, on the caller's thread, before the tracker is returned.
  manager->Join(t);
  return t;
}

}  // namespace orvane::tunnel::statistic
