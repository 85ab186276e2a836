// Symbol tables: the walk that records how every scope mentions its names, and the
// analysis that decides each name's scope (local, global, free or cell).
#include <cstdio>
#include <cstring>

#include "zelvan.h"
#include "zv_ast.h"
#include "zv_symtable.h"
#include "expr_spine.hpp"
#include "ref.hpp"

// Builds the symbol table of a parsed module in two passes. ZvSymtable_Build first sends a Walker
// over the syntax tree. It opens one ZvSTEntryInstance per module, function, class, lambda or
// comprehension and ORs flags for each name mentioned into that entry's ste_symbols. Then
// analyze_block descends through ste_children, handing the names bound outside down to each block
// and free names back up, and stores the resulting scope in the upper bits of the same integers.
// Entries are keyed by the address of their syntax node, so ZvSymtable_Lookup needs the very nodes
// that were walked, and ZvST_GetScope reads the scope bits back.
extern "C" int ZvErr_WarnExplicit(ZvObject* category, const char* text, const char* filename,
                                  int lineno, const char* module, ZvObject* registry);

using zv::Ref;

namespace {

// ---- the entry type -------------------------------------------------------------------

ZvSTEntryInstance* ste_new(ZvSymtable* st, ZvObject* name, ZvBlockType type, void* key,
                           int lineno) {
    Ref k = Ref::steal(ZvLong_FromVoidPtr(key));
    if (!k) return nullptr;
    auto* ste = reinterpret_cast<ZvSTEntryInstance*>(_ZvObject_New(&ZvSTEntry_Type));
    if (ste == nullptr) return nullptr;
    // A plain pointer back to the table, not a counted reference; ste_dealloc merely clears it.
    // The entries are owned through st_blocks and the parent's ste_children.
    ste->ste_table = st;
    ste->ste_id = k.release();
    Zv_INCREF(name);
    ste->ste_name = name;
    // The three containers are null before anything is allocated, so a half-built entry can go
    // through ste_dealloc, whose XDECREFs skip nulls.
    ste->ste_symbols = nullptr;
    ste->ste_varnames = nullptr;
    ste->ste_children = nullptr;
    ste->ste_type = type;
    ste->ste_opt_flags = 0;
    ste->ste_nested = 0;
    ste->ste_generator = 0;
    ste->ste_varargs = 0;
    ste->ste_varkeywords = 0;
    ste->ste_returns_value = 0;
    ste->ste_lineno = lineno;
    ste->ste_tmpname = 0;
    ste->ste_symbols = ZvDict_New();
    ste->ste_varnames = ZvList_New(0);
    ste->ste_children = ZvList_New(0);
    // One test covers three allocations: whichever failed, dropping the entry releases the others
    // together with the id and the name.
    if (!ste->ste_symbols || !ste->ste_varnames || !ste->ste_children) {
        Zv_DECREF(reinterpret_cast<ZvObject*>(ste));
        return nullptr;
    }
    // st_cur is still the enclosing block here, because enter_block switches it after this call. A
    // function inside a function is nested, and so is anything deeper. A method of a module-level
    // class is not: the class is neither a function nor nested itself.
    if (st->st_cur != nullptr && (st->st_cur->ste_nested || st->st_cur->ste_type == TYPE_FUNCTION))
        ste->ste_nested = 1;
    // The dict takes its own reference, so the one from _ZvObject_New is left for the caller. If
    // the insert fails, dropping that one destroys the entry.
    if (ZvDict_SetItem(st->st_blocks, ste->ste_id, reinterpret_cast<ZvObject*>(ste)) < 0) {
        Zv_DECREF(reinterpret_cast<ZvObject*>(ste));
        return nullptr;
    }
    return ste;
}

// Runs when the last reference goes, which may be after the table is freed if a caller of
// ZvSymtable_Lookup still holds the entry. It therefore must not follow ste_table.
void ste_dealloc(ZvObject* self) {
    auto* ste = reinterpret_cast<ZvSTEntryInstance*>(self);
    ste->ste_table = nullptr;
    Zv_XDECREF(ste->ste_id);
    Zv_XDECREF(ste->ste_name);
    Zv_XDECREF(ste->ste_symbols);
    Zv_XDECREF(ste->ste_varnames);
    Zv_XDECREF(ste->ste_children);
    ZvObject_Free(self);
}

ZvObject* ste_repr(ZvObject* self) {
    auto* ste = reinterpret_cast<ZvSTEntryInstance*>(self);
    return ZvUnicode_FromFormat("<symtable entry %U(%ld), line %d>", ste->ste_name,
                                ZvLong_AsLong(ste->ste_id), ste->ste_lineno);
}

constexpr int kMemberInt = 1;
constexpr int kMemberObject = 6;
constexpr int kMemberReadonly = 1;

// The kind has to match the C type of the field, since the value is read straight from the struct
// at this offset. Each row is read-only, so code that inspects an entry cannot change what the
// passes recorded.
#define STE_MEMBER(name, field, kind) \
    {name, kind, offsetof(ZvSTEntryInstance, field), kMemberReadonly, nullptr}

// The exposed names drop the ste_ prefix, except that ste_opt_flags appears as "optimized". The
// row with a null name ends the table.
ZvMemberEntry ste_members[] = {
    STE_MEMBER("id", ste_id, kMemberObject),
    STE_MEMBER("name", ste_name, kMemberObject),
    STE_MEMBER("symbols", ste_symbols, kMemberObject),
    STE_MEMBER("varnames", ste_varnames, kMemberObject),
    STE_MEMBER("children", ste_children, kMemberObject),
    STE_MEMBER("optimized", ste_opt_flags, kMemberInt),
    STE_MEMBER("nested", ste_nested, kMemberInt),
    STE_MEMBER("type", ste_type, kMemberInt),
    STE_MEMBER("lineno", ste_lineno, kMemberInt),
    {nullptr, 0, 0, 0, nullptr},
};

// ---- the names the walk introduces ----------------------------------------------------

ZvObject* g_top;
ZvObject* g_lambda;
ZvObject* g_genexpr;
ZvObject* g_listcomp;
ZvObject* g_setcomp;
ZvObject* g_dictcomp;
ZvObject* g_class;   // "__class__"
ZvObject* g_locals;  // "__locals__"

// Fills the slot on first use and keeps the string for later builds. A failed attempt leaves the
// slot null, so the next build tries again. Interning gives one object per text, which is what
// allows comparing by pointer.
bool intern_once(ZvObject** slot, const char* text) {
    if (*slot == nullptr) *slot = ZvUnicode_InternFromString(text);
    return *slot != nullptr;
}

// ---- the first pass -------------------------------------------------------------------

struct Walker {
    // Borrowed: ZvSymtable_Build creates the table and frees it on failure, and the walker just
    // moves its st_cur and st_stack.
    ZvSymtable* st;

    ZvSTEntryInstance* cur() const { return st->st_cur; }

    // Makes a new entry current and parks the enclosing one on st_stack. Each successful call
    // needs one exit_block, also when the walk of the body fails. The key must be the node that
    // later code will pass to ZvSymtable_Lookup.
    bool enter_block(ZvObject* name, ZvBlockType type, void* key, int lineno) {
        ZvSTEntryInstance* prev = st->st_cur;
        if (prev != nullptr) {
            // The parent is pushed before the new entry exists. If ste_new then fails, st_cur
            // still owns its own reference to the parent, so ZvSymtable_Free releases both
            // correctly.
            if (ZvList_Append(st->st_stack, reinterpret_cast<ZvObject*>(prev)) < 0) return false;
        }
        ZvSTEntryInstance* ste = ste_new(st, name, type, key, lineno);
        if (ste == nullptr) return false;
        if (prev != nullptr) Zv_DECREF(reinterpret_cast<ZvObject*>(prev));  // the stack holds it
        st->st_cur = ste;
        if (name == g_top) st->st_global = ste->ste_symbols;
        if (prev != nullptr) {
            // Children are listed in the order the walk enters them, and analyze_block later
            // visits them in that same order.
            if (ZvList_Append(prev->ste_children, reinterpret_cast<ZvObject*>(ste)) < 0) return false;
        }
        return true;
    }

    // Drops the current block and makes its parent current again. The finished entry survives
    // because st_blocks and the parent's ste_children still hold it. After the module block the
    // stack is empty and st_cur stays null.
    bool exit_block() {
        Zv_CLEAR(st->st_cur);
        Zv_ssize_t n = ZvList_Size(st->st_stack);
        if (n > 0) {
            ZvObject* prev = ZvList_GetItem(st->st_stack, n - 1);
            // The list gives a borrowed reference, so st_cur needs its own before the slice
            // deletion below drops the one held by the stack.
            Zv_INCREF(prev);
            st->st_cur = reinterpret_cast<ZvSTEntryInstance*>(prev);
            if (ZvList_SetSlice(st->st_stack, n - 1, n, nullptr) < 0) return false;
        }
        return true;
    }

    // Merges one mention of a name into the current block. Flags accumulate: for x = x the target
    // stores DEF_LOCAL and the value then adds USE, leaving DEF_LOCAL | USE. Keys are mangled with
    // st_private, so code that reads ste_symbols must use the mangled form as well.
    bool add_def(ZvObject* name, int flag) {
        Ref mangled = Ref::steal(_Zv_Mangle(st->st_private, name));
        if (!mangled) return false;
        ZvObject* dict = cur()->ste_symbols;
        int val = flag;
        ZvObject* o = ZvDict_GetItem(dict, mangled.get());
        if (o != nullptr) {
            val = static_cast<int>(ZvLong_AsLong(o));
            // A second DEF_PARAM for the same name means the parameter list repeats it, as in def
            // f(a, a). The test compares mangled names, while the message shows the name as
            // written.
            if ((flag & DEF_PARAM) && (val & DEF_PARAM)) {
                ZvErr_Format(ZvExc_SyntaxError, "duplicate argument '%U' in function definition", name);
                ZvErr_SyntaxLocation(st->st_filename, cur()->ste_lineno);
                return false;
            }
            val |= flag;
        }
        Ref v = Ref::steal(ZvLong_FromLong(val));
        if (!v || ZvDict_SetItem(dict, mangled.get(), v.get()) < 0) return false;
        // ste_varnames collects parameters in the order they are added, so the order of calls in
        // visit_arguments fixes the order of this list.
        if (flag & DEF_PARAM) {
            if (ZvList_Append(cur()->ste_varnames, mangled.get()) < 0) return false;
        } else if (flag & DEF_GLOBAL) {
            // A global declaration inside a function also marks the name in the module's symbols,
            // even if the module never mentions it. Flags already there are kept by the OR.
            int g = flag;
            ZvObject* go = ZvDict_GetItem(st->st_global, mangled.get());
            if (go != nullptr) g |= static_cast<int>(ZvLong_AsLong(go));
            Ref gv = Ref::steal(ZvLong_FromLong(g));
            if (!gv || ZvDict_SetItem(st->st_global, mangled.get(), gv.get()) < 0) return false;
        }
        return true;
    }

    // Returns the flags recorded so far in the current block, mangled the same way as in add_def.
    // Zero means either that the name is unknown or that mangling failed, so the caller has to
    // check ZvErr_Occurred.
    int lookup(ZvObject* name) {
        Ref mangled = Ref::steal(_Zv_Mangle(st->st_private, name));
        if (!mangled) return 0;
        ZvObject* o = ZvDict_GetItem(cur()->ste_symbols, mangled.get());
        return o ? static_cast<int>(ZvLong_AsLong(o)) : 0;
    }

    // Reserves a hidden local for a with statement or a comprehension result. The brackets keep it
    // apart from any identifier in the source. The counter belongs to the block and is raised
    // first, so a block gets _[1], then _[2], with no reuse.
    bool new_tmpname() {
        char buf[32];
        std::snprintf(buf, sizeof buf, "_[%d]", ++cur()->ste_tmpname);
        Ref name = Ref::steal(ZvUnicode_InternFromString(buf));
        return name && add_def(name.get(), DEF_LOCAL);
    }

    // Names a parameter that the source does not spell out. Position 0 gives ".0", and the leading
    // dot keeps it from matching an identifier.
    bool implicit_arg(int pos) {
        Ref name = Ref::steal(ZvUnicode_FromFormat(".%d", pos));
        return name && add_def(name.get(), DEF_PARAM);
    }

    bool warn(const char* text, int lineno) {
        if (ZvErr_WarnExplicit(ZvExc_SyntaxWarning, text, st->st_filename, lineno, nullptr,
                               nullptr) < 0) {
            // A negative result means an exception is set, for instance because warnings are
            // turned into errors. A SyntaxWarning is then replaced by a SyntaxError with a
            // location; other exceptions pass through unchanged.
            if (ZvErr_ExceptionMatches(ZvExc_SyntaxWarning)) {
                ZvErr_SetString(ZvExc_SyntaxError, text);
                ZvErr_SyntaxLocation(st->st_filename, cur()->ste_lineno);
            }
            return false;
        }
        return true;
    }

    bool visit_seq_stmt(asdl_seq* seq) {
        for (int i = 0; i < asdl_seq_LEN(seq); ++i)
            if (!visit_stmt(static_cast<ZvAstStmt*>(asdl_seq_GET(seq, i)))) return false;
        return true;
    }
    bool visit_seq_expr(asdl_seq* seq) {
        for (int i = 0; i < asdl_seq_LEN(seq); ++i) {
            auto* e = static_cast<ZvAstExpr*>(asdl_seq_GET(seq, i));
            // Null elements are allowed and skipped, so a list such as kw_defaults can mark a
            // parameter without a default by a null entry.
            if (e != nullptr && !visit_expr(e)) return false;
        }
        return true;
    }

    bool visit_params(asdl_seq* args) {
        for (int i = 0; i < asdl_seq_LEN(args); ++i) {
            auto* a = static_cast<ZvAstArg*>(asdl_seq_GET(args, i));
            if (!add_def(a->arg, DEF_PARAM)) return false;
        }
        return true;
    }

    // Records the parameters in the current block, so the function's block must already be
    // entered. Keyword-only names come before the starred ones: def f(a, *b, c, **d) gives
    // ste_varnames a, c, b, d.
    bool visit_arguments(ZvAstArguments* a) {
        if (!visit_params(a->args) || !visit_params(a->kwonlyargs)) return false;
        if (a->vararg) {
            if (!add_def(a->vararg, DEF_PARAM)) return false;
            cur()->ste_varargs = 1;
        }
        if (a->kwarg) {
            if (!add_def(a->kwarg, DEF_PARAM)) return false;
            cur()->ste_varkeywords = 1;
        }
        return true;
    }

    bool visit_argannotations(asdl_seq* args) {
        for (int i = 0; i < asdl_seq_LEN(args); ++i) {
            auto* a = static_cast<ZvAstArg*>(asdl_seq_GET(args, i));
            if (a->annotation && !visit_expr(a->annotation)) return false;
        }
        return true;
    }

    // Runs before the function's block is entered, so names in annotations count as uses in the
    // enclosing block, not in the function.
    bool visit_annotations(ZvAstStmt* s) {
        ZvAstArguments* a = s->v.FunctionDef.args;
        if (!visit_argannotations(a->args)) return false;
        if (a->varargannotation && !visit_expr(a->varargannotation)) return false;
        if (a->kwargannotation && !visit_expr(a->kwargannotation)) return false;
        if (!visit_argannotations(a->kwonlyargs)) return false;
        if (s->v.FunctionDef.returns && !visit_expr(s->v.FunctionDef.returns)) return false;
        return true;
    }

    // Records the one name an import binds. import a.b.c binds a, import a.b as c binds c, and a
    // star import binds nothing here but sets a flag on the module block.
    bool visit_alias(ZvAstAlias* a) {
        ZvObject* store = a->asname ? a->asname : a->name;
        Ref bound = Ref::borrow(store);
        Zv_ssize_t n = ZvUnicode_GET_SIZE(store);
        const ZvCodeUnit* u = ZvUnicode_AS_UNICODE(store);
        for (Zv_ssize_t i = 0; i < n; ++i) {
            // Cut at the first dot: for "a.b.c" the loop stops at i = 1 and keeps one unit, "a".
            // Without a dot the whole name stays bound.
            if (u[i] == '.') {
                bound = Ref::steal(ZvUnicodeUCS2_FromUnicode(u, i));
                if (!bound) return false;
                break;
            }
        }
        if (ZvUnicode_CompareWithASCIIString(a->name, "*") != 0) return add_def(bound.get(), DEF_IMPORT);
        if (cur()->ste_type != TYPE_MODULE) {
            ZvErr_SetString(ZvExc_SyntaxError, "import * only allowed at module level");
            ZvErr_SyntaxLocation(st->st_filename, cur()->ste_lineno);
            return false;
        }
        // The imported names cannot be known at this point, so the block just remembers that some
        // may appear.
        cur()->ste_opt_flags |= OPT_IMPORT_STAR;
        return true;
    }

    // Shared by global and nonlocal, which differ in their flag and warning texts. Earlier use or
    // assignment in the same block gives a warning, and the declaration still takes effect unless
    // the warning was raised as an error.
    bool visit_declaration(ZvAstStmt* s, asdl_seq* names, int flag, const char* assigned,
                           const char* used) {
        for (int i = 0; i < asdl_seq_LEN(names); ++i) {
            auto* name = static_cast<ZvObject*>(asdl_seq_GET(names, i));
            int cur_flags = lookup(name);
            // lookup returns 0 on failure too, so without this test a mangling error would look
            // like a name not seen before.
            if (ZvErr_Occurred()) return false;
            if (cur_flags & (DEF_LOCAL | USE)) {
                Ref utf8 = Ref::steal(ZvUnicode_AsUTF8String(name));
                if (!utf8) return false;
                char buf[256];
                // Assignment wins when both flags are set: after x = 1 and print(x), global x
                // reports the assignment.
                std::snprintf(buf, sizeof buf, (cur_flags & DEF_LOCAL) ? assigned : used,
                              ZvBytes_AS_STRING(utf8.get()));
                if (!warn(buf, s->lineno)) return false;
            }
            if (!add_def(name, flag)) return false;
        }
        return true;
    }

    bool visit_stmt(ZvAstStmt* s) {
        switch (s->kind) {
            case FunctionDef_kind: {
                ZvAstArguments* a = s->v.FunctionDef.args;
                if (!add_def(s->v.FunctionDef.name, DEF_LOCAL)) return false;
                // Defaults, annotations and decorators are evaluated where the def stands, so they
                // are walked before enter_block. Moving them after it would record their names in
                // the function's own block.
                if (!visit_seq_expr(a->defaults) || !visit_seq_expr(a->kw_defaults)) return false;
                if (!visit_annotations(s)) return false;
                if (!visit_seq_expr(s->v.FunctionDef.decorator_list)) return false;
                if (!enter_block(s->v.FunctionDef.name, TYPE_FUNCTION, s, s->lineno)) return false;
                bool ok = visit_arguments(a) && visit_seq_stmt(s->v.FunctionDef.body);
                // exit_block comes first so the parent is restored even when the body failed; with
                // the operands swapped, a failure would leave the function's block current. The
                // other block-opening cases follow the same pattern.
                return exit_block() && ok;
            }
            case ClassDef_kind: {
                if (!add_def(s->v.ClassDef.name, DEF_LOCAL)) return false;
                if (!visit_seq_expr(s->v.ClassDef.bases)) return false;
                for (int i = 0; i < asdl_seq_LEN(s->v.ClassDef.keywords); ++i) {
                    auto* k = static_cast<ZvAstKeyword*>(asdl_seq_GET(s->v.ClassDef.keywords, i));
                    if (!visit_expr(k->value)) return false;
                }
                if (s->v.ClassDef.starargs && !visit_expr(s->v.ClassDef.starargs)) return false;
                if (s->v.ClassDef.kwargs && !visit_expr(s->v.ClassDef.kwargs)) return false;
                if (!visit_seq_expr(s->v.ClassDef.decorator_list)) return false;
                if (!enter_block(s->v.ClassDef.name, TYPE_CLASS, s, s->lineno)) return false;
                // Each class body defines __class__ and takes __locals__ as a parameter. The
                // former lets methods that use super reach the class through a cell, which
                // analyze_cells sets up.
                bool ok = add_def(g_class, DEF_LOCAL) && add_def(g_locals, DEF_PARAM);
                ZvObject* saved = st->st_private;
                // From here names are mangled for this class. The old value is put back
                // afterwards, so code following a nested class is mangled for the outer class
                // again. Bases, keywords and decorators were walked earlier and use the outer
                // setting.
                st->st_private = s->v.ClassDef.name;
                ok = ok && visit_seq_stmt(s->v.ClassDef.body);
                st->st_private = saved;
                return exit_block() && ok;
            }
            case Return_kind:
                if (s->v.Return.value) {
                    if (!visit_expr(s->v.Return.value)) return false;
                    cur()->ste_returns_value = 1;
                    // Visited after the value, so return (yield 1) is caught here as well: the
                    // yield has already set ste_generator. When the yield comes later in the body,
                    // the Yield_kind case of visit_expr raises the same error.
                    if (cur()->ste_generator) {
                        ZvErr_SetString(ZvExc_SyntaxError, "'return' with argument inside generator");
                        ZvErr_SyntaxLocation(st->st_filename, s->lineno);
                        return false;
                    }
                }
                return true;
            case Delete_kind:
                return visit_seq_expr(s->v.Delete.targets);
            case Assign_kind:
                return visit_seq_expr(s->v.Assign.targets) && visit_expr(s->v.Assign.value);
            case AugAssign_kind:
                return visit_expr(s->v.AugAssign.target) && visit_expr(s->v.AugAssign.value);
            case For_kind:
                return visit_expr(s->v.For.target) && visit_expr(s->v.For.iter) &&
                       visit_seq_stmt(s->v.For.body) && visit_seq_stmt(s->v.For.orelse);
            case While_kind:
                return visit_expr(s->v.While.test) && visit_seq_stmt(s->v.While.body) &&
                       visit_seq_stmt(s->v.While.orelse);
            case If_kind:
                // An elif chain nests through orelse; walk it as a loop.
                for (;;) {
                    if (!visit_expr(s->v.If.test) || !visit_seq_stmt(s->v.If.body)) return false;
                    asdl_seq* orelse = s->v.If.orelse;
                    // An orelse holding a single if statement is an elif or looks just like one.
                    // No block opens here, so continuing with it in place of s records the same
                    // names without deepening the call stack.
                    if (asdl_seq_LEN(orelse) == 1 &&
                        static_cast<ZvAstStmt*>(asdl_seq_GET(orelse, 0))->kind == If_kind) {
                        s = static_cast<ZvAstStmt*>(asdl_seq_GET(orelse, 0));
                        continue;
                    }
                    return visit_seq_stmt(orelse);
                }
            case With_kind:
                // The with statement needs one hidden name, and a second when there is an as
                // target. In a block with no earlier hidden names, with a as b: reserves _[1] and
                // _[2].
                if (!new_tmpname() || !visit_expr(s->v.With.context_expr)) return false;
                if (s->v.With.optional_vars) {
                    if (!new_tmpname() || !visit_expr(s->v.With.optional_vars)) return false;
                }
                return visit_seq_stmt(s->v.With.body);
            case Raise_kind:
                if (s->v.Raise.exc) {
                    if (!visit_expr(s->v.Raise.exc)) return false;
                    if (s->v.Raise.cause && !visit_expr(s->v.Raise.cause)) return false;
                }
                return true;
            case TryExcept_kind:
                // Names enter ste_symbols in walking order, so those of the else part come ahead
                // of those in the handlers, though the handlers stand first in the source.
                if (!visit_seq_stmt(s->v.TryExcept.body) || !visit_seq_stmt(s->v.TryExcept.orelse))
                    return false;
                for (int i = 0; i < asdl_seq_LEN(s->v.TryExcept.handlers); ++i) {
                    auto* h = static_cast<ZvAstExceptHandler*>(asdl_seq_GET(s->v.TryExcept.handlers, i));
                    if (h->v.ExceptHandler.type && !visit_expr(h->v.ExceptHandler.type)) return false;
                    // The name after as is a binding in the current block; a handler does not open
                    // a block of its own.
                    if (h->v.ExceptHandler.name && !add_def(h->v.ExceptHandler.name, DEF_LOCAL))
                        return false;
                    if (!visit_seq_stmt(h->v.ExceptHandler.body)) return false;
                }
                return true;
            case TryFinally_kind:
                return visit_seq_stmt(s->v.TryFinally.body) && visit_seq_stmt(s->v.TryFinally.finalbody);
            case Assert_kind:
                if (!visit_expr(s->v.Assert.test)) return false;
                return s->v.Assert.msg == nullptr || visit_expr(s->v.Assert.msg);
            case Import_kind:
            case ImportFrom_kind: {
                asdl_seq* names = s->kind == Import_kind ? s->v.Import.names : s->v.ImportFrom.names;
                for (int i = 0; i < asdl_seq_LEN(names); ++i)
                    if (!visit_alias(static_cast<ZvAstAlias*>(asdl_seq_GET(names, i)))) return false;
                return true;
            }
            case Global_kind:
                return visit_declaration(s, s->v.Global.names, DEF_GLOBAL,
                                         "name '%.400s' is assigned to before global declaration",
                                         "name '%.400s' is used prior to global declaration");
            case Nonlocal_kind:
                return visit_declaration(s, s->v.Nonlocal.names, DEF_NONLOCAL,
                                         "name '%.400s' is assigned to before nonlocal declaration",
                                         "name '%.400s' is used prior to nonlocal declaration");
            case Expr_kind:
                return visit_expr(s->v.Expr.value);
            case Pass_kind:
            case Break_kind:
            case Continue_kind:
                return true;
        }
        return true;
    }

    // Absent bounds are null and skipped, as in a[1:] where upper and step are missing. An
    // extended slice recurses once per dimension.
    bool visit_slice(ZvAstSlice* sl) {
        switch (sl->kind) {
            case Slice_kind:
                if (sl->v.Slice.lower && !visit_expr(sl->v.Slice.lower)) return false;
                if (sl->v.Slice.upper && !visit_expr(sl->v.Slice.upper)) return false;
                if (sl->v.Slice.step && !visit_expr(sl->v.Slice.step)) return false;
                return true;
            case ExtSlice_kind:
                for (int i = 0; i < asdl_seq_LEN(sl->v.ExtSlice.dims); ++i)
                    if (!visit_slice(static_cast<ZvAstSlice*>(asdl_seq_GET(sl->v.ExtSlice.dims, i))))
                        return false;
                return true;
            case Index_kind:
                return visit_expr(sl->v.Index.value);
        }
        return true;
    }

    // Walks any comprehension as a function block of its own. For a dict comprehension elt is the
    // key and value the value; the other kinds pass a null value. At least one generator is
    // required, since the first is read without a check.
    bool visit_comprehension(ZvAstExpr* e, ZvObject* name, asdl_seq* generators, ZvAstExpr* elt,
                             ZvAstExpr* value) {
        bool is_generator = e->kind == GeneratorExp_kind;
        auto* outer = static_cast<ZvAstComprehension*>(asdl_seq_GET(generators, 0));
        // The first iterable belongs to the enclosing block and reaches the inner one as the
        // parameter ".0". In [x for x in a if y], a is a use outside, while x and y are recorded
        // inside.
        if (!visit_expr(outer->iter)) return false;
        if (!enter_block(name, TYPE_FUNCTION, e, e->lineno)) return false;
        cur()->ste_generator = is_generator;
        // A list, set or dict comprehension needs a hidden local for the collection it builds; a
        // generator expression yields its items and gets none.
        bool ok = implicit_arg(0) && (is_generator || new_tmpname()) && visit_expr(outer->target) &&
                  visit_seq_expr(outer->ifs);
        // Starts at 1 because the first generator was split up above. Later iterables are
        // evaluated inside the block, so they can use the targets of earlier generators.
        for (int i = 1; ok && i < asdl_seq_LEN(generators); ++i) {
            auto* c = static_cast<ZvAstComprehension*>(asdl_seq_GET(generators, i));
            ok = visit_expr(c->target) && visit_expr(c->iter) && visit_seq_expr(c->ifs);
        }
        // The value is walked before the key, so its names are entered into ste_symbols first.
        if (ok && value) ok = visit_expr(value);
        ok = ok && visit_expr(elt);
        return exit_block() && ok;
    }

    bool visit_call_parts(ZvAstExpr* e) {
        if (!visit_seq_expr(e->v.Call.args)) return false;
        for (int i = 0; i < asdl_seq_LEN(e->v.Call.keywords); ++i) {
            auto* k = static_cast<ZvAstKeyword*>(asdl_seq_GET(e->v.Call.keywords, i));
            if (!visit_expr(k->value)) return false;
        }
        if (e->v.Call.starargs && !visit_expr(e->v.Call.starargs)) return false;
        if (e->v.Call.kwargs && !visit_expr(e->v.Call.kwargs)) return false;
        return true;
    }

    // The value under a call, subscript or attribute: a chain of such loads below it is
    // walked as a loop, innermost operand first, then the parts of each link from the inside
    // out (the order a recursive walk takes), so a long chain does not recurse.
    bool visit_trailer_value(ZvAstExpr* v) {
        // Without a further link below there is nothing to flatten, and the ordinary walk avoids
        // collecting a spine.
        if (zv::load_trailer_value(v) == nullptr) return visit_expr(v);
        zv::ExprSpine spine;
        if (!spine.collect_links(v, zv::load_trailer_value) || !visit_expr(spine.innermost())) return false;
        for (Zv_ssize_t i = spine.size(); i-- > 0;) {
            // For a.b(c)[d] the innermost operand is a. The attribute link adds nothing, since b
            // is no variable, then the call contributes c and the subscript contributes d.
            ZvAstExpr* link = spine[i];
            if (link->kind == Call_kind ? !visit_call_parts(link)
                : link->kind == Subscript_kind ? !visit_slice(link->v.Subscript.slice) : false)
                return false;
        }
        return true;
    }

    bool visit_expr(ZvAstExpr* e) {
        switch (e->kind) {
            case BoolOp_kind:
                return visit_seq_expr(e->v.BoolOp.values);
            case BinOp_kind: {
                // Long operator chains nest along `left`: walk that spine as a loop.
                if (e->v.BinOp.left->kind != BinOp_kind)
                    return visit_expr(e->v.BinOp.left) && visit_expr(e->v.BinOp.right);
                // For a + b + c the innermost operand is a, and the loop then takes b and c. Just
                // the left side is flattened: a right operand that is itself a chain goes through
                // visit_expr again.
                zv::ExprSpine spine;
                if (!spine.collect(e, BinOp_kind, zv::binop_left)) return false;
                if (!visit_expr(spine.innermost())) return false;
                for (Zv_ssize_t i = spine.size(); i-- > 0;)
                    if (!visit_expr(spine[i]->v.BinOp.right)) return false;
                return true;
            }
            case UnaryOp_kind:
                return visit_expr(e->v.UnaryOp.operand);
            case Lambda_kind: {
                ZvAstArguments* a = e->v.Lambda.args;
                // Unlike a comprehension, a lambda also enters its own name, "lambda", as a local
                // of the enclosing block. Its defaults are walked there too, before the new block
                // opens.
                if (!add_def(g_lambda, DEF_LOCAL)) return false;
                if (!visit_seq_expr(a->defaults) || !visit_seq_expr(a->kw_defaults)) return false;
                if (!enter_block(g_lambda, TYPE_FUNCTION, e, e->lineno)) return false;
                bool ok = visit_arguments(a) && visit_expr(e->v.Lambda.body);
                return exit_block() && ok;
            }
            case IfExp_kind:
                return visit_expr(e->v.IfExp.test) && visit_expr(e->v.IfExp.body) &&
                       visit_expr(e->v.IfExp.orelse);
            case Dict_kind:
                return visit_seq_expr(e->v.Dict.keys) && visit_seq_expr(e->v.Dict.values);
            case Set_kind:
                return visit_seq_expr(e->v.Set.elts);
            case ListComp_kind:
                return visit_comprehension(e, g_listcomp, e->v.ListComp.generators, e->v.ListComp.elt,
                                           nullptr);
            case SetComp_kind:
                return visit_comprehension(e, g_setcomp, e->v.SetComp.generators, e->v.SetComp.elt,
                                           nullptr);
            case DictComp_kind:
                return visit_comprehension(e, g_dictcomp, e->v.DictComp.generators, e->v.DictComp.key,
                                           e->v.DictComp.value);
            case GeneratorExp_kind:
                return visit_comprehension(e, g_genexpr, e->v.GeneratorExp.generators,
                                           e->v.GeneratorExp.elt, nullptr);
            case Yield_kind:
                if (e->v.Yield.value && !visit_expr(e->v.Yield.value)) return false;
                // Marks the block that contains the yield, which may be a lambda or comprehension
                // rather than the surrounding def.
                cur()->ste_generator = 1;
                if (cur()->ste_returns_value) {
                    ZvErr_SetString(ZvExc_SyntaxError, "'return' with argument inside generator");
                    ZvErr_SyntaxLocation(st->st_filename, e->lineno);
                    return false;
                }
                return true;
            case Compare_kind:
                return visit_expr(e->v.Compare.left) && visit_seq_expr(e->v.Compare.comparators);
            case Call_kind:
                return visit_trailer_value(e->v.Call.func) && visit_call_parts(e);
            case Num_kind:
            case Str_kind:
            case Bytes_kind:
            case Ellipsis_kind:
                return true;
            case Attribute_kind:
                return visit_trailer_value(e->v.Attribute.value);
            case Starred_kind:
                return visit_expr(e->v.Starred.value);
            case Subscript_kind:
                return visit_trailer_value(e->v.Subscript.value) && visit_slice(e->v.Subscript.slice);
            case Name_kind: {
                // Anything other than a load counts as a binding, so del x makes x local just as x
                // = 1 does.
                bool load = e->v.Name.ctx == Load;
                if (!add_def(e->v.Name.id, load ? USE : DEF_LOCAL)) return false;
                // A mention of super inside a function also uses __class__. The analysis then
                // finds it bound by the enclosing class and makes it free in the method. Outside
                // any class it simply falls through to a global name.
                if (load && cur()->ste_type == TYPE_FUNCTION &&
                    ZvUnicode_CompareWithASCIIString(e->v.Name.id, "super") == 0)
                    return add_def(g_class, USE);
                return true;
            }
            case List_kind:
                return visit_seq_expr(e->v.List.elts);
            case Tuple_kind:
                return visit_seq_expr(e->v.Tuple.elts);
        }
        return true;
    }
};

// ---- the analysis ---------------------------------------------------------------------
// Sets of names are dicts whose values are None: insertion order keeps the results stable.

using NameSet = ZvObject*;

// The value carries no meaning; membership is the key alone. The other helpers accept a null set
// and treat it as empty, because the module block has no bound set, but this one needs a real
// dict.
bool set_add(NameSet s, ZvObject* name) { return ZvDict_SetItem(s, name, Zv_None) == 0; }
bool set_has(NameSet s, ZvObject* name) { return s != nullptr && ZvDict_GetItem(s, name) != nullptr; }
// Discarding an absent name succeeds, so false always means a real failure with an exception set.
bool set_discard(NameSet s, ZvObject* name) {
    if (s == nullptr || ZvDict_GetItem(s, name) == nullptr) return true;
    return ZvDict_DelItem(s, name) == 0;
}
bool set_update(NameSet s, NameSet other) { return other == nullptr || ZvDict_Update(s, other) == 0; }

// Chooses the scope of one name from its flags, in the order global, nonlocal, bound here, bound
// outside, and otherwise implicit global. It also changes the sets it is given, which is why
// analyze_child_block passes copies.
bool analyze_name(ZvSTEntryInstance* ste, ZvObject* scopes, ZvObject* name, long flags, NameSet bound,
                  NameSet local, NameSet free, NameSet global) {
    int scope;
    if (flags & DEF_GLOBAL) {
        if (flags & DEF_PARAM) {
            ZvErr_Format(ZvExc_SyntaxError, "name '%U' is parameter and global", name);
            ZvErr_SyntaxLocation(ste->ste_table->st_filename, ste->ste_lineno);
            return false;
        }
        if (flags & DEF_NONLOCAL) {
            ZvErr_Format(ZvExc_SyntaxError, "name '%U' is nonlocal and global", name);
            return false;
        }
        scope = GLOBAL_EXPLICIT;
        // Removing the name from bound hides outer function variables from the blocks below. If f
        // binds x, g inside f declares global x, and h inside g reads x, then h gets
        // GLOBAL_IMPLICIT, not f's variable.
        if (!set_add(global, name) || !set_discard(bound, name)) return false;
    } else if (flags & DEF_NONLOCAL) {
        if (flags & DEF_PARAM) {
            ZvErr_Format(ZvExc_SyntaxError, "name '%U' is parameter and nonlocal", name);
            return false;
        }
        // The module is analysed with a null bound set, so null identifies it here. An empty set
        // means a function or class with nothing to refer to, which gets the other message below.
        if (bound == nullptr) {
            ZvErr_SetString(ZvExc_SyntaxError, "nonlocal declaration not allowed at module level");
            return false;
        }
        if (!set_has(bound, name)) {
            ZvErr_Format(ZvExc_SyntaxError, "no binding for nonlocal '%U' found", name);
            return false;
        }
        scope = FREE;
        if (!set_add(free, name)) return false;
    } else if (flags & DEF_BOUND) {
        scope = LOCAL;
        // The local set becomes visible to child blocks if this block is a function; analyze_block
        // ignores it for classes and modules.
        if (!set_add(local, name) || !set_discard(global, name)) return false;
    } else if (set_has(bound, name)) {
        scope = FREE;
        if (!set_add(free, name)) return false;
    } else {
        scope = GLOBAL_IMPLICIT;
    }
    Ref v = Ref::steal(ZvLong_FromLong(scope));
    return v && ZvDict_SetItem(scopes, name, v.get()) == 0;
}

// Turns a local into a cell when some inner block has it free, and removes it from free because
// the search ends here. Names left in free travel on to the enclosing block.
bool analyze_cells(ZvObject* scopes, NameSet free, bool class_only) {
    Ref cell = Ref::steal(ZvLong_FromLong(CELL));
    if (!cell) return false;
    Zv_ssize_t pos = 0;
    ZvObject *name, *v;
    while (ZvDict_Next(scopes, &pos, &name, &v)) {
        if (ZvLong_AsLong(v) != LOCAL) continue;
        if (!set_has(free, name)) continue;
        // Methods do not see class variables, so a free x from a method refers to an outer
        // function even when the class also binds x. __class__ is the exception, as the class
        // itself supplies it.
        if (class_only && ZvUnicode_CompareWithASCIIString(name, "__class__") != 0) continue;
        // Replacing a value keeps the dict's size, so the walk stays valid.
        if (ZvDict_SetItem(scopes, name, cell.get()) < 0) return false;
        if (ZvDict_DelItem(free, name) < 0) return false;
    }
    return true;
}

// Writes the results back into ste_symbols, so after this the integers hold both flags and scope.
// It must run once per block: a second run would OR another scope onto the first.
bool update_symbols(ZvObject* symbols, ZvObject* scopes, NameSet bound, NameSet free, bool is_class) {
    Zv_ssize_t pos = 0;
    ZvObject *name, *v;
    while (ZvDict_Next(symbols, &pos, &name, &v)) {
        long flags = ZvLong_AsLong(v);
        ZvObject* sc = ZvDict_GetItem(scopes, name);
        long scope = sc ? ZvLong_AsLong(sc) : 0;
        // The scope sits above the flags, shifted by SCOPE_OFF, and ZvST_GetScope undoes exactly
        // this shift.
        Ref nv = Ref::steal(ZvLong_FromLong(flags | (scope << SCOPE_OFF)));
        if (!nv || ZvDict_SetItem(symbols, name, nv.get()) < 0) return false;
    }
    Ref free_value = Ref::steal(ZvLong_FromLong(FREE << SCOPE_OFF));
    if (!free_value) return false;
    pos = 0;
    while (ZvDict_Next(free, &pos, &name, &v)) {
        ZvObject* o = ZvDict_GetItem(symbols, name);
        if (o != nullptr) {
            long flags = ZvLong_AsLong(o);
            // A class can bind x while one of its methods uses an outer x. The class keeps its own
            // scope for the name, and this flag records that it must also pass the outer variable
            // through.
            if (is_class && (flags & (DEF_BOUND | DEF_GLOBAL))) {
                Ref nv = Ref::steal(ZvLong_FromLong(flags | DEF_FREE_CLASS));
                if (!nv || ZvDict_SetItem(symbols, name, nv.get()) < 0) return false;
            }
            continue;
        }
        // The block never mentions the name, but an inner one needs it from further out. If f
        // binds x and h inside g inside f reads it, g gets x here with scope FREE and no flags, so
        // the closure can pass through g.
        if (!set_has(bound, name)) continue;
        if (ZvDict_SetItem(symbols, name, free_value.get()) < 0) return false;
    }
    return true;
}

Ref copy_set(NameSet s) { return Ref::steal(ZvDict_Copy(s)); }

bool analyze_block(ZvSTEntryInstance* ste, NameSet bound, NameSet free, NameSet global);

// Copies the sets so that declarations in one child do not affect its siblings. The child's free
// names are the one result that comes back, gathered in allfree rather than free so the next child
// does not see them.
bool analyze_child_block(ZvSTEntryInstance* child, NameSet bound, NameSet free, NameSet global,
                         NameSet allfree) {
    Ref b = copy_set(bound), f = copy_set(free), g = copy_set(global);
    if (!b || !f || !g) return false;
    if (!analyze_block(child, b.get(), f.get(), g.get())) return false;
    return set_update(allfree, f.get());
}

// Analyses one block and, recursively, those inside it. The sets passed in may be changed; on
// return free also holds the names this block and its children need from outside.
bool analyze_block(ZvSTEntryInstance* ste, NameSet bound, NameSet free, NameSet global) {
    Ref local = Ref::steal(ZvDict_New()), scopes = Ref::steal(ZvDict_New());
    Ref newglobal = Ref::steal(ZvDict_New()), newfree = Ref::steal(ZvDict_New()),
        newbound = Ref::steal(ZvDict_New());
    if (!local || !scopes || !newglobal || !newfree || !newbound) return false;
    bool is_class = ste->ste_type == TYPE_CLASS;
    // A class copies the outer sets before its own names are analysed, so a global x in the class
    // body does not change what its methods see. Other blocks copy them after the loop for the
    // opposite effect.
    if (is_class) {
        if (!set_update(newglobal.get(), global) || !set_update(newbound.get(), bound)) return false;
    }
    Zv_ssize_t pos = 0;
    ZvObject *name, *v;
    while (ZvDict_Next(ste->ste_symbols, &pos, &name, &v)) {
        if (!analyze_name(ste, scopes.get(), name, ZvLong_AsLong(v), bound, local.get(), free,
                          global))
            return false;
    }
    if (!is_class) {
        // Only function locals become visible to inner blocks. Module names are left out on
        // purpose of the lookup: a function that reads one finds nothing bound and gets
        // GLOBAL_IMPLICIT.
        if (ste->ste_type == TYPE_FUNCTION && !set_update(newbound.get(), local.get())) return false;
        if (!set_update(newbound.get(), bound) || !set_update(newglobal.get(), global)) return false;
    } else if (!set_add(newbound.get(), g_class)) {
        return false;
    }
    Ref allfree = Ref::steal(ZvDict_New());
    if (!allfree) return false;
    for (Zv_ssize_t i = 0; i < ZvList_Size(ste->ste_children); ++i) {
        auto* child = reinterpret_cast<ZvSTEntryInstance*>(ZvList_GetItem(ste->ste_children, i));
        if (!analyze_child_block(child, newbound.get(), newfree.get(), newglobal.get(), allfree.get()))
            return false;
    }
    // Merged after the loop, so each child started from an empty free set. The cells must be
    // settled next, before update_symbols stores the scopes and before the remaining names go
    // outward.
    if (!set_update(newfree.get(), allfree.get())) return false;
    if (ste->ste_type == TYPE_FUNCTION || is_class) {
        if (!analyze_cells(scopes.get(), newfree.get(), is_class)) return false;
    }
    if (!update_symbols(ste->ste_symbols, scopes.get(), bound, newfree.get(), is_class)) return false;
    return set_update(free, newfree.get());
}

}  // namespace

extern "C" {

// Entries are reference counted without a cycle collector hook, and ste_dealloc runs as tp_destroy
// once the table, the parent's list and any lookup caller have let go.
ZvTypeInstance ZvSTEntry_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "symtable entry",
    .tp_basicsize = sizeof(ZvSTEntryInstance),
    .tp_itemsize = 0,
    .tp_destroy = ste_dealloc,
    .tp_repr = ste_repr,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_member_entries = ste_members,
};

// Returns a table to be released with ZvSymtable_Free, or null with an exception set. The filename
// and future pointers are stored, not copied, so they must outlive the table.
ZvSymtable* ZvSymtable_Build(ZvAstMod* mod, const char* filename, ZvFutureInfo* future) {
    if (!intern_once(&g_top, "top") || !intern_once(&g_lambda, "lambda") ||
        !intern_once(&g_genexpr, "genexpr") || !intern_once(&g_listcomp, "listcomp") ||
        !intern_once(&g_setcomp, "setcomp") || !intern_once(&g_dictcomp, "dictcomp") ||
        !intern_once(&g_class, "__class__") || !intern_once(&g_locals, "__locals__"))
        return nullptr;
    auto* st = static_cast<ZvSymtable*>(ZvMem_Malloc(sizeof(ZvSymtable)));
    if (st == nullptr) {
        ZvErr_NoMemory();
        return nullptr;
    }
    // Zeroed so that ZvSymtable_Free can be called from any failure below: fields not yet set are
    // null and skipped.
    std::memset(st, 0, sizeof *st);
    st->st_filename = filename;
    st->st_future = future;
    st->st_blocks = ZvDict_New();
    st->st_stack = ZvList_New(0);
    if (!st->st_blocks || !st->st_stack) {
        ZvSymtable_Free(st);
        return nullptr;
    }
    Walker w{st};
    if (!w.enter_block(g_top, TYPE_MODULE, mod, 0)) {
        ZvSymtable_Free(st);
        return nullptr;
    }
    // Borrowed, like st_global: the module entry stays alive through st_blocks after exit_block
    // clears st_cur.
    st->st_top = st->st_cur;
    st->st_cur->ste_opt_flags = OPT_TOPLEVEL;
    bool ok = true;
    switch (mod->kind) {
        case Module_kind:
            ok = w.visit_seq_stmt(mod->v.Module.body);
            break;
        case Interactive_kind:
            ok = w.visit_seq_stmt(mod->v.Interactive.body);
            break;
        case Expression_kind:
            ok = w.visit_expr(mod->v.Expression.body);
            break;
        case Suite_kind:
            ZvErr_SetString(ZvExc_RuntimeError, "this compiler does not handle Suites");
            ok = false;
            break;
    }
    // Back to the module block, whatever happened inside.
    while (ok && st->st_cur != st->st_top) ok = w.exit_block();
    if (ok) ok = w.exit_block();
    if (ok) {
        // The module has nothing outside it, hence the null bound set. The two other sets are
        // needed as working space, and their contents are dropped at the end.
        Ref free = Ref::steal(ZvDict_New()), global = Ref::steal(ZvDict_New());
        ok = free && global && analyze_block(st->st_top, nullptr, free.get(), global.get());
    }
    if (!ok) {
        ZvSymtable_Free(st);
        return nullptr;
    }
    return st;
}

// Accepts null and a partly built table. After a failed walk st_cur may still own an entry, while
// after a complete one it is null. st_top and st_global are borrowed and must not be released
// here.
void ZvSymtable_Free(ZvSymtable* st) {
    if (st == nullptr) return;
    Zv_XDECREF(reinterpret_cast<ZvObject*>(st->st_cur));
    Zv_XDECREF(st->st_blocks);
    Zv_XDECREF(st->st_stack);
    ZvMem_Free(st);
}

// Returns a new reference, which the caller must release. The key is the node given to
// enter_block: the statement for a def or class, the expression for a lambda or comprehension, the
// module node for the top block.
ZvSTEntryInstance* ZvSymtable_Lookup(ZvSymtable* st, void* key) {
    Ref k = Ref::steal(ZvLong_FromVoidPtr(key));
    if (!k) return nullptr;
    // A failed comparison (the recursion limit, when compiling deep inside a program) is
    // reported as itself, not as a missing entry.
    ZvObject* v = ZvDict_GetItemWithError(st->st_blocks, k.get());
    if (v == nullptr) {
        if (ZvErr_Occurred()) return nullptr;
        ZvErr_SetString(ZvExc_KeyError, "unknown symbol table entry");
        return nullptr;
    }
    Zv_INCREF(v);
    return reinterpret_cast<ZvSTEntryInstance*>(v);
}

// Expects the name as stored, that is, already mangled. It returns 0 for a name the block does not
// hold, and gives a meaningful scope once analyze_block has run, since the walk alone leaves these
// bits unset.
int ZvST_GetScope(ZvSTEntryInstance* ste, ZvObject* name) {
    ZvObject* v = ZvDict_GetItem(ste->ste_symbols, name);
    if (v == nullptr) return 0;
    return static_cast<int>((ZvLong_AsLong(v) >> SCOPE_OFF) & SCOPE_MASK);
}

}  // extern "C"
