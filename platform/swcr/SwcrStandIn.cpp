#include "SwcrStandIn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace swcr {

std::string root() {
    const char* r = std::getenv("BREV_PRODUCT_ROOT");
    return r ? r : "";
}

void record(const std::string& program, const std::vector<std::string>& args) {
    // Without a product root there is no place of the stand-ins' own to write to.
    if (root().empty()) return;
    std::string dir = root() + "/var/swcr";
    ::mkdir((root() + "/var").c_str(), 0755);
    if (::mkdir(dir.c_str(), 01777) == 0) ::chmod(dir.c_str(), 01777);
    std::string line = program + " uid=" + std::to_string(::getuid());
    for (const std::string& a : args) line += " " + a;
    line += "\n";
    // One write per line: the callers run at the same time.
    int fd = ::open((dir + "/calls").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return;
    ::fchmod(fd, 0666);
    ssize_t w = ::write(fd, line.data(), line.size());
    (void)w;
    ::close(fd);
}

int haltJob(const std::string& jobId) {
    if (jobId.empty() || jobId.find('/') != std::string::npos) return 0;
    std::ifstream in(root() + "/var/swcr/" + jobId + ".pids");
    int n = 0;
    long pid;
    while (in >> pid)
        if (pid > 1 && ::kill((pid_t)pid, SIGTERM) == 0) ++n;
    return n;
}

}  // namespace swcr
