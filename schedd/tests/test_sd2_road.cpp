// Ending a running step through the real Brev_schedd with fake execution daemons: the
// central manager's removal sends the kill order to the step's machines, the step ends
// Removed when they report it removed, the central manager is told, the owner is mailed
// and the step's history record is written and reads back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>
#include <mutex>

#include "model/HierarchicalCommunique.h"
#include "model/HierarchicalData.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Status.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "net/BvStream.h"
#include "net/FileDesc.h"
#include "schedd/tests/SqTestSupport.h"

using namespace sqtest;

namespace {
struct Commands {
    std::mutex mu;
    std::vector<std::pair<int, std::string>> got;  // command, first destination
    void attach(Peer& p) {
        p.on(103, [this](int, BvStream& s) {
            HierarchicalCommunique hc(BV_NO_DAEMON, BV_NO_DAEMON, 0);
            int ok = hc.route(s);
            s.skiprecord();
            s.encode();
            int ack = ok ? 1 : 0;
            s.route(ack);
            s.endofrecord(TRUE);
            std::lock_guard<std::mutex> g(mu);
            if (auto* c = dynamic_cast<HierJobCmd*>(hc.data()))
                got.push_back({c->command, hc.destinations().empty() ? "" : hc.destinations()[0].str()});
        });
    }
    int count(int command) {
        std::lock_guard<std::mutex> g(mu);
        int n = 0;
        for (auto& c : got) n += c.first == command;
        return n;
    }
    bool waitFor(int command, int times = 1) {
        for (int i = 0; i < 400 && count(command) < times; i++) usleep(50000);
        return count(command) >= times;
    }
};

int jobStart(int port, const std::string& stepId, int n, int dispatchTime) {
    int answer = -99;
    string id(stepId);
    sendFrom(
        kCm, port, 3, 3,
        [&](BvStream& s) {
            Job* j = makeJob(n);
            Step* st = j->firstStep();
            st->stepVars()->notification = 0;  // as the job was submitted: mailed, restartable
            st->stepVars()->flags |= 0x1;
            st->dispatchTime = dispatchTime;
            for (const char* m : {kExec1, kExec2})
                st->addMachine(dynamic_cast<BvMachine*>(Machine::get_machine(m)), new Status(Status::STATE_PENDING));
            Element* e = st;
            bool ok = s.route(id) && s.route(e);
            j->rel_ref("test");
            return ok;
        },
        [&](BvStream& s) { return s.route(answer) != 0; });
    return answer;
}

int report(const char* from, int port, const std::string& stepId, int dispatchTime, int code) {
    int ack = -99;
    string id(stepId);
    sendFrom(
        from, port, 4, 63,
        [&](BvStream& s) {
            Status st((Status::state_code)code);
            Element* e = &st;
            return s.route(id) && s.route(dispatchTime) && s.route(e) && s.endofrecord(TRUE);
        },
        [&](BvStream& s) {
            if (!s.route(ack)) return false;
            if (ack == 99) {
                s.encode();
                int nets = 0;
                return s.route(nets) && s.endofrecord(TRUE);
            }
            return true;
        });
    return ack;
}

// Sends a restartable job whose owner is always mailed and takes its step to Running on both machines.
std::string runningStep(ScheddSetup& t, Commands&, int dt) {
    std::string host;
    int n = 0;
    if (!getJobid(t.port, host, n)) return "";
    Job* j = makeJob(n);
    j->firstStep()->stepVars()->notification = 0;
    j->firstStep()->stepVars()->flags |= 0x1;  // may be restarted after a vacate
    int a1, a2;
    bool ok = submit(t.port, j, "#!/bin/sh\n", a1, a2) && a1 == 1;
    j->rel_ref("test");
    if (!ok || !t.cm->waitFor(7)) return "";
    std::string step = "localhost." + std::to_string(n) + ".0";
    if (jobStart(t.port, step, n, dt) != 1) return "";
    report(kExec1, t.port, step, dt, 2);
    report(kExec2, t.port, step, dt, 2);
    report(kExec1, t.port, step, dt, 4);
    report(kExec2, t.port, step, dt, 4);
    return t.logHas("->Running(new)") ? step : "";
}

std::vector<std::string> historySteps(const std::string& path) {
    std::vector<std::string> ids;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return ids;
    if (lseek(fd, 0, SEEK_END) <= 0) {
        ::close(fd);
        return ids;
    }
    lseek(fd, 0, SEEK_SET);
    BvStream s(new FileDesc(fd), true);
    s.decode();
    for (int n = 0; n < 10; n++) {
        Element* e = nullptr;
        if (!s.route(e) || !e) break;
        if (Job* j = dynamic_cast<Job*>(e)) {
            UiLink<JobStep>* c = nullptr;
            for (JobStep* js = j->getFirstJobStep(c); js; js = j->getNextJobStep(c)) ids.push_back(js->id().str());
        }
        e->deallocate();
        if (!s.skiprecord()) break;
    }
    return ids;
}
}  // namespace

TEST(Sd2Road, RemoveOfARunningStepKillsItMailsTheOwnerAndRecordsItsHistory) {
    brevtest::TestCluster scratch;
    std::string mailOut = scratch.dir() + "/mail.out", mailer = scratch.dir() + "/mail.sh";
    std::ofstream(mailer) << "#!/bin/sh\necho \"ARGS $*\" >> " << mailOut << "\ncat >> " << mailOut << "\n";
    chmod(mailer.c_str(), 0755);
    // The orders outlive the fakes that record them.
    Commands cmds;
    ScheddSetup t({{"MAIL", mailer}, {"ACCT", "true"}});
    cmds.attach(*t.exec1);
    cmds.attach(*t.exec2);
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.started()) << t.logText();
    const int dt = 2000;
    std::string step = runningStep(t, cmds, dt);
    ASSERT_FALSE(step.empty()) << t.logText();

    // The central manager removes the step: the kill order goes down the tree.
    int ack = -99;
    string sid(step), user("alice");
    ASSERT_TRUE(sendFrom(kCm, t.port, 3, 6, [&](BvStream& s) { return s.route(sid) && s.route(user); },
                         [&](BvStream& s) { return s.route(ack) != 0; }));
    EXPECT_EQ(1, ack);
    ASSERT_TRUE(cmds.waitFor(53)) << t.logText();
    EXPECT_TRUE(t.logHas("->Remove Pending(new)")) << t.logText();
    // A second removal while the first is under way changes nothing.
    ack = -99;
    sendFrom(kCm, t.port, 3, 6, [&](BvStream& s) { return s.route(sid) && s.route(user); },
             [&](BvStream& s) { return s.route(ack) != 0; });
    EXPECT_EQ(1, ack);
    EXPECT_TRUE(t.logHas("Cannot remove step " + step + ", remove already in progress."));

    // Both machines report the step removed: it ends Removed.
    for (const char* m : {kExec1, kExec2}) {
        int a = report(m, t.port, step, dt, 13);
        EXPECT_TRUE(a == 1 || a == 99) << a;
    }
    EXPECT_TRUE(t.cm->waitFor(8)) << t.logText();
    for (int i = 0; i < 200 && brevtest::TestCluster::readFile(mailOut).find("canceled by") == std::string::npos; i++)
        usleep(50000);
    std::string mail = brevtest::TestCluster::readFile(mailOut);
    EXPECT_NE(std::string::npos, mail.find("ARGS -oi -- nobody@localhost")) << mail << t.logText();
    // The refused second removal did not add its name again.
    EXPECT_NE(std::string::npos, mail.find("The job step was canceled by alice at: ")) << mail;
    EXPECT_NE(std::string::npos, mail.find("Exited at: ")) << mail;

    std::vector<std::string> hist = historySteps(t.spool + "/history");
    ASSERT_EQ(1u, hist.size()) << t.logText();
    EXPECT_EQ(step, hist[0]);
}

TEST(Sd2Road, MalformedAndUnknownRemovals) {
    ScheddSetup t;
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.started()) << t.logText();
    struct Case {
        const char* from;
        std::string id;
        int ack;
    } cases[] = {{kCm, "", -1}, {kCm, "localhost.999.0", 1}};
    for (const Case& c : cases) {
        int ack = -99;
        string sid(c.id), user("bob");
        sendFrom(c.from, t.port, 3, 6, [&](BvStream& s) { return s.route(sid) && s.route(user); },
                 [&](BvStream& s) { return s.route(ack) != 0; });
        EXPECT_EQ(c.ack, ack) << c.id;
    }
    // The unknown step is reported gone to the central manager.
    EXPECT_TRUE(t.cm->waitFor(8)) << t.logText();
    // Only the central manager may remove.
    int ack = -99;
    string sid("localhost.999.0"), user("bob");
    sendFrom(kStranger, t.port, 3, 6, [&](BvStream& s) { return s.route(sid) && s.route(user); },
             [&](BvStream& s) { return s.route(ack) != 0; }, 3);
    EXPECT_NE(1, ack);
}

TEST(Sd2Road, VacateAndRejectTakeTheStepBackToIdle) {
    Commands cmds;
    ScheddSetup t;
    cmds.attach(*t.exec1);
    cmds.attach(*t.exec2);
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.started()) << t.logText();
    const int dt = 3000;
    std::string step = runningStep(t, cmds, dt);
    ASSERT_FALSE(step.empty()) << t.logText();

    // The central manager vacates the running step (JobTerminate, type 1): vacate orders go
    // out, and when both machines report it vacated the step is Idle again, reported Vacated.
    int ack = -99, type = 1;
    string sid(step), user("operator");
    ASSERT_TRUE(sendFrom(kCm, t.port, 3, 133,
                         [&](BvStream& s) { return s.route(sid) && s.route(user) && s.route(type); },
                         [&](BvStream& s) { return s.route(ack) != 0; }));
    EXPECT_EQ(1, ack);
    ASSERT_TRUE(cmds.waitFor(56)) << t.logText();
    EXPECT_TRUE(t.logHas("->Vacate Pending(new)")) << t.logText();
    for (const char* m : {kExec1, kExec2}) {
        int a = report(m, t.port, step, dt, 14);
        EXPECT_TRUE(a == 1 || a == 99) << a;
    }
    EXPECT_TRUE(t.logHas("Vacate Pending(cur)->Idle(new)")) << t.logText();
    EXPECT_TRUE(t.cm->waitFor(12)) << t.logText();
    EXPECT_TRUE(cmds.waitFor(17)) << t.logText();

    // Started again, then refused by the first machine: the other one is vacated and the
    // step goes back to Idle, reported Rejected with the rejecting machine.
    const int dt2 = 3100;
    ASSERT_EQ(1, jobStart(t.port, step, std::stoi(step.substr(step.find('.') + 1)), dt2)) << t.logText();
    report(kExec1, t.port, step, dt2, 2);
    report(kExec2, t.port, step, dt2, 4);
    int vacates = cmds.count(56);
    report(kExec1, t.port, step, dt2, 12);
    EXPECT_TRUE(t.logHas("->Reject Pending(new)")) << t.logText();
    ASSERT_TRUE(cmds.waitFor(56, vacates + 1)) << t.logText();
    int a = report(kExec2, t.port, step, dt2, 14);
    EXPECT_TRUE(a == 1 || a == 99) << a;
    EXPECT_TRUE(t.logHas("Reject Pending(cur)->Idle(new)")) << t.logText();
    EXPECT_TRUE(t.cm->waitFor(11)) << t.logText();
}
