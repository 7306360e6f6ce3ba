// A job's cluster files: the input files that travel with the job to the cluster that runs it
// and the output files that come back, each moved, copied or deleted by a bvuserproxy child
// working as the job's owner. The daemon relays file bodies between the child's pipes and a
// peer's stream and opens none of the files (docs/protocol.md, "The user proxy's pipes").
#include <strings.h>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/BvError.h"
#include "core/Log.h"
#include "daemon/JobQueue.h"
#include "model/ClusterInfo.h"
#include "schedd/SqDaemon.h"
#include "schedd/SqUserProxy.h"
#include "schedd/records/ScheddRecords.h"
#include "thread/Thread.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/PipedNetFile.h"
#include "wire/UserProxyMessages.h"

using brev::wire::PROXY_DELETE;
using brev::wire::PROXY_READ;
using brev::wire::PROXY_WRITE;

namespace {

// sendLists takes three lists whatever the mode, so an operation passes this for each role it has
// no files for.
Vector<string> emptyList() { return Vector<string>(0, 5); }

// The next record of a peer's stream: every message is a record of its own, and a reader
// moves on before each one unless it stands at the start of one already.
bool nextRecord(BvStream& s) {
    // Read mode is set before the position is tested. A record already at its start is not
    // skipped, or a whole message would be lost: after one readInt the stream stands inside that
    // record and the next call skips to the following one, while a call right after a skiprecord
    // moves nothing.
    s.decode();
    return s.atRecordStart() || s.skiprecord();
}

// Leaves the stream inside the record just read. The next nextRecord moves on from there, so calls
// can follow one another without any skip between them.
bool readInt(BvStream& s, int& v) { return nextRecord(s) && s.route(v) != 0; }

// The record is ended with the value, so the int is a message of its own, as nextRecord expects on
// the reading side.
bool writeInt(BvStream& s, int v) {
    s.encode();
    return s.route(v) && s.endofrecord(TRUE);
}

// Whether the job is on the cluster where it was submitted.
bool onSubmittingCluster(SqJob* job) {
    // A null job, or one with no cluster information, counts as being where it was submitted.
    ClusterInfo* ci = job ? job->clusterInfo() : nullptr;
    if (!ci) return true;
    // With cluster information but no this_cluster the answer is false, and sendInputFiles then
    // takes the remote paths.
    BvCluster* c = BvConfig::this_cluster;
    return c && c->isThisMyLocalCluster(ci->submittingCluster);
}

}  // namespace

// ---- the exchange with the child ----------------------------------------------------------

bool UserProxyProcess::nextFromChild() {
    // Does for the child's pipe what nextRecord does for the peer's stream, except that while
    // firstRead_ is set it neither tests the position nor skips. The flag is cleared on each call,
    // so that exemption covers a single read.
    reader_->decode();
    bool at = firstRead_ || reader_->atRecordStart() || reader_->skiprecord();
    firstRead_ = false;
    return at;
}

// Opens the exchange with the child: the mode and all three lists go out as one record. The mode
// is a set of bits, so a local copy sends PROXY_READ | PROXY_WRITE with two lists filled. Returns
// 0, or -2 when the pipe could not be written.
int UserProxyProcess::sendLists(int mode, const Vector<string>& toRead, const Vector<string>& toWrite,
                                const Vector<string>& toDelete) {
    brev::wire::ProxyFileLists lists;
    lists.mode = mode;
    lists.toRead = toRead;
    lists.toWrite = toWrite;
    lists.toDelete = toDelete;
    WithoutControl free;
    if (lists.encode(*writer_) && writer_->endofrecord(TRUE)) return 0;
    message(54, "%s2539-879 The Schedd on %s cannot write lists of file names to the bvuserproxy child process.\n", "",
            localName_.c_str());
    return -2;
}

// Turns the child's answer into a result where lower is worse, so callers can keep the lesser of
// two. An ack of 1 gives 0; -1 is handed back as it is, with no message and no reason read; 0
// means the child failed, and gives -2 with the child's reason added to errorText_. An ack that
// cannot be read is also -2.
int UserProxyProcess::receiveAck(const char* kind) {
    int ack = 0;
    bool read;
    {
        WithoutControl free;
        read = nextFromChild() && reader_->route(ack);
    }
    if (!read) {
        message(64, "%s2539-889 The Schedd on %s cannot read the acknowledgement from the bvuserproxy child process.\n",
                "", localName_.c_str());
        return -2;
    }
    dprintfx(D_MUSTER, "%s: received ack = %d from bvuserproxy.\n", "int UserProxyProcess::receiveAck(const char*)", ack);
    if (ack == -1) return -1;
    if (ack != 0) return 0;
    // The kind only selects the message; the result is the same for both.
    if (strcmp(kind, "delete") == 0)
        message(69, "%s2539-894 The bvuserproxy child process of the Schedd on %s could not delete all files.\n", "",
                localName_.c_str());
    else
        message(65, "%s2539-890 The bvuserproxy child process of the Schedd on %s could not copy all files.\n", "",
                localName_.c_str());
    // The reason follows the ack in the same record, so it is read without nextFromChild, which
    // would skip past it. The result is -2 whether or not the reason arrives.
    string reason;
    WithoutControl free;
    if (reader_->route(reason)) errorText_ += reason;
    else
        message(63, "%s2539-888 The Schedd on %s cannot read the error message from the bvuserproxy child process.\n", "",
                localName_.c_str());
    return -2;
}

// Sorts a failed body by severity. A warning turns a result of 0 into -1, never improves a -2, and
// leaves both flags alone, so the final acknowledgement is still read. Anything else gives -2 and
// clears peerOk. Either way the result is no longer 0, which ends the caller's loop over the
// files.
void UserProxyProcess::relayFailed(BvError& e, const string& name, int& result, bool& childOk, bool& peerOk) {
    message(52, "%s2539-877 The Schedd on %s encountered the following error while attempting to transmit the file %s:\n",
            "", localName_.c_str(), name.c_str());
    e.explain(errorText_);
    if (e.severity() == BvError::BV_WARNING) {
        if (result == 0) result = -1;
        return;
    }
    result = -2;
    if (stream_ && stream_->get_fd() < 0) peerOk = false;
    if (!pipes_[0] || !pipes_[1] || pipes_[0]->fd() < 0 || pipes_[1]->fd() < 0) childOk = false;
    // A stream that failed in the middle of a body is out of step: neither side is read again.
    peerOk = false;
}

// Relays files from the child to the peer in lock step. For each file the child's ready flag goes
// to the peer, the peer's flag goes back to the child, and then the body is forwarded; one
// acknowledgement from the child closes the whole list. Returns 0, -1 when the peer declined a
// file or a body ended with a warning, or -2 on failure. The first file that does not succeed ends
// the loop.
int UserProxyProcess::transmitFilesFromChild(const Vector<string>& names) {
    int rc = giveChildIdentity();
    if (rc != 0) return rc;
    if ((rc = sendLists(PROXY_READ, names, emptyList(), emptyList())) != 0) return rc;
    WithoutControl free;
    int result = 0;
    bool childOk = true, peerOk = true;
    for (int i = 0; i < names.size() && result == 0; i++) {
        const string& name = names[i];
        int ready = 0;
        if (!(nextFromChild() && reader_->route(ready))) {
            message(66, "%s2539-891 The Schedd on %s cannot read the ready to send flag from the bvuserproxy child process for file %s.\n",
                    "", localName_.c_str(), name.c_str());
            ready = 0;
            childOk = false;
        }
        // The result is set here but the loop is left only after the flag is written, so the peer
        // hears the 0 instead of waiting for a body. An unreadable flag has been made 0 above and
        // takes the same path.
        if (ready == 0) result = -2;
        if (!writeInt(*stream_, ready)) {
            message(67, "%s2539-892 The Schedd on %s cannot transmit the ready status on the transaction stream for file %s.\n",
                    "", localName_.c_str(), name.c_str());
            result = -2;
            peerOk = false;
            break;
        }
        // A child that answered 0 itself leaves childOk and peerOk true, so its acknowledgement,
        // with the reason, is still read after the loop.
        if (result == -2) break;
        // The sender's reads on the transaction stream leave it at the start of the next
        // record, as the exchange's other acknowledgements do.
        int peerReady = 0;
        if (!readInt(*stream_, peerReady) || !stream_->skiprecord()) {
            message(55, "%s2539-880 The Schedd on %s cannot read the ready flag from the transaction stream for file %s.\n",
                    "", localName_.c_str(), name.c_str());
            result = -2;
            peerOk = false;
            break;
        }
        // The child waits for the word: the body goes only when the receiving side is ready.
        if (!writeInt(*writer_, peerReady ? 1 : 0)) {
            message(68, "%s2539-893 The Schedd on %s cannot read files over the pipe from the bvuserproxy process for file %s.\n",
                    "", localName_.c_str(), name.c_str());
            // With the pipe to the child broken there is no acknowledgement to wait for, so this
            // returns directly.
            return -2;
        }
        // The child has just been told 0, so no body is due from it; both sides are in step and
        // the final acknowledgement is read.
        if (peerReady == 0) {
            result = -1;
            break;
        }
        // Moves the reader to the start of the body, which the relay then takes from reader_ and
        // passes to stream_.
        if (!nextFromChild()) {
            message(68, "%s2539-893 The Schedd on %s cannot read files over the pipe from the bvuserproxy process for file %s.\n",
                    "", localName_.c_str(), name.c_str());
            return -2;
        }
        dprintfx(D_ALWAYS, "Step 3: Receiving file %s from child bvuserproxy process, and transmitting on transaction stream.\n",
                 name.c_str());
        try {
            PipedNetFile(name.c_str(), nullptr, *reader_, *stream_).forward();
        } catch (BvError& e) {
            relayFailed(e, name, result, childOk, peerOk);
            // The child's side is still in step after a body it closed early.
            if (e.severity() == BvError::BV_WARNING) peerOk = true;
        }
    }
    // Each path that clears one of these flags also makes the result -2, so skipping the
    // acknowledgement cannot hide a failure.
    if (childOk && peerOk) {
        int ack = receiveAck("copy");
        // The worse of the two wins: ack 0 with result -1 gives -1, and ack -2 with result -1
        // gives -2.
        return ack < result ? ack : result;
    }
    return result;
}

// The opposite direction, with a different order: the peer's flag is read first, then the child's,
// then the peer is answered and the body forwarded. The child acknowledges each file and then the
// list, so two files that go well mean three acknowledgements. A non-zero identity means the child
// must still be given its identity before the lists.
int UserProxyProcess::transmitFilesToChild(const Vector<string>& names, int identity) {
    if (identity) {
        dprintfx(D_MUSTER, "(MUSTER) %s: Calling getChildIdentity.\n", "int UserProxyProcess::transmitFilesToChild(Vector<string>&, int)");
        int rc = giveChildIdentity();
        if (rc != 0) return rc;
    }
    int rc = sendLists(PROXY_WRITE, emptyList(), names, emptyList());
    if (rc != 0) return rc;
    WithoutControl free;
    int result = 0;
    bool childOk = true, peerOk = true;
    for (int i = 0; i < names.size() && result == 0; i++) {
        const string& name = names[i];
        int peerReady = 0;
        // No skiprecord follows this read, unlike in transmitFilesFromChild; the stream stays in
        // the flag's record until nextRecord moves it to the body below.
        if (!readInt(*stream_, peerReady)) {
            message(55, "%s2539-880 The Schedd on %s cannot read the ready flag from the transaction stream for file %s.\n",
                    "", localName_.c_str(), name.c_str());
            result = -2;
            peerOk = false;
            break;
        }
        int ready = 0;
        if (!(nextFromChild() && reader_->route(ready))) {
            message(56, "%s2539-881 The Schedd on %s cannot read the ready to receive flag from the bvuserproxy child process for file %s.\n",
                    "", localName_.c_str(), name.c_str());
            result = -2;
            childOk = false;
            ready = 0;
        }
        if (peerReady == 0) {
            // The sending side gave the file up: a child waiting for its body is given an empty
            // record, which it refuses, and it acknowledges the file; the peer hears nothing more.
            result = -1;
            // Only a child that said it was ready is waiting for a body. One that answered 0 gets
            // no empty record, and no acknowledgement for the file is read, only the one for the
            // list after the loop.
            if (ready > 0 && childOk) {
                writer_->encode();
                if (!writer_->endofrecord(TRUE)) childOk = false;
                else receiveAck("copy");  // this file's: its refusal is expected
            }
            break;
        }
        // Zero and negative flags both mean the child cannot take the file. The peer is sent 0 for
        // either, so a flag of -1 reaches it as 0 and a flag of 1 as 1.
        if (ready <= 0) result = -2;
        if (!writeInt(*stream_, ready > 0 ? ready : 0)) {
            message(57, "%s2539-882 The Schedd on %s cannot transmit the ready status on the transaction stream for file %s.\n",
                    "", localName_.c_str(), name.c_str());
            result = -2;
            peerOk = false;
            break;
        }
        // Left only now, after the peer has been told not to send the body.
        if (result < 0) break;
        if (!nextRecord(*stream_)) {
            message(58, "%s2539-883 The Schedd on %s cannot forward the file %s from the transaction stream to the bvuserproxy process.\n",
                    "", localName_.c_str(), name.c_str());
            result = -2;
            peerOk = false;
            break;
        }
        dprintfx(D_ALWAYS, "%s: Step 3: Receiving file %s from transaction stream, and transmitting to child bvuserproxy process.\n",
                 "int UserProxyProcess::transmitFilesToChild(Vector<string>&, int)", name.c_str());
        try {
            PipedNetFile(name.c_str(), nullptr, *stream_, *writer_).forward();
        } catch (BvError& e) {
            relayFailed(e, name, result, childOk, peerOk);
            if (e.severity() == BvError::BV_WARNING) peerOk = true;
        }
        // This file's acknowledgement must be consumed before the next file's ready flag, which
        // arrives on the same pipe. A negative one lowers the result and so ends the loop.
        if (childOk && peerOk) {
            int ack = receiveAck("copy");
            if (ack < result) result = ack;
        }
    }
    // The acknowledgement for the list, separate from those for the files. It is read after an
    // early end too, as long as both sides are in step.
    if (childOk && peerOk) {
        int ack = receiveAck("copy");
        return ack < result ? ack : result;
    }
    return result;
}

// Once the child is spawned, childTermination is reached whatever the transfer returned; a failed
// spawn returns before it. Only -2 is logged here, while -1 goes back to the caller without a
// line.
int UserProxyProcess::sendFiles(const Vector<string>& names) {
    int rc = spawnChild();
    if (rc != 0) return rc;
    rc = transmitFilesFromChild(names);
    if (rc == -2) dprintfx(D_ALWAYS, "(MUSTER) %s: %s", "int UserProxyProcess::sendFiles(Vector<string>&)", errorText_.c_str());
    childTermination();
    return rc;
}

// With spawn 0 the child must already be running and have its identity, since neither is done
// here. It is terminated here all the same, so the caller cannot use it for a further exchange.
int UserProxyProcess::receiveFiles(const Vector<string>& names, int spawn) {
    if (spawn) {
        int rc = spawnChild();
        if (rc != 0) return rc;
    }
    // spawn doubles as the identity argument: a child started here has not been given one yet.
    int rc = transmitFilesToChild(names, spawn);
    if (rc == -2)
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", "int UserProxyProcess::receiveFiles(Vector<string>&, int)", errorText_.c_str());
    childTermination();
    return rc;
}

// Both ends are files on this side, so one child reads and writes and no peer stream takes part.
// The two lists must match entry for entry; copyInputFiles and copyOutputFiles ensure that by
// building both from the same files with the same filter.
int UserProxyProcess::copyLocalFiles(const Vector<string>& from, const Vector<string>& to, int spawn) {
    int rc = 0;
    if (spawn) {
        if ((rc = spawnChild()) != 0) return rc;
        // A failure here skips the later steps but not childTermination.
        rc = giveChildIdentity();
    }
    if (rc == 0) rc = sendLists(PROXY_READ | PROXY_WRITE, from, to, emptyList());
    // Any acknowledgement other than success becomes -2, so the -1 of the relayed transfers is not
    // passed on from here.
    if (rc == 0) rc = receiveAck("copy") == 0 ? 0 : -2;
    if (rc != 0)
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", "int UserProxyProcess::copyLocalFiles(Vector<string>&, Vector<string>&, int)",
                 errorText_.c_str());
    childTermination();
    return rc;
}

// Follows the same sequence as a local copy, with the names in the third list. Each step runs only
// if the one before gave 0, and the child is terminated in any case.
int UserProxyProcess::deleteFiles(const Vector<string>& names) {
    int rc = spawnChild();
    if (rc != 0) return rc;
    rc = giveChildIdentity();
    if (rc == 0) rc = sendLists(PROXY_DELETE, emptyList(), emptyList(), names);
    if (rc == 0) rc = receiveAck("delete") == 0 ? 0 : -2;
    if (rc != 0)
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", "int UserProxyProcess::deleteFiles(Vector<string>&)", errorText_.c_str());
    childTermination();
    return rc;
}

// ---- the job-level forms ------------------------------------------------------------------

namespace {
// Selects which of a ClusterFile's two paths is wanted: the one on the submitting cluster, or the
// one on the cluster that runs the job.
enum class Side { Local, Remote };
// Keeps the order of the files. With onlyDiffering, a file whose two paths are equal is dropped,
// since copying it would be copying it onto itself. The pairs (/a, /a) and (/b, /c) give /b for
// Local and /c for Remote, so lists made for the two sides still correspond.
Vector<string> pathsOf(const std::vector<ClusterFile>& files, Side side, bool onlyDiffering = false) {
    Vector<string> out(0, 5);
    for (const ClusterFile& f : files) {
        if (onlyDiffering && f.localPath == f.remotePath) continue;
        out.insert(side == Side::Local ? f.localPath : f.remotePath);
    }
    return out;
}
}  // namespace

// Output is sent from where the job wrote it, the remote path; receiveOutputFiles stores it at the
// local path.
int UserProxyProcess::sendOutputFiles() {
    if (!job_ || job_->clusterOutputFiles.empty()) return 0;
    return sendFiles(pathsOf(job_->clusterOutputFiles, Side::Remote));
}

// On the submitting cluster the owner's own files are sent. Anywhere else what this cluster holds
// are the copies at the remote paths, so those are sent on.
int UserProxyProcess::sendInputFiles() {
    if (!job_ || job_->clusterInputFiles.empty()) return 0;
    return sendFiles(pathsOf(job_->clusterInputFiles, onSubmittingCluster(job_) ? Side::Local : Side::Remote));
}

int UserProxyProcess::receiveOutputFiles() {
    if (!job_ || job_->clusterOutputFiles.empty()) return 0;
    return receiveFiles(pathsOf(job_->clusterOutputFiles, Side::Local), 1);
}

// Passes spawn 0, so it relies on a child the caller has already started; receiveOutputFiles
// starts its own.
int UserProxyProcess::receiveInputFiles() {
    if (!job_ || job_->clusterInputFiles.empty()) return 0;
    return receiveFiles(pathsOf(job_->clusterInputFiles, Side::Remote), 0);
}

// Copies from remote to local paths, the reverse of copyInputFiles.
int UserProxyProcess::copyOutputFiles() {
    if (!job_ || job_->clusterOutputFiles.empty()) return 0;
    return copyLocalFiles(pathsOf(job_->clusterOutputFiles, Side::Remote, true),
                          pathsOf(job_->clusterOutputFiles, Side::Local, true), 1);
}

int UserProxyProcess::copyInputFiles(int spawn) {
    if (!job_ || job_->clusterInputFiles.empty()) return 0;
    return copyLocalFiles(pathsOf(job_->clusterInputFiles, Side::Local, true),
                          pathsOf(job_->clusterInputFiles, Side::Remote, true), spawn);
}

// Gathers names only for the kinds whose flag says copies exist, so output not yet marked as
// copied is left in place.
int UserProxyProcess::deleteFiles() {
    if (!job_) return 0;
    long long flags = job_->clusterFileFlags;
    Vector<string> names(0, 5);
    // A remote path equal to its local path is the owner's own file wherever the job is: on
    // the submitting cluster it was never copied, and on a file system both clusters share it
    // is the input the owner gave or the output just returned.
    auto take = [&](const std::vector<ClusterFile>& files) {
        for (const ClusterFile& f : files)
            if (f.remotePath != f.localPath) names.insert(f.remotePath);
    };
    if (flags & SqJob::CF_INPUT_COPIES) take(job_->clusterInputFiles);
    if (flags & SqJob::CF_OUTPUT_COPIES) take(job_->clusterOutputFiles);
    // With nothing to delete no child is started.
    if (names.size() == 0) return 0;
    return deleteFiles(names);
}

// ---- the SqJob operations -----------------------------------------------------------------

namespace {
const char* kIncremented = "%s: User proxy process reference count incremented to %d\n";
const char* kDecremented = "%s: User proxy process reference count decremented to %d\n";

// A proxy made for one operation: one reference for its life here.
template <class F>
int withProxy(UserProxyProcess* p, const char* fn, F run) {
    // The reference is taken before the operation and dropped after it, which also makes this
    // usable for a proxy that belongs to a caller.
    dprintfx(D_REFCOUNT, kIncremented, fn, p->get_ref(fn));
    int rc = run(*p);
    // The count is kept in a variable because p must not be touched once its reference is
    // released.
    int n = p->rel_ref(fn);
    dprintfx(D_REFCOUNT, kDecremented, fn, n);
    return rc;
}

// The job written to the job queue when its flags ask for it; false when that failed.
bool rewrite(SqDaemon& d, SqJob& job) {
    // Without CF_REWRITE nothing is written and that counts as success. With it, a null jobQueue
    // or a negative result from update is a failure.
    if (!(job.clusterFileFlags & SqJob::CF_REWRITE)) return true;
    return d.jobQueue && d.jobQueue->update(job) >= 0;
}

string cannotUpdate(const SqJob& job) { return string::format("Cannot update job %s in JobQueue.\n", job.id().c_str()); }
}  // namespace

// A job without input files returns 0 before a proxy is made. The same test opens the other send,
// receive and copy operations.
int SqJob::sendClusterInputFiles(SqDaemon& d, BvStream& stream, string& error) {
    static const char* fn = "int SqJob::sendClusterInputFiles(BvStream&, string&)";
    if (!hasClusterInputFiles()) return 0;
    return withProxy(new UserProxyProcess(d, &stream, "-r", this, error, UserProxyProcess::kRouteFiles), fn,
                     [](UserProxyProcess& p) { return p.sendInputFiles(); });
}

int SqJob::receiveClusterInputFiles(SqDaemon& d, UserProxyProcess* proxy, BvStream&, string& error) {
    if (!hasClusterInputFiles()) return 0;
    dprintfx(D_MUSTER, "(MUSTER) %s: copies of input files exist for the remote job.\n",
             "int SqJob::receiveClusterInputFiles(UserProxyProcess*, BvStream&, string&)");
    // The flag is set and the job written before the first byte arrives. If the transfer then
    // stops halfway, the job still says that copies may exist, and deleteClusterFiles will remove
    // them.
    clusterFileFlags |= CF_INPUT_COPIES;
    if (!rewrite(d, *this)) {
        error += cannotUpdate(*this);
        // The job was not written, so the mark is taken back and no file is received. The constant
        // is widened before the complement so that the upper bits of the flags are kept.
        clusterFileFlags &= ~(long long)CF_INPUT_COPIES;
        return -2;
    }
    if (!proxy) return -2;
    // The proxy is the caller's, so no reference is taken or released here.
    return proxy->receiveInputFiles();
}

int SqJob::sendClusterOutputFiles(SqDaemon& d, BvStream& stream, string& error) {
    static const char* fn = "int SqJob::sendClusterOutputFiles(BvStream&, string&)";
    if (!hasClusterOutputFiles()) return 0;
    int rc = withProxy(new UserProxyProcess(d, &stream, "-r", this, error, UserProxyProcess::kRouteFiles), fn,
                       [](UserProxyProcess& p) { return p.sendOutputFiles(); });
    // The reverse order to input: the output is marked only after it was sent in full, because the
    // mark is what lets deleteClusterFiles remove it. A result of -1 or -2 leaves it unmarked.
    // Failing to write the job is only logged, since the files have already arrived.
    if (rc == 0) {
        clusterFileFlags |= CF_OUTPUT_COPIES;
        if (!rewrite(d, *this)) dprintfx(D_ALWAYS, "%s", cannotUpdate(*this).c_str());
    }
    return rc;
}

int SqJob::receiveClusterOutputFiles(SqDaemon& d, BvStream& stream, string& error) {
    static const char* fn = "int SqJob::receiveClusterOutputFiles(BvStream&, string&)";
    if (!hasClusterOutputFiles()) return 0;
    // Starts its own child, and changes no flags: what arrives is stored at the owner's local
    // paths, not as copies to delete later.
    return withProxy(new UserProxyProcess(d, &stream, "-w", this, error, UserProxyProcess::kRouteFiles), fn,
                     [](UserProxyProcess& p) { return p.receiveOutputFiles(); });
}

int SqJob::copyLocalClusterInputFiles(SqDaemon& d, UserProxyProcess* proxy, string& error) {
    static const char* fn = "int SqJob::copyLocalClusterInputFiles(UserProxyProcess*, string&)";
    if (!hasClusterInputFiles()) return 0;
    dprintfx(D_MUSTER, "(MUSTER) %s: copies of input files exist for the local job.\n", fn);
    // Marked and written before copying, for the same reason as in receiveClusterInputFiles.
    clusterFileFlags |= CF_INPUT_COPIES;
    if (!rewrite(d, *this)) {
        error += cannotUpdate(*this);
        clusterFileFlags &= ~(long long)CF_INPUT_COPIES;
        return -2;
    }
    // A proxy handed in brings a running child with its identity already given; one made here must
    // still spawn its own.
    int spawn = proxy ? 0 : 1;
    if (!proxy) proxy = new UserProxyProcess(d, "-rw", this, error);
    return withProxy(proxy, fn, [spawn](UserProxyProcess& p) { return p.copyInputFiles(spawn); });
}

int SqJob::copyLocalClusterOutputFiles(SqDaemon& d, string& error) {
    static const char* fn = "int SqJob::copyLocalClusterOutputFiles(string&)";
    if (!hasClusterOutputFiles()) return 0;
    int rc = withProxy(new UserProxyProcess(d, "-rw", this, error), fn,
                       [](UserProxyProcess& p) { return p.copyOutputFiles(); });
    // As when sending output, the copies at the remote paths may be deleted only once the copying
    // has succeeded.
    if (rc == 0) {
        clusterFileFlags |= CF_OUTPUT_COPIES;
        if (!rewrite(d, *this)) dprintfx(D_ALWAYS, "%s", cannotUpdate(*this).c_str());
    }
    return rc;
}

int SqJob::deleteClusterFiles(SqDaemon& d, string& error) {
    static const char* fn = "int SqJob::deleteClusterFiles(string&)";
    // Needs both the mark and the files: a mark without files, or files never copied, starts no
    // child.
    bool inputs = (clusterFileFlags & CF_INPUT_COPIES) && hasClusterInputFiles();
    bool outputs = (clusterFileFlags & CF_OUTPUT_COPIES) && hasClusterOutputFiles();
    if (!inputs && !outputs) return 0;
    int rc = withProxy(new UserProxyProcess(d, "-d", this, error), fn, [](UserProxyProcess& p) { return p.deleteFiles(); });
    // Both marks are cleared whatever the result, so a second call returns 0 at once and does not
    // try again. The change is made to the job in memory; nothing here writes it to the job queue.
    clusterFileFlags &= ~(long long)(CF_INPUT_COPIES | CF_OUTPUT_COPIES);
    return rc;
}
