/*
 * Checks a ring-buffer deque whose capacity is a power of two, first with small hand-traced cases
 * and then against std::deque. Of builds a deque from a list and Items reads one back, so tests
 * can compare whole contents as vectors. ExpectFault covers the misuse paths by matching the exact
 * exception text. The random test at the end runs the same operations on both containers and
 * compares lengths and returned values as it goes, then the full contents.
 */
#include "common/deque/deque.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

namespace orvane::deque {
namespace {

using S = std::string;

Deque<S> Of(std::initializer_list<S> xs) {
  Deque<S> d;
  for (auto& x : xs) d.PushBack(x);
  return d;
}

std::vector<S> Items(Deque<S>& d) { return d.AppendToSlice({}); }

// Other exception types are not caught here, so they escape to the test framework and fail the
// test. Comparing what() with a std::string compares the characters, not pointers.
void ExpectFault(auto&& fn, const std::string& text) {
  try {
    fn();
    ADD_FAILURE() << "no fault, wanted " << text;
  } catch (const std::logic_error& e) {
    EXPECT_EQ(e.what(), text);
  }
}

TEST(DequeTest, CapacityGrowthAndBase) {
  Deque<int> d;
  EXPECT_EQ(d.Cap(), 0);
  d.PushBack(0);
  EXPECT_EQ(d.Cap(), 8);
  // The ninth element no longer fits in 8 slots, so the capacity doubles to 16. The At loop then
  // shows that the move to the new buffer kept the order.
  for (int i = 1; i < 9; ++i) d.PushBack(i);
  EXPECT_EQ(d.Cap(), 16);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(d.At(i), i);

  struct Case {
    ptrdiff_t base, want;
  };
  // The base capacity is rounded up to a power of two and is never below 8 in these cases: 0 gives
  // 8, 9 gives 16, and 64 stays 64.
  for (Case c : {Case{0, 8}, Case{8, 8}, Case{9, 16}, Case{64, 64}}) {
    Deque<int> e;
    e.SetBaseCap(c.base);
    EXPECT_EQ(e.MinCapForTest(), c.want);
    // The first push has to allocate the configured minimum at once, not the default 8.
    e.PushFront(1);
    EXPECT_EQ(e.Cap(), c.want);
  }
}

TEST(DequeTest, ShrinkOnPop) {
  Deque<int> d;
  for (int i = 0; i < 9; ++i) d.PushBack(i);  // capacity 16
  for (int i = 0; i < 4; ++i) d.PopFront();   // 5 left
  EXPECT_EQ(d.Cap(), 16);
  // Five elements in 16 slots are kept as they are; dropping to four, a quarter of the capacity,
  // triggers the halving.
  EXPECT_EQ(d.PopBack(), 8);  // leaves 4: halves to 8
  EXPECT_EQ(d.Cap(), 8);
  // Elements 4 to 7 remain, and two more pops leave 6 and 7. Two is a quarter of 8, so only the
  // minimum capacity prevents another halving.
  d.PopFront();
  d.PopFront();  // at the minimum: never shrinks
  EXPECT_EQ(d.Cap(), 8);
  EXPECT_EQ(d.Front(), 6);
  EXPECT_EQ(d.Back(), 7);
}

TEST(DequeTest, Faults) {
  Deque<S> d;
  ExpectFault([&] { d.PopFront(); }, "deque: PopFront() called on empty queue");
  ExpectFault([&] { d.PopBack(); }, "deque: PopBack() called on empty queue");
  ExpectFault([&] { d.Front(); }, "deque: Front() called when empty");
  ExpectFault([&] { d.Back(); }, "deque: Back() called when empty");
  ExpectFault([&] { d.Grow(-1); }, "deque.Grow: negative count");
  auto e = Of({"a", "b", "c"});
  // The length itself is already out of range, so 3 is the first bad index for three elements.
  ExpectFault([&] { e.At(3); }, "deque: index out of range 3 with length 3");
  ExpectFault([&] { e.At(-1); }, "deque: index out of range -1 with length 3");
  ExpectFault([&] { e.Set(5, "x"); }, "deque: index out of range 5 with length 3");
  ExpectFault([&] { e.Swap(0, 3); }, "deque: index out of range 3 with length 3");
  ExpectFault([&] { e.Remove(7); }, "deque: index out of range 7 with length 3");
  // The failed calls must leave the contents as they were, including Swap, where the first of the
  // two indexes was valid.
  EXPECT_EQ(Items(e), (std::vector<S>{"a", "b", "c"}));
}

// Each table row starts from a fresh a, b, c, so rows do not depend on each other. Insert clamps
// its index to the ends, while Rotate takes its count modulo the length: 4 on three elements acts
// like 1, and -4 like -1. A positive count moves elements from the front to the back.
TEST(DequeTest, InsertRemoveRotate) {
  struct Case {
    const char* name;
    std::function<void(Deque<S>&)> op;
    std::vector<S> want;
  };
  const Case cases[] = {
      {"insert -5", [](auto& d) { d.Insert(-5, "x"); }, {"x", "a", "b", "c"}},
      {"insert 10", [](auto& d) { d.Insert(10, "x"); }, {"a", "b", "c", "x"}},
      {"insert 1", [](auto& d) { d.Insert(1, "x"); }, {"a", "x", "b", "c"}},
      {"insert 2", [](auto& d) { d.Insert(2, "x"); }, {"a", "b", "x", "c"}},
      {"rotate 1", [](auto& d) { d.Rotate(1); }, {"b", "c", "a"}},
      {"rotate -1", [](auto& d) { d.Rotate(-1); }, {"c", "a", "b"}},
      {"rotate 3", [](auto& d) { d.Rotate(3); }, {"a", "b", "c"}},
      {"rotate 0", [](auto& d) { d.Rotate(0); }, {"a", "b", "c"}},
      {"rotate 4", [](auto& d) { d.Rotate(4); }, {"b", "c", "a"}},
      {"rotate -4", [](auto& d) { d.Rotate(-4); }, {"c", "a", "b"}},
      {"swap", [](auto& d) { d.Swap(0, 2); }, {"c", "b", "a"}},
  };
  for (const auto& c : cases) {
    auto d = Of({"a", "b", "c"});
    c.op(d);
    EXPECT_EQ(Items(d), c.want) << c.name;
  }
  auto d = Of({"a", "b", "c", "d"});
  EXPECT_EQ(d.Remove(1), "b");
  EXPECT_EQ(Items(d), (std::vector<S>{"a", "c", "d"}));
  // After the first removal index 2 is the last element, so this covers removal at the tail, while
  // the call before it removed from the middle.
  EXPECT_EQ(d.Remove(2), "d");
  EXPECT_EQ(Items(d), (std::vector<S>{"a", "c"}));

  // A full buffer rotates by moving head and tail only.
  Deque<int> full;
  for (int i = 0; i < 8; ++i) full.PushBack(i);
  full.Rotate(3);
  EXPECT_EQ(full.Cap(), 8);
  EXPECT_EQ(full.AppendToSlice({}), (std::vector<int>{3, 4, 5, 6, 7, 0, 1, 2}));
}

TEST(DequeTest, IndexAndIteration) {
  auto d = Of({"a", "b", "a"});
  auto is_a = [](const S& s) { return s == "a"; };
  auto none = [](const S&) { return false; };
  EXPECT_EQ(d.Index(is_a), 0);
  // The position is counted from the front even though the last match is wanted, hence 2 and not
  // 0.
  EXPECT_EQ(d.RIndex(is_a), 2);
  EXPECT_EQ(d.Index(none), -1);
  EXPECT_EQ(d.RIndex(none), -1);

  std::vector<S> back;
  // The comma expression appends and then yields true, which tells the iterator to go on.
  d.RIter()([&](const S& s) { return back.push_back(s), true; });
  EXPECT_EQ(back, (std::vector<S>{"a", "b", "a"}));

  ExpectFault(
      [&] {
        d.Iter()([&](const S&) {
          d.PushBack("z");
          return true;
        });
      },
      "deque: modified during iteration");
  int visits = 0;
  // Clearing inside the callback ends the iteration after the current element without a fault,
  // unlike the push above.
  d.Iter()([&](const S&) {
    ++visits;
    d.Clear();
    return true;
  });
  EXPECT_EQ(visits, 1);
  EXPECT_EQ(d.Len(), 0);
}

TEST(DequeTest, IterPop) {
  auto d = Of({"a", "b", "c", "d"});
  std::vector<S> got;
  // Returning false stops the loop, but the element just handed over is already removed: "b" is in
  // got and no longer in the deque.
  d.IterPopFront()([&](S s) {
    got.push_back(s);
    return s != "b";
  });
  EXPECT_EQ(got, (std::vector<S>{"a", "b"}));
  EXPECT_EQ(Items(d), (std::vector<S>{"c", "d"}));

  Deque<int> big;
  for (int i = 0; i < 40; ++i) big.PushBack(i);  // capacity 64
  ASSERT_EQ(big.Cap(), 64);
  int n = 0;
  // The callback returns false on its 32nd call, so 32 of the 40 elements are popped and 8 remain.
  big.IterPopBack()([&](int) { return ++n < 32; });
  EXPECT_EQ(big.Len(), 8);
  EXPECT_EQ(big.Cap(), 8);  // shrunk once to fit exactly
  // The shrunk buffer is exactly full, so a pop at the front followed by a push at the back shows
  // that both ends still point to the right slots.
  EXPECT_EQ(big.PopFront(), 0);
  big.PushBack(100);
  EXPECT_EQ(big.Back(), 100);
  EXPECT_EQ(big.Len(), 8);
}

TEST(DequeTest, GrowCopyAndSlices) {
  Deque<int> g;
  g.Grow(9);
  EXPECT_EQ(g.Cap(), 16);

  Deque<int> c;
  c.CopyInSlice({1, 2, 3});
  EXPECT_EQ(c.Cap(), 8);
  EXPECT_EQ(c.MinCapForTest(), 8);
  Deque<int> ten;
  for (int i = 0; i < 10; ++i) ten.PushBack(i);
  // CopyInSlice replaces the old contents instead of appending, and here keeps the larger buffer.
  ten.CopyInSlice({7, 8});
  EXPECT_EQ(ten.Cap(), 16);
  EXPECT_EQ(ten.AppendToSlice({}), (std::vector<int>{7, 8}));

  Deque<int> wrap;
  for (int i = 0; i < 6; ++i) wrap.PushBack(i);
  // Elements 4 and 5 remain, and the next five pushes make seven, which still fit in 8 slots
  // without regrowing.
  for (int i = 0; i < 4; ++i) wrap.PopFront();
  for (int i = 6; i < 11; ++i) wrap.PushBack(i);  // run wraps around the end
  Deque<int> copy;
  EXPECT_EQ(copy.Copy(wrap), wrap.Len());
  EXPECT_EQ(copy.AppendToSlice({}), wrap.AppendToSlice({}));
  EXPECT_EQ(copy.At(0), 4);

  std::vector<int> out(3);
  // The size of the target vector limits the copy, so three of the seven elements are written and
  // an empty target receives none.
  EXPECT_EQ(copy.CopyOutSlice(out), 3);
  EXPECT_EQ(out, (std::vector<int>{4, 5, 6}));
  std::vector<int> empty;
  EXPECT_EQ(copy.CopyOutSlice(empty), 0);

  ptrdiff_t cap = copy.Cap();
  copy.Clear();
  EXPECT_EQ(copy.Cap(), cap);
  EXPECT_EQ(copy.Len(), 0);
}

TEST(DequeTest, RandomOperationsMatchReference) {
  // Fixed seeds make a failure repeatable, since the output of std::mt19937 is defined by the
  // standard.
  for (uint32_t seed : {1u, 2u, 3u, 42u}) {
    std::mt19937 rng(seed);
    Deque<int> d;
    std::deque<int> ref;
    for (int step = 0; step < 20000; ++step) {
      int v = static_cast<int>(rng() % 1000);
      // Four of the nine cases add an element and three remove one, so the length tends to grow
      // over the run and passes through several capacities.
      switch (rng() % 9) {
        case 0:
        case 1:
          d.PushBack(v);
          ref.push_back(v);
          break;
        case 2:
          d.PushFront(v);
          ref.push_front(v);
          break;
        case 3:
          if (!ref.empty()) {
            ASSERT_EQ(d.PopFront(), ref.front());
            ref.pop_front();
          }
          break;
        case 4:
          if (!ref.empty()) {
            ASSERT_EQ(d.PopBack(), ref.back());
            ref.pop_back();
          }
          break;
        case 5: {
          // The index runs from -1 to size + 1, so both clamped ends are hit: with three elements
          // it lies between -1 and 4. The reference needs the explicit clamp because an iterator
          // outside its range is undefined.
          ptrdiff_t at = static_cast<ptrdiff_t>(rng() % (ref.size() + 3)) - 1;
          d.Insert(at, v);
          ref.insert(ref.begin() + std::clamp<ptrdiff_t>(at, 0, ref.size()), v);
          break;
        }
        case 6:
          if (!ref.empty()) {
            ptrdiff_t at = static_cast<ptrdiff_t>(rng() % ref.size());
            ASSERT_EQ(d.Remove(at), ref[at]);
            ref.erase(ref.begin() + at);
          }
          break;
        case 7:
          if (!ref.empty()) {
            ptrdiff_t n = static_cast<ptrdiff_t>(rng() % 21) - 10;
            d.Rotate(n);
            // The cast keeps the division signed; an unsigned size would turn a negative n into a
            // huge number. The remainder takes the sign of n, so -4 on three elements gives -1 and
            // the last element becomes the first.
            ptrdiff_t k = n % static_cast<ptrdiff_t>(ref.size());
            if (k > 0) std::rotate(ref.begin(), ref.begin() + k, ref.end());
            if (k < 0) std::rotate(ref.begin(), ref.end() + k, ref.end());
          }
          break;
        case 8:
          if (!ref.empty()) {
            ptrdiff_t at = static_cast<ptrdiff_t>(rng() % ref.size());
            d.Set(at, v);
            ref[at] = v;
          }
          break;
      }
      ASSERT_EQ(d.Len(), static_cast<ptrdiff_t>(ref.size()));
      // A power of two has a single bit set, so x & (x - 1) is zero, as in 16 & 15. Zero is
      // allowed for a deque that has not allocated yet.
      ASSERT_TRUE(d.Cap() == 0 || (d.Cap() & (d.Cap() - 1)) == 0);
      ASSERT_GE(d.Cap(), d.Len());
    }
    EXPECT_EQ(d.AppendToSlice({}), std::vector<int>(ref.begin(), ref.end())) << seed;
  }
}

}  // namespace
}  // namespace orvane::deque
