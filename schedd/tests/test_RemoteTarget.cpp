// Commands from another cluster at this cluster's inbound scheduler daemon: beta's real
// scheduler daemon on its gateway b1, its fake central manager, and alpha's gateway a1 played
// by this test (it sends ScheddRemoteCmd over TLS with alpha's keys and takes the answers that
// come back as RemoteReturn on its own TLS listener).
#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "config/BvModifyParms.h"
#include "config/CmdParms.h"
#include "config/RemoteCmd.h"
#include "daemon/SocketUtil.h"
#include "config/BvConfig.h"
#include "schedd/SqDaemon.h"
#include "schedd/tests/SqRemoteSupport.h"
#include "schedd/tests/SqTestSupport.h"
#include "tests/support/ClusterKeys.h"
#include "tests/support/Munged.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/MClusterMessages.h"
#include "wire/RequestCredential.h"
#include "wire/SslFileDesc.h"
#include "wire/Transactions.h"

using namespace sqtest;

namespace {

constexpr int kPort = kRemotePort;
// Builds a remote command for these tests. origCmd matters for REMOTE_QUERY, where it carries the
// number of the query to run at beta; the other kinds leave it at -1.
QueryParms* command(int kind, int origCmd = -1, const std::string& user = remoteUser()) {
    return remoteCommand(kind, origCmd, user);
}

// Fixture of the tests here. A test sends a command with send(), which yields beta's immediate
// acknowledgement, and then takes the separate answer from a1->answer(i), counted from 1 in order
// of arrival. Replies of the fake central manager have to be registered with cmAnswers() before
// the command that needs them is sent.
struct RemoteTarget : ::testing::Test, RemoteClusters {
    void SetUp() override {
        if (brevtest::testMungeSocket().empty()) BREV_SKIP_UNLESS_CI("no credential service");
        if (remoteUser().empty()) BREV_SKIP_UNLESS_CI("cannot make the test user");
        // Gamma, a third cluster beta takes commands from; beta's own class.
        std::string why = start("[cluster gamma]\nINBOUND_HOSTS = g1\nOUTBOUND_HOSTS = g1\nADDRESSES = g1=127.0.8.1\n"
                                "[class night]\nWALL_CLOCK_LIMIT = 3600\n");
        // start() reports success with an empty string. A fatal failure here keeps the test body
        // from running, so the bodies use beta and a1 without checking them.
        ASSERT_EQ(why, "");
    }
    // What the fake central manager receives of a number: the parameters (kept) and the
    // acknowledgement it answers (`ack`).
    std::mutex seenMu;
    // One list for every number registered through cmAnswers(), in order of arrival. An entry
    // holds a reference taken in the handler and given back in the destructor, so pointers from
    // seenAt() stay good for the whole test. Access during a test goes through seenMu.
    std::vector<CmdParms*> seen;
    ~RemoteTarget() override {
        for (CmdParms* p : seen) p->rel_ref("test");
    }
    // Registers what the central manager does with a request: decode the parameters, keep them,
    // turn the stream round and let `reply` write the answer. The lambda holds its own copy of
    // `reply`, so a temporary passed by the caller may end at once.
    void cmAnswers(int number, const std::function<void(BvStream&)>& reply) {
        beta->cm->on(number, [this, reply](int, BvStream& s) {
            Element* e = nullptr;
            // A request that does not decode is neither kept nor answered.
            if (!Element::route_decode(s, e)) return;
            // The rest of the request record has to be consumed before the stream is switched to
            // encoding for the reply.
            s.skiprecord();
            if (auto* p = dynamic_cast<CmdParms*>(e)) {
                p->get_ref("test");
                std::lock_guard<std::mutex> g(seenMu);
                seen.push_back(p);
            } else {
                disposeElement(e);
            }
            // Reached for an element that was not a CmdParms too: such a request is answered but
            // leaves no entry in `seen`.
            s.encode();
            reply(s);
            // Closes the record that `reply` was writing. A reply of one record must therefore not
            // end it itself; a reply of several ends those before the last.
            s.endofrecord(TRUE);
        });
    }
    // Index from 0, in order of arrival over all numbers together; null when fewer have arrived,
    // which callers check before use.
    CmdParms* seenAt(size_t i) {
        std::lock_guard<std::mutex> g(seenMu);
        return i < seen.size() ? seen[i] : nullptr;
    }
    static void ackWith(BvStream& s, int v) { s.route(v); }
};

std::string msg(ReturnData* r) { return r ? r->messages.c_str() : "(no answer)"; }

}  // namespace

TEST_F(RemoteTarget, CommandsForJobsGoToTheCentralManagerAndAreAnsweredBackAtAlphasGateway) {
    // Number 39 is acknowledged with 7 and the others with 0, while the loop expects the same rc
    // and text for the three: the value acknowledged must not show in the answer.
    for (int n : {38, 39, 40}) cmAnswers(n, [n](BvStream& s) { ackWith(s, n == 39 ? 7 : 0); });
    struct Case {
        int kind, number;
    } cases[] = {{REMOTE_CANCEL, 39}, {REMOTE_HOLD, 40}, {REMOTE_PRIO, 38}};
    // Serves both counts: before the increment it is the index into `seen`, after it the number of
    // the answer. In the first pass that is seenAt(0) and answer(1).
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        QueryParms* q = command(c.kind);
        // The list entry differs from the command's own user, so the checks below can tell the two
        // apart: `user` stays the test user and the list arrives with "root" in it.
        brev::users(*q)[0] = "root";
        EXPECT_EQ(send(q), 0);
        // send() returns with beta's acknowledgement, which says nothing about the central manager
        // yet, so the arrival there is awaited before the parameters are looked up.
        ASSERT_TRUE(beta->cm->waitFor(c.number, 1, 30)) << beta->logText();
        CmdParms* got = seenAt(n);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->commandCode, c.number);
        EXPECT_EQ(got->user, remoteUser());
        auto* gq = dynamic_cast<QueryParms*>(got);
        ASSERT_TRUE(gq);
        EXPECT_EQ(brev::users(*gq)[0], "root");
        ReturnData* r = a1->answer(++n);
        ASSERT_TRUE(r) << beta->logText();
        // Whatever the central manager acknowledged, the command was delivered.
        EXPECT_EQ(r->rc, 1);
        EXPECT_EQ(msg(r), "The remote command has been sent to the central manager in cluster beta.\n");
        EXPECT_EQ(r->desthostname, "a2");
        EXPECT_EQ(r->socketport, kPort);
        EXPECT_EQ(r->cmd, transNumber(Trans::RemoteCmd));
    }
    // One answer for one command: a second answer to any of them that had arrived by now would
    // raise the count.
    EXPECT_EQ(a1->count(), 3u);
}

TEST_F(RemoteTarget, RefusedOrAnsweredHereWithoutReachingTheCentralManager) {
    // No row of the table should get this far. The reply is registered so that the root cancel
    // after the configuration change, at the end of the test, is answered.
    cmAnswers(39, [](BvStream& s) { ackWith(s, 0); });
    // The acknowledgement, and the answer when one comes (rc and the start of its text).
    struct Case {
        const char* what;
        // A function rather than a ready object, so that a row's parameters are built when its
        // turn comes and handed straight to send().
        std::function<CmdParms*()> parms;
        // What send() returns. 2 and -1 refuse the command on the connection and no answer
        // follows; 0 accepts it, and the refusal then arrives as a separate answer with the rc and
        // text of the row.
        int ack;
        int rc;  // 0: no answer
        const char* text;
    } cases[] = {
        {"a command that claims another cluster than its gateway's",
         [] {
             // Sent through alpha's gateway like the others, so the cluster named in the routing
             // record contradicts the one the connection belongs to.
             QueryParms* q = command(REMOTE_CANCEL);
             q->remoteParms()->OrigClusterName = "gamma";
             return q;
         },
         2, 0, ""},
        {"parameters without a routing record", [] { return new QueryParms(0); }, -1, 0, ""},
        {"an unknown user", [] { return command(REMOTE_CANCEL, -1, "nosuchuser4711"); }, 0, -9,
         "RemoteCmd: 2539-847 The mapped user name nosuchuser4711 is not a valid user in cluster beta."},
        {"no user", [] { return command(REMOTE_PRIO, -1, ""); }, 0, -9, "RemoteCmd: 2539-847 The mapped user name \"\""},
        {"root, while ALLOW_ROOT_JOBS is not set", [] { return command(REMOTE_CANCEL, -1, "root"); }, 0, -9,
         "RemoteCmd: 2539-847 The mapped user name root is not a valid user in cluster beta. The user mapping failed.\n"},
        {"an unknown user in the cancel list",
         [] {
             // The owner is valid and "root" is accepted as a list entry, as the first test shows,
             // so the empty second name is what makes this command fail.
             QueryParms* q = command(REMOTE_CANCEL);
             brev::users(*q)[0] = "root";
             brev::users(*q)[1] = "";
             return q;
         },
         0, -9, "RemoteCmd: 2539-847"},
        {"a kind nobody serves", [] { return command(77); }, 0, -9, "RemoteCmd: The remote command of kind 77"},
        {"a checkpoint whose parameters are no checkpoint order", [] { return command(REMOTE_CKPT); }, 0, -9,
         "RemoteCmd: The remote command of kind 83 is not known in cluster beta."},
        {"a query of an unknown number", [] { return command(REMOTE_QUERY, 99); }, 0, -9,
         "RemoteCmd: [a2]->[alpha:a1]->[beta:b1]: The query 99 is not known in cluster beta."},
        {"a job query for a host beta does not have",
         [] {
             // Naming a host asks for the query to be passed on to that machine of beta. The name
             // then appears as one more hop, [elsewhere], in the route that starts the text.
             QueryParms* q = command(REMOTE_QUERY, transNumber(Trans::Query));
             q->remoteParms()->ScheddHostName = "elsewhere";
             return q;
         },
         0, -9, "[a2]->[alpha:a1]->[beta:b1]->[elsewhere]:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Host elsewhere could not be found in cluster beta."},
        {"a multicluster query for a host beta does not have",
         [] {
             QueryParms* q = command(REMOTE_QUERY, transNumber(Trans::QueryMClusterCmd));
             q->remoteParms()->ScheddHostName = "elsewhere";
             return q;
         },
         0, -3, "[a2]->[alpha:a1]->[beta:b1]->[elsewhere]:ScheddRemoteCmdInbound::do_command: QueryMClusterCmd: Host elsewhere could not be found in cluster beta."},
    };
    // Counts the rows that expect an answer, not the rows run. Rows refused on the connection skip
    // the increment, so the next answer still has the right number.
    size_t answers = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(send(c.parms()), c.ack) << beta->logText();
        if (c.rc == 0) continue;
        ReturnData* r = a1->answer(++answers, 30);
        ASSERT_TRUE(r) << beta->logText();
        EXPECT_EQ(r->rc, c.rc);
        // Tests for a prefix: rfind with position 0 can match at the start alone. The rows may
        // therefore give just the beginning of a long text.
        EXPECT_EQ(msg(r).rfind(c.text, 0), 0u) << msg(r);
        EXPECT_EQ(r->desthostname, "a2");
        // Of the rows, the multicluster query alone has -3. Its failure must still come in the
        // type of a multicluster answer, with flags set to 1.
        if (c.rc == -3) {
            EXPECT_NE(dynamic_cast<QMclusterReturnData*>(r), nullptr);
            EXPECT_EQ(r->flags, 1);
        }
    }
    // Undecodable bytes are refused as unreadable.
    EXPECT_EQ(send(nullptr, [](BvStream& s) {
                  int junk = 4711;
                  return s.route(junk) != 0;
              }),
              -1);
    // None of the cancels above may have been passed on, although a reply for their number was
    // registered.
    EXPECT_EQ(beta->cm->count(transNumber(Trans::UserCancelCmd)), 0);
    // The rows with acknowledgement 2 or -1 and the undecodable request must not have produced an
    // answer of their own.
    EXPECT_EQ(a1->count(), answers);
    EXPECT_TRUE(beta->logHas("The command names cluster gamma but comes from a gateway of cluster alpha."));
    EXPECT_TRUE(beta->logHas("the user root is root here and ALLOW_ROOT_JOBS is not set."));

    // Where root may run jobs, root's command goes on to the central manager.
    beta->cluster.set("ALLOW_ROOT_JOBS", "true");
    beta->cluster.write();
    // The daemon rereads its configuration on SIGHUP at its own pace. The log line has to be seen
    // before the next command is sent, or that command could still be judged by the old setting.
    kill(beta->schedd().pid(), SIGHUP);
    ASSERT_TRUE(beta->logHas("Configuration reread.")) << beta->logText();
    EXPECT_EQ(send(command(REMOTE_CANCEL, -1, "root")), 0);
    ASSERT_TRUE(beta->cm->waitFor(transNumber(Trans::UserCancelCmd), 1, 30)) << beta->logText();
    // Index 0 is right because nothing was kept during the table: this is the first request the
    // central manager recorded.
    CmdParms* got = seenAt(0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->user, "root");
    ReturnData* r = a1->answer(++answers);
    ASSERT_TRUE(r) << beta->logText();
    EXPECT_EQ(r->rc, 1);
}

TEST_F(RemoteTarget, QueriesCarryTheCentralManagersReplyAndTheMulticlusterViewOfThisDaemon) {
    // A class reply is four parallel lists in a fixed order: names, maximum slots, free slots,
    // constraints. Entry i of each belongs to the same class, so "large" has 8 slots with 2 free
    // and constraint 1.
    cmAnswers(119, [](BvStream& s) {
        Vector<string> names;
        names[0] = "small";
        names[1] = "large";
        Vector<int> max, free, cons;
        max[0] = 4, max[1] = 8, free[0] = 1, free[1] = 2, cons[0] = 0, cons[1] = 1;
        s.route(names) && s.route(max) && s.route(free) && s.route(cons);
    });
    // The reply is a run of elements closed by an integer element. The string between the record
    // and the end must be passed over: the query below expects exactly one cluster.
    cmAnswers(18, [](BvStream& s) {
        auto* c = new ClusterRecord;
        c->name = "beta";
        c->machines = {"b1", "b2"};
        Element* e = c;
        s.route(e);
        Element* other = Element::allocate_string("ignored");
        s.route(other);
        Element* end = Element::allocate_int(9);
        s.route(end);
        // Routing an element out leaves it with the sender, so the handler disposes of each one
        // after writing it.
        disposeElement(c);
        disposeElement(other);
        disposeElement(end);
    });
    // b2 is in both groups on purpose. Flattened in order, g1 gives b1, b2 and g2 gives b2, which
    // is the list of three machines expected below.
    cmAnswers(32, [](BvStream& s) {
        auto* g1 = new MachineGroupRecord;
        g1->name = "g1";
        g1->machines = {"b1", "b2"};
        g1->states = {"Idle", "Busy"};
        auto* g2 = new MachineGroupRecord;
        g2->name = "g2";
        g2->machines = {"b2"};
        g2->states = {"Busy"};
        Element* e1 = g1;
        Element* e2 = g2;
        Element* end = Element::allocate_int(9);
        s.route(e1) && s.route(e2) && s.route(end);
        disposeElement(g1);
        disposeElement(g2);
        disposeElement(end);
    });
    // The closing integer alone: a list with nothing in it.
    cmAnswers(31, [](BvStream& s) {
        Element* end = Element::allocate_int(9);
        s.route(end);
        disposeElement(end);
    });

    // Each query here is answered before the next is sent, so the answer numbers 1 to 5 follow the
    // order of sending.
    ASSERT_EQ(send(command(REMOTE_QUERY, transNumber(Trans::QueryClassesCmd))), 0);
    auto* classes = dynamic_cast<QclassReturnData*>(a1->answer(1));
    ASSERT_TRUE(classes) << beta->logText();
    EXPECT_EQ(classes->rc, 0);
    EXPECT_EQ(classes->flags, 1);
    EXPECT_EQ(classes->classNames, (std::vector<string>{"small", "large"}));
    EXPECT_EQ(classes->maximumSlots, (std::vector<int>{4, 8}));
    EXPECT_EQ(classes->freeSlots, (std::vector<int>{1, 2}));
    EXPECT_EQ(classes->classConstraints, (std::vector<int>{0, 1}));
    // Then the classes of the cluster that answered.
    EXPECT_NE(std::find(classes->localClassNames.begin(), classes->localClassNames.end(), string("night")),
              classes->localClassNames.end());
    EXPECT_EQ(msg(classes), "");

    ASSERT_EQ(send(command(REMOTE_QUERY, transNumber(Trans::QueryClustersCmd))), 0);
    auto* clusters = dynamic_cast<QclusterReturnData*>(a1->answer(2));
    ASSERT_TRUE(clusters) << beta->logText();
    EXPECT_EQ(clusters->rc, 0);
    ASSERT_EQ(clusters->clusters.size(), 1u);
    // Every record names this cluster's central manager.
    EXPECT_EQ(clusters->clusters[0]->centralManager, "bcm");

    ASSERT_EQ(send(command(REMOTE_QUERY, transNumber(Trans::QueryMachines))), 0);
    auto* machines = dynamic_cast<QmachineReturnData*>(a1->answer(3));
    ASSERT_TRUE(machines) << beta->logText();
    EXPECT_EQ(machines->rc, 0);
    EXPECT_EQ(machines->groups.size(), 2u);
    // A machine of two groups is listed twice.
    EXPECT_EQ(machines->machines, (std::vector<string>{"b1", "b2", "b2"}));

    // No job is known, so this is a successful empty answer with rc 0. The next test holds the
    // contrast: a job query that reached nobody is also empty but has rc -9.
    QueryParms* jobs = command(REMOTE_QUERY, transNumber(Trans::Query));
    brev::users(*jobs)[0] = "root";
    ASSERT_EQ(send(jobs), 0);
    auto* jobAnswer = dynamic_cast<QJobReturnData*>(a1->answer(4));
    ASSERT_TRUE(jobAnswer) << beta->logText();
    EXPECT_EQ(jobAnswer->rc, 0);
    EXPECT_EQ(jobAnswer->cmd, transNumber(Trans::Query));
    EXPECT_TRUE(jobAnswer->jobs.empty());

    // No host named: this daemon answers its own multicluster view.
    ASSERT_EQ(send(command(REMOTE_QUERY, transNumber(Trans::QueryMClusterCmd))), 0);
    auto* view = dynamic_cast<QMclusterReturnData*>(a1->answer(5));
    ASSERT_TRUE(view) << beta->logText();
    EXPECT_EQ(view->rc, 0);
    // The answering cluster comes first, then the two it is configured with: alpha, and the gamma
    // that SetUp added.
    ASSERT_EQ(view->clusters.size(), 3u);
    EXPECT_EQ(view->clusters[0].name, "beta");
    EXPECT_EQ(view->clusters[1].name, "alpha");
    EXPECT_EQ(view->clusters[2].name, "gamma");
    EXPECT_FALSE(view->version.empty());
    EXPECT_EQ(msg(view), "");
}

TEST_F(RemoteTarget, WithTheCentralManagerDownEachCommandIsTriedToItsLimitAndAnsweredOnce) {
    beta->cm.reset();  // nobody listens at the central manager's port any more
    // The five commands are sent without waiting for answers between them. Their retries overlap,
    // so the order of the answers is not fixed and they are sorted by content below.
    ASSERT_EQ(send(command(REMOTE_HOLD)), 0);
    ASSERT_EQ(send(command(REMOTE_QUERY, transNumber(Trans::QueryClassesCmd))), 0);
    ASSERT_EQ(send(command(REMOTE_QUERY, transNumber(Trans::QueryMachines))), 0);
    QueryParms* jobs = command(REMOTE_QUERY, transNumber(Trans::Query));
    ASSERT_EQ(send(jobs), 0);
    ASSERT_EQ(send(command(REMOTE_MODIFY)), 0);
    const std::string header = "[a2]->[alpha:a1]->[beta:b1]: ";
    const std::string giveUp = "2539-858 The remote Schedd tried to send the remote request to the ";
    // The hold and the class query answer as plain return data, told apart by their text.
    std::map<std::string, ReturnData*> by;
    for (size_t i = 1; i <= 5; ++i) {
        ReturnData* r = a1->answer(i, 120);
        ASSERT_TRUE(r) << beta->logText();
        // The key of plain return data is the first 11 characters of its text plus the rc:
        // "RemoteCmd: " and -9 give "RemoteCmd: -9", and the route header gives "[a2]->[alph-9".
        // Other answers are keyed by their type name.
        std::string kind = r->sub_type() == BV_TYPE_RETURNDATA ? msg(r).substr(0, 11) + std::to_string(r->rc)
                                                               : r->type_name();
        by[kind] = r;
    }
    // The hold gives up with -9, the modify with -1, both with the same text.
    const std::string notSent =
        "RemoteCmd: 2539-849 The Schedd failed to send the remote command to the central manager in cluster beta.\n";
    // Looking up a key that never arrived inserts a null pointer, which the assertion after each
    // lookup catches. Two answers with the same key would overwrite each other and leave another
    // key missing.
    ReturnData* hold = by["RemoteCmd: -9"];
    ASSERT_TRUE(hold);
    EXPECT_EQ(msg(hold), notSent);
    ReturnData* modify = by["RemoteCmd: -1"];
    ASSERT_TRUE(modify);
    EXPECT_EQ(msg(modify), notSent);
    ReturnData* classes = by["[a2]->[alph-9"];
    ASSERT_TRUE(classes);
    // Given up is a failure, also for the class query.
    EXPECT_EQ(classes->rc, -9);
    EXPECT_EQ(msg(classes), header + giveUp + "central manager 6 times. Giving up.\n");
    ReturnData* machines = by["QmachineReturnData"];
    ASSERT_TRUE(machines);
    EXPECT_EQ(machines->rc, -9);
    EXPECT_TRUE(dynamic_cast<QmachineReturnData*>(machines)->machines.empty());
    EXPECT_EQ(msg(machines), header + giveUp + "central manager 6 times. Giving up.\n");
    ReturnData* jobAnswer = by["QJobReturnData"];
    ASSERT_TRUE(jobAnswer);
    // No attempt reached a peer: a failure, not an empty answer.
    EXPECT_EQ(jobAnswer->rc, -9);
    EXPECT_EQ(msg(jobAnswer), header + giveUp + "Schedd or CM 4 times. Giving up.\n");
    EXPECT_EQ(a1->count(), 5u);
    EXPECT_TRUE(beta->logHas("(MUSTER)UserCmdOutbound: Tried to send remote request to CM 4 times. Giving up."));
}

// ---- the text job query (bvrq -s) -------------------------------------------------------------

namespace {
// A bvrq that prints each argument on a line of its own, 10000 characters more, and a
// complaint on its standard error, and ends with 1; it marks that it ran, and while the file
// "hold" exists it waits for "go" first.
void writeFakeBvrq(const std::string& bin, const std::string& dir) {
    // The temporary stream closes the file at the end of this statement, so the script is complete
    // before it can be run. The wait for "go" is bounded at 300 rounds of 0.1 seconds, about 30
    // seconds, so a failed test leaves no script waiting for ever.
    std::ofstream(bin + "/bvrq") << "#!/bin/sh\n"
                                 << "touch " << dir << "/ran\n"
                                 << "n=0; while [ -e " << dir << "/hold ] && [ ! -e " << dir
                                 << "/go ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n+1)); done\n"
                                 << "for a in \"$@\"; do echo \"arg[$a]\"; done\n"
                                 << "head -c 10000 /dev/zero | tr '\\000' x\n"
                                 << "echo complaint >&2\nexit 1\n";
    chmod((bin + "/bvrq").c_str(), 0755);
}

// Builds a job query that asks for bvrq's text. The REMOTE_QUERY_TEXT flag is what sets it apart
// from the plain job query of the other tests, which is answered with job records.
QueryParms* textQuery(const std::vector<std::string>& steps, const std::vector<std::string>& jobs) {
    QueryParms* q = command(REMOTE_QUERY, transNumber(Trans::Query));
    q->flags |= REMOTE_QUERY_TEXT;
    // Assigning at index count() appends: the vector grows to take the new entry.
    for (const auto& s : steps) q->stepIds()[q->stepIds().count()] = string(s.c_str());
    for (const auto& j : jobs) q->jobIds()[q->jobIds().count()] = string(j.c_str());
    return q;
}
}  // namespace

TEST_F(RemoteTarget, TextJobQueryRunsBvrqWithOneArgumentPerIdentifierAndAnswersItsOutputs) {
    // The administrator account runs the program: it must reach it, and it marks its runs in a
    // directory it may write.
    chmod(beta->cluster.dir().c_str(), 0755);
    const std::string dir = beta->cluster.dir() + "/marks";
    mkdir(dir.c_str(), 0777);
    // The mode given to mkdir is cut by the umask; chmod sets it in full, so another account can
    // create its marks here.
    chmod(dir.c_str(), 0777);
    writeFakeBvrq(bin, dir);
    ASSERT_EQ(send(textQuery({"b1.3.0", "b1.3.1"}, {"b1.4"})), 0);
    ReturnData* r = a1->answer(1);
    ASSERT_TRUE(r) << beta->logText();
    // Ended with 1, still rc 0: standard output whole, then standard error.
    EXPECT_EQ(r->rc, 0);
    // Compared inside EXPECT_TRUE, so that a mismatch prints the first 300 characters and the size
    // instead of the whole text of more than 10000. The argument lines also show the order: -s,
    // then the steps, then the jobs.
    EXPECT_TRUE(msg(r) == "arg[-s]\narg[b1.3.0]\narg[b1.3.1]\narg[b1.4]\n" + std::string(10000, 'x') + "complaint\n")
        << msg(r).substr(0, 300) << " ... " << msg(r).size();
    EXPECT_TRUE(beta->logHas("(MUSTER) [a2]->[alpha:a1]->[beta:b1]:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: "
                             "bvrq -s b1.3.0 b1.3.1 b1.4 "));

    // Identifiers that are not step or job ids are never passed on.
    unlink((dir + "/ran").c_str());
    // An extra option after a valid id, an option alone, a host without a job number, and a path
    // before an id. They must fail before the program is started, which the missing "ran" mark
    // confirms after the loop.
    for (const char* bad : {"b1.3.0 -l", "--help", "b1", "../b1.3"}) {
        SCOPED_TRACE(bad);
        size_t n = a1->count();
        ASSERT_EQ(send(textQuery({bad}, {})), 0);
        ReturnData* a = a1->answer(n + 1);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->rc, EINVAL);
        EXPECT_NE(msg(a).find("2539-833"), std::string::npos) << msg(a);
    }
    EXPECT_NE(access((dir + "/ran").c_str(), F_OK), 0);

    // While it runs the daemon serves other commands: one answered meanwhile lets it end.
    std::ofstream(dir + "/hold") << "";
    size_t n = a1->count();
    ASSERT_EQ(send(textQuery({}, {"b1.5"})), 0);
    // The mark was removed before the bad identifiers and they did not bring it back, so it can
    // come only from this run. Once it exists the program is known to be running and held.
    ASSERT_TRUE(brevtest::waitUntil([&] { return access((dir + "/ran").c_str(), F_OK) == 0; }));
    // A kind nobody serves is refused by the daemon itself, so its answer depends on neither the
    // central manager nor bvrq.
    ASSERT_EQ(send(command(77)), 0);
    // It must arrive as answer n + 1, ahead of the text query sent before it. The limit of 20
    // seconds is shorter than the script's own wait of about 30, so a daemon blocked on the
    // program would fail here.
    ReturnData* meanwhile = a1->answer(n + 1, 20);
    ASSERT_TRUE(meanwhile) << beta->logText();
    EXPECT_EQ(meanwhile->rc, -9);
    std::ofstream(dir + "/go") << "";
    ReturnData* held = a1->answer(n + 2);
    ASSERT_TRUE(held);
    EXPECT_EQ(msg(held).rfind("arg[-s]\narg[b1.5]\n", 0), 0u);

    // Without the program: -1 and the text that names its path.
    unlink((bin + "/bvrq").c_str());
    ASSERT_EQ(send(textQuery({"b1.3.0"}, {})), 0);
    ReturnData* missing = a1->answer(n + 3);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->rc, -1);
    EXPECT_EQ(msg(missing), "2539-834 The Schedd cannot access the Brevane bvrq binary " + bin +
                                "/bvrq. The bvrq -s command failed for the remote node in cluster beta, errno=2 [No such "
                                "file or directory].\n");
}

namespace {
// Ends a reply whose last record the central manager never finishes: a long text fills the
// first fragments, then the connection goes.
void breakOff(BvStream& s) {
    string tail(std::string(10000, 'z').c_str());
    // The text is larger than what the stream holds back, so the data routed before it goes out
    // first. The descriptor is then shut down but not closed, because the stream still owns it and
    // cmAnswers() goes on to call endofrecord() on it.
    s.route(tail);
    ::shutdown(s.fileDesc()->fd(), SHUT_RDWR);
}
}  // namespace

TEST_F(RemoteTarget, AnAnswerSentIsFinalWhenTheEndOfTheRepliesRecordFails) {
    cmAnswers(32, [](BvStream& s) {
        auto* g = new MachineGroupRecord;
        g->name = "g1";
        g->machines = {"b1"};
        g->states = {"Idle"};
        Element* e = g;
        Element* end = Element::allocate_int(9);
        s.route(e) && s.route(end);
        disposeElement(g);
        disposeElement(end);
        breakOff(s);
    });
    cmAnswers(18, [](BvStream& s) {
        Element* end = Element::allocate_int(9);
        s.route(end);
        disposeElement(end);
        breakOff(s);
    });
    cmAnswers(35, [](BvStream& s) {
        int refused = 1;
        // A refused modify is answered in two records: the refusal value, ended here, and then the
        // lists that explain it. The second is the one that breakOff() leaves unfinished.
        s.route(refused) && s.endofrecord(TRUE);
        Vector<int> codes;
        codes[0] = 5;
        Vector<string> steps, reasons;
        steps[0] = "no such step";
        reasons[0] = "b1.3.0";
        s.route(codes) && s.route(steps) && s.route(reasons);
        breakOff(s);
    });
    // Each on the central manager's queue, followed there by a class query: a retry of the
    // first would go before it.
    cmAnswers(119, [](BvStream& s) {
        Vector<string> names;
        Vector<int> none;
        s.route(names) && s.route(none) && s.route(none) && s.route(none);
    });
    struct Case {
        int number;
        // A plain function pointer, which lambdas without captures convert to. Their return type
        // must match exactly, hence the casts to CmdParms* in the rows.
        CmdParms* (*parms)();
        int rc;
    } cases[] = {
        {32, [] { return (CmdParms*)command(REMOTE_QUERY, transNumber(Trans::QueryMachines)); }, 0},
        {18, [] { return (CmdParms*)command(REMOTE_QUERY, transNumber(Trans::QueryClustersCmd)); }, 0},
        {35, [] { return (CmdParms*)command(REMOTE_MODIFY); }, -2},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        ASSERT_EQ(send(c.parms()), 0);
        ASSERT_EQ(send(command(REMOTE_QUERY, transNumber(Trans::QueryClassesCmd))), 0);
        ReturnData* first = a1->answer(++n);
        ASSERT_TRUE(first) << beta->logText();
        EXPECT_EQ(first->rc, c.rc);
        ReturnData* then = a1->answer(++n);
        ASSERT_TRUE(then) << beta->logText();
        EXPECT_NE(dynamic_cast<QclassReturnData*>(then), nullptr) << then->type_name();
        // Read after the class query has been answered. A retry would have gone ahead of that
        // query on the same queue and would be counted by now.
        EXPECT_EQ(beta->cm->count(c.number), 1);
        // Applies to the modify row alone: the three lists were complete before the connection
        // went, so they must arrive in full.
        if (auto* m = dynamic_cast<ModifyReturnData*>(first)) {
            EXPECT_EQ(m->ints, (std::vector<int>{5}));
            EXPECT_EQ(m->strings, (std::vector<string>{"no such step"}));
            EXPECT_EQ(m->strings2, (std::vector<string>{"b1.3.0"}));
        }
    }
    EXPECT_EQ(a1->count(), n);
}

// ---- bvqsProcess in this process ----------------------------------------------------------------

TEST(BvqsProcess, AProgramThatOutlivesTheTimeLimitIsKilledAndAnsweredWithAText) {
    brevtest::TestCluster cluster;
    const std::string bin = cluster.dir() + "/bin";
    mkdir(bin.c_str(), 0755);
    chmod(cluster.dir().c_str(), 0755);
    // It prints its pid, then waits far past the limit.
    std::ofstream(bin + "/bvrq") << "#!/bin/sh\necho started\necho $$\nexec sleep 120\n";
    chmod((bin + "/bvrq").c_str(), 0755);
    cluster.set("BIN", bin);
    cluster.write();
    // The environment tells readConfiguration() which file and host name to use, so both variables
    // are set before it is called.
    setenv("BREV_CFG", cluster.masterFile().c_str(), 1);
    setenv("BREV_HOSTNAME", "localhost", 1);
    string err;
    ASSERT_EQ(BvConfig::readConfiguration(err), 0) << err.c_str();
    // Never deleted, so the daemon object's destructor does not run in the test process.
    static SqDaemon* d = new SqDaemon(1);
    d->bvqsTimeLimit = 1;
    string out;
    auto start = std::chrono::steady_clock::now();
    // The identifier list is given with its trailing space, which is why the expected message has
    // two spaces after b1.3.0.
    int rc = d->bvqsProcess("b1.3.0 ", "beta", out);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(rc, -1);
    std::string text = out.c_str();
    // What the program printed before it was stopped must be kept, ahead of the message about the
    // time limit.
    EXPECT_EQ(text.rfind("started\n", 0), 0u) << text;
    EXPECT_NE(text.find("bvrq: " + bin + "/bvrq -s b1.3.0  did not end within 1 seconds on cluster beta and was stopped.\n"),
              std::string::npos)
        << text;
    // The child is gone: killed, not left behind.
    int pid = atoi(text.substr(8).c_str());
    // "started\n" is 8 characters, so the pid follows at offset 8. The script's exec keeps the
    // shell's pid for the sleep, so it names the process that had to be stopped. It must be
    // positive before the next line, since kill with pid 0 addresses the caller's own process
    // group.
    ASSERT_GT(pid, 0) << text;
    // Signal 0 delivers nothing and tests whether the process exists. An ended child that nobody
    // has waited for still counts as existing, so a failure here means it was reaped as well as
    // killed.
    EXPECT_NE(::kill(pid, 0), 0);
    // Far above the limit of 1 second, for slow machines, yet well below the 120 seconds of the
    // sleep: the call cannot have waited for the program to end by itself.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 60);
}

TEST_F(RemoteTarget, ARefusedModifyCarriesTheSecondListOnlyFromACentralManagerAbove149) {
    // The central manager speaks an older protocol: the daemon hears it in its request.
    {
        // The version object lives until the end of this block, so it is gone before the modify is
        // sent.
        brevtest::ClientVersion old(149);
        ASSERT_TRUE(sendFrom("127.0.7.2", beta->port, BV_NEGOTIATOR, transNumber(Trans::EnableNegotiatorQueue),
                             [](BvStream&) { return true; }, [](BvStream& s) {
                                 int ack = 0;
                                 return s.route(ack) != 0;
                             }));
    }
    cmAnswers(35, [](BvStream& s) {
        int refused = 1;
        s.route(refused) && s.endofrecord(TRUE);
        Vector<int> codes;
        codes[0] = 5;
        Vector<string> steps;
        steps[0] = "no such step";
        // Two lists and no third, unlike the reply to a modify in the test of broken replies. The
        // daemon has to know from the version it heard that nothing more follows, and leave
        // strings2 empty.
        s.route(codes) && s.route(steps);
    });
    ASSERT_EQ(send(command(REMOTE_MODIFY)), 0);
    auto* m = dynamic_cast<ModifyReturnData*>(a1->answer(1));
    ASSERT_TRUE(m) << beta->logText();
    EXPECT_EQ(m->rc, -2);
    EXPECT_EQ(m->ints, (std::vector<int>{5}));
    EXPECT_EQ(m->strings, (std::vector<string>{"no such step"}));
    EXPECT_TRUE(m->strings2.empty());
    EXPECT_EQ(msg(m), "");
}
