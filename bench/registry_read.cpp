// One value read from a hive of 80,000 values (what `flreg get` does), next to
// `grep -c` over the same file. Each side is a process of its own, started
// the same way, in alternating rounds, because other load on the machine
// moves single figures by 20 % or more.
//
//   registry_read              build the hive in a temporary folder, run the rounds, print the line
//   registry_read get ROOT     one read from the hive under ROOT (the measured process)
#include "platform/files.h"
#include "platform/registry.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr int k_values = 80000;
constexpr int k_rounds = 21;
constexpr const char* k_key = "Software\\Quorvel\\V7310";
constexpr const char* k_last = "Value79999";

int read_one(const char* root) {
    setenv("FL_REGISTRY_ROOT", root, 1);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    int rc = plat_reg_get_value(PLAT_HKCU, k_key, k_last, &type, &data);
    printf("%d %zu\n", rc, data.size());
    return rc == 0 ? 0 : 1;
}

bool build_hive(const std::string& root, size_t* bytes) {
    plat_reg_hive h;
    h.keys.push_back({"Software", {}});
    h.keys.push_back({"Software\\Quorvel", {}});
    h.keys.push_back({k_key, {}});
    auto& values = h.keys.back().values;
    for (int i = 0; i < k_values; i++) {
        char name[16];
        snprintf(name, sizeof name, "Value%05d", i);
        values.push_back({name, PLAT_REG_DWORD, {uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16), 0}});
    }
    std::string text = plat_reg_format(h);
    *bytes = text.size();
    return plat_write_file_atomic((root + "/HKEY_CURRENT_USER.hive").c_str(), text.data(), text.size()) == 0;
}

// Wall time of one process, its output thrown away; negative when it failed.
double run_ms(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    int status = 0;
    if (rc == 0) waitpid(pid, &status, 0);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "get") return read_one(argv[2]);
    char tmpl[] = "/tmp/flbench.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string root = tmpl;
    size_t bytes = 0;
    if (!build_hive(root, &bytes)) return 1;
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string file = root + "/HKEY_CURRENT_USER.hive";
    std::vector<double> ours, grep, ratio;
    for (int round = 0; round < k_rounds; round++) {
        double a = run_ms({self, "get", root});
        double b = run_ms({"grep", "-c", k_last, file});
        if (a < 0 || b < 0) {
            fprintf(stderr, "registry_read: a measured process failed\n");
            return 1;
        }
        ours.push_back(a);
        grep.push_back(b);
        ratio.push_back(b / a);  // above 1 when ours is faster
    }
    std::filesystem::remove_all(root);
    auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
    // The sides do different work: the store checks the hive's structure as
    // it reads one value, grep only scans the bytes for the name.
    printf("One value read from an 80,000-value hive (%.1f MB; fernlock reads it checked, grep only scans the bytes; "
           "median of %d alternating rounds, ratios %.2f-%.2f): fernlock %.2f ms, grep -c %.2f ms, ratio %.2f\n",
           static_cast<double>(bytes) / 1e6, k_rounds, *lo, *hi, median(ours), median(grep), median(ratio));
    return 0;
}
