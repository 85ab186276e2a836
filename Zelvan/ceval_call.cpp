// Calls and argument binding: ZvEval_EvalCodeEx, the call instructions with their fast
// paths (builtins taking none or one argument, bound methods unpacked, simple functions
// filled straight from the value stack) and the C-call events of the profile hook.
#include <cstring>

#include "zelvan.h"
#include "ceval.hpp"
#include "ceval_call.hpp"
#include "frameobject.hpp"
#include "methodobject.hpp"
#include "classobject.hpp"
#include "typeobject.hpp"
#include "recursion_guard.hpp"

namespace {

// Both strings must end in a zero unit, since no length is passed. The scan stops at the first
// difference or at the end of a, so "ab" against "abc" stops with zero against 'c' and gives
// false, while two empty strings compare equal.
bool same_units(ZvObject* a, ZvObject* b) {
    const ZvCodeUnit* x = ZvUnicode_AS_UNICODE(a);
    const ZvCodeUnit* y = ZvUnicode_AS_UNICODE(b);
    while (*x && *x == *y) x++, y++;
    return *x == *y;
}

// Only sets the exception; the binder then jumps to its own clean-up. With two parameters, one
// default and three values, the text reads "takes at most 2 positional arguments (3 given)";
// without defaults it says "exactly", and any keywords in the call add "non-keyword".
[[gnu::noinline, gnu::cold]] void too_many_positional(ZvCodeInstance* co, int argcount, int defcount,
                                                      int kwcount) {
    ZvErr_Format(ZvExc_TypeError, "%U() takes %s %d %spositional argument%s (%d given)", co->co_name,
                 defcount ? "at most" : "exactly", co->co_argcount, kwcount ? "non-keyword " : "",
                 co->co_argcount == 1 ? "" : "s", argcount);
}

// The C-call events around a builtin function called by a call instruction.
template <class Call>
ZvObject* c_trace_call(ZvObject* func, Call&& call) {
    ZvThreadState* ts = _ZvThreadState_GET();
    if (!ts->hooks_enabled || ts->profile_hook == nullptr) [[likely]]
        return call();
    // A hook that fails here cancels the call: the builtin never runs and the hook's exception is
    // the outcome. The callers still release the arguments as they would after a call.
    if (zv::call_trace(ts->profile_hook, ts->profile_arg, ts->frame, TRACE_EVENT_C_CALL, func)) return nullptr;
    ZvObject* x = call();
    // The hook is read again because the builtin may itself have removed or replaced it while it
    // ran.
    if (ts->profile_hook != nullptr) {
        if (x == nullptr) {
            // The builtin has already failed, so its exception has to survive a hook that
            // succeeds; hence the protected variant.
            zv::call_trace_protected(ts->profile_hook, ts->profile_arg, ts->frame, TRACE_EVENT_C_EXCEPTION, func);
        } else if (zv::call_trace(ts->profile_hook, ts->profile_arg, ts->frame, TRACE_EVENT_C_RETURN, func)) {
            // The builtin succeeded but the return hook raised. A result must not be returned
            // together with a pending exception, so the result is dropped.
            Zv_DECREF(x);
            x = nullptr;
        }
    }
    return x;
}

// A tuple of the n values on top of the stack, popped in order; when the tuple cannot be
// made the values stay.
ZvObject* load_args(ZvObject*** pp_stack, int n) {
    // The tuple is made before anything is popped, which is what leaves the stack untouched on
    // failure. Filling then runs from index n - 1 down to 0, as the last argument is on top, and
    // each stack reference moves into the tuple without a count change.
    ZvObject* args = ZvTuple_New(n);
    if (args == nullptr) return nullptr;
    while (--n >= 0) ZvTuple_SET_ITEM(args, n, *--*pp_stack);
    return args;
}

// The k (name, value) pairs on top of the stack merged into a copy of orig (or a new
// dict); orig is released.
ZvObject* update_keyword_args(ZvObject* orig, int nk, ZvObject*** pp_stack, ZvObject* func) {
    ZvObject* kwdict;
    if (orig == nullptr) {
        kwdict = ZvDict_New();
    } else {
        // A copy is needed because orig can be the very dict the caller passed after **, which
        // must not gain the explicit keywords. orig is released even when the copy fails, so the
        // caller must not use or release it afterwards.
        kwdict = ZvDict_Copy(orig);
        Zv_DECREF(orig);
    }
    if (kwdict == nullptr) return nullptr;
    // Pairs come off the stack last keyword first, the value above its name. On an error the pairs
    // not yet reached stay on the stack for the caller's clean-up.
    while (--nk >= 0) {
        ZvObject* value = *--*pp_stack;
        ZvObject* key = *--*pp_stack;
        // Catches a name given twice, either in two explicit pairs or once explicitly and once in
        // the ** mapping. This has to be tested before the store, which would silently replace the
        // earlier value.
        if (ZvDict_GetItem(kwdict, key) != nullptr) {
            const char* name = ZvUnicode_Check(key) ? _ZvUnicode_AsString(key) : nullptr;
            ZvErr_Format(ZvExc_TypeError, "%.200s%s got multiple values for keyword argument '%.200s'",
                         ZvEval_GetFuncName(func), ZvEval_GetFuncDesc(func), name ? name : "?");
            Zv_DECREF(key);
            Zv_DECREF(value);
            Zv_DECREF(kwdict);
            return nullptr;
        }
        int err = ZvDict_SetItem(kwdict, key, value);
        // The popped references belong to this function, so they are dropped whether or not the
        // store succeeded.
        Zv_DECREF(key);
        Zv_DECREF(value);
        if (err) {
            Zv_DECREF(kwdict);
            return nullptr;
        }
    }
    return kwdict;
}

// A tuple of the n stack values (popped, in order) followed by the items of the tuple
// stararg.
ZvObject* update_star_args(int n, int count, ZvObject* stararg, ZvObject*** pp_stack) {
    // With n = 2 and count = 3, slots 2 to 4 are copied from stararg first, then slots 1 and 0 are
    // taken off the stack. A null stararg is fine as long as count is 0. On failure nothing has
    // been popped.
    ZvObject* args = ZvTuple_New(n + count);
    if (args == nullptr) return nullptr;
    for (int i = 0; i < count; i++) {
        ZvObject* a = ZvTuple_GET_ITEM(stararg, i);
        // stararg keeps its own references, so the new tuple needs one more for each item; the
        // stack values below are moved instead.
        Zv_INCREF(a);
        ZvTuple_SET_ITEM(args, n + i, a);
    }
    while (--n >= 0) ZvTuple_SET_ITEM(args, n, *--*pp_stack);
    return args;
}

// Reached from call_cfunction when the number of values does not fit a builtin that takes none or
// exactly one.
[[gnu::noinline, gnu::cold]] void err_args(ZvObject* func, int flags, int nargs) {
    const char* name = reinterpret_cast<ZvCFunctionInstance*>(func)->entry->name;
    if (flags & METH_NO_ARGS)
        ZvErr_Format(ZvExc_TypeError, "%.200s() takes no arguments (%d given)", name, nargs);
    else
        ZvErr_Format(ZvExc_TypeError, "%.200s() takes exactly one argument (%d given)", name, nargs);
}

// The plain-function path of the call instructions: n stack entries under *pp_stack, na
// positional values then nk (name, value) pairs. A simple function called with positional
// values only, at most one per parameter and the missing ones having defaults, gets its
// frame filled straight from the stack and the defaults: the frame takes over the stack's
// references and the values count as popped. Otherwise the general binder runs and the
// values stay for the caller.
template <bool WithDefaults>
[[gnu::always_inline]] inline ZvObject* simple_call(ZvFunctionInstance* fn, ZvCodeInstance* co, ZvObject*** pp_stack,
                                                    int n) {
    // The number of trailing parameters to be taken from the defaults; zero in the instantiation
    // without defaults, whose caller has checked that the counts match.
    int missing = co->co_argcount - n;
    ZvThreadState* ts = _ZvThreadState_GET();
    ZvFrameInstance* f = zv::frame_for_simple_call(ts, co, fn->globals, WithDefaults ? co->co_argcount : n);
    // The stack pointer has not moved yet, so the values are still popped by call_function.
    if (f == nullptr) return nullptr;
    ZvObject** fastlocals = f->f_slots;
    ZvObject** stack = *pp_stack - n;
    // The references move as they are, and the old slot contents are not released, so these slots
    // must not own anything yet. Lowering the stack pointer afterwards keeps call_function from
    // releasing the moved values a second time.
    for (int i = 0; i < n; i++) fastlocals[i] = stack[i];
    if constexpr (WithDefaults) {
        // Defaults belong to the last parameters, so the needed ones are at the end of the tuple.
        // With four parameters, two values and three defaults, missing is 2 and defs starts at
        // item 1, which fills slots 2 and 3.
        ZvObject** defs = reinterpret_cast<ZvTupleInstance*>(fn->defaults)->items +
                          (ZvTuple_GET_SIZE(fn->defaults) - missing);
        for (int i = 0; i < missing; i++) {
            // The function's defaults tuple keeps its reference, and the frame needs one of its
            // own.
            Zv_INCREF(defs[i]);
            fastlocals[n + i] = defs[i];
        }
    }
    *pp_stack = stack;
    ZvObject* retval = ZvEval_EvalFrameEx(f, 0);
    zv::release_frame(ts, f);
    return retval;
}

// Kept out of line so that fast_function, itself inlined into call_function, carries only the
// exact-count path in its body.
[[gnu::noinline]] ZvObject* simple_call_with_defaults(ZvFunctionInstance* fn, ZvCodeInstance* co,
                                                      ZvObject*** pp_stack, int n) {
    return simple_call<true>(fn, co, pp_stack, n);
}

// Chooses between filling the frame directly and the general binder. n is the number of stack
// entries, na + 2 * nk, and func is borrowed: the caller has to keep it alive for the whole call.
[[gnu::always_inline]] inline ZvObject* fast_function(ZvObject* func, ZvObject*** pp_stack, int n, int na, int nk) {
    auto* fn = reinterpret_cast<ZvFunctionInstance*>(func);
    auto* co = reinterpret_cast<ZvCodeInstance*>(fn->code);
    ZvObject* argdefs = fn->defaults;
    // The flags are tested for equality, so a code object with any further flag goes to the
    // general binder. With nk at zero, n equals na.
    if (nk == 0 && co->co_flags == zv::kSimpleFunctionFlags && co->co_kwonlyargcount == 0) [[likely]] {
        if (co->co_argcount == n) [[likely]]
            return simple_call<false>(fn, co, pp_stack, n);
        // When the defaults cannot cover the gap, the call goes on to the binder, which reports
        // the missing argument. Three parameters, one default and one value need two defaults, so
        // that call ends there.
        if (n < co->co_argcount && argdefs != nullptr && ZvTuple_GET_SIZE(argdefs) >= co->co_argcount - n)
            return simple_call_with_defaults(fn, co, pp_stack, n);
    }
    ZvObject* globals = fn->globals;
    ZvObject** d = nullptr;
    int nd = 0;
    if (argdefs != nullptr) {
        d = reinterpret_cast<ZvTupleInstance*>(argdefs)->items;
        nd = static_cast<int>(ZvTuple_GET_SIZE(argdefs));
    }
    // With na = 2 and nk = 1 the four entries begin at top - 4 and the name and value pair at top
    // - 2. The binder takes references of its own, so the stack entries stay for call_function to
    // pop.
    return ZvEval_EvalCodeEx(co, globals, nullptr, *pp_stack - n, na, *pp_stack - 2 * nk, nk, d, nd,
                             fn->kwdefaults, fn->closure);
}

// Calls anything that is not a plain function. It may pop all, some or none of the arguments,
// depending on the path and on where an error occurs; call_function releases whatever is left.
ZvObject* do_call(ZvObject* func, ZvObject*** pp_stack, int na, int nk) {
    // range(...) and str(x) with positional values only are made from the values in place
    // (the caller pops them).
    if (nk == 0 && zv::array_callable_type(func, na)) return zv::builtin_type_call(func, *pp_stack - na, na);
    if (nk == 0) {
        ZvObject* made;
        // A true return means the call was dealt with, and made is then passed on unchanged.
        // Otherwise the values are still in place for the tuple built below.
        if (zv::class_call_array(func, *pp_stack - na, na, &made)) return made;
    }
    ZvObject* kwdict = nullptr;
    ZvObject* callargs = nullptr;
    ZvObject* result = nullptr;
    if (nk > 0) {
        // Keywords lie above the positional values, so they have to come off first; load_args then
        // finds the last positional value on top.
        kwdict = update_keyword_args(nullptr, nk, pp_stack, func);
        if (kwdict == nullptr) goto done;
    }
    callargs = load_args(pp_stack, na);
    if (callargs == nullptr) goto done;
    if (ZvCFunction_Check(func))
        result = c_trace_call(func, [&] { return ZvCFunction_Call(func, callargs, kwdict); });
    else
        result = ZvObject_Call(func, callargs, kwdict);
done:
    Zv_XDECREF(callargs);
    Zv_XDECREF(kwdict);
    return result;
}

}  // namespace

namespace zv {

// Works on a local stack pointer and never updates the caller's, which is why call_function sets
// its own to pfunc afterwards. Every path, including a wrong argument count, runs through the
// common tail that releases what is left.
ZvObject* call_cfunction(ZvObject** pfunc, int na) {
    auto* cf = reinterpret_cast<ZvCFunctionInstance*>(*pfunc);
    ZvObject* func = *pfunc;
    ZvObject** sp = pfunc + 1 + na;
    ZvObject* x;
    int flags = cf->entry->flags;
    if (flags & (METH_NO_ARGS | METH_ONE_ARG)) {
        ZvCFunctionFn meth = cf->entry->function;
        // self is borrowed from the callable, whose stack reference is not given up until the end
        // of this function.
        ZvObject* self = cf->self;
        if ((flags & METH_NO_ARGS) && na == 0) {
            x = c_trace_call(func, [&] { return meth(self, nullptr); });
        } else if ((flags & METH_ONE_ARG) && na == 1) {
            // Taking the value off through sp hides it from the tail loop, so it is released here
            // exactly once.
            ZvObject* arg = *--sp;
            x = c_trace_call(func, [&] { return meth(self, arg); });
            Zv_DECREF(arg);
        } else {
            // sp has not moved, so the rejected values are released by the tail.
            err_args(func, flags, na);
            x = nullptr;
        }
    } else if (flags & zv::METH_VECTOR) {
        // The values stay on the stack for the call; the tail below pops them.
        zv::VectorFn meth = zv::vector_function(cf->entry);
        ZvObject* self = cf->self;
        // Points at the first positional value, pfunc + 1. The builtin reads the stack entries
        // directly and does not own them.
        ZvObject* const* args = sp - na;
        x = c_trace_call(func, [&] { return meth(self, args, na); });
    } else {
        // Lowers the local sp as the values move into the tuple. If no tuple can be made, sp stays
        // where it was and the tail releases the values.
        ZvObject* callargs = load_args(&sp, na);
        x = callargs ? c_trace_call(func, [&] { return ZvCFunction_Call(func, callargs, nullptr); }) : nullptr;
        Zv_XDECREF(callargs);
    }
    // Whatever is left above the callable's entry is popped, then the callable itself.
    while (sp > pfunc + 1) {
        ZvObject* w = *--sp;
        Zv_XDECREF(w);
    }
    // Must come last: until here the callable's reference keeps alive the function, its entry and
    // the borrowed self.
    zv::cfunction_release(func);
    return x;
}

// oparg holds the positional count in its low byte and the number of keyword pairs in the next.
// For 0x0102, na is 2, nk is 1 and n is 4, so the callable is five entries below the top. On
// return the stack ends at pfunc, whatever the outcome.
ZvObject* call_function(ZvObject*** pp_stack, int oparg) {
    int na = oparg & 0xff;
    int nk = (oparg >> 8) & 0xff;
    int n = na + 2 * nk;
    ZvObject** pfunc = (*pp_stack) - n - 1;
    ZvObject* func = *pfunc;
    ZvObject* x;
    if (ZvFunction_Check(func)) [[likely]] {
        x = fast_function(func, pp_stack, n, na, nk);
    } else if (ZvCFunction_Check(func) && nk == 0) {
        // Only calls without keywords can go this way; a builtin called with keywords goes through
        // do_call, which builds the dict.
        x = call_cfunction(pfunc, na);
        *pp_stack = pfunc;
        return x;
    } else {
        ZvObject* owned = nullptr;  // the method's function, once its self took the entry
        if (ZvMethod_Check(func) && ZvMethod_GET_SELF(func) != nullptr) {
            // The method's self takes the callable's place: one more positional argument.
            ZvObject* self;
            // The stack entry is overwritten with self without releasing the method, so
            // method_unbind has to account for the reference the stack held. The function comes
            // back in owned, which keeps it alive during the call.
            zv::method_unbind(func, &owned, &self);
            func = owned;
            *pfunc = self;
            na++;
            // With n raised too, the start computed as top - n is now pfunc itself, so self is
            // bound as the first argument.
            n++;
        }
        if (ZvFunction_Check(func)) [[likely]]
            x = fast_function(func, pp_stack, n, na, nk);
        else
            x = do_call(func, pp_stack, na, nk);
        Zv_XDECREF(owned);
    }
    // Whatever is left from the callable's entry upward is popped.
    ZvObject** sp = *pp_stack;
    // How much is left depends on the path. A direct frame fill leaves just the callable, or
    // nothing when self had taken its place; the general binder leaves every entry.
    while (sp > pfunc) {
        ZvObject* w = *--sp;
        Zv_XDECREF(w);
    }
    *pp_stack = sp;
    return x;
}

// From the callable upward the stack holds na values, nk pairs, then the optional sequence and the
// optional mapping. With flags 3, na = 1 and nk = 1, n is 5 and the callable is six entries below
// the top. Popping therefore runs mapping, sequence, pairs, values.
ZvObject* ext_do_call(ZvObject*** pp_stack, int flags, int na, int nk) {
    int n = na + 2 * nk;
    if (flags & 1) n++;
    if (flags & 2) n++;
    ZvObject** pfunc = (*pp_stack) - n - 1;
    ZvObject* func = *pfunc;
    ZvObject* kwdict = nullptr;
    ZvObject* stararg = nullptr;
    ZvObject* callargs = nullptr;
    ZvObject* result = nullptr;
    if (ZvMethod_Check(func) && ZvMethod_GET_SELF(func) != nullptr) {
        ZvObject* self;
        // func now holds a reference of its own; the other branch takes one as well, so the
        // release at the end is right for both.
        zv::method_unbind(func, &func, &self);
        *pfunc = self;
        // n needs no change here because pfunc is already known, and the later pops count with na
        // alone.
        na++;
    } else {
        Zv_INCREF(func);
    }
    if (flags & 2) {
        kwdict = *--*pp_stack;
        if (!ZvDict_Check(kwdict)) {
            // Some other mapping is turned into a real dict. Until that has worked, kwdict still
            // refers to the original object, which the error message needs for its type name and
            // the exit code releases.
            ZvObject* d = ZvDict_New();
            if (d == nullptr) goto done;
            if (ZvDict_Update(d, kwdict) != 0) {
                Zv_DECREF(d);
                // Only an AttributeError is reworded as a type error; any other exception raised
                // by the mapping is passed on as it is.
                if (ZvErr_ExceptionMatches(ZvExc_AttributeError)) {
                    ZvErr_Format(ZvExc_TypeError, "%.200s%.200s argument after ** must be a mapping, not %.200s",
                                 ZvEval_GetFuncName(func), ZvEval_GetFuncDesc(func), Zv_TYPE(kwdict)->tp_name);
                }
                goto done;
            }
            Zv_DECREF(kwdict);
            kwdict = d;
        }
    }
    if (flags & 1) {
        stararg = *--*pp_stack;
        if (!ZvTuple_Check(stararg)) {
            // Any object that can be turned into a tuple is accepted. stararg is replaced only
            // after success, so the error text can still name its type.
            ZvObject* t = ZvSequence_Tuple(stararg);
            if (t == nullptr) {
                if (ZvErr_ExceptionMatches(ZvExc_TypeError)) {
                    ZvErr_Format(ZvExc_TypeError, "%.200s%.200s argument after * must be a sequence, not %200s",
                                 ZvEval_GetFuncName(func), ZvEval_GetFuncDesc(func), Zv_TYPE(stararg)->tp_name);
                }
                goto done;
            }
            Zv_DECREF(stararg);
            stararg = t;
        }
    }
    if (nk > 0) {
        // kwdict is given up by this call even when it fails, so it is overwritten at once, with
        // null on failure; the exit code would otherwise release it a second time.
        ZvObject* merged = update_keyword_args(kwdict, nk, pp_stack, func);
        kwdict = merged;
        if (kwdict == nullptr) goto done;
    }
    // Counts self among the na values when a method was unpacked, as self now lies in the
    // callable's entry directly below them.
    callargs = update_star_args(na, stararg ? static_cast<int>(ZvTuple_GET_SIZE(stararg)) : 0, stararg, pp_stack);
    if (callargs == nullptr) goto done;
    if (ZvCFunction_Check(func))
        result = c_trace_call(func, [&] { return ZvCFunction_Call(func, callargs, kwdict); });
    else
        result = ZvObject_Call(func, callargs, kwdict);
done:
    Zv_DECREF(func);
    Zv_XDECREF(callargs);
    Zv_XDECREF(kwdict);
    Zv_XDECREF(stararg);
    // After a successful call at most the callable's entry is left. After an early error the pairs
    // and values not yet popped are released here too.
    while (*pp_stack > pfunc) {
        ZvObject* w = *--*pp_stack;
        Zv_XDECREF(w);
    }
    return result;
}

}  // namespace zv

extern "C" {

// Binds arguments to a new frame and runs it, or wraps it in a generator. kws alternates names and
// values; args, kws and defs are borrowed and every value stored gets a new reference. The order
// matters: positional values, then keywords, then defaults, because a filled slot is how the later
// steps recognise an argument already given.
ZvObject* ZvEval_EvalCodeEx(ZvCodeInstance* co, ZvObject* globals, ZvObject* locals, ZvObject** args,
                            int argcount, ZvObject** kws, int kwcount, ZvObject** defs, int defcount,
                            ZvObject* kwdefs, ZvObject* closure) {
    if (globals == nullptr) {
        ZvErr_SetString(ZvExc_SystemError, "ZvEval_EvalCodeEx: NULL globals");
        return nullptr;
    }
    ZvThreadState* tstate = _ZvThreadState_GET();
    // Optimised locals and no cells or free variables: the frame can be had the short way
    // (locals are not used by such a frame).
    bool plain = (co->co_flags & (CODE_FAST_LOCALS | CODE_NEW_LOCALS)) == (CODE_FAST_LOCALS | CODE_NEW_LOCALS) &&
                 ZvTuple_GET_SIZE(co->co_cellvars) == 0 && ZvTuple_GET_SIZE(co->co_freevars) == 0;
    ZvFrameInstance* f =
        plain ? zv::frame_for_simple_call(tstate, co, globals, 0) : ZvFrame_New(tstate, co, globals, locals);
    if (f == nullptr) return nullptr;
    ZvObject** fastlocals = f->f_slots;
    // Cells for the code's own captured variables come right after the local slots, and the cells
    // taken from the closure follow them.
    ZvObject** freevars = f->f_slots + co->co_nlocals;
    ZvObject* retval = nullptr;
    // Slots run: positional parameters, keyword-only ones, the * tuple, the ** dict. With two
    // positional, one keyword-only and both stars, the tuple is in slot 3 and the dict in slot 4.
    int total_args = co->co_argcount + co->co_kwonlyargcount;
    // Takes over the reference to v. The new value is stored before the old one is released, since
    // a release can run arbitrary code that might look at the frame.
    auto setlocal = [&](int i, ZvObject* v) {
        ZvObject* old = fastlocals[i];
        fastlocals[i] = v;
        Zv_XDECREF(old);
    };

    if (co->co_argcount > 0 || co->co_kwonlyargcount > 0 || (co->co_flags & (CODE_STAR_ARGS | CODE_STAR_KWARGS))) {
        ZvObject* kwdict = nullptr;
        int n;
        if (co->co_flags & CODE_STAR_KWARGS) {
            kwdict = ZvDict_New();
            if (kwdict == nullptr) goto fail;
            int i = total_args + ((co->co_flags & CODE_STAR_ARGS) ? 1 : 0);
            // The frame owns the dict from here on; kwdict is a borrowed pointer, which is why the
            // failure paths do not release it.
            setlocal(i, kwdict);
        }
        if (argcount > co->co_argcount) {
            if (!(co->co_flags & CODE_STAR_ARGS)) {
                too_many_positional(co, argcount, defcount, kwcount);
                goto fail;
            }
            n = co->co_argcount;
        } else {
            n = argcount;
        }
        for (int i = 0; i < n; i++) {
            Zv_INCREF(args[i]);
            setlocal(i, args[i]);
        }
        if (co->co_flags & CODE_STAR_ARGS) {
            // Holds the surplus values: five values for two parameters give a tuple of three, and
            // no surplus gives an empty one, so the * parameter is always bound.
            ZvObject* u = ZvTuple_New(argcount - n);
            if (u == nullptr) goto fail;
            setlocal(total_args, u);
            for (int i = n; i < argcount; i++) {
                Zv_INCREF(args[i]);
                ZvTuple_SET_ITEM(u, i - n, args[i]);
            }
        }
        ZvObject** varnames = reinterpret_cast<ZvTupleInstance*>(co->co_varnames)->items;
        for (int i = 0; i < kwcount; i++) {
            ZvObject* keyword = kws[2 * i];
            ZvObject* value = kws[2 * i + 1];
            if (keyword == nullptr || !ZvUnicode_Check(keyword)) {
                ZvErr_Format(ZvExc_TypeError, "%U() keywords must be strings", co->co_name);
                goto fail;
            }
            // Names are interned, so identity almost always decides.
            int j;
            for (j = 0; j < total_args; j++) {
                if (varnames[j] == keyword) break;
            }
            // The second pass compares by value, for a keyword string that equals a parameter name
            // without being the same object. A comparison can fail, and then the binding stops.
            if (j == total_args) {
                for (j = 0; j < total_args; j++) {
                    int cmp = ZvObject_RichCompareBool(keyword, varnames[j], ZV_CMP_EQUAL);
                    if (cmp > 0) break;
                    if (cmp < 0) goto fail;
                }
            }
            if (j >= total_args) {
                if (ZvErr_Occurred()) goto fail;
                if (kwdict == nullptr) {
                    ZvErr_Format(ZvExc_TypeError, "%U() got an unexpected keyword argument '%S'", co->co_name,
                                 keyword);
                    goto fail;
                }
                ZvDict_SetItem(kwdict, keyword, value);
                continue;
            }
            // The slot was filled by a positional value or an earlier keyword, as when the first
            // parameter is passed both by position and by name.
            if (fastlocals[j] != nullptr) {
                ZvErr_Format(ZvExc_TypeError, "%U() got multiple values for keyword argument '%S'",
                             co->co_name, keyword);
                goto fail;
            }
            Zv_INCREF(value);
            setlocal(j, value);
        }
        if (co->co_kwonlyargcount > 0) {
            // Keyword-only parameters cannot be filled by position, so a slot still empty here has
            // only kwdefs to fall back on.
            for (int i = co->co_argcount; i < total_args; i++) {
                if (fastlocals[i] != nullptr) continue;
                ZvObject* name = varnames[i];
                if (kwdefs != nullptr) {
                    ZvObject* def = ZvDict_GetItem(kwdefs, name);
                    if (def != nullptr) {
                        // The lookup gives a borrowed reference, while setlocal needs one it can
                        // keep.
                        Zv_INCREF(def);
                        setlocal(i, def);
                        continue;
                    }
                }
                ZvErr_Format(ZvExc_TypeError, "%U() needs keyword-only argument %S", co->co_name, name);
                goto fail;
            }
        }
        if (argcount < co->co_argcount) {
            // m is the number of parameters without a default. With four parameters and two
            // defaults, slots 0 and 1 must have been filled by position or keyword, and an empty
            // one is an error.
            int m = co->co_argcount - defcount;
            for (int i = argcount; i < m; i++) {
                if (fastlocals[i] == nullptr) {
                    ZvErr_Format(ZvExc_TypeError, "%U() takes %s %d %spositional argument%s (%d given)",
                                 co->co_name,
                                 ((co->co_flags & CODE_STAR_ARGS) || defcount) ? "at least" : "exactly", m,
                                 kwcount ? "non-keyword " : "", m == 1 ? "" : "s", i);
                    goto fail;
                }
            }
            // Skips defaults whose parameters were given by position. With m = 2 and three values,
            // i starts at 1, so only slot 3 can get a default; with one value it starts at 0.
            // Slots filled by keyword keep their value.
            for (int i = n > m ? n - m : 0; i < defcount; i++) {
                if (fastlocals[m + i] == nullptr) {
                    Zv_INCREF(defs[i]);
                    setlocal(m + i, defs[i]);
                }
            }
        }
    } else if (argcount > 0 || kwcount > 0) {
        // Code without parameters of any kind, called with something: keywords count towards the
        // number given.
        ZvErr_Format(ZvExc_TypeError, "%U() takes no arguments (%d given)", co->co_name, argcount + kwcount);
        goto fail;
    }

    if (ZvTuple_GET_SIZE(co->co_cellvars)) {
        int nargs = total_args + ((co->co_flags & CODE_STAR_ARGS) ? 1 : 0) +
                    ((co->co_flags & CODE_STAR_KWARGS) ? 1 : 0);
        Zv_ssize_t ncells = ZvTuple_GET_SIZE(co->co_cellvars);
        for (Zv_ssize_t i = 0; i < ncells; i++) {
            ZvObject* cellname = ZvTuple_GET_ITEM(co->co_cellvars, i);
            ZvObject* c = nullptr;
            bool found = false;
            for (int j = 0; j < nargs; j++) {
                // A parameter that an inner function captures has to live in a cell, so each cell
                // name is looked up among the argument slots, the star parameters included.
                if (same_units(cellname, ZvTuple_GET_ITEM(co->co_varnames, j))) {
                    // The cell starts out with the argument's value.
                    c = ZvCell_New(fastlocals[j]);
                    found = true;
                    break;
                }
            }
            // A captured variable that is not a parameter starts with an empty cell.
            if (!found) c = ZvCell_New(nullptr);
            if (c == nullptr) goto fail;
            ZvObject* old = freevars[i];
            freevars[i] = c;
            Zv_XDECREF(old);
        }
    }
    if (Zv_ssize_t nfree = ZvTuple_GET_SIZE(co->co_freevars)) {
        Zv_ssize_t ncells = ZvTuple_GET_SIZE(co->co_cellvars);
        for (Zv_ssize_t i = 0; i < nfree; i++) {
            // closure must be a tuple with an entry for each free variable, in the order of
            // co_freevars. The tuple keeps its references, so the frame takes new ones.
            ZvObject* o = ZvTuple_GET_ITEM(closure, i);
            Zv_INCREF(o);
            freevars[ncells + i] = o;
        }
    }

    if (co->co_flags & CODE_GENERATOR) {
        // The generator takes over the frame; it gets a caller each time it is resumed.
        Zv_CLEAR(f->f_back);
        // Returns past the release below, because the frame now belongs to the generator and must
        // outlive this call.
        return ZvGen_New(f);
    }
    retval = ZvEval_EvalFrameEx(f, 0);

fail:
    // Reached after a normal run as well as after a binding error; retval is still null in the
    // latter case. Releasing the frame also gives up the arguments bound so far.
    zv::release_frame(tstate, f);
    return retval;
}

// A null arg means no positional values and is replaced by an empty tuple. own holds that tuple
// alone, so a tuple passed by the caller is never released here.
ZvObject* ZvEval_CallObjectWithKeywords(ZvObject* func, ZvObject* arg, ZvObject* kw) {
    ZvObject* own = nullptr;
    if (arg == nullptr) {
        arg = own = ZvTuple_New(0);
        if (arg == nullptr) return nullptr;
    } else if (!ZvTuple_Check(arg)) {
        ZvErr_SetString(ZvExc_TypeError, "argument list must be a tuple");
        return nullptr;
    }
    if (kw != nullptr && !ZvDict_Check(kw)) {
        ZvErr_SetString(ZvExc_TypeError, "keyword list must be a dictionary");
        Zv_XDECREF(own);
        return nullptr;
    }
    ZvObject* result = ZvObject_Call(func, arg, kw);
    Zv_XDECREF(own);
    return result;
}

// The text belongs to the function, builtin or type it is read from, so it must not be freed or
// used after that object is gone. A name that cannot be converted gives "?" and its error is
// cleared.
const char* ZvEval_GetFuncName(ZvObject* func) {
    if (ZvMethod_Check(func)) return ZvEval_GetFuncName(ZvMethod_GET_FUNCTION(func));
    if (ZvFunction_Check(func)) {
        const char* name = _ZvUnicode_AsString(reinterpret_cast<ZvFunctionInstance*>(func)->name);
        if (name == nullptr) ZvErr_Clear();
        return name ? name : "?";
    }
    if (ZvCFunction_Check(func)) return reinterpret_cast<ZvCFunctionInstance*>(func)->entry->name;
    return Zv_TYPE(func)->tp_name;
}

// The suffix that follows ZvEval_GetFuncName in messages: a function f reads "f()", while an
// instance of a type T reads "T object".
const char* ZvEval_GetFuncDesc(ZvObject* func) {
    if (ZvMethod_Check(func) || ZvFunction_Check(func) || ZvCFunction_Check(func)) return "()";
    return " object";
}

}  // extern "C"
