#pragma once
// Routines every command shares: table columns, category lists (-f, -r), argument lists,
// the ASCII check, the common fatal messages, the process return code and time stamps.
// Output goes through two sinks (standard output and standard error by default; tests give
// them memory streams).
#include <cstdio>
#include <ctime>

#include "core/String.h"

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

// A parsed job or step identifier; arrays of them end with an entry whose job number is 0.
struct PROC_ID {
    int cluster = 0;  // job number
    int proc = -1;    // step number; -1 for a whole job
    char* host = nullptr;
};

// One category name of a command's -f/-r table.
struct CategoryName {
    const char* name;
    int value;
};
int CheckUserFormat(const char* name, const CategoryName* table, int tableSize, const int* chosen,
                    int n, int* value);
// `capacity` is the size of `chosen`.
int GetUserFormatList(char** cursor, const CategoryName* table, int tableSize, int* chosen,
                      int capacity, int* count);

// Argument lists: null-terminated arrays of copied strings (free with FreeStrings).
char** GetStrings2(char*** cursor, int* count);
char** GetStrings(char*** cursor);
char** GetHosts2(char*** cursor, int* count);
char** GetHosts(char*** cursor, int adjust);
void FreeStrings(char** list);
int GetProcs2(char*** cursor, PROC_ID** procs, int* count);
void FreeProcs(PROC_ID* procs);
int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* procs, int* nsteps, int* njobs);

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
PROC_ID* ConvertToProcId(const char* word);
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
    ~BvGetOpt();
    // -1 at the end; otherwise 0 with the letter ('?' for a letter outside the string).
    int next(int* letter);
    char** list() { return list_; }
    const char* value() { return value_; }
    static void freelist(char*** list);

private:
    int argc_;
    char** argv_;
    string opts_;
    int i_ = 1;
    char** list_ = nullptr;
    char** words_ = nullptr;
    const char* value_ = nullptr;
};
