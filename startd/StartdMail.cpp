// The mails of the execution daemon to the administrators: a status file that cannot be
// written, and a prolog or epilog that cannot be run. Both take the machine out of service.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "daemon/LocalMailer.h"
#include "startd/Startd.h"
#include "startd/StartdLog.h"

namespace {

// Every name is followed by a blank, so admins a and b give "a b ". Without a loaded cluster the
// result is empty.
std::string adminRecipients() {
    std::string to;
    if (BvConfig::this_cluster)
        for (const string& a : BvConfig::this_cluster->admins()) to += std::string(a.c_str()) + " ";
    return to;
}

// The last n lines of a file.
std::deque<std::string> lastLines(const std::string& path, int n) {
    std::deque<std::string> lines;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return lines;
    FILE* f = fdopen(fd, "r");
    if (!f) {
        // A failed fdopen leaves the descriptor with this function, so it is closed here; after a
        // successful one the fclose below closes both.
        close(fd);
        return lines;
    }
    // getline allocates and enlarges this one buffer across the calls, so it is freed once after
    // the loop. The stored lines keep their newline.
    char* line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, f) > 0) {
        lines.emplace_back(line);
        if ((int)lines.size() > n) lines.pop_front();
    }
    free(line);
    fclose(f);
    return lines;
}

// The excerpt file is made by root at a name others can predict: a fresh file of root's own,
// never one that somebody put there (a link is refused, not followed).
bool writeExcerpt(const std::string& temp, const std::deque<std::string>& lines) {
    // A file left by an earlier run would make the O_EXCL open fail, so it is removed first; a
    // failing unlink needs no check because that open then reports it.
    unlink(temp.c_str());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // A short write counts as a failure, but the remaining lines are still tried and the
    // descriptor is closed in either case.
    bool ok = true;
    for (const std::string& l : lines)
        if (write(fd, l.data(), l.size()) != (ssize_t)l.size()) ok = false;
    close(fd);
    return ok;
}

}  // namespace

// The function-local static lives until the process ends, so callers may keep the reference and
// the c_str() pointers the mails take from it.
const std::string& Startd::programName() {
    static const std::string name = "Brev_startd";
    return name;
}

int Startd::handleIOerror() { return handleIOerror(-1); }

int Startd::handleIOerror(int which) {
    // The exchange is atomic: among threads failing together, the one that turns the flag from 0
    // to 1 sends the mail. The drain below is started on each call, whether or not a mail went
    // out.
    if (ioErrorHandled.exchange(1) == 0) ioErrorMail(which);
    try {
        // The lock guards the list that several failing threads may extend. The thread object is
        // kept there because destroying a joinable std::thread would terminate the process.
        std::lock_guard<std::mutex> g(ioDrainsLock);
        ioDrains.emplace_back([this] { drainStartd(); });
    } catch (const std::exception& e) {
        // Reached when the thread or its list entry cannot be created; unwinding has already
        // released ioDrainsLock. A daemon that cannot drain itself ends with code 1 instead of
        // carrying on.
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                 "Startd::drainStartd", 0, e.what());
        dprintfx(D_ALWAYS, "Can't start new thread to drain startd. rc = %d\n", -1);
        std::fflush(nullptr);
        exit(1);
    }
    return 0;
}

void Startd::ioErrorMail(int) {
    const std::string& log = params.logFile;
    size_t slash = log.rfind('/');
    // The mail names the log without its directory: "/x/y/Log" becomes "Log", and a name without a
    // slash is used whole.
    std::string base = slash == std::string::npos ? log : log.substr(slash + 1);
    // Zero or a negative setting means 20 lines.
    int n = params.mailLogLines > 0 ? params.mailLogLines : 20;
    dprintfx(D_JOB, "Reporting file I/O error to administrators.\n");
    std::string temp = log + ".temp";
    // The tail is copied to a file of its own before the mail is built, so the mail reads a fixed
    // excerpt and not the log that is still being written. With no log configured the copy is
    // skipped.
    bool excerpt = !log.empty() && writeExcerpt(temp, lastLines(log, n));
    LocalMailer mail;
    mail.initialize(string(adminRecipients().c_str()), string(""), string("Brevane Problem\n"));
    mail.append_line("%s Error attempting to write a status file on \"%s\"\n", base.c_str(), params.hostName.c_str());
    mail.append_line("The %s daemon on \"%s\" is being drained.\n\n", programName().c_str(), params.hostName.c_str());
    // A failed copy leads to fd -1 and a null f, which takes the branch that says so in the mail;
    // the mail goes out either way.
    int fd = excerpt ? open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
    FILE* f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (f) {
        mail.append_line("*** The last %d lines of the \"%s\" logfile follow: ***\n\n", n, base.c_str());
        // A log line longer than 8191 characters comes in several pieces. They pass through "%s"
        // so that percent signs in the log are not read as formats.
        char line[8192];
        while (fgets(line, sizeof line, f)) mail.append_line("%s", line);
        fclose(f);
        unlink(temp.c_str());
    } else {
        // The descriptor is still open here when the open worked and fdopen did not.
        if (fd >= 0) close(fd);
        dprintfx(D_ALWAYS, "Can't open %s, unable to append lines from %s\n", temp.c_str(), log.c_str());
        mail.append_line("Can't open %s, unable to append lines from %s\n", temp.c_str(), log.c_str());
    }
    mail.append_line("\n *** End of the last %d lines of the \"%s\" logfile ***\n\n", n, base.c_str());
    mail.send();
}

// Composes and sends one mail for one program and changes no state of the daemon. kind is the word
// shown for the file, such as job_prolog.
void Startd::PrologErrorMail(const char* kind, const char* path) {
    dprintfx(D_JOB, "Reporting %s access error to administrators.\n", kind);
    const char* host = params.hostName.c_str();
    LocalMailer mail;
    mail.initialize(string(adminRecipients().c_str()), string(""), string("Brevane Reconfig Problem\n"));
    mail.append_line("Error accessing %s file: \"%s\" on \"%s\"\n", kind, path, host);
    mail.append_line("The %s daemon on \"%s\" is being drained.\n\n", programName().c_str(), host);
    mail.append_line("Please verify that the prolog/epilog file indicated exists on this machine,\n");
    mail.append_line("that the file is in the correct directory, and that the directory and the \n");
    mail.append_line("file have the correct access permissions.  If the file is not going to be \n");
    mail.append_line("available on the machine, remove its JOB_PROLOG or JOB_EPILOG line from the Brev_config file.\n\n\n");
    mail.append_line("Once the prolog/epilog problem has been corrected, use the following  \n");
    mail.append_line("procedure to resume the startd: \n\n");
    mail.append_line("\texec:  bvrctl -h <host> reconfig.\n");
    mail.append_line("\tverify in all of the logs that there are no more errors - if any errors \n");
    mail.append_line("\t\tare found, the errors need to be fixed and the machine need to be reconfig-ed\n\n");
    mail.append_line("\tWhen reconfig has been executed with out any errors,\n\n");
    mail.append_line("\texec:  bvrctl -h <host> resume.\n");
    mail.send();
}

void Startd::mailPrologErrors() {
    // The table holds references to the configured paths, so nothing is copied and it must not
    // outlive params.
    struct {
        const char* kind;
        const std::string& path;
    } programs[] = {{"job_prolog", params.prolog}, {"job_epilog", params.epilog}};
    // An empty path means that no such program is configured and is skipped. The programs are
    // tested separately, so two bad paths give two mails. access() tests with the real user id,
    // not the effective one.
    for (const auto& p : programs)
        if (!p.path.empty() && access(p.path.c_str(), X_OK) != 0) PrologErrorMail(p.kind, p.path.c_str());
}

void Startd::swtblErrorMail(const std::string&) {
    dprintfx(D_JOB, "Reporting Switch Table failure to administrators.\n");
    std::string to = adminRecipients();
    const char* host = params.hostName.c_str();
    // Read once so that the two paragraphs depending on it agree within one mail. The value 1
    // alone selects the drain text; the mail itself is sent for other values too.
    bool drains = params.drainOnSwitchTableError == 1;
    LocalMailer mail;
    mail.initialize(string(to.c_str()), string(""), string("Brevane Problem\n"));
    mail.append_line("Error unloading the switch table on \"%s\"\n\n", host);
    if (drains) mail.append_line("The %s daemon on \"%s\" is being drained.\n\n", programName().c_str(), host);
    mail.append_line("See the switch adapter's diagnosis guide, chapter on switch tables, for debugging the\n");
    mail.append_line("switch table problem on this machine.\n\n");
    if (drains)
        mail.append_line(
            "Once the switch table problem has been corrected the startd \ncan be resumed using the command "
            "\"bvrctl -h <host> resume startd\".\n");
    mail.send();
}
