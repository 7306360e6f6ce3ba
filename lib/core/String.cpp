#include "core/String.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

namespace {
constexpr int kInlineRoom = string::kInline - 1;
}

string::string() : text_(inline_), capacity_(kInlineRoom), len_(0) { inline_[0] = '\0'; }

string::string(const char* s) : string() {
    if (s) assign(s, (int)std::strlen(s));
}

string::string(const char* s, int len) : string() {
    if (s && len > 0) assign(s, len);
}

string::string(const std::string& s) : string() { assign(s.data(), (int)s.size()); }

string::string(std::string_view s) : string() { assign(s.data(), (int)s.size()); }

string::string(int value) : string() {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%d", value);
    assign(buf, n);
}

string::string(long long value) : string() {
    char buf[24];
    int n = std::snprintf(buf, sizeof buf, "%lld", value);
    assign(buf, n);
}

string::string(unsigned value) : string() {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%u", value);
    assign(buf, n);
}

string::string(const string& other) : string() { assign(other.text_, other.len_); }

string::string(string&& other) noexcept : string() {
    if (other.text_ != other.inline_) {
        text_ = other.text_;
        capacity_ = other.capacity_;
        len_ = other.len_;
        other.text_ = other.inline_;
        other.capacity_ = kInlineRoom;
        other.len_ = 0;
        other.inline_[0] = '\0';
    } else {
        std::memcpy(inline_, other.inline_, other.len_ + 1);
        len_ = other.len_;
        other.len_ = 0;
        other.inline_[0] = '\0';
    }
}

string::~string() {
    if (text_ != inline_) delete[] text_;
}

string& string::operator=(const string& other) {
    if (this != &other) assign(other.text_, other.len_);
    return *this;
}

string& string::operator=(string&& other) noexcept {
    if (this == &other) return *this;
    if (other.text_ != other.inline_) {
        if (text_ != inline_) delete[] text_;
        text_ = other.text_;
        capacity_ = other.capacity_;
        len_ = other.len_;
        other.text_ = other.inline_;
        other.capacity_ = kInlineRoom;
        other.len_ = 0;
        other.inline_[0] = '\0';
    } else {
        assign(other.text_, other.len_);
        other.len_ = 0;
        other.inline_[0] = '\0';
    }
    return *this;
}

string& string::operator=(const char* s) {
    if (!s) {
        clear();
    } else if (s >= text_ && s <= text_ + len_) {
        // A tail of this very text.
        string copy(s);
        *this = std::move(copy);
    } else {
        assign(s, (int)std::strlen(s));
    }
    return *this;
}

void string::reserve(int n) {
    if (n <= capacity_) return;
    int room = capacity_ * 2;
    if (room < n) room = n;
    char* fresh = new char[room + 1];
    std::memcpy(fresh, text_, len_ + 1);
    if (text_ != inline_) delete[] text_;
    text_ = fresh;
    capacity_ = room;
}

void string::assign(const char* s, int n) {
    if (n <= capacity_) {
        std::memmove(text_, s, n);
    } else {
        char* fresh = new char[n + 1];
        std::memcpy(fresh, s, n);
        if (text_ != inline_) delete[] text_;
        text_ = fresh;
        capacity_ = n;
    }
    len_ = n;
    text_[n] = '\0';
}

string& string::append(const char* s, int n) {
    if (!s || n <= 0) return *this;
    if (s >= text_ && s < text_ + len_ + 1 && len_ + n > capacity_) {
        // Appending part of itself across a reallocation.
        string copy(s, n);
        return append(copy.text_, n);
    }
    reserve(len_ + n);
    std::memmove(text_ + len_, s, n);
    len_ += n;
    text_[len_] = '\0';
    return *this;
}

string& string::operator+=(const string& s) { return append(s.text_, s.len_); }
string& string::operator+=(const char* s) { return s ? append(s, (int)std::strlen(s)) : *this; }
string& string::operator+=(char c) { return append(&c, 1); }

int string::find(char c, int from) const {
    if (from < 0) from = 0;
    for (int i = from; i < len_; ++i)
        if (text_[i] == c) return i;
    return -1;
}

int string::find(const char* s, int from) const {
    if (!s) return -1;
    if (from < 0) from = 0;
    if (from > len_) return -1;
    const char* hit = std::strstr(text_ + from, s);
    return hit ? (int)(hit - text_) : -1;
}

int string::rfind(char c) const {
    for (int i = len_ - 1; i >= 0; --i)
        if (text_[i] == c) return i;
    return -1;
}

string string::substr(int pos, int n) const {
    if (pos < 0) pos = 0;
    if (pos > len_) pos = len_;
    if (n < 0 || pos + n > len_) n = len_ - pos;
    return string(text_ + pos, n);
}

bool string::startsWith(const char* prefix) const {
    if (!prefix) return false;
    size_t n = std::strlen(prefix);
    return n <= (size_t)len_ && std::memcmp(text_, prefix, n) == 0;
}

bool string::endsWith(const char* suffix) const {
    if (!suffix) return false;
    size_t n = std::strlen(suffix);
    return n <= (size_t)len_ && std::memcmp(text_ + len_ - n, suffix, n) == 0;
}

void string::clear() {
    len_ = 0;
    text_[0] = '\0';
}

string& string::toLower() {
    for (int i = 0; i < len_; ++i) text_[i] = (char)std::tolower((unsigned char)text_[i]);
    return *this;
}

string& string::toUpper() {
    for (int i = 0; i < len_; ++i) text_[i] = (char)std::toupper((unsigned char)text_[i]);
    return *this;
}

string& string::trim() {
    int b = 0, e = len_;
    while (b < e && std::isspace((unsigned char)text_[b])) ++b;
    while (e > b && std::isspace((unsigned char)text_[e - 1])) --e;
    if (b > 0 || e < len_) {
        std::memmove(text_, text_ + b, e - b);
        len_ = e - b;
        text_[len_] = '\0';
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
    va_copy(ap2, ap);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(ap2);
        return out;
    }
    if (n < (int)sizeof buf) {
        out.assign(buf, n);
    } else {
        out.reserve(n);
        std::vsnprintf(out.text_, n + 1, fmt, ap2);
        out.len_ = n;
    }
    va_end(ap2);
    return out;
}

long long string::toLong() const { return std::strtoll(text_, nullptr, 10); }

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

std::ostream& operator<<(std::ostream& os, const string& s) { return os.write(s.c_str(), s.length()); }
