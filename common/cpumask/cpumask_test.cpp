/*
 * Checks Cpumask parsing, the bit operations, iteration across word boundaries and the two word
 * helpers. It also checks SetAffinity against the live kernel, both by re-applying the thread's
 * own CPU set and by its error messages. The affinity tests change nothing on the machine, because
 * they either bind to the current set or are expected to fail.
 */
#include "common/cpumask/cpumask.h"

#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/cpumask/affinity.h"

namespace orveld::cpumask {
namespace {

// Builds the expected CPU list through Set and Cpus, so the expectation goes through the same
// ordering as the result.
std::vector<uint32_t> Of(std::initializer_list<int> cpus) {
  Cpumask m;
  for (int c : cpus) m.Set(c);
  return m.Cpus();
}

TEST(CpumaskParse, Cases) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
    std::vector<uint32_t> cpus;
  };
  const std::string zeros16(16, '0');
  const std::vector<Case> cases = {
      {"one digit", "f", true, {0, 1, 2, 3}},
      {"upper case", "F0", true, {4, 5, 6, 7}},
      {"seventeen digits", "1" + zeros16, true, {64}},
      {"two words", "8000000000000000" "0000000000000001", true, {0, 127}},
      {"highest cpu", "8" + std::string(159, '0'), true, {639}},
      {"beyond 160 digits ignored", "f" + std::string(160, '0'), true, {}},
      {"empty", "", false, {}},
      {"bad digit in word 0", "1" + std::string(15, '0') + "x", false, {}},
      {"sign is not a digit", "-1", false, {}},
      {"bad digit in word 1 keeps word 0", "z" + zeros16.substr(1) + "00000000000000ff", false,
       Of({0, 1, 2, 3, 4, 5, 6, 7})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cpumask m;
    // CPU 300 is not in any expectation, so each case also shows that ParseString clears the mask
    // first.
    m.Set(300);  // parsing starts from an empty mask
    auto r = m.ParseString(c.text);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(m.Cpus(), c.cpus);
  }
}

TEST(CpumaskBits, SetClearOutOfRangeChangeNothing) {
  Cpumask m;
  for (int cpu : {-1, 640, -640, 100000}) {
    m.Set(cpu);
    EXPECT_EQ(m.Weight(), 0) << cpu;
  }
  m.Set(0);
  m.Set(639);
  m.Clear(-1);
  m.Clear(640);
  EXPECT_EQ(m.Cpus(), (std::vector<uint32_t>{0, 639}));
  m.Clear(639);
  EXPECT_EQ(m.Cpus(), std::vector<uint32_t>{0});
  EXPECT_FALSE(m.IsSet(640));
}

TEST(CpumaskBits, SetOperations) {
  Cpumask a;
  Cpumask b;
  for (int c : {1, 64, 65, 600}) a.Set(c);
  for (int c : {64, 600, 639}) b.Set(c);
  Cpumask both = a;
  both.And(b);
  EXPECT_EQ(both.Cpus(), (std::vector<uint32_t>{64, 600}));
  Cpumask any = a;
  any.Or(b);
  EXPECT_EQ(any.Cpus(), (std::vector<uint32_t>{1, 64, 65, 600, 639}));
  EXPECT_EQ(any.Weight(), 5);
  EXPECT_FALSE(a.IsEqual(b));
  Cpumask copy;
  copy.Copy(a);
  EXPECT_TRUE(copy.IsEqual(a));
  copy.Init();
  EXPECT_EQ(copy.Weight(), 0);
}

TEST(CpumaskForeach, WalksSetCpusAcrossWords) {
  Cpumask empty;
  EXPECT_EQ(empty.Foreach(-1), -1);

  Cpumask last;
  last.Set(639);
  EXPECT_EQ(last.Foreach(-1), 639);
  EXPECT_EQ(last.Foreach(639), -1);
  // Any prev at or above 639 returns -1 before any word is indexed.
  EXPECT_EQ(last.Foreach(1000), -1);

  Cpumask m;
  const std::vector<int> cpus = {0, 63, 64, 127, 128, 330, 638, 639};
  for (int c : cpus) m.Set(c);
  std::vector<int> seen;
  for (int c = m.Foreach(-1); c != -1; c = m.Foreach(c)) seen.push_back(c);
  EXPECT_EQ(seen, cpus);
  // Iteration resumes strictly after prev, crossing from bit 0 of word 1 to bit 63 of the same
  // word.
  EXPECT_EQ(m.Foreach(64), 127);  // starts after the previous CPU
  EXPECT_EQ(m.Foreach(330), 638);
}

TEST(CpumaskWordHelpers, LowBitAndWeight) {
  EXPECT_EQ(lowBit(0), -1);
  EXPECT_EQ(lowBit(1), 0);
  EXPECT_EQ(lowBit(uint64_t{1} << 63), 63);
  EXPECT_EQ(lowBit(0b101000), 3);
  EXPECT_EQ(oneMaskWeight(0), 0);
  EXPECT_EQ(oneMaskWeight(~uint64_t{0}), 64);
  EXPECT_EQ(oneMaskWeight(0xf0f0), 8);
}

// Re-applies this thread's own affinity, so nothing on the machine changes.
TEST(CpumaskAffinity, BindsOwnThreadToItsCurrentCpus) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  std::vector<uint32_t> cpus;
  for (uint32_t c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &before)) cpus.push_back(c);
  }
  // gettid gives the kernel thread id, which SetAffinity passes on as the pid argument.
  auto tid = static_cast<uint64_t>(gettid());
  ASSERT_TRUE(SetAffinity(tid, cpus).has_value());
  cpu_set_t after;
  ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

TEST(CpumaskAffinity, ErrorTexts) {
  // Used when /proc cannot be read. An id above pid_max is one the kernel never assigns.
  uint64_t pid_max = 4194304;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  const uint64_t gone = pid_max + 1;  // no task can have this id
  std::vector<uint32_t> cpu0 = {0};
  struct Case {
    uint64_t tid;
    std::vector<uint32_t> cpus;
    std::string text;
  };
  const auto self = static_cast<uint64_t>(gettid());
  const std::vector<Case> cases = {
      {gone, cpu0, fmt::format("tid:{} setaffinity fails:no such process", gone)},
      {uint64_t{1} << 40, cpu0, fmt::format("tid:{} setaffinity fails:no such process", uint64_t{1} << 40)},
      {self, {0, 1024}, fmt::format("tid:{} setaffinity fails:invalid argument", self)},
      {self, {}, fmt::format("tid:{} setaffinity fails:invalid argument", self)},
  };
  for (const Case& c : cases) {
    auto r = SetAffinity(c.tid, c.cpus);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
}

}  // namespace
}  // namespace orveld::cpumask
