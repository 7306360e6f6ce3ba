#include "wire/MoveSpoolMessages.h"

namespace brev {
namespace wire {

// Encoding routes a copy: the stream's routines take their values by reference.

int MoveSpoolHeader::encode(BvStream& s) const {
    MoveSpoolHeader c = *this;
    return s.route(c.lastJob) && s.route(c.apiPort) && s.route(c.originalScheddHost);
}
int MoveSpoolHeader::decode(BvStream& s) {
    return s.route(lastJob) && s.route(apiPort) && apiPort >= 0 && apiPort <= 65535 && s.route(originalScheddHost);
}

int MoveSpoolReturn::encode(BvStream& s) const {
    MoveSpoolReturn c = *this;
    return s.route(c.dataType) && s.route(c.jobId) && s.route(c.rc) && s.route(c.message) && s.route(c.final);
}
int MoveSpoolReturn::decode(BvStream& s) {
    return s.route(dataType) && s.route(jobId) && s.route(rc) && s.route(message) &&
           message.length() <= maxMessage && s.route(final);
}

}  // namespace wire
}  // namespace brev
