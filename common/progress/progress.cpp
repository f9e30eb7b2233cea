/*
 * Builds AckCheck progress records, with name and description passed through OutsideText and
 * status copied as given, and sends them on a channel only when one is given.
 */
#include "common/progress/progress.h"

#include <utility>

#include "common/base/text.h"

namespace orveld::progress {

AckCheck Make(std::string_view name, std::string_view status, std::string_view description) {
  AckCheck ack;
  ack.set_name(OutsideText(name));
  ack.set_status(std::string(status));
  ack.set_description(OutsideText(description));
  return ack;
}

void Send(AckChannel* ch, std::string_view name, std::string_view status, std::string_view description) {
  if (ch == nullptr) return;
  ch->Put(Make(name, status, description));
}

}  // namespace orveld::progress
