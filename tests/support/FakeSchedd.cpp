#include "FakeSchedd.h"

#include "model/Element.h"
#include "model/HierarchicalData.h"
#include "model/Status.h"
#include "model/Step.h"
#include "net/BvStream.h"

namespace brevtest {

FakeSchedd::FakeSchedd(const char* address, bool askFirst) : peer(address), askNetworks(askFirst) {
    peer.on(63, [this](BvStream& s) {
        string id;
        int dt = 0;
        Element* e = nullptr;
        if (!s.route(id) || !s.route(dt) || !Element::route_decode(s, e)) {
            disposeElement(e);
            return;
        }
        Status* st = dynamic_cast<Status*>(e);
        bool terminated = st && st->isTerminated();
        int ack = 1;
        {
            std::lock_guard<std::mutex> g(mu);
            statuses.push_back(st ? st->state() : -1);
            texts.push_back(st ? st->messageText().c_str() : "");
            std::string ev;
            if (st && st->dispatchUsage())
                for (const EventUsage* u : st->dispatchUsage()->events) ev += std::string(u->name.c_str()) + ",";
            events.push_back(ev);
            if (askNetworks && networksAsked == 0) ack = 99;
            networksAsked = 1;
        }
        disposeElement(e);
        s.skiprecord();  // the empty second record
        s.encode();
        if (garbleFinal && terminated) {
            s.endofrecord(TRUE);
            return;
        }
        s.route(ack);
        s.endofrecord(TRUE);
        if (ack == 99) {
            s.decode();
            s.skiprecord();
            int n = -1;
            if (s.route(n)) {
                std::lock_guard<std::mutex> g(mu);
                networks = n;
            }
        }
    });
    peer.on(60, [this](BvStream& s) {
        string id;
        Element* e = nullptr;
        if (s.route(id) && Element::route_decode(s, e)) {
            Status* st = dynamic_cast<Status*>(e);
            std::lock_guard<std::mutex> g(mu);
            acct.push_back(st ? st->state() : -1);
        }
        disposeElement(e);
        s.skiprecord();
        s.encode();
        int one = 1;
        s.route(one);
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
