// bvrclusterauth: its options, and the keys it makes at the configured paths.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using namespace brevtest;

namespace {
struct Outcome {
    int code;
    std::string out;
};
Outcome run(const TempDir& dir, std::vector<std::string> args) {
    args.insert(args.begin(), std::string(BREV_BIN_DIR) + "/bvrclusterauth");
    int st = runProgram(args, dir.file("out"), {{"BREV_CFG", dir.file("Brev.cfg")}, {"BREV_HOSTNAME", "a1"}});
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, readFile(dir.file("out"))};
}
}  // namespace

TEST(BvrClusterAuth, OptionsAndTheKeysItMakes) {
    TempDir dir;
    std::ofstream(dir.file("Brev.cfg")) << "BrevConfig = " << dir.file("config") << "\n";
    std::ofstream(dir.file("config")) << "CLUSTER_NAME = alpha\nCLUSTER_KEY_FILE = " << dir.file("key.pem")
                                      << "\nCLUSTER_CERT_FILE = " << dir.file("cert.pem")
                                      << "\nCLUSTER_AUTHORIZED_KEYS = " << dir.file("authorized") << "\n";
    struct {
        std::vector<std::string> args;
        int code;
        const char* shown;
    } cases[] = {
        {{}, 1, "Usage: bvrclusterauth { -? | -H | -v |-k }"},
        {{"-k", "-k"}, 1, "Usage: bvrclusterauth"},
        {{"-x"}, 1, "Usage: bvrclusterauth"},
        {{"-?"}, 0, "Usage: bvrclusterauth"},
        {{"-k", "-H"}, 0, "and a directory for authorized keys."},
    };
    for (auto& c : cases) {
        Outcome r = run(dir, c.args);
        EXPECT_EQ(r.code, c.code) << r.out;
        EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    }
    struct stat st;
    EXPECT_NE(stat(dir.file("key.pem").c_str(), &st), 0);  // the help made nothing

    Outcome made = run(dir, {"-k"});
    ASSERT_EQ(made.code, 0) << made.out;
    ASSERT_EQ(stat(dir.file("key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(readFile(dir.file("cert.pem")).find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_EQ(stat(dir.file("authorized").c_str(), &st), 0);
    EXPECT_EQ(made.out.find("PRIVATE KEY"), std::string::npos);
    // Once made, the keys stay: a second run fails and says why.
    Outcome again = run(dir, {"-k"});
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.out.find("exists already"), std::string::npos) << again.out;
}
