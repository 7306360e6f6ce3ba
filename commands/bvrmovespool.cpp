// bvrmovespool: the job records of a lost scheduler daemon's spool handed to the scheduler
// daemon of another host.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/CmdUtil.h"
#include "commands/MoveSpool.h"
#include "core/Log.h"
#include "core/Version.h"

namespace {

void shortUsage() {
    std::fprintf(brev::cmdOut(), "Usage: %s { -? | -H | -v | [ -d directory ] -h hostname }\n", MyName);
    std::fflush(brev::cmdOut());
}

// Prints the usage line, then the option texts, and exits with status 0. Since it never returns,
// the 'H' case in main needs no break before 'v'.
[[noreturn]] void help() {
    shortUsage();
    std::fprintf(brev::cmdOut(),
                 "\nOptions:\n\n -?  Provides a short usage message.\n\n -H  Provides extended help information.\n\n"
                 " -v  Outputs the name of the command, release number, service level,\n"
                 "     service level date, and operating system used to build the command.\n\n"
                 " -d directory\n\n     Specifies a directory name.\n\n -h hostname\n\n     Specifies a single hostname.\n\n");
    std::fflush(brev::cmdOut());
    std::exit(0);
}

// A text on standard output, ended by one newline.
void printLine(const string& text) {
    std::fputs(text.c_str(), brev::cmdOut());
    // The empty text is tested first because length() - 1 would wrap round and index outside the
    // string.
    if (text.empty() || text[text.length() - 1] != '\n') std::fputc('\n', brev::cmdOut());
}

// Callback for bvr_move_spool. A non-zero failed leads to the error report and a message naming
// the job; otherwise data is explained if there is any. The flush puts each report out before the
// move goes on.
void bv_print_job_status(const char* job, int failed, BvError* data) {
    if (failed) {
        char* text = bvr_error(data, 1);
        std::free(text);
        catOut(58, 4, "The records for job %1$s were not transferred.\n", job);
    } else if (data) {
        printLine(data->explain());
    }
    std::fflush(brev::cmdOut());
}

constexpr CmdOption kOptions[] = {
    {'?', kNoMode, OptionTakes::Nothing, ""},
    {'H', kNoMode, OptionTakes::Nothing, ""},
    {'q', kNoMode, OptionTakes::Nothing, ""},
    {'v', kNoMode, OptionTakes::Nothing, ""},
    {'h', kNoMode, OptionTakes::Value, ""},
    {'d', kNoMode, OptionTakes::Value, ""},
};

}  // namespace

int main(int argc, char** argv) {
    // A result of 0 or more is the exit status; a negative one means the options still have to be
    // read.
    int rc = commandPrologue({"bvrmovespool", {{"-?", [] { shortUsage(); return 0; }}}}, argc, argv);
    if (rc >= 0) return rc;
    string host, dir;
    CmdOptions opts(kOptions, argc, argv);
    while (opts.next()) {
        switch (opts.letter()) {
        case 'H': help();
        case 'v': return printVersionLine();
        case 'q': break;
        case 'h':
        case 'd':
            // A repeated -h or -d overwrites the earlier value, so the last one counts.
            if (!opts.value()) {
                shortUsage();
                return 1;
            }
            (opts.letter() == 'h' ? host : dir) = opts.value();
            break;
        default: shortUsage(); return 1;
        }
    }
    if (host.empty()) {
        shortUsage();
        return 1;
    }
    // An absent or empty -d means the current directory. A path that does not fit in 4096 bytes
    // with its terminator makes getcwd fail, and nothing is moved.
    if (dir.empty()) {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) {
            catErr(2, 57, "%1$s: 2512-090 The getcwd function failed with error %2$s.\n", MyName, std::strerror(errno));
            return 1;
        }
        dir = cwd;
    }
    adjustHostName(host);
    catOut(58, 1, "The job spool records in %1$s are being moved to %2$s.\n", dir.c_str(), host.c_str());
    std::fflush(brev::cmdOut());

    // The null pointer ends the host list. The array and parms borrow the buffers of host and dir,
    // so neither string may change from here until bvr_move_spool returns.
    char* hosts[2] = {const_cast<char*>(host.c_str()), nullptr};
    BVR_MOVE_SPOOL_PARMS parms{hosts, const_cast<char*>(dir.c_str()), 0};
    BVR_MOVE_SPOOL_REQUEST request{&parms, 0};
    BVR_HANDLE* rm = nullptr;
    ResMgrHandleGuard guard{rm};
    BvError* err = nullptr;
    rc = bvr_init_resmgr(410, &rm, &err);
    if (rc == 0) rc = bvr_move_spool(rm, &request, bv_print_job_status, &err);
    if (rc == 0) {
        catOut(58, 3, "The transfer is complete.\n");
    } else if (err) {
        printLine(err->explain());
    }
    // Either call above may have set err, or neither; deleting a null pointer does nothing.
    delete err;
    std::fflush(brev::cmdOut());
    // A job reported as failed by the callback changes the exit status only if bvr_move_spool
    // itself returns non-zero.
    return rc == 0 ? 0 : 1;
}
