// Brev_master's entry: unless -f comes first, the master forks and the parent waits for
// the child's start-up result on a pipe. It exits 0 once the child has passed its start-up
// checks, and non-zero when the child failed them or ended during start-up (then with the
// child's own exit status), so the caller learns the outcome from the exit status.
#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "master/Master.h"

extern int quietmode;

int main(int argc, char** argv) {
    quietmode = 0;
    if (argc > 1 && strncmp(argv[1], "-f", 2) == 0) Master::background = 0;
    if (Master::background && getppid() != 0) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) {
            fprintf(stderr, "%s: 2539-477 Cannot fork child process. errno = %d\n", argv[0], errno);
            return 1;
        }
        pid_t child = fork();
        if (child < 0) {
            fprintf(stderr, "%s: 2539-477 Cannot fork child process. errno = %d\n", argv[0], errno);
            return 1;
        }
        if (child > 0) {
            close(p[1]);
            char result = 0;
            ssize_t n;
            do {
                n = read(p[0], &result, 1);
            } while (n < 0 && errno == EINTR);
            if (n == 1 && result == '0') _exit(0);
            int status = 0;
            pid_t w;
            do {
                w = waitpid(child, &status, 0);
            } while (w < 0 && errno == EINTR);
            if (n == 1) _exit(1);
            if (w == child && WIFEXITED(status)) _exit(WEXITSTATUS(status));
            _exit(1);
        }
        close(p[0]);
        Master::startupPipe = p[1];
    }
    Master* m = new Master(1);
    // A master that could not start (no credential service, say) says so by its status.
    return m->main(argc, argv);
}
