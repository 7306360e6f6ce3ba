/*
 * Turns log calls into text and sends it to the current printer, or to stderr while there is none.
 * A log call first passes its flags through enabled(), so a disabled one costs no formatting;
 * formatText() then builds the text, with the catalogue's wording where one is found, and emit()
 * writes it unless it is empty. The mask that decides is the printer's own once one is set, and
 * g_mask otherwise. The catalogue handle is shared between threads under g_catMutex.
 */
#include "core/Log.h"

#include <nl_types.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/Printer.h"

namespace brev {
// dprintf_parse_flags() compares a word in upper case with these names, so an entry in lower case
// would not match. The null name ends its loop.
const DebugFlagName kDebugFlagNames[] = {
    {"D_ALWAYS", D_ALWAYS},       {"D_PROCESS", D_PROCESS},
    {"D_NETWORK", D_NETWORK},     {"D_SECURITY", D_SECURITY},
    {"D_THREAD", D_THREAD},       {"D_LOCKING", D_LOCKING},
    {"D_XDR", D_XDR},             {"D_STANZAS", D_STANZAS},
    {"D_CKPT", D_CKPT},           {"D_ROUTE", D_ROUTE},
    {"D_COMMAND", D_COMMAND},     {"D_EXPR", D_EXPR},
    {"D_NEGOTIATE", D_NEGOTIATE}, {"D_SWITCH", D_SWITCH},
    {"D_ADAPTER", D_ADAPTER},     {"D_MACHINE", D_MACHINE},
    {"D_FULLDEBUG", D_FULLDEBUG}, {"D_KERNEL", D_KERNEL},
    {"D_MUSTER", D_MUSTER},       {"D_JOB", D_JOB},
    {"D_HIERARCHICAL", D_HIERARCHICAL}, {"D_RESERVATION", D_RESERVATION},
    {"D_CONSUMABLE", D_CONSUMABLE},     {"D_JOBQUEUE", D_JOBQUEUE},
    {"D_ACCOUNT", D_ACCOUNT},     {"D_DATABASE", D_DATABASE},
    {"D_FAIRSHARE", D_FAIRSHARE}, {"D_USAGE", D_USAGE},
    {"D_CKPTLIB", D_CKPTLIB},     {"D_ARRIVAL", D_ARRIVAL},
    {"D_REFCOUNT", D_REFCOUNT},   {"D_JOBFILES", D_JOBFILES},
    {"D_AFFINITY", D_AFFINITY},   {"D_SCHEDULE", D_SCHEDULE},
    {"D_TRANSACTION", D_TRANSACTION},
    {"D_SNAPWELL", D_SNAPWELL},   {"D_ALL", D_ALL},
    {nullptr, 0},
};
}  // namespace brev

namespace {
std::atomic<uint64_t> g_mask{D_ALWAYS};
std::atomic<Printer*> g_printer{nullptr};
char g_command[256] = "";
std::mutex g_stderrMutex;
std::mutex g_catMutex;
// (nl_catd)-1, which catopen() returns on failure, stands for closed. Read and written under
// g_catMutex.
nl_catd g_cat = (nl_catd)-1;

uint64_t currentMask() {
    Printer* p = g_printer.load(std::memory_order_acquire);
    return p ? p->mask() : g_mask.load(std::memory_order_relaxed);
}

// Formats fmt (the catalogue's text for set/number when one is open) with ap into out.
void formatText(string& out, bool catalogue, int set, int number, const char* fmt, va_list ap) {
    string translated;  // the catalogue's text stays valid only while the catalogue is open
    if (catalogue && fmt) {
        std::lock_guard<std::mutex> g(g_catMutex);
        if (g_cat != (nl_catd)-1) {
            // catgets() returns fmt itself when the catalogue has no such message, so another
            // pointer means a found text. That text is formatted with the caller's arguments and
            // must take the same ones as the default.
            const char* t = catgets(g_cat, set, number, fmt);
            if (t && t != fmt) {
                translated = t;
                fmt = translated.c_str();
            }
        }
    }
    if (!fmt) {
        out.clear();
        return;
    }
    char buf[1024];
    va_list ap2;
    va_copy(ap2, ap);
    // n is the full length without the terminator: 1023 characters still fit in buf, 1024 go
    // through the heap with the second argument list.
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) {
        out.clear();
    } else if (n < (int)sizeof buf) {
        out = string(buf, n);
    } else {
        char* big = new char[n + 1];
        std::vsnprintf(big, n + 1, fmt, ap2);
        out = string(big, n);
        delete[] big;
    }
    va_end(ap2);
}

void emit(const string& text) {
    Printer* p = g_printer.load(std::memory_order_acquire);
    if (p) {
        p->write(text.c_str(), text.length());
        return;
    }
    std::lock_guard<std::mutex> g(g_stderrMutex);
    std::fwrite(text.c_str(), 1, text.length(), stderr);
    std::fflush(stderr);
}

// The flags a message is written under: the catalogue marker is no flag, and no flag at all
// means D_ALWAYS.
uint64_t messageFlags(uint64_t flags) {
    // 0x80 alone becomes 0 and so D_ALWAYS; 0x82 becomes 0x2.
    flags &= ~D_CATALOG;
    return flags ? flags : D_ALWAYS;
}

bool enabled(uint64_t flags) { return (messageFlags(flags) & (currentMask() | D_ALWAYS)) != 0; }
}  // namespace

void vdprintfx(uint64_t flags, const char* fmt, va_list ap) {
    if (!enabled(flags)) return;
    string text;
    formatText(text, false, 0, 0, fmt, ap);
    if (!text.empty()) emit(text);
}

void dprintfx(uint64_t flags, const char* fmt, ...) {
    if (!enabled(flags)) return;
    va_list ap;
    va_start(ap, fmt);
    string text;
    formatText(text, false, 0, 0, fmt, ap);
    va_end(ap);
    if (!text.empty()) emit(text);
}

void dprintfx(uint64_t flags, int set, int number, const char* defaultText, ...) {
    if (!enabled(flags)) return;
    va_list ap;
    va_start(ap, defaultText);
    string text;
    formatText(text, true, set, number, defaultText, ap);
    va_end(ap);
    if (!text.empty()) emit(text);
}

void vdprintf_catalogue(string& out, int set, int number, const char* defaultText, va_list ap) {
    formatText(out, true, set, number, defaultText, ap);
}

// The flags are ignored: the text is built whatever the mask says.
void dprintfToBuf(string& buf, uint64_t, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    formatText(buf, false, 0, 0, fmt, ap);
    va_end(ap);
}

void dprintfToBuf(string& buf, uint64_t, int set, int number, const char* defaultText, ...) {
    va_list ap;
    va_start(ap, defaultText);
    formatText(buf, true, set, number, defaultText, ap);
    va_end(ap);
}

int dprintf_flag_is_set(uint64_t flags) { return enabled(flags) ? 1 : 0; }

const char* dprintf_command() { return g_command; }

void dprintf_init(const char* program) {
    if (!program) program = "";
    const char* base = std::strrchr(program, '/');
    base = base ? base + 1 : program;
    std::snprintf(g_command, sizeof g_command, "%s", base);
    // The system's message catalogue, when one is installed; default texts otherwise.
    bool open;
    {
        // The lock ends with this block, since dprintf_open_catalogue() takes the same mutex and
        // would deadlock if it were still held.
        std::lock_guard<std::mutex> g(g_catMutex);
        open = g_cat != (nl_catd)-1;
    }
    if (!open) dprintf_open_catalogue("brev.cat");
}

void dprintf_set_mask(uint64_t mask) {
    mask = (mask | D_ALWAYS) & ~D_CATALOG;
    // Kept here even when a printer is set, so the mask still counts once the printer is taken
    // away.
    g_mask.store(mask);
    if (Printer* p = g_printer.load()) p->setMask(mask);
}

uint64_t dprintf_get_mask() { return currentMask() | D_ALWAYS; }

// Words are applied left to right on top of D_ALWAYS, split at spaces and commas. D_NETWORK,0x20
// -D_NETWORK goes 0x1, 0x5, 0x25 and ends as 0x21. A word that is no flag is skipped and, when
// unknown is given, added to it without its leading minus.
uint64_t dprintf_parse_flags(const char* value, string* unknown) {
    uint64_t mask = D_ALWAYS;
    if (unknown) unknown->clear();
    if (!value) return mask;
    const char* p = value;
    while (*p) {
        while (*p && (std::isspace((unsigned char)*p) || *p == ',')) ++p;
        if (!*p) break;
        const char* b = p;
        while (*p && !std::isspace((unsigned char)*p) && *p != ',') ++p;
        string word(b, (int)(p - b));
        bool remove = false;
        if (word.startsWith("-")) {
            remove = true;
            word = word.substr(1);
        }
        uint64_t f = 0;
        bool known = false;
        if (!word.empty() && std::isdigit((unsigned char)word[0])) {
            char* end = nullptr;
            // Base 0 takes 0x10 as 16 and 010 as 8; a word such as 12ab leaves end on the a and
            // stays unknown.
            unsigned long long v = std::strtoull(word.c_str(), &end, 0);
            if (end && *end == '\0') {
                f = v;
                known = true;
            }
        } else {
            string up(word);
            up.toUpper();
            for (const brev::DebugFlagName* n = brev::kDebugFlagNames; n->name; ++n) {
                if (up == n->name) {
                    f = n->flag;
                    known = true;
                    break;
                }
            }
        }
        if (!known) {
            if (unknown) {
                if (!unknown->empty()) *unknown += ' ';
                *unknown += word;
            }
            continue;
        }
        if (remove) mask &= ~f;
        else mask |= f;
    }
    // Done last, so that -D_ALL still leaves D_ALWAYS on.
    return (mask | D_ALWAYS) & ~D_CATALOG;
}

void dprintf_set_printer(Printer* printer) {
    // The mask is set before the printer is published, so a thread that sees the new printer sees
    // its full mask. Null sends output back to stderr under g_mask.
    if (printer) printer->setMask(printer->mask() | g_mask.load());
    g_printer.store(printer, std::memory_order_release);
}

int dprintf_open_catalogue(const char* name) {
    if (!name) return -1;
    nl_catd c = catopen(name, NL_CAT_LOCALE);
    if (c == (nl_catd)-1) return -1;
    std::lock_guard<std::mutex> g(g_catMutex);
    // Under the lock no formatText() is reading the old catalogue. A failed catopen() has returned
    // before this, so the old one stays open then.
    if (g_cat != (nl_catd)-1) catclose(g_cat);
    g_cat = c;
    return 0;
}

// Later messages use their default texts; a second call does nothing.
void dprintf_close_catalogue() {
    std::lock_guard<std::mutex> g(g_catMutex);
    if (g_cat != (nl_catd)-1) catclose(g_cat);
    g_cat = (nl_catd)-1;
}

Printer* brevDefaultPrinter() { return g_printer.load(std::memory_order_acquire); }
