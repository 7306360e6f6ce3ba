#pragma once
// What the virtual addresses of a step checkpointed through the checkpoint/restart product use
// beside the step's own operations (records/ScheddRecords.h, SqStep): the route to a vipserver,
// the line rules of the virtual-address file, and the children that run commands as root or as
// the job's owner with a time limit.
#include <string>
#include <vector>

#include "core/String.h"

namespace sqsnapwell {

// The virtual-address file's format version.
inline constexpr int kApiVersion = 410;

// The interface of the best route to `address` in a routing table in the form of
// /proc/net/route (the longest matching prefix of an up route, then the lowest metric); empty
// when no route reaches it or the address is not dotted IPv4.
std::string routeInterface(const std::string& routeTable, const std::string& address);

// The line reader of the virtual-address file: the next line from `at` as a buffer of 8192
// bytes reads it (at most 8191 characters, the newline included when it fits); false at the end.
bool nextLine(const std::string& text, size_t& at, std::string& line);
// The value of a one-value record: after the first equals sign, up to the line's last
// character (excluded). False without an equals sign.
bool oneValue(const std::string& line, std::string& value);
// The two values of a two-value record: the first from after the first equals sign to the next
// colon, the second from after the first equals sign after that colon to the line's last
// character (excluded). False when the line lacks either.
bool twoValues(const std::string& line, std::string& first, std::string& second);
// A dotted IPv4 address.
bool dottedIpv4(const std::string& s);
// A job id of printable characters, not empty.
bool printableJobId(const std::string& s);

// The result of a child: its start result (0 when started), its exit code (255 for a child that
// could not take its identity) and its output (standard output and error together).
struct ChildResult {
    int start = 0;
    int code = -1;
    bool inTime = true;
    std::string output;
};
// Runs `program` with `args` (args[0] its name) as root, or as `user` when given, with the
// time limit of every exit (CLUSTER_EXIT_TIMEOUT), the global thread control given up meanwhile.
ChildResult runAs(const std::string* user, const std::string& program, const std::vector<std::string>& args);
// Reads a file as `user`, never through a symbolic link and only a regular file, at most
// `cap` bytes. 0 with `content`; else the errno of the failure (or 255 when the user's
// identity could not be taken, with the child's line in `content`).
int readAsUser(const std::string& user, const std::string& path, size_t cap, std::string& content);

}  // namespace sqsnapwell
