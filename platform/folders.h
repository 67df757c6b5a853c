// Folders and files: the program's own path, the user's folders, and the few
// file operations the core needs beyond stdio.
#pragma once
#include <cstdint>
#include <string>

#include "platform/files.h"

// Full path of the running program (/proc/self/exe); empty when unknown.
std::string plat_exe_path();
// "<prefix>" of a program installed in "<prefix>/bin", else empty (a build
// tree).
std::string plat_install_prefix();
// Where the programs' helpers (tapcord, setupc) are: "<prefix>/libexec/fernlock"
// for a program installed in "<prefix>/bin", else the program's own folder (a
// build tree). Never the current folder.
std::string plat_helper_dir();
// A data file shipped with the programs (WBE.oem): in $FL_DATA_DIR when set,
// else "<prefix>/share/fernlock" for an installed program, else the program's
// own folder.
std::string plat_data_file(const char* name);
// The icon theme folder the programs' icons are installed in
// ("<prefix>/share/icons" for an installed program); empty for a build tree.
std::string plat_icon_theme_dir();
// The user's configuration home: $XDG_CONFIG_HOME when it is an absolute path,
// else "<home>/.config". Not created here.
std::string plat_config_home();
// The user's home folder: $HOME, else the password database; empty when none.
std::string plat_home_dir();
// The user's own runtime folder, which the login manager makes for each
// session's user and no one else may enter: $XDG_RUNTIME_DIR when it is an
// absolute path, else empty.
std::string plat_user_runtime_dir();

bool plat_dir_exists(const char* path);
// mkdir with the mode (0700 unless told, whatever the umask); 0 also when the
// folder exists already (its mode unchanged), else a Winsock/Win32-style
// error number.
int plat_mkdir(const char* path, unsigned mode = 0700);
// Create the folder and its missing parents, each with the mode.
int plat_mkdirs(const std::string& path, unsigned mode = 0700);
// A folder shared with a group (the machine-wide store, which the service
// writes and the group's members read): made when missing (missing parents
// 0755), given the group and the mode (set-group-id among it, so that every
// file made in it later carries the folder's group, whichever group its
// maker has), and the regular files already in it the group too. A link in
// the folder's place, or one inside it, is never followed. 0 or an error
// number.
int plat_group_folder(const std::string& path, long gid, unsigned mode);

struct plat_stat_info {
    uint64_t dev;
    uint64_t ino;
    uint32_t mode;
    uint64_t rdev;
    int64_t size;
    int64_t mtime;
};
// 0, or -1 with the error in plat_last_error().
int plat_stat(const char* path, plat_stat_info* out);
int plat_unlink(const char* path);
