// Capsules and the deprecated CObject: native pointers carried by objects.
#include <cstdlib>
#include <cstring>

#include "zelvan.h"
#include "ref.hpp"

using zv::Ref;

namespace {

// Wraps a raw native pointer in an object so that modules can pass it on as an attribute. A
// capsule pairs the pointer with a name, a context and a destructor; its getters and setters first
// check that it is valid, and reading the pointer also needs the matching name. The CObject has an
// optional description instead of a name, and creating one starts with a deprecation warning. Both
// import functions find the carrier object through its module and hand back the bare pointer,
// without a reference to the carrier.
inline ZvCapsuleInstance* as_capsule(ZvObject* o) { return reinterpret_cast<ZvCapsuleInstance*>(o); }
inline ZvCObjectInstance* as_cobject(ZvObject* o) { return reinterpret_cast<ZvCObjectInstance*>(o); }

bool names_match(const char* a, const char* b) {
    // Two null names match, but a null name does not match any string, not even an empty one. The
    // test also keeps null away from strcmp.
    if (!a || !b) return a == b;
    return std::strcmp(a, b) == 0;
}

// A valid capsule, or ValueError "<call> called with invalid ZvCapsule object".
bool legal(ZvObject* o, const char* invalid_message) {
    // A null pointer field counts as invalid. ZvCapsule_New and ZvCapsule_SetPointer both refuse
    // null, so a capsule made and changed through them keeps passing this test.
    if (o && ZvCapsule_CheckExact(o) && as_capsule(o)->pointer) return true;
    ZvErr_SetString(ZvExc_ValueError, invalid_message);
    return false;
}

void capsule_destroy(ZvObject* self) {
    ZvCapsuleInstance* c = as_capsule(self);
    // The destructor receives the capsule, not the pointer. It runs before the memory is freed, so
    // it can still read the pointer, name and context through the accessors.
    if (c->destructor) c->destructor(self);
    ZvObject_Free(self);
}

ZvObject* capsule_repr(ZvObject* self) {
    ZvCapsuleInstance* c = as_capsule(self);
    // Only a real name is quoted: "m.api" prints with its quotes, while an unnamed capsule prints
    // a bare NULL.
    const char* quote = c->name ? "\"" : "";
    return ZvUnicode_FromFormat("<capsule object %s%s%s at %p>", quote, c->name ? c->name : "NULL",
                                quote, self);
}

void cobject_destroy(ZvObject* self) {
    ZvCObjectInstance* c = as_cobject(self);
    if (c->destructor) {
        // A non-null desc marks a destructor that was registered with two parameters. It must be
        // cast back to that type before the call, since calling it through the one-parameter type
        // is undefined behaviour.
        if (c->desc)
            reinterpret_cast<void (*)(void*, void*)>(reinterpret_cast<void (*)()>(c->destructor))(c->pointer, c->desc);
        else
            c->destructor(c->pointer);
    }
    ZvObject_Free(self);
}

}  // namespace

extern "C" {

ZvTypeInstance ZvCapsule_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "ZvCapsule",
    .tp_basicsize = sizeof(ZvCapsuleInstance),
    .tp_destroy = capsule_destroy,
    .tp_repr = capsule_repr,
    .tp_doc = "Capsule objects let native modules hand each other a native interface "
              "(a table of functions or data) through a named pointer.",
};

ZvTypeInstance ZvCObject_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "ZvCObject",
    .tp_basicsize = sizeof(ZvCObjectInstance),
    .tp_destroy = cobject_destroy,
    .tp_doc = "C objects let native modules hand each other a native interface through an "
              "unnamed pointer; they are deprecated in favour of capsules.",
};

ZvObject* ZvCapsule_New(void* pointer, const char* name, ZvCapsuleDestructorFn destructor) {
    // Null is refused because ZvCapsule_GetPointer returns null to report an error.
    if (!pointer) {
        ZvErr_SetString(ZvExc_ValueError, "ZvCapsule_New called with null pointer");
        return nullptr;
    }
    void* mem = ZvObject_Malloc(sizeof(ZvCapsuleInstance));
    if (!mem) return ZvErr_NoMemory();
    ZvObject* o = ZvObject_Init(static_cast<ZvObject*>(mem), &ZvCapsule_Type);
    ZvCapsuleInstance* c = as_capsule(o);
    c->pointer = pointer;
    // Only the address is kept, so the caller's string must stay valid as long as the capsule uses
    // it.
    c->name = name;
    c->context = nullptr;
    c->destructor = destructor;
    return o;
}

// Answers 0 for a null object, another type or a different name without raising an exception,
// unlike the getters.
int ZvCapsule_IsValid(ZvObject* o, const char* name) {
    return o && ZvCapsule_CheckExact(o) && as_capsule(o)->pointer &&
           names_match(as_capsule(o)->name, name);
}

void* ZvCapsule_GetPointer(ZvObject* o, const char* name) {
    if (!legal(o, "ZvCapsule_GetPointer called with invalid ZvCapsule object")) return nullptr;
    if (!names_match(as_capsule(o)->name, name)) {
        ZvErr_SetString(ZvExc_ValueError, "ZvCapsule_GetPointer called with incorrect name");
        return nullptr;
    }
    return as_capsule(o)->pointer;
}

// Null is also a legal name, so a caller must check for a pending exception to tell an unnamed
// capsule from a failure. The same holds for the destructor and the context.
const char* ZvCapsule_GetName(ZvObject* o) {
    if (!legal(o, "ZvCapsule_GetName called with invalid ZvCapsule object")) return nullptr;
    return as_capsule(o)->name;
}

ZvCapsuleDestructorFn ZvCapsule_GetDestructor(ZvObject* o) {
    if (!legal(o, "ZvCapsule_GetDestructor called with invalid ZvCapsule object")) return nullptr;
    return as_capsule(o)->destructor;
}

void* ZvCapsule_GetContext(ZvObject* o) {
    if (!legal(o, "ZvCapsule_GetContext called with invalid ZvCapsule object")) return nullptr;
    return as_capsule(o)->context;
}

int ZvCapsule_SetPointer(ZvObject* o, void* pointer) {
    if (!pointer) {
        ZvErr_SetString(ZvExc_ValueError, "ZvCapsule_SetPointer called with null pointer");
        return -1;
    }
    if (!legal(o, "ZvCapsule_SetPointer called with invalid ZvCapsule object")) return -1;
    as_capsule(o)->pointer = pointer;
    return 0;
}

int ZvCapsule_SetName(ZvObject* o, const char* name) {
    if (!legal(o, "ZvCapsule_SetName called with invalid ZvCapsule object")) return -1;
    // The previous name is neither freed nor returned; whoever allocated it still owns it.
    as_capsule(o)->name = name;
    return 0;
}

int ZvCapsule_SetDestructor(ZvObject* o, ZvCapsuleDestructorFn destructor) {
    if (!legal(o, "ZvCapsule_SetDestructor called with invalid ZvCapsule object")) return -1;
    as_capsule(o)->destructor = destructor;
    return 0;
}

int ZvCapsule_SetContext(ZvObject* o, void* context) {
    if (!legal(o, "ZvCapsule_SetContext called with invalid ZvCapsule object")) return -1;
    as_capsule(o)->context = context;
    return 0;
}

// Imports the first part of the dotted name and reads each later part as an attribute of the
// object before it. For "pkg.mod.api" it imports pkg, then fetches mod and api, so mod must
// already be reachable as an attribute of pkg.
void* ZvCapsule_Import(const char* name, int no_block) {
    size_t n = std::strlen(name) + 1;
    // Splitting writes terminators into the text, so it works on a copy. The full name is still
    // needed for the final check and its message.
    char* copy = static_cast<char*>(std::malloc(n));
    if (!copy) {
        ZvErr_NoMemory();
        return nullptr;
    }
    std::memcpy(copy, name, n);
    Ref object;
    void* result = nullptr;
    char* trace = copy;
    while (trace) {
        char* dot = std::strchr(trace, '.');
        // Ends the current part and steps to the next: "a.b" becomes "a" with dot at "b". Without
        // a further dot it stays null, which ends the loop after this part.
        if (dot) *dot++ = '\0';
        if (!object) {
            if (no_block) {
                object = Ref::steal(ZvImport_ImportModuleNoBlock(trace));
            } else {
                object = Ref::steal(ZvImport_ImportModule(trace));
                // The blocking import replaces the original exception with this ImportError; the
                // other branch leaves its exception as it was raised.
                if (!object)
                    ZvErr_Format(ZvExc_ImportError, "ZvCapsule_Import could not import module \"%s\"",
                                 trace);
            }
        } else {
            object = Ref::steal(ZvObject_GetAttrString(object.get(), trace));
        }
        if (!object) break;
        trace = dot;
    }
    if (object) {
        // The capsule's own name must equal the whole dotted path, not just its last part.
        if (ZvCapsule_IsValid(object.get(), name))
            result = as_capsule(object.get())->pointer;
        else
            ZvErr_Format(ZvExc_AttributeError, "ZvCapsule_Import \"%s\" is not valid", name);
    }
    std::free(copy);
    return result;
}

// ---- CObject --------------------------------------------------------------------------------

}  // extern "C"

namespace {

constexpr const char* kCObjectDeprecation =
    "The CObject API is deprecated as of Zelvan 3.1.  Please convert to using the Capsule API.";

ZvObject* new_cobject(void* pointer, void* desc, void (*destructor)(void*)) {
    // A warning filter can turn the warning into an exception. Creation then stops before anything
    // is allocated.
    if (ZvErr_WarnEx(ZvExc_PendingDeprecationWarning, kCObjectDeprecation, 1) < 0) return nullptr;
    void* mem = ZvObject_Malloc(sizeof(ZvCObjectInstance));
    if (!mem) return ZvErr_NoMemory();
    ZvObject* o = ZvObject_Init(static_cast<ZvObject*>(mem), &ZvCObject_Type);
    ZvCObjectInstance* c = as_cobject(o);
    c->pointer = pointer;
    c->desc = desc;
    c->destructor = destructor;
    return o;
}

// The object when it is exactly a CObject, else NULL with TypeError (an error already
// pending for a NULL object is kept).
ZvCObjectInstance* checked_cobject(ZvObject* o, const char* wrong, const char* null) {
    if (o) {
        if (ZvCObject_Check(o)) return as_cobject(o);
        ZvErr_SetString(ZvExc_TypeError, wrong);
    } else if (!ZvErr_Occurred()) {
        ZvErr_SetString(ZvExc_TypeError, null);
    }
    return nullptr;
}

}  // namespace

extern "C" {

ZvObject* ZvCObject_FromVoidPtr(void* pointer, void (*destructor)(void*)) {
    return new_cobject(pointer, nullptr, destructor);
}

ZvObject* ZvCObject_FromVoidPtrAndDesc(void* pointer, void* desc, void (*destructor)(void*, void*)) {
    // A null description would make cobject_destroy call the two-parameter destructor with one
    // argument.
    if (!desc) {
        ZvErr_SetString(ZvExc_TypeError, "ZvCObject_FromVoidPtrAndDesc called with null description");
        return nullptr;
    }
    // The destructor is stored under the one-parameter type; the non-null desc is the only record
    // of its real signature.
    return new_cobject(pointer, desc, reinterpret_cast<void (*)(void*)>(reinterpret_cast<void (*)()>(destructor)));
}

void* ZvCObject_AsVoidPtr(ZvObject* o) {
    ZvCObjectInstance* c = checked_cobject(o, "ZvCObject_AsVoidPtr with non-C-object",
                                           "ZvCObject_AsVoidPtr called with null pointer");
    // A CObject may hold a null pointer, so null alone does not prove an error.
    return c ? c->pointer : nullptr;
}

void* ZvCObject_GetDesc(ZvObject* o) {
    ZvCObjectInstance* c = checked_cobject(o, "ZvCObject_GetDesc with non-C-object",
                                           "ZvCObject_GetDesc called with null pointer");
    return c ? c->desc : nullptr;
}

void* ZvCObject_Import(char* module_name, char* attribute_name) {
    Ref module = Ref::steal(ZvImport_ImportModule(module_name));
    if (!module) return nullptr;
    Ref attr = Ref::steal(ZvObject_GetAttrString(module.get(), attribute_name));
    if (!attr) return nullptr;
    return ZvCObject_AsVoidPtr(attr.get());
}

int ZvCObject_SetVoidPtr(ZvObject* o, void* pointer) {
    // With a destructor set, replacing the pointer would make it run on the new pointer and not on
    // the old one. Success is 1 and failure 0 here, whereas the capsule setters return 0 and -1.
    if (!o || !ZvCObject_Check(o) || as_cobject(o)->destructor) {
        ZvErr_SetString(ZvExc_TypeError, "Invalid call to ZvCObject_SetVoidPtr");
        return 0;
    }
    as_cobject(o)->pointer = pointer;
    return 1;
}

}  // extern "C"
