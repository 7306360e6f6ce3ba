#include "FakeSchedd.h"

#include "wire/Element.h"
#include "model/HierarchicalData.h"
#include "model/Status.h"
#include "model/Step.h"
#include "wire/BvStream.h"
#include "wire/StepMessages.h"

namespace brevtest {

FakeSchedd::FakeSchedd(const char* address, bool askFirst) : peer(address), askNetworks(askFirst) {
    peer.on(63, [this](BvStream& s) {
        using brev::wire::StatusReport;
        Status st;
        StatusReport report;
        report.status = &st;
        if (!report.decode(s)) return;
        bool terminated = st.isTerminated();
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
            std::lock_guard<std::mutex> g(mu);
            acct.push_back(st.state());
        }
        s.skiprecord();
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
