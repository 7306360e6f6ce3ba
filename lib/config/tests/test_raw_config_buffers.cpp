// The eight raw configuration buffers: a configuration written into them reads back as the
// same configuration, stanzas in their order with the default first, every stanza buffer
// closed by the -1 marker, and buffers that do not decode are refused.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/BvCluster.h"
#include "config/ConfigReader.h"
#include "config/RawConfigBuffers.h"
#include "wire/BvStream.h"

using namespace brev;

namespace {

const char* kConfig =
    "BREV_ADMIN = root\n"
    "SPOOL = /var/brev/spool\n"
    "LOG = $(SPOOL)/../log\n"
    "[machine default]\n"
    "MAX_STARTERS = 2\n"
    "[machine node2]\n"
    "ADDRESS = 127.0.0.2\n"
    "[machine node1]\n"
    "ADDRESS = 127.0.0.1\n"
    "MACHINE_GROUP = grp\n"
    "[class zeta]\n"
    "NICE = 5\n"
    "[class default]\n"
    "NICE = 1\n"
    "[class alpha]\n"
    "[user alice]\n"
    "ACCOUNT = a1\n"
    "[group staff]\n"
    "[cluster other]\n"
    "[machine_group grp]\n"
    "CLASS = zeta\n"
    "[region east]\n"
    "REGION_MGR_LIST = node1\n";

struct Held {
    void operator()(BvCluster* c) const { delete c; }
};
std::unique_ptr<BvCluster, Held> parse(const std::string& text) {
    string error;
    BvCluster* c = FileConfigReader::readText(string(text), string("test.cfg"), error);
    EXPECT_NE(c, nullptr) << error.c_str();
    return std::unique_ptr<BvCluster, Held>(c);
}

// The names a stanza buffer holds, in order, and the int element that ends it.
std::vector<std::string> namesIn(const datum& buf, int& end) {
    std::vector<std::string> names;
    datum d = buf;
    BvStream s(&d, XDR_DECODE);
    end = 0;
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) return names;
        if (e->type() != BV_STRING) {
            e->to_int(end);
            disposeElement(e);
            return names;
        }
        string n;
        names.push_back(e->to_string(n).str());
        e->deallocate();
        ConfigStanzaRecord r;
        Element* t = &r;
        if (!Element::route_decode(s, t)) return names;
    }
}

// What a stanza says: its keyword lines as "KW=value@file:line", in keyword order.
std::vector<std::string> linesOf(const BvConfig& c) {
    std::vector<std::string> out;
    for (const auto& [kw, e] : c.ownEntries())
        out.push_back(kw + "=" + e.value + "@" + e.file + ":" + std::to_string(e.line));
    return out;
}

}  // namespace

TEST(RawConfigBuffers, AConfigurationReadsBackAsTheSameStanzasAndLines) {
    auto c = parse(kConfig);
    ASSERT_TRUE(c);
    RawConfigBuffers bufs;
    ASSERT_EQ(prepareRawConfigBuffers(*c, bufs), 0);

    RawConfig raw;
    std::string error;
    ASSERT_TRUE(readRawConfigBuffers(bufs, raw, error)) << error;
    string buildError;
    std::unique_ptr<BvCluster, Held> back(BvCluster::build(raw, buildError));
    ASSERT_TRUE(back) << buildError.c_str();

    EXPECT_EQ(linesOf(*back), linesOf(*c));
    for (int type : {BV_STANZA_MACHINE, BV_STANZA_CLASS, BV_STANZA_USER, BV_STANZA_GROUP, BV_STANZA_CLUSTER,
                     BV_STANZA_MACHINE_GROUP, BV_STANZA_REGION}) {
        std::vector<BvConfig*> want = c->stanzas(type), got = back->stanzas(type);
        ASSERT_EQ(got.size(), want.size()) << "type " << type;
        for (BvConfig* w : want) {
            BvConfig* g = back->stanza(w->name(), type);
            ASSERT_NE(g, nullptr) << w->name().c_str();
            EXPECT_EQ(linesOf(*g), linesOf(*w)) << w->name().c_str();
        }
    }
    // The machines keep the order of the files, and values still expand where they are used.
    ASSERT_EQ(back->machines().size(), 2u);
    EXPECT_EQ(back->machines()[0]->name(), "node2");
    EXPECT_EQ(back->value("LOG"), "/var/brev/spool/../log");
    EXPECT_EQ(back->machine(string("node1"))->intValue("MAX_STARTERS"), 2);
}

TEST(RawConfigBuffers, StanzaBuffersPutTheDefaultFirstAndEndWithTheMarker) {
    auto c = parse(kConfig);
    ASSERT_TRUE(c);
    RawConfigBuffers bufs;
    prepareRawConfigBuffers(*c, bufs);
    struct Case {
        int index;
        std::vector<std::string> names;
    } cases[] = {
        {0, {"default", "alpha", "zeta"}},  // the default, then name order
        {1, {"alice"}},
        {2, {"staff"}},
        {3, {"other"}},
        {4, {"grp"}},
        {5, {"default", "node2", "node1", "east"}},  // the default machine, then file order
    };
    for (const Case& k : cases) {
        int end = 0;
        EXPECT_EQ(namesIn(bufs[k.index], end), k.names) << "buffer " << k.index;
        EXPECT_EQ(end, -1) << "buffer " << k.index;
    }

    // An empty configuration: each stanza buffer is the marker alone, and reads back.
    auto empty = parse("");
    RawConfigBuffers none;
    prepareRawConfigBuffers(*empty, none);
    for (int i = 0; i < 6; ++i) {
        int end = 0;
        EXPECT_TRUE(namesIn(none[i], end).empty());
        EXPECT_EQ(end, -1);
    }
    RawConfig raw;
    std::string error;
    EXPECT_TRUE(readRawConfigBuffers(none, raw, error)) << error;
    EXPECT_TRUE(raw.stanzas.empty());
    EXPECT_TRUE(raw.globals.empty());
}

TEST(RawConfigBuffers, BuffersThatDoNotDecodeAreRefused) {
    auto c = parse(kConfig);
    ASSERT_TRUE(c);
    RawConfigBuffers good;
    prepareRawConfigBuffers(*c, good);

    auto refused = [&](const char* what, const std::function<void(RawConfigBuffers&)>& spoil) {
        RawConfigBuffers b;
        for (int i = 0; i < kRawBufferCount; ++i)
            b.set(i, std::vector<char>(good[i].dptr, good[i].dptr + good[i].dsize));
        spoil(b);
        RawConfig raw;
        std::string error;
        EXPECT_FALSE(readRawConfigBuffers(b, raw, error)) << what;
    };
    refused("an empty class buffer", [](RawConfigBuffers& b) { b.set(0, {}); });
    refused("a cut machine buffer", [&](RawConfigBuffers& b) {
        b.set(5, std::vector<char>(good[5].dptr, good[5].dptr + good[5].dsize / 2));
    });
    // Stanzas in the wrong buffer: the users where the classes belong.
    refused("users as classes", [&](RawConfigBuffers& b) {
        b.set(0, std::vector<char>(good[1].dptr, good[1].dptr + good[1].dsize));
    });
    refused("no configuration strings", [](RawConfigBuffers& b) { b.set(7, {}); });
}
