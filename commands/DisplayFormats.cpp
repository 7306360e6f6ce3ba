/*
 * Turns times, byte counts, limits and string lists into display text. The byte formats share one
 * scaling routine, and the limit formats share one test for unlimited. The two list joiners return
 * memory from strdup, which the caller must free.
 */
#include "commands/DisplayFormats.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "commands/CmdUtil.h"

// `buffer` must hold 64 bytes. A text that does not fit becomes empty.
char* NLS_Time_r(char* buffer, time_t t) {
    struct tm tmv;
    localtime_r(&t, &tmv);
    if (strftime(buffer, 64, "%a %b %e %H:%M:%S %Y", &tmv) == 0) buffer[0] = '\0';
    return buffer;
}

string StepTimeText(time_t t) {
    if (t == 0) return string();
    char buf[64];
    return string(NLS_Time_r(buf, t));
}

namespace {
const char* kUnits[] = {"b", "kb", "mb", "gb", "tb", "pb", "eb"};

// Negative counts show as 0. 1536 gives "1.500 kb", or "2 kb" without decimals. The unit is chosen
// before rounding, so 1048575 without decimals is "1024 kb".
string& abbreviated(string& out, long long bytes, bool decimals) {
    if (bytes < 0) bytes = 0;
    int unit = 0;
    long double v = (long double)bytes;
    while (v >= 1024.0L && unit < 6) {
        v /= 1024.0L;
        unit++;
    }
    if (unit == 0)
        out = string::format("%lld %s", bytes, kUnits[0]);
    else if (decimals)
        out = string::format("%.3Lf %s", v, kUnits[unit]);
    else
        out = string::format("%.0Lf %s", v, kUnits[unit]);
    return out;
}

bool unlimited(long long v) { return v < 0 || v == LLONG_MAX; }
}  // namespace

string& AbbreviatedByteFormat2(string& out, long long bytes) { return abbreviated(out, bytes, true); }
string& AbbreviatedByteFormat3(string& out, long long bytes) { return abbreviated(out, bytes, false); }

string& FormatByteLimit(string& out, long long limit) {
    if (unlimited(limit)) return out = "unlimited";
    string a;
    AbbreviatedByteFormat2(a, limit);
    out = string::format("%s (%lld bytes)", a.c_str(), limit);
    return out;
}

string& FormatUnitLimit(string& out, long long limit) {
    if (unlimited(limit)) return out = "unlimited";
    out = string::format("%lld", limit);
    return out;
}

// A negative limit means none: hard 100 cuts soft 200 or -1 to 100, while hard -1 leaves 200
// alone.
void AdjustSoftLimit64(long long* hard, long long* soft) {
    if (*soft < 0) *soft = *hard;
    else if (*hard >= 0 && *soft > *hard) *soft = *hard;
}

void AdjustSoftLimit32(int* hard, int* soft) {
    long long h = *hard, s = *soft;
    AdjustSoftLimit64(&h, &s);
    *soft = (int)s;
}

// Without `indent` the entries join with nothing between them. The first entry that would pass
// 8190 characters, join included, is left out whole with all after it.
char* VectorStringToChar3(const std::vector<string>& list, int indent) {
    static const char* kJoin = "\n                      ";  // a newline and 22 blanks
    string out;
    for (size_t i = 0; i < list.size(); i++) {
        string piece = (i && indent) ? string(kJoin) + list[i] : list[i];
        if ((long long)out.length() + (long long)piece.length() > 8190) {
            if (Cmd_Debug)
                std::fprintf(brev::cmdOut(),
                             "Warning: buffer size of 8192 bytes exceeded. The following string will be truncated.\n%s\n",
                             out.c_str());
            break;
        }
        out += piece;
    }
    char* p = strdup(out.c_str());
    if (!p) OutOfMemory();
    return p;
}

// A limit of 0 or less means no limit. For ab, cd, e with a comma and limit 4 the result is "ab":
// ",cd" would make 5, and e is not tried.
char* VectorStringToChar4(const std::vector<string>& list, const char* separator, int limit) {
    string out;
    for (size_t i = 0; i < list.size(); i++) {
        string piece = i ? string(separator) + list[i] : list[i];
        if (limit > 0 && (long long)out.length() + (long long)piece.length() > (long long)limit) break;
        out += piece;
    }
    char* p = strdup(out.c_str());
    if (!p) OutOfMemory();
    return p;
}

// `blanks` must not be negative. A final newline gets no margin after it: "a\nb\n" with 2 gives "
// a\n  b\n".
string Margin(const string& text, int blanks) {
    string pad(std::string((size_t)blanks, ' ').c_str());
    string out = text.length() ? pad : string();
    for (int i = 0; i < (int)text.length(); i++) {
        out += text[i];
        if (text[i] == '\n' && i + 1 < (int)text.length()) out += pad;
    }
    return out;
}

// Text of only blanks, tabs and newlines gives an empty string, as `b` reaches `e`.
string Strip(const string& text) {
    int b = 0, e = (int)text.length();
    while (b < e && strchr(" \t\n", text[b])) b++;
    while (e > b && strchr(" \t\n", text[e - 1])) e--;
    return text.substr(b, e - b);
}
