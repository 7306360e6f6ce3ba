#pragma once
// Mail handed over to be sent later by threads of their own: a daemon answering its peers does
// not wait for the mail program. Up to kSenders mails are with the mail program at once, taken
// in the order they were handed over. While the mail program is slow to take mail (each try
// bounded as LocalMailer says), at most kMaxWaiting mails wait; what is handed over beyond that
// is not sent, and the log says how much.
#include "daemon/LocalMailer.h"

class MailQueue {
public:
    // Takes the composed mail (and its ownership); it is sent and deleted by a mail thread.
    static void post(Mailer* m);
    // Waits until every mail posted so far was sent, at most `seconds` (negative: no bound);
    // true when none is left.
    static bool flush(int seconds = -1);
    static constexpr size_t kMaxWaiting = 10000;
    static constexpr int kSenders = 4;
    // The bound above, smaller in tests.
    static void setMaxWaiting(size_t n);
};
