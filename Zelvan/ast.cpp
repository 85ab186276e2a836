// The AST builder: turns a parse tree into AST records in the compilation's arena, and
// enforces the rules the grammar cannot express (assignment targets, keyword arguments,
// argument counts, literal forms). Every builder returns NULL (or 0) with an exception set.
//
// The builder never recurses along a flat list of the parse tree: operator chains, elif
// chains, trailers and statement lists are loops, and the chains of single-child
// nonterminals are stepped through in a loop too. What recursion remains follows the
// nesting of the parse tree, which the parser's fixed stack already bounds.
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zelvan.h"
#include "zv_ast.h"
#include "zv_floattext.h"
#include "graminit.hpp"
#include "services.hpp"
#include "tokenizer.hpp"

namespace {

namespace S = zv::sym;

#define NCH(n) ((n)->child_count)
// Children lie in one array held by the parent, so CHILD gives the address of a record that the
// tree owns. The index is not checked: the builders rely on the grammar for fixed children and on
// NCH or a node type for optional ones.
#define CHILD(n, i) (&(n)->children[i])
#define TYPE(n) ((n)->type)
#define STR(n) ((n)->text)
#define LINENO(n) ((n)->line)
#define COLOFF(n) ((n)->column)
// Expands to two arguments, line then column, which is the order the node constructors take them
// in, ahead of the arena.
#define AT(n) LINENO(n), COLOFF(n)

// Highest count accepted for the arguments of a call and for the parameters of a function.
// ast_for_call adds up positional, keyword and generator arguments, ast_for_arguments positional
// and keyword-only parameters; the * and ** forms count in neither.
constexpr int kMaxArguments = 255;

// State shared by the builders of one compilation. It owns nothing: ZvAST_FromNode keeps it on its
// stack and stores plain pointers in it. Records, sequences and objects all go to the one arena,
// so a builder that fails halfway has no records to free. encoding is read by parsestr alone, to
// choose how a raw str literal is decoded.
struct Compiling {
    const char* encoding;
    ZvArena* arena;
    const char* filename;
};

using Expr = ZvAstExpr;
using Stmt = ZvAstStmt;

// The builders call one another in cycles: an expression can hold a lambda, whose parameters hold
// default values, which are expressions again. Hence the declarations ahead of the definitions.
Expr* ast_for_expr(Compiling* c, ZvNode* n);
Expr* ast_for_testlist(Compiling* c, ZvNode* n);
Stmt* ast_for_stmt(Compiling* c, ZvNode* n);
asdl_seq* ast_for_suite(Compiling* c, ZvNode* n);
asdl_seq* ast_for_exprlist(Compiling* c, ZvNode* n, ZvAstExprContext ctx);
Expr* ast_for_call(Compiling* c, ZvNode* n, Expr* func);
ZvAstArguments* ast_for_arguments(Compiling* c, ZvNode* n);
Stmt* ast_for_funcdef(Compiling* c, ZvNode* n, asdl_seq* decorators);
Stmt* ast_for_classdef(Compiling* c, ZvNode* n, asdl_seq* decorators);
Stmt* ast_for_decorated(Compiling* c, ZvNode* n);
Expr* ast_for_genexp(Compiling* c, ZvNode* n);
ZvObject* parsenumber(const char* s);
ZvObject* parsestrplus(Compiling* c, ZvNode* n, int* bytesmode);

// ---- Errors ------------------------------------------------------------------------

// Raises SyntaxError with the value (message, line); the file name and the source line are
// added on the way out by ast_error_finish. Always 0, so callers can return it.
int ast_error(const ZvNode* n, const char* errstr) {
    ZvObject* msg = ZvUnicodeUCS2_FromString(errstr);
    if (!msg) return 0;
    ZvObject* line = ZvLong_FromLong(LINENO(n));
    if (!line) {
        Zv_DECREF(msg);
        return 0;
    }
    // The two-item tuple is also the mark by which ast_error_finish recognises an error that still
    // lacks its file name and source line. The pack holds references of its own, so msg and line
    // are dropped whether it worked or not.
    ZvObject* u = ZvTuple_Pack(2, msg, line);
    Zv_DECREF(msg);
    Zv_DECREF(line);
    if (u) {
        ZvErr_SetObject(ZvExc_SyntaxError, u);
        Zv_DECREF(u);
    }
    return 0;
}

// ast_error for builders that return a pointer. T is the record type of the caller, so raising the
// error and returning null fit in one return statement.
template <class T>
T* fail_at(const ZvNode* n, const char* errstr) {
    ast_error(n, errstr);
    return nullptr;
}

// Turns a pending SyntaxError value (message, line) into (message, (filename, line, None,
// source line)). Anything that fails on the way leaves the exception as it was.
void ast_error_finish(const char* filename) {
    // Other exceptions, such as a memory error or the SystemError of an unexpected node, leave the
    // builder unchanged.
    if (!ZvErr_ExceptionMatches(ZvExc_SyntaxError)) return;
    ZvObject *type, *value, *tback;
    ZvErr_Fetch(&type, &value, &tback);
    // A SyntaxError whose value is not the pair made by ast_error already has its final form or
    // comes from elsewhere, so it is put back as it was.
    if (!value || !ZvTuple_Check(value) || ZvTuple_GET_SIZE(value) != 2) {
        ZvErr_Restore(type, value, tback);
        return;
    }
    ZvObject* errstr = ZvTuple_GET_ITEM(value, 0);
    long lineno = ZvLong_AsLong(ZvTuple_GET_ITEM(value, 1));
    // -1 can be a converted number as well as the sign of a failed conversion; only a pending
    // exception tells the two apart.
    if (lineno == -1 && ZvErr_Occurred()) {
        ZvErr_Clear();
        ZvErr_Restore(type, value, tback);
        return;
    }
    ZvObject* errtext = ZvErr_ProgramText(filename, static_cast<int>(lineno));
    // The source line is optional: when it cannot be had, None takes its place and the error is
    // still completed.
    if (!errtext) {
        errtext = Zv_None;
        Zv_INCREF(errtext);
    }
    ZvObject* fname = filename ? ZvUnicodeUCS2_FromString(filename) : (Zv_INCREF(Zv_None), Zv_None);
    ZvObject* line = ZvLong_FromLong(lineno);
    ZvObject* tmp = (fname && line) ? ZvTuple_Pack(4, fname, line, Zv_None, errtext) : nullptr;
    Zv_XDECREF(fname);
    Zv_XDECREF(line);
    Zv_DECREF(errtext);
    if (!tmp) {
        // The failed step left an exception of its own. It is cleared so that the SyntaxError held
        // in type, value and tback is the one the user sees.
        ZvErr_Clear();
        ZvErr_Restore(type, value, tback);
        return;
    }
    ZvObject* finished = ZvTuple_Pack(2, errstr, tmp);
    Zv_DECREF(tmp);
    if (!finished) {
        ZvErr_Clear();
        ZvErr_Restore(type, value, tback);
        return;
    }
    // errstr was only borrowed from value, so value can be released no earlier than here, once
    // finished holds its own reference to the message. ZvErr_Restore then takes over type,
    // finished and tback.
    Zv_DECREF(value);
    ZvErr_Restore(type, finished, tback);
}

template <class T>
T* system_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// For parse tree shapes the builder does not expect, which are reported as an internal error and
// not as a mistake in the user's source. vsnprintf cuts messages that would not fit into the 256
// bytes.
template <class T>
T* system_error(const char* format, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    ZvErr_SetString(ZvExc_SystemError, buf);
    return nullptr;
}

// ---- Identifiers -------------------------------------------------------------------

// An interned str owned by the arena. Non-ASCII names are NFKC-normalised, so that two
// spellings of one name are the same name.
ZvObject* new_identifier(const char* text, Compiling* c) {
    ZvObject* id = ZvUnicodeUCS2_DecodeUTF8(text, static_cast<Zv_ssize_t>(std::strlen(text)), nullptr);
    if (!id) return nullptr;
    const ZvCodeUnit* u = ZvUnicode_AS_UNICODE(id);
    bool ascii = true;
    // NFKC leaves ASCII text unchanged, so a name made of ASCII characters only skips the import
    // of the normalising module and the call into it.
    for (Zv_ssize_t i = 0; i < ZvUnicode_GET_SIZE(id); ++i)
        if (u[i] >= 128) {
            ascii = false;
            break;
        }
    if (!ascii) {
        ZvObject* db = ZvImport_ImportModuleNoBlock("charprops");
        if (!db) {
            Zv_DECREF(id);
            return nullptr;
        }
        // A name written with the single character U+FB01 (the fi ligature) becomes the two
        // letters f and i here, and so equals the name spelled with plain letters.
        ZvObject* norm = ZvObject_CallMethod(db, "normalize", "sO", "NFKC", id);
        Zv_DECREF(db);
        Zv_DECREF(id);
        if (!norm) return nullptr;
        id = norm;
    }
    ZvUnicode_InternInPlace(&id);
    // The arena takes over the reference held here. Callers get a borrowed pointer that is valid
    // as long as the arena and that they must not release; only when the call fails is id still to
    // be dropped.
    if (ZvArena_AddZvObject(c->arena, id) < 0) {
        Zv_DECREF(id);
        return nullptr;
    }
    return id;
}

ZvObject* identifier_of(Compiling* c, const ZvNode* n) { return new_identifier(STR(n), c); }

// An interned name from a C string, owned by the arena (not normalised).
ZvObject* arena_name(Compiling* c, const char* text) {
    // Meant for names the builder supplies itself, such as the None that stands for a missing step
    // in x[a:b:] or the star of a from-import.
    ZvObject* s = ZvUnicode_InternFromString(text);
    if (!s) return nullptr;
    if (ZvArena_AddZvObject(c->arena, s) < 0) {
        Zv_DECREF(s);
        return nullptr;
    }
    return s;
}

constexpr const char* kForbidden[] = {"None", "True", "False", "__debug__"};

// 1 (with "assignment to keyword" raised) when e names a constant that cannot be bound.
int forbidden_name(Expr* e, const ZvNode* n) {
    // e must be a Name_kind record, since v.Name is read without a check. set_context calls this
    // from its Name case, and ast_for_call tests the kind first.
    for (const char* name : kForbidden)
        if (ZvUnicode_CompareWithASCIIString(e->v.Name.id, name) == 0) {
            ast_error(n, "assignment to keyword");
            return 1;
        }
    return 0;
}

// ---- Assignment and deletion targets -----------------------------------------------

// Sets ctx on a target and on everything a tuple, list or starred target holds; 0 with a
// SyntaxError for what cannot be assigned to or deleted. Nested target lists are walked
// with an explicit stack, so the depth of the target does not matter.
int set_context(Compiling* c, Expr* e, ZvAstExprContext ctx, const ZvNode* n) {
    // The first 32 pending targets need no allocation. Larger stacks come from the arena and are
    // not freed one by one, which is why no exit from the function has to clean up.
    Expr* stack_buf[32];
    Expr** stack = stack_buf;
    int cap = 32, top = 0;
    stack[top++] = e;
    int ok = 1;
    while (top > 0 && ok) {
        e = stack[--top];
        // Each round sets one of these at most: what names a kind of expression that cannot be a
        // target, s holds elements still to be visited. With both null the popped target is
        // finished.
        const char* what = nullptr;
        asdl_seq* s = nullptr;
        switch (e->kind) {
        case Attribute_kind:
            e->v.Attribute.ctx = ctx;
            break;
        case Subscript_kind:
            e->v.Subscript.ctx = ctx;
            break;
        case Starred_kind:
            e->v.Starred.ctx = ctx;
            if (top == cap) {
                // Grow into the arena: the stack lives as long as the compilation at most.
                auto* bigger = static_cast<Expr**>(ZvArena_Malloc(c->arena, sizeof(Expr*) * cap * 2));
                if (!bigger) return 0;
                std::memcpy(bigger, stack, sizeof(Expr*) * cap);
                stack = bigger;
                cap *= 2;
            }
            stack[top++] = e->v.Starred.value;
            break;
        case Name_kind:
            // The name check applies to binding only; with Del the name just takes the new
            // context.
            if (ctx == Store && forbidden_name(e, n)) return 0;
            e->v.Name.ctx = ctx;
            break;
        case List_kind:
            e->v.List.ctx = ctx;
            // An empty list literal has a null elts, so nothing is pushed and [] passes as a
            // target, unlike the empty tuple below.
            s = e->v.List.elts;
            break;
        case Tuple_kind:
            if (asdl_seq_LEN(e->v.Tuple.elts) == 0) return ast_error(n, "can't assign to ()");
            e->v.Tuple.ctx = ctx;
            s = e->v.Tuple.elts;
            break;
        case Lambda_kind: what = "lambda"; break;
        case Call_kind: what = "function call"; break;
        case BoolOp_kind:
        case BinOp_kind:
        case UnaryOp_kind: what = "operator"; break;
        case GeneratorExp_kind: what = "generator expression"; break;
        case Yield_kind: what = "yield expression"; break;
        case ListComp_kind: what = "list comprehension"; break;
        case SetComp_kind: what = "set comprehension"; break;
        case DictComp_kind: what = "dict comprehension"; break;
        case Dict_kind:
        case Set_kind:
        case Num_kind:
        case Str_kind:
        case Bytes_kind: what = "literal"; break;
        case Ellipsis_kind: what = "Ellipsis"; break;
        case Compare_kind: what = "comparison"; break;
        case IfExp_kind: what = "conditional expression"; break;
        default:
            ZvErr_Format(ZvExc_SystemError, "unexpected expression in assignment %d (line %d)",
                         static_cast<int>(e->kind), e->lineno);
            return 0;
        }
        // n stays the node of the whole target during the walk, so for a bad element deep inside,
        // the error carries the line on which the outermost target starts.
        if (what) {
            char buf[300];
            std::snprintf(buf, sizeof buf, "can't %s %s", ctx == Store ? "assign to" : "delete", what);
            return ast_error(n, buf);
        }
        if (s) {
            // Elements are checked in order: push them last first.
            int len = asdl_seq_LEN(s);
            if (top + len > cap) {
                // Doubling goes on until the whole list fits: 70 elements on an empty stack of 32
                // take it to 64 and then to 128.
                int ncap = cap;
                while (top + len > ncap) ncap *= 2;
                auto* bigger = static_cast<Expr**>(ZvArena_Malloc(c->arena, sizeof(Expr*) * ncap));
                if (!bigger) return 0;
                std::memcpy(bigger, stack, sizeof(Expr*) * top);
                stack = bigger;
                cap = ncap;
            }
            // For (a, b), c the stack receives c and then (a, b). The pair is popped first and
            // pushes b and a, so the names are visited as a, b, c and the leftmost bad target is
            // the one reported.
            for (int i = len - 1; i >= 0; --i) stack[top++] = static_cast<Expr*>(asdl_seq_GET(s, i));
        }
    }
    return ok;
}

// ---- Operators ---------------------------------------------------------------------

ZvAstOperator get_operator(const ZvNode* n) {
    switch (TYPE(n)) {
    case VBAR: return BitOr;
    case CIRCUMFLEX: return BitXor;
    case AMPER: return BitAnd;
    case LEFTSHIFT: return LShift;
    case RIGHTSHIFT: return RShift;
    case PLUS: return Add;
    case MINUS: return Sub;
    case STAR: return Mult;
    case SLASH: return Div;
    case DOUBLESLASH: return FloorDiv;
    case PERCENT: return Mod;
    // 0 stands for "no operator", and ast_for_binop tests for it, so no real member of the
    // enumeration may be 0. The ** token is absent because ast_for_power builds Pow itself.
    default: return static_cast<ZvAstOperator>(0);
    }
}

ZvAstOperator ast_for_augassign(const ZvNode* n) {
    // The first character settles the operator except for / and *, where the second one is needed:
    // "//=" has '/' there and gives FloorDiv, "/=" has '=' and gives Div.
    const char* s = STR(CHILD(n, 0));
    switch (s[0]) {
    case '+': return Add;
    case '-': return Sub;
    case '/': return s[1] == '/' ? FloorDiv : Div;
    case '%': return Mod;
    case '<': return LShift;
    case '>': return RShift;
    case '&': return BitAnd;
    case '^': return BitXor;
    case '|': return BitOr;
    case '*': return s[1] == '*' ? Pow : Mult;
    default:
        ZvErr_Format(ZvExc_SystemError, "invalid augassign: %s", s);
        return static_cast<ZvAstOperator>(0);
    }
}

ZvAstCmpOp ast_for_comp_op(const ZvNode* n) {
    // One child is a symbol or one of the words in and is; two children are a two-word operator. A
    // result of 0 means that a SystemError is set, and the caller tests for just that.
    if (NCH(n) == 1) {
        n = CHILD(n, 0);
        switch (TYPE(n)) {
        case LESS: return Lt;
        case GREATER: return Gt;
        case EQEQUAL: return Eq;
        case LESSEQUAL: return LtE;
        case GREATEREQUAL: return GtE;
        case NOTEQUAL: return NotEq;
        case NAME:
            if (std::strcmp(STR(n), "in") == 0) return In;
            if (std::strcmp(STR(n), "is") == 0) return Is;
            [[fallthrough]];
        default:
            ZvErr_Format(ZvExc_SystemError, "invalid comp_op: %s", STR(n) ? STR(n) : "");
            return static_cast<ZvAstCmpOp>(0);
        }
    }
    if (NCH(n) == 2) {
        if (TYPE(CHILD(n, 0)) == NAME) {
            // "not in" is recognised by its second word and "is not" by its first. For "is not"
            // the second word is "not", so the first test fails and the second one gives IsNot.
            if (std::strcmp(STR(CHILD(n, 1)), "in") == 0) return NotIn;
            if (std::strcmp(STR(CHILD(n, 0)), "is") == 0) return IsNot;
        }
        ZvErr_Format(ZvExc_SystemError, "invalid comp_op: %s %s",
                     STR(CHILD(n, 0)) ? STR(CHILD(n, 0)) : "", STR(CHILD(n, 1)) ? STR(CHILD(n, 1)) : "");
        return static_cast<ZvAstCmpOp>(0);
    }
    ZvErr_Format(ZvExc_SystemError, "invalid comp_op: has %d children", NCH(n));
    return static_cast<ZvAstCmpOp>(0);
}

// ---- Lists of expressions ----------------------------------------------------------

asdl_seq* seq_for_testlist(Compiling* c, ZvNode* n) {
    // Elements sit at even indexes and commas at odd ones. "a, b" has 3 children and "a, b," has
    // 4; (3 + 1) / 2 and (4 + 1) / 2 both give 2, so a trailing comma adds no slot.
    asdl_seq* seq = asdl_seq_new((NCH(n) + 1) / 2, c->arena);
    if (!seq) return nullptr;
    for (int i = 0; i < NCH(n); i += 2) {
        Expr* e = ast_for_expr(c, CHILD(n, i));
        if (!e) return nullptr;
        asdl_seq_SET(seq, i / 2, e);
    }
    return seq;
}

Expr* ast_for_testlist(Compiling* c, ZvNode* n) {
    // It is the comma that makes a tuple: "a" has one child and yields the expression itself,
    // while "a," has two children and yields a tuple of one element.
    if (NCH(n) == 1) return ast_for_expr(c, CHILD(n, 0));
    asdl_seq* elts = seq_for_testlist(c, n);
    if (!elts) return nullptr;
    return _Zv_Tuple(elts, Load, AT(n), c->arena);
}

asdl_seq* ast_for_exprlist(Compiling* c, ZvNode* n, ZvAstExprContext ctx) {
    // Returns the bare sequence and leaves it to the caller whether to wrap it in a tuple: del
    // wants the separate targets, for loops and comprehensions one target.
    asdl_seq* seq = asdl_seq_new((NCH(n) + 1) / 2, c->arena);
    if (!seq) return nullptr;
    for (int i = 0; i < NCH(n); i += 2) {
        Expr* e = ast_for_expr(c, CHILD(n, i));
        if (!e) return nullptr;
        asdl_seq_SET(seq, i / 2, e);
        // Expressions are built with the Load context, so targets have to be switched afterwards.
        // Passing the element's own node makes an error point at that element.
        if (ctx && !set_context(c, e, ctx, CHILD(n, i))) return nullptr;
    }
    return seq;
}

// ---- Comprehensions ----------------------------------------------------------------

int count_comp_fors(ZvNode* n) {
    // Follows the chain of clauses to learn how many for parts there are before the sequence is
    // allocated. In "x for a in b if c for d in e" the first comp_for has 5 children, the comp_if
    // in its tail has 3 and leads on to the second comp_for, which has 4 and ends the count at 2.
    int n_fors = 0;
    for (;;) {
        // n is a comp_for
        ++n_fors;
        if (NCH(n) != 5) return n_fors;
        n = CHILD(n, 4);   // comp_iter
        for (;;) {
            n = CHILD(n, 0);
            if (TYPE(n) == S::comp_for) break;
            if (TYPE(n) == S::comp_if) {
                // A comp_if with 3 children carries a further comp_iter, and with 2 it ends the
                // comprehension.
                if (NCH(n) == 3) {
                    n = CHILD(n, 2);
                    continue;
                }
                return n_fors;
            }
            ZvErr_SetString(ZvExc_SystemError, "logic error in count_comp_fors");
            return -1;
        }
    }
}

int count_comp_ifs(ZvNode* n) {
    // n is a comp_iter on entry. Counts the if clauses that directly follow one for clause,
    // stopping at the next comp_for or at a comp_if with nothing behind it.
    int n_ifs = 0;
    for (;;) {
        if (TYPE(CHILD(n, 0)) == S::comp_for) return n_ifs;
        n = CHILD(n, 0);   // comp_if
        ++n_ifs;
        if (NCH(n) == 2) return n_ifs;
        n = CHILD(n, 2);
    }
}

asdl_seq* ast_for_comprehension(Compiling* c, ZvNode* n) {
    // Counts first and builds afterwards, because a sequence has a fixed size. Both counters walk
    // the same chain as the loop below, so a change in how the chain is stepped through has to be
    // made in all three places.
    int n_fors = count_comp_fors(n);
    if (n_fors < 0) return nullptr;
    asdl_seq* comps = asdl_seq_new(n_fors, c->arena);
    if (!comps) return nullptr;
    for (int i = 0; i < n_fors; ++i) {
        ZvNode* for_ch = CHILD(n, 1);
        asdl_seq* t = ast_for_exprlist(c, for_ch, Store);
        if (!t) return nullptr;
        Expr* expression = ast_for_expr(c, CHILD(n, 3));
        if (!expression) return nullptr;
        Expr* target;
        // "for x in" has a single child and uses the target as it is. "for x, in" has two and must
        // unpack, so it gets a tuple of one.
        if (NCH(for_ch) == 1) {
            target = static_cast<Expr*>(asdl_seq_GET(t, 0));
        } else {
            target = _Zv_Tuple(t, Store, AT(n), c->arena);
            if (!target) return nullptr;
        }
        ZvAstComprehension* comp = _Zv_comprehension(target, expression, nullptr, c->arena);
        if (!comp) return nullptr;
        // A fifth child is the comp_iter with what follows this for clause. Without one, ifs stays
        // null and this is the last round.
        if (NCH(n) == 5) {
            n = CHILD(n, 4);
            int n_ifs = count_comp_ifs(n);
            asdl_seq* ifs = asdl_seq_new(n_ifs, c->arena);
            if (!ifs) return nullptr;
            for (int j = 0; j < n_ifs; ++j) {
                n = CHILD(n, 0);   // comp_if
                Expr* cond = ast_for_expr(c, CHILD(n, 1));
                if (!cond) return nullptr;
                asdl_seq_SET(ifs, j, cond);
                // Moves on to the comp_iter behind this condition. After the last condition of the
                // whole comprehension n stays at the comp_if, which is harmless because the outer
                // loop ends with this round.
                if (NCH(n) == 3) n = CHILD(n, 2);
            }
            // n is now the comp_iter holding the next comp_for, if there is one
            if (TYPE(n) == S::comp_iter) n = CHILD(n, 0);
            comp->ifs = ifs;
        }
        asdl_seq_SET(comps, i, comp);
    }
    return comps;
}

enum class CompKind { Gen, List, Set };

// n has the element as child 0 and the comp_for as child 1. The argument node of f(x for x in y)
// has the same shape, so calls can use this through ast_for_genexp.
Expr* ast_for_itercomp(Compiling* c, ZvNode* n, CompKind kind) {
    Expr* elt = ast_for_expr(c, CHILD(n, 0));
    if (!elt) return nullptr;
    asdl_seq* comps = ast_for_comprehension(c, CHILD(n, 1));
    if (!comps) return nullptr;
    switch (kind) {
    case CompKind::Gen: return _Zv_GeneratorExp(elt, comps, AT(n), c->arena);
    case CompKind::List: return _Zv_ListComp(elt, comps, AT(n), c->arena);
    case CompKind::Set: return _Zv_SetComp(elt, comps, AT(n), c->arena);
    }
    return nullptr;
}

Expr* ast_for_genexp(Compiling* c, ZvNode* n) { return ast_for_itercomp(c, n, CompKind::Gen); }

Expr* ast_for_dictcomp(Compiling* c, ZvNode* n) {
    // Children are key, colon, value and comp_for, so the parts wanted are 0, 2 and 3.
    Expr* key = ast_for_expr(c, CHILD(n, 0));
    if (!key) return nullptr;
    Expr* value = ast_for_expr(c, CHILD(n, 2));
    if (!value) return nullptr;
    asdl_seq* comps = ast_for_comprehension(c, CHILD(n, 3));
    if (!comps) return nullptr;
    return _Zv_DictComp(key, value, comps, AT(n), c->arena);
}

// ---- Atoms -------------------------------------------------------------------------

// A UnicodeError of a literal becomes the SyntaxError "(unicode error) ..." at the atom.
void literal_error(const ZvNode* n) {
    // Failures such as running out of memory are not the literal's fault and keep their own
    // exception.
    if (!ZvErr_ExceptionMatches(ZvExc_UnicodeError)) return;
    ZvObject *type, *value, *tback;
    ZvErr_Fetch(&type, &value, &tback);
    ZvErr_NormalizeException(&type, &value, &tback);
    ZvObject* errstr = value ? ZvObject_Str(value) : nullptr;
    char buf[128];
    if (errstr) {
        Zv_ssize_t len = 0;
        const char* s = _ZvUnicode_AsStringAndSize(errstr, &len);
        if (s) {
            // The prefix takes 16 bytes and the ending NUL one, which leaves 128 - 1 - 16 = 111
            // bytes for the text. utf8_prefix may keep fewer, so that the cut does not split a
            // character.
            size_t room = sizeof buf - 1 - std::strlen("(unicode error) ");
            int keep = static_cast<int>(zv::utf8_prefix(s, room));
            std::snprintf(buf, sizeof buf, "(unicode error) %.*s", keep, s);
        } else {
            ZvErr_Clear();
            std::snprintf(buf, sizeof buf, "(unicode error) unknown error");
        }
        Zv_DECREF(errstr);
    } else {
        ZvErr_Clear();
        std::snprintf(buf, sizeof buf, "(unicode error) unknown error");
    }
    // The fetched exception is no longer pending at this point, so the SyntaxError takes its
    // place; the three old references are then simply dropped.
    ast_error(n, buf);
    Zv_XDECREF(type);
    Zv_XDECREF(value);
    Zv_XDECREF(tback);
}

// The first child decides the kind of atom. For a bracket, child 1 is either the closing bracket
// or the node with the contents, and the second child of that node tells a plain list from a
// comprehension.
Expr* ast_for_atom(Compiling* c, ZvNode* n) {
    ZvNode* ch = CHILD(n, 0);
    switch (TYPE(ch)) {
    case NAME: {
        // None, True and False arrive here as names too.
        ZvObject* name = identifier_of(c, ch);
        if (!name) return nullptr;
        return _Zv_Name(name, Load, AT(n), c->arena);
    }
    case STRING: {
        // Has to start at 0, because parsestr sets the flag for a bytes literal but does not clear
        // it for a str.
        int bytesmode = 0;
        ZvObject* str = parsestrplus(c, n, &bytesmode);
        if (!str) {
            literal_error(n);
            return nullptr;
        }
        // From here on the arena owns the object and the record only points to it, so the failure
        // branch is the one place that still has to release it.
        if (ZvArena_AddZvObject(c->arena, str) < 0) {
            Zv_DECREF(str);
            return nullptr;
        }
        if (bytesmode) return _Zv_Bytes(str, AT(n), c->arena);
        return _Zv_Str(str, AT(n), c->arena);
    }
    case NUMBER: {
        ZvObject* num = parsenumber(STR(ch));
        if (!num) return nullptr;
        if (ZvArena_AddZvObject(c->arena, num) < 0) {
            Zv_DECREF(num);
            return nullptr;
        }
        return _Zv_Num(num, AT(n), c->arena);
    }
    case ELLIPSIS:
        return _Zv_Ellipsis(AT(n), c->arena);
    case LPAR: {
        ch = CHILD(n, 1);
        if (TYPE(ch) == RPAR) return _Zv_Tuple(nullptr, Load, AT(n), c->arena);
        // A parenthesised yield is a yield_expr node and not a list of elements, so it goes to
        // ast_for_expr.
        if (TYPE(ch) == S::yield_expr) return ast_for_expr(c, ch);
        if (NCH(ch) > 1 && TYPE(CHILD(ch, 1)) == S::comp_for) return ast_for_genexp(c, ch);
        // Covers (a) as well as (a, b): with one element ast_for_testlist returns a itself, so
        // plain parentheses leave no record of their own.
        return ast_for_testlist(c, ch);
    }
    case LSQB: {
        ch = CHILD(n, 1);
        if (TYPE(ch) == RSQB) return _Zv_List(nullptr, Load, AT(n), c->arena);
        // A single child or a comma in second place means listed elements. The remaining
        // possibility is a comp_for in second place.
        if (NCH(ch) == 1 || TYPE(CHILD(ch, 1)) == COMMA) {
            asdl_seq* elts = seq_for_testlist(c, ch);
            if (!elts) return nullptr;
            return _Zv_List(elts, Load, AT(n), c->arena);
        }
        return ast_for_itercomp(c, ch, CompKind::List);
    }
    case LBRACE: {
        ch = CHILD(n, 1);
        if (TYPE(ch) == RBRACE) return _Zv_Dict(nullptr, nullptr, AT(n), c->arena);
        // {a} and {a, b} are told from a dict by what follows the first element: nothing or a
        // comma here, a colon for a dict.
        if (NCH(ch) == 1 || TYPE(CHILD(ch, 1)) == COMMA) {
            asdl_seq* elts = seq_for_testlist(c, ch);
            if (!elts) return nullptr;
            return _Zv_Set(elts, AT(n), c->arena);
        }
        if (TYPE(CHILD(ch, 1)) == S::comp_for) return ast_for_itercomp(c, ch, CompKind::Set);
        if (NCH(ch) > 3 && TYPE(CHILD(ch, 3)) == S::comp_for) return ast_for_dictcomp(c, ch);
        // A pair takes four children with its comma: key, colon, value, comma. {a: 1, b: 2} has 7
        // and (7 + 1) / 4 = 2; with a trailing comma there are 8, and 9 / 4 is still 2.
        int size = (NCH(ch) + 1) / 4;
        asdl_seq* keys = asdl_seq_new(size, c->arena);
        if (!keys) return nullptr;
        asdl_seq* values = asdl_seq_new(size, c->arena);
        if (!values) return nullptr;
        for (int i = 0; i < NCH(ch); i += 4) {
            Expr* k = ast_for_expr(c, CHILD(ch, i));
            if (!k) return nullptr;
            asdl_seq_SET(keys, i / 4, k);
            Expr* v = ast_for_expr(c, CHILD(ch, i + 2));
            if (!v) return nullptr;
            asdl_seq_SET(values, i / 4, v);
        }
        return _Zv_Dict(keys, values, AT(n), c->arena);
    }
    default:
        return system_error<Expr>("unhandled atom %d", TYPE(ch));
    }
}

// ---- Trailers, slices, calls -------------------------------------------------------

ZvAstSlice* ast_for_slice(Compiling* c, ZvNode* n) {
    ZvNode* ch = CHILD(n, 0);
    // A lone expression is an ordinary index. The colon forms below may lack any of their three
    // parts, and a part that is absent stays null in the record.
    if (NCH(n) == 1 && TYPE(ch) == S::test) {
        Expr* value = ast_for_expr(c, ch);
        if (!value) return nullptr;
        return _Zv_Index(value, c->arena);
    }
    Expr *lower = nullptr, *upper = nullptr, *step = nullptr;
    if (TYPE(ch) == S::test) {
        lower = ast_for_expr(c, ch);
        if (!lower) return nullptr;
    }
    // The place of the upper bound depends on the lower one: in [:b] it is child 1, in [a:b] it is
    // child 2. The type test is needed because a sliceop can stand in the same place, as in [::c].
    if (TYPE(ch) == COLON) {
        if (NCH(n) > 1 && TYPE(CHILD(n, 1)) == S::test) {
            upper = ast_for_expr(c, CHILD(n, 1));
            if (!upper) return nullptr;
        }
    } else if (NCH(n) > 2 && TYPE(CHILD(n, 2)) == S::test) {
        upper = ast_for_expr(c, CHILD(n, 2));
        if (!upper) return nullptr;
    }
    // The sliceop, when there is one, is the last child in every form, so looking at the end
    // avoids counting which bounds were given.
    ch = CHILD(n, NCH(n) - 1);
    if (TYPE(ch) == S::sliceop) {
        if (NCH(ch) == 1) {
            // x[a:b:] steps by None, written at the second colon
            ch = CHILD(ch, 0);
            ZvObject* none = arena_name(c, "None");
            if (!none) return nullptr;
            step = _Zv_Name(none, Load, AT(ch), c->arena);
            if (!step) return nullptr;
        } else {
            // The sliceop is a colon followed by the step, hence child 1.
            ch = CHILD(ch, 1);
            if (TYPE(ch) == S::test) {
                step = ast_for_expr(c, ch);
                if (!step) return nullptr;
            }
        }
    }
    return _Zv_Slice(lower, upper, step, c->arena);
}

// Wraps left in one call, attribute or subscript. The positions given to the records here are
// provisional for ast_for_power, which replaces them with that of the first atom.
Expr* ast_for_trailer(Compiling* c, ZvNode* n, Expr* left) {
    ZvNode* first = CHILD(n, 0);
    if (TYPE(first) == LPAR) {
        if (NCH(n) == 2) return _Zv_Call(left, nullptr, nullptr, nullptr, nullptr, AT(n), c->arena);
        return ast_for_call(c, CHILD(n, 1), left);
    }
    if (TYPE(first) == DOT) {
        ZvObject* attr = identifier_of(c, CHILD(n, 1));
        if (!attr) return nullptr;
        return _Zv_Attribute(left, attr, Load, AT(n), c->arena);
    }
    ZvNode* s = CHILD(n, 1);   // subscriptlist
    if (NCH(s) == 1) {
        ZvAstSlice* slc = ast_for_slice(c, CHILD(s, 0));
        if (!slc) return nullptr;
        return _Zv_Subscript(left, slc, Load, AT(s), c->arena);
    }
    // x[a, b] indexes by a tuple unless some element is a slice.
    bool simple = true;
    asdl_seq* slices = asdl_seq_new((NCH(s) + 1) / 2, c->arena);
    if (!slices) return nullptr;
    for (int j = 0; j < NCH(s); j += 2) {
        ZvAstSlice* slc = ast_for_slice(c, CHILD(s, j));
        if (!slc) return nullptr;
        // One real slice is enough: x[a, b:c] must become an ExtSlice with two dimensions, whereas
        // x[a, b] can use the tuple (a, b) as its index.
        if (slc->kind != Index_kind) simple = false;
        asdl_seq_SET(slices, j / 2, slc);
    }
    if (!simple) {
        ZvAstSlice* ext = _Zv_ExtSlice(slices, c->arena);
        if (!ext) return nullptr;
        return _Zv_Subscript(left, ext, Load, AT(s), c->arena);
    }
    // Every slice is an Index at this point, so v.Index.value is valid for each of them. The
    // expressions are moved into a tuple, and the Index records around them are left behind in the
    // arena.
    asdl_seq* elts = asdl_seq_new(asdl_seq_LEN(slices), c->arena);
    if (!elts) return nullptr;
    for (int j = 0; j < asdl_seq_LEN(slices); ++j)
        asdl_seq_SET(elts, j, static_cast<ZvAstSlice*>(asdl_seq_GET(slices, j))->v.Index.value);
    Expr* tuple = _Zv_Tuple(elts, Load, AT(s), c->arena);
    if (!tuple) return nullptr;
    ZvAstSlice* index = _Zv_Index(tuple, c->arena);
    if (!index) return nullptr;
    return _Zv_Subscript(left, index, Load, AT(s), c->arena);
}

Expr* ast_for_call(Compiling* c, ZvNode* n, Expr* func) {
    // The first pass only counts, which sizes the sequences and settles the rules that concern the
    // call as a whole. The second pass builds the arguments and checks their order.
    int nargs = 0, nkeywords = 0, ngens = 0;
    for (int i = 0; i < NCH(n); ++i) {
        ZvNode* ch = CHILD(n, i);
        if (TYPE(ch) != S::argument) continue;
        if (NCH(ch) == 1) ++nargs;
        else if (TYPE(CHILD(ch, 1)) == S::comp_for) ++ngens;
        else ++nkeywords;
    }
    if (ngens > 1 || (ngens && (nargs || nkeywords)))
        return fail_at<Expr>(n, "Generator expression must be parenthesized if not sole argument");
    if (nargs + nkeywords + ngens > kMaxArguments) return fail_at<Expr>(n, "more than 255 arguments");

    asdl_seq* args = asdl_seq_new(nargs + ngens, c->arena);
    if (!args) return nullptr;
    asdl_seq* keywords = asdl_seq_new(nkeywords, c->arena);
    if (!keywords) return nullptr;
    Expr *vararg = nullptr, *kwarg = nullptr;
    // The counters start again and now serve as the next free slot in args and keywords.
    nargs = 0;
    nkeywords = 0;
    for (int i = 0; i < NCH(n); ++i) {
        ZvNode* ch = CHILD(n, i);
        if (TYPE(ch) == S::argument) {
            if (NCH(ch) == 1) {
                // Order rules for positional arguments: f(k=1, x) fails on the first test and
                // f(*a, x) on the second. f(*a, k=1) is accepted, because keyword arguments take
                // the branch further down.
                if (nkeywords) return fail_at<Expr>(CHILD(ch, 0), "non-keyword arg after keyword arg");
                if (vararg) return fail_at<Expr>(CHILD(ch, 0), "only named arguments may follow *expression");
                Expr* e = ast_for_expr(c, CHILD(ch, 0));
                if (!e) return nullptr;
                asdl_seq_SET(args, nargs++, e);
            } else if (TYPE(CHILD(ch, 1)) == S::comp_for) {
                Expr* e = ast_for_genexp(c, ch);
                if (!e) return nullptr;
                asdl_seq_SET(args, nargs++, e);
            } else {
                // The grammar allows any expression before the =, so the left side is built first
                // and then required to be a plain name. A lambda gets its own message, because in
                // f(lambda: x = 1) the = seems to belong to its body.
                Expr* e = ast_for_expr(c, CHILD(ch, 0));
                if (!e) return nullptr;
                if (e->kind == Lambda_kind) return fail_at<Expr>(CHILD(ch, 0), "lambda cannot contain assignment");
                if (e->kind != Name_kind) return fail_at<Expr>(CHILD(ch, 0), "keyword can't be an expression");
                if (forbidden_name(e, ch)) return nullptr;
                ZvObject* key = e->v.Name.id;
                // Compares with each keyword already stored; the argument limit keeps this short.
                // The names have been normalised, so two spellings of one identifier count as a
                // repetition. Equal pointers settle the common case without comparing text.
                for (int k = 0; k < nkeywords; ++k) {
                    ZvObject* tmp = static_cast<ZvAstKeyword*>(asdl_seq_GET(keywords, k))->arg;
                    if (tmp == key || ZvUnicodeUCS2_Compare(tmp, key) == 0)
                        return fail_at<Expr>(CHILD(ch, 0), "keyword argument repeated");
                }
                Expr* value = ast_for_expr(c, CHILD(ch, 2));
                if (!value) return nullptr;
                ZvAstKeyword* kw = _Zv_keyword(key, value, c->arena);
                if (!kw) return nullptr;
                asdl_seq_SET(keywords, nkeywords++, kw);
            }
        } else if (TYPE(ch) == STAR) {
            // The expression after the star is a direct child of the list, not an argument node,
            // so it is taken here and the extra step over i skips it.
            vararg = ast_for_expr(c, CHILD(n, i + 1));
            if (!vararg) return nullptr;
            ++i;
        } else if (TYPE(ch) == DOUBLESTAR) {
            kwarg = ast_for_expr(c, CHILD(n, i + 1));
            if (!kwarg) return nullptr;
            ++i;
        }
    }
    // n is the argument list and starts after the parenthesis, so the call takes its position from
    // the function expression.
    return _Zv_Call(func, args, keywords, vararg, kwarg, func->lineno, func->col_offset, c->arena);
}

// ---- Expressions -------------------------------------------------------------------

Expr* ast_for_binop(Compiling* c, ZvNode* n) {
    // Builds chains of equal precedence from the left: a - b + c becomes (a - b) + c. Operands sit
    // at even indexes and operators at odd ones.
    Expr* left = ast_for_expr(c, CHILD(n, 0));
    if (!left) return nullptr;
    Expr* right = ast_for_expr(c, CHILD(n, 2));
    if (!right) return nullptr;
    ZvAstOperator op = get_operator(CHILD(n, 1));
    if (!op) return system_error<Expr>("unexpected operator token %d", TYPE(CHILD(n, 1)));
    Expr* result = _Zv_BinOp(left, op, right, AT(n), c->arena);
    if (!result) return nullptr;
    // Five children, as in a - b + c, give (5 - 1) / 2 = 2 operators. The first is already done,
    // so the loop handles operator 1 at index 3 with its operand at index 4.
    int nops = (NCH(n) - 1) / 2;
    for (int i = 1; i < nops; ++i) {
        ZvNode* next_oper = CHILD(n, i * 2 + 1);
        op = get_operator(next_oper);
        if (!op) return system_error<Expr>("unexpected operator token %d", TYPE(next_oper));
        Expr* tmp = ast_for_expr(c, CHILD(n, i * 2 + 2));
        if (!tmp) return nullptr;
        // The outer operations carry the position of their operator, while the innermost one
        // starts where the whole chain starts.
        result = _Zv_BinOp(result, op, tmp, AT(next_oper), c->arena);
        if (!result) return nullptr;
    }
    return result;
}

Expr* ast_for_power(Compiling* c, ZvNode* n) {
    // Children are the atom, then its trailers, then possibly ** and a factor. Trailers are
    // applied first, so a.b ** c raises the attribute and not a.
    Expr* e = ast_for_atom(c, CHILD(n, 0));
    if (!e) return nullptr;
    if (NCH(n) == 1) return e;
    for (int i = 1; i < NCH(n); ++i) {
        ZvNode* ch = CHILD(n, i);
        if (TYPE(ch) != S::trailer) break;
        Expr* tmp = ast_for_trailer(c, ch, e);
        if (!tmp) return nullptr;
        // every link of a.b(c)[d] carries the position of a
        tmp->lineno = e->lineno;
        tmp->col_offset = e->col_offset;
        e = tmp;
    }
    ZvNode* last = CHILD(n, NCH(n) - 1);
    // The right side is a factor, which can hold a power of its own, so a ** b ** c becomes a **
    // (b ** c). It also allows a sign there, as in 2 ** -1.
    if (TYPE(last) == S::factor) {
        Expr* f = ast_for_expr(c, last);
        if (!f) return nullptr;
        e = _Zv_BinOp(e, Pow, f, AT(n), c->arena);
    }
    return e;
}

Expr* ast_for_factor(Compiling* c, ZvNode* n) {
    // -5 is one constant: the sign joins the number's text, so that the most negative
    // integer of a size can be written directly. The joined text is a copy: the tree is
    // only read, so a tree compiled twice (a parser st) gives the same code each time.
    ZvNode* pfactor = CHILD(n, 1);
    // Folds only when nothing stands between the sign and the number. In -2 ** 2 the power has
    // three children, and in -5 .real it has a trailer, so both take the general way and the minus
    // applies to the finished operand.
    if (TYPE(CHILD(n, 0)) == MINUS && NCH(n) == 2 && TYPE(pfactor) == S::factor && NCH(pfactor) == 1) {
        ZvNode* ppower = CHILD(pfactor, 0);
        if (TYPE(ppower) == S::power && NCH(ppower) == 1) {
            ZvNode* patom = CHILD(ppower, 0);
            if (TYPE(patom) == S::atom) {
                ZvNode* pnum = CHILD(patom, 0);
                if (TYPE(pnum) == NUMBER) {
                    size_t len = std::strlen(STR(pnum));
                    // Two bytes more than the digits: one for the sign and one for the ending NUL,
                    // which the copy of len + 1 bytes brings along.
                    auto* s = static_cast<char*>(ZvObject_Malloc(len + 2));
                    if (!s) return reinterpret_cast<Expr*>(ZvErr_NoMemory());
                    s[0] = '-';
                    std::memcpy(s + 1, STR(pnum), len + 1);
                    ZvObject* num = parsenumber(s);
                    // The number object does not need the text, so the copy is freed before the
                    // result is checked and cannot leak on failure.
                    ZvObject_Free(s);
                    if (!num) return nullptr;
                    if (ZvArena_AddZvObject(c->arena, num) < 0) {
                        Zv_DECREF(num);
                        return nullptr;
                    }
                    return _Zv_Num(num, AT(patom), c->arena);
                }
            }
        }
    }
    Expr* operand = ast_for_expr(c, CHILD(n, 1));
    if (!operand) return nullptr;
    switch (TYPE(CHILD(n, 0))) {
    case PLUS: return _Zv_UnaryOp(UAdd, operand, AT(n), c->arena);
    case MINUS: return _Zv_UnaryOp(USub, operand, AT(n), c->arena);
    case TILDE: return _Zv_UnaryOp(Invert, operand, AT(n), c->arena);
    default: return system_error<Expr>("unhandled factor: %d", TYPE(CHILD(n, 0)));
    }
}

Expr* ast_for_lambdef(Compiling* c, ZvNode* n) {
    ZvAstArguments* args;
    Expr* body;
    // Three children are lambda, colon and body; a parameter list adds one and moves the body to
    // index 3. The list is passed without parentheses, a form ast_for_arguments accepts too.
    if (NCH(n) == 3) {
        args = _Zv_arguments(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, c->arena);
        if (!args) return nullptr;
        body = ast_for_expr(c, CHILD(n, 2));
    } else {
        args = ast_for_arguments(c, CHILD(n, 1));
        if (!args) return nullptr;
        body = ast_for_expr(c, CHILD(n, 3));
    }
    if (!body) return nullptr;
    return _Zv_Lambda(args, body, AT(n), c->arena);
}

Expr* ast_for_ifexpr(Compiling* c, ZvNode* n) {
    // In "a if t else b" the parts stand at 0, 2 and 4, with the test in the middle, while the
    // record takes the test first.
    Expr* body = ast_for_expr(c, CHILD(n, 0));
    if (!body) return nullptr;
    Expr* test = ast_for_expr(c, CHILD(n, 2));
    if (!test) return nullptr;
    Expr* orelse = ast_for_expr(c, CHILD(n, 4));
    if (!orelse) return nullptr;
    return _Zv_IfExp(test, body, orelse, AT(n), c->arena);
}

// The grammar wraps even a single name in one node per precedence level. A level with one child
// adds nothing, so n moves down and the loop goes round again; a level that holds an operator
// builds its record and returns. The nodes of comma-separated lists are not handled here and must
// go to ast_for_testlist or a similar function.
Expr* ast_for_expr(Compiling* c, ZvNode* n) {
    for (;;) {
        switch (TYPE(n)) {
        case S::test:
        case S::test_nocond:
            if (TYPE(CHILD(n, 0)) == S::lambdef || TYPE(CHILD(n, 0)) == S::lambdef_nocond)
                return ast_for_lambdef(c, CHILD(n, 0));
            if (NCH(n) > 1) return ast_for_ifexpr(c, n);
            n = CHILD(n, 0);
            continue;
        case S::or_test:
        case S::and_test: {
            if (NCH(n) == 1) {
                n = CHILD(n, 0);
                continue;
            }
            // a and b and c becomes one record with three values: 5 children give (5 + 1) / 2 = 3
            // slots. One node holds one kind of operator, so looking at child 1 is enough.
            asdl_seq* seq = asdl_seq_new((NCH(n) + 1) / 2, c->arena);
            if (!seq) return nullptr;
            for (int i = 0; i < NCH(n); i += 2) {
                Expr* e = ast_for_expr(c, CHILD(n, i));
                if (!e) return nullptr;
                asdl_seq_SET(seq, i / 2, e);
            }
            ZvAstBoolOp op = std::strcmp(STR(CHILD(n, 1)), "and") == 0 ? And : Or;
            return _Zv_BoolOp(op, seq, AT(n), c->arena);
        }
        case S::not_test: {
            if (NCH(n) == 1) {
                n = CHILD(n, 0);
                continue;
            }
            Expr* operand = ast_for_expr(c, CHILD(n, 1));
            if (!operand) return nullptr;
            return _Zv_UnaryOp(Not, operand, AT(n), c->arena);
        }
        case S::comparison: {
            if (NCH(n) == 1) {
                n = CHILD(n, 0);
                continue;
            }
            // A chain stays one record: a < b <= c has 5 children, so both sequences have 5 / 2 =
            // 2 entries. The operator at index 1 goes to slot 0 with b, the one at index 3 to slot
            // 1 with c.
            asdl_int_seq* ops = asdl_int_seq_new(NCH(n) / 2, c->arena);
            if (!ops) return nullptr;
            asdl_seq* cmps = asdl_seq_new(NCH(n) / 2, c->arena);
            if (!cmps) return nullptr;
            for (int i = 1; i < NCH(n); i += 2) {
                ZvAstCmpOp op = ast_for_comp_op(CHILD(n, i));
                // Relies on no member of the comparison enumeration being 0, the value that
                // ast_for_comp_op returns with an exception set.
                if (!op) return nullptr;
                Expr* e = ast_for_expr(c, CHILD(n, i + 1));
                if (!e) return nullptr;
                ops->elements[i / 2] = op;
                asdl_seq_SET(cmps, i / 2, e);
            }
            Expr* left = ast_for_expr(c, CHILD(n, 0));
            if (!left) return nullptr;
            return _Zv_Compare(left, ops, cmps, AT(n), c->arena);
        }
        case S::star_expr: {
            // The star is optional in this node; without it the node is one more level to step
            // through. A starred expression starts as Load, and set_context changes it when it
            // turns out to be a target.
            if (TYPE(CHILD(n, 0)) != STAR) {
                n = CHILD(n, 0);
                continue;
            }
            Expr* value = ast_for_expr(c, CHILD(n, 1));
            if (!value) return nullptr;
            return _Zv_Starred(value, Load, AT(n), c->arena);
        }
        case S::expr:
        case S::xor_expr:
        case S::and_expr:
        case S::shift_expr:
        case S::arith_expr:
        case S::term:
            if (NCH(n) == 1) {
                n = CHILD(n, 0);
                continue;
            }
            return ast_for_binop(c, n);
        case S::factor:
            if (NCH(n) == 1) {
                n = CHILD(n, 0);
                continue;
            }
            return ast_for_factor(c, n);
        case S::power:
            return ast_for_power(c, n);
        case S::yield_expr: {
            Expr* value = nullptr;
            // A bare yield has one child and keeps a null value. The operand may be a list with
            // commas, so yield a, b yields a tuple.
            if (NCH(n) == 2) {
                value = ast_for_testlist(c, CHILD(n, 1));
                if (!value) return nullptr;
            }
            return _Zv_Yield(value, AT(n), c->arena);
        }
        default:
            return system_error<Expr>("unhandled expr: %d", TYPE(n));
        }
    }
}

// ---- Statements --------------------------------------------------------------------

int num_stmts(const ZvNode* n) {
    // Tells the callers how many slots to allocate, so it has to agree exactly with what
    // append_stmts and ast_for_suite store. Too low a count would make them write past the end of
    // the sequence.
    switch (TYPE(n)) {
    case S::single_input:
        return TYPE(CHILD(n, 0)) == NEWLINE ? 0 : num_stmts(CHILD(n, 0));
    case S::file_input: {
        int l = 0;
        for (int i = 0; i < NCH(n); ++i)
            if (TYPE(CHILD(n, i)) == S::stmt) l += num_stmts(CHILD(n, i));
        return l;
    }
    case S::stmt:
        return num_stmts(CHILD(n, 0));
    case S::compound_stmt:
        return 1;
    case S::simple_stmt:
        // Statements alternate with semicolons and a NEWLINE comes last. "a; b" has 4 children
        // with it and "a; b;" has 5; both give 2.
        return NCH(n) / 2;
    case S::suite: {
        if (NCH(n) == 1) return num_stmts(CHILD(n, 0));
        int l = 0;
        // An indented suite is NEWLINE, INDENT, the statements and DEDENT, hence the range from 2
        // up to the last child but one.
        for (int i = 2; i < NCH(n) - 1; ++i) l += num_stmts(CHILD(n, i));
        return l;
    }
    default: {
        char buf[128];
        std::snprintf(buf, sizeof buf, "Non-statement found: %d %d", TYPE(n), NCH(n));
        // No value is returned after this call: a node of another type is a broken tree and ends
        // the process.
        Zv_FatalError(buf);
    }
    }
}

// The statements of a list of stmt nodes: one holding a single statement is built whole, a
// simple_stmt with several gives one per small_stmt (stopping at its NEWLINE).
bool append_stmts(Compiling* c, ZvNode* ch, asdl_seq* seq, int* pos) {
    // Compound statements count as one and take this way, as does a line with a single small
    // statement. What is left must therefore be a simple_stmt with several parts.
    if (num_stmts(ch) == 1) {
        Stmt* s = ast_for_stmt(c, ch);
        if (!s) return false;
        asdl_seq_SET(seq, (*pos)++, s);
        return true;
    }
    ch = CHILD(ch, 0);   // simple_stmt
    for (int j = 0; j < NCH(ch); j += 2) {
        // After a trailing semicolon the NEWLINE falls on an even index: in "a; b;" it is child 4.
        // As a token it has no children, which sets it apart from a small_stmt.
        if (NCH(CHILD(ch, j)) == 0) break;   // the NEWLINE
        Stmt* s = ast_for_stmt(c, CHILD(ch, j));
        if (!s) return false;
        asdl_seq_SET(seq, (*pos)++, s);
    }
    return true;
}

asdl_seq* ast_for_suite(Compiling* c, ZvNode* n) {
    // Two forms of body come here: the statements on the same line as the colon, and the indented
    // block. Both give one flat sequence.
    asdl_seq* seq = asdl_seq_new(num_stmts(n), c->arena);
    if (!seq) return nullptr;
    int pos = 0;
    ZvNode* ch = CHILD(n, 0);
    if (TYPE(ch) == S::simple_stmt) {
        n = ch;
        int end = NCH(n) - 1;   // the NEWLINE
        // For "a; b;" there are 5 children: end starts at 4, child 3 is a semicolon, so end drops
        // to 3 and the loop takes 0 and 2.
        if (TYPE(CHILD(n, end - 1)) == SEMI) --end;
        for (int i = 0; i < end; i += 2) {
            Stmt* s = ast_for_stmt(c, CHILD(n, i));
            if (!s) return nullptr;
            asdl_seq_SET(seq, pos++, s);
        }
    } else {
        for (int i = 2; i < NCH(n) - 1; ++i)
            if (!append_stmts(c, CHILD(n, i), seq, &pos)) return nullptr;
    }
    return seq;
}

Stmt* ast_for_expr_stmt(Compiling* c, ZvNode* n) {
    // One child is a bare expression. Otherwise child 1 tells an augmented assignment from a chain
    // of plain ones.
    if (NCH(n) == 1) {
        Expr* e = ast_for_testlist(c, CHILD(n, 0));
        if (!e) return nullptr;
        return _Zv_Expr(e, AT(n), c->arena);
    }
    if (TYPE(CHILD(n, 1)) == S::augassign) {
        ZvNode* ch = CHILD(n, 0);
        Expr* target = ast_for_testlist(c, ch);
        if (!target) return nullptr;
        // Run ahead of the kind check so that f() += 1 gets the precise "can't assign to function
        // call". Tuples and lists pass it, being valid targets elsewhere, and are turned down by
        // the switch.
        if (!set_context(c, target, Store, ch)) return nullptr;
        switch (target->kind) {
        case Name_kind:
        case Attribute_kind:
        case Subscript_kind:
            break;
        default:
            return fail_at<Stmt>(ch, "illegal expression for augmented assignment");
        }
        ch = CHILD(n, 2);
        // The right side is either a list of expressions or a yield expression, and the latter is
        // not something ast_for_testlist can take.
        Expr* value = TYPE(ch) == S::testlist ? ast_for_testlist(c, ch) : ast_for_expr(c, ch);
        if (!value) return nullptr;
        ZvAstOperator op = ast_for_augassign(CHILD(n, 1));
        if (!op) return nullptr;
        return _Zv_AugAssign(target, op, value, AT(n), c->arena);
    }
    // a = b = v has 5 children, so there are 5 / 2 = 2 targets, at indexes 0 and 2. The last child
    // is the value, which is why the loop stops before NCH(n) - 2.
    asdl_seq* targets = asdl_seq_new(NCH(n) / 2, c->arena);
    if (!targets) return nullptr;
    for (int i = 0; i < NCH(n) - 2; i += 2) {
        ZvNode* ch = CHILD(n, i);
        if (TYPE(ch) == S::yield_expr) return fail_at<Stmt>(ch, "assignment to yield expression not possible");
        Expr* e = ast_for_testlist(c, ch);
        if (!e) return nullptr;
        if (!set_context(c, e, Store, ch)) return nullptr;
        asdl_seq_SET(targets, i / 2, e);
    }
    ZvNode* value = CHILD(n, NCH(n) - 1);
    Expr* expression = TYPE(value) == S::testlist ? ast_for_testlist(c, value) : ast_for_expr(c, value);
    if (!expression) return nullptr;
    return _Zv_Assign(targets, expression, AT(n), c->arena);
}

Stmt* ast_for_del_stmt(Compiling* c, ZvNode* n) {
    // Child 1 is the list of targets after the del keyword. del a, b keeps two separate targets
    // and builds no tuple.
    asdl_seq* targets = ast_for_exprlist(c, CHILD(n, 1), Del);
    if (!targets) return nullptr;
    return _Zv_Delete(targets, AT(n), c->arena);
}

Stmt* ast_for_flow_stmt(Compiling* c, ZvNode* n) {
    // The records take the position of the flow_stmt node n, while ch is the concrete statement
    // whose children are read.
    ZvNode* ch = CHILD(n, 0);
    switch (TYPE(ch)) {
    case S::break_stmt: return _Zv_Break(AT(n), c->arena);
    case S::continue_stmt: return _Zv_Continue(AT(n), c->arena);
    case S::yield_stmt: {
        // A yield used as a statement is an expression whose value is discarded, so it gets the
        // same record as any expression statement.
        Expr* e = ast_for_expr(c, CHILD(ch, 0));
        if (!e) return nullptr;
        return _Zv_Expr(e, AT(n), c->arena);
    }
    case S::return_stmt: {
        if (NCH(ch) == 1) return _Zv_Return(nullptr, AT(n), c->arena);
        Expr* e = ast_for_testlist(c, CHILD(ch, 1));
        if (!e) return nullptr;
        return _Zv_Return(e, AT(n), c->arena);
    }
    case S::raise_stmt: {
        if (NCH(ch) == 1) return _Zv_Raise(nullptr, nullptr, AT(n), c->arena);
        Expr* exc = ast_for_expr(c, CHILD(ch, 1));
        if (!exc) return nullptr;
        Expr* cause = nullptr;
        // Four children are raise, the exception, from and the cause. Without a from part there
        // are two, and cause stays null.
        if (NCH(ch) == 4) {
            cause = ast_for_expr(c, CHILD(ch, 3));
            if (!cause) return nullptr;
        }
        return _Zv_Raise(exc, cause, AT(n), c->arena);
    }
    default:
        return system_error<Stmt>("unexpected flow_stmt: %d", TYPE(ch));
    }
}

// Handles every form of imported name and returns one alias record. name and asname are borrowed
// from the arena.
ZvAstAlias* alias_for_import_name(Compiling* c, ZvNode* n) {
    for (;;) {
        switch (TYPE(n)) {
        case S::import_as_name: {
            ZvObject* name = identifier_of(c, CHILD(n, 0));
            if (!name) return nullptr;
            ZvObject* asname = nullptr;
            if (NCH(n) == 3) {
                asname = identifier_of(c, CHILD(n, 2));
                if (!asname) return nullptr;
            }
            return _Zv_alias(name, asname, c->arena);
        }
        case S::dotted_as_name: {
            if (NCH(n) == 1) {
                n = CHILD(n, 0);
                continue;
            }
            // The call on child 0 builds the alias for the dotted name with no asname, and the
            // name after "as" is filled in afterwards.
            ZvAstAlias* a = alias_for_import_name(c, CHILD(n, 0));
            if (!a) return nullptr;
            a->asname = identifier_of(c, CHILD(n, 2));
            if (!a->asname) return nullptr;
            return a;
        }
        case S::dotted_name: {
            if (NCH(n) == 1) {
                ZvObject* name = identifier_of(c, CHILD(n, 0));
                if (!name) return nullptr;
                return _Zv_alias(name, nullptr, c->arena);
            }
            // a.b.c: the parts joined, not normalised
            size_t len = 0;
            // Counts one extra byte per part, which is one more than the dots need: a.b.c reserves
            // 2 * 3 = 6 bytes and uses 5. The buffer needs no NUL, since its length is passed
            // along as p - buf.
            for (int i = 0; i < NCH(n); i += 2) len += std::strlen(STR(CHILD(n, i))) + 1;
            auto* buf = static_cast<char*>(ZvArena_Malloc(c->arena, len));
            if (!buf) return nullptr;
            char* p = buf;
            for (int i = 0; i < NCH(n); i += 2) {
                if (i) *p++ = '.';
                size_t l = std::strlen(STR(CHILD(n, i)));
                std::memcpy(p, STR(CHILD(n, i)), l);
                p += l;
            }
            ZvObject* str = ZvUnicodeUCS2_DecodeUTF8(buf, p - buf, nullptr);
            if (!str) return nullptr;
            ZvUnicode_InternInPlace(&str);
            if (ZvArena_AddZvObject(c->arena, str) < 0) {
                Zv_DECREF(str);
                return nullptr;
            }
            return _Zv_alias(str, nullptr, c->arena);
        }
        case STAR: {
            ZvObject* star = arena_name(c, "*");
            if (!star) return nullptr;
            return _Zv_alias(star, nullptr, c->arena);
        }
        default:
            return system_error<ZvAstAlias>("unexpected import name: %d", TYPE(n));
        }
    }
}

Stmt* ast_for_import_stmt(Compiling* c, ZvNode* n) {
    // Saved first, because n is moved down the tree below while the record has to carry the
    // position of the whole statement.
    int lineno = LINENO(n), col_offset = COLOFF(n);
    n = CHILD(n, 0);
    if (TYPE(n) == S::import_name) {
        n = CHILD(n, 1);   // dotted_as_names
        asdl_seq* aliases = asdl_seq_new((NCH(n) + 1) / 2, c->arena);
        if (!aliases) return nullptr;
        for (int i = 0; i < NCH(n); i += 2) {
            ZvAstAlias* a = alias_for_import_name(c, CHILD(n, i));
            if (!a) return nullptr;
            asdl_seq_SET(aliases, i / 2, a);
        }
        return _Zv_Import(aliases, lineno, col_offset, c->arena);
    }
    if (TYPE(n) == S::import_from) {
        int idx, ndots = 0;
        ZvAstAlias* mod = nullptr;
        // Collects the leading dots and the module name, and ends with idx at the import keyword.
        // For "from ....a import b" the tokens are an ellipsis and a dot, so ndots is 3 + 1 = 4
        // and the dotted name ends the loop.
        for (idx = 1; idx < NCH(n); ++idx) {
            if (TYPE(CHILD(n, idx)) == S::dotted_name) {
                mod = alias_for_import_name(c, CHILD(n, idx));
                if (!mod) return nullptr;
                ++idx;
                break;
            }
            if (TYPE(CHILD(n, idx)) == ELLIPSIS) {
                ndots += 3;   // "..." comes as one token
                continue;
            }
            if (TYPE(CHILD(n, idx)) != DOT) break;
            ++ndots;
        }
        ++idx;   // the "import" keyword
        int n_children;
        switch (TYPE(CHILD(n, idx))) {
        case STAR:
            n = CHILD(n, idx);
            n_children = 1;
            break;
        case LPAR:
            // Inside parentheses the names are one child further on. A trailing comma is allowed
            // in this form, so the parity check of the next case is left out.
            n = CHILD(n, idx + 1);
            n_children = NCH(n);
            break;
        case S::import_as_names:
            n = CHILD(n, idx);
            n_children = NCH(n);
            // Names and commas alternate, so an even number of children means that the last one is
            // a comma: "a, b" has 3 and "a, b," has 4.
            if (n_children % 2 == 0)
                return fail_at<Stmt>(n, "trailing comma not allowed without surrounding parentheses");
            break;
        default:
            return fail_at<Stmt>(n, "Unexpected node-type in from-import");
        }
        asdl_seq* aliases = asdl_seq_new((n_children + 1) / 2, c->arena);
        if (!aliases) return nullptr;
        if (TYPE(n) == STAR) {
            ZvAstAlias* a = alias_for_import_name(c, n);
            if (!a) return nullptr;
            asdl_seq_SET(aliases, 0, a);
        } else {
            for (int i = 0; i < NCH(n); i += 2) {
                ZvAstAlias* a = alias_for_import_name(c, CHILD(n, i));
                if (!a) return nullptr;
                asdl_seq_SET(aliases, i / 2, a);
            }
        }
        // An import made of dots alone, such as from . import x, has no module part, and ndots
        // says which package is meant.
        ZvObject* modname = mod ? mod->name : arena_name(c, "");
        if (!modname) return nullptr;
        return _Zv_ImportFrom(modname, aliases, ndots, lineno, col_offset, c->arena);
    }
    return system_error<Stmt>("unknown import statement: starts with command '%s'",
                              STR(CHILD(n, 0)) ? STR(CHILD(n, 0)) : "");
}

asdl_seq* names_of(Compiling* c, ZvNode* n) {
    // Shared by global and nonlocal. In "global a, b" the keyword is child 0 and the names are at
    // 1 and 3, so 4 / 2 = 2 slots are filled through i / 2.
    asdl_seq* s = asdl_seq_new(NCH(n) / 2, c->arena);
    if (!s) return nullptr;
    for (int i = 1; i < NCH(n); i += 2) {
        ZvObject* name = identifier_of(c, CHILD(n, i));
        if (!name) return nullptr;
        asdl_seq_SET(s, i / 2, name);
    }
    return s;
}

Stmt* ast_for_assert_stmt(Compiling* c, ZvNode* n) {
    if (NCH(n) != 2 && NCH(n) != 4)
        return system_error<Stmt>("improper number of parts to 'assert' statement: %d", NCH(n));
    Expr* test = ast_for_expr(c, CHILD(n, 1));
    if (!test) return nullptr;
    Expr* msg = nullptr;
    // The two extra children are the comma and the message; without them the record keeps a null
    // message.
    if (NCH(n) == 4) {
        msg = ast_for_expr(c, CHILD(n, 3));
        if (!msg) return nullptr;
    }
    return _Zv_Assert(test, msg, AT(n), c->arena);
}

Stmt* ast_for_if_stmt(Compiling* c, ZvNode* n) {
    // Each part takes a fixed number of children: 4 for the if, 4 for every elif, 3 for the else.
    // Four in all means a lone if, and otherwise the word at index 4 says what comes next.
    if (NCH(n) == 4) {
        Expr* test = ast_for_expr(c, CHILD(n, 1));
        if (!test) return nullptr;
        asdl_seq* body = ast_for_suite(c, CHILD(n, 3));
        if (!body) return nullptr;
        return _Zv_If(test, body, nullptr, AT(n), c->arena);
    }
    const char* s = STR(CHILD(n, 4));
    char decider = s[2];   // el(s)e or el(i)f
    if (decider == 's') {
        Expr* test = ast_for_expr(c, CHILD(n, 1));
        if (!test) return nullptr;
        asdl_seq* body = ast_for_suite(c, CHILD(n, 3));
        if (!body) return nullptr;
        asdl_seq* orelse = ast_for_suite(c, CHILD(n, 6));
        if (!orelse) return nullptr;
        return _Zv_If(test, body, orelse, AT(n), c->arena);
    }
    if (decider != 'i') return system_error<Stmt>("unexpected token in 'if' statement: %s", s);

    // The elif chain is built from its end, so that each If can hold the one after it.
    int n_elif = NCH(n) - 4;
    bool has_else = false;
    // With an else, its keyword is the third child from the end. Without one, that place holds the
    // test of the last elif, which is not a NAME. For if, two elifs and an else, NCH is 15: n_elif
    // starts at 11, child 12 is "else", and (11 - 3) / 4 leaves 2.
    if (TYPE(CHILD(n, n_elif + 1)) == NAME && STR(CHILD(n, n_elif + 1))[2] == 's') {
        has_else = true;
        n_elif -= 3;
    }
    n_elif /= 4;
    asdl_seq* orelse = nullptr;
    if (has_else) {
        orelse = asdl_seq_new(1, c->arena);
        if (!orelse) return nullptr;
        // The last elif is joined with the else body. Counted from the end, its test is at -6, its
        // suite at -4 and the else suite at -1; with 15 children these are 9, 11 and 14.
        ZvNode* test_node = CHILD(n, NCH(n) - 6);
        Expr* test = ast_for_expr(c, test_node);
        if (!test) return nullptr;
        asdl_seq* body = ast_for_suite(c, CHILD(n, NCH(n) - 4));
        if (!body) return nullptr;
        asdl_seq* else_body = ast_for_suite(c, CHILD(n, NCH(n) - 1));
        if (!else_body) return nullptr;
        Stmt* inner = _Zv_If(test, body, else_body, AT(test_node), c->arena);
        if (!inner) return nullptr;
        asdl_seq_SET(orelse, 0, inner);
        --n_elif;
    }
    for (int i = 0; i < n_elif; ++i) {
        // Goes from the last remaining elif to the first. With two left, off is 5 + 1 * 4 = 9 and
        // then 5; the suite of each is two children after its test.
        int off = 5 + (n_elif - i - 1) * 4;
        asdl_seq* newobj = asdl_seq_new(1, c->arena);
        if (!newobj) return nullptr;
        Expr* test = ast_for_expr(c, CHILD(n, off));
        if (!test) return nullptr;
        asdl_seq* body = ast_for_suite(c, CHILD(n, off + 2));
        if (!body) return nullptr;
        // Takes the chain built so far as its else part and then becomes that chain itself. An
        // elif is placed at its test, not at its keyword.
        Stmt* inner = _Zv_If(test, body, orelse, AT(CHILD(n, off)), c->arena);
        if (!inner) return nullptr;
        asdl_seq_SET(newobj, 0, inner);
        orelse = newobj;
    }
    Expr* test = ast_for_expr(c, CHILD(n, 1));
    if (!test) return nullptr;
    asdl_seq* body = ast_for_suite(c, CHILD(n, 3));
    if (!body) return nullptr;
    return _Zv_If(test, body, orelse, AT(n), c->arena);
}

Stmt* ast_for_while_stmt(Compiling* c, ZvNode* n) {
    // Four children are the loop alone, seven include an else suite at index 6.
    if (NCH(n) != 4 && NCH(n) != 7)
        return system_error<Stmt>("wrong number of tokens for 'while' statement: %d", NCH(n));
    Expr* test = ast_for_expr(c, CHILD(n, 1));
    if (!test) return nullptr;
    asdl_seq* body = ast_for_suite(c, CHILD(n, 3));
    if (!body) return nullptr;
    asdl_seq* orelse = nullptr;
    if (NCH(n) == 7) {
        orelse = ast_for_suite(c, CHILD(n, 6));
        if (!orelse) return nullptr;
    }
    return _Zv_While(test, body, orelse, AT(n), c->arena);
}

Stmt* ast_for_for_stmt(Compiling* c, ZvNode* n) {
    asdl_seq* orelse = nullptr;
    // The else suite comes last in the source but is built first, so when several parts are wrong,
    // an error in it is reported ahead of the others.
    if (NCH(n) == 9) {
        orelse = ast_for_suite(c, CHILD(n, 8));
        if (!orelse) return nullptr;
    }
    ZvNode* node_target = CHILD(n, 1);
    asdl_seq* targets = ast_for_exprlist(c, node_target, Store);
    if (!targets) return nullptr;
    Expr* target;
    // "for x, in y" has two children in its target list and unpacks through a tuple of one, while
    // "for x in y" binds the item itself.
    if (NCH(node_target) == 1) {
        target = static_cast<Expr*>(asdl_seq_GET(targets, 0));
    } else {
        target = _Zv_Tuple(targets, Store, AT(n), c->arena);
        if (!target) return nullptr;
    }
    Expr* iter = ast_for_testlist(c, CHILD(n, 3));
    if (!iter) return nullptr;
    asdl_seq* body = ast_for_suite(c, CHILD(n, 5));
    if (!body) return nullptr;
    return _Zv_For(target, iter, body, orelse, AT(n), c->arena);
}

ZvAstExceptHandler* ast_for_except_clause(Compiling* c, ZvNode* exc, ZvNode* body) {
    if (NCH(exc) != 1 && NCH(exc) != 2 && NCH(exc) != 4)
        return system_error<ZvAstExceptHandler>("wrong number of children for 'except' clause: %d", NCH(exc));
    // The clause and its suite are siblings in the try statement, so the suite is passed in
    // separately. It is built before the exception expression, and its errors therefore come
    // first.
    asdl_seq* suite = ast_for_suite(c, body);
    if (!suite) return nullptr;
    // A bare except has neither type nor name. Four children are except, the type, as and the
    // name, with the name at index 3.
    if (NCH(exc) == 1) return _Zv_ExceptHandler(nullptr, nullptr, suite, AT(exc), c->arena);
    ZvObject* name = nullptr;
    if (NCH(exc) == 4) {
        name = identifier_of(c, CHILD(exc, 3));
        if (!name) return nullptr;
    }
    Expr* type = ast_for_expr(c, CHILD(exc, 1));
    if (!type) return nullptr;
    return _Zv_ExceptHandler(type, name, suite, AT(exc), c->arena);
}

Stmt* ast_for_try_stmt(Compiling* c, ZvNode* n) {
    const int nch = NCH(n);
    // Every part after the try suite takes 3 children, so this counts else and finally as well,
    // and they are subtracted once found. With one except, an else and a finally there are 12
    // children: 9 / 3 = 3, less 2, leaves 1 handler.
    int n_except = (nch - 3) / 3;
    asdl_seq *orelse = nullptr, *finally = nullptr;
    asdl_seq* body = ast_for_suite(c, CHILD(n, 2));
    if (!body) return nullptr;
    if (TYPE(CHILD(n, nch - 3)) == NAME) {
        if (std::strcmp(STR(CHILD(n, nch - 3)), "finally") == 0) {
            finally = ast_for_suite(c, CHILD(n, nch - 1));
            if (!finally) return nullptr;
            --n_except;
            // The size test matters: in a plain try and finally, with 6 children, index nch - 6 is
            // 0, and the try keyword there is a NAME too, which would be mistaken for an else.
            if (nch >= 9 && TYPE(CHILD(n, nch - 6)) == NAME) {
                orelse = ast_for_suite(c, CHILD(n, nch - 4));
                if (!orelse) return nullptr;
                --n_except;
            }
        } else {
            orelse = ast_for_suite(c, CHILD(n, nch - 1));
            if (!orelse) return nullptr;
            --n_except;
        }
    } else if (TYPE(CHILD(n, nch - 3)) != S::except_clause) {
        return fail_at<Stmt>(n, "malformed 'try' statement");
    }
    if (n_except > 0) {
        asdl_seq* handlers = asdl_seq_new(n_except, c->arena);
        if (!handlers) return nullptr;
        for (int i = 0; i < n_except; ++i) {
            // Handler i starts at 3 + 3 * i with its clause, followed by the colon and then the
            // suite at 5 + 3 * i.
            ZvAstExceptHandler* e = ast_for_except_clause(c, CHILD(n, 3 + i * 3), CHILD(n, 5 + i * 3));
            if (!e) return nullptr;
            asdl_seq_SET(handlers, i, e);
        }
        Stmt* except_st = _Zv_TryExcept(body, handlers, orelse, AT(n), c->arena);
        // With both handlers and a finally, the whole try-except becomes the only statement in the
        // body of a TryFinally, so the finally part also covers the handlers and the else suite.
        if (!finally || !except_st) return except_st;
        body = asdl_seq_new(1, c->arena);
        if (!body) return nullptr;
        asdl_seq_SET(body, 0, except_st);
    }
    // Reached with no handlers or with a finally around them; body is the plain try suite in the
    // first case and the wrapped statement in the second.
    return _Zv_TryFinally(body, finally, AT(n), c->arena);
}

Stmt* ast_for_with_item(Compiling* c, ZvNode* n, asdl_seq* content) {
    Expr* context_expr = ast_for_expr(c, CHILD(n, 0));
    if (!context_expr) return nullptr;
    Expr* optional_vars = nullptr;
    if (NCH(n) == 3) {
        optional_vars = ast_for_expr(c, CHILD(n, 2));
        if (!optional_vars) return nullptr;
        // The name after "as" is an ordinary target, so a tuple or an attribute works as well.
        // Errors are placed at the item.
        if (!set_context(c, optional_vars, Store, n)) return nullptr;
    }
    return _Zv_With(context_expr, optional_vars, content, AT(n), c->arena);
}

// with a, b: body is with a: with b: body, each With at its own item.
Stmt* ast_for_with_stmt(Compiling* c, ZvNode* n) {
    asdl_seq* inner = ast_for_suite(c, CHILD(n, NCH(n) - 1));
    if (!inner) return nullptr;
    Stmt* ret = nullptr;
    // Goes from the last item to the first. "with a, b: s" has 6 children: i starts at 3 with b,
    // whose content is the suite, then reaches 1 with a, whose content is the statement for b.
    for (int i = NCH(n) - 3; i >= 1; i -= 2) {
        ret = ast_for_with_item(c, CHILD(n, i), inner);
        if (!ret) return nullptr;
        // The result has to be wrapped in a sequence to serve as the body of the next outer item.
        // The first item has nothing around it and is returned bare.
        if (i != 1) {
            inner = asdl_seq_new(1, c->arena);
            if (!inner) return nullptr;
            asdl_seq_SET(inner, 0, ret);
        }
    }
    return ret;
}

Stmt* ast_for_stmt(Compiling* c, ZvNode* n) {
    if (TYPE(n) == S::stmt) n = CHILD(n, 0);
    // Takes the first small statement of the line only. Callers have to split lines with several
    // statements themselves, as append_stmts and ast_for_suite do.
    if (TYPE(n) == S::simple_stmt) n = CHILD(n, 0);
    if (TYPE(n) == S::small_stmt) {
        n = CHILD(n, 0);
        switch (TYPE(n)) {
        case S::expr_stmt: return ast_for_expr_stmt(c, n);
        case S::del_stmt: return ast_for_del_stmt(c, n);
        case S::pass_stmt: return _Zv_Pass(AT(n), c->arena);
        case S::flow_stmt: return ast_for_flow_stmt(c, n);
        case S::import_stmt: return ast_for_import_stmt(c, n);
        case S::global_stmt: {
            asdl_seq* names = names_of(c, n);
            if (!names) return nullptr;
            return _Zv_Global(names, AT(n), c->arena);
        }
        case S::nonlocal_stmt: {
            asdl_seq* names = names_of(c, n);
            if (!names) return nullptr;
            return _Zv_Nonlocal(names, AT(n), c->arena);
        }
        case S::assert_stmt: return ast_for_assert_stmt(c, n);
        default: return system_error<Stmt>("unhandled small_stmt: TYPE=%d NCH=%d\n", TYPE(n), NCH(n));
        }
    }
    // Whatever is not a small statement is taken to be a compound_stmt with the concrete statement
    // as its one child. Definitions found here are undecorated, hence the null.
    ZvNode* ch = CHILD(n, 0);
    switch (TYPE(ch)) {
    case S::if_stmt: return ast_for_if_stmt(c, ch);
    case S::while_stmt: return ast_for_while_stmt(c, ch);
    case S::for_stmt: return ast_for_for_stmt(c, ch);
    case S::try_stmt: return ast_for_try_stmt(c, ch);
    case S::with_stmt: return ast_for_with_stmt(c, ch);
    case S::funcdef: return ast_for_funcdef(c, ch, nullptr);
    case S::classdef: return ast_for_classdef(c, ch, nullptr);
    case S::decorated: return ast_for_decorated(c, ch);
    default: return system_error<Stmt>("unhandled small_stmt: TYPE=%d NCH=%d\n", TYPE(ch), NCH(ch));
    }
}

// ---- Definitions and parameters ----------------------------------------------------

ZvAstArg* compiler_arg(Compiling* c, ZvNode* n) {
    ZvObject* name = identifier_of(c, CHILD(n, 0));
    if (!name) return nullptr;
    Expr* annotation = nullptr;
    // Three children are name, colon and annotation. A lambda parameter has just the name, and its
    // annotation stays null.
    if (NCH(n) == 3 && TYPE(CHILD(n, 1)) == COLON) {
        annotation = ast_for_expr(c, CHILD(n, 2));
        if (!annotation) return nullptr;
    }
    return _Zv_arg(name, annotation, c->arena);
}

// def and lambda use different node types for a parameter, tfpdef and vfpdef. Treating them alike
// lets the functions below serve both.
bool is_param(const ZvNode* n) { return TYPE(n) == S::tfpdef || TYPE(n) == S::vfpdef; }

// Keyword-only parameters from child start on; the index after them, or -1.
int handle_keywordonly_args(Compiling* c, ZvNode* n, int start, asdl_seq* kwonlyargs, asdl_seq* kwdefaults) {
    int i = start, j = 0;
    // ast_for_arguments allocates kwonlyargs only when it counted a keyword-only parameter, so
    // null means that nothing but a ** parameter can follow the bare star, as in def f(*, **k).
    if (!kwonlyargs) {
        ast_error(CHILD(n, start), "named arguments must follow bare *");
        return -1;
    }
    while (i < NCH(n)) {
        ZvNode* ch = CHILD(n, i);
        if (is_param(ch)) {
            // With a default, i first moves over the = and the value, and the step at the end of
            // the branch then moves over the parameter and its comma as usual.
            if (i + 1 < NCH(n) && TYPE(CHILD(n, i + 1)) == EQUAL) {
                Expr* e = ast_for_expr(c, CHILD(n, i + 2));
                if (!e) return -1;
                asdl_seq_SET(kwdefaults, j, e);
                i += 2;
            } else {
                // kwdefaults runs parallel to kwonlyargs, with null for a parameter that has no
                // default: def f(*, a, b=1) gives null and 1. Positional defaults are kept
                // differently, with no gaps.
                asdl_seq_SET(kwdefaults, j, nullptr);
            }
            Expr* annotation = nullptr;
            if (NCH(ch) == 3) {
                annotation = ast_for_expr(c, CHILD(ch, 2));
                if (!annotation) {
                    ast_error(ch, "expected expression");
                    return -1;
                }
            }
            ZvObject* argname = identifier_of(c, CHILD(ch, 0));
            if (!argname) return -1;
            ZvAstArg* arg = _Zv_arg(argname, annotation, c->arena);
            if (!arg) return -1;
            asdl_seq_SET(kwonlyargs, j++, arg);
            i += 2;   // the parameter and its comma
        } else if (TYPE(ch) == DOUBLESTAR) {
            // The ** parameter is left to ast_for_arguments, which goes on from this index.
            return i;
        } else {
            ast_error(ch, "unexpected node");
            return -1;
        }
    }
    return i;
}

ZvAstArguments* ast_for_arguments(Compiling* c, ZvNode* n) {
    if (TYPE(n) == S::parameters) {
        if (NCH(n) == 2)
            return _Zv_arguments(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, c->arena);
        n = CHILD(n, 1);
    }
    int nposargs = 0, nkwonlyargs = 0, nposdefaults = 0, i;
    // Counting pass, up to the star. For (a, b=1, *r, c, d=2, **k) it finds two positional
    // parameters and one default, then steps over the star and r, so that r is not counted as
    // keyword-only.
    for (i = 0; i < NCH(n); ++i) {
        ZvNode* ch = CHILD(n, i);
        if (TYPE(ch) == STAR) {
            ++i;   // the star, then the *-parameter when there is one
            if (i < NCH(n) && is_param(CHILD(n, i))) ++i;
            break;
        }
        if (TYPE(ch) == DOUBLESTAR) break;
        if (is_param(ch)) ++nposargs;
        if (TYPE(ch) == EQUAL) ++nposdefaults;
    }
    // What comes after the star is keyword-only; c and d in the example above. It stops at **
    // because the name after that has the same node type as a parameter and would be counted.
    for (; i < NCH(n); ++i) {
        ZvNode* ch = CHILD(n, i);
        if (TYPE(ch) == DOUBLESTAR) break;
        if (is_param(ch)) ++nkwonlyargs;
    }
    asdl_seq *posargs = nullptr, *kwonlyargs = nullptr, *posdefaults = nullptr, *kwdefaults = nullptr;
    if (nposargs && !(posargs = asdl_seq_new(nposargs, c->arena))) return nullptr;
    if (nkwonlyargs && !(kwonlyargs = asdl_seq_new(nkwonlyargs, c->arena))) return nullptr;
    if (nposdefaults && !(posdefaults = asdl_seq_new(nposdefaults, c->arena))) return nullptr;
    // Sized by the number of parameters and not of defaults, since each keyword-only parameter has
    // a slot here, used or not.
    if (nkwonlyargs && !(kwdefaults = asdl_seq_new(nkwonlyargs, c->arena))) return nullptr;
    if (nposargs + nkwonlyargs > kMaxArguments) return fail_at<ZvAstArguments>(n, "more than 255 arguments");

    ZvObject *vararg = nullptr, *kwarg = nullptr;
    Expr *varargannotation = nullptr, *kwargannotation = nullptr;
    int j = 0, k = 0;
    bool found_default = false;
    i = 0;
    while (i < NCH(n)) {
        ZvNode* ch = CHILD(n, i);
        if (is_param(ch)) {
            if (i + 1 < NCH(n) && TYPE(CHILD(n, i + 1)) == EQUAL) {
                Expr* e = ast_for_expr(c, CHILD(n, i + 2));
                if (!e) return nullptr;
                // Positional defaults are packed from slot 0 and belong to the last parameters of
                // the list. That holds only because a parameter without a default may not follow
                // one that has it, which the next branch enforces.
                asdl_seq_SET(posdefaults, k++, e);
                i += 2;
                found_default = true;
            } else if (found_default) {
                return fail_at<ZvAstArguments>(n, "non-default argument follows default argument");
            }
            ZvAstArg* arg = compiler_arg(c, ch);
            if (!arg) return nullptr;
            asdl_seq_SET(posargs, j++, arg);
            i += 2;
        } else if (TYPE(ch) == STAR) {
            if (i + 1 >= NCH(n)) return fail_at<ZvAstArguments>(CHILD(n, i), "named arguments must follow bare *");
            ch = CHILD(n, i + 1);
            // A comma right after the star makes it a bare star, so keyword-only parameters have
            // to follow. Otherwise the next child is the parameter that collects the extra
            // arguments.
            if (TYPE(ch) == COMMA) {
                i += 2;
                int res = handle_keywordonly_args(c, n, i, kwonlyargs, kwdefaults);
                if (res == -1) return nullptr;
                i = res;
            } else {
                vararg = identifier_of(c, CHILD(ch, 0));
                if (!vararg) return nullptr;
                if (NCH(ch) > 1) {
                    varargannotation = ast_for_expr(c, CHILD(ch, 2));
                    if (!varargannotation) return nullptr;
                }
                // Steps over the star, its parameter and the comma. What comes next may be a
                // keyword-only parameter, the ** parameter or the end, so the type is checked
                // before the helper is called.
                i += 3;
                if (i < NCH(n) && is_param(CHILD(n, i))) {
                    int res = handle_keywordonly_args(c, n, i, kwonlyargs, kwdefaults);
                    if (res == -1) return nullptr;
                    i = res;
                }
            }
        } else if (TYPE(ch) == DOUBLESTAR) {
            ch = CHILD(n, i + 1);
            kwarg = identifier_of(c, CHILD(ch, 0));
            if (!kwarg) return nullptr;
            if (NCH(ch) > 1) {
                kwargannotation = ast_for_expr(c, CHILD(ch, 2));
                if (!kwargannotation) return nullptr;
            }
            i += 3;
        } else {
            return system_error<ZvAstArguments>("unexpected node in varargslist: %d @ %d", TYPE(ch), i);
        }
    }
    return _Zv_arguments(posargs, vararg, varargannotation, kwonlyargs, kwarg, kwargannotation, posdefaults,
                         kwdefaults, c->arena);
}

Expr* ast_for_dotted_name(Compiling* c, ZvNode* n) {
    ZvObject* id = identifier_of(c, CHILD(n, 0));
    if (!id) return nullptr;
    // Turns a.b.c into nested attributes: the name a, then .b of it, then .c of that, each placed
    // at the start of the dotted name. Indexes 2, 4 and so on skip the dots.
    Expr* e = _Zv_Name(id, Load, AT(n), c->arena);
    if (!e) return nullptr;
    for (int i = 2; i < NCH(n); i += 2) {
        id = identifier_of(c, CHILD(n, i));
        if (!id) return nullptr;
        e = _Zv_Attribute(e, id, Load, AT(n), c->arena);
        if (!e) return nullptr;
    }
    return e;
}

Expr* ast_for_decorator(Compiling* c, ZvNode* n) {
    Expr* name_expr = ast_for_dotted_name(c, CHILD(n, 1));
    if (!name_expr) return nullptr;
    // Three children are @, the name and NEWLINE. Empty parentheses make five, and an argument
    // list makes six with the list at index 3.
    if (NCH(n) == 3) return name_expr;
    if (NCH(n) == 5) return _Zv_Call(name_expr, nullptr, nullptr, nullptr, nullptr, AT(n), c->arena);
    return ast_for_call(c, CHILD(n, 3), name_expr);
}

asdl_seq* ast_for_decorators(Compiling* c, ZvNode* n) {
    asdl_seq* seq = asdl_seq_new(NCH(n), c->arena);
    if (!seq) return nullptr;
    for (int i = 0; i < NCH(n); ++i) {
        Expr* d = ast_for_decorator(c, CHILD(n, i));
        if (!d) return nullptr;
        asdl_seq_SET(seq, i, d);
    }
    return seq;
}

Stmt* ast_for_funcdef(Compiling* c, ZvNode* n, asdl_seq* decorators) {
    ZvObject* name = identifier_of(c, CHILD(n, 1));
    if (!name) return nullptr;
    ZvAstArguments* args = ast_for_arguments(c, CHILD(n, 2));
    if (!args) return nullptr;
    Expr* returns = nullptr;
    // Stands for the index of the name, moved by 2 when "-> test" is there, so the suite is found
    // at name_i + 3 either way: child 4 without a return annotation, child 6 with one.
    int name_i = 1;
    if (TYPE(CHILD(n, 3)) == RARROW) {
        returns = ast_for_expr(c, CHILD(n, 4));
        if (!returns) return nullptr;
        name_i += 2;
    }
    asdl_seq* body = ast_for_suite(c, CHILD(n, name_i + 3));
    if (!body) return nullptr;
    return _Zv_FunctionDef(name, args, body, decorators, returns, AT(n), c->arena);
}

Stmt* ast_for_classdef(Compiling* c, ZvNode* n, asdl_seq* decorators) {
    // Covers "class C:" with 4 children and the suite at 3, and "class C():" with 6 children and
    // the suite at 5. Neither has bases to examine.
    if (NCH(n) == 4 || TYPE(CHILD(n, 3)) == RPAR) {
        asdl_seq* body = ast_for_suite(c, CHILD(n, NCH(n) == 4 ? 3 : 5));
        if (!body) return nullptr;
        ZvObject* name = identifier_of(c, CHILD(n, 1));
        if (!name) return nullptr;
        return _Zv_ClassDef(name, nullptr, nullptr, nullptr, nullptr, body, decorators, AT(n), c->arena);
    }
    // The bases are parsed as the arguments of a call of the class name, so every call
    // rule applies to them.
    ZvObject* dummy_name = identifier_of(c, CHILD(n, 1));
    if (!dummy_name) return nullptr;
    // Serves only as the function of the temporary call. Errors and argument order come from
    // ast_for_call; afterwards the argument fields are taken over, and the call itself is not part
    // of the result.
    Expr* dummy = _Zv_Name(dummy_name, Load, AT(n), c->arena);
    if (!dummy) return nullptr;
    Expr* call = ast_for_call(c, CHILD(n, 3), dummy);
    if (!call) return nullptr;
    asdl_seq* body = ast_for_suite(c, CHILD(n, 6));
    if (!body) return nullptr;
    ZvObject* name = identifier_of(c, CHILD(n, 1));
    if (!name) return nullptr;
    return _Zv_ClassDef(name, call->v.Call.args, call->v.Call.keywords, call->v.Call.starargs,
                        call->v.Call.kwargs, body, decorators, AT(n), c->arena);
}

Stmt* ast_for_decorated(Compiling* c, ZvNode* n) {
    asdl_seq* decorators = ast_for_decorators(c, CHILD(n, 0));
    if (!decorators) return nullptr;
    Stmt* thing = TYPE(CHILD(n, 1)) == S::funcdef ? ast_for_funcdef(c, CHILD(n, 1), decorators)
                                                    : ast_for_classdef(c, CHILD(n, 1), decorators);
    if (thing) {
        // A decorated definition starts at its first decorator, so the position set from the def
        // or class line is replaced.
        thing->lineno = LINENO(n);
        thing->col_offset = COLOFF(n);
    }
    return thing;
}

// ---- Literals ----------------------------------------------------------------------

ZvObject* parsenumber(const char* s) {
    size_t len = std::strlen(s);
    // Tries the text as an integer first. Only when the conversion stops before the end, as at the
    // point in 1.5 or the j in 2j, is it read as a float or an imaginary number.
    bool imflag = len > 0 && (s[len - 1] == 'j' || s[len - 1] == 'J');
    char* end = nullptr;
    long x;
    errno = 0;
    if (s[0] == '0') {
        // A leading 0 can start a hexadecimal, octal or binary literal, which may use the full
        // unsigned range.
        x = static_cast<long>(ZvOS_strtoul(s, &end, 0));
        // The value fitted an unsigned long but turned negative as a long. With 64 bits
        // 0xFFFFFFFFFFFFFFFF would come out as -1, so the text is converted again without a size
        // limit.
        if (x < 0 && errno == 0) return ZvLong_FromString(s, nullptr, 0);
    } else {
        x = ZvOS_strtol(s, &end, 0);
    }
    if (*end == '\0') {
        // errno tells that the digits were valid but too many for a long; the slower conversion
        // handles a number of any length. It is cleared before the first attempt, so an older
        // error cannot be taken for this one.
        if (errno != 0) return ZvLong_FromString(s, nullptr, 0);
        return ZvLong_FromLong(x);
    }
    if (imflag) {
        char* jend = nullptr;
        double imag = ZvOS_string_to_double(s, &jend, nullptr);
        // -1.0 is also a proper result, as ast_for_factor passes text with a minus sign, so an
        // exception has to be pending as well before this counts as a failure.
        if (imag == -1.0 && ZvErr_Occurred()) return nullptr;
        return ZvComplex_FromDoubles(0.0, imag);
    }
    double dx = ZvOS_string_to_double(s, nullptr, nullptr);
    if (dx == -1.0 && ZvErr_Occurred()) return nullptr;
    return ZvFloat_FromDouble(dx);
}

// Appends "\Uxxxxxxxx" for each character of a run of non-ASCII bytes decoded from UTF-8;
// surrogate pairs become one character, as a UTF-32 encoder would join them.
bool escape_utf8_run(const char*& s, const char* end, char*& p) {
    const char* t = s;
    while (t < end && (static_cast<unsigned char>(*t) & 0x80)) ++t;
    // The whole run is decoded in one go, from the first non-ASCII byte to the next ASCII one, so
    // no character is split. Bad UTF-8 raises here, and s and p are then left unchanged.
    ZvObject* w = ZvUnicodeUCS2_DecodeUTF8(s, t - s, nullptr);
    if (!w) return false;
    const ZvCodeUnit* u = ZvUnicode_AS_UNICODE(w);
    Zv_ssize_t n = ZvUnicode_GET_SIZE(w);
    for (Zv_ssize_t i = 0; i < n; ++i) {
        unsigned long cp = u[i];
        // Joins two code units above the 16-bit range. D83D and DE00 give 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600, and the extra step over i skips the second unit.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < n && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (u[i + 1] - 0xDC00);
            ++i;
        }
        // Writes 10 characters plus a NUL that the next write covers. A non-ASCII character takes
        // at least 2 bytes of source, which is at most fivefold growth and within the room that
        // decode_unicode sets aside.
        p += std::sprintf(p, "\\U%08lx", cp);
    }
    Zv_DECREF(w);
    s = t;
    return true;
}

ZvObject* decode_unicode(const char* s, size_t len) {
    // Without a backslash the literal is its UTF-8 text; a decoding failure takes the long
    // way, which reports it the same way as for any other literal.
    if (!std::memchr(s, '\\', len)) {
        ZvObject* v = ZvUnicodeUCS2_DecodeUTF8(s, static_cast<Zv_ssize_t>(len), nullptr);
        if (v) return v;
        // Only a decoding problem is worth the second attempt. Anything else, such as a lack of
        // memory, is passed on at once.
        if (!ZvErr_ExceptionMatches(ZvExc_UnicodeError)) return nullptr;
        ZvErr_Clear();
    }
    // The escape decoder reads only ASCII: non-ASCII characters are rewritten as \U
    // escapes, and a backslash before one is kept as an escaped backslash.
    if (len > static_cast<size_t>(ZV_SSIZE_T_MAX) / 6 - 1) return reinterpret_cast<ZvObject*>(ZvErr_NoMemory());
    auto* buf = static_cast<char*>(std::malloc(len * 6 + 1));
    if (!buf) return ZvErr_NoMemory();
    char* p = buf;
    const char* end = s + len;
    while (s < end) {
        if (*s == '\\') {
            *p++ = *s++;
            if (s < end && (static_cast<unsigned char>(*s) & 0x80)) {
                std::memcpy(p, "u005c", 5);
                p += 5;
            } else if (s < end) {
                *p++ = *s++;
            }
        } else if (static_cast<unsigned char>(*s) & 0x80) {
            if (!escape_utf8_run(s, end, p)) {
                std::free(buf);
                return nullptr;
            }
        } else {
            *p++ = *s++;
        }
    }
    ZvObject* v = ZvUnicodeUCS2_DecodeUnicodeEscape(buf, p - buf, nullptr);
    std::free(buf);
    return v;
}

// One STRING token: prefixes, quotes and escapes; *bytesmode says which kind it was.
ZvObject* parsestr(Compiling* c, const ZvNode* n, int* bytesmode) {
    const char* s = STR(n);
    int quote = static_cast<unsigned char>(*s);
    bool rawmode = false;
    if (std::isalpha(quote)) {
        // The order is fixed: an optional b, then an optional r. After each prefix letter quote is
        // read again, so it ends up holding the opening quote, which the check below confirms.
        if (quote == 'b' || quote == 'B') {
            quote = static_cast<unsigned char>(*++s);
            *bytesmode = 1;
        }
        if (quote == 'r' || quote == 'R') {
            quote = static_cast<unsigned char>(*++s);
            rawmode = true;
        }
    }
    if (quote != '\'' && quote != '"') {
        ZvErr_BadInternalCall();
        return nullptr;
    }
    ++s;
    // The length is measured after the opening quote, so it still includes the closing one, which
    // the test below removes.
    size_t len = std::strlen(s);
    if (len > INT_MAX) {
        ZvErr_SetString(ZvExc_OverflowError, "string to parse is too long");
        return nullptr;
    }
    if (len == 0 || s[--len] != quote) {
        ZvErr_BadInternalCall();
        return nullptr;
    }
    // Two more quotes at the start mean triple quotes. From '''abc''' the steps so far leave 7
    // characters before the last quote; dropping two at the front and two at the back leaves the 3
    // of abc. An empty '' has length 0 here and is not affected.
    if (len >= 4 && s[0] == quote && s[1] == quote) {
        s += 2;
        len -= 2;
        if (s[--len] != quote || s[--len] != quote) {
            ZvErr_BadInternalCall();
            return nullptr;
        }
    }
    if (*bytesmode) {
        // Runs to the end of the token, past len. The closing quotes it also sees are ASCII and
        // cannot trigger the error.
        for (const char* ch = s; *ch; ++ch)
            if (static_cast<unsigned char>(*ch) >= 0x80) {
                ast_error(n, "bytes can only contain ASCII literal characters.");
                return nullptr;
            }
        // With nothing to unescape the bytes are copied as they stand; raw literals keep their
        // backslashes.
        if (rawmode || !std::memchr(s, '\\', len)) return ZvBytes_FromStringAndSize(s, static_cast<Zv_ssize_t>(len));
        return ZvBytes_DecodeEscape(s, static_cast<Zv_ssize_t>(len), nullptr, 1, nullptr);
    }
    if (rawmode) {
        // Raw text skips escape handling altogether. Both ways read the token as UTF-8, whatever
        // encoding the source file declared.
        if (std::strcmp(c->encoding, "utf-8") == 0)
            return ZvUnicodeUCS2_FromStringAndSize(s, static_cast<Zv_ssize_t>(len));
        return ZvUnicodeUCS2_DecodeUTF8(s, static_cast<Zv_ssize_t>(len), nullptr);
    }
    return decode_unicode(s, len);
}

// All STRING children of an atom, joined; raw and plain, single and triple quotes mix.
ZvObject* parsestrplus(Compiling* c, ZvNode* n, int* bytesmode) {
    // The first literal sets the kind for the whole atom, and the others must agree with it. v is
    // the joined value so far and is owned here until it is returned.
    ZvObject* v = parsestr(c, CHILD(n, 0), bytesmode);
    if (!v) return nullptr;
    for (int i = 1; i < NCH(n); ++i) {
        int subbm = 0;
        ZvObject* s = parsestr(c, CHILD(n, i), &subbm);
        if (!s) {
            Zv_DECREF(v);
            return nullptr;
        }
        // The message is placed at the atom, not at the literal that differs, since neither of the
        // two is wrong by itself.
        if (subbm != *bytesmode) {
            ast_error(n, "cannot mix bytes and nonbytes literals");
            Zv_DECREF(s);
            Zv_DECREF(v);
            return nullptr;
        }
        if (*bytesmode) {
            // Takes over s and replaces v, so nothing is released here. The str branch gets a new
            // object instead and has to drop both parts.
            ZvBytes_ConcatAndDel(&v, s);
            if (!v) return nullptr;
        } else {
            ZvObject* temp = ZvUnicodeUCS2_Concat(v, s);
            Zv_DECREF(s);
            Zv_DECREF(v);
            v = temp;
            if (!v) return nullptr;
        }
    }
    return v;
}

// ---- The entry point ---------------------------------------------------------------

ZvAstMod* build_module(Compiling* c, ZvNode* n) {
    // The start symbol that was parsed decides the kind of module: a file, a single expression or
    // one interactive statement.
    switch (TYPE(n)) {
    case S::file_input: {
        asdl_seq* stmts = asdl_seq_new(num_stmts(n), c->arena);
        if (!stmts) return nullptr;
        int pos = 0;
        // The last child is the end marker. Blank lines leave NEWLINE tokens between the
        // statements; num_stmts does not count them either, so pos ends at the size of the
        // sequence.
        for (int i = 0; i < NCH(n) - 1; ++i) {
            ZvNode* ch = CHILD(n, i);
            if (TYPE(ch) == NEWLINE) continue;
            if (!append_stmts(c, ch, stmts, &pos)) return nullptr;
        }
        return _Zv_Module(stmts, c->arena);
    }
    case S::eval_input: {
        Expr* body = ast_for_testlist(c, CHILD(n, 0));
        if (!body) return nullptr;
        return _Zv_Expression(body, c->arena);
    }
    case S::single_input: {
        if (TYPE(CHILD(n, 0)) == NEWLINE) {
            // An empty interactive line still has to give a statement, so a Pass is put in by
            // hand; num_stmts would count 0 for it.
            asdl_seq* stmts = asdl_seq_new(1, c->arena);
            if (!stmts) return nullptr;
            Stmt* pass = _Zv_Pass(AT(n), c->arena);
            if (!pass) return nullptr;
            asdl_seq_SET(stmts, 0, pass);
            return _Zv_Interactive(stmts, c->arena);
        }
        n = CHILD(n, 0);
        int num = num_stmts(n);
        asdl_seq* stmts = asdl_seq_new(num, c->arena);
        if (!stmts) return nullptr;
        // n is a simple_stmt or a compound_stmt, and ast_for_stmt takes both. More than one
        // statement is possible only for a line with semicolons, so the loop below can read n as a
        // simple_stmt.
        if (num == 1) {
            Stmt* s = ast_for_stmt(c, n);
            if (!s) return nullptr;
            asdl_seq_SET(stmts, 0, s);
        } else {
            for (int i = 0; i < NCH(n); i += 2) {
                // After a trailing semicolon the NEWLINE is at an even index and has to end the
                // loop before a slot past the last statement is written.
                if (TYPE(CHILD(n, i)) == NEWLINE) break;
                Stmt* s = ast_for_stmt(c, CHILD(n, i));
                if (!s) return nullptr;
                asdl_seq_SET(stmts, i / 2, s);
            }
        }
        return _Zv_Interactive(stmts, c->arena);
    }
    default:
        ZvErr_Format(ZvExc_SystemError, "invalid node %d for ZvAST_FromNode", TYPE(n));
        return nullptr;
    }
}

}  // namespace

// Entry point: picks the encoding, builds the module and completes a syntax error. The result and
// all it points to belong to the arena, so it is valid until the arena is freed. On failure the
// result is null with an exception set, and whatever was already built stays in the arena.
extern "C" ZV_API ZvAstMod* ZvAST_FromNode(ZvNode* n, ZvCompileFlags* flags, const char* filename,
                                          ZvArena* arena) {
    Compiling c;
    c.arena = arena;
    c.filename = filename;
    // The flag says that the source is UTF-8 already, so an encoding_decl node is just unwrapped
    // and its name not used. Without the flag the declared name, which is the text of that node,
    // is kept.
    if (flags && (flags->cf_flags & ZvCF_UTF8_SOURCE)) {
        c.encoding = "utf-8";
        if (TYPE(n) == S::encoding_decl) n = CHILD(n, 0);
    } else if (TYPE(n) == S::encoding_decl) {
        c.encoding = STR(n);
        n = CHILD(n, 0);
    } else {
        c.encoding = "utf-8";
    }
    ZvAstMod* mod = build_module(&c, n);
    // Builders know only the line of an error. The file name and the source line are added once,
    // here, after all of them have returned.
    if (!mod) ast_error_finish(filename);
    return mod;
}
