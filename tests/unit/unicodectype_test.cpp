// Character type database: table layout, classification by category, case mappings,
// digit and numeric values, and the fixed whitespace and line-break sets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "unicodectype.hpp"

namespace {

// Compares the two-stage character table and the functions that read it with fixed expectations.
// Some tests sweep the whole code space or all 16-bit units to pin table-wide facts, such as
// sizes, uniqueness and exact sets; the parameterised ones check chosen characters for whole flag
// words, case mappings and number values. Code points go through _ZvUnicode_GetTypeRecord, while
// the UCS2 functions take a single 16-bit unit, so characters beyond U+FFFF are checked mainly on
// their records. The tests only read the tables and share no state, so they can run in any order.
constexpr uint16_t kAlpha = ZV_CHAR_ALPHA, kDec = ZV_CHAR_DECIMAL, kDig = ZV_CHAR_DIGIT,
                   kLower = ZV_CHAR_LOWER, kBreak = ZV_CHAR_LINEBREAK, kSpace = ZV_CHAR_SPACE,
                   kTitle = ZV_CHAR_TITLE, kUpper = ZV_CHAR_UPPER, kXs = ZV_CHAR_XID_START,
                   kXc = ZV_CHAR_XID_CONTINUE, kPrint = ZV_CHAR_PRINTABLE;
constexpr uint16_t kIdent = kXs | kXc;
constexpr uint16_t kLetter = kAlpha | kIdent | kPrint;

bool is_zero(const ZvCharTypeRecord& r) {
    return r.upper == 0 && r.lower == 0 && r.title == 0 && r.decimal == 0 && r.digit == 0 &&
           r.flags == 0;
}

// Identical records and identical blocks are stored once. Storing the all-zero record a
// second time for assigned characters without properties (controls, format characters,
// surrogates, private use) would give 175 records and 87 blocks instead.
TEST(CharTypeTables, DistinctRecordsAndBlocks) {
    // The first stage has one entry per 256 code points: 0x110000 / 256 = 4352.
    EXPECT_EQ(zv::kCtypeIndex1Size, 4352);
    EXPECT_EQ(zv::kCtypeRecordCount, 174);
    EXPECT_EQ(zv::kCtypeBlockCount, 84);
    // Records are compared bytewise below, where padding bytes could make equal records seem
    // different, so the exact size is pinned.
    EXPECT_EQ(sizeof(ZvCharTypeRecord), 10u);

    int zero_records = 0;
    for (int i = 0; i < zv::kCtypeRecordCount; ++i) {
        const ZvCharTypeRecord& a = _ZvUnicode_TypeRecords[i];
        zero_records += is_zero(a);
        for (int j = i + 1; j < zv::kCtypeRecordCount; ++j)
            EXPECT_NE(0, std::memcmp(&a, &_ZvUnicode_TypeRecords[j], sizeof a)) << i << " " << j;
    }
    EXPECT_EQ(zero_records, 1);
    // The zero record sits at index 0, so a block entry of 0 means no properties.
    EXPECT_TRUE(is_zero(_ZvUnicode_TypeRecords[0]));

    // The second stage follows the first in the same array; block b covers bytes b * 256 to b *
    // 256 + 255 from here. Block 2, for example, starts 512 bytes in.
    const uint8_t* blocks = zv::kCtypeIndex + zv::kCtypeIndex1Size;
    std::vector<bool> block_used(zv::kCtypeBlockCount);
    for (int i = 0; i < zv::kCtypeIndex1Size; ++i) {
        ASSERT_LT(zv::kCtypeIndex[i], zv::kCtypeBlockCount);
        block_used[zv::kCtypeIndex[i]] = true;
    }
    for (int b = 0; b < zv::kCtypeBlockCount; ++b) {
        EXPECT_TRUE(block_used[b]) << b;
        for (int j = b + 1; j < zv::kCtypeBlockCount; ++j)
            EXPECT_NE(0, std::memcmp(blocks + b * 256, blocks + j * 256, 256)) << b << " " << j;
    }
    // Block entries are record numbers, so one at 174 or above would make a lookup read past the
    // records.
    for (int i = 0; i < zv::kCtypeBlockCount * 256; ++i)
        ASSERT_LT(blocks[i], zv::kCtypeRecordCount);
}

// Case mappings are normally stored as 16-bit differences. From 0x1D79 to 0xA77D the difference is
// 35332, more than the 32767 a signed 16-bit value holds, so these two records are marked as
// absolute.
TEST(CharTypeTables, AbsoluteCaseOnlyForTheOnePairThatNeedsIt) {
    std::vector<uint32_t> absolute;
    for (uint32_t c = 0; c < 0x110000; ++c)
        if (_ZvUnicode_GetTypeRecord(c)->flags & ZV_CHAR_ABSOLUTE_CASE) absolute.push_back(c);
    EXPECT_EQ(absolute, (std::vector<uint32_t>{0x1D79, 0xA77D}));
}

// The rule runs one way only: superscript two, 0x00B2, has a digit value but no decimal flag.
// Records without the decimal flag are therefore passed over, whatever their digit field holds.
TEST(CharTypeTables, DecimalImpliesTheSameDigitEverywhere) {
    for (uint32_t c = 0; c < 0x110000; ++c) {
        const ZvCharTypeRecord* r = _ZvUnicode_GetTypeRecord(c);
        if (r->flags & ZV_CHAR_DECIMAL) {
            ASSERT_TRUE(r->flags & ZV_CHAR_DIGIT) << std::hex << c;
            ASSERT_EQ(r->decimal, r->digit) << std::hex << c;
            ASSERT_LE(r->decimal, 9) << std::hex << c;
        }
    }
}

struct FlagCase {
    uint32_t code_point;
    const char* category;
    uint16_t flags;
};

class CharTypeFlags : public ::testing::TestWithParam<FlagCase> {};

// Whole flag words, so a stray bit fails as surely as a missing one.
TEST_P(CharTypeFlags, RecordFlags) {
    const FlagCase& c = GetParam();
    const ZvCharTypeRecord* r = _ZvUnicode_GetTypeRecord(c.code_point);
    // The flag word is compared in two halves that together cover all its bits, so a failure shows
    // whether the number bits or the others are off.
    EXPECT_EQ(r->flags & ~(kDec | kDig), c.flags & ~(kDec | kDig))
        << c.category << " U+" << std::hex << c.code_point;
    EXPECT_EQ(r->flags & (kDec | kDig), c.flags & (kDec | kDig));
    EXPECT_EQ(_ZvUnicode_IsPrintableCodePoint(c.code_point), (c.flags & kPrint) != 0);
    // The functions below take 16-bit units; 0x10400 would be cut to 0x0400, a different
    // character.
    if (c.code_point > 0xFFFF) return;
    ZvCodeUnit u = ZvCodeUnit(c.code_point);
    // The right side is a bool that compares as 0 or 1, so the function has to return exactly
    // those; a raw masked flag bit above 1 would fail.
    EXPECT_EQ(_ZvUnicodeUCS2_IsAlpha(u), (c.flags & kAlpha) != 0);
    EXPECT_EQ(_ZvUnicodeUCS2_IsLowercase(u), (c.flags & kLower) != 0);
    EXPECT_EQ(_ZvUnicodeUCS2_IsUppercase(u), (c.flags & kUpper) != 0);
    EXPECT_EQ(_ZvUnicodeUCS2_IsTitlecase(u), (c.flags & kTitle) != 0);
    EXPECT_EQ(_ZvUnicodeUCS2_IsXidStart(u), (c.flags & kXs) != 0);
    EXPECT_EQ(_ZvUnicodeUCS2_IsXidContinue(u), (c.flags & kXc) != 0);
    EXPECT_EQ(_ZvUnicodeUCS2_IsPrintable(u), (c.flags & kPrint) != 0);
    EXPECT_EQ(_ZvUnicodeUCS2_IsDecimalDigit(u), (c.flags & kDec) != 0);
    EXPECT_EQ(_ZvUnicodeUCS2_IsDigit(u), (c.flags & kDig) != 0);
}

// The last two cases lie past 0x10FFFF and expect no flags, so the lookup has to check the range
// before it indexes. The space cases carry the generated kSpace bit, which IsWhitespace does not
// follow for 0x180E; the CharTypeSpace tests cover that. Among the Zs cases only U+0020 is
// printable.
INSTANTIATE_TEST_SUITE_P(EveryCategory, CharTypeFlags, ::testing::Values(
    FlagCase{0x0041, "Lu", kLetter | kUpper},
    FlagCase{0x0061, "Ll", kLetter | kLower},
    FlagCase{0x1E9E, "Lu capital sharp s", kLetter | kUpper},
    FlagCase{0x10400, "Lu Deseret", kLetter | kUpper},
    FlagCase{0x01C5, "Lt", kLetter | kTitle},
    FlagCase{0x02B0, "Lm", kLetter},
    FlagCase{0x05D0, "Lo", kLetter},
    FlagCase{0x0E33, "Lo continue only", kAlpha | kXc | kPrint},
    FlagCase{0x4E01, "Lo inside the ideograph range", kLetter},
    FlagCase{0x9FC3, "Lo last ideograph", kLetter},
    FlagCase{0x9FC4, "Cn after the ideographs", 0},
    FlagCase{0xAC01, "Lo Hangul syllable", kLetter},
    FlagCase{0x2A6D6, "Lo last of extension B", kLetter},
    FlagCase{0x0300, "Mn", kXc | kPrint},
    FlagCase{0x0903, "Mc", kXc | kPrint},
    FlagCase{0x20DD, "Me", kPrint},
    FlagCase{0x0035, "Nd", kDec | kDig | kXc | kPrint},
    FlagCase{0x0660, "Nd Arabic-Indic", kDec | kDig | kXc | kPrint},
    FlagCase{0xA620, "Nd Vai", kDec | kDig | kXc | kPrint},
    FlagCase{0x1D7CE, "Nd mathematical", kDec | kDig | kXc | kPrint},
    FlagCase{0x2160, "Nl", kIdent | kPrint},
    FlagCase{0x00B2, "No superscript", kDig | kPrint},
    FlagCase{0x00BC, "No fraction", kPrint},
    FlagCase{0x1369, "No Ethiopic digit", kDig | kXc | kPrint},
    FlagCase{0x005F, "Pc", kXc | kPrint},
    FlagCase{0x002D, "Pd", kPrint},
    FlagCase{0x0028, "Ps", kPrint},
    FlagCase{0x0029, "Pe", kPrint},
    FlagCase{0x00AB, "Pi", kPrint},
    FlagCase{0x00BB, "Pf", kPrint},
    FlagCase{0x0021, "Po", kPrint},
    FlagCase{0x00B7, "Po middle dot", kXc | kPrint},
    FlagCase{0x002B, "Sm", kPrint},
    FlagCase{0x2118, "So script P", kIdent | kPrint},
    FlagCase{0x0024, "Sc", kPrint},
    FlagCase{0x005E, "Sk", kPrint},
    FlagCase{0x309B, "Sk voiced sound mark", kPrint},
    FlagCase{0x00A9, "So", kPrint},
    FlagCase{0x1F000, "So Mahjong", kPrint},
    FlagCase{0x0020, "Zs space", kSpace | kPrint},
    FlagCase{0x00A0, "Zs no-break", kSpace},
    FlagCase{0x180E, "Zs Mongolian vowel separator", kSpace},
    FlagCase{0x3000, "Zs ideographic", kSpace},
    FlagCase{0x2028, "Zl", kBreak | kSpace},
    FlagCase{0x2029, "Zp", kBreak | kSpace},
    FlagCase{0x0000, "Cc", 0},
    FlagCase{0x0009, "Cc tab", kSpace},
    FlagCase{0x000A, "Cc line feed", kBreak | kSpace},
    FlagCase{0x001F, "Cc unit separator", kSpace},
    FlagCase{0x0085, "Cc next line", kBreak | kSpace},
    FlagCase{0x007F, "Cc delete", 0},
    FlagCase{0x00AD, "Cf soft hyphen", 0},
    FlagCase{0x200B, "Cf zero width space", 0},
    FlagCase{0xE0001, "Cf language tag", 0},
    FlagCase{0xD800, "Cs high", 0},
    FlagCase{0xDFFF, "Cs low", 0},
    FlagCase{0xE000, "Co", 0},
    FlagCase{0x10FFFD, "Co plane 16", 0},
    FlagCase{0x0378, "Cn", 0},
    FlagCase{0x1F600, "Cn emoji block", 0},
    FlagCase{0xFFFF, "Cn noncharacter", 0},
    FlagCase{0x110000, "beyond the code space", 0},
    FlagCase{0xFFFFFFFF, "far beyond the code space", 0}));

struct CaseCase {
    ZvCodeUnit unit, upper, lower, title;
};

class CharTypeCase : public ::testing::TestWithParam<CaseCase> {};

TEST_P(CharTypeCase, SimpleMappings) {
    const CaseCase& c = GetParam();
    EXPECT_EQ(_ZvUnicodeUCS2_ToUppercase(c.unit), c.upper) << std::hex << c.unit;
    EXPECT_EQ(_ZvUnicodeUCS2_ToLowercase(c.unit), c.lower) << std::hex << c.unit;
    EXPECT_EQ(_ZvUnicodeUCS2_ToTitlecase(c.unit), c.title) << std::hex << c.unit;
}

// Title case is separate from upper case: 0x01C6 goes to 0x01C4 as upper but 0x01C5 as title.
// Mappings need not be reversible either: 0x1E9E lowers to 0x00DF, which stays itself in upper
// case.
INSTANTIATE_TEST_SUITE_P(Samples, CharTypeCase, ::testing::Values(
    CaseCase{'a', 'A', 'a', 'A'},
    CaseCase{'A', 'A', 'a', 'A'},
    CaseCase{'1', '1', '1', '1'},
    CaseCase{0x00DF, 0x00DF, 0x00DF, 0x00DF},      // no single-unit upper case
    CaseCase{0x00FF, 0x0178, 0x00FF, 0x0178},
    CaseCase{0x0178, 0x0178, 0x00FF, 0x0178},
    CaseCase{0x0130, 0x0130, 0x0069, 0x0130},
    CaseCase{0x0131, 0x0049, 0x0131, 0x0049},
    CaseCase{0x01C4, 0x01C4, 0x01C6, 0x01C5},
    CaseCase{0x01C5, 0x01C4, 0x01C6, 0x01C5},
    CaseCase{0x01C6, 0x01C4, 0x01C6, 0x01C5},
    CaseCase{0x01F1, 0x01F1, 0x01F3, 0x01F2},
    CaseCase{0x01F3, 0x01F1, 0x01F3, 0x01F2},
    CaseCase{0x0345, 0x0399, 0x0345, 0x0399},
    CaseCase{0x03C2, 0x03A3, 0x03C2, 0x03A3},
    CaseCase{0x1E9E, 0x1E9E, 0x00DF, 0x1E9E},
    CaseCase{0x023A, 0x023A, 0x2C65, 0x023A},      // deltas near the 16-bit limit
    CaseCase{0x2C65, 0x023A, 0x2C65, 0x023A},
    CaseCase{0x1D79, 0xA77D, 0x1D79, 0xA77D},      // absolute: the deltas do not fit
    CaseCase{0xA77D, 0xA77D, 0x1D79, 0xA77D},
    CaseCase{0x212A, 0x212A, 0x006B, 0x212A},
    CaseCase{0x2170, 0x2160, 0x2170, 0x2160},
    CaseCase{0xFF41, 0xFF21, 0xFF41, 0xFF21},
    CaseCase{0xD801, 0xD801, 0xD801, 0xD801},      // a surrogate maps to itself
    CaseCase{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}));

TEST(CharTypeCase, SupplementaryRecordsKeepDeltas) {
    // Deseret capital letters lower by 40 units' worth of code points.
    const ZvCharTypeRecord* r = _ZvUnicode_GetTypeRecord(0x10400);
    EXPECT_EQ(r->lower, 40);
    // uint16_t(-40) is 65496, the wrapped form of a negative difference: 0x10428 - 40 = 0x10400.
    EXPECT_EQ(_ZvUnicode_GetTypeRecord(0x10428)->upper, uint16_t(-40));
}

struct NumberCase {
    ZvCodeUnit unit;
    int decimal, digit;
    double numeric;
};

class CharTypeNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(CharTypeNumber, Values) {
    const NumberCase& c = GetParam();
    EXPECT_EQ(_ZvUnicodeUCS2_ToDecimalDigit(c.unit), c.decimal) << std::hex << c.unit;
    EXPECT_EQ(_ZvUnicodeUCS2_ToDigit(c.unit), c.digit) << std::hex << c.unit;
    EXPECT_EQ(_ZvUnicodeUCS2_ToNumeric(c.unit), c.numeric) << std::hex << c.unit;
    // Only exactly -1.0 stands for no value; a test for negative numbers would be wrong, as 0x0F33
    // is worth -0.5.
    EXPECT_EQ(_ZvUnicodeUCS2_IsNumeric(c.unit), c.numeric != -1.0);
}

// The values narrow down from numeric to digit to decimal: '5' has all three, 0x00B2 has digit and
// numeric, 0x00BC only numeric.
INSTANTIATE_TEST_SUITE_P(Samples, CharTypeNumber, ::testing::Values(
    NumberCase{'5', 5, 5, 5.0},
    NumberCase{'A', -1, -1, -1.0},
    NumberCase{0x0660, 0, 0, 0.0},
    NumberCase{0x00B2, -1, 2, 2.0},
    NumberCase{0x2460, -1, 1, 1.0},
    NumberCase{0x00BC, -1, -1, 0.25},
    NumberCase{0x00BE, -1, -1, 0.75},
    NumberCase{0x2153, -1, -1, 1.0 / 3.0},
    NumberCase{0x2155, -1, -1, 0.2},
    NumberCase{0x0F2A, -1, -1, 0.5},
    NumberCase{0x0F32, -1, -1, 8.5},
    NumberCase{0x0F33, -1, -1, -0.5},
    NumberCase{0x09F4, -1, -1, 1.0},
    NumberCase{0x09F5, -1, -1, 2.0},
    NumberCase{0x09F6, -1, -1, 3.0},
    NumberCase{0x09F7, -1, -1, 4.0},
    NumberCase{0x09F8, -1, -1, -1.0},
    NumberCase{0x09F9, -1, -1, 16.0},
    NumberCase{0x0BF2, -1, -1, 1000.0},
    NumberCase{0x1372, -1, -1, 10.0},
    NumberCase{0x137C, -1, -1, 10000.0},
    NumberCase{0x16EE, -1, -1, 17.0},
    NumberCase{0x17F0, -1, -1, 0.0},
    NumberCase{0x17F9, -1, -1, 9.0},
    NumberCase{0x2160, -1, -1, 1.0},
    NumberCase{0x216F, -1, -1, 1000.0},
    NumberCase{0x2182, -1, -1, 10000.0},
    NumberCase{0x2469, -1, -1, 10.0},
    NumberCase{0x24FE, -1, -1, 10.0},
    NumberCase{0x277F, -1, -1, 10.0},
    NumberCase{0x2CFD, -1, -1, 0.5},
    NumberCase{0x3007, -1, -1, 0.0},
    NumberCase{0x3038, -1, -1, 10.0},
    NumberCase{0x303A, -1, -1, 30.0},
    NumberCase{0x3195, -1, -1, 4.0},
    NumberCase{0x32BF, -1, -1, 50.0},
    NumberCase{0xD800, -1, -1, -1.0}));

// The value table covers exactly the units whose numeric value is not their digit value.
TEST(CharTypeNumber, ValueTableSize) {
    int from_table = 0;
    double largest = 0;
    for (uint32_t u = 0; u <= 0xFFFF; ++u) {
        double v = _ZvUnicodeUCS2_ToNumeric(ZvCodeUnit(u));
        // Units without a value give -1 from both functions and do not count, nor does '5' with
        // 5.0 and 5; 0x00BC counts, with 0.25 against -1.
        if (v != double(_ZvUnicodeUCS2_ToDigit(ZvCodeUnit(u)))) ++from_table;
        largest = std::fmax(largest, v);
    }
    EXPECT_EQ(from_table, 208);
    EXPECT_EQ(largest, 10000.0);
}

// The result is in ascending order, so callers can compare it with a sorted list. The counter is
// 32 bits wide because a 16-bit one would wrap from 0xFFFF to 0 and never end the loop.
std::vector<uint32_t> units_where(int (*pred)(ZvCodeUnit)) {
    std::vector<uint32_t> out;
    for (uint32_t u = 0; u <= 0xFFFF; ++u)
        if (pred(ZvCodeUnit(u))) out.push_back(u);
    return out;
}

TEST(CharTypeSpace, FixedWhitespaceSet) {
    // Filled in ascending order to match units_where, 30 units in all: 5 + 5 + 3 + 12 + 5.
    std::vector<uint32_t> expected;
    for (uint32_t u = 0x09; u <= 0x0D; ++u) expected.push_back(u);
    for (uint32_t u = 0x1C; u <= 0x20; ++u) expected.push_back(u);
    for (uint32_t u : {0x85u, 0xA0u, 0x1680u}) expected.push_back(u);
    for (uint32_t u = 0x2000; u <= 0x200B; ++u) expected.push_back(u);
    for (uint32_t u : {0x2028u, 0x2029u, 0x202Fu, 0x205Fu, 0x3000u}) expected.push_back(u);
    EXPECT_EQ(units_where(_ZvUnicodeUCS2_IsWhitespace), expected);
    // The ASCII table is a second copy of the same rule, so it has to agree with the function in
    // value for the 128 entries.
    for (unsigned u = 0; u < 128; ++u)
        EXPECT_EQ(_Zv_ascii_whitespace[u], _ZvUnicodeUCS2_IsWhitespace(ZvCodeUnit(u))) << u;
}

// The two sources disagree in opposite directions: 0x180E has the generated bit but is not in the
// fixed set, while 0x200B is in the fixed set without the bit.
TEST(CharTypeSpace, GeneratedSpaceBitDiffersOnlyAt180EAnd200B) {
    std::vector<uint32_t> differ;
    for (uint32_t u = 0; u <= 0xFFFF; ++u) {
        bool bit = (zv::ctype_record(u).flags & ZV_CHAR_SPACE) != 0;
        if (bit != bool(_ZvUnicodeUCS2_IsWhitespace(ZvCodeUnit(u)))) differ.push_back(u);
    }
    EXPECT_EQ(differ, (std::vector<uint32_t>{0x180E, 0x200B}));
}

TEST(CharTypeSpace, FixedLinebreakSetMatchesGeneratedBit) {
    // 0x0B, 0x0C and 0x1F are whitespace but do not break lines.
    const std::vector<uint32_t> expected{0x0A, 0x0D, 0x1C, 0x1D, 0x1E, 0x85, 0x2028, 0x2029};
    EXPECT_EQ(units_where(_ZvUnicodeUCS2_IsLinebreak), expected);
    std::vector<uint32_t> with_bit;
    // This sweep goes past 0xFFFF, so it also shows that no supplementary character has the bit
    // and that the 16-bit function misses none.
    for (uint32_t c = 0; c < 0x110000; ++c)
        if (_ZvUnicode_GetTypeRecord(c)->flags & ZV_CHAR_LINEBREAK) with_bit.push_back(c);
    EXPECT_EQ(with_bit, expected);
}

}  // namespace
