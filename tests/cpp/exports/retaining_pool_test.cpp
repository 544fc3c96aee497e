// The Parquet writer's own pool: which blocks it hands out again, and that a
// block handed out for a smaller request goes back whole.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exports/parquet_pools_internal.h"

namespace korvane::exports {
namespace {

constexpr int64_t KiB = 1024, MiB = 1024 * KiB;

// One step on a fresh pool: allocate `size` (into the slot `slot`), free the
// slot, or grow/shrink it to `size`. `same_as` names the slot whose block
// the step must reuse (its pointer before it was freed or resized), or -1
// for a block that is not one freed before (for a resize: one that moved).
struct Step {
  enum Kind { kAllocate, kFree, kResize } kind;
  int slot;
  int64_t size;
  int same_as = -1;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

class RetainingPoolTest : public ::testing::TestWithParam<Case> {};

TEST_P(RetainingPoolTest, HandsOutTheBlocksItKept) {
  auto pool = make_retaining_pool();
  std::vector<uint8_t*> at(8, nullptr), last(8, nullptr);
  std::vector<int64_t> sizes(8, 0);
  std::vector<uint8_t*> freed;
  int64_t live = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE("slot " + std::to_string(step.slot) + " size " + std::to_string(step.size));
    uint8_t*& p = at[step.slot];
    switch (step.kind) {
      case Step::kAllocate:
        ASSERT_TRUE(pool->Allocate(step.size, &p).ok());
        sizes[step.slot] = step.size;
        live += step.size;
        break;
      case Step::kFree:
        pool->Free(p, sizes[step.slot]);
        live -= sizes[step.slot];
        last[step.slot] = p;
        p = nullptr;
        continue;
      case Step::kResize: {
        // The bytes written before the move are still there after it.
        std::memset(p, 0x5a, static_cast<size_t>(std::min(sizes[step.slot], step.size)));
        last[step.slot] = p;
        ASSERT_TRUE(pool->Reallocate(sizes[step.slot], step.size, &p).ok());
        for (int64_t i = 0; i < std::min(sizes[step.slot], step.size); i += 4093) ASSERT_EQ(p[i], 0x5a);
        live += step.size - sizes[step.slot];
        sizes[step.slot] = step.size;
        break;
      }
    }
    // The whole request is writable (a block too small shows under ASan).
    std::memset(p, 0xa5, static_cast<size_t>(step.size));
    if (step.same_as >= 0) {
      EXPECT_EQ(p, last[step.same_as]);
    } else if (step.kind == Step::kResize) {
      EXPECT_NE(p, last[step.slot]);
    } else {
      for (uint8_t* q : last) EXPECT_TRUE(q == nullptr || q != p);
    }
    EXPECT_EQ(pool->bytes_allocated(), live);
  }
  for (size_t i = 0; i < at.size(); ++i) {
    if (at[i] != nullptr) pool->Free(at[i], sizes[i]);
  }
  EXPECT_EQ(pool->bytes_allocated(), 0);
}

using S = Step;
INSTANTIATE_TEST_SUITE_P(
    Blocks, RetainingPoolTest,
    ::testing::Values(
        Case{"SameSizeAgain", {{S::kAllocate, 0, 1 * MiB}, {S::kFree, 0, 0}, {S::kAllocate, 1, 1 * MiB - 64, 0}}},
        // No kept block of its own size: the smallest larger one, not fresh pages.
        Case{"SmallerTakesTheSmallestLarger",
             {{S::kAllocate, 0, 8 * MiB},
              {S::kAllocate, 1, 2 * MiB},
              {S::kFree, 0, 0},
              {S::kFree, 1, 0},
              {S::kAllocate, 2, 600 * KiB, 1},
              {S::kAllocate, 3, 600 * KiB, 0}}},
        // The larger block goes back at its own size: a request of that size
        // gets it again, and a smaller one after it cannot take it twice.
        Case{"LargerBlockGoesBackWhole",
             {{S::kAllocate, 0, 4 * MiB},
              {S::kFree, 0, 0},
              {S::kAllocate, 1, 300 * KiB, 0},
              {S::kFree, 1, 0},
              {S::kAllocate, 2, 4 * MiB, 1},
              {S::kAllocate, 3, 300 * KiB}}},
        // Growing inside the larger block keeps the buffer where it is,
        // up to that block's size and no further.
        Case{"GrowsInsideTheLargerBlock",
             {{S::kAllocate, 0, 4 * MiB},
              {S::kFree, 0, 0},
              {S::kAllocate, 1, 300 * KiB, 0},
              {S::kResize, 1, 3 * MiB, 1},
              {S::kResize, 1, 4 * MiB, 1},
              {S::kResize, 1, 4 * MiB + 1}}},
        // A shrink to a smaller size's block moves out of the larger block,
        // which is then there for its own size again.
        Case{"ShrinkMovesOutAndFreesTheBlock",
             {{S::kAllocate, 0, 4 * MiB},
              {S::kFree, 0, 0},
              {S::kAllocate, 1, 1536 * KiB, 0},
              {S::kResize, 1, 1200 * KiB},
              {S::kAllocate, 2, 4 * MiB, 0}}},
        // Below the retained sizes nothing is kept by the pool itself.
        Case{"SmallRequestsAreNotKept", {{S::kAllocate, 0, 4 * MiB}, {S::kFree, 0, 0}, {S::kAllocate, 1, 4 * KiB}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace korvane::exports
