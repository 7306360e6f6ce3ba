#pragma once
// What a step asks of and is given on its machines beyond the machines themselves: the
// consumable resource requirements of its tasks and nodes (`BvResourceReq`, kept in a
// `ResourceReqList`) with the parser of their text form, the CPU set of one task on one
// machine (`CpuUsage`), one network the step uses (`BvNetworkUsage`), and the small value
// helpers the modify requests use (`Size3D` and `parseDimension`, `i64toi32`).
#include <climits>
#include <memory>
#include <vector>

#include "core/String.h"
#include "model/BitArray.h"

// One requirement: a resource name and its amount.
class BvResourceReq {
public:
    BvResourceReq() = default;
    BvResourceReq(const string& name, unsigned long long amount, int kind) : name(name), amount(amount), kind(kind) {}
    void set_mpl_id(int id) { mplId = id; }

    string name;
    unsigned long long amount = 0;
    int kind = 1;   // 1: a consumable requirement
    int mplId = 0;  // the pool the amount is counted in; 0 the machine's own
};

// The requirements of a task or a node, in the order they were added.
class ResourceReqList {
public:
    // Adds a requirement, or sets the amount of the one of that name (case ignored).
    void add(const string& name, unsigned long long amount);
    // The requirement of that name (case ignored), or null.
    BvResourceReq* find(const string& name);
    void clear() { _reqs.clear(); }
    bool empty() const { return _reqs.empty(); }
    int count() const { return (int)_reqs.size(); }
    std::vector<BvResourceReq>& all() { return _reqs; }
    const std::vector<BvResourceReq>& all() const { return _reqs; }

    // Wire and job-queue form: name, amount, name, amount, ... as texts.
    std::vector<string> texts() const;
    void fromTexts(const std::vector<string>& v);

private:
    std::vector<BvResourceReq> _reqs;
};

// One parsed entry of a requirement text. `duplicate` marks a name that an earlier entry
// of the text already gave, `zero` an amount of 0; such entries are left out by callers.
struct ParsedResource {
    string name;
    unsigned long long amount = 0;
    int duplicate = 0;
    int zero = 0;
};

// Parses "name(amount) name(amount) ..." (blanks or commas between entries). Returns the
// number of entries; `error` is set (and nothing is to be used) when an entry has no name,
// no closing parenthesis or an amount that is not a whole non-negative number. An empty
// text gives no entries and no error. `kind` is the kind of requirement the text is for
// (1 consumable); the rules are the same for every kind.
int ParseConsumableResourceNameCount(const string& text, int kind, std::vector<ParsedResource>& out, int& error);

// A Deepgrid shape: three extents.
struct Size3D {
    int x = 0, y = 0, z = 0;
    bool operator==(const Size3D&) const = default;
};
// "AxBxC" (x or X between the numbers, blanks ignored): true with the three numbers; false
// (shape unchanged) for any other text.
bool parseDimension(const string& text, Size3D& shape);

// A 64-bit value as a 32-bit one, saturated at the ends of the int range rather than
// wrapped, so that a large limit made larger never turns negative.
inline int i64toi32(long long v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return (int)v;
}

// The CPUs one task is bound to on one machine.
class CpuUsage {
public:
    explicit CpuUsage(const BitArray& cpus) : cpus(cpus) {}
    BitArray cpus;
};

// A CPU number of a placement must fit a 128-byte mask.
inline constexpr int kCpuMaskBits = 128 * 8;

// One network a step uses. The execution daemon chooses the adapter by `adapterCode`: 0 by
// network identifier, 1 an adapter whose name begins with "eth", 2 one whose name begins
// with "ml".
struct BvNetworkUsage {
    long long networkId = 0;
    int count = 0;          // 16 bits on the wire of a placement
    int userSpace = 0;      // 1 for user space
    int reserved = 0;
    string name;
    int position = 0;       // counted from 0
    int commMode = 1;       // 0 user space ("US"), 1 IP ("IP")
    int adapterCode = 0;

    const char* modeName() const { return commMode == 0 ? "US" : "IP"; }
    bool operator==(const BvNetworkUsage&) const = default;

    // Wire and job-queue form: eight texts per usage, in member order.
    static std::vector<string> texts(const std::vector<BvNetworkUsage>& v);
    static std::vector<BvNetworkUsage> fromTexts(const std::vector<string>& v);
};
