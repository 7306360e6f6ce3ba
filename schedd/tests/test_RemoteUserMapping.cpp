// The user mapping of commands from another cluster at beta's inbound scheduler daemon, with a
// cluster_user_mapper exit configured: the command's owner and its user list are mapped, a
// failed mapping answers the command, and an exit that hangs neither freezes the daemon nor
// maps anything.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "config/CmdParms.h"
#include "config/RemoteCmd.h"
#include "schedd/tests/SqRemoteSupport.h"
#include "schedd/tests/SqTestSupport.h"
#include "tests/support/Munged.h"
#include "tests/support/Skip.h"
#include "tests/support/TestUsers.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/Transactions.h"

using namespace sqtest;

namespace {

constexpr const char* kMapped = "brevmapped";

// Each name the exit is given is written to seen/names. u2 fails (exit 255 after a name), a
// name of nobody here, root, and a hang are answered for their own names; every other name
// maps to kMapped.
const char* kMapper =
    "#!/bin/sh\n"
    "echo \"$1\" >> \"$(dirname \"$0\")/../seen/names\"\n"
    "case \"$1\" in\n"
    "  u2) echo x; exit 255 ;;\n"
    "  nouser) echo brevnosuchuser ;;\n"
    "  rootly) echo root ;;\n"
    "  sleeper) exec sleep 600 ;;\n"
    "  *) echo brevmapped ;;\n"
    "esac\n";

struct RemoteUserMapping : ::testing::Test, RemoteClusters {
    std::string mapper, names;
    bool realAlpha = false;

    void SetUp() override {
        if (brevtest::testMungeSocket().empty()) BREV_SKIP_UNLESS_CI("no credential service");
        if (geteuid() != 0 || !brevtest::ensureUser(kMapped)) BREV_SKIP_UNLESS_CI("cannot make the test user");
        configureBeta = [this](ScheddSetup& b) {
            // The administrator account runs the exit: it must reach it and write its names.
            chmod(b.cluster.dir().c_str(), 0755);
            mapper = bin + "/mapper";
            std::ofstream(mapper) << kMapper;
            chmod(mapper.c_str(), 0755);
            std::string seen = b.cluster.dir() + "/seen";
            mkdir(seen.c_str(), 0777);
            chmod(seen.c_str(), 0777);
            names = seen + "/names";
            b.cluster.set("CLUSTER_USER_MAPPER", mapper);
            b.cluster.set("CLUSTER_EXIT_TIMEOUT", "20");
        };
    }
    void startClusters() { ASSERT_EQ(start("", realAlpha), ""); }
    std::string namesSeen() { return brevtest::TestCluster::readFile(names); }

    // What beta's fake central manager receives of a number (kept), answered with `ack`.
    std::mutex seenMu;
    std::vector<CmdParms*> seen;
    ~RemoteUserMapping() override {
        for (CmdParms* p : seen) p->rel_ref("test");
    }
    void cmAnswers(int number, int ack) {
        beta->cm->on(number, [this, ack](int, BvStream& s) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e)) return;
            s.skiprecord();
            if (auto* p = dynamic_cast<CmdParms*>(e)) {
                p->get_ref("test");
                std::lock_guard<std::mutex> g(seenMu);
                seen.push_back(p);
            } else if (e) {
                disposeElement(e);
            }
            s.encode();
            int v = ack;
            s.route(v);
            s.endofrecord(TRUE);
        });
    }
    CmdParms* seenAt(size_t i) {
        std::lock_guard<std::mutex> g(seenMu);
        return i < seen.size() ? seen[i] : nullptr;
    }
};

std::string msg(ReturnData* r) { return r ? r->messages.c_str() : "(no answer)"; }

int uidOf(const char* user) {
    struct passwd* pw = getpwnam(user);
    return pw ? (int)pw->pw_uid : -2;
}

}  // namespace

TEST_F(RemoteUserMapping, TheOwnerAndTheListAreMappedAndAFailedOwnerMappingAnswersTheCommand) {
    ASSERT_NO_FATAL_FAILURE(startClusters());
    cmAnswers(transNumber(Trans::UserCancelCmd), 0);
    QueryParms* q = remoteCommand(REMOTE_CANCEL, -1, "u one");
    brev::users(*q)[0] = "u1";
    EXPECT_EQ(send(q), 0);
    ASSERT_TRUE(beta->cm->waitFor(transNumber(Trans::UserCancelCmd), 1, 60)) << beta->logText();
    CmdParms* got = seenAt(0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->user, kMapped);
    EXPECT_EQ(got->uid, uidOf(kMapped));
    auto* gq = dynamic_cast<QueryParms*>(got);
    ASSERT_TRUE(gq);
    EXPECT_EQ(brev::users(*gq)[0], kMapped);
    ReturnData* r = a1->answer(1);
    ASSERT_TRUE(r) << beta->logText();
    EXPECT_EQ(r->rc, 1) << msg(r);
    EXPECT_EQ(namesSeen(), "u one\nu1\n");

    // The owner's mapping fails: the command is answered here and goes no further.
    struct Case {
        const char* owner;
        std::string text;
    } cases[] = {
        {"nouser", "RemoteCmd: 2539-847 The mapped user name brevnosuchuser is not a valid user in cluster beta. The user "
                   "mapping failed.\n"},
        {"rootly", "RemoteCmd: 2539-847 The mapped user name root is not a valid user in cluster beta. The user mapping "
                   "failed.\n"},
        {"u2", "RemoteCmd: 2539-832 The user mapper program " + mapper + " failed with rc = -1.\n"},
    };
    size_t n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.owner);
        EXPECT_EQ(send(remoteCommand(REMOTE_PRIO, -1, c.owner)), 0);
        r = a1->answer(++n);
        ASSERT_TRUE(r) << beta->logText();
        EXPECT_EQ(r->rc, -9);
        EXPECT_EQ(msg(r), c.text);
        EXPECT_EQ(r->cmd, transNumber(Trans::RemoteCmd));
    }
    EXPECT_EQ(beta->cm->count(transNumber(Trans::UserPrioCmd)), 0);
}

TEST_F(RemoteUserMapping, AHangingExitIsStoppedAtItsLimitWhileAnotherCommandIsServed) {
    ASSERT_NO_FATAL_FAILURE(startClusters());
    cmAnswers(transNumber(Trans::UserPrioCmd), 0);
    // The first command's exit hangs; the second is mapped and answered meanwhile.
    EXPECT_EQ(send(remoteCommand(REMOTE_PRIO, -1, "sleeper")), 0);
    ASSERT_TRUE(brevtest::TestCluster::waitForText(names, "sleeper\n", 30)) << beta->logText();
    EXPECT_EQ(send(remoteCommand(REMOTE_PRIO, -1, "quick")), 0);
    ReturnData* first = a1->answer(1);
    ASSERT_TRUE(first) << beta->logText();
    EXPECT_EQ(first->rc, 1) << msg(first);
    EXPECT_EQ(msg(first), "The remote command has been sent to the central manager in cluster beta.\n");
    // The hanging one is killed at its limit and maps nothing.
    ReturnData* second = a1->answer(2);
    ASSERT_TRUE(second) << beta->logText();
    EXPECT_EQ(second->rc, -9);
    EXPECT_EQ(msg(second), "RemoteCmd: 2539-832 The user mapper program " + mapper + " failed with rc = -1.\n");
    EXPECT_EQ(beta->cm->count(transNumber(Trans::UserPrioCmd)), 1);
    EXPECT_TRUE(beta->logHas("did not end within 20 seconds and was stopped."));
}

// ---- end to end, from the command process on alpha's machine a2 -----------------------------

namespace {
struct StandIn {
    brevtest::Daemon d;
    std::string out;
    std::string text() { return brevtest::TestCluster::readFile(out); }
};
}  // namespace

TEST_F(RemoteUserMapping, ACancelWhoseSecondUserFailsToMapIsRefusedAndTheThirdNeverReachesTheExit) {
    realAlpha = true;
    ASSERT_NO_FATAL_FAILURE(startClusters());
    StandIn s;
    s.out = alpha->cluster.dir() + "/standin";
    ASSERT_TRUE(s.d.start("brev_remote_cmd",
                          {"--schedd", std::to_string(alpha->port), "--from", kA2, "--cluster", "beta", "--kind",
                           "cancel", "--jobs", "b1.4", "--users", "u1,u2,u3", "--timeout", "150"},
                          {{"BREV_CFG", alpha->cluster.masterFile()}, {"BREV_HOSTNAME", "a2"}}, s.out));
    int st = s.d.waitExit(180);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << s.text() << alpha->logText() << beta->logText();
    auto m = standInAnswer(s.text(), 1);
    EXPECT_EQ(m["rc"], "-9") << s.text();
    EXPECT_EQ(m["messages"], "RemoteCmd: 2539-848 The user list mapper failed in cluster beta.\\n");
    // The owner, then the list up to the name that failed.
    std::string seen = namesSeen();
    EXPECT_NE(seen.find("\nu1\nu2\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("u3"), std::string::npos) << seen;
    EXPECT_EQ(beta->cm->count(transNumber(Trans::UserCancelCmd)), 0);
}
