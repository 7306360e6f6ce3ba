#pragma once
// The system's transactions: number, name, the kinds of program that send it and the
// kinds that serve it, all from the one list in wire/Transactions.def. Code writes the
// names (Trans::JobArrived), never the numbers, and builds route words with routeWord().
#include <cstddef>

// Daemon kinds of the route word (bits 28-31 sender, 24-27 receiver).
enum BV_RouteDaemon {
    BV_NO_DAEMON = 0,
    BV_QUERY_CLIENT = 1,
    BV_SCHEDD = 2,
    BV_NEGOTIATOR = 3,
    BV_STARTD = 4,
    BV_STARTER = 5,
    BV_JOB_QUEUE_RECORD = 6,
    BV_HISTORY_RECORD = 7,
    BV_API_PROCESS = 8,
    BV_MASTER = 9,
    BV_REGION_MGR = 11,
    BV_RESOURCE_MGR = 12
};

enum class Trans : int {
#define BV_TRANS(number, id, name, senders, receivers, bodies) id = number,
#include "wire/Transactions.def"
#undef BV_TRANS
};

namespace brev {
// Kind sets of the list: one bit per route-word kind.
namespace tk {
constexpr unsigned QRY = 1u << BV_QUERY_CLIENT;
constexpr unsigned SQ = 1u << BV_SCHEDD;
constexpr unsigned CM = 1u << BV_NEGOTIATOR;
constexpr unsigned SD = 1u << BV_STARTD;
constexpr unsigned ST = 1u << BV_STARTER;
constexpr unsigned API = 1u << BV_API_PROCESS;
constexpr unsigned MA = 1u << BV_MASTER;
constexpr unsigned RG = 1u << BV_REGION_MGR;
constexpr unsigned RM = 1u << BV_RESOURCE_MGR;
constexpr unsigned ANY = QRY | SQ | CM | SD | ST | API | MA | RG | RM;
}  // namespace tk

struct TransInfo {
    int number;
    const char* id;     // the name in code
    const char* name;   // the name every program logs
    unsigned senders;   // kind set (brev::tk)
    unsigned receivers;
};

// The whole list, in number order.
const TransInfo* transactionList(std::size_t& count);
// The entry of a number, or null for a number outside the list.
const TransInfo* transactionInfo(int number);
// "schedd, startd": the kinds of a kind set, in kind order ("any" for every kind).
const char* kindSetText(unsigned kinds, char* buf, std::size_t size);
}  // namespace brev

constexpr int transNumber(Trans t) { return static_cast<int>(t); }

// The route word: (sender << 28) | ((receiver << 24) & 0x0F000000) | (number & 0x00FFFFFF).
constexpr unsigned routeWord(int sender, int receiver, int number) {
    return ((unsigned)sender << 28) | (((unsigned)receiver << 24) & 0x0F000000u) |
           ((unsigned)number & 0x00FFFFFFu);
}
constexpr unsigned routeWord(int sender, int receiver, Trans t) {
    return routeWord(sender, receiver, transNumber(t));
}
constexpr int routeSender(unsigned word) { return (int)(word >> 28); }
constexpr int routeReceiver(unsigned word) { return (int)((word >> 24) & 0x0F); }
constexpr int routeNumber(unsigned word) { return (int)(word & 0x00FFFFFF); }
inline Trans routeTrans(unsigned word) { return static_cast<Trans>(routeNumber(word)); }

// The name of a transaction number ("Unknown" for a number outside the list).
const char* transaction_name(int number);
inline const char* transaction_name(Trans t) { return transaction_name(transNumber(t)); }
