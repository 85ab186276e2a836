// The map-list call's XDR coders against byte strings laid out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "netdirectory_xdr.hpp"

namespace {

using zv::netdir::MapList;
using zv::netdir::MapListReply;

// A big-endian word, then a string padded to a multiple of four bytes.
void put_word(std::vector<unsigned char>& out, unsigned int w) {
    // The cast keeps the low eight bits of the shifted word, so 257 goes out as the bytes 0, 0, 1,
    // 1.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(w >> shift));
}

void put_string(std::vector<unsigned char>& out, const char* s) {
    size_t n = std::strlen(s);
    put_word(out, static_cast<unsigned int>(n));
    // The padding loop below looks at the length of the whole buffer, not of this string, so it is
    // right only while everything put before is a multiple of four long. "example" after an empty
    // buffer gives 4 + 7 = 11 bytes and one zero to reach 12.
    out.insert(out.end(), s, s + n);
    while (out.size() % 4) out.push_back(0);
}

bool decode(std::vector<unsigned char>& bytes, MapListReply* reply) {
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(bytes.data()), static_cast<unsigned int>(bytes.size()), XDR_DECODE);
    // XDR allocates strings and nodes where it finds a null pointer and writes through a pointer
    // that is already set, so the reply must start out zeroed. This also forgets a list left from
    // an earlier decode, which therefore has to be released first.
    std::memset(reply, 0, sizeof *reply);
    bool ok = zv_netdir_xdr_maplist_reply(&x, reply);
    xdr_destroy(&x);
    return ok;
}

std::vector<std::string> names(const MapListReply& reply) {
    std::vector<std::string> out;
    for (MapList* n = reply.list; n; n = n->next) out.push_back(n->map);
    return out;
}

// xdr_free runs the same coder in its freeing mode, which also clears up a list that a failed
// decode left half built.
void release(MapListReply* reply) {
    xdr_free(reinterpret_cast<xdrproc_t>(zv_netdir_xdr_maplist_reply), reinterpret_cast<char*>(reply));
}

TEST(NetdirectoryXdr, DomainNameIsAPaddedString) {
    unsigned char buf[64] = {};
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(buf), sizeof buf, XDR_ENCODE);
    char domain[] = "example";
    char* p = domain;
    ASSERT_TRUE(zv_netdir_xdr_domainname(&x, &p));
    std::vector<unsigned char> want;
    put_string(want, "example");
    // This has to stop the test on a mismatch, because the next line takes its range in buf from
    // want.size(), here 12.
    ASSERT_EQ(xdr_getpos(&x), want.size());
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + want.size()), want);
    xdr_destroy(&x);
}

TEST(NetdirectoryXdr, DomainNameOverTheLimitIsRefused) {
    std::string longname(257, 'd');
    // The encoding would take 4 + 257 + 3 = 264 bytes, so 512 leave room and the refusal can only
    // come from the length limit.
    std::vector<unsigned char> buf(512);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(buf.data()), static_cast<unsigned int>(buf.size()), XDR_ENCODE);
    char* p = longname.data();
    EXPECT_FALSE(zv_netdir_xdr_domainname(&x, &p));
    xdr_destroy(&x);
}

TEST(NetdirectoryXdr, ReplyWithTwoNames) {
    std::vector<unsigned char> bytes;
    put_word(bytes, 1);  // success
    put_word(bytes, 1);  // a first node follows
    put_string(bytes, "passwd.byname");
    put_word(bytes, 1);
    put_string(bytes, "hosts.byname");
    put_word(bytes, 0);  // end of the list
    MapListReply reply;
    ASSERT_TRUE(decode(bytes, &reply));
    EXPECT_EQ(reply.status, 1);
    EXPECT_EQ(names(reply), (std::vector<std::string>{"passwd.byname", "hosts.byname"}));
    release(&reply);
    EXPECT_EQ(reply.list, nullptr);
}

TEST(NetdirectoryXdr, EmptyListAndFailureStatus) {
    std::vector<unsigned char> empty;
    put_word(empty, 1);
    put_word(empty, 0);
    MapListReply reply;
    ASSERT_TRUE(decode(empty, &reply));
    EXPECT_EQ(reply.status, 1);
    EXPECT_EQ(reply.list, nullptr);

    std::vector<unsigned char> failed;
    // The status is read as a signed int, so a word of all ones comes out as -1.
    put_word(failed, 0xFFFFFFFFu);  // the server's "no such map"
    put_word(failed, 0);
    ASSERT_TRUE(decode(failed, &reply));
    EXPECT_EQ(reply.status, -1);
    EXPECT_EQ(reply.list, nullptr);
}

TEST(NetdirectoryXdr, TruncatedOrOversizedRepliesFail) {
    std::vector<unsigned char> cut;
    put_word(cut, 1);
    put_word(cut, 1);
    put_word(cut, 20);  // a name of twenty bytes that is not there
    MapListReply reply;
    EXPECT_FALSE(decode(cut, &reply));
    release(&reply);

    std::vector<unsigned char> big;
    put_word(big, 1);
    put_word(big, 1);
    // The name is complete and padded, 65 bytes and three zeros, so its length alone is what makes
    // the decode fail.
    put_string(big, std::string(65, 'm').c_str());  // longer than a map name may be
    put_word(big, 0);
    EXPECT_FALSE(decode(big, &reply));
    release(&reply);
}

}  // namespace
