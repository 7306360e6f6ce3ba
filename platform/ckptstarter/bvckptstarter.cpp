// Stand-in of the checkpoint starter program (-v: its version line): bvckptstarter
// <checkpoint file> <error file>
// <previous file> continue|terminate <restart id>. It writes the checkpoint file (the head of
// core/CkptFileHeader.h: the magic "BVCKPT01", the format version, the restart id, the
// generation, one more than the highest of the checkpoint file and the previous file, and the
// body's length; then a text naming its arguments and identity) under a temporary name, syncs
// it and renames it into place, and then its result on standard output: four 32-bit words in
// the machine's byte order (return code, primary error, secondary error high and low) and a
// message text. Exit code 0 is a normal end. With "terminate", a checkpoint taken ends the
// checkpointed program: the process groups of the other processes of its parent (the
// starter) that run as the same user are killed, as the product leaves no process of a job
// it has checkpointed to terminate.
//
// A file "bvckptstarter.ctl" in the checkpoint file's directory changes what it does, one
// word and an optional number: "fail N" reports return code N (primary error N), "hang"
// sleeps until it is killed, "short" writes only 10 bytes of the result, "exit N" ends with
// exit code N without a result, "slow N" sleeps N seconds before it ends normally. A hanging
// one ignores SIGINT and writes its process id into "bvckptstarter.pid" there.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "core/CkptFileHeader.h"
#include "core/ProcStat.h"
#include "core/Version.h"

namespace {

std::string dirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool writeAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// The process groups of the starter's other children of this user: the checkpointed program.
void endCheckpointedProgram() {
    pid_t self = ::getpid(), parent = ::getppid();
    uid_t uid = ::getuid();
    if (parent <= 1) return;
    DIR* d = ::opendir("/proc");
    if (!d) return;
    while (struct dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (!end || *end || pid <= 1 || pid == self) continue;
        brev::ProcStat ps;
        if (!brev::readProcStat("/proc/" + std::string(e->d_name) + "/stat", ps) || ps.ppid != parent ||
            ps.pgrp <= 1 || ps.pgrp == ::getpgrp())
            continue;
        const pid_t pgrp = ps.pgrp;
        struct stat st;
        if (::stat(("/proc/" + std::string(e->d_name)).c_str(), &st) != 0 || st.st_uid != uid) continue;
        ::kill(-(pid_t)pgrp, SIGKILL);
    }
    ::closedir(d);
}

void result(int32_t rc, int32_t primary, int32_t high, int32_t low, const std::string& text, size_t headerBytes = 16) {
    int32_t words[4] = {rc, primary, high, low};
    writeAll(1, words, headerBytes);
    if (!text.empty()) writeAll(1, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strncmp(argv[1], "-v", 2) == 0) {
        brev::printVersion("bvckptstarter");
        return 0;
    }
    if (argc != 6) {
        result(-1, 22, 0, 0, "usage: bvckptstarter ckpt_file err_file old_file continue|terminate crid\n");
        return 0;
    }
    std::string ckpt = argv[1], err = argv[2], old = argv[3], flag = argv[4], crid = argv[5];
    std::string dir = dirOf(ckpt);
    std::string mode;
    long arg = 0;
    {
        std::ifstream ctl(dir + "/bvckptstarter.ctl");
        ctl >> mode >> arg;
    }
    if (mode == "hang") {
        // A checkpoint that does not end: it stays on an interrupt too, and leaves its process
        // id for whoever wants to end it.
        ::signal(SIGINT, SIG_IGN);
        std::ofstream(dir + "/bvckptstarter.pid") << ::getpid() << "\n";
        for (;;) ::pause();
    }
    if (mode == "exit") return (int)arg;
    if (mode == "slow") ::sleep((unsigned)arg);
    // The checkpoint path is made when it is missing; one that cannot be made says why.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        int e = errno;
        result(-1, e, 0, 0, "cannot make the checkpoint directory " + dir + ": " + std::strerror(e));
        return 0;
    }
    std::ostringstream body;
    body << "argv";
    for (int i = 0; i < argc; ++i) body << " " << argv[i];
    body << "\nuid " << ::getuid() << " euid " << ::geteuid() << "\n";
    std::string tmp = ckpt + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        int e = errno;
        std::ofstream(err) << "cannot create " << tmp << ": " << std::strerror(e) << "\n";
        result(-1, e, 0, 0, std::string("cannot create the checkpoint file: ") + std::strerror(e));
        return 0;
    }
    // The newest is told by the generation, never by the clock.
    uint64_t generation = 1;
    for (const std::string& f : {ckpt, old}) {
        brev::CkptFileState s = brev::readCkptFileState(f);
        if (s.kind == brev::CkptFileState::NUMBERED && s.generation >= generation) generation = s.generation + 1;
    }
    int32_t restart = (int32_t)std::atoi(crid.c_str());
    std::string text = body.str();
    std::string head = brev::ckptFileHead(restart, generation, text.size());
    bool ok = writeAll(fd, head.data(), head.size()) && writeAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), ckpt.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        result(-1, e, 0, 0, std::string("cannot write the checkpoint file: ") + std::strerror(e));
        return 0;
    }
    // The rename is on the disk before the checkpoint is reported taken.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    if (mode == "fail") {
        result((int32_t)arg, (int32_t)arg, 0, 1, "checkpoint failed on request\n");
        return 0;
    }
    if (mode == "short") {
        result(5, 6, 7, 8, "", 10);
        return 0;
    }
    if (flag == "terminate") endCheckpointedProgram();
    result(0, 0, 0, 0, "");
    return 0;
}
