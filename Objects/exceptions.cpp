// The built-in exception classes: the instance records, BaseException's construction,
// text forms, attributes and methods, the class tree behind the ZvExc_* pointers, and
// the start-up that readies them and makes the two pre-allocated instances.
#include <cstddef>
#include <cstring>

#include "ref.hpp"
#include "zelvan.h"

using zv::Ref;

#ifndef ZV_MEMBER_OBJECT
// Defines the built-in exception classes as static type records, plus the native calls that create
// and read their instances. Every class shares base_new and exc_destroy; the init, str, clear and
// visit slots vary with the instance record, and the larger records run base_init first and end
// their clearing and visiting in the base versions. Macros turn one entry per class into a record
// and its ZvExc_ pointer. At start-up _ZvExc_Init readies kAllClasses in order, publishes them in
// the builtins module and has exceptions_bootstrap make the two shared instances. Object fields
// other than args start out NULL.
#define ZV_MEMBER_OBJECT 6
#endif
#ifndef ZV_MEMBER_SSIZE
#define ZV_MEMBER_SSIZE 19
#endif

namespace {

using Base = ZvBaseExceptionInstance;
inline Base* as_base(ZvObject* o) { return reinterpret_cast<Base*>(o); }

// ---- BaseException --------------------------------------------------------------------

ZvObject* base_new(ZvTypeInstance* type, ZvObject*, ZvObject*) {
    // The arguments are ignored here and stored later by base_init. An instance whose init has not
    // run thus has an empty args tuple instead of NULL.
    Ref self = Ref::steal(type->tp_allocate(type, 0));
    if (!self) return nullptr;
    // tp_allocate zeroed dict, traceback, context and cause.
    Base* b = self.as<Base>();
    b->args = ZvTuple_New(0);
    if (!b->args) return nullptr;
    return self.release();
}

int no_keywords(ZvObject* self, ZvObject* kwargs) {
    // A missing kwargs, one that is not a dict and an empty dict all pass; a single keyword is
    // enough to fail.
    if (!kwargs || !ZvDict_Check(kwargs) || ZvDict_Size(kwargs) == 0) return 0;
    ZvErr_Format(ZvExc_TypeError, "%s does not take keyword arguments", Zv_TYPE(self)->tp_name);
    return -1;
}

// Rejects keywords before touching args, so a refused call leaves the old tuple in place. The
// other init functions start with this one and then read their own values from the same tuple.
int base_init(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    if (no_keywords(self, kwargs) < 0) return -1;
    Zv_INCREF(args);
    Zv_XDECREF(as_base(self)->args);
    as_base(self)->args = args;
    return 0;
}

// Serves both the collector and exc_destroy. Each field is set to NULL as it is released, so a
// second run does nothing and a getter called meanwhile sees an unset field.
int base_clear(ZvObject* self) {
    Base* b = as_base(self);
    Zv_CLEAR(b->dict);
    Zv_CLEAR(b->args);
    Zv_CLEAR(b->traceback);
    Zv_CLEAR(b->cause);
    Zv_CLEAR(b->context);
    return 0;
}

// Must name the same owned fields as base_clear: a reference not reported here could keep the
// collector from recognising a cycle through it, such as one that runs through a traceback.
int base_visit(ZvObject* self, ZvVisitFn visit, void* arg) {
    Base* b = as_base(self);
    Zv_VISIT(b->dict);
    Zv_VISIT(b->args);
    Zv_VISIT(b->traceback);
    Zv_VISIT(b->cause);
    Zv_VISIT(b->context);
    return 0;
}

// One destructor for every record kind: the type's clear slot knows the fields.
void exc_destroy(ZvObject* self) {
    // Untracked first, so that a collection triggered by a release below does not walk an object
    // that is being emptied.
    ZvObject_GC_UnTrack(self);
    // Exceptions link to one another through context and cause; the trashcan keeps a long chain
    // from recursing deeply.
    ZV_TRASHCAN_BEGIN(self)
    ZvTypeInstance* type = Zv_TYPE(self);
    type->tp_clear_refs(self);
    type->tp_free(self);
    ZV_TRASHCAN_END;
}

ZvObject* base_str(ZvObject* self) {
    ZvObject* args = as_base(self)->args;
    // No args give an empty text, one gives the text of that value and more give the text of the
    // whole tuple. ValueError('a') shows a, while ValueError('a', 1) shows the tuple of both.
    Zv_ssize_t n = args ? ZvTuple_GET_SIZE(args) : 0;
    if (n == 0) return ZvUnicodeUCS2_FromString("");
    if (n == 1) return ZvObject_Str(ZvTuple_GET_ITEM(args, 0));
    return ZvObject_Str(args);
}

ZvObject* base_repr(ZvObject* self) {
    const char* name = Zv_TYPE(self)->tp_name;
    // A dotted tp_name is cut after its last dot: 'pkg.mod.Err' prints as Err. The repr of args
    // follows directly, with no separator added here.
    const char* dot = std::strrchr(name, '.');
    ZvObject* args = as_base(self)->args;
    return ZvUnicodeUCS2_FromFormat("%s%R", dot ? dot + 1 : name, args ? args : Zv_None);
}

// Describes the instance as its class and the args to call it with. The dict is added as a third
// entry only when one exists, and base_setstate is the method that takes it back.
ZvObject* base_reduce(ZvObject* self, ZvObject*) {
    Base* b = as_base(self);
    ZvObject* args = b->args ? b->args : Zv_None;
    if (b->dict) return ZvTuple_Pack(3, Zv_TYPE(self), args, b->dict);
    return ZvTuple_Pack(2, Zv_TYPE(self), args);
}

// Feeds a saved dict back through ZvObject_SetAttr, so a key such as args passes through its
// setter. None means no state. The first failing key stops the loop with the earlier ones already
// applied.
ZvObject* base_setstate(ZvObject* self, ZvObject* state) {
    if (state != Zv_None) {
        if (!ZvDict_Check(state)) {
            ZvErr_SetString(ZvExc_TypeError, "state is not a dictionary");
            return nullptr;
        }
        Zv_ssize_t pos = 0;
        ZvObject *key, *value;
        while (ZvDict_Next(state, &pos, &key, &value))
            if (ZvObject_SetAttr(self, key, value) < 0) return nullptr;
    }
    Zv_RETURN_NONE;
}

// Shared by the attribute, with_traceback and ZvException_SetTraceback. The test is for the exact
// traceback type, and None is stored as an object of its own, unlike in set_link, where it becomes
// NULL.
int set_traceback(ZvObject* self, ZvObject* tb) {
    if (!tb) {
        ZvErr_SetString(ZvExc_TypeError, "__traceback__ may not be deleted");
        return -1;
    }
    if (tb != Zv_None && Zv_TYPE(tb) != &ZvTraceBack_Type) {
        ZvErr_SetString(ZvExc_TypeError, "__traceback__ must be a traceback or None");
        return -1;
    }
    Zv_INCREF(tb);
    Base* b = as_base(self);
    ZvObject* old = b->traceback;
    b->traceback = tb;
    // The old value goes last: its release may run code that reads this exception, which by then
    // holds the new one.
    Zv_XDECREF(old);
    return 0;
}

ZvObject* base_with_traceback(ZvObject* self, ZvObject* tb) {
    if (set_traceback(self, tb) < 0) return nullptr;
    Zv_INCREF(self);
    return self;
}

// The dict is made on demand, so an exception without extra attributes need not carry one.
ZvObject* get_dict(ZvObject* self, void*) {
    Base* b = as_base(self);
    if (!b->dict) {
        b->dict = ZvDict_New();
        if (!b->dict) return nullptr;
    }
    Zv_INCREF(b->dict);
    return b->dict;
}

int set_dict(ZvObject* self, ZvObject* value, void*) {
    if (!value) {
        ZvErr_SetString(ZvExc_TypeError, "__dict__ may not be deleted");
        return -1;
    }
    if (!ZvDict_Check(value)) {
        ZvErr_SetString(ZvExc_TypeError, "__dict__ must be a dictionary");
        return -1;
    }
    Zv_INCREF(value);
    ZvObject* old = as_base(self)->dict;
    as_base(self)->dict = value;
    Zv_XDECREF(old);
    return 0;
}

ZvObject* get_args(ZvObject* self, void*) {
    ZvObject* args = as_base(self)->args;
    if (!args) Zv_RETURN_NONE;
    Zv_INCREF(args);
    return args;
}

// ZvSequence_Tuple accepts more than tuples but leaves a tuple in the field, which base_str and
// env_reduce rely on when they use the unchecked tuple macros.
int set_args(ZvObject* self, ZvObject* value, void*) {
    if (!value) {
        ZvErr_SetString(ZvExc_TypeError, "args may not be deleted");
        return -1;
    }
    ZvObject* seq = ZvSequence_Tuple(value);
    if (!seq) return -1;
    ZvObject* old = as_base(self)->args;
    as_base(self)->args = seq;
    Zv_XDECREF(old);
    return 0;
}

ZvObject* get_traceback(ZvObject* self, void*) {
    ZvObject* tb = as_base(self)->traceback;
    if (!tb) Zv_RETURN_NONE;
    Zv_INCREF(tb);
    return tb;
}

int set_traceback_attr(ZvObject* self, ZvObject* tb, void*) { return set_traceback(self, tb); }

// __context__ and __cause__ share their getter and setter; the closure says which.
struct LinkAttr {
    size_t offset;
    const char* deleted;
    const char* wrong_type;
};
const LinkAttr kContextAttr = {offsetof(Base, context), "__context__ may not be deleted",
                               "exception context must be None or derive from BaseException"};
const LinkAttr kCauseAttr = {offsetof(Base, cause), "__cause__ may not be deleted",
                             "exception cause must be None or derive from BaseException"};

// Returns the field itself by reference, so set_link can both read and replace it. The offset
// counts bytes from the start of the object, hence the cast to char*.
inline ZvObject*& link_field(ZvObject* self, const LinkAttr* attr) {
    return *reinterpret_cast<ZvObject**>(reinterpret_cast<char*>(self) + attr->offset);
}

// NULL reads as None, so an unset link and one set to None look the same from outside.
ZvObject* get_link(ZvObject* self, void* closure) {
    ZvObject* v = link_field(self, static_cast<const LinkAttr*>(closure));
    if (!v) Zv_RETURN_NONE;
    Zv_INCREF(v);
    return v;
}

// Deletion and values that are not exceptions are refused before the field changes. Only a real
// exception needs a new reference, as None is turned into NULL.
int set_link(ZvObject* self, ZvObject* value, void* closure) {
    auto* attr = static_cast<const LinkAttr*>(closure);
    if (!value) {
        ZvErr_SetString(ZvExc_TypeError, attr->deleted);
        return -1;
    }
    if (value == Zv_None) {
        value = nullptr;
    } else if (!ZvExceptionInstance_Check(value)) {
        ZvErr_SetString(ZvExc_TypeError, attr->wrong_type);
        return -1;
    } else {
        Zv_INCREF(value);
    }
    ZvObject*& field = link_field(self, attr);
    ZvObject* old = field;
    field = value;
    Zv_XDECREF(old);
    return 0;
}

// The closures point at constants, so the const_cast only satisfies the table's type; get_link and
// set_link cast back to const.
ZvGetSetEntry base_getsets[] = {
    {"__dict__", get_dict, set_dict, nullptr, nullptr},
    {"args", get_args, set_args, nullptr, nullptr},
    {"__traceback__", get_traceback, set_traceback_attr, nullptr, nullptr},
    {"__context__", get_link, set_link, "exception context", const_cast<LinkAttr*>(&kContextAttr)},
    {"__cause__", get_link, set_link, "exception cause", const_cast<LinkAttr*>(&kCauseAttr)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ZvMethodEntry base_methods[] = {
    {"__reduce__", base_reduce, METH_NO_ARGS, nullptr},
    {"__setstate__", base_setstate, METH_ONE_ARG, nullptr},
    {"with_traceback", base_with_traceback, METH_ONE_ARG,
     "Exception.with_traceback(tb) --\n    set self.__traceback__ to tb and return self."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- SystemExit ------------------------------------------------------------------------

using SystemExit = ZvSystemExitInstance;

// The code is the single argument, or the whole tuple when there are several: SystemExit(3) gives
// 3 and SystemExit(1, 2) gives (1, 2). Without arguments the field is left alone, which on a new
// instance means NULL.
int system_exit_init(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    if (base_init(self, args, kwargs) < 0) return -1;
    Zv_ssize_t n = ZvTuple_GET_SIZE(args);
    if (n == 0) return 0;
    ZvObject* code = n == 1 ? ZvTuple_GET_ITEM(args, 0) : args;
    Zv_INCREF(code);
    auto* s = reinterpret_cast<SystemExit*>(self);
    ZvObject* old = s->code;
    s->code = code;
    Zv_XDECREF(old);
    return 0;
}

// The record's own field goes first and base_clear handles the shared ones; a field added here
// belongs in system_exit_visit as well.
int system_exit_clear(ZvObject* self) {
    Zv_CLEAR(reinterpret_cast<SystemExit*>(self)->code);
    return base_clear(self);
}

int system_exit_visit(ZvObject* self, ZvVisitFn visit, void* arg) {
    Zv_VISIT(reinterpret_cast<SystemExit*>(self)->code);
    return base_visit(self, visit, arg);
}

ZvMemberEntry system_exit_members[] = {
    {"code", ZV_MEMBER_OBJECT, offsetof(SystemExit, code), 0, "exception code"},
    {nullptr, 0, 0, 0, nullptr},
};

// ---- EnvironmentError ------------------------------------------------------------------

using EnvError = ZvEnvironmentErrorInstance;

// Takes its own reference before releasing the old one, which also covers a value that is already
// in the field. NULL is accepted and empties the field.
inline void replace(ZvObject*& field, ZvObject* value) {
    Zv_XINCREF(value);
    ZvObject* old = field;
    field = value;
    Zv_XDECREF(old);
}

// Only two or three arguments have a meaning of their own; with another count the three fields
// keep what they held and the values are found just in args.
int env_init(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    if (base_init(self, args, kwargs) < 0) return -1;
    Zv_ssize_t n = ZvTuple_GET_SIZE(args);
    if (n != 2 && n != 3) return 0;
    auto* e = reinterpret_cast<EnvError*>(self);
    replace(e->errno_, ZvTuple_GET_ITEM(args, 0));
    replace(e->strerror, ZvTuple_GET_ITEM(args, 1));
    if (n == 3) {
        replace(e->filename, ZvTuple_GET_ITEM(args, 2));
        // The third value is taken out of args, leaving a pair. EnvironmentError(2, 'gone',
        // 'a.txt') ends with args (2, 'gone') and filename 'a.txt'.
        ZvObject* two = ZvTuple_GetSlice(args, 0, 2);
        if (!two) return -1;
        ZvObject* old = e->base.args;
        e->base.args = two;
        Zv_XDECREF(old);
    }
    return 0;
}

int env_clear(ZvObject* self) {
    auto* e = reinterpret_cast<EnvError*>(self);
    Zv_CLEAR(e->errno_);
    Zv_CLEAR(e->strerror);
    Zv_CLEAR(e->filename);
    return base_clear(self);
}

int env_visit(ZvObject* self, ZvVisitFn visit, void* arg) {
    auto* e = reinterpret_cast<EnvError*>(self);
    Zv_VISIT(e->errno_);
    Zv_VISIT(e->strerror);
    Zv_VISIT(e->filename);
    return base_visit(self, visit, arg);
}

// The result is borrowed in both cases, so callers must not release it.
inline ZvObject* or_none(ZvObject* o) { return o ? o : Zv_None; }

// Tries the fullest form first. With a filename, a missing errno or strerror prints as None;
// without one, both must be set, or base_str formats args. The filename goes through %R and so
// appears as a repr: [Errno 2] gone: 'a.txt'.
ZvObject* env_str(ZvObject* self) {
    auto* e = reinterpret_cast<EnvError*>(self);
    if (e->filename)
        return ZvUnicodeUCS2_FromFormat("[Errno %S] %S: %R", or_none(e->errno_), or_none(e->strerror), e->filename);
    if (e->errno_ && e->strerror) return ZvUnicodeUCS2_FromFormat("[Errno %S] %S", e->errno_, e->strerror);
    return base_str(self);
}

// Undoes the split made by env_init: when args holds two values and a filename is set, the three
// go back into one tuple, so calling the class with it fills the filename again.
ZvObject* env_reduce(ZvObject* self, ZvObject*) {
    auto* e = reinterpret_cast<EnvError*>(self);
    ZvObject* args = or_none(e->base.args);
    Ref own;
    if (e->base.args && ZvTuple_GET_SIZE(e->base.args) == 2 && e->filename) {
        own = Ref::steal(ZvTuple_Pack(3, ZvTuple_GET_ITEM(args, 0), ZvTuple_GET_ITEM(args, 1), e->filename));
        if (!own) return nullptr;
        args = own.get();
    }
    if (e->base.dict) return ZvTuple_Pack(3, Zv_TYPE(self), args, e->base.dict);
    return ZvTuple_Pack(2, Zv_TYPE(self), args);
}

ZvMemberEntry env_members[] = {
    {"errno", ZV_MEMBER_OBJECT, offsetof(EnvError, errno_), 0, "exception errno"},
    {"strerror", ZV_MEMBER_OBJECT, offsetof(EnvError, strerror), 0, "exception strerror"},
    {"filename", ZV_MEMBER_OBJECT, offsetof(EnvError, filename), 0, "exception filename"},
    {nullptr, 0, 0, 0, nullptr},
};

// Listed for EnvironmentError only; IOError and OSError pass no methods and inherit this one,
// which takes the place of BaseException's __reduce__.
ZvMethodEntry env_methods[] = {
    {"__reduce__", env_reduce, METH_NO_ARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- SyntaxError -----------------------------------------------------------------------

using SyntaxErr = ZvSyntaxErrorInstance;

int syntax_clear(ZvObject* self) {
    auto* s = reinterpret_cast<SyntaxErr*>(self);
    Zv_CLEAR(s->msg);
    Zv_CLEAR(s->filename);
    Zv_CLEAR(s->lineno);
    Zv_CLEAR(s->offset);
    Zv_CLEAR(s->text);
    Zv_CLEAR(s->print_file_and_line);
    return base_clear(self);
}

int syntax_visit(ZvObject* self, ZvVisitFn visit, void* arg) {
    auto* s = reinterpret_cast<SyntaxErr*>(self);
    Zv_VISIT(s->msg);
    Zv_VISIT(s->filename);
    Zv_VISIT(s->lineno);
    Zv_VISIT(s->offset);
    Zv_VISIT(s->text);
    Zv_VISIT(s->print_file_and_line);
    return base_visit(self, visit, arg);
}

ZvMemberEntry syntax_members[] = {
    {"msg", ZV_MEMBER_OBJECT, offsetof(SyntaxErr, msg), 0, "exception msg"},
    {"filename", ZV_MEMBER_OBJECT, offsetof(SyntaxErr, filename), 0, "exception filename"},
    {"lineno", ZV_MEMBER_OBJECT, offsetof(SyntaxErr, lineno), 0, "exception lineno"},
    {"offset", ZV_MEMBER_OBJECT, offsetof(SyntaxErr, offset), 0, "exception offset"},
    {"text", ZV_MEMBER_OBJECT, offsetof(SyntaxErr, text), 0, "exception text"},
    {"print_file_and_line", ZV_MEMBER_OBJECT, offsetof(SyntaxErr, print_file_and_line), 0,
     "exception print_file_and_line"},
    {nullptr, 0, 0, 0, nullptr},
};

// The first argument becomes msg. Exactly two arguments add the position, the second being a
// sequence of filename, lineno, offset and text. With three or more only msg is taken, though args
// keeps them all.
int syntax_init(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    if (base_init(self, args, kwargs) < 0) return -1;
    auto* s = reinterpret_cast<SyntaxErr*>(self);
    Zv_ssize_t n = ZvTuple_GET_SIZE(args);
    if (n >= 1) replace(s->msg, ZvTuple_GET_ITEM(args, 0));
    if (n == 2) {
        Ref info = Ref::steal(ZvSequence_Tuple(ZvTuple_GET_ITEM(args, 1)));
        if (!info) return -1;
        // The length is checked before the position fields change, so a wrong tuple leaves those
        // four as they were; msg has already been replaced by then.
        if (ZvTuple_GET_SIZE(info.get()) != 4) {
            // The four fields are read by position, as from a tuple that is too short.
            ZvErr_SetString(ZvExc_IndexError, "tuple index out of range");
            return -1;
        }
        replace(s->filename, ZvTuple_GET_ITEM(info.get(), 0));
        replace(s->lineno, ZvTuple_GET_ITEM(info.get(), 1));
        replace(s->offset, ZvTuple_GET_ITEM(info.get(), 2));
        replace(s->text, ZvTuple_GET_ITEM(info.get(), 3));
    }
    return 0;
}

ZvObject* syntax_str(ZvObject* self) {
    auto* s = reinterpret_cast<SyntaxErr*>(self);
    ZvObject* msg = or_none(s->msg);
    const char* file = nullptr;
    if (s->filename && ZvUnicode_Check(s->filename)) {
        file = _ZvUnicode_AsString(s->filename);
        if (file) {
            if (const char* slash = std::strrchr(file, '/')) file = slash + 1;
        } else {
            // A name that cannot be converted is left out of the text, and its error must not stay
            // pending when the function goes on to return a string.
            ZvErr_Clear();
        }
    }
    bool have_line = false;
    long line = 0;
    // Only exact ints count; another type in lineno, an int subclass included, drops the line from
    // the text.
    if (s->lineno && ZvLong_CheckExact(s->lineno)) {
        int overflow = 0;
        line = ZvLong_AsLongAndOverflow(s->lineno, &overflow);
        have_line = true;
    }
    if (file && have_line) return ZvUnicode_FromFormat("%S (%s, line %ld)", msg, file, line);
    if (have_line) return ZvUnicode_FromFormat("%S (line %ld)", msg, line);
    if (file) return ZvUnicode_FromFormat("%S (%s)", msg, file);
    return ZvObject_Str(msg);
}

// ---- KeyError --------------------------------------------------------------------------

// A lone key shows as its repr, so KeyError('') is not mistaken for an empty message.
ZvObject* key_error_str(ZvObject* self) {
    ZvObject* args = as_base(self)->args;
    if (args && ZvTuple_GET_SIZE(args) == 1) return ZvObject_Repr(ZvTuple_GET_ITEM(args, 0));
    return base_str(self);
}

// ---- Unicode errors --------------------------------------------------------------------

using UnicodeErr = ZvUnicodeErrorInstance;

// Only the three object fields own references; start and end are plain numbers and need neither
// clearing nor visiting.
int unicode_clear(ZvObject* self) {
    auto* u = reinterpret_cast<UnicodeErr*>(self);
    Zv_CLEAR(u->encoding);
    Zv_CLEAR(u->object);
    Zv_CLEAR(u->reason);
    return base_clear(self);
}

int unicode_visit(ZvObject* self, ZvVisitFn visit, void* arg) {
    auto* u = reinterpret_cast<UnicodeErr*>(self);
    Zv_VISIT(u->encoding);
    Zv_VISIT(u->object);
    Zv_VISIT(u->reason);
    return base_visit(self, visit, arg);
}

ZvMemberEntry unicode_members[] = {
    {"encoding", ZV_MEMBER_OBJECT, offsetof(UnicodeErr, encoding), 0, "exception encoding"},
    {"object", ZV_MEMBER_OBJECT, offsetof(UnicodeErr, object), 0, "exception object"},
    {"start", ZV_MEMBER_SSIZE, offsetof(UnicodeErr, start), 0, "exception start"},
    {"end", ZV_MEMBER_SSIZE, offsetof(UnicodeErr, end), 0, "exception end"},
    {"reason", ZV_MEMBER_OBJECT, offsetof(UnicodeErr, reason), 0, "exception reason"},
    {nullptr, 0, 0, 0, nullptr},
};

// The three constructors parse their arguments afresh each time; a failure leaves the
// object fields NULL, which the text forms and accessors are prepared for.
int unicode_encode_init(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    if (base_init(self, args, kwargs) < 0) return -1;
    auto* u = reinterpret_cast<UnicodeErr*>(self);
    // Emptied before parsing, so that a second init that fails does not leave objects of the first
    // one behind.
    Zv_CLEAR(u->encoding);
    Zv_CLEAR(u->object);
    Zv_CLEAR(u->reason);
    ZvObject *encoding, *object, *reason;
    // The order is encoding, object, start, end, reason, and each O! entry must be a str. start
    // and end are written straight into the record, while the object pointers are borrowed and get
    // their references from replace below.
    if (!_ZvArg_ParseTuple_SizeT(args, "O!O!nnO!", &ZvUnicode_Type, &encoding, &ZvUnicode_Type, &object,
                                 &u->start, &u->end, &ZvUnicode_Type, &reason))
        return -1;
    replace(u->encoding, encoding);
    replace(u->object, object);
    replace(u->reason, reason);
    return 0;
}

// Unlike in the encode case, object may arrive as something other than bytes: the format takes it
// as a plain O and the code below turns it into bytes.
int unicode_decode_init(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    if (base_init(self, args, kwargs) < 0) return -1;
    auto* u = reinterpret_cast<UnicodeErr*>(self);
    Zv_CLEAR(u->encoding);
    Zv_CLEAR(u->object);
    Zv_CLEAR(u->reason);
    ZvObject *encoding, *object, *reason;
    if (!_ZvArg_ParseTuple_SizeT(args, "O!OnnO!", &ZvUnicode_Type, &encoding, &object, &u->start, &u->end,
                                 &ZvUnicode_Type, &reason))
        return -1;
    Ref bytes;
    if (ZvBytes_Check(object)) {
        // Both branches have to leave bytes owning a reference, since release below gives it to
        // the field.
        bytes = Ref::borrow(object);
    } else {
        const void* data;
        Zv_ssize_t size;
        // Another object is read through its buffer and copied, so the field holds bytes after a
        // successful init and later changes to the buffer do not show.
        if (ZvObject_AsReadBuffer(object, &data, &size) < 0) return -1;
        bytes = Ref::steal(ZvBytes_FromStringAndSize(static_cast<const char*>(data), size));
        if (!bytes) return -1;
    }
    replace(u->encoding, encoding);
    u->object = bytes.release();
    replace(u->reason, reason);
    return 0;
}

// A translate error has no encoding: the arguments are object, start, end and reason, and the
// encoding field is not touched.
int unicode_translate_init(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    if (base_init(self, args, kwargs) < 0) return -1;
    auto* u = reinterpret_cast<UnicodeErr*>(self);
    Zv_CLEAR(u->object);
    Zv_CLEAR(u->reason);
    ZvObject *object, *reason;
    if (!_ZvArg_ParseTuple_SizeT(args, "O!nnO!", &ZvUnicode_Type, &object, &u->start, &u->end,
                                 &ZvUnicode_Type, &reason))
        return -1;
    replace(u->object, object);
    replace(u->reason, reason);
    return 0;
}

// The one unit at start when the error covers exactly one, else -1.
long single_unit(UnicodeErr* u) {
    if (!u->object || !ZvUnicode_Check(u->object)) return -1;
    // The bounds test protects the index below, because start can hold any value. For 'abc', start
    // 1 and end 2 give the unit for b, while start 1 and end 3 cover two units and give -1.
    if (u->start < 0 || u->start >= ZvUnicode_GET_SIZE(u->object) || u->end != u->start + 1) return -1;
    return ZvUnicode_AS_UNICODE(u->object)[u->start];
}

ZvObject* unicode_encode_str(ZvObject* self) {
    auto* u = reinterpret_cast<UnicodeErr*>(self);
    Ref reason = Ref::steal(ZvObject_Str(u->reason));
    if (!reason) return nullptr;
    Ref encoding = Ref::steal(ZvObject_Str(u->encoding));
    if (!encoding) return nullptr;
    long c = single_unit(u);
    // end is exclusive but the text names the last position, hence end - 1: start 2 and end 5
    // print as 2-4.
    if (c < 0)
        return ZvUnicode_FromFormat("'%U' codec can't encode characters in position %zd-%zd: %U", encoding.get(),
                                    u->start, u->end - 1, reason.get());
    const char* format = c <= 0xff     ? "'%U' codec can't encode character '\\x%02x' in position %zd: %U"
                         : c <= 0xffff ? "'%U' codec can't encode character '\\u%04x' in position %zd: %U"
                                       : "'%U' codec can't encode character '\\U%08x' in position %zd: %U";
    return ZvUnicode_FromFormat(format, encoding.get(), static_cast<int>(c), u->start, reason.get());
}

ZvObject* unicode_decode_str(ZvObject* self) {
    auto* u = reinterpret_cast<UnicodeErr*>(self);
    Ref reason = Ref::steal(ZvObject_Str(u->reason));
    if (!reason) return nullptr;
    Ref encoding = Ref::steal(ZvObject_Str(u->encoding));
    if (!encoding) return nullptr;
    // Repeats the test of single_unit for bytes, as single_unit itself accepts only str objects.
    if (u->object && ZvBytes_Check(u->object) && u->start >= 0 && u->start < ZvBytes_GET_SIZE(u->object) &&
        u->end == u->start + 1) {
        // Through unsigned char a byte such as 0xff stays 255; as a signed char it would be
        // negative and print with extra digits.
        int byte = static_cast<unsigned char>(ZvBytes_AS_STRING(u->object)[u->start]);
        return ZvUnicode_FromFormat("'%U' codec can't decode byte 0x%02x in position %zd: %U", encoding.get(),
                                    byte, u->start, reason.get());
    }
    return ZvUnicode_FromFormat("'%U' codec can't decode bytes in position %zd-%zd: %U", encoding.get(),
                                u->start, u->end - 1, reason.get());
}

ZvObject* unicode_translate_str(ZvObject* self) {
    auto* u = reinterpret_cast<UnicodeErr*>(self);
    Ref reason = Ref::steal(ZvObject_Str(u->reason));
    if (!reason) return nullptr;
    long c = single_unit(u);
    // As in unicode_encode_str, -1 from single_unit selects the range wording, so a span with a
    // bad start is never used as an index.
    if (c < 0)
        return ZvUnicode_FromFormat("can't translate characters in position %zd-%zd: %U", u->start, u->end - 1,
                                    reason.get());
    const char* format = c <= 0xff     ? "can't translate character '\\x%02x' in position %zd: %U"
                         : c <= 0xffff ? "can't translate character '\\u%04x' in position %zd: %U"
                                       : "can't translate character '\\U%08x' in position %zd: %U";
    return ZvUnicode_FromFormat(format, static_cast<int>(c), u->start, reason.get());
}

// ---- Unicode error accessors -------------------------------------------------------------

inline UnicodeErr* as_unicode_err(ZvObject* exc) { return reinterpret_cast<UnicodeErr*>(exc); }

// Returns a new reference, or NULL with a TypeError when the field is unset, as after a failed
// init, or holds another type.
ZvObject* unicode_field(ZvObject* field, const char* name) {
    if (!field) {
        ZvErr_Format(ZvExc_TypeError, "%.200s attribute not set", name);
        return nullptr;
    }
    if (!ZvUnicode_Check(field)) {
        ZvErr_Format(ZvExc_TypeError, "%.200s attribute must be unicode", name);
        return nullptr;
    }
    Zv_INCREF(field);
    return field;
}

// The bytes counterpart of unicode_field, needed because a decode error keeps its object as bytes.
ZvObject* bytes_field(ZvObject* field, const char* name) {
    if (!field) {
        ZvErr_Format(ZvExc_TypeError, "%.200s attribute not set", name);
        return nullptr;
    }
    if (!ZvBytes_Check(field)) {
        ZvErr_Format(ZvExc_TypeError, "%.200s attribute must be bytes", name);
        return nullptr;
    }
    Zv_INCREF(field);
    return field;
}

// The length of the object field (str or bytes as the kind requires), or -1.
Zv_ssize_t object_length(ZvObject* exc, bool bytes) {
    ZvObject* field = as_unicode_err(exc)->object;
    Ref obj = Ref::steal(bytes ? bytes_field(field, "object") : unicode_field(field, "object"));
    if (!obj) return -1;
    return bytes ? ZvBytes_GET_SIZE(obj.get()) : ZvUnicode_GET_SIZE(obj.get());
}

// start is raised to 0 and then cut below the length: on an empty object that gives -1,
// which callers that index with it must check.
int clamped_start(ZvObject* exc, Zv_ssize_t* start, bool bytes) {
    Zv_ssize_t size = object_length(exc, bytes);
    if (size < 0) return -1;
    Zv_ssize_t s = as_unicode_err(exc)->start;
    // For five units, a start of 9 becomes 4 and -3 becomes 0. The result goes to the caller's
    // variable and the field keeps its own value.
    if (s < 0) s = 0;
    if (s >= size) s = size - 1;
    *start = s;
    return 0;
}

int clamped_end(ZvObject* exc, Zv_ssize_t* end, bool bytes) {
    Zv_ssize_t size = object_length(exc, bytes);
    if (size < 0) return -1;
    Zv_ssize_t e = as_unicode_err(exc)->end;
    // The order matters for an empty object: end is first raised to 1 and then cut to 0. For five
    // units, 0 becomes 1 and 9 becomes 5.
    if (e < 1) e = 1;
    if (e > size) e = size;
    *end = e;
    return 0;
}

int set_reason(ZvObject* exc, const char* reason) {
    // The text is built before the field changes, so a failure here leaves the old reason in
    // place.
    ZvObject* text = ZvUnicode_FromString(reason);
    if (!text) return -1;
    ZvObject*& field = as_unicode_err(exc)->reason;
    ZvObject* old = field;
    field = text;
    Zv_XDECREF(old);
    return 0;
}

}  // namespace

// ---- The class records -----------------------------------------------------------------
//
// Every class names its slots in full, so it behaves before readiness has filled in
// inherited ones; readiness copies the same values. The computed attributes and methods
// of BaseException live in its own dict and are found through the MRO.

#define ZV_EXC_FLAGS                                                                    \
    (ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE | ZV_TYPE_COLLECTED | ZV_TYPE_BASE_EXCEPTION_SUBCLASS)

// Expands to one static type record and the ZvExc_ pointer to it. RECORD sets the instance size,
// so INIT, STR, CLEAR and VISIT must be functions written for that record or for a part it starts
// with; a larger record with only the base CLEAR would leak its extra fields. tp_dictoffset is the
// same for each class because the dict lies in the shared part.
#define ZV_EXC_RECORD(NAME, BASE, RECORD, INIT, STR, CLEAR, VISIT, METHODS, MEMBERS, GETSETS, DOC) \
    ZvTypeInstance _ZvExc_##NAME##_Record = {                                                     \
        .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),                                      \
        .tp_name = #NAME,                                                                         \
        .tp_basicsize = sizeof(RECORD),                                                           \
        .tp_itemsize = 0,                                                                         \
        .tp_destroy = exc_destroy,                                                                \
        .tp_repr = base_repr,                                                                     \
        .tp_str = STR,                                                                            \
        .tp_getattr_obj = ZvObject_GenericGetAttr,                                                \
        .tp_setattr_obj = ZvObject_GenericSetAttr,                                                \
        .tp_flags = ZV_EXC_FLAGS,                                                                 \
        .tp_doc = DOC,                                                                            \
        .tp_visit_refs = VISIT,                                                                   \
        .tp_clear_refs = CLEAR,                                                                   \
        .tp_method_entries = METHODS,                                                             \
        .tp_member_entries = MEMBERS,                                                             \
        .tp_getset_entries = GETSETS,                                                             \
        .tp_base = BASE,                                                                          \
        .tp_dictoffset = offsetof(ZvBaseExceptionInstance, dict),                                 \
        .tp_init = INIT,                                                                          \
        .tp_allocate = ZvType_GenericAlloc,                                                       \
        .tp_new = base_new,                                                                       \
        .tp_free = ZvObject_GC_Del,                                                               \
    };                                                                                            \
    ZvObject* ZvExc_##NAME = &_ZvExc_##NAME##_Record.ob_base.base;

// Names the record rather than the ZvExc_ pointer, which gives a constant address for tp_base. The
// record has to be defined further up, so a base class comes before its subclasses in the list
// below.
#define ZV_EXC_BASE(NAME) (&_ZvExc_##NAME##_Record)

#define ZV_PLAIN(NAME, BASE, DOC)                                                          \
    ZV_EXC_RECORD(NAME, ZV_EXC_BASE(BASE), ZvBaseExceptionInstance, base_init, base_str, \
                  base_clear, base_visit, nullptr, nullptr, nullptr, DOC)
#define ZV_ENV(NAME, BASE, METHODS, DOC)                                                      \
    ZV_EXC_RECORD(NAME, ZV_EXC_BASE(BASE), ZvEnvironmentErrorInstance, env_init, env_str,   \
                  env_clear, env_visit, METHODS, env_members, nullptr, DOC)
#define ZV_SYNTAX(NAME, BASE, DOC)                                                          \
    ZV_EXC_RECORD(NAME, ZV_EXC_BASE(BASE), ZvSyntaxErrorInstance, syntax_init, syntax_str,    \
                  syntax_clear, syntax_visit, nullptr, syntax_members, nullptr, DOC)
// The base is fixed to UnicodeError, itself a plain class: the extra fields begin in the three
// subclasses, each of which has its own init and str.
#define ZV_UNICODE(NAME, INIT, STR, DOC)                                                                   \
    ZV_EXC_RECORD(NAME, ZV_EXC_BASE(UnicodeError), ZvUnicodeErrorInstance, INIT, STR, \
                  unicode_clear, unicode_visit, nullptr, unicode_members, nullptr, DOC)

extern "C" {

// The root is the one class with base_methods and base_getsets; the others find those through
// their bases. It is written out in full because it derives from ZvBaseObject_Type, which
// ZV_EXC_BASE cannot name.
ZV_EXC_RECORD(BaseException, &ZvBaseObject_Type, ZvBaseExceptionInstance, base_init, base_str,
              base_clear, base_visit, base_methods, nullptr, base_getsets,
              "Common base class for all exceptions")
ZV_PLAIN(Exception, BaseException, "Common base class for all non-exit exceptions.")
ZV_PLAIN(TypeError, Exception, "Inappropriate argument type.")
ZV_PLAIN(StopIteration, Exception, "Signal the end from iterator.__next__().")
ZV_PLAIN(GeneratorExit, BaseException, "Request that a generator exit.")
ZV_EXC_RECORD(SystemExit, ZV_EXC_BASE(BaseException), ZvSystemExitInstance, system_exit_init,
              base_str, system_exit_clear, system_exit_visit, nullptr, system_exit_members, nullptr,
              "Request to exit from the interpreter.")
ZV_PLAIN(KeyboardInterrupt, BaseException, "Program interrupted by user.")
ZV_PLAIN(ImportError, Exception, "Import can't find module, or can't find name in module.")
ZV_ENV(EnvironmentError, Exception, env_methods, "Base class for I/O related errors.")
ZV_ENV(IOError, EnvironmentError, nullptr, "I/O operation failed.")
ZV_ENV(OSError, EnvironmentError, nullptr, "OS system call failed.")
ZV_PLAIN(EOFError, Exception, "Read beyond end of file.")
ZV_PLAIN(RuntimeError, Exception, "Unspecified run-time error.")
ZV_PLAIN(NotImplementedError, RuntimeError, "Method or function hasn't been implemented yet.")
ZV_PLAIN(NameError, Exception, "Name not found globally.")
ZV_PLAIN(UnboundLocalError, NameError, "Local name referenced but not bound to a value.")
ZV_PLAIN(AttributeError, Exception, "Attribute not found.")
ZV_SYNTAX(SyntaxError, Exception, "Invalid syntax.")
ZV_SYNTAX(IndentationError, SyntaxError, "Improper indentation.")
ZV_SYNTAX(TabError, IndentationError, "Improper mixture of spaces and tabs.")
ZV_PLAIN(LookupError, Exception, "Base class for lookup errors.")
ZV_PLAIN(IndexError, LookupError, "Sequence index out of range.")
ZV_EXC_RECORD(KeyError, ZV_EXC_BASE(LookupError), ZvBaseExceptionInstance, base_init, key_error_str, base_clear,
              base_visit, nullptr, nullptr, nullptr, "Mapping key not found.")
ZV_PLAIN(ValueError, Exception, "Inappropriate argument value (of correct type).")
ZV_PLAIN(UnicodeError, ValueError, "Unicode related error.")
ZV_UNICODE(UnicodeEncodeError, unicode_encode_init, unicode_encode_str, "Unicode encoding error.")
ZV_UNICODE(UnicodeDecodeError, unicode_decode_init, unicode_decode_str, "Unicode decoding error.")
ZV_UNICODE(UnicodeTranslateError, unicode_translate_init, unicode_translate_str, "Unicode translation error.")
ZV_PLAIN(AssertionError, Exception, "Assertion failed.")
ZV_PLAIN(ArithmeticError, Exception, "Base class for arithmetic errors.")
ZV_PLAIN(FloatingPointError, ArithmeticError, "Floating point operation failed.")
ZV_PLAIN(OverflowError, ArithmeticError, "Result too large to be represented.")
ZV_PLAIN(ZeroDivisionError, ArithmeticError, "Second argument to a division or modulo operation was zero.")
ZV_PLAIN(SystemError, Exception,
         "Internal error in the Zelvan interpreter.\n\nPlease report this to the Zelvan maintainer, "
         "along with the traceback,\nthe Zelvan version, and the hardware/OS platform and version.")
ZV_PLAIN(ReferenceError, Exception, "Weak ref proxy used after referent went away.")
ZV_PLAIN(BufferError, Exception, "Buffer error.")
ZV_PLAIN(MemoryError, Exception, "Out of memory.")
ZV_PLAIN(Warning, Exception, "Base class for warning categories.")
ZV_PLAIN(UserWarning, Warning, "Base class for warnings generated by user code.")
ZV_PLAIN(DeprecationWarning, Warning, "Base class for warnings about deprecated features.")
ZV_PLAIN(PendingDeprecationWarning, Warning,
         "Base class for warnings about features which will be deprecated\nin the future.")
ZV_PLAIN(SyntaxWarning, Warning, "Base class for warnings about dubious syntax.")
ZV_PLAIN(RuntimeWarning, Warning, "Base class for warnings about dubious runtime behavior.")
ZV_PLAIN(FutureWarning, Warning,
         "Base class for warnings about constructs that will change semantically\nin the future.")
ZV_PLAIN(ImportWarning, Warning, "Base class for warnings about probable mistakes in module imports")
ZV_PLAIN(UnicodeWarning, Warning,
         "Base class for warnings about Unicode related problems, mostly\nrelated to conversion problems.")
ZV_PLAIN(BytesWarning, Warning,
         "Base class for warnings about bytes and buffer related problems, mostly\nrelated to conversion "
         "from str or comparing to str.")

ZvObject* ZvExc_MemoryErrorInst = nullptr;
// A ready-made RuntimeError carrying the recursion message; the class tree above has no separate
// class for this case.
ZvObject* ZvExc_RecursionErrorInst = nullptr;

}  // extern "C"

namespace {

// In readiness order: a base always comes before its subclasses.
ZvTypeInstance* const kAllClasses[] = {
#define ZV_X(N) ZV_EXC_BASE(N),
    ZV_X(BaseException) ZV_X(Exception) ZV_X(TypeError) ZV_X(StopIteration) ZV_X(GeneratorExit)
    ZV_X(SystemExit) ZV_X(KeyboardInterrupt) ZV_X(ImportError) ZV_X(EnvironmentError) ZV_X(IOError)
    ZV_X(OSError) ZV_X(EOFError) ZV_X(RuntimeError) ZV_X(NotImplementedError) ZV_X(NameError)
    ZV_X(UnboundLocalError) ZV_X(AttributeError) ZV_X(SyntaxError) ZV_X(IndentationError) ZV_X(TabError)
    ZV_X(LookupError) ZV_X(IndexError) ZV_X(KeyError) ZV_X(ValueError) ZV_X(UnicodeError)
    ZV_X(UnicodeEncodeError) ZV_X(UnicodeDecodeError) ZV_X(UnicodeTranslateError) ZV_X(AssertionError)
    ZV_X(ArithmeticError) ZV_X(FloatingPointError) ZV_X(OverflowError) ZV_X(ZeroDivisionError)
    ZV_X(SystemError) ZV_X(ReferenceError) ZV_X(BufferError) ZV_X(MemoryError) ZV_X(Warning)
    ZV_X(UserWarning) ZV_X(DeprecationWarning) ZV_X(PendingDeprecationWarning) ZV_X(SyntaxWarning)
    ZV_X(RuntimeWarning) ZV_X(FutureWarning) ZV_X(ImportWarning) ZV_X(UnicodeWarning) ZV_X(BytesWarning)
#undef ZV_X
};

}  // namespace

namespace zv {

// The classes readied and the two instances made, without the builtins module (which
// the unit-test runtime does not have). 0, or the fatal message of the failing step.
const char* exceptions_bootstrap() {
    // On the path through _ZvExc_Init the classes have been readied before, so this loop relies on
    // ZvType_Ready accepting a class that is ready already.
    for (ZvTypeInstance* cls : kAllClasses)
        if (ZvType_Ready(cls) < 0) return "exceptions bootstrapping error.";
    if (!ZvExc_MemoryErrorInst) {
        // Made ahead of time, so that an instance exists when memory has run out. base_init is not
        // run, which leaves the empty args tuple from base_new.
        ZvExc_MemoryErrorInst = base_new(ZV_EXC_BASE(MemoryError), nullptr, nullptr);
        if (!ZvExc_MemoryErrorInst) return "Cannot pre-allocate MemoryError instance";
    }
    if (!ZvExc_RecursionErrorInst) {
        // inst stays local until it is complete: an early return frees it and leaves the global
        // NULL, so a later call starts over.
        Ref inst = Ref::steal(base_new(ZV_EXC_BASE(RuntimeError), nullptr, nullptr));
        if (!inst) return "Cannot pre-allocate RuntimeError instance for recursion errors";
        Ref text = Ref::steal(ZvUnicodeUCS2_FromString("maximum recursion depth exceeded"));
        if (!text) return "cannot allocate argument for RuntimeError pre-allocation";
        Ref args = Ref::steal(ZvTuple_Pack(1, text.get()));
        if (!args) return "cannot allocate tuple for RuntimeError pre-allocation";
        if (base_init(inst.get(), args.get(), nullptr) < 0) return "init of pre-allocated RuntimeError failed";
        ZvExc_RecursionErrorInst = inst.release();
    }
    return nullptr;
}

}  // namespace zv

extern "C" {

void _ZvExc_Init(void) {
    // No step here reports back to a caller: whatever fails ends in Zv_FatalError. The classes
    // come first because the import below may itself need to raise one of them.
    for (ZvTypeInstance* cls : kAllClasses)
        if (ZvType_Ready(cls) < 0) Zv_FatalError("exceptions bootstrapping error.");
    Ref builtins = Ref::steal(ZvImport_ImportModule("builtins"));
    if (!builtins) Zv_FatalError("exceptions bootstrapping error.");
    ZvObject** dictptr = _ZvObject_GetDictPtr(builtins.get());
    ZvObject* bdict = dictptr ? *dictptr : nullptr;
    if (!bdict) Zv_FatalError("exceptions bootstrapping error.");
    // tp_name is the bare class name from the macro, so it doubles as the key:
    // _ZvExc_KeyError_Record is stored as KeyError.
    for (ZvTypeInstance* cls : kAllClasses)
        if (ZvDict_SetItemString(bdict, cls->tp_name, reinterpret_cast<ZvObject*>(cls)) < 0)
            Zv_FatalError("Module dictionary insertion problem.");
    if (const char* failure = zv::exceptions_bootstrap()) Zv_FatalError(failure);
}

// Leaves the pointer NULL, so a later exceptions_bootstrap makes a new MemoryError instance.
void _ZvExc_Fini(void) { Zv_CLEAR(ZvExc_MemoryErrorInst); }

// Returns a new reference, or NULL when no traceback was set; get_traceback answers None in that
// case.
ZvObject* ZvException_GetTraceback(ZvObject* exc) {
    ZvObject* tb = as_base(exc)->traceback;
    Zv_XINCREF(tb);
    return tb;
}

// Takes its own reference to tb, unlike the context and cause setters below, and fails with -1
// unless tb is a traceback or None.
int ZvException_SetTraceback(ZvObject* exc, ZvObject* tb) { return set_traceback(exc, tb); }

ZvObject* ZvException_GetContext(ZvObject* exc) {
    ZvObject* c = as_base(exc)->context;
    Zv_XINCREF(c);
    return c;
}

// Takes over the caller's reference to context, as no count is added here. NULL empties the field.
// The value is not checked, so it must be an exception or NULL.
void ZvException_SetContext(ZvObject* exc, ZvObject* context) {
    ZvObject* old = as_base(exc)->context;
    as_base(exc)->context = context;
    Zv_XDECREF(old);
}

ZvObject* ZvException_GetCause(ZvObject* exc) {
    ZvObject* c = as_base(exc)->cause;
    Zv_XINCREF(c);
    return c;
}

// Same ownership as in ZvException_SetContext: the caller gives up its reference to cause.
void ZvException_SetCause(ZvObject* exc, ZvObject* cause) {
    ZvObject* old = as_base(exc)->cause;
    as_base(exc)->cause = cause;
    Zv_XDECREF(old);
}

}  // extern "C"

// ---- Unicode errors: creation and native accessors ------------------------------------

extern "C" {

// A NULL object pointer would build None; an empty one means an empty object.
const ZvCodeUnit kNoUnits[1] = {0};

// Builds the error by calling the class, so base_new and unicode_encode_init do the work and the
// type checks. The format yields the five arguments they expect, object and length being joined
// into one by u#. A NULL object must come with length 0, as kNoUnits has a single unit.
ZvObject* ZvUnicodeEncodeError_Create(const char* encoding, const ZvCodeUnit* object, Zv_ssize_t length,
                                      Zv_ssize_t start, Zv_ssize_t end, const char* reason) {
    if (!object) object = kNoUnits;
    return _ZvObject_CallFunction_SizeT(ZvExc_UnicodeEncodeError, "Uu#nnU", encoding, object, length, start,
                                        end, reason);
}

// y# turns the buffer into bytes, so unicode_decode_init can keep that object without another
// copy.
ZvObject* ZvUnicodeDecodeError_Create(const char* encoding, const char* object, Zv_ssize_t length,
                                      Zv_ssize_t start, Zv_ssize_t end, const char* reason) {
    if (!object) object = "";
    return _ZvObject_CallFunction_SizeT(ZvExc_UnicodeDecodeError, "Uy#nnU", encoding, object, length, start,
                                        end, reason);
}

ZvObject* ZvUnicodeTranslateError_Create(const ZvCodeUnit* object, Zv_ssize_t length, Zv_ssize_t start,
                                         Zv_ssize_t end, const char* reason) {
    if (!object) object = kNoUnits;
    return _ZvObject_CallFunction_SizeT(ZvExc_UnicodeTranslateError, "u#nns", object, length, start, end,
                                        reason);
}

// This and the getters that follow cast exc without testing its class, so it must be an instance
// of one of the three Unicode error classes. The result is a new reference.
ZvObject* ZvUnicodeEncodeError_GetEncoding(ZvObject* exc) {
    return unicode_field(as_unicode_err(exc)->encoding, "encoding");
}
ZvObject* ZvUnicodeDecodeError_GetEncoding(ZvObject* exc) {
    return unicode_field(as_unicode_err(exc)->encoding, "encoding");
}

ZvObject* ZvUnicodeEncodeError_GetObject(ZvObject* exc) {
    return unicode_field(as_unicode_err(exc)->object, "object");
}
ZvObject* ZvUnicodeDecodeError_GetObject(ZvObject* exc) {
    return bytes_field(as_unicode_err(exc)->object, "object");
}
ZvObject* ZvUnicodeTranslateError_GetObject(ZvObject* exc) {
    return unicode_field(as_unicode_err(exc)->object, "object");
}

ZvObject* ZvUnicodeEncodeError_GetReason(ZvObject* exc) {
    return unicode_field(as_unicode_err(exc)->reason, "reason");
}
ZvObject* ZvUnicodeDecodeError_GetReason(ZvObject* exc) {
    return unicode_field(as_unicode_err(exc)->reason, "reason");
}
ZvObject* ZvUnicodeTranslateError_GetReason(ZvObject* exc) {
    return unicode_field(as_unicode_err(exc)->reason, "reason");
}

// The last argument says whether object is bytes; it has to be true for decode errors alone, or
// the length lookup fails with a TypeError.
int ZvUnicodeEncodeError_GetStart(ZvObject* exc, Zv_ssize_t* start) { return clamped_start(exc, start, false); }
int ZvUnicodeDecodeError_GetStart(ZvObject* exc, Zv_ssize_t* start) { return clamped_start(exc, start, true); }
int ZvUnicodeTranslateError_GetStart(ZvObject* exc, Zv_ssize_t* start) {
    return clamped_start(exc, start, false);
}

int ZvUnicodeEncodeError_GetEnd(ZvObject* exc, Zv_ssize_t* end) { return clamped_end(exc, end, false); }
int ZvUnicodeDecodeError_GetEnd(ZvObject* exc, Zv_ssize_t* end) { return clamped_end(exc, end, true); }
int ZvUnicodeTranslateError_GetEnd(ZvObject* exc, Zv_ssize_t* end) { return clamped_end(exc, end, false); }

// Stores the value as given. Clamping happens in the getter, against the length the object has at
// that time.
int ZvUnicodeEncodeError_SetStart(ZvObject* exc, Zv_ssize_t start) {
    as_unicode_err(exc)->start = start;
    return 0;
}
int ZvUnicodeDecodeError_SetStart(ZvObject* exc, Zv_ssize_t start) {
    as_unicode_err(exc)->start = start;
    return 0;
}
int ZvUnicodeTranslateError_SetStart(ZvObject* exc, Zv_ssize_t start) {
    as_unicode_err(exc)->start = start;
    return 0;
}

// end is not compared with start; unless it is exactly start + 1, the text forms use their range
// wording.
int ZvUnicodeEncodeError_SetEnd(ZvObject* exc, Zv_ssize_t end) {
    as_unicode_err(exc)->end = end;
    return 0;
}
int ZvUnicodeDecodeError_SetEnd(ZvObject* exc, Zv_ssize_t end) {
    as_unicode_err(exc)->end = end;
    return 0;
}
int ZvUnicodeTranslateError_SetEnd(ZvObject* exc, Zv_ssize_t end) {
    as_unicode_err(exc)->end = end;
    return 0;
}

// Makes a new str from reason, so the caller keeps its buffer; returns -1 if that fails.
int ZvUnicodeEncodeError_SetReason(ZvObject* exc, const char* reason) { return set_reason(exc, reason); }
int ZvUnicodeDecodeError_SetReason(ZvObject* exc, const char* reason) { return set_reason(exc, reason); }
int ZvUnicodeTranslateError_SetReason(ZvObject* exc, const char* reason) { return set_reason(exc, reason); }

}  // extern "C"
