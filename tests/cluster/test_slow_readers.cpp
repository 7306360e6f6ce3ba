// A client that asks for an answer and then reads nothing of it holds only its own
// connection: the scheduler daemon serves another user's submission, and the execution daemon
// another user's query, while the answer of a plain user's job query waits, unread, in a
// connection that is still open; the same for the resource manager's machine listing and the
// scheduler daemon's executable sent to a step's owner, and for what the scheduler daemon sends
// to a port a plain user chose (a command's answer, a checkpoint update, an API job's step
// record). Answers that are each small but many, and never read, hold the daemon no longer
// than the send time-out. The same for the execution daemon and its starters: a starter that
// asks for its step and then stops answering, or a stopped prestarted starter handed a large
// step, holds only its own connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/CmdParms.h"
#include "config/RemoteCmd.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/TaskVars.h"
#include "wire/StepMessages.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/ResMgrMessages.h"
#include "wire/ManagerMessages.h"
#include "wire/Transactions.h"
#include "tests/support/FakePeer.h"
#include "tests/support/FakeStarter.h"
#include "tests/support/OneMachine.h"
#include "tests/support/Skip.h"
#include "tests/support/TestRole.h"
#include "tests/support/Wait.h"

using namespace brevtest;

namespace {

// A loopback connection whose receive buffer is as small as the kernel allows: what the
// daemon sends it and it does not read stays in the daemon's send buffer.
int connectSmall(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int small = 1;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    if (connect(fd, (sockaddr*)&dst, sizeof dst) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A thread that writes all of `bytes` to `fd`, as far as the daemon takes them; the caller
// joins it.
std::thread sendingAll(int fd, const std::string& bytes) {
    return std::thread([fd, &bytes] {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t w = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (w <= 0) break;
            done += (size_t)w;
        }
    });
}

// Bytes the daemon has sent on the connection that the client has not read, as far as the
// client's side shows them: its receive queue.
bool answerWaiting(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// The bytes the daemon's end of the connection `fd` (to the daemon's `port`) has queued to
// send, as the kernel's table of TCP sockets shows them; -1 when it is not there.
long daemonSendQueue(int fd, int port) {
    sockaddr_in self{};
    socklen_t len = sizeof self;
    if (getsockname(fd, (sockaddr*)&self, &len) != 0) return -1;
    const unsigned clientPort = ntohs(self.sin_port);
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        char local[64], remote[64];
        unsigned st = 0;
        unsigned long tx = 0, rx = 0;
        if (sscanf(line.c_str(), "%*d: %63s %63s %x %lx:%lx", local, remote, &st, &tx, &rx) != 5) continue;
        const char* lp = strchr(local, ':');
        const char* rp = strchr(remote, ':');
        if (lp && rp && strtoul(lp + 1, nullptr, 16) == (unsigned long)port &&
            strtoul(rp + 1, nullptr, 16) == clientPort)
            return (long)tx;
    }
    return -1;
}

// The bytes the other end of the connection `fd` has queued to send to it, as the kernel's
// table of TCP sockets shows them; -1 when that end is not there or no longer open.
long peerSendQueue(int fd) {
    sockaddr_in self{}, peer{};
    socklen_t len = sizeof self;
    if (getsockname(fd, (sockaddr*)&self, &len) != 0) return -1;
    len = sizeof peer;
    if (getpeername(fd, (sockaddr*)&peer, &len) != 0) return -1;
    const unsigned long selfPort = ntohs(self.sin_port), peerPort = ntohs(peer.sin_port);
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        char local[64], remote[64];
        unsigned st = 0;
        unsigned long tx = 0, rx = 0;
        if (sscanf(line.c_str(), "%*d: %63s %63s %x %lx:%lx", local, remote, &st, &tx, &rx) != 5) continue;
        const char* lp = strchr(local, ':');
        const char* rp = strchr(remote, ':');
        if (lp && rp && strtoul(lp + 1, nullptr, 16) == peerPort && strtoul(rp + 1, nullptr, 16) == selfPort)
            return st == 1 ? (long)tx : -1;  // 1: established
    }
    return -1;
}

// A job of `steps` steps that wait for a file, each with a long argument, so that the
// queue's answer is far larger than what the socket buffers hold.
std::vector<std::string> manySteps(int steps, size_t argBytes) {
    std::vector<std::string> extra;
    const std::string arg(argBytes, 'a');
    for (int i = 0; i < steps; i++) {
        extra.push_back("step");
        extra.push_back("arguments = " + arg);
    }
    return extra;
}

// The bytes of `count` requests in a row on one connection, as a client that sends them all
// before it reads an answer writes them (the credential in the first header), then the end of
// the batch; empty when they could not be made.
std::string manyRequests(int sender, int receiver, int number, int count, const std::function<bool(BvStream&)>& body) {
    return bytesWritten([&](FileDesc* f) {
        BvStream s(f, true);
        s.encode();
        bool ok = true;
        for (int i = 0; ok && i < count; i++) {
            s.setRouteWord(routeWord(sender, receiver, number));
            ok = s.routeHeader() && body(s) && s.endofrecord(i + 1 == count);
        }
        s.setRouteWord(routeWord(sender, receiver, Trans::EndOfTransmission));
        return ok && s.routeHeader() && s.endofrecord(TRUE);
    });
}

}  // namespace

TEST(SlowReaders, AJobQueryNotReadHoldsNothingButItsConnection) {
    const std::string owner = OneMachine::jobUser();
    if (owner.empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    ASSERT_TRUE(m.start());
    const int schedd = m.portOf("Brev_schedd");
    const std::string schedLog = m.log("SchedLog");
    // About 12 MB of arguments in the queue: more than the daemon's send buffer and the
    // client's receive buffer together.
    std::string out;
    const std::string job =
        m.submit("while [ ! -f " + m.jobDir() + "/go ]; do sleep 0.1; done\n", out, manySteps(200, 60000));
    ASSERT_FALSE(job.empty()) << out;

    struct passwd* pw = getpwnam(owner.c_str());
    ASSERT_NE(pw, nullptr);
    const int uid = (int)pw->pw_uid;
    std::string bytes;
    ASSERT_TRUE(runAsUser(owner, [&] {
        bytes = requestBytes(BV_QUERY_CLIENT, BV_SCHEDD, transNumber(Trans::Query), [&](BvStream& s) {
            QueryParms* parms = new QueryParms(0);
            parms->flags = QueryParms::QUERY_ALL;
            parms->uid = uid;
            parms->user = string(owner.c_str());
            brev::wire::QueryRequest request;
            request.parms = brev::wire::Held(parms);
            return request.encode(s) != 0;
        });
    }));
    ASSERT_FALSE(bytes.empty());
    int fd = connectSmall(schedd);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    ASSERT_TRUE(TestCluster::waitForText(schedLog, "QUERY: Starting QUERY_ALL from user", 30))
        << TestCluster::readFile(schedLog);
    // The answer has begun to come, and the client reads none of it.
    ASSERT_TRUE(waitUntil([&] { return answerWaiting(fd); }, 30s));

    // Another submission is served meanwhile.
    std::string out2;
    EXPECT_FALSE(m.submit("echo done\n", out2).empty()) << out2;
    // The unread query is still open: the submission did not wait for it to end.
    char c;
    EXPECT_EQ(recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT), 1);
    EXPECT_EQ(TestCluster::readFile(schedLog).find("QUERY: Completed request from user"), std::string::npos)
        << "the query's answer went out whole before the submission was served: the test shows nothing";
    ::close(fd);
}

// The same for the execution daemon's job query, whose answer grows with every time a step is
// named: another query of the daemon is answered while the unread one is still open.
TEST(SlowReaders, AStepQueryNotReadHoldsNothingButItsConnection) {
    const std::string owner = OneMachine::jobUser();
    if (owner.empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    ASSERT_TRUE(m.start());
    const int startd = m.portOf("Brev_startd");
    const std::string startLog = m.log("StartLog");
    std::string out;
    const std::string job =
        m.submit("echo $$ > " + m.jobDir() + "/job.pid\nwhile [ ! -f " + m.jobDir() + "/go ]; do sleep 0.1; done\n",
                 out, {"arguments = " + std::string(60000, 'a')});
    ASSERT_FALSE(job.empty()) << out;
    ASSERT_TRUE(TestCluster::waitForText(m.jobDir() + "/job.pid", "\n", 60)) << TestCluster::readFile(startLog);
    const std::string step = job + ".0";
    auto stepQuery = [&](int times) {
        return [step, times](BvStream& s) {
            QueryParms q(0);
            q.flags = QueryParms::QUERY_STEPID;
            for (int i = 0; i < times; i++) q.stepIds().insert(string(step.c_str()));
            return s.route(static_cast<Element&>(q)) != 0;
        };
    };
    // The step named 400 times: about 24 MB of answer.
    std::string bytes;
    ASSERT_TRUE(runAsUser(owner, [&] {
        bytes = requestBytes(BV_QUERY_CLIENT, BV_STARTD, transNumber(Trans::Query), stepQuery(400));
    }));
    ASSERT_FALSE(bytes.empty());
    int fd = connectSmall(startd);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    ASSERT_TRUE(waitUntil([&] { return answerWaiting(fd); }, 30s)) << TestCluster::readFile(startLog);

    // Another user's query of the step is answered whole meanwhile.
    int jobs = 0, last = -1;
    ASSERT_TRUE(runAsUser("nobody", [&] {
        EXPECT_TRUE(sendTransaction(
            "127.0.0.1", startd, BV_QUERY_CLIENT, BV_STARTD, transNumber(Trans::Query), stepQuery(1),
            [&](BvStream& s) {
                s.setRouteWord(routeWord(BV_STARTD, BV_QUERY_CLIENT, Trans::Query));
                for (;;) {
                    Element* e = nullptr;
                    if (!s.route(e) || !e) return false;
                    if (Job* j = dynamic_cast<Job*>(e)) {
                        ++jobs;
                        j->get_ref("test");
                        j->rel_ref("test");
                        continue;
                    }
                    e->to_int(last);
                    delete e;
                    return true;
                }
            }));
    }));
    EXPECT_EQ(jobs, 1);
    EXPECT_EQ(last, 9);
    // The unread query is still open.
    char c;
    EXPECT_EQ(recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT), 1);
    ::close(fd);
    std::ofstream(m.jobDir() + "/go") << "go\n";
}

// A client that sends many requests in a row and reads none of their answers fills the
// connection's buffers with answers however small each one is: the next request of that
// connection waits for room without the daemon's thread control, so that the daemon serves
// others meanwhile, and the connection is closed once it has waited the inbound time-out.
TEST(SlowReaders, ManyAnswersNotReadHoldNothingButTheirConnection) {
    const std::string owner = OneMachine::jobUser();
    if (owner.empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    ASSERT_TRUE(m.start());
    const int schedd = m.portOf("Brev_schedd");
    const std::string schedLog = m.log("SchedLog");
    // Queries that name no user of the machine: each answer is the ending integer alone.
    std::string bytes;
    ASSERT_TRUE(runAsUser(owner, [&] {
        bytes = manyRequests(BV_QUERY_CLIENT, BV_SCHEDD, transNumber(Trans::Query), 200000, [](BvStream& s) {
            QueryParms* parms = new QueryParms(0);
            parms->flags = QueryParms::QUERY_ALL;
            parms->uid = 1999999;
            brev::wire::QueryRequest request;
            request.parms = brev::wire::Held(parms);
            return request.encode(s) != 0;
        });
    }));
    ASSERT_FALSE(bytes.empty());
    int fd = connectSmall(schedd);
    ASSERT_GE(fd, 0);
    std::thread writer = sendingAll(fd, bytes);
    // The daemon stops answering once its answers fill the buffers (the client reads none):
    // what it has queued to send stands still, half a second on end.
    long last = -1;
    int still = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            long now = daemonSendQueue(fd, schedd);
            still = now > 0 && now == last ? still + 1 : 0;
            last = now;
            return still >= 50;
        },
        120s))
        << "the daemon's answers never filled the connection's buffers";
    // A submission is served while that connection waits for room.
    std::string out;
    EXPECT_FALSE(m.submit("echo done\n", out).empty()) << out;
    const std::string closed = "The answers to earlier requests from node1 on connection";
    EXPECT_EQ(TestCluster::readFile(schedLog).find(closed), std::string::npos)
        << "the submission was served only once the connection was closed";
    EXPECT_EQ(TestCluster::readFile(schedLog).find("Transaction 31 (Query) from node1 failed; connection closed."),
              std::string::npos)
        << "an answer waited for room holding the daemon";
    // The connection is closed once it has waited the inbound time-out.
    EXPECT_TRUE(TestCluster::waitForText(schedLog, closed, 150)) << TestCluster::readFile(schedLog).substr(0, 4000);
    ::shutdown(fd, SHUT_RDWR);
    writer.join();
    ::close(fd);
}

namespace {

// A plain user's request whose answer is larger than the socket buffers, sent on a connection
// that then reads none of it, and what the daemon must go on doing meanwhile.
struct UnreadAnswer {
    const char* what;
    const char* program;  // the daemon asked
    // Before the daemons start: what makes the answer large.
    std::function<void(OneMachine&)> configure;
    // Once they run: the request's bytes, made as the job's owner (empty when they could not be).
    std::function<std::string(OneMachine&, const std::string& owner)> request;
    // While the answer waits unread: what must still go through (it asserts).
    std::function<void(OneMachine&)> meanwhile;
};

// The classes of a machine, so many and with names so long that the machine's listing is far
// larger than what the socket buffers hold (about 6 MB).
std::string manyClasses() {
    std::string line = "CLASS =";
    for (int i = 0; i < 1500; i++) line += " c" + std::to_string(i) + std::string(4000, 'x') + "(1)";
    return line;
}

// A job script of about 24 MB that writes its pid and waits for the go file.
std::string bigScript(OneMachine& m) {
    std::string script = "echo $$ > " + m.jobDir() + "/job.pid\n";
    const std::string comment = "# " + std::string(1000, 'c') + "\n";
    for (int i = 0; i < 24000; i++) script += comment;
    return script + "while [ ! -f " + m.jobDir() + "/go ]; do sleep 0.1; done\n";
}

const UnreadAnswer kUnreadAnswers[] = {
    // bvrstatus: the machine's record is written under the machine's lock, which the machine's
    // reports take to change the record.
    {"the resource manager's machine listing", "Brev_resource_mgr",
     [](OneMachine& m) { m.cluster().addLines("node1", {manyClasses()}); },
     [](OneMachine& m, const std::string& owner) {
         const std::string log = m.log("ResourceMgrLog");
         // The machine is listed once it has reported.
         EXPECT_TRUE(TestCluster::waitForText(log, "STARTD update for \"node1\"", 60)) << TestCluster::readFile(log);
         std::string bytes;
         EXPECT_TRUE(runAsUser(owner, [&] {
             bytes = requestBytes(BV_API_PROCESS, BV_RESOURCE_MGR, transNumber(Trans::QueryMachines), [](BvStream& s) {
                 QueryParms* parms = new QueryParms(0);
                 parms->flags = QueryParms::QUERY_ALL;
                 brev::wire::QueryRequest request;
                 request.parms = brev::wire::Held(parms);
                 return request.encode(s) != 0;
             });
         }));
         return bytes;
     },
     [](OneMachine& m) {
         // Two more reports of the machine are taken in.
         const std::string log = m.log("ResourceMgrLog");
         const std::string update = "STARTD update for \"node1\"";
         const int before = TestCluster::countOf(log, update);
         EXPECT_TRUE(TestCluster::waitForCount(log, update, before + 2, 45))
             << "the machine's reports wait for the unread listing";
     }},
    // The executable goes to the step's owner (as to its starter) under the step's executable
    // lock, which the end of the job takes to clear the job's spool files.
    {"the scheduler daemon's executable to the step's owner", "Brev_schedd", nullptr,
     [](OneMachine& m, const std::string& owner) {
         std::string out;
         const std::string job = m.submit(bigScript(m), out);
         EXPECT_FALSE(job.empty()) << out;
         if (job.empty()) return std::string();
         EXPECT_TRUE(TestCluster::waitForText(m.jobDir() + "/job.pid", "\n", 120))
             << TestCluster::readFile(m.log("StartLog"));
         std::string bytes;
         EXPECT_TRUE(runAsUser(owner, [&] {
             bytes = requestBytes(BV_STARTER, BV_SCHEDD, transNumber(Trans::SendExecutable), [&](BvStream& s) {
                 brev::wire::SendExecutableRequest request;
                 request.stepId = string((job + ".0").c_str());
                 return request.encode(s) != 0;
             });
         }));
         return bytes;
     },
     [](OneMachine& m) {
         // The job ends and its spool files are cleared (under the daemon's thread control).
         const std::string log = m.log("SchedLog");
         std::ofstream(m.jobDir() + "/go") << "go\n";
         EXPECT_TRUE(TestCluster::waitForText(log, "executable removing", 150)) << TestCluster::readFile(log).substr(0, 4000);
         EXPECT_EQ(TestCluster::readFile(log).find("error sending file"), std::string::npos)
             << "the job's end waited until the unread executable's send failed";
     }},
};

}  // namespace

TEST(SlowReaders, OtherAnswersNotReadHoldNothingButTheirConnection) {
    const std::string owner = OneMachine::jobUser();
    if (owner.empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    for (const UnreadAnswer& c : kUnreadAnswers) {
        SCOPED_TRACE(c.what);
        OneMachine m;
        if (c.configure) c.configure(m);
        ASSERT_TRUE(m.start());
        const int port = m.portOf(c.program);
        const std::string bytes = c.request(m, owner);
        ASSERT_FALSE(bytes.empty());
        int fd = connectSmall(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
        // The answer has begun to come, and the client reads none of it.
        EXPECT_TRUE(waitUntil([&] { return answerWaiting(fd); }, 60s));
        c.meanwhile(m);
        // The answer is still being sent: what went through did not wait for it to end.
        EXPECT_GT(daemonSendQueue(fd, port), 0) << "the answer went out whole: the case shows nothing";
        ::close(fd);
    }
}

namespace {

// A port a command or an API process chose, on which it listens: a receive buffer as small as
// the kernel allows, so that what the daemon sends it and it does not read stays with the
// daemon. The listener, its port in `port`; -1 when it could not be made.
int listenSmall(int& port) {
    int lfd = listenOn("127.0.0.1", 0, &port, 4);
    int small = 1;
    // Taken over by each connection it accepts.
    if (lfd >= 0) setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    return lfd;
}

// A job of the API kind that the job's owner (the calling thread's user) submits as its API
// process does, whose process listens at `apiPort`: one step of a long argument and a long
// environment. The bytes of its arrival, on a job number the daemon at `schedd` gave; empty
// when no number was given.
std::string apiJobArrival(int schedd, const std::string& owner, int apiPort) {
    brev::wire::JobIdAnswer given;
    if (!sendTransaction("127.0.0.1", schedd, BV_API_PROCESS, BV_SCHEDD, transNumber(Trans::GetJobid),
                         [](BvStream& s) { return brev::wire::JobIdRequest().encode(s) != 0; },
                         [&](BvStream& s) { return given.decode(s) != 0; }) ||
        given.number <= 0)
        return std::string();
    struct passwd* pw = getpwnam(owner.c_str());
    if (!pw) return std::string();
    Job* job = Job::createNew();
    job->get_ref("test");
    job->number = given.number;
    job->submitHost = "node1";
    job->scheddHost = given.host;
    job->owner = string(owner.c_str());
    job->uid = (int)pw->pw_uid;
    job->gid = (int)pw->pw_gid;
    job->submitTime = (int)time(nullptr);
    job->kind = Job::JOB_API;
    job->apiPort = apiPort;
    Step* st = Step::createNew();
    StepVars* v = new StepVars();
    v->iwd = string(pw->pw_dir);
    // About 12 MB of step record: more than the daemon's send buffer and the process's
    // receive buffer together.
    v->environment.push_back(string(("BIG=" + std::string(6u << 20, 'e')).c_str()));
    st->stepVars(v);
    Node* n = new Node();
    Task* t = new Task();
    t->type = Task::TASK_MASTER;
    t->taskVars()->executable("/bin/true");
    t->taskVars()->execArgs = string(std::string(6u << 20, 'a').c_str());
    n->addTask(t);
    st->addNode(n);
    job->addStep(st);
    st->number(0);
    st->createId();
    std::string bytes = requestBytes(BV_API_PROCESS, BV_SCHEDD, transNumber(Trans::JobArrived), [&](BvStream& s) {
        Element* e = job;
        return s.route(e) != 0;
    });
    job->rel_ref("test");
    return bytes;
}

// A plain user's request that makes the scheduler daemon send something large to a port the
// user chose, and the line the daemon logs once that send failed.
struct ToTheUsersPort {
    const char* what;
    // The request's bytes, made as the job's owner (the calling thread's user), naming `port`;
    // empty when they could not be made.
    std::function<std::string(OneMachine&, const std::string& owner, int port)> request;
    const char* failed;
};

const ToTheUsersPort kToTheUsersPort[] = {
    // The answer of a command for another cluster: the refusal repeats the name of the
    // cluster asked for (about 12 MB).
    {"a remote command's answer",
     [](OneMachine&, const std::string&, int port) {
         return requestBytes(BV_API_PROCESS, BV_SCHEDD, transNumber(Trans::RemoteCmd), [&](BvStream& s) {
             QueryParms q(0);
             q.commandKind = REMOTE_QUERY;
             q.flags = QueryParms::QUERY_ALL;
             auto* r = new RemoteCmdParms;
             r->remoteCluster = string(std::string(12u << 20, 'x').c_str());
             r->SocketPort = port;
             r->OrigCmd = transNumber(Trans::Query);
             q.remoteParms(r);
             return s.route(static_cast<Element&>(q)) != 0;
         });
     },
     "Cannot send the return data"},
    // The start failure of a checkpoint order to its reply port: the order names a step that
    // is not there, and the update repeats its id (about 12 MB with the refusal's text).
    {"a checkpoint update to the order's reply port",
     [](OneMachine&, const std::string&, int port) {
         return requestBytes(BV_API_PROCESS, BV_SCHEDD, transNumber(Trans::CkptOrder), [&](BvStream& s) {
             CkptParms order(0);
             order.stepId() = string(("node1.999." + std::string(6u << 20, '0')).c_str());
             order.replyPort = port;
             Element* e = &order;
             return s.route(e) != 0;
         });
     },
     "Cannot send checkpoint update"},
    // The step record of a job of the API kind to its API port, as the step changes state (it
    // is dispatched, and removed once its start fails: such a job brings no executable).
    {"a step record to the job's API port",
     [](OneMachine& m, const std::string& owner, int port) { return apiJobArrival(m.portOf("Brev_schedd"), owner, port); },
     "cannot notify API"},
};

}  // namespace

// What the scheduler daemon sends to a port a plain user chose and listens on goes out without
// the daemon's thread control: a process that takes the connection and reads nothing of a
// large answer holds only that answer's queue, and the daemon serves a submission meanwhile.
TEST(SlowReaders, WhatGoesToAPortTheUserChoseNotReadHoldsNothingButItsConnection) {
    const std::string owner = OneMachine::jobUser();
    if (owner.empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    for (const ToTheUsersPort& c : kToTheUsersPort) {
        SCOPED_TRACE(c.what);
        OneMachine m;
        ASSERT_TRUE(m.start());
        const std::string schedLog = m.log("SchedLog");
        int port = 0;
        const int lfd = listenSmall(port);
        ASSERT_GE(lfd, 0);
        std::string bytes;
        ASSERT_TRUE(runAsUser(owner, [&] { bytes = c.request(m, owner, port); }));
        ASSERT_FALSE(bytes.empty());
        int fd = connectSmall(m.portOf("Brev_schedd"));
        ASSERT_GE(fd, 0);
        std::thread writer = sendingAll(fd, bytes);
        // The daemon connects to the port; what it sends begins to come, and none of it is read.
        pollfd p{lfd, POLLIN, 0};
        int afd = poll(&p, 1, 60000) == 1 ? accept(lfd, nullptr, nullptr) : -1;
        EXPECT_GE(afd, 0) << TestCluster::readFile(schedLog).substr(0, 4000);
        if (afd >= 0) {
            EXPECT_TRUE(waitUntil([&] { return answerWaiting(afd); }, 60s));
            // A submission is served meanwhile.
            std::string out;
            EXPECT_FALSE(m.submit("echo done\n", out).empty()) << out;
            // Still being sent: the submission did not wait for it.
            EXPECT_GT(peerSendQueue(afd), 0) << "it went out whole, or its send ended, before the submission";
            EXPECT_EQ(TestCluster::readFile(schedLog).find(c.failed), std::string::npos)
                << "the submission was served only once the send had timed out";
            ::close(afd);
        }
        ::close(lfd);
        ::shutdown(fd, SHUT_RDWR);
        writer.join();
        ::close(fd);
    }
}

namespace {

// The execution daemon's starter in this test: the first step's starter asks the daemon for its
// step as a starter does and then stops answering, as a starter stopped at that moment does: it
// reads nothing of the answer and never acknowledges it; once the file "release" appears in
// BREV_MUTE_STARTER_DIR (or two minutes passed) it ends. It takes the file "mute.pid" there (its
// pid), and writes "asked" once the daemon's answer waits unread. Every other starter is the
// real one.
BREV_TEST_ROLE_MAIN(mute_starter) {
    std::vector<std::string> args(argv, argv + argc);
    std::string stepId, comm;
    starterArgs(args, stepId, comm);
    const char* dirEnv = getenv("BREV_MUTE_STARTER_DIR");
    const char* real = getenv("BREV_REAL_STARTER");
    const std::string dir = dirEnv ? dirEnv : "";
    int pidFd = -1;
    if (!stepId.empty() && !dir.empty())
        pidFd = open((dir + "/mute.pid").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (pidFd < 0) {
        if (!real) return 9;
        argv[0] = const_cast<char*>(real);
        execv(real, argv);
        return 9;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    if (write(pidFd, pid.data(), pid.size()) != (ssize_t)pid.size()) return 9;
    close(pidFd);
    brev::wire::SendJobStepRequest request;
    request.stepId = string(stepId.c_str());
    sendUnix(
        comm + "/startd_sun", transNumber(Trans::SendJobStep), [&](BvStream& s) { return request.encode(s) != 0; },
        [&](BvStream& s) {
            pollfd p{s.get_fd(), POLLIN, 0};
            if (waitUntil([&] { return poll(&p, 1, 0) == 1; }, 60s)) std::ofstream(dir + "/asked") << "asked\n";
            struct stat st;
            waitUntil([&] { return lstat((dir + "/release").c_str(), &st) == 0; }, 120s);
            // Gone without a word more: the connection closes unanswered.
            _exit(0);
            return false;
        });
    return 0;
}

}  // namespace

// A starter that asks the execution daemon for its step and then stops answering (stopped, or
// hung, before it reads the step) holds only its own connection: meanwhile the daemon starts
// another job's step and goes on reporting its machine, and the wait for the silent starter's
// acknowledgement ends only at its time-out.
TEST(SlowReaders, AStarterThatAsksForItsStepAndStopsAnsweringHoldsNothingButItsConnection) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    const std::string flags = m.dir() + "/mute";
    ASSERT_EQ(mkdir(flags.c_str(), 0755), 0);
    // The starter's privilege checker is found beside the configured starter program.
    const std::string bin = m.dir() + "/starter";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(symlink(selfExe().c_str(), (bin + "/Brev_starter").c_str()), 0);
    ASSERT_EQ(symlink(BREV_BIN_DIR "/bvcheckpriv", (bin + "/bvcheckpriv").c_str()), 0);
    m.cluster().set("STARTER", bin + "/Brev_starter");
    m.cluster().set("PRESTARTED_STARTERS", "0");
    m.daemonEnv["BREV_TEST_ROLE"] = "mute_starter";
    m.daemonEnv["BREV_MUTE_STARTER_DIR"] = flags;
    m.daemonEnv["BREV_REAL_STARTER"] = std::string(BREV_BIN_DIR) + "/Brev_starter";
    ASSERT_TRUE(m.start());
    const std::string startLog = m.log("StartLog");
    const std::string schedLog = m.log("SchedLog");
    std::string out;
    const std::string first = m.submit("echo first\n", out);
    ASSERT_FALSE(first.empty()) << out;
    // The daemon has answered the silent starter, which reads none of it.
    ASSERT_TRUE(TestCluster::waitForText(flags + "/asked", "asked", 90)) << TestCluster::readFile(startLog);

    // Another job is started, runs and completes meanwhile.
    std::string out2;
    const std::string second = m.submit("echo second\n", out2);
    ASSERT_FALSE(second.empty()) << out2;
    EXPECT_TRUE(waitUntil([&] { return OneMachine::completions(TestCluster::readFile(schedLog))[second + ".0"] == 1; },
                          150s))
        << TestCluster::readFile(startLog);
    // And the machine goes on reporting to the resource manager.
    const std::string resLog = m.log("ResourceMgrLog");
    const std::string update = "STARTD update for \"node1\"";
    const int before = TestCluster::countOf(resLog, update);
    EXPECT_TRUE(TestCluster::waitForCount(resLog, update, before + 2, 150));
    const std::string timedOut = "Cannot receive ack from Starter for step " + first + ".0";
    EXPECT_EQ(TestCluster::readFile(startLog).find(timedOut), std::string::npos)
        << "the daemon went on only once its wait for the silent starter had timed out";

    // Released, the silent starter goes without acknowledging: the wait ends and says so.
    std::ofstream(flags + "/release") << "release\n";
    EXPECT_TRUE(TestCluster::waitForText(startLog, timedOut, 60)) << TestCluster::readFile(startLog);
}

// A prestarted starter that reads nothing (stopped) when its step is handed to it, the step
// larger than the connection's buffers hold: the daemon's write of the step holds only that
// starter's queue. Meanwhile another job's step is started, runs and completes; once the
// starter goes on, its step runs to its end too.
TEST(SlowReaders, AStoppedPrestartedStarterHandedALargeStepHoldsNothingButItsQueue) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    m.cluster().set("PRESTARTED_STARTERS", "1");
    ASSERT_TRUE(m.start());
    const std::string startLog = m.log("StartLog");
    const std::string schedLog = m.log("SchedLog");
    const std::string ready = "@@@ AvailableStarterCmd pid ";
    ASSERT_TRUE(TestCluster::waitForText(startLog, ready, 60)) << TestCluster::readFile(startLog);
    const std::string log = TestCluster::readFile(startLog);
    const pid_t prestarted = (pid_t)std::atoi(log.c_str() + log.find(ready) + ready.size());
    ASSERT_GT(prestarted, 1);
    ASSERT_EQ(kill(prestarted, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{prestarted};
    // About 300 KB of environment (in variables a program can take): more than the Unix
    // connection to the starter holds.
    std::string env = "environment = ";
    for (int i = 0; i < 5; i++) env += (i ? ";BIG" : "BIG") + std::to_string(i) + "=" + std::string(60000, 'e');
    std::string out;
    const std::string first = m.submit("echo first\n", out, {env});
    ASSERT_FALSE(first.empty()) << out;
    ASSERT_TRUE(TestCluster::waitForText(startLog, "Step " + first + ".0: Starting. Starter process id = " +
                                                       std::to_string(prestarted), 90))
        << TestCluster::readFile(startLog);

    // Another job is started, runs and completes meanwhile.
    std::string out2;
    const std::string second = m.submit("echo second\n", out2);
    ASSERT_FALSE(second.empty()) << out2;
    EXPECT_TRUE(waitUntil([&] { return OneMachine::completions(TestCluster::readFile(schedLog))[second + ".0"] == 1; },
                          150s))
        << TestCluster::readFile(startLog);
    EXPECT_EQ(TestCluster::readFile(startLog).find("Cannot send job to Starter for step " + first + ".0"),
              std::string::npos)
        << "the daemon went on only once its send to the stopped starter had failed";

    // The starter goes on: it takes its step, and the step completes.
    kill(prestarted, SIGCONT);
    EXPECT_TRUE(waitUntil([&] { return OneMachine::completions(TestCluster::readFile(schedLog))[first + ".0"] == 1; },
                          150s))
        << TestCluster::readFile(startLog);
}
