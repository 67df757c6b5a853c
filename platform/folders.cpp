/*
 * Finds the program's own path and the user's folders from /proc, the environment and the password
 * database, and creates folders. An install is recognised by the executable's folder ending in
 * "/bin". The prefix before it is where libexec and share folders are sought, each falling back to
 * the executable's folder (or to empty) when absent. The stat and unlink wrappers report failure
 * through the thread's last-error value.
 */
#include "platform/folders.h"

#include "platform/errors.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

std::string plat_exe_path() {
    char buf[PATH_MAX];
    // readlink writes no terminating zero, so the returned length sizes the string. A failure (-1)
    // or zero length gives an empty path.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string plat_home_dir() {
    const char* home = getenv("HOME");
    if (home && *home) return home;
    // Reached when HOME is unset or empty. sysconf may report no limit (-1), and then a 16384-byte
    // buffer is used.
    long cap = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(cap > 0 ? static_cast<size_t>(cap) : 16384);
    passwd pw{};
    passwd* res = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir)
        return res->pw_dir;
    return {};
}

std::string plat_config_home() {
    const char* xdg = getenv("XDG_CONFIG_HOME");
    // Only an absolute value is taken. A relative or empty one falls back to "<home>/.config", and
    // no home at all gives an empty result.
    if (xdg && xdg[0] == '/') return xdg;
    std::string home = plat_home_dir();
    if (home.empty()) return {};
    return home + "/.config";
}

std::string plat_user_runtime_dir() {
    const char* dir = getenv("XDG_RUNTIME_DIR");
    return dir && dir[0] == '/' ? dir : "";
}

bool plat_dir_exists(const char* path) {
    struct stat st {};
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int plat_mkdir(const char* path, unsigned mode) {
    // The folder is made 0700, then widened with chmod only when another mode is asked; chmod is
    // not subject to the umask. An existing folder gives 0 untouched, but an existing non-folder
    // keeps the EEXIST error.
    if (mkdir(path, 0700) == 0) return mode == 0700 || chmod(path, mode) == 0 ? 0 : plat_error_from_errno(errno);
    int err = errno;
    if (err == EEXIST && plat_dir_exists(path)) return 0;
    return plat_error_from_errno(err);
}

int plat_mkdirs(const std::string& path, unsigned mode) {
    if (path.empty()) return FL_ERROR_INVALID_PARAMETER;
    // The search starts at index 1 so a leading '/' yields no empty name. For example, "/a/b/c"
    // makes "/a", then "/a/b", then the whole path last.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string part = path.substr(0, pos);
        if (!plat_dir_exists(part.c_str())) {
            int rc = plat_mkdir(part.c_str(), mode);
            if (rc) return rc;
        }
    }
    return plat_mkdir(path.c_str(), mode);
}

int plat_group_folder(const std::string& path, long gid, unsigned mode) {
    // All changes after creation go through a descriptor opened with O_NOFOLLOW, so a link
    // standing in the folder's place fails the open instead of being followed.
    if (int rc = plat_mkdirs(path, 0755)) return rc;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return plat_error_from_errno(errno);
    // Only what differs is changed (a service may not be allowed to set the
    // bit, which its manager set already); the group first, as a change of
    // group may clear the set-group-id bit.
    struct stat st {};
    int rc = fstat(fd, &st) == 0 ? 0 : plat_error_from_errno(errno);
    if (rc == 0 && st.st_gid != static_cast<gid_t>(gid) && fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(gid)))
        rc = plat_error_from_errno(errno);
    if (rc == 0 && (fstat(fd, &st) != 0 || ((st.st_mode & 07777) != mode && fchmod(fd, mode) != 0)))
        rc = plat_error_from_errno(errno);
    // The stream gets a duplicate descriptor because closedir closes the one it owns, while fd is
    // still needed for fstatat, fchownat and its own close. A failed chown keeps its error, but
    // the loop goes on with the remaining files.
    DIR* d = rc == 0 ? fdopendir(dup(fd)) : nullptr;
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_gid == static_cast<gid_t>(gid))
            continue;
        if (fchownat(fd, e->d_name, static_cast<uid_t>(-1), static_cast<gid_t>(gid), AT_SYMLINK_NOFOLLOW) != 0)
            rc = plat_error_from_errno(errno);
    }
    if (d) closedir(d);
    close(fd);
    return rc;
}

int plat_stat(const char* path, plat_stat_info* out) {
    struct stat st {};
    if (stat(path, &st) != 0) {
        plat_set_last_error(plat_error_from_errno(errno));
        return -1;
    }
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    out->mode = st.st_mode;
    out->rdev = st.st_rdev;
    out->size = st.st_size;
    out->mtime = st.st_mtime;
    return 0;
}

int plat_unlink(const char* path) {
    if (unlink(path) == 0) return 0;
    plat_set_last_error(plat_error_from_errno(errno));
    return -1;
}

namespace {
// "<prefix>" of a program installed in "<prefix>/bin", or "".
std::string install_prefix(const std::string& exe_dir) {
    // The folder must end in "/bin" and be longer than it. For example, "/opt/x/bin" gives
    // "/opt/x", while "/bin" itself gives an empty prefix.
    const std::string bin = "/bin";
    if (exe_dir.size() <= bin.size() || exe_dir.compare(exe_dir.size() - bin.size(), bin.size(), bin) != 0) return "";
    return exe_dir.substr(0, exe_dir.size() - bin.size());
}

std::string exe_dir() {
    std::string exe = plat_exe_path();
    size_t cut = exe.rfind('/');
    return cut == std::string::npos ? std::string(".") : exe.substr(0, cut);
}
}  // namespace

std::string plat_install_prefix() { return install_prefix(exe_dir()); }

std::string plat_helper_dir() {
    std::string dir = exe_dir();
    std::string prefix = install_prefix(dir);
    std::string installed = prefix + "/libexec/fernlock";
    return !prefix.empty() && plat_dir_exists(installed.c_str()) ? installed : dir;
}

std::string plat_icon_theme_dir() {
    std::string prefix = install_prefix(exe_dir());
    std::string icons = prefix + "/share/icons";
    return !prefix.empty() && plat_dir_exists(icons.c_str()) ? icons : "";
}

std::string plat_data_file(const char* name) {
    const char* env = getenv("FL_DATA_DIR");
    // When set and non-empty, this folder wins over every layout and is not checked for existence.
    if (env && *env) return std::string(env) + "/" + name;
    std::string dir = exe_dir();
    std::string prefix = install_prefix(dir);
    std::string installed = prefix + "/share/fernlock";
    return (!prefix.empty() && plat_dir_exists(installed.c_str()) ? installed : dir) + "/" + name;
}
