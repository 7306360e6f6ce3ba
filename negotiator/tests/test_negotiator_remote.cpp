// Brev_negotiator's answers to the commands and queries of another cluster, sent as this
// cluster's inbound scheduler daemon hands them on; a fake scheduler daemon takes the orders
// that follow.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "config/BvModifyParms.h"
#include "config/CmdParms.h"
#include "config/HoldParms.h"
#include "config/RemoteCmd.h"
#include "core/EnCrypt.h"
#include "model/Job.h"
#include "model/Step.h"
#include "tests/support/FakePeer.h"
#include "tests/support/MinimalJob.h"
#include "tests/support/OneMachine.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/CmJobMessages.h"
#include "wire/Element.h"
#include "wire/FileDesc.h"
#include "wire/ManagerMessages.h"
#include "wire/StepMessages.h"
#include "wire/Transactions.h"

using namespace brevtest;

namespace {

constexpr const char* kKey = "the-key-of-this-cluster";

// One order the fake scheduler daemon took: its number, step and value (the user of a
// removal, the priority of a change, the flag word of a hold).
struct Order {
    int number;
    std::string step;
    std::string value;
};

struct RemoteRig {
    TestCluster cluster;
    int port = freePort();
    // What the fake peers' handlers record: made before them and gone after them.
    std::mutex mu;
    std::vector<Order> orders;
    FakePeer schedd;
    FakePeer master;
    Daemon negotiator;

    explicit RemoteRig(bool withKey = false) {
        for (const char* k : {"LOG", "SPOOL", "EXECUTE", "COMM"}) cluster.set(k, cluster.dir());
        cluster.set("CENTRAL_MANAGER_LIST", "cm");
        cluster.set("RESOURCE_MGR_LIST", "cm");
        cluster.set("CLUSTER_NAME", "beta");
        cluster.set("BREV_ADMIN", "boss");
        cluster.set("NEGOTIATOR_LOG", cluster.dir() + "/NegotiatorLog");
        cluster.set("NEGOTIATOR_DEBUG", "D_ALWAYS D_FULLDEBUG 0x100000");
        cluster.set("NEGOTIATOR_STREAM_PORT", std::to_string(port));
        cluster.set("SCHEDD_STREAM_PORT", std::to_string(schedd.port()));
        cluster.set("MASTER_STREAM_PORT", std::to_string(master.port()));
        cluster.set("STARTD_STREAM_PORT", std::to_string(freePort()));
        if (withKey) {
            std::string path = cluster.dir() + "/verification.key";
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            (void)!::write(fd, kKey, strlen(kKey));
            ::close(fd);
            cluster.set("VERIFICATION_KEY_FILE", path);
        }
        cluster.machine("cm", "127.0.0.1");
        cluster.machine("m2", "127.0.0.9");
        cluster.appendText("[class short]\n[class long]\n"
                           "[machine_group front]\nMACHINE_LIST = cm\n"
                           "[machine_group back]\nMACHINE_LIST = m2\n");
        cluster.write();
        auto record = [this](int number, const std::string& step, const std::string& value) {
            std::lock_guard<std::mutex> g(mu);
            orders.push_back({number, step, value});
        };
        auto ack = [](BvStream& s) {
            s.encode();
            int one = 1;
            s.route(one);
            s.endofrecord(TRUE);
        };
        schedd.on(6, [=](int, BvStream& s) {
            string id, user;
            s.route(id) && s.route(user);
            record(6, id.str(), user.str());
            ack(s);
        });
        schedd.on(5, [=](int, BvStream& s) {
            brev::wire::JobPrioRequest r;
            r.decode(s);
            record(5, r.stepId.str(), std::to_string(r.priority));
            ack(s);
        });
        schedd.on(4, [=](int, BvStream& s) {
            brev::wire::JobFlagsRequest r;
            r.decode(s, s.peerVersion());
            record(4, r.stepId.str(), std::to_string(r.flags));
            ack(s);
        });
        schedd.on(35, [=](int, BvStream& s) {
            Element* e = nullptr;
            Element::route_decode(s, e);
            auto* p = dynamic_cast<BvModifyParms*>(e);
            for (int i = 0; p && i < p->stepIds.count(); i++) record(35, p->stepIds[i].str(), p->user.str());
            disposeElement(e);
        });
        negotiator.start("Brev_negotiator", {"-f"}, cluster.env("cm"), cluster.dir() + "/negotiator.out");
        EXPECT_TRUE(TestCluster::waitForText(cluster.dir() + "/NegotiatorLog", "STARTING UP"));
        EXPECT_TRUE(waitUntil([&] {
            FileDesc* f = FileDesc::connectTcp("127.0.0.1", port, 2);
            delete f;
            return f != nullptr;
        }));
    }

    std::string log() const { return TestCluster::readFile(cluster.dir() + "/NegotiatorLog"); }

    std::vector<Order> ordersFor(const std::string& step) {
        std::lock_guard<std::mutex> g(mu);
        std::vector<Order> out;
        for (auto& o : orders)
            if (o.step == step) out.push_back(o);
        return out;
    }

    // A job of one idle step (cm.<number>.0) of `owner`, as its scheduler daemon sends it.
    bool sendJob(int number, const char* owner) {
        Job* job = serialJob(number, "cm", "test");
        job->owner = owner;
        bool ok = announceJobFrom("127.0.0.1", port, job);
        job->rel_ref("test");
        return ok;
    }

    // The execution daemon of cm reports `starters` starters for the class `classes`.
    bool sendMachine(long long starters, const char* classes) {
        brev::wire::MachineReport r{"cm",
                                    {brev::wire::MachineValue::ofText(25034, string(classes)),
                                     brev::wire::MachineValue::ofText(25091, string("Drain")),
                                     brev::wire::MachineValue::ofNumber(25087, starters)},
                                    {}};
        return sendTransaction("127.0.0.1", port, BV_STARTD, BV_NEGOTIATOR, transNumber(Trans::StartdInfo),
                               [&](BvStream& s) { return r.encode(s) != 0; });
    }

    // Sends the parameters (sealed under `key` when given) as transaction `t`; the first int
    // of the answer, -99 when there was none.
    int command(Trans t, CmdParms* p, const char* key = nullptr,
                const std::function<bool(BvStream&)>& more = nullptr) {
        if (key)
            for (unsigned w : brev::enCryptData(cmdVerificationText(p), key)) p->words.insert(w);
        int answer = -99;
        sendTransaction("127.0.0.1", port, BV_SCHEDD, BV_NEGOTIATOR, transNumber(t),
                        [&](BvStream& s) {
                            Element* e = p;
                            return s.route(e) != 0;
                        },
                        [&](BvStream& s) {
                            bool ok = s.route(answer) && s.skiprecord();
                            return ok && (!more || more(s));
                        });
        return answer;
    }
};

QueryParms* parms(int kind, const char* user) {
    auto* q = new QueryParms();
    q->get_ref("test");
    q->commandKind = kind;
    q->user = user;
    return q;
}

// Reads elements up to the closing integer element: the contexts read, which the caller
// disposes of; false when the list did not end with an integer element.
bool readList(BvStream& s, std::vector<Element*>& got) {
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) return false;
        if (e->type() == BV_INTEGER) {
            e->deallocate();
            return s.skiprecord() != 0;
        }
        got.push_back(e);
    }
}

bool query(RemoteRig& rig, Trans t, QueryParms* q, const std::function<bool(BvStream&)>& read) {
    return sendTransaction("127.0.0.1", rig.port, BV_SCHEDD, BV_NEGOTIATOR, transNumber(t),
                           [&](BvStream& s) {
                               Element* e = q;
                               return s.route(e) != 0;
                           },
                           read);
}

}  // namespace

// Priority, cancel and hold: the owner of the step and an administrator have it ordered at the
// step's scheduler daemon (answer 0); another user has nothing done (answer 1).
TEST(NegotiatorRemote, CommandsForJobsAreCarriedOutForTheOwnerAndAnAdministratorOnly) {
    RemoteRig rig;
    ASSERT_TRUE(rig.negotiator.running());
    struct Case {
        Trans trans;
        int kind;
        const char* user;
        int answer;
        int order;          // the number the scheduler daemon is sent, 0 none
        const char* value;  // what it carries
    };
    const Case cases[] = {
        {Trans::UserPrioCmd, REMOTE_PRIO, "alice", 0, 5, "77"},
        {Trans::UserPrioCmd, REMOTE_PRIO, "bob", 1, 0, ""},
        {Trans::UserPrioCmd, REMOTE_PRIO, "boss", 0, 5, "77"},
        {Trans::UserCancelCmd, REMOTE_CANCEL, "alice", 0, 6, "alice"},
        {Trans::UserCancelCmd, REMOTE_CANCEL, "bob", 1, 0, ""},
        {Trans::UserCancelCmd, REMOTE_CANCEL, "boss", 0, 6, "boss"},
        {Trans::ScheddHold, REMOTE_HOLD, "alice", 0, 4, "16"},
        {Trans::ScheddHold, REMOTE_HOLD, "bob", 1, 0, ""},
        {Trans::ScheddHold, REMOTE_HOLD, "boss", 0, 4, "16"},
    };
    int number = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(transaction_name(transNumber(c.trans))) + " by " + c.user);
        ASSERT_TRUE(rig.sendJob(number, "alice"));
        std::string step = "cm." + std::to_string(number) + ".0";
        QueryParms* q = parms(c.kind, c.user);
        // A cancel names the job, the others the step.
        if (c.kind == REMOTE_CANCEL)
            q->jobIds().insert(string(("cm." + std::to_string(number)).c_str()));
        else
            q->stepIds().insert(string(step.c_str()));
        q->word = 77;
        EXPECT_EQ(rig.command(c.trans, q), c.answer) << rig.log();
        q->rel_ref("test");
        if (c.order) {
            ASSERT_TRUE(rig.schedd.waitFor(c.order, 1 + (c.user == std::string("boss") ? 1 : 0))) << rig.log();
            auto got = rig.ordersFor(step);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].number, c.order);
            EXPECT_EQ(got[0].value, c.value);
        } else {
            EXPECT_TRUE(waitUntil([&] { return rig.log().find("belongs to alice, not to bob") != std::string::npos; }));
            EXPECT_TRUE(rig.ordersFor(step).empty());
        }
        ++number;
    }
    // A release of the held step (hold type 3) lifts the user hold.
    QueryParms* q = parms(REMOTE_HOLD, "alice");
    q->stepIds().insert(string("cm.7.0"));
    q->word2 = 3;
    EXPECT_EQ(rig.command(Trans::ScheddHold, q), 0) << rig.log();
    q->rel_ref("test");
    ASSERT_TRUE(rig.schedd.waitFor(4, 3)) << rig.log();
    auto got = rig.ordersFor("cm.7.0");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].value, "0");
    // A system hold is an administrator's.
    q = parms(REMOTE_HOLD, "alice");
    q->stepIds().insert(string("cm.7.0"));
    q->word2 = 1;
    EXPECT_EQ(rig.command(Trans::ScheddHold, q), 1) << rig.log();
    q->rel_ref("test");
    // The user list selects every step of its users, also for an administrator.
    ASSERT_TRUE(rig.sendJob(20, "carol"));
    ASSERT_TRUE(rig.sendJob(21, "carol"));
    q = parms(REMOTE_CANCEL, "boss");
    brev::users(*q).insert(string("carol"));
    EXPECT_EQ(rig.command(Trans::UserCancelCmd, q), 0) << rig.log();
    q->rel_ref("test");
    // The orders reach the one scheduler daemon in step order: once the last is there, no
    // step of another user has been ordered removed.
    ASSERT_TRUE(waitUntil([&] { return rig.ordersFor("cm.21.0").size() == 1; })) << rig.log();
    EXPECT_EQ(rig.ordersFor("cm.20.0").size(), 1u);
    EXPECT_EQ(rig.schedd.count(6), 4);
    EXPECT_TRUE(rig.negotiator.running());
}

// With a verification key configured, parameters that are not sealed under it are refused;
// so is a well-sealed command that a user (not a daemon) sends.
TEST(NegotiatorRemote, ACommandWhoseSealDoesNotVerifyOrThatAUserSendsIsRefused) {
    RemoteRig rig(true);
    ASSERT_TRUE(rig.negotiator.running());
    ASSERT_TRUE(rig.sendJob(1, "alice"));
    std::string user = OneMachine::jobUser();
    if (!user.empty()) {
        QueryParms* q = parms(REMOTE_CANCEL, "alice");
        q->stepIds().insert(string("cm.1.0"));
        int answer = 0;
        ASSERT_TRUE(runAsUser(user, [&] { answer = rig.command(Trans::UserCancelCmd, q, kKey); }));
        q->rel_ref("test");
        EXPECT_EQ(answer, -99);  // no answer: the listener refused the request
    }
    for (const char* key : {(const char*)nullptr, "another key"}) {
        QueryParms* q = parms(REMOTE_CANCEL, "alice");
        q->stepIds().insert(string("cm.1.0"));
        EXPECT_EQ(rig.command(Trans::UserCancelCmd, q, key), 1) << rig.log();
        q->rel_ref("test");
    }
    EXPECT_TRUE(waitUntil([&] { return rig.log().find("do not verify; nothing is done") != std::string::npos; }));
    EXPECT_TRUE(rig.ordersFor("cm.1.0").empty());
    QueryParms* q = parms(REMOTE_CANCEL, "alice");
    q->stepIds().insert(string("cm.1.0"));
    EXPECT_EQ(rig.command(Trans::UserCancelCmd, q, kKey), 0) << rig.log();
    q->rel_ref("test");
    EXPECT_TRUE(rig.schedd.waitFor(6)) << rig.log();
    EXPECT_EQ(rig.log().find(kKey), std::string::npos);
}

// A modify another user asks for is refused with its lists: the reasons only for a peer above
// protocol 149. The owner's goes on to the scheduler daemon as JobModify.
TEST(NegotiatorRemote, AModifyIsRefusedWithItsListsOrCarriedOutAtTheSchedulerDaemon) {
    RemoteRig rig;
    ASSERT_TRUE(rig.negotiator.running());
    ASSERT_TRUE(rig.sendJob(1, "alice"));
    auto modify = [](const char* user) {
        auto* p = new BvModifyParms();
        p->get_ref("test");
        p->commandKind = REMOTE_MODIFY;
        p->user = user;
        p->stepIds.insert(string("cm.1.0"));
        p->add((int)BvModifyParms::WALL_CLOCK | (int)BvModifyParms::EXTEND_HARD, Element::allocate_int(5));
        return p;
    };
    for (int version : {149, 150}) {
        SCOPED_TRACE(version);
        ClientVersion as(version);
        BvModifyParms* p = modify("bob");
        Vector<int> codes(0, 5);
        Vector<string> ids(0, 5), reasons(0, 5);
        bool more = false;
        int rc = rig.command(Trans::JobModify, p, nullptr, [&](BvStream& s) {
            if (!s.route(codes) || !s.route(ids)) return false;
            if (version > 149 && !s.route(reasons)) return false;
            more = s.route(reasons) != 0;  // nothing else stands in the record
            s.skiprecord();
            return true;
        });
        p->rel_ref("test");
        EXPECT_NE(rc, 0);
        ASSERT_EQ(codes.count(), 1);
        EXPECT_EQ(codes[0], 2);
        ASSERT_EQ(ids.count(), 1);
        EXPECT_EQ(ids[0], "cm.1.0");
        if (version > 149) {
            ASSERT_EQ(reasons.count(), 1);
            EXPECT_NE(reasons[0].str().find("belongs to alice, not to bob"), std::string::npos);
        }
        EXPECT_FALSE(more);
    }
    // An unknown kind of change is refused too.
    BvModifyParms* p = modify("alice");
    p->add(13, Element::allocate_int(1));
    EXPECT_NE(rig.command(Trans::JobModify, p, nullptr, [](BvStream& s) { return s.skiprecord() != 0; }), 0);
    p->rel_ref("test");
    EXPECT_TRUE(rig.ordersFor("cm.1.0").empty());
    p = modify("alice");
    EXPECT_EQ(rig.command(Trans::JobModify, p), 0) << rig.log();
    p->rel_ref("test");
    ASSERT_TRUE(rig.schedd.waitFor(35)) << rig.log();
    auto got = rig.ordersFor("cm.1.0");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value, "alice");
}

// The class, machine, cluster and job queries: their replies read as the inbound scheduler
// daemon reads them.
TEST(NegotiatorRemote, QueriesAnswerClassesMachineGroupsTheClusterAndSelectedJobs) {
    RemoteRig rig;
    ASSERT_TRUE(rig.negotiator.running());
    ASSERT_TRUE(rig.sendMachine(3, "short"));
    ASSERT_TRUE(waitUntil([&] { return rig.log().find("STARTD_INFO: cm state") != std::string::npos; })) << rig.log();

    // Classes: the configuration's, with the starters of the machines that run each; the
    // drained machine has none free.
    QueryParms* q = parms(REMOTE_QUERY, "alice");
    Vector<string> names(0, 5);
    Vector<int> most(0, 5), open(0, 5), constraints(0, 5);
    ASSERT_TRUE(query(rig, Trans::QueryClassesCmd, q, [&](BvStream& s) {
        return s.route(names) && s.route(most) && s.route(open) && s.route(constraints) && s.skiprecord();
    })) << rig.log();
    ASSERT_EQ(names.count(), 2);
    EXPECT_EQ(names[0], "short");
    EXPECT_EQ(names[1], "long");
    ASSERT_EQ(most.count(), 2);
    EXPECT_EQ(most[0], 3);
    EXPECT_EQ(most[1], 0);
    ASSERT_EQ(open.count(), 2);
    EXPECT_EQ(open[0], 0);
    EXPECT_EQ(constraints.count(), 2);

    // Machines: each group with its members and their states.
    std::vector<Element*> got;
    ASSERT_TRUE(query(rig, Trans::QueryMachines, q, [&](BvStream& s) { return readList(s, got); })) << rig.log();
    std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> groups;
    for (Element* e : got) {
        auto* g = dynamic_cast<MachineGroupRecord*>(e);
        ASSERT_NE(g, nullptr);
        auto& entry = groups[g->name.str()];
        for (auto& m : g->machines) entry.first.push_back(m.str());
        for (auto& m : g->states) entry.second.push_back(m.str());
        disposeElement(e);
    }
    got.clear();
    ASSERT_TRUE(groups.count("front") && groups.count("back"));
    EXPECT_EQ(groups["front"].first, std::vector<std::string>{"cm"});
    EXPECT_EQ(groups["front"].second, std::vector<std::string>{"Drain"});
    EXPECT_EQ(groups["back"].first, std::vector<std::string>{"m2"});
    EXPECT_EQ(groups["back"].second, std::vector<std::string>{"Unknown"});

    // The cluster: its name and machines.
    ASSERT_TRUE(query(rig, Trans::QueryClustersCmd, q, [&](BvStream& s) { return readList(s, got); })) << rig.log();
    ASSERT_EQ(got.size(), 1u);
    auto* c = dynamic_cast<ClusterRecord*>(got[0]);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->name, "beta");
    ASSERT_EQ(c->machines.size(), 2u);
    EXPECT_EQ(c->machines[0], "cm");
    EXPECT_EQ(c->machines[1], "m2");
    disposeElement(got[0]);
    got.clear();
    q->rel_ref("test");

    // Jobs: all without a selection, those of the users named with one.
    ASSERT_TRUE(rig.sendJob(1, "alice"));
    ASSERT_TRUE(rig.sendJob(2, "bob"));
    struct JobCase {
        const char* user;
        std::vector<std::string> owners;
    };
    for (const JobCase& jc : {JobCase{nullptr, {"alice", "bob"}}, JobCase{"bob", {"bob"}}}) {
        q = parms(REMOTE_QUERY, "alice");
        if (jc.user) brev::users(*q).insert(string(jc.user));
        ASSERT_TRUE(query(rig, Trans::Query, q, [&](BvStream& s) { return readList(s, got); })) << rig.log();
        q->rel_ref("test");
        std::vector<std::string> owners;
        for (Element* e : got) {
            auto* j = dynamic_cast<Job*>(e);
            ASSERT_NE(j, nullptr);
            owners.push_back(j->owner.str());
            disposeElement(e);
        }
        got.clear();
        std::sort(owners.begin(), owners.end());
        EXPECT_EQ(owners, jc.owners);
    }
}

// A move asked by the move command: the job's owner (or an administrator) has it held here and
// its scheduler daemon sent MoveJob with the parameters, filled in with this cluster, the host
// that asked and the user; the hold's end (hold type 3 from the daemon) lets the step be matched.
TEST(NegotiatorRemote, AMoveIsHeldAndSentToTheJobsDaemonAndHoldType3EndsTheHold) {
    RemoteRig rig;
    ASSERT_TRUE(rig.negotiator.running());
    std::mutex mu;
    std::vector<std::string> moves;  // "<job> <cluster> <orig cluster>@<orig host>:<port> <user>"
    rig.schedd.on(transNumber(Trans::MoveJobCmd), [&](int, BvStream& s) {
        Element* e = nullptr;
        Element::route_decode(s, e);
        auto* q = dynamic_cast<QueryParms*>(e);
        RemoteCmdParms* r = q ? q->remoteParms() : nullptr;
        if (q && r) {
            std::lock_guard<std::mutex> g(mu);
            moves.push_back(std::string(q->jobIds()[0].c_str()) + " " + q->text.str() + " " + r->OrigClusterName.str() +
                            "@" + r->OrigHostName.str() + ":" + std::to_string(r->SocketPort) + " " + q->user.str());
        }
        if (e) disposeElement(e);
        s.skiprecord();
        s.encode();
        int ack = -1;
        s.route(ack);
        s.endofrecord(TRUE);
    });
    ASSERT_TRUE(rig.sendJob(1, "root"));
    ASSERT_TRUE(rig.sendJob(2, "alice"));
    // The move command: ACK, then nothing waited for.
    auto moveCmd = [&](const std::string& job, const std::string& cluster) {
        Daemon d;
        std::string out = rig.cluster.dir() + "/move" + job + cluster;
        EXPECT_TRUE(d.start("brev_move_job",
                            {"--negotiator", std::to_string(rig.port), "--job", job, "--cluster", cluster, "--answers",
                             "0"},
                            rig.cluster.env("cm"), out));
        int st = d.waitExit(60);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << TestCluster::readFile(out);
        std::string text = TestCluster::readFile(out);
        return text.substr(0, text.find('\n'));
    };
    struct Case {
        const char* job;
        const char* cluster;
        const char* ack;
    };
    // Not this user's job (root is no administrator here), an unknown job, this cluster itself.
    for (const Case& c : {Case{"cm.2", "alpha", "ACK -3"}, Case{"cm.9", "alpha", "ACK -2"}, Case{"cm.1", "beta", "ACK -4"}})
        EXPECT_EQ(moveCmd(c.job, c.cluster), c.ack) << c.job << " " << rig.log();
    EXPECT_EQ(rig.schedd.count(transNumber(Trans::MoveJobCmd)), 0);

    EXPECT_EQ(moveCmd("cm.1", "alpha"), "ACK 0") << rig.log();
    ASSERT_TRUE(rig.schedd.waitFor(transNumber(Trans::MoveJobCmd))) << rig.log();
    {
        std::lock_guard<std::mutex> g(mu);
        ASSERT_EQ(moves.size(), 1u);
        EXPECT_EQ(moves[0].rfind("cm.1 alpha beta@cm:", 0), 0u) << moves[0];
        EXPECT_EQ(moves[0].substr(moves[0].rfind(' ')), " root");
    }
    EXPECT_TRUE(waitUntil([&] { return rig.log().find("The move of job cm.1 was acknowledged with -1.") != std::string::npos; }))
        << rig.log();
    // While it is being moved the step is not matched; alice's is.
    brev::wire::MachineReport idle{"cm",
                                   {brev::wire::MachineValue::ofText(25091, string("Idle")),
                                    brev::wire::MachineValue::ofNumber(25087, 2)},
                                   {}};
    ASSERT_TRUE(sendTransaction("127.0.0.1", rig.port, BV_STARTD, BV_NEGOTIATOR, transNumber(Trans::StartdInfo),
                                [&](BvStream& s) { return idle.encode(s) != 0; }));
    ASSERT_TRUE(rig.schedd.waitFor(transNumber(Trans::JobStart))) << rig.log();
    EXPECT_NE(rig.log().find("MATCH: Step cm.2.0 goes to"), std::string::npos) << rig.log();
    EXPECT_EQ(rig.log().find("MATCH: Step cm.1.0 goes to"), std::string::npos) << rig.log();
    // The move failed: the daemon ends the hold, and the step is matched.
    BvHoldParms* hold = new BvHoldParms;
    hold->get_ref("test");
    hold->command = 58;
    hold->holdType = 3;
    hold->jobIds().insert(string("cm.1"));
    int answer = -99;
    EXPECT_TRUE(sendTransaction("127.0.0.1", rig.port, BV_SCHEDD, BV_NEGOTIATOR, transNumber(Trans::ScheddHold),
                                [&](BvStream& s) {
                                    Element* e = hold;
                                    return s.route(e) != 0;
                                },
                                [&](BvStream& s) { return s.route(answer) && s.skiprecord(); }));
    hold->rel_ref("test");
    EXPECT_TRUE(waitUntil([&] { return rig.log().find("The move hold of step cm.1.0 of cm ends") != std::string::npos; }))
        << rig.log();
    EXPECT_TRUE(waitUntil([&] { return rig.log().find("MATCH: Step cm.1.0 goes to") != std::string::npos; }))
        << rig.log();
    EXPECT_TRUE(rig.negotiator.running());
}
