#include "commands/CmdUtil.h"

#include <netdb.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/Log.h"
#include "model/ProcId.h"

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
void setCmdOutput(FILE* out, FILE* err) {
    g_out = out;
    g_err = err;
}
}  // namespace brev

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

void print_separator(string& out, const DISPLAY_RECORD* r, const char* piece) {
    int n = r->width < 0 ? -r->width : r->width;
    if (n < 1) n = 1;
    out.clear();
    for (int i = 0; i < n; i++) out += piece;
}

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

int z_imax(int a, int b) {
    if (a < 0) return -1;
    return a < b ? a : b;
}

// ---- category lists ----

int CheckUserFormat(const char* name, const CategoryName* table, int tableSize, const int* chosen,
                    int n, int* value) {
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

int GetUserFormatList(char** cursor, const CategoryName* table, int tableSize, int* chosen,
                      int capacity, int* count) {
    *count = 0;
    if (!cursor || !cursor[0]) return -1;
    int rc = 0;
    for (int i = 0; cursor[i] && cursor[i][0] == '%'; i++) {
        // Past the caller's array only repeated unknown names can come; the list is refused.
        if (*count >= capacity) return -1;
        int value = -1;
        int r = CheckUserFormat(cursor[i] + 1, table, tableSize, chosen, *count, &value);
        if (r == -1) {
            catErr(15, 88, "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n",
                   MyName);
            rc = -1;
        } else if (r == -2) {
            catErr(15, 85, "%1$s: 2512-293 A duplicate category associated with -f or -r option has been specified.\n",
                   MyName);
            rc = -1;
        }
        chosen[(*count)++] = value;
    }
    return rc;
}

// ---- argument lists ----

namespace {
// A null-terminated list with room for 128 entries that grows by 32.
struct ListBuilder {
    char** v = nullptr;
    int n = 0, cap = 0;
    bool add(char* s) {
        if (!v && !start()) return false;
        if (n >= cap) {
            char** nv = (char**)std::realloc(v, sizeof(char*) * (cap + 32 + 1));
            if (!nv) return false;
            for (int i = cap + 1; i <= cap + 32; i++) nv[i] = nullptr;
            v = nv;
            cap += 32;
        }
        v[n++] = s;
        v[n] = nullptr;
        return true;
    }
    bool start() {
        if (v) return true;
        v = (char**)std::calloc(129, sizeof(char*));
        cap = 128;
        return v != nullptr;
    }
};

char** collect(char*** cursor, int* count, bool hosts, bool adjust) {
    if (count) *count = 0;
    if (!cursor || !*cursor || !(*cursor)[0]) return nullptr;
    ListBuilder b;
    if (!b.start()) {
        catErr(1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName);
        return nullptr;
    }
    char** c = *cursor;
    while (*c && (*c)[0] != '-') {
        string w(*c);
        if (hosts && adjust) adjustHostName(w);
        char* copy = strdup(w.c_str());
        if (!copy || !b.add(copy)) {
            std::free(copy);
            FreeStrings(b.v);
            catErr(1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName);
            return nullptr;
        }
        c++;
    }
    *cursor = c;
    if (count) *count = b.n;
    return b.v;
}
}  // namespace

char** GetStrings2(char*** cursor, int* count) { return collect(cursor, count, false, false); }
char** GetStrings(char*** cursor) { return collect(cursor, nullptr, false, false); }
char** GetHosts2(char*** cursor, int* count) { return collect(cursor, count, true, true); }
char** GetHosts(char*** cursor, int adjust) { return collect(cursor, nullptr, true, adjust == 1); }

void FreeStrings(char** list) {
    if (!list) return;
    for (char** p = list; *p; p++) std::free(*p);
    std::free(list);
}

void FreeProcs(PROC_ID* procs) {
    if (!procs) return;
    for (PROC_ID* p = procs; p->cluster != 0; p++) std::free(p->host);
    std::free(procs);
}

int GetProcs2(char*** cursor, PROC_ID** procs, int* count) {
    *procs = nullptr;
    *count = 0;
    if (!cursor || !*cursor || !(*cursor)[0] || (*cursor)[0][0] == '-') return 1;
    int cap = 128, n = 0;
    PROC_ID* v = (PROC_ID*)std::calloc(cap + 1, sizeof(PROC_ID));
    if (!v) {
        catErr(1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName);
        return 0;
    }
    char** c = *cursor;
    for (; *c && (*c)[0] != '-'; c++) {
        if (char* at = std::strchr(*c, '@')) *at = '\0';
        PROC_ID* p = ConvertToProcId(*c);
        if (!p) {
            catErr(12, 8,
                   "%1$s: 2512-232 The format of character string specified \"%2$s\" is not valid for a Brevane job or job step.\n",
                   MyName, *c);
            FreeProcs(v);
            *cursor = c;
            return 0;
        }
        if (n >= cap) {
            PROC_ID* nv = (PROC_ID*)std::realloc(v, sizeof(PROC_ID) * (cap + 32 + 1));
            if (!nv) {
                std::free(p->host);
                std::free(p);
                FreeProcs(v);
                catErr(1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName);
                return 0;
            }
            for (int k = cap + 1; k <= cap + 32; k++) nv[k] = PROC_ID{0, 0, nullptr};
            v = nv;
            cap += 32;
        }
        v[n++] = *p;
        v[n] = PROC_ID{};
        v[n].cluster = 0;
        std::free(p);
    }
    *cursor = c;
    *procs = v;
    *count = n;
    return 1;
}

int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* procs, int* nsteps, int* njobs) {
    *steps = *jobs = nullptr;
    *nsteps = *njobs = 0;
    if (!procs || procs[0].cluster == 0) return 0;
    ListBuilder s, j;
    if (!s.start() || !j.start()) {
        std::free(s.v);
        std::free(j.v);
        catErr(1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName);
        return 0;
    }
    for (PROC_ID* p = procs; p->cluster != 0; p++) {
        if (p->cluster < 0 || !p->host || std::strlen(p->host) >= 256) continue;
        string text;
        if (p->proc == -1)
            text = string::format("%s.%d", p->host, p->cluster);
        else if (p->proc >= 0)
            text = string::format("%s.%d.%d", p->host, p->cluster, p->proc);
        else
            continue;
        ListBuilder& b = p->proc == -1 ? j : s;
        char* copy = strdup(text.c_str());
        if (!copy || !b.add(copy)) {
            std::free(copy);
            FreeStrings(s.v);
            FreeStrings(j.v);
            catErr(1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName);
            return 0;
        }
    }
    *steps = s.v;
    *jobs = j.v;
    *nsteps = s.n;
    *njobs = j.n;
    return 1;
}

// ---- checks, messages, results ----

int NLS_CommandLineCheck(int argc, char** argv, const char* name) {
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
PROC_ID* ConvertToProcId(const char* word) {
    std::optional<ProcId> id = brev::ConvertToProcId(word);
    if (!id) return nullptr;
    string host = id->host.empty() ? string(BvConfig::localHostName()) : id->host;
    adjustHostName(host);
    PROC_ID* p = (PROC_ID*)std::calloc(1, sizeof(PROC_ID));
    if (!p) return nullptr;
    p->cluster = id->cluster;
    p->proc = id->proc;
    p->host = strdup(host.c_str());
    return p;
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
    known[asked] = host.str();
}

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

BvGetOpt::~BvGetOpt() { freelist(&words_); }

void BvGetOpt::freelist(char*** list) {
    if (!list || !*list) return;
    FreeStrings(*list);
    *list = nullptr;
}

int BvGetOpt::next(int* letter) {
    freelist(&words_);
    list_ = nullptr;
    value_ = nullptr;
    if (i_ >= argc_) return -1;
    const char* w = argv_[i_];
    auto takeWords = [&](int from, bool percentOnly, int* consumed) {
        ListBuilder b;
        b.start();
        int j = from;
        while (j < argc_ && argv_[j][0] != '-') {
            b.add(strdup(argv_[j]));
            j++;
        }
        int k = from;
        if (percentOnly)
            while (k < argc_ && argv_[k][0] == '%') k++;
        else
            k = j;
        *consumed = k - from;
        if (b.n == 0) {
            std::free(b.v);
            return (char**)nullptr;
        }
        return b.v;
    };
    if (w[0] != '-' || w[1] == '\0') {
        int used = 0;
        words_ = takeWords(i_, false, &used);
        if (used == 0) used = 1;
        list_ = words_;
        i_ += used;
        *letter = '@';
        return 0;
    }
    int c = (unsigned char)w[1];
    i_++;
    std::string_view o = opts_.view();
    size_t pos = (c == '^' || c == '!' || c == '%') ? std::string_view::npos : o.find((char)c);
    if (pos == std::string_view::npos || w[2] != '\0') {
        *letter = '?';
        return 0;
    }
    *letter = c;
    bool caret = pos + 1 < o.size() && o[pos + 1] == '^';
    bool percent = pos + 2 < o.size() && o[pos + 1] == '!' && o[pos + 2] == '%';
    if (caret || percent) {
        int used = 0;
        words_ = takeWords(i_, percent, &used);
        list_ = words_;
        i_ += used;
    } else if (pos + 1 < o.size() && o[pos + 1] == ':') {
        // A valued option takes the next word unless that is an option word.
        if (i_ < argc_ && argv_[i_][0] != '-') value_ = argv_[i_++];
    }
    return 0;
}
