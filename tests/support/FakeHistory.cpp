/*
 * Serves transaction 49 on a FakePeer: the request is read, the file announced and sent, and the
 * acknowledgement stored in lastAck, with the stream turned from reading to writing and back.
 */
#include "FakeHistory.h"

#include <fcntl.h>

#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/NetFile.h"
#include "wire/ScheddAdminMessages.h"

namespace brevtest {

void FakeHistory::announceFile(BvStream& s) {
    namespace bw = brev::wire;
    bw::HistoryRequest req;
    req.decode(s);
    // The rest of the request is skipped before the stream turns to writing the answer.
    s.skiprecord();
    s.encode();
    bw::HistoryAnswer{bw::HistoryAnswer::FOLLOWS}.encode(s);
    s.endofrecord(TRUE);
}

FakeHistory::FakeHistory(const std::string& path, const char* address) : file(path), peer(address) {
    namespace bw = brev::wire;
    peer.on(49, [this](int, BvStream& s) {
        announceFile(s);
        // Opened anew for each request, so a test can change the file's content between two of
        // them.
        FileDesc* f = FileDesc::open(file.c_str(), O_RDONLY, 0);
        NetFile nf(file.c_str(), f, s);
        nf.send();
        delete f;
        s.decode();
        bw::HistoryAck ack{-1};
        lastAck = ack.decode(s) ? ack.ack : -1;
    });
}

}  // namespace brevtest
