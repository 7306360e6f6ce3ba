#include "FakeSchedd.h"

#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "wire/Element.h"
#include "model/HierarchicalData.h"
#include "model/Status.h"
#include "model/Step.h"
#include "wire/BvStream.h"
#include "wire/StepMessages.h"

namespace brevtest {

FakeSchedd::FakeSchedd(const char* address, bool askFirst) : askNetworks(askFirst), peer(address) {
    peer.on(63, [this](BvStream& s) {
        using brev::wire::StatusReport;
        Status st;
        StatusReport report;
        report.status = &st;
        if (!report.decode(s)) return;
        bool terminated = st.isTerminated();
        std::string step = report.stepId.c_str();
        if (!arrived(step, 63, st.state())) {
            ::shutdown(s.get_fd(), SHUT_RDWR);
            return;
        }
        brev::wire::StepAnswer ack{StatusReport::accepted};
        {
            std::lock_guard<std::mutex> g(mu);
            statuses.push_back(st.state());
            texts.push_back(st.messageText().c_str());
            std::string ev;
            if (st.dispatchUsage())
                for (const EventUsage* u : st.dispatchUsage()->events) ev += std::string(u->name.c_str()) + ",";
            events.push_back(ev);
            if (askNetworks && networksAsked == 0) ack.value = StatusReport::askNetworks;
            networksAsked = 1;
        }
        s.skiprecord();  // the empty second record
        s.encode();
        answered(step);
        if (garbleFinal && terminated) {
            s.endofrecord(TRUE);
            return;
        }
        ack.encode(s);
        s.endofrecord(TRUE);
        if (ack.value == StatusReport::askNetworks) {
            s.decode();
            s.skiprecord();
            brev::wire::NetworkCount count;
            if (count.decode(s)) {
                std::lock_guard<std::mutex> g(mu);
                networks = count.networks;
            }
        }
    });
    peer.on(60, [this](BvStream& s) {
        Status st;
        brev::wire::AcctUpdate update;
        update.status = &st;
        if (update.decode(s)) {
            {
                std::lock_guard<std::mutex> g(mu);
                acct.push_back(st.state());
            }
            if (!arrived(update.stepId.c_str(), 60, st.state())) {
                ::shutdown(s.get_fd(), SHUT_RDWR);
                return;
            }
            answered(update.stepId.c_str());
        }
        // The rest of the request record is skipped by the serve loop: skipping it here as well
        // would swallow the next transaction of the connection.
        s.encode();
        brev::wire::StepAnswer{1}.encode(s);
        s.endofrecord(TRUE);
    });
    peer.on(102, [this](BvStream& s) {
        Element* e = nullptr;
        int ok = Element::route_decode(s, e);
        auto* d = dynamic_cast<HierarchicalData*>(e);
        if (ok && d) {
            std::lock_guard<std::mutex> g(mu);
            string m;
            int code = 0;
            for (int i = 0; d->getErrorMachine(i, m, code); ++i) words.push_back(code);
        }
        disposeElement(e);
        s.encode();
        int one = 1;
        s.route(one);
        s.endofrecord(TRUE);
    });
}

bool FakeSchedd::arrived(const std::string& step, int number, int code) {
    {
        std::lock_guard<std::mutex> g(mu);
        reports.push_back(step + ":" + std::to_string(number) + ":" + std::to_string(code));
        if (busy_.count(step)) ++sameStepInFlight;
        busy_.insert(step);
        mostInFlight = std::max(mostInFlight, ++inFlight_);
    }
    if (++seen_ == dropReport.load()) {
        answered(step);
        return false;
    }
    if (int ms = answerDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
}

void FakeSchedd::answered(const std::string& step) {
    std::lock_guard<std::mutex> g(mu);
    --inFlight_;
    busy_.erase(busy_.find(step));
}

std::vector<std::string> FakeSchedd::reportsOf(const std::string& step) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    for (const std::string& r : reports)
        if (r.rfind(step + ":", 0) == 0) out.push_back(r.substr(step.size() + 1));
    return out;
}

std::vector<int> FakeSchedd::codes() {
    std::lock_guard<std::mutex> g(mu);
    return statuses;
}

std::string FakeSchedd::lastText() {
    std::lock_guard<std::mutex> g(mu);
    return texts.empty() ? "" : texts.back();
}

std::string FakeSchedd::lastEvents() {
    std::lock_guard<std::mutex> g(mu);
    return events.empty() ? "" : events.back();
}

std::vector<int> FakeSchedd::results() {
    std::lock_guard<std::mutex> g(mu);
    return words;
}

}  // namespace brevtest
