// Warnings from native code: the filters, the per-place registries, the once-registry,
// the native printer, and the _warnings module. A library "warnings" module found in
// sys.modules supplies the filters, once-registry, default action and showwarning.
#include <string.h>
#include <strings.h>

#include "zelvan.h"
#include "ref.hpp"
#include "warnings.hpp"

using zv::Ref;

extern "C" {
// Read once, when init_state builds the first filters, so it must be set before that. At 2 or more
// a BytesWarning is raised, at 1 it is shown, at 0 it is ignored.
ZV_API int Zv_BytesWarningFlag = 0;
}

namespace {

// A non-null value also tells init_state that its work is done.
constinit ZvObject* filters = nullptr;        // list
constinit ZvObject* once_registry = nullptr;  // dict
constinit ZvObject* default_action = nullptr;  // str

// The library module's attribute when it is loaded and has it; NULL otherwise, with an
// exception only when the lookup failed for another reason than a missing attribute.
ZvObject* library_attr(const char* name) {
    ZvObject* modules = ZvSys_GetObject("modules");
    if (!modules || !ZvDict_Check(modules)) return nullptr;
    // Only looks among the modules already loaded. Nothing is imported here, so issuing a warning
    // does not trigger an import.
    ZvObject* mod = ZvDict_GetItemString(modules, "warnings");
    if (!mod) return nullptr;
    ZvObject* v = ZvObject_GetAttrString(mod, name);
    if (!v && ZvErr_ExceptionMatches(ZvExc_AttributeError)) ZvErr_Clear();
    return v;
}

// Refreshes a native static from the library module; the static keeps the new object.
ZvObject* in_force(ZvObject*& slot, const char* name) {
    if (ZvObject* v = library_attr(name)) {
        // The slot gets its new value before the old one is released, since that release may run
        // code that issues a warning and reads the slot.
        ZvObject* old = slot;
        slot = v;
        Zv_XDECREF(old);
    }
    // The static keeps its reference; the caller only borrows. After a failed lookup this is the
    // earlier object, so callers must test ZvErr_Occurred and not just the pointer.
    return slot;
}

// Builds the five-part tuple that select_action reads: action, message pattern, category, module
// pattern, line. The two patterns are None and the line is 0, so only the category restricts the
// match.
ZvObject* make_filter(const char* action, ZvObject* category) {
    ZvObject* a = ZvUnicode_InternFromString(action);
    if (!a) return nullptr;
    ZvObject* f = ZvTuple_Pack(5, a, Zv_None, category, Zv_None, Zv_None);
    Zv_DECREF(a);
    if (!f) return nullptr;
    ZvObject* zero = ZvLong_FromLong(0);
    if (!zero) {
        Zv_DECREF(f);
        return nullptr;
    }
    // ZvTuple_SET_ITEM overwrites without releasing, so the None packed as a placeholder must be
    // released first. The tuple then owns zero.
    Zv_DECREF(ZvTuple_GET_ITEM(f, 4));
    ZvTuple_SET_ITEM(f, 4, zero);
    return f;
}

// A pattern of None matches everything; otherwise its match method decides.
int pattern_matches(ZvObject* pattern, ZvObject* text) {
    if (pattern == Zv_None) return 1;
    Ref r = Ref::steal(ZvObject_CallMethod(pattern, "match", "O", text));
    if (!r) return -1;
    // The truth of whatever match returned: None means no match, a match object means one. An
    // error comes back as -1, so callers test for a negative value first.
    return ZvObject_IsTrue(r.get());
}

// The action of the first matching filter, or the default action; *item gets the filter.
const char* select_action(ZvObject* category, ZvObject* text, Zv_ssize_t line, ZvObject* module,
                          ZvObject** item) {
    // Fetched anew for each warning, so a change to the library module's filters counts from the
    // next one.
    ZvObject* fl = in_force(filters, "filters");
    if (ZvErr_Occurred()) return nullptr;
    if (!fl || !ZvList_Check(fl)) {
        ZvErr_SetString(ZvExc_ValueError, "_warnings.filters must be a list");
        return nullptr;
    }
    // The size is read again on each round because the match calls and the subclass test can run
    // script code that changes the list.
    for (Zv_ssize_t i = 0; i < ZvList_GET_SIZE(fl); i++) {
        ZvObject* f = ZvList_GET_ITEM(fl, i);
        if (!ZvTuple_Check(f) || ZvTuple_GET_SIZE(f) != 5) {
            ZvErr_Format(ZvExc_ValueError, "_warnings.filters item %zd isn't a 5-tuple", i);
            return nullptr;
        }
        // Keeps the tuple alive while those calls run, even if they remove it from the list.
        Ref hold = Ref::borrow(f);
        int msg_ok = pattern_matches(ZvTuple_GET_ITEM(f, 1), text);
        if (msg_ok < 0) return nullptr;
        int mod_ok = pattern_matches(ZvTuple_GET_ITEM(f, 3), module);
        if (mod_ok < 0) return nullptr;
        int cat_ok = ZvObject_IsSubclass(category, ZvTuple_GET_ITEM(f, 2));
        if (cat_ok < 0) return nullptr;
        Zv_ssize_t ln = ZvLong_AsSsize_t(ZvTuple_GET_ITEM(f, 4));
        if (ln == -1 && ZvErr_Occurred()) return nullptr;
        if (msg_ok && mod_ok && cat_ok && (ln == 0 || ln == line)) {
            *item = f;
            return _ZvUnicode_AsString(ZvTuple_GET_ITEM(f, 0));
        }
    }
    // No filter matched, so *item is left as the caller set it, which is null in warn_explicit.
    ZvObject* action = in_force(default_action, "defaultaction");
    if (ZvErr_Occurred()) return nullptr;
    if (!action) {
        ZvErr_SetString(ZvExc_ValueError, "_warnings.defaultaction not found");
        return nullptr;
    }
    return _ZvUnicode_AsString(action);
}

// 1 when key was already recorded, else records it and gives 0; -1 on error.
int already_warned(ZvObject* registry, ZvObject* key, bool add) {
    if (ZvObject* v = ZvDict_GetItem(registry, key)) {
        int t = ZvObject_IsTrue(v);
        // A key stored with a false value counts as not recorded, so a script can make a warning
        // appear again by changing its entry.
        if (t != 0) return t;
    }
    // With add false this is only a look. warn_explicit needs that first, because whether to
    // record depends on the action chosen later.
    if (!add) return 0;
    return ZvDict_SetItem(registry, key, Zv_True) < 0 ? -1 : 0;
}

int record_pair(ZvObject* registry, ZvObject* text, ZvObject* category) {
    // This key has no line number, so one record covers the same text and category on any line.
    // The key made in warn_explicit adds the line.
    Ref key = Ref::steal(ZvTuple_Pack(2, text, category));
    if (!key) return -1;
    return already_warned(registry, key.get(), true);
}

// Derives a module name when the caller gave none: "pkg/mod.zv" becomes "pkg/mod", an empty name
// becomes "<unknown>", and a name without the suffix is used as it is. An empty Ref means an
// exception is set.
Ref module_from_filename(ZvObject* filename) {
    int t = ZvObject_IsTrue(filename);
    if (t < 0) return Ref();
    if (!t) return Ref::steal(ZvUnicode_FromString("<unknown>"));
    Zv_ssize_t n = 0;
    const char* s = _ZvUnicode_AsStringAndSize(filename, &n);
    if (!s) return Ref();
    if (n >= 3 && memcmp(s + n - 3, ".zv", 3) == 0) return Ref::steal(ZvUnicode_FromStringAndSize(s, n - 3));
    return Ref::borrow(filename);
}

// The source line with its leading spaces, tabs and form feeds removed.
Ref strip_leading_blanks(ZvObject* source) {
    if (!ZvUnicode_Check(source)) return Ref::borrow(source);
    const ZvCodeUnit* u = ZvUnicode_AS_UNICODE(source);
    Zv_ssize_t n = ZvUnicode_GET_SIZE(source);
    Zv_ssize_t skip = 0;
    while (skip < n && (u[skip] == ' ' || u[skip] == '\t' || u[skip] == '\014')) ++skip;
    if (skip == 0) return Ref::borrow(source);
    return Ref::steal(ZvUnicodeUCS2_FromUnicode(u + skip, n - skip));
}

// Printing is best effort: the write results are not looked at and the last step clears any error,
// so a broken stderr does not turn a warning into an exception.
void show_native(ZvObject* filename, Zv_ssize_t line, ZvObject* text, ZvObject* category,
                 ZvObject* source) {
    char buf[128];
    snprintf(buf, sizeof buf, ":%d: ", (int)line);
    Ref name = Ref::steal(ZvObject_GetAttrString(category, "__name__"));
    if (!name) {
        // Nothing is shown then, but the warning still counts as shown.
        ZvErr_Clear();
        return;
    }
    ZvObject* f = ZvSys_GetObject("stderr");
    if (!f) {
        fprintf(stderr, "lost sys.stderr\n");
        ZvErr_Clear();
        return;
    }
    ZvFile_WriteObject(filename, f, ZV_PRINT_RAW);
    ZvFile_WriteString(buf, f);
    ZvFile_WriteObject(name.get(), f, ZV_PRINT_RAW);
    ZvFile_WriteString(": ", f);
    ZvFile_WriteObject(text, f, ZV_PRINT_RAW);
    ZvFile_WriteString("\n", f);
    // Source text from the caller is preferred, as the module may not come from a readable file.
    // Otherwise the line is looked up on disk and indented by 2.
    if (source) {
        if (Ref stripped = strip_leading_blanks(source)) {
            ZvFile_WriteObject(stripped.get(), f, ZV_PRINT_RAW);
            ZvFile_WriteString("\n", f);
        }
    } else if (const char* path = ZvUnicode_Check(filename) ? _ZvUnicode_AsString(filename) : nullptr) {
        _Zv_DisplaySourceLine(f, path, static_cast<int>(line), 2);
    }
    ZvErr_Clear();
}

int show(ZvObject* message, ZvObject* category, ZvObject* filename, Zv_ssize_t line,
         ZvObject* text, ZvObject* source) {
    // Looked up for each warning, so a replaced showwarning is used at once. An empty hook without
    // an error means the library module or the attribute is absent, and the native printer takes
    // over.
    Ref hook = Ref::steal(library_attr("showwarning"));
    if (ZvErr_Occurred()) return -1;
    if (!hook) {
        show_native(filename, line, text, category, source);
        return 0;
    }
    if (!ZvFunction_Check(hook.get()) && !ZvMethod_Check(hook.get())) {
        ZvErr_SetString(ZvExc_TypeError, "warnings.showwarning() must be set to a function or method");
        return -1;
    }
    Ref ln = Ref::steal(ZvLong_FromSsize_t(line));
    if (!ln) return -1;
    // The hook is not given the source text; only the native printer uses it. An exception raised
    // by the hook becomes the caller's -1.
    Ref r = Ref::steal(ZvObject_CallFunctionObjArgs(hook.get(), message, category, filename, ln.get(), nullptr));
    return r ? 0 : -1;
}

// The central step: 0 (shown, silenced or ignored) or -1 with an exception set. source is
// the text of the warning's line when the caller has it.
int warn_explicit(ZvObject* category, ZvObject* message, ZvObject* filename, Zv_ssize_t line,
                  ZvObject* module, ZvObject* registry, ZvObject* source = nullptr) {
    if (registry && registry != Zv_None && !ZvDict_Check(registry)) {
        ZvErr_SetString(ZvExc_TypeError, "'registry' must be a dict");
        return -1;
    }
    // Without a registry nothing is remembered for the place, so under "default" or "module" each
    // call shows the warning again.
    bool have_registry = registry && registry != Zv_None;
    Ref mod;
    if (module) mod = Ref::borrow(module);
    else if (!(mod = module_from_filename(filename))) return -1;

    Ref text, msg;
    // Two forms are accepted. A Warning instance brings its own class, which replaces the category
    // argument; anything else is the text, and the category is called with it to make the
    // instance.
    int is_warning = ZvObject_IsInstance(message, ZvExc_Warning);
    if (is_warning < 0) return -1;
    if (is_warning) {
        if (!(text = Ref::steal(ZvObject_Str(message)))) return -1;
        category = reinterpret_cast<ZvObject*>(Zv_TYPE(message));
        msg = Ref::borrow(message);
    } else {
        text = Ref::borrow(message);
        if (!(msg = Ref::steal(ZvObject_CallFunctionObjArgs(category, message, nullptr)))) return -1;
    }
    // Holds the category to the end of the function, because script code runs in between while the
    // bare pointer is still in use.
    Ref cat = Ref::borrow(category);
    Ref ln = Ref::steal(ZvLong_FromSsize_t(line));
    if (!ln) return -1;
    Ref key = Ref::steal(ZvTuple_Pack(3, text.get(), category, ln.get()));
    if (!key) return -1;
    // Comes before the filters, so a place already recorded stays silent even when the filters
    // have changed since.
    if (have_registry) {
        int seen = already_warned(registry, key.get(), false);
        if (seen < 0) return -1;
        if (seen) return 0;
    }
    ZvObject* item = nullptr;
    const char* action = select_action(category, text.get(), line, mod.get(), &item);
    if (!action) return -1;
    Ref hold_item = Ref::borrow(item);
    // Raised before anything is recorded, so the same place raises again next time.
    if (strcmp(action, "error") == 0) {
        ZvErr_SetObject(category, msg.get());
        return -1;
    }
    // "always" skips the whole block: nothing is recorded, and each occurrence is shown.
    if (strcmp(action, "always") != 0) {
        // Recorded for "ignore" as well, so the next warning from this place ends at the early
        // test without walking the filters. It also happens before the display, so a place whose
        // display fails still counts as seen.
        if (have_registry && ZvDict_SetItem(registry, key.get(), Zv_True) < 0) return -1;
        if (strcmp(action, "ignore") == 0) return 0;
        if (strcmp(action, "once") == 0) {
            // The caller's registry is preferred, which limits "once" to whatever shares that
            // registry. The global one serves callers without a registry.
            ZvObject* reg = have_registry ? registry : in_force(once_registry, "onceregistry");
            if (ZvErr_Occurred()) return -1;
            int r = reg ? record_pair(reg, text.get(), category) : 0;
            // A result of 1 means the pair was seen before: silence, which counts as success.
            if (r != 0) return r < 0 ? -1 : 0;
        } else if (strcmp(action, "module") == 0) {
            if (have_registry) {
                int r = record_pair(registry, text.get(), category);
                if (r != 0) return r < 0 ? -1 : 0;
            }
        } else if (strcmp(action, "default") != 0) {
            Ref s = item ? Ref::steal(ZvObject_Str(item)) : Ref();
            const char* desc = s ? _ZvUnicode_AsString(s.get()) : nullptr;
            // Making the description may have failed; that error is dropped so that the one about
            // the action is reported.
            ZvErr_Clear();
            ZvErr_Format(ZvExc_RuntimeError, "Unrecognized action (%s) in warnings.filters:\n %s",
                         action, desc ? desc : "???");
            return -1;
        }
    }
    return show(msg.get(), category, filename, line, text.get(), source);
}

// tail must have exactly three letters, since the dot is looked for at the fourth byte from the
// end. Case is ignored: "mod.ZVC" ends with "zvc".
bool ends_with_ci(const char* s, Zv_ssize_t n, const char* tail) {
    return n >= 4 && s[n - 4] == '.' && strcasecmp(s + n - 3, tail) == 0;
}

// The place stack_level frames up: 0, or -1 with an error set.
int setup_context(Zv_ssize_t level, Ref* filename, Zv_ssize_t* line, Ref* module, Ref* registry) {
    ZvThreadState* ts = ZvThreadState_Get();
    ZvFrameInstance* f = ts ? ts->frame : nullptr;
    while (--level > 0 && f) f = f->f_back;
    ZvObject* globals;
    if (f) {
        globals = f->f_globals;
        *line = ZvCode_Addr2Line(f->f_code, f->f_lasti);
    } else {
        ZvObject* modules = ts && ts->interpreter ? ts->interpreter->modules : nullptr;
        ZvObject* sys = modules ? ZvDict_GetItemString(modules, "sys") : nullptr;
        globals = sys ? ZvModule_GetDict(sys) : nullptr;
        *line = 1;
    }
    if (!globals) {
        // Before the sys module exists the warning comes from "sys", with no registry.
        *module = Ref::steal(ZvUnicode_FromString("sys"));
        *filename = Ref::borrow(module->get());
        *registry = Ref();
        return *module ? 0 : -1;
    }
    // Kept in the module's own globals, so later warnings from that module find the same registry.
    // It is created on the first warning.
    ZvObject* reg = ZvDict_GetItemString(globals, "__warningregistry__");
    if (!reg) {
        if (!(*registry = Ref::steal(ZvDict_New()))) return -1;
        if (ZvDict_SetItemString(globals, "__warningregistry__", registry->get()) < 0) return -1;
    } else {
        *registry = Ref::borrow(reg);
    }
    ZvObject* name = ZvDict_GetItemString(globals, "__name__");
    *module = name ? Ref::borrow(name) : Ref::steal(ZvUnicode_FromString("<string>"));
    if (!*module) return -1;
    if (ZvObject* file = ZvDict_GetItemString(globals, "__file__")) {
        Zv_ssize_t n = 0;
        const char* s = ZvUnicode_Check(file) ? _ZvUnicode_AsStringAndSize(file, &n) : nullptr;
        // Dropping the last letter names the source in place of the compiled file: "mod.zvc" and
        // "mod.zvo" both become "mod.zv".
        if (s && (ends_with_ci(s, n, "zvc") || ends_with_ci(s, n, "zvo")))
            *filename = Ref::steal(ZvUnicode_FromStringAndSize(s, n - 1));
        else
            *filename = Ref::borrow(file);
        return *filename ? 0 : -1;
    }
    ZvErr_Clear();
    const char* m = _ZvUnicode_AsString(module->get());
    // A main program without __file__ is named after argv[0] when that is a true value, and
    // "__main__" otherwise. Other modules use their own name as the file name.
    if (m && strcmp(m, "__main__") == 0) {
        ZvObject* argv = ZvSys_GetObject("argv");
        if (argv && ZvList_Check(argv) && ZvList_GET_SIZE(argv) > 0 &&
            ZvObject_IsTrue(ZvList_GET_ITEM(argv, 0)) == 1)
            *filename = Ref::borrow(ZvList_GET_ITEM(argv, 0));
        else
            *filename = Ref::steal(ZvUnicode_FromString("__main__"));
        ZvErr_Clear();
    } else {
        *filename = Ref::borrow(module->get());
    }
    return *filename ? 0 : -1;
}

// The Refs own the place until warn_explicit returns. No source text is passed, so the native
// printer looks the line up itself.
int do_warn(ZvObject* message, ZvObject* category, Zv_ssize_t level) {
    Ref filename, module, registry;
    Zv_ssize_t line = 0;
    if (setup_context(level, &filename, &line, &module, &registry) < 0) return -1;
    return warn_explicit(category, message, filename.get(), line, module.get(), registry.get());
}

ZvObject* warnings_warn(ZvObject*, ZvObject* args, ZvObject* kwds) {
    static const char* kwlist[] = {"message", "category", "stacklevel", nullptr};
    ZvObject* message;
    ZvObject* category = nullptr;
    Zv_ssize_t level = 1;
    if (!ZvArg_ParseTupleAndKeywords(args, kwds, "O|On:warn", const_cast<char**>(kwlist), &message,
                                     &category, &level))
        return nullptr;
    int is_warning = ZvObject_IsInstance(message, ZvExc_Warning);
    if (is_warning < 0) return nullptr;
    // An instance decides the category by its class, whatever the category argument says.
    // UserWarning is used only when plain text comes with no category or None.
    if (is_warning) category = reinterpret_cast<ZvObject*>(Zv_TYPE(message));
    else if (!category || category == Zv_None) category = ZvExc_UserWarning;
    int sub = ZvObject_IsSubclass(category, ZvExc_Warning);
    if (sub < 0) return nullptr;
    if (!sub) {
        ZvErr_SetString(ZvExc_ValueError, "category is not a subclass of Warning");
        return nullptr;
    }
    if (do_warn(message, category, level) < 0) return nullptr;
    Zv_RETURN_NONE;
}

// The line lineno of the module's source through the loader named in its globals, when
// there is one with get_source: false with an exception set when that fails; *source stays
// empty when there is no source to be had.
bool source_from_loader(ZvObject* globals, int lineno, Ref* source) {
    // Having no usable source is not an error: true with an empty *source lets the warning go on
    // without it.
    if (!ZvDict_Check(globals)) return true;
    ZvObject* loader = ZvDict_GetItemString(globals, "__loader__");
    ZvObject* name = ZvDict_GetItemString(globals, "__name__");
    if (!loader || !name) return true;
    // Both were borrowed from globals, which the loader's code could change while it runs.
    Ref hold_loader = Ref::borrow(loader);
    Ref hold_name = Ref::borrow(name);
    Ref get_source = Ref::steal(ZvObject_GetAttrString(loader, "get_source"));
    if (!get_source) {
        // Any failure to fetch the attribute is treated as having no get_source. A failure inside
        // the call below is passed on to the caller.
        ZvErr_Clear();
        return true;
    }
    Ref text = Ref::steal(ZvObject_CallFunctionObjArgs(get_source.get(), name, nullptr));
    if (!text) return false;
    if (text.get() == Zv_None) return true;
    Ref lines = Ref::steal(ZvObject_CallMethod(text.get(), "splitlines", nullptr));
    if (!lines) return false;
    Zv_ssize_t index = static_cast<Zv_ssize_t>(lineno) - 1;
    if (ZvList_Check(lines.get())) {
        // Out of range (including a line number below 1) is the list's IndexError.
        ZvObject* item = ZvList_GetItem(lines.get(), index);
        if (!item) return false;
        *source = Ref::borrow(item);
        return true;
    }
    *source = Ref::steal(ZvSequence_GetItem(lines.get(), index));
    return static_cast<bool>(*source);
}

ZvObject* warnings_warn_explicit(ZvObject*, ZvObject* args, ZvObject* kwds) {
    static const char* kwlist[] = {"message", "category", "filename", "lineno",
                                   "module", "registry", "module_globals", nullptr};
    ZvObject *message, *category, *filename;
    int lineno;
    ZvObject *module = nullptr, *registry = nullptr, *globals = nullptr;
    if (!ZvArg_ParseTupleAndKeywords(args, kwds, "OOOi|OOO:warn_explicit", const_cast<char**>(kwlist),
                                     &message, &category, &filename, &lineno, &module, &registry,
                                     &globals))
        return nullptr;
    Ref source;
    // The source is fetched before the filters are asked, so a failing loader fails the call even
    // for a warning that would be ignored.
    if (globals && !source_from_loader(globals, lineno, &source)) return nullptr;
    if (warn_explicit(category, message, filename, lineno, module, registry, source.get()) < 0)
        return nullptr;
    Zv_RETURN_NONE;
}

// The functions take a third argument for keywords, so they are cast to the table's type; the
// METH_WITH_KEYWORDS flag goes with that signature and must stay with it.
ZvMethodEntry warnings_functions[] = {
    {"warn", reinterpret_cast<ZvCFunctionFn>(reinterpret_cast<void (*)()>(warnings_warn)),
     METH_POSITIONAL | METH_WITH_KEYWORDS, "Issue a warning, or maybe ignore it or raise an exception."},
    {"warn_explicit",
     reinterpret_cast<ZvCFunctionFn>(reinterpret_cast<void (*)()>(warnings_warn_explicit)),
     METH_POSITIONAL | METH_WITH_KEYWORDS, "Low-level inferface to warnings functionality."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef warnings_module = {
    ZvModuleDefHead_INIT, "_warnings",
    "_warnings provides basic warning filtering support.\n"
    "It is a helper module to speed up interpreter start-up.",
    0, warnings_functions, nullptr, nullptr, nullptr, nullptr,
};

// May be called any number of times; after the first success it returns at once. Everything is
// built in local Refs and stored only when complete, so a failure leaves the statics null and a
// later call starts over.
bool init_state() {
    if (filters) return true;
    const char* bytes_action =
        Zv_BytesWarningFlag >= 2 ? "error" : Zv_BytesWarningFlag == 1 ? "default" : "ignore";
    Ref list = Ref::steal(ZvList_New(0));
    if (!list) return false;
    struct Initial {
        const char* action;
        ZvObject* category;
    } initial[] = {{"ignore", ZvExc_PendingDeprecationWarning},
                   {"ignore", ZvExc_ImportWarning},
                   {bytes_action, ZvExc_BytesWarning}};
    for (const Initial& i : initial) {
        Ref f = Ref::steal(make_filter(i.action, i.category));
        if (!f || ZvList_Append(list.get(), f.get()) < 0) return false;
    }
    Ref once = Ref::steal(ZvDict_New());
    Ref def = Ref::steal(ZvUnicode_InternFromString("default"));
    if (!once || !def) return false;
    // release hands each reference over to its static, which keeps it from then on.
    filters = list.release();
    once_registry = once.release();
    default_action = def.release();
    return true;
}

}  // namespace

extern "C" {

ZvObject* _ZvWarnings_Init(void) {
    if (!init_state()) return nullptr;
    Ref m = Ref::steal(ZvModule_Create2(&warnings_module, ZV_API_VERSION));
    if (!m) return nullptr;
    // The module exposes the same objects that the statics hold, so an in-place change to
    // _warnings.filters takes effect here until the library module supplies its own list.
    ZvObject* const attrs[] = {filters, once_registry, default_action};
    const char* const names[] = {"filters", "once_registry", "default_action"};
    for (int i = 0; i < 3; i++) {
        // ZvModule_AddObject takes over a reference when it succeeds, so one is added for it and
        // the static keeps its own.
        Zv_INCREF(attrs[i]);
        if (ZvModule_AddObject(m.get(), names[i], attrs[i]) < 0) return nullptr;
    }
    return m.release();
}

// Native code may warn before _warnings is set up, hence the init_state call. A result of -1 means
// an exception is set, possibly the warning itself turned into an error, so the caller must stop
// and pass it on.
int ZvErr_WarnEx(ZvObject* category, const char* text, Zv_ssize_t stack_level) {
    if (!init_state()) return -1;
    Ref message = Ref::steal(ZvUnicode_FromString(text));
    if (!message) return -1;
    return do_warn(message.get(), category ? category : ZvExc_RuntimeWarning, stack_level);
}

int ZvErr_Warn(ZvObject* category, const char* text) { return ZvErr_WarnEx(category, text, 1); }

// The caller names the place, so no frame is examined. A null module is derived from filename, and
// a null registry means the place is not remembered.
int ZvErr_WarnExplicit(ZvObject* category, const char* text, const char* filename, int lineno,
                       const char* module, ZvObject* registry) {
    if (!init_state()) return -1;
    Ref message = Ref::steal(ZvUnicode_FromString(text));
    Ref file = Ref::steal(ZvUnicode_FromString(filename));
    if (!message || !file) return -1;
    Ref mod;
    if (module && !(mod = Ref::steal(ZvUnicode_FromString(module)))) return -1;
    return warn_explicit(category ? category : ZvExc_RuntimeWarning, message.get(), file.get(),
                         lineno, mod.get(), registry);
}

}  // extern "C"

namespace zv {

// Gives other C++ code a way to reach init_state, which is private to the unnamed namespace.
bool warnings_init_state() { return init_state(); }

}  // namespace zv
