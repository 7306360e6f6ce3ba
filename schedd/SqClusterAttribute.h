#pragma once
// What one cluster gave a scale-across step, as the scheduler daemon that owns the step keeps
// it: the shared record (model/BvClusterAttribute.h) and the cluster it belongs to. Every
// attribute the daemon decodes (from a stream or from its job queue) is one of these: the
// daemon registers createNew for type 76 when it is made.
#include "model/BvClusterAttribute.h"

class BvMCluster;

class SqClusterAttribute : public BvClusterAttribute {
public:
    SqClusterAttribute() = default;
    ~SqClusterAttribute() override;
    static Context* createNew();
    // Registers createNew for type 76 (once per process).
    static void registerType();

    // The cluster: a reference on the new one is taken before the old one's is dropped.
    void mCluster(BvMCluster* c);
    BvMCluster* mCluster() const { return _cluster; }

    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    // Forgets what a dispatch brought: the machines, the state and the dispatch time.
    void removeDispatchData();

private:
    BvMCluster* _cluster = nullptr;
};
