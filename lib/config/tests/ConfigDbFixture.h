#pragma once
// A configuration database for one test: a SQLite data source in a fresh directory (odbc.ini
// named by ODBCINI), a data-source location file (BREV_DSN_FILE) and a master configuration
// file (BREV_CFG) naming the database.
#include <stdlib.h>

#include <fstream>
#include <string>

#include "tests/support/TempDir.h"

struct ConfigDbFixture {
    brevtest::TempDir tmp{"cfgdb"};
    std::string dir = tmp.path();
    std::string dsn = "brevcfg";
    std::string master = dir + "/Brev.cfg";

    ConfigDbFixture() {
        std::ofstream(dir + "/odbc.ini") << "[" << dsn << "]\nDriver = SQLite3\nDatabase = " << dir << "/cfg.db\n";
        std::ofstream(dir + "/Brev.dsn") << "# the configuration database\nDSN = " << dsn << "\n";
        std::ofstream(master) << "BrevUserid = root\nBrevGroupid = root\nBrevDB = " << dsn << "\n";
        setenv("ODBCINI", (dir + "/odbc.ini").c_str(), 1);
        setenv("BREV_CFG", master.c_str(), 1);
        setenv("BREV_DSN_FILE", (dir + "/Brev.dsn").c_str(), 1);
    }
    ~ConfigDbFixture() {
        unsetenv("BREV_CFG");
        unsetenv("BREV_DSN_FILE");
    }
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(dir + "/" + name) << text;
        return dir + "/" + name;
    }
};
