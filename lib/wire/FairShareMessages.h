#pragma once
// The fair-share usage that a scheduler daemon and the central manager exchange: the records
// of a fair-share table (SendFairShareData 153, FairShareOrder 155) and the orders of 155.
//
// A record is one user's or one group's usage: its name, its kind, the CPU seconds used and
// the time of the last addition. Records travel as a count followed by the records; the
// count is checked against kMaxFairShareRecords before anything is read.
#include <vector>

#include "core/String.h"
#include "wire/BvStream.h"

namespace brev {
namespace wire {

constexpr int kMaxFairShareRecords = 1000000;

struct FairShareRecord {
    enum Kind { User = 0, Group = 1 };
    string name;
    int kind = User;
    double cpu = 0;        // CPU seconds used
    long long time = 0;    // seconds since the epoch of the last addition
    // The key of the record in a table and in the spool database: "USER:<name>", "GROUP:<name>".
    string key() const;
    int encode(BvStream& s) const;
    int decode(BvStream& s);
    bool operator==(const FairShareRecord&) const = default;
};

// The records of one table.
struct FairShareRecords {
    std::vector<FairShareRecord> records;
    int encode(BvStream& s) const;
    int decode(BvStream& s);
    bool operator==(const FairShareRecords&) const = default;
};

// SendFairShareData (153): the table's name, then its records; the central manager answers
// one int (its fair-share interval; 0 when it does not schedule by fair share).
struct FairShareDataRequest {
    string tableName;
    FairShareRecords table;
    int encode(BvStream& s) const;
    int decode(BvStream& s);
    bool operator==(const FairShareDataRequest&) const = default;
};

// FairShareOrder (155): the order; order 1 (restore) is followed by the name of the table to
// restore and its records. The scheduler daemon answers one int (0, or -1 when the order
// could not be read).
struct FairShareOrder {
    enum Order { Clear = 0, Restore = 1 };
    int order = Clear;
    string restoreName;         // order 1 only
    FairShareRecords table;     // order 1 only
    int encode(BvStream& s) const;
    int decode(BvStream& s);
    bool operator==(const FairShareOrder&) const = default;
};

}  // namespace wire
}  // namespace brev
