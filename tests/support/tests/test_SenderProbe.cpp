// A probe from the outside namespace reaches a listener of this host from an address that is
// no loopback alias, and the namespace goes with its object.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/support/SenderProbe.h"
#include "tests/support/Skip.h"

using namespace brevtest;

TEST(SenderProbe, OutsideNamespaceConnectsFromAnAddressOfItsOwn) {
    {
        // The namespace must outlive the probe as well as the comparison with outsideAddress()
        // below, so it is made first in this block.
        OutsideNamespace outside;
        // A non-empty text goes to the skip macro as the reason, before any socket is opened, so
        // this way out has nothing to close.
        if (!outside.unavailable().empty()) BREV_SKIP_UNLESS_CI(outside.unavailable());
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(l, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // sin_port stays zero from the initialisation of `a`, so bind takes a free port chosen by
        // the kernel and a second run on the same host does not collide with this one. getsockname
        // then writes the chosen port back into `a`, where the probe call reads it.
        inet_pton(AF_INET, outside.hostAddress().c_str(), &a.sin_addr);
        ASSERT_EQ(bind(l, (sockaddr*)&a, sizeof a), 0);
        socklen_t len = sizeof a;
        ASSERT_EQ(getsockname(l, (sockaddr*)&a, &len), 0);
        ASSERT_EQ(listen(l, 4), 0);
        std::string from;
        // accept blocks, so it runs beside the probe. listen has already been called, so a
        // connection that comes before accept is queued and not refused.
        std::thread server([&] {
            sockaddr_in peer{};
            socklen_t pl = sizeof peer;
            int c = accept(l, (sockaddr*)&peer, &pl);
            if (c < 0) return;
            char buf[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &peer.sin_addr, buf, sizeof buf);
            from = buf;
            char sink[256];
            // Reads until the peer closes or the read fails, so this side does not close the
            // connection first.
            while (read(c, sink, sizeof sink) > 0) {
            }
            close(c);
        });
        EXPECT_TRUE(outside.probe(ntohs(a.sin_port), 1, 2, 30));
        // The join makes the thread's write to `from` visible here; comparing earlier would race
        // with it.
        server.join();
        close(l);
        EXPECT_EQ(from, outside.outsideAddress());
    }
}

TEST(SenderProbe, RulesAdmitTheKindsTheyName) {
    struct Case {
        Sender rule;
        PeerKind kind;
        bool admitted;
    } cases[] = {
        {Sender::Cluster, PeerKind::ClusterMachine, true},
        {Sender::LocalMaster, PeerKind::ClusterMachine, false},
        {Sender::CentralManager, PeerKind::CmCandidate, false},
        {Sender::CmCandidate, PeerKind::CmCandidate, true},
        {Sender::CmCandidate, PeerKind::RmCandidate, false},
        {Sender::RmCandidate, PeerKind::RmCandidate, true},
        // A candidate rule names the configured machines only, not this one.
        {Sender::RmCandidate, PeerKind::ThisMachine, false},
        {Sender::CmCandidate, PeerKind::ThisMachine, false},
        {Sender::AnyUser, PeerKind::ClusterMachine, true},
        {Sender::LocalSocket, PeerKind::ThisMachine, false},
    };
    // EXPECT lets the loop go on after a wrong row, and the streamed texts tell which pair it was.
    for (const Case& c : cases)
        EXPECT_EQ(ruleAdmits(c.rule, c.kind), c.admitted) << senderRuleText(c.rule) << " / " << peerKindText(c.kind);
}
