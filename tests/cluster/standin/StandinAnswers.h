// What the command stand-ins share: the port on which a scheduler daemon or central manager
// sends them their answers (RemoteReturnData), printed as they come and acknowledged with 1,
// and the sending of their one request, as another user where asked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "config/RemoteCmd.h"
#include "tests/support/FakePeer.h"
#include "wire/BvStream.h"
#include "wire/Transactions.h"

namespace standin {

// A value on one line: line ends, tabs and backslashes escaped.
inline std::string esc(const std::string& s) {
    std::string o;
    for (char c : s) {
        if (c == '\n') o += "\\n";
        else if (c == '\t') o += "\\t";
        else if (c == '\\') o += "\\\\";
        else o += c;
    }
    return o;
}

// Listens on `from` for answers; each one is printed as "ANSWER <n>", the lines `describe`
// makes of it, "END".
class AnswerPort {
public:
    AnswerPort(const std::string& from, std::function<std::string(ReturnData*)> describe)
        : listener_(from.c_str(), 0) {
        listener_.on(transNumber(Trans::RemoteReturnCmd), [this, describe](int, BvStream& s) {
            Element* e = nullptr;
            s.decode();
            bool ok = Element::route_decode(s, e) && e;
            auto* d = ok ? dynamic_cast<ReturnData*>(e) : nullptr;
            s.skiprecord();
            s.encode();
            int one = 1;
            s.route(one);
            s.endofrecord(TRUE);
            std::string text = d ? describe(d) : std::string("kind=undecodable\n");
            std::lock_guard<std::mutex> g(mu_);
            ++got_;
            printf("ANSWER %d\n%sEND\n", got_, text.c_str());
            if (e) disposeElement(e);
            cv_.notify_all();
        });
    }
    int port() const { return listener_.port(); }
    // True once `n` answers came within `seconds`.
    bool waitFor(int n, int seconds) {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(seconds), [&] { return got_ >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int got_ = 0;
    brevtest::FakePeer listener_;
};

// Sends one request from `from` to 127.0.0.1:`port` (as `asUser` when one is named) and prints
// "ACK <value>". Returns the acknowledgement, or nothing when the request could not be sent.
inline bool sendRequest(const char* prog, const std::string& from, int port, int receiver, int number,
                        Element& request, const std::string& asUser, int& ack) {
    ack = -99;
    bool sent = false;
    auto send = [&] {
        sent = brevtest::sendTransactionFrom(
            from.c_str(), port, BV_API_PROCESS, receiver, number,
            [&](BvStream& s) { return s.route(request) != 0; },
            [&](BvStream& s) { return s.route(ack) != 0; });
    };
    if (!asUser.empty()) {
        if (!brevtest::runAsUser(asUser, send)) {
            fprintf(stderr, "%s: cannot send as %s\n", prog, asUser.c_str());
            return false;
        }
    } else {
        send();
    }
    printf("ACK %d\n", sent ? ack : -99);
    return sent;
}

}  // namespace standin
