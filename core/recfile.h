// Record files: a table of fixed-size records, described field by field,
// kept as one text line per record of blank-separated name=value pairs.
// The files named "a", "r" and "s" live in the configuration items Agent1,
// Relay1 and Server1 (one record each); any other name is a file of that
// name in the configuration folder. Lines are read back with str_token, so a
// text with blanks or quotes is written quoted.
//
// Secret texts are written "~~" followed by the value passed through the
// record file's scrambler: it keeps the value from being read at a glance,
// nothing more.
#pragma once
#include <cstddef>
#include <cstdint>

enum : int {
    RECFILE_FLAG = 0,      // 1- or 4-byte: written "name=on" when set; "on" or "1" reads as set
    RECFILE_TEXT = 1,      // char[size]
    RECFILE_TEXT_PTR = 2,  // char* (heap; a read gives a malloc'd copy)
    RECFILE_INT = 3,       // signed, 1, 2, 4 or 8 bytes
    RECFILE_UINT = 4,      // unsigned, 1, 2, 4 or 8 bytes
    RECFILE_SECRET = 5,    // char[size], scrambled
    RECFILE_INT2 = 6,      // signed, as RECFILE_INT
    RECFILE_BYTES = 7,     // uint8_t[size]: trailing zero bytes dropped, 2 letters a byte
    RECFILE_IPV4 = 8,      // uint32_t in network order, dotted
};
enum : unsigned {
    RECFILE_QUOTE = 1,       // always write the text quoted
    RECFILE_COLON_DASH = 2,  // write ':' as '-'
};

struct recfile_field {
    const char* name;  // a name beginning with '*' is neither written nor read
    int type;
    size_t offset;
    size_t size;
    unsigned flags;
};
struct recfile_desc {
    const char* name;
    int count;           // records in the table
    size_t record_size;  // bytes from one record to the next
    const recfile_field* fields;
    int field_count;
};

// Writes every record. 0, or -1 after logging "invalid configuration file
// format detected" when a line does not fit its store (or the store cannot
// take it). The configuration is committed; unused items are cleared.
int recfile_write(const recfile_desc* d, const void* records);
// Zeroes the records and fills them from the store's lines: the number of
// records read, -1 when there is no store.
int recfile_read(const recfile_desc* d, void* records);
// The first configuration item of a record file held in the configuration;
// -1 for a file.
int recfile_store_key(const char* name);
// With b null: 1 when a is a 12-hex-digit identifier, digits optionally
// separated by ':', '.' or '-'. Else 1 when a and b are such identifiers with
// the same digits (case and separators aside). 0 otherwise.
int recfile_check_mac(const char* a, const char* b);
// Whether the link's status line parses and shows the sign '+' (connected).
bool recfile_link_up();

// The scrambler of secret texts; both terminate out and return the bytes
// written, or 0 with out "" when it does not fit (or, unscrambling, when the
// text is no scrambled value).
size_t recfile_scramble(const char* plain, char* out, size_t size);
size_t recfile_unscramble(const char* scrambled, char* out, size_t size);
