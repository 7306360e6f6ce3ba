#include "daemon/EOTCmd.h"

#include "wire/BvStream.h"
#include "thread/Thread.h"

int EOTCmd::set_thread_control() {
    Thread::loseControl();
    return 0;
}

void EOTCmd::do_command() {
    if (!stream) return;
    // The stream's own end-of-record writes the "%s, fd = %d." trace.
    stream->endofrecord(TRUE);
}
