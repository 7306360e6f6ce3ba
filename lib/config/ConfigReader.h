#pragma once
// Where a configuration comes from. BvConfig::readConfiguration asks the installed reader for
// a new BvCluster; the file reader is the default, the shared-memory reader of the
// configurator plugs in beside it.
#include <vector>

#include "core/String.h"

class BvCluster;

class ConfigReader {
public:
    virtual ~ConfigReader() = default;
    // A new configuration, or null with `error` naming the file, the line and the fault.
    virtual BvCluster* read(string& error) = 0;
};

// Reads the files that the master configuration file names (BrevConfig), or, when given,
// exactly the listed files (no master file is read then).
class FileConfigReader : public ConfigReader {
public:
    FileConfigReader() = default;
    explicit FileConfigReader(std::vector<string> files) : files_(std::move(files)) {}
    BvCluster* read(string& error) override;

    // Reads one text as a configuration file (tests); `name` stands for the file name.
    static BvCluster* readText(const string& text, const string& name, string& error);

private:
    std::vector<string> files_;
};
