/*
 * Supplies what the command-line programs share: message output, table columns, argument lists,
 * option parsing, start-up checks and a listener for incoming reports. commandPrologue runs first,
 * because it sets MyName and opens the catalogue that the later messages use. CmdOptions then
 * walks argv through BvGetOpt or getopt, and the words it collects go to the list helpers, which
 * turn them into hosts, categories or job identifiers. Output streams, the return code and several
 * result buffers are process-wide state. ReportListener stands apart, with one accepting thread
 * and one reader thread per admitted connection.
 */
#include "commands/CmdUtil.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "config/BvCluster.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "config/BvConfig.h"
#include "core/Log.h"
#include "core/Version.h"
#include "model/ProcId.h"

// commandPrologue stores the caller's pointer here without copying the text, so the name must stay
// valid for as long as messages can be printed.
const char* MyName = "";
int W_option = 0;
int Cmd_Debug = 0;

namespace {
FILE* g_out = nullptr;
FILE* g_err = nullptr;
int g_rc = 0;
}  // namespace

namespace brev {
FILE* cmdOut() { return g_out ? g_out : stdout; }
FILE* cmdErr() { return g_err ? g_err : stderr; }
// A null stream restores the default: cmdOut() and cmdErr() test the pointers on each call and
// fall back to stdout and stderr.
void setCmdOutput(FILE* out, FILE* err) {
    g_out = out;
    g_err = err;
}
}  // namespace brev

// Formats the whole message first, then writes and flushes it at once, so that messages sent to
// the two streams appear in the order they were issued even when both end up in one place.
static void vcat(FILE* f, int set, int number, const char* def, va_list ap) {
    string text;
    vdprintf_catalogue(text, set, number, def, ap);
    std::fwrite(text.c_str(), 1, text.length(), f);
    std::fflush(f);
}

void catOut(int set, int number, const char* def, ...) {
    va_list ap;
    va_start(ap, def);
    vcat(brev::cmdOut(), set, number, def, ap);
    va_end(ap);
}

void catErr(int set, int number, const char* def, ...) {
    va_list ap;
    va_start(ap, def);
    vcat(brev::cmdErr(), set, number, def, ap);
    va_end(ap);
}

string catText(int set, int number, const char* def, ...) {
    string text;
    va_list ap;
    va_start(ap, def);
    vdprintf_catalogue(text, set, number, def, ap);
    va_end(ap);
    return text;
}

// ---- columns ----

int set_disp_rec(DISPLAY_RECORD* r, const char* label, int set, int number, int width) {
    r->label = label;
    r->set = set;
    r->number = number;
    r->width = width;
    return width;
}

// Only widens a column, and keeps the sign of its width, since the sign selects how
// print_with_width treats long text. A width of -8 and a text of 12 characters give -12; a text of
// 5 characters leaves -8.
int resize_disp_rec(DISPLAY_RECORD* r, const char* text) {
    int len = text ? (int)std::strlen(text) : 0;
    int mag = r->width < 0 ? -r->width : r->width;
    if (len > mag) mag = len;
    r->width = r->width < 0 ? -mag : mag;
    return r->width;
}

string disp_title(const DISPLAY_RECORD* r) {
    // The label is the default text; it holds no conversion.
    return catText(r->set, r->number, "%s", r->label);
}

// The sign of the width decides what happens to long text: a positive width pads and cuts, a
// negative one pads but never cuts, and zero does neither. Width 10 with right = 0 builds
// "%-10.10s"; width -10 with right = 1 builds "%10s". A null text prints as an empty one, and the
// previous content of out is replaced.
void print_with_width(string& out, const DISPLAY_RECORD* r, const char* text, int right) {
    char fmt[32];
    int w = r->width;
    const char* minus = right ? "" : "-";
    if (w > 0)
        std::snprintf(fmt, sizeof fmt, "%%%s%d.%ds", minus, w, w);
    else if (w < 0)
        std::snprintf(fmt, sizeof fmt, "%%%s%ds", minus, -w);
    else
        std::snprintf(fmt, sizeof fmt, "%%%ss", minus);
    out = string::format(fmt, text ? text : "");
}

// Repeats piece once per column position, using the width without its sign and at least one. A
// width of -5 and a piece of "=" give "=====", while a width of 0 gives a single "=".
void print_separator(string& out, const DISPLAY_RECORD* r, const char* piece) {
    int n = r->width < 0 ? -r->width : r->width;
    if (n < 1) n = 1;
    out.clear();
    for (int i = 0; i < n; i++) out += piece;
}

// Text shorter than n comes back as the caller's own pointer; otherwise the first n bytes, at most
// 4095, are copied into a static buffer. The next call that cuts overwrites that buffer, so a
// result must be used or copied before then. A negative n gives an empty string for a non-null
// text.
const char* trunc_string(const char* text, int n) {
    static char buf[4096];
    if (!text) return text;
    if ((int)std::strlen(text) < n) return text;
    int k = n < 4095 ? n : 4095;
    if (k < 0) k = 0;
    std::memcpy(buf, text, k);
    buf[k] = '\0';
    return buf;
}

// Gives the smaller of the two numbers, whatever the name suggests, and -1 as soon as a is
// negative: (5, 3) gives 3 and (-5, 3) gives -1.
int z_imax(int a, int b) {
    if (a < 0) return -1;
    return a < b ? a : b;
}

// ---- category lists ----

int CheckUserFormat(const char* name, const CategoryName* table, int tableSize, const int* chosen,
                    int n, int* value) {
    // The name must match exactly, case included. The result is 0 for a first use, -2 when the
    // category's value is already in chosen, and -1 for an unknown name; *value holds the category
    // in the first two cases and -1 in the last.
    for (int i = 0; i < tableSize; i++) {
        if (std::strcmp(table[i].name, name) != 0) continue;
        for (int j = 0; j < n; j++) {
            if (chosen[j] == table[i].value) {
                *value = table[i].value;
                return -2;
            }
        }
        *value = table[i].value;
        return 0;
    }
    *value = -1;
    return -1;
}

int GetUserFormatList(const std::vector<std::string>& words, const CategoryName* table, int tableSize,
                      int* chosen, int capacity, int* count) {
    *count = 0;
    // No words at all is an error, but a list whose first word lacks the '%' is not: the loop ends
    // at once and the result is 0 with *count at 0.
    if (words.empty()) return -1;
    int rc = 0;
    for (size_t i = 0; i < words.size() && words[i][0] == '%'; i++) {
        // Past the caller's array only repeated unknown names can come; the list is refused.
        if (*count >= capacity) return -1;
        int value = -1;
        // Skips the leading '%'. Only the *count entries stored so far are compared, so the second
        // "%a" in "%a %a" is the one reported as a duplicate.
        int r = CheckUserFormat(words[i].c_str() + 1, table, tableSize, chosen, *count, &value);
        if (r == -1) {
            catErr(15, 88, "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n",
                   MyName);
            rc = -1;
        } else if (r == -2) {
            catErr(15, 85, "%1$s: 2512-293 A duplicate category associated with -f or -r option has been specified.\n",
                   MyName);
            rc = -1;
        }
        // Bad entries are stored as well, an unknown one as -1, and the loop goes on so that one
        // run reports each wrong name. The array is therefore meaningful only when the result is
        // 0.
        chosen[(*count)++] = value;
    }
    return rc;
}

// ---- argument lists ----

namespace {
void noMemory() { catErr(1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName); }

// Takes words up to the first that starts with '-'. *count is zeroed at the start and set only
// once the list is complete, so running out of memory gives an empty list and a count of 0.
std::vector<std::string> collect(const std::vector<std::string>& words, int* count, bool adjust) {
    if (count) *count = 0;
    std::vector<std::string> out;
    try {
        for (const std::string& w : words) {
            if (w[0] == '-') break;
            string word(w);
            if (adjust) adjustHostName(word);
            out.push_back(word.str());
        }
    } catch (const std::bad_alloc&) {
        noMemory();
        return {};
    }
    if (count) *count = (int)out.size();
    return out;
}
}  // namespace

std::vector<std::string> GetStrings2(const std::vector<std::string>& words, int* count) {
    return collect(words, count, false);
}
std::vector<std::string> GetStrings(const std::vector<std::string>& words) { return collect(words, nullptr, false); }
std::vector<std::string> GetHosts2(const std::vector<std::string>& words, int* count) {
    return collect(words, count, true);
}
std::vector<std::string> GetHosts(const std::vector<std::string>& words, int adjust) {
    return collect(words, nullptr, adjust == 1);
}

// All or nothing: one malformed identifier empties procs and returns 0 after the message. An empty
// word list is a success, with 1 returned and a count of 0.
int GetProcs2(const std::vector<std::string>& words, std::vector<PROC_ID>& procs, int* count) {
    procs.clear();
    *count = 0;
    try {
        for (const std::string& w : words) {
            if (w[0] == '-') break;
            // Drops everything from the first '@' on. Without one, find gives npos and substr
            // keeps the whole word.
            std::string word = w.substr(0, w.find('@'));
            std::optional<PROC_ID> p = ConvertToProcId(word.c_str());
            if (!p) {
                catErr(12, 8,
                       "%1$s: 2512-232 The format of character string specified \"%2$s\" is not valid for a Brevane job or job step.\n",
                       MyName, word.c_str());
                procs.clear();
                return 0;
            }
            procs.push_back(std::move(*p));
        }
    } catch (const std::bad_alloc&) {
        procs.clear();
        noMemory();
        return 0;
    }
    *count = (int)procs.size();
    return 1;
}

// Sorts identifiers into whole jobs (proc is -1) and single steps (proc is 0 or more). Host "h"
// with cluster 12 becomes job "h.12", and with proc 0 it becomes step "h.12.0". The result is 0
// when there is nothing to list or memory runs out.
int CreateSteplistJoblist2(std::vector<std::string>& steps, std::vector<std::string>& jobs,
                           const std::vector<PROC_ID>& procs, int* nsteps, int* njobs) {
    steps.clear();
    jobs.clear();
    *nsteps = *njobs = 0;
    if (procs.empty() || procs[0].cluster == 0) return 0;
    try {
        for (const PROC_ID& p : procs) {
            // Cluster 0 marks the end of the list, so entries after it are ignored, whereas the
            // next test passes over a single unusable entry and goes on.
            if (p.cluster == 0) break;
            if (p.cluster < 0 || p.host.empty() || p.host.size() >= 256) continue;
            if (p.proc == -1)
                jobs.push_back(p.host + "." + std::to_string(p.cluster));
            else if (p.proc >= 0)
                steps.push_back(p.host + "." + std::to_string(p.cluster) + "." + std::to_string(p.proc));
        }
    } catch (const std::bad_alloc&) {
        steps.clear();
        jobs.clear();
        noMemory();
        return 0;
    }
    *nsteps = (int)steps.size();
    *njobs = (int)jobs.size();
    return 1;
}

// Builds a null-terminated array in the style of argv. The pointers refer into the strings of
// list, so list must outlive this object and its strings must not change meanwhile; nothing may be
// written through the pointers.
CStrings::CStrings(const std::vector<std::string>& list) {
    for (const std::string& s : list) list_.push_back(const_cast<char*>(s.c_str()));
    list_.push_back(nullptr);
}

// ---- checks, messages, results ----

int NLS_CommandLineCheck(int argc, char** argv, const char* name) {
    // Starts at 0, so the program's own name is checked too.
    for (int i = 0; i < argc; i++) {
        int rc = nls_verify_string(name, argv[i]);
        if (rc) return rc;
    }
    return 0;
}

void OutOfMemory() {
    catErr(1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName);
    std::exit(1);
}

void InternalErrors() {
    catErr(7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", MyName);
    std::exit(1);
}

void NewLine() { catOut(15, 6, "%1$s\n", ""); }
void set_rc(int rc) { g_rc = rc; }
int get_rc() { return g_rc; }

// Form 1 includes the year (MM/DD/YYYY HH:MM); other values leave it out (MM/DD HH:MM). Both use
// local time and one static buffer, so two results in the same print call would show the same
// text.
const char* CreateTimeString(const time_t* t, int form) {
    static char buf[64];
    struct tm tmv;
    localtime_r(t, &tmv);
    if (form == 1)
        std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d", tmv.tm_mon + 1, tmv.tm_mday,
                      tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min);
    else
        std::snprintf(buf, sizeof buf, "%02d/%02d %02d:%02d", tmv.tm_mon + 1, tmv.tm_mday,
                      tmv.tm_hour, tmv.tm_min);
    return buf;
}

// ---- core-library helpers ----

// "host.jobid.stepid", "host.jobid", "jobid.stepid" or "jobid": the host is everything
// before the trailing numbers (the local machine when absent).
std::optional<PROC_ID> ConvertToProcId(const char* word) {
    std::optional<ProcId> id = brev::ConvertToProcId(word);
    if (!id) return std::nullopt;
    string host = id->host.empty() ? string(BvConfig::localHostName()) : id->host;
    adjustHostName(host);
    return PROC_ID{id->cluster, id->proc, host.str()};
}

// A configured machine keeps its configured name; other names are looked up.
void adjustHostName(string& host) {
    if (host.empty()) return;
    if (BvConfig::this_cluster && BvConfig::this_cluster->machine(host)) {
        host = BvConfig::this_cluster->machine(host)->name();
        return;
    }
    // Each name is looked up once: identifier lists repeat their hosts.
    static std::map<std::string, std::string> known;
    auto it = known.find(host.str());
    if (it != known.end()) {
        host = it->second;
        return;
    }
    std::string asked = host.str();
    struct addrinfo hints {};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_INET;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
        if (res->ai_canonname && *res->ai_canonname) host = res->ai_canonname;
        freeaddrinfo(res);
    }
    // Stored under the name as asked, even when the lookup failed and host is unchanged, so that a
    // name that does not resolve costs one lookup rather than one per identifier.
    known[asked] = host.str();
}

// Cuts the caller's buffer in place at the first dot: "node1.site" becomes "node1".
void trim_domain(char* host, int) {
    if (!host) return;
    if (char* dot = std::strchr(host, '.')) *dot = '\0';
}

int nls_verify_string(const char*, const char* word) {
    if (!word) return 0;
    for (const unsigned char* p = (const unsigned char*)word; *p; p++)
        if (*p > 0x7f) return 1;
    return 0;
}

// ---- option parser ----

BvGetOpt::BvGetOpt(int argc, char** argv, const char* optstring)
    : argc_(argc), argv_(argv), opts_(optstring) {}

// Returns 0 for each option or run of plain words and -1 at the end, where *letter is left
// untouched. Plain words come back as '@' with the words in the list, an unusable option as '?'.
// In the option string, '^' after a letter takes all following words, "!%" those starting with
// '%', and ':' one value, which stays null when no word follows.
int BvGetOpt::next(int* letter) {
    list_.clear();
    value_ = nullptr;
    if (i_ >= argc_) return -1;
    const char* w = argv_[i_];
    // The words from `from` up to the next option word; the count of those consumed.
    auto takeWords = [&](int from, bool percentOnly) {
        // The list receives every word up to the next option, but with percentOnly just the
        // leading '%' words count as consumed. After "-f %a %b host" the list holds three words
        // and the position moves by two, so the next call returns "host" again as a plain word.
        int j = from;
        while (j < argc_ && argv_[j][0] != '-') list_.push_back(argv_[j++]);
        int k = from;
        if (percentOnly)
            while (k < argc_ && argv_[k][0] == '%') k++;
        else
            k = j;
        return k - from;
    };
    if (w[0] != '-' || w[1] == '\0') {
        int used = takeWords(i_, false);
        // A lone "-" is passed over with an empty list.
        if (used == 0) used = 1;
        i_ += used;
        *letter = '@';
        return 0;
    }
    int c = (unsigned char)w[1];
    i_++;
    // These three characters are markers within the option string, so finding one there would not
    // mean it is an option letter.
    size_t pos = (c == '^' || c == '!' || c == '%') ? std::string::npos : opts_.find((char)c);
    // Letters cannot be combined: "-ab" gives '?' even when both are known. The position has
    // already moved on, so the caller can continue after it.
    if (pos == std::string::npos || w[2] != '\0') {
        *letter = '?';
        return 0;
    }
    *letter = c;
    bool caret = pos + 1 < opts_.size() && opts_[pos + 1] == '^';
    bool percent = pos + 2 < opts_.size() && opts_[pos + 1] == '!' && opts_[pos + 2] == '%';
    if (caret || percent) {
        i_ += takeWords(i_, percent);
    } else if (pos + 1 < opts_.size() && opts_[pos + 1] == ':') {
        // A valued option takes the next word unless that is an option word.
        if (i_ < argc_ && argv_[i_][0] != '-') value_ = argv_[i_++];
    }
    return 0;
}

// ---- option tables ----

namespace {
std::string wordsOptionString(std::span<const CmdOption> table) {
    std::string s;
    for (const CmdOption& o : table) {
        // '@' is the code BvGetOpt returns for plain words, not a letter that can be typed. A
        // table entry for it serves only to describe those words. Letters l (nothing), f (percent
        // words) and h (words) give "lf!%h^".
        if (o.letter == '@') continue;
        s += o.letter;
        if (o.takes == OptionTakes::Words) s += '^';
        if (o.takes == OptionTakes::PercentWords) s += "!%";
        if (o.takes == OptionTakes::Value) s += ':';
    }
    return s;
}

std::string lettersOptionString(std::span<const CmdOption> table) {
    // The leading '+' makes GNU getopt stop at the first word that is not an option instead of
    // reordering argv.
    std::string s = "+";
    for (const CmdOption& o : table) {
        s += o.letter;
        if (o.takes != OptionTakes::Nothing) s += ':';
    }
    return s;
}
}  // namespace

CmdOptions::CmdOptions(std::span<const CmdOption> table, int argc, char** argv, Style style, int mode)
    : table_(table),
      argc_(argc),
      argv_(argv),
      style_(style),
      words_(argc, argv, style == Words ? wordsOptionString(table).c_str() : ""),
      mode_(mode) {
    if (style_ == Letters) {
        letters_ = lettersOptionString(table);
        // getopt keeps its state in globals: opterr = 0 silences its own messages, and optind = 1
        // restarts the scan. Two Letters-style parsers therefore cannot be used in alternation.
        opterr = 0;
        optind = 1;
    }
}

int CmdOptions::index() const { return optind; }

bool CmdOptions::next() {
    list_.clear();
    value_ = nullptr;
    option_ = nullptr;
    conflict_ = 0;
    if (style_ == Words) {
        if (words_.next(&letter_) == -1) return false;
        list_ = words_.list();
        value_ = words_.value();
    } else {
        letter_ = getopt(argc_, argv_, letters_.c_str());
        if (letter_ == -1) return false;
        value_ = optarg;
    }
    for (const CmdOption& o : table_)
        if (o.letter == letter_) option_ = &o;
    // An unknown letter still returns true, with option_ null; the caller has to test for it,
    // because false means only that the arguments are used up.
    if (!option_) return true;
    if (style_ == Letters && option_->takes == OptionTakes::Words) {
        // The value and the words after it up to an empty or option word.
        list_.push_back(value_);
        while (optind < argc_ && argv_[optind][0] != '-' && argv_[optind][0] != '\0') list_.push_back(argv_[optind++]);
    }
    // Checks against options seen earlier, before the current one is added. Only the later
    // option's excludes string is consulted, so a pair is caught in both orders only if each names
    // the other. A conflict is recorded but does not stop parsing.
    for (const char* e = option_->excludes; e && *e && !conflict_; e++)
        if (seen(*e)) conflict_ = *e;
    if (!seen(letter_)) seen_ += (char)letter_;
    // The last option that carries a mode wins; kNoMode leaves the current one in place.
    if (option_->mode != kNoMode) mode_ = option_->mode;
    return true;
}

// Formats the excluded letters for a message: "lf" becomes "-l, -f".
std::string CmdOptions::excludedList(const CmdOption& option) {
    std::string s;
    for (const char* e = option.excludes; e && *e; e++) {
        if (!s.empty()) s += ", ";
        s += '-';
        s += *e;
    }
    return s;
}

// ---- the start of every command ----

namespace {
void checkStandardOutput() {
    // Cleared first so that an old error is not taken for the cause of this flush. If the flush
    // succeeds but an earlier write had failed, the stream's error flag still reports it, without
    // a reason.
    errno = 0;
    bool failed = std::fflush(stdout) != 0;
    int e = errno;
    if (!failed && !std::ferror(stdout)) return;
    // The reader closed the pipe, as when output goes to a pager that quits early; the command's
    // own exit status is kept.
    if (e == EPIPE) return;
    if (e) std::fprintf(stderr, "%s: Cannot write to standard output: %s.\n", MyName, std::strerror(e));
    else std::fprintf(stderr, "%s: Cannot write to standard output.\n", MyName);
    // This runs as an exit handler, where calling exit again is undefined. _exit can still change
    // the status to 1 but flushes nothing, so the streams are flushed beforehand.
    std::fflush(nullptr);
    _exit(1);
}
}  // namespace

void watchStandardOutput() {
    static bool watching = false;
    if (watching) return;
    watching = true;
    std::atexit(checkStandardOutput);
}

// Returns -1 when the command should go on; otherwise the result comes from a quick word or the
// non-ASCII check and the command's normal work is not needed.
int commandPrologue(const CmdStart& start, int argc, char** argv) {
    MyName = start.name;
    if (start.catalogue) dprintf_open_catalogue(start.catalogue);
    dprintf_init(start.name);
    if (start.checkAscii && NLS_CommandLineCheck(argc, argv, MyName) != 0) {
        if (start.errorsToOut)
            catOut(kNonAsciiArgumentsSet, kNonAsciiArgumentsNumber, kNonAsciiArgumentsText, MyName);
        else
            catErr(kNonAsciiArgumentsSet, kNonAsciiArgumentsNumber, kNonAsciiArgumentsText, MyName);
        return start.nonAsciiExit;
    }
    // Quick words are recognised at any position, even after other options, and the earliest
    // matching argument decides. With prefix set, the word "-v" also matches "-vx".
    for (int i = 1; i < argc; i++)
        for (const QuickWord& q : start.quick) {
            size_t n = std::strlen(q.word);
            if (q.prefix ? std::strncmp(argv[i], q.word, n) == 0 : std::strcmp(argv[i], q.word) == 0) return q.run();
        }
    return -1;
}

int printVersionLine() {
    brev::printVersion(MyName, brev::cmdOut());
    return 0;
}

namespace brev {

ReportListener::ReportListener(const std::string& address, std::vector<in_addr> allowed, Serve serve,
                               std::function<void(const char*)> refused)
    : allowed_(std::move(allowed)), serve_(std::move(serve)), refused_(std::move(refused)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // An empty address listens on all interfaces; one that is not dotted IPv4 ends the
    // construction with no thread started.
    if (!address.empty() && inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    socklen_t len = sizeof a;
    // The port was left at 0, so the system picks a free one, and getsockname reads back which it
    // was.
    if (bind(fd_, (sockaddr*)&a, sizeof a) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, (sockaddr*)&a, &len) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(a.sin_port);
    // Started last, since acceptLoop uses fd_ as soon as it runs.
    thread_ = std::thread([this] { acceptLoop(); });
}

// The order matters. stop_ is set before the shutdown that wakes accept4, so the loop sees it and
// ends. Once that thread is joined, no new connection or reader can be added, and shutting down
// the open connections releases readers blocked on them. The lock is dropped before joining the
// readers, because each takes it to finish.
ReportListener::~ReportListener() {
    stop_ = true;
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard<std::mutex> g(mu_);
        for (int c : open_) shutdown(c, SHUT_RDWR);
    }
    for (std::thread& t : readers_) t.join();
    if (fd_ >= 0) close(fd_);
}

void ReportListener::acceptLoop() {
    while (!stop_) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        int c = accept4(fd_, (sockaddr*)&from, &len, SOCK_CLOEXEC);
        if (c < 0) {
            // An interrupted call or a connection dropped before it was accepted is no reason to
            // stop; other errors end the loop.
            if (stop_ || (errno != EINTR && errno != ECONNABORTED)) return;
            continue;
        }
        bool known = false;
        // Compares the IPv4 address only, not the port. An empty allowed list refuses everyone.
        for (const in_addr& a : allowed_) known = known || a.s_addr == from.sin_addr.s_addr;
        if (!known) {
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            if (refused_) refused_(text);
            close(c);
            continue;
        }
        // The connection is listed before its reader starts, and under the lock, so the reader
        // always finds its entry to remove. Finished threads stay in readers_ until the destructor
        // joins them.
        std::lock_guard<std::mutex> g(mu_);
        open_.push_back(c);
        readers_.emplace_back([this, c] { read(c); });
    }
}

void ReportListener::read(int c) {
    FileDesc* fd = new FileDesc(c);
    fd->setReadTimeout(60);
    {
        BvStream s(fd, false);
        serve_(s, stop_);
    }
    // The entry is removed and the descriptor object deleted under one lock, so the destructor
    // never shuts down a number that has been closed and possibly reused. The stream, which works
    // on fd, has already ended with its block.
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = open_.begin(); it != open_.end(); ++it)
        if (*it == c) {
            open_.erase(it);
            break;
        }
    delete fd;
}

}  // namespace brev
