#pragma once
// Mail handed over to be sent later, in the order handed over, by a thread of its own: a
// daemon answering its peers does not wait for the mail program.
#include "daemon/LocalMailer.h"

class MailQueue {
public:
    // Takes the composed mail (and its ownership); it is sent and deleted by the mail thread.
    static void post(Mailer* m);
    // Waits until every mail posted so far was sent, at most `seconds` (negative: no bound);
    // true when none is left.
    static bool flush(int seconds = -1);
};
