#pragma once
// Brev_configurator: builds the machine's shared-memory configuration segment (refresh, the
// default), removes this system's segments (-d), or passes stop, recycle and reconfigure on to
// the local master (-u). A short-lived, single-threaded program, installed set-user-id root and
// meant to be run by the system's own programs: only root and the configured administrator
// may run it.
#include <sys/types.h>

#include <string>
#include <vector>

#include "config/BvShmConfig.h"
#include "config/RawConfigBuffers.h"
#include "daemon/BvSingleNetProcess.h"
#include "model/Machine.h"

class BvStream;
class FileDesc;

// Removes this machine's registration at its configuration source: in the database, or at a
// configuration server (224).
void deregisterLocalHost(unsigned modes);

// The configurator's machine record: every machine object made while the configuration is read
// is one of these (Machine::_allocFcn), carrying the machine's own configuration strings beside
// the record itself.
class BvCfgMachine : public BvMachine {
public:
    static Machine* allocateBvCfgMachine() { return new BvCfgMachine(); }
    const char* type_name() const override { return "BvCfgMachine"; }

    int flags = 0;
    brev::ConfigStringContainer plainStrings;
    brev::ConfigStringContainer expandableStrings;
};

// The configuration object of the configurator: the refresh, the removal and the update.
class BvConfigToShm {
public:
    explicit BvConfigToShm(unsigned modes) : modes_(modes) {}

    // The refresh: 0, or throws BvError*.
    int read();
    // Removes every segment of this system on the machine but the one at `key` (0 spares
    // none), with its semaphore set; counts what went. 0, or throws BvError*.
    int deleteShm(key_t key, int* sets, int* segments);
    // Signals the local master by `action` (1 stop, 2 recycle, 3 reconfig), or removes the
    // segments when no master runs here.
    int updateShm(int action);
    // Replaces the key line of the master configuration file (written beside it, then moved
    // over it); every other line stays. 0, or -1 with a log line when the file cannot be read.
    static int saveShmKey(int key, const std::string& path);
    // The process id of this machine's Brev_master (its executable, in this process's own
    // namespaces), 0 when none runs.
    static pid_t findMaster();

    // Raw buffers to the parent (-r): set by the refresh.
    BvStream* toParent = nullptr;

private:
    unsigned modes_;
};

class Configurator : public BvSingleNetProcess {
public:
    enum : unsigned { MODE_C = 1, MODE_RAW = 2, MODE_DELETE = 4, MODE_REGISTER = 8, MODE_PARSE = 16, MODE_UPDATE = 32 };

    Configurator();
    ~Configurator() override;

    // The whole run: the user check, the options, the chosen mode. The exit status.
    int run(int argc, char** argv);

    int initialize(int argc, char** argv) override;
    void config() override;
    void set_sigs() override;
    void usage() override;
    void listen() override {}
    const char* myName() override { return "Brev_configurator"; }

    int refreshShm();
    int deleteShm();
    int updateShm();

    unsigned modes = MODE_C;
    int action = -1;
    static Configurator* theConfigurator;

private:
    void initStdIO();
    BvConfigToShm* shm_ = nullptr;
    FileDesc* inFd_ = nullptr;
    FileDesc* outFd_ = nullptr;
    BvStream* in_ = nullptr;
    BvStream* out_ = nullptr;
    bool done_ = false;
    int status_ = 0;
};
