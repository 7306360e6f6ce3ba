#include "checkpriv/CheckPriv.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Version.h"

namespace checkpriv {

int checkParentDirectory(const char* path, int /*mode*/) {
    std::string dir(path);
    std::string::size_type slash = dir.rfind('/');
    if (slash == std::string::npos)
        dir = ".";
    else if (slash == 0)
        dir = "/";
    else
        dir.resize(slash);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    return 0;
}

void priv_perror(const char* path, int error) {
    std::fprintf(stdout, "%s: %s (%d)\n", path, std::strerror(error), error);
    std::fflush(stdout);
}

// EWOULDBLOCK: the file is under a lease that another starter holds for a moment while it
// checks whether anyone else has the file open (the open without waiting is told to try again).
static bool retryable(int error) {
    return error == EINTR || error == EIO || error == ETIMEDOUT || error == EWOULDBLOCK;
}

int open_file(const char* directory, const char* name, int flags, int mode, int tries,
              unsigned retryDelaySeconds) {
    char path[kPathMax];
    int n = (name[0] == '/') ? std::snprintf(path, sizeof path, "%s", name)
                             : std::snprintf(path, sizeof path, "%s/%s", directory, name);
    if (n < 0 || n >= (int)sizeof path) {
        // The name does not fit: report it as that file's failure, shortened.
        priv_perror(path, ENAMETOOLONG);
        return 0;
    }
    int error = 0;
    for (int attempt = 0; attempt < tries; ++attempt) {
        if (flags & O_WRONLY) {
            error = checkParentDirectory(path, mode);
        } else {
            error = 0;
        }
        if (error == 0) {
            // Without O_NONBLOCK a pipe with nobody at its other end (or a device waiting
            // for a line) would hold the open, and the starter that waits for this program
            // with it, for as long as the owner likes; a regular file opens the same way.
            int fd = ::open(path, flags | O_NONBLOCK, mode);
            if (fd >= 0) {
                ::close(fd);
                return 1;
            }
            error = errno;
        }
        if (!retryable(error)) break;
        if (retryDelaySeconds) ::sleep(retryDelaySeconds);
    }
    priv_perror(path, error);
    return 0;
}

int run(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "-v", 2) == 0) {
            brev::printVersion("bvcheckpriv");
            return 0;
        }
    }
    if (argc < 5) {
        std::fprintf(stdout, "bvcheckpriv: 4 arguments expected: directory, input, output, error\n");
        return kBadArguments;
    }
    const char* dir = argv[1];
    if (!open_file(dir, argv[2], O_RDONLY, 0, 30)) return kStdinFailed;
    if (!open_file(dir, argv[3], O_WRONLY | O_CREAT, 0666, 30)) return kStdoutFailed;
    if (!open_file(dir, argv[4], O_WRONLY | O_CREAT, 0666, 30)) return kStderrFailed;
    return 0;
}

}  // namespace checkpriv
