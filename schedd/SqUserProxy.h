#pragma once
// The scheduler daemon's handle on one run of bvuserproxy (docs/protocol.md, "The user
// proxy's pipes"): the child started as root with three pipes, which becomes the job's owner
// and then works for the daemon with the owner's identity. The daemon speaks XDR records on
// the child's standard input and output; what the child writes on its standard error is
// collected into the caller's error text.
//
// The re-parse of a job that came from another cluster ("-p ..."): the owner's credential, the
// spooled job command file, and back the job as this cluster's parser made it in the owner's
// login environment; that job is merged into the daemon's job (mergeJobObjects).
//
// The file operations of the job's cluster files (SqClusterFiles.cpp): the child, as the
// owner, reads ("-r"), writes ("-w"), copies ("-rw") or deletes ("-d") the files the lists
// name; the daemon opens none of them. Between clusters the daemon relays each file body
// between the child's pipes and the peer's transaction stream without looking into it. The
// re-parse keeps its child for the input files when the job has any ("-w", "-rw").
//
// Reference counted: the creator holds one; ending the child (childTermination) hands one to
// the thread "UserProxyProcess::waitAndDeRef", which drops it once the child has been reaped,
// so the pipes and streams live until then. The object deletes itself at 0.
#include <mutex>

#include "containers/Vector.h"
#include "core/Log.h"
#include "core/String.h"
#include "thread/Process.h"

class BvError;
class BvMachine;
class BvStream;
class Event;
class FileDesc;
class Job;
class SqDaemon;
class SqJob;

class UserProxyProcess : public Process {
public:
    // Route numbers of the re-parsed job's record.
    static constexpr int kRouteRemoteJob = 140;      // a job from another cluster
    static constexpr int kRouteDistributing = 100;   // a distributing copy of a scale-across job
    static constexpr int kRouteFiles = -1;           // the file transfers with a peer

    // With a peer's stream (the re-parse, the transfers with another cluster).
    UserProxyProcess(SqDaemon& d, BvStream* stream, const char* arguments, SqJob* job, string& errorText,
                     int routeNumber);
    // Without a peer (deletions, local copies): route number 0.
    UserProxyProcess(SqDaemon& d, const char* arguments, SqJob* job, string& errorText);

    int get_ref(const char* label);
    // The count left; at 0 the object is deleted. Below 0 the daemon aborts.
    int rel_ref(const char* label);
    int display_ref();

    // Starts the child ("-i" and the argument string) with its three pipes and the two record
    // streams; 0, or -2 with a message in the error text.
    int spawnChild();
    // The owner's credential to the child and its ready flag; 0 when it is ready, else -2.
    int giveChildIdentity();
    // The job command file at `path` to the child once it says it is ready for it: -1 when the
    // file cannot be opened or sent, else 0 (also when the child was not ready: the job-object
    // flag that follows tells).
    int sendUsersJCF(const string& path);
    // The identity, the job command file and the re-parsed job merged into the daemon's job:
    // 0; the identity's or the file's non-zero result; -3 when the job could not be had. With
    // `keepChild` 0 the child is ended before it returns, whatever the outcome.
    int mergeJobObjects(const string& jobCommandFile, int keepChild);
    // The job-object flag: 1 the job follows (routeJobObject); 2 the child could not parse
    // the file (its standard error into the text); 3 the step counts differ; any other value
    // is no answer of the protocol. 0 or -1.
    int getJobObject();
    // Reads the re-parsed job and merges it into the daemon's job; 0 or -1.
    int routeJobObject();
    // SIGTERM to a child that has not ended by itself, its standard error into the error
    // text, and the reaping left to the waiter thread (which holds a reference meanwhile).
    void childTermination();
    static void waitAndDeRef(void* process);

    // ---- the file operations (SqClusterFiles.cpp). Each returns 0; -1 when the peer or the
    // child gave a file up in an orderly way; -2 when a stream failed, the child was not ready
    // or acknowledged 0. The messages are in the error text; the child is ended afterwards.
    // One acknowledgement of the child; `kind` "copy" or "delete" names a refusal.
    int receiveAck(const char* kind);
    // "-r": the child reads each file and the daemon relays it to the transaction stream.
    int sendFiles(const Vector<string>& names);
    // "-w": each file from the transaction stream into the child, which writes it; with
    // `spawn` 0 the child the re-parse left running (its identity given already).
    int receiveFiles(const Vector<string>& names, int spawn);
    // "-rw": the child copies each `from` to the `to` of the same place.
    int copyLocalFiles(const Vector<string>& from, const Vector<string>& to, int spawn);
    // "-d": the child deletes the files.
    int deleteFiles(const Vector<string>& names);
    // The job-level forms over the job's cluster files (nothing started without a list).
    int sendOutputFiles();
    int sendInputFiles();
    int receiveOutputFiles();
    int receiveInputFiles();
    int copyOutputFiles();
    int copyInputFiles(int spawn);
    // The copies the job flags name (bits 0x2 input, 0x4 output): on the submitting cluster
    // the remote paths that differ from their local paths, elsewhere every remote path but
    // one equal to its local path (on a file system both clusters share that is the owner's
    // own file). No child without a path.
    int deleteFiles();

    const string& programPath() const { return program_; }
    const string& arguments() const { return arguments_; }
    int routeNumber() const { return routeNumber_; }
    BvStream* writer() const { return writer_; }
    BvStream* reader() const { return reader_; }

    // The route word of the re-parsed job's record: the route number's low 24 bits with
    // sender kind 8 (a user process) and receiver kind 2 (the scheduler daemon).
    static unsigned routeWordFor(int routeNumber) { return ((unsigned)routeNumber & 0xFFFFFFu) | 0x82000000u; }

    // Child side: the effective user id 0 before bvuserproxy starts; the exec's failure.
    void initialize() override;
    void exec_failure() override;

private:
    ~UserProxyProcess() override;
    bool childIsReady();
    // The file-name lists of the mode (read, write, delete) as one record to the child.
    int sendLists(int mode, const Vector<string>& toRead, const Vector<string>& toWrite,
                  const Vector<string>& toDelete);
    // The next record of the child's output (the first of a fresh stream is read in place).
    bool nextFromChild();
    int transmitFilesFromChild(const Vector<string>& names);
    int transmitFilesToChild(const Vector<string>& names, int identity);
    // A relay's BvError into the result and the sides' state.
    void relayFailed(BvError& e, const string& name, int& result, bool& childOk, bool& peerOk);
    // What the child wrote on its standard error, until it closes it or `seconds` pass,
    // appended to the error text.
    void reportStdErr(int seconds);
    // A catalogue message of set 56 (flags 0x83) appended to the error text.
    template <class... A>
    void message(int number, const char* text, A... args) {
        // The message is formatted on its own and added to what the text holds already.
        string m;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        dprintfToBuf(m, (uint64_t)0x83, 56, number, text, args...);
#pragma GCC diagnostic pop
        errorText_ += m;
    }
    // Merges the decoded job's steps into the daemon's, in order (route number 140 restores
    // each task's programs as the daemon received them). -1 with 2539-878 when it cannot.
    int mergeInto(Job* parsed);

    SqDaemon& daemon_;
    string& errorText_;
    std::mutex refLock_;
    int refs_ = 0;
    BvMachine* localMachine_ = nullptr;
    string localName_;
    Event* exitEvent_ = nullptr;
    string program_;
    string arguments_;
    FileDesc** pipes_;
    SqJob* job_;
    int routeNumber_ = 0;
    BvStream* stream_ = nullptr;
    BvStream* writer_ = nullptr;
    BvStream* reader_ = nullptr;
    bool started_ = false;
    bool firstRead_ = true;
};
