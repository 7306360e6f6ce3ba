// The starter's command table against the real starter: every row is probed on the
// execution daemon socket as root (the starter listens on no TCP port) and the listener
// refuses exactly what the row's sender rule does not name; a number outside the table is
// refused and the starter goes on; the log names the transactions it serves and sends as
// the system's list does.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>

#include "StarterHarness.h"
#include "wire/BvStream.h"
#include "wire/Transactions.h"
#include "starter/StarterCommandTable.h"
#include "tests/support/SenderProbe.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"
#include "tests/support/ListContract.h"

using namespace starter_test;

namespace {

bool waitAnnounced(StarterRun& r) {
    return brevtest::waitUntil([&] {
        for (auto& m : r.received())
            if (m.number == 129) return true;
        return false;
    });
}

bool pingAnswered(StarterRun& r) {
    int answer = 0;
    int sent = r.sendToStarter(75, nullptr, [&](void* sp) {
        BvStream& s = *static_cast<BvStream*>(sp);
        return s.route(answer) && s.skiprecord();
    });
    return sent == 1 && answer == 1;
}

// A peer on the Unix socket is a process of this machine.
bool unixSocketAdmits(Sender rule) {
    return rule == Sender::LocalSocket || brevtest::ruleAdmits(rule, brevtest::PeerKind::ThisMachine);
}

}  // namespace

// The table serves exactly the numbers the transaction list says this daemon receives.
TEST(StarterCommands, RowsAreTheTransactionsTheListSaysItReceives) {
    std::size_t n = 0;
    const CommandRow* rows = starterCommandRows(n);
    EXPECT_EQ(brevtest::tableAgainstList(rows, n, BV_STARTER), "");
}

TEST(StarterCommands, EveryRowIsRefusedExactlyWhereItsRuleDoesNotNameTheSocketsPeer) {
    if (::geteuid() != 0) BREV_SKIP_UNLESS_CI("needs root");
    StarterRun r;
    r.prepare();
    r.launch({"-p", "204", "-c", r.comm});
    ASSERT_TRUE(waitAnnounced(r)) << r.logText();
    std::size_t count = 0;
    const CommandRow* rows = starterCommandRows(count);
    ASSERT_GT(count, 0u);
    for (std::size_t i = 0; i < count; ++i) {
        int number = transNumber(rows[i].trans);
        SCOPED_TRACE(std::to_string(number) + " " + transaction_name(number) + " (" + senderRuleText(rows[i].who) + ")");
        ASSERT_TRUE(r.probe(number));
        // The starter closed the connection: the request's line and any refusal are logged.
        std::string log = r.logText();
        EXPECT_NE(log.find("transaction " + std::to_string(number) + " (" + transaction_name(number) +
                           ") from node1 on connection"),
                  std::string::npos);
        EXPECT_EQ(brevtest::refusalsOf(log, number), unixSocketAdmits(rows[i].who) ? 0 : 1);
    }

    // A number of the list that the starter does not serve.
    ASSERT_TRUE(r.probe(53));
    EXPECT_NE(r.logText().find("Unknown transaction number 53 (route word 0x45000035) from node1 refused."),
              std::string::npos);
    EXPECT_TRUE(pingAnswered(r));
    r.signal(SIGTERM);
    EXPECT_EQ(r.wait(), 0);
}

TEST(StarterCommands, TheLogNamesServedAndSentTransactionsAsTheListDoes) {
    if (::geteuid() != 0) BREV_SKIP_UNLESS_CI("needs root");
    {
        StarterRun r;
        r.prepare();
        r.launch({"-p", "204", "-c", r.comm});
        ASSERT_TRUE(waitAnnounced(r)) << r.logText();
        ASSERT_TRUE(pingAnswered(r));
        EXPECT_NE(r.logText().find("transaction 75 (Ping) from node1 on connection"), std::string::npos)
            << r.logText();
        r.signal(SIGTERM);
        EXPECT_EQ(r.wait(), 0);
    }
    // 129 is only ever sent by the starter: with no execution daemon to take it, its
    // failure is logged under its name and the starter ends.
    StarterRun r;
    r.prepare();
    ASSERT_EQ(::unlink((r.comm + "/startd_sun").c_str()), 0);
    r.launch({"-p", "204", "-c", r.comm});
    EXPECT_EQ(r.wait(), 8);
    EXPECT_NE(r.logText().find("AvailableStarterCmd outbound transaction failed"), std::string::npos)
        << r.logText();
}
