// Loading a configuration of 1,000 machines and 100 classes into the configuration database
// (bvr_config mode 0) and reading it back (DatabaseConfigReader), each against a baseline of
// the same run: parsing and building the same files, and a raw scan of the keyword rows.
// Goal: each under 1 s.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "config/BvCluster.h"
#include "config/BvrConfig.h"
#include "config/ConfigReader.h"
#include "config/DatabaseConfigReader.h"
#include "dbapi/DBConnection.h"
#include "tests/support/TempDir.h"

namespace {
double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void report(const char* what, double t, const char* baseline, double b) {
    std::printf("%-34s %8.3f s   baseline %-28s %8.3f s   ratio %6.1f   goal < 1 s: %s\n", what, t, baseline, b,
                b > 0 ? t / b : 0.0, t < 1.0 ? "met" : "MISSED");
}
}  // namespace

int main() {
    brevtest::TempDir dir("benchcfgdb");
    std::string d = dir.path();
    std::ofstream(d + "/odbc.ini") << "[benchcfg]\nDriver = SQLite3\nDatabase = " << d << "/cfg.db\n";
    std::ofstream(d + "/Brev.cfg") << "BrevDB = benchcfg\n";
    setenv("ODBCINI", (d + "/odbc.ini").c_str(), 1);
    setenv("BREV_CFG", (d + "/Brev.cfg").c_str(), 1);

    std::string file = d + "/Brev_config";
    {
        std::ofstream f(file);
        f << std::ifstream(std::string(BREV_SOURCE_DIR) + "/etc/Brev_config").rdbuf() << "\n";
        for (int i = 0; i < 1000; ++i)
            f << "[machine m" << i << "]\nADDRESS = 10." << (i / 250) << "." << (i % 250) << ".1\nMAX_STARTERS = "
              << (i % 8 + 1) << "\nMACHINE_GROUP = g" << (i % 10) << "\n";
        for (int i = 0; i < 100; ++i)
            f << "[class c" << i << "]\nNICE = " << (i % 20) << "\nWALL_CLOCK_LIMIT = " << (i + 1)
              << ":00:00\nCKPT_TIME_LIMIT = 600\n";
    }

    // Baseline of the load: the files parsed and checked, no database.
    auto t0 = std::chrono::steady_clock::now();
    string why;
    BvCluster* fromFiles = FileConfigReader({string(file)}).read(why);
    double parse = seconds(t0);
    if (!fromFiles) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    char* list[] = {const_cast<char*>(file.c_str()), nullptr};
    BvError* err = nullptr;
    t0 = std::chrono::steady_clock::now();
    int rc = bvr_config(410, 0, list, nullptr, nullptr, &err);
    double load = seconds(t0);
    if (rc != 0) {
        std::fprintf(stderr, "load failed: %s\n", err ? err->explain().c_str() : "");
        return 1;
    }

    // Baseline of the read: every keyword row fetched, nothing built.
    DBConnection c("benchcfg", nullptr, nullptr);
    DBResult rows;
    t0 = std::chrono::steady_clock::now();
    c.query("SELECT stanza_id, keyword, value, file, line FROM RBV_Keyword ORDER BY stanza_id, seq", {}, rows);
    double scan = seconds(t0);
    t0 = std::chrono::steady_clock::now();
    BvCluster* fromDb = DatabaseConfigReader().read(why);
    double read = seconds(t0);
    if (!fromDb || fromDb->machines().size() != fromFiles->machines().size()) {
        std::fprintf(stderr, "read failed: %s\n", why.c_str());
        return 1;
    }
    std::printf("1,000 machines, 100 classes: %zu keyword rows\n", rows.rows.size());
    report("load (bvrconfig -i, bvr_config 0)", load, "parse and check the files", parse);
    report("read back (DatabaseConfigReader)", read, "raw scan of the keyword rows", scan);
    delete fromFiles;
    delete fromDb;
    delete err;
    return 0;
}
