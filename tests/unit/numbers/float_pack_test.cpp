// binary32/binary64 packing in both byte orders, on the IEEE path and on the portable
// path that the "unknown" layout selects.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "floatobject.hpp"
#include "support/runtime.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// Selecting a path means overwriting the global zv::float_formats, so the fixture keeps a copy and
// puts it back after each test. Without that, the unknown layout would carry over into whatever
// runs next in the process.
class FloatPack : public ::testing::TestWithParam<bool> {  // true: portable path
protected:
    void SetUp() override {
        // Detection comes before the copy and the override, so that saved_ holds the detected
        // layouts and the unknown ones stay in force during the test.
        zv::detect_float_formats();
        saved_ = zv::float_formats;
        if (GetParam()) {
            zv::float_formats.double_format = ZV_FLOAT_FORMAT_UNKNOWN;
            zv::float_formats.float_format = ZV_FLOAT_FORMAT_UNKNOWN;
        }
    }
    void TearDown() override {
        zv::float_formats = saved_;
        ZvErr_Clear();
    }
    // A nonzero le asks for the least significant byte first. The check is non-fatal, so a failed
    // pack still returns the buffer, which starts as zeros.
    static Bytes pack4(double x, int le) {
        Bytes b(4);
        EXPECT_EQ(_ZvFloat_Pack4(x, b.data(), le), 0) << x;
        return b;
    }
    static Bytes pack8(double x, int le) {
        Bytes b(8);
        EXPECT_EQ(_ZvFloat_Pack8(x, b.data(), le), 0) << x;
        return b;
    }
    bool portable() const { return GetParam(); }
    zv::FloatFormats saved_;
};

TEST_P(FloatPack, KnownBytesInBothOrders) {
    EXPECT_EQ(pack8(1.0, 0), (Bytes{0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(pack8(1.0, 1), (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
    // -2.5 is -1.25 * 2**1: sign bit 1, biased exponent 1024 (0x400) and fraction 0.25, giving C0
    // 04 and then zeros.
    EXPECT_EQ(pack8(-2.5, 0), (Bytes{0xC0, 0x04, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(pack8(5e-324, 0), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(pack4(1.0, 0), (Bytes{0x3F, 0x80, 0, 0}));
    EXPECT_EQ(pack4(1.0, 1), (Bytes{0, 0, 0x80, 0x3F}));
    // Too small even for a subnormal float, this becomes zero and still counts as success; only
    // overflow is an error.
    EXPECT_EQ(pack4(1e-50, 0), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(pack4(FLT_MAX, 0), (Bytes{0x7F, 0x7F, 0xFF, 0xFF}));
    EXPECT_EQ(pack4(0x1p-149, 1), (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(_ZvFloat_Unpack8(Bytes{0x3F, 0xF0, 0, 0, 0, 0, 0, 0}.data(), 0), 1.0);
    EXPECT_EQ(_ZvFloat_Unpack4(Bytes{0, 0, 0x80, 0x3F}.data(), 1), 1.0);
}

TEST_P(FloatPack, OverflowAndSpecials) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    unsigned char b[8] = {0xAA, 0xAA, 0xAA, 0xAA};
    // 0x1.ffffffp127 lies halfway between FLT_MAX and 2**128, so rounding carries it out of range
    // although it is below 2**128.
    for (double x : {1e39, -1e39, 0x1.ffffffp127, DBL_MAX}) {
        EXPECT_EQ(_ZvFloat_Pack4(x, b, 0), -1) << x;
        EXPECT_EQ(ZvErr_Occurred(), ZvExc_OverflowError);
        ZvErr_Clear();
    }
    // Just below the rounding boundary a double still packs, to the largest float.
    EXPECT_EQ(pack4(0x1.fffffefffffffp127, 0), (Bytes{0x7F, 0x7F, 0xFF, 0xFF}));
    if (!portable()) {
        EXPECT_EQ(b[0], 0xAA);  // nothing written on failure
        EXPECT_EQ(pack4(HUGE_VAL, 0), (Bytes{0x7F, 0x80, 0, 0}));
        EXPECT_TRUE(std::isnan(_ZvFloat_Unpack8(pack8(NAN, 1).data(), 1)));
        EXPECT_TRUE(std::isnan(_ZvFloat_Unpack4(pack4(NAN, 0).data(), 0)));
        return;
    }
    // The portable path has no encoding for infinities and NaNs and refuses them in both widths.
    for (double x : {HUGE_VAL, double(NAN)}) {
        EXPECT_EQ(_ZvFloat_Pack8(x, b, 0), -1);
        EXPECT_EQ(ZvErr_Occurred(), ZvExc_SystemError);
        ZvErr_Clear();
        EXPECT_EQ(_ZvFloat_Pack4(x, b, 0), -1);
        EXPECT_EQ(ZvErr_Occurred(), ZvExc_SystemError);
        ZvErr_Clear();
    }
    // The remaining bytes are zero, so this is exponent all ones with an empty fraction: infinity.
    // Since -1.0 is also a valid result, the pending exception is what marks the failure.
    unsigned char inf8[8] = {0x7F, 0xF0};
    EXPECT_EQ(_ZvFloat_Unpack8(inf8, 0), -1.0);
    EXPECT_EQ(ZvErr_Occurred(), ZvExc_ValueError);
    ZvErr_Clear();
    unsigned char inf4[4] = {0x7F, 0x80};
    EXPECT_EQ(_ZvFloat_Unpack4(inf4, 0), -1.0);
    EXPECT_EQ(ZvErr_Occurred(), ZvExc_ValueError);
    ZvErr_Clear();
}

TEST_P(FloatPack, HalfwayToBinary32) {
    // 1 + 2**-24 lies exactly between two floats: ties to even on the IEEE path, half up
    // on the portable one.
    double x = 1.0 + 0x1p-24;
    EXPECT_EQ(_ZvFloat_Unpack4(pack4(x, 0).data(), 0), portable() ? 1.0 + 0x1p-23 : 1.0);
}

TEST_P(FloatPack, RoundTrips) {
    std::mt19937_64 rng(3);
    for (int i = 0; i < 100000; i++) {
        // Random bit patterns spread over the whole exponent range, subnormals included.
        // Non-finite ones are skipped because the portable path rejects them.
        double x = std::bit_cast<double>(rng());
        if (!std::isfinite(x)) continue;
        int le = i & 1;
        // Comparing bits rather than values tells -0.0 from 0.0.
        ASSERT_EQ(std::bit_cast<uint64_t>(_ZvFloat_Unpack8(pack8(x, le).data(), le)),
                  std::bit_cast<uint64_t>(x));
        float f = std::bit_cast<float>(uint32_t(rng()));
        if (!std::isfinite(f)) continue;
        Bytes b = pack4(f, le);
        uint32_t native = std::bit_cast<uint32_t>(f);
        // Shifting makes the expected bytes independent of the host's order. For 1.0f, 0x3F800000,
        // k = 3 yields 0x3F, found at b[3] in little-endian and b[0] in big-endian output.
        for (int k = 0; k < 4; k++) ASSERT_EQ(b[le ? k : 3 - k], uint8_t(native >> (8 * k)));
        ASSERT_EQ(std::bit_cast<uint32_t>(float(_ZvFloat_Unpack4(b.data(), le))), native);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, FloatPack, ::testing::Values(false, true));

}  // namespace
