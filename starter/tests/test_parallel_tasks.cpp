// The conversation of the parallel and MPICH managers on connections passed to the starter:
// the acknowledgements by the step's state, the task started as the owner on its connection.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>

#include <sys/wait.h>

#include "ParallelRig.h"
#include "starter/MpichMgr.h"
#include "starter/StatusMgr.h"
#include "tests/support/FakePeer.h"
#include "tests/support/Wait.h"

using namespace starter_test;

namespace {

// One conversation on a passed connection: the ints the starter answered, in order.
std::vector<int> converse(ParallelRig& r, int command, const std::vector<std::function<bool(BvStream&)>>& sends) {
    std::vector<int> got;
    int mine = r.pass(command);
    if (mine < 0) return got;
    BvStream s(new FileDesc(mine), true);
    size_t next = 0;
    for (;;) {
        if (command == 76 && next < sends.size()) {
            s.encode();
            if (!sends[next++](s) || !s.endofrecord(TRUE)) break;
        }
        s.decode();
        int v = 0;
        if (!s.route(v)) break;
        s.skiprecord();
        got.push_back(v);
        if (command != 76 && next < sends.size()) {
            s.encode();
            if (!sends[next++](s) || !s.endofrecord(TRUE)) break;
        }
    }
    return got;
}

// A record of ints and then a command.
std::function<bool(BvStream&)> ints(std::vector<int> v, const char* cmd) {
    return [v, cmd](BvStream& s) {
        std::vector<int> w = v;
        string c = cmd;
        for (int& x : w)
            if (!s.route(x)) return false;
        return s.route(c) != 0;
    };
}

}  // namespace

TEST(ParallelTasks, AcknowledgementsFollowTheStepsState) {
    struct Case {
        const char* what;
        bool mpich;
        Status::state_code state;
        int command;
        std::vector<int> expected;
    } cases[] = {
        {"parallel, preempted: -13 and nothing else", false, Status::STATE_PREEMPTED, 130, {-13}},
        {"parallel, terminated: -8", false, Status::STATE_REMOVED, 130, {-8}},
        {"MPICH, terminated: -9 only", true, Status::STATE_REMOVED, 167, {-9}},
        {"MPICH, preempted: no answer", true, Status::STATE_PREEMPTED, 167, {}},
        {"MPICH, a command other than 167: no answer", true, Status::STATE_READY, 130, {}},
    };
    for (const Case& c : cases) {
        ParallelRig r(c.mpich, 2);
        ASSERT_TRUE(r.ready()) << c.what;
        r.mgr->statusMgr->statusRec()->state(c.state);
        std::vector<int> got;
        r.serve([&] { got = converse(r, c.command, {ints({}, "true")}); });
        EXPECT_EQ(got, c.expected) << c.what;
        EXPECT_EQ(r.mgr->processCount(), 0) << c.what;
    }
}

TEST(ParallelTasks, TasksRunAsTheOwnerOnTheirConnectionsAndRunningOnesAreNotStartedTwice) {
    ParallelRig r(false, 2);
    ASSERT_TRUE(r.ready());
    std::vector<int> first, again, unknown, mpichLike;
    std::string output;
    r.serve([&] {
        int mine = r.pass(76);
        ASSERT_GE(mine, 0);
        {
            BvStream s(new FileDesc(::dup(mine)), true);
            s.encode();
            int task = 1;
            string cmd = "id -u; sleep 1";
            s.route(task) && s.route(cmd) && s.endofrecord(TRUE);
        }
        // The acknowledgement comes first, then what the task writes.
        char buf[256];
        ssize_t n, total = 0;
        std::string bytes;
        while ((n = ::read(mine, buf, sizeof buf)) > 0) bytes.append(buf, (size_t)n), total += n;
        ::close(mine);
        output = bytes;
    });
    ASSERT_GE(output.size(), 8u);
    EXPECT_EQ(output.substr(0, 8), std::string("\x80\0\0\x04\0\0\0\0", 8));
    EXPECT_EQ(output.substr(8), std::to_string(r.ownerUid) + "\n");
    r.serve([&] {
        first = converse(r, 76, {ints({0}, "sleep 2")});
        again = converse(r, 76, {ints({0}, "true")});
        unknown = converse(r, 76, {ints({9}, "true")});
    });
    EXPECT_EQ(first, std::vector<int>{0});
    EXPECT_EQ(again, std::vector<int>{-2});
    EXPECT_EQ(unknown, std::vector<int>{-1});
}

TEST(ParallelTasks, AnMpichNodeWithoutTheMasterAsksNoPidAndStartsTheTask) {
    ParallelRig r(true, 2);
    ASSERT_TRUE(r.ready());
    std::vector<int> got;
    r.serve([&] {
        got = converse(r, 167, {[](BvStream& s) {
                           string cmd = "true";
                           int io = 1;
                           return s.route(cmd) && s.route(io);
                       }});
    });
    EXPECT_EQ(got, (std::vector<int>{0, 0}));
}

// A task that ends before the master starter's port reaches its node keeps its end: it goes to
// the master (168, with the task's id and wait status) once the port is known.
TEST(ParallelTasks, AnMpichTaskThatEndsBeforeTheMastersPortIsKnownIsReportedWhenItArrives) {
    ParallelRig r(true, 2);
    ASSERT_TRUE(r.ready());
    auto* mpich = dynamic_cast<MpichMgr*>(r.mgr);
    ASSERT_NE(mpich, nullptr);
    brevtest::FakePeer master;
    std::mutex mu;
    std::vector<int> ends;  // task id, wait status of each 168
    master.on(168, [&](int, BvStream& s) {
        int task = -1, status = -1;
        if (!s.route(task) || !s.route(status)) return;
        std::lock_guard<std::mutex> g(mu);
        ends.push_back(task);
        ends.push_back(status);
    });
    r.serve([&] {
        converse(r, 167, {[](BvStream& s) {
                     string cmd = "exit 3";
                     int io = 1;
                     return s.route(cmd) && s.route(io);
                 }});
        // The task has ended and its end is held.
        EXPECT_TRUE(brevtest::waitUntil([&] {
            std::lock_guard<std::mutex> g(mpich->heldLock);
            return !mpich->heldStatuses.empty();
        }));
        mpich->setMasterHostPort("node1", master.port());
        EXPECT_TRUE(master.waitFor(168));
    });
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0], 0);  // the id of the task this node started
    EXPECT_TRUE(WIFEXITED(ends[1]) && WEXITSTATUS(ends[1]) == 3) << ends[1];
}
