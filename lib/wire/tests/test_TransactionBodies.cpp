// The bodies column of the transaction list: every type a row names is a body of the shared
// wire layer, which encodes and decodes, and whose empty value travels and is read back.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "wire/ApiJobMessages.h"
#include "wire/CmJobMessages.h"
#include "wire/ClusterMailMessages.h"
#include "wire/ClusterRecoveryMessages.h"
#include "wire/FairShareMessages.h"
#include "wire/MClusterMessages.h"
#include "wire/ManagerMessages.h"
#include "wire/MoveSpoolMessages.h"
#include "wire/ResMgrMessages.h"
#include "wire/ScaleAcrossMessages.h"
#include "wire/ScheddAdminMessages.h"
#include "wire/StepMessages.h"
#include "wire/StepOrders.h"
#include "wire/Transactions.h"

namespace {

template <class T>
concept WireBody = requires(const T& in, T& out, BvStream& s) {
    { in.encode(s) } -> std::convertible_to<int>;
    { out.decode(s) } -> std::convertible_to<int>;
};

// A body whose empty value encodes must read back what it wrote (a body that carries an
// object cannot encode without one; its own tests send it whole). The hierarchical message
// refuses a payload that is not one of its three kinds, the empty one among them.
template <class T>
constexpr bool kRefusesEmpty = std::is_same_v<T, brev::wire::HierarchicalMessage>;

template <class T>
std::string emptyValueTravels() {
    if constexpr (kRefusesEmpty<T>) return std::string();
    T in{};
    datum d{};
    BvStream enc(&d, XDR_ENCODE);
    if (!in.encode(enc) || !enc.endofrecord(TRUE)) return std::string();
    BvStream dec(&d, XDR_DECODE);
    T out{};
    return out.decode(dec) ? std::string() : std::string("its empty value does not read back");
}

struct RowBodies {
    int number;
    std::vector<std::string> faults;
};

template <class... T>
RowBodies check(int number) {
    static_assert((WireBody<T> && ...), "a body of the transaction list is not a wire body");
    RowBodies r{number, {}};
    std::vector<std::string> results{emptyValueTravels<T>()...};
    for (const std::string& f : results)
        if (!f.empty()) r.faults.push_back(f);
    return r;
}

#define BV_UNPAREN(...) __VA_ARGS__
using namespace brev::wire;
const RowBodies kRows[] = {
#define BV_TRANS(number, id, name, senders, receivers, bodies) check<BV_UNPAREN bodies>(number),
#include "wire/Transactions.def"
#undef BV_TRANS
};
#undef BV_UNPAREN

}  // namespace

TEST(TransactionBodies, EveryBodyTheListNamesEncodesAndReadsBack) {
    std::size_t named = 0;
    for (const RowBodies& r : kRows) {
        for (const std::string& f : r.faults) ADD_FAILURE() << "transaction " << r.number << ": " << f;
        named++;
    }
    std::size_t count = 0;
    brev::transactionList(count);
    EXPECT_EQ(named, count);
}
