// Cells: the one-slot boxes through which nested functions share a variable.
#include "zelvan.h"
#include "visit_walks.hpp"

namespace {

// Stores one owned reference, or null when the cell is empty, and lets it be read, replaced,
// compared and printed. The native accessors and the read-only cell_contents attribute work on the
// same slot, so whoever holds the cell sees a replacement at once. The collector can visit the
// content and also empty the cell to break a reference cycle.
inline ZvCellInstance* as_cell(ZvObject* o) { return reinterpret_cast<ZvCellInstance*>(o); }

void cell_dealloc(ZvObject* op) {
    ZvObject_GC_UnTrack(op);
    // The trashcan postpones deeply nested deallocations, so a long chain of cells holding cells
    // does not exhaust the native stack.
    ZV_TRASHCAN_BEGIN(op)
    Zv_XDECREF(as_cell(op)->contents);
    ZvObject_GC_Del(op);
    ZV_TRASHCAN_END;
}

int cell_traverse(ZvObject* op, ZvVisitFn visit, void* arg) {
    return zv::walk_cell(op, [=](ZvObject* o) { return visit(o, arg); });
}

int cell_clear(ZvObject* op) {
    Zv_CLEAR(as_cell(op)->contents);
    return 0;
}

ZvObject* cell_richcompare(ZvObject* a, ZvObject* b, int op) {
    if (!ZvCell_Check(a) || !ZvCell_Check(b)) Zv_RETURN_NOTIMPLEMENTED;
    ZvObject* x = as_cell(a)->contents;
    ZvObject* y = as_cell(b)->contents;
    // Full cells return whatever the comparison of their contents returns, which need not be a
    // bool.
    if (x != nullptr && y != nullptr) return ZvObject_RichCompare(x, y, op);
    // An empty cell orders before any full one; two empty cells are equal.
    int r = (y == nullptr) - (x == nullptr);
    bool result;
    // With a empty and b full, r is 0 - 1 = -1, so less, less-or-equal and not-equal are true.
    switch (op) {
        case ZV_CMP_LESS: result = r < 0; break;
        case ZV_CMP_LESS_EQUAL: result = r <= 0; break;
        case ZV_CMP_EQUAL: result = r == 0; break;
        case ZV_CMP_NOT_EQUAL: result = r != 0; break;
        case ZV_CMP_GREATER: result = r > 0; break;
        case ZV_CMP_GREATER_EQUAL: result = r >= 0; break;
        default:
            ZvErr_BadArgument();
            return nullptr;
    }
    return ZvBool_FromLong(result);
}

ZvObject* cell_repr(ZvObject* op) {
    ZvObject* c = as_cell(op)->contents;
    if (c == nullptr) return ZvUnicode_FromFormat("<cell at %p: empty>", static_cast<void*>(op));
    return ZvUnicode_FromFormat("<cell at %p: %.80s object at %p>", static_cast<void*>(op),
                                Zv_TYPE(c)->tp_name, static_cast<void*>(c));
}

ZvObject* cell_get_contents(ZvObject* op, void*) {
    ZvObject* c = as_cell(op)->contents;
    if (c == nullptr) {
        ZvErr_SetString(ZvExc_ValueError, "Cell is empty");
        return nullptr;
    }
    Zv_INCREF(c);
    return c;
}

ZvGetSetEntry cell_getsets[] = {
    {"cell_contents", cell_get_contents, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

extern "C" {

ZvTypeInstance ZvCell_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "cell",
    .tp_basicsize = sizeof(ZvCellInstance),
    .tp_destroy = cell_dealloc,
    .tp_repr = cell_repr,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_COLLECTED,
    .tp_visit_refs = cell_traverse,
    .tp_clear_refs = cell_clear,
    .tp_richcompare = cell_richcompare,
    .tp_getset_entries = cell_getsets,
};

ZvObject* ZvCell_New(ZvObject* obj) {
    auto* c = ZvObject_GC_New(ZvCellInstance, &ZvCell_Type);
    if (c == nullptr) return nullptr;
    // A null obj is allowed and creates an empty cell.
    Zv_XINCREF(obj);
    c->contents = obj;
    _ZvObject_GC_TRACK(c);
    return reinterpret_cast<ZvObject*>(c);
}

// Returns a new reference. An empty cell gives null without an exception, while reading
// cell_contents raises ValueError.
ZvObject* ZvCell_Get(ZvObject* cell) {
    if (cell == nullptr || !ZvCell_Check(cell)) {
        _ZvErr_BadInternalCall("Objects/cellobject", 24);
        return nullptr;
    }
    ZvObject* c = as_cell(cell)->contents;
    Zv_XINCREF(c);
    return c;
}

int ZvCell_Set(ZvObject* cell, ZvObject* obj) {
    if (cell == nullptr || !ZvCell_Check(cell)) {
        _ZvErr_BadInternalCall("Objects/cellobject", 36);
        return -1;
    }
    ZvObject* old = as_cell(cell)->contents;
    // The new reference is taken before the old one is dropped, which matters when both are the
    // same object. The old one goes last because its destructor may run code that reads this cell,
    // which must then find the new content. A null obj empties the cell.
    Zv_XINCREF(obj);
    as_cell(cell)->contents = obj;
    Zv_XDECREF(old);
    return 0;
}

}  // extern "C"
