#pragma once
// bvuserproxy: the scheduler daemon's hands with the identity of a job's owner. The daemon
// starts it as root with three pipes (standard input and output carry XDR records, standard
// error its diagnostics). The identity phase ("-i") reads the owner's credential, becomes the
// owner and starts the program again in the owner's login environment with "-f"; the user
// phase re-parses a job command file ("-p ...") and/or does one file operation ("-r", "-w",
// "-rw", "-d"), sends its acknowledgement and exits with a status that names the outcome.
// The messages on the pipes are docs/protocol.md, "The user proxy's pipes".
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "containers/Vector.h"
#include "core/String.h"
#include "daemon/BvSingleNetProcess.h"

class BvStream;
class Credential;
class Element;

class BvUserProxy : public BvSingleNetProcess {
public:
    // Mode bits (the options given).
    enum : int {
        MODE_IDENTITY = 1,   // -i
        MODE_USER = 2,       // -f
        MODE_READ = 4,       // -r: send the files to the scheduler daemon ("copy_file_read")
        MODE_WRITE = 8,      // -w: write the files it sends ("copy_file_write")
        MODE_DELETE = 16,    // -d
        MODE_PARSE = 32,     // -p: re-parse the job command file
    };
    // Exit statuses.
    enum : int {
        EXIT_OK = 0,
        EXIT_IDENTITY = 1,
        EXIT_USAGE = 2,
        EXIT_READY = 4,
        EXIT_LISTS = 8,
        EXIT_COPY = 10,
        EXIT_SEND = 12,
        EXIT_WRITE = 14,
        EXIT_SIGTERM = 15,
        EXIT_DELETE = 16,
        EXIT_JOB_FLAG = -3,
        EXIT_NO_JCF = -2,
        EXIT_BAD_JOB = -1,
    };
    // Flags of the catalogue messages (set 56) that travel in the acknowledgements.
    static constexpr uint64_t kMsgFlags = 0x83;
    // Longest text token of the job argument string.
    static constexpr size_t kTokenMax = 1023;

    BvUserProxy();
    ~BvUserProxy() override;

    static BvUserProxy* theBvUserProxy;

    int initialize(int argc, char** argv) override;
    void config() override;
    void set_sigs() override;
    void startThreads() override;
    // Ends the process with the status (once: a second call returns), running the exit
    // handlers (atExit removes the temporary files).
    void exit(int status) override;
    void usage() override;
    const char* myName() override { return "bvuserproxy"; }

    void initStdIO();
    // Identity phase; returns only after a failure, with its message in `text`.
    void becomeUser(string& text);
    static void sigtermSignalHandler(int sig);
    static void atExit();
    // Removes every temporary file this process still has.
    void removeTmpFile();

    // ---- the pipe protocol and the file operations (BvUserProxyPipes.cpp) ----------
    int receiveUsersJCF(string& name);
    int parseUsersJCF(string& text);
    int getFileLists(string& text);
    int writeFilesToPipe(string& text);
    int readFilesFromPipe(string& text);
    int localFileCopy(string& text);
    // Copies the source into a new temporary file beside the destination (mode of the
    // source masked with 06777) and gives its name in `temp`; raises BvError.
    void directCopy(const string& source, const string& destination, string& temp);
    int deleteFiles(string& text);
    // Sends the final acknowledgement.
    void sendAcknowledgement(int ack, const string& text);

    int modeFlags() const { return mode_; }

private:
    // Parses the job argument string (one argument: "-p", submit directory, job id, scheduler
    // host, step count, executable name, route number and optionally "-w" or "-rw"). Every
    // text token must fit kTokenMax, the numbers must be decimal numbers, and nothing may
    // follow the optional mode word. false (and a log line) when it does not fit.
    bool readJobArguments(const char* text);
    // The operation string the user phase is started with.
    std::string operationString() const;
    // Chooses a local identity for a received credential; null (and the message in `text`)
    // when it is refused.
    Credential* localIdentity(Element* received, string& text);
    // Creates a temporary file from a mkstemp template with the mode; its descriptor, or -1
    // with errno set. The name is registered (and unregistered by dropTemp) so that SIGTERM
    // and the exit handler remove it.
    int makeTemp(std::string& templ, mode_t mode);
    void dropTemp(const std::string& name, bool unlinkIt);
    // The prefix of the catalogue messages: the program name and ": ".
    string prefix() const;
    bool sendFlag(int value);

    int streamStatus_ = 1;
    int mode_ = 0;
    std::string jcfName_;
    std::string submitDir_, scheddHost_, executableName_;
    int jobId_ = 0;
    int stepCount_ = 0;
    int routeNumber_ = 0;
    volatile sig_atomic_t exiting_ = 0;
    Vector<string> filesToRead_{0, 5};
    Vector<string> filesToWrite_{0, 5};
    Vector<string> filesToDelete_{0, 5};
    BvStream* in_ = nullptr;
    BvStream* out_ = nullptr;
    // Temporary files that exist now. Changed only with SIGTERM blocked, so the handler
    // always finds a whole list.
    std::vector<std::string> temps_;
};
