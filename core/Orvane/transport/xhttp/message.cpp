/*
 * Implements the HTTP message pieces: header fields, query strings, URLs, cookies and two kinds of
 * body. Headers, queries and cookies are ordered lists that may hold repeats; a single lookup
 * returns the first match, or an empty string when there is none. Header names match without
 * regard to case, query keys and cookie names exactly. The in-memory body hands out a string it
 * owns, while the pipe joins a writing coroutine to a reading one without a buffer of its own. One
 * mutex guards the pipe's state, and each side sleeps in a waiter queue until the other side's
 * step wakes it.
 */
#include "transport/xhttp/message.h"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <cstring>

#include "common/strings/percent.h"
#include "common/strings/strings.h"

namespace orvane::transport::xhttp {

namespace asio = boost::asio;
using async::detail::AsyncWait;
using async::detail::WaiterPtr;

namespace {

// The length test comes first because std::equal walks b for as long as a lasts and would run past
// a shorter b.
bool IEq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Takes waiters already removed from their queue. The pipe calls it after releasing mu_, so a
// resumed coroutine can lock mu_ again.
void WakeAll(std::list<WaiterPtr> ws) {
  for (auto& w : ws) w->Complete({});
}

}  // namespace

// An absent field and a field with an empty value both give an empty string; Has tells them apart.
std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (IEq(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (IEq(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return IEq(f.first, name); });
}

// Replaces every field of that name, whatever its case, with one at the end of the list. The name
// is stored as spelled by the caller, since Canonical is not applied here.
void Header::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return IEq(f.first, name); });
}

// Upper-cases the first letter and each one after a hyphen, and lower-cases the rest:
// "content-LENGTH" becomes "Content-Length".
std::string Canonical(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (c == ' ') return std::string(name);  // not a token: left alone
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string QueryUnescape(std::string_view s) { return strings::QueryUnescapeLenient(s); }

std::string QueryEscape(std::string_view s) { return strings::QueryEscape(s); }

// Splits on '&' first and unescapes afterwards, so an escaped '&' or '=' stays inside its key or
// value. "a=1&&b&c=x=y" gives (a, 1), (b, empty) and (c, x=y).
Query ParseQuery(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    q.emplace_back(QueryUnescape(k), QueryUnescape(v));
  }
  return q;
}

std::string EncodeQuery(const Query& q) {
  Query sorted = q;
  // The sort must be stable to keep repeated keys in their given order: b=2, a=1, b=1 encodes as
  // "a=1&b=2&b=1".
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

std::string QueryGet(const Query& q, std::string_view key) {
  for (const auto& [k, v] : q) {
    if (k == key) return v;
  }
  return "";
}

// Drops all pairs with this key and appends the new one, so a replaced key moves to the end.
void QuerySet(Query& q, const std::string& key, std::string value) {
  std::erase_if(q, [&](const auto& p) { return p.first == key; });
  q.emplace_back(key, std::move(value));
}

// An empty path becomes "/", as a request line needs a target; with the query "a=1" the result is
// "/?a=1".
std::string URL::RequestTarget() const {
  std::string t = path.empty() ? "/" : path;
  if (!raw_query.empty()) t += "?" + raw_query;
  return t;
}

std::string URL::String() const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  if (!host.empty() || !scheme.empty()) s += "//" + host;
  s += path;
  if (!raw_query.empty()) s += "?" + raw_query;
  return s;
}

// Relative references are accepted too, leaving scheme and host empty. Parts stay percent-encoded,
// and user info and fragment are not carried over.
std::optional<URL> ParseURL(std::string_view text) {
  auto r = boost::urls::parse_uri_reference(text);
  if (!r) return std::nullopt;
  URL u;
  u.scheme = std::string(r->scheme());
  u.host = std::string(r->encoded_host_and_port());
  u.path = std::string(r->encoded_path());
  u.raw_query = std::string(r->encoded_query());
  return u;
}

// Explicitly set cookies come before those parsed from Cookie headers, so they win in Cookie(). A
// header of a=1; b="x"; c adds (a, 1) and (b, x): one pair of quotes is stripped, and a part
// without '=' or without a name is skipped.
std::vector<std::pair<std::string, std::string>> Request::Cookies() const {
  auto out = cookies;
  for (const auto& line : header.Values("Cookie")) {
    std::string_view s = line;
    while (!s.empty()) {
      size_t semi = s.find(';');
      std::string_view part = s.substr(0, semi);
      s = semi == std::string_view::npos ? std::string_view() : s.substr(semi + 1);
      part = strings::Trim(part, " ");
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      std::string_view v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      out.emplace_back(std::string(part.substr(0, eq)), std::string(v));
    }
  }
  return out;
}

std::string Request::Cookie(std::string_view name) const {
  for (const auto& [k, v] : Cookies()) {
    if (k == name) return v;
  }
  return "";
}

std::string StatusText(int code) {
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
  return std::to_string(code) + " " + std::string(reason);
}

std::string Response::Status() const { return StatusText(status); }

namespace {

class StringBody final : public Body {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    std::lock_guard lk(mu_);
    // Closing takes precedence over the end: a closed body reports ErrClosed even when all its
    // bytes were read.
    if (closed_) co_return Fail(net::ErrClosed());
    if (off_ == s_.size()) co_return Fail(net::ErrEOF());
    size_t n = std::min(b.size(), s_.size() - off_);
    std::memcpy(b.data(), s_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  Status Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    return Ok();
  }

 private:
  std::mutex mu_;
  std::string s_;
  size_t off_ = 0;
  bool closed_ = false;
};

class PipeReader final : public Body {
 public:
  explicit PipeReader(std::shared_ptr<BodyPipe> p) : p_(std::move(p)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override { return p_->Read(b); }
  Status Close() override {
    p_->CloseRead();
    return Ok();
  }

 private:
  std::shared_ptr<BodyPipe> p_;
};

}  // namespace

BodyPtr BytesBody(std::string bytes) { return std::make_shared<StringBody>(std::move(bytes)); }

// shared_from_this needs the pipe to be owned by a shared_ptr already; the reader then shares that
// ownership.
BodyPtr BodyPipe::Reader() { return std::make_shared<PipeReader>(shared_from_this()); }

// Returns only once the reader has taken all of b, or on failure. That wait matters because
// pending_ merely points into the caller's memory.
Task<Result<size_t>> BodyPipe::Write(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  // One writer at a time hands its bytes over.
  auto [ec] = co_await AsyncWait(
      mu_, writers_, [this] { return !has_pending_ || rclosed_ || wclosed_; },
      asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(async::detail::WaitError(ec));
  uint64_t my = 0;
  {
    std::list<WaiterPtr> wake;
    {
      std::lock_guard lk(mu_);
      // Checked again under the lock, because the state may have changed between the wake-up and
      // this point.
      if (rclosed_) co_return Fail(rerr_ ? rerr_ : net::ErrClosedPipe());
      if (wclosed_) co_return Fail(net::ErrClosedPipe());
      if (has_pending_) co_return Fail(net::ErrClosedPipe());  // a concurrent writer won
      // An empty write is never published, so it cannot make a reader return zero bytes.
      if (b.empty()) co_return size_t(0);
      pending_ = b;
      has_pending_ = true;
      // The number identifies this write. If 10 bytes go out as number 1 and a read takes 4,
      // taken_gen_ stays 0; the read that takes the last 6 sets it to 1 and releases the writer.
      my = ++gen_;
      wake = readers_.TakeAll();
    }
    WakeAll(std::move(wake));
  }
  auto [ec2] = co_await AsyncWait(
      mu_, taken_, [this, my] { return taken_gen_ >= my || rclosed_; },
      asio::as_tuple(asio::use_awaitable));
  std::list<WaiterPtr> wake;
  Result<size_t> out = b.size();
  {
    std::lock_guard lk(mu_);
    // Decided by what was taken, not by ec2: a write whose bytes were all read succeeds even if
    // its wait was cancelled.
    if (taken_gen_ < my) {
      // Cancelled, or the reader went away: the rest is not taken.
      if (gen_ == my) {
        // Withdraws the span before returning, as the caller may free its buffer afterwards.
        has_pending_ = false;
        pending_ = {};
      }
      out = Fail(ec2 ? async::detail::WaitError(ec2) : (rerr_ ? rerr_ : net::ErrClosedPipe()));
    }
    wake = writers_.TakeAll();
  }
  WakeAll(std::move(wake));
  co_return out;
}

Task<Result<size_t>> BodyPipe::Read(std::span<uint8_t> b) {
  auto self = shared_from_this();
  auto [ec] = co_await AsyncWait(
      mu_, readers_, [this] { return has_pending_ || wclosed_ || rclosed_; },
      asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(async::detail::WaitError(ec));
  std::list<WaiterPtr> wake;
  Result<size_t> out = size_t(0);
  {
    std::lock_guard lk(mu_);
    if (rclosed_) co_return Fail(net::ErrClosedPipe());
    // Pending bytes come before the writer's end, so data handed over before CloseWrite is still
    // delivered. Only then does the reader see werr_, or EOF if none was given.
    if (has_pending_) {
      size_t n = std::min(b.size(), pending_.size());
      std::memcpy(b.data(), pending_.data(), n);
      pending_ = pending_.subspan(n);
      if (pending_.empty()) {
        has_pending_ = false;
        taken_gen_ = gen_;
        wake = taken_.TakeAll();
      }
      out = n;
    } else {
      out = Fail(werr_ ? werr_ : net::ErrEOF());
    }
  }
  WakeAll(std::move(wake));
  co_return out;
}

// The first call fixes the error; later ones do nothing. A write already handed over is not woken
// here and goes on waiting for the reader to take its bytes.
void BodyPipe::CloseWrite(Error err) {
  std::list<WaiterPtr> a, b, c;
  {
    std::lock_guard lk(mu_);
    if (wclosed_) return;
    wclosed_ = true;
    werr_ = std::move(err);
    a = readers_.TakeAll();
    b = writers_.TakeAll();
  }
  WakeAll(std::move(a));
  WakeAll(std::move(b));
}

void BodyPipe::CloseRead(Error err) {
  std::list<WaiterPtr> a, b, c;
  {
    std::lock_guard lk(mu_);
    if (rclosed_) return;
    rclosed_ = true;
    rerr_ = std::move(err);
    a = readers_.TakeAll();
    b = writers_.TakeAll();
    // Writers waiting for their bytes to be taken must wake as well, since no read will take them
    // now; they fail with rerr_, or ErrClosedPipe without one.
    c = taken_.TakeAll();
  }
  WakeAll(std::move(a));
  WakeAll(std::move(b));
  WakeAll(std::move(c));
}

}  // namespace orvane::transport::xhttp
