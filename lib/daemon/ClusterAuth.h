#pragma once
// Setting up a cluster's keys for the traffic between clusters: a private key, a
// self-signed certificate that names the cluster (its common name) and the directory of
// the certificates of the clusters this one accepts (wire/SslFileDesc.h). The key is made
// with mode 0600 and never printed or logged; existing files are not overwritten.
#include <string>

class BvError;

// Operation codes of the request.
enum { BVR_CLUSTER_AUTH_CREATE = 0 };

// request[0] points to the operation code (BVR_CLUSTER_AUTH_CREATE), request[1] is 0.
// Makes the key, the certificate and the authorized-keys directory at the paths of the
// configuration in force (CLUSTER_KEY_FILE, CLUSTER_CERT_FILE, CLUSTER_AUTHORIZED_KEYS) for
// the cluster CLUSTER_NAME. 0, or -1 with *error set to what failed (the caller deletes it).
int bvr_cluster_auth(int version, void* request[2], BvError** error);

namespace brev {
// The same work on explicit paths: 0, or -1 with the reason in `error`.
int makeClusterKeys(const std::string& cluster, const std::string& keyFile, const std::string& certFile,
                    const std::string& authorizedDir, std::string& error);
}  // namespace brev
