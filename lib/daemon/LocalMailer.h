#pragma once
// Mail through this machine's mail program (MAIL, default "/usr/sbin/sendmail").
//
// The program is run without a shell, with the argument vector
//   <MAIL> -oi -- <recipient> ...
// and the message (To and Subject headers, a blank line, the body) on its standard input.
// Recipients are user names or addresses (letters, digits and ". _ + - %", one '@' with a
// host); anything else is dropped with a log line. With a host given to initialize, a
// recipient without '@' becomes recipient@host.
//
// The program runs in a process group of its own and has kProgramSeconds to take the mail and
// end: one that hangs (a mail transport that cannot reach its relay, say) is then killed with
// its group and the mail counts as not sent, so that the daemon that sends it (the master
// before it starts a daemon again, the scheduler daemon's mail thread) goes on.
#include <vector>

#include "core/String.h"

class Mailer {
public:
    virtual ~Mailer() = default;
    // Recipients separated by blanks or commas, the host of bare user names (may be empty)
    // and the subject (line breaks in it become blanks).
    virtual void initialize(const string& to, const string& host, const string& subject) = 0;
    virtual void append_line(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
    // 0 when the mail program took the mail (exit status 0), -1 otherwise.
    virtual int send() = 0;
};

class LocalMailer : public Mailer {
public:
    LocalMailer() = default;
    void initialize(const string& to, const string& host, const string& subject) override;
    void append_line(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    int send() override;

    // The recipients kept by initialize, in order.
    const std::vector<string>& recipients() const { return to_; }
    // The mail program (MAIL of the configuration, else the default); tests may set it.
    void setProgram(const string& p) { program_ = p; }
    // True when `r` is acceptable as a recipient.
    static bool validRecipient(const string& r);
    static constexpr int kProgramSeconds = 30;
    // The bound above, shorter in tests.
    void setProgramSeconds(int s) { programSeconds_ = s; }

private:
    int programSeconds_ = kProgramSeconds;
    std::vector<string> to_;
    string subject_;
    string body_;
    string program_;
};
