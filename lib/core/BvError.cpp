/*
 * Builds error messages from printf-style or catalogue texts and links an error to the one it
 * follows. An error owns its chain: the destructor deletes previous_, which deletes its own in
 * turn, and explain() walks the same links from newest to oldest.
 */
#include "core/BvError.h"

#include <cstdarg>
#include <cstdio>

#include "core/Log.h"

namespace {
string vformat(const char* fmt, va_list ap) {
    if (!fmt) return string();
    char buf[512];
    va_list ap2;
    // The first vsnprintf uses ap up, so the second pass, for texts of 512 characters or more,
    // needs its own copy.
    va_copy(ap2, ap);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    string out;
    if (n >= 0 && n < (int)sizeof buf) {
        out = string(buf, n);
    } else if (n >= 0) {
        char* big = new char[n + 1];
        std::vsnprintf(big, n + 1, fmt, ap2);
        out = string(big, n);
        delete[] big;
    }
    va_end(ap2);
    return out;
}
}  // namespace

BvError::BvError(int code, const char* fmt, ...) : code_(code) {
    va_list ap;
    va_start(ap, fmt);
    message_ = vformat(fmt, ap);
    va_end(ap);
}

// previous must come from new or be null, since this object deletes it.
BvError::BvError(long long flags, _severity severity, BvError* previous, int set, int number,
                 const char* defaultText, ...)
    : code_(number), severity_(severity), flags_(flags), previous_(previous) {
    va_list ap;
    va_start(ap, defaultText);
    vdprintf_catalogue(message_, set, number, defaultText, ap);
    va_end(ap);
}

// Copies the whole chain, so that two errors do not delete the same previous_.
BvError::BvError(const BvError& o)
    : code_(o.code_), severity_(o.severity_), flags_(o.flags_),
      previous_(o.previous_ ? new BvError(*o.previous_) : nullptr), message_(o.message_) {}

BvError& BvError::operator=(const BvError& o) {
    if (this == &o) return *this;
    BvError* prev = o.previous_ ? new BvError(*o.previous_) : nullptr;
    delete previous_;
    previous_ = prev;
    code_ = o.code_;
    severity_ = o.severity_;
    flags_ = o.flags_;
    message_ = o.message_;
    return *this;
}

BvError::~BvError() { delete previous_; }

string BvError::explain() const {
    string out;
    explain(out);
    return out;
}

void BvError::explain(string& text) const {
    for (const BvError* e = this; e; e = e->previous_) {
        text += e->message_;
        if (!e->message_.endsWith("\n")) text += '\n';
    }
}

void BvError::explain(long long flags) const {
    string text = explain();
    uint64_t f = (uint64_t)flags & ~D_CATALOG;
    // The text goes in as an argument, since a % in a message would otherwise be read as a
    // conversion.
    dprintfx(f, "%s", text.c_str());
}
