// Helpers of the codec tests: reading back the pending error, a private codec registry,
// and C functions used as handlers or search functions.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/runtime.hpp"
#include "zelvan.h"

namespace zvtest {

// The pending error, taken and cleared: its class name, and for the Unicode error classes
// the reason and the raw range; for other classes the message text.
struct Raised {
    std::string cls;  // "" when nothing was pending
    std::string text;  // reason of a Unicode error, else the message
    Zv_ssize_t start = -1, end = -1;
    ZvObject* value = nullptr;  // kept for identity checks (owned)
    Raised() = default;
    Raised(const Raised&) = delete;
    Raised& operator=(const Raised&) = delete;
    ~Raised() { Zv_XDECREF(value); }
};

inline void take_error(Raised& r) {
    ZvObject *type = nullptr, *value = nullptr, *tb = nullptr;
    ZvErr_Fetch(&type, &value, &tb);
    if (!type) return;
    r.cls = reinterpret_cast<ZvTypeInstance*>(type)->tp_name;
    if (value && ZvType_FastSubclass(Zv_TYPE(value), ZV_TYPE_BASE_EXCEPTION_SUBCLASS) &&
        ZvType_IsSubtype(Zv_TYPE(value), reinterpret_cast<ZvTypeInstance*>(ZvExc_UnicodeError))) {
        auto* u = reinterpret_cast<ZvUnicodeErrorInstance*>(value);
        r.text = text_of(u->reason);
        r.start = u->start;
        r.end = u->end;
    } else if (value && ZvUnicode_Check(value)) {
        r.text = text_of(value);
    } else if (value && ZvType_FastSubclass(Zv_TYPE(value), ZV_TYPE_BASE_EXCEPTION_SUBCLASS)) {
        ZvObject* args = reinterpret_cast<ZvBaseExceptionInstance*>(value)->args;
        if (args && ZvTuple_Check(args) && ZvTuple_GET_SIZE(args) == 1)
            r.text = text_of(ZvTuple_GET_ITEM(args, 0));
    }
    r.value = value;
    Zv_XDECREF(type);
    Zv_XDECREF(tb);
}

// Gives the calling test an empty codec registry of its own and puts the shared one back
// afterwards, so that search functions and handlers registered here do not leak out.
class PrivateRegistry {
public:
    PrivateRegistry() {
        interp_ = thread_state()->interpreter;
        saved_[0] = interp_->codec_searchers;
        saved_[1] = interp_->codec_cache;
        saved_[2] = interp_->codec_error_handlers;
        saved_ready_ = interp_->codecs_ready;
        interp_->codec_searchers = interp_->codec_cache = interp_->codec_error_handlers = nullptr;
        interp_->codecs_ready = 0;
    }
    ~PrivateRegistry() {
        Zv_XDECREF(interp_->codec_searchers);
        Zv_XDECREF(interp_->codec_cache);
        Zv_XDECREF(interp_->codec_error_handlers);
        interp_->codec_searchers = saved_[0];
        interp_->codec_cache = saved_[1];
        interp_->codec_error_handlers = saved_[2];
        interp_->codecs_ready = saved_ready_;
    }
    PrivateRegistry(const PrivateRegistry&) = delete;
    PrivateRegistry& operator=(const PrivateRegistry&) = delete;

private:
    ZvInterpreterState* interp_;
    ZvObject* saved_[3];
    int saved_ready_;
};

// A builtin function object over a one-argument C function (new reference).
inline ZvObject* one_arg_function(ZvMethodEntry* entry) { return ZvCFunction_NewEx(entry, nullptr, nullptr); }

// Registers a one-argument C function as the error handler of the given name.
inline void register_handler(const char* name, ZvMethodEntry* entry) {
    ZvObject* f = one_arg_function(entry);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ZvCodec_RegisterError(name, f), 0);
    Zv_DECREF(f);
}

// A (object, position) tuple (new reference); the object reference is taken over.
inline ZvObject* pair_of(ZvObject* first, Zv_ssize_t pos) {
    ZvObject* n = ZvLong_FromSsize_t(pos);
    ZvObject* t = ZvTuple_Pack(2, first, n);
    Zv_DECREF(first);
    Zv_DECREF(n);
    return t;
}

}  // namespace zvtest
