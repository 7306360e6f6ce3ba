/*
 * Drives one run of the proxy from its options to its exit status. initialize turns the arguments
 * into mode bits and job fields, config opens the two streams, and startThreads chooses the phase
 * by the bits. The identity phase goes through becomeUser, whose last step replaces the process
 * with the same program and the string from operationString; the job fields in that string must
 * keep the order readJobArguments expects. The user phase sends a ready flag, then calls the parse
 * and file operations of BvUserProxyPipes.cpp. Those register their temporaries through makeTemp
 * and dropTemp in temps_, which the SIGTERM handler reads at any moment.
 */
#include "userproxy/BvUserProxy.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/Log.h"
#include "core/Version.h"
#include "model/Credential.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/FieldIds.h"
#include "wire/FileDesc.h"
#include "wire/UserProxyMessages.h"

BvUserProxy* BvUserProxy::theBvUserProxy = nullptr;

namespace {

// SIGTERM held off while the list of temporary files changes.
struct SigtermBlocked {
    // The whole mask from before, put back by the destructor: a guard made inside another one
    // leaves SIGTERM blocked until the outer one ends. A SIGTERM that came meanwhile stays pending
    // and is delivered then.
    sigset_t old;
    SigtermBlocked() {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGTERM);
        sigprocmask(SIG_BLOCK, &s, &old);
    }
    ~SigtermBlocked() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

// Accepts an optional minus and digits only, so "+5", "1a" and "-" are refused, and `out` is
// written only on success. The limit of ten characters keeps strtoll from overflowing;
// "2147483648" fits that limit and is then refused by the range test. With a minus sign nine
// digits are left, down to "-999999999".
bool isDecimal(const std::string& t, int& out) {
    if (t.empty() || t.size() > 10) return false;
    size_t i = (t[0] == '-') ? 1 : 0;
    if (i == t.size()) return false;
    for (size_t k = i; k < t.size(); k++)
        if (t[k] < '0' || t[k] > '9') return false;
    long long v = std::strtoll(t.c_str(), nullptr, 10);
    if (v < INT32_MIN || v > INT32_MAX) return false;
    out = (int)v;
    return true;
}

}  // namespace

BvUserProxy::BvUserProxy() {
    // A signal handler and an atexit function are given no object, so both reach this one through
    // the static pointer.
    theBvUserProxy = this;
    // The proxy sends no request of its own: it talks only to its parent over the pipes, so
    // the credential service is not asked for.
    credentialServiceChecked_ = true;
}

BvUserProxy::~BvUserProxy() {
    removeTmpFile();
    filesToRead_.clear();
    filesToWrite_.clear();
    filesToDelete_.clear();
    delete in_;
    delete out_;
    // Cleared only while it still names this object, so destroying one instance does not cut the
    // handler off from another.
    if (theBvUserProxy == this) theBvUserProxy = nullptr;
}

string BvUserProxy::prefix() const { return string::format("%s: ", const_cast<BvUserProxy*>(this)->myName()); }

// ---- command line --------------------------------------------------------------------

int BvUserProxy::initialize(int argc, char** argv) {
    dprintf_init(programBase_.empty() ? myName() : programBase_.c_str());
    // A new session has no controlling terminal. The call fails for a process that already leads
    // its group; the result is not looked at, and the run goes on in the old session.
    setsid();
    umask(0);
    if (argc < 2) usage();
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        dprintfx(D_FULLDEBUG, "%s: argv[%d] = %s.\n", myName(), i, a);
        if (a[0] != '-') continue;
        size_t len = strlen(a);
        // An option is told by its second character alone. That is why the job string "-p
        // /home/u/run 12 ...", which arrives as one argument, lands in case 'p'.
        switch (a[1]) {
            case 'd':
                // usage() ends the process with status 2, so the bit below is set only when the
                // options seen so far go together with it.
                if (mode_ & (MODE_WRITE | MODE_READ)) usage();
                mode_ |= MODE_DELETE;
                break;
            case 'f':
                if (mode_ & MODE_IDENTITY) usage();
                mode_ |= MODE_USER;
                break;
            case 'i':
                if (mode_ & MODE_USER) usage();
                mode_ |= MODE_IDENTITY;
                break;
            case 'p':
                if (mode_ & (MODE_DELETE | MODE_READ)) usage();
                mode_ |= MODE_PARSE;
                // The job argument string is always the second argument.
                if (argc < 3 || !readJobArguments(argv[2])) usage();
                break;
            case 'r':
                if (strcmp(a, "-rw") == 0) {
                    if (mode_ & MODE_DELETE) usage();
                    mode_ |= MODE_READ | MODE_WRITE;
                    dprintfx(D_FULLDEBUG, "setting copy_file_read and copy_file_write\n");
                } else if (len == 3) {
                    // "-r" has length 2 and goes on to the branch below, while a word such as
                    // "-rx" has length 3 and is refused here.
                    usage();
                } else {
                    if (mode_ & (MODE_DELETE | MODE_WRITE)) usage();
                    mode_ |= MODE_READ;
                }
                break;
            case 'v':
                brev::printVersion(myName());
                fflush(stdout);
                // _exit flushes no stdio buffers, hence the fflush before it.
                _exit(0);
            case 'w':
                if (mode_ & (MODE_DELETE | MODE_READ)) usage();
                mode_ |= MODE_WRITE;
                dprintfx(D_FULLDEBUG, "setting copy_file_write\n");
                break;
            default:
                usage();
        }
    }
    return 0;
}

// The string carries its own "-p" as the first token. "-p /home/u/run 12 host1 3 a.out 7 -w" gives
// eight tokens: submit directory /home/u/run, job id 12, scheduler host host1, step count 3,
// executable a.out, route number 7 and the mode word -w, which sets the write bit just as a
// separate option would.
bool BvUserProxy::readJobArguments(const char* text) {
    dprintfx(D_FULLDEBUG, "Received argv[2] %.1100s\n", text);
    // Tokens are split at blanks: a text token too long for its buffer, a token that is not
    // the number its place needs, or a token too many (a submit directory holding a blank
    // shifts every later field) refuses the whole string.
    std::vector<std::string> tok;
    const char* p = text;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == '\n') p++;
        if (!*p) break;
        const char* b = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n') p++;
        // The count is tested before the token is stored, so the ninth token trips it and eight
        // are still accepted.
        if ((size_t)(p - b) > kTokenMax || tok.size() >= 8) {
            dprintfx(D_ALWAYS, "%s: The job argument string is refused: %s.\n", myName(),
                     tok.size() >= 8 ? "it has more than eight fields" : "a field is longer than 1023 characters");
            return false;
        }
        tok.emplace_back(b, p - b);
    }
    const char* fault = nullptr;
    // This test has to come first: it makes the indexes 2 to 6 below valid. isDecimal stores into
    // the fields while the chain is still testing, so a refused string can leave some of them
    // changed; the caller then ends the process through usage().
    if (tok.size() < 7) fault = "it has fewer than seven fields";
    else if (!isDecimal(tok[2], jobId_)) fault = "the job id is not a number";
    else if (!isDecimal(tok[4], stepCount_)) fault = "the step count is not a number";
    else if (!isDecimal(tok[6], routeNumber_)) fault = "the route number is not a number";
    else if (tok.size() == 8 && tok[7] != "-w" && tok[7] != "-rw") fault = "its last field is neither -w nor -rw";
    if (fault) {
        dprintfx(D_ALWAYS, "%s: The job argument string is refused: %s.\n", myName(), fault);
        return false;
    }
    submitDir_ = tok[1];
    scheddHost_ = tok[3];
    executableName_ = tok[5];
    std::string mode = tok.size() == 8 ? tok[7] : "";
    dprintfx(D_FULLDEBUG, "Received %s %s %d %s %d %s %d %s\n", tok[0].c_str(), submitDir_.c_str(), jobId_,
             scheddHost_.c_str(), stepCount_, executableName_.c_str(), routeNumber_, mode.c_str());
    if (mode == "-w") {
        if (mode_ & (MODE_DELETE | MODE_READ)) usage();
        mode_ |= MODE_WRITE;
        dprintfx(D_FULLDEBUG, "setting copy_file_write\n");
    } else if (mode == "-rw") {
        if (mode_ & MODE_DELETE) usage();
        mode_ |= MODE_READ | MODE_WRITE;
        dprintfx(D_FULLDEBUG, "setting copy_file_read and copy_file_write\n");
    }
    return true;
}

void BvUserProxy::usage() {
    dprintfx(D_ALWAYS, "Usage: %s [-v] [-i|-f] [-d|-r|-w|-rw] \n", myName());
    dprintfx(D_ALWAYS, "This binary should only ever be invoked by the Brev_schedd daemon.\n");
    // Inside the class this is the member exit, which sets exiting_ before it calls the library's
    // one.
    exit(EXIT_USAGE);
}

// ---- configuration, streams, signals, exit -------------------------------------------

void BvUserProxy::config() {
    string error;
    int rc = BvConfig::readConfiguration(error);
    // The two phases get their debug flags in different ways: the identity phase from the
    // configuration, the user phase from the variable that becomeUser puts into its environment. A
    // configuration that cannot be read does not end the run here, and only the identity phase
    // logs it.
    if (mode_ & MODE_IDENTITY) {
        if (rc != 0) dprintfx(D_ALWAYS, "%s: Cannot read the configuration: %s\n", myName(), error.c_str());
        else if (BvConfig::this_cluster)
            dprintf_set_mask(dprintf_parse_flags(BvConfig::this_cluster->value("BVNETPROCESS_DEBUG").c_str()));
    } else if (const char* dbg = getenv("BV_COMMAND_DEBUG")) {
        dprintf_set_mask(dprintf_parse_flags(dbg));
    }
    initStdIO();
}

void BvUserProxy::initStdIO() {
    in_ = new BvStream(new FileDesc(0), true, 4096, 4096);
    in_->decode();
    in_->setPeerVersion(brev::kProtocolVersion);
    out_ = new BvStream(new FileDesc(1), true, 4096, 4096);
    out_->encode();
    out_->setPeerVersion(brev::kProtocolVersion);
}

void BvUserProxy::set_sigs() {
    struct sigaction sa;
    sigaction(SIGTERM, nullptr, &sa);
    sa.sa_handler = &BvUserProxy::sigtermSignalHandler;
    // The handler returns only when an exit is already under way; SA_RESTART then lets the
    // interrupted call go on. With SA_RESETHAND cleared, a second SIGTERM meets the handler again
    // and not the default action.
    sa.sa_flags |= SA_RESTART;
    sa.sa_flags &= ~SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    // A parent that went away shows as a failed write, not as a signal.
    signal(SIGPIPE, SIG_IGN);
}

// Runs on any instruction of the main flow: only calls that are safe in a signal handler.
// The list of temporary files is whole (it changes with SIGTERM blocked).
void BvUserProxy::sigtermSignalHandler(int) {
    BvUserProxy* p = theBvUserProxy;
    // An exit that has begun is left to finish, so its status is not replaced by 15.
    if (p && p->exiting_) return;
    if (p) p->exiting_ = 1;
    static const char line[] = "Received SIGTERM, exiting...\n";
    ssize_t w = write(2, line, sizeof line - 1);
    (void)w;
    // The names are unlinked but not taken out of temps_: erasing would free memory, which a
    // signal handler must not do, and the process ends right after.
    if (p)
        for (const std::string& t : p->temps_) unlink(t.c_str());
    _exit(EXIT_SIGTERM);
}

// The parent sees only the low eight bits of the status, so the negative ones arrive as
// EXIT_BAD_JOB 255, EXIT_NO_JCF 254 and EXIT_JOB_FLAG 253.
void BvUserProxy::exit(int status) {
    if (exiting_) return;
    // Set before the flush and the exit handlers, so that a SIGTERM during them returns from its
    // handler and does not cut them short.
    exiting_ = 1;
    fflush(nullptr);
    ::exit(status);
}

// readFilesFromPipe registers this with atexit. It does nothing once the object is destroyed,
// because the destructor has then cleared the pointer.
void BvUserProxy::atExit() {
    if (theBvUserProxy) theBvUserProxy->removeTmpFile();
}

void BvUserProxy::removeTmpFile() {
    SigtermBlocked hold;
    // A name whose file is already gone only makes unlink fail, which is ignored.
    for (const std::string& t : temps_) unlink(t.c_str());
    temps_.clear();
    jcfName_.clear();
}

int BvUserProxy::makeTemp(std::string& templ, mode_t mode) {
    // mkstemp writes the chosen name over the X characters, so it needs a writable copy with its
    // own terminating null.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    int fd;
    {
        // Creating the file and listing its name must be one step for the handler: a SIGTERM
        // between the two would end the process and leave a file that no list names.
        SigtermBlocked hold;
        fd = mkstemp(buf.data());
        if (fd >= 0) temps_.emplace_back(buf.data());
    }
    // Saved before the string assignment, which may change errno; callers build their message from
    // it.
    int err = errno;
    templ.assign(buf.data());
    if (fd < 0) {
        errno = err;
        return -1;
    }
    // mkstemp makes the file 0600; the process mask is 0, so the file gets exactly this mode.
    if (fchmod(fd, mode) != 0) {
        err = errno;
        close(fd);
        dropTemp(templ, true);
        errno = err;
        return -1;
    }
    return fd;
}

// With unlinkIt false only the name leaves the list, for a file the caller has already renamed or
// unlinked. Names from mkstemp do not repeat while their files exist, so the search stops at the
// first match; a name not in the list changes nothing there.
void BvUserProxy::dropTemp(const std::string& name, bool unlinkIt) {
    SigtermBlocked hold;
    if (unlinkIt) unlink(name.c_str());
    for (size_t i = 0; i < temps_.size(); i++) {
        if (temps_[i] == name) {
            temps_.erase(temps_.begin() + (long)i);
            break;
        }
    }
}

bool BvUserProxy::sendFlag(int value) {
    out_->encode();
    return out_->route(value) && out_->endofrecord(TRUE);
}

// ---- the two phases ------------------------------------------------------------------

void BvUserProxy::startThreads() {
    string text;
    if (mode_ & MODE_IDENTITY) {
        becomeUser(text);
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __func__, text.c_str());
        // This reply with 0 and the message goes out where a successful identity phase would have
        // been followed by the user phase's flag 1.
        brev::wire::ProxyReply notReady{0, text};
        if (!(notReady.encode(*out_) && out_->endofrecord(TRUE)))
            dprintfx(D_ALWAYS, "%s: Unable to send not-ready-to-read flag to Schedd.\n", __func__);
        exit(EXIT_IDENTITY);
        // exit() returns when an exit is already under way, so each call here is followed by a
        // return.
        return;
    }
    dprintfx(D_FULLDEBUG, "(MUSTER) %s: Writing ready flag to Schedd.\n", __func__);
    if (!sendFlag(1)) {
        dprintfx(D_ALWAYS, "%s: Unable to send ready-to-read flag to Schedd.\n", __func__);
        exit(EXIT_READY);
        return;
    }
    if (mode_ & MODE_PARSE) {
        dprintfx(D_FULLDEBUG, "(MUSTER) %s: Calling parseUsersJCF.\n", __func__);
        int r = parseUsersJCF(text);
        if (r != 0) {
            dprintfx(D_ALWAYS, "(MUSTER) %s: parseUsersJCF failed, rc = %d.\n", __func__, r);
            // The daemon has already been sent the job flag, or the sending of it failed, so the
            // run ends before any file list is read.
            exit(r);
            return;
        }
    }
    int status = EXIT_OK;
    if (mode_ & (MODE_READ | MODE_WRITE | MODE_DELETE)) {
        // 1 means success, 0 a failure and -1 a failure of warning severity or a receiver that is
        // not ready. Both values below 1 give the operation's own exit status: "-w" with a result
        // of -1 sends -1 and exits with 14.
        int ack = 1;
        dprintfx(D_FULLDEBUG, "Calling getFileLists\n");
        if (!getFileLists(text)) {
            ack = 0;
            status = EXIT_LISTS;
        } else {
            int failed = EXIT_OK;
            // The pair must be tested before the single bits, since "-rw" sets both and would
            // otherwise be taken for a plain read.
            if ((mode_ & MODE_READ) && (mode_ & MODE_WRITE)) {
                ack = localFileCopy(text);
                failed = EXIT_COPY;
            } else if (mode_ & MODE_READ) {
                ack = writeFilesToPipe(text);
                failed = EXIT_SEND;
            } else if (mode_ & MODE_WRITE) {
                ack = readFilesFromPipe(text);
                failed = EXIT_WRITE;
            } else {
                ack = deleteFiles(text);
                failed = EXIT_DELETE;
            }
            if (ack < 1) status = failed;
        }
        // Sent on failure too, even when the lists could not be read: that case sends 0 and exits
        // with 8. A run that only parses sends no acknowledgement.
        sendAcknowledgement(ack, text);
    }
    dprintfx(D_FULLDEBUG, "Calling exit\n");
    exit(status);
}

Credential* BvUserProxy::localIdentity(Element* received, string& text) {
    auto* sent = dynamic_cast<Credential*>(received);
    string why;
    // Starting from a refusal means that a wrong element type, an empty user name and a null from
    // fromName all end in the same error path without tests of their own.
    int rc = Credential::CRED_NO_USER;
    Credential* local = nullptr;
    if (sent && !sent->userName().empty()) local = Credential::fromName(sent->userName());
    if (local) rc = sent->matchesLocal(*local);
    // Uid 0 passes only when a cluster configuration is loaded and allows root jobs; without a
    // configuration root is refused. The -1 merely marks the refusal, since its text is written
    // here and not taken from errorMsg.
    if (rc == Credential::CRED_OK && local->uid() == 0 &&
        !(BvConfig::this_cluster && BvConfig::this_cluster->allowRootJobs())) {
        why = string::format("%s: root may not be the owner here (ALLOW_ROOT_JOBS is not set).\n", myName());
        rc = -1;
    } else if (rc != Credential::CRED_OK) {
        Credential::errorMsg(rc, myName(), why);
    }
    if (rc == Credential::CRED_OK) return local;
    // A refused identity is still owned here alone and is deleted, which does nothing for a null.
    // An accepted one passes to the caller, who takes a reference on it.
    delete local;
    string m;
    dprintfToBuf(m, kMsgFlags, 56, 46, "%s2539-871 Cannot set the uid for the specified user on %s. %s\n", prefix().c_str(),
                 BvConfig::localHostName().c_str(), why.c_str());
    text += m;
    return nullptr;
}

void BvUserProxy::becomeUser(string& text) {
    dprintfx(D_FULLDEBUG, "Reading user credential from stdin.\n");
    Element* e = nullptr;
    in_->decode();
    if (!Element::route_decode(*in_, e) || !e || e->sub_type() != BV_TYPE_CREDENTIAL) {
        // An element can be there although it is of another type, so it is released on this path
        // too.
        if (e) disposeElement(e);
        string m;
        dprintfToBuf(m, kMsgFlags, 56, 45, "%s2539-870 Cannot read the user credentials from the Schedd.\n", prefix().c_str());
        text += m;
        return;
    }
    Credential* cred = localIdentity(e, text);
    disposeElement(e);
    if (!cred) return;
    cred->get_ref(__func__);
    // Drops the reference on every early return. After a successful exec it does not run, because
    // the process image has been replaced.
    struct Release {
        Credential* c;
        ~Release() { c->rel_ref("BvUserProxy::becomeUser"); }
    } release{cred};
    string why, m;
    string host = BvConfig::localHostName();
    const string pfx = prefix();
    if (int rc = cred->setUserEuid()) {
        Credential::errorMsg(rc, myName(), why);
        dprintfToBuf(m, kMsgFlags, 56, 46, "%s2539-871 Cannot set the uid for the specified user on %s. %s\n", pfx.c_str(), host.c_str(),
                why.c_str());
        text += m;
        return;
    }
    // The user's effective id was only proved: the groups need root's rights again.
    if (seteuid(0) != 0) {
        dprintfToBuf(m, kMsgFlags, 56, 46, "%s2539-871 Cannot set the uid for the specified user on %s. %s\n", pfx.c_str(), host.c_str(),
                "root's effective id cannot be taken back.");
        text += m;
        return;
    }
    if (int rc = cred->setCredentials()) {
        Credential::errorMsg(rc, myName(), why);
        dprintfToBuf(m, kMsgFlags, 56, 47, "%s2539-872 Cannot set the user credentials. %s\n", pfx.c_str(), why.c_str());
        text += m;
        return;
    }
    string mail;
    cred->mailMsg(myName(), mail);
    if (!mail.empty()) dprintfx(D_ALWAYS, "%s", mail.c_str());

    // The user phase's environment: the marker of the login environment, the command-debug
    // value, and where this installation's configuration is (so that both phases read one).
    std::vector<std::string> env{"USRENVIRON:"};
    string debug = BvConfig::this_cluster ? BvConfig::this_cluster->value("BVNETPROCESS_DEBUG") : string();
    if (!debug.empty()) env.push_back(std::string("BV_COMMAND_DEBUG=") + debug.c_str());
    for (const char* keep : {"BREV_CFG", "BREV_HOSTNAME"})
        if (const char* v = getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    // These pointers lead into the strings of env, so env must not grow or change from here until
    // the exec.
    std::vector<char*> envp;
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);

    setpgid(0, getpid());
    // The groups come before the process credentials: a process that has given up root cannot set
    // them any more.
    if (int rc = cred->setGroups()) {
        Credential::errorMsg(rc, myName(), why);
        dprintfToBuf(m, kMsgFlags, 56, 48, "%s2539-873 Cannot set the groups for the specified user on %s. %s\n", pfx.c_str(), host.c_str(), why.c_str());
        text += m;
        return;
    }
    if (int rc = cred->setProcessCredentials(Credential::LOGIN_ENVIRONMENT)) {
        Credential::errorMsg(rc, myName(), why);
        dprintfToBuf(m, kMsgFlags, 56, 49, "%s2539-874 Cannot set the process credentials for the specified user on %s. %s\n", pfx.c_str(), host.c_str(), why.c_str());
        text += m;
        return;
    }

    std::string bin = BvConfig::this_cluster ? BvConfig::this_cluster->binDir().c_str() : "";
    std::string path = bin + "/bvuserproxy";
    std::string op = operationString();
    std::string f = "-f";
    // The operation travels as one argument although it holds blanks, for example "-f" and then
    // "-p /home/u/run 12 host1 3 a.out 7 -rw". initialize of the new process looks for the job
    // string at exactly that place, argv[2].
    char* argv[] = {path.data(), f.data(), op.data(), nullptr};
    dprintfx(D_FULLDEBUG, "%s: Arguments to setpenv, argv[0] = %s, argv[1] = %s, argv[2] = %s.\n", __func__, argv[0],
             argv[1], argv[2]);
    // Returns only when the exec did not happen, so everything below is the failure path, and
    // errno has to be read before any other call.
    bvsetpenv(cred->userName().c_str(), 9, envp.data(), argv);
    int err = errno;
    char buf[128];
    const char* et = strerror_r(err, buf, sizeof buf);
    m = string();
    dprintfToBuf(m, kMsgFlags, 56, 50, "%s2539-875 The exec of %s failed, errno = %ld (%s).\n", pfx.c_str(), path.c_str(),
                 (long)err, et);
    dprintfx(D_ALWAYS, "%s: %s\n", __func__, m.c_str());
    text += m;
}

std::string BvUserProxy::operationString() const {
    std::string op;
    if (mode_ & MODE_PARSE)
        op = "-p " + submitDir_ + " " + std::to_string(jobId_) + " " + scheddHost_ + " " + std::to_string(stepCount_) +
             " " + executableName_ + " " + std::to_string(routeNumber_);
    const char* word = nullptr;
    // Both bits first, as a plain test for read would turn "-rw" into "-r". Without a parse the
    // result is the word alone.
    if ((mode_ & MODE_READ) && (mode_ & MODE_WRITE)) word = "-rw";
    else if (mode_ & MODE_READ) word = "-r";
    else if (mode_ & MODE_WRITE) word = "-w";
    else if (mode_ & MODE_DELETE) word = "-d";
    if (word) {
        if (!op.empty()) op += " ";
        op += word;
    }
    return op;
}
