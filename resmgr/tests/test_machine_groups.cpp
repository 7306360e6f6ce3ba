// Machines of one group filed under alike instances from their execution daemons' reports,
// with the real resource manager; and configurations that would leave a machine without one
// machine group, refused at start-up.
#include <gtest/gtest.h>

#include <fstream>

#include "ResMgrRig.h"
#include "config/BvConfig.h"
#include "tests/support/Wait.h"

using namespace rmtest;

namespace {
const char* const s1 = kAddress[1];
const char* const s2 = kAddress[2];
const char* const s3 = kAddress[3];
const std::string fn = "int ResMgrMachine::receive_machine_group_instance(BvStream&): ";
}  // namespace

TEST(MachineGroups, AlikeReportsShareAnInstanceAndAnEmptiedInstanceIsRemoved) {
    ResMgrRig r(300, {"RESD_DEBUG = D_ALWAYS D_FULLDEBUG D_MACHINE"});
    r.trailer = "\n[machine_group big]\nMACHINE_LIST = s1 s2 s3\n";
    r.writeConfig(300);
    ASSERT_TRUE(r.start());

    // An instance of another group than the machine's: refused, and the machine record is not
    // read either.
    ASSERT_TRUE(startdReport(s1, r.port, "s1", "Idle", instanceOf("default", 4)));
    EXPECT_TRUE(r.waitLog("Cannot receive BvMachineGroupInstance update info from startd at s1"));
    // A text past its limit: the report cannot be read at all.
    brev::wire::MachineGroupInstanceRecord huge = instanceOf("big", 4);
    huge.arch = string(std::string(brev::wire::MachineGroupInstanceRecord::maxText + 1, 'x').c_str());
    ASSERT_TRUE(startdReport(s1, r.port, "s1", "Idle", huge));
    EXPECT_TRUE(r.waitLog("Cannot receive BvMachineGroupInstance update info from startd at s1", 2));

    ASSERT_TRUE(startdReport(s1, r.port, "s1", "Idle", instanceOf("big", 4)));
    ASSERT_TRUE(r.waitLog(fn + "adding machine s1 to new_mgi big.1.")) << brevtest::readFile(r.log());
    // The refused reports did not count as the first one.
    EXPECT_EQ(r.logCount("Marking startd available in machine object for s1"), 1);
    ASSERT_TRUE(startdReport(s2, r.port, "s2", "Idle", instanceOf("big", 4)));
    ASSERT_TRUE(r.waitLog(fn + "adding machine s2 to similar_mgi big.1."));
    ASSERT_TRUE(startdReport(s3, r.port, "s3", "Idle", instanceOf("big", 8)));
    ASSERT_TRUE(r.waitLog(fn + "adding machine s3 to new_mgi big.2."));

    // An alike report changes nothing and logs nothing.
    ASSERT_TRUE(startdReport(s2, r.port, "s2", "Idle", instanceOf("big", 4)));
    // s3 changes to match the others: it moves, and its old instance goes with its last machine.
    ASSERT_TRUE(startdReport(s3, r.port, "s3", "Idle", instanceOf("big", 4)));
    ASSERT_TRUE(r.waitLog(fn + "adding machine s3 to similar_mgi big.1."));
    EXPECT_EQ(r.logCount(fn + "removing machine s3 from cur_mgi big.2."), 1);
    // No instance is alike to 8 processors any more: a new one is made, not big.2.
    ASSERT_TRUE(startdReport(s1, r.port, "s1", "Idle", instanceOf("big", 8)));
    ASSERT_TRUE(r.waitLog(fn + "adding machine s1 to new_mgi big.3.")) << brevtest::readFile(r.log());
    EXPECT_EQ(r.logCount(fn + "removing machine s1 from cur_mgi big.1."), 1);
    EXPECT_EQ(r.logCount("from cur_mgi"), 2);
    EXPECT_EQ(r.logCount("to similar_mgi"), 2);
    EXPECT_EQ(r.logCount("to new_mgi"), 3);
    EXPECT_TRUE(r.running());
}

TEST(MachineGroups, AConfigurationThatLeavesAMachineWithoutOneGroupIsRefused) {
    struct Case {
        const char* what;
        std::string machineLines, trailer, message;
    } cases[] = {
        {"listed twice", "", "\n[machine_group a]\nMACHINE_LIST = s1\n\n[machine_group b]\nMACHINE_LIST = s1\n",
         "Machine s1 is listed in machine groups a and b; a machine belongs to one machine group."},
        {"names a group that is not configured", "MACHINE_GROUP = nosuch", "",
         "Machine s1 names machine group nosuch, which is not configured."},
        {"listed in one, names another", "MACHINE_GROUP = b",
         "\n[machine_group a]\nMACHINE_LIST = s1\n\n[machine_group b]\n",
         "Machine s1 is listed in machine group a but names machine group b."},
        {"a group lists an unknown machine", "", "\n[machine_group a]\nMACHINE_LIST = s9\n",
         "Machine group a lists machine s9, which is not configured."},
    };
    for (const Case& c : cases) {
        ResMgrRig r(300);
        if (!c.machineLines.empty()) r.stanzaLines["s1"] = {c.machineLines};
        r.trailer = c.trailer;
        r.writeConfig(300);
        brevtest::Daemon d;
        ASSERT_TRUE(d.start("Brev_resource_mgr", {"-f"}, r.cluster.env("rm"), r.cluster.dir() + "/resmgr.out"));
        int st = d.waitExit(30);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << c.what << " " << st;
        EXPECT_NE(brevtest::readFile(r.cluster.dir() + "/resmgr.out").find(c.message), std::string::npos)
            << c.what << ": " << brevtest::readFile(r.cluster.dir() + "/resmgr.out");
    }
}
