// The image of a built configuration: taken back in, it answers every lookup as the configuration
// it was made from (stanzas, their order, fallbacks, where each line stands, $(...) expansion);
// a damaged image is refused whole, wherever it was cut or spoilt.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/BvCluster.h"
#include "config/ConfigReader.h"

namespace {

// A stanza given twice merges; the machine "default" and the class "default" are fallbacks.
const char* kConfig =
    "BREV_ADMIN = root\n"
    "SPOOL = /var/brev/spool\n"
    "LOG = $(SPOOL)/../log\n"
    "[machine default]\n"
    "MAX_STARTERS = 2\n"
    "[machine node2]\n"
    "ADDRESS = 127.0.0.2\n"
    "EXECUTE = /x/$(HOST)\n"
    "[machine node1]\n"
    "ADDRESS = 127.0.0.1\n"
    "MACHINE_GROUP = grp\n"
    "[class zeta]\n"
    "NICE = 5\n"
    "[class default]\n"
    "NICE = 1\n"
    "WALL_CLOCK_LIMIT = 1:00:00\n"
    "[class alpha]\n"
    "[user alice]\n"
    "ACCOUNT = a1\n"
    "[group staff]\n"
    "[cluster other]\n"
    "[machine_group grp]\n"
    "CLASS = zeta\n"
    "[region east]\n"
    "REGION_MGR_LIST = node1\n"
    "[machine node2]\n"
    "MAX_STARTERS = 7\n";

struct Held {
    void operator()(BvCluster* c) const { delete c; }
};
using Cluster = std::unique_ptr<BvCluster, Held>;

Cluster fromImage(const std::string& bytes, string& error) {
    auto image = std::make_shared<ConfigImageData>();
    image->bytes = bytes;
    return Cluster(BvCluster::fromImage(image, error));
}

// Everything an object answers of its own lines and of the chain behind it.
std::vector<std::string> answers(const BvConfig& c) {
    std::vector<std::string> out;
    for (const auto& [kw, e] : c.ownEntries())
        out.push_back(kw + "=" + e.value + "@" + e.file + ":" + std::to_string(e.line));
    for (const char* kw : {"MAX_STARTERS", "NICE", "WALL_CLOCK_LIMIT", "LOG", "EXECUTE", "SPOOL", "CLASS"})
        out.push_back(std::string(kw) + "->" + c.value(kw).str() + " " + c.where(kw).str());
    return out;
}

}  // namespace

TEST(ConfigImage, TakenBackInItAnswersAsTheConfigurationItWasMadeFrom) {
    string error;
    Cluster c(FileConfigReader::readText(string(kConfig), string("test.cfg"), error));
    ASSERT_TRUE(c) << error.c_str();
    Cluster back = fromImage(c->encodeImage(), error);
    ASSERT_TRUE(back) << error.c_str();

    EXPECT_EQ(answers(*back), answers(*c));
    ASSERT_EQ(back->files().size(), c->files().size());
    for (int type : {BV_STANZA_MACHINE, BV_STANZA_CLASS, BV_STANZA_USER, BV_STANZA_GROUP, BV_STANZA_CLUSTER,
                     BV_STANZA_MACHINE_GROUP, BV_STANZA_REGION}) {
        std::vector<BvConfig*> want = c->stanzas(type), got = back->stanzas(type);
        ASSERT_EQ(got.size(), want.size()) << "type " << type;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i]->name(), want[i]->name());
            EXPECT_EQ(answers(*got[i]), answers(*want[i])) << want[i]->name().c_str();
        }
    }
    // The merged stanza, the machine order, addresses, and $(HOST) of the machine looked at.
    ASSERT_EQ(back->machines().size(), 2u);
    EXPECT_EQ(back->machines()[0]->name(), "node2");
    EXPECT_EQ(back->machine(string("node2"))->intValue("MAX_STARTERS"), 7);
    EXPECT_EQ(back->machine(string("node1"))->intValue("MAX_STARTERS"), 2);
    EXPECT_EQ(back->machine(string("node2"))->value("EXECUTE"), "/x/node2");
    EXPECT_EQ(back->machineByAddress("127.0.0.1"), back->machine(string("node1")));
    EXPECT_EQ(back->findClass(string("alpha"))->intValue("NICE"), 1);
    // A value set later by a program is kept beside the image's lines.
    back->machine(string("node1"))->setValue("NICE", string("9"));
    EXPECT_EQ(back->machine(string("node1"))->intValue("NICE"), 9);
    EXPECT_EQ(back->machine(string("node1"))->value("ADDRESS"), "127.0.0.1");

    // An empty configuration makes an image too.
    Cluster empty(FileConfigReader::readText(string(""), string("e.cfg"), error));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(fromImage(empty->encodeImage(), error));
}

TEST(ConfigImage, ADamagedImageIsRefusedWhole) {
    string error;
    Cluster c(FileConfigReader::readText(string(kConfig), string("test.cfg"), error));
    ASSERT_TRUE(c);
    const std::string good = c->encodeImage();
    // Cut anywhere, it is refused, never half taken.
    for (size_t n = 0; n < good.size(); n += 3) {
        error = string();
        EXPECT_FALSE(fromImage(good.substr(0, n), error)) << "cut at " << n;
        EXPECT_NE(error.find("damaged"), -1) << "cut at " << n;
    }
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
    } cases[] = {
        {"the mark", 0, 0x41414141u},
        {"the name count", 8, 0xfffffff0u},
        {"a name's length", 12, 0x7fffffffu},
    };
    for (const Case& k : cases) {
        std::string bad = good;
        memcpy(&bad[k.at], &k.value, sizeof k.value);
        EXPECT_FALSE(fromImage(bad, error)) << k.what;
    }
    EXPECT_FALSE(fromImage(good + "x", error));
    // A line whose file index is past the names: the last four bytes of the first global line
    // are its line number, the four before them its file index.
    std::string bad = good;
    uint32_t names;
    memcpy(&names, good.data() + 8, 4);
    ASSERT_GT(names, 0u);
    size_t at = 12;
    for (uint32_t i = 0; i < names; ++i) {
        uint32_t n;
        memcpy(&n, good.data() + at, 4);
        at += 4 + n;
    }
    uint32_t files;
    memcpy(&files, good.data() + at, 4);
    at += 4 + 4 * files + 4;  // the file indices, then the line count
    for (int i = 0; i < 2; ++i) {  // keyword and value
        uint32_t n;
        memcpy(&n, good.data() + at, 4);
        at += 4 + n;
    }
    uint32_t huge = names + 5;
    memcpy(&bad[at], &huge, 4);
    EXPECT_FALSE(fromImage(bad, error));
}
