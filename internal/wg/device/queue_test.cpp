// The fixed pool of packet batches and the bounded structures between the
// device's threads: what they hold, in which order it leaves, and how
// closing ends every wait.
#include "internal/wg/device/queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ketctl::wg {
namespace {

TEST(BatchPool, SlotsAreDisjointAndFixed) {
  constexpr std::size_t kSlot = 2048;
  BatchPool pool(3, kSlot);
  EXPECT_EQ(pool.capacity(), 3u);
  EXPECT_EQ(pool.available(), 3u);
  EXPECT_EQ(pool.slot_size(), kSlot);
  std::set<std::uint8_t*> slots;
  std::vector<Batch*> taken;
  while (Batch* b = pool.TryGet()) taken.push_back(b);
  ASSERT_EQ(taken.size(), 3u);
  for (Batch* b : taken) {
    for (const Packet& p : b->packets) slots.insert(p.buf);
  }
  ASSERT_EQ(slots.size(), 3 * kBatchPackets);
  // Each slot ends where the next begins: none overlaps another.
  for (auto it = slots.begin(); std::next(it) != slots.end(); ++it) {
    EXPECT_GE(*std::next(it) - *it, static_cast<std::ptrdiff_t>(kSlot));
  }
  for (Batch* b : taken) pool.Put(b);
  EXPECT_EQ(pool.available(), 3u);
}

TEST(BatchPool, ExhaustedThenReturned) {
  BatchPool pool(2, 64);
  Batch* a = pool.TryGet();
  Batch* b = pool.Get();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(pool.available(), 0u);
  EXPECT_EQ(pool.TryGet(), nullptr);  // never a new one

  // Given back, a batch is reset for its next user.
  int tag = 0;
  a->kind = Batch::Kind::kInbound;
  a->peer = reinterpret_cast<Peer*>(&tag);
  a->keypair = std::make_shared<Keypair>();
  a->count = 5;
  a->done.store(true);
  a->next = b;
  pool.Put(a);
  EXPECT_EQ(pool.available(), 1u);
  Batch* again = pool.TryGet();
  ASSERT_EQ(again, a);
  EXPECT_EQ(again->peer, nullptr);
  EXPECT_EQ(again->keypair, nullptr);
  EXPECT_EQ(again->count, 0u);
  EXPECT_FALSE(again->done.load());
  EXPECT_EQ(again->next, nullptr);
  pool.Put(again);
  pool.Put(b);
}

// A reader waiting for a free batch gets the one given back.
TEST(BatchPool, GetWaitsForPut) {
  BatchPool pool(1, 64);
  Batch* only = pool.Get();
  ASSERT_NE(only, nullptr);
  Batch* got = nullptr;
  std::thread reader([&] { got = pool.Get(); });
  pool.Put(only);
  reader.join();
  EXPECT_EQ(got, only);
}

// Close wakes every waiter for good, and nothing is handed out after it.
TEST(BatchPool, CloseEndsEveryWait) {
  BatchPool pool(1, 64);
  Batch* only = pool.Get();
  std::vector<Batch*> got(3, only);
  std::vector<std::thread> readers;
  for (Batch*& g : got) readers.emplace_back([&pool, &g] { g = pool.Get(); });
  pool.Close();
  for (auto& t : readers) t.join();
  for (Batch* g : got) EXPECT_EQ(g, nullptr);
  pool.Put(only);
  EXPECT_EQ(pool.Get(), nullptr);
  EXPECT_EQ(pool.TryGet(), nullptr);
}

// Several readers waiting at once: each batch given back wakes one of
// them, and Close the rest.
TEST(BatchPool, EachPutWakesOneWaiter) {
  BatchPool pool(2, 64);
  Batch* taken[2] = {pool.Get(), pool.Get()};
  std::vector<Batch*> got(3, nullptr);
  std::atomic<int> returned{0};
  std::vector<std::thread> readers;
  for (Batch*& g : got) {
    readers.emplace_back([&pool, &g, &returned] {
      g = pool.Get();
      ++returned;
    });
  }
  pool.Put(taken[0]);
  pool.Put(taken[1]);
  while (returned.load() < 2) std::this_thread::yield();
  pool.Close();
  for (auto& t : readers) t.join();
  std::set<Batch*> handed;
  for (Batch* g : got) {
    if (g != nullptr) handed.insert(g);
  }
  EXPECT_EQ(handed, (std::set<Batch*>{taken[0], taken[1]}));
}

TEST(BatchList, FirstInFirstOut) {
  Batch b[3];
  BatchList list;
  EXPECT_EQ(list.PopFront(), nullptr);
  for (Batch& x : b) list.PushBack(&x);
  EXPECT_EQ(list.size, 3u);
  EXPECT_EQ(list.PopFront(), &b[0]);
  list.PushBack(&b[0]);
  EXPECT_EQ(list.PopFront(), &b[1]);
  EXPECT_EQ(list.PopFront(), &b[2]);
  EXPECT_EQ(list.PopFront(), &b[0]);
  EXPECT_EQ(list.PopFront(), nullptr);
  EXPECT_EQ(list.size, 0u);
  EXPECT_EQ(list.tail, nullptr);
}

// Batches leave in the order they came, whatever order they were finished
// in: a finished batch waits behind an unfinished one.
TEST(BatchList, DoneLeaveInArrivalOrder) {
  Batch b[3];
  BatchList list;
  for (Batch& x : b) list.PushBack(&x);
  b[2].done.store(true);
  b[1].done.store(true);
  EXPECT_EQ(list.PopFrontIfDone(), nullptr);
  b[0].done.store(true);
  EXPECT_EQ(list.PopFrontIfDone(), &b[0]);
  EXPECT_EQ(list.PopFrontIfDone(), &b[1]);
  EXPECT_EQ(list.PopFrontIfDone(), &b[2]);
  EXPECT_EQ(list.PopFrontIfDone(), nullptr);
}

TEST(BoundedQueue, BoundedAndInOrderAcrossTheRing) {
  BoundedQueue<int> q(3);
  EXPECT_EQ(q.capacity(), 3u);
  int out = 0;
  EXPECT_FALSE(q.TryPop(out));
  int next_in = 0, next_out = 0;
  // Around the ring several times, full each time.
  for (int round = 0; round < 4; ++round) {
    while (q.Push(next_in)) ++next_in;
    EXPECT_EQ(q.size(), 3u);
    ASSERT_TRUE(q.Pop(out));
    EXPECT_EQ(out, next_out++);
    ASSERT_TRUE(q.TryPop(out));
    EXPECT_EQ(out, next_out++);
    EXPECT_EQ(q.size(), 1u);
  }
  while (q.TryPop(out)) EXPECT_EQ(out, next_out++);
  EXPECT_EQ(next_out, next_in);
  EXPECT_EQ(q.size(), 0u);
}

// Closed, a queue takes nothing more but still hands out what it holds;
// then Pop ends.
TEST(BoundedQueue, CloseDrainsThenEnds) {
  BoundedQueue<int> q(4);
  ASSERT_TRUE(q.Push(1));
  ASSERT_TRUE(q.Push(2));
  q.Close();
  EXPECT_FALSE(q.Push(3));
  int out = 0;
  ASSERT_TRUE(q.Pop(out));
  EXPECT_EQ(out, 1);
  ASSERT_TRUE(q.TryPop(out));
  EXPECT_EQ(out, 2);
  EXPECT_FALSE(q.Pop(out));
  EXPECT_FALSE(q.TryPop(out));
}

TEST(BoundedQueue, PopWaitsForPush) {
  BoundedQueue<int> q(1);
  int out = 0;
  bool popped = false;
  std::thread consumer([&] { popped = q.Pop(out); });
  ASSERT_TRUE(q.Push(42));
  consumer.join();
  EXPECT_TRUE(popped);
  EXPECT_EQ(out, 42);
}

// Consumers that wait are counted, and every item pushed while they wait
// reaches one of them: none sleeps on while an item is left.
TEST(BoundedQueue, EveryWaitingConsumerIsWokenByItsItem) {
  constexpr int kConsumers = 3;
  BoundedQueue<int> q(kConsumers);
  EXPECT_EQ(q.idle(), 0u);
  std::vector<int> got(kConsumers, -1);
  std::vector<std::thread> consumers;
  for (int& g : got) {
    consumers.emplace_back([&q, &g] { EXPECT_TRUE(q.Pop(g)); });
  }
  while (q.idle() < kConsumers) std::this_thread::yield();
  for (int i = 0; i < kConsumers; ++i) {
    EXPECT_TRUE(q.TakesAtOnce());  // a consumer is still free for the next item
    ASSERT_TRUE(q.Push(i));
  }
  for (auto& t : consumers) t.join();
  EXPECT_EQ(q.idle(), 0u);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

TEST(BoundedQueue, CloseWakesEveryWaiter) {
  BoundedQueue<int> q(2);
  bool popped[3] = {true, true, true};
  std::vector<std::thread> consumers;
  for (bool& p : popped) {
    consumers.emplace_back([&q, &p] {
      int out = 0;
      p = q.Pop(out);
    });
  }
  q.Close();
  for (auto& t : consumers) t.join();
  for (bool p : popped) EXPECT_FALSE(p);
}

// Without a waiting consumer, or with one already claimed by a queued
// item, a new item would wait.
TEST(BoundedQueue, TakesAtOnceOnlyWithAFreeWaiter) {
  BoundedQueue<int> q(4);
  EXPECT_FALSE(q.TakesAtOnce());
  ASSERT_TRUE(q.Push(1));
  EXPECT_FALSE(q.TakesAtOnce());
  int out = 0;
  ASSERT_TRUE(q.TryPop(out));
  std::thread consumer([&] { EXPECT_TRUE(q.Pop(out)); });
  while (q.idle() < 1) std::this_thread::yield();
  EXPECT_TRUE(q.TakesAtOnce());
  ASSERT_TRUE(q.Push(2));
  consumer.join();
  EXPECT_EQ(out, 2);
}

// The device's hand-off: a producer fills batches in order and puts each
// in an ordered ring; it seals a batch itself unless a waiting worker would
// take it at once. Whichever thread finishes a batch flushes the ring's
// finished head under the flush lock. Every batch leaves once, in the
// order it was made, however the work was split.
TEST(BoundedQueue, HandOffOrInlineKeepsRingOrder) {
  constexpr int kBatches = 4000;
  constexpr std::size_t kInFlight = 6;
  BatchPool pool(kInFlight, 64);
  BoundedQueue<Batch*> work(kInFlight);
  std::mutex ring_mu, flush_mu;
  BatchList ring;
  std::vector<std::size_t> flushed;
  std::atomic<int> inline_done{0}, worker_done{0};
  auto finish = [&](Batch* b, std::atomic<int>& by) {
    b->done.store(true, std::memory_order_release);
    ++by;
    std::lock_guard flush(flush_mu);
    for (;;) {
      Batch* head;
      {
        std::lock_guard lock(ring_mu);
        head = ring.PopFrontIfDone();
      }
      if (head == nullptr) return;
      flushed.push_back(head->count);
      pool.Put(head);
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) {
    workers.emplace_back([&] {
      for (Batch* b = nullptr; work.Pop(b);) finish(b, worker_done);
    });
  }
  for (int i = 0; i < kBatches; ++i) {
    Batch* b = pool.Get();
    ASSERT_NE(b, nullptr);
    b->count = static_cast<std::size_t>(i);  // the batch's place in the order
    {
      std::lock_guard lock(ring_mu);
      ring.PushBack(b);
    }
    if (work.TakesAtOnce()) {
      ASSERT_TRUE(work.Push(b));
    } else {
      finish(b, inline_done);
    }
  }
  work.Close();
  for (auto& t : workers) t.join();
  ASSERT_EQ(flushed.size(), static_cast<std::size_t>(kBatches));
  for (std::size_t i = 0; i < flushed.size(); ++i) ASSERT_EQ(flushed[i], i);
  EXPECT_EQ(inline_done.load() + worker_done.load(), kBatches);
  EXPECT_EQ(pool.available(), kInFlight);
}

// Items pushed one at a time, each only once the one before was taken: with
// no later push to carry it, every item must reach a parked consumer by its
// own wake-up, whatever point of parking the consumers are at.
TEST(BoundedQueue, NoItemWaitsWhileConsumersPark) {
  constexpr int kItems = 20000;
  BoundedQueue<int> q(4);
  std::atomic<int> taken{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < 3; ++i) {
    consumers.emplace_back([&] {
      for (int v = 0; q.Pop(v);) taken.fetch_add(1, std::memory_order_release);
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (int i = 0; i < kItems; ++i) {
    ASSERT_TRUE(q.Push(i));
    while (taken.load(std::memory_order_acquire) <= i) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "item " << i << " was never taken";
      std::this_thread::yield();
    }
  }
  q.Close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(taken.load(), kItems);
}

// Many producers and consumers: every item arrives once, and each
// producer's items in the order it pushed them.
TEST(BoundedQueue, ProducersAndConsumers) {
  constexpr int kProducers = 3, kEach = 2000;
  BoundedQueue<int> q(8);
  std::vector<std::vector<int>> got(2);
  std::vector<std::thread> consumers;
  for (auto& g : got) {
    consumers.emplace_back([&q, &g] {
      for (int v = 0; q.Pop(v);) g.push_back(v);
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kEach; ++i) {
        while (!q.Push(p * kEach + i)) std::this_thread::yield();  // full: try again
      }
    });
  }
  for (auto& t : producers) t.join();
  q.Close();
  for (auto& t : consumers) t.join();
  std::vector<int> seen(kProducers * kEach, 0);
  for (const auto& g : got) {
    std::vector<int> last(kProducers, -1);
    for (int v : g) {
      ++seen[static_cast<std::size_t>(v)];
      EXPECT_GT(v, last[static_cast<std::size_t>(v / kEach)]);
      last[static_cast<std::size_t>(v / kEach)] = v;
    }
  }
  for (int n : seen) ASSERT_EQ(n, 1);
}

}  // namespace
}  // namespace ketctl::wg
