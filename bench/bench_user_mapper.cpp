// The cluster_user_mapper exit as the scheduler daemon runs it (SqDaemon::userMapperProcess:
// the checks, the administrator's identity, the fixed shell script, the wait with the time
// limit and the global control given up): mapper runs per second with a script that echoes
// its argument. Beside it, the same run's baseline: a plain fork and exec of the same script
// with a pipe for its output, read to its end and waited for; and the same started through
// the fixed shell line the exit is run with (the cost of the second exec). Rounds alternate
// baseline, shell line and figure; min, median and max of each are printed with the ratio of the medians (aim: 300
// runs per second).
//
//   bench_user_mapper [runs per round] [rounds]   (defaults 300 and 5)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchMedian.h"
#include "config/BvConfig.h"
#include "schedd/SqDaemon.h"
#include "tests/support/FakePeer.h"

using Clock = std::chrono::steady_clock;

namespace {

// fork, exec of the script with its argument (through the shell line the exit is run with
// when `viaShell`), its output read to the end, the wait.
bool plainRun(const std::string& path, const std::string& arg, bool viaShell = false) {
    int p[2];
    if (pipe(p) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        if (viaShell)
            execl("/bin/sh", "sh", "-c", "exec \"$0\" \"$@\"", path.c_str(), arg.c_str(), "A", "1", (char*)nullptr);
        else
            execl(path.c_str(), path.c_str(), arg.c_str(), "A", "1", (char*)nullptr);
        _exit(127);
    }
    close(p[1]);
    char buf[512];
    std::string out;
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 && out == arg + "\n";
}

double rate(int runs, double seconds) { return seconds > 0 ? runs / seconds : 0; }

void show(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    printf("%-34s min %7.0f  median %7.0f  max %7.0f runs/s\n", what, v.front(), median(v), v.back());
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 300;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (runs <= 0) runs = 300;
    if (rounds < 3) rounds = 3;
    brevtest::TestCluster cluster;
    chmod(cluster.dir().c_str(), 0755);
    const std::string script = cluster.dir() + "/mapper";
    std::ofstream(script) << "#!/bin/sh\necho \"$1\"\n";
    chmod(script.c_str(), 0755);
    cluster.set("CLUSTER_USER_MAPPER", script);
    cluster.write();
    setenv("BREV_CFG", cluster.masterFile().c_str(), 1);
    setenv("BREV_HOSTNAME", "localhost", 1);
    string err;
    if (BvConfig::readConfiguration(err) != 0) {
        fprintf(stderr, "bench_user_mapper: %s\n", err.c_str());
        return 1;
    }
    auto* d = new SqDaemon(1);
    std::vector<double> base, shell, figure;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        for (int i = 0; i < runs; ++i) {
            if (!plainRun(script, "user" + std::to_string(i))) {
                fprintf(stderr, "bench_user_mapper: the plain run failed\n");
                return 1;
            }
        }
        base.push_back(rate(runs, std::chrono::duration<double>(Clock::now() - t0).count()));
        t0 = Clock::now();
        for (int i = 0; i < runs; ++i) {
            if (!plainRun(script, "user" + std::to_string(i), true)) {
                fprintf(stderr, "bench_user_mapper: the run through the shell failed\n");
                return 1;
            }
        }
        shell.push_back(rate(runs, std::chrono::duration<double>(Clock::now() - t0).count()));
        t0 = Clock::now();
        for (int i = 0; i < runs; ++i) {
            string user = ("user" + std::to_string(i)).c_str(), cl = "A", mapped, message;
            if (d->userMapperProcess(user, cl, mapped, message) != 0 || mapped != user) {
                fprintf(stderr, "bench_user_mapper: the mapper failed: %s\n", message.c_str());
                return 1;
            }
        }
        figure.push_back(rate(runs, std::chrono::duration<double>(Clock::now() - t0).count()));
    }
    printf("%d rounds of %d runs, a script echoing its argument (aim: 300 mapper runs/s)\n", rounds, runs);
    show("baseline: fork+exec of the script", base);
    show("the same through sh -c 'exec ...'", shell);
    show("userMapperProcess", figure);
    printf("ratio of the medians (mapper / baseline): %.2f\n", median(base) > 0 ? median(figure) / median(base) : 0.0);
    return 0;
}
