// Weak stand-ins for the parts of _io that the text streams use before the module itself,
// its base classes and the buffered streams land.
#include "zelvan.h"
#include "zv_io.h"

extern "C" {

// Lets the text streams link and run on a minimal base class while the real stream types are
// absent. The base type supplies attribute storage, and the closed check and the finalizer both
// learn an object's state by reading its "closed" attribute, so a derived class has to provide
// one. The module state is null here, and the file and buffered types only lend their addresses.
__attribute__((weak)) ZvIOModuleState* _ZvIO_GetState(void) { return nullptr; }

__attribute__((weak)) ZvObject* ZvExc_BlockingIOError = nullptr;

// A plain base with an instance dict and weak references, enough to derive the text
// classes from while the real _IOBase is missing.
struct StandinIOBase {
    ZvObject ob_base;
    ZvObject* dict;
    ZvObject* weak_refs;
};

__attribute__((weak)) ZvTypeInstance ZvIOBase_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_io._IOBase",
    .tp_basicsize = sizeof(StandinIOBase),
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_setattr_obj = ZvObject_GenericSetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE,
    .tp_weakrefoffset = offsetof(StandinIOBase, weak_refs),
    .tp_dictoffset = offsetof(StandinIOBase, dict),
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = ZvType_GenericNew,
};

// Compared by address only; never readied or instantiated.
__attribute__((weak)) ZvTypeInstance ZvFileIO_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_io.FileIO",
};
__attribute__((weak)) ZvTypeInstance ZvBufferedReader_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_io.BufferedReader",
};
__attribute__((weak)) ZvTypeInstance ZvBufferedWriter_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_io.BufferedWriter",
};
__attribute__((weak)) ZvTypeInstance ZvBufferedRandom_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_io.BufferedRandom",
};

__attribute__((weak)) int _ZvFileIO_closed(ZvObject*) { return 0; }

__attribute__((weak)) ZvObject* _ZvIOBase_check_closed(ZvObject* self, ZvObject* arg) {
    ZvObject* res = ZvObject_GetAttrString(self, "closed");
    if (!res) return nullptr;
    int closed = ZvObject_IsTrue(res);
    Zv_DECREF(res);
    // A failed truth test (-1) is treated like a closed stream: its error is cleared and replaced
    // by the ValueError.
    if (closed != 0) {
        ZvErr_Clear();
        ZvErr_SetString(ZvExc_ValueError, "I/O operation on closed file.");
        return nullptr;
    }
    // With Zv_True the caller gets None without a new reference and must not release it; any other
    // arg, null included, yields an owned one.
    if (arg == Zv_True) return Zv_None;
    Zv_RETURN_NONE;
}

__attribute__((weak)) int _ZvIOBase_finalize(ZvObject* self) {
    bool raised = false;
    // When called from deallocation the count is 0; raising it to 1 keeps the temporary references
    // taken below from destroying the object a second time.
    if (Zv_REFCNT(self) == 0) {
        Zv_REFCNT(self) = 1;
        raised = true;
    }
    ZvObject *type, *value, *tb;
    // The lookup and close() may run code that sets or clears errors, so the pending error is put
    // aside until the end.
    ZvErr_Fetch(&type, &value, &tb);
    int closed = 1;
    if (ZvObject* res = ZvObject_GetAttrString(self, "closed")) {
        closed = ZvObject_IsTrue(res);
        Zv_DECREF(res);
        if (closed < 0) closed = 1;
    }
    ZvErr_Clear();
    if (!closed) {
        ZvObject* res = ZvObject_CallMethod(self, "close", nullptr);
        if (res) Zv_DECREF(res);
        else ZvErr_Clear();
    }
    ZvErr_Restore(type, value, tb);
    // A count still above 0 means close() stored a new reference somewhere: -1 tells the caller
    // the object lives on.
    if (raised && --Zv_REFCNT(self) != 0) return -1;
    return 0;
}

__attribute__((weak)) int _ZvIO_ConvertSsize_t(ZvObject* obj, void* result) {
    Zv_ssize_t limit;
    if (obj == Zv_None) {
        limit = -1;
    } else if (!Zv_TYPE(obj)->tp_number_slots) {
        ZvErr_Format(ZvExc_TypeError, "integer argument expected, got '%.200s'",
                     Zv_TYPE(obj)->tp_name);
        return 0;
    } else {
        limit = ZvNumber_AsSsize_t(obj, ZvExc_OverflowError);
        // -1 is also a valid limit, so only a set error marks failure.
        if (limit == -1 && ZvErr_Occurred()) return 0;
    }
    *static_cast<Zv_ssize_t*>(result) = limit;
    return 1;
}

}  // extern "C"
