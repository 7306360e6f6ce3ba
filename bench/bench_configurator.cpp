// The shared-memory configuration of 1,000 machines and 100 classes, in an IPC namespace of
// its own: a refresh of the segment by the configurator's code (the files changed each time, so
// each one reads, encodes and writes), and a program's read of its configuration from the
// segment, each beside a baseline of the same run: parsing and building the same files.
// Goals: a refresh under 200 ms; a read from the segment at least 5 times faster than the files.
// A read takes the configuration's image (built and checked by the configurator) and decodes a
// stanza's lines only when they are looked up; the eight raw buffers, decoded and built again
// with every value checked, are shown beside it.
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "config/BvCluster.h"
#include "config/BvMasterConfig.h"
#include "config/BvShmConfig.h"
#include "config/RawConfigBuffers.h"
#include "config/ConfigReader.h"
#include "config/ShmConfigReader.h"
#include "configurator/Configurator.h"
#include "tests/support/TempDir.h"

namespace {
double since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}
template <class F>
double median(int n, F f) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) {
        auto t = std::chrono::steady_clock::now();
        f(i);
        v.push_back(since(t));
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
void drop(BvCluster* c) {
    if (!c) return;
    c->get_ref("bench");
    c->rel_ref("bench");
}
}  // namespace

int main() {
    if (unshare(CLONE_NEWIPC) != 0) {
        std::printf("bench_configurator: needs root for an IPC namespace of its own; skipped\n");
        return 0;
    }
    brevtest::TempDir dir("benchcfgshm");
    std::string d = dir.path();
    std::string file = d + "/Brev_config";
    auto writeConfig = [&](int generation) {
        std::ofstream f(file);
        f << std::ifstream(std::string(BREV_SOURCE_DIR) + "/etc/Brev_config").rdbuf() << "\n# " << generation << "\n";
        for (int i = 0; i < 1000; ++i)
            f << "[machine m" << i << "]\nADDRESS = 10." << (i / 250) << "." << (i % 250) << ".1\nMAX_STARTERS = "
              << (i % 8 + 1) << "\nMACHINE_GROUP = g" << (i % 10) << "\n";
        for (int i = 0; i < 100; ++i)
            f << "[class c" << i << "]\nNICE = " << (i % 20) << "\nWALL_CLOCK_LIMIT = " << (i + 1)
              << ":00:00\nCKPT_TIME_LIMIT = 600\n";
    };
    writeConfig(0);
    std::ofstream(d + "/Brev.cfg") << "BrevConfig = " << file << "\nBrevUserid = root\n";
    setenv("BREV_CFG", (d + "/Brev.cfg").c_str(), 1);
    setenv("BREV_HOSTNAME", "m1", 1);

    string err;
    double parse = median(7, [&](int) { drop(FileConfigReader().read(err)); });
    double refresh = median(7, [&](int i) {
        writeConfig(i + 1);
        BvConfigToShm(0).read();
    });
    std::unique_ptr<BvMasterConfig> master = BvMasterConfig::read(err);
    string why;
    double fromSegment = median(21, [&](int) { drop(brev::ShmConfigReader::fromSegment(*master, why)); });
    // Where a read's time goes: the copy out of the segment with the check of its sources, and
    // taking the image in; beside them, what the eight raw buffers of the same segment cost when
    // decoded and built as the files are.
    BvShmConfig seg(brev::firstShmKey(*master), BvShmConfig::ATTACH_EXISTING);
    std::string source, bytes;
    double copyAndCheck = median(21, [&](int) {
        seg.readBuffer(brev::kShmConfigImage, source, bytes);
        brev::ShmConfigReader::sourcesUnchanged(source, *master, false);
    });
    double takeIn = median(21, [&](int) {
        auto image = std::make_shared<ConfigImageData>();
        image->bytes = bytes;
        drop(BvCluster::fromImage(image, why));
    });
    double fromBuffers = median(7, [&](int) {
        std::string src;
        std::vector<BvShmConfig::Buffer> got;
        seg.readAll(src, got);
        brev::RawConfigBuffers bufs;
        for (int i = 0; i < brev::kRawBufferCount; ++i)
            for (const auto& b : got)
                if (b.type == brev::kShmBufferTypes[i]) bufs.set(i, std::vector<char>(b.bytes.begin(), b.bytes.end()));
        brev::RawConfig raw;
        std::string e;
        if (brev::readRawConfigBuffers(bufs, raw, e)) drop(BvCluster::build(raw, why));
    });
    std::printf("%-40s %9.3f ms   baseline parse of the files %9.3f ms   ratio %5.2f   goal < 200 ms: %s\n",
                "refresh (read, encode, write)", refresh * 1e3, parse * 1e3, refresh / parse,
                refresh < 0.2 ? "met" : "MISSED");
    std::printf("%-40s %9.3f ms   baseline parse of the files %9.3f ms   speed-up %5.1fx   goal >= 5x: %s\n",
                "configuration read from the segment", fromSegment * 1e3, parse * 1e3, parse / fromSegment,
                parse / fromSegment >= 5 ? "met" : "MISSED");
    std::printf("%-40s %9.3f ms   copy and source check %9.3f ms   image taken in %9.3f ms   (%zu bytes)\n",
                "  of which", fromSegment * 1e3, copyAndCheck * 1e3, takeIn * 1e3, bytes.size());
    std::printf("%-40s %9.3f ms   baseline parse of the files %9.3f ms   ratio %5.2f\n",
                "  the raw buffers decoded and built", fromBuffers * 1e3, parse * 1e3, fromBuffers / parse);
    return 0;
}
