// The starter's execution daemon socket: who may use it, and a prestarted starter's step.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "StarterHarness.h"
#include "wire/Element.h"
#include "model/Job.h"
#include "wire/BvStream.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace starter_test;

namespace {

bool waitAnnounced(StarterRun& r) {
    return brevtest::waitUntil([&] {
        for (auto& m : r.received())
            if (m.number == 129) return true;
        return false;
    });
}

bool readOne(void* sp, int& v) {
    BvStream& s = *static_cast<BvStream*>(sp);
    return s.route(v) && s.skiprecord();
}

// Only the execution daemon's identity may order the starter about: a job owner's process
// that connects to the socket gets no answer and changes nothing.
TEST(StarterSocket, PingIsAnsweredForRootOnly) {
    uid_t uid;
    gid_t gid;
    if (!testUser("bvstarter_t2", uid, gid)) BREV_SKIP_UNLESS_CI("needs root and a test user");
    StarterRun r;
    r.prepare();
    r.launch({"-p", "204", "-c", r.comm});
    ASSERT_TRUE(waitAnnounced(r));
    int answer = 0;
    EXPECT_EQ(r.sendToStarter(75, nullptr, [&](void* s) { return readOne(s, answer); }), 1);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(r.sendToStarter(75, nullptr, [&](void* s) {
                  int v = 0;
                  return readOne(s, v);
              }, uid),
              0);
    // The refused sender did not end the starter: it still answers root.
    answer = 0;
    EXPECT_EQ(r.sendToStarter(75, nullptr, [&](void* s) { return readOne(s, answer); }), 1);
    EXPECT_EQ(answer, 1);
    r.signal(SIGTERM);
    EXPECT_EQ(r.wait(), 0);
}

// A prestarted starter takes its step with 128, acknowledges it and runs it.
TEST(StarterSocket, PrestartedStarterRunsTheStepHandedToIt) {
    uid_t uid;
    gid_t gid;
    if (!testUser("bvstarter_t2", uid, gid)) BREV_SKIP_UNLESS_CI("needs root and a test user");
    StarterRun r;
    r.owner = "bvstarter_t2";
    r.executable = "#!/bin/sh\nexit 0\n";
    r.prepare();
    std::string iwd = r.dir + "/iwd";
    ::mkdir(iwd.c_str(), 0755);
    ::chown(iwd.c_str(), uid, gid);
    Job* job = r.makeJob(iwd, "prog", "");
    r.launch({"-p", "204", "-c", r.comm});
    ASSERT_TRUE(waitAnnounced(r));
    int ack = 0;
    EXPECT_EQ(r.sendToStarter(128,
                              [&](void* sp) {
                                  BvStream& s = *static_cast<BvStream*>(sp);
                                  s.setRouteWord(0x45000080u);
                                  Element* e = job;
                                  return s.route(e) != 0;
                              },
                              [&](void* s) { return readOne(s, ack); }),
              1);
    EXPECT_EQ(ack, 1);
    EXPECT_EQ(r.wait(), 0) << r.logText();
    std::vector<int> st;
    for (auto& rep : r.reports()) st.push_back(rep.state);
    EXPECT_EQ(st, (std::vector<int>{2, 4, 11}));
    delete job;
}

}  // namespace
