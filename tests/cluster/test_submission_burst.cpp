// More connections of one machine than the scheduler daemon takes at once before their first
// request (a burst of submissions from a busy login machine looks like this): the daemon
// closes the ones beyond, and a bvsubmit among them asks again until it is taken, so that its
// job is accepted and runs.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/FakePeer.h"
#include "tests/support/OneMachine.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace brevtest;

TEST(SubmissionBurst, ASubmissionBeyondTheConnectionsTheDaemonTakesAtOnceIsAcceptedOnceThereIsRoom) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    ASSERT_TRUE(m.start());
    const int port = m.port("SCHEDD_STREAM_PORT");

    // Connections of this machine that send nothing, until every place for its connections is
    // held by one of them. The machine's own daemons connect from the same address, and one of
    // their connections may hold a place for a moment; so the test stops only when a further
    // connection is closed while all 64 of its own are still open. The daemon takes
    // connections in the order they came, so by then each of the 64 was either given a place
    // or closed.
    std::vector<int> silent;
    auto prune = [&] {
        std::vector<int> open;
        for (int fd : silent) {
            if (closedByPeer(fd, 0))
                close(fd);
            else
                open.push_back(fd);
        }
        silent = open;
    };
    bool full = false;
    for (int i = 0; i < 400 && !full; ++i) {
        int fd = connectFrom("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        if (silent.size() < 64) {
            silent.push_back(fd);
            continue;
        }
        bool refused = closedByPeer(fd, 1000);
        if (refused)
            close(fd);
        else
            silent.push_back(fd);
        prune();
        full = refused && silent.size() == 64;
    }
    ASSERT_TRUE(full) << silent.size() << " connections held";

    std::string base = OneMachine::writeJob(m.jobDir(), 1, "echo done\n");
    pid_t submit = m.startSubmit(base + ".cmd", base + ".submit");
    // Refused while the silent ones hold every place; then they go.
    sleep(1);
    int st = 0;
    EXPECT_EQ(waitpid(submit, &st, WNOHANG), 0) << TestCluster::readFile(base + ".submit");
    for (int fd : silent) close(fd);

    ASSERT_EQ(waitpid(submit, &st, 0), submit);
    std::string id = OneMachine::submitted(st, TestCluster::readFile(base + ".submit"));
    ASSERT_FALSE(id.empty()) << TestCluster::readFile(base + ".submit");
    std::string sched = m.log("SchedLog");
    EXPECT_TRUE(waitUntil([&] { return OneMachine::completions(TestCluster::readFile(sched)).count(id + ".0") == 1; },
                          std::chrono::seconds(120)))
        << TestCluster::readFile(sched).substr(0, 4000);
    EXPECT_NE(TestCluster::readFile(sched).find("refused: 64 of its connections have sent no request yet"),
              std::string::npos);
}
