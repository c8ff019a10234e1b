// Growth, fill and failure rules of the work buffers. Allocations are
// counted through the allocation hook, so "no second allocation" is
// checked, not assumed; refused growth is provoked with the same hook.
#include "dsp/buffers/FloatVector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dsp/buffers/DoubleBuffer.h"
#include "platform/Memory.h"

namespace vorni {
namespace {

// Checks two growable work buffers, one of floats and one of doubles, for exact size, capacity,
// contents, storage address and number of allocations. A test builds a buffer with known values,
// makes one call or a short run of calls, and compares the result with vectors built by small
// helpers. The allocation count is state shared through the hook: reading it with the fixture's
// helper also restarts it. Setup that allocates is therefore followed by a discarded read, so that
// the next count covers just the calls under test. Refused growth is armed on the same hook, after
// the setup that must succeed.
std::vector<float> Contents(const FloatVector& v) {
  std::vector<float> out;
  for (uint32_t i = 0; i < v.Size(); ++i) out.push_back(v[i]);
  return out;
}

// A vector of exactly `size` elements and capacity, holding 1, 2, 3, ...
void MakeCounting(FloatVector& v, uint32_t size) {
  // On a fresh vector Assign takes exactly `size` elements of capacity, which the growth tests
  // rely on to start full. ASSERT_TRUE compiles only in a function returning void, so the vector
  // is filled through a reference, not returned.
  ASSERT_TRUE(v.Assign(size, 0.0f));
  for (uint32_t i = 0; i < size; ++i) v[i] = static_cast<float>(i + 1);
}

// Matches MakeCounting, where element i holds i + 1: Counting(0, 50) is what remains of a counting
// vector cut to 50 elements.
std::vector<float> Counting(uint32_t from, uint32_t to) {  // from + 1 ... to
  std::vector<float> out;
  for (uint32_t i = from; i < to; ++i) out.push_back(static_cast<float>(i + 1));
  return out;
}

// The parentheses choose the count-and-value constructor; braces would ask for a list of two
// elements.
std::vector<float> Repeated(uint32_t n, float value) { return std::vector<float>(n, value); }

std::vector<float> Join(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A null pointer passes too, since 0 is a multiple of 32, so this check alone does not show that
// storage exists.
bool Aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 32 == 0; }

class FloatVectorTest : public ::testing::Test {
 protected:
  // Restarts the count and disarms any pending refusal. Doing it on both sides of a test keeps a
  // refusal left armed by an early ASSERT exit from reaching the next one.
  void SetUp() override { testing::FailAllocation(0); }
  void TearDown() override { testing::FailAllocation(0); }
  // Allocations asked for since the last call (or since the test began).
  static long Allocations() {
    // The count must be read before the call below, which sets it back to zero. That call also
    // cancels an armed refusal, so this helper cannot be used between arming and the call meant to
    // fail.
    const long n = testing::AllocationCount();
    testing::FailAllocation(0);
    return n;
  }
};

TEST_F(FloatVectorTest, ZeroLengthsNeverAllocate) {
  FloatVector v;
  EXPECT_TRUE(v.Reserve(0));
  EXPECT_TRUE(v.Resize(0, 0.0f));
  EXPECT_TRUE(v.Assign(0, 1.0f));
  // The position is null here, because nothing has been allocated; inserting zero elements there
  // must still succeed.
  EXPECT_TRUE(v.Insert(v.Data(), 0, 1.0f));
  EXPECT_EQ(v.Data(), nullptr);
  EXPECT_EQ(v.Size(), 0u);
  EXPECT_EQ(v.Capacity(), 0u);
  const FloatVector sized(0, 3.0f);
  EXPECT_EQ(sized.Data(), nullptr);
  EXPECT_EQ(sized.Capacity(), 0u);
  EXPECT_EQ(Allocations(), 0);
}

TEST_F(FloatVectorTest, ConstructorFillsExactlyNValues) {
  const FloatVector v(37, -2.5f);
  EXPECT_EQ(Allocations(), 1);
  EXPECT_EQ(v.Size(), 37u);
  EXPECT_EQ(v.Capacity(), 37u);
  EXPECT_TRUE(Aligned(v.Data()));
  EXPECT_EQ(Contents(v), Repeated(37, -2.5f));
}

TEST_F(FloatVectorTest, ReserveIsExactKeepsTheElementsAndNeverShrinks) {
  FloatVector v;
  ASSERT_TRUE(v.Reserve(512));
  EXPECT_EQ(v.Capacity(), 512u);
  EXPECT_EQ(v.Size(), 0u);
  EXPECT_TRUE(Aligned(v.Data()));
  EXPECT_EQ(Allocations(), 1);

  ASSERT_TRUE(v.Resize(512, 0.0f));
  EXPECT_EQ(Allocations(), 0) << "Resize within the reserved capacity allocated";
  EXPECT_EQ(Contents(v), Repeated(512, 0.0f));

  for (uint32_t i = 0; i < 512; ++i) v[i] = static_cast<float>(i + 1);
  const float* before = v.Data();
  // One request below the capacity and one equal to it: both must leave the block where it is.
  ASSERT_TRUE(v.Reserve(100));
  ASSERT_TRUE(v.Reserve(512));
  EXPECT_EQ(Allocations(), 0);
  EXPECT_EQ(v.Data(), before);
  EXPECT_EQ(v.Capacity(), 512u);

  // Just past the capacity, growth is to exactly 600, unlike the growing Resize, whose rule would
  // give 512 + 512 = 1024.
  ASSERT_TRUE(v.Reserve(600));
  EXPECT_EQ(Allocations(), 1);
  EXPECT_EQ(v.Capacity(), 600u);
  EXPECT_EQ(v.Size(), 512u);
  EXPECT_TRUE(Aligned(v.Data()));
  EXPECT_EQ(Contents(v), Counting(0, 512));
}

// New capacity is size + max(size, n - size). From 3 to 4 the count is 1, so 3 + 3 = 6; from 100
// to 300 the count is 200, so 100 + 200 = 300.
TEST_F(FloatVectorTest, GrowingResizeTakesSizePlusTheLargerOfSizeAndCount) {
  struct Case {
    uint32_t size;  // elements and capacity before
    uint32_t n;
    uint32_t capacity;  // expected after
  };
  const Case cases[] = {
      {100, 150, 200},  // count 50 below the size: doubles
      {100, 300, 300},  // count 200 above the size: exactly n
      {100, 200, 200},  // count equal to the size
      {100, 201, 201},
      {0, 37, 37},      // from empty: exactly n
      {1, 2, 2},
      {3, 4, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " to " + std::to_string(c.n));
    FloatVector v;
    MakeCounting(v, c.size);
    // The expected capacities hold only for a vector that starts full; spare room would let Resize
    // work in place.
    ASSERT_EQ(v.Capacity(), c.size);
    (void)Allocations();
    ASSERT_TRUE(v.Resize(c.n, 1.0f));
    EXPECT_EQ(Allocations(), 1);
    EXPECT_EQ(v.Capacity(), c.capacity);
    EXPECT_EQ(v.Size(), c.n);
    EXPECT_TRUE(Aligned(v.Data()));
    // No row has n below size, so the unsigned subtraction cannot wrap.
    EXPECT_EQ(Contents(v), Join(Counting(0, c.size), Repeated(c.n - c.size, 1.0f)));
  }
}

TEST_F(FloatVectorTest, ResizeWithinCapacityAppendsInPlace) {
  FloatVector v;
  ASSERT_TRUE(v.Reserve(64));
  ASSERT_TRUE(v.Resize(10, 4.0f));
  const float* storage = v.Data();
  (void)Allocations();
  // Fills right up to the capacity: 64 - 10 = 54 new elements, and the limit itself still counts
  // as fitting.
  ASSERT_TRUE(v.Resize(64, 9.0f));
  EXPECT_EQ(Allocations(), 0);
  EXPECT_EQ(v.Data(), storage);
  EXPECT_EQ(Contents(v), Join(Repeated(10, 4.0f), Repeated(54, 9.0f)));
  ASSERT_TRUE(v.Resize(64, 5.0f));  // same size: nothing changes
  EXPECT_EQ(Contents(v), Join(Repeated(10, 4.0f), Repeated(54, 9.0f)));
}

TEST_F(FloatVectorTest, ShrinkKeepsStorageAndRegrowFillsWithTheNewValue) {
  FloatVector v;
  MakeCounting(v, 100);
  const float* storage = v.Data();
  (void)Allocations();
  ASSERT_TRUE(v.Resize(50, 7.0f));
  EXPECT_EQ(v.Size(), 50u);
  EXPECT_EQ(v.Capacity(), 100u);
  EXPECT_EQ(v.Data(), storage);
  EXPECT_EQ(Contents(v), Counting(0, 50));
  ASSERT_TRUE(v.Resize(100, 7.0f));
  EXPECT_EQ(Allocations(), 0);
  EXPECT_EQ(v.Data(), storage);
  // The old values 51 ... 100 are not revived.
  EXPECT_EQ(Contents(v), Join(Counting(0, 50), Repeated(50, 7.0f)));
}

TEST_F(FloatVectorTest, AssignOverwritesEverythingAndGrowsOnlyPastTheCapacity) {
  FloatVector v;
  MakeCounting(v, 100);
  const float* storage = v.Data();
  (void)Allocations();

  ASSERT_TRUE(v.Assign(100, 0.0f));
  EXPECT_EQ(v.Data(), storage);
  EXPECT_EQ(Contents(v), Repeated(100, 0.0f));

  ASSERT_TRUE(v.Assign(60, 3.0f));
  EXPECT_EQ(v.Data(), storage);
  EXPECT_EQ(v.Capacity(), 100u);
  EXPECT_EQ(Contents(v), Repeated(60, 3.0f));

  ASSERT_TRUE(v.Assign(80, 4.0f));  // beyond the size, within the capacity
  EXPECT_EQ(v.Data(), storage);
  EXPECT_EQ(Contents(v), Repeated(80, 4.0f));
  EXPECT_EQ(Allocations(), 0);

  // The size is 80 and the capacity 100 at this point. The rule of the growing Resize would give
  // 80 + 80 = 160, so 150 tells the two apart.
  ASSERT_TRUE(v.Assign(150, 5.0f));
  EXPECT_EQ(Allocations(), 1);
  EXPECT_EQ(v.Capacity(), 150u) << "Assign past the capacity takes exactly n";
  EXPECT_TRUE(Aligned(v.Data()));
  EXPECT_EQ(Contents(v), Repeated(150, 5.0f));

  ASSERT_TRUE(v.Assign(0, 1.0f));
  EXPECT_EQ(v.Size(), 0u);
  EXPECT_EQ(v.Capacity(), 150u);
  EXPECT_EQ(Allocations(), 0);
}

// Growth follows the Resize rule, based on the size and not the capacity: with 4 elements, room
// for 6 and 3 to insert, the result is 4 + max(4, 3) = 8. An insert stays in place while size +
// count fits, up to and including 4 + 12 = 16.
TEST_F(FloatVectorTest, InsertPlacesCopiesBeforeThePosition) {
  struct Case {
    const char* what;
    uint32_t reserve;  // capacity before (at least the size 4)
    uint32_t at;
    uint32_t count;
    std::vector<float> expected;
    uint32_t capacity;
    long allocations;
  };
  const float v = -1.0f;
  const Case cases[] = {
      {"begin, growing", 4, 0, 3, {v, v, v, 1, 2, 3, 4}, 8, 1},
      {"middle, growing", 4, 2, 1, {1, 2, v, 3, 4}, 8, 1},
      {"end, growing by more than the size", 4, 4, 6, {1, 2, 3, 4, v, v, v, v, v, v}, 10, 1},
      {"middle, room for two of three", 6, 1, 3, {1, v, v, v, 2, 3, 4}, 8, 1},
      {"begin, in place", 16, 0, 2, {v, v, 1, 2, 3, 4}, 16, 0},
      {"middle, in place", 16, 3, 4, {1, 2, 3, v, v, v, v, 4}, 16, 0},
      {"end, in place", 16, 4, 12, {1, 2, 3, 4, v, v, v, v, v, v, v, v, v, v, v, v}, 16, 0},
      {"nothing", 4, 2, 0, {1, 2, 3, 4}, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FloatVector vector;
    MakeCounting(vector, 4);
    ASSERT_TRUE(vector.Reserve(c.reserve));
    const float* storage = vector.Data();
    (void)Allocations();
    // The position is taken from Data() after Reserve, which may have moved the elements; a
    // pointer from before it could be stale.
    ASSERT_TRUE(vector.Insert(vector.Data() + c.at, c.count, v));
    EXPECT_EQ(Allocations(), c.allocations);
    EXPECT_EQ(Contents(vector), c.expected);
    EXPECT_EQ(vector.Capacity(), c.capacity);
    // A growing insert takes a new block, so the address is compared only where no allocation is
    // expected.
    if (c.allocations == 0) {
      EXPECT_EQ(vector.Data(), storage);
    }
    EXPECT_TRUE(Aligned(vector.Data()));
  }
}

// The range is half-open: erasing 2 to 4 from 1 ... 6 removes the values 3 and 4, and 5 and 6 move
// down. Erasing everything leaves size 0 with the capacity still 6.
TEST_F(FloatVectorTest, EraseMovesTheTailDownAndKeepsTheStorage) {
  struct Case {
    const char* what;
    uint32_t first;
    uint32_t last;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"front", 0, 2, {3, 4, 5, 6}},
      {"middle", 2, 4, {1, 2, 5, 6}},
      {"one", 3, 4, {1, 2, 3, 5, 6}},
      {"back", 4, 6, {1, 2, 3, 4}},
      {"empty range", 3, 3, {1, 2, 3, 4, 5, 6}},
      {"everything", 0, 6, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FloatVector v;
    MakeCounting(v, 6);
    const float* storage = v.Data();
    (void)Allocations();
    v.Erase(v.Data() + c.first, v.Data() + c.last);
    EXPECT_EQ(Contents(v), c.expected);
    EXPECT_EQ(v.Data(), storage);
    EXPECT_EQ(v.Capacity(), 6u);
    EXPECT_EQ(Allocations(), 0);
  }
}

TEST_F(FloatVectorTest, PerBlockSizingAllocatesOnlyForANewLargestBlock) {
  // The engine sizes each buffer with Reserve(n) then Resize(n, 0).
  struct Block {
    uint32_t n;
    long allocations;
  };
  // 300 costs nothing because 512 is already held, while 513 exceeds it by one and allocates.
  const Block blocks[] = {{256, 1}, {256, 0}, {512, 1}, {128, 0}, {512, 0}, {300, 0}, {513, 1}};
  FloatVector v;
  uint32_t largest = 0;
  uint32_t previous = 0;
  for (const Block& block : blocks) {
    SCOPED_TRACE("block of " + std::to_string(block.n));
    // Reserving first keeps the capacity at the largest block. For the last block, Resize alone
    // would grow from size 300 to 300 + max(300, 213) = 600 instead of 513.
    ASSERT_TRUE(v.Reserve(block.n));
    ASSERT_TRUE(v.Resize(block.n, 0.0f));
    EXPECT_EQ(Allocations(), block.allocations);
    largest = block.n > largest ? block.n : largest;
    EXPECT_EQ(v.Capacity(), largest);
    EXPECT_EQ(v.Size(), block.n);
    // Elements inside the previous size keep the previous block's marks;
    // the ones beyond it start at 0.
    for (uint32_t i = 0; i < block.n; ++i) {
      // After the block of 128, the next one of 512 finds 128 in elements 0 to 127 and 0 from
      // there on, although that storage held other marks earlier.
      const float expected = i < previous ? static_cast<float>(previous) : 0.0f;
      ASSERT_EQ(v[i], expected) << "element " << i;
    }
    for (uint32_t i = 0; i < block.n; ++i) v[i] = static_cast<float>(block.n);
    previous = block.n;
  }
}

TEST_F(FloatVectorTest, RefusedGrowthReturnsFalseAndChangesNothing) {
  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain function pointer, so one row can be run on a
    // full vector, again after the refusal, and on an empty one.
    bool (*grow)(FloatVector& v);
  };
  const Case cases[] = {
      {"Reserve", [](FloatVector& v) { return v.Reserve(11); }},
      {"Resize", [](FloatVector& v) { return v.Resize(11, 9.0f); }},
      {"Assign", [](FloatVector& v) { return v.Assign(11, 9.0f); }},
      {"Insert at begin", [](FloatVector& v) { return v.Insert(v.Data(), 7, 9.0f); }},
      {"Insert at end", [](FloatVector& v) { return v.Insert(v.Data() + v.Size(), 7, 9.0f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      FloatVector v;
      MakeCounting(v, 10);
      const float* storage = v.Data();
      // Armed only after MakeCounting, whose own allocation would otherwise be the one refused.
      // Each row asks for more than 10 elements, 11 or 10 + 7 = 17, so it has to allocate.
      testing::FailAllocation(1);
      EXPECT_FALSE(c.grow(v));
      EXPECT_EQ(v.Data(), storage);
      EXPECT_EQ(v.Size(), 10u);
      EXPECT_EQ(v.Capacity(), 10u);
      EXPECT_EQ(Contents(v), Counting(0, 10));
      // The hook fails one allocation only: the same call then succeeds.
      testing::FailAllocation(0);
      EXPECT_TRUE(c.grow(v));
    }
    {
      // Without storage the vector must stay empty and unwritten.
      FloatVector v;
      testing::FailAllocation(1);
      EXPECT_FALSE(c.grow(v));
      EXPECT_EQ(v.Data(), nullptr);
      EXPECT_EQ(v.Size(), 0u);
      EXPECT_EQ(v.Capacity(), 0u);
    }
  }
  // A constructor has no result to return, so a refusal shows only as an empty vector without
  // storage.
  testing::FailAllocation(1);
  const FloatVector refused(8, 1.0f);
  EXPECT_EQ(refused.Data(), nullptr);
  EXPECT_EQ(refused.Size(), 0u);
  EXPECT_EQ(refused.Capacity(), 0u);
}

// ---------------------------------------------------------------------------
// DoubleBuffer

class DoubleBufferTest : public FloatVectorTest {};

std::vector<double> Contents(const DoubleBuffer& b) {
  return std::vector<double>(b.Data(), b.Data() + b.Size());
}

TEST_F(DoubleBufferTest, GrowsExactlyKeepsValuesAndZeroesWhatIsAdded) {
  DoubleBuffer b;
  EXPECT_EQ(b.Data(), nullptr);
  // No fill value is passed to this Resize: added elements are always expected to be 0.
  ASSERT_TRUE(b.Resize(0));
  EXPECT_EQ(Allocations(), 0);

  ASSERT_TRUE(b.Resize(5));
  EXPECT_EQ(Allocations(), 1);
  EXPECT_EQ(b.Capacity(), 5u);
  EXPECT_TRUE(Aligned(b.Data()));
  EXPECT_EQ(Contents(b), std::vector<double>(5, 0.0));
  for (uint32_t i = 0; i < 5; ++i) b.Data()[i] = 1.5 + i;

  ASSERT_TRUE(b.Resize(9));  // exactly 9, not doubled
  EXPECT_EQ(Allocations(), 1);
  EXPECT_EQ(b.Capacity(), 9u);
  EXPECT_TRUE(Aligned(b.Data()));
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(Contents(b), (std::vector<double>{1.5, 2.5, 3.5, 4.5, 5.5, 0, 0, 0, 0}));

  const double* storage = b.Data();
  ASSERT_TRUE(b.Resize(3));
  EXPECT_EQ(b.Capacity(), 9u);
  EXPECT_EQ(Contents(b), (std::vector<double>{1.5, 2.5, 3.5}));
  // Elements 3 and 4 still held 4.5 and 5.5 from before the shrink, so zeros here prove that the
  // regrown part is written again.
  ASSERT_TRUE(b.Resize(6));  // regrowth inside the capacity zeroes the new tail
  EXPECT_EQ(b.Data(), storage);
  EXPECT_EQ(Contents(b), (std::vector<double>{1.5, 2.5, 3.5, 0, 0, 0}));
  EXPECT_EQ(Allocations(), 0);
}

TEST_F(DoubleBufferTest, ReserveGrowsStorageButNotTheSize) {
  DoubleBuffer b;
  ASSERT_TRUE(b.Resize(2));
  b.Data()[0] = 7.0;
  b.Data()[1] = -7.0;
  (void)Allocations();
  ASSERT_TRUE(b.Reserve(100));
  EXPECT_EQ(Allocations(), 1);
  EXPECT_EQ(b.Capacity(), 100u);
  EXPECT_EQ(Contents(b), (std::vector<double>{7.0, -7.0}));
  const double* storage = b.Data();
  ASSERT_TRUE(b.Reserve(50));
  // Fits the 100 reserved above, so neither this call nor the smaller Reserve may allocate or move
  // the block.
  ASSERT_TRUE(b.Resize(100));
  EXPECT_EQ(Allocations(), 0);
  EXPECT_EQ(b.Data(), storage);
}

TEST_F(DoubleBufferTest, RefusedGrowthReturnsFalseAndChangesNothing) {
  DoubleBuffer b;
  ASSERT_TRUE(b.Resize(4));
  for (uint32_t i = 0; i < 4; ++i) b.Data()[i] = 10.0 + i;
  const double* storage = b.Data();
  // Both calls can share one buffer because a refused growth leaves it as it was; the refusal is
  // armed anew for each.
  for (bool reserve : {false, true}) {
    SCOPED_TRACE(reserve ? "Reserve" : "Resize");
    testing::FailAllocation(1);
    EXPECT_FALSE(reserve ? b.Reserve(40) : b.Resize(40));
    EXPECT_EQ(b.Data(), storage);
    EXPECT_EQ(b.Size(), 4u);
    EXPECT_EQ(b.Capacity(), 4u);
    EXPECT_EQ(Contents(b), (std::vector<double>{10, 11, 12, 13}));
  }
}

}  // namespace
}  // namespace vorni
