// Semaphore, RwLock and CancellationToken on a multi-threaded runtime.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "runtime/cancellation_token.h"
#include "runtime/notify.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/rw_lock.h"
#include "runtime/semaphore.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"
#include "test_support.h"

namespace vn::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Order in which tasks got through, shared by the tasks of one test.
struct Journal {
  // Guards entries: coroutines append from the runtime's workers while the test thread polls.
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(e));
  }
  // Returns a copy taken under the lock, so a caller can compare it while tasks go on adding. The
  // mutex isn't recursive, so add, get and size must not be called with it held.
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return entries;
  }
  std::size_t size() { return get().size(); }
};

// The fixture outlives the locals of a test body, so rt is still running when they are destroyed.
// Spawned tasks hold references to those locals, which is one reason the bodies wait for a task's
// effect before moving on.
class SyncTest : public ::testing::Test {
 protected:
  Runtime rt{4, 2};
};

// ---- Semaphore ----

TEST_F(SyncTest, TryAcquireNeverWaitsAndFailsWhenNoneIsFree) {
  Semaphore sem(2);
  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.try_acquire());
  EXPECT_EQ(sem.available(), 0u);
  a.reset();
  EXPECT_EQ(sem.available(), 1u);
  auto c = sem.try_acquire();
  EXPECT_TRUE(c);
  // Moving out of *c leaves the optional engaged around an emptied permit, so the reset below
  // destroys a permit that must give nothing back. b and moved then hold both places and the count
  // stays 0.
  Semaphore::Permit moved = std::move(*c);
  c.reset();
  EXPECT_EQ(sem.available(), 0u);  // the moved-to permit still holds it
  moved.release();
  EXPECT_EQ(sem.available(), 1u);
}

TEST_F(SyncTest, ReleasedPermitGoesToTheWaiterNotToTryAcquire) {
  Semaphore sem(1);
  auto held = sem.try_acquire();
  std::atomic<bool> got{false};
  // The lambda captures nothing and takes its inputs as parameters: those are kept in the
  // coroutine frame, while captures would die with the temporary closure at the end of this
  // statement.
  spawn(rt.executor(), [](const Semaphore& s, std::atomic<bool>& g) -> asio::awaitable<void> {
    auto p = co_await s.acquire();
    g = true;
    // Keeps the permit for a while after the hand-over. A waiter that finished at once could free
    // it before the second try_acquire below, which would then succeed.
    co_await sleep_for(5ms);
  }(sem, got));
  // The waiter must be queued before the release; otherwise the permit would simply become free
  // and try_acquire could take it.
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
  EXPECT_FALSE(sem.try_acquire());
  held.reset();
  EXPECT_FALSE(sem.try_acquire());  // handed straight to the waiter
  EXPECT_TRUE(eventually([&] { return got.load(); }));
  EXPECT_TRUE(eventually([&] { return sem.available() == 1; }));
}

// The permit lives until the frame ends, after the entry is written. With one permit the next
// waiter can't write before this one, so the journal shows the order of service.
asio::awaitable<void> take_and_note(const Semaphore& sem, Journal& journal, std::string name) {
  auto permit = co_await sem.acquire();
  journal.add(std::move(name));
}

TEST_F(SyncTest, SemaphoreServesWaitersInArrivalOrder) {
  Semaphore sem(1);
  Journal journal;
  auto held = sem.try_acquire();
  for (int i = 0; i < 6; ++i) {
    spawn(rt.executor(), take_and_note(sem, journal, std::to_string(i)));
    // Waits for each task to queue before spawning the next, since several workers could otherwise
    // enqueue them in another order. For i = 0 this expects 1 waiter, for i = 5 it expects 6.
    ASSERT_TRUE(eventually([&] { return sem.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  held.reset();
  ASSERT_TRUE(eventually([&] { return journal.size() == 6; }));
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST_F(SyncTest, CancelledAcquireLeavesTheQueueWithoutAPermit) {
  Semaphore sem(1);
  auto held = sem.try_acquire();
  // held keeps the sole permit throughout, so the acquire can't win and the deadline ends the wait
  // with an empty result.
  EXPECT_FALSE(block_on(rt, with_deadline(sem.acquire(), 2ms)));
  EXPECT_TRUE(eventually([&] { return sem.waiting() == 0; }));  // the abandoned side leaves just after
  EXPECT_EQ(sem.available(), 0u);
  // With the queue empty again, the permit returns to the count instead of going to the abandoned
  // waiter.
  held.reset();
  EXPECT_EQ(sem.available(), 1u);
}

// A permit handed over while its waiter is being cancelled must reach someone.
TEST_F(SyncTest, PermitHandedToACancelledWaiterIsNeverLost) {
  for (int round = 0; round < 100; ++round) {
    // Semaphore and token are fresh in each round because a cancelled token stays cancelled.
    Semaphore sem(1);
    CancellationToken token;
    auto held = sem.try_acquire();
    std::atomic<bool> finished{false};
    spawn(rt.executor(),
          [](const Semaphore& s, CancellationToken t, std::atomic<bool>& f) -> asio::awaitable<void> {
            // The race ends by permit or by token, and finished is set either way. A permit that
            // was won is released when the frame ends, after the flag, so the test polls
            // available() separately.
            auto permit = co_await race(s.acquire(), t);
            f = true;
          }(sem, token, finished));
    ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
    // Cancelling on a second thread while this one releases lets the two overlap in either order.
    // The join below keeps the captured token reference valid.
    std::thread canceller([&token] { token.cancel(); });
    held.reset();
    canceller.join();
    ASSERT_TRUE(eventually([&] { return finished.load(); }));
    ASSERT_TRUE(eventually([&] { return sem.available() == 1; })) << "round " << round;
    EXPECT_EQ(sem.waiting(), 0u);
  }
}

// ---- RwLock ----

TEST_F(SyncTest, ReadersShareAndWritersExclude) {
  RwLock lock;
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  // block_on returns here only if the read is granted while r1 and r2 are still held; a read that
  // waited for them would hang the test.
  auto r3 = block_on(rt, lock.read());  // a waiting reader is not held up by readers
  EXPECT_EQ(lock.readers(), 3u);
  EXPECT_FALSE(lock.try_write());
  r1.reset();
  r2.reset();
  r3.unlock();
  auto w = lock.try_write();
  ASSERT_TRUE(w);
  EXPECT_TRUE(lock.writing());
  EXPECT_FALSE(lock.try_read());
  EXPECT_FALSE(lock.try_write());
  w.reset();
  // The guard is a temporary inside the optional and is released at the end of this statement.
  EXPECT_TRUE(lock.try_write());
}

asio::awaitable<void> write_and_note(const RwLock& lock, Journal& journal, std::string name) {
  auto guard = co_await lock.write();
  journal.add(std::move(name));
  // The write guard lives through this sleep, so queued readers stay blocked for a moment after
  // the writer's entry.
  co_await sleep_for(1ms);
}
asio::awaitable<void> read_and_note(const RwLock& lock, Journal& journal, std::string name) {
  auto guard = co_await lock.read();
  journal.add(std::move(name));
}

// Readers arriving while a writer waits queue behind it.
TEST_F(SyncTest, WaitingWriterIsNotStarvedByNewReaders) {
  RwLock lock;
  Journal journal;
  auto first_reader = lock.try_read();
  spawn(rt.executor(), write_and_note(lock, journal, "writer"));
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
  EXPECT_FALSE(lock.try_read());
  for (int i = 0; i < 3; ++i) {
    spawn(rt.executor(), read_and_note(lock, journal, "reader"));
    // Counts the writer plus the readers spawned so far: 2 for i = 0, 4 for i = 2.
    ASSERT_TRUE(eventually([&] { return lock.waiting() == static_cast<std::size_t>(i + 2); }));
  }
  first_reader.reset();
  ASSERT_TRUE(eventually([&] { return journal.size() == 4; }));
  // The readers share one label because they may hold the lock together, so their order among
  // themselves isn't fixed.
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"writer", "reader", "reader", "reader"}));
}

TEST_F(SyncTest, CancelledWriterAtTheHeadLetsTheReadersBehindItIn) {
  RwLock lock;
  Journal journal;
  CancellationToken token;
  auto reader = lock.try_read();
  spawn(rt.executor(), [](const RwLock& l, CancellationToken t) -> asio::awaitable<void> {
    // The first reader never lets go, so the write can't be granted and the token is what ends
    // this race.
    auto guard = co_await race(l.write(), t);
  }(lock, token));
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
  spawn(rt.executor(), read_and_note(lock, journal, "reader"));
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 2; }));
  // No guard is released here, so the departing writer itself has to cause the queue behind it to
  // be looked at again. Without that the reader would wait although readers could share the lock.
  token.cancel();
  EXPECT_TRUE(eventually([&] { return journal.size() == 1; }));  // while the first reader still holds
  EXPECT_EQ(lock.waiting(), 0u);
  EXPECT_EQ(lock.readers(), 1u);
}

TEST_F(SyncTest, GuardReleasedOnAnotherThreadWakesTheWaiter) {
  RwLock lock;
  Journal journal;
  auto writer = lock.try_write();
  spawn(rt.executor(), read_and_note(lock, journal, "reader"));
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
  // The guard moves into the thread, leaving an emptied one in the optional that must not unlock
  // again when it is destroyed. The join means the unlock has happened before the check below.
  std::thread([g = std::move(*writer)]() mutable { g.unlock(); }).join();
  EXPECT_TRUE(eventually([&] { return journal.size() == 1; }));
}

TEST_F(SyncTest, RwLockedGivesConstReadersAndMutableWriter) {
  // The arguments reach the vector's constructor as a count and a value, giving {7, 7, 7}; the
  // push_back below makes it {7, 7, 7, 8}.
  RwLocked<std::vector<int>> value(3, 7);
  static_assert(std::is_same_v<decltype(*std::declval<RwLocked<std::vector<int>>::ReadGuard&>()),
                               const std::vector<int>&>);
  static_assert(
      std::is_same_v<decltype(*std::declval<RwLocked<std::vector<int>>::WriteGuard&>()), std::vector<int>&>);
  {
    // The inner scope ends the write guard; try_read after it would fail otherwise.
    auto w = block_on(rt, value.write());
    w->push_back(8);
    EXPECT_FALSE(value.try_read());
  }
  auto r = value.try_read();
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, (std::vector<int>{7, 7, 7, 8}));
  // A second reader gets in while r is held. r is also what makes the try_write below fail.
  EXPECT_EQ(block_on(rt, value.read())->size(), 4u);
  EXPECT_FALSE(value.try_write());
}

// ---- CancellationToken ----

TEST_F(SyncTest, CancelWakesEveryWaiterAcrossThreads) {
  CancellationToken token;
  std::atomic<int> woken{0};
  for (int i = 0; i < 16; ++i) {
    // The token is passed by value: copies share one state, so cancelling the copy in the thread
    // below wakes these waiters too.
    spawn(rt.executor(), [](CancellationToken t, std::atomic<int>& n) -> asio::awaitable<void> {
      co_await t.cancelled();
      ++n;
    }(token, woken));
  }
  std::vector<std::thread> outside;
  for (int i = 0; i < 2; ++i) {
    outside.emplace_back([&] {
      block_on(rt, token.cancelled());
      ++woken;
    });
  }
  // 16 coroutines and 2 outside threads make 18. Cancelling before they have queued would test the
  // already-cancelled path instead of the wake-up.
  ASSERT_TRUE(eventually([&] { return token.waiting() == 18; }));
  EXPECT_FALSE(token.is_cancelled());
  std::thread([token] { token.cancel(); }).join();
  for (auto& t : outside) t.join();
  EXPECT_TRUE(eventually([&] { return woken.load() == 18; }));
  EXPECT_TRUE(token.is_cancelled());
  block_on(rt, token.cancelled());  // already cancelled: at once
  token.cancel();                   // idempotent
}

TEST_F(SyncTest, ChildTokensFollowTheirParentOnly) {
  CancellationToken parent;
  auto child = parent.child();
  auto grandchild = child.child();
  auto sibling = parent.child();
  // Cancelling one child must reach neither its parent nor the other child.
  sibling.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());
  std::atomic<bool> woke{false};
  spawn(rt.executor(), [](CancellationToken t, std::atomic<bool>& w) -> asio::awaitable<void> {
    co_await t.cancelled();
    w = true;
  }(grandchild, woke));
  ASSERT_TRUE(eventually([&] { return grandchild.waiting() == 1; }));
  // The checks on child and grandchild follow without polling, so cancel() must have marked the
  // descendants before it returns. The woken coroutine still needs a worker to resume it, hence
  // the polling for woke.
  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(eventually([&] { return woke.load(); }));
  // A child made after the cancel starts out cancelled.
  EXPECT_TRUE(parent.child().is_cancelled());
}

TEST_F(SyncTest, AbandonedTokenWaitLeavesTheToken) {
  CancellationToken token;
  EXPECT_FALSE(block_on(rt, with_deadline(token.cancelled(), 1ms)));
  EXPECT_TRUE(eventually([&] { return token.waiting() == 0; }));
}

// ---- Notify ----

asio::awaitable<void> notified_and_note(const Notify& notify, Journal& journal, std::string name) {
  co_await notify.notified();
  journal.add(std::move(name));
}

TEST_F(SyncTest, NotifyKeepsOnePendingWakeUpAndWakesTheLongestWaiter) {
  Notify notify;
  notify.notify_one();
  notify.notify_one();
  EXPECT_TRUE(notify.pending());
  block_on(rt, notify.notified());  // consumes the single pending wake-up at once
  EXPECT_FALSE(notify.pending());
  // Two calls to notify_one with nobody waiting left one wake-up, now consumed. Had they been
  // counted, this wait would return at once instead of reaching its deadline.
  EXPECT_FALSE(block_on(rt, with_deadline(notify.notified(), 1ms)));
  // An abandoned wait still in the queue would upset the counts below and could receive the
  // wake-up meant for "first".
  ASSERT_TRUE(eventually([&] { return notify.waiting() == 0; }));  // the abandoned wait has left

  Journal journal;
  spawn(rt.executor(), notified_and_note(notify, journal, "first"));
  ASSERT_TRUE(eventually([&] { return notify.waiting() == 1; }));
  spawn(rt.executor(), notified_and_note(notify, journal, "second"));
  ASSERT_TRUE(eventually([&] { return notify.waiting() == 2; }));
  notify.notify_one();
  ASSERT_TRUE(eventually([&] { return journal.size() == 1; }));
  EXPECT_EQ(journal.get().front(), "first");
  EXPECT_EQ(notify.waiting(), 1u);
  // The wake-up went straight to a waiter, so none is stored for "second", which needs its own
  // notify_one.
  EXPECT_FALSE(notify.pending());
  notify.notify_one();
  EXPECT_TRUE(eventually([&] { return journal.size() == 2; }));
}

// Waiting on the first of two signals that both fire: the loser's wake-up is kept.
TEST_F(SyncTest, RacingTwoSignalsNeverLosesAWakeUp) {
  for (int round = 0; round < 100; ++round) {
    Notify a;
    Notify b;
    std::atomic<bool> finished{false};
    spawn(rt.executor(), [](const Notify& x, const Notify& y, std::atomic<bool>& f) -> asio::awaitable<void> {
      co_await race(x.notified(), y.notified());
      f = true;
    }(a, b, finished));
    // Both sides must be queued before either signal fires, so that both can be woken while the
    // race is being decided.
    ASSERT_TRUE(eventually([&] { return a.waiting() == 1 && b.waiting() == 1; }));
    std::thread other([&b] { b.notify_one(); });
    a.notify_one();
    other.join();
    ASSERT_TRUE(eventually([&] { return finished.load(); }));
    // The losing side hands its wake-up back just after the race has answered.
    ASSERT_TRUE(eventually([&] { return a.pending() || b.pending(); })) << "round " << round;
    // Two wake-ups were sent and the race consumed one. The other is pending on the losing side,
    // whichever that was, so the two flags must differ.
    EXPECT_NE(a.pending(), b.pending()) << "round " << round;  // exactly one wake-up left
    EXPECT_EQ(a.waiting() + b.waiting(), 0u);
  }
}

}  // namespace
}  // namespace vn::runtime
