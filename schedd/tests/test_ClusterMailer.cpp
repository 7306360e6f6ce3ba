// Mail for another cluster from a machine that is no gateway: ForwardMail to this cluster's
// outbound scheduler daemons in turn (a fake one listens), and the administrators' report
// when none of them takes it or there is nowhere to send it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "config/BvConfig.h"
#include "daemon/BvNetProcess.h"
#include "daemon/MachineQueue.h"
#include "daemon/NetGlue.h"
#include "daemon/RemoteMailer.h"
#include "model/Machine.h"
#include "tests/support/FakePeer.h"
#include "tests/support/Wait.h"
#include "wire/Transactions.h"
#include "wire/BvStream.h"
#include "wire/ClusterMailMessages.h"

using brev::wire::MailAck;
using brev::wire::MailItem;

namespace {

// The process of machine a2 of cluster alpha; it keeps the administrators' reports.
struct Process : BvNetProcess {
    Process() : BvNetProcess(1) {}
    struct Report {
        std::string cluster, text, undelivered;
    };
    // Guards reports: a report can arrive after send() has returned, while the test polls
    // reported().
    std::mutex mu;
    std::vector<Report> reports;
    // Keeps the report in memory for the tests to read; the two unnamed strings are dropped.
    void sendLocalMailAdmin(const string& cluster, const string&, const string&, const string& text,
                            const string& undelivered) override {
        std::lock_guard<std::mutex> g(mu);
        reports.push_back({cluster.str(), text.str(), undelivered.str()});
    }
    size_t reported() {
        std::lock_guard<std::mutex> g(mu);
        return reports.size();
    }
};

struct Alpha {
    brevtest::TestCluster cluster;
    // Built before the constructor body, which writes its port into the configuration. Held by
    // pointer so that a test can end the fake while the rest of Alpha lives on.
    std::unique_ptr<brevtest::FakePeer> o2 = std::make_unique<brevtest::FakePeer>("127.0.8.5", 0);
    std::mutex mu;
    std::vector<MailItem> got;

    explicit Alpha(const std::string& outbound) {
        // o1 is listed first and nothing listens there; o2's scheduler daemon is the fake.
        cluster.set("MULTICLUSTER", "true");
        cluster.set("CLUSTER_NAME", "alpha");
        // The one port applies to o1 as well, where no fake listens at 127.0.8.4.
        cluster.set("SCHEDD_STREAM_PORT", std::to_string(o2->port()));
        cluster.machine("a2", "127.0.8.1");
        cluster.machine("o1", "127.0.8.4");
        cluster.machine("o2", "127.0.8.5");
        // An empty outbound leaves the OUTBOUND_HOSTS line out altogether rather than writing it
        // without a value.
        cluster.appendText("[cluster alpha]\nINBOUND_HOSTS = o1\n" +
                           (outbound.empty() ? std::string() : "OUTBOUND_HOSTS = " + outbound + "\n") +
                           "[cluster beta]\nINBOUND_HOSTS = b1\nADDRESSES = b1=127.0.9.1\n");
        cluster.write();
        // Both variables have to be set before readConfiguration: they name the file just written
        // and make this process a2.
        setenv("BREV_CFG", cluster.masterFile().c_str(), 1);
        setenv("BREV_HOSTNAME", "a2", 1);
        string err;
        EXPECT_EQ(BvConfig::readConfiguration(err), 0) << err.c_str();
        // Every item is acknowledged, but only one that decoded to all its fields is kept, so a
        // short item would show as missing from got.
        o2->on(transNumber(Trans::ForwardMailCmd), [this](int, BvStream& s) {
            MailItem m;
            int n = m.decode(s);
            s.encode();
            MailAck{1}.encode(s);
            s.endofrecord(TRUE);
            std::lock_guard<std::mutex> g(mu);
            if (n == MailItem::kFields) got.push_back(m);
        });
    }
    // Gives null when the name is no BvMachine. It reads o2's port, so it can't be called once o2
    // is reset.
    MachineQueue* queueOf(const char* machine) {
        auto* m = dynamic_cast<BvMachine*>(brev::machineByName(machine));
        return m ? findQueue(m, "schedd", o2->port(), BV_SOCK_STREAM) : nullptr;
    }
};

int sendMail(Process& p, const char* cluster, const char* text) {
    RemoteMailer m(p);
    m.initialize("carol", "b1", "Job b1.3");
    m.setCluster(cluster);
    // The text goes in as an argument, not as the format, so the "%s" in "50%s of b1.3.0 ran."
    // stays as it is.
    m.append_line("%s", text);
    return m.send();
}

}  // namespace

TEST(RemoteMail, FromAMachineThatIsNoGatewayGoesToTheOutboundDaemonsInTurn) {
    Alpha alpha("o1 o2");
    auto p = std::make_unique<Process>();
    // A result of 0 does not mean delivered: the second mail below gets 0 too, though no daemon
    // takes it.
    ASSERT_EQ(sendMail(*p, "beta", "50%s of b1.3.0 ran.\n"), 0);
    // o1 does not answer: after its attempts the mail goes to o2.
    ASSERT_TRUE(alpha.o2->waitFor(transNumber(Trans::ForwardMailCmd), 1, 60));
    {
        std::lock_guard<std::mutex> g(alpha.mu);
        ASSERT_EQ(alpha.got.size(), 1u);
        const MailItem& m = alpha.got[0];
        EXPECT_EQ(m.cluster, "beta");
        EXPECT_EQ(m.user, "carol");
        EXPECT_EQ(m.submitHost, "b1");
        EXPECT_EQ(m.subject, "Job b1.3");
        EXPECT_EQ(m.message, "50%s of b1.3.0 ran.\n");
    }
    // Moving on from o1 to o2 is no failure to report.
    EXPECT_EQ(p->reported(), 0u);

    // Neither answers now: the administrators get the mail's text once.
    for (const char* m : {"o1", "o2"}) {
        MachineQueue* q = alpha.queueOf(m);
        ASSERT_TRUE(q) << m;
        // Set on both queues before the second mail, which must use up its attempts at o1 and then
        // at o2 within the 60 seconds waited below.
        q->setRetryDelay(10);
    }
    alpha.o2.reset();
    ASSERT_EQ(sendMail(*p, "beta", "second"), 0);
    ASSERT_TRUE(brevtest::waitUntil([&] { return p->reported() > 0; }, std::chrono::seconds(60)));
    // Taken only after the wait, because reported() locks the same mutex and would block for good.
    std::lock_guard<std::mutex> g(p->mu);
    ASSERT_EQ(p->reports.size(), 1u);
    EXPECT_EQ(p->reports[0].cluster, "beta");
    EXPECT_NE(p->reports[0].text.find("The mail for user carol could not be sent to cluster beta: none of this "
                                      "cluster's outbound scheduler daemons for it (o1 o2) took it."),
              std::string::npos)
        << p->reports[0].text;
    EXPECT_EQ(p->reports[0].undelivered, "second");
}

TEST(RemoteMail, MailThatCanGoNowhereIsReportedAtOnce) {
    struct Case {
        const char* outbound;
        const char* cluster;
        // With "a2" the only outbound daemon is this machine itself, hence "no other". Delta has
        // no stanza in the configuration, so even a listening o2 is not tried for it.
        const char* why;
    } cases[] = {
        {"", "beta", "this cluster has no outbound scheduler daemon for it"},
        {"a2", "beta", "this cluster has no other outbound scheduler daemon for it"},
        {"o2", "delta", "this cluster has no outbound scheduler daemon for it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cluster + std::string(" with outbound ") + c.outbound);
        // Built anew for each case, so that its own OUTBOUND_HOSTS is written and read.
        Alpha alpha(c.outbound);
        Process p;
        EXPECT_EQ(sendMail(p, c.cluster, "text"), -1);
        // Checked without a wait: when send() returns -1 the report has already been made.
        ASSERT_EQ(p.reported(), 1u);
        EXPECT_NE(p.reports[0].text.find(c.why), std::string::npos) << p.reports[0].text;
        EXPECT_EQ(p.reports[0].undelivered, "text");
        EXPECT_EQ(alpha.o2->count(transNumber(Trans::ForwardMailCmd)), 0);
    }
}
