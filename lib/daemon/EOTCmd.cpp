#include "daemon/EOTCmd.h"

#include "wire/BvStream.h"
#include "wire/SslFileDesc.h"
#include "thread/Thread.h"

int EOTCmd::set_thread_control() {
    Thread::loseControl();
    return 0;
}

void EOTCmd::do_command() {
    if (!stream) return;
    // The stream's own end-of-record writes the "%s, fd = %d." trace.
    stream->endofrecord(TRUE);
    // On a connection to another cluster the TLS layer ends in order with the batch, which
    // keeps its session resumable for the queue's next connection.
    if (stream->tlsConnection())
        if (auto* ssl = dynamic_cast<SslFileDesc*>(stream->fileDesc())) ssl->sslShutdown();
}
