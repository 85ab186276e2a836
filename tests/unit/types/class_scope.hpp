// A scope for tests of classes whose special methods are written in the language. Class
// statements do not run yet, so a class is made by hand from the namespace that a body of
// definitions leaves, the way class creation does it:
//
//   zvtest::Scope s;
//   ZvTypeInstance* a = s.define("A", "def __len__(self): return 3\n");
//   s.instance(a, "a");
//   EXPECT_EQ(s.eval("len(a)"), "3");
#pragma once

#include <initializer_list>
#include <gtest/gtest.h>

#include <string>

#include "compiler/compile_support.hpp"
#include "types/type_fixture.hpp"

namespace zvtest {

// Globals shared by class bodies, their methods and the snippets that exercise them. A list
// `log` is there for methods that record their calls.
class Scope {
public:
    Scope() {
        ready_core_types();
        static ZvObject* builtins = _ZvBuiltin_Init();
        globals_ = zv::Ref::steal(ZvDict_New());
        if (builtins) {
            ZvObject* bdict = ZvModule_GetDict(builtins);
            // The exception classes that the method bodies raise.
            for (ZvObject* exc : {ZvExc_ValueError, ZvExc_IndexError, ZvExc_AttributeError,
                                  ZvExc_KeyboardInterrupt})
                ZvDict_SetItemString(bdict, as_type(exc)->tp_name, exc);
            ZvDict_SetItemString(globals_.get(), "__builtins__", bdict);
        }
        zv::Ref log = zv::Ref::steal(ZvList_New(0));
        ZvDict_SetItemString(globals_.get(), "log", log.get());
    }

    // A class made from the definitions of body, with the given bases, bound to name.
    ZvTypeInstance* define(const char* name, const std::string& body,
                           std::initializer_list<ZvTypeInstance*> bases = {},
                           bool instance_dict = true) {
        zv::Ref ns = zv::Ref::steal(ZvDict_New());
        if (!exec(body, ns.get())) return nullptr;
        ClassRef cls = make_class(name, bases, {.instance_dict = instance_dict});
        if (!cls) {
            error_ = take_error();
            ADD_FAILURE() << "class " << name << ": " << error_;
            return nullptr;
        }
        if (ZvDict_Update(cls.get()->tp_dict, ns.get()) < 0) return nullptr;
        ZvType_Modified(cls.get());
        _ZvType_FixupSlotDispatchers(cls.get());
        ZvDict_SetItemString(globals_.get(), name, cls.obj());
        return cls.get();  // the globals keep it alive
    }

    // A new instance of cls bound to name.
    ZvObject* instance(ZvTypeInstance* cls, const char* name) {
        zv::Ref obj = new_instance(cls);
        ZvDict_SetItemString(globals_.get(), name, obj.get());
        return obj.get();
    }

    // Runs src in the globals: "" on success, else "Class: message".
    std::string run(const std::string& src) { return exec(src, globals_.get()) ? "" : error_; }

    // repr of globals[name] after running src, or the error.
    std::string eval(const std::string& expr) {
        std::string err = run("_r = " + expr);
        if (!err.empty()) return err;
        return global_repr(globals_.get(), "_r");
    }

    ZvObject* globals() { return globals_.get(); }

    // Binds value to name in the globals.
    void set(const char* name, ZvObject* value) { ZvDict_SetItemString(globals_.get(), name, value); }

    std::string log() { return global_repr(globals_.get(), "log"); }
    void clear_log() { ZvList_SetSlice(get("log"), 0, ZvList_GET_SIZE(get("log")), nullptr); }
    ZvObject* get(const char* name) { return ZvDict_GetItemString(globals_.get(), name); }

private:
    bool exec(const std::string& src, ZvObject* locals) {
        std::string err;
        zv::Ref code = compile_src(src, &err);
        if (!code) {
            error_ = "compile: " + err;
            return false;
        }
        zv::Ref r = zv::Ref::steal(ZvEval_EvalCode(reinterpret_cast<ZvCodeInstance*>(code.get()),
                                           globals_.get(), locals));
        if (r) return true;
        ZvObject* type = nullptr;
        std::string text = take_error(&type);
        error_ = std::string(type ? as_type(type)->tp_name : "?") + ": " + text;
        return false;
    }

    zv::Ref globals_;
    std::string error_;
};
}  // namespace zvtest
