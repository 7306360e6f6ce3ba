#pragma once
// The credential service of a test: a munged of its own with a key made for the test, in a
// directory below /tmp that every user may reach (the job user's commands use it too).
// Every test process starts one before its tests (TestMain) and exports its socket to the
// processes it starts (BREV_TEST_MUNGE_SOCKET); the harnesses write it into the
// configurations they make (MUNGE_SOCKET). A cluster of several machines starts one more
// per machine with the same key.
#include <sys/types.h>

#include <string>

namespace brevtest {

class Munged {
public:
    // Starts munged with the key file `key` (a new key when empty) below a new directory.
    explicit Munged(const std::string& key = "");
    ~Munged();
    Munged(const Munged&) = delete;
    Munged& operator=(const Munged&) = delete;
    // Empty when it runs, else why not.
    const std::string& unavailable() const { return unavailable_; }
    const std::string& socket() const { return socket_; }
    const std::string& keyFile() const { return key_; }
    const std::string& dir() const { return dir_; }
    pid_t pid() const { return pid_; }
    void stop();

private:
    std::string dir_, socket_, key_, unavailable_;
    pid_t pid_ = -1;
};

// This test process's credential service (started by TestMain, or inherited from the test
// process that started this one); its socket, "" when there is none.
const std::string& testMungeSocket();
// The key file of this test run's credential service ("" when inherited without one).
std::string testMungeKey();
// Starts the process's service when it has none; called by TestMain.
void startTestCredentials();

}  // namespace brevtest
