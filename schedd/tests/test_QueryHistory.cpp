// Job queries, the history transfer and the dumps of the trees through the real Brev_schedd:
// a fake query client gets the selected jobs and the ending integer; a fake merge command gets
// the history file and empties it with its acknowledgement; a reconfiguration writes the dumps
// only while the debug flag asks for them, and never through a planted link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "config/CmdParms.h"
#include "model/Job.h"
#include "model/Step.h"
#include "schedd/tests/SqRoadSupport.h"
#include "tests/support/Wait.h"
#include "wire/FileDesc.h"
#include "wire/NetFile.h"
#include "wire/ResMgrMessages.h"
#include "wire/ScheddAdminMessages.h"

using namespace sqtest;
namespace bw = brev::wire;

namespace {
// ---------------------------------------------------------------- queries

struct Answer {
    bool ok = false;
    int ending = -1;
    // Each job's id with the ids of the steps it carried; whether any carried a credential.
    std::vector<std::pair<std::string, std::vector<std::string>>> jobs;
    bool credential = false;
};

Answer query(int port, unsigned flags, int uid, const std::string& user, const std::vector<std::string>& owners,
             const std::vector<std::string>& jobIds = {}, const std::vector<std::string>& stepIds = {}) {
    Answer a;
    bw::QueryAnswer answer(BV_TYPE_JOB);
    a.ok = sendFrom(
        "127.0.0.1", port, BV_QUERY_CLIENT, transNumber(Trans::Query),
        [&](BvStream& s) {
            auto* p = new QueryParms(0);
            p->flags = flags;
            p->uid = uid;
            p->user = string(user.c_str());
            for (auto& o : owners) p->owners().insert(string(o.c_str()));
            for (auto& j : jobIds) p->jobIds().insert(string(j.c_str()));
            for (auto& st : stepIds) p->stepIds().insert(string(st.c_str()));
            bw::QueryRequest r{bw::Held(p)};
            return r.encode(s) != 0;
        },
        [&](BvStream& s) { return answer.decode(s) != 0; });
    a.ending = answer.admin;
    for (const bw::Held& h : answer.records) {
        Job* j = dynamic_cast<Job*>(h.get());
        if (!j) continue;
        std::vector<std::string> steps;
        UiLink<JobStep>* c = nullptr;
        for (JobStep* js = j->getFirstJobStep(c); js; js = j->getNextJobStep(c)) steps.push_back(js->id().str());
        a.jobs.push_back({j->id().str(), steps});
        if (j->credential()) a.credential = true;
    }
    return a;
}

using Jobs = std::vector<std::pair<std::string, std::vector<std::string>>>;

// ---------------------------------------------------------------- history

struct History {
    int status = -99;
    std::string bytes;
};

// Asks for a history file as the merge command does (`which` is sent from version 90 on) and
// answers `ack` after the file, or nothing when ack is negative (the daemon then drops the
// connection after its wait).
History getHistory(int port, int which, int ack, const std::string& scratch, int version = 203) {
    History h;
    brevtest::ClientVersion v(version);
    sendFrom("127.0.0.1", port, BV_QUERY_CLIENT, transNumber(Trans::GetHistory),
             [&](BvStream& s) { return bw::HistoryRequest{which}.encode(s, version) != 0; },
             [&](BvStream& s) {
                 bw::HistoryAnswer a;
                 if (!a.decode(s)) return false;
                 h.status = a.status;
                 if (a.status != bw::HistoryAnswer::FOLLOWS) return true;
                 s.skiprecord();
                 FileDesc* f = FileDesc::open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
                 NetFile nf(scratch.c_str(), f, s);
                 long long got = nf.receive();
                 delete f;
                 h.bytes = brevtest::TestCluster::readFile(scratch);
                 if (got < 0) return false;
                 if (ack < 0) {
                     // Waits for a record that never comes: the daemon ends the connection.
                     int none = 0;
                     return !s.skiprecord() || s.route(none) == 0;
                 }
                 s.encode();
                 return bw::HistoryAck{ack}.encode(s) && s.endofrecord(TRUE);
             });
    return h;
}

off_t sizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}
}  // namespace

TEST(ScheddQuery, SelectionsByFlagJobStepAndOwnerCarryNoCredential) {
    ScheddSetup t;
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.started()) << t.logText();
    int a = submitJob(t, 2), b = submitJob(t, 2);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    std::string A = "localhost." + std::to_string(a), B = "localhost." + std::to_string(b);

    struct Case {
        const char* what;
        unsigned flags;
        std::vector<std::string> owners, jobIds, stepIds;
        Jobs expect;
    } cases[] = {
        {"no kind", 0, {}, {}, {}, {}},
        {"all", 0x1, {}, {}, {}, {{A, {A + ".0", A + ".1"}}, {B, {B + ".0", B + ".1"}}}},
        {"job A whole, then B with its listed step", 0x2 | 0x4, {}, {A}, {A + ".1", B + ".1"},
         {{A, {A + ".0", A + ".1"}}, {B, {B + ".1"}}}},
        {"two steps of one job send it once", 0x4, {}, {}, {B + ".0", B + ".1"}, {{B, {B + ".0", B + ".1"}}}},
        {"a job id twice is sent twice", 0x2, {}, {A, A}, {}, {{A, {A + ".0", A + ".1"}}, {A, {A + ".0", A + ".1"}}}},
        {"by step with the owner bit sends every step", 0x4 | 0x8, {}, {}, {B + ".0"}, {{B, {B + ".0", B + ".1"}}}},
        {"unknown ids", 0x2 | 0x4, {}, {"localhost.999"}, {"localhost.998.0"}, {}},
        {"owners", 0x8, {"nobody"}, {}, {}, {{A, {A + ".0", A + ".1"}}, {B, {B + ".0", B + ".1"}}}},
        {"no owner listed", 0x8, {}, {}, {}, {}},
        {"another owner", 0x8, {"daemon"}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        Answer got = query(t.port, c.flags, 0, "root", c.owners, c.jobIds, c.stepIds);
        EXPECT_TRUE(got.ok) << c.what;
        EXPECT_EQ(9, got.ending) << c.what;
        EXPECT_EQ(c.expect, got.jobs) << c.what;
        EXPECT_FALSE(got.credential) << c.what;
    }
    EXPECT_TRUE(t.logHas("QUERY: Unknown query command type."));

    // A user id whose name is another, an unknown id, or a request that names another user
    // than its sender: the ending integer alone.
    Answer mismatch = query(t.port, 0x1, 0, "nobody", {});
    EXPECT_TRUE(mismatch.jobs.empty());
    EXPECT_EQ(9, mismatch.ending);
    EXPECT_TRUE(t.logHas("QUERY: Sender nobody doesn't match userid root for id 0."));
    EXPECT_TRUE(query(t.port, 0x1, 4000321, "root", {}).jobs.empty());
    EXPECT_TRUE(t.logHas("QUERY: Invalid userid 4000321 specified for bvrq."));
    Answer foreign;
    ASSERT_TRUE(brevtest::runAsUser("nobody", [&] { foreign = query(t.port, 0x1, 0, "root", {}); }));
    EXPECT_TRUE(foreign.jobs.empty());
    EXPECT_EQ(9, foreign.ending);
}

TEST(ScheddGetHistory, AnAdministratorGetsTheFileAndItsAckDecidesWhetherItIsEmptied) {
    RoadSetup t({{"ACCT", "true"}, {"BREV_ADMIN", "root"}, {"HISTORY_ACK_TIMEOUT", "3"}});
    const std::string hist = t.spool + "/history", scratch = t.cluster.dir() + "/got";
    std::ofstream(hist) << "old records";
    ASSERT_TRUE(t.run()) << t.logText();

    // Not an administrator: -3, the file untouched.
    History refused;
    ASSERT_TRUE(brevtest::runAsUser("nobody", [&] { refused = getHistory(t.port, 0, 1, scratch); }));
    EXPECT_EQ(bw::HistoryAnswer::NOT_AUTHORIZED, refused.status);
    EXPECT_EQ("old records", brevtest::TestCluster::readFile(hist));

    // A requester of version 89 sends no selector and gets the job history; ack 0 keeps it.
    History old = getHistory(t.port, 1, 0, scratch, 89);
    EXPECT_EQ(1, old.status) << t.logText();
    EXPECT_EQ("old records", old.bytes);
    EXPECT_TRUE(t.logHas("GET_HISTORY: get job history file."));
    EXPECT_EQ("old records", brevtest::TestCluster::readFile(hist));

    // Ack 1 empties it; the next request finds it empty and leaves it.
    History taken = getHistory(t.port, 0, 1, scratch);
    EXPECT_EQ(1, taken.status);
    EXPECT_EQ("old records", taken.bytes);
    EXPECT_TRUE(brevtest::waitUntil([&] { return sizeOf(hist) == 0; }));
    EXPECT_EQ(bw::HistoryAnswer::EMPTY, getHistory(t.port, 0, 1, scratch).status);
    EXPECT_EQ(0, sizeOf(hist));

    // A client that never acknowledges is dropped after the wait; a step that ends meanwhile
    // still gets its record, and the file keeps what it held.
    const int dt = 6000;
    std::string step = runningStep(t, dt);
    ASSERT_FALSE(step.empty()) << t.logText();
    std::ofstream(hist, std::ios::app) << "kept";
    History stalled;
    std::thread client([&] { stalled = getHistory(t.port, 0, -1, scratch); });
    EXPECT_TRUE(t.logHas("GET_HISTORY: Sent 4 bytes.")) << t.logText();
    for (const char* m : {kExec1, kExec2}) report(m, t.port, step, dt, 11);
    client.join();
    EXPECT_EQ(1, stalled.status);
    EXPECT_EQ("kept", stalled.bytes);
    EXPECT_TRUE(t.logHas("GET_HISTORY: No acknowledgement from")) << t.logText();
    EXPECT_TRUE(brevtest::waitUntil([&] { return sizeOf(hist) > 4; })) << t.logText();
    EXPECT_EQ("kept", brevtest::TestCluster::readFile(hist).substr(0, 4));
}

// A client that stops reading while a large file goes out is dropped after the wait, as one
// that never acknowledges: a step that ends meanwhile gets its record, and the file is kept.
TEST(ScheddGetHistory, AClientThatStopsReadingDoesNotHoldBackTheRecordsOfEndingSteps) {
    RoadSetup t({{"ACCT", "true"}, {"BREV_ADMIN", "root"}, {"HISTORY_ACK_TIMEOUT", "2"}});
    const std::string hist = t.spool + "/history";
    // Far more than the connection's buffers take.
    const off_t big = 64 << 20;
    {
        std::ofstream f(hist);
        std::string block(1 << 20, 'h');
        for (off_t n = 0; n < big; n += (off_t)block.size()) f << block;
    }
    ASSERT_TRUE(t.run()) << t.logText();
    const int dt = 6000;
    std::string step = runningStep(t, dt);
    ASSERT_FALSE(step.empty()) << t.logText();

    std::atomic<bool> release{false}, answered{false};
    std::thread client([&] {
        sendFrom("127.0.0.1", t.port, BV_QUERY_CLIENT, transNumber(Trans::GetHistory),
                 [&](BvStream& s) { return bw::HistoryRequest{0}.encode(s, 203) != 0; },
                 [&](BvStream& s) {
                     bw::HistoryAnswer a;
                     answered = a.decode(s) && a.status == bw::HistoryAnswer::FOLLOWS;
                     // Reads nothing more until the test is done with the daemon.
                     brevtest::waitUntil([&] { return release.load(); }, std::chrono::seconds(120));
                     return false;
                 });
    });
    std::thread ends([&] {
        for (const char* m : {kExec1, kExec2}) report(m, t.port, step, dt, 11);
    });
    bool recorded = brevtest::waitUntil([&] { return sizeOf(hist) > big; }, std::chrono::seconds(60));
    bool dropped = t.logHas("GET_HISTORY: Error sending history file.");
    release = true;
    client.join();
    ends.join();
    EXPECT_TRUE(answered);
    EXPECT_TRUE(recorded) << t.logText();
    EXPECT_TRUE(dropped) << t.logText();
    EXPECT_EQ(std::string(16, 'h'), brevtest::TestCluster::readFile(hist).substr(0, 16));
}

// Accounting switched off in the configuration and reread: the history files are given up and
// no step's record is written any more; switched on again, the file is back as it was.
TEST(ScheddGetHistory, AReconfigurationWithoutAccountingGivesTheHistoryFilesUp) {
    RoadSetup t({{"ACCT", "true"}, {"BREV_ADMIN", "root"}});
    const std::string hist = t.spool + "/history", scratch = t.cluster.dir() + "/got";
    std::ofstream(hist) << "old records";
    ASSERT_TRUE(t.run()) << t.logText();
    EXPECT_EQ(1, getHistory(t.port, 0, 0, scratch).status);
    int rereads = 0;
    for (const char* acct : {"false", "true"}) {
        SCOPED_TRACE(std::string("ACCT = ") + acct);
        t.cluster.set("ACCT", acct);
        t.cluster.write();
        kill(t.schedd().pid(), SIGHUP);
        ++rereads;
        ASSERT_TRUE(brevtest::waitUntil(
            [&] { return brevtest::countOf(t.logText(), "Configuration reread.") >= rereads; }))
            << t.logText();
        History h = getHistory(t.port, 0, 0, scratch);
        if (std::string(acct) == "false") {
            EXPECT_EQ(bw::HistoryAnswer::NO_FILE, h.status);
            EXPECT_EQ(bw::HistoryAnswer::NO_FILE, getHistory(t.port, 1, 0, scratch).status);
        } else {
            EXPECT_EQ(1, h.status);
            EXPECT_EQ("old records", h.bytes);
        }
    }
}

TEST(ScheddGetHistory, WithoutAccountingThereIsNoHistoryFile) {
    ScheddSetup t(std::vector<std::pair<std::string, std::string>>{{"BREV_ADMIN", "root"}});
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.started()) << t.logText();
    for (int which : {0, 1}) EXPECT_EQ(bw::HistoryAnswer::NO_FILE, getHistory(t.port, which, 1, t.cluster.dir() + "/got").status);
    EXPECT_TRUE(t.logHas("GET_HISTORY(RES): get reservation history file."));
}

TEST(ScheddTreeDumps, AReconfigurationWritesTheStepDumpOnlyWithItsFlagAndNeverThroughALink) {
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "flag on" : "flag off");
        ScheddSetup t(std::vector<std::pair<std::string, std::string>>{
            {"SCHEDD_DEBUG", on ? "D_ALWAYS D_JOB D_RESERVATION" : "D_ALWAYS D_JOB"}});
        const std::string tmp = t.cluster.dir() + "/tmp";
        mkdir(tmp.c_str(), 0700);
        t.env["TMPDIR"] = tmp;
        const std::string dump = tmp + "/SCHEDD.BvStep", victim = t.cluster.dir() + "/victim";
        std::ofstream(victim) << "keep";
        ASSERT_EQ(0, symlink(victim.c_str(), dump.c_str()));
        ASSERT_TRUE(t.start());
        ASSERT_TRUE(t.started()) << t.logText();
        for (int i = 0; i < 3; i++) ASSERT_GT(submitJob(t), 0);
        kill(t.schedd().pid(), SIGHUP);
        ASSERT_TRUE(t.logHas("Configuration reread.")) << t.logText();
        EXPECT_EQ("keep", brevtest::TestCluster::readFile(victim));
        // No reservation: the reservation dump is not written.
        EXPECT_NE(0, access((tmp + "/SCHEDD.BvReservation").c_str(), F_OK));
        struct stat st;
        ASSERT_EQ(0, lstat(dump.c_str(), &st));
        if (!on) {
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            continue;
        }
        EXPECT_TRUE(S_ISREG(st.st_mode));
        std::string text = brevtest::TestCluster::readFile(dump);
        EXPECT_EQ(3, brevtest::countOf(text, "Step id: ")) << text;
        EXPECT_EQ(3, brevtest::countOf(text, "\n\n")) << text;
        EXPECT_EQ(text.size() - 2, text.rfind("\n\n")) << text;
    }
}
