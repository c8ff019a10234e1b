// The engine's maths on a few million deterministic arguments, hashed in
// blocks: the Windows build under Wine and the Linux build must print the
// same lines (tools/windows-check.sh compares them). MPFR vouches for the
// Linux results (tests/platform/MathsTest.cpp); there is no MPFR for MinGW,
// so the Windows results are vouched for by being the same bits.
//
//   vorni_maths_hash OUTPUT
//
// The arguments come from integer arithmetic and exact operations only:
// every binade of both signs, the ranges the engine uses (gains in dB,
// filter frequencies, time constants), and the doubles next to multiples of
// π/2, where the argument reduction of the trigonometric functions is
// hardest.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/BitCast.h"
#include "platform/Maths.h"

namespace {

using vorni::BitCast;
using vorni::Cos;
using vorni::Exp;
using vorni::Floor;
using vorni::Hypot;
using vorni::Pow;
using vorni::PowBlock;
using vorni::Sin;
using vorni::Sqrt;
using vorni::Tan;

constexpr size_t blockLength = 1u << 16;

class Generator {
 public:
  uint64_t Next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state;
  }
  /// A double in [low, high): 53 random bits made exact, then one scaling
  /// whose roundings are the same on every target.
  double Uniform(double low, double high) {
    const double unit = static_cast<double>(Next() >> 11) * 0x1p-53;
    return low + (high - low) * unit;
  }

 private:
  uint64_t state = 0x853c49e6748fea9bULL;
};

/// Every exponent of both signs, with a few random significands each.
std::vector<double> AllBinades(Generator& random, int perBinade) {
  std::vector<double> values;
  for (uint64_t sign = 0; sign < 2; ++sign)
    for (uint64_t exponent = 0; exponent < 2047; ++exponent)
      for (int i = 0; i < perBinade; ++i) {
        const uint64_t significand = i == 0 ? 0 : random.Next() >> 12;
        values.push_back(BitCast<double>(sign << 63 | exponent << 52 | significand));
      }
  return values;
}

std::vector<double> UniformValues(Generator& random, size_t count, double low, double high) {
  std::vector<double> values(count);
  for (double& value : values) value = random.Uniform(low, high);
  return values;
}

/// The doubles within three ulps of k·π/2 (rounded once), of both signs.
std::vector<double> NearHalfPiMultiples(size_t count) {
  std::vector<double> values;
  const double halfPi = 1.5707963267948966;
  // k from 1 to about 10^9, densely at first, then spreading out
  for (uint64_t k = 1; values.size() < count; k = k + 1 + k / 1024) {
    const int64_t centre = BitCast<int64_t>(static_cast<double>(k) * halfPi);
    for (int64_t ulps = -3; ulps <= 3; ++ulps) {
      values.push_back(BitCast<double>(centre + ulps));
      values.push_back(-BitCast<double>(centre + ulps));
    }
  }
  return values;
}

/// FNV-1a over the bits of each result, one line per block of results.
class BlockHasher {
  static constexpr uint64_t canonicalNan = 0x7ff8000000000000ULL;

 public:
  BlockHasher(std::FILE* output, const char* function) : out(output), name(function) {}
  ~BlockHasher() {
    if (count % blockLength != 0) Flush();
    std::fprintf(out, "%s total %lu\n", name, static_cast<unsigned long>(count));
  }
  BlockHasher(const BlockHasher&) = delete;
  BlockHasher& operator=(const BlockHasher&) = delete;

  void Add(double value) {
    // The hardware's default NaN differs by CPU (x86's has its sign bit
    // set, ARM's not), so a NaN counts as NaN whatever its bits: a result
    // that should be a number and is NaN, or the reverse, still shows.
    uint64_t bits = value != value ? canonicalNan : BitCast<uint64_t>(value);
    for (int i = 0; i < 8; ++i, bits >>= 8) hash = (hash ^ (bits & 0xff)) * 0x100000001b3ULL;
    if (++count % blockLength == 0) Flush();
  }

 private:
  void Flush() {
    std::fprintf(out, "%s %lu %08lx%08lx\n", name, static_cast<unsigned long>((count - 1) / blockLength),
                 static_cast<unsigned long>(hash >> 32), static_cast<unsigned long>(hash & 0xffffffffu));
    hash = offsetBasis;
  }
  static constexpr uint64_t offsetBasis = 0xcbf29ce484222325ULL;
  std::FILE* out;
  const char* name;
  uint64_t hash = offsetBasis;
  size_t count = 0;
};

template <class Function>
void HashEach(BlockHasher& hasher, const std::vector<double>& arguments, Function function) {
  for (const double x : arguments) hasher.Add(function(x));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vorni_maths_hash OUTPUT\n");
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "wb");  // the same bytes on Windows: no CR
  if (out == nullptr) {
    std::fprintf(stderr, "vorni_maths_hash: cannot write %s\n", argv[1]);
    return 1;
  }
  Generator random;
  const std::vector<double> binades = AllBinades(random, 64);
  const size_t n = binades.size();
  {
    // e^x over its whole finite and subnormal range, and the envelope
    // coefficients exp(-1 / (time · rate)) of the dynamics
    BlockHasher hasher(out, "Exp");
    const auto exp = [](double x) { return Exp(x); };
    HashEach(hasher, binades, exp);
    HashEach(hasher, UniformValues(random, 600000, -746.0, 710.0), exp);
    HashEach(hasher, UniformValues(random, 400000, -1.0, 0.0), exp);
  }
  {
    // square roots, 10^(dB/20) of gains, powers of the gain computer and
    // every binade against every other
    BlockHasher hasher(out, "Pow");
    HashEach(hasher, binades, [](double x) { return Pow(x, 0.5); });
    HashEach(hasher, binades, [](double y) { return Pow(1.0000001, y); });
    HashEach(hasher, UniformValues(random, 400000, -5.0, 5.0), [](double y) { return Pow(10.0, y); });
    const std::vector<double> bases = UniformValues(random, 400000, 0.0, 16.0);
    const std::vector<double> exponents = UniformValues(random, 400000, -4.0, 4.0);
    for (size_t i = 0; i < bases.size(); ++i) hasher.Add(Pow(bases[i], exponents[i]));
    for (size_t i = 0; i < n; ++i) hasher.Add(Pow(binades[i], binades[n - 1 - i]));
  }
  {
    // one exponent per block of bases, as the gain computer calls it
    BlockHasher hasher(out, "PowBlock");
    const std::vector<double> bases = UniformValues(random, 1u << 20, 0.0, 4.0);
    std::vector<double> results(1024);
    for (size_t at = 0; at < bases.size(); at += results.size()) {
      const double exponent = random.Uniform(-3.0, 3.0);
      PowBlock(bases.data() + at, exponent, results.data(), static_cast<uint32_t>(results.size()));
      for (const double y : results) hasher.Add(y);
    }
  }
  {
    // filter design's ω = 2π f / fs in (0, π), every binade, and the
    // neighbours of multiples of π/2
    const std::vector<double> omegas = UniformValues(random, 500000, 0.0, 3.2);
    const std::vector<double> nearHalfPi = NearHalfPiMultiples(300000);
    const auto hashTrig = [&](const char* name, double (*function)(double) noexcept) {
      BlockHasher hasher(out, name);
      for (const auto* arguments : {&binades, &omegas, &nearHalfPi}) HashEach(hasher, *arguments, function);
    };
    hashTrig("Sin", Sin);
    hashTrig("Cos", Cos);
    hashTrig("Tan", Tan);
  }
  {
    BlockHasher hasher(out, "Hypot");
    for (size_t i = 0; i < n; ++i) hasher.Add(Hypot(binades[i], binades[(i * 7919) % n]));
    const std::vector<double> a = UniformValues(random, 500000, -2.0, 2.0);
    for (size_t i = 0; i + 1 < a.size(); i += 2) hasher.Add(Hypot(a[i], a[i + 1]));
  }
  {
    BlockHasher hasher(out, "Sqrt");
    HashEach(hasher, binades, [](double x) { return Sqrt(x); });
    HashEach(hasher, UniformValues(random, 500000, 0.0, 1.0e6), [](double x) { return Sqrt(x); });
  }
  {
    BlockHasher hasher(out, "Floor");
    HashEach(hasher, binades, [](double x) { return Floor(x); });
    HashEach(hasher, UniformValues(random, 500000, -1.0e6, 1.0e6), [](double x) { return Floor(x); });
  }
  if (std::fclose(out) != 0) return 1;
  return 0;
}
