#pragma once
// Fake daemons for the execution daemon's tests: a peer on a loopback address whose handlers
// take only the stream, and a scheduler daemon that records what the execution daemon reports.
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "FakePeer.h"

class BvStream;

namespace brevtest {

class FakeDaemon : public FakePeer {
public:
    using Handler = std::function<void(BvStream& s)>;
    explicit FakeDaemon(const char* address = "127.0.0.1") : FakePeer(address, 0) {}
    void on(int number, Handler h) {
        FakePeer::on(number, [h = std::move(h)](int, BvStream& s) { h(s); });
    }
};

// A scheduler daemon on `address`: it takes step statuses (63), accounting records (60) and
// the results of hierarchical job commands (102), answers each as the scheduler daemon does,
// and keeps what they carried.
struct FakeSchedd {
    std::mutex mu;
    std::vector<int> statuses;        // state codes of 63, in order
    std::vector<std::string> texts;   // their messages
    std::vector<std::string> events;  // their accounting events, "a,b,.."
    std::vector<int> acct;            // state codes of 60
    std::vector<int> words;           // result words of failed hierarchical commands (102)
    // With `askNetworks` the first status is answered 99 and the count of networks that
    // follows is kept in `networks`.
    const bool askNetworks;
    int networksAsked = 0;
    int networks = -1;
    std::atomic<bool> garbleFinal{false};  // a final status gets an answer that cannot be read

    // Every report (63 and 60) as "step:number:state code", in the order they arrived.
    std::vector<std::string> reports;
    // Each report is answered this long after it arrived (milliseconds).
    std::atomic<int> answerDelayMs{0};
    // The report (63 or 60) with this ordinal (1 = the first) is read and recorded, and its
    // connection closed without an answer.
    std::atomic<int> dropReport{0};
    // Reports read and not yet answered: the most at one time, and how often a step had two.
    int mostInFlight = 0;
    int sameStepInFlight = 0;
    std::vector<std::string> reportsOf(const std::string& step);

    explicit FakeSchedd(const char* address = "127.0.0.6", bool askNetworks = false);
    std::vector<int> codes();
    std::string lastText();
    std::string lastEvents();
    std::vector<int> results();

private:
    int inFlight_ = 0;
    std::multiset<std::string> busy_;
    std::atomic<int> seen_{0};
    // Records a report; false when its connection is to be closed without an answer.
    bool arrived(const std::string& step, int number, int code);
    void answered(const std::string& step);

public:
    // Last: it goes first, and its handlers, which use everything above, end with it.
    FakeDaemon peer;
};

}  // namespace brevtest
