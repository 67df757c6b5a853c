// The RAM log's texts, oldest first, for tests that check what was logged.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "core/log.h"

inline std::vector<std::string> ram_log_texts() {
    static std::vector<std::string> lines;
    lines.clear();
    ramlog_iterate(
        nullptr,
        [](FILE*, const ramlog_entry* e) {
            lines.emplace_back(e->text, e->length);
            return 0;
        },
        1, 0);
    return lines;
}
