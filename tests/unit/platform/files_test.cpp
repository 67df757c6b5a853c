#include "platform/errors.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "tests/support/temp_dir.h"
#include "tests/support/read_file.h"

#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

namespace {

// The result of `fn` run in a child process that a hang cannot keep: a FIFO
// opened the wrong way blocks forever, so the child is ended after a while
// and the result is then -1.
int bounded(const std::function<int()>& fn) {
    int fds[2];
    if (pipe(fds) != 0) return -2;
    pid_t pid = fork();
    if (pid == 0) {
        alarm(10);
        int rc = fn();
        (void)!write(fds[1], &rc, sizeof rc);
        _exit(0);
    }
    close(fds[1]);
    int rc = -1;
    if (read(fds[0], &rc, sizeof rc) != sizeof rc) rc = -1;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return rc;
}

enum class planted { link_to_target, dangling_link, fifo, folder };

void plant(planted what, const std::string& at, const std::string& target) {
    switch (what) {
    case planted::link_to_target: ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0); break;
    case planted::dangling_link: ASSERT_EQ(symlink((target + ".none").c_str(), at.c_str()), 0); break;
    case planted::fifo: ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); break;
    case planted::folder: ASSERT_EQ(mkdir(at.c_str(), 0700), 0); break;
    }
}

constexpr planted k_all[] = {planted::link_to_target, planted::dangling_link, planted::fifo, planted::folder};

// Whatever is planted at a file's name or at its temporary name, a write
// refuses at once and nothing outside is written or created.
TEST(PlatformFiles, WritesRefuseWhatIsPlantedAtEitherName) {
    for (const char* suffix : {"", ".tmp"}) {
        for (planted what : k_all) {
            temp_dir dir;
            std::string target = dir / "outside", file = dir / "syslog0.txt";
            { std::ofstream(target) << "keep"; }
            plant(what, file + suffix, target);
            EXPECT_EQ(bounded([&] { return plat_write_file_atomic(file.c_str(), "new", 3); }), FL_ERROR_BAD_FILE_TYPE)
                << suffix << " " << static_cast<int>(what);
            EXPECT_EQ(read_file(target), "keep");
            EXPECT_FALSE(std::filesystem::exists(target + ".none"));
        }
    }
}

// Files are created 0600 whatever the umask; a regular file left at the
// temporary name by a crash is replaced.
TEST(PlatformFiles, WrittenFilesAreOwnerOnlyAndLeftoversAreReplaced) {
    temp_dir dir;
    std::string file = dir / "f";
    { std::ofstream(file + ".tmp") << "left over"; }
    mode_t old = umask(0);
    int rc = plat_write_file_atomic(file.c_str(), "new", 3);
    umask(old);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(read_file(file), "new");
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A log starts empty and owner-only, also over an older one left open to all.
    std::string log = dir / "comlog.txt";
    { std::ofstream(log) << "earlier"; }
    ASSERT_EQ(chmod(log.c_str(), 0644), 0);
    std::FILE* f = nullptr;
    ASSERT_EQ(plat_open_log_file(log.c_str(), &f), 0);
    std::fclose(f);
    EXPECT_EQ(read_file(log), "");
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(PlatformFiles, ReadsAndLocksTakeOnlyRegularFiles) {
    for (planted what : k_all) {
        temp_dir dir;
        std::string target = dir / "outside", file = dir / "f";
        { std::ofstream(target) << "secret"; }
        plant(what, file, target);
        std::string got;
        EXPECT_EQ(bounded([&] { return plat_read_file(file.c_str(), 1 << 20, &got); }), FL_ERROR_BAD_FILE_TYPE)
            << static_cast<int>(what);
        EXPECT_EQ(bounded([&] {
                      int fd = -1;
                      int rc = plat_open_lock_file(file.c_str(), true, &fd);
                      plat_close_file(fd);
                      return rc;
                  }),
                  FL_ERROR_BAD_FILE_TYPE)
            << static_cast<int>(what);
        EXPECT_EQ(bounded([&] {
                      std::FILE* f = nullptr;
                      int rc = plat_open_log_file(file.c_str(), &f);
                      if (f) std::fclose(f);
                      return rc;
                  }),
                  FL_ERROR_BAD_FILE_TYPE)
            << static_cast<int>(what);
        EXPECT_EQ(read_file(target), "secret");
        EXPECT_FALSE(std::filesystem::exists(target + ".none"));
    }
    temp_dir dir;
    std::string got;
    EXPECT_EQ(plat_read_file((dir / "missing").c_str(), 10, &got), FL_ERROR_FILE_NOT_FOUND);
    { std::ofstream(dir / "big") << "0123456789x"; }
    EXPECT_EQ(plat_read_file((dir / "big").c_str(), 10, &got), FL_ERROR_MORE_DATA);
    EXPECT_EQ(plat_read_file((dir / "big").c_str(), 11, &got), 0);
    EXPECT_EQ(got, "0123456789x");
}

// The store on a shared folder: whatever is planted at the hive, its
// temporary file or its lock is refused at once, never followed.
TEST(PlatformFiles, StoreRefusesWhatIsPlantedAtItsFiles) {
    for (const char* name : {"HKEY_CURRENT_USER.hive", "HKEY_CURRENT_USER.hive.tmp", "HKEY_CURRENT_USER.lock"}) {
        for (planted what : k_all) {
            temp_dir dir;
            setenv("FL_REGISTRY_ROOT", dir.path.c_str(), 1);
            std::string target = dir / "outside";
            { std::ofstream(target) << "keep"; }
            plant(what, dir / name, target);
            int rc = bounded([] {
                plat_reg_key* k = nullptr;
                int rc = plat_reg_open(PLAT_HKCU, "Key", PLAT_REG_READ | PLAT_REG_WRITE | PLAT_REG_CREATE, &k);
                plat_reg_close(k);
                return rc;
            });
            EXPECT_EQ(rc, FL_ERROR_BAD_FILE_TYPE) << name << " " << static_cast<int>(what);
            EXPECT_EQ(read_file(target), "keep");
            EXPECT_FALSE(std::filesystem::exists(target + ".none"));
            // Reading never looks at the temporary file.
            bool tmp = std::string(name).find(".tmp") != std::string::npos;
            plat_reg_hive h;
            EXPECT_EQ(bounded([&] { return plat_reg_load(PLAT_HKCU, &h); }), tmp ? 0 : FL_ERROR_BAD_FILE_TYPE)
                << name << " " << static_cast<int>(what);
        }
    }
    unsetenv("FL_REGISTRY_ROOT");
}

}  // namespace
