// Small fixtures for the type-kernel tests: the core types readied once per process,
// and throw-away classes built by hand (class statements do not run yet).
//
//   zvtest::ready_core_types();
//   ClassRef a = zvtest::make_class("A", {});               // bases (object)
//   ClassRef c = zvtest::make_class("C", {a.get(), b.get()});
//   ClassRef d = zvtest::make_class("D", {}, {.instance_dict = true});
//   zv::Ref obj = zvtest::new_instance(d.get());            // instances of such a class
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "support/runtime.hpp"
#include "ref.hpp"

namespace zvtest {

// Readies the 44 core types (idempotent; each test runs in its own process).
void ready_core_types();

inline ZvObject* as_obj(ZvTypeInstance* t) { return reinterpret_cast<ZvObject*>(t); }
inline ZvTypeInstance* as_type(ZvObject* o) { return reinterpret_cast<ZvTypeInstance*>(o); }

// An owned class reference.
class ClassRef {
public:
    ClassRef() = default;
    explicit ClassRef(ZvTypeInstance* t) : ref_(zv::Ref::steal(as_obj(t))) {}
    ZvTypeInstance* get() const { return as_type(ref_.get()); }
    ZvObject* obj() const { return ref_.get(); }
    explicit operator bool() const { return static_cast<bool>(ref_); }
    void reset() { ref_ = zv::Ref(); }

private:
    zv::Ref ref_;
};

struct ClassOptions {
    bool instance_dict = false;                 // instances get a dict slot
    ZvTypeInstance* metatype = &ZvType_Type;    // the class's own type
};

// A class with the given bases (none: object) and an empty namespace, readied. Its
// MRO is computed as for any class. NULL (error set) when readying fails.
ZvTypeInstance* make_class_raw(const char* name, std::initializer_list<ZvTypeInstance*> bases,
                               ClassOptions options = {});
inline ClassRef make_class(const char* name, std::initializer_list<ZvTypeInstance*> bases,
                           ClassOptions options = {}) {
    return ClassRef(make_class_raw(name, bases, options));
}

// A zeroed static type record with the given base (not readied); never released.
ZvTypeInstance* static_type(const char* name, ZvTypeInstance* base = nullptr,
                            int64_t flags = ZV_TYPE_HAS_VERSION);

// A new tuple of the given types.
zv::Ref tuple_of(std::initializer_list<ZvTypeInstance*> types);

// A zeroed instance of a class made by make_class.
zv::Ref new_instance(ZvTypeInstance* cls);

// A new str.
zv::Ref str(const char* text);

// The names of the entries of a tuple of types, joined by blanks.
std::string type_names(ZvObject* tuple);

// Sets cls.name = value through the type's attribute assignment (invalidating caches).
int set_class_attr(ZvTypeInstance* cls, const char* name, ZvObject* value);

// The message of the pending exception (cleared), "" when none is pending; *type gets
// the exception class.
std::string take_error(ZvObject** type = nullptr);

}  // namespace zvtest
