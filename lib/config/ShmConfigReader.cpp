#include "config/ShmConfigReader.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvConfigStats.h"
#include "config/BvMasterConfig.h"
#include "config/BvShmConfig.h"
#include "config/RawConfigBuffers.h"
#include "core/BvError.h"
#include "core/Log.h"

namespace brev {

namespace {

std::string fileLine(const std::string& path) {
    struct stat st;
    std::ostringstream o;
    o << "file " << path << ' ';
    if (stat(path.c_str(), &st) != 0) o << "absent";
    else o << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec << ' ' << st.st_size << ' ' << st.st_ino;
    return o.str();
}

std::string databaseLine(const std::string& dsn) {
    std::ostringstream o;
    o << "database " << dsn;
    if (BvConfigDBTimes* t = BvConfig::getDBTimes()) {
        o << ' ' << t->created() << ' ' << t->changed() << ' ' << t->generation();
        t->rel_ref("databaseLine");
    } else {
        o << " unknown";
    }
    return o.str();
}

// The segment's buffers, in the order the readers take them, by their types.
constexpr BV_Type kTypes[kRawBufferCount] = {2, 9, 5, 117, 176, 3, kShmGlobalsPlain, kShmGlobalsExpandable};

}  // namespace

key_t firstShmKey(const BvMasterConfig& master) {
    if (master.has("BrevConfigShmKey")) {
        if (int k = master.shmKey()) return (key_t)k;
        if (const char* v = getenv("BREV_SHM_KEY"))
            if (key_t k = (key_t)strtol(v, nullptr, 0)) return k;
    }
    return generateShmKey(1);
}

std::string ShmConfigReader::sourceData(const BvMasterConfig& master, const BvCluster& cluster) {
    std::string out = fileLine(master.fileName().str()) + "\n";
    if (master.databaseBacked()) {
        out += databaseLine(master.database().str()) + "\n";
    } else {
        for (const string& f : cluster.files()) out += fileLine(f.str()) + "\n";
    }
    return out;
}

bool ShmConfigReader::isUpToDate(const BvShmConfig& seg, const BvMasterConfig& master, bool askDatabase) {
    std::string recorded;
    std::vector<BvShmConfig::Buffer> bufs;
    if (!seg.readAll(recorded, bufs) || recorded.empty()) return false;
    std::istringstream in(recorded);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string kind, name;
        f >> kind >> name;
        if (first && (kind != "file" || name != master.fileName().str())) return false;
        first = false;
        if (kind == "file") {
            if (fileLine(name) != line) return false;
        } else if (kind == "database") {
            if (name != master.database().str()) return false;
            if (askDatabase && databaseLine(name) != line) return false;
        } else {
            return false;
        }
    }
    return true;
}

BvCluster* ShmConfigReader::fromSegment(const BvMasterConfig& master, string& why) {
    key_t key = firstShmKey(master);
    try {
        BvShmConfig seg(key, BvShmConfig::ATTACH_EXISTING);
        std::string source;
        std::vector<BvShmConfig::Buffer> got;
        if (!seg.readAll(source, got)) {
            why = "the segment is not complete";
            return nullptr;
        }
        if (!isUpToDate(seg, master, false)) {
            why = "the segment is older than its sources";
            return nullptr;
        }
        RawConfigBuffers bufs;
        for (int i = 0; i < kRawBufferCount; ++i)
            for (const auto& b : got)
                if (b.type == kTypes[i]) bufs.set(i, std::vector<char>(b.bytes.begin(), b.bytes.end()));
        RawConfig raw;
        std::string err;
        if (!readRawConfigBuffers(bufs, raw, err)) {
            why = string(err);
            return nullptr;
        }
        BvCluster* c = BvCluster::build(raw, why);
        if (c) dprintfx(D_ALWAYS, "The configuration was read from the shared-memory segment 0x%08x.\n", (unsigned)key);
        return c;
    } catch (BvError* e) {
        why = e->message();
        delete e;
    } catch (BvError& e) {
        why = e.message();
    }
    return nullptr;
}

BvCluster* ShmConfigReader::read(string& error) {
    std::unique_ptr<BvMasterConfig> master = BvMasterConfig::read(error);
    if (master) {
        string why;
        if (BvCluster* c = fromSegment(*master, why)) {
            c->setMasterConfig(std::move(master));
            return c;
        }
    }
    error = string();
    return FileConfigReader().read(error);
}

}  // namespace brev
