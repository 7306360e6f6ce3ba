// Stand-in for the process-tracking kernel module's command file.
//
//   brev_pt_module <root> <record file> [version]
//
// Makes <root>/proc/processtracking/pt_cmd a FIFO and serves it: every command a writer
// writes (one open, write and close per command, as the execution daemon does) becomes one
// line of the record file. A module of a version other than 1000 refuses every command: it
// holds the FIFO open with its buffer full, so that a writer's open succeeds and its
// non-blocking write fails, as a module of another build fails this daemon's commands.
// The job list file pt_jobs is left to the test. Ends on SIGTERM.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <root> <record file> [version]\n", argv[0]);
        return 2;
    }
    std::string dir = std::string(argv[1]) + "/proc/processtracking";
    std::string proc = std::string(argv[1]) + "/proc";
    mkdir(proc.c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    std::string fifo = dir + "/pt_cmd";
    if (mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST) {
        perror("mkfifo");
        return 1;
    }
    int version = argc > 3 ? atoi(argv[3]) : 1000;
    if (version != 1000) {
        int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        if (fd < 0) return 1;
        char fill[4096];
        memset(fill, 'x', sizeof fill);
        while (write(fd, fill, sizeof fill) > 0) {
        }
        // Ready: the test may start the daemon.
        FILE* r = fopen(argv[2], "a");
        if (r) fclose(r);
        for (;;) pause();
    }
    FILE* r = fopen(argv[2], "a");
    if (!r) return 1;
    fclose(r);
    for (;;) {
        int fd = open(fifo.c_str(), O_RDONLY);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        std::string text;
        char buf[512];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
        close(fd);
        if (text.empty()) continue;
        FILE* out = fopen(argv[2], "a");
        if (!out) return 1;
        fprintf(out, "%s\n", text.c_str());
        fclose(out);
    }
}
