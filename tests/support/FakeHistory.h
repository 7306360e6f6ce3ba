#pragma once
// A scheduler daemon's side of GetHistory (49) for one file: it sends the whole file to every
// request, never empties it, and notes the requester's acknowledgement.
#include <atomic>
#include <string>

#include "FakePeer.h"

namespace brevtest {

struct FakeHistory {
    explicit FakeHistory(const std::string& path, const char* address = "127.0.0.2");
    // A daemon's start of its answer: the request is read and the file announced to follow.
    static void announceFile(BvStream& s);
    std::string file;
    std::atomic<int> lastAck{-2};  // -1: the requester sent none
    // Last, so that it is the first to go: its threads, which read the members above, end
    // before they do.
    FakePeer peer;
};

}  // namespace brevtest
