/*
 * Lends out connections to one database file and takes them back through Lease. mu_ guards the
 * idle list and the counts; open_ covers idle and leased connections and those still being opened,
 * and is what max_open limits. Acquire waits on returned_, which GiveBack, Sweep and Close signal,
 * and an optional sweeper task calls Sweep at intervals. Leases hold a plain pointer to the pool,
 * so they must end before it does.
 */
#include "libs/sqlite/sqlite.h"

namespace orvalo::sqlite {

namespace {
// How often a waiting Acquire looks at its context.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);
}  // namespace

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = o.pool_;
    conn_ = std::move(o.conn_);
    o.pool_ = nullptr;
  }
  return *this;
}

void Lease::Release() {
  if (pool_ && conn_) pool_->GiveBack(std::move(conn_));
  pool_ = nullptr;
  conn_.reset();
}

Pool::Pool(std::string path, PoolOptions options) : path_(std::move(path)), options_(std::move(options)) {
  if (options_.sweep_every.Count() <= 0) return;
  sweeper_ = paniccapture::Go("sqlite pool sweeper", [this] {
    std::unique_lock l(mu_);
    while (!closed_) {
      stop_sweep_.wait_for(l, std::chrono::nanoseconds(options_.sweep_every.Count()));
      if (closed_) break;
      // Sweep takes mu_ itself, so it must be free here; holding it would deadlock.
      l.unlock();
      Sweep();
      l.lock();
    }
  });
}

Pool::~Pool() { (void)Close(); }

std::chrono::steady_clock::time_point Pool::Now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

Expected<std::unique_ptr<Connection>> Pool::OpenOne(const Context& ctx) {
  auto c = Connection::Open(path_);
  if (!c) return c;
  if (!options_.setup.empty()) ORVALO_TRY((*c)->Exec(ctx, options_.setup));
  return c;
}

Expected<Lease> Pool::Acquire(const Context& ctx) {
  std::unique_lock l(mu_);
  while (true) {
    if (closed_) return Unexpected(ErrClosed);
    if (ctx.Done()) return Unexpected(ctx.Err());
    if (!idle_.empty()) {
      std::unique_ptr<Connection> c = std::move(idle_.back().conn);
      idle_.pop_back();
      return Lease(this, std::move(c));
    }
    if (open_ < options_.max_open) {
      // The place is counted before mu_ is let go, so callers arriving while the file opens can't
      // exceed max_open. A failed open gives it back and wakes a waiter.
      open_++;
      l.unlock();
      auto c = OpenOne(ctx);
      l.lock();
      if (!c || closed_) {
        open_--;
        returned_.notify_one();
        if (!c) return Unexpected(c.error());
        l.unlock();
        (void)(*c)->Close();
        return Unexpected(ErrClosed);
      }
      return Lease(this, std::move(*c));
    }
    waiting_++;
    // Nothing signals returned_ when a context ends, so the wait is cut into slices and the loop
    // checks ctx again after each.
    returned_.wait_for(l, kWaitSlice);
    waiting_--;
  }
}

void Pool::GiveBack(std::unique_ptr<Connection> c) {
  // A transaction left open by its user is not handed to the next one.
  if (c->InTransaction()) (void)c->Exec(Context::Background(), "ROLLBACK");
  std::unique_lock l(mu_);
  if (closed_) {
    open_--;
    l.unlock();
    (void)c->Close();
    return;
  }
  idle_.push_back(Idle{std::move(c), Now()});
  returned_.notify_one();
}

void Pool::Sweep() {
  // Expired connections are collected under the lock but closed after it is released, so that
  // closing files doesn't hold up Acquire.
  std::vector<std::unique_ptr<Connection>> expired;
  {
    std::lock_guard l(mu_);
    auto limit = Now() - std::chrono::nanoseconds(options_.max_idle.Count());
    std::vector<Idle> keep;
    for (Idle& i : idle_) {
      if (i.since <= limit) {
        expired.push_back(std::move(i.conn));
      } else {
        keep.push_back(std::move(i));
      }
    }
    idle_ = std::move(keep);
    open_ -= static_cast<int>(expired.size());
    if (!expired.empty()) returned_.notify_all();
  }
  for (auto& c : expired) (void)c->Close();
}

Status Pool::Close() {
  std::vector<Idle> idle;
  {
    std::lock_guard l(mu_);
    if (closed_) return Ok();
    closed_ = true;
    idle = std::move(idle_);
    idle_.clear();
    open_ -= static_cast<int>(idle.size());
    returned_.notify_all();
    stop_sweep_.notify_all();
  }
  // Joined without mu_, which the sweeper needs to see closed_ and leave its loop.
  sweeper_.Join();
  Status first = Ok();
  for (Idle& i : idle) {
    auto st = i.conn->Close();
    if (!st && first) first = st;
  }
  return first;
}

Pool::Stats Pool::GetStats() const {
  std::lock_guard l(mu_);
  return Stats{open_, static_cast<int>(idle_.size()), waiting_};
}

}  // namespace orvalo::sqlite
