// Who may order the daemons of a one-machine cluster about: a plain user of the machine is
// refused the orders of the central manager and the local master and another user's
// executable, whatever its requests name, and nothing changes; root, the daemons' user, is
// served the same requests. A notice names a configured central manager or is refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "wire/BvStream.h"
#include "wire/BvType.h"
#include "wire/FileDesc.h"
#include "wire/NetFile.h"
#include "wire/Transactions.h"
#include "tests/support/OneMachine.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace brevtest;

namespace {

// A job that writes its pid, waits until the test lets it go, and says it finished.
std::string waitingScript(const OneMachine& m, const std::string& name) {
    return "echo $$ > " + m.jobDir() + "/" + name + ".pid\n" + "while [ ! -f " + m.jobDir() + "/" + name +
           ".go ]; do sleep 0.1; done\necho \"" + name + " finished\"\n";
}

// A request with no answer awaited; false when it could not be sent.
bool order(int port, int receiver, Trans t, const std::function<bool(BvStream&)>& body = nullptr) {
    return sendTransaction("127.0.0.1", port, BV_MASTER, receiver, transNumber(t), body);
}

std::function<bool(BvStream&)> naming(const std::string& name) {
    return [name](BvStream& s) {
        string n(name.c_str());
        return s.route(n) != 0;
    };
}

// Asks for a step's executable as the starter does: the answer's "found", and the file into
// `into` when there is one. False when no answer came.
bool askExecutable(int port, const std::string& step, int& found, FileDesc* into) {
    found = -1;
    return sendTransaction(
        "127.0.0.1", port, BV_STARTER, BV_SCHEDD, transNumber(Trans::SendExecutable),
        [&](BvStream& s) {
            string id(step.c_str());
            return s.route(id) != 0;
        },
        [&](BvStream& s) {
            if (!s.route(found) || !s.skiprecord()) return false;
            if (found != 1 || !into) return found != 1;
            NetFile nf("executable", into, s);
            return nf.receive() >= 0;
        });
}

bool removeStep(int port, const std::string& step, const std::string& user, int& ack) {
    ack = -99;
    return sendTransaction(
        "127.0.0.1", port, BV_NEGOTIATOR, BV_SCHEDD, transNumber(Trans::JobRemove),
        [&](BvStream& s) {
            string id(step.c_str()), u(user.c_str());
            return s.route(id) && s.route(u);
        },
        [&](BvStream& s) { return s.route(ack) != 0; });
}

}  // namespace

TEST(Senders, APlainUserIsRefusedWhatRootIsServedAndNothingChanges) {
    const std::string owner = OneMachine::jobUser();
    if (owner.empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    const std::string other = "nobody";  // a user who owns no job
    OneMachine m;
    ASSERT_TRUE(m.start());
    const int schedd = m.portOf("Brev_schedd"), startd = m.portOf("Brev_startd");
    const std::string schedLog = m.log("SchedLog"), startLog = m.log("StartLog");
    const std::string running = "Pending(old)->Starting(cur)->Running(new)";
    auto logs = [&] { return TestCluster::readFile(schedLog) + TestCluster::readFile(startLog); };
    std::string out;
    ASSERT_EQ(m.submit(waitingScript(m, "job1"), out), "node1.1") << out;
    ASSERT_TRUE(TestCluster::waitForText(m.jobDir() + "/job1.pid", "\n", 60)) << logs();
    ASSERT_TRUE(TestCluster::waitForText(schedLog, "Step node1.1.0: state change " + running)) << logs();
    const pid_t task = (pid_t)std::stoi(TestCluster::readFile(m.jobDir() + "/job1.pid"));

    // The job's owner, a plain user: the local master's orders and notices are refused by the
    // listener, whoever the notice names. The execution daemon logs the orders under its
    // table's names.
    const Trans masterOrders[] = {Trans::DrainSchedd, Trans::ResumeSchedd, Trans::FlushSchedd,
                                  Trans::SuspendStartd};
    const char* const startdNames[] = {"DrainStartd", "ResumeStartd", "FlushStartd", "SuspendStartd"};
    ASSERT_TRUE(runAsUser(owner, [&] {
        for (Trans t : masterOrders) EXPECT_TRUE(order(startd, BV_STARTD, t)) << transaction_name(t);
        EXPECT_TRUE(order(schedd, BV_SCHEDD, Trans::CM_Notify, naming("node9")));
        EXPECT_TRUE(order(startd, BV_STARTD, Trans::CM_Notify, naming("node1")));
    }));
    for (int i = 0; i < 4; i++)
        EXPECT_TRUE(TestCluster::waitForText(startLog, "Transaction " + std::to_string(transNumber(masterOrders[i])) +
                                                           " (" + startdNames[i] +
                                                           ") from node1 refused: only the local master may send it."))
            << startdNames[i];
    for (const std::string& log : {schedLog, startLog})
        EXPECT_TRUE(TestCluster::waitForText(log, "Transaction 67 (CM_Notify) from node1 refused: only the local "
                                                  "master may send it."))
            << log;

    // Another user: the central manager's removal is refused by the listener; the step's
    // executable is refused by its handler, which says there is none.
    int ack = 0, found = -1;
    ASSERT_TRUE(runAsUser(other, [&] {
        EXPECT_FALSE(removeStep(schedd, "node1.1.0", owner, ack));
        EXPECT_TRUE(askExecutable(schedd, "node1.1.0", found, nullptr));
    }));
    EXPECT_EQ(ack, -99);
    EXPECT_EQ(found, 0);
    EXPECT_TRUE(TestCluster::waitForText(schedLog, "Transaction 6 (JobRemove) from node1 refused: only the central "
                                                   "manager may send it."));
    EXPECT_TRUE(TestCluster::waitForText(schedLog, "SEND_EXECUTABLE: Step node1.1.0 of " + owner +
                                                       " asked for by the user nobody refused."));

    // Nothing changed: the task runs on, not drained, suspended, removed or told of another
    // central manager.
    EXPECT_EQ(kill(task, 0), 0);
    for (const char* never : {"@@@ DrainSchedd", "@@@ FlushSchedd", "@@@ SuspendStartd", "Received new central manager",
                              "->Removed", "->Vacate"})
        EXPECT_EQ(logs().find(never), std::string::npos) << never;

    // The owner is sent its own step's executable (as its starter is).
    std::string copy = m.dir() + "/job1.copy";
    FileDesc* file = new FileDesc(::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(runAsUser(owner, [&] { EXPECT_TRUE(askExecutable(schedd, "node1.1.0", found, file)); }));
    delete file;
    EXPECT_EQ(found, 1);
    EXPECT_EQ(TestCluster::readFile(copy), TestCluster::readFile(m.jobDir() + "/job1.sh"));

    // Root on this machine, its master: a notice naming no configured central manager is
    // refused, one naming the configured one is taken.
    ASSERT_TRUE(order(schedd, BV_SCHEDD, Trans::CM_Notify, naming("node9")));
    ASSERT_TRUE(order(startd, BV_STARTD, Trans::CM_Notify, naming("node9")));
    for (const std::string& log : {schedLog, startLog})
        EXPECT_TRUE(TestCluster::waitForText(log, "naming node9 refused: it is no configured central manager; the "
                                                  "current one is kept."))
            << log;
    ASSERT_TRUE(order(schedd, BV_SCHEDD, Trans::CM_Notify, naming("node1")));
    ASSERT_TRUE(order(startd, BV_STARTD, Trans::CM_Notify, naming("node1")));
    for (const std::string& log : {schedLog, startLog})
        EXPECT_TRUE(TestCluster::waitForText(log, "Received new central manager node1.")) << log;
    EXPECT_EQ(logs().find("Received new central manager node9"), std::string::npos);

    // The job that ran through it all completes.
    std::ofstream(m.jobDir() + "/job1.go") << "go\n";
    ASSERT_TRUE(TestCluster::waitForText(schedLog, "node1.1.0: state change Starting(old)->Running(cur)->Completed", 60))
        << logs();
    EXPECT_NE(TestCluster::readFile(m.jobDir() + "/job1.out").find("job1 finished"), std::string::npos);

    // The local master's orders from root.
    for (Trans t : {Trans::DrainSchedd, Trans::ResumeSchedd, Trans::FlushSchedd, Trans::SuspendStartd,
                    Trans::ResumeSchedd}) {
        const std::string served = std::string("@@@ ") + transaction_name(t) + "\n";
        const int before = TestCluster::countOf(startLog, served);
        ASSERT_TRUE(order(startd, BV_STARTD, t));
        EXPECT_TRUE(TestCluster::waitForCount(startLog, served, before + 1)) << transaction_name(t);
    }

    // The central manager's removal from root on its machine.
    ASSERT_EQ(m.submit(waitingScript(m, "job2"), out), "node1.2") << out;
    ASSERT_TRUE(TestCluster::waitForText(m.jobDir() + "/job2.pid", "\n", 60)) << logs();
    ASSERT_TRUE(TestCluster::waitForText(schedLog, "Step node1.2.0: state change " + running)) << logs();
    ASSERT_TRUE(removeStep(schedd, "node1.2.0", owner, ack)) << logs();
    EXPECT_EQ(ack, 1);
    EXPECT_TRUE(TestCluster::waitForText(schedLog, "node1.2.0: state change Running(old)->Remove Pending(cur)->Removed"))
        << logs();
}

// Without the credential service a daemon can prove nothing it sends nor check what it gets:
// it says so and ends with status 1 before it serves anyone.
TEST(Senders, ADaemonThatCannotReachTheCredentialServiceEndsWithStatusOne) {
    OneMachine m;
    m.cluster().set("MUNGE_SOCKET", m.dir() + "/no.socket");
    m.cluster().write();
    for (const char* program : {"Brev_schedd", "Brev_startd", "Brev_negotiator", "Brev_resource_mgr"}) {
        SCOPED_TRACE(program);
        const std::string out = m.dir() + "/log/" + program + ".out";
        Daemon d;
        ASSERT_TRUE(d.start(program, {"-f"}, m.cluster().env("node1"), out));
        int st = d.waitExit(30);
        ASSERT_TRUE(WIFEXITED(st)) << st;
        EXPECT_EQ(WEXITSTATUS(st), 1);
        EXPECT_NE(TestCluster::readFile(out).find(std::string(program) + ": Cannot reach the credential service at " +
                                                  m.dir() + "/no.socket"),
                  std::string::npos)
            << TestCluster::readFile(out);
    }
}

// A user's request that stops halfway through its body holds only its own connection: the
// scheduler daemon serves the next submission while the halted request is still open (the
// connection ends at the read time-out, its handler never run).
TEST(Senders, ARequestHaltedHalfwayHoldsNothingButItsConnection) {
    const std::string owner = OneMachine::jobUser();
    if (owner.empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    ASSERT_TRUE(m.start());
    const int schedd = m.portOf("Brev_schedd");
    const std::string schedLog = m.log("SchedLog");
    // A command for another cluster whose parameters never come whole: an element tag, then a
    // long text of which only the start is sent.
    std::string bytes;
    ASSERT_TRUE(runAsUser(owner, [&] {
        bytes = requestBytes(BV_API_PROCESS, BV_SCHEDD, transNumber(Trans::RemoteCmd), [](BvStream& s) {
            int tag = BV_STRING;
            string text(std::string(3000, 'x').c_str());
            return s.route(tag) && s.route(text);
        });
    }));
    ASSERT_GT(bytes.size(), 2000u);
    int fd = connectFrom("127.0.0.1", schedd);
    ASSERT_GE(fd, 0);
    const size_t part = bytes.size() - 2000;
    ASSERT_EQ(write(fd, bytes.data(), part), (ssize_t)part);
    ASSERT_TRUE(TestCluster::waitForText(schedLog, "transaction 135 (RemoteCmd) from node1", 30))
        << TestCluster::readFile(schedLog);
    std::string out;
    EXPECT_EQ(m.submit("echo done\n", out), "node1.1") << out;
    // The halted request is still open: the submission did not wait for its time-out.
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the daemon closed the halted request before the submission was served";
    ::close(fd);
}
