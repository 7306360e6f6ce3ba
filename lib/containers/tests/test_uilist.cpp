/*
 * Checks UiList by walking, inserting, deleting, destroying and transferring. The list links cells
 * that point to elements it does not own; a cursor points to the cell returned last, and null
 * means before the head. Calls take a cursor of the caller's or, without one, use the list's own,
 * which inserts move too. Each test starts from an empty list, and contents() turns a list into a
 * string of ids to compare.
 */
#include <gtest/gtest.h>

#include <string>

#include "containers/UiList.h"

namespace {

struct Item {
    int id;
};

// The elements of the list, walked from the head with a fresh cursor.
std::string contents(UiList<Item>& l) {
    std::string s;
    // A local cursor leaves the list's own cursor where it was. The ids are joined without a
    // separator, so they should stay at one digit: a, b, c give 123.
    UiLink<Item>* c = nullptr;
    while (Item* i = l.next(c)) s += std::to_string(i->id);
    return s;
}

class UiListTest : public ::testing::Test {
protected:
    Item a{1}, b{2}, c{3}, d{4};
    UiList<Item> list;
    void fill() {
        list.insert_last(&a);
        list.insert_last(&b);
        list.insert_last(&c);
    }
};

TEST_F(UiListTest, WalkFromNullCursorThenStaysAtTheEnd) {
    UiLink<Item>* cur = nullptr;
    EXPECT_EQ(list.next(cur), nullptr);
    EXPECT_EQ(cur, nullptr) << "empty list: the cursor stays null";

    fill();
    EXPECT_EQ(list.next(cur), &a);
    EXPECT_EQ(list.next(cur), &b);
    EXPECT_EQ(list.next(cur), &c);
    // A cursor that fell back to null at the end would start again at a on the next call, so
    // several calls past the end are made.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list.next(cur), nullptr);
        EXPECT_EQ(cur, list.tail());
    }
    cur = nullptr;
    EXPECT_EQ(list.next(cur), &a) << "a reset cursor starts again";
}

// delete_next at each position, then next() on the same cursor.
TEST_F(UiListTest, DeleteNextKeepsTheCursorUsable) {
    struct Case {
        const char* name;
        int steps;  // next() calls before the removal
        const char* left;
        Item* following;  // what next() gives after the removal
        bool cursorOnTail;
    };
    const Case cases[] = {
        {"head", 1, "23", nullptr, false},
        {"middle", 2, "13", nullptr, false},
        {"tail", 3, "12", nullptr, true},
    };
    for (const Case& k : cases) {
        list.destroy();
        fill();
        UiLink<Item>* cur = nullptr;
        for (int i = 0; i < k.steps; ++i) list.next(cur);
        // The cell under the cursor goes, the one next() returned last, and the cursor steps back.
        // Case middle: two steps put it on b, and the removal leaves 13 with the cursor on a.
        list.delete_next(cur);
        EXPECT_EQ(contents(list), k.left) << k.name;
        EXPECT_EQ(list.count(), 2) << k.name;
        if (k.cursorOnTail) {
            EXPECT_EQ(cur, list.tail()) << k.name;
            EXPECT_EQ(list.next(cur), nullptr) << k.name;
        }
    }
    // After the head removal next() gives the new head; in the middle, the one after.
    list.destroy();
    fill();
    UiLink<Item>* cur = nullptr;
    list.next(cur);
    list.delete_next(cur);
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(list.next(cur), &b);
    list.destroy();
    fill();
    cur = nullptr;
    list.next(cur);
    list.next(cur);
    list.delete_next(cur);
    EXPECT_EQ(cur->elem, &a) << "middle: cursor on the previous cell";
    EXPECT_EQ(list.next(cur), &c);

    UiLink<Item>* none = nullptr;
    list.delete_next(none);
    EXPECT_EQ(list.count(), 2) << "null cursor removes nothing";
}

TEST_F(UiListTest, DeleteElemByIdentity) {
    fill();
    UiLink<Item>* cur = nullptr;
    Item twin{2};
    EXPECT_EQ(list.delete_elem(&twin, cur), nullptr) << "equal value is not the same element";
    EXPECT_EQ(contents(list), "123");
    EXPECT_EQ(cur, list.tail());
    EXPECT_EQ(list.delete_elem(nullptr, cur), nullptr);
    // The failed search had run this cursor to the tail, yet b is found; afterwards the cursor is
    // on a's cell, so next() gives c.
    EXPECT_EQ(list.delete_elem(&b, cur), &b);
    EXPECT_EQ(contents(list), "13");
    EXPECT_EQ(list.next(cur), &c);
    EXPECT_EQ(list.delete_elem(&a), &a) << "own cursor form";
    EXPECT_EQ(contents(list), "3");
}

TEST_F(UiListTest, FirstLastAndDestroy) {
    EXPECT_EQ(list.delete_first(), nullptr);
    EXPECT_EQ(list.delete_last(), nullptr);
    list.insert_last(&a);
    EXPECT_EQ(list.delete_first(), &a);
    EXPECT_EQ(list.head(), nullptr);
    EXPECT_EQ(list.tail(), nullptr);
    EXPECT_EQ(list.count(), 0);

    UiLink<Item>* cur = nullptr;
    list.insert_first(&b, cur);
    EXPECT_EQ(cur->elem, &b) << "insert sets the cursor on the new cell";
    list.insert_first(&a, cur);
    list.insert_last(&c, cur);
    EXPECT_EQ(cur->elem, &c);
    EXPECT_EQ(contents(list), "123");
    EXPECT_EQ(list.delete_last(), &c);
    EXPECT_EQ(contents(list), "12");

    list.destroy(cur);
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(a.id, 1) << "elements outlive the list's cells";
    EXPECT_EQ(b.id, 2);
}

TEST_F(UiListTest, NullElementsAreNotStored) {
    fill();
    UiLink<Item>* cur = nullptr;
    // next() reports the end as null, so a stored null element would end a walk before the real
    // tail.
    list.insert_last(nullptr, cur);
    list.insert_first(nullptr);
    EXPECT_EQ(cur, nullptr) << "the cursor is left alone";
    EXPECT_EQ(list.count(), 3);
    list.insert_last(&d);
    EXPECT_EQ(contents(list), "1234") << "no walk stops early";
}

TEST_F(UiListTest, TransferTakesTheCellsOver) {
    fill();
    UiList<Item> other;
    other.insert_last(&d);
    // d is dropped from other rather than kept in front, so the result is 123 and not 4123.
    other.transfer(list);
    EXPECT_EQ(contents(other), "123");
    EXPECT_EQ(other.count(), 3);
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.next(), nullptr);
}

TEST_F(UiListTest, TwoCursorsWalkSideBySide) {
    fill();
    UiLink<Item>* x = nullptr;
    UiLink<Item>* y = nullptr;
    EXPECT_EQ(list.next(x), &a);
    EXPECT_EQ(list.next(x), &b);
    EXPECT_EQ(list.next(y), &a);
    EXPECT_EQ(list.next(x), &c);
    EXPECT_EQ(list.next(y), &b);
    // fill() inserts without a cursor, which leaves the own cursor on c, so next() is at the end
    // until get_cur(), a reference, is set to null.
    EXPECT_EQ(list.next(), nullptr) << "the own cursor was left on the last insert";
    list.get_cur() = nullptr;
    EXPECT_EQ(list.next(), &a) << "the own cursor is separate";
}

}  // namespace
