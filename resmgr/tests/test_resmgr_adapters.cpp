// A machine's adapters in the real resource manager: the execution daemon's adapter lists
// and reports, the region manager's announcements and heartbeat states, its loss and the
// execution daemon's shutdown notice all change the one adapter list that bvrstatus -a and
// the machine answer read, a registered process is sent each change with the states it
// gave, and the region query names the region manager the machine records describe.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <functional>
#include <map>

#include "ResMgrRig.h"
#include "model/BvAdapter.h"
#include "model/Machine.h"
#include "tests/support/RegisteredListener.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/ManagerMessages.h"
#include "wire/ResMgrMessages.h"
#include "wire/Transactions.h"

using namespace rmtest;
using brev::wire::MachineValue;
using E = brev::wire::RmApiEvent;

namespace {

const char* const s1 = kAddress[1];
const char* const s2 = kAddress[2];

struct Iface {
    const char* name;
    int heartbeat;  // what the region manager reports (the execution daemon sends HB_UNKNOWN)
};

BvAdapter* adapter(const char* name, int kind, int heartbeat = HB_UNKNOWN) {
    BvAdapter* a = new BvAdapter();
    a->get_ref("test");
    a->setAdapterName(string(name));
    a->setInterfaceName(string(name));
    a->setKind(kind);
    static const std::map<std::string, const char*> address = {
        {"eth0", "10.1.0.1"}, {"eth1", "10.1.0.2"}, {"sn0", "10.1.0.10"}, {"sn1", "10.1.0.20"}};
    if (kind != BV_TYPE_AGGREGATE_ADAPTER) {
        a->setInterfaceAddress(string(address.at(name)));
        a->setInterfaceNetmask(string("255.255.255.0"));
    }
    a->setAdapterHeartbeatStatusValue(heartbeat);
    return a;
}

// s1's record with plain adapters and, when `members` is not empty, the aggregate ib0 of
// those switch adapters.
BvMachine* machineWith(const std::vector<Iface>& plain, const std::vector<Iface>& members) {
    BvMachine* m = new BvMachine(string("s1"));
    m->get_ref("test");
    std::vector<BvAdapter*> list;
    for (const Iface& i : plain) list.push_back(adapter(i.name, BV_TYPE_ADAPTER, i.heartbeat));
    if (!members.empty()) {
        BvAdapter* agg = adapter("ib0", BV_TYPE_AGGREGATE_ADAPTER);
        for (const Iface& i : members) agg->addMember(adapter(i.name, BV_TYPE_SWITCH_ADAPTER, i.heartbeat));
        list.push_back(agg);
    }
    m->setAdapters(std::move(list));
    return m;
}

// 120 from s1.
bool adapterList(int port, const std::vector<Iface>& plain, const std::vector<Iface>& members) {
    BvMachine* m = machineWith(plain, members);
    brev::wire::AdapterReport r;
    bool ok = r.fill(m, BV_RESOURCE_MGR) != 0;
    m->rel_ref("test");
    return ok && sendFrom(s1, port, BV_STARTD, transNumber(Trans::SendAllAdapters), [&](BvStream& s) { return r.encode(s) != 0; });
}

// 20 from s1.
bool startdReport(int port, int configtime) {
    brev::wire::MachineReport m{string("s1"),
                                {MachineValue::ofNumber(25083, configtime), MachineValue::ofText(25091, string("Idle"))},
                                instanceOf("default", 1)};
    return sendFrom(s1, port, BV_STARTD, transNumber(Trans::StartdInfo), [&](BvStream& s) { return m.encode(s) != 0; });
}

// 206 from s2 about s1: the region manager's record of s1 with the heartbeat states.
bool heartbeats(int port, const std::vector<Iface>& plain, const std::vector<Iface>& members) {
    BvMachine* m = machineWith(plain, members);
    m->set_startd_state(string("Idle"));
    datum d{nullptr, 0};
    BvStream mem(&d, XDR_ENCODE);
    int n = 1;
    string name("s1");
    Element* e = m;
    bool ok = mem.route(n) && mem.route(name) && mem.route(e) && mem.endofrecord(TRUE);
    m->rel_ref("test");
    std::vector<char> bytes = mem.memoryBytes();
    datum body{bytes.data(), (int)bytes.size()};
    int ack = 0;
    return ok && sendFrom(s2, port, BV_REGION_MGR, transNumber(Trans::HeartbeatStatus), [&](BvStream& s) { return s.route(body) != 0; },
                          [&](BvStream& s) { return s.route(ack) != 0; }) &&
           ack == 1;
}

bool notify(int port) {
    brev::wire::RegionManagerNotice n{"r1", 5, 3};
    return sendFrom(s2, port, BV_REGION_MGR, transNumber(Trans::RegMgrNotify), [&](BvStream& s) { return n.encode(s) != 0; });
}

std::string bvrstatus(ResMgrRig& r, const std::vector<std::string>& args) {
    std::string out = r.cluster.dir() + "/bvrstatus.out";
    std::vector<std::string> argv{std::string(BREV_BIN_DIR) + "/bvrstatus"};
    argv.insert(argv.end(), args.begin(), args.end());
    brevtest::runProgram(argv, out, r.cluster.env("rm"));
    return brevtest::TestCluster::readFile(out);
}

// The reports are applied on the machine's own queue after the connection ends, so the
// listing is read until it shows what is awaited.
bool shows(ResMgrRig& r, const std::vector<std::string>& args, const std::vector<std::string>& present,
           const std::vector<std::string>& absent, std::string& last) {
    return brevtest::waitUntil(
        [&] {
            last = bvrstatus(r, args);
            for (const std::string& p : present)
                if (last.find(p) == std::string::npos) return false;
            for (const std::string& a : absent)
                if (last.find(a) != std::string::npos) return false;
            return true;
        },
        std::chrono::seconds(20));
}

std::string line(const char* name, const char* address, const char* state) {
    return std::string(name) + "(" + name + "," + address + ",255.255.255.0," + state + ")";
}

}  // namespace

TEST(ResMgrAdapters, ListsHeartbeatsAndNoticesChangeTheOneListBvrstatusShows) {
    // A process registered from s1 listens there; the resource manager's administrator is root.
    brevtest::RegisteredListener listener{s1};
    ResMgrRig r(300, {"BREV_ADMIN = root"});
    for (const char* m : {"s1", "s2"}) r.stanzaLines[m] = {"REGION = r1"};
    r.trailer = "\n[region r1]\nREGION_MGR_LIST = s2\n";
    r.writeConfig(300);
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(notify(r.port));
    ASSERT_TRUE(r.waitLog("REGION_MGR_NOTIFY: region r1 : adapter_heartbeat_interval is 5"));
    ASSERT_EQ(registerFrom(s1, r.port, "ext1", "s1", listener.port()), 0);
    ASSERT_TRUE(listener.waitFor(E::ALL_MACHINES));

    const std::string eth0 = line("eth0", "10.1.0.1", "READY"), eth0Down = line("eth0", "10.1.0.1", "ErrDown");
    const std::string eth1 = line("eth1", "10.1.0.2", "READY");
    const std::string sn0 = line("sn0", "10.1.0.10", "READY"), sn1 = line("sn1", "10.1.0.20", "READY");
    const std::string sn1Down = line("sn1", "10.1.0.20", "ErrDown");
    const std::vector<Iface> both{{"eth0", HB_UNKNOWN}, {"eth1", HB_UNKNOWN}};
    const std::vector<Iface> members{{"sn0", HB_UNKNOWN}, {"sn1", HB_UNKNOWN}};

    // Each step is sent in order; bvrstatus -a then shows and leaves out what the row says,
    // and the listener is sent one adapter event for s1 whose interfaces are those of `told`
    // (no adapter event when `told` is empty).
    struct Step {
        const char* what;
        std::function<bool()> send;
        std::vector<std::string> present, absent, told;
    } steps[] = {
        {"the first adapter list and report",
         [&] { return adapterList(r.port, both, members) && startdReport(r.port, 100); },
         {eth0, eth1, "ib0(ib0,,,READY)", sn0, sn1},
         {"ErrDown"},
         {"s1 eth0 READY", "s1 eth1 READY", "s1 sn0 READY", "s1 sn1 READY"}},
        {"heartbeats: eth0 and sn1 down, the others up",
         [&] {
             return heartbeats(r.port, {{"eth0", HB_DOWN}, {"eth1", HB_UP}}, {{"sn0", HB_UP}, {"sn1", HB_DOWN}});
         },
         {eth0Down, eth1, sn0, sn1Down, "ib0(ib0,,,READY)"},
         {eth0, sn1},
         {"s1 eth0 ErrDown", "s1 eth1 READY", "s1 sn0 READY", "s1 sn1 ErrDown"}},
        {"both members down: the aggregate is down with them",
         [&] { return heartbeats(r.port, {}, {{"sn0", HB_DOWN}, {"sn1", HB_DOWN}}); },
         {line("sn0", "10.1.0.10", "ErrDown"), sn1Down, "ib0(ib0,,,ErrDown)"},
         {sn0, "ib0(ib0,,,READY)"},
         {"s1 eth0 ErrDown", "s1 eth1 READY", "s1 sn0 ErrDown", "s1 sn1 ErrDown"}},
        {"a new list keeps the heartbeat states; eth1, not in it, stays until the next report",
         [&] {
             return adapterList(r.port, {{"eth0", HB_UNKNOWN}}, {{"sn0", HB_UNKNOWN}, {"sn1", HB_UNKNOWN}});
         },
         {eth0Down, eth1, sn1Down},
         {eth0},
         {"s1 eth0 ErrDown", "s1 sn0 ErrDown", "s1 sn1 ErrDown", "s1 eth1 READY"}},
        {"the next report scrubs what the list left out", [&] { return startdReport(r.port, 100); },
         {eth0Down, sn1Down},
         {"eth1("},
         {}},
        {"the region manager sees eth0 again", [&] { return heartbeats(r.port, {{"eth0", HB_UP}}, {}); },
         {eth0, sn1Down},
         {eth0Down},
         {"s1 eth0 READY", "s1 sn0 ErrDown", "s1 sn1 ErrDown"}},
    };
    std::string out;
    size_t toldCount = 0;
    // The adapter events so far have come once each; the last one is for s1 with `interfaces`.
    auto toldOf = [&](size_t n, const std::vector<std::string>& interfaces) {
        ASSERT_TRUE(listener.waitFor(E::MACHINE_UPDATE_ADAPTER, (int)n));
        std::vector<brevtest::RegisteredListener::Event> got = listener.events(E::MACHINE_UPDATE_ADAPTER);
        ASSERT_EQ(got.size(), n);
        EXPECT_EQ(got.back().eventType, 14);
        EXPECT_EQ(got.back().machines, std::vector<std::string>{"s1"});
        EXPECT_EQ(got.back().interfaces, interfaces);
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        ASSERT_TRUE(s.send());
        EXPECT_TRUE(shows(r, {"-a", "s1"}, s.present, s.absent, out)) << out;
        if (!s.told.empty())
            toldOf(++toldCount, s.told);
        else
            EXPECT_EQ(listener.events(E::MACHINE_UPDATE_ADAPTER).size(), toldCount);
    }

    // A reread of the configuration keeps the region's active region manager.
    EXPECT_TRUE(shows(r, {"-d"}, {"r1", "s2"}, {}, out)) << out;
    kill(r.pid(), SIGHUP);
    ASSERT_TRUE(r.waitLog("Re reading config file"));
    EXPECT_TRUE(shows(r, {"-d"}, {"r1", "s2"}, {}, out)) << out;

    // The execution daemon's shutdown notice takes the machine down; its adapters stay listed
    // as last known.
    ASSERT_TRUE(sendFrom(s1, r.port, BV_STARTD, transNumber(Trans::StartdShutdown), nullptr));
    EXPECT_TRUE(r.waitLog("Send BVR_MACHINE_DOWN_EVENT for machine s1"));
    ASSERT_TRUE(listener.waitFor(E::MACHINE_DOWN));
    EXPECT_EQ(listener.events(E::MACHINE_DOWN)[0].machineName, "s1");
    EXPECT_TRUE(shows(r, {"s1"}, {"Down   0.00"}, {"Idle   0.00"}, out)) << out;
    EXPECT_TRUE(shows(r, {"-a", "s1"}, {eth0, sn1Down}, {}, out)) << out;

    // The region query names the region manager the records describe; once it is silent for
    // longer than the interval the region has none and its machines' adapters are marked,
    // which leaves their connection states as they were.
    const char* told = "Send BVR_MACHINE_UPDATE_ADAPTER_EVENT for machine s1";
    int before = r.logCount(told);
    size_t lostBefore = listener.events(E::MACHINE_UPDATE_ADAPTER).size();
    r.writeConfig(1);
    kill(r.pid(), SIGHUP);
    EXPECT_TRUE(r.waitLog("Region manager s2 of region r1 is lost."));
    EXPECT_TRUE(r.waitLog(told, before + 1));
    // The listener is told of each machine of the region, s1 with its connection states as
    // they were.
    ASSERT_TRUE(listener.waitFor(E::MACHINE_UPDATE_ADAPTER, (int)lostBefore + 2));
    std::vector<brevtest::RegisteredListener::Event> lost = listener.events(E::MACHINE_UPDATE_ADAPTER);
    lost.erase(lost.begin(), lost.begin() + (long)lostBefore);
    auto ofS1 = std::find_if(lost.begin(), lost.end(),
                             [](const auto& e) { return e.machines == std::vector<std::string>{"s1"}; });
    ASSERT_NE(ofS1, lost.end());
    EXPECT_EQ(ofS1->interfaces, (std::vector<std::string>{"s1 eth0 READY", "s1 sn0 ErrDown", "s1 sn1 ErrDown"}));
    EXPECT_TRUE(shows(r, {"-d"}, {"r1", "None"}, {"s2"}, out)) << out;
    EXPECT_TRUE(shows(r, {"-a", "s1"}, {eth0, sn1Down}, {}, out)) << out;

    EXPECT_TRUE(r.running());
}
