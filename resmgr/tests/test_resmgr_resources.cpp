// The consumable resources of a machine in the real resource manager: configured amounts,
// adjusted to what the machine's execution daemon reports, as bvrstatus shows them.
#include <gtest/gtest.h>

#include "ResMgrRig.h"
#include "tests/support/RunProgram.h"
#include "wire/Transactions.h"
#include "wire/ManagerMessages.h"

using namespace rmtest;
using brev::wire::MachineValue;

namespace {

// Sends transaction 20 in the role of s1's execution daemon, from s1's own address. No answer is
// read, so a true result does not show that the report was applied; the tests wait for a log line
// before they look at the resources.
bool report(ResMgrRig& r, int cpus, long long memory) {
    brev::wire::MachineReport m{string("s1"),
                                {MachineValue::ofNumber(25010, cpus), MachineValue::ofNumber(25059, memory),
                                 MachineValue::ofNumber(25083, 1000), MachineValue::ofText(25091, string("Idle"))},
                                instanceOf("default", 1)};
    return sendFrom(kAddress[1], r.port, BV_STARTD, 20, [&](BvStream& s) { return m.encode(s) != 0; });
}

// The program's exit status is dropped, so a failed run shows only as missing text; the
// expectations print the output for that reason.
std::string bvrstatus(ResMgrRig& r, const std::vector<std::string>& args) {
    std::string out = r.cluster.dir() + "/bvrstatus.out";
    std::vector<std::string> argv{std::string(BREV_BIN_DIR) + "/bvrstatus"};
    argv.insert(argv.end(), args.begin(), args.end());
    brevtest::runProgram(argv, out, r.cluster.env("rm"));
    return brevtest::TestCluster::readFile(out);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(ResMgrResources, ReportedProcessorsAndMemoryAdjustTheConfiguredAmounts) {
    ResMgrRig r(300, {"ENFORCE_RESOURCES = ConsumableCpus ConsumableMemory"});
    // Licenses is neither enforced nor part of the report, so it stays at 3 and gets no "+" in the
    // listings below. The stanza is set after the rig was built, so writeConfig() has to put it in
    // the configuration before start().
    r.stanzaLines["s1"] = {"MACHINE_RESOURCES = ConsumableCpus(8) ConsumableMemory(4096) Licenses(3)"};
    r.writeConfig(300);
    ASSERT_TRUE(r.start());

    ASSERT_TRUE(report(r, 4, 1024));
    ASSERT_TRUE(r.waitLog("ZORG(startdInfo): ConsumableCpus current value 8 is different with the actual available "
                          "value Startd reported. Resetting to 4."));
    EXPECT_TRUE(r.waitLog("ZORG(startdInfo): ConsumableMemory initial value 4096 is greater than Startd reported "
                          "value. Resetting to 1024."));
    std::string res = bvrstatus(r, {"-R", "s1"});
    EXPECT_TRUE(has(res, "ConsumableCpus+(4) ConsumableMemory+(1024 mb) Licenses(3)")) << res;
    EXPECT_TRUE(has(res, "Resources with \"+\" appended to their names have the Total value reported from Startd."))
        << res;

    // More processors than configured: back to the configured 8; memory is never raised.
    ASSERT_TRUE(report(r, 16, 8192));
    // The full stop matters: the first report logged "Resetting to 4." and "Resetting to 1024.",
    // so this text can only come from the second one, where 16 reported processors are held to the
    // configured 8.
    ASSERT_TRUE(r.waitLog("Resetting to 8."));
    std::string l = bvrstatus(r, {"-l", "s1"});
    // Memory stays at 1024, the value the first report lowered it to, though 4096 is configured
    // and 8192 was now reported.
    EXPECT_TRUE(has(l, "ConsumableResources = ConsumableCpus+(8) ConsumableMemory+(1024 mb) Licenses(3)\n")) << l;
    EXPECT_TRUE(r.running());
}

TEST(ResMgrResources, WithoutEnforcementOnlyTheAllWordFollowsTheReport) {
    ResMgrRig r(300);
    // ALL has no amount of its own, so it takes the 6 reported processors; the fixed 4096 stays
    // although only 1024 is reported.
    r.stanzaLines["s1"] = {"MACHINE_RESOURCES = ConsumableCpus(ALL) ConsumableMemory(4096)"};
    r.writeConfig(300);
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(report(r, 6, 1024));
    ASSERT_TRUE(r.waitLog("ZORG(startdInfo): The ALL reserved word was specified. Setting initial resource value "
                          "for ConsumableCpus to 6."));
    std::string res = bvrstatus(r, {"-R", "s1"});
    // The missing "+" after ConsumableMemory shows that its total is still the configured one.
    EXPECT_TRUE(has(res, "ConsumableCpus+(6) ConsumableMemory(4096 mb)")) << res;
}
