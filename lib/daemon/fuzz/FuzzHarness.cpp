#include "FuzzHarness.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>

#include "config/BvCluster.h"
#include "config/ConfigReader.h"
#include "core/Log.h"
#include "core/Printer.h"
#include "model/Machine.h"
#include "wire/Transactions.h"

// Host names are never looked up: a decoder that asks for a name the configuration does not
// hold would otherwise wait on the resolver for every input. Numeric IPv4 addresses are
// answered, every other name is unknown. (The executable's definitions come before the C
// library's and the sanitizer's.)
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
    (void)service;
    if (!res) return EAI_FAIL;
    *res = nullptr;
    in_addr a{};
    if (!node || inet_pton(AF_INET, node, &a) != 1) return EAI_NONAME;
    if (hints && hints->ai_family != AF_UNSPEC && hints->ai_family != AF_INET) return EAI_FAMILY;
    struct Block {
        addrinfo ai;
        sockaddr_in sin;
    };
    auto* b = static_cast<Block*>(calloc(1, sizeof(Block)));
    if (!b) return EAI_MEMORY;
    b->sin.sin_family = AF_INET;
    b->sin.sin_addr = a;
    b->ai.ai_family = AF_INET;
    b->ai.ai_socktype = hints ? hints->ai_socktype : 0;
    b->ai.ai_addrlen = sizeof(sockaddr_in);
    b->ai.ai_addr = reinterpret_cast<sockaddr*>(&b->sin);
    *res = &b->ai;
    return 0;
}

extern "C" void freeaddrinfo(struct addrinfo* ai) { free(ai); }

namespace brev::fuzz {

namespace {

// The log of a fuzz run goes nowhere: decoders log every refusal, and writing those lines
// would cost more than the decoding.
class DroppedLines : public PrinterObj {
public:
    int open(char*) override { return 0; }
    int dprintfx(string* message) override {
        delete message;
        return 0;
    }
    int dcopy(char*) override { return -1; }
    const char* getName() override { return "nowhere"; }
};

// The configuration in force while decoding: three machines with their addresses (so that
// object lists find records by name without the resolver) and this machine among them.
const char kConfiguration[] =
    "CENTRAL_MANAGER_LIST = node1\n"
    "RESOURCE_MGR_LIST = node1\n"
    "BREV_ADMIN = root\n"
    "[machine node1]\n"
    "ADDRESS = 127.0.0.1\n"
    "[machine node2]\n"
    "ADDRESS = 127.0.0.2\n"
    "[machine node3.example.com]\n"
    "ADDRESS = 127.0.0.3\n";

// BREV_FUZZ_EMPTY in the environment: every input is taken apart and its entry chosen, but
// nothing is decoded (the baseline of the rate benchmark, bench/fuzz_rates).
bool emptyDecode = false;

}  // namespace

void setUp() {
    static bool done = [] {
        emptyDecode = getenv("BREV_FUZZ_EMPTY") != nullptr;
        dprintf_init("brev_fuzz");
        dprintf_set_mask(0);
        if (!getenv("BREV_FUZZ_LOG")) dprintf_set_printer(new Printer(new DroppedLines(), 0));
        BvConfig::setLocalHostName("node1");
        string error;
        BvCluster* c = FileConfigReader::readText(kConfiguration, "fuzz configuration", error);
        if (!c) {
            fprintf(stderr, "brev_fuzz: the fuzz configuration does not read: %s\n", error.c_str());
            abort();
        }
        BvConfig::install(c);
        return true;
    }();
    (void)done;
}

int Input::peerVersion() const {
    static const int versions[] = {203, 200, 150, 90};
    return versions[mode & 3];
}

int Input::mergeMode() const {
    int m = (mode >> 2) & 3;
    return m == 3 ? 1 : m;
}

unsigned Input::routeWord() const {
    switch ((mode >> 5) & 3) {
    case 1: return ::routeWord(BV_SCHEDD, BV_HISTORY_RECORD, Trans::EndOfTransmission);
    case 2: return ::routeWord(BV_STARTD, BV_SCHEDD, Trans::HierarchicalFailureCmd);
    case 3: return BvStream::JobQueueRouteWord;
    default: return 0;
    }
}

namespace {
void applyMode(BvStream& s, const Input& in) {
    s.setPeerVersion(in.peerVersion());
    s.setRouteWord(in.routeWord());
    s.listMergeMode = in.mergeMode();
}
}  // namespace

RecordReader::RecordReader(const Input& in) : bytes_(4 + in.size) {
    uint32_t mark = htonl(0x80000000u | (uint32_t)in.size);
    memcpy(bytes_.data(), &mark, 4);
    if (in.size) memcpy(bytes_.data() + 4, in.data, in.size);
    buf_ = datum{bytes_.data(), (int)bytes_.size()};
    stream_ = std::make_unique<BvStream>(&buf_, XDR_DECODE);
    applyMode(*stream_, in);
}

RecordWriter::RecordWriter(const Input& in) : stream_(std::make_unique<BvStream>(&buf_, XDR_ENCODE)) {
    applyMode(*stream_, in);
    stream_->specificationOnly = in.specificationOnly();
    if (in.listFlagsOff()) {
        stream_->listLocateMode = 0;
        stream_->listOwnerMode = 0;
    }
}

std::vector<char> RecordWriter::finish() {
    stream_->endofrecord(TRUE);
    return stream_->memoryBytes();
}

void reencode(Element* e, const Input& in) {
    RecordWriter w(in);
    w.stream().route(e);
    w.finish();
}

int runOne(Table table, const uint8_t* data, size_t size) {
    setUp();
    if (table.empty()) return 0;
    Input in;
    size_t entry = size > 0 ? data[0] : 0;
    in.mode = size > 1 ? data[1] : 0;
    in.data = data + (size > 2 ? 2 : size);
    in.size = size > 2 ? size - 2 : 0;
    const Entry& e = table[entry % table.size()];
    if (emptyDecode) return 0;
    e.run(in);
    // Records a decoder registered (machines named in a message) go with the input.
    Machine::clear_registry();
    return 0;
}

int entryIndex(Table table, const char* name) {
    for (size_t i = 0; i < table.size(); i++)
        if (strcmp(table[i].name, name) == 0) return (int)i;
    return -1;
}

}  // namespace brev::fuzz
