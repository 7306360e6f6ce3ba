#pragma once
// The configuration service of a master whose configuration is kept in the configuration
// database: a third listener (MASTER_CONFIG_PORT) on which the configurators of the cluster's
// machines fetch the raw configuration (79, RawCfgCmd) and are registered as reading it, the
// removal of a machine's registration (224, DeregisterHostCmd), and the database side of the
// configuration statistics (13, ConfigStats).
#include <memory>
#include <mutex>

#include "config/RawConfigBuffers.h"
#include "daemon/TransAction.h"

class BvCluster;

// The raw configuration buffers of the configuration in force, made again at every read of
// the configuration from the database. A request takes the set in force when it starts; a
// reread replaces the set without disturbing requests that are sending the old one.
class BvConfigMaster {
public:
    // Builds the buffers of the configuration; false (logged) when it cannot, and the
    // master then holds none.
    bool refresh(BvCluster& c);
    void clear();
    // The buffers in force, or null when there are none.
    std::shared_ptr<const brev::RawConfigBuffers> buffers() const;

private:
    mutable std::mutex mu_;
    std::shared_ptr<const brev::RawConfigBuffers> bufs_;
};

// RawCfgCmd (79): ack 0, the buffer count and the buffers, or ack -1 when the configuration
// does not come from a database; the sender is then registered as reading its configuration
// from this master.
class InboundRawConfiguratorTransAction : public InboundTransAction {
public:
    InboundRawConfiguratorTransAction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

// DeregisterHostCmd (224): the sending machine's registration is removed; no reply.
class DeregisterHostCommandIn : public InboundTransAction {
public:
    DeregisterHostCommandIn(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};
