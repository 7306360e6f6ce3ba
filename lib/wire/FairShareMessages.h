#pragma once
// The fair-share usage that a scheduler daemon and the central manager exchange: the records
// of a fair-share table (SendFairShareData 153, FairShareOrder 155) and the orders of 155.
//
// A record is one user's or one group's usage: its name, its kind, the CPU seconds used and
// the time of the last addition. Records travel as a count followed by the records; the
// count is checked against kMaxFairShareRecords before anything is read.
#include <vector>

#include "core/String.h"
#include "wire/BodyFields.h"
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
    // The fields in wire order, for both directions; a decoder refuses a record of another
    // kind, without a name or with a usage that is not a number of seconds.
    auto fields() { return fieldList(name, kind, cpu, time, check([this] { return valid(); })); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
    bool valid() const;
    bool operator==(const FairShareRecord&) const = default;
};

// The records of one table.
struct FairShareRecords {
    std::vector<FairShareRecord> records;
    auto fields() { return fieldList(counted(records, kMaxFairShareRecords, "a fair-share table")); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
    bool operator==(const FairShareRecords&) const = default;
};

// SendFairShareData (153): the table's name, then its records; the central manager answers
// one int (its fair-share interval; 0 when it does not schedule by fair share).
struct FairShareDataRequest {
    string tableName;
    FairShareRecords table;
    auto fields() { return std::tie(tableName, table); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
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
    auto fields() { return fieldList(order, when([this] { return order == Restore; }, restoreName, table)); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
    bool operator==(const FairShareOrder&) const = default;
};

}  // namespace wire
}  // namespace brev
