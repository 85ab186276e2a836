// Temporary stand-ins for what the stream classes need from areas that have not landed:
// the text wrapper type and class creation for UnsupportedOperation. Each real (strong)
// definition replaces its weak stand-in at link time.
#include <cstring>

#include "standins/io1.hpp"
#include "zv_io.h"

#define ZV_WEAK __attribute__((weak))

using zv::Ref;

namespace {

// UnsupportedOperation until classes can be made: a static class over both bases.
ZvTypeInstance unsupported_operation_standin = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "UnsupportedOperation",
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE,
};

}  // namespace

bool _ZvIO_ClassCreationReady() { return ZvType_Type.tp_new != nullptr; }

Ref _ZvIO_StandinUnsupportedOperation() {
    ZvTypeInstance* t = &unsupported_operation_standin;
    if (!ZvType_HasFeature(t, ZV_TYPE_READY)) {
        t->tp_base = reinterpret_cast<ZvTypeInstance*>(ZvExc_IOError);
        t->tp_bases = ZvTuple_Pack(2, ZvExc_ValueError, ZvExc_IOError);
        if (!t->tp_bases || ZvType_Ready(t) < 0) return {};
    }
    return Ref::borrow(reinterpret_cast<ZvObject*>(t));
}

extern "C" {


}  // extern "C"
