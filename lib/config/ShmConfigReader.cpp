#include "config/ShmConfigReader.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvConfigStats.h"
#include "config/BvMasterConfig.h"
#include "config/DatabaseConfigReader.h"
#include "config/KeywordTable.h"
#include "config/BvShmConfig.h"
#include "config/RawConfigBuffers.h"
#include "core/BvError.h"
#include "core/Log.h"
#include "core/Printer.h"
#include "core/UserCache.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"

extern char** environ;

namespace brev {

namespace {

// A file as the segment records it: its change time, size and inode, a hash of its bytes,
// its status-change time and when the hash was taken ("file <path> <mtime> <size> <inode>
// <hash> <ctime> <taken>"; times in nanoseconds).
struct FileState {
    bool present = false;
    long long mtime = 0, ctime = 0;
    long long size = 0;
    unsigned long long ino = 0;
};

long long nanos(const struct timespec& t) { return (long long)t.tv_sec * 1000000000LL + t.tv_nsec; }

FileState stateOf(const struct stat& st) {
    FileState f;
    f.present = true;
    f.mtime = nanos(st.st_mtim);
    f.ctime = nanos(st.st_ctim);
    f.size = (long long)st.st_size;
    f.ino = (unsigned long long)st.st_ino;
    return f;
}

uint64_t hashOf(int fd) {
    uint64_t h = 1469598103934665603ull;
    char buf[8192];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
        for (ssize_t i = 0; i < n; ++i) h = (h ^ (unsigned char)buf[i]) * 1099511628211ull;
        at += n;
    }
    return h;
}

// Opened first and then asked for its state: on a network file system the open fetches the
// file's current attributes, where a bare stat may answer from a cache.
int openForState(const std::string& path, FileState& f) {
    f = FileState();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    f = stateOf(st);
    return fd;
}

// These lines are made and read by every program at its start, without C++ streams: the
// first of them in a process sets up the locale machinery, which costs more than the work.
std::string secondsText(long long ns) {
    char b[48];
    snprintf(b, sizeof b, "%lld.%lld", ns / 1000000000LL, ns % 1000000000LL);
    return b;
}

std::string hexText(uint64_t h) {
    char b[24];
    snprintf(b, sizeof b, "%llx", (unsigned long long)h);
    return b;
}

// The words of a line, as the recorded lines separate them (by white space).
std::vector<std::string> wordsOf(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0, n = line.size();
    while (i < n) {
        while (i < n && isspace((unsigned char)line[i])) ++i;
        size_t b = i;
        while (i < n && !isspace((unsigned char)line[i])) ++i;
        if (i > b) out.emplace_back(line, b, i - b);
    }
    return out;
}

// An inode number, which may use all 64 bits.
bool inodeOf(const std::string& w, unsigned long long& out) {
    if (w.empty() || w[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(w.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    out = v;
    return true;
}

std::string fileLine(const std::string& path) {
    std::string o = "file " + path + " ";
    FileState f;
    int fd = openForState(path, f);
    if (fd < 0) return o + "absent";
    struct timespec taken;
    clock_gettime(CLOCK_REALTIME, &taken);
    uint64_t h = hashOf(fd);
    close(fd);
    o += secondsText(f.mtime) + " " + std::to_string(f.size) + " " + std::to_string(f.ino) + " " + hexText(h) + " " +
         std::to_string(f.ctime) + " " + std::to_string(nanos(taken));
    return o;
}

// Whether the file is as its recorded line says. The file's times, size and inode are compared
// first; its bytes are hashed again only while its last change is too close to when the
// recorded hash was taken: a write after that moment gives the file a later change time (the
// kernel's file clock runs at most a tick behind, and a coarse file system counts whole
// seconds), so an older change with all of these unchanged leaves nothing to hash.
bool fileUnchanged(const std::string& path, const std::string& line) {
    std::vector<std::string> w = wordsOf(line);
    if (w.size() >= 3 && w[2] == "absent") return fileLine(path) == line;
    long long size = -1, ctime = 0, taken = 0;
    unsigned long long ino = 0;
    if (w.size() < 8 || !parseInt(w[3], size) || !inodeOf(w[4], ino) || !parseInt(w[6], ctime) ||
        !parseInt(w[7], taken))
        return false;
    const std::string& mtimeText = w[2];
    const std::string& hashText = w[5];
    FileState now;
    int fd = openForState(path, now);
    if (fd < 0) return false;
    bool same = secondsText(now.mtime) == mtimeText && now.size == size && now.ino == ino && now.ctime == ctime;
    // A file system that keeps whole seconds shows no fraction in either time.
    long long margin = (now.mtime % 1000000000LL == 0 && now.ctime % 1000000000LL == 0) ? 3000000000LL : 50000000LL;
    if (same && taken - ctime < margin) same = hexText(hashOf(fd)) == hashText;
    close(fd);
    return same;
}

// The database as the segment records it: its change times, read from that data source (the
// reader's own configuration may not name it yet). "" when they cannot be read.
std::string databaseLine(const std::string& dsn, const BvConfigDBTimes* known = nullptr) {
    long long t[3] = {0, 0, 0};
    if (known) {
        t[0] = known->created();
        t[1] = known->changed();
        t[2] = known->generation();
    } else {
        string error;
        if (!DatabaseConfigReader::readTimes(string(dsn), t, error)) {
            dprintfx(D_DATABASE, "%s\n", error.c_str());
            return std::string();
        }
    }
    return "database " + dsn + " " + std::to_string(t[0]) + " " + std::to_string(t[1]) + " " + std::to_string(t[2]);
}

std::atomic<key_t> g_lastSegment{0};

}  // namespace

key_t firstShmKey(const BvMasterConfig& master) {
    if (master.has("BrevConfigShmKey")) {
        if (int k = master.shmKey()) return (key_t)k;
        if (const char* v = getenv("BREV_SHM_KEY"))
            if (key_t k = (key_t)strtol(v, nullptr, 0)) return k;
    }
    return generateShmKey(1);
}

uid_t shmAdministrator(const BvMasterConfig& master) {
    // Through the user cache (its reentrant lookup: a caller's own getpwnam result stays as it
    // was), which a program's own lookup of the administrator then finds.
    string user = master.userid();
    if (user.empty()) return 0;
    brev::UserEntry e;
    return brev::accountByName(user.str(), e) ? e.uid : 0;
}

std::string ShmConfigReader::sourceData(const BvMasterConfig& master, const BvCluster& cluster) {
    std::string out = fileLine(master.fileName().str()) + "\n";
    if (master.databaseBacked()) {
        // The times read with the configuration's rows, when it came from the database.
        const BvConfigStats* stats = cluster.dbStats();
        out += databaseLine(master.database().str(), stats ? &stats->dbTimes() : nullptr) + "\n";
    } else {
        for (const string& f : cluster.files()) out += fileLine(f.str()) + "\n";
    }
    return out;
}

bool ShmConfigReader::isUpToDate(const BvShmConfig& seg, const BvMasterConfig& master, bool askDatabase) {
    std::string recorded;
    return seg.readSource(recorded) && sourcesUnchanged(recorded, master, askDatabase);
}

bool ShmConfigReader::sourcesUnchanged(const std::string& recorded, const BvMasterConfig& master, bool askDatabase) {
    if (recorded.empty()) return false;
    bool first = true;
    for (size_t at = 0; at < recorded.size();) {
        size_t nl = recorded.find('\n', at);
        std::string line = recorded.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? recorded.size() : nl + 1;
        std::vector<std::string> w = wordsOf(line);
        std::string kind = w.size() > 0 ? w[0] : std::string(), name = w.size() > 1 ? w[1] : std::string();
        if (first && (kind != "file" || name != master.fileName().str())) return false;
        first = false;
        if (kind == "file") {
            if (!fileUnchanged(name, line)) return false;
        } else if (kind == "database") {
            if (name != master.database().str()) return false;
            if (askDatabase) {
                std::string now = databaseLine(name);
                if (now.empty() || now != line) return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

BvCluster* ShmConfigReader::fromSegment(const BvMasterConfig& master, string& why) {
    key_t key = firstShmKey(master);
    try {
        BvShmConfig seg(key, BvShmConfig::ATTACH_EXISTING, shmAdministrator(master));
        if (!seg.trustedShm()) {
            why = "the segment is not one that root made and owns";
            return nullptr;
        }
        auto image = std::make_shared<ConfigImageData>();
        std::string source;
        if (!seg.readBuffer(kShmConfigImage, source, image->bytes)) {
            why = "the segment is not complete";
            return nullptr;
        }
        if (!sourcesUnchanged(source, master, false)) {
            why = "the segment is older than its sources";
            return nullptr;
        }
        BvCluster* c = BvCluster::fromImage(std::move(image), why);
        if (c) {
            g_lastSegment = key;
            // A reread writes it into the log at once; a start keeps it for its log.
            Printer* p = Printer::defPrinter();
            if (p && !p->logPath().empty()) noteSource();
        }
        return c;
    } catch (BvError* e) {
        why = e->message();
        delete e;
    } catch (BvError& e) {
        why = e.message();
    }
    return nullptr;
}

void ShmConfigReader::noteSource() {
    if (key_t k = g_lastSegment.exchange(0))
        dprintfx(D_ALWAYS, "The configuration was read from the shared-memory segment 0x%08x.\n", (unsigned)k);
}

BvCluster* ShmConfigReader::read(string& error) {
    g_lastSegment = 0;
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

BvCluster* ConfiguratorStartupReader::read(string& error) {
    int fds[2];
    if (pipe(fds) != 0) return ShmConfigReader().read(error);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    std::string arg0 = program_, arg1 = "-r";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program_.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    RawConfigBuffers bufs;
    bool got = false;
    if (rc == 0) {
        BvStream in(new FileDesc(fds[0]), true);
        in.decode();
        int count = 0;
        got = in.route(count) && count == kRawBufferCount && in.skiprecord();
        for (int i = 0; got && i < kRawBufferCount; ++i) got = in.route(bufs[i]) != 0;
    } else {
        close(fds[0]);
    }
    int status = 0;
    if (pid > 0) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    const bool handed = rc == 0 && got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!handed)
        dprintfx(D_ALWAYS, "%s -r did not hand over the configuration (status %d); the configuration is read directly.\n",
                 program_.c_str(), rc == 0 ? status : -1);
    std::unique_ptr<BvMasterConfig> master = BvMasterConfig::read(error);
    if (!master) return nullptr;
    // Files and the database are read here too, so the configuration keeps what it knows of
    // its sources (the files read, the database's statistics); a configuration that only a
    // configuration server gives is taken from the buffers.
    if (master->configFiles().empty() && !master->databaseBacked() && !master->configServers().empty()) {
        RawConfig raw;
        std::string err;
        if (!handed || !readRawConfigBuffers(bufs, raw, err)) {
            error = string("No configuration could be had from the configuration servers");
            return nullptr;
        }
        BvCluster* c = BvCluster::build(raw, error);
        if (c) c->setMasterConfig(std::move(master));
        return c;
    }
    error = string();
    return FileConfigReader().read(error);
}

}  // namespace brev
