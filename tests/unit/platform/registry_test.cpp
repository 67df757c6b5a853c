/*
 * Checks the file-backed registry, which keeps each hive as a text file under a root directory.
 * The fixture points FL_REGISTRY_ROOT at a fresh temporary directory, so every fixture test starts
 * with no hive files and leaves nothing behind. Keys are opened with an access mask and return a
 * handle; values are set, queried, enumerated and deleted through that handle. Every read or
 * change parses the whole hive file, refuses it if any part is damaged, and writes changes under a
 * lock via a temporary file and a rename, keeping a copy that restore can put back. Separate tests
 * cover the text format, how the root is chosen, hive names, and where the machine hive lives.
 */
#include "platform/errors.h"
#include "platform/registry.h"
#include "tests/support/temp_dir.h"
#include "tests/support/read_file.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <gtest/gtest.h>

namespace {

// Each test gets its own temporary directory. SetUp overwrites the environment variable, so a
// value left by an earlier test, such as RegistryRoot's, cannot leak in.
class Registry : public ::testing::Test {
protected:
    temp_dir dir;
    void SetUp() override { setenv("FL_REGISTRY_ROOT", dir.path.c_str(), 1); }
    // Uses EXPECT rather than ASSERT so it can still return a value. On failure the test goes on
    // with whatever plat_reg_open left in k, which starts as nullptr.
    plat_reg_key* open(int hive, const char* path, unsigned access) {
        plat_reg_key* k = nullptr;
        EXPECT_EQ(plat_reg_open(hive, path, access, &k), 0) << path;
        return k;
    }
    // With CREATE, opening a missing key makes it, along with any missing parents (see
    // KeysAreCreatedWithParentsAndEnumerated).
    static constexpr unsigned rw = PLAT_REG_READ | PLAT_REG_WRITE | PLAT_REG_CREATE;
};

TEST_F(Registry, ValuesOfEveryTypeReadBackAsStored) {
    // The cases cover three named types, the unknown type 7 and empty data. They also cover an
    // empty name and a name holding a quote, '=', brackets, '%' and a newline, all of which the
    // text format has to escape to read back intact.
    struct { const char* name; uint32_t type; std::vector<uint8_t> data; } cases[] = {
        {"Text", PLAT_REG_SZ, {'7', 0, 0, 0}},
        {"Number", PLAT_REG_DWORD, {7, 0, 0, 0}},
        {"Blob", PLAT_REG_BINARY, {0, 1, 0xff, '\n', '"', '%'}},
        {"Empty", PLAT_REG_BINARY, {}},
        {"Other", 7, {1, 2}},
        {"", PLAT_REG_SZ, {'d', 0, 0, 0}},
        {"odd \"name\" = [x]%\n", PLAT_REG_DWORD, {1, 2, 3, 4}},
    };
    plat_reg_key* w = open(PLAT_HKCU, "Software\\Quorvel\\V7310", rw);
    for (auto& c : cases)
        ASSERT_EQ(plat_reg_set(w, c.name, c.type, c.data.data(), static_cast<uint32_t>(c.data.size())), 0);
    plat_reg_close(w);
    // The path is reopened in different letter case from the one used to create it, and is still
    // found.
    plat_reg_key* r = open(PLAT_HKCU, "software\\QUORVEL\\v7310", PLAT_REG_READ);
    for (auto& c : cases) {
        uint32_t type = 0, size = 0;
        // Passing null data asks only for the size; the call stores the stored byte count in size.
        ASSERT_EQ(plat_reg_query(r, c.name, &type, nullptr, &size), 0) << c.name;
        EXPECT_EQ(size, c.data.size());
        // The buffer is one byte larger than needed and filled with 0xAA. If the call reported the
        // wrong length, or the data came back wrong, the compare after the resize would fail.
        std::vector<uint8_t> got(size + 1, 0xAA);
        // On input, size gives the buffer's capacity; on output it gives the bytes actually
        // written.
        size = static_cast<uint32_t>(got.size());
        ASSERT_EQ(plat_reg_query(r, c.name, &type, got.data(), &size), 0);
        got.resize(size);
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(got, c.data) << c.name;
    }
    // Names compare case-blind and keep the case they were created with.
    uint32_t type = 0, size = 4;
    uint8_t buf[4];
    EXPECT_EQ(plat_reg_query(r, "TEXT", &type, buf, &size), 0);
    std::string name;
    // Index 0 yields "Text", the first value set, under the name's original case rather than the
    // "TEXT" used just above.
    ASSERT_EQ(plat_reg_enum_value(r, 0, &name, nullptr, nullptr), 0);
    EXPECT_EQ(name, "Text");
    // There are seven values, so index 7 is one past the last.
    EXPECT_EQ(plat_reg_enum_value(r, static_cast<uint32_t>(std::size(cases)), &name, nullptr, nullptr),
              FL_ERROR_NO_MORE_ITEMS);
    plat_reg_close(r);
}

TEST_F(Registry, ShortBufferGivesMoreDataAndKeepsTheBuffer) {
    plat_reg_key* k = open(PLAT_HKCU, "A", rw);
    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(plat_reg_set(k, "v", PLAT_REG_BINARY, data, 8), 0);
    uint8_t out[4] = {9, 9, 9, 9};
    uint32_t type = 0, size = sizeof out;
    // Eight bytes are stored but only four fit. The call reports MORE_DATA and puts the 8 needed
    // bytes in size, while out keeps its 9s.
    EXPECT_EQ(plat_reg_query(k, "v", &type, out, &size), FL_ERROR_MORE_DATA);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(out[0], 9);
    // A missing name is a different error from a short buffer.
    EXPECT_EQ(plat_reg_query(k, "missing", &type, out, &size), FL_ERROR_FILE_NOT_FOUND);
    plat_reg_close(k);
}

TEST_F(Registry, KeysAreCreatedWithParentsAndEnumerated) {
    plat_reg_key* k = nullptr;
    // A read-only open never creates anything, and a failed open leaves the handle null.
    EXPECT_EQ(plat_reg_open(PLAT_HKLM, "One\\Two", PLAT_REG_READ, &k), FL_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(k, nullptr);
    // One and One\Two do not exist yet; creating the deepest key makes them along the way.
    plat_reg_close(open(PLAT_HKLM, "One\\Two\\Three", rw));
    plat_reg_close(open(PLAT_HKLM, "One\\Four", rw));
    // Leading and trailing backslashes are ignored, so "\One\" opens the same key as "One".
    plat_reg_key* one = open(PLAT_HKLM, "\\One\\", PLAT_REG_READ);
    std::string name;
    // Subkeys come back in the order they were made: Two (made by the Three path) before Four.
    ASSERT_EQ(plat_reg_enum_key(one, 0, &name), 0);
    EXPECT_EQ(name, "Two");
    ASSERT_EQ(plat_reg_enum_key(one, 1, &name), 0);
    EXPECT_EQ(name, "Four");
    EXPECT_EQ(plat_reg_enum_key(one, 2, &name), FL_ERROR_NO_MORE_ITEMS);
    plat_reg_close(one);
    // Hives are separate stores.
    EXPECT_EQ(plat_reg_open(PLAT_HKCU, "One", PLAT_REG_READ, &k), FL_ERROR_FILE_NOT_FOUND);
    // A doubled backslash makes an empty path component. That is refused as a bad argument, not
    // reported as missing.
    EXPECT_EQ(plat_reg_open(PLAT_HKLM, "One\\\\Two", PLAT_REG_READ, &k), FL_ERROR_INVALID_PARAMETER);
}

TEST_F(Registry, DeleteValueAndTree) {
    plat_reg_key* k = open(PLAT_HKCU, "Del\\Sub", rw);
    uint32_t one = 1;
    ASSERT_EQ(plat_reg_set(k, "x", PLAT_REG_DWORD, &one, 4), 0);
    // The delete matches "x" case-blind, so the second try finds nothing.
    EXPECT_EQ(plat_reg_delete_value(k, "X"), 0);
    EXPECT_EQ(plat_reg_delete_value(k, "x"), FL_ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(plat_reg_set(k, "y", PLAT_REG_DWORD, &one, 4), 0);
    plat_reg_close(k);
    // The tree delete removes Del together with its subkey and the value y that Sub still holds.
    EXPECT_EQ(plat_reg_delete_tree(PLAT_HKCU, "Del"), 0);
    EXPECT_EQ(plat_reg_open(PLAT_HKCU, "Del\\Sub", PLAT_REG_READ, &k), FL_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(plat_reg_delete_tree(PLAT_HKCU, "Del"), FL_ERROR_FILE_NOT_FOUND);
}

// Access is checked per handle: a key created with write rights still refuses changes through a
// handle opened read-only.
TEST_F(Registry, ReadHandleCannotWrite) {
    plat_reg_close(open(PLAT_HKCU, "K", rw));
    plat_reg_key* r = open(PLAT_HKCU, "K", PLAT_REG_READ);
    uint32_t v = 1;
    EXPECT_EQ(plat_reg_set(r, "v", PLAT_REG_DWORD, &v, 4), FL_ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat_reg_delete_value(r, "v"), FL_ERROR_ACCESS_DENIED);
    plat_reg_close(r);
}

// Processes and threads write at once (the tray and the service share the
// store): the file lock and the rename keep every value.
TEST_F(Registry, ConcurrentWritersLoseNothing) {
    // 4 processes × 2 threads × 25 values gives 200 distinct names, from writer ids 0 to 7.
    constexpr int procs = 4, threads = 2, each = 25;
    // The writer reports failure through its return value and the child's exit status, not through
    // test assertions. Each set runs before the && so that one failure does not skip the rest.
    auto writer = [](int id) {
        plat_reg_key* k = nullptr;
        if (plat_reg_open(PLAT_HKCU, "Shared", PLAT_REG_READ | PLAT_REG_WRITE | PLAT_REG_CREATE, &k) != 0) return false;
        bool ok = true;
        for (int i = 0; i < each; i++) {
            uint32_t v = static_cast<uint32_t>(id * 1000 + i);
            std::string name = "v" + std::to_string(id) + "_" + std::to_string(i);
            ok = plat_reg_set(k, name, PLAT_REG_DWORD, &v, 4) == 0 && ok;
        }
        plat_reg_close(k);
        return ok;
    };
    std::vector<pid_t> kids;
    for (int p = 0; p < procs; p++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::vector<std::thread> ts;
            bool ok[threads] = {};
            // The id p * threads + t is unique across all processes; for example, process 2,
            // thread 1 is id 5.
            for (int t = 0; t < threads; t++) ts.emplace_back([&, t] { ok[t] = writer(p * threads + t); });
            for (auto& t : ts) t.join();
            // _exit leaves the child without running the copied test runner's exit handlers or
            // static destructors.
            _exit(ok[0] && ok[1] ? 0 : 1);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    plat_reg_key* k = open(PLAT_HKCU, "Shared", PLAT_REG_READ);
    for (int id = 0; id < procs * threads; id++) {
        for (int i = 0; i < each; i++) {
            uint32_t v = 0, type = 0, size = 4;
            std::string name = "v" + std::to_string(id) + "_" + std::to_string(i);
            // Every writer's every value must be present with its own number; for example, "v5_3"
            // holds 5003. A lost update between writers would show up here.
            ASSERT_EQ(plat_reg_query(k, name, &type, &v, &size), 0) << name;
            EXPECT_EQ(v, static_cast<uint32_t>(id * 1000 + i));
        }
    }
    plat_reg_close(k);
    // Nothing is left in the temporary file after the writes, so each write ended with its rename.
    EXPECT_FALSE(std::filesystem::exists(dir / "HKEY_CURRENT_USER.hive.tmp"));
}

// "0102zz" is not hex. Reads, writes and even a tree deletion from the empty path are all refused,
// and the file stays byte for byte as it was.
TEST_F(Registry, DamagedStoreIsRefusedAndLeftAsItIs) {
    const std::string damaged = "FLREG 1\n[Key]\n\"v\"=4:0102zz\n";
    {
        std::ofstream f(dir / "HKEY_CURRENT_USER.hive", std::ios::binary);
        f << damaged;
    }
    plat_reg_key* k = nullptr;
    EXPECT_EQ(plat_reg_open(PLAT_HKCU, "Key", PLAT_REG_READ, &k), FL_ERROR_BADDB);
    EXPECT_EQ(plat_reg_open(PLAT_HKCU, "Key", rw, &k), FL_ERROR_BADDB);
    EXPECT_EQ(plat_reg_delete_tree(PLAT_HKCU, ""), FL_ERROR_BADDB);
    EXPECT_EQ(read_file(dir / "HKEY_CURRENT_USER.hive"), damaged);
}

// A read of one value checks the whole hive, not only the key it reads:
// damage anywhere else refuses every read, as it refuses a change.
TEST_F(Registry, OneValueReadRefusesDamageInAnotherKey) {
    // Each value is "name"=type:hex. Here "a" is type 4 holding bytes 01 00 00 00, and "%62" is an
    // escaped name that the query for "B" below finds, holding 0a 0b.
    const std::string good = "FLREG 1\n[Key]\n\"a\"=4:01000000\n\"%62\"=3:0a0b\n[Other]\n\"v\"=4:00\n";
    const std::string key = "FLREG 1\n[Key]\n\"a\"=4:01000000\n";
    const std::string damaged[] = {
        key + "[Other]\n\"v\"=4:0g\n",           // not hex
        key + "[Other]\n\"A\"=4:\n\"%61\"=4:\n",  // the same name twice, once escaped
        key + "[Other]\n[oTHER]\n",              // the same key twice
        key + "[Other]\n\"v\"=4:00",              // a line without its end
        "FLREG 1\n\"v\"=4:00\n[Key]\n\"a\"=4:01000000\n",  // a value before any key
    };
    auto write = [&](const std::string& text) {
        std::ofstream(dir / "HKEY_CURRENT_USER.hive", std::ios::binary | std::ios::trunc) << text;
    };
    write(good);
    // This handle is opened while the file is good and reused after each damaged write, so each
    // call on it rereads the hive.
    plat_reg_key* k = open(PLAT_HKCU, "Key", PLAT_REG_READ);
    uint32_t type = 0, size = 2;
    uint8_t buf[2];
    EXPECT_EQ(plat_reg_query(k, "B", &type, buf, &size), 0);
    EXPECT_EQ(type, 3u);
    EXPECT_EQ(buf[1], 0x0b);
    std::vector<uint8_t> data;
    // plat_reg_get_value reads one value by hive, path and name without an explicit handle.
    EXPECT_EQ(plat_reg_get_value(PLAT_HKCU, "Key", "a", &type, &data), 0);
    EXPECT_EQ(data, (std::vector<uint8_t>{1, 0, 0, 0}));
    for (auto& text : damaged) {
        write(text);
        plat_reg_key* r = nullptr;
        EXPECT_EQ(plat_reg_open(PLAT_HKCU, "Key", PLAT_REG_READ, &r), FL_ERROR_BADDB) << text;
        size = sizeof buf;
        // Key itself is intact in every damaged text, yet the read of "a" in it is still refused.
        EXPECT_EQ(plat_reg_query(k, "a", &type, buf, &size), FL_ERROR_BADDB) << text;
        EXPECT_EQ(plat_reg_get_value(PLAT_HKCU, "Key", "a", &type, &data), FL_ERROR_BADDB) << text;
        EXPECT_EQ(plat_reg_enum_value(k, 0, nullptr, nullptr, nullptr), FL_ERROR_BADDB) << text;
    }
    plat_reg_close(k);
}

// A hive cut anywhere, or emptied, reads as damaged and nothing is written
// over it; the copy left by the last change puts it back.
TEST_F(Registry, CutHiveIsDamagedAndTheKeptCopyRestoresIt) {
    // Each hive file is named after the hive's long name, under the root.
    std::string hive = dir / "HKEY_CURRENT_USER.hive";
    EXPECT_EQ(plat_reg_file(PLAT_HKCU), hive);
    EXPECT_EQ(plat_reg_restore(PLAT_HKCU), FL_ERROR_FILE_NOT_FOUND);  // nothing kept yet
    plat_reg_key* k = open(PLAT_HKCU, "Software\\Quorvel\\V7310", rw);
    // "a\0\0" with size 4 stores the bytes 'a', 0, 0, 0, the terminator included.
    ASSERT_EQ(plat_reg_set(k, "Serial", PLAT_REG_SZ, "a\0\0", 4), 0);
    ASSERT_EQ(plat_reg_set(k, "Serial2", PLAT_REG_SZ, "b\0\0", 4), 0);
    std::string second = read_file(hive);
    // After the second change the kept copy equals the hive as written, not the state before the
    // change.
    EXPECT_EQ(read_file(hive + ".bak"), second);
    // Every prefix is tried, from the empty file (cut 0) to one byte short of the whole.
    for (size_t cut = 0; cut < second.size(); cut++) {
        { std::ofstream(hive, std::ios::binary | std::ios::trunc) << second.substr(0, cut); }
        plat_reg_key* r = nullptr;
        ASSERT_EQ(plat_reg_open(PLAT_HKCU, "Software\\Quorvel\\V7310", PLAT_REG_READ, &r), FL_ERROR_BADDB) << cut;
        // Even a handle opened while the file was good cannot write over a cut hive; the file
        // keeps its cut length.
        ASSERT_EQ(plat_reg_set(k, "Other", PLAT_REG_SZ, "c\0\0", 4), FL_ERROR_BADDB) << cut;
        ASSERT_EQ(read_file(hive), second.substr(0, cut));
    }
    EXPECT_EQ(read_file(hive + ".bak"), second);
    // Restore puts the kept copy back, after which the old handle reads Serial2 again.
    ASSERT_EQ(plat_reg_restore(PLAT_HKCU), 0);
    EXPECT_EQ(read_file(hive), second);
    uint32_t size = 4;
    uint8_t buf[4];
    EXPECT_EQ(plat_reg_query(k, "Serial2", nullptr, buf, &size), 0);
    plat_reg_close(k);
    { std::ofstream(hive + ".bak", std::ios::binary | std::ios::trunc) << second.substr(0, second.size() - 1); }
    EXPECT_EQ(plat_reg_restore(PLAT_HKCU), FL_ERROR_BADDB);
}

// Files from before the end line still read, and the next change adds it.
TEST_F(Registry, UnmarkedHiveStillReads) {
    std::string hive = dir / "HKEY_CURRENT_USER.hive";
    { std::ofstream(hive, std::ios::binary) << "FLREG 1\n[Key]\n\"v\"=4:07000000\n"; }
    // The file is version 1 with no end line; opening it with write access succeeds as well.
    plat_reg_key* k = open(PLAT_HKCU, "Key", rw);
    uint32_t v = 0, size = 4;
    ASSERT_EQ(plat_reg_query(k, "v", nullptr, &v, &size), 0);
    EXPECT_EQ(v, 7u);
    ASSERT_EQ(plat_reg_set(k, "w", PLAT_REG_DWORD, &v, 4), 0);
    plat_reg_close(k);
    std::string text = read_file(hive);
    // rfind at position 0 is a starts-with check: the rewritten file carries the version 2 header.
    EXPECT_EQ(text.rfind("FLREG 2\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nEND "), std::string::npos) << text;
}

// These tests parse and format strings directly, without files or the fixture.
TEST(RegistryFormat, ParserRefusesMalformedText) {
    std::string good = "FLREG 2\n[K]\n";
    char end[64];
    // The end line gives the byte length of the text before it and an eight-digit hex checksum of
    // that text. Here good is 12 bytes, so the wrong-length case below uses 11.
    snprintf(end, sizeof end, "END %zu %08x\n", good.size(), 0x31d92380u);
    // A fresh hive for each parse, so an earlier result cannot carry over.
    ASSERT_TRUE([&] { plat_reg_hive h; return plat_reg_parse(good + end, &h); }()) << good + end;
    // A version 2 file must end with exactly one end line whose length and checksum match the text
    // before it. A version 1 file may not carry one at all.
    const std::string marked_bad[] = {
        good,                                          // no end line
        good + end + "\n",                             // a line after the end line
        good + "END 11 31d92380\n",                    // wrong length
        good + "END 12 00000000\n",                    // wrong checksum
        "FLREG 2\n[L]\n" + std::string(end),          // checksum of other text
        "FLREG 1\n[K]\n" + std::string(end),          // an end line in an unmarked file
    };
    for (auto& text : marked_bad) {
        plat_reg_hive h;
        EXPECT_FALSE(plat_reg_parse(text, &h)) << text;
    }
    // These rules hold for either version.
    const char* bad[] = {
        "",                                  // empty
        "[K]\n",                             // no header
        "FLREG 3\n",                         // unknown version
        "FLREG 1\n\"v\"=4:00000000\n",       // value outside a key
        "FLREG 1\n[K]\n\"v\"=4:000\n",       // odd hex
        "FLREG 1\n[K]\n\"v\"=4:0g\n",        // not hex
        "FLREG 1\n[K]\n[k]\n",               // the same key twice
        "FLREG 1\n[K]\n\"v\"=4:\n\"V\"=4:\n", // the same value twice
        "FLREG 1\n[K]",                      // line without its end
        "FLREG 1\n[K]\n\"v\"=99999999999:\n", // type beyond 32 bits
        "FLREG 1\n[K]\n\"v\"4:00\n",         // no '='
        "FLREG 1\n[K\\\\L]\n",               // empty path component
        "FLREG 1\n[%4]\n",                   // cut escape
        "FLREG 1\n[a=b]\n",                  // unescaped special character
    };
    for (const char* text : bad) {
        plat_reg_hive h;
        EXPECT_FALSE(plat_reg_parse(text, &h)) << text;
    }
}

// Duplicates are still found among many values (the check is a set, not a scan).
TEST(RegistryFormat, DuplicateAmongManyValuesIsRefused) {
    // The hive is built in memory, so format's output is the input to parse.
    plat_reg_hive h;
    h.keys.push_back({"K", {}});
    for (int i = 0; i < 5000; i++) h.keys[0].values.push_back({"Value" + std::to_string(i), PLAT_REG_DWORD, {1, 0, 0, 0}});
    std::string text = plat_reg_format(h);
    plat_reg_hive back;
    ASSERT_TRUE(plat_reg_parse(text, &back));
    EXPECT_EQ(back.keys[0].values.size(), 5000u);
    // "VALUE1234" repeats "Value1234" under case-blind comparison, so the formatted text holds a
    // duplicate and parse must refuse it.
    h.keys[0].values.push_back({"VALUE1234", PLAT_REG_DWORD, {}});
    EXPECT_FALSE(plat_reg_parse(plat_reg_format(h), &back));
    // The same name written with an escape ('V' is %56).
    std::string unmarked = "FLREG 1\n[K]\n";
    // The text is version 1, so no end line or checksum has to be computed.
    for (int i = 0; i < 5000; i++) unmarked += "\"Value" + std::to_string(i) + "\"=4:\n";
    ASSERT_TRUE(plat_reg_parse(unmarked, &back));
    EXPECT_FALSE(plat_reg_parse(unmarked + "\"%56ALUE4321\"=4:\n", &back));
}

// The end line's checksum is the zlib CRC-32 for files of every length (long
// ones take a faster path), and a changed byte anywhere is found.
TEST(RegistryFormat, EndLineChecksumIsZlibCrc32) {
    // A bitwise reference CRC-32: initial value all ones, reflected polynomial 0xEDB88320, final
    // inversion. The parser must agree with it.
    auto crc32 = [](const std::string& s) {
        uint32_t c = 0xFFFFFFFFu;
        for (unsigned char b : s) {
            c ^= b;
            for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return ~c;
    };
    std::string body = "FLREG 2\n[K]\n";
    // Lines are added one at a time until the body reaches 5000 bytes, so each length along the
    // way is tried, short and long alike.
    for (int i = 0; body.size() < 5000; i++) {
        char line[64];
        snprintf(line, sizeof line, "\"v%d\"=3:%08x\n", i, static_cast<unsigned>(i * 2654435761u));
        body += line;
        char end[64];
        snprintf(end, sizeof end, "END %zu %08x\n", body.size(), crc32(body));
        plat_reg_hive h;
        ASSERT_TRUE(plat_reg_parse(body + end, &h)) << body.size();
        std::string changed = body;
        // Every line ends in eight hex digits and a newline, so size-3 is a hex digit. Flipping it
        // between '0' and '1' keeps the text well formed; only the checksum can catch the change.
        changed[changed.size() - 3] = changed[changed.size() - 3] == '0' ? '1' : '0';
        ASSERT_FALSE(plat_reg_parse(changed + end, &h)) << body.size();
    }
}

TEST(RegistryFormat, FormatParsesBackToTheSameHive) {
    plat_reg_hive h;
    // The cases are a root key with an empty path, a key path with brackets, and a value name
    // holding '=', a quote, '%', a newline and a control byte, with the unknown type 9.
    h.keys.push_back({"", {{"root value", PLAT_REG_SZ, {'a', 0, 0, 0}}}});
    h.keys.push_back({"A[1]", {{"=\"%\n\x01", 9, {0, 255}}, {"", PLAT_REG_BINARY, {}}}});
    h.keys.push_back({"A[1]\\B", {}});
    std::string text = plat_reg_format(h);
    plat_reg_hive back;
    ASSERT_TRUE(plat_reg_parse(text, &back)) << text;
    // Formatting what was parsed gives the same text, so the format is stable across round trips.
    EXPECT_EQ(plat_reg_format(back), text);
    ASSERT_EQ(back.keys.size(), 3u);
    EXPECT_EQ(back.keys[1].values[0].name, "=\"%\n\x01");
    EXPECT_EQ(back.keys[1].values[0].data, (std::vector<uint8_t>{0, 255}));
}

// FL_REGISTRY_ROOT comes first. Without it, an absolute XDG_CONFIG_HOME is used; a relative one is
// passed over for HOME/.config.
TEST(RegistryRoot, FollowsTheEnvironment) {
    setenv("FL_REGISTRY_ROOT", "/somewhere/reg", 1);
    EXPECT_EQ(plat_reg_root(), "/somewhere/reg");
    unsetenv("FL_REGISTRY_ROOT");
    setenv("XDG_CONFIG_HOME", "/xdg", 1);
    EXPECT_EQ(plat_reg_root(), "/xdg/fernlock-registry");
    setenv("XDG_CONFIG_HOME", "relative", 1);
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(plat_reg_root(), "/home/someone/.config/fernlock-registry");
}

// Names match exactly: the lowercase "hkcu", the empty name and the bare "HKEY" all give -1.
TEST(RegistryHives, ShortAndLongNames) {
    struct { const char* name; int hive; } cases[] = {
        {"HKCU", PLAT_HKCU}, {"HKEY_CURRENT_USER", PLAT_HKCU}, {"HKLM", PLAT_HKLM},
        {"HKEY_LOCAL_MACHINE", PLAT_HKLM}, {"HKCR", PLAT_HKCR}, {"HKEY_CLASSES_ROOT", PLAT_HKCR},
        {"HKU", PLAT_HKU}, {"HKEY_USERS", PLAT_HKU}, {"HKCC", PLAT_HKCC}, {"HKEY_CURRENT_CONFIG", PLAT_HKCC},
        {"HKPD", PLAT_HKPD}, {"HKEY_PERFORMANCE_DATA", PLAT_HKPD}, {"hkcu", -1}, {"", -1}, {"HKEY", -1},
    };
    for (auto& c : cases) EXPECT_EQ(plat_reg_hive_from_name(c.name), c.hive) << c.name;
}

}  // namespace

namespace {

// The machine hive has a folder of its own, shared by the service and the
// group: its files are readable by the group; a user's hives stay the user's.
TEST(RegistryMachineHive, LivesApartAndIsReadableByTheGroup) {
    // Separate directories for the user and machine roots show which root each hive's files go to.
    temp_dir user, machine;
    setenv("FL_REGISTRY_ROOT", user.path.c_str(), 1);
    setenv("FL_MACHINE_REGISTRY_ROOT", machine.path.c_str(), 1);
    uint8_t v[4] = {'5', 0, 0, 0};
    for (int hive : {PLAT_HKLM, PLAT_HKCU}) {
        plat_reg_key* k = nullptr;
        ASSERT_EQ(plat_reg_open(hive, "Pair", PLAT_REG_READ | PLAT_REG_WRITE | PLAT_REG_CREATE, &k), 0);
        ASSERT_EQ(plat_reg_set(k, "PortName", PLAT_REG_SZ, v, sizeof v), 0);
        plat_reg_close(k);
    }
    struct stat st {};
    ASSERT_EQ(stat((machine / "HKEY_LOCAL_MACHINE.hive").c_str(), &st), 0);
    // The machine hive and its lock file are 0640, readable by the group; the user hive below is
    // 0600.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(stat((machine / "HKEY_LOCAL_MACHINE.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(stat((user / "HKEY_CURRENT_USER.hive").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The machine hive is not written under the user root.
    EXPECT_NE(stat((user / "HKEY_LOCAL_MACHINE.hive").c_str(), &st), 0);
    unsetenv("FL_MACHINE_REGISTRY_ROOT");
    // Without the machine variable, the machine root falls back to FL_REGISTRY_ROOT; with neither
    // set, it is a fixed path under /var/lib.
    EXPECT_EQ(plat_reg_machine_root(), user.path);  // one root for all when only it is given
    unsetenv("FL_REGISTRY_ROOT");
    EXPECT_EQ(plat_reg_machine_root(), "/var/lib/fernlock");
}

}  // namespace
