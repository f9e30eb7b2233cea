/*
 * Exercises Channel from several threads: hand-over timing for Put, delivery counts and order with
 * many producers, what Close does to waiting puts and receivers, buffered blocking and draining,
 * and TryGet and Report. Timing checks sleep kSettle and then assert that a blocked thread has
 * still not returned.
 */
#include "common/base/channel.h"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orveld {
namespace {

using std::chrono::milliseconds;

// Long enough for a thread that is not blocked to get through.
constexpr milliseconds kSettle(100);

// With capacity 0, ForEach releases the putter only after fn returns, so Put(1) must still block
// while fn waits on the promise.
TEST(Channel, HandOverPutWaitsUntilForEachHandledTheItem) {
  Channel<int> ch;
  std::promise<void> in_fn;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<int> got;
  std::thread consumer([&] {
    ch.ForEach([&](int v) {
      got.push_back(v);
      if (v == 1) {
        in_fn.set_value();
        released.wait();
      }
    });
  });

  std::atomic<bool> put_returned{false};
  std::thread producer([&] {
    EXPECT_TRUE(ch.Put(1));
    put_returned = true;
  });
  in_fn.get_future().wait();
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(put_returned) << "Put returned while the item was still being handled";
  release.set_value();
  producer.join();
  EXPECT_TRUE(put_returned);

  // The consumer is still looping, so a second hand-over succeeds and ForEach ends only after
  // Close.
  EXPECT_TRUE(ch.Put(2));
  ch.Close();
  consumer.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(Channel, HandOverGetReleasesPutterOnTake) {
  Channel<std::string> ch;
  std::atomic<bool> put_returned{false};
  std::thread producer([&] {
    EXPECT_TRUE(ch.Put("a"));
    put_returned = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(put_returned) << "hand-over Put returned without a receiver";
  auto item = ch.Get();
  producer.join();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(*item, "a");
}

// Runs once as a hand-over and once with a buffer of 3. Each value encodes its producer as v /
// kPerProducer, so the check on last[p] proves that one producer's items keep their order.
TEST(Channel, ManyProducersEveryItemDeliveredOnce) {
  for (std::size_t capacity : {0u, 3u}) {
    SCOPED_TRACE(capacity);
    Channel<int> ch(capacity);
    constexpr int kPerProducer = 200;
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(ch.Put(p * kPerProducer + i));
      });
    }
    std::vector<int> seen(4 * kPerProducer, 0);
    std::vector<int> last(4, -1);
    std::thread consumer([&] {
      ch.ForEach([&](int v) {
        // Every value must be counted exactly once; a lost item leaves a 0 and a duplicate leaves
        // a 2.
        ++seen[v];
        int p = v / kPerProducer;
        EXPECT_GT(v, last[p]) << "items of one producer out of order";
        last[p] = v;
      });
    });
    for (auto& t : producers) t.join();
    ch.Close();
    consumer.join();
    for (int count : seen) ASSERT_EQ(count, 1);
  }
}

// Close wakes a Get that is waiting on an empty hand-over and makes it return nullopt. Later puts,
// including through Report, return false.
TEST(Channel, CloseEndsReceiversAndRefusesPuts) {
  Channel<int> unbuffered;
  std::promise<std::optional<int>> got;
  std::thread receiver([&] { got.set_value(unbuffered.Get()); });
  std::this_thread::sleep_for(kSettle);
  unbuffered.Close();
  receiver.join();
  EXPECT_FALSE(got.get_future().get().has_value());
  EXPECT_FALSE(unbuffered.Put(1));
  EXPECT_FALSE(Report(&unbuffered, 1));
}

// A putter whose item was offered but never taken returns false on Close, and its slot is cleared,
// so a later Get sees nothing.
TEST(Channel, CloseReleasesPutterNobodyTookFrom) {
  Channel<int> ch;
  std::promise<bool> result;
  std::thread producer([&] { result.set_value(ch.Put(7)); });
  std::this_thread::sleep_for(kSettle);
  ch.Close();
  producer.join();
  EXPECT_FALSE(result.get_future().get());
  EXPECT_FALSE(ch.Get().has_value()) << "a refused item must not be delivered";
}

// With capacity 2, the third Put blocks until Get frees a place. After Close, puts fail, but items
// 2 and 3 that are already buffered still drain before nullopt.
TEST(Channel, BufferedDrainsAfterCloseAndBlocksWhenFull) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.Put(1));
  EXPECT_TRUE(ch.Put(2));
  std::atomic<bool> third_returned{false};
  std::thread producer([&] {
    EXPECT_TRUE(ch.Put(3));
    third_returned = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(third_returned) << "Put into a full buffer did not block";
  EXPECT_EQ(ch.Get(), 1);
  producer.join();
  ch.Close();
  EXPECT_FALSE(ch.Put(4));
  EXPECT_EQ(ch.Get(), 2);
  EXPECT_EQ(ch.Get(), 3);
  EXPECT_FALSE(ch.Get().has_value());
}

// ReleaseOnExit relocks and releases the putter in its destructor while the exception leaves fn,
// so Put(1) returns true.
TEST(Channel, ForEachReleasesPutterWhenHandlerThrows) {
  Channel<int> ch;
  std::thread consumer([&] {
    try {
      ch.ForEach([](int) { throw std::runtime_error("handler failed"); });
    } catch (const std::runtime_error&) {
    }
  });
  EXPECT_TRUE(ch.Put(1));  // would hang if the putter were never released
  consumer.join();
  ch.Close();
}

TEST(Channel, TryGetTakesOnlyWhatIsReadyAndNeverWaits) {
  Channel<int> buffered(1);
  EXPECT_FALSE(buffered.TryGet().has_value());
  EXPECT_TRUE(buffered.Put(7));
  EXPECT_EQ(buffered.TryGet(), 7);
  EXPECT_FALSE(buffered.TryGet().has_value()) << "an item was taken twice";
  // TryGet frees the buffer place, so Put(8) does not block.
  EXPECT_TRUE(buffered.Put(8)) << "the taken item still filled the buffer";

  Channel<int> hand_over;
  EXPECT_FALSE(hand_over.TryGet().has_value());
  std::atomic<bool> put_returned{false};
  std::thread putter([&] {
    EXPECT_TRUE(hand_over.Put(9));
    put_returned = true;
  });
  std::optional<int> got;
  while (!(got = hand_over.TryGet())) std::this_thread::yield();
  putter.join();  // would hang if the putter were not released
  EXPECT_EQ(got, 9);
  EXPECT_TRUE(put_returned);
}

TEST(Channel, ReportToNullChannelIsNoOp) {
  Channel<int>* none = nullptr;
  EXPECT_FALSE(Report(none, 1));
  Channel<int> buffered(1);
  EXPECT_TRUE(Report(&buffered, 5));
  EXPECT_EQ(buffered.Get(), 5);
}

}  // namespace
}  // namespace orveld
