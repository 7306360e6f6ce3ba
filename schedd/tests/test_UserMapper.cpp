// The user mapping between clusters in this process: the cluster_user_mapper exit (its
// arguments, its identity, its answers and failures, its time limit) and the credential an
// arriving job gets from its result.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "config/BvConfig.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "schedd/SqDaemon.h"
#include "schedd/SqUserMapper.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/tests/SqTestSupport.h"
#include "tests/support/FakePeer.h"
#include "tests/support/Skip.h"
#include "tests/support/TestUsers.h"

namespace {

// Two separate accounts, so that the identity the exit runs under cannot be mistaken for the name
// it answers.
constexpr const char* kAdmin = "brevmapadm";
constexpr const char* kMapped = "brevmapped";

// Created on the first call and kept for the whole process, so the tests share one daemon while
// the configuration beneath it is read again. configure makes that first call only after the
// configuration was read.
SqDaemon* daemonObject() {
    static SqDaemon* d = new SqDaemon(1);
    return d;
}

// SetUp prepares the accounts, the directories and a configuration; a test then writes the exit
// with script and calls it through run, or hands a result straight to mapUserCredential.
struct UserMapper : ::testing::Test {
    brevtest::TestCluster cluster;
    std::string exitPath, seen;
    // Set once the two cluster stanzas were appended, so that a second configure in the same test
    // does not add them again.
    bool stanzas = false;

    void SetUp() override {
        if (geteuid() != 0 || !brevtest::ensureUser(kAdmin) || !brevtest::ensureUser(kMapped))
            BREV_SKIP_UNLESS_CI("cannot make the test users");
        // The administrator account runs the exit: it must reach it and write what it saw.
        chmod(cluster.dir().c_str(), 0755);
        // Only the path is chosen here. No file exists until script is called, which the test for
        // errno 2 depends on.
        exitPath = cluster.dir() + "/mapper";
        seen = cluster.dir() + "/seen";
        mkdir(seen.c_str(), 0777);
        chmod(seen.c_str(), 0777);
        configure("1", false);
    }
    // May be called again within a test to change the limit, the root setting or the
    // administrator. A failed ASSERT in it leaves this function only, not the calling test.
    void configure(const std::string& limit, bool allowRoot, const std::string& admin = kAdmin) {
        cluster.set("CLUSTER_USER_MAPPER", exitPath);
        cluster.set("CLUSTER_EXIT_TIMEOUT", limit);
        cluster.set("ALLOW_ROOT_JOBS", allowRoot ? "true" : "false");
        cluster.set("MULTICLUSTER", "true");
        cluster.set("CLUSTER_NAME", "beta");
        if (!stanzas) cluster.appendText("[cluster beta]\nINBOUND_HOSTS = localhost\nOUTBOUND_HOSTS = localhost\n"
                                         "[cluster alpha]\nINBOUND_HOSTS = a1\nOUTBOUND_HOSTS = a1\nADDRESSES = a1=127.0.6.1\n");
        stanzas = true;
        cluster.write();
        // The administrator account is the master file's.
        std::ofstream(cluster.masterFile(), std::ios::app) << "BrevUserid = " << admin << "\n";
        // The environment must name the master file before the configuration is read, and the
        // administrator line must already be in it.
        setenv("BREV_CFG", cluster.masterFile().c_str(), 1);
        setenv("BREV_HOSTNAME", "localhost", 1);
        string err;
        ASSERT_EQ(BvConfig::readConfiguration(err), 0) << err.c_str();
        daemonObject();
    }
    void script(const std::string& body, mode_t mode = 0755) {
        // Removing the old file first gives each script a fresh one, and chmod then sets the exact
        // mode whatever the umask is. On the first call there is nothing to remove, and the result
        // is ignored.
        unlink(exitPath.c_str());
        std::ofstream(exitPath) << "#!/bin/sh\n" << body;
        chmod(exitPath.c_str(), mode);
    }
    // Converts between std::string and the daemon's string type and always asks on behalf of
    // cluster "A", the name that appears in the expected arguments and messages.
    int run(const std::string& user, std::string& mapped, std::string& message) {
        string u = user.c_str(), c = "A", m, msg;
        int rc = daemonObject()->userMapperProcess(u, c, m, msg);
        mapped = m.c_str();
        message = msg.c_str();
        return rc;
    }
};

std::string idOf(const char* user, bool group) {
    struct passwd* pw = getpwnam(user);
    // The "?" for an unknown account can never equal a number, so a missing user fails the
    // comparison instead of matching by chance.
    return pw ? std::to_string(group ? pw->pw_gid : pw->pw_uid) : "?";
}

}  // namespace

TEST_F(UserMapper, TheExitGetsTheNameTheClusterAndOneAsThreeWordsAndRunsAsTheAdministrator) {
    // The exit records its argument count, each argument in brackets and its user and group ids in
    // a file, then prints the mapped name as its answer on standard output.
    script("{ echo \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; id -u; id -g; } > " + seen +
           "/args\necho " + kMapped + "\n");
    // Blanks, quotes, substitutions, a semicolon and a star: if a shell took this name apart, the
    // count would differ from 3 or the text would come back expanded.
    const std::string user = "u  v 'q' \"d\" $(id) `id` ;x $HOME *";
    std::string mapped, message;
    EXPECT_EQ(run(user, mapped, message), 0) << message;
    EXPECT_EQ(mapped, kMapped);
    EXPECT_EQ(brevtest::TestCluster::readFile(seen + "/args"),
              "3\n[" + user + "]\n[A]\n[1]\n" + idOf(kAdmin, false) + "\n" + idOf(kAdmin, true) + "\n");
}

TEST_F(UserMapper, TheFirstLineIsTheNameAndTheExitCodeOrASignalDecides) {
    struct Case {
        const char* body;
        // The expected results follow the exit code: 0, 3 and 128 accept the answer, while 129 and
        // 255 refuse it and are reported less 256, as -127 and -1. Death by a signal is reported
        // as -1 too.
        int rc;
        // Only the first line counts, with or without its newline. An answer that starts with a
        // newline therefore maps to an empty name with rc 0, while no output at all is an error.
        const char* mapped;
        std::string message;  // after the path's place: "" for none
    } cases[] = {
        {"echo v\necho w\nexit 128\n", 0, "v", ""},
        {"echo v\nexit 3\n", 0, "v", ""},
        {"printf 'v'\n", 0, "v", ""},
        {"printf '\\nv\\n'\n", 0, "", ""},
        {"echo v\nexit 255\n", -1, "", "2539-832 The user mapper program %P failed with rc = -1.\n"},
        {"echo v\nexit 129\n", -1, "", "2539-832 The user mapper program %P failed with rc = -127.\n"},
        // A name written before the exit was killed is not an answer.
        {"echo v\nkill -9 $$\n", -1, "", "2539-832 The user mapper program %P failed with rc = -1.\n"},
        {"echo oops >&2\nexit 0\n", -1, "",
         "2539-831 The Schedd did not receive the mapped user name from the user mapper program %P.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        script(c.body);
        std::string mapped, message;
        EXPECT_EQ(run("u", mapped, message), c.rc);
        EXPECT_EQ(mapped, c.mapped);
        std::string want = c.message;
        // The path is known only after SetUp, so the table carries %P and it is filled in here;
        // rows without a message are left as they are.
        if (size_t at = want.find("%P"); at != std::string::npos) want.replace(at, 2, exitPath);
        EXPECT_EQ(message, want);
    }
}

TEST_F(UserMapper, AnExitThatCannotBeRunIsRefusedWithItsErrno) {
    std::string mapped, message;
    // No script was written yet, so the path does not exist and errno is 2.
    EXPECT_EQ(run("u", mapped, message), -1);
    EXPECT_EQ(message, "2539-826 The Schedd cannot access the cluster_user_mapper installation exit " + exitPath +
                           ". errno=2 [No such file or directory].\n");
    // The file now exists without an execute bit, which changes the errno to 13.
    script("echo v\n", 0644);
    EXPECT_EQ(run("u", mapped, message), -1);
    EXPECT_EQ(message, "2539-826 The Schedd cannot access the cluster_user_mapper installation exit " + exitPath +
                           ". errno=13 [Permission denied].\n");
    // Without the administrator account here it is not run.
    script("echo v\n");
    // The script is runnable again, so the refusal can come only from the administrator name that
    // has no account.
    configure("1", false, "brevnosuchadmin");
    EXPECT_EQ(run("u", mapped, message), -1);
    EXPECT_EQ(message, "2539-830 User mapping was requested for user name u on cluster A, but an error occurred invoking "
                       "the user mapper installation exit.\n");
}

TEST_F(UserMapper, AnExitPastTheTimeLimitIsKilledAndMapsNothing) {
    // It answers at once, then goes on far past the limit of one second.
    script("echo v\necho $$ > " + seen + "/pid\nexec sleep 120\n");
    std::string mapped, message;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run("u", mapped, message), -1);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(mapped, "");
    EXPECT_EQ(message, "2539-832 The user mapper program " + exitPath + " failed with rc = -1.\n");
    int pid = atoi(brevtest::TestCluster::readFile(seen + "/pid").c_str());
    ASSERT_GT(pid, 0);
    // Signal 0 only tests for existence. A killed child that was not yet reaped would still be
    // found, so this also checks that it was waited for.
    EXPECT_NE(::kill(pid, 0), 0);
    // Well below the 120 seconds of the sleep, so the call cannot have waited for the exit to end
    // by itself, yet wide enough for a slow host.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 60);
}

TEST_F(UserMapper, TheJobRunsAsTheMappedUserAndANameThatIsNoUserOrRootHereIsRefused) {
    // All cases run on this one job, and the accepted name comes last: the refusals meet the
    // submitter's credential, and what is checked after the loop is the result of the final row.
    SqJob* job = static_cast<SqJob*>(sqtest::makeJob(71, "nobody"));
    // It came with its submitting user's credential, which an empty mapped name must not give.
    Credential* submitted = Credential::fromName("nobody");
    ASSERT_TRUE(submitted);
    job->credential(*submitted);
    auto* rec = new ScheddJob(job);
    rec->get_ref("test");
    SqDaemon* d = daemonObject();
    const std::string id = rec->jobId.c_str();
    auto refused = [&](const std::string& name) {
        return "2539-829 The mapped user name " + name + " for job " + id + " is not a valid user on cluster beta.\n";
    };
    struct Case {
        int rc;
        const char* mapped;
        const char* message;
        std::string text;  // empty: the credential is set
    } cases[] = {
        {0, "brevnosuchuser", "", refused("brevnosuchuser")},
        {0, "", "", refused("")},
        {0, "root", "", refused("root")},
        {-1, "", "2539-831 the exit said nothing.\n", "2539-831 the exit said nothing.\n"},
        {0, kMapped, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mapped);
        // Null means the credential was set; otherwise the text belongs to the caller, which
        // deletes it. Deleting null does nothing.
        string* text = d->mapUserCredential(rec, c.rc, c.mapped, c.message);
        EXPECT_EQ(text ? std::string(text->c_str()) : std::string(), c.text);
        delete text;
    }
    // Credential, owner and uid must all have moved from nobody to the mapped account, since they
    // name the same user in three places.
    ASSERT_TRUE(job->credential());
    EXPECT_EQ(std::string(job->credential()->userName().c_str()), kMapped);
    EXPECT_EQ(std::string(job->owner.c_str()), kMapped);
    EXPECT_EQ(std::to_string(job->uid), idOf(kMapped, false));

    // Where root may run jobs, a name mapped to root is taken.
    configure("1", true);
    string* text = d->mapUserCredential(rec, 0, "root", "");
    // The message is evaluated only if the comparison fails, and then the pointer is not null.
    EXPECT_EQ(text, nullptr) << text->c_str();
    delete text;
    EXPECT_EQ(job->uid, 0);
    // The record is released before the job it was built on.
    rec->rel_ref("test");
    job->rel_ref("test");
}
