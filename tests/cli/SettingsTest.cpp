// The settings as the command line reads them: --eq and --eq-band.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <ostream>
#include <string>

#include "Settings.h"

namespace {

using Gains = std::array<std::optional<float>, 10>;

// The error messages are spelled out in full: they are what a user sees
// after "--eq: " or "--eq-band: ", and scripts may match them.
struct EqTextCase {
  // Used as the suffix of the test's name by the generator at the end of the suite, so it must be
  // unique among the rows and hold only letters, digits and underscores, as GoogleTest requires.
  const char* what;
  const char* option;  // "--eq" or "--eq-band": which reading applies
  const char* text;
  const char* error;  // nullptr: accepted, giving want
  // Compared only when error is nullptr; rows that expect a refusal leave it as {}, ten empty
  // optionals.
  Gains want;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EqTextCase. A failing row then shows as, say, --eq-band '70=3' rather than as raw bytes.
void PrintTo(const EqTextCase& c, std::ostream* os) { *os << c.option << " '" << c.text << "'"; }

class EqualiserText : public ::testing::TestWithParam<EqTextCase> {};

// Each row starts from fresh settings and takes one of two paths: a refused text is judged by its
// message alone, an accepted one by the whole set of bands.
TEST_P(EqualiserText, SetsTheBandsItNamesOrSaysWhyNot) {
  const EqTextCase& c = GetParam();
  vorni::cli::Settings settings;
  std::string error;
  // The std::string makes this a comparison of text, not of pointers. Anything other than exactly
  // "--eq" is read as a band.
  const bool ok = std::string(c.option) == "--eq" ? vorni::cli::ParseEqGains(c.text, settings, error)
                                                  : vorni::cli::ParseEqBand(c.text, settings, error);
  if (c.error) {
    EXPECT_FALSE(ok);
    // The whole message must match, so nine gains need the "got 9" at the end, while eleven need
    // the same sentence without a count.
    EXPECT_EQ(error, c.error);
    return;
  }
  // A refusal stops the row here with the parser's own message, before the bands are compared.
  ASSERT_TRUE(ok) << error;
  // Compares all ten bands, so one the text doesn't name must still be empty. Equality is exact,
  // but -0 and 0 compare equal.
  EXPECT_EQ(settings.eqDb, c.want);
  // Setting the equaliser must not switch on any of the other effects.
  EXPECT_FALSE(settings.bassBoost || settings.sparkle || settings.width || settings.room || settings.limiter);
}

// One band set, the rest left to the engine.
Gains Band(std::size_t band, float gainDb) {
  // Every band starts empty, which is not equal to a band set to 0 dB.
  Gains gains{};
  // The index counts the centres upwards from 30 Hz at 0, so 1k is 5 and 16k is 9. It isn't
  // range-checked and must stay below 10.
  gains[band] = gainDb;
  return gains;
}

// The rows pin the edges: -30 and 30 pass where 30.001 and -31 fail, and a trailing comma is
// ignored where a leading one makes an empty item. A band splits at its first equals sign, so
// 2k=1=2 complains of the gain '1=2'.
INSTANTIATE_TEST_SUITE_P(
    Cases, EqualiserText,
    ::testing::Values(
        EqTextCase{"eq_ten_gains", "--eq", "1,2,3,4,5,-1,-2,-3,-4,-5", nullptr, {1, 2, 3, 4, 5, -1, -2, -3, -4, -5}},
        EqTextCase{"eq_limits_and_number_forms", "--eq", "-30,30,0.5,1e1,+2,-0,0,0,0,-0.25", nullptr,
                   {-30, 30, 0.5f, 10, 2, -0.0f, 0, 0, 0, -0.25f}},
        EqTextCase{"eq_trailing_comma_ends_the_list", "--eq", "1,2,3,4,5,6,7,8,9,10,", nullptr,
                   {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        EqTextCase{"eq_empty", "--eq", "", "expects exactly ten gains, got 0", {}},
        EqTextCase{"eq_three_gains", "--eq", "1,2,3", "expects exactly ten gains, got 3", {}},
        EqTextCase{"eq_nine_gains", "--eq", "1,2,3,4,5,6,7,8,9", "expects exactly ten gains, got 9", {}},
        EqTextCase{"eq_eleven_gains", "--eq", "1,2,3,4,5,6,7,8,9,10,11", "expects exactly ten gains", {}},
        EqTextCase{"eq_not_a_number", "--eq", "a,2,3,4,5,6,7,8,9,10", "'a' is not a gain from -30 to 30 dB", {}},
        EqTextCase{"eq_empty_item", "--eq", ",1,2,3,4,5,6,7,8,9", "'' is not a gain from -30 to 30 dB", {}},
        EqTextCase{"eq_trailing_text", "--eq", "1,2,3,4,5,6,7,8,9,10x", "'10x' is not a gain from -30 to 30 dB", {}},
        EqTextCase{"eq_above_30", "--eq", "0,0,0,0,30.001,0,0,0,0,0", "'30.001' is not a gain from -30 to 30 dB", {}},
        EqTextCase{"eq_below_minus_30", "--eq", "-31,0,0,0,0,0,0,0,0,0", "'-31' is not a gain from -30 to 30 dB", {}},
        EqTextCase{"eq_nan", "--eq", "0,0,0,0,0,0,0,0,0,nan", "'nan' is not a gain from -30 to 30 dB", {}},
        EqTextCase{"eq_infinity", "--eq", "inf,0,0,0,0,0,0,0,0,0", "'inf' is not a gain from -30 to 30 dB", {}},
        EqTextCase{"eq_beyond_float", "--eq", "1e50,0,0,0,0,0,0,0,0,0", "'1e50' is not a gain from -30 to 30 dB", {}},
        // The first fault is the one reported.
        EqTextCase{"eq_bad_gain_before_too_many", "--eq", "x,2,3,4,5,6,7,8,9,10,11",
                   "'x' is not a gain from -30 to 30 dB", {}},
        EqTextCase{"band_lowest", "--eq-band", "30=30", nullptr, Band(0, 30.0f)},
        EqTextCase{"band_hz", "--eq-band", "60=4", nullptr, Band(1, 4.0f)},
        EqTextCase{"band_hz_above_1k", "--eq-band", "8000=-2.5", nullptr, Band(8, -2.5f)},
        EqTextCase{"band_khz", "--eq-band", "1k=2.5", nullptr, Band(5, 2.5f)},
        EqTextCase{"band_highest_in_khz", "--eq-band", "16k=-30", nullptr, Band(9, -30.0f)},
        EqTextCase{"band_no_equals", "--eq-band", "60", "expects HZ=DB, got '60'", {}},
        EqTextCase{"band_not_a_centre", "--eq-band", "70=3",
                   "'70' is not a band centre (30 60 120 250 500 1000 2000 4000 8000 16000)", {}},
        EqTextCase{"band_no_frequency", "--eq-band", "=3",
                   "'' is not a band centre (30 60 120 250 500 1000 2000 4000 8000 16000)", {}},
        EqTextCase{"band_khz_below_1k", "--eq-band", "0k=1",
                   "'0k' is not a band centre (30 60 120 250 500 1000 2000 4000 8000 16000)", {}},
        EqTextCase{"band_hz_with_unit", "--eq-band", "60Hz=1",
                   "'60Hz' is not a band centre (30 60 120 250 500 1000 2000 4000 8000 16000)", {}},
        EqTextCase{"band_no_gain", "--eq-band", "1k=", "'' is not a gain from -30 to 30 dB", {}},
        EqTextCase{"band_not_a_gain", "--eq-band", "60=x", "'x' is not a gain from -30 to 30 dB", {}},
        EqTextCase{"band_gain_out_of_range", "--eq-band", "16k=40", "'40' is not a gain from -30 to 30 dB", {}},
        EqTextCase{"band_second_equals", "--eq-band", "2k=1=2", "'1=2' is not a gain from -30 to 30 dB", {}}),
    [](const auto& param) { return std::string(param.param.what); });

}  // namespace
