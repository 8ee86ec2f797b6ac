// The kernels of the 11.8 kbit/s pulse search: every form this CPU runs against
// the literal one (or, for the plain-integer kernels, against their definition)
// at the edges of the bounds their callers show.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "fixed_point/kernels.h"

namespace lark::kernels {
namespace {

// Runs the table kernels on the same inputs as a slow reference and requires identical results.
// For the saturating kernels the reference is the matching chain function; for the plain-integer
// ones it is 64-bit arithmetic written out here. All the saturating calls share the global
// overflow_flag, so a test sets it before a call and copies it straight after the reference,
// before the next call can change it. Inputs mix hand-built blocks close to a numeric bound with
// words from generators of fixed seed, so a failing trial comes back on the next run.
constexpr int kL = 40;
using Block = std::array<Word, kL>;

// The range has one more negative value than positive ones, like a word itself: scale 32767 draws
// from -32768 to 32767. The clamp guards only the lower end, so a scale above 32767 could draw
// values that do not fit the cast.
Block random_block(std::mt19937& rng, int scale) {
  std::uniform_int_distribution<int> d(-scale - 1, scale);
  Block b{};
  for (Word& w : b) w = static_cast<Word>(std::max(d(rng), -32768));
  return b;
}

// A block of `count` leading words, the rest 0.
Block leading(std::initializer_list<int> words) {
  // Nothing checks the length of the list, so it must hold at most 40 values; a longer one would
  // write past the block.
  Block b{};
  int i = 0;
  for (const int w : words) b[static_cast<std::size_t>(i++)] = static_cast<Word>(w);
  return b;
}

// The definition of impulse_correlations.
std::int64_t truncated_correlation(const Block& h, int i, int p) {
  std::int64_t s = 0;
  // Starting at the larger of i and p keeps both indices from going negative, and leaves kL -
  // max(i, p) products: for i = 39, p = 0 the sum is h[0] * h[39] alone. The 64-bit sum cannot
  // wrap even for full-scale words.
  for (int n = std::max(i, p); n < kL; ++n) s += std::int64_t{h[static_cast<std::size_t>(n - i)]} * h[static_cast<std::size_t>(n - p)];
  return s;
}

std::vector<std::int32_t> correlations_of(const KernelTable& table, const Block& h) {
  // The fill of -1 exposes cells the kernel fails to write, above all those expected to be 0.
  std::vector<std::int32_t> c(kCorrelationWords, -1);
  table.impulse_correlations(h.data(), c.data());
  return c;
}

// Whether add16(v, add16(a, b)) leaves the word range at some i < n, in 32 bits.
bool saturates_somewhere(const Block& v, const Block& a, const Block& b, int n) {
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    const int s = a[i] + b[i];
    const int t = v[i] + std::clamp(s, -32768, 32767);
    // Both steps are tested, since the second can hide the first: 20000 + 20000 is clamped to
    // 32767, and -20000 + 32767 = 12767 fits, yet the pair saturated. Clamping s before adding v
    // follows the order of the nested add16 calls.
    if (s != std::clamp(s, -32768, 32767) || t != std::clamp(t, -32768, 32767)) return true;
  }
  return false;
}

TEST(PulseSearchKernels, AddPairReportsEverySaturationAndLeavesTheLastFlag) {
  struct Case {
    const char* name;
    Word v, a, b;  // every word of the block, but for the last
    Word last_v, last_a, last_b;
  };
  const Case cases[] = {
      {"no saturation", 100, -200, 300, 1, 2, 3},
      {"the pair alone saturates, the sum would not", -20000, 20000, 20000, 0, 0, 0},
      {"the sum saturates", 30000, 2000, 1000, 0, 0, 0},
      {"only the last word saturates", 1, 1, 1, 32767, 1, 0},
      {"full scale negative", -32768, -32768, -32768, -32768, -32768, -32768},
      {"exactly at the top", 32765, 1, 1, 32765, 1, 1},
  };
  for (const Case& c : cases) {
    // 17 is two blocks of eight and one word over, so a form that works in blocks must also get
    // its remainder right.
    for (const int n : {1, 8, 17, 40}) {
      Block v{}, a{}, b{};
      v.fill(c.v), a.fill(c.a), b.fill(c.b);
      // The special word goes at n - 1, the last one processed, which can leave a different flag
      // from the words before it. With n = 1 it is the only word used, so whether a case saturates
      // depends on n and cannot be stated in the table of cases. Words from n on keep the fill
      // value, and comparing whole blocks shows a write past n.
      v[static_cast<std::size_t>(n - 1)] = c.last_v;
      a[static_cast<std::size_t>(n - 1)] = c.last_a;
      b[static_cast<std::size_t>(n - 1)] = c.last_b;
      for (const Word flag_in : {Word{0}, Word{1}}) {
        Block literal = v;
        overflow_flag = flag_in;
        const bool literal_saturated = add_pair_chain(literal.data(), a.data(), b.data(), n);
        const Word literal_flag = overflow_flag;
        // The chain's own return value is checked against independent 32-bit arithmetic first,
        // because the fast forms are then judged by it.
        EXPECT_EQ(literal_saturated, saturates_somewhere(v, a, b, n)) << c.name << ", n " << n;
        for (const KernelTable* table : available_kernels()) {
          Block fast = v;
          overflow_flag = flag_in;
          EXPECT_EQ(table->add_pair(fast.data(), a.data(), b.data(), n), literal_saturated) << c.name << ", " << table->name << ", n " << n;
          EXPECT_EQ(overflow_flag, literal_flag) << c.name << ", " << table->name << ", n " << n;
          EXPECT_EQ(fast, literal) << c.name << ", " << table->name << ", n " << n;
        }
      }
    }
  }
}

TEST(PulseSearchKernels, AccumulateAtFullScaleForEveryLength) {
  std::mt19937 rng(11);
  for (int n = 1; n <= kL; ++n) {
    const Block y = random_block(rng, 32767);
    const Block x = random_block(rng, 32767);
    for (const bool subtract : {false, true}) {
      Block literal = y;
      overflow_flag = 0;
      accumulate_chain(literal.data(), x.data(), n, subtract);
      const Word literal_flag = overflow_flag;
      for (const KernelTable* table : available_kernels()) {
        Block fast = y;
        // Starting from the opposite of the expected flag makes a form fail if it leaves the flag
        // untouched: it has to clear an old 1 as well as set a new one.
        overflow_flag = 1 - literal_flag;
        table->accumulate(fast.data(), x.data(), n, subtract);
        EXPECT_EQ(fast, literal) << table->name << ", n " << n << ", subtract " << subtract;
        EXPECT_EQ(overflow_flag, literal_flag) << table->name << ", n " << n << ", subtract " << subtract;
      }
    }
  }
  // sub16 of -32768 saturates at every y >= 0.
  Block y{}, x{};
  // 0 - (-32768) is 32768, one above the largest word, so the result must be clamped to 32767. The
  // expected values are written out here instead of being taken from the chain.
  x.fill(kWordMin);
  for (const KernelTable* table : available_kernels()) {
    Block fast = y;
    table->accumulate(fast.data(), x.data(), kL, true);
    EXPECT_EQ(fast[0], kWordMax) << table->name;
    EXPECT_EQ(overflow_flag, 1) << table->name;
  }
}

TEST(PulseSearchKernels, ImpulseCorrelationsMatchTheirDefinitionUpToTheEnergyBound) {
  std::mt19937 rng(7);
  // A spike at full scale, alternating signs with an energy just below 2^31, and
  // random words with the energy bound in mind.
  Block alternating{};
  // 40 * 7327^2 = 2147397160 is just below 2^31 = 2147483648, while 7328 would pass it. No
  // correlation can exceed the energy in magnitude, so every sum still fits 32 bits.
  for (int n = 0; n < kL; ++n) alternating[static_cast<std::size_t>(n)] = static_cast<Word>(n % 2 == 0 ? 7327 : -7327);
  // The pair 32767, -32768 has energy 2147418113, and random words of scale 7300 reach at most 40
  // * 7301^2 = 2132184040, so these fixtures stay within the bound too.
  const Block fixtures[] = {leading({-32768}), leading({32767, -32768}), alternating, random_block(rng, 7300),
                            random_block(rng, 100)};
  for (const Block& h : fixtures) {
    for (const KernelTable* table : available_kernels()) {
      const std::vector<std::int32_t> c = correlations_of(*table, h);
      // The loop runs one row past the 40 real ones, and over the whole stride of each row: row 40
      // and any column from 40 on must hold 0, not merely be left alone.
      for (int i = 0; i <= kL; ++i) {
        for (int p = 0; p < kCorrelationStride; ++p) {
          const std::int64_t expected = i < kL && p < kL ? truncated_correlation(h, i, p) : 0;
          ASSERT_EQ(c[static_cast<std::size_t>(kCorrelationStride * i + p)], expected) << table->name << " at " << i << ", " << p;
        }
      }
    }
  }
}

TEST(PulseSearchKernels, SignedRowsWrapAsUnsignedIntegers) {
  std::vector<std::int32_t> x(kL), y(kL), sums(kL);
  for (int i = 0; i < kL; ++i) {
    // The extremes recur with periods 3, 4 and 5, so they meet in different combinations along the
    // row; all three coincide only at i = 0.
    x[static_cast<std::size_t>(i)] = i % 3 == 0 ? INT32_MIN : i * 1000003;
    y[static_cast<std::size_t>(i)] = i % 4 == 0 ? INT32_MAX : -i * 7919;
    sums[static_cast<std::size_t>(i)] = i % 5 == 0 ? INT32_MAX : -i;
  }
  for (const bool nx : {false, true}) {
    for (const bool ny : {false, true}) {
      std::vector<std::int32_t> expected(kL);
      for (std::size_t i = 0; i < expected.size(); ++i) {
        // Widening before negating matters, as -INT32_MIN does not fit 32 bits. At i = 0 with only
        // nx set, 2147483647 + 2147483648 + 2147483647 = 6442450942, which modulo 2^32 is
        // 2147483646.
        const std::int64_t v = std::int64_t{sums[i]} + (nx ? -std::int64_t{x[i]} : x[i]) + (ny ? -std::int64_t{y[i]} : y[i]);
        expected[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
      }
      for (const KernelTable* table : available_kernels()) {
        std::vector<std::int32_t> got = sums;
        table->add_signed_rows(got.data(), x.data(), nx, y.data(), ny);
        EXPECT_EQ(got, expected) << table->name << ", negative " << nx << ny;
      }
    }
  }
}

TEST(PulseSearchKernels, PulseTablesFromTheCorrelationsEqualTheChains) {
  std::mt19937 rng(3);
  // The energy bound 65536 + 2 E <= 2^31 - 1 nearly met by a spike and by
  // alternating signs; small and moderate random responses.
  Block alternating{};
  // 40 * 5180^2 = 1073296000, so 65536 + 2 E = 2146657536 fits; 5181 would give 2147486416 and
  // break the bound.
  for (int n = 0; n < kL; ++n) alternating[static_cast<std::size_t>(n)] = static_cast<Word>(n % 2 == 0 ? 5180 : -5180);
  // The spike with -181 has E = 1073709050, so 65536 + 2 E = 2147483636, only 11 below the limit.
  const Block fixtures[] = {leading({32767}), leading({32767, -181}), alternating, random_block(rng, 5000),
                            random_block(rng, 300)};
  for (const Block& hp : fixtures) {
    Block sign{};
    for (Word& s : sign) s = (rng() & 1) != 0 ? kWordMax : kWordMin;
    std::array<Word, 40> diagonal{};
    std::array<Word, 320> adjacent{};
    overflow_flag = 1;
    pulse_tables_11k_chain(hp.data(), sign.data(), diagonal.data(), adjacent.data());
    const Word literal_flag = overflow_flag;
    for (const KernelTable* table : available_kernels()) {
      // The correlations come from the same table as the kernel under test, so this also checks
      // that the two kernels agree on the layout. The chain works from hp and sign alone.
      const std::vector<std::int32_t> c = correlations_of(*table, hp);
      std::array<Word, 40> fast_diagonal{};
      std::array<Word, 320> fast_adjacent{};
      overflow_flag = 1;
      table->pulse_tables_11k(hp.data(), sign.data(), c.data(), fast_diagonal.data(), fast_adjacent.data());
      EXPECT_EQ(fast_diagonal, diagonal) << table->name;
      EXPECT_EQ(fast_adjacent, adjacent) << table->name;
      EXPECT_EQ(overflow_flag, literal_flag) << table->name;
    }
  }
}

TEST(PulseSearchKernels, PulseVectorCorrelationsFromSumsAndFromTheVector) {
  std::mt19937 rng(5);
  // Energy 2^30 - 1 in both: the largest sum the bound admits, where round16
  // saturates; a saturating vector (no sums); random words.
  const Block edge = leading({32767, 181, 181, 3, 1, 1, 1});
  Block full{};
  full.fill(kWordMin);
  struct Case {
    Block hp, v;
    // False where the sums could leave 32 bits; the kernel then gets a null pointer and has to
    // work from the vector itself.
    bool with_sums;
  };
  // The edge block's energy is 32767^2 + 2 * 181^2 + 3^2 + 3 = 1073741823, or 2^30 - 1. The second
  // case negates the vector to reach the same magnitude from below.
  const Case cases[] = {{edge, edge, true}, {edge, leading({-32767, -181, -181, -3, -1, -1, -1}), true},
                        {random_block(rng, 3000), random_block(rng, 3000), true},
                        {full, full, false}, {random_block(rng, 32767), random_block(rng, 32767), false}};
  for (const Case& c : cases) {
    std::array<std::int32_t, kL> sums{};
    for (int i = 0; i < kL; ++i) {
      std::int64_t s = 0;
      for (int m = 0; m < kL - i; ++m) s += std::int64_t{c.hp[static_cast<std::size_t>(m)]} * c.v[static_cast<std::size_t>(i + m)];
      // For the cases without sums this cast may lose the value (full against full adds up to 40 *
      // 2^30 at i = 0), which does no harm because those sums are not passed on.
      sums[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(s);
    }
    Block sign{};
    for (Word& s : sign) s = (rng() & 1) != 0 ? kWordMax : kWordMin;
    // The diagonal is drawn at full range instead of being derived from hp, so its effect is
    // tested independently of the energy bound on hp and v.
    const Block diagonal = random_block(rng, 32767);
    for (int track = 0; track < 5; ++track) {
      std::array<Word, 8> literal{};
      overflow_flag = 0;
      pulse_vector_correlations_chain(c.hp.data(), c.v.data(), track, sign.data(), diagonal.data(), literal.data());
      const Word literal_flag = overflow_flag;
      for (const KernelTable* table : available_kernels()) {
        std::array<Word, 8> fast{};
        overflow_flag = 0;
        table->pulse_vector_correlations(c.hp.data(), c.v.data(), c.with_sums ? sums.data() : nullptr, track,
                                         sign.data(), diagonal.data(), fast.data());
        EXPECT_EQ(fast, literal) << table->name << ", track " << track;
        EXPECT_EQ(overflow_flag, literal_flag) << table->name << ", track " << track;
      }
    }
  }
}

TEST(PulseSearchKernels, PulsePairFormsAgreeOnRandomAndExtremeWords) {
  // Words from the whole range, extremes only (where cs2 = -32768 and the
  // criterion's difference saturates), ties (all candidates alike), and a mix of
  // extremes and random words (where the best the last candidate meets, and so
  // the flag, changes within the last row), with the flag each leaves.
  std::mt19937 rng(9);
  // Mode 3 chooses between modes 0 and 1 afresh for each word, since mode is a copy local to the
  // call. Mode 0 keeps the low 16 bits of the generator's output, which covers every word value.
  const auto word = [&](int mode) -> Word {
    if (mode == 3) mode = rng() % 2;
    if (mode == 0) return static_cast<Word>(rng());
    if (mode == 1) return rng() % 2 == 0 ? kWordMax : kWordMin;
    return 1000;
  };
  for (int trial = 0; trial < 4000; ++trial) {
    const int mode = trial % 4;
    std::array<Word, 8> dx{}, dy{}, ex{}, ey{};
    std::array<Word, 64> adjacent{};
    for (auto* row : {&dx, &dy, &ex, &ey}) {
      for (Word& w : *row) w = word(mode);
    }
    for (Word& w : adjacent) w = word(mode);
    const Word cs = word(mode);
    const Word es = word(mode);
    // The chain starts from one flag and the fast forms from the other, so agreement afterwards
    // means the flag does not depend on what was there before the call.
    overflow_flag = static_cast<Word>(trial & 1);
    Word expected_den = 0;
    // The choice comes back as the return value and its denominator through the last argument;
    // both are compared, so a form cannot pass with the right index and a wrong denominator.
    const int expected = pulse_pair_chain(cs, es, dx.data(), dy.data(), ex.data(), ey.data(), adjacent.data(), expected_den);
    const Word expected_flag = overflow_flag;
    for (const KernelTable* table : available_kernels()) {
      Word den = 0;
      overflow_flag = static_cast<Word>(1 - (trial & 1));
      EXPECT_EQ(table->pulse_pair(cs, es, dx.data(), dy.data(), ex.data(), ey.data(), adjacent.data(), den), expected)
          << table->name << ", trial " << trial;
      EXPECT_EQ(den, expected_den) << table->name << ", trial " << trial;
      EXPECT_EQ(overflow_flag, expected_flag) << table->name << ", trial " << trial;
    }
  }
}

TEST(PulseSearchKernels, PulseSignsThroughSaturationAndTies) {
  // Factors from 0 to full scale and -32768 (mul32's saturating product), words
  // whose sums leave the long range both ways, and equal scores on every track.
  std::mt19937 rng(13);
  Block full{}, ties{};
  full.fill(kWordMin);
  ties.fill(100);
  struct Case {
    Word kr, kd;
    Block r, d;
  };
  // In the fifth case each product is 2 * 16384 * -32768 = -2^30, so the two add up to -2^31
  // without saturating. In the fourth all words are 100, so the positions show how equal scores
  // are resolved.
  const Case cases[] = {{32767, 32767, random_block(rng, 32767), random_block(rng, 32767)},
                        {kWordMin, kWordMin, full, full},
                        {kWordMin, 32767, random_block(rng, 32767), full},
                        {20000, 0, ties, ties},
                        {16384, 16384, full, full},  // s = -2^31 exactly: abs32 gives 2^31 - 1
                        {1234, 4321, random_block(rng, 3000), random_block(rng, 3000)}};
  for (const Case& c : cases) {
    for (const Word flag_in : {Word{0}, Word{1}}) {
      // The kernel overwrites d, so the chain and each fast form need a fresh copy of c.d; r is
      // only read.
      Block d = c.d, sign{};
      std::array<Word, 5> position{};
      std::array<Long, 5> score{};
      overflow_flag = flag_in;
      pulse_signs_chain(c.kr, c.r.data(), c.kd, d.data(), sign.data(), position.data(), score.data());
      const Word literal_flag = overflow_flag;
      for (const KernelTable* table : available_kernels()) {
        Block fast_d = c.d, fast_sign{};
        std::array<Word, 5> fast_position{};
        std::array<Long, 5> fast_score{};
        overflow_flag = flag_in;
        table->pulse_signs(c.kr, c.r.data(), c.kd, fast_d.data(), fast_sign.data(), fast_position.data(),
                           fast_score.data());
        EXPECT_EQ(fast_d, d) << table->name << ", factors " << c.kr << ", " << c.kd;
        EXPECT_EQ(fast_sign, sign) << table->name << ", factors " << c.kr << ", " << c.kd;
        EXPECT_EQ(fast_position, position) << table->name << ", factors " << c.kr << ", " << c.kd;
        EXPECT_EQ(fast_score, score) << table->name << ", factors " << c.kr << ", " << c.kd;
        EXPECT_EQ(overflow_flag, literal_flag) << table->name << ", factors " << c.kr << ", " << c.kd;
      }
    }
  }
}

TEST(PulseSearchKernels, RoundShiftedAtEveryShiftsEdges) {
  // For each shift, the longs just inside and outside the range it keeps, the
  // ends of the range, and the rounding edge kLongMax - 32768.
  const Word shifts[] = {kWordMin, -40, -31, -30, -2, -1, 0, 1, 2, 15, 29, 30, 31, 32, kWordMax};
  for (const Word shift : shifts) {
    // For shifts 0 to 31, high and low are the ends of the range that survives the left shift. For
    // shift 2 high is 2^29 - 1, which becomes 2147483644, while 2^29 would become 2^31 and not
    // fit. Negative shifts count as 0 here, since moving right cannot overflow.
    const int s = std::clamp(int{shift}, 0, 31);
    const Long high = kLongMax >> s;
    const Long low = kLongMin >> s;
    // At kLongMax - 32768, adding the rounding constant 32768 lands exactly on kLongMax; the next
    // value, kLongMax - 32767, goes past it and saturates.
    std::vector<Long> x = {0,    1,        -1,       high, high - 1, low, low + 1, kLongMax, kLongMin,
                           kLongMax - 32768, kLongMax - 32767, -32768, 32767, 123456789, -987654321};
    // With s = 0 the range is the whole long range, and high + 1 or low - 1 would itself overflow.
    if (s > 0) {
      x.push_back(high + 1);
      x.push_back(low - 1);
    }
    const int n = static_cast<int>(x.size());
    for (const Word flag_in : {Word{0}, Word{1}}) {
      for (const KernelTable* table : available_kernels()) {
        // n is 15, or 17 when the two outside values are added, so a form working in eights meets
        // a remainder of seven or one; 8 leaves no remainder and 1 fills no block.
        for (const int count : {n, 8, 1}) {
          std::vector<Word> fast(static_cast<std::size_t>(count));
          std::vector<Word> expected(static_cast<std::size_t>(count));
          overflow_flag = flag_in;
          round_shifted_chain(x.data(), shift, expected.data(), count);
          const Word expected_flag = overflow_flag;
          overflow_flag = flag_in;
          table->round_shifted(x.data(), shift, fast.data(), count);
          EXPECT_EQ(fast, expected) << table->name << ", shift " << shift << ", n " << count;
          EXPECT_EQ(overflow_flag, expected_flag) << table->name << ", shift " << shift << ", n " << count;
        }
      }
    }
  }
}

}  // namespace
}  // namespace lark::kernels
