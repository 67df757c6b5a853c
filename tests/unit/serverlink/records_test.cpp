// Record protection and the record reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "link_env.h"
#include "link_pair.h"
#include "serverlink/records.h"

using sltest::Bytes;
using sltest::LinkPair;
using sltest::Msg;

namespace {

TEST(Checksum, KnownValues) {
    Bytes a(12);
    std::iota(a.begin(), a.end(), 0);
    Bytes b(1021);
    for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(i * 7);
    Bytes ff(2000, 0xff);
    EXPECT_EQ(ks_zid_checksum(a.data(), a.size()), 0x5b46241eu);
    EXPECT_EQ(ks_zid_checksum(b.data(), b.size()), 0x90621929u);  // odd last byte ignored, blocks of 255
    EXPECT_EQ(ks_zid_checksum(ff.data(), ff.size()), 0xffffffffu);
    EXPECT_EQ(ks_zid_checksum(reinterpret_cast<const uint8_t*>("ab"), 2), 0x62616261u);
    EXPECT_EQ(ks_zid_checksum(a.data(), 1), 0xffffffffu);
}

TEST(PutString, TagLengthAndTextCutTo255) {
    struct row {
        int tag;
        std::string text;
        Bytes want;
    };
    const std::string longer(300, 'x');
    Bytes cut = {0x07, 0xff};
    cut.insert(cut.end(), 255, 'x');
    const row rows[] = {
        {-1, "ab", {0x02, 'a', 'b'}},
        {0x41, "ab", {0x41, 0x02, 'a', 'b'}},
        {0x41, "", {}},  // empty: not even the tag
        {0x07, longer, cut},
    };
    for (const row& r : rows) {
        uint8_t room[512];
        ks_writer w(room, sizeof room);
        ks_zid_put_string(&w, r.tag, r.text.c_str());
        EXPECT_EQ(Bytes(room, room + w.len()), r.want) << r.text.size();
    }
    uint8_t small[3];
    ks_writer w(small, sizeof small);
    ks_zid_put_string(&w, -1, "abc");
    EXPECT_TRUE(w.bad);
}

class Pxp : public ::testing::Test {
 protected:
    aes_ctx tx{}, rx{};
    void SetUp() override {
        aes_ctx_init(&tx, LinkPair::key, LinkPair::key, 2);
        aes_ctx_init(&rx, LinkPair::key, LinkPair::key, 2);
    }
    // Seals a message of n payload bytes; the body (record minus header).
    Bytes seal(size_t n, uint8_t fill = 0x5a) {
        ks_msgbuf b;
        uint8_t* h = b.start(9);
        memset(b.payload(), fill, n);
        size_t rec = ks_zid_pxp_seal(&tx, h, n);
        EXPECT_EQ(h[-5], 23);
        EXPECT_EQ(size_t(h[-2] << 8 | h[-1]), rec - 5);
        return Bytes(h, h + rec - 5);
    }
};

TEST_F(Pxp, BodySizes) {
    EXPECT_EQ(seal(0).size(), 16u);  // header 8, pad 4, checksum 4
    EXPECT_EQ(seal(4).size(), 16u);
    EXPECT_EQ(seal(5).size(), 32u);
    EXPECT_EQ(seal(4064).size(), 4080u);
}

// Sealing, from a separate payload or in place, must give the bytes of the
// plain recipe (pad, checksum over the whole body, one CBC pass), record after
// record along the chain. The recipe runs on the test server's checksum and
// cipher, not the product's.
TEST_F(Pxp, SealMatchesWholeBodyRecipe) {
    aes_ctx inplace{};
    aes_ctx_init(&inplace, LinkPair::key, LinkPair::key, 2);
    keystead::AesCbc ref;
    ASSERT_TRUE(ref.set_key(Bytes(LinkPair::key, LinkPair::key + 16)));
    uint8_t ref_chain[16] = {};
    for (size_t n : {0, 1, 4, 5, 7, 8, 9, 15, 16, 23, 24, 25, 40, 511, 4063, 4064, 4065, 8192}) {
        SCOPED_TRACE(n);
        Bytes src(n);
        for (size_t i = 0; i < n; i++) src[i] = uint8_t(i * 13 + n);
        size_t total = (n + 27) & ~size_t(15);
        Bytes want(total, 0);
        want[0] = 9;
        want[3] = 2;
        ks_put_le16(want.data() + 6, uint16_t(n));
        std::copy(src.begin(), src.end(), want.begin() + 8);
        ks_put_le32(want.data() + total - 4, keystead::pxp_checksum(want.data(), total - 4));
        ref.encrypt(want.data(), total, ref_chain);

        Bytes out(5 + total + 16, 0xee);
        uint8_t* h = out.data() + 5;
        memset(h, 0, 8);
        h[0] = 9;
        h[3] = 2;
        ASSERT_EQ(ks_zid_pxp_seal_from(&tx, h, src.data(), n), 5 + total);
        EXPECT_EQ(Bytes(h, h + total), want);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes{23, 3, 1, uint8_t(total >> 8), uint8_t(total)}));
        EXPECT_EQ(out[5 + total], 0xee) << "wrote past the body";

        ks_msgbuf b;
        uint8_t* g = b.start(9, 0, 0, 2);
        if (n) memcpy(b.payload(), src.data(), n);
        ASSERT_EQ(ks_zid_pxp_seal(&inplace, g, n), 5 + total);
        EXPECT_EQ(Bytes(g, g + total), want);
    }
}

// The test server opens what the product seals, record after record along
// the chain, and the product opens what the test server seals.
TEST_F(Pxp, RoundTripCarriesTheChain) {
    static const uint8_t zero[16] = {};
    keystead::PxpEngine server(Bytes(LinkPair::key, LinkPair::key + 16), zero, zero);
    Bytes a = seal(40), b = seal(40);
    EXPECT_NE(a, b) << "identical messages must differ on the wire";
    for (Bytes* x : {&a, &b}) {
        Bytes rec{23, 3, 1, 0, uint8_t(x->size())};
        rec.insert(rec.end(), x->begin(), x->end());
        std::vector<Bytes> msgs;
        std::string error;
        ASSERT_TRUE(server.open(rec.data(), rec.size(), msgs, error)) << error;
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0][0], 9);
        EXPECT_EQ(ks_le16(msgs[0].data() + 6), 40);
        EXPECT_EQ(msgs[0], sltest::encode(Msg{9, 0, 0, 0, 0, Bytes(40, 0x5a)}));
    }
    for (int i = 0; i < 2; i++) {
        Bytes wire;
        ASSERT_TRUE(server.seal(sltest::encode(Msg{3, 0, 0, 1, 0x8101, Bytes(40, uint8_t(i))}), wire));
        ASSERT_EQ(ks_zid_pxp_open(&rx, wire.data() + 5, wire.size() - 5), KS_OK);
        EXPECT_EQ(wire[5], 3);
        EXPECT_EQ(ks_le16(wire.data() + 5 + 6), 40);
        EXPECT_EQ(wire[5 + 8], uint8_t(i));
    }
}

TEST_F(Pxp, RefusesDamagedBodies) {
    struct Case {
        const char* what;
        size_t cut;        // bytes removed from the end
        int flip;          // byte flipped after sealing, -1 none
        uint16_t length;   // header length written before sealing, 0: the real one
    } cases[] = {
        {"checksum bit", 0, 47, 0},
        {"body not a multiple of 16", 4, -1, 0},
        {"header length past the body", 0, -1, 0x7fff},
        {"header length reaches into the checksum", 0, -1, 53},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        aes_ctx_init(&tx, LinkPair::key, LinkPair::key, 2);
        aes_ctx_init(&rx, LinkPair::key, LinkPair::key, 2);
        memset(tx.enc_chain, 0, 16);
        memset(rx.dec_chain, 0, 16);
        ks_msgbuf b;
        uint8_t* h = b.start(5);
        size_t total = (40 + 27) & ~size_t(15);
        if (k.length) {
            // Seal by hand so that the header keeps the bad length.
            memset(h + 8, 0, total - 8);
            ks_put_le16(h + 6, k.length);
            ks_put_le32(h + total - 4, ks_zid_checksum(h, total - 4));
            aes_ctx_cbc_encrypt(&tx, h, h, total);
        } else {
            ks_zid_pxp_seal(&tx, h, 40);
        }
        Bytes body(h, h + total - k.cut);
        if (k.flip >= 0) body[size_t(k.flip)] ^= 1;
        EXPECT_NE(ks_zid_pxp_open(&rx, body.data(), body.size()), KS_OK);
    }
}

TEST_F(Pxp, PartlyProtectedBodyKeepsItsMiddle) {
    for (size_t total : {16, 32, 48}) {
        SCOPED_TRACE(total);
        memset(tx.enc_chain, 0, 16);
        memset(rx.dec_chain, 0, 16);
        size_t n = total - 12;
        Bytes msg(total, 0);
        msg[0] = 5;
        ks_put_le16(msg.data() + 6, uint16_t(n | 0x8000));
        for (size_t i = 8; i < 8 + n; i++) msg[i] = uint8_t(i);
        Bytes wire = msg;
        aes_ctx_cbc_encrypt(&tx, wire.data(), wire.data(), 16);
        if (total > 16) aes_ctx_cbc_encrypt(&tx, wire.data() + total - 16, wire.data() + total - 16, 16);
        ASSERT_EQ(ks_zid_pxp_open(&rx, wire.data(), wire.size()), KS_OK);
        EXPECT_EQ(ks_le16(wire.data() + 6), n);
        msg[7] &= 0x7f;
        EXPECT_EQ(wire, msg);
    }
}

// The reader, fed through a socket pair.
class Reader : public LinkEnv {
 protected:
    static std::vector<Msg>& got() {
        static std::vector<Msg> g;
        return g;
    }
    static int capture(ks_conn*, uint8_t* h, uint8_t* p) {
        Msg m{h[0], h[1], h[2], h[3], ks_msg_channel(h), Bytes(p, p + ks_msg_length(h))};
        got().push_back(m);
        return 0;
    }
    void SetUp() override {
        LinkEnv::SetUp();
        got().clear();
        ks_zid_set_msg_handler(capture);
    }
};

TEST_F(Reader, OneBytePerSegmentAndTwoRecordsInOne) {
    LinkPair lp;
    Bytes a = lp.seal(Msg{3, 0, 0, 0, 0x8101, Bytes(100, 7)});
    for (uint8_t byte : a) {
        lp.raw({byte});
        EXPECT_EQ(lp.read(), 0);
    }
    Bytes b = lp.seal(Msg{5, 0, 0, 0, 0, {}});
    Bytes c = lp.seal(Msg{10, 0, 0, 0, 0, {1}});
    b.insert(b.end(), c.begin(), c.end());
    lp.raw(b);
    EXPECT_EQ(lp.read(), 0);
    ASSERT_EQ(got().size(), 3u);
    EXPECT_EQ(got()[0].channel, 0x8101);
    EXPECT_EQ(got()[0].payload, Bytes(100, 7));
    EXPECT_EQ(got()[1].op, 5);
    EXPECT_EQ(got()[2].payload, Bytes{1});
}

// The authorised link reads as much as its record buffer holds and keeps
// what follows a record for the next ones: records split in two writes at
// every offset all arrive, in order, whether the split falls in a header, a
// body or between them, and so do records that fill the buffer several
// times over (every 61st offset there).
TEST_F(Reader, RecordsSplitAtEveryOffsetAllArrive) {
    struct split_case {
        std::vector<Msg> sent;
        size_t step;
    };
    const split_case cases[] = {
        {{Msg{3, 0, 0, 0, 0x8101, Bytes(40, 1)}, Msg{3, 0, 0, 0, 0x8102, Bytes(3, 2)},
          Msg{3, 0, 0, 0, 0x8101, Bytes(70, 3)}},
         1},
        {{Msg{3, 0, 0, 0, 0x8101, Bytes(4000, 1)}, Msg{3, 0, 0, 0, 0x8102, Bytes(2900, 2)},
          Msg{3, 0, 0, 0, 0x8101, Bytes(4100, 3)}, Msg{3, 0, 0, 0, 0x8103, Bytes(9, 4)}},
         61},
    };
    for (const split_case& k : cases) {
        LinkPair lp;
        // The chain moves on with every record: sealed afresh for each split.
        auto seal_all = [&] {
            Bytes wire;
            for (const Msg& m : k.sent) {
                Bytes r = lp.seal(m);
                wire.insert(wire.end(), r.begin(), r.end());
            }
            return wire;
        };
        Bytes wire = seal_all();
        const size_t total = wire.size();
        for (size_t cut = 1; cut < total; cut += k.step) {
            SCOPED_TRACE(cut);
            got().clear();
            if (cut > 1) wire = seal_all();
            lp.raw(Bytes(wire.begin(), wire.begin() + long(cut)));
            EXPECT_EQ(lp.read(), 0);
            lp.raw(Bytes(wire.begin() + long(cut), wire.end()));
            EXPECT_EQ(lp.read(), 0);
            ASSERT_EQ(got().size(), k.sent.size());
            for (size_t i = 0; i < k.sent.size(); i++) {
                EXPECT_EQ(got()[i].channel, k.sent[i].channel);
                EXPECT_EQ(got()[i].payload, k.sent[i].payload);
            }
        }
    }
}

TEST_F(Reader, PartlyProtectedRecordIsHandled) {
    LinkPair lp;
    lp.raw(lp.seal(Msg{3, 0, 0, 0, 1, Bytes(30, 9)}, true));
    EXPECT_EQ(lp.read(), 0);
    ASSERT_EQ(got().size(), 1u);
    EXPECT_EQ(got()[0].payload, Bytes(30, 9));
}

TEST_F(Reader, BadRecordsEndTheConnection) {
    struct Case {
        const char* what;
        Bytes record;
    } cases[] = {
        {"major version 2", {23, 2, 1, 0, 16}},
        {"minor version 2", {23, 3, 2, 0, 16}},
        {"oversized body", {23, 3, 1, 0x10, 0x48}},
        {"body of 20 bytes", {23, 3, 1, 0, 20}},
        {"not application data", {22, 3, 1, 0, 16}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ramlog_clear_all();
        LinkPair lp;
        Bytes r = k.record;
        r.resize(5 + (size_t(r[3]) << 8 | r[4]), 0);
        lp.raw(r);
        EXPECT_NE(lp.read(), 0);
        EXPECT_EQ(logged("Oversized payload."), r[3] == 0x10);
        EXPECT_TRUE(got().empty());
    }
}

TEST_F(Reader, BodyOf4167IsReadAndEndOfStreamFails) {
    LinkPair lp;
    Bytes r{23, 3, 1, 0x10, 0x47};
    r.resize(5 + 4167, 0);
    lp.raw(r);
    // Read whole, then refused as PXP (not a multiple of 16), not as oversized.
    EXPECT_NE(lp.read(), 0);
    EXPECT_FALSE(logged("Oversized payload."));
    LinkPair lp2;
    shutdown(lp2.peer_fd, SHUT_WR);
    EXPECT_NE(lp2.read(), 0);
}

}  // namespace
