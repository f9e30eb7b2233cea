// Fixed-size CPU set (CPUs 0 to 639) carried by the topology tree and the
// placement code. A plain 80-byte value with no allocation; one mask must not
// be changed by two threads at once, copies are independent.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace orveld::cpumask {

inline constexpr int kMaskWords = 10;
inline constexpr int kMaxCpus = kMaskWords * 64;

/// CPU n is bit n % 64 of word n / 64. The zero value is the empty set.
struct Cpumask {
  std::array<uint64_t, kMaskWords> Masks{};

  void Init() { Masks.fill(0); }
  void And(const Cpumask& other);
  void Or(const Cpumask& other);
  bool IsEqual(const Cpumask& other) const { return Masks == other.Masks; }
  /// Numbers outside 0..639 change nothing.
  void Set(int cpu);
  void Clear(int cpu);
  bool IsSet(int cpu) const;
  void Copy(const Cpumask& other) { Masks = other.Masks; }

  /// Reads the kernel's hexadecimal mask text with its "," and line ends
  /// already removed, 16 digits per word from the right; digits beyond the
  /// 160th from the right are ignored. On a bad chunk the words parsed so far
  /// stay and the error is returned.
  Result<> ParseString(std::string_view text);

  int Weight() const;
  /// The smallest set CPU above `prev`, or -1. Iterate from -1 until -1.
  int Foreach(int prev) const;
  /// The set CPUs in increasing order.
  std::vector<uint32_t> Cpus() const;

  friend bool operator==(const Cpumask&, const Cpumask&) = default;
};

/// Number of set bits of one word.
int oneMaskWeight(uint64_t word);
/// Position of the lowest set bit of `word`, or -1 when it is 0.
int lowBit(uint64_t word);

}  // namespace orveld::cpumask
