// The user phase's work: the messages on the pipes and the file operations, all with the
// owner's identity. The stepped exchange is written down in docs/protocol.md, "The user
// proxy's pipes"; every place where one side waits for the other is a record of its own.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/BvConfig.h"
#include "config/JobParse.h"
#include "core/BvError.h"
#include "core/Log.h"
#include "model/Job.h"
#include "model/JobCommandFile.h"
#include "userproxy/BvUserProxy.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/PipedNetFile.h"
#include "wire/Transactions.h"
#include "wire/UserProxyMessages.h"

namespace {

// This strerror_r returns the text and may leave the buffer unused, so callers must print the
// returned pointer and not their buffer. The buffer still has to live until the text is printed.
const char* errText(int err, char* buf, size_t n) { return strerror_r(err, buf, n); }

// The directory part of a path, for a temporary beside it ("." for a bare name).
std::string dirOf(const std::string& path) {
    // "/home/u/out" gives "/home/u", "/out" gives "/" and "out" gives ".".
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// For "/home/u/out" in process 4242 this is "/home/u/4242.XXXXXX". Staying in the destination's
// directory matters: rename works only within one file system, and there it replaces the
// destination in a single step.
std::string tempTemplate(const std::string& destination) {
    return dirOf(destination) + "/" + std::to_string(getpid()) + ".XXXXXX";
}

}  // namespace

// ---- the job command file ------------------------------------------------------------

int BvUserProxy::receiveUsersJCF(string& name) {
    streamStatus_ = 1;
    std::string templ = "/tmp/bv_proxy_UJCF." + std::to_string(getpid()) + ".XXXXXX";
    dprintfx(D_FULLDEBUG, "%s: Creating/opening temp file %s.\n", __func__, templ.c_str());
    int fd = makeTemp(templ, 0700);
    // Set before the check, so the caller has a name on failure as well.
    name = string(templ.c_str());
    if (fd < 0) {
        char b[128];
        dprintfx(D_ALWAYS, "%s: Cannot create the temporary job command file %s, errno = %d (%s).\n", __func__,
                 templ.c_str(), errno, errText(errno, b, sizeof b));
        // The scheduler daemon waits for this flag before it sends the file: a 0 keeps both
        // sides in step (nothing is sent, the job flag 2 follows).
        if (!sendFlag(0))
            dprintfx(D_ALWAYS, "%s: Unable to send ready to receive flag to Schedd for file %s.\n", __func__,
                     templ.c_str());
        return 1;
    }
    jcfName_ = templ;
    FileDesc file(fd);
    dprintfx(D_FULLDEBUG, "%s: Writing ready to receive flag %d to Schedd.\n", __func__, 1);
    if (!sendFlag(1)) {
        dprintfx(D_ALWAYS, "%s: Unable to send ready to receive flag to Schedd for file %s.\n", __func__,
                 templ.c_str());
        return 1;
    }
    int result = 0;
    dprintfx(D_FULLDEBUG, "%s: Calling receiveFile.\n", __func__);
    try {
        PipedNetFile(templ.c_str(), &file, *in_, *out_).receiveFile();
    } catch (BvError& e) {
        dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n", __func__, templ.c_str(), errno);
        e.explain((long long)D_ALWAYS);
        result = 1;
    }
    file.close();
    // Moves the input past what is left of the file's record, so that the next read starts at a
    // new one. It runs after a failed receive too.
    in_->skiprecord();
    return result;
}

// Works in a fixed order: receive the file, parse it, verify the job, compare the step count, fill
// in defaults, remove the temporary, send the job flag and, only after flag 1, the job itself. The
// result becomes the process's exit status when it is not 0.
int BvUserProxy::parseUsersJCF(string& text) {
    streamStatus_ = 1;
    // 1 announces that the job object follows, 2 that there is none because receiving, parsing or
    // verifying failed, and 3 that the step count differs.
    int jobFlag = 1;
    int result = 0;
    string name;
    Job* job = nullptr;
    if (receiveUsersJCF(name) != 0) {
        dprintfx(D_ALWAYS, "(MUSTER) parseUsersJCF: receiveUsersJCF failed, sending ready_to_receive = 2 to Schedd.\n");
        jobFlag = 2;
        result = EXIT_NO_JCF;
    } else {
        dprintfx(D_FULLDEBUG,
                 "(MUSTER) parseUsersJCF: Calling bvparseM with submit_cwd %s, jobid %d, schedd_host %s, "
                 "executable_name %s, remote_submission %d\n",
                 submitDir_.c_str(), jobId_, scheddHost_.c_str(), executableName_.c_str(), 1);
        string error;
        int r = bvparseM(name.c_str(), &job, jobId_, scheddHost_.c_str(), BvConfig::this_cluster, error,
                         submitDir_.c_str(), executableName_.c_str(), 1);
        if (r != 0) {
            dprintfx(D_ALWAYS, "(MUSTER) parseUsersJCF: Error occurred during the parsing of the job.\n");
            dprintfx(D_ALWAYS, "%s", error.c_str());
            jobFlag = 2;
            result = r;
        } else if (bvparseV(job, BvConfig::this_cluster, error, 0) != 0) {
            dprintfx(D_ALWAYS, "(MUSTER) parseUsersJCF: Error occurred during the parse verificaion of the job.\n");
            dprintfx(D_ALWAYS, "%s", error.c_str());
            jobFlag = 2;
            result = EXIT_BAD_JOB;
        } else if (job->stepCount() != stepCount_) {
            // The daemon's count came in the job string. If it was 3 and the file now gives 2
            // steps, the flag is 3, the result is EXIT_BAD_JOB and no job object is sent.
            dprintfx(D_ALWAYS,
                     "(MUSTER) parseUsersJCF: The step count %d of the new job object does not match the original "
                     "step count %d\n",
                     job->stepCount(), stepCount_);
            jobFlag = 3;
            result = EXIT_BAD_JOB;
        } else {
            // What the file leaves unsaid takes the owner's defaults here, as bvsubmit gives them
            // where the job is submitted: the initial directory is the owner's home.
            struct passwd* pw = getpwuid(getuid());
            // An owner without a password entry or home directory there gives an empty string, not
            // a null pointer.
            completeStepDefaults(job, pw && pw->pw_dir ? pw->pw_dir : "");
        }
        dprintfx(D_FULLDEBUG, "%s: Removing temporary JCF file %s\n", __func__, name.c_str());
        if (unlink(name.c_str()) != 0) {
            char b[128];
            int err = errno;
            dprintfx(D_ALWAYS, "%s: Unlink of temporary JCF file %s failed.  Error is %d (%s)\n", __func__,
                     name.c_str(), err, errText(err, b, sizeof b));
        }
        // The unlink above has already dealt with the file, so only the name leaves the list.
        dropTemp(name.c_str(), false);
        jcfName_.clear();
    }
    dprintfx(D_FULLDEBUG, "%s: Writing ready to send job flag %d to Schedd.\n", __func__, jobFlag);
    // The flag has to go before the object, as it tells the daemon whether to read one. If it
    // cannot be sent, EXIT_JOB_FLAG takes the place of any earlier result.
    if (!sendFlag(jobFlag)) {
        dprintfx(D_ALWAYS, "%s: Unable to send ready to receive flag to Schedd for job object.\n", __func__);
        if (job) job->rel_ref("bvparseM");
        return EXIT_JOB_FLAG;
    }
    // The flag is still 1 only if both parse calls returned 0 and the counts agreed, so job is set
    // here.
    if (jobFlag == 1) {
        string id = job->id();
        dprintfx(D_FULLDEBUG, "(MUSTER) Routing job object for job %s back to schedd\n", id.c_str());
        int ok = brev::wire::encodeRoutedObject(*out_, routeWord(BV_API_PROCESS, BV_SCHEDD, routeNumber_), *job);
        dprintfx(D_FULLDEBUG, "(MUSTER) Done routing job object for job %s back to schedd\n", id.c_str());
        // The record is closed only after a complete encoding.
        if (ok) ok = out_->endofrecord(TRUE);
        if (!ok) dprintfx(D_ALWAYS, "(MUSTER) %s: The job object for job %s could not be sent.\n", __func__, id.c_str());
    }
    // A job can exist with flag 2 or 3 as well, when it was parsed but then refused, so the
    // release depends on the pointer and not on the flag.
    if (job) job->rel_ref("bvparseM");
    (void)text;
    return result;
}

// ---- file lists and the final acknowledgement -----------------------------------------

int BvUserProxy::getFileLists(string& text) {
    streamStatus_ = 1;
    brev::wire::ProxyFileLists lists;
    // Only the file operation bits go in. A user phase started with "-f" and "-rw" has mode_ 2 + 4
    // + 8 = 14, and the lists get 12.
    lists.mode = mode_ & (MODE_READ | MODE_WRITE | MODE_DELETE);
    dprintfx(D_FULLDEBUG, "Reading the names of the files of the operation.\n");
    if (!lists.decode(*in_)) {
        streamStatus_ = 0;
        string m;
        dprintfToBuf(m, kMsgFlags, 56, 38, "%s2539-863 Cannot read vector of filenames from the Schedd.\n",
                     prefix().c_str());
        text += m;
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __func__, text.c_str());
        // The member lists are not touched on this path; startThreads turns the 0 into a negative
        // acknowledgement and status 8.
        return 0;
    }
    filesToRead_ = lists.toRead;
    filesToWrite_ = lists.toWrite;
    filesToDelete_ = lists.toDelete;
    return 1;
}

void BvUserProxy::sendAcknowledgement(int ack, const string& text) {
    dprintfx(D_FULLDEBUG, "Sending acknowledgement(%d).\n", ack);
    // The text of a -1 goes to the log at once, while that of a 0 is logged only for debugging,
    // because the reply carries it to the daemon.
    if (ack == -1) dprintfx(D_ALWAYS, "%s", text.c_str());
    else if (ack == 0) dprintfx(D_FULLDEBUG, "Sending acknowledgement message (%s).\n", text.c_str());
    brev::wire::ProxyReply r{ack, text};
    if (!(r.encode(*out_) && out_->endofrecord(TRUE))) {
        // With the reply lost, this is the last chance to record the text of a 0. The text of a -1
        // was logged above and is not repeated.
        if (ack == 0) dprintfx(D_ALWAYS, "%s", text.c_str());
        dprintfx(D_ALWAYS, "%s: Unable to send acknowledgement to Schedd.\n", __func__);
    }
}

// ---- "-r": the owner's files to the scheduler daemon ----------------------------------

int BvUserProxy::writeFilesToPipe(string& text) {
    int result = 1;
    // The first file that gives 0 or -1 ends the loop, so later names are not even announced. Each
    // file goes in three steps: the ready flag out, the daemon's answer in, the body out.
    for (int i = 0; i < filesToRead_.size() && result > 0; i++) {
        const string& name = filesToRead_[i];
        int ready = 1;
        FileDesc* file = FileDesc::open(name.c_str(), O_RDONLY, 0);
        if (!file) {
            char b[128];
            int err = errno;
            string m;
            dprintfToBuf(m, kMsgFlags, 56, 43, "%s2539-868 Cannot open the input file %s, errno = %ld (%s).\n",
                         prefix().c_str(), name.c_str(), (long)err, errText(err, b, sizeof b));
            text += m;
            // The flag still goes out as 0, so the daemon learns that no body follows for this
            // name; no answer is read after it.
            ready = 0;
            result = 0;
        }
        dprintfx(D_FULLDEBUG, "Step 1: Writing ready to send flag to Schedd for file %s.\n", name.c_str());
        bool sent = sendFlag(ready);
        if (!sent) {
            dprintfx(D_ALWAYS, "%s: Unable to send ready to send flag to Schedd for file %s.\n", __func__, name.c_str());
            result = 0;
        }
        if (sent && result > 0) {
            // The scheduler daemon answers with whether the receiving side is ready: the body
            // goes only after a 1.
            int go = 0;
            // Leaves the record read last and moves to the one holding the answer to this file's
            // flag.
            in_->skiprecord();
            in_->decode();
            if (!in_->route(go)) {
                text += string::format("%s: Cannot read from the Schedd whether file %s is wanted.\n", myName(),
                                       name.c_str());
                result = 0;
            } else if (go != 1) {
                dprintfx(D_ALWAYS, "%s: The receiver of file %s is not ready; no more files are sent.\n", __func__,
                         name.c_str());
                text += string::format("%s: The receiver of file %s is not ready.\n", myName(), name.c_str());
                // Not 0 but -1, the value used for warnings: the file itself was readable, only
                // the other side did not take it. startThreads still exits with EXIT_SEND.
                result = -1;
            } else {
                dprintfx(D_FULLDEBUG, "%s: Step 3: Writing file %s.\n", __func__, name.c_str());
                try {
                    PipedNetFile(name.c_str(), file, *in_, *out_).sendFile();
                } catch (BvError& e) {
                    // Both values stop the loop; the severity only decides which of them the final
                    // acknowledgement carries.
                    result = e.severity() == BvError::BV_WARNING ? -1 : 0;
                    e.explain(text);
                }
            }
        }
        // Also reached with a null pointer after a failed open, where delete does nothing.
        delete file;
    }
    return result;
}

// ---- "-w": files from the scheduler daemon into the owner's files ---------------------

int BvUserProxy::readFilesFromPipe(string& text) {
    static bool registered = false;
    // One registration serves the whole process, and it is tried again on a later call only if
    // atexit failed. The exit handler then removes temporaries that are still listed.
    if (!registered) registered = atexit(&BvUserProxy::atExit) == 0;
    int result = 1;
    // With three files where the rename of the second fails, the acknowledgements are 1 and 0, the
    // third file is never asked for, and the final acknowledgement sent by startThreads is 0 with
    // status 14.
    for (int i = 0; i < filesToWrite_.size() && result > 0; i++) {
        const std::string dest = filesToWrite_[i].c_str();
        std::string temp = tempTemplate(dest);
        int ready = 1;
        int ack = 1;
        int fd = makeTemp(temp, 0700);
        FileDesc* file = nullptr;
        if (fd < 0) {
            char b[128];
            int err = errno;
            string m;
            dprintfToBuf(m, kMsgFlags, 56, 41, "%s2539-866 Cannot open output file %s (temporary for %s), errno = %ld (%s).\n",
                         prefix().c_str(), temp.c_str(), dest.c_str(), (long)err, errText(err, b, sizeof b));
            text += m;
            ready = 0;
            result = 0;
        } else {
            file = new FileDesc(fd);
            dprintfx(D_FULLDEBUG, "%s: Writing temp file %s for dest file %s.\n", __func__, temp.c_str(), dest.c_str());
            // Done before the ready flag goes out, because the daemon's next record, the body, is
            // an answer to that flag.
            in_->skiprecord();
        }
        dprintfx(D_FULLDEBUG, "Step2: Writing ready to receive flag to Schedd for file %s.\n", dest.c_str());
        bool sent = sendFlag(ready);
        if (!sent) {
            dprintfx(D_ALWAYS, "%s: Unable to send ready to receive flag to Schedd for file %s.\n", __func__,
                     dest.c_str());
            result = 0;
        }
        // Settled before the body is read: once flag 1 has gone out, this file is owed an
        // acknowledgement however the transfer ends.
        bool bodyTaken = sent && ready == 1;
        bool renamed = false;
        if (bodyTaken && result > 0) {
            try {
                PipedNetFile(dest.c_str(), file, *in_, *out_).receiveFile();
                // The body was written to the temporary's descriptor, so the destination keeps its
                // old content until this call and is then replaced in one step. If the transfer or
                // the rename fails, the old file stays.
                renamed = rename(temp.c_str(), dest.c_str()) == 0;
                if (!renamed) {
                    char b[128];
                    int err = errno;
                    text += string::format("%s cannot rename %s to %s. errno = %d. (%s).\n", myName(), temp.c_str(),
                                           dest.c_str(), err, errText(err, b, sizeof b));
                    ack = 0;
                    result = 0;
                }
            } catch (BvError& e) {
                // The file did not arrive whole: this file's acknowledgement says so.
                result = e.severity() == BvError::BV_WARNING ? -1 : 0;
                e.explain(text);
                ack = 0;
            }
        }
        if (file) {
            file->close();
            delete file;
            // After a successful rename the temporary name no longer exists and only leaves the
            // list; in every other case the file is unlinked too. A SIGTERM between the rename and
            // this line merely makes the handler unlink a name that is gone.
            dropTemp(temp, !renamed);
        }
        // A file whose ready flag was 0 has no body and no acknowledgement of its own.
        if (bodyTaken) {
            dprintfx(D_FULLDEBUG, "Sending acknowledgement(%d).\n", ack);
            brev::wire::ProxyReply r{ack, text};
            if (!(r.encode(*out_) && out_->endofrecord(TRUE))) {
                if (ack == 0) dprintfx(D_ALWAYS, "%s", text.c_str());
                dprintfx(D_ALWAYS, "%s: Unable to send acknowledgement to Schedd.\n", __func__);
                // A lost reply turns success into a failure but leaves an earlier -1 as it is.
                result = result > 0 ? 0 : result;
            }
        }
    }
    return result;
}

// ---- "-rw": local copies --------------------------------------------------------------

void BvUserProxy::directCopy(const string& source, const string& destination, string& tempOut) {
    dprintfx(D_FULLDEBUG, "%s: Copying source file, %s, to destination file, %s.\n", __func__, source.c_str(),
             destination.c_str());
    char b[128];
    std::string temp = tempTemplate(destination.c_str());
    struct stat st;
    // Keeps the permission bits and the set-user-ID and set-group-ID bits and drops the file type
    // and the sticky bit: st_mode 0104755 becomes 04755, and 0101644 becomes 0644.
    mode_t mode = stat(source.c_str(), &st) == 0 ? (st.st_mode & 06777) : 06777;
    int in = open(source.c_str(), O_RDONLY);
    if (in < 0) {
        int err = errno;
        throw BvError(3, BvError::BV_WARNING, nullptr, 0, 0,
                      "%1$s is unable to open input file %2$s, errno = %3$ld (%4$s).\n", myName(), source.c_str(),
                      (long)err, errText(err, b, sizeof b));
    }
    // The mode comes last: a write by the owner clears a set-user-ID bit.
    int out = makeTemp(temp, 0600);
    if (out < 0) {
        // Taken before close(in), which could overwrite it.
        int err = errno;
        close(in);
        throw BvError(3, BvError::BV_WARNING, nullptr, 0, 0,
                      "%1$s is unable to open output file %2$s (temporary for %3$s), errno = %4$ld (%5$s).\n",
                      myName(), temp.c_str(), destination.c_str(), (long)err, errText(err, b, sizeof b));
    }
    dprintfx(D_FULLDEBUG, "%s: Created temporary file, %s, for initial output.\n", __func__, temp.c_str());
    lseek(in, 0, SEEK_SET);
    // Holds the first error only. The later steps test it, so that both descriptors are closed and
    // the temporary is removed on one common path at the end.
    std::string fault;
    char buf[4096];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0) {
        ssize_t w = write(out, buf, (size_t)n);
        // A short write counts as an error like -1: 1000 bytes taken out of 4096 stop the copy.
        if (w != n) {
            int err = errno;
            fault = string::format("%s encountered an error trying to write file %s (temporary for %s), rc = %d, "
                                   "errno = %ld (%s).\n",
                                   myName(), temp.c_str(), destination.c_str(), (int)w, (long)err,
                                   errText(err, b, sizeof b))
                        .c_str();
            break;
        }
    }
    // After the loop, n is 0 at the end of the file and negative on a read error; after a failed
    // write it is still positive.
    if (fault.empty() && n < 0) {
        int err = errno;
        fault = string::format("%s encountered an error trying to read file %s, rc = %d, errno = %ld (%s).\n", myName(),
                               source.c_str(), (int)n, (long)err, errText(err, b, sizeof b))
                    .c_str();
    }
    close(in);
    if (fault.empty() && fchmod(out, mode) != 0) {
        int err = errno;
        fault = string::format("%s cannot set mode %o on %s (temporary for %s), errno = %ld (%s).\n", myName(),
                               (unsigned)mode, temp.c_str(), destination.c_str(), (long)err, errText(err, b, sizeof b))
                    .c_str();
    }
    // close can report a write error that was delayed until now, so its result counts. It stands
    // first in the condition, so the descriptor is closed even when a fault is already recorded.
    if (close(out) != 0 && fault.empty()) {
        int err = errno;
        fault = string::format("%s encountered an error trying to write file %s (temporary for %s), rc = %d, "
                               "errno = %ld (%s).\n",
                               myName(), temp.c_str(), destination.c_str(), -1, (long)err, errText(err, b, sizeof b))
                    .c_str();
    }
    if (!fault.empty()) {
        dropTemp(temp, true);
        // The text goes through "%s" because it holds file names, and a percent sign in one would
        // otherwise be read as a format.
        throw BvError(3, BvError::BV_WARNING, nullptr, 0, 0, "%s", fault.c_str());
    }
    // The file stays in temps_ after the return; the caller has to rename it or drop it.
    tempOut = string(temp.c_str());
}

int BvUserProxy::localFileCopy(string& text) {
    int n = filesToRead_.size();
    // Tested before any file is touched, since the lists are paired by index.
    if (n != filesToWrite_.size()) {
        string m;
        dprintfToBuf(m, kMsgFlags, 56, 39,
                     "%s2539-864 The number of source files %d does not match the number of destination files %d.\n",
                     "", n, filesToWrite_.size());
        text += m;
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __func__, text.c_str());
        return 0;
    }
    // Every pair is copied to a temporary beside its destination first; only when all of
    // them are there do they replace the destinations. A failure leaves every destination as
    // it was and removes only the temporaries, which are this run's own.
    std::vector<std::pair<std::string, std::string>> made;  // temporary, destination
    bool failed = false;
    for (int i = 0; i < n; i++) {
        // The names are compared as text: equal ones need no copy, while "a" and "./a" count as
        // different and are copied.
        if (filesToRead_[i] == filesToWrite_[i]) continue;
        try {
            string temp;
            directCopy(filesToRead_[i], filesToWrite_[i], temp);
            made.emplace_back(temp.c_str(), filesToWrite_[i].c_str());
        } catch (BvError& e) {
            e.explain(text);
            // The loop goes on after a failure, so the text explains every pair that could not be
            // copied, although no rename will follow. A warning gives 0 here, not -1.
            failed = true;
        }
    }
    // Once `failed` is set, by a copy or by a rename, the rest of this loop only cleans up: the
    // remaining temporaries are unlinked and their destinations are not touched.
    for (auto& [temp, dest] : made) {
        if (!failed) {
            dprintfx(D_FULLDEBUG, "%s: Renaming temporary file, %s, to destination file, %s.\n", __func__,
                     temp.c_str(), dest.c_str());
            if (rename(temp.c_str(), dest.c_str()) == 0) {
                dropTemp(temp, false);
                continue;
            }
            text += string::format("%s cannot rename %s to %s. errno = %d.\n", myName(), temp.c_str(), dest.c_str(),
                                   errno);
            failed = true;
        }
        dropTemp(temp, true);
    }
    return failed ? 0 : 1;
}

// ---- "-d" -----------------------------------------------------------------------------

int BvUserProxy::deleteFiles(string& text) {
    int result = 1;
    // Unlike the loops that use the pipes, this one goes through the whole list after a failure,
    // as no peer waits between two files. A name that does not exist counts as a failure as well.
    // With one of three names failing, the other two are gone, the text holds one message, and the
    // 0 leads to status 16.
    for (int i = 0; i < filesToDelete_.size(); i++) {
        if (unlink(filesToDelete_[i].c_str()) == 0) continue;
        char b[128];
        int err = errno;
        string m;
        dprintfToBuf(m, kMsgFlags, 56, 40, "%s2539-865 The unlink of file %s failed, errno=%d [%s].\n", "",
                     filesToDelete_[i].c_str(), err, errText(err, b, sizeof b));
        text += m;
        result = 0;
    }
    return result;
}
