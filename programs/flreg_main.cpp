// flreg: seed, read and dump the file-backed registry (tests, scripts).
//
//   flreg set KEY NAME sz|dword|binary VALUE   KEY is "HIVE\path", e.g. HKCU\Software\Quorvel\V7310
//   flreg get KEY NAME                          sz as UTF-8, dword in decimal, others in hex
//   flreg delete KEY [NAME]                     a value, or the key with everything below it
//   flreg dump [HIVE]                           every key and value, registry-editor style
//   flreg restore HIVE                          put back the copy kept by the last change
//
// Exit codes: 0 done, 1 usage, 2 not found (or an unknown option), 3 store error.
#include "core/device.h"
#include "platform/errors.h"
#include "platform/registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void print_usage(FILE* out) {
    fprintf(out,
            "usage: flreg set KEY NAME sz|dword|binary VALUE\n"
            "       flreg get KEY NAME\n"
            "       flreg delete KEY [NAME]\n"
            "       flreg dump [HIVE]\n"
            "       flreg restore HIVE\n"
            "KEY is HIVE\\path (HKCU, HKLM, HKCR, HKU, HKCC, HKPD or the long names).\n"
            "The store lives in $FL_REGISTRY_ROOT (now: %s).\n",
            plat_reg_root().c_str());
}

int usage() {
    print_usage(stderr);
    return 1;
}

// Splits "HIVE\path" at the first backslash, so "HKCU\Software\A" gives the hive number for "HKCU"
// and the path "Software\A", while a bare "HKCU" gives an empty path. It returns false when
// plat_reg_hive_from_name gives a negative number for the hive part.
bool split_key(const std::string& text, int* hive, std::string* path) {
    size_t cut = text.find('\\');
    *hive = plat_reg_hive_from_name(text.substr(0, cut));
    *path = cut == std::string::npos ? std::string() : text.substr(cut + 1);
    return *hive >= 0;
}

// UTF-8 to UTF-16LE with a terminator; false for malformed UTF-8.
bool utf8_to_utf16le(const std::string& in, std::vector<uint8_t>* out) {
    out->clear();
    auto put = [&](uint32_t u) {
        out->push_back(static_cast<uint8_t>(u));
        out->push_back(static_cast<uint8_t>(u >> 8));
    };
    for (size_t i = 0; i < in.size();) {
        auto b = static_cast<unsigned char>(in[i]);
        uint32_t cp;
        int extra;
        // The lead byte sets how many continuation bytes follow and which of its bits begin the
        // code point. For example, 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
        if (b < 0x80) {
            cp = b;
            extra = 0;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            extra = 2;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            extra = 3;
        } else {
            return false;
        }
        // A lead byte whose continuation bytes would run past the end of the input fails the whole
        // conversion.
        if (i + static_cast<size_t>(extra) >= in.size() && extra) return false;
        for (int k = 1; k <= extra; k++) {
            auto c = static_cast<unsigned char>(in[i + static_cast<size_t>(k)]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        i += 1 + static_cast<size_t>(extra);
        // Four-byte sequences can carry values up to 0x1FFFFF, so anything above U+10FFFF is
        // refused here.
        if (cp > 0x10FFFF) return false;
        // Code points above U+FFFF become a surrogate pair. U+1F600 less 0x10000 is 0xF600, which
        // gives 0xD83D and then 0xDE00.
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    // The zero unit is stored with the string, so an empty sz value is two zero bytes.
    put(0);
    return true;
}

// UTF-16LE (up to its first zero unit) to UTF-8; lone surrogates become U+FFFD.
std::string utf16le_to_utf8(const std::vector<uint8_t>& in) {
    std::string out;
    // Reads one little-endian unit at byte offset i. The loop keeps i + 1 inside the buffer, so an
    // odd trailing byte is never read.
    auto unit = [&](size_t i) { return static_cast<uint32_t>(in[i] | (in[i + 1] << 8)); };
    for (size_t i = 0; i + 1 < in.size(); i += 2) {
        uint32_t cp = unit(i);
        if (cp == 0) break;
        // A high surrogate joins with a following low one. 0xD83D then 0xDE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600, and i skips the second unit.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < in.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        // The code point is encoded in one to four bytes by range: below 0x80, below 0x800, below
        // 0x10000, or above.
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// Writes two lowercase hex digits per byte with sep between bytes, so {0x01, 0xAB} with "," gives
// "01,ab". Empty data gives an empty string.
std::string hex_text(const std::vector<uint8_t>& data, const char* sep) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < data.size(); i++) {
        snprintf(b, sizeof b, "%02x", data[i]);
        if (i) out += sep;
        out += b;
    }
    return out;
}

// Commas, spaces and colons are dropped first, so "01,ab", "01 ab" and "01ab" all give {0x01,
// 0xAB}. An odd digit count fails, and empty text yields empty data.
bool parse_hex(const char* text, std::vector<uint8_t>* out) {
    out->clear();
    std::string digits;
    for (const char* p = text; *p; p++)
        if (*p != ',' && *p != ' ' && *p != ':') digits += *p;
    if (digits.size() % 2) return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        char pair[3] = {digits[i], digits[i + 1], 0};
        char* end = nullptr;
        unsigned long v = strtoul(pair, &end, 16);
        // strtoul stops at the first non-hex character, so anything left over means the pair was
        // not two hex digits.
        if (*end) return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// Wraps the text in double quotes and puts a backslash before each embedded quote or backslash, as
// registry export files do.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Used only by dump. sz prints as a quoted string and a four-byte dword as "dword:" plus eight hex
// digits. Binary prints as "hex:" bytes, and any other type, or a dword of another size, prints as
// "hex(TYPE):" with the type in decimal.
std::string value_text(uint32_t type, const std::vector<uint8_t>& data) {
    if (type == PLAT_REG_SZ) return quoted(utf16le_to_utf8(data));
    if (type == PLAT_REG_DWORD && data.size() == 4) {
        char b[16];
        // The bytes are assembled little-endian, so 78 56 34 12 prints as dword:12345678.
        snprintf(b, sizeof b, "dword:%08x", data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24));
        return b;
    }
    if (type == PLAT_REG_BINARY) return "hex:" + hex_text(data, ",");
    return "hex(" + std::to_string(type) + "):" + hex_text(data, ",");
}

// One line on stderr for a failure, naming the hive's file where it matters.
int report(int rc, int hive) {
    // Store results become exit codes. Success stays 0, not-found gives 2, and every other failure
    // gives 3 after a message naming the hive's file.
    if (rc == 0) return 0;
    if (rc == FL_ERROR_FILE_NOT_FOUND) {
        fprintf(stderr, "flreg: not found\n");
        return 2;
    }
    std::string file = plat_reg_file(hive);
    if (rc == FL_ERROR_BADDB)
        fprintf(stderr, "flreg: %s is damaged (store error %d); 'flreg restore %s' puts back the copy left by its last change\n",
                file.c_str(), rc, plat_reg_hive_name(hive));
    else if (rc == FL_ERROR_BAD_FILE_TYPE)
        fprintf(stderr, "flreg: %s, its lock or its temporary file is not a regular file (store error %d)\n", file.c_str(), rc);
    else
        fprintf(stderr, "flreg: %s: store error %d\n", file.c_str(), rc);
    return 3;
}

int cmd_set(char** a) {
    int hive;
    std::string path;
    if (!split_key(a[0], &hive, &path)) return usage();
    std::vector<uint8_t> data;
    uint32_t type;
    if (strcmp(a[2], "sz") == 0) {
        type = PLAT_REG_SZ;
        if (!utf8_to_utf16le(a[3], &data)) {
            fprintf(stderr, "flreg: value is not UTF-8\n");
            return 1;
        }
    } else if (strcmp(a[2], "dword") == 0) {
        type = PLAT_REG_DWORD;
        char* end = nullptr;
        // Base 0 accepts decimal, 0x-prefixed hex or octal with a leading zero. Empty text,
        // trailing characters or a value above 32 bits is a usage error.
        unsigned long long v = strtoull(a[3], &end, 0);
        if (!*a[3] || *end || v > 0xffffffffull) return usage();
        // The dword is stored as four little-endian bytes.
        for (int i = 0; i < 4; i++) data.push_back(static_cast<uint8_t>(v >> (8 * i)));
    } else if (strcmp(a[2], "binary") == 0) {
        type = PLAT_REG_BINARY;
        if (!parse_hex(a[3], &data)) return usage();
    } else {
        return usage();
    }
    plat_reg_key* key = nullptr;
    // The CREATE flag lets set work on a key path that does not exist yet. Delete opens without
    // it.
    int rc = plat_reg_open(hive, path, PLAT_REG_READ | PLAT_REG_WRITE | PLAT_REG_CREATE, &key);
    if (rc == 0) rc = plat_reg_set(key, a[1], type, data.data(), static_cast<uint32_t>(data.size()));
    // The key is closed on both paths, whether or not open or set failed, before the result is
    // reported.
    plat_reg_close(key);
    return report(rc, hive);
}

int cmd_get(char** a) {
    int hive;
    std::string path;
    if (!split_key(a[0], &hive, &path)) return usage();
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // The value is read by hive, path and name directly, with no key handle to open or close.
    int rc = plat_reg_get_value(hive, path, a[1], &type, &data);
    if (rc) return report(rc, hive);
    if (type == PLAT_REG_SZ)
        printf("%s\n", utf16le_to_utf8(data).c_str());
    else if (type == PLAT_REG_DWORD && data.size() == 4)
        printf("%u\n", data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24));
    else
        printf("%s\n", hex_text(data, "").c_str());
    return 0;
}

int cmd_delete(char** a, int n) {
    int hive;
    std::string path;
    if (!split_key(a[0], &hive, &path)) return usage();
    // With only a KEY, the key and everything below it are deleted. With a NAME, only that value
    // is removed.
    if (n == 1) return report(plat_reg_delete_tree(hive, path), hive);
    plat_reg_key* key = nullptr;
    int rc = plat_reg_open(hive, path, PLAT_REG_READ | PLAT_REG_WRITE, &key);
    if (rc == 0) rc = plat_reg_delete_value(key, a[1]);
    plat_reg_close(key);
    return report(rc, hive);
}

int cmd_dump(char** a, int n) {
    int only = -1;
    // The assignment in the condition runs only when a hive was named. Otherwise only stays -1 and
    // every hive is dumped.
    if (n == 1 && (only = plat_reg_hive_from_name(a[0])) < 0) return usage();
    int status = 0;
    for (int hive = 0; hive < PLAT_HIVE_COUNT; hive++) {
        if (only >= 0 && hive != only) continue;
        plat_reg_hive h;
        int rc = plat_reg_load(hive, &h);
        if (rc) {
            // A hive that fails to load is reported and skipped, so the others still print. The
            // exit status is that of the last failing hive.
            status = report(rc, hive);
            continue;
        }
        for (auto& k : h.keys) {
            // Each key prints as a bracketed header such as [HKCU\Software\A], or just [HKCU] for
            // the root key. A value with an empty name prints as @.
            printf("[%s%s%s]\n", plat_reg_hive_name(hive), k.path.empty() ? "" : "\\", k.path.c_str());
            for (auto& v : k.values)
                printf("%s=%s\n", v.name.empty() ? "@" : quoted(v.name).c_str(), value_text(v.type, v.data).c_str());
            printf("\n");
        }
    }
    return status;
}

int cmd_restore(char** a) {
    int hive = plat_reg_hive_from_name(a[0]);
    if (hive < 0) return usage();
    int rc = plat_reg_restore(hive);
    // Restore words its own messages for these two cases, since here they concern the kept copy
    // rather than the live file.
    if (rc == FL_ERROR_FILE_NOT_FOUND) {
        fprintf(stderr, "flreg: no copy of %s is kept\n", plat_reg_file(hive).c_str());
        return 2;
    }
    if (rc == FL_ERROR_BADDB) {
        fprintf(stderr, "flreg: the kept copy of %s is damaged too\n", plat_reg_file(hive).c_str());
        return 3;
    }
    return report(rc, hive);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h") {
        print_usage(stdout);
        return 0;
    }
    if (cmd == "--version") {
        printf("flreg %s\n", CORE_VERSION_TEXT);
        return 0;
    }
    // Any other argument starting with a dash gives exit code 2, not the usage code 1.
    if (cmd[0] == '-') {
        fprintf(stderr, "flreg: unknown option %s (--help lists the commands)\n", cmd.c_str());
        return 2;
    }
    // a points at the command's own arguments and n counts them. Each command below runs only with
    // exactly the count it reads, so a[0] to a[3] are always present when used.
    char** a = argv + 2;
    int n = argc - 2;
    if (cmd == "set" && n == 4) return cmd_set(a);
    if (cmd == "get" && n == 2) return cmd_get(a);
    if (cmd == "delete" && (n == 1 || n == 2)) return cmd_delete(a, n);
    if (cmd == "dump" && n <= 1) return cmd_dump(a, n);
    if (cmd == "restore" && n == 1) return cmd_restore(a);
    return usage();
}
