// The adapter model: the heartbeat pair list's wire form, state names, subnets, and a machine
// that travels with its adapters in the adapter report.
#include <gtest/gtest.h>

#include "model/BvAdapter.h"
#include "model/BvAdapterHeartbeat.h"
#include "model/Machine.h"
#include "wire/BvStream.h"
#include "wire/ManagerMessages.h"

namespace {

// The record bytes (marks included) that `write` produces.
std::vector<char> encoded(const std::function<int(BvStream&)>& write) {
    // The encoder starts without a buffer, and the result is fetched with memoryBytes().
    // endofrecord() has to come first: it closes the record, and the expected bytes below include
    // the mark of a closed record.
    datum d{nullptr, 0};
    BvStream s(&d, XDR_ENCODE);
    EXPECT_TRUE(write(s));
    EXPECT_TRUE(s.endofrecord(TRUE));
    return s.memoryBytes();
}

// Taking bytes by value gives datum the non-const pointer it needs and leaves the caller's vector
// untouched. The copy dies on return, so read must not keep pointers into it.
int decoded(std::vector<char> bytes, const std::function<int(BvStream&)>& read) {
    datum d{bytes.data(), (int)bytes.size()};
    BvStream s(&d, XDR_DECODE);
    return read(s);
}

// The adapter comes back with one reference, labelled "test". The tests below pass it on to
// setAdapters or addMember and make no release call for it themselves.
BvAdapter* adapter(const char* name, const char* address, const char* mask, int kind = BV_TYPE_ADAPTER) {
    auto* a = new BvAdapter();
    a->get_ref("test");
    a->setInterfaceName(string(name));
    a->setInterfaceAddress(string(address));
    a->setInterfaceNetmask(string(mask));
    a->setKind(kind);
    return a;
}

}  // namespace

TEST(HeartbeatPairs, EmptyIsOneZeroAndReceivedPairsGoFirst) {
    HeartbeatPairs empty;
    std::vector<char> bytes = encoded([&](BvStream& s) { return empty.route(s); });
    // The mark reads 0x80000004: the top bit flags the last fragment, the rest is its length, the
    // 4 bytes of the count.
    EXPECT_EQ(bytes, (std::vector<char>{'\x80', 0, 0, 4, 0, 0, 0, 0}));  // one mark, int 0

    HeartbeatPairs sent;
    sent.push_back({string("10.0.0.1"), string("10.0.0.9")});
    sent.push_back({string(""), string("10.0.1.9")});  // an empty string travels as one
    bytes = encoded([&](BvStream& s) { return sent.route(s); });
    HeartbeatPairs got;
    // Decoding adds to a list that already has entries: the two received pairs take indexes 0 and
    // 1 in the order sent, and "old" moves from 0 to 2.
    got.push_back({string("old"), string("pair")});
    ASSERT_TRUE(decoded(bytes, [&](BvStream& s) { return got.route(s); }));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], sent[0]);
    EXPECT_EQ(got[1], sent[1]);
    EXPECT_EQ(got[2].first, string("old"));
    // A count that no list holds is refused.
    for (int bad : {-1, HeartbeatPairs::maxCount + 1}) {
        // The record holds a count and no pairs. The values tried lie just outside the accepted
        // range of 0 to maxCount.
        bytes = encoded([&](BvStream& s) { return s.route(bad); });
        HeartbeatPairs none;
        EXPECT_FALSE(decoded(bytes, [&](BvStream& s) { return none.route(s); })) << bad;
        EXPECT_TRUE(none.empty());
    }
}

TEST(AdapterModel, StateNamesAndSubnets) {
    // Codes without a name of their own show as NOT READY, whether they lie between named ones
    // (16), above them (22) or below zero.
    struct {
        int state;
        const char* name;
    } names[] = {{0, "READY"},        {1, "ErrNotConnected"}, {4, "ErrNTBL"},   {12, "ErrAdapter"},
                 {13, "ErrInternal"}, {20, "ErrDown"},        {16, "NOT READY"}, {21, "ErrNotConfigured"},
                 {22, "NOT READY"},   {-1, "NOT READY"}};
    for (auto& n : names) EXPECT_STREQ(adapterStateName(n.state), n.name) << n.state;
    EXPECT_STREQ(heartbeatStatusName(HB_REGION_DOWN), "HB_REGION_DOWN");
    EXPECT_STREQ(heartbeatStatusName(7), "UNKNOWN");

    in_addr a{}, b{};
    ASSERT_EQ(BvAdapterHeartbeat::getSubnet(string("192.168.4.17"), string("255.255.255.0"), a), 1);
    EXPECT_EQ(BvAdapterHeartbeat::subnetText(a), string("192.168.4.0"));
    ASSERT_EQ(BvAdapterHeartbeat::getSubnet(string("192.168.4.200"), string("255.255.255.0"), b), 1);
    EXPECT_EQ(BvAdapterHeartbeat::matchSubnet(a, b), 1);
    ASSERT_EQ(BvAdapterHeartbeat::getSubnet(string("192.168.5.1"), string("255.255.255.0"), b), 1);
    EXPECT_EQ(BvAdapterHeartbeat::matchSubnet(a, b), 0);
    // Failure is -1, which is true in a condition, so callers have to compare the result with 1.
    EXPECT_EQ(BvAdapterHeartbeat::getSubnet(string(""), string("255.0.0.0"), b), -1);
    EXPECT_EQ(BvAdapterHeartbeat::getSubnet(string("10.0.0.1"), string("mask"), b), -1);
}

TEST(AdapterModel, AMachineTravelsWithItsAdaptersAndAggregateMembers) {
    BvMachine* m = new BvMachine(string("node2"));
    m->get_ref("test");
    BvAdapter* eth = adapter("eth0", "10.0.0.2", "255.255.255.0");
    eth->setAdapterConfigStateValue(AdapterStatus::ErrDown);
    BvAdapter* agg = adapter("agg0", "", "", BV_TYPE_AGGREGATE_ADAPTER);
    agg->addMember(adapter("ib0", "10.1.0.2", "255.255.0.0", BV_TYPE_SWITCH_ADAPTER));
    agg->addMember(adapter("ib1", "10.2.0.2", "255.255.0.0", BV_TYPE_SWITCH_ADAPTER));
    m->setAdapters({eth, agg});
    brev::wire::AdapterReport r;
    ASSERT_TRUE(r.fill(m, BV_REGION_MGR));
    // The machine is let go before the report is read, so the report must by then hold what it
    // needs.
    m->rel_ref("test");

    BvMachine* got = new BvMachine();
    got->get_ref("test");
    ASSERT_TRUE(r.read(*static_cast<Element*>(got)));
    EXPECT_EQ(got->name(), string("node2"));
    ASSERT_EQ(got->adapters().size(), 2u);
    EXPECT_TRUE(got->adapters()[1]->isKindOf(BV_TYPE_AGGREGATE_ADAPTER));
    // An aggregate is replaced by its members here: eth0 and agg0 are two adapters but give three
    // interfaces, eth0, ib0 and ib1, in that order.
    std::vector<BvAdapter*> ifs = got->interfaceAdapters();
    ASSERT_EQ(ifs.size(), 3u);
    EXPECT_EQ(ifs[0]->interfaceNetmask(), string("255.255.255.0"));
    EXPECT_EQ(ifs[0]->adapterConfigStateValue(), (int)AdapterStatus::ErrDown);
    EXPECT_EQ(ifs[2]->interfaceAddress(), string("10.2.0.2"));
    EXPECT_TRUE(ifs[2]->isKindOf(BV_TYPE_SWITCH_ADAPTER));
    // adapter() sets no machine name, so a member has to get it through the machine that holds its
    // aggregate.
    EXPECT_EQ(ifs[2]->machineName(), string("node2"));
    got->rel_ref("test");

    // A machine without adapters has the form it had before adapters were carried.
    BvMachine* bare = new BvMachine(string("node3"));
    bare->get_ref("test");
    std::vector<char> withField = encoded([&](BvStream& s) {
        Element* e = bare;
        return s.route(e);
    });
    // The length 4 is needed because the pattern begins with zero bytes; taken as a C string it
    // would be empty and match at once.
    EXPECT_EQ(std::string(withField.begin(), withField.end()).find("\x00\x00\x61\xab", 0, 4), std::string::npos);
    bare->rel_ref("test");
}

// A machine's heartbeat state from its interfaces: only current interfaces with an address and
// a netmask count, one up is enough, all down (or all region-down) make the machine so, and a
// machine without such interfaces keeps its state. The result says whether the state changed.
TEST(AdapterModel, TheMachinesHeartbeatStateFollowsItsCurrentValidInterfaces) {
    struct If {
        const char* address;
        int heartbeat;
        bool current;
    };
    // Two cases expect 0 for different reasons. With one interface down and one unknown the
    // evaluation gives HB_UNKNOWN, which the machine already has; with no valid interface nothing
    // is evaluated and the old state stays.
    struct Case {
        const char* what;
        std::vector<If> interfaces;
        HeartbeatStatus_t want;
        int changed;  // from HB_UNKNOWN
    } cases[] = {
        {"one of two up", {{"10.0.0.1", HB_DOWN, true}, {"10.0.0.2", HB_UP, true}}, HB_UP, 1},
        {"all down", {{"10.0.0.1", HB_DOWN, true}, {"10.0.0.2", HB_DOWN, true}}, HB_DOWN, 1},
        {"all region-down", {{"10.0.0.1", HB_REGION_DOWN, true}}, HB_REGION_DOWN, 1},
        {"down and unknown", {{"10.0.0.1", HB_DOWN, true}, {"10.0.0.2", HB_UNKNOWN, true}}, HB_UNKNOWN, 0},
        {"the up one has no address", {{"10.0.0.1", HB_DOWN, true}, {"", HB_UP, true}}, HB_DOWN, 1},
        {"the up one is not current", {{"10.0.0.1", HB_DOWN, true}, {"10.0.0.2", HB_UP, false}}, HB_DOWN, 1},
        {"no valid interface", {{"", HB_DOWN, true}}, HB_UNKNOWN, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BvMachine* m = new BvMachine(string("n1"));
        m->get_ref("test");
        std::vector<BvAdapter*> list;
        // The interfaces sit inside an aggregate, so the evaluation must look at members. The
        // aggregate has neither address nor netmask and does not count itself.
        BvAdapter* agg = adapter("agg0", "", "", BV_TYPE_AGGREGATE_ADAPTER);
        for (const If& i : c.interfaces) {
            BvAdapter* a = adapter("sn", i.address, *i.address ? "255.255.255.0" : "", BV_TYPE_SWITCH_ADAPTER);
            a->setAdapterHeartbeatStatusValue(i.heartbeat);
            a->setCurrent(i.current);
            agg->addMember(a);
        }
        list.push_back(agg);
        m->setAdapters(std::move(list));
        EXPECT_EQ(m->evaluateMachineStatus(), c.changed);
        EXPECT_EQ(m->machineHeartbeatStatusValue(), c.want);
        EXPECT_EQ(m->evaluateMachineStatus(), 0) << "a second evaluation changes nothing";
        m->rel_ref("test");
    }
}
