#include "wire/FairShareMessages.h"

#include <cmath>

#include "core/Log.h"

namespace brev {
namespace wire {

string FairShareRecord::key() const { return string(kind == Group ? "GROUP:" : "USER:") + name; }

int FairShareRecord::encode(BvStream& s) const {
    string n = name;
    int k = kind;
    double c = cpu;
    long long t = time;
    return s.route(n) && s.route(k) && s.route(c) && s.route(t);
}

int FairShareRecord::decode(BvStream& s) {
    if (!s.route(name) || !s.route(kind) || !s.route(cpu) || !s.route(time)) return 0;
    if (kind != User && kind != Group) {
        dprintfx(D_ALWAYS, "Fair-share record %s has the unknown kind %d; refused.\n", name.c_str(), kind);
        return 0;
    }
    if (name.empty() || !std::isfinite(cpu) || cpu < 0) {
        dprintfx(D_ALWAYS, "Fair-share record \"%s\" carries no name or an invalid usage; refused.\n",
                 name.c_str());
        return 0;
    }
    return 1;
}

int FairShareRecords::encode(BvStream& s) const {
    int n = (int)records.size();
    if (!s.route(n)) return 0;
    for (const FairShareRecord& r : records)
        if (!r.encode(s)) return 0;
    return 1;
}

int FairShareRecords::decode(BvStream& s) {
    records.clear();
    int n = 0;
    if (!s.route(n)) return 0;
    if (n < 0 || n > kMaxFairShareRecords) {
        dprintfx(D_ALWAYS, "A fair-share table of %d records is refused (at most %d).\n", n,
                 kMaxFairShareRecords);
        return 0;
    }
    for (int i = 0; i < n; i++) {
        FairShareRecord r;
        if (!r.decode(s)) return 0;
        records.push_back(std::move(r));
    }
    return 1;
}

int FairShareDataRequest::encode(BvStream& s) const {
    string n = tableName;
    return s.route(n) && table.encode(s);
}

int FairShareDataRequest::decode(BvStream& s) { return s.route(tableName) && table.decode(s); }

int FairShareOrder::encode(BvStream& s) const {
    int o = order;
    if (!s.route(o)) return 0;
    if (order != Restore) return 1;
    string n = restoreName;
    return s.route(n) && table.encode(s);
}

int FairShareOrder::decode(BvStream& s) {
    if (!s.route(order)) return 0;
    if (order != Restore) return 1;
    return s.route(restoreName) && table.decode(s);
}

}  // namespace wire
}  // namespace brev
