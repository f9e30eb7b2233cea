/*
 * Implements Cpumask over ten 64-bit words. Single-bit calls ignore CPU numbers outside 0..639.
 * ParseString fills words from the right end of the hex text, 16 digits at a time. Foreach uses
 * countr_zero to jump to the next set bit, and Cpus collects the set CPUs through Foreach.
 */
#include "common/cpumask/cpumask.h"
#include "common/base/number.h"

#include <bit>

namespace orveld::cpumask {

int oneMaskWeight(uint64_t word) { return std::popcount(word); }

int lowBit(uint64_t word) { return word == 0 ? -1 : std::countr_zero(word); }

void Cpumask::And(const Cpumask& other) {
  for (int i = 0; i < kMaskWords; ++i) Masks[i] &= other.Masks[i];
}

void Cpumask::Or(const Cpumask& other) {
  for (int i = 0; i < kMaskWords; ++i) Masks[i] |= other.Masks[i];
}

void Cpumask::Set(int cpu) {
  if (cpu < 0 || cpu >= kMaxCpus) return;
  Masks[cpu / 64] |= uint64_t{1} << (cpu % 64);
}

void Cpumask::Clear(int cpu) {
  if (cpu < 0 || cpu >= kMaxCpus) return;
  Masks[cpu / 64] &= ~(uint64_t{1} << (cpu % 64));
}

bool Cpumask::IsSet(int cpu) const {
  if (cpu < 0 || cpu >= kMaxCpus) return false;
  return (Masks[cpu / 64] >> (cpu % 64)) & 1;
}

// Example: "1" followed by 16 zeros gives the chunk of 16 zeros for word 0; begin is then 1, so
// word 1 gets the chunk "1", which is CPU 64. Empty text yields an empty chunk, which is expected
// to fail the conversion.
Result<> Cpumask::ParseString(std::string_view text) {
  Init();
  size_t end = text.size();
  for (int word = 0; word < kMaskWords; ++word) {
    // Takes up to 16 digits ending at end. The leftmost chunk may be shorter.
    size_t begin = end >= 16 ? end - 16 : 0;
    std::string_view chunk = text.substr(begin, end - begin);
    const std::optional<uint64_t> value = ToNumber<uint64_t>(chunk, 16);
    if (!value) return Errf("invalid cpu mask \"{}\"", chunk);
    Masks[word] = *value;
    // Stops once the left end of the text has been consumed. If ten words are filled first, any
    // digits further left are never read.
    if (begin == 0) break;
    end = begin;
  }
  return {};
}

int Cpumask::Weight() const {
  int n = 0;
  for (uint64_t w : Masks) n += oneMaskWeight(w);
  return n;
}

int Cpumask::Foreach(int prev) const {
  // Returns early for 639 and above, so next never reaches 640 and the word index stays below 10.
  if (prev >= kMaxCpus - 1) return -1;
  int next = prev < 0 ? 0 : prev + 1;
  int word = next / 64;
  // Clears the bits below next in the first word. Example: prev 64 gives next 65, word 1, and bit
  // 0 of that word (CPU 64) is masked off.
  uint64_t bits = Masks[word] & (~uint64_t{0} << (next % 64));
  while (true) {
    int low = lowBit(bits);
    if (low >= 0) return word * 64 + low;
    if (++word >= kMaskWords) return -1;
    bits = Masks[word];
  }
}

std::vector<uint32_t> Cpumask::Cpus() const {
  std::vector<uint32_t> cpus;
  cpus.reserve(Weight());
  for (int cpu = Foreach(-1); cpu >= 0; cpu = Foreach(cpu)) cpus.push_back(cpu);
  return cpus;
}

}  // namespace orveld::cpumask
