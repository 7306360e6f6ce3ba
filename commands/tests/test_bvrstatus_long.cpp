// bvrstatus -l and -a from in-memory machines: the block of lines, its composite values
// (classes, adapters, resources, fabric connectivity) and the adapter listing.
#include <gtest/gtest.h>

#include <cstdlib>

#include "QueryRun.h"
#include "commands/CmdUtil.h"
#include "commands/DisplayFormats.h"
#include "commands/MachineStatus.h"
#include "model/BvAdapter.h"
#include "model/CpuManager.h"
#include "model/QueryMachine.h"
#include "wire/QueryRecords.h"

using querytest::Capture;

namespace {

// Keeps the machines a test creates and releases them at its end, so a test must not release one
// itself. The output depends on globals and on the time zone, and both are fixed before each test.
class BvrstatusLong : public ::testing::Test {
protected:
    void SetUp() override {
        // The time stamps are printed in local time. With UTC, an unset stamp of 0 reads as Thu
        // Jan 1 00:00:00 1970 on whatever host runs the test, and tzset makes the new value take
        // effect.
        setenv("TZ", "UTC", 1);
        tzset();
        MyName = "bvrstatus";
        W_option = 0;
        Cmd_Debug = 0;
    }
    void TearDown() override {
        for (QueryMachine* m : made) m->rel_ref("test");
    }
    // The reference is taken at once and the pointer is stored in made, which TearDown uses to
    // drop the same "test" reference.
    QueryMachine* machine(const char* name) {
        QueryMachine* m = new QueryMachine();
        m->get_ref("test");
        m->init(string(name));
        made.push_back(m);
        return m;
    }
    std::vector<QueryMachine*> made;
};

// Returns an adapter holding a "test" reference. The interface values are the same for all of
// them, so lines in a listing differ only by adapter name. The network and connectivity matter to
// the tests that use switch adapters.
BvAdapter* adapter(const char* name, int kind = BV_TYPE_ADAPTER, unsigned long long net = 0,
                   std::vector<int> conn = {}) {
    BvAdapter* a = new BvAdapter();
    a->get_ref("test");
    a->setAdapterName(string(name));
    a->setInterfaceName(string("eth0"));
    a->setInterfaceAddress(string("10.0.0.1"));
    a->setInterfaceNetmask(string("255.255.255.0"));
    a->setKind(kind);
    a->networkId = net;
    a->connectivity = conn;
    return a;
}

std::string longBlock(BvMachine* m) {
    Capture cap;
    MACH_STATUS_LONG r;
    // The null region means that no heartbeat lines are printed. The test at the end passes a
    // region to get them.
    CreateMachStatusLong(m, &r, nullptr);
    DisplayLongFormat(&r);
    return cap.out();
}

std::string adapterBlock(BvMachine* m) {
    Capture cap;
    ADAPTER_STATUS_LONG r;
    CreateAdapterStatusLong(m, &r);
    DisplayAdapterLongFormat(&r);
    return cap.out();
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST_F(BvrstatusLong, BlockOfAMachineWithSettingsResourcesAndAdapters) {
    QueryMachine* m = machine("node1");
    m->set_architecture(string("x86_64"));
    m->set_opsys(string("Linux"));
    m->set_startd_state(string("Idle"));
    m->set_cpus(4);
    m->set_real_memory(2048);
    m->set_total_real_memory(2048);
    // A negative swap size is printed as 0 kb in the VirtualMemory line.
    m->set_swap_space(-5);
    m->set_keyboard_idle(123456);
    m->set_load_average(0.5);
    // The page size is in bytes: 2 << 20 is 2097152, printed as 2.000 mb, and three such pages
    // give the 6.000 mb of LargePageMemory.
    m->set_large_page_size(2 << 20);
    m->set_large_page_count(3);
    m->set_pool_list({1, 4});
    m->figures.state = 0;
    m->figures.counts[0] = 2;
    m->figures.counts[9] = 5;
    // Without this flag the class list would print empty and the starter limits as 0, whatever is
    // set below. The next test shows that.
    m->listing.hasStartd = 1;
    m->listing.maxStarters = 3;
    m->listing.prestartedStarters = 1;
    m->listing.classNames = {"short", "none", "long"};
    // A class count is limited by maxStarters, so 5 for "short" prints as 3, while 2 for "long"
    // stays. "none" is left out of the line.
    m->listing.classCounts = {5, 0, 2};
    m->listing.region = "east";
    m->listing.smt = 3;
    // A resource marked FROM_STARTD gets a plus sign after its name, as in ConsumableCpus+(4). The
    // memory resource has no mark and gets its unit, mb, instead.
    BvResource* cpus = new BvResource(string("ConsumableCpus"), 4, BvResource::FROM_STARTD);
    cpus->get_ref("MachineListing");
    BvResource* mem = new BvResource(string("ConsumableMemory"), 512);
    mem->get_ref("MachineListing");
    m->listing.resources = {cpus, mem};
    // Two adapters that print the same text give one entry in the Adapter line.
    m->setAdapters({adapter("en0"), adapter("en0")});
    std::string out = longBlock(m);
    EXPECT_EQ(out,
              "Name                = node1\n"
              "Machine             = node1\n"
              "Arch                = x86_64\n"
              "OpSys               = Linux\n"
              "VirtualMemory       = 0 kb\n"
              "Disk                = 0 kb\n"
              "KeyboardIdle        = 9999\n"
              "Tmp                 = 0 kb\n"
              "LoadAvg             = 0.500000\n"
              "ConfiguredClasses   = short(3) long(2) \n"
              "Pool                = 1 4 \n"
              "FabricConnectivity  = \n"
              "Adapter             = en0(eth0,10.0.0.1,255.255.255.0,READY)\n"
              "Feature             = \n"
              "Max_Starters        = 3\n"
              "Max_Dstg_Starters   = 2147483647\n"
              "Prestarted_Starters = 1\n"
              "Total Memory        = 2048 mb\n"
              "Memory              = 2048 mb\n"
              "FreeRealMemory      = 0 mb\n"
              "LargePageSize       = 2.000 mb\n"
              "LargePageMemory     = 6.000 mb\n"
              "FreeLargePageMemory = 0 b\n"
              "PagesFreed          = 0\n"
              "PagesScanned        = 0\n"
              "PagesPagedIn        = 0\n"
              "PagesPagedOut       = 0\n"
              "ConsumableResources = ConsumableCpus+(4) ConsumableMemory(512 mb)\n"
              "ConfigTimeStamp     = Thu Jan  1 00:00:00 1970\n"
              "Cpus                = 4\n"
              "RSetSupportType     = RSET_NONE\n"
              "Speed               = 1.000000\n"
              "Subnet              = \n"
              "MasterMachPriority  = 0.000000\n"
              "CustomMetric        = 0\n"
              "StartdAvail         = 1\n"
              "State               = Idle\n"
              "EnteredCurrentState = Thu Jan  1 00:00:00 1970\n"
              "START               = \n"
              "SUSPEND             = \n"
              "CONTINUE            = \n"
              "VACATE              = \n"
              "KILL                = \n"
              "Machine Mode        = \n"
              "ScheddAvail         = 1\n"
              "ScheddState         = Avail\n"
              "ScheddRunning       = 2\n"
              "Pending             = 0\n"
              "Starting            = 0\n"
              "Idle                = 0\n"
              "Unexpanded          = 0\n"
              "Held                = 0\n"
              "Removed             = 0\n"
              "RemovedPending      = 0\n"
              "Completed           = 0\n"
              "TotalJobs           = 5\n"
              "Running Steps       = \n"
              "SMT                 = Enabled\n"
              "Region              = east\n"
              "TimeStamp           = Thu Jan  1 00:00:00 1970\n");
}

TEST_F(BvrstatusLong, MachineWithoutStartdSettingsAndUndefinedLargePages) {
    // A machine that only schedules: its execution daemon values print empty or 0.
    QueryMachine* m = machine("sched1");
    m->set_startd_state(string("Down"));
    m->listing.classNames = {"short"};
    m->listing.classCounts = {5};
    // The class and the limit are set on purpose although hasStartd is not. The output must still
    // show no class and 0 starters, which proves that the flag decides and not the values.
    m->listing.maxStarters = 9;
    std::string out = longBlock(m);
    for (const char* want : {"ConfiguredClasses   = \n", "Max_Starters        = 0\n", "Max_Dstg_Starters   = 0\n",
                             "LargePageSize       = undefined\n", "LargePageMemory     = 0 b\n",
                             "FreeLargePageMemory = 0 b\n", "StartdAvail         = 0\n", "ScheddAvail         = 0\n",
                             "ScheddState         = Down\n", "SMT                 = Not Supported\n"})
        EXPECT_TRUE(has(out, want)) << want << "\n" << out;
    EXPECT_FALSE(has(out, "Mcms")) << out;
    EXPECT_FALSE(has(out, "AdapterHB")) << out;
}

TEST_F(BvrstatusLong, McmLineOnlyForMcmAffinity) {
    QueryMachine* m = machine("node1");
    McmManager* mgr = McmManager::allocate();
    mgr->get_ref("test");
    for (int i = 0; i < 2; i++) {
        BvMcm* mcm = BvMcm::allocate();
        mcm->mcmId(i);
        // The set needs its size before any bit is set. MCM 0 then gets processors 0 and 1, and
        // MCM 1 gets 2 and 3, which print as the ranges <0-1> and <2-3>.
        mcm->cpus.resize(4);
        mcm->cpus.set(2 * i);
        mcm->cpus.set(2 * i + 1);
        mgr->mcms.push_back(mcm);
    }
    // The listing keeps the topology as bytes, so the manager can be released on the next line,
    // before anything is displayed.
    m->listing.mcmBytes = topologyBytes(*mgr);
    mgr->rel_ref("test");
    // The topology is already in the listing at this point, so only the affinity setting keeps the
    // lines out.
    EXPECT_FALSE(has(longBlock(m), "Mcms")) << "RSET_NONE shows no MCMs";
    m->listing.rsetSupport = RSET_MCM_AFFINITY;
    std::string out = longBlock(m);
    EXPECT_TRUE(has(out, "RSetSupportType     = RSET_MCM_AFFINITY\n"
                         "Mcms                = MCM0: Available Cpus <0-1>\n"
                         "                      MCM1: Available Cpus <2-3>\n"))
        << out;
}

TEST_F(BvrstatusLong, FabricConnectivityMergesOneNetwork) {
    // Each network gives one "id:state" entry, and the state is 1 if any connectivity value on it
    // is 1. In the first case {0, 1} and {0} on network 7 merge into "7:1". In the second, the
    // empty list of network 9 counts as 0.
    struct Case {
        const char* what;
        std::vector<BvAdapter*> adapters;
        std::string want;
    } cases[] = {
        {"two switch adapters on one network, one connected",
         {adapter("sn0", BV_TYPE_SWITCH_ADAPTER, 7, {0, 1}), adapter("sn1", BV_TYPE_SWITCH_ADAPTER, 7, {0})}, "7:1"},
        {"two networks in order of appearance, plain adapters not counted",
         {adapter("sn0", BV_TYPE_SWITCH_ADAPTER, 9, {}), adapter("en0"), adapter("sn1", BV_TYPE_SWITCH_ADAPTER, 3, {1})},
         "9:0,3:1"},
    };
    for (auto& c : cases) {
        QueryMachine* m = machine("node1");
        m->setAdapters(c.adapters);
        EXPECT_EQ(MachineConnectivityInfo(m), c.want) << c.what;
    }
    // Under an aggregate only its members count.
    QueryMachine* m = machine("node2");
    BvAdapter* agg = adapter("ml0", BV_TYPE_AGGREGATE_ADAPTER);
    agg->addMember(adapter("sn0", BV_TYPE_SWITCH_ADAPTER, 5, {1}));
    // sn9 stands beside the aggregate and not in it, so its network 6 is missing from the result
    // although it is connected.
    m->setAdapters({agg, adapter("sn9", BV_TYPE_SWITCH_ADAPTER, 6, {1})});
    EXPECT_EQ(MachineConnectivityInfo(m), "5:1");
}

TEST_F(BvrstatusLong, AdapterListingShowsEachAdapterOnce) {
    QueryMachine* m = machine("node1");
    BvAdapter* agg = adapter("ml0", BV_TYPE_AGGREGATE_ADAPTER);
    agg->addMember(adapter("sn0", BV_TYPE_SWITCH_ADAPTER));
    // Five adapters, counting the member, give three lines: the second en0 repeats the first, the
    // unnamed one is skipped, and the aggregate is followed by its member sn0.
    m->setAdapters({adapter("en0"), adapter("en0"), adapter(""), agg});
    EXPECT_EQ(adapterBlock(m), "node1\n"
                               "en0(eth0,10.0.0.1,255.255.255.0,READY)\n"
                               "ml0(eth0,10.0.0.1,255.255.255.0,READY)\n"
                               "sn0(eth0,10.0.0.1,255.255.255.0,READY)\n\n");
    EXPECT_EQ(adapterBlock(machine("node2")), "node2\nNo adapters are available.\n\n");
}

TEST_F(BvrstatusLong, JoinedTextsStopBeforePassing8190) {
    std::vector<string> texts(3, string(std::string(4000, 'a')));
    char* p = VectorStringToChar3(texts, 1);
    // With mode 1 there are 23 characters between texts. Two texts make 4000 + 23 + 4000 = 8023,
    // and a third would bring the total to 12046.
    EXPECT_EQ(strlen(p), 4000u + 23u + 4000u) << "the third text would pass 8190";
    // The joined text belongs to the caller and is released with free, not delete.
    std::free(p);
    Cmd_Debug = 1;
    Capture cap;
    // 8000 + 200 passes 8190 even without a separator. The second text is then dropped whole
    // instead of being cut to fit, so the length stays 8000.
    std::vector<string> two = {string(std::string(8000, 'b')), string(std::string(200, 'c'))};
    p = VectorStringToChar3(two, 0);
    EXPECT_EQ(strlen(p), 8000u);
    std::free(p);
    // The warning is printed only because Cmd_Debug is set, and its 85 characters include the
    // newline.
    EXPECT_EQ(cap.out().substr(0, 85),
              "Warning: buffer size of 8192 bytes exceeded. The following string will be truncated.\n");
    Cmd_Debug = 0;
}

TEST_F(BvrstatusLong, ActiveRegionManagerShowsItsRegionsHeartbeatSettings) {
    QueryMachine* m = machine("node1");
    RegionRecord region;
    region.name = "r1";
    // The region names this machine as its active manager, and that match is what the heartbeat
    // lines at the end of the block are for.
    region.activeRegMgr = "node1";
    region.hbInterval = 5;
    region.hbRetries = 3;
    Capture cap;
    MACH_STATUS_LONG r;
    CreateMachStatusLong(m, &r, &region);
    DisplayLongFormat(&r);
    std::string out = cap.out();
    EXPECT_NE(out.find("TimeStamp           = Thu Jan  1 00:00:00 1970\n"
                       "AdapterHBInterval   = 5\n"
                       "AdapterHBRetries    = 3\n"),
              std::string::npos)
        << out;
}
