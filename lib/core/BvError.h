#pragma once
// The error object of the foundation: a code and a message, thrown where a caller must
// unwind (some library calls throw it as a pointer; the catcher deletes it).
#include <cstdint>

#include "core/String.h"

class BvError {
public:
    enum _severity { BV_INFO = 0, BV_WARNING = 1, BV_ERROR = 2, BV_FATAL = 3 };

    BvError(int code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // A catalogue message under log flags, with the error it follows (taken over).
    BvError(long long flags, _severity severity, BvError* previous, int set, int number,
            const char* defaultText, ...);
    BvError(const BvError& other);
    BvError& operator=(const BvError& other);
    virtual ~BvError();

    int code() const { return code_; }
    _severity severity() const { return severity_; }
    long long flags() const { return flags_; }
    const BvError* previous() const { return previous_; }
    const string& message() const { return message_; }

    // The message, followed by those of the errors it follows, one per line.
    string explain() const;
    // Appends explain() to text.
    void explain(string& text) const;
    // Writes explain() to the log under the flags.
    void explain(long long flags) const;

private:
    int code_ = 0;
    _severity severity_ = BV_ERROR;
    long long flags_ = 1;
    BvError* previous_ = nullptr;
    string message_;
};
