/*
 * Parses the configuration files in order into one raw form and lets BvCluster::build make the
 * cluster from it. Errors travel back through the caller's string with a null result.
 */
#include "config/ConfigReader.h"

#include "config/BvCluster.h"
#include "config/ConfigFile.h"
#include "config/DatabaseConfigReader.h"

BvCluster* FileConfigReader::read(string& error) {
    // A copy, so that names taken from the master file are not kept and the next read asks that
    // file again.
    std::vector<string> files = files_;
    std::unique_ptr<BvMasterConfig> master;
    if (files.empty()) {
        master = BvMasterConfig::read(error);
        if (!master) return nullptr;
        files = master->configFiles();
        if (files.empty()) {
            // A configuration kept in the database is read from there.
            if (master->databaseBacked()) return DatabaseConfigReader().read(error);
            error = string(master->fileName().str() + ": BrevConfig names no configuration file");
            return nullptr;
        }
    }
    brev::RawConfig raw;
    std::string err;
    for (const string& f : files) {
        if (!brev::parseConfigFile(f.str(), raw, err)) {
            error = string(err);
            return nullptr;
        }
    }
    BvCluster* c = BvCluster::build(raw, error);
    // The master is null when the files were listed by the caller, and the cluster is null when
    // the build failed.
    if (c && master) c->setMasterConfig(std::move(master));
    return c;
}

BvCluster* FileConfigReader::readText(const string& text, const string& name, string& error) {
    brev::RawConfig raw;
    std::string err;
    if (!brev::parseConfigText(text.str(), name.str(), raw, err)) {
        error = string(err);
        return nullptr;
    }
    return BvCluster::build(raw, error);
}
