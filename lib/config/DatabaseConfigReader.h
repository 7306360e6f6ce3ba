#pragma once
// Reads the configuration from the configuration database (config/ConfigDatabase.h) into the
// same raw form the file reader fills, so that BvCluster::build makes the same objects. The
// configuration it gives carries the statistics of the read (BvCluster::dbStats).
#include "config/ConfigReader.h"
#include "config/ConfigFile.h"

class DatabaseConfigReader : public ConfigReader {
public:
    // The database the master configuration file names (BrevDB).
    DatabaseConfigReader() = default;
    // That data source, without a master configuration file.
    explicit DatabaseConfigReader(const string& dsn) : dsn_(dsn) {}
    BvCluster* read(string& error) override;

    // The raw configuration of a data source; the process's connection pool is used when it
    // is one for that source. False with `error` set.
    static bool readRaw(const string& dsn, brev::RawConfig& raw, long long times[3], string& error);
    // Only the change times of a data source (created, changed, generation), read as readRaw
    // reads them. False with `error` set.
    static bool readTimes(const string& dsn, long long times[3], string& error);

private:
    string dsn_;
};
