// bvuserproxy run for real on three pipes, with a driver that plays the scheduler daemon's side
// of the stepped exchange: the identity phase as root with a test user, the command line, the
// file operations as the owner, the re-parse of a job command file and hostile job argument
// strings.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "model/Credential.h"
#include "model/Job.h"
#include "model/JobCommandFile.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/TaskVars.h"
#include "tests/support/FakePeer.h"
#include "tests/support/ProxyDriver.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Skip.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/support/TestUsers.h"
#include "wire/Element.h"
#include "wire/Transactions.h"

using brev::wire::ProxyFileLists;
using brev::wire::ProxyReply;
using brevtest::ProxyDriver;

namespace {

const char* kUser = "bvuproxy_t1";
const char* kGroup = "bvuproxy_g1";

std::string proxyPath() { return std::string(BREV_BIN_DIR) + "/bvuserproxy"; }

// The test user, with a supplementary group; made once.
bool haveTestUser() { return brevtest::ensureUser(kUser, "/tmp", "/bin/sh", {kGroup}); }

void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Names in a directory that look like this system's temporaries ("<pid>.XXXXXX").
std::vector<std::string> temporariesIn(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// One line of /proc/<pid>/status, after its tag.
std::string procStatus(pid_t pid, const std::string& tag) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(tag, 0) == 0) return line.substr(tag.size());
    return "";
}

std::set<int> numbers(const std::string& text) {
    std::set<int> out;
    std::istringstream in(text);
    int v;
    while (in >> v) out.insert(v);
    return out;
}

class UserProxy : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) BREV_SKIP_UNLESS_CI("needs root to start the proxy's identity phase");
        if (!haveTestUser()) BREV_SKIP_UNLESS_CI("cannot create the test user");
        pw_ = *getpwnam(kUser);
        writeConfig(false);
        // The owner's working directory.
        ASSERT_EQ(chown(work_.path().c_str(), pw_.pw_uid, pw_.pw_gid), 0);
    }

    void writeConfig(bool allowRoot) {
        cluster_.set("BIN", BREV_BIN_DIR);
        if (allowRoot) cluster_.set("ALLOW_ROOT_JOBS", "true");
        cluster_.write();
        // Both phases read it: the user phase as the owner.
        chmod(cluster_.dir().c_str(), 0755);
        chmod(cluster_.configFile().c_str(), 0644);
        chmod(cluster_.masterFile().c_str(), 0644);
        env_ = cluster_.env("localhost");
    }

    // Starts "-i <mode>" and hands over the credential; the ready flag the proxy answered.
    int startAs(ProxyDriver& d, const std::string& mode, Credential& who) {
        if (!d.start({"-i", mode}, env_)) return -100;
        if (!d.sendCredential(who)) return -101;
        return nextInt(d);
    }
    int startAsOwner(ProxyDriver& d, const std::string& mode) {
        Credential owner{string(kUser)};
        return startAs(d, mode, owner);
    }

    // Starts "-i <mode>" as the owner and sends the file lists once the proxy is ready.
    bool startWithLists(ProxyDriver& d, const std::string& mode, ProxyFileLists l) {
        return startAsOwner(d, mode) == 1 && d.sendLists(l);
    }
    // The next int, or -100 when none could be read.
    static int nextInt(ProxyDriver& d) {
        int v = -100;
        return d.readInt(v) ? v : -100;
    }

    std::string owned(const std::string& name, const std::string& text, mode_t mode = 0644) {
        std::string p = work_.file(name);
        writeText(p, text, mode);
        EXPECT_EQ(chown(p.c_str(), pw_.pw_uid, pw_.pw_gid), 0);
        chmod(p.c_str(), mode);
        return p;
    }

    static ProxyFileLists lists(int mode, std::vector<std::string> a, std::vector<std::string> b = {}) {
        ProxyFileLists l;
        l.mode = mode;
        Vector<string>& first = mode & brev::wire::PROXY_READ ? l.toRead
                                : mode & brev::wire::PROXY_WRITE ? l.toWrite
                                                                : l.toDelete;
        for (auto& s : a) first.insert(string(s.c_str()));
        for (auto& s : b) l.toWrite.insert(string(s.c_str()));
        return l;
    }

    struct passwd pw_ {};
    brevtest::TestCluster cluster_;
    brevtest::TempDir work_{"bvuproxy"};
    std::map<std::string, std::string> env_;
};

// ---- identity ------------------------------------------------------------------------

TEST_F(UserProxy, TheUserPhaseRunsAsTheOwnerWithTheOwnersGroups) {
    ProxyDriver d;
    ASSERT_EQ(startAsOwner(d, "-r"), 1) << d.stderrText();
    // The process that answered is the same one, now the owner's.
    EXPECT_EQ(numbers(procStatus(d.pid(), "Uid:")), std::set<int>{(int)pw_.pw_uid});
    EXPECT_EQ(numbers(procStatus(d.pid(), "Gid:")), std::set<int>{(int)pw_.pw_gid});
    int n = 32;
    std::vector<gid_t> groups(n);
    ASSERT_GE(getgrouplist(kUser, pw_.pw_gid, groups.data(), &n), 0);
    std::set<int> want(groups.begin(), groups.begin() + n);
    std::set<int> have = numbers(procStatus(d.pid(), "Groups:"));
    have.insert((int)pw_.pw_gid);
    EXPECT_EQ(have, want);
    EXPECT_TRUE(want.count((int)getgrnam(kGroup)->gr_gid));
    // An empty list: nothing per file, acknowledgement 1, status 0.
    ProxyFileLists none = lists(brev::wire::PROXY_READ, {});
    ASSERT_TRUE(d.sendLists(none));
    ProxyReply ack;
    ASSERT_TRUE(d.readReply(ack));
    EXPECT_EQ(ack.value, 1);
    EXPECT_EQ(d.waitExit(), 0) << d.stderrText();
}

TEST_F(UserProxy, AnIdentityThatIsNotAKnownUserIsRefusedWithItsReason) {
    StringElement notACredential{string("alice")};
    Credential root{string("root")};
    Credential unknown{string("bvuproxy_nosuchuser")};
    struct Case {
        const char* what;
        Element* element;
        const char* text;
    } cases[] = {
        {"not a credential", &notACredential, "2539-870 Cannot read the user credentials from the Schedd."},
        {"root", &root, "2539-871 Cannot set the uid for the specified user"},
        {"unknown user", &unknown, "2539-871 Cannot set the uid for the specified user"},
    };
    for (const Case& c : cases) {
        ProxyDriver d;
        ASSERT_TRUE(d.start({"-i", "-r"}, env_));
        ASSERT_TRUE(d.sendElement(*c.element));
        ProxyReply r;
        ASSERT_TRUE(d.readReply(r)) << c.what;
        EXPECT_EQ(r.value, 0) << c.what;
        EXPECT_NE(std::string(r.text.c_str()).find(c.text), std::string::npos) << c.what << ": " << r.text.c_str();
        EXPECT_EQ(d.waitExit(), 1) << c.what;
    }
    // Root is taken on when the configuration allows root's jobs.
    writeConfig(true);
    ProxyDriver d;
    ASSERT_EQ(startAs(d, "-d", root), 1) << d.stderrText();
    ProxyFileLists none = lists(brev::wire::PROXY_DELETE, {});
    ASSERT_TRUE(d.sendLists(none));
    ProxyReply ack;
    ASSERT_TRUE(d.readReply(ack));
    EXPECT_EQ(ack.value, 1);
    EXPECT_EQ(d.waitExit(), 0);
}

// ---- command line --------------------------------------------------------------------

TEST(UserProxyCommandLine, UsageErrorsVersionAndRefusedJobArgumentStrings) {
    brevtest::TempDir dir{"bvuproxy_cl"};
    std::string longToken(5000, 'a');
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* text;
    } cases[] = {
        {{}, 2, "Usage: bvuserproxy [-v] [-i|-f] [-d|-r|-w|-rw] "},
        {{"-i", "-f"}, 2, "Usage: bvuserproxy"},
        {{"-f", "-i"}, 2, "Usage: bvuserproxy"},
        {{"-r", "-w"}, 2, "Usage: bvuserproxy"},
        {{"-w", "-r"}, 2, "Usage: bvuserproxy"},
        {{"-d", "-r"}, 2, "Usage: bvuserproxy"},
        {{"-r", "-d"}, 2, "Usage: bvuserproxy"},
        {{"-rx"}, 2, "Usage: bvuserproxy"},
        {{"-r", "-p /d 1 h 1 e 100"}, 2, "Usage: bvuserproxy"},
        {{"-v"}, 0, "bvuserproxy      4.1.0.7  brev-0  2010/07/31  RHEL  5.0  203"},
        {{"-i", "-v", "-f"}, 0, "bvuserproxy      4.1.0.7"},
        // Hostile job argument strings from a remote job.
        {{"-i", "-p /home/" + longToken + " 12 host 1 exe 100"}, 2, "longer than 1023 characters"},
        {{"-i", "-p /home/my dir 12 host 1 exe 100"}, 2, "the job id is not a number"},
        {{"-i", "-p /a 5 12 host 1 exe 100 -w"}, 2, "more than eight fields"},
        {{"-i", "-p /d 1 h 1 e 100 -q"}, 2, "neither -w nor -rw"},
        {{"-i", "-p"}, 2, "fewer than seven fields"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{proxyPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string out = dir.file("out");
        int st = brevtest::runProgram(argv, out);
        std::string what = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1].substr(0, 40) : "");
        ASSERT_TRUE(WIFEXITED(st)) << what;
        EXPECT_EQ(WEXITSTATUS(st), c.status) << what;
        std::string text = brevtest::readFile(out);
        EXPECT_NE(text.find(c.text), std::string::npos) << what << ": " << text;
    }
}

// ---- file work as the owner ----------------------------------------------------------

TEST_F(UserProxy, WriteRenamesReceivedFilesIntoPlaceAsTheOwnerWithMode0700) {
    std::string src1 = work_.file("src1"), src2 = work_.file("src2");
    writeText(src1, "first file\n", 0644);
    writeText(src2, std::string(200000, 'z'), 0666);
    std::string dst1 = work_.file("dst1"), dst2 = work_.file("dst2");
    ProxyDriver d;
    ASSERT_EQ(startAsOwner(d, "-w"), 1) << d.stderrText();
    ProxyFileLists l = lists(brev::wire::PROXY_WRITE, {dst1, dst2});
    ASSERT_TRUE(d.sendLists(l));
    for (const std::string& src : {src1, src2}) {
        ASSERT_EQ(nextInt(d), 1);
        ASSERT_TRUE(d.sendFile(src));
        ProxyReply perFile;
        ASSERT_TRUE(d.readReply(perFile));
        EXPECT_EQ(perFile.value, 1);
    }
    ProxyReply ack;
    ASSERT_TRUE(d.readReply(ack));
    EXPECT_EQ(ack.value, 1);
    EXPECT_EQ(d.waitExit(), 0) << d.stderrText();
    for (auto [src, dst] : {std::pair{src1, dst1}, std::pair{src2, dst2}}) {
        struct stat st;
        ASSERT_EQ(stat(dst.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, pw_.pw_uid);
        EXPECT_EQ(brevtest::readFile(dst), brevtest::readFile(src));
    }
    EXPECT_TRUE(temporariesIn(work_.path(), std::to_string(d.pid()) + ".").empty());
}

// The three places where the two sides could fall out of step, each with the driver reading
// exactly what the stepped exchange promises next.
TEST_F(UserProxy, WriteFailuresKeepTheExchangeInStepAndAreReportedAsFailures) {
    {
        // A body whose record ends early: this file's acknowledgement is 0 (not 1), and the
        // final acknowledgement follows it, not a ready flag for the second file.
        ProxyDriver d;
        ASSERT_TRUE(startWithLists(d, "-w", lists(brev::wire::PROXY_WRITE, {work_.file("a"), work_.file("b")})));
        ASSERT_EQ(nextInt(d), 1);
        ASSERT_TRUE(d.sendPartialFile(1000, 10));
        ASSERT_TRUE(d.toChild().endofrecord(TRUE));
        ProxyReply perFile, ack;
        ASSERT_TRUE(d.readReply(perFile));
        EXPECT_EQ(perFile.value, 0);
        EXPECT_FALSE(perFile.text.empty());
        ASSERT_TRUE(d.readReply(ack));
        EXPECT_EQ(ack.value, 0);
        EXPECT_EQ(d.waitExit(), 14);
        EXPECT_FALSE(exists(work_.file("a")));
        EXPECT_TRUE(temporariesIn(work_.path(), std::to_string(d.pid()) + ".").empty());
    }
    {
        // A destination directory the owner cannot write: ready to receive 0, no body, no
        // per-file acknowledgement, then the final acknowledgement 0 with 2539-866.
        brevtest::TempDir rootOnly{"bvuproxy_ro"};
        chmod(rootOnly.path().c_str(), 0755);
        ProxyDriver d;
        ASSERT_TRUE(startWithLists(d, "-w", lists(brev::wire::PROXY_WRITE, {rootOnly.file("x"), work_.file("y")})));
        EXPECT_EQ(nextInt(d), 0);
        ProxyReply ack;
        ASSERT_TRUE(d.readReply(ack));
        EXPECT_EQ(ack.value, 0);
        EXPECT_NE(std::string(ack.text.c_str()).find("2539-866"), std::string::npos) << ack.text.c_str();
        EXPECT_EQ(d.waitExit(), 14);
    }
}

TEST_F(UserProxy, ReadSendsTheOwnersFilesOnlyWhenTheReceiverIsReady) {
    std::string a = owned("a", "alpha\n"), b = owned("b", std::string(150000, 'b'));
    {
        ProxyDriver d;
        ASSERT_TRUE(startWithLists(d, "-r", lists(brev::wire::PROXY_READ, {a, b})));
        for (const std::string& f : {a, b}) {
            ASSERT_EQ(nextInt(d), 1);
            ASSERT_TRUE(d.sendInt(1));
            std::string got = work_.file("got");
            ASSERT_GE(d.receiveFile(got), 0);
            EXPECT_EQ(brevtest::readFile(got), brevtest::readFile(f));
        }
        ProxyReply ack;
        ASSERT_TRUE(d.readReply(ack));
        EXPECT_EQ(ack.value, 1);
        EXPECT_EQ(d.waitExit(), 0);
    }
    {
        // The receiving side is not ready: no body, the final acknowledgement -1 (the reason
        // stays in the proxy's diagnostics), status 12.
        ProxyDriver d;
        ASSERT_TRUE(startWithLists(d, "-r", lists(brev::wire::PROXY_READ, {a, b})));
        ASSERT_EQ(nextInt(d), 1);
        ASSERT_TRUE(d.sendInt(0));
        ProxyReply ack;
        ASSERT_TRUE(d.readReply(ack));
        EXPECT_EQ(ack.value, -1);
        EXPECT_EQ(d.waitExit(), 12);
        EXPECT_NE(d.stderrText().find("not ready"), std::string::npos);
    }
    {
        // The first file cannot be opened by the owner: ready to send 0, acknowledgement 0
        // with 2539-868, the second file is not looked at.
        std::string secret = work_.file("secret");
        writeText(secret, "root's\n", 0600);
        ProxyDriver d;
        ASSERT_TRUE(startWithLists(d, "-r", lists(brev::wire::PROXY_READ, {secret, a})));
        EXPECT_EQ(nextInt(d), 0);
        ProxyReply ack;
        ASSERT_TRUE(d.readReply(ack));
        EXPECT_EQ(ack.value, 0);
        EXPECT_NE(std::string(ack.text.c_str()).find("2539-868 Cannot open the input file " + secret),
                  std::string::npos)
            << ack.text.c_str();
        EXPECT_EQ(d.waitExit(), 12);
    }
}

TEST_F(UserProxy, DeleteGoesOnPastAMissingNameAndReportsIt) {
    std::string a = owned("a", "1"), c = owned("c", "3");
    ProxyDriver d;
    ASSERT_TRUE(startWithLists(d, "-d", lists(brev::wire::PROXY_DELETE, {a, work_.file("b"), c})));
    ProxyReply ack;
    ASSERT_TRUE(d.readReply(ack));
    EXPECT_EQ(ack.value, 0);
    EXPECT_EQ(brevtest::countOf(ack.text.c_str(), "2539-865"), 1) << ack.text.c_str();
    EXPECT_EQ(d.waitExit(), 16);
    EXPECT_FALSE(exists(a));
    EXPECT_FALSE(exists(c));
}

TEST_F(UserProxy, LocalCopyKeepsTheSetUserIdBitAndLeavesEverythingAsItWasOnAFailure) {
    using brev::wire::PROXY_READ;
    using brev::wire::PROXY_WRITE;
    {
        // Lists of different lengths: nothing is touched.
        std::string s1 = owned("s1", "new1"), d1 = owned("d1", "old1");
        ProxyDriver d;
        ASSERT_TRUE(startWithLists(d, "-rw", lists(PROXY_READ | PROXY_WRITE, {s1, s1}, {d1})));
        ProxyReply ack;
        ASSERT_TRUE(d.readReply(ack));
        EXPECT_EQ(ack.value, 0);
        EXPECT_NE(std::string(ack.text.c_str()).find("2539-864 The number of source files 2 does not match the "
                                                     "number of destination files 1."),
                  std::string::npos)
            << ack.text.c_str();
        EXPECT_EQ(d.waitExit(), 10);
        EXPECT_EQ(brevtest::readFile(d1), "old1");
    }
    {
        // The set-user-ID bit is kept, the sticky bit dropped; a pair naming one file twice is
        // neither copied nor removed.
        std::string suid = owned("suid", "#!/bin/sh\n", 04755), sticky = owned("sticky", "x", 01755);
        std::string same = owned("same", "same");
        ProxyDriver d;
        ASSERT_TRUE(startWithLists(d, "-rw", lists(PROXY_READ | PROXY_WRITE, {suid, sticky, same},
                                 {work_.file("suid.copy"), work_.file("sticky.copy"), same})));
        ProxyReply ack;
        ASSERT_TRUE(d.readReply(ack));
        EXPECT_EQ(ack.value, 1) << ack.text.c_str();
        EXPECT_EQ(d.waitExit(), 0);
        struct stat st;
        ASSERT_EQ(stat(work_.file("suid.copy").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 04755u);
        EXPECT_EQ(st.st_uid, pw_.pw_uid);
        ASSERT_EQ(stat(work_.file("sticky.copy").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(brevtest::readFile(same), "same");
    }
    {
        // The third of four pairs fails: every pair is tried, the owner's earlier files keep
        // their contents, nothing new is left behind.
        std::string s[4] = {owned("c0", "n0"), owned("c1", "n1"), work_.file("missing"), owned("c3", "n3")};
        std::string t[4] = {owned("t0", "old0"), owned("t1", "old1"), work_.file("t2"), work_.file("t3")};
        ProxyDriver d;
        ASSERT_TRUE(startWithLists(d, "-rw", lists(PROXY_READ | PROXY_WRITE, {s[0], s[1], s[2], s[3]}, {t[0], t[1], t[2], t[3]})));
        ProxyReply ack;
        ASSERT_TRUE(d.readReply(ack));
        EXPECT_EQ(ack.value, 0);
        EXPECT_NE(std::string(ack.text.c_str()).find("unable to open input file " + s[2]), std::string::npos)
            << ack.text.c_str();
        EXPECT_EQ(d.waitExit(), 10);
        EXPECT_EQ(brevtest::readFile(t[0]), "old0");
        EXPECT_EQ(brevtest::readFile(t[1]), "old1");
        EXPECT_FALSE(exists(t[2]));
        EXPECT_FALSE(exists(t[3]));
        EXPECT_TRUE(temporariesIn(work_.path(), std::to_string(d.pid()) + ".").empty());
    }
}

TEST_F(UserProxy, SigtermDuringAWriteEndsWithStatus15AndLeavesNoTemporary) {
    ProxyDriver d;
    ASSERT_TRUE(startWithLists(d, "-w", lists(brev::wire::PROXY_WRITE, {work_.file("big")})));
    ASSERT_EQ(nextInt(d), 1);
    // Part of a body: the proxy is inside the receive, its temporary open and written to.
    ASSERT_TRUE(d.sendPartialFile(1 << 20, 100000));
    std::string prefix = std::to_string(d.pid()) + ".";
    ASSERT_TRUE(brevtest::waitUntil([&] {
        for (auto& n : temporariesIn(work_.path(), prefix)) {
            struct stat st;
            if (stat(work_.file(n).c_str(), &st) == 0 && st.st_size > 0) return true;
        }
        return false;
    }));
    ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
    EXPECT_EQ(d.waitExit(), 15);
    EXPECT_TRUE(temporariesIn(work_.path(), prefix).empty());
    EXPECT_FALSE(exists(work_.file("big")));
    EXPECT_NE(d.stderrText().find("Received SIGTERM, exiting..."), std::string::npos);
}

// ---- re-parse ------------------------------------------------------------------------

TEST_F(UserProxy, TheJobCommandFileIsParsedAgainAsTheOwnerAndTheJobComesBackRouted) {
    std::string jcf = work_.file("job.cmd");
    const std::string text =
        "job_name = again\n"
        "executable = /bin/echo\n"
        "arguments = one two\n"
        "step second\n"
        "executable = /bin/true\n";
    writeText(jcf, text);
    JobDescription want;
    std::string err;
    ASSERT_TRUE(parseJobCommandFile(text, "job.cmd", want, err)) << err;
    {
        ProxyDriver d;
        ASSERT_EQ(startAsOwner(d, "-p " + work_.path() + " 12 otherhost 2 /bin/echo 100"), 1) << d.stderrText();
        ASSERT_EQ(nextInt(d), 1);
        // The temporary copy exists now, private to the owner.
        std::vector<std::string> temps = temporariesIn("/tmp", "bv_proxy_UJCF." + std::to_string(d.pid()) + ".");
        ASSERT_EQ(temps.size(), 1u);
        std::string temp = "/tmp/" + temps[0];
        struct stat st;
        ASSERT_EQ(stat(temp.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, pw_.pw_uid);
        ASSERT_TRUE(d.sendFile(jcf));
        int flag = -1;
        ASSERT_TRUE(d.readInt(flag));
        ASSERT_EQ(flag, 1) << d.stderrText();
        Job* job = Job::createNew();
        job->get_ref("test");
        EXPECT_EQ(routeWord(BV_API_PROCESS, BV_SCHEDD, 100), 0x82000064u);
        ASSERT_TRUE(d.readRoutedObject(0x82000064u, *job));
        EXPECT_EQ(job->number, 12);
        EXPECT_EQ(std::string(job->scheddHost.c_str()), "otherhost");
        EXPECT_EQ(std::string(job->jobName.c_str()), "again");
        ASSERT_EQ(job->stepCount(), (int)want.steps.size());
        UiLink<JobStep>* cur = nullptr;
        size_t i = 0;
        for (JobStep* js = job->getFirstJobStep(cur); js; js = job->getNextJobStep(cur), i++) {
            Step* stp = dynamic_cast<Step*>(js);
            ASSERT_NE(stp, nullptr);
            EXPECT_EQ(std::string(stp->name.c_str()), want.steps[i].name);
            ASSERT_NE(stp->masterTask(), nullptr);
            EXPECT_EQ(std::string(stp->masterTask()->taskVars()->executable().c_str()), want.steps[i].executable);
            EXPECT_EQ(std::string(stp->masterTask()->taskVars()->execArgs.c_str()), want.steps[i].arguments);
        }
        job->rel_ref("test");
        EXPECT_EQ(d.waitExit(), 0) << d.stderrText();
        EXPECT_FALSE(exists(temp));
    }
    {
        // Another step count than the submitting cluster's: job flag 3, no job, status 255,
        // and the file lists of token 8 are never read.
        ProxyDriver d;
        ASSERT_EQ(startAsOwner(d, "-p " + work_.path() + " 12 otherhost 3 /bin/echo 100 -w"), 1);
        ASSERT_EQ(nextInt(d), 1);
        ASSERT_TRUE(d.sendFile(jcf));
        int flag = -1;
        ASSERT_TRUE(d.readInt(flag));
        EXPECT_EQ(flag, 3);
        EXPECT_EQ(d.waitExit(), 255);
        EXPECT_TRUE(temporariesIn("/tmp", "bv_proxy_UJCF." + std::to_string(d.pid()) + ".").empty());
    }
}

}  // namespace
