#pragma once
// Mail handed over to be sent later, in the order handed over, by a thread of its own: a
// daemon answering its peers does not wait for the mail program. While the mail program is
// slow to take mail (each try bounded as LocalMailer says), at most kMaxWaiting mails wait;
// what is handed over beyond that is not sent, and the log says how much.
#include "daemon/LocalMailer.h"

class MailQueue {
public:
    // Takes the composed mail (and its ownership); it is sent and deleted by the mail thread.
    static void post(Mailer* m);
    // Waits until every mail posted so far was sent, at most `seconds` (negative: no bound);
    // true when none is left.
    static bool flush(int seconds = -1);
    static constexpr size_t kMaxWaiting = 10000;
    // The bound above, smaller in tests.
    static void setMaxWaiting(size_t n);
};
