// The ordered index: searches with the element-then-key compare, in-order walks, inserts at
// the place a search left, deletions during a walk, and searches that share no state.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "containers/BTree.h"

namespace {
struct Item {
    std::string id;
};
int byId(void* element, void* key) {
    return static_cast<Item*>(element)->id.compare(*static_cast<std::string*>(key));
}
bool insert(BT_Path& p, Item* it) {
    SimpleVector<BT_Path::PList> path(0, 5);
    if (p.locate_value(path, &it->id)) return false;
    return p.insert_element(path, it) == 1;
}
}  // namespace

TEST(BTree, OrderedSearchWalkInsertDelete) {
    std::vector<Item> items;
    for (int i = 0; i < 500; ++i) items.push_back({"node1." + std::to_string(i * 7 % 500) + ".0"});
    std::shuffle(items.begin(), items.end(), std::mt19937(5));
    BTree tree(byId);
    BT_Path path(&tree);
    for (Item& it : items) ASSERT_TRUE(insert(path, &it));
    EXPECT_FALSE(insert(path, &items[3]));  // an equal key is not inserted twice
    EXPECT_EQ(tree.count(), 500);

    std::vector<std::string> walked;
    SimpleVector<BT_Path::PList> pv(0, 5);
    for (void* e = path.locate_first(pv); e; e = path.locate_next(pv)) walked.push_back(static_cast<Item*>(e)->id);
    ASSERT_EQ(walked.size(), 500u);
    EXPECT_TRUE(std::is_sorted(walked.begin(), walked.end()));
    EXPECT_EQ(static_cast<Item*>(path.locate_last(pv))->id, walked.back());
    EXPECT_EQ(static_cast<Item*>(path.locate_prev(pv))->id, walked[498]);

    std::string key = "node1.250.0", missing = "node1.250.5";
    ASSERT_TRUE(path.locate_value(pv, &key));
    EXPECT_EQ(path.locate_value(pv, &missing), nullptr);
    // From a failed search the walk goes on with the next larger key.
    EXPECT_EQ(static_cast<Item*>(path.locate_next(pv))->id, "node1.251.0");

    // Deleting every other element during a walk keeps the walk complete.
    int seen = 0, deleted = 0;
    for (void* e = path.locate_first(pv); e; e = path.locate_next(pv), ++seen)
        if (seen % 2 == 0) deleted += path.delete_element(pv);
    EXPECT_EQ(seen, 500);
    EXPECT_EQ(deleted, 250);
    EXPECT_EQ(tree.count(), 250);
    EXPECT_EQ(path.delete_element(pv), 0);  // the path stands on nothing
}

TEST(BTree, SearchesShareNoState) {
    std::vector<Item> items;
    for (int i = 0; i < 1000; ++i) items.push_back({std::to_string(100000 + i)});
    BTree tree(byId);
    BT_Path path(&tree);
    for (Item& it : items) insert(path, &it);
    std::vector<std::thread> readers;
    std::atomic<int> misses{0};
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&, t] {
            SimpleVector<BT_Path::PList> pv(0, 5);
            for (int i = t; i < 1000; i += 4) {
                std::string k = std::to_string(100000 + i);
                Item* found = static_cast<Item*>(path.locate_value(pv, &k));
                if (!found || found->id != k) ++misses;
            }
        });
    for (auto& r : readers) r.join();
    EXPECT_EQ(misses.load(), 0);
}
