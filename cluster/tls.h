// The link's credentials: the node's cluster certificate pair and the
// cluster CA pool, and the TLS client settings made from them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/error.h"
#include "cluster/conn.h"

namespace vennic::cluster {

// A certificate (with any chain behind it in the same file) and its key.
struct CertPair {
  std::vector<std::shared_ptr<X509>> chain;  // leaf first
  std::shared_ptr<EVP_PKEY> key;
};

// Trusted CA certificates.
struct CaPool {
  std::vector<std::shared_ptr<X509>> certs;
};

// The three paths of the node configuration, in the order of its keys
// "cluster-cert-file", "cluster-key-file" and "cluster-ca-cert-file".
struct CredFiles {
  std::string cert_file;
  std::string key_file;
  std::string ca_file;
};

// Reads the certificate pair and the CA pool. An empty key or CA path fails
// with "a cluster certificate needs its key file and the cluster CA file".
Result<std::pair<CertPair, CaPool>> LoadCreds(const std::string& cert_file,
                                              const std::string& key_file,
                                              const std::string& ca_file);
// Every PEM certificate in the file; none fails with "no CA certificate in <path>".
Result<CaPool> LoadPool(const std::string& ca_file);
// TLS 1.3 or later, the pool as the only roots, the server name "control"
// checked against control's certificate whatever address was dialled, and
// the pair offered whenever the server asks for a certificate.
Result<TlsConfig> ClientTLS(const CertPair& pair, const CaPool& pool);
// The settings of a remote node; an empty certificate path fails with
// "a remote node needs cluster-cert-file, cluster-key-file and cluster-ca-cert-file".
Result<TlsConfig> DialCreds(const CredFiles& files);

}  // namespace vennic::cluster
