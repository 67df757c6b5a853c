// Test certificates made with the openssl command line: the two roots of the
// client (A signs with SHA-1, B with SHA-512) and leaves issued directly by
// them, with chosen serial numbers, digests and subject serialNumber.
//
// The roots come from the directory named by the environment variable
// KEYSTEAD_ROOTS_DIR, else from the build setting FL_KEYSTEAD_ROOTS_DIR (by
// default the build tree's pki folder, where the build makes the roots it
// embeds): files caA.pem, caA.key, caB.pem, caB.key (or ca_a.*, ca_b.*).
// Without them throwaway roots are made in the working directory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace keystead {

struct LeafSpec {
  char ca = 'B';  // 'A', 'B', or 'X' for an unrelated CA the client does not know
  std::string digest = "sha256";
  uint64_t serial = 1000;
  std::string cn = "ks1.test";
  std::string serial_number;  // subject serialNumber when not empty
};

struct LeafFiles {
  std::string cert;
  std::string key;
};

class TestPki {
 public:
  static std::unique_ptr<TestPki> create(const std::string& dir, std::string* error);
  std::optional<LeafFiles> issue(const std::string& name, const LeafSpec& spec, std::string* error);

  std::string dir;
  std::string ca_a_cert, ca_a_key, ca_b_cert, ca_b_key;
  bool own_roots = false;  // throwaway roots made here

 private:
  bool make_ca(const std::string& base, const std::string& cn, const char* digest, std::string* error);
  std::string leaf_key_;
};

}  // namespace keystead
