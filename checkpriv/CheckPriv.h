#pragma once
// bvcheckpriv: proves that the owner of a job step can open the step's standard files.
// The caller (the starter) has already switched to the owner's identity.

namespace checkpriv {

constexpr int kPathMax = 4096;

// Exit values for the first file that cannot be opened (seen as 255, 254, 253).
constexpr int kStdinFailed = -1;
constexpr int kStdoutFailed = -2;
constexpr int kStderrFailed = -3;
// Too few arguments: nothing is opened.
constexpr int kBadArguments = 2;

// The parent directory of a file about to be opened for writing must exist and be a
// directory; returns 0, or the error number that stands for this attempt.
int checkParentDirectory(const char* path, int mode);

// Writes "<path>: <error text> (<errno>)" on standard output, where the starter reads it.
void priv_perror(const char* path, int error);

// Opens (and closes at once) directory/name, or name when it is absolute. EINTR, EIO,
// ETIMEDOUT and EWOULDBLOCK are retried one second apart up to `tries` attempts. Returns 1 when opened,
// 0 after the failure has been reported.
int open_file(const char* directory, const char* name, int flags, int mode, int tries,
              unsigned retryDelaySeconds = 1);

// The whole program; returns the process exit status.
int run(int argc, char** argv);

}  // namespace checkpriv
