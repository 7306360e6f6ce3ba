// A peer outside the configuration (in a network namespace of the test's own) reaches every
// daemon of a one-machine cluster and is refused by each before any request is read; each
// daemon goes on serving the cluster's own machines.
#include <gtest/gtest.h>

#include "wire/Transactions.h"
#include "tests/support/OneMachine.h"
#include "tests/support/SenderProbe.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace brevtest;

TEST(OutsidePeer, EveryDaemonRefusesAMachineOutsideTheConfiguration) {
    OutsideNamespace outside;
    if (!outside.unavailable().empty()) BREV_SKIP_UNLESS_CI(outside.unavailable());
    OneMachine m;
    ASSERT_TRUE(m.start());
    auto daemons = m.started();
    ASSERT_EQ(daemons.size(), 4u);
    const std::string refusal = "Connection from " + outside.outsideAddress();
    for (const auto& d : daemons) {
        SCOPED_TRACE(d.program);
        // A query is the least a daemon is asked; the listener refuses the machine first.
        outside.probe(d.port, BV_QUERY_CLIENT, BV_SCHEDD, transNumber(Trans::Query));
        EXPECT_TRUE(waitForText(d.log, refusal)) << readFile(d.log);
        EXPECT_NE(readFile(d.log).find("refused: not a machine of this cluster"), std::string::npos);
        // Still serving: a request from this machine reaches the table.
        EXPECT_TRUE(probeFrom("127.0.0.1", d.port, BV_QUERY_CLIENT, BV_SCHEDD, 4000));
        EXPECT_TRUE(waitForText(d.log, "Unknown transaction number 4000")) << readFile(d.log);
    }
}
