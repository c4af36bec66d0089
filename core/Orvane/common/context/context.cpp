#include "common/context/context.h"

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <map>

#include "common/async/async.h"

namespace orvane::context {


const Error& Canceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded", Error::kTimeout);
  return e;
}

namespace detail {

class Node : public std::enable_shared_from_this<Node> {
 public:
  enum class Kind { kBackground, kCancel, kValue };

  Kind kind = Kind::kBackground;
  std::shared_ptr<Node> parent;
  std::optional<TimePoint> deadline;  // the earliest along the chain
  clock::ClockPtr clock = clock::System();
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  Context::Registration parent_reg;  // cancel nodes: the link that cancels us with the parent

  // The node whose state answers Err() for this one (value nodes defer to their ancestors).
  Node* Scope() {
    Node* n = this;
    while (n->kind == Kind::kValue) n = n->parent.get();
    return n;
  }

  Error Err() {
    Node* s = Scope();
    if (s->kind == Kind::kBackground) return {};
    {
      std::lock_guard lk(s->mu);
      if (s->err) return s->err;
      if (!s->deadline || s->clock->Now() < *s->deadline) return {};
    }
    s->Cancel(DeadlineExceeded());
    std::lock_guard lk(s->mu);
    return s->err;
  }

  void Cancel(const Error& e) {
    std::map<uint64_t, std::function<void(const Error&)>> cbs;
    Context::Registration link;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = e;
      cbs.swap(callbacks);
      link = std::move(parent_reg);
    }
    // Our own cancellation needs the parent no more.
    link.Reset();
    for (auto& [id, fn] : cbs) fn(e);
  }

  // Returns 0 when fn ran at once (already done) or can never run (background).
  uint64_t Add(std::function<void(const Error&)>& fn, Node** where) {
    Node* s = Scope();
    *where = s;
    if (s->kind == Kind::kBackground) return 0;
    Error done;
    {
      std::lock_guard lk(s->mu);
      if (!s->err) {
        uint64_t id = s->next_id++;
        s->callbacks.emplace(id, std::move(fn));
        return id;
      }
      done = s->err;
    }
    fn(done);
    return 0;
  }

  void Remove(uint64_t id) {
    std::lock_guard lk(mu);
    callbacks.erase(id);
  }

  std::mutex mu;
  Error err;
  std::map<uint64_t, std::function<void(const Error&)>> callbacks;
  uint64_t next_id = 1;
};

}  // namespace detail

using detail::Node;

namespace {
std::shared_ptr<Node> BackgroundNode() {
  static const std::shared_ptr<Node> n = std::make_shared<Node>();
  return n;
}
}  // namespace

Context::Context() : node_(BackgroundNode()) {}

Context Background() { return Context(); }

Error Context::Err() const { return node_->Err(); }

std::optional<TimePoint> Context::Deadline() const { return node_->deadline; }

const clock::ClockPtr& Context::Clock() const { return node_->clock; }

const void* Context::FindValue(const void* key) const {
  for (Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->kind == Node::Kind::kValue && n->key == key) return n->value.get();
  }
  return nullptr;
}

Context Context::MakeValue(const Context& parent, const void* key, std::shared_ptr<const void> v) {
  auto n = std::make_shared<Node>();
  n->kind = Node::Kind::kValue;
  n->parent = parent.node_;
  n->deadline = parent.node_->deadline;
  n->clock = parent.node_->clock;
  n->key = key;
  n->value = std::move(v);
  return Context(std::move(n));
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    node_ = std::move(o.node_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Context::Registration::Reset() {
  if (node_ && id_) node_->Remove(id_);
  node_.reset();
  id_ = 0;
}

Context::Registration Context::OnDone(std::function<void(const Error&)> fn) const {
  Registration r;
  Node* where = nullptr;
  uint64_t id = node_->Add(fn, &where);
  if (id) {
    r.node_ = where->shared_from_this();
    r.id_ = id;
  }
  return r;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = std::make_shared<Node>();
  n->kind = Node::Kind::kCancel;
  n->parent = parent.node_;
  n->deadline = parent.node_->deadline;
  n->clock = parent.node_->clock;
  std::weak_ptr<Node> weak = n;
  auto link = parent.OnDone([weak](const Error& e) {
    if (auto c = weak.lock()) c->Cancel(e);
  });
  {
    // The parent may have cancelled us meanwhile (on this or another thread); then the link is
    // already spent and is dropped below.
    std::lock_guard lk(n->mu);
    if (!n->err) n->parent_reg = std::move(link);
  }
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel(Canceled());
  };
  return {Context(std::move(n)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint d) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& dl = ctx.node_->deadline;
  if (!dl || d < *dl) dl = d;
  return {std::move(ctx), std::move(cancel)};
}

Context WithClock(const Context& parent, clock::ClockPtr c) {
  auto n = std::make_shared<Node>();
  n->kind = Node::Kind::kValue;
  n->parent = parent.node_;
  n->clock = std::move(c);
  return Context(std::move(n));
}

void CancelAtDeadline(const Context& ctx) { (void)ctx.Err(); }

asio::awaitable<void> Context::Done() const {
  if (Err()) co_return;
  // A latch cannot lose the wake-up, whichever thread ends the context and whenever.
  auto ended = std::make_shared<async::Latch>(1);
  auto reg = OnDone([ended](const Error&) { ended->CountDown(); });
  auto d = Deadline();
  if (!d) {
    (void)co_await ended->Wait();
    co_return;
  }
  // The deadline counts the same latch down rather than racing it in a parallel group: on an
  // executor with several threads the group's cancellation of the loser can run while the
  // loser completes on another thread, and reach a timer that is already gone.
  auto timer = Clock()->NewTimer(co_await asio::this_coro::executor);
  timer->AsyncWait(*d, [ended](boost::system::error_code ec) {
    if (!ec) ended->CountDown();
  });
  (void)co_await ended->Wait();
  CancelAtDeadline(*this);  // ends the context if it was the deadline that woke us
}

Bridge::Bridge(const Context& ctx, const asio::any_io_executor& ex)
    : signal_(std::make_shared<asio::cancellation_signal>()) {
  std::weak_ptr<asio::cancellation_signal> weak = signal_;
  reg_ = ctx.OnDone([ex, weak](const Error&) {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->emit(asio::cancellation_type::terminal);
    });
  });
  if (auto d = ctx.Deadline(); d && !ctx.Err()) {
    timer_ = ctx.Clock()->NewTimer(ex);
    timer_->AsyncWait(*d, [ctx](boost::system::error_code ec) {
      if (!ec) CancelAtDeadline(ctx);
    });
  }
}

Bridge::~Bridge() {
  reg_.Reset();
  if (timer_) timer_->Cancel();
}

asio::awaitable<void> Every(clock::ClockPtr clock, Context ctx, std::chrono::nanoseconds period,
                            std::function<asio::awaitable<void>()> tick) {
  auto next = clock->Now() + period;
  while (!ctx.IsDone()) {
    auto slept = co_await Run<bool>(ctx, [&]() -> asio::awaitable<Result<bool>> {
      auto s = co_await clock->SleepUntil(next);
      if (!s) co_return Fail(s.error());
      co_return true;
    }());
    if (!slept) co_return;
    co_await tick();
    next += period;
  }
}

}  // namespace orvane::context
