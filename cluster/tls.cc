/*
 * Turns PEM files on disk into the settings a cluster client dials with. DialCreds first checks
 * that a certificate path was given, then LoadCreds parses the leaf, its chain, the key and the CA
 * pool into reference-counted OpenSSL objects, and ClientTLS installs them in a new context.
 * OpenSSL keeps its errors in a per-thread queue that outlives the failing call, so the parsing
 * steps empty it when they are done; otherwise a later failure could report a stale entry.
 */
#include "cluster/tls.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace vennic::cluster {
namespace {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::Sys("open " + path, errno);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error::Sys("read " + path, errno);
  return ss.str();
}

std::string OpenSSLError() {
  // Takes the oldest queued entry, the one nearest the cause, and drops the rest.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::shared_ptr<BIO> MemBIO(const std::string& data) {
  // The BIO reads the string's bytes in place, without a copy, so data must outlive it.
  return std::shared_ptr<BIO>(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
}

std::vector<std::shared_ptr<X509>> ReadCerts(const std::string& pem) {
  std::vector<std::shared_ptr<X509>> out;
  auto bio = MemBIO(pem);
  for (;;) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (x == nullptr) break;
    out.emplace_back(x, X509_free);
  }
  // Running out of certificates is itself queued as an error, so the queue needs emptying even
  // after a good read. Blocks of another kind, such as a private key, are skipped by the reader.
  ERR_clear_error();
  return out;
}

}  // namespace

Result<CaPool> LoadPool(const std::string& ca_file) {
  VN_ASSIGN_OR_RETURN(std::string pem, ReadFile(ca_file));
  CaPool pool;
  pool.certs = ReadCerts(pem);
  if (pool.certs.empty()) return Errorf("no CA certificate in {}", ca_file);
  return pool;
}

Result<std::pair<CertPair, CaPool>> LoadCreds(const std::string& cert_file,
                                              const std::string& key_file,
                                              const std::string& ca_file) {
  if (key_file.empty() || ca_file.empty()) {
    return Error::New("a cluster certificate needs its key file and the cluster CA file");
  }
  VN_ASSIGN_OR_RETURN(std::string cert_pem, ReadFile(cert_file));
  VN_ASSIGN_OR_RETURN(std::string key_pem, ReadFile(key_file));
  CertPair pair;
  pair.chain = ReadCerts(cert_pem);
  if (pair.chain.empty()) return Errorf("no certificate in {}", cert_file);
  auto bio = MemBIO(key_pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  if (key == nullptr) return Errorf("no private key in {}", key_file);
  // From here the pair owns the key, so the early returns below free it.
  pair.key.reset(key, EVP_PKEY_free);
  // The key is compared with the first certificate in the file, which therefore has to be the
  // leaf.
  if (X509_check_private_key(pair.chain.front().get(), key) != 1) {
    ERR_clear_error();
    return Errorf("the private key in {} does not match the certificate in {}", key_file,
                  cert_file);
  }
  VN_ASSIGN_OR_RETURN(CaPool pool, LoadPool(ca_file));
  return std::make_pair(std::move(pair), std::move(pool));
}

Result<TlsConfig> ClientTLS(const CertPair& pair, const CaPool& pool) {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  if (SSL_CTX_use_certificate(c, pair.chain.front().get()) != 1) {
    return Errorf("cannot use the cluster certificate: {}", OpenSSLError());
  }
  // Index 0 is the leaf, already installed. It has to go in first, because OpenSSL attaches chain
  // certificates to the context's current certificate.
  for (size_t i = 1; i < pair.chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(c, pair.chain[i].get()) != 1) {
      return Errorf("cannot use the cluster certificate chain: {}", OpenSSLError());
    }
  }
  if (SSL_CTX_use_PrivateKey(c, pair.key.get()) != 1) {
    return Errorf("cannot use the cluster key: {}", OpenSSLError());
  }
  // Adding a certificate takes a reference of its own, so the pool may go away later. The context
  // takes over the store itself, which must not be freed here.
  X509_STORE* store = X509_STORE_new();
  for (const auto& ca : pool.certs) X509_STORE_add_cert(store, ca.get());
  SSL_CTX_set_cert_store(c, store);  // only the cluster's roots
  // A client context does not verify its peer by default, so without this the handshake would
  // accept any certificate.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  return TlsConfig{ctx, "control"};
}

Result<TlsConfig> DialCreds(const CredFiles& files) {
  if (files.cert_file.empty()) {
    return Error::New(
        "a remote node needs cluster-cert-file, cluster-key-file and cluster-ca-cert-file");
  }
  VN_ASSIGN_OR_RETURN(auto creds, LoadCreds(files.cert_file, files.key_file, files.ca_file));
  return ClientTLS(creds.first, creds.second);
}

}  // namespace vennic::cluster
