// The buffer protocol over a small exporter whose geometry each test sets: flat views,
// contiguity, item addressing, copies to and from contiguous memory, and copies between
// views whose strides, shapes or sizes differ.
#include <cstring>
#include <string>
#include <vector>

#include "types/type_fixture.hpp"

using zv::Ref;
using zvtest::take_error;

namespace {

// An exporter over a byte array it owns, with the shape and strides it is given
// (strides empty: none exported). Each instance counts its releases.
struct Geometry {
    // Exported views point straight into these vectors, so they must not be resized while a view
    // is held.
    std::vector<Zv_ssize_t> shape, strides;
    Zv_ssize_t itemsize = 1;
    bool readonly = false;
    Zv_ssize_t length = -1;  // bytes the view covers; -1: the whole array
};

// The object head must stay first, because the code casts between ZvObject* and this record. Bytes
// and geometry are held by pointer, since the record comes from _ZvObject_New and no C++
// constructor runs for its fields.
struct ExporterInstance {
    ZvObject ob_base;
    unsigned char* bytes;
    Zv_ssize_t size;
    Geometry* geometry;
    int releases;
};

// Frees both owned blocks before the record that points to them. It relies on exporter() having
// set the two pointers.
void exporter_destroy(ZvObject* o) {
    auto* e = reinterpret_cast<ExporterInstance*>(o);
    delete[] e->bytes;
    delete e->geometry;
    ZvObject_Free(o);
}

// Looks at the writable flag alone; shape and strides are filled in whatever else the caller asks
// for, so the tests see how callers cope with the full geometry.
int exporter_getbuffer(ZvObject* o, ZvBufferView* view, int flags) {
    auto* e = reinterpret_cast<ExporterInstance*>(o);
    Geometry& g = *e->geometry;
    // Refusing before the reference is taken leaves nothing to undo: the view stays untouched and
    // the count unchanged.
    if ((flags & ZV_BUF_WRITABLE) && g.readonly) {
        ZvErr_SetString(ZvExc_BufferError, "read-only exporter");
        return -1;
    }
    // The view owns this reference, which keeps the bytes and the geometry alive until the view is
    // released.
    Zv_INCREF(o);
    view->owner = o;
    view->data = e->bytes;
    // A view may cover less than the array: three padded rows of two bytes spread over 12 bytes
    // have length 6.
    view->length = g.length >= 0 ? g.length : e->size;
    view->itemsize = g.itemsize;
    view->readonly = g.readonly;
    view->format = nullptr;
    view->ndim = static_cast<int>(g.shape.size());
    view->shape = g.shape.data();
    // Null strides tell the consumer that the memory is row-major without gaps.
    view->strides = g.strides.empty() ? nullptr : g.strides.data();
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

// Counts and nothing more; dropping the view's reference to its owner is left to the caller, which
// the reference count checks below confirm.
void exporter_release(ZvObject* o, ZvBufferView*) { ++reinterpret_cast<ExporterInstance*>(o)->releases; }

ZvBufferSlots exporter_buffer = {exporter_getbuffer, exporter_release};

// Built on first use and shared by the tests after that. The slots are filled in before
// ZvType_Ready runs.
ZvTypeInstance* exporter_type() {
    static ZvTypeInstance* t = nullptr;
    if (!t) {
        t = zvtest::static_type("Exporter");
        t->tp_basicsize = sizeof(ExporterInstance);
        t->tp_destroy = exporter_destroy;
        t->tp_buffer_slots = &exporter_buffer;
        EXPECT_EQ(ZvType_Ready(t), 0);
    }
    return t;
}

// An exporter of size bytes holding 0, 1, 2, ... (or zeros).
Ref exporter(Zv_ssize_t size, Geometry g, bool zeroed = false) {
    // The fields after the head are all set below before the object is handed out, because
    // exporter_destroy deletes two of them.
    Ref o = Ref::steal(_ZvObject_New(exporter_type()));
    auto* e = reinterpret_cast<ExporterInstance*>(o.get());
    e->bytes = new unsigned char[size > 0 ? size : 1];
    // The cast wraps at 256, so values repeat in arrays longer than that; the largest here has 100
    // bytes.
    for (Zv_ssize_t i = 0; i < size; ++i) e->bytes[i] = zeroed ? 0 : static_cast<unsigned char>(i);
    e->size = size;
    e->geometry = new Geometry(std::move(g));
    e->releases = 0;
    return o;
}

ExporterInstance* rec(const Ref& o) { return reinterpret_cast<ExporterInstance*>(o.get()); }

// Copies the whole array, not just the bytes the view covers, so a write into the padding between
// rows shows up in the comparison.
std::vector<int> bytes_of(const Ref& o) {
    auto* e = rec(o);
    return std::vector<int>(e->bytes, e->bytes + e->size);
}

// A view record with the given geometry over data, for the calls that take a view.
struct ManualView {
    // Zeroed first, so owner, format and suboffsets are null unless a test sets them. The pointers
    // lead into this object's own vectors, so a copy of a ManualView would still point at the
    // original's.
    ZvBufferView view{};
    std::vector<Zv_ssize_t> shape, strides;
    ManualView(void* data, Zv_ssize_t length, Zv_ssize_t itemsize, std::vector<Zv_ssize_t> sh,
               std::vector<Zv_ssize_t> st)
        : shape(std::move(sh)), strides(std::move(st)) {
        view.data = data;
        view.length = length;
        view.itemsize = itemsize;
        view.ndim = static_cast<int>(shape.size());
        // An empty shape gives ndim 0 and a null pointer, which describes a single item.
        view.shape = shape.empty() ? nullptr : shape.data();
        view.strides = strides.empty() ? nullptr : strides.data();
    }
};

class Buffers : public ::testing::Test {
protected:
    void SetUp() override {
        ZVTEST_REQUIRE_EXCEPTIONS();
        zvtest::ready_core_types();
    }
};

TEST_F(Buffers, FillInfoHonoursTheRequestFlags) {
    char data[4] = {};
    // Without a view to fill the call succeeds, even though the same read-only memory and writable
    // request fail just below.
    EXPECT_EQ(ZvBuffer_FillInfo(nullptr, nullptr, data, 4, 1, ZV_BUF_WRITABLE), 0);
    ZvBufferView view;
    EXPECT_EQ(ZvBuffer_FillInfo(&view, nullptr, data, 4, 1, ZV_BUF_WRITABLE), -1);
    ZvObject* type = nullptr;
    EXPECT_EQ(take_error(&type), "Object is not writable.");
    EXPECT_EQ(type, ZvExc_BufferError);

    ASSERT_EQ(ZvBuffer_FillInfo(&view, nullptr, data, 4, 0, ZV_BUF_SIMPLE), 0);
    EXPECT_EQ(view.format, nullptr);
    EXPECT_EQ(view.shape, nullptr);
    EXPECT_EQ(view.strides, nullptr);
    // One dimension is reported even when the request did not ask for a shape.
    EXPECT_EQ(view.ndim, 1);
    ASSERT_EQ(ZvBuffer_FillInfo(&view, nullptr, data, 4, 0, ZV_BUF_SHAPE), 0);
    // Shape and strides point at fields of the view itself. That works because items are one byte,
    // so the length 4 is also the item count; it also means that the pointers hold only while the
    // view stays where it is.
    EXPECT_EQ(view.shape, &view.length);
    EXPECT_EQ(view.strides, nullptr);
    ASSERT_EQ(ZvBuffer_FillInfo(&view, nullptr, data, 4, 0, ZV_BUF_STRIDES | ZV_BUF_FORMAT), 0);
    // ZV_BUF_STRIDES brings the shape along without ZV_BUF_SHAPE being named.
    EXPECT_EQ(view.shape, &view.length);
    EXPECT_EQ(view.strides, &view.itemsize);
    EXPECT_STREQ(view.format, "B");
}

TEST_F(Buffers, ContiguityByOrder) {
    struct Case {
        const char* name;
        std::vector<Zv_ssize_t> shape, strides;
        // Expected answers for row-major, column-major and either of the two.
        int c, f, a;
    };
    // Items are 4 bytes. Row-major needs a last stride of 4 and then 4 * 3 = 12; column-major
    // needs 4 and then 4 * 2 = 8. With shape {2, 0} the row-major walk meets the zero first and
    // accepts strides it never compares, while the column-major walk meets size 2 with stride 99
    // and refuses. A dimension of one item may have any stride, such as 40.
    const Case cases[] = {
        {"0-dim", {}, {}, 1, 1, 1},
        {"1-dim without strides", {6}, {}, 1, 1, 1},
        {"2-dim without strides", {2, 3}, {}, 1, 0, 1},
        {"row-major 2x3", {2, 3}, {12, 4}, 1, 0, 1},
        {"column-major 2x3", {2, 3}, {4, 8}, 0, 1, 1},
        {"every other item", {2, 3}, {24, 8}, 0, 0, 0},
        {"a zero-size dimension ends the walk", {2, 0}, {99, 7}, 1, 0, 1},
        {"1-dim with one item", {1}, {40}, 1, 1, 1},
    };
    char data[64];
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ManualView v(data, 24, 4, k.shape, k.strides);
        EXPECT_EQ(ZvBuffer_IsContiguous(&v.view, 'C'), k.c);
        EXPECT_EQ(ZvBuffer_IsContiguous(&v.view, 'F'), k.f);
        EXPECT_EQ(ZvBuffer_IsContiguous(&v.view, 'A'), k.a);
        // An unknown order letter yields 0 even for views that are contiguous both ways.
        EXPECT_EQ(ZvBuffer_IsContiguous(&v.view, 'x'), 0);
    }
    // Negative suboffsets mean that no pointer is followed, yet their mere presence makes this
    // view non-contiguous; the same shape and strides passed above.
    Zv_ssize_t sub[2] = {-1, -1};
    ManualView v(data, 24, 4, {2, 3}, {12, 4});
    v.view.suboffsets = sub;
    EXPECT_EQ(ZvBuffer_IsContiguous(&v.view, 'C'), 0);
}

TEST_F(Buffers, ToAndFromContiguousWalkInTheRequestedOrder) {
    // Column-major memory of the 2x3 matrix [[0, 1, 2], [3, 4, 5]] with 4-byte items.
    int32_t memory[6] = {0, 3, 1, 4, 2, 5};
    // Rows are 4 bytes apart and columns 8, so index (1, 2) is at 4 + 16 = 20, the sixth item.
    ManualView v(memory, sizeof memory, 4, {2, 3}, {4, 8});
    int32_t out[6] = {};
    ASSERT_EQ(ZvBuffer_ToContiguous(out, &v.view, sizeof out, 'C'), 0);
    EXPECT_EQ(std::vector<int32_t>(out, out + 6), (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
    ASSERT_EQ(ZvBuffer_ToContiguous(out, &v.view, sizeof out, 'F'), 0);  // one copy
    EXPECT_EQ(std::vector<int32_t>(out, out + 6), (std::vector<int32_t>{0, 3, 1, 4, 2, 5}));

    int32_t rows[6] = {10, 11, 12, 13, 14, 15};
    // The input is read by rows and scattered by strides: 11 belongs to (0, 1), byte 8, and lands
    // in memory[2].
    ASSERT_EQ(ZvBuffer_FromContiguous(&v.view, rows, sizeof rows, 'C'), 0);
    EXPECT_EQ(std::vector<int32_t>(memory, memory + 6), (std::vector<int32_t>{10, 13, 11, 14, 12, 15}));

    // A length below the view's copies only whole leading items.
    int32_t part[6] = {-1, -1, -1, -1, -1, -1};
    // Nine bytes hold two whole items; the ninth byte is dropped, and the -1 entries prove that
    // nothing was written past the second item.
    ASSERT_EQ(ZvBuffer_ToContiguous(part, &v.view, 9, 'C'), 0);
    EXPECT_EQ(std::vector<int32_t>(part, part + 6), (std::vector<int32_t>{10, 11, -1, -1, -1, -1}));

    // A 2-dim view without strides is row-major memory; walking it column-major must
    // not read through the missing strides.
    int32_t plain[6] = {0, 1, 2, 3, 4, 5};
    ManualView bare(plain, sizeof plain, 4, {2, 3}, {});
    ASSERT_EQ(ZvBuffer_ToContiguous(out, &bare.view, sizeof out, 'F'), 0);
    EXPECT_EQ(std::vector<int32_t>(out, out + 6), (std::vector<int32_t>{0, 3, 1, 4, 2, 5}));

    Zv_ssize_t at[2] = {1, 2};
    // Follows the write above: (1, 2) now holds 15.
    EXPECT_EQ(*static_cast<int32_t*>(ZvBuffer_GetPointer(&v.view, at)), 15);

    Zv_ssize_t strides[3];
    Zv_ssize_t shape[3] = {2, 3, 4};
    // Row-major builds from the last dimension: 8, 8 * 4 = 32, 32 * 3 = 96. Column-major builds
    // from the first: 8, 8 * 2 = 16, 16 * 3 = 48.
    ZvBuffer_FillContiguousStrides(3, shape, strides, 8, 'C');
    EXPECT_EQ(std::vector<Zv_ssize_t>(strides, strides + 3), (std::vector<Zv_ssize_t>{96, 32, 8}));
    ZvBuffer_FillContiguousStrides(3, shape, strides, 8, 'F');
    EXPECT_EQ(std::vector<Zv_ssize_t>(strides, strides + 3), (std::vector<Zv_ssize_t>{8, 16, 48}));
}

TEST_F(Buffers, CopyDataBetweenViewsWithDifferentStrides) {
    // Same 2x3 shape: row-major source into column-major destination, item by index.
    Ref src = exporter(6, {{2, 3}, {3, 1}});
    // The source keeps (0, 1) at byte 1 and the destination at byte 2, so a plain byte copy would
    // give the wrong result.
    Ref dst = exporter(6, {{2, 3}, {1, 2}}, true);
    ASSERT_EQ(ZvObject_CopyData(dst.get(), src.get()), 0) << take_error();
    EXPECT_EQ(bytes_of(dst), (std::vector<int>{0, 3, 1, 4, 2, 5}));
    // Each view is given back exactly once, and the reference it took on its exporter goes with
    // it.
    EXPECT_EQ(rec(src)->releases, 1);
    EXPECT_EQ(rec(dst)->releases, 1);
    EXPECT_EQ(Zv_REFCNT(src.get()), 1);

    // Both row-major: one copy.
    Ref flat_src = exporter(6, {{6}, {1}});
    // The destination may be larger; its last two bytes stay zero.
    Ref flat_dst = exporter(8, {{8}, {1}}, true);
    ASSERT_EQ(ZvObject_CopyData(flat_dst.get(), flat_src.get()), 0);
    EXPECT_EQ(bytes_of(flat_dst), (std::vector<int>{0, 1, 2, 3, 4, 5, 0, 0}));
}

TEST_F(Buffers, CopyDataBetweenDifferentShapesStaysInsideBothViews) {
    // A 2x3 column-major source into a 3x2 destination with padded rows: the source's
    // index (1, 2) does not exist in the destination; items arrive in row-major order.
    Ref src = exporter(6, {{2, 3}, {1, 2}});             // [[0, 2, 4], [1, 3, 5]]
    // Rows start at bytes 0, 4 and 8, so the items 0, 2, 4, 1, 3, 5 land at 0, 1, 4, 5, 8 and 9,
    // and the padding stays zero.
    Ref dst = exporter(12, {{3, 2}, {4, 1}, 1, false, 6}, true);  // rows 4 bytes apart
    ASSERT_EQ(ZvObject_CopyData(dst.get(), src.get()), 0) << take_error();
    EXPECT_EQ(bytes_of(dst), (std::vector<int>{0, 2, 0, 0, 4, 1, 0, 0, 3, 5, 0, 0}));

    // Different item sizes: 4-byte items 8 bytes apart into a 2x2 view of 2-byte items.
    Ref wide = exporter(16, {{2}, {8}, 4, false, 8});
    // Both views cover 8 bytes. The source bytes 0 to 3 and 8 to 11 fill the destination items at
    // offsets 0, 2, 8 and 10, so one source item spans two destination items.
    Ref narrow = exporter(16, {{2, 2}, {8, 2}, 2, false, 8}, true);
    ASSERT_EQ(ZvObject_CopyData(narrow.get(), wide.get()), 0) << take_error();
    EXPECT_EQ(bytes_of(narrow), (std::vector<int>{0, 1, 2, 3, 0, 0, 0, 0, 8, 9, 10, 11, 0, 0, 0, 0}));
}

TEST_F(Buffers, CopyDataRefusals) {
    Ref big = exporter(100, {{100}, {1}});
    Ref small = exporter(50, {{50}, {1}}, true);
    EXPECT_EQ(ZvObject_CopyData(small.get(), big.get()), -1);
    ZvObject* type = nullptr;
    EXPECT_EQ(take_error(&type), "destination is too small to receive data from source");
    EXPECT_EQ(type, ZvExc_BufferError);
    // The size check needs both views, so the refusal has to release both.
    EXPECT_EQ(rec(big)->releases, 1);
    EXPECT_EQ(rec(small)->releases, 1);

    Ref readonly = exporter(100, {{100}, {1}, 1, true});
    EXPECT_EQ(ZvObject_CopyData(readonly.get(), big.get()), -1);
    // The exporter's own message reaches the caller unchanged.
    EXPECT_EQ(take_error(), "read-only exporter");

    Ref one = Ref::steal(ZvLong_FromLong(1));
    EXPECT_EQ(ZvObject_CopyData(one.get(), big.get()), -1);
    EXPECT_EQ(take_error(), "both destination and source must have the buffer interface");
    ZvBufferView view;
    EXPECT_EQ(ZvObject_GetBuffer(one.get(), &view, ZV_BUF_SIMPLE), -1);
    // The format pads the name to a width of 100 where the text formatter pads strs.
    std::string message = take_error();
    // Only the ends of the message are compared, so the amount of padding before the name does not
    // matter.
    EXPECT_EQ(message.front(), '\'');
    EXPECT_NE(message.find("int' does not support the buffer interface"), std::string::npos) << message;
}

TEST_F(Buffers, OlderPointerCalls) {
    Ref e = exporter(5, {{5}, {1}});
    const void* p = nullptr;
    Zv_ssize_t n = 0;
    ASSERT_EQ(ZvObject_AsReadBuffer(e.get(), &p, &n), 0);
    // The pointer outlives the released view here only because e still owns the bytes.
    EXPECT_EQ(p, rec(e)->bytes);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(rec(e)->releases, 1);  // given back before returning
    EXPECT_EQ(Zv_REFCNT(e.get()), 1);
    EXPECT_EQ(ZvObject_CheckReadBuffer(e.get()), 1);

    Ref ro = exporter(5, {{5}, {1}, 1, true});
    void* w = nullptr;
    EXPECT_EQ(ZvObject_AsWriteBuffer(ro.get(), &w, &n), -1);
    // Unlike ZvObject_CopyData, this call replaces the exporter's message with its own.
    EXPECT_EQ(take_error(), "expected an object with a writable buffer interface");

    Ref one = Ref::steal(ZvLong_FromLong(1));
    const char* c = nullptr;
    EXPECT_EQ(ZvObject_AsCharBuffer(one.get(), &c, &n), -1);
    EXPECT_EQ(take_error(), "expected an object with the buffer interface");
    EXPECT_EQ(ZvObject_AsReadBuffer(one.get(), &p, &n), -1);
    EXPECT_EQ(take_error(), "expected an object with a buffer interface");
    EXPECT_EQ(ZvObject_AsReadBuffer(nullptr, &p, &n), -1);
    EXPECT_EQ(take_error(), "null argument to internal routine");
    // The check answers 0 without leaving an error behind.
    EXPECT_EQ(ZvObject_CheckReadBuffer(one.get()), 0);
    EXPECT_FALSE(ZvErr_Occurred());
}

}  // namespace
