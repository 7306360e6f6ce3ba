#pragma once
// Plays the scheduler daemon's side of bvuserproxy's pipes: starts the program with three
// pipes (its standard input, standard output and standard error), speaks the stepped
// exchange of docs/protocol.md ("The user proxy's pipes") with the shared message types, and
// collects what the program writes on standard error.
//
//     ProxyDriver d;
//     d.start({"-i", "-r"}, env);
//     d.sendCredential(cred);  d.readInt(ready);
//     d.sendLists(lists);      d.readInt(readyToSend);  d.sendInt(1);  d.receiveFile(path);
//     d.readReply(ack);        int status = d.waitExit();
#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wire/UserProxyMessages.h"

class BvStream;
class Credential;
class Element;

namespace brevtest {

class ProxyDriver {
public:
    ProxyDriver() = default;
    ~ProxyDriver();  // a child still running is killed and reaped
    ProxyDriver(const ProxyDriver&) = delete;
    ProxyDriver& operator=(const ProxyDriver&) = delete;

    // Starts `program` (default: bvuserproxy of this build) with the arguments after argv[0]
    // and `env` added to this process's environment.
    bool start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
               const std::string& program = "");
    pid_t pid() const { return pid_; }

    // Each send is one record. Each read first moves to the next record of the child's output,
    // except the very first read of it.
    bool sendElement(Element& e);
    bool sendCredential(Credential& c);
    bool sendInt(int v);
    bool sendLists(brev::wire::ProxyFileLists& lists);
    // A file body (NetFile framing) of the file at `path`.
    bool sendFile(const std::string& path);
    // The start of a body that announces `announced` bytes: its size and `bytes` of blocks,
    // of which what fills the stream's buffer goes out; the record stays open.
    bool sendPartialFile(unsigned long long announced, size_t bytes);
    bool readInt(int& v);
    bool readReply(brev::wire::ProxyReply& r);
    // One body into the file at `path` (created 0600); the byte count, or -1.
    long long receiveFile(const std::string& path);
    // The re-parsed job's record, decoded into `job`; false when the route word differs.
    bool readRoutedObject(unsigned expectedWord, Element& object);

    // The exit status (0-255), -1 when the time ran out, or 1000 + the signal that ended it.
    int waitExit(int seconds = 30);
    // Everything the child wrote on standard error so far (all of it once it has exited).
    std::string stderrText();

    BvStream& toChild() { return *to_; }
    BvStream& fromChild() { return *from_; }

private:
    bool nextRecord();

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    BvStream* to_ = nullptr;
    BvStream* from_ = nullptr;
    bool firstRead_ = true;
    int errFd_ = -1;
    std::thread errReader_;
    std::mutex errMu_;
    std::string err_;
};

}  // namespace brevtest
