/*
 * Lays out one cluster's key, certificate and authorized-keys paths below a test directory and has
 * bvr_cluster_auth fill them inside the test process. The paths from settings() have to be in the
 * configuration file before make() reads it, so that the call works on the same files. authorize()
 * copies a certificate that exists only after the other cluster's make().
 */
#include "tests/support/ClusterKeys.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "config/BvConfig.h"
#include "core/BvError.h"
#include "daemon/ClusterAuth.h"

namespace brevtest {

ClusterKeys::ClusterKeys(const std::string& dir, const std::string& n) : name(n) {
    std::string d = dir + "/" + n + "-keys";
    mkdir(d.c_str(), 0755);
    key = d + "/cluster_key.pem";
    cert = d + "/cluster_cert.pem";
    authorized = d + "/authorized_keys";
}

std::vector<std::pair<std::string, std::string>> ClusterKeys::settings() const {
    return {{"CLUSTER_NAME", name}, {"CLUSTER_KEY_FILE", key}, {"CLUSTER_CERT_FILE", cert},
            {"CLUSTER_AUTHORIZED_KEYS", authorized}};
}

std::string ClusterKeys::make(const std::string& masterFile, const std::string& host) const {
    // Both variables stay set afterwards, so later code and child processes that inherit the
    // environment see them too.
    setenv("BREV_CFG", masterFile.c_str(), 1);
    setenv("BREV_HOSTNAME", host.c_str(), 1);
    string err;
    if (BvConfig::readConfiguration(err) != 0) return std::string("the configuration: ") + err.c_str();
    int op = BVR_CLUSTER_AUTH_CREATE;
    void* request[2] = {&op, nullptr};
    BvError* e = nullptr;
    int rc = bvr_cluster_auth(410, request, &e);
    std::string why = e ? e->explain().str() : std::string("bvr_cluster_auth failed");
    delete e;
    return rc == 0 ? std::string() : why;
}

void ClusterKeys::authorize(const ClusterKeys& other) const {
    std::ifstream in(other.cert);
    // Named after the other cluster, so several certificates lie side by side and a repeated call
    // overwrites its own.
    std::ofstream(authorized + "/" + other.name + ".pem") << in.rdbuf();
}

}  // namespace brevtest
