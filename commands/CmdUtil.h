#pragma once
// Routines every command shares: table columns, category lists (-f, -r), argument lists,
// the ASCII check, the common fatal messages, the process return code and time stamps.
// Output goes through two sinks (standard output and standard error by default; tests give
// them memory streams).
#include <netinet/in.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <span>
#include <string>
#include <vector>

#include "core/String.h"

class BvStream;

// The command's name (first argument of every message).
extern const char* MyName;
// -W: columns widen to their widest value.
extern int W_option;
// -D: debug lines of the displays.
extern int Cmd_Debug;

namespace brev {
FILE* cmdOut();
FILE* cmdErr();
void setCmdOutput(FILE* out, FILE* err);
}  // namespace brev

// A catalogue message (the catalogue's text for set/number, else the default text) to the
// output or the error sink. The first argument is normally MyName.
void catOut(int set, int number, const char* defaultText, ...);
void catErr(int set, int number, const char* defaultText, ...);
// The text of a catalogue message.
string catText(int set, int number, const char* defaultText, ...);

// One column of a table.
struct DISPLAY_RECORD {
    const char* label = "";
    int set = 0;
    int number = 0;
    int width = 0;  // > 0 padded and cut; < 0 padded only; 0 as it is
};

int set_disp_rec(DISPLAY_RECORD* r, const char* label, int set, int number, int width);
int resize_disp_rec(DISPLAY_RECORD* r, const char* text);
// The column's translated title.
string disp_title(const DISPLAY_RECORD* r);
void print_with_width(string& out, const DISPLAY_RECORD* r, const char* text, int right);
void print_separator(string& out, const DISPLAY_RECORD* r, const char* piece);
const char* trunc_string(const char* text, int n);
int z_imax(int a, int b);

// A parsed job or step identifier.
struct PROC_ID {
    int cluster = 0;  // job number
    int proc = -1;    // step number; -1 for a whole job
    std::string host;
};

// One category name of a command's -f/-r table.
struct CategoryName {
    const char* name;
    int value;
};
int CheckUserFormat(const char* name, const CategoryName* table, int tableSize, const int* chosen,
                    int n, int* value);
// Takes the leading words of `words` that begin with '%'. `capacity` is the size of `chosen`.
int GetUserFormatList(const std::vector<std::string>& words, const CategoryName* table, int tableSize,
                      int* chosen, int capacity, int* count);

// Argument lists: the leading words of an option's list, up to the first word that begins
// with a minus sign; the count is the number of words taken.
std::vector<std::string> GetStrings2(const std::vector<std::string>& words, int* count);
std::vector<std::string> GetStrings(const std::vector<std::string>& words);
// The same with every word normalised to the host's full name (GetHosts: only when adjust is 1).
std::vector<std::string> GetHosts2(const std::vector<std::string>& words, int* count);
std::vector<std::string> GetHosts(const std::vector<std::string>& words, int adjust);
// Job and step identifiers ("host.jobid.stepid", anything from an at sign on cut off): 1 with
// the identifiers, 0 after a word that is none (reported; `procs` is then empty).
int GetProcs2(const std::vector<std::string>& words, std::vector<PROC_ID>& procs, int* count);
// The identifiers as "host.job" (jobs) and "host.job.step" (steps); 0 when there is none.
int CreateSteplistJoblist2(std::vector<std::string>& steps, std::vector<std::string>& jobs,
                           const std::vector<PROC_ID>& procs, int* nsteps, int* njobs);

// A null-terminated array of a list's texts, for the interfaces that take one; it points
// into the list, which must outlive it and not change.
class CStrings {
public:
    explicit CStrings(const std::vector<std::string>& list);
    char** get() { return list_.size() > 1 ? list_.data() : nullptr; }

private:
    std::vector<char*> list_;
};

int NLS_CommandLineCheck(int argc, char** argv, const char* name);
// The message of a command whose arguments fail that check (catalogue set 15, number 89).
constexpr int kNonAsciiArgumentsSet = 15, kNonAsciiArgumentsNumber = 89;
constexpr const char* kNonAsciiArgumentsText =
    "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII character set. Exiting.\n";
[[noreturn]] void OutOfMemory();
[[noreturn]] void InternalErrors();
void NewLine();
void set_rc(int rc);
int get_rc();
const char* CreateTimeString(const time_t* t, int form);

// What the commands take from the core library: the identifier parser, host names, the
// ASCII test and the option parser.
std::optional<PROC_ID> ConvertToProcId(const char* word);
void adjustHostName(string& host);
void trim_domain(char* host, int);
int nls_verify_string(const char* command, const char* word);

// Options in two passes. In the option string a letter followed by '^' takes the words up
// to the next option word; one followed by "!%" takes the words that begin with '%' (its
// list holds every word up to the next option word, so a list whose first word lacks the
// percent sign can be refused; the words after the '%' words come back as bare words).
// Words that follow no option come back as the letter '@' with their list. A letter followed
// by ':' takes the next word as its value() (null when the next word is an option word or
// there is none).
class BvGetOpt {
public:
    BvGetOpt(int argc, char** argv, const char* optstring);
    // -1 at the end; otherwise 0 with the letter ('?' for a letter outside the string).
    int next(int* letter);
    // The option's words (empty when no word follows).
    const std::vector<std::string>& list() const { return list_; }
    const char* value() const { return value_; }

private:
    int argc_;
    char** argv_;
    std::string opts_;
    int i_ = 1;
    std::vector<std::string> list_;
    const char* value_ = nullptr;
};

// ---- a command's options, declared as a table ----

// What an option takes after its letter: nothing, the words up to the next option word, the
// words that begin with '%', or one value.
enum class OptionTakes { Nothing, Words, PercentWords, Value };
// The mode of an option that chooses none.
constexpr int kNoMode = -1;

// One row of a command's option table: the letter ('@' for words that follow no option),
// the mode it chooses, what it takes, and the letters it refuses to follow, in the order
// they are checked.
struct CmdOption {
    char letter;
    int mode;
    OptionTakes takes;
    const char* excludes;
};

// Reads the options of a command line by its table. The scan is the word scan of BvGetOpt
// (`Words`: each option a word of its own, lists up to the next option word) or the letter
// scan of getopt (`Letters`: letters may share a word, a value may follow its letter in the
// same word, the scan stops at the first word that is no option; a list is the value and the
// words after it up to an empty or option word).
class CmdOptions {
public:
    enum Style { Words, Letters };
    CmdOptions(std::span<const CmdOption> table, int argc, char** argv, Style style = Words,
               int mode = kNoMode);
    // Moves to the next option: false at the end of the options.
    bool next();
    // The option's letter: a letter outside the table comes back as '?' (as -? itself does
    // where the table holds it).
    int letter() const { return letter_; }
    // The table's row of the letter; null when the table has none.
    const CmdOption* option() const { return option_; }
    // The one conflict check: the first of the letters that the option excludes that came
    // before it; 0 when there is none.
    int conflict() const { return conflict_; }
    const std::vector<std::string>& list() const { return list_; }
    const char* value() const { return value_; }
    // The mode of the last option that chose one (the initial mode before).
    int mode() const { return mode_; }
    bool seen(int letter) const { return seen_.find((char)letter) != std::string::npos; }
    // Letters style: the index of the first word the scan has not read.
    int index() const;
    // The letters an option excludes as the messages list them: "-a, -b".
    static std::string excludedList(const CmdOption& option);

private:
    std::span<const CmdOption> table_;
    int argc_;
    char** argv_;
    Style style_;
    BvGetOpt words_;
    std::string letters_;
    int letter_ = 0;
    const CmdOption* option_ = nullptr;
    int conflict_ = 0;
    int mode_;
    std::string seen_;
    std::vector<std::string> list_;
    const char* value_ = nullptr;
};

// ---- what every command does first ----

// A word that ends the command at once wherever it stands among the arguments (-?, -H, -v):
// looked for before the options are read; the first present, in argument order, runs, and
// its result is the exit code. `prefix`: the argument only has to begin with the word.
struct QuickWord {
    const char* word;
    std::function<int()> run;
    bool prefix = false;
};

struct CmdStart {
    const char* name;
    std::vector<QuickWord> quick;
    // A catalogue besides the common one.
    const char* catalogue = nullptr;
    // Arguments outside ASCII end the command with this code (checkAscii false: not checked).
    bool checkAscii = true;
    int nonAsciiExit = 1;
    // The command writes its error messages on standard output.
    bool errorsToOut = false;
};

// The command's name in its messages, its log, its catalogue, the ASCII check and the quick
// words. -1 to go on; otherwise the command ends with the result.
int commandPrologue(const CmdStart& start, int argc, char** argv);
// For a command whose output is its result (a listing): from now on, output that could not be
// written to standard output (a full file system under a redirection, a closed output) ends
// the command with a message and exit code 1 instead of its own result, so that a short
// listing is never reported as a success. A reader that went away (a broken pipe) is not such
// a failure. Commands that act (a submission, a control order) keep the result of the act.
void watchStandardOutput();
// The version line of the command (MyName) on the output; 0.
int printVersionLine();

namespace brev {
// A port of this command on which a scheduler daemon reports to it (the reports of a job for
// another cluster, the results of a spool move). It listens on `address` (empty: every
// address of the machine) on a port the kernel chooses, reads only connections that come from
// one of `allowed` (others are closed unread, after `refused` was told the address), and runs
// `serve` on each connection's stream, on a thread of its own, until `serve` returns; `serve`
// reads records until the batch ends, the connection breaks or `stopping` is set. The
// destructor stops the listener and every connection still open.
class ReportListener {
public:
    using Serve = std::function<void(BvStream& s, const std::atomic<bool>& stopping)>;
    ReportListener(const std::string& address, std::vector<in_addr> allowed, Serve serve,
                   std::function<void(const char* from)> refused = nullptr);
    ~ReportListener();
    ReportListener(const ReportListener&) = delete;
    ReportListener& operator=(const ReportListener&) = delete;
    // The port, or 0 when none could be opened.
    int port() const { return port_; }

private:
    void acceptLoop();
    void read(int c);

    std::vector<in_addr> allowed_;
    Serve serve_;
    std::function<void(const char*)> refused_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::thread> readers_;
    std::vector<int> open_;
};
}  // namespace brev
