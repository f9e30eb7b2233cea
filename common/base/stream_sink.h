// StreamSink: the one writer of an RPC stream. A stream takes one write at a
// time, so every thread of a call sends through the call's sink; after Close
// (the call is ending) nothing more is written. Safe from any thread.
// ForwardTask: the thread that moves a call's progress channel onto its sink.
#pragma once

#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/base/channel.h"

namespace orveld {

template <class Msg>
class StreamSink {
 public:
  using Writer = std::function<bool(const Msg&)>;

  explicit StreamSink(Writer writer) : writer_(std::move(writer)) {}
  StreamSink(const StreamSink&) = delete;
  StreamSink& operator=(const StreamSink&) = delete;

  /// Writes one message; false when the sink is closed or the write failed.
  bool Send(const Msg& msg) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    try {
      return writer_(msg);
    } catch (...) {
      return false;
    }
  }

  /// Waits for a write in progress; every later Send is dropped.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  Writer writer_;
};

/// A sink over a server stream (anything with `bool Write(const Msg&)`, such
/// as a server writer or reader-writer). The stream must outlive the sink.
template <class Msg, class Stream>
typename StreamSink<Msg>::Writer StreamWriter(Stream* stream) {
  return [stream](const Msg& msg) { return stream->Write(msg); };
}

/// Sends every item of `ch` to `sink` on a thread of its own; each hand-over
/// putter returns only after its item was sent. Destroying the task (or
/// calling Finish) closes the channel and joins the thread, so a handler that
/// holds one on its stack has every item sent before it returns.
template <class Msg>
class [[nodiscard]] ForwardTask {
 public:
  ForwardTask(Channel<Msg>& ch, StreamSink<Msg>& sink) : ch_(ch) {
    try {
      thread_ = std::thread([&ch, &sink] { ch.ForEach([&sink](Msg msg) { sink.Send(msg); }); });
    } catch (const std::system_error&) {
      // Without a forwarder a putter would wait forever: refuse items instead.
      ch_.Close();
    }
  }
  ForwardTask(const ForwardTask&) = delete;
  ForwardTask& operator=(const ForwardTask&) = delete;
  ~ForwardTask() { Finish(); }

  /// Closes the channel and waits until everything taken from it was sent.
  void Finish() {
    ch_.Close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Channel<Msg>& ch_;
  std::thread thread_;
};

/// `auto forward = Forward(progress, sink);` at the top of a handler.
template <class Msg>
[[nodiscard]] ForwardTask<Msg> Forward(Channel<Msg>& ch, StreamSink<Msg>& sink) {
  return ForwardTask<Msg>(ch, sink);
}

}  // namespace orveld
