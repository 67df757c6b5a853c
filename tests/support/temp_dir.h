// A unique temporary folder that is removed with everything in it.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

struct temp_dir {
    std::string path;
    temp_dir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "fltest.XXXXXX").string();
        // `mkdtemp` fills in the six X's and creates the folder; on failure `path` stays empty, so
        // the destructor removes nothing.
        char* p = mkdtemp(tmpl.data());
        if (p) path = p;
    }
    ~temp_dir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
};
