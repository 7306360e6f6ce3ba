// The scheduler daemon killed as in a crash while many bvsubmit runs are under way: the queue
// holds exactly the jobs whose submitters were told they were accepted (and perhaps those
// whose submitters were told the outcome is not known), each once, and every one it holds
// completes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/Skip.h"
#include "tests/support/Wait.h"
#include "tests/support/OneMachine.h"

using namespace brevtest;

namespace {

// The job id a message names after "job " ("... job node1.7 was being submitted ...").
std::string jobNamed(const std::string& text) {
    size_t at = text.find("job node1.");
    if (at == std::string::npos) return "";
    size_t b = at + 4, e = b + 6;
    while (e < text.size() && isdigit((unsigned char)text[e])) e++;
    return text.substr(b, e - b);
}

int jobFilesInSpool(const std::string& dir) {
    int n = 0;
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        n += name.rfind("job", 0) == 0 && name.find("job_queue") == std::string::npos;
    }
    closedir(d);
    return n;
}

}  // namespace

TEST(SubmissionCrash, TheQueueHoldsExactlyTheJobsTheSubmittersWereToldWereAccepted) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    m.cluster().set("MAX_STARTERS", "8");
    ASSERT_TRUE(m.start());

    const int total = 200, inFlight = 200;
    std::vector<std::string> base(total + 1);
    for (int k = 1; k <= total; ++k) base[k] = OneMachine::writeJob(m.jobDir(), k, "echo done\n");
    std::map<pid_t, int> running;
    std::map<int, int> status;  // job file -> wait status
    int next = 1, finished = 0, acceptedBeforeKill = 0;
    bool killed = false;
    auto reap = [&] {
        for (auto it = running.begin(); it != running.end();) {
            int st = 0;
            if (waitpid(it->first, &st, WNOHANG) == it->first) {
                status[it->second] = st;
                if (!killed && WIFEXITED(st) && WEXITSTATUS(st) == 0) acceptedBeforeKill++;
                finished++;
                it = running.erase(it);
            } else {
                ++it;
            }
        }
    };
    for (int i = 0; i < 600 * 20 && finished < total; ++i) {
        while (next <= total && (int)running.size() < inFlight) {
            running[m.startSubmit(base[next] + ".cmd", base[next] + ".submit")] = next;
            next++;
        }
        reap();
        // The crash comes while submissions are under way.
        if (!killed && acceptedBeforeKill >= 30) {
            ASSERT_TRUE(m.restart("Brev_schedd", SIGKILL));
            killed = true;
        }
        if (finished < total) usleep(50000);
    }
    ASSERT_EQ(finished, total);
    ASSERT_TRUE(killed);

    std::set<std::string> accepted, unknown, refused;
    for (int k = 1; k <= total; ++k) {
        std::string out = TestCluster::readFile(base[k] + ".submit");
        std::string id = OneMachine::submitted(status[k], out);
        if (!id.empty()) accepted.insert(id);
        else if (out.find("the outcome is not known; check with bvrq") != std::string::npos) unknown.insert(jobNamed(out));
        else if (!jobNamed(out).empty()) refused.insert(jobNamed(out));
    }
    ASSERT_FALSE(accepted.empty());

    // Every accepted job completes; the ones whose outcome was not known may have been kept.
    std::string sched = m.log("SchedLog");
    std::map<std::string, int> completed;
    ASSERT_TRUE(waitUntil([&] {
        completed = OneMachine::completions(TestCluster::readFile(sched));
        for (const std::string& id : accepted)
            if (!completed.count(id + ".0")) return false;
        return true;
    }, std::chrono::seconds(300))) << TestCluster::readFile(sched).substr(0, 4000);
    // No job waits for ever: every job the daemon kept (accepted, or kept although its
    // submitter could not be told) has run and left the queue.
    std::string listing;
    EXPECT_TRUE(waitUntil([&] {
        listing = m.command("bvrq");
        return listing == "bvrq: There is currently no job status to report.\n";
    }, std::chrono::seconds(120))) << listing;
    EXPECT_TRUE(waitUntil([&] { return jobFilesInSpool(m.dir() + "/spool") == 0; }, std::chrono::seconds(300)))
        << jobFilesInSpool(m.dir() + "/spool");
    completed = OneMachine::completions(TestCluster::readFile(sched));
    for (const std::string& id : accepted) EXPECT_EQ(completed[id + ".0"], 1) << id;
    for (auto& [step, times] : completed) {
        std::string id = step.substr(0, step.rfind('.'));
        EXPECT_TRUE(accepted.count(id) || unknown.count(id)) << step << " completed but its submitter was told it failed";
        EXPECT_EQ(times, 1) << step;
    }
    // Nothing was left over: a daemon started on this queue finds no job in it.
    size_t before = TestCluster::readFile(sched).size();
    ASSERT_TRUE(m.restart("Brev_schedd", SIGKILL));
    std::string after;
    waitUntil([&] {
        after = TestCluster::readFile(sched);
        return after.find("jobs recovered from the job queue.", before) != std::string::npos;
    }, std::chrono::seconds(30));
    EXPECT_NE(after.find(" 0 jobs recovered from the job queue.", before), std::string::npos)
        << after.substr(before);
}
