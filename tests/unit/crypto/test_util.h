// Helpers of the crypto tests: hex, random bytes, running outside programs
// (openssl, python3) as independent references, and test-PKI paths.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace cryptotest {

using bytes = std::vector<uint8_t>;

// Lowercase, two digits per byte, high nibble first: the byte 0xA5 gives "a5", and n of zero gives
// an empty string.
inline std::string hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string hex(const bytes& b) { return hex(b.data(), b.size()); }

inline bytes unhex(const std::string& s) {
    bytes out;
    // Digits map by their value and letters of either case by their offset from 'a', so 'B' and
    // 'b' both give 11.
    auto val = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    // Pairs are read while two characters remain, so an odd trailing digit is dropped: "abc" gives
    // the single byte 0xab.
    for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(val(s[i]) << 4 | val(s[i + 1])));
    return out;
}

// Each byte is the low eight bits of one draw, so the same seed gives the same bytes and a failing
// case can be repeated.
inline bytes random_bytes(std::mt19937& rng, size_t n) {
    bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

// A private temporary folder, removed with its files at the end of scope.
struct temp_dir {
    std::string path;
    temp_dir() {
        // mkdtemp replaces the six X's in place with a unique suffix and creates the folder with
        // owner-only access.
        char tmpl[] = "/tmp/fl-crypto-XXXXXX";
        path = mkdtemp(tmpl);
    }
    // Removes the folder and everything in it through the shell; the cast discards the result of
    // system.
    ~temp_dir() { (void)!system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

inline void write_file(const std::string& path, const bytes& data) {
    // Binary mode writes exactly the given bytes, replacing any earlier content of the file.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

inline bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // The extra parentheses keep this from parsing as a function declaration; a file that cannot
    // be opened gives an empty vector.
    return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Runs a shell command; its standard output, and the exit status in *status.
inline std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    // The status is the exit code after a normal exit and -1 when the command ended another way;
    // if popen fails, status is left untouched and the output is empty.
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// command -v succeeds only when the shell can find the name, and all of its output is discarded.
inline bool have_tool(const std::string& name) { return system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0; }

// name must be a string literal, because it is joined to the message by adjacent-literal
// concatenation; GTEST_SKIP returns from the test body.
#define REQUIRE_TOOL(name) \
    if (!cryptotest::have_tool(name)) GTEST_SKIP() << name " is not installed"

inline std::string pki_dir() { return std::string(FL_BINARY_DIR) + "/pki"; }
inline std::string test_cert(const std::string& name, const std::string& ext = "der") {
    return pki_dir() + "/test/" + name + "." + ext;
}
// The presence of leaf_sha256 stands for the whole test PKI: without it, every test that needs
// certificates is skipped.
#define REQUIRE_TEST_PKI()                                                  \
    if (!cryptotest::file_exists(cryptotest::test_cert("leaf_sha256")))     \
    GTEST_SKIP() << "the build embeds an operator's roots: no keys to issue test certificates"

inline std::string wycheproof(const std::string& name) {
    return std::string(FL_SOURCE_DIR) + "/tests/data/wycheproof/" + name;
}

}  // namespace cryptotest

namespace cryptotest {
// The cases of a Wycheproof file, as rows of fields (see wycheproof_flat.py).
inline std::vector<std::vector<std::string>> wycheproof_cases(const std::string& file) {
    std::string out = run("python3 '" + std::string(FL_SOURCE_DIR) + "/tests/unit/crypto/wycheproof_flat.py' '" +
                          wycheproof(file) + "'");
    std::vector<std::vector<std::string>> rows;
    // Each output line of the script is one case, and its fields are separated by tabs.
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        size_t start = 0;
        // Scanning one position past the end closes the last field, so empty fields survive:
        // "a\t\tb" gives {"a", "", "b"}, and a line without a tab gives one field.
        for (size_t i = 0; i <= line.size(); i++)
            if (i == line.size() || line[i] == '\t') {
                f.push_back(line.substr(start, i - start));
                start = i + 1;
            }
        rows.push_back(f);
    }
    return rows;
}
}  // namespace cryptotest
