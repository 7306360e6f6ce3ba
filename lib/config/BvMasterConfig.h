#pragma once
// The master configuration file, "/etc/Brev.cfg" (under the root prefix, core/KernelPath.h)
// unless the environment variable BREV_CFG names another path (tests) or a program calls
// BvMasterConfig::setPath. Lines are
// "Key = value"; '#' starts a comment. Keys (case ignored):
//   BrevConfig        configuration files to read, separated by blanks, in order
//   BrevDB            data source name of the configuration database, or "none"
//   BrevUserid        the administrator user of the system (default "brev")
//   BrevGroupid       its group (default "brev")
//   BrevConfigShmKey  the key of the shared-memory configuration (written by the configurator)
//   BrevConfigServer  masters whose configuration service the configurator asks when neither
//                     files nor a database are named ("host" or "host:port", 9601 by default)
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/String.h"

class BvMasterConfig {
public:
    // Flag bits of flags().
    static constexpr int CONFIG_IN_DATABASE = 0x1;

    // The path in force: BREV_CFG, else the one given to setPath, else "/etc/Brev.cfg".
    static string path();
    static void setPath(const string& p);  // empty: back to the default

    // Reads the file. Returns null with `error` set when it cannot be read or a line is
    // not "Key = value" ("<file>, line <n>: <fault>").
    static std::unique_ptr<BvMasterConfig> read(const string& file, string& error);
    static std::unique_ptr<BvMasterConfig> read(string& error) { return read(path(), error); }

    // Value of a key (case ignored), "" when absent.
    string value(const char* key) const;
    bool has(const char* key) const;

    std::vector<string> configFiles() const;  // BrevConfig
    // The items of a list value, separated by blanks or commas.
    static std::vector<string> splitList(const std::string& v);
    string database() const;                  // BrevDB ("" when absent or "none")
    string userid() const;                    // BrevUserid, default "brev"
    string groupid() const;                   // BrevGroupid, default "brev"
    int shmKey() const;                       // BrevConfigShmKey, 0 when absent
    std::vector<string> configServers() const;  // BrevConfigServer
    // CONFIG_IN_DATABASE when BrevDB names a database and BrevConfig names no file.
    int flags() const;
    bool databaseBacked() const { return (flags() & CONFIG_IN_DATABASE) != 0; }
    // The data source name of the database (the "ODBC stanza" of the programs).
    string odbcStanza() const { return database(); }
    const string& fileName() const { return file_; }

private:
    string file_;
    std::map<std::string, std::string> values_;  // key upper-cased
};
