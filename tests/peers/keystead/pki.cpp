/*
 * Builds test certificates by running the openssl command line as child processes, with all of
 * their output appended to dir/openssl.log. create() either takes existing root files or makes two
 * throwaway roots, then generates one RSA key that every leaf reuses. issue() makes a request for
 * that key and has the chosen root sign it. make_ca() logs under the member dir, so create() sets
 * dir before making any root.
 */
#include "pki.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace keystead {

namespace {

bool exists(const std::string& p) { return access(p.c_str(), R_OK) == 0; }

// Runs openssl with the arguments; its output goes to dir/openssl.log.
bool openssl(const std::string& dir, std::vector<std::string> args, std::string* error) {
  // argv[0] must be the program name; the char pointers stay valid because args is not changed
  // after this.
  args.insert(args.begin(), "openssl");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string log = dir + "/openssl.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Standard error joins standard output in the log.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  // Success needs the spawn to work, the child to exit normally, and exit status 0; a child killed
  // by a signal counts as failure.
  if (rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return true;
  // The log is opened for appending, so the error text carries the output of every earlier run
  // too.
  if (error) {
    std::ifstream f(log);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string cmd;
    for (auto& a : args) cmd += a + " ";
    *error = rc ? "cannot run openssl" : cmd + "failed: " + ss.str();
  }
  return false;
}

#ifndef KEYSTEAD_ROOTS_DIR
#define KEYSTEAD_ROOTS_DIR ""
#endif

}  // namespace

bool TestPki::make_ca(const std::string& base, const std::string& cn, const char* digest,
                      std::string* error) {
  // The digest gets a leading dash, so "sha1" becomes -sha1; -nodes leaves base.key unencrypted.
  return openssl(dir, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", std::string("-") + digest,
                       "-days", "3650", "-subj",
                       "/C=XX/ST=Test/L=Test/O=Keystead Test/OU=Test/CN=" + cn +
                           "/emailAddress=ca@example.test",
                       "-addext", "basicConstraints=critical,CA:TRUE", "-keyout", base + ".key",
                       "-out", base + ".pem"},
                 error);
}

std::unique_ptr<TestPki> TestPki::create(const std::string& dir, std::string* error) {
  auto p = std::make_unique<TestPki>();
  p->dir = dir;
  const char* env = getenv("KEYSTEAD_ROOTS_DIR");
  std::string roots = env && *env ? env : KEYSTEAD_ROOTS_DIR;
  // The build names its roots caA/caB; a hand-made set may use ca_a/ca_b.
  std::string a = roots + "/caA", b = roots + "/caB";
  // A missing caB.key switches both names to the ca_a/ca_b spelling, even when caA.key exists.
  if (!exists(b + ".key")) a = roots + "/ca_a", b = roots + "/ca_b";
  // The empty check stops an unset directory from turning into paths at the filesystem root.
  if (!roots.empty() && exists(a + ".key") && exists(b + ".key")) {
    p->ca_a_cert = a + ".pem";
    p->ca_a_key = a + ".key";
    p->ca_b_cert = b + ".pem";
    p->ca_b_key = b + ".key";
  } else {
    p->own_roots = true;
    p->ca_a_cert = dir + "/ca_a.pem";
    p->ca_a_key = dir + "/ca_a.key";
    p->ca_b_cert = dir + "/ca_b.pem";
    p->ca_b_key = dir + "/ca_b.key";
    if (!p->make_ca(dir + "/ca_a", "Keystead Test Root A", "sha1", error) ||
        !p->make_ca(dir + "/ca_b", "Keystead Test Root B", "sha512", error))
      return nullptr;
  }
  // Every leaf shares this one key.
  p->leaf_key_ = dir + "/leaf.key";
  if (!openssl(dir, {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                     p->leaf_key_},
               error))
    return nullptr;
  return p;
}

std::optional<LeafFiles> TestPki::issue(const std::string& name, const LeafSpec& spec,
                                        std::string* error) {
  // Any letter other than 'A' selects root B unless it is 'X'.
  std::string ca_cert = spec.ca == 'A' ? ca_a_cert : ca_b_cert;
  std::string ca_key = spec.ca == 'A' ? ca_a_key : ca_b_key;
  if (spec.ca == 'X') {
    ca_cert = dir + "/ca_x.pem";
    ca_key = dir + "/ca_x.key";
    // The unrelated root is made once and reused while its key file exists.
    if (!exists(ca_key) && !make_ca(dir + "/ca_x", "Unrelated Test Root", "sha256", error))
      return std::nullopt;
  }
  std::string subj = "/CN=" + spec.cn;
  if (!spec.serial_number.empty()) subj += "/serialNumber=" + spec.serial_number;
  std::string base = dir + "/" + name;
  {
    // The inner scope closes the stream, so the file is complete before openssl reads it.
    std::ofstream ext(base + ".ext");
    ext << "basicConstraints=CA:FALSE\n";
  }
  if (!openssl(dir, {"req", "-new", "-key", leaf_key_, "-subj", subj, "-out", base + ".csr"}, error) ||
      !openssl(dir, {"x509", "-req", "-in", base + ".csr", "-CA", ca_cert, "-CAkey", ca_key,
                     "-set_serial", std::to_string(spec.serial), "-" + spec.digest, "-days", "365",
                     "-extfile", base + ".ext", "-out", base + ".pem"},
               error))
    return std::nullopt;
  return LeafFiles{base + ".pem", leaf_key_};
}

}  // namespace keystead
