// Stand-in for the process-tracking kernel module's command file.
//
//   brev_pt_module <root> <record file> [version]
//
// Makes <root>/proc/processtracking/pt_cmd a FIFO and serves it: every command a writer
// writes (one write per command, as the execution daemon does) becomes one line of the
// record file. A module of a version other than 1000 refuses every command: it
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
#include <vector>

// Commands that arrive back to back carry no separator. Each is a one-digit code, a comma and
// its numbers: codes 4, 5 and 6 have two numbers, the others one. A command's last number ends
// one character before the next comma (that character is the next command's code) or at the
// end of what was read.
static std::vector<std::string> splitCommands(const std::string& s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        char code = s[i];
        int commas = (code == '4' || code == '5' || code == '6') ? 2 : 1;
        size_t j = i + 1;
        for (int k = 0; k < commas - 1 && j < s.size(); ++j)
            if (s[j] == ',') ++k;
        // j is past the last comma but one; find the comma of the last number, then the next.
        size_t last = s.find(',', j);
        if (last == std::string::npos) {
            out.push_back(s.substr(i));
            break;
        }
        size_t next = s.find(',', last + 1);
        size_t end = next == std::string::npos ? s.size() : next - 1;
        out.push_back(s.substr(i, end - i));
        i = end;
    }
    return out;
}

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
    // The FIFO stays open here for reading and writing: writers never wait for a reader and
    // never find none. Writes of one command each are atomic, so every read holds whole
    // commands, which the grammar separates (below).
    int fd = open(fifo.c_str(), O_RDWR);
    if (fd < 0) return 1;
    FILE* r = fopen(argv[2], "a");
    if (!r) return 1;
    fclose(r);
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 1;
        FILE* out = fopen(argv[2], "a");
        if (!out) return 1;
        for (const std::string& c : splitCommands(std::string(buf, (size_t)n))) fprintf(out, "%s\n", c.c_str());
        fclose(out);
    }
}
