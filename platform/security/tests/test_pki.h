// A small certificate authority for tests: keys and certificates made with
// OpenSSL at test time and written as PEM files into an instance's store
// directories (<root>/certs/<store>/<name>.pem and <name>.key, mode 0600).
#pragma once

#include <string>
#include <vector>

namespace zyl::test {

struct LeafOptions {
  std::string common_name;
  std::string organization = "Test Plant";
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;  // subject alternative names of type IP
  std::vector<std::string> usages = {"serverAuth"};  // empty: no usage extension
  bool self_signed = false;
  long valid_from_seconds = -3600;  // relative to now
  long valid_to_seconds = 86400;
  bool write_key = true;
};

class TestPki {
 public:
  explicit TestPki(const std::string& ca_name);
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // Writes the authority's certificate into a store of the current instance.
  void WriteCa(const std::string& store, const std::string& file) const;
  // Issues a certificate (signed by the authority unless self-signed) and
  // writes it, with its key, into a store of the current instance.
  void Issue(const std::string& store, const std::string& file, const LeafOptions& options) const;

 private:
  void* ca_key_;   // EVP_PKEY*
  void* ca_cert_;  // X509*
};

// <ZYL_ROOT>/certs/<store>, created when missing.
std::string StoreDir(const std::string& store);

}  // namespace zyl::test
