/*
 * Implements a counted text that sits in inline_ while short and in a heap block otherwise;
 * onHeap_ says which. Constructors, assignments and operators build on assign, reserve and append,
 * which manage the storage; assign and append also accept a source that lies inside the string
 * itself. Changes leave a zero byte at text()[len_], which the strstr and strtoll calls here need.
 * Lengths are kept as int.
 */
#include "core/String.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

static_assert(sizeof(string) == 32, "a string is 32 bytes");

string::string() : len_(0), onHeap_(false) { inline_[0] = '\0'; }


string::string(const char* s) : string() {
    if (s) assign(s, (int)std::strlen(s));
}

string::string(const char* s, int len) : string() {
    if (s && len > 0) assign(s, len);
}

string::string(const std::string& s) : string() { assign(s.data(), (int)s.size()); }

string::string(std::string_view s) : string() { assign(s.data(), (int)s.size()); }

string::string(int value) : string() {
    // The longest int, -2147483648, takes 11 characters and a final zero, so it fits in 16 bytes.
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%d", value);
    assign(buf, n);
}

string::string(long long value) : string() {
    // The longest value, -9223372036854775808, needs 21 of the 24 bytes with its final zero.
    char buf[24];
    int n = std::snprintf(buf, sizeof buf, "%lld", value);
    assign(buf, n);
}

string::string(unsigned value) : string() {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%u", value);
    assign(buf, n);
}

string::string(const string& other) : string() { assign(other.c_str(), other.len_); }

string::string(string&& other) noexcept : string() {
    // The heap block changes owner: with other.onHeap_ cleared, the destructor of other does not
    // free what this string now holds. An inline text is copied with its final zero. Either way
    // other ends up empty and usable.
    if (other.onHeap_) {
        heap_ = other.heap_;
        onHeap_ = true;
        len_ = other.len_;
        other.onHeap_ = false;
    } else {
        std::memcpy(inline_, other.inline_, other.len_ + 1);
        len_ = other.len_;
    }
    other.len_ = 0;
    other.inline_[0] = '\0';
}

string::~string() {
    if (onHeap_) delete[] heap_.text;
}

string& string::operator=(const string& other) {
    if (this != &other) assign(other.c_str(), other.len_);
    return *this;
}

string& string::operator=(string&& other) noexcept {
    // Without this test a self-move would delete the heap block and then keep its address.
    if (this == &other) return *this;
    if (other.onHeap_) {
        if (onHeap_) delete[] heap_.text;
        heap_ = other.heap_;
        onHeap_ = true;
        len_ = other.len_;
        other.onHeap_ = false;
    } else {
        assign(other.inline_, other.len_);
    }
    other.len_ = 0;
    other.inline_[0] = '\0';
    return *this;
}

string& string::operator=(const char* s) {
    // Null counts as empty text.
    if (!s) {
        clear();
    } else if (s >= c_str() && s <= c_str() + len_) {
        // A tail of this very text.
        string copy(s);
        *this = std::move(copy);
    } else {
        assign(s, (int)std::strlen(s));
    }
    return *this;
}

// capacity() leaves out the final zero, hence room + 1. Doubling keeps repeated appends cheap:
// from 40, a request for 41 gives 80 and one for 200 gives 200. The text is kept, and a smaller
// request changes nothing.
void string::reserve(int n) {
    if (n <= capacity()) return;
    int room = capacity() * 2;
    if (room < n) room = n;
    char* fresh = new char[room + 1];
    std::memcpy(fresh, c_str(), len_ + 1);
    if (onHeap_) delete[] heap_.text;
    heap_.text = fresh;
    heap_.capacity = room;
    onHeap_ = true;
}

// Replaces the whole text. Growth is to exactly n, not doubled as in reserve, and n must not be
// negative. memmove is needed because s may overlap the text it replaces.
void string::assign(const char* s, int n) {
    if (n <= capacity()) {
        std::memmove(text(), s, n);
    } else {
        // The text may be a part of this one: it is copied before the old buffer goes.
        char* fresh = new char[n + 1];
        std::memcpy(fresh, s, n);
        if (onHeap_) delete[] heap_.text;
        heap_.text = fresh;
        heap_.capacity = n;
        onHeap_ = true;
    }
    len_ = n;
    text()[n] = '\0';
}

string& string::append(const char* s, int n) {
    if (!s || n <= 0) return *this;
    // reserve would delete the block that s points into, so the piece is copied out first. When
    // the result fits, nothing is reallocated and the memmove below is enough.
    if (s >= text() && s < text() + len_ + 1 && len_ + n > capacity()) {
        // Appending part of itself across a reallocation.
        string copy(s, n);
        return append(copy.text(), n);
    }
    reserve(len_ + n);
    std::memmove(text() + len_, s, n);
    len_ += n;
    text()[len_] = '\0';
    return *this;
}

string& string::operator+=(const string& s) { return append(s.text(), s.len_); }
string& string::operator+=(const char* s) { return s ? append(s, (int)std::strlen(s)) : *this; }
string& string::operator+=(char c) { return append(&c, 1); }

int string::find(char c, int from) const {
    if (from < 0) from = 0;
    for (int i = from; i < len_; ++i)
        if (text()[i] == c) return i;
    return -1;
}

// The answer counts from the start of the text, not from `from`: in "abcabc", find("bc", 2) gives
// 4. The search ends at the first zero byte, as strstr does.
int string::find(const char* s, int from) const {
    if (!s) return -1;
    if (from < 0) from = 0;
    if (from > len_) return -1;
    const char* hit = std::strstr(text() + from, s);
    return hit ? (int)(hit - text()) : -1;
}

int string::rfind(char c) const {
    for (int i = len_ - 1; i >= 0; --i)
        if (text()[i] == c) return i;
    return -1;
}

// Arguments out of range are clamped, not refused: on "hello", (3, 10) gives "lo", (9, 1) gives an
// empty string, and a negative n means up to the end.
string string::substr(int pos, int n) const {
    if (pos < 0) pos = 0;
    if (pos > len_) pos = len_;
    if (n < 0 || pos + n > len_) n = len_ - pos;
    return string(text() + pos, n);
}

bool string::startsWith(const char* prefix) const {
    if (!prefix) return false;
    size_t n = std::strlen(prefix);
    return n <= (size_t)len_ && std::memcmp(text(), prefix, n) == 0;
}

bool string::endsWith(const char* suffix) const {
    if (!suffix) return false;
    size_t n = std::strlen(suffix);
    // The length test must come first: for a longer suffix, text() + len_ - n would lie before the
    // text.
    return n <= (size_t)len_ && std::memcmp(text() + len_ - n, suffix, n) == 0;
}

// The storage is kept, so later text can reuse it.
void string::clear() {
    len_ = 0;
    text()[0] = '\0';
}

string& string::toLower() {
    // The cast matters for bytes above 127: tolower is undefined for negative values other than
    // EOF.
    for (int i = 0; i < len_; ++i) text()[i] = (char)std::tolower((unsigned char)text()[i]);
    return *this;
}

string& string::toUpper() {
    for (int i = 0; i < len_; ++i) text()[i] = (char)std::toupper((unsigned char)text()[i]);
    return *this;
}

string& string::trim() {
    int b = 0, e = len_;
    while (b < e && std::isspace((unsigned char)text()[b])) ++b;
    while (e > b && std::isspace((unsigned char)text()[e - 1])) --e;
    // For "  ab " b is 2 and e is 4, so two characters move to the front. An all-blank text ends
    // with b equal to e and becomes empty.
    if (b > 0 || e < len_) {
        std::memmove(text(), text() + b, e - b);
        len_ = e - b;
        text()[len_] = '\0';
    }
    return *this;
}

string string::format(const char* fmt, ...) {
    string out;
    if (!fmt) return out;
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // The first vsnprintf uses up ap, so the second pass needs its own copy.
    va_copy(ap2, ap);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(ap2);
        return out;
    }
    // Up to 255 characters fit buf with the final zero; from 256 on, the text is formatted again
    // straight into the reserved storage.
    if (n < (int)sizeof buf) {
        out.assign(buf, n);
    } else {
        out.reserve(n);
        std::vsnprintf(out.text(), n + 1, fmt, ap2);
        out.len_ = n;
    }
    va_end(ap2);
    return out;
}

// Reads base 10 after leading blanks and stops at the first other character: "12ab" gives 12, and
// a text without digits gives 0. Values out of range come back as the nearest long long limit.
long long string::toLong() const { return std::strtoll(text(), nullptr, 10); }

string operator+(const string& a, const string& b) {
    string r(a);
    r += b;
    return r;
}
string operator+(const string& a, const char* b) {
    string r(a);
    r += b;
    return r;
}
string operator+(const char* a, const string& b) {
    string r(a);
    r += b;
    return r;
}
string operator+(const string& a, char c) {
    string r(a);
    r += c;
    return r;
}

bool operator==(const string& a, const string& b) { return a.view() == b.view(); }
// A null pointer compares as empty text, here and in the ordering operators.
bool operator==(const string& a, const char* b) { return a.view() == std::string_view(b ? b : ""); }
bool operator==(const char* a, const string& b) { return b == a; }
bool operator!=(const string& a, const string& b) { return !(a == b); }
bool operator!=(const string& a, const char* b) { return !(a == b); }
bool operator!=(const char* a, const string& b) { return !(b == a); }
bool operator<(const string& a, const string& b) { return a.view() < b.view(); }
bool operator<(const string& a, const char* b) { return a.view() < std::string_view(b ? b : ""); }
bool operator<(const char* a, const string& b) { return std::string_view(a ? a : "") < b.view(); }
bool operator>(const string& a, const string& b) { return b < a; }
bool operator<=(const string& a, const string& b) { return !(b < a); }
bool operator>=(const string& a, const string& b) { return !(a < b); }

// write is unformatted output, so a field width set on the stream does not pad the text.
std::ostream& operator<<(std::ostream& os, const string& s) { return os.write(s.c_str(), s.length()); }
