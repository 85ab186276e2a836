// The native fake raw stream of the buffered-stream tests (see fake_raw.hpp).
#include "io/fake_raw.hpp"

#include <algorithm>
#include <cstring>

#include "zv_io.h"

using zv::Ref;

namespace iotest {

namespace {

// Implements native stream objects for tests: an in-memory raw stream steered through a
// FakeRawState, streams that answer with a count chosen by the test, and a stream that counts its
// closes. Each public maker readies its type on first use, builds an instance and fills the C
// fields behind the object header, which the methods get back by casting self. A test sets the
// switches through the state pointer, drives the object and then reads the records. The state is
// deleted with its object, so the Ref must be held while the state is in use.
struct FakeRaw {
    ZvObject ob_base;
    FakeRawState* state;
};

// The cast works because the object header is the first member; o must be an instance of
// fake_raw_type.
FakeRawState* st(ZvObject* o) { return reinterpret_cast<FakeRaw*>(o)->state; }

ZvObject* fake_true(ZvObject*, ZvObject*) { Zv_RETURN_TRUE; }

ZvObject* fake_readable(ZvObject* self, ZvObject*) {
    // The integer 1 is true in a condition but is not the True object, so callers that test truth
    // and callers that test identity behave differently here.
    if (st(self)->readable_as_int) return ZvLong_FromLong(1);
    Zv_RETURN_TRUE;
}

ZvObject* fake_readinto(ZvObject* self, ZvObject* arg) {
    FakeRawState* s = st(self);
    // The nested read runs before the buffer is acquired and before anything is recorded or moved.
    // Its result is dropped, but its exception ends this call and reaches the caller unchanged.
    if (s->reenter) {
        Ref res = Ref::steal(ZvObject_CallMethod(s->reenter, "read", "i", 1));
        if (!res) return nullptr;
    }
    ZvBufferView view;
    if (ZvObject_GetBuffer(arg, &view, ZV_BUF_WRITABLE) < 0) return nullptr;
    // Recorded before the would-block answer, so refused attempts are counted too. The value is
    // the size asked for, not the size delivered.
    s->reads.push_back(view.length);
    if (s->read_none) {
        ZvBuffer_Release(&view);
        Zv_RETURN_NONE;
    }
    Zv_ssize_t avail = std::max<Zv_ssize_t>(0, static_cast<Zv_ssize_t>(s->data.size()) - s->pos);
    // With 5 bytes of data, position 3 and a 4-byte buffer, avail is 2, so 2 bytes are copied and
    // the position becomes 5. The next call then delivers 0, which means end of file.
    Zv_ssize_t n = std::min(avail, view.length);
    std::memcpy(view.data, s->data.data() + s->pos, static_cast<size_t>(n));
    s->pos += n;
    ZvBuffer_Release(&view);
    // The copy and the position change have already happened as usual; only the answer is
    // replaced. 0 is a valid replacement, which is why the switch is off at -1.
    if (s->bogus_count >= 0) return ZvLong_FromSsize_t(s->bogus_count);
    return ZvLong_FromSsize_t(n);
}

ZvObject* fake_write(ZvObject* self, ZvObject* arg) {
    FakeRawState* s = st(self);
    // Raised before the buffer is taken, so a failing write leaves no entry in writes and changes
    // neither data nor position.
    if (s->write_error) {
        ZvErr_SetString(s->write_error, "write failed");
        return nullptr;
    }
    ZvBufferView view;
    if (ZvObject_GetBuffer(arg, &view, ZV_BUF_SIMPLE) < 0) return nullptr;
    s->writes.push_back(view.length);
    Zv_ssize_t n = view.length;
    // With a budget of 5, a write of 8 stores 5 bytes, brings the budget to 0 and raises with 5 as
    // the count. A write of exactly 5 succeeds, and the next non-empty one blocks with a count of
    // 0.
    bool blocks = s->write_budget >= 0 && n > s->write_budget;
    if (blocks) n = s->write_budget;
    if (s->write_budget >= 0) s->write_budget -= n;
    // Grows the data only when the write passes its end; a write inside it overwrites in place.
    // Any gap before the position is filled with zero bytes.
    if (static_cast<size_t>(s->pos + n) > s->data.size()) s->data.resize(static_cast<size_t>(s->pos + n), '\0');
    std::memcpy(&s->data[static_cast<size_t>(s->pos)], view.data, static_cast<size_t>(n));
    s->pos += n;
    ZvBuffer_Release(&view);
    // The part that fitted is already stored, so the exception must carry n for the caller to know
    // which bytes remain. If the argument tuple cannot be built, null is returned without setting
    // BlockingIOError.
    if (blocks) {
        Ref value = Ref::steal(Zv_BuildValue("(isn)", 11, "write could not complete without blocking", n));
        if (value) ZvErr_SetObject(ZvExc_BlockingIOError, value.get());
        return nullptr;
    }
    return ZvLong_FromSsize_t(n);
}

ZvObject* fake_tell(ZvObject* self, ZvObject*) { return ZvLong_FromSsize_t(st(self)->pos); }

ZvObject* fake_seek(ZvObject* self, ZvObject* args) {
    FakeRawState* s = st(self);
    Zv_ssize_t target;
    int whence = 0;
    if (!ZvArg_ParseTuple(args, "n|i", &target, &whence)) return nullptr;
    // Counted once the arguments have parsed, whether or not the position changes.
    s->seeks++;
    // With 10 bytes and position 4, seek(-2, 1) gives 2 and seek(-2, 2) gives 8. Any other whence
    // leaves the target absolute.
    if (whence == 1) target += s->pos;
    if (whence == 2) target += static_cast<Zv_ssize_t>(s->data.size());
    s->pos = target;
    return ZvLong_FromSsize_t(target);
}

ZvObject* fake_none(ZvObject*, ZvObject*) { Zv_RETURN_NONE; }
ZvObject* fake_closed_get(ZvObject* self, void*) { return ZvBool_FromLong(st(self)->closed); }

ZvObject* fake_close(ZvObject* self, ZvObject*) {
    // Only the flag changes: the other methods do not look at it and keep working after a close.
    st(self)->closed = true;
    Zv_RETURN_NONE;
}

void fake_destroy(ZvObject* self) {
    // The state goes first because its pointer lives inside the object that the next call frees.
    delete st(self);
    ZvObject_Free(self);
}

// Methods marked METH_ONE_ARG receive the argument itself, while seek receives a tuple and parses
// it. The null row ends the table.
ZvMethodEntry fake_methods[] = {
    {"readable", fake_readable, METH_NO_ARGS, nullptr},
    {"writable", fake_true, METH_NO_ARGS, nullptr},
    {"seekable", fake_true, METH_NO_ARGS, nullptr},
    {"readinto", fake_readinto, METH_ONE_ARG, nullptr},
    {"write", fake_write, METH_ONE_ARG, nullptr},
    {"tell", fake_tell, METH_NO_ARGS, nullptr},
    {"seek", fake_seek, METH_POSITIONAL, nullptr},
    {"flush", fake_none, METH_NO_ARGS, nullptr},
    {"close", fake_close, METH_NO_ARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvGetSetEntry fake_getsets[] = {
    {"closed", fake_closed_get, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ZvTypeInstance fake_raw_type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "fake_raw",
    .tp_basicsize = sizeof(FakeRaw),
    .tp_destroy = fake_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_method_entries = fake_methods,
    .tp_getset_entries = fake_getsets,
};

}  // namespace

// Copies data into the new state, so the caller's string may go away. If the type cannot be
// readied, the result is an empty Ref and *state is left untouched.
Ref make_fake_raw(const std::string& data, FakeRawState** state) {
    if (!ZvType_HasFeature(&fake_raw_type, ZV_TYPE_READY) && ZvType_Ready(&fake_raw_type) < 0) return {};
    auto* raw = static_cast<FakeRaw*>(ZvObject_Malloc(sizeof(FakeRaw)));
    ZvObject_Init(reinterpret_cast<ZvObject*>(raw), &fake_raw_type);
    raw->state = new FakeRawState;
    raw->state->data = data;
    *state = raw->state;
    return Ref::steal(reinterpret_cast<ZvObject*>(raw));
}

}  // namespace iotest

namespace iotest {

namespace {

// Starts with the base class's instance struct so that inherited code finds its own fields where
// it expects them; the extra field follows.
struct Liar {
    ZvIOBaseInstance base;
    Zv_ssize_t claimed;
};

Zv_ssize_t claimed_of(ZvObject* o) { return reinterpret_cast<Liar*>(o)->claimed; }

ZvObject* liar_readinto(ZvObject* self, ZvObject* arg) {
    ZvBufferView view;
    if (ZvObject_GetBuffer(arg, &view, ZV_BUF_WRITABLE) < 0) return nullptr;
    // Fills the whole buffer whatever the claim: for a 10-byte buffer and a claim of 100, 10 bytes
    // are written and 100 is answered.
    std::memset(view.data, 'r', static_cast<size_t>(view.length));
    ZvBuffer_Release(&view);
    return ZvLong_FromSsize_t(claimed_of(self));
}

ZvObject* liar_read(ZvObject* self, ZvObject*) {
    // The size asked for is ignored. The result really holds the claimed number of bytes, so it
    // can be longer than the caller's buffer.
    std::string data(static_cast<size_t>(claimed_of(self)), 'r');
    return ZvBytes_FromStringAndSize(data.data(), static_cast<Zv_ssize_t>(data.size()));
}

ZvMethodEntry liar_raw_methods[] = {
    {"readinto", liar_readinto, METH_ONE_ARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvMethodEntry liar_buffered_methods[] = {
    {"read", liar_read, METH_POSITIONAL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvTypeInstance liar_raw_type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "lying_raw",
    .tp_basicsize = sizeof(Liar),
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_method_entries = liar_raw_methods,
    .tp_base = &ZvRawIOBase_Type,
};

ZvTypeInstance liar_buffered_type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "lying_buffered",
    .tp_basicsize = sizeof(Liar),
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_method_entries = liar_buffered_methods,
    .tp_base = &ZvBufferedIOBase_Type,
};

Ref make_liar(ZvTypeInstance* type, Zv_ssize_t claimed) {
    if (!ZvType_HasFeature(type, ZV_TYPE_READY) && ZvType_Ready(type) < 0) return {};
    // Calling the type lets the inherited construction run; claimed is filled in only afterwards.
    Ref obj = Ref::steal(ZvObject_CallFunction(reinterpret_cast<ZvObject*>(type), nullptr));
    if (obj) reinterpret_cast<Liar*>(obj.get())->claimed = claimed;
    return obj;
}

}  // namespace

Ref make_lying_raw(Zv_ssize_t claimed) { return make_liar(&liar_raw_type, claimed); }
Ref make_lying_buffered(Zv_ssize_t claimed) { return make_liar(&liar_buffered_type, claimed); }

}  // namespace iotest

namespace iotest {

namespace {

// Both pointers are borrowed. The counter must outlive the object, since a close made while the
// object is being destroyed still writes to it.
struct Keeper {
    ZvIOBaseInstance base;
    ZvObject* keep;
    int* closes;
};

ZvObject* keeper_close(ZvObject* self, ZvObject*) {
    auto* k = reinterpret_cast<Keeper*>(self);
    (*k->closes)++;
    // The list takes its own reference, which is what keeps a dying object alive. If the append
    // fails, the base close is not reached.
    if (k->keep && ZvList_Append(k->keep, self) < 0) return nullptr;
    // The base close sets the closed marker.
    return ZvObject_CallMethod(reinterpret_cast<ZvObject*>(&ZvIOBase_Type), "close", "O", self);
}

ZvMethodEntry keeper_methods[] = {
    {"close", keeper_close, METH_NO_ARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvTypeInstance keeper_type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "keeper",
    .tp_basicsize = sizeof(Keeper),
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_method_entries = keeper_methods,
    .tp_base = &ZvIOBase_Type,
};

}  // namespace

Ref make_keeper(ZvObject* keep, int* closes) {
    if (!ZvType_HasFeature(&keeper_type, ZV_TYPE_READY) && ZvType_Ready(&keeper_type) < 0) return {};
    Ref obj = Ref::steal(ZvObject_CallFunction(reinterpret_cast<ZvObject*>(&keeper_type), nullptr));
    if (obj) {
        // The fields are set after construction, so close must not run before this point. No
        // reference is taken on keep.
        reinterpret_cast<Keeper*>(obj.get())->keep = keep;
        reinterpret_cast<Keeper*>(obj.get())->closes = closes;
    }
    return obj;
}

}  // namespace iotest
