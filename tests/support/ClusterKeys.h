#pragma once
// A test cluster's TLS files for tests of several clusters: the key, the certificate and the
// authorized-keys directory made by bvr_cluster_auth (as `bvrclusterauth -k` makes them)
// from the cluster's own configuration, and another cluster's certificate made one the
// cluster accepts.
#include <string>
#include <utility>
#include <vector>

namespace brevtest {

struct ClusterKeys {
    std::string name, key, cert, authorized;
    // The files of cluster `name` below `dir` (nothing is made yet).
    ClusterKeys(const std::string& dir, const std::string& name);
    // The configuration keywords that name them: CLUSTER_NAME, CLUSTER_KEY_FILE,
    // CLUSTER_CERT_FILE, CLUSTER_AUTHORIZED_KEYS.
    std::vector<std::pair<std::string, std::string>> settings() const;
    // Runs bvr_cluster_auth in this process on the configuration of `masterFile` (a
    // Brev.cfg that names this cluster's files), as machine `host`; "" when the files were
    // made, else why not. The process's configuration is that one afterwards.
    std::string make(const std::string& masterFile, const std::string& host) const;
    // The other cluster's certificate becomes one this cluster accepts.
    void authorize(const ClusterKeys& other) const;
};

}  // namespace brevtest
