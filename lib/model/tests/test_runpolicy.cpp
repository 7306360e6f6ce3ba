// A reread run policy taking over from the one in force: counts, drained marks, classes kept
// for their running steps and classes draining partially.
#include <gtest/gtest.h>

#include "core/DebugFlags.h"
#include "model/BvRunpolicy.h"
#include "tests/support/LogCapture.h"

namespace {

struct ClassIn {
    const char* name;
    int max, flags, inUse;
    std::vector<std::string> steps;
};

std::unique_ptr<BvRunpolicy> policy(int max, int dstgMax, const std::vector<ClassIn>& classes) {
    auto p = std::make_unique<BvRunpolicy>(max, dstgMax);
    for (const auto& c : classes) {
        BvRunclass* rc = p->append_runclass_list(std::make_unique<BvRunclass>(p.get(), c.name, c.max, c.flags));
        for (const auto& s : c.steps) rc->addStep(s, 1);
        rc->startersInUse = c.inUse;
    }
    return p;
}

}  // namespace

TEST(RunPolicy, MergeCarriesCountsMarksAndClassesStillInUse) {
    brevtest::LogCapture log(D_JOB);
    auto old = policy(4, 2,
                      {{"short", 4, 0, 3, {"a.1.0", "a.2.0", "a.3.0"}},
                       {"gone_busy", 2, 0, 2, {"b.1.0", "b.2.0"}},
                       {"gone_idle", 2, 0, 0, {}},
                       {"night", 2, BvRunclass::DRAINED, 5, {}},
                       {"Data_Stage", 1, 0, 2, {"d.1.0", "d.2.0"}}});
    old->startersInUse = 5;
    old->dstgStartersInUse = 2;
    auto fresh = policy(6, 3, {{"short", 1, 0, 0, {}}, {"night", 1, 0, 0, {}}, {"Data_Stage", 1, 0, 0, {}},
                               {"new", 3, 0, 0, {}}});
    BvRunpolicy* p = fresh.get();
    p->previous = std::move(old);
    p->merge_previous();

    EXPECT_EQ(p->previous, nullptr);
    EXPECT_EQ(p->startersInUse, 5);
    EXPECT_EQ(p->dstgStartersInUse, 2);
    EXPECT_EQ(p->max_starters, 6);

    BvRunclass* s = p->get_runclass("short");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->flags, BvRunclass::DRAINING_PARTIAL);
    EXPECT_EQ(s->startersInUse, 3);
    EXPECT_EQ(s->stepIds, (std::vector<std::string>{"a.1.0", "a.2.0", "a.3.0"}));
    EXPECT_TRUE(log.has("class \"short\" is draining partially(class used starters 3, class max starters 1, "
                        "machine max starters 6).\n"));
    // The data-staging class, in any letter case, is measured against the data-staging maximum.
    EXPECT_TRUE(log.has("class \"Data_Stage\" is draining partially(class used starters 2, class max starters 1, "
                        "machine dstg max starters 3).\n"));
    // A drained class stays drained, over its maximum or not, and is not draining partially.
    EXPECT_EQ(p->get_runclass("night")->flags, BvRunclass::DRAINED);
    EXPECT_FALSE(log.has("\"night\""));
    // A class the new configuration dropped stays while its steps run; an idle one is gone.
    BvRunclass* kept = p->get_runclass("gone_busy");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->flags, BvRunclass::KEPT_FOR_STEPS);
    EXPECT_EQ(kept->maxStarters, 0);
    EXPECT_EQ(kept->startersInUse, 2);
    EXPECT_EQ(kept->owner, p);
    EXPECT_EQ(p->get_runclass("gone_idle"), nullptr);
    // New classes keep what the configuration gave them; the order is the configuration's,
    // the kept class last.
    EXPECT_EQ(p->get_runclass("new")->startersInUse, 0);
    std::vector<std::string> order;
    for (const auto& c : p->runclasses()) order.push_back(c->name);
    EXPECT_EQ(order, (std::vector<std::string>{"short", "night", "Data_Stage", "new", "gone_busy"}));
}

TEST(RunPolicy, StepsLeaveTheirClassOnce) {
    BvRunpolicy p(2);
    BvRunclass* c = p.append_runclass_list(std::make_unique<BvRunclass>(&p, "short", 2));
    c->addStep("a.1.0", 1);
    c->addStep("a.2.0", 1);
    c->removeStep("a.1.0", 1);
    c->removeStep("a.1.0", 1);  // not listed any more: nothing changes
    c->removeStep("x.9.0", 1);
    EXPECT_EQ(c->startersInUse, 1);
    EXPECT_EQ(c->stepIds, std::vector<std::string>{"a.2.0"});
    EXPECT_NE(p.remove_runclass(c), nullptr);
    EXPECT_EQ(p.get_runclass("short"), nullptr);
    EXPECT_EQ(p.remove_runclass(c), nullptr);
}
