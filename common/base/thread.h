// Starting a thread without an exception: a thread the system cannot start
// is an error value. Any thread may call it.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

#include "common/base/error.h"

namespace orveld {

/// Starts `body` on a thread of its own; a thread that the system cannot
/// start is the error ("cannot start a thread: REASON"), not an exception.
template <class F>
Result<std::jthread> StartThread(F&& body) {
  try {
    return std::jthread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    return Errf("cannot start a thread: {}", e.what());
  }
}

}  // namespace orveld
