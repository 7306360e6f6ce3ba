/*
 * Checks the size, capacity and out-of-range rules of SimpleVector with tables of cases and short
 * scenarios. Each test builds its own vectors, so the tests share no state and can run in any
 * order. Reads through the non-constant operator[] can themselves raise the size or grow the
 * storage, so the order of reads and size checks inside a test matters.
 */
#include <gtest/gtest.h>

#include "containers/SimpleVector.h"
#include "core/String.h"

namespace {

// One write at index, with the capacity and size expected right after it. Steps of a case run on
// the same vector, so each starts from the state the previous one left.
struct GrowthStep {
    int index;
    int capacity;
    int size;
};

// Writes through operator[] one after another and checks capacity and size after each.
TEST(SimpleVector, GrowthOnWriteFollowsTheDoublingRule) {
    struct Case {
        const char* name;
        int initial;
        std::vector<GrowthStep> steps;
    };
    // Growth takes twice the capacity unless the index does not fit. From empty, index 1 doubles 1
    // to 2, but index 5 does not fit in 4, so the capacity becomes 6.
    const Case cases[] = {
        {"from empty", 0, {{0, 1, 1}, {1, 2, 2}, {5, 6, 6}}},
        {"full vector doubles", 4, {{0, 4, 1}, {3, 4, 4}, {4, 8, 5}}},
        {"far write goes to index + 1", 4, {{3, 4, 4}, {9, 10, 10}}},
        {"inside capacity only raises size", 8, {{5, 8, 6}, {2, 8, 6}}},
    };
    for (const Case& c : cases) {
        SimpleVector<int> v(c.initial, 5);
        for (const GrowthStep& s : c.steps) {
            v[s.index] = s.index + 100;
            EXPECT_EQ(v.capacity(), s.capacity) << c.name << " at " << s.index;
            EXPECT_EQ(v.size(), s.size) << c.name << " at " << s.index;
        }
        // Every written value is still there after the growth.
        for (const GrowthStep& s : c.steps) EXPECT_EQ(v[s.index], s.index + 100) << c.name;
    }
}

TEST(SimpleVector, GrowthKeepsStringsAndDefaultsTheGap) {
    SimpleVector<string> v(0, 5);
    v[0] = "alpha";
    // Capacity is 1 here; doubling to 2 cannot hold index 3, so four slots are allocated and slots
    // 1 and 2 stay default strings that count towards the size.
    v[3] = "delta";
    ASSERT_EQ(v.size(), 4);
    EXPECT_EQ(v[0], "alpha");
    EXPECT_TRUE(v[1].empty());
    EXPECT_TRUE(v[2].empty());
    EXPECT_EQ(v[3], "delta");
    // Reading past the end of a growable vector appends an empty element.
    EXPECT_TRUE(v[4].empty());
    EXPECT_EQ(v.size(), 5);
}

TEST(SimpleVector, ResizeTable) {
    struct Case {
        int capacity, size, increment, n;
        int result, capacityAfter, sizeAfter;
    };
    // Columns are the starting capacity, size and increment, the argument n, then the expected
    // result, capacity and size. Storage is reused only when n is below the capacity, so n = 4 on
    // capacity 4 still doubles to 8, while n = 12 exceeds the doubled 8 and gives 13.
    const Case cases[] = {
        {8, 6, 5, 2, 2, 8, 2},    // shrink keeps the storage
        {8, 2, 5, 7, 7, 8, 7},    // grow within the capacity
        {4, 4, 5, 4, 4, 8, 4},    // at the capacity: doubles
        {4, 4, 5, 12, 12, 13, 12},
        {0, 0, 5, 3, 3, 4, 3},
        {8, 6, 5, -1, -1, 8, 6},  // negative: nothing changes
        {3, 0, 0, 5, -1, 3, 0},   // fixed: cannot grow
    };
    for (const Case& c : cases) {
        SimpleVector<int> v(c.capacity, c.increment);
        // Filling stays within the initial capacity, so resize starts from exactly the capacity in
        // the table.
        for (int i = 0; i < c.size; ++i) v[i] = i;
        EXPECT_EQ(v.resize(c.n), c.result) << c.capacity << "/" << c.n;
        EXPECT_EQ(v.capacity(), c.capacityAfter) << c.capacity << "/" << c.n;
        EXPECT_EQ(v.size(), c.sizeAfter) << c.capacity << "/" << c.n;
    }
}

TEST(SimpleVector, FixedVectorNeverOverwritesAnElementPastItsCapacity) {
    SimpleVector<int> v(3, 0);
    v[0] = 10;
    v[1] = 11;
    v[2] = 12;
    v[5] = 99;  // no slot 5: the write must not land on slot 2
    EXPECT_EQ(v.size(), 3);
    EXPECT_EQ(v.capacity(), 3);
    EXPECT_EQ(v[2], 12);
    EXPECT_EQ(v[5], 0) << "the scratch element does not keep what was written";
    // insert tests for a full fixed vector before writing, so the value never reaches the scratch
    // element and the caller gets -1.
    EXPECT_EQ(v.insert(13), -1) << "a full fixed vector reports the failed append";
    EXPECT_EQ(v.size(), 3);
}

TEST(SimpleVector, IndexOutsideTheStorage) {
    SimpleVector<int> v(4, 5);
    v[0] = 7;
    v[1] = 8;
    v[-1] = 9;  // negative index: slot 0, size unchanged
    EXPECT_EQ(v[0], 9);
    EXPECT_EQ(v.size(), 2);

    // The constant reference selects the read-only operator[], which neither raises the size nor
    // grows the storage; v[3] would have made the size 4.
    const SimpleVector<int>& c = v;
    EXPECT_EQ(c[1], 8);
    EXPECT_EQ(c[3], 0) << "between size and capacity: that slot";
    EXPECT_EQ(c[4], 0) << "past the capacity: a default value, not slot 0";
    EXPECT_EQ(c[100], 0);
    EXPECT_EQ(v.size(), 2) << "constant access never grows";
}

TEST(SimpleVector, AssignHandsTheStorageOver) {
    SimpleVector<string> a(0, 7), b(2, 5);
    a[0] = "x";
    a[1] = "y";
    a[2] = "z";
    b[0] = "old";
    // Read before the hand-over, which sets the source's capacity to 0. Three appends grew it 1,
    // 2, 4, so 4 is expected in b.
    int cap = a.capacity();
    a.assign(&b);
    EXPECT_EQ(b.size(), 3);
    EXPECT_EQ(b.capacity(), cap);
    EXPECT_EQ(b.increment(), 7);
    EXPECT_EQ(b[0], "x");
    EXPECT_EQ(b[2], "z");
    EXPECT_EQ(a.size(), 0);
    EXPECT_EQ(a.capacity(), 0);
    EXPECT_EQ(a.increment(), 7);
}

// Treats strings of equal length as equal, so a match by this function can differ from a match by
// ==.
int byLength(const string& a, const string& b) { return a.length() - b.length(); }

TEST(SimpleVector, FindAndLocate) {
    SimpleVector<string> v(0, 5);
    v.insert("node1");
    v.insert("n2");
    v.insert("node1");
    EXPECT_EQ(v.find("node1"), 1);
    EXPECT_EQ(v.find("node3"), 0);
    EXPECT_EQ(v.find("abcde", byLength), 1) << "cmp(value, element) == 0 is a match";
    EXPECT_EQ(v.locate("node1", 0), 0);
    EXPECT_EQ(v.locate("node1", 1), 2);
    EXPECT_EQ(v.locate("node1", 3), -1) << "start at the size";
    // "zz" has length 2, as does "n2" at index 1, while "node1" at index 0 has length 5.
    EXPECT_EQ(v.locate("zz", 0, byLength), 1);
    SimpleVector<int> empty;
    EXPECT_EQ(empty.find(0), 0);
}

TEST(SimpleVector, InsertVectorAppendsInOrderAndRemoveShifts) {
    SimpleVector<int> a(4, 5), b(0, 5);
    for (int i = 0; i < 4; ++i) a.insert(i);
    for (int i = 10; i < 13; ++i) b.insert(i);
    // The append writes the last index first: index 6 doubles the capacity from 4 to 8, and the
    // remaining writes fit.
    a.insert(b);
    ASSERT_EQ(a.size(), 7);
    EXPECT_EQ(a.capacity(), 8) << "one growth for the whole append";
    const int want[] = {0, 1, 2, 3, 10, 11, 12};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(a[i], want[i]);
    a.insert(a);  // appending itself doubles the contents
    EXPECT_EQ(a.size(), 14);
    EXPECT_EQ(a[13], 12);

    EXPECT_EQ(a.remove(-1), -1);
    // 14 equals the size, so it is the first index past the last element.
    EXPECT_EQ(a.remove(14), -1);
    EXPECT_EQ(a.remove(0), 0);
    EXPECT_EQ(a.size(), 13);
    EXPECT_EQ(a[0], 1);
}

TEST(SimpleVector, CopyIsIndependent) {
    SimpleVector<string> a(0, 5);
    a.insert("one");
    a.insert("two");
    SimpleVector<string> b(a);
    b[0] = "changed";
    EXPECT_EQ(a[0], "one");
    SimpleVector<string>& same = a;
    // Without the self check, operator= would free the storage before copying from it.
    a = same;  // self-assignment keeps the contents
    EXPECT_EQ(a.size(), 2);
    EXPECT_EQ(a[1], "two");
    SimpleVector<string> c;
    c = b;
    EXPECT_EQ(c[0], "changed");
    EXPECT_EQ(c.size(), 2);
}

TEST(SimpleVector, PointerSlotsStartNull) {
    SimpleVector<int*> v(0, 5);
    // Writing slot 3 allocates zeroed storage, so slots 0 to 2, never written, must read as null.
    v[3] = nullptr;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(v[i], nullptr);
}

}  // namespace

