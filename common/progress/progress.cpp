#include "common/progress/progress.h"

#include <utility>

namespace orveld::progress {

AckCheck Make(std::string name, std::string_view status, std::string description) {
  AckCheck ack;
  ack.set_name(std::move(name));
  ack.set_status(std::string(status));
  ack.set_description(std::move(description));
  return ack;
}

void Send(AckChannel* ch, std::string name, std::string_view status, std::string description) {
  if (ch == nullptr) return;
  ch->Put(Make(std::move(name), status, std::move(description)));
}

}  // namespace orveld::progress
