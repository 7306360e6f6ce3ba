#pragma once
// Bodies of the scheduler daemon's administrator exchanges: the history transfer (49) and the
// purge (71). The purge's request is a routed control-parameter object (config/CmdParms.h).
#include "wire/BodyFields.h"
#include "wire/BvStream.h"

namespace brev {
namespace wire {

// GetHistory (49), from the history merge command: which file it wants (0 the job history,
// any other value the reservation history). A requester below protocol version 90 sends no
// field and always gets the job history.
struct HistoryRequest {
    static constexpr int kSelectorVersion = 90;
    int which = 0;
    // The fields in wire order, for both directions; `version` is the requester's protocol
    // version.
    auto fields(int version) { return fieldList(since(version, kSelectorVersion, which)); }
    int encode(BvStream& s, int version = kSelectorVersion) const { return encodeFields(*this, s, version); }
    int decode(BvStream& s, int version = kSelectorVersion) {
        which = 0;
        return decodeAllFields(*this, s, version);
    }
};

// The daemon's first answer: 1 the file follows (after the end of this record, in the
// NetFile form); -1 the file is empty; -2 no history file is available; -3 the requester is
// not an administrator.
struct HistoryAnswer {
    enum { FOLLOWS = 1, EMPTY = -1, NO_FILE = -2, NOT_AUTHORIZED = -3 };
    int status = 0;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(status); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeFields(*this, s); }
};

// The requester's acknowledgement of a received file: non-zero empties the file, 0 keeps it.
struct HistoryAck {
    int ack = 0;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(ack); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeFields(*this, s); }
};

// Purge (71): 1 the purge was made; REFUSED when the sender may not purge (not an
// administrator, or a user id and name that do not belong together); nothing is purged then.
struct PurgeAnswer {
    enum { DONE = 1, REFUSED = -1 };
    int code = 0;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(code); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeFields(*this, s); }
};

}  // namespace wire
}  // namespace brev
