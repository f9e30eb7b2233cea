// The vocabulary of progress records: the AckCheck record, the channel that
// carries records to a call's stream, the status words a record carries, and
// the one helper that makes and sends a record. Stateless; any thread may use it.
#pragma once

#include <string>
#include <string_view>

#include "common/base/channel.h"
#include "profile.pb.h"

namespace orveld::progress {

using AckCheck = ::profile::AckCheck;
/// A null channel means that nobody listens: nothing is sent.
using AckChannel = Channel<AckCheck>;

/// Status words; a plain progress line has none.
inline constexpr std::string_view kSuccess = "SUCCESS";
inline constexpr std::string_view kFailed = "FAILED";
inline constexpr std::string_view kWarning = "WARNING";
inline constexpr std::string_view kSuggest = "SUGGEST";
inline constexpr std::string_view kInfo = "INFO";

/// One record. Every record is made here: its texts, which quote names,
/// paths and replies from outside, go in as OutsideText (valid UTF-8, which a
/// client's decoder insists on, and bounded).
AckCheck Make(std::string_view name, std::string_view status = {}, std::string_view description = {});

/// Sends Make(...) when `ch` is not null; blocks until a receiver takes it.
void Send(AckChannel* ch, std::string_view name, std::string_view status = {}, std::string_view description = {});

}  // namespace orveld::progress
