/*
 * Tests StreamSink and ForwardTask against a fake stream that records each message and notes
 * whether two writes ever ran at once: concurrent Sends, Close during a write, failing writers,
 * the order of forwarded and direct messages, and the forwarder ending when a handler throws.
 */
#include "common/base/stream_sink.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orveld {
namespace {

using std::chrono::milliseconds;

// Records what reached the "stream" and whether two writes ever overlapped.
struct FakeStream {
  std::atomic<int> in_write{0};
  std::atomic<bool> overlapped{false};
  std::mutex mu;
  std::vector<std::string> written;

  bool Write(const std::string& msg) {
    // A writer entering before another has left sees a non-zero count; the sleep below widens that
    // window.
    if (in_write.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    {
      std::lock_guard lock(mu);
      written.push_back(msg);
    }
    in_write.fetch_sub(1);
    return true;
  }
  std::vector<std::string> Written() {
    std::lock_guard lock(mu);
    return written;
  }
};

// 8 threads of 50 sends each make 400 messages, all of which must arrive.
TEST(StreamSink, ConcurrentSendsNeverOverlap) {
  FakeStream stream;
  StreamSink<std::string> sink(StreamWriter<std::string>(&stream));
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(sink.Send(std::to_string(t * 100 + i)));
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_FALSE(stream.overlapped);
  EXPECT_EQ(stream.Written().size(), 8u * 50u);
}

TEST(StreamSink, CloseWaitsForWriteInProgressAndDropsLaterSends) {
  std::promise<void> writing;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> writes{0};
  // Only the first write blocks, until the test releases it; the counter shows whether any later
  // write reached the writer.
  StreamSink<int> sink([&](const int&) {
    if (writes.fetch_add(1) == 0) {
      writing.set_value();
      released.wait();
    }
    return true;
  });

  std::thread sender([&] { EXPECT_TRUE(sink.Send(1)); });
  writing.get_future().wait();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    sink.Close();
    closed = true;
  });
  // Gives Close 100 ms to return, which it could only do if it did not wait for the write holding
  // the sink's mutex.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(closed) << "Close returned while a write was in progress";
  release.set_value();
  sender.join();
  closer.join();

  // After Close, Send returns false without calling the writer, so the count stays 1.
  EXPECT_FALSE(sink.Send(2));
  EXPECT_EQ(writes, 1);
}

TEST(StreamSink, FailingOrThrowingWriterReportsFalse) {
  StreamSink<int> refusing([](const int&) { return false; });
  EXPECT_FALSE(refusing.Send(1));
  // The writer's exception is caught inside Send and reported as false.
  StreamSink<int> throwing([](const int&) -> bool { throw std::runtime_error("broken"); });
  EXPECT_FALSE(throwing.Send(1));
}

TEST(StreamSink, ForwardedItemIsSentBeforePutReturns) {
  FakeStream stream;
  StreamSink<std::string> sink(StreamWriter<std::string>(&stream));
  Channel<std::string> progress;
  {
    auto forward = Forward(progress, sink);
    for (int i = 0; i < 20; ++i) {
      // Put returns only after the forwarder sent the item, so the direct Send that follows lands
      // after it and the two kinds alternate strictly.
      ASSERT_TRUE(progress.Put("queued " + std::to_string(i)));
      // The handler's own record must come after the queued one.
      ASSERT_TRUE(sink.Send("direct " + std::to_string(i)));
    }
  }
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    want.push_back("queued " + std::to_string(i));
    want.push_back("direct " + std::to_string(i));
  }
  EXPECT_EQ(stream.Written(), want);
  EXPECT_FALSE(stream.overlapped);
}

TEST(StreamSink, ForwardTaskEndsOnEveryWayOut) {
  FakeStream stream;
  StreamSink<std::string> sink(StreamWriter<std::string>(&stream));
  Channel<std::string> progress;
  auto handler = [&]() -> int {
    auto forward = Forward(progress, sink);
    progress.Put("step");
    throw 42;  // leaves the handler early
  };
  // The throw unwinds through the ForwardTask, whose destructor closes the channel and joins the
  // thread.
  EXPECT_THROW(handler(), int);
  // The forwarder was joined: the channel is closed and nothing more arrives.
  EXPECT_FALSE(progress.Put("late"));
  sink.Close();
  EXPECT_FALSE(sink.Send("after the call"));
  // "step" arrived because Put waited for its hand-over; "late" and the send after Close never
  // did.
  EXPECT_EQ(stream.Written(), (std::vector<std::string>{"step"}));
}

TEST(StreamSink, ForwardKeepsProducersFromSeveralThreadsInOneStream) {
  FakeStream stream;
  StreamSink<std::string> sink(StreamWriter<std::string>(&stream));
  Channel<std::string> progress;
  {
    auto forward = Forward(progress, sink);
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          progress.Put("w" + std::to_string(t));
          sink.Send("d" + std::to_string(t));
        }
      });
    }
    for (auto& w : workers) w.join();
  }
  // Order across workers is not fixed, so only the total, 4 × 25 × 2 = 200, and the absence of
  // overlap are checked.
  EXPECT_EQ(stream.Written().size(), 4u * 25u * 2u);
  EXPECT_FALSE(stream.overlapped);
}

}  // namespace
}  // namespace orveld
