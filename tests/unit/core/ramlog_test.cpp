/*
 * Tests the in-memory log ring kept in CoreEnv's record rec. Repeated lines fold into one entry
 * with a repeat count, long lines are cut to 1023 bytes, and the byte limit drops the oldest
 * lines. Walks can skip debug entries or stop early, console echo follows the debug level,
 * concurrent writers neither lose nor tear lines, and the log file is written owner-only and never
 * through a link. dump_text renders the ring with ramlog_dump_line into memory so the printed
 * format can be matched by regular expressions.
 */
#include "tests/unit/core/core_env.h"
#include "tests/support/read_file.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

std::string dump_text() {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    // The 1 includes debug entries, as in ramlog_lines(1, ...).
    ramlog_iterate(f, ramlog_dump_line, 1, 0);
    fclose(f);
    std::string out(buf, len);
    free(buf);
    return out;
}

using RamLog = CoreEnv;

TEST_F(RamLog, RepeatedLinesFoldIntoOneEntry) {
    log_info("three");
    log_info("three");
    log_info("three");
    log_info("two");
    // The error "two" folds into the info entry: repeat becomes 1 and the level stays 6 (info).
    log_error("two");  // another level folds too and keeps the first level
    log_info("one");
    auto lines = ramlog_lines();
    ASSERT_EQ(lines.size(), 3u);
    // repeat counts the extra copies: three writes give 2 ("repeated 2 times"), two give 1
    // ("repeated once").
    EXPECT_EQ(lines[0].repeat, 2u);
    EXPECT_EQ(lines[1].repeat, 1u);
    EXPECT_EQ(lines[1].level, 6);
    EXPECT_EQ(lines[2].repeat, 0u);
    std::string text = dump_text();
    std::regex want(
        "[A-Z][a-z]{2} \\d\\d \\d\\d:\\d\\d:\\d\\d  info: three \\[repeated 2 times\\]\n"
        "[A-Z][a-z]{2} \\d\\d \\d\\d:\\d\\d:\\d\\d  info: two \\[repeated once\\]\n"
        "[A-Z][a-z]{2} \\d\\d \\d\\d:\\d\\d:\\d\\d  info: one\n");
    EXPECT_TRUE(std::regex_match(text, want)) << text;
}

TEST_F(RamLog, LongLinesKeepTheirFirst1023BytesAndEmptyLinesAreNotStored) {
    std::string big(2000, 'x');
    log_info("%s", big.c_str());
    log_info("%s", "");
    auto lines = ramlog_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, big.substr(0, 1023));
}

// A formatting that fails part way (a wide character the "C" locale cannot
// write) keeps what it wrote before the failure, as a cut line; a failure
// before anything was written leaves an empty line, which is not stored.
TEST_F(RamLog, FailedFormattingKeepsWhatWasWritten) {
    struct row {
        void (*log)();
        const char* stored;  // null: nothing is stored
    };
    const row rows[] = {
        {[] { log_error("before %ls after", L"\u00e9"); }, "before "},
        {[] { log_error("%d and %ls", 7, L"x\u00e9y"); }, "7 and "},
        {[] { log_error("%ls", L"\u00e9"); }, nullptr},
    };
    for (const row& r : rows) {
        ramlog_clear_all();
        r.log();
        auto lines = ramlog_lines();
        if (!r.stored) {
            EXPECT_TRUE(lines.empty()) << lines[0].text;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << r.stored;
        EXPECT_EQ(lines[0].text, r.stored);
        EXPECT_EQ(lines[0].level, 3);
    }
}

TEST_F(RamLog, EightLevelNamesAndLevelMask) {
    // Levels 8 to 15 still print the eight names from emerg to debug.
    for (int level = 0; level < 8; level++) log_at_level(level + 8, "level %d", level);
    auto lines = ramlog_lines();
    ASSERT_EQ(lines.size(), 8u);
    std::string text = dump_text();
    for (const char* name : {"emerg", "alert", "crit", "error", "warn", "note", "info", "debug"})
        EXPECT_NE(text.find(std::string("  ") + name + ": level"), std::string::npos) << name;
}

TEST_F(RamLog, OldestLinesGoFirstWhenTheLimitIsReached) {
    ramlog_init(&rec, 2048);
    // Each line is 1000 bytes (four digits and 996 'a'). With a limit of 2048 only 0007 to 0009
    // remain.
    for (int i = 0; i < 10; i++) log_info("%04d%s", i, std::string(996, 'a').c_str());
    auto lines = ramlog_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text.substr(0, 4), "0007");
    EXPECT_EQ(lines[2].text.substr(0, 4), "0009");
}

TEST_F(RamLog, WalkWithAMaximumPassesTheNewestLines) {
    for (int i = 0; i < 10; i++) log_at_level(i == 5 ? 7 : 6, "%04d%s", i, std::string(996, 'b').c_str());
    auto lines = ramlog_lines(1, 8192);
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0].text.substr(0, 4), "0001");
    // Debug entries are left out without debug, but still count.
    lines = ramlog_lines(0, 8192);
    EXPECT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0].text.substr(0, 4), "0001");
    // A non-zero callback result ends the walk.
    int calls = 0;
    static int* counter;
    counter = &calls;
    // The callback returns 1 on its second call, so the walk makes exactly two calls.
    ramlog_iterate(nullptr, [](FILE*, const ramlog_entry*) { return ++*counter == 2 ? 1 : 0; }, 1, 0);
    EXPECT_EQ(calls, 2);
}

TEST_F(RamLog, SwitchedOffLogOnlyEchoes) {
    // A limit of -1 switches the log off. Its walk and clear slots are null, nothing is stored and
    // no file is written. The default limit is restored so later tests have a log again.
    ramlog_init(&rec, -1);
    EXPECT_EQ(rec.log.iterate, nullptr);
    EXPECT_EQ(rec.log.clear, nullptr);
    log_console_echo = 100;
    fd_capture err(2);
    log_error("only echoed");
    EXPECT_EQ(err.finish(), "only echoed\n");
    EXPECT_TRUE(ramlog_lines().empty());
    ramlog_write_file();
    EXPECT_FALSE(std::filesystem::exists(dir / "syslog0.txt"));
    ramlog_init(&rec, RAMLOG_DEFAULT_LIMIT);
}

TEST_F(RamLog, EchoFollowsTheDebugLevel) {
    // At debug level 0, error and level 5 echo but info does not; level 1 adds info. Debug echoes
    // in neither case.
    struct { int level; const char* want; } cases[] = {
        {0, "e\nn\n"},
        {1, "e\nn\ni\n"},
    };
    log_console_echo = 100;
    for (auto& c : cases) {
        log_debug_level = c.level;
        fd_capture err(2);
        log_error("e");
        log_at_level(5, "n");
        log_info("i");
        log_debug("d");
        EXPECT_EQ(err.finish(), c.want) << c.level;
    }
    log_debug_level = 2;
    fd_capture err(2);
    log_debug("stamped");
    // At debug level 2 each echoed line starts with a six-character right-aligned number and ": ".
    EXPECT_TRUE(std::regex_match(err.finish(), std::regex("[ 0-9]{5}\\d: stamped\n")));
    log_console_echo = 0;
    fd_capture quiet(2);
    log_error("silent");
    EXPECT_EQ(quiet.finish(), "");
}

// The walking thread's own lines (from its callback) are echoed only; lines
// of other threads wait for the walk and are then stored.
TEST_F(RamLog, LoggingFromInsideAWalkIsSafe) {
    log_info("first");
    static std::thread* other;
    std::thread t;
    other = &t;
    log_console_echo = 100;
    log_debug_level = 1;
    fd_capture err(2);
    ramlog_iterate(nullptr, [](FILE*, const ramlog_entry*) {
        log_info("from the callback");
        *other = std::thread([] { log_info("from another thread"); });
        return 0;
    }, 1, 0);
    // The other thread is started inside the walk; joining after the walk lets its waiting line be
    // stored. The callback's own line is only echoed, leaving "first" and that line.
    t.join();
    std::string echoed = err.finish();
    EXPECT_NE(echoed.find("from the callback"), std::string::npos);
    auto lines = ramlog_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].text, "from another thread");
}

TEST_F(RamLog, ManyThreadsLogAtOnce) {
    ramlog_init(&rec, 20000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([t] {
            // i / 2 writes each line twice in a row, so folding meets lines from other threads.
            // The total must stay under the limit plus one longest line.
            for (int i = 0; i < 2000; i++) log_info("thread %d line %d", t, i / 2);
        });
    for (auto& th : threads) th.join();
    size_t total = 0;
    for (auto& l : ramlog_lines()) total += l.text.size();
    EXPECT_GT(total, 0u);
    EXPECT_LT(total, 20000u + 1023u);
}

// Eight writers at once: every line is stored whole, once, in its writer's
// order; with a small limit what is left of each writer is its newest lines.
TEST_F(RamLog, EightWritersLoseAndTearNoLine) {
    constexpr int WRITERS = 8, LINES = 3000;
    auto line = [](int t, int i) {
        // The tail of i % 97 copies of the writer's letter varies the length, so lines torn or
        // mixed between writers fail the exact comparison.
        return "writer " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(i % 97, 'a' + t);
    };
    // 8 MiB keeps every line; 4000 bytes forces the oldest lines out while writers are still
    // running.
    for (int limit : {8 << 20, 4000}) {
        SCOPED_TRACE(limit);
        ramlog_clear_all();
        ramlog_init(&rec, limit);
        std::vector<std::thread> threads;
        for (int t = 0; t < WRITERS; t++)
            threads.emplace_back([&, t] {
                for (int i = 0; i < LINES; i++) log_info("%s", line(t, i).c_str());
            });
        for (auto& th : threads) th.join();
        // next holds each writer's expected index; -1 means none of its lines has been seen yet.
        std::vector<int> next(WRITERS, -1);
        size_t total = 0;
        for (auto& l : ramlog_lines()) {
            int t = -1, i = -1;
            ASSERT_EQ(sscanf(l.text.c_str(), "writer %d line %d", &t, &i), 2) << l.text;
            ASSERT_TRUE(t >= 0 && t < WRITERS && i >= 0 && i < LINES) << l.text;
            ASSERT_EQ(l.text, line(t, i));
            ASSERT_EQ(l.repeat, 0u);
            if (next[t] >= 0) {
                ASSERT_EQ(i, next[t]) << l.text; // no gap, no line twice
            }
            next[t] = i + 1;
            total += l.text.size();
        }
        for (int t = 0; t < WRITERS; t++) {
            // With the small limit a writer may have no lines left. Any writer that has lines must
            // end at its last line.
            if (limit > 4000 || next[t] >= 0) {
                EXPECT_EQ(next[t], LINES) << "writer " << t;
            }
        }
        EXPECT_LT(total, static_cast<size_t>(limit) + 1023u);
    }
}

TEST_F(RamLog, FileHoldsTheNewestLinesWithDebug) {
    // Twenty 1000-byte debug lines are followed by "last". The file keeps only the newest text,
    // and debug entries are included.
    for (int i = 0; i < 20; i++) log_debug("%04d%s", i, std::string(996, 'c').c_str());
    log_info("last");
    ramlog_write_file();
    std::string text = read_file(dir / "syslog0.txt");
    // 0011 has 8,004 bytes of newer text, 0010 has 9,004.
    EXPECT_EQ(text.find("0010"), std::string::npos);
    EXPECT_NE(text.find("debug: 0011"), std::string::npos);
    EXPECT_NE(text.find("info: last\n"), std::string::npos);
    // The temporary file is renamed away once the write finishes.
    EXPECT_FALSE(std::filesystem::exists(dir / "syslog0.txt.tmp"));
    // Without option bit 0 nothing is written.
    std::filesystem::remove(dir / "syslog0.txt");
    rec.option_flags = 0;
    ramlog_write_file();
    EXPECT_FALSE(std::filesystem::exists(dir / "syslog0.txt"));
}

// The log file is the owner's only whatever the umask, and a link planted at
// its temporary name is refused (and said so), never written through.
TEST_F(RamLog, FileIsOwnerOnlyAndNeverWrittenThroughALink) {
    log_info("Serial in clear would be here");
    // Even with umask 0, which would let a default mode through, the file must come out 0600.
    mode_t old = umask(0);
    ramlog_write_file();
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat((dir / "syslog0.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string target = dir / "outside";
    { std::ofstream(target) << "keep"; }
    // A link at the temporary name makes the write refuse. The target keeps its text, stderr gets
    // the reason, and a "Cannot write " line is logged.
    ASSERT_EQ(symlink(target.c_str(), (dir / "syslog0.txt.tmp").c_str()), 0);
    fd_capture err(2);
    ramlog_write_file();
    std::string said = err.finish();
    EXPECT_EQ(read_file(target), "keep");
    EXPECT_NE(said.find("syslog0.txt: it or its temporary file is not a regular file"), std::string::npos) << said;
    EXPECT_NE(ramlog_lines().back().text.find("Cannot write "), std::string::npos);
}

TEST_F(RamLog, ClearAndRecordSlots) {
    log_info("x");
    ramlog_clear();
    EXPECT_TRUE(ramlog_lines().empty());
    // After core_release no record is attached, so logging drops the line; core_entry puts rec
    // back for the fixture.
    core_release();
    log_at_level(3, "dropped without a record");
    EXPECT_TRUE(ramlog_lines().empty());
    core_entry(&rec);
}

TEST_F(RamLog, Hexdump) {
    unsigned char data[40];
    // Bytes 60 to 99. Each line holds 32 bytes, so 40 bytes give a header and two lines at offsets
    // 0000 and 0020, the second with the last 8 bytes in hex and as text.
    for (int i = 0; i < 40; i++) data[i] = static_cast<unsigned char>(i + 60);
    log_hexdump("blob", data, 40);
    auto lines = ramlog_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "blob (40)");
    EXPECT_EQ(lines[1].text.substr(0, 12), "0000: 3c 3d ");
    EXPECT_EQ(lines[2].text, "0020: 5c 5d 5e 5f 60 61 62 63 '\\]^_`abc'");
}

}  // namespace
