// The job query on a running one-machine cluster: a submitted job shows in bvrq while it runs
// and is gone once it completed.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "OneMachine.h"

using namespace brevtest;

namespace {
// Runs a command with the cluster's environment; its output.
std::string run(OneMachine& m, const std::string& program, const std::vector<std::string>& args) {
    std::string out = m.dir() + "/cmd.out";
    pid_t p = fork();
    if (p == 0) {
        for (auto& [k, v] : m.cluster().env("node1")) setenv(k.c_str(), v.c_str(), 1);
        if (!freopen(out.c_str(), "w", stdout)) _exit(127);
        dup2(1, 2);
        std::string path = std::string(BREV_BIN_DIR) + "/" + program;
        std::vector<char*> av{const_cast<char*>(path.c_str())};
        for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    int st = 0;
    waitpid(p, &st, 0);
    return TestCluster::readFile(out);
}

bool waitFor(const std::function<bool()>& f, int seconds = 30) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (f()) return true;
        usleep(100000);
    }
    return false;
}
}  // namespace

TEST(Queries, ARunningJobShowsInBvrqUntilItCompletes) {
    if (OneMachine::jobUser().empty()) GTEST_SKIP() << "needs root to create the job user";
    OneMachine m;
    ASSERT_TRUE(m.start());
    std::string out;
    // The job runs until the test lets it end.
    std::string flag = m.jobDir() + "/go";
    std::string id = m.submit("while [ ! -e " + flag + " ]; do sleep 0.1; done\necho done\n", out);
    ASSERT_FALSE(id.empty()) << out;
    std::string q;
    EXPECT_TRUE(waitFor([&] {
        q = run(m, "bvrq", {});
        return q.find("node1.1.0") != std::string::npos && q.find(" R ") != std::string::npos;
    })) << q;
    EXPECT_NE(q.find("brevjob"), std::string::npos) << q;

    FILE* f = fopen(flag.c_str(), "w");
    ASSERT_TRUE(f);
    fclose(f);
    EXPECT_TRUE(TestCluster::waitForText(m.jobDir() + "/job1.out", "done", 60));
    EXPECT_TRUE(waitFor([&] {
        q = run(m, "bvrq", {});
        return q.find("node1.1.0") == std::string::npos;
    })) << q;
}
