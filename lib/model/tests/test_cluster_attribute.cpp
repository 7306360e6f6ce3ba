// What one cluster gave a scale-across step, as it travels: the whole record in the scheduler
// daemon's job queue (the state among it), the machines alone in a query answer, nothing
// elsewhere; the step's clusters in the job queue's form; and the two buffers of a start
// order for one cluster.
#include <gtest/gtest.h>

#include "model/BvClusterAttribute.h"
#include "model/HierarchicalData.h"
#include "model/Machine.h"
#include "tests/support/WireRoundTrip.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/FieldIds.h"

namespace {

// adopt() may answer with a machine already known instead of m. In that case m is still this
// function's to delete, and only the returned pointer may be used.
BvMachine* machine(const char* name) {
    auto* m = new BvMachine(string(name));
    Machine* known = Machine::adopt(m);
    if (known != m) delete m;
    return static_cast<BvMachine*>(known);
}

// The caller owns one reference, labelled "test". The values differ from those of a fresh
// attribute, so a field lost on the way shows up in a comparison.
BvClusterAttribute* filled() {
    auto* a = new BvClusterAttribute();
    a->get_ref("test");
    a->addMachine(machine("ca-b1"));
    a->addMachine(machine("ca-b2"));
    a->addMachine(machine("ca-b1"));  // held once
    a->state = 1;
    a->dispatchTime = 1700000200;
    // The length is given because the buffer holds a zero byte: 3 + 1 + 3 = 7. Measured as a C
    // string it would end after "job".
    a->jobMap = string("job\0map", 7);
    a->credMap = string("cred");
    return a;
}

// The names keep the order in which the machines are held, so comparing them checks the order as
// well.
std::vector<std::string> names(const BvClusterAttribute& a) {
    std::vector<std::string> v;
    for (const StepMachine& sm : a.machines()) v.push_back(sm.machine->name().str());
    return v;
}

}  // namespace

TEST(ClusterAttribute, EachStreamCarriesWhatItsDestinationKeeps) {
    BvClusterAttribute* a = filled();
    ASSERT_EQ(a->machineCount(), 2);
    // A field that a route leaves out keeps the value of a fresh attribute. The sent state is 1,
    // for example, but after the query answer it reads 0, while both machines have arrived.
    struct Case {
        const char* what;
        unsigned routeWord;
        std::vector<std::string> machines;
        int state, dispatchTime;
        bool buffers;
    } cases[] = {
        // The job queue keeps all of it, the state (under 41501) included.
        {"job queue", BvStream::JobQueueRouteWord, {"ca-b1", "ca-b2"}, 1, 1700000200, true},
        {"query answer", BvClusterAttribute::queryAnswerRoute(), {"ca-b1", "ca-b2"}, 0, 0, false},
        {"central manager", routeWord(BV_SCHEDD, BV_NEGOTIATOR, 25), {}, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto* back = brevtest::roundTripAs<BvClusterAttribute>(a, "test", {c.routeWord});
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(names(*back), c.machines);
        EXPECT_EQ(back->state, c.state);
        EXPECT_EQ(back->dispatchTime, c.dispatchTime);
        EXPECT_EQ(back->jobMap.has_value(), c.buffers);
        EXPECT_EQ(back->credMap.has_value(), c.buffers);
        if (c.buffers) {
            EXPECT_EQ(*back->jobMap, string("job\0map", 7));
            EXPECT_EQ(*back->credMap, string("cred"));
        }
        back->rel_ref("test");
    }
    a->rel_ref("test");
}

TEST(ClusterAttribute, InsertTakesTheStateOnlyUnderTheStepStateId) {
    auto* a = new BvClusterAttribute();
    a->get_ref("test");
    // Under this id the state stays untouched and no error is reported to the caller; the same
    // value under BV_STEP_STATE is stored. The test does not dispose of the elements it passes to
    // insert().
    a->insert(BV_CLUSTER_ATTR_STATE, Element::allocate_int(4));
    EXPECT_EQ(a->state, 0);
    a->insert(BV_STEP_STATE, Element::allocate_int(4));
    EXPECT_EQ(a->state, 4);
    a->insert(BV_CLUSTER_ATTR_DISPATCH_TIME, Element::allocate_int(99));
    EXPECT_EQ(a->dispatchTime, 99);
    // A buffer that was never set is fetched as nullptr, not as an empty element, so callers must
    // check for it.
    EXPECT_EQ(a->fetch(BV_CLUSTER_ATTR_JOB_MAP), nullptr);
    a->rel_ref("test");
}

TEST(ClusterAttribute, MachineToFront) {
    BvClusterAttribute* a = filled();
    EXPECT_TRUE(a->moveMachineToFront(machine("ca-b2")));
    EXPECT_EQ(names(*a), (std::vector<std::string>{"ca-b2", "ca-b1"}));
    // Moving the machine that is already in front succeeds and changes nothing.
    EXPECT_TRUE(a->moveMachineToFront(machine("ca-b2")));
    EXPECT_EQ(names(*a), (std::vector<std::string>{"ca-b2", "ca-b1"}));
    // A machine the attribute does not hold is not added: the answer is false and the order stays.
    EXPECT_FALSE(a->moveMachineToFront(machine("ca-elsewhere")));
    EXPECT_EQ(names(*a), (std::vector<std::string>{"ca-b2", "ca-b1"}));
    a->rel_ref("test");
}

TEST(ClusterAttribute, StepClustersTravelInTheJobQueuesForm) {
    BvClusterAttribute* b = filled();
    auto* c = new BvClusterAttribute();
    c->get_ref("test");
    // The second attribute is left empty, to show that a cluster without machines or buffers still
    // keeps its entry and its place in the list.
    std::vector<StepClusterRecord> sent{{string("B"), b}, {string("C"), c}};
    brevtest::WireRecord r({BvStream::JobQueueRouteWord});
    ASSERT_TRUE(encodeStepClusters(r.out(), sent) && r.close());
    std::vector<StepClusterRecord> got;
    ASSERT_TRUE(decodeStepClusters(r.in(), got));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].cluster, string("B"));
    EXPECT_EQ(names(*got[0].attribute), (std::vector<std::string>{"ca-b1", "ca-b2"}));
    EXPECT_TRUE(got[0].attribute->jobMap.has_value());
    EXPECT_EQ(got[1].cluster, string("C"));
    EXPECT_EQ(got[1].attribute->machineCount(), 0);
    EXPECT_FALSE(got[1].attribute->jobMap.has_value());
    // Each decoded attribute carries a reference labelled with the decoder's name, and the
    // receiver has to release it.
    for (StepClusterRecord& x : got) x.attribute->rel_ref("decodeStepClusters");
    b->rel_ref("test");
    c->rel_ref("test");

    // An element of another type where an attribute belongs refuses the list.
    brevtest::WireRecord bad({BvStream::JobQueueRouteWord});
    // The list is built by hand: a count of 1, the cluster name, then an integer element in the
    // attribute's place.
    int n = 1;
    string name("B");
    Element* e = Element::allocate_int(3);
    ASSERT_TRUE(bad.out().route(n) && bad.out().route(name) && bad.out().route(e) && bad.close());
    // Routing an element out does not take it over, so it is disposed of here.
    disposeElement(e);
    std::vector<StepClusterRecord> none;
    EXPECT_FALSE(decodeStepClusters(bad.in(), none));
    // A refused list hands out no entries, so the caller has no references to release.
    EXPECT_TRUE(none.empty());
}

TEST(ClusterAttribute, AStartOrderCarriesTheBuffersOfItsClusterOnlyWhenPresent) {
    for (bool withBuffers : {true, false}) {
        SCOPED_TRACE(withBuffers ? "with buffers" : "without");
        auto* o = new JobStartOrder(1);
        o->get_ref("test");
        o->stepId = "m1.4.0";
        // Without buffers the two optionals stay unset, and they must arrive unset, not as empty
        // strings.
        if (withBuffers) {
            o->scaleAcrossJobMap = string("jm");
            o->scaleAcrossCredMap = string("c\0m", 3);
        }
        auto* back = brevtest::roundTripAs<JobStartOrder>(o);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->stepId, string("m1.4.0"));
        EXPECT_EQ(back->scaleAcrossJobMap.has_value(), withBuffers);
        EXPECT_EQ(back->scaleAcrossCredMap.has_value(), withBuffers);
        if (withBuffers) {
            EXPECT_EQ(*back->scaleAcrossJobMap, string("jm"));
            EXPECT_EQ(*back->scaleAcrossCredMap, string("c\0m", 3));
        }
        back->rel_ref("test");
        o->rel_ref("test");
    }
}
