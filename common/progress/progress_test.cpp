#include "common/progress/progress.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/base/text.h"

namespace orveld::progress {
namespace {

// A record quotes setting keys, replies and client names. A client's decoder
// refuses a string field that is not UTF-8 (and with it the whole stream),
// and a huge text would make the record huge: every record is made valid
// and bounded.
TEST(ProgressRecord, TextsFromOutsideGoOutValidAndBounded) {
  const AckCheck ack = Make("vm.\xFF\xC3swappiness", kSuccess, std::string(1 << 20, 'd'));
  EXPECT_EQ(ack.name(), "vm.\xEF\xBF\xBD\xEF\xBF\xBDswappiness");
  EXPECT_EQ(ack.status(), "SUCCESS");
  EXPECT_EQ(ack.description(), std::string(kOutsideTextLimit, 'd') + "... (1048576 bytes)");
  AckCheck parsed;
  EXPECT_TRUE(parsed.ParseFromString(ack.SerializeAsString()));
  EXPECT_EQ(parsed.name(), ack.name());

  const AckCheck plain = Make("start to collect data");
  EXPECT_EQ(plain.name(), "start to collect data");
  EXPECT_EQ(plain.status(), "");
  EXPECT_EQ(plain.description(), "");

  AckChannel ch;
  std::string taken;
  std::thread reader([&] { ch.ForEach([&](AckCheck a) { taken = a.name(); }); });
  Send(&ch, "caf\xE9");
  ch.Close();
  reader.join();
  EXPECT_EQ(taken, "caf\xEF\xBF\xBD");
  Send(nullptr, "nobody listens");
}

}  // namespace
}  // namespace orveld::progress
