// The parser module: concrete parse trees as st objects, their conversion to nested tuples
// and lists and back, compilation, ordering and pickling. A tree built from sequences is
// checked (terminal texts here, shapes in validate.cpp) before any st holds it, because
// the AST builder trusts every tree it is given.
#include <climits>
#include <cstring>

#include "zelvan.h"
#include "zv_ast.h"
#include "ref.hpp"
#include "parser.hpp"
#include "graminit.hpp"

namespace zvparser {
// Wraps a parser tree in a Zelvan object and moves it between source text, nested sequences and
// code objects. An st is made in new_st, reached either through parse_source, where the parser
// supplies the tree, or through sequence2st, where build_node_tree copies a sequence item by item
// and a validator chosen by the root symbol must accept the copy. After that the tree is read by
// conversion, comparison, pickling and compilation, and it is freed with its st. Methods and
// module functions share their native code and tell the two calls apart by self. ZvInit_parser has
// to ready STType before an st can exist, and it fills the globals for the exception and the
// pickle constructor.
ZvObject* parser_error = nullptr;
}

namespace {

using zv::Ref;
using zvparser::parser_error;
namespace S = zv::sym;

// The two values of ZvSTInstance::type. They record how the st may be used and are not grammar
// symbols: a tree rooted at encoding_decl, for instance, is stored as kSuiteType.
constexpr int kExprType = 1;
constexpr int kSuiteType = 2;

// Nesting allowed in a tree built from sequences. The parser's own stack keeps its trees
// below about 1500 levels; the builders, validators and compiler recurse along the nesting,
// so a hand-made tree may not go much further than that.
constexpr int kMaxTreeDepth = 3000;

// The tree belongs to this object alone: new_st takes it over and st_destroy frees it, so borrowed
// nodes must not outlive the st.
struct ZvSTInstance {
    ZV_OBJECT_HEAD
    ZvNode* tree;
    int type;
    // Compiler flags: the future features found while parsing, or 0 for a tree built from a
    // sequence. compilest passes them to the compiler and stores back what it gets.
    int flags;
};

// Declared ahead of its definition because the functions below need its address, while its
// initializer needs those functions.
extern ZvTypeInstance STType;

// The constructor that pickles of st objects name: the module's own sequence2st.
ZvObject* pickle_constructor = nullptr;

// Takes ownership of tree in every case. When the allocation fails the tree is freed here, so
// callers return the result directly and must not free the tree themselves.
ZvObject* new_st(ZvNode* tree, int type, int flags) {
    ZvSTInstance* st = reinterpret_cast<ZvSTInstance*>(_ZvObject_New(&STType));
    if (!st) {
        ZvNode_Free(tree);
        return nullptr;
    }
    st->tree = tree;
    st->type = type;
    st->flags = flags;
    return reinterpret_cast<ZvObject*>(st);
}

void st_destroy(ZvObject* self) {
    ZvNode_Free(reinterpret_cast<ZvSTInstance*>(self)->tree);
    ZvObject_Free(self);
}

// ---- arguments shared by methods and module functions ------------------------------------

// A method and the module function of the same job are one native function: with no self
// or a module as self the st comes first among the arguments.
bool called_as_function(ZvObject* self) { return self == nullptr || ZvModule_Check(self); }

// ---- tree to sequences ---------------------------------------------------------------------

struct SeqKind {
    // make and list have to agree: seq_set picks the list or the tuple macro from the flag alone,
    // and those macros do not check what kind of object they write to.
    ZvObject* (*make)(Zv_ssize_t);
    bool list;
};

// Hands the reference v over to the sequence. It is meant for the empty slots of a freshly made
// sequence, since the macros do not release a value already there.
void seq_set(const SeqKind& kind, ZvObject* seq, Zv_ssize_t i, ZvObject* v) {
    if (kind.list)
        ZvList_SET_ITEM(seq, i, v);
    else
        ZvTuple_SET_ITEM(seq, i, v);
}

// A null text becomes None. An empty Ref means that making the str failed and an error is set, so
// callers can test the result like that of other calls.
Ref text_object(const char* text) {
    if (!text) return Ref::borrow(Zv_None);
    return Ref::steal(ZvUnicode_FromString(text));
}

Ref node2seq(const ZvNode* n, const SeqKind& kind, bool line_info, bool col_info) {
    if (!n) return Ref::borrow(Zv_None);
    if (ZV_ISNONTERMINAL(n->type)) {
        bool enc = n->type == S::encoding_decl;
        // One slot for the type, one for each child and, for encoding_decl, one for the encoding
        // name. With a single child that makes three items, the layout build_node_tree expects
        // when it reads item 2 as the encoding.
        Ref seq = Ref::steal(kind.make(1 + n->child_count + (enc ? 1 : 0)));
        if (!seq) return {};
        Ref t = Ref::steal(ZvLong_FromLong(n->type));
        if (!t) return {};
        seq_set(kind, seq.get(), 0, t.release());
        for (int i = 0; i < n->child_count; ++i) {
            Ref c = node2seq(ZV_CHILD(n, i), kind, line_info, col_info);
            if (!c) return {};
            seq_set(kind, seq.get(), i + 1, c.release());
        }
        if (enc) {
            Ref s = text_object(n->text);
            if (!s) return {};
            seq_set(kind, seq.get(), 1 + n->child_count, s.release());
        }
        return seq;
    }
    Ref seq = Ref::steal(kind.make(2 + (line_info ? 1 : 0) + (col_info ? 1 : 0)));
    if (!seq) return {};
    Ref t = Ref::steal(ZvLong_FromLong(n->type));
    if (!t) return {};
    seq_set(kind, seq.get(), 0, t.release());
    // A terminal without text is written as an empty str rather than None, because build_terminal
    // demands a str as the second item.
    Ref s = text_object(n->text ? n->text : "");
    if (!s) return {};
    seq_set(kind, seq.get(), 1, s.release());
    Zv_ssize_t at = 2;
    if (line_info) {
        Ref l = Ref::steal(ZvLong_FromLong(n->line));
        if (!l) return {};
        seq_set(kind, seq.get(), at++, l.release());
    }
    if (col_info) {
        Ref c = Ref::steal(ZvLong_FromLong(n->column));
        if (!c) return {};
        seq_set(kind, seq.get(), at, c.release());
    }
    return seq;
}

// Serves four entry points: tolist and totuple as methods, st2list and st2tuple as functions. The
// st is self in the first pair and is parsed from the arguments in the second, which is why st
// starts out as self and there are two keyword lists. The part of the format after the colon names
// the function in argument errors.
ZvObject* st_to_seq(ZvObject* self, ZvObject* args, ZvObject* kw, bool list) {
    static char* fn_kwlist[] = {const_cast<char*>("st"), const_cast<char*>("line_info"),
                                const_cast<char*>("col_info"), nullptr};
    static char* meth_kwlist[] = {const_cast<char*>("line_info"), const_cast<char*>("col_info"), nullptr};
    ZvObject* line_option = nullptr;
    ZvObject* col_option = nullptr;
    ZvObject* st = self;
    int ok;
    if (called_as_function(self))
        ok = ZvArg_ParseTupleAndKeywords(args, kw, list ? "O!|OO:st2list" : "O!|OO:st2tuple", fn_kwlist,
                                         &STType, &st, &line_option, &col_option);
    else
        ok = ZvArg_ParseTupleAndKeywords(args, kw, list ? "|OO:tolist" : "|OO:totuple", meth_kwlist,
                                         &line_option, &col_option);
    if (!ok) return nullptr;
    int line_info = 0;
    int col_info = 0;
    // The options may be arbitrary objects, and their truth test can raise, which shows as a
    // negative result. Omitted options stay null and count as false.
    if (line_option && (line_info = ZvObject_IsTrue(line_option)) < 0) return nullptr;
    if (col_option && (col_info = ZvObject_IsTrue(col_option)) < 0) return nullptr;
    SeqKind kind = list ? SeqKind{ZvList_New, true} : SeqKind{ZvTuple_New, false};
    return node2seq(reinterpret_cast<ZvSTInstance*>(st)->tree, kind, line_info != 0, col_info != 0).release();
}

ZvObject* parser_st2tuple(ZvObject* self, ZvObject* args, ZvObject* kw) { return st_to_seq(self, args, kw, false); }
ZvObject* parser_st2list(ZvObject* self, ZvObject* args, ZvObject* kw) { return st_to_seq(self, args, kw, true); }

// ---- sequences to tree ---------------------------------------------------------------------

bool fail_with_value(ZvObject* item, const char* message) {
    Ref v = Ref::steal(Zv_BuildValue("(Os)", item, message));
    if (v) ZvErr_SetObject(parser_error, v.get());
    return false;
}

bool fail(const char* message) {
    ZvErr_SetString(parser_error, message);
    return false;
}

// format names the type of o.
bool fail_with_type(const char* format, ZvObject* o) {
    ZvErr_Format(parser_error, format, Zv_TYPE(o)->tp_name);
    return false;
}

// Whether the text is what the tokenizer makes of one token of that type: an identifier
// for NAME, a whole number or string literal, an operator's exact spelling. The tokens
// whose text nothing reads (NEWLINE, INDENT, DEDENT, ENDMARKER) and numbers that are no
// token at all are left to the validators, which refuse the latter. -1 with an error set.
int terminal_text_ok(int type, const char* text, Zv_ssize_t size) {
    // A str may contain null characters, but node texts end at the first one. "a\0b" has size 3
    // and strlen 1, so it is refused rather than silently cut to "a".
    if (static_cast<Zv_ssize_t>(std::strlen(text)) != size) return 0;
    bool checked = type == NAME || type == NUMBER || type == STRING ||
                   (type >= LPAR && type <= ELLIPSIS && type != 25);
    if (!checked) return 1;
    ZvTokenizerState* tok = ZvTokenizer_FromUTF8(text);
    if (!tok) {
        if (!ZvErr_Occurred()) ZvErr_NoMemory();
        return -1;
    }
    char* start = nullptr;
    char* end = nullptr;
    int got = ZvTokenizer_Get(tok, &start, &end);
    ZvTokenizer_Free(tok);
    // Checked before the token is compared, so that an exception raised inside the tokenizer is
    // passed on as -1 and not turned into a plain "illegal text".
    if (ZvErr_Occurred()) return -1;
    // One token of the right type must cover the whole text. "x y" fails for NAME because the
    // first token ends after one byte of three, and " x" fails because the token does not start at
    // the first byte. The pointers are compared but not read, so the tokenizer may already be
    // freed.
    return got == type && start == text && end == text + size;
}

// A copy of a str's UTF-8 form in the object allocator, as node texts are kept.
char* copy_text(const char* s, Zv_ssize_t size) {
    char* copy = static_cast<char*>(ZvObject_Malloc(static_cast<size_t>(size) + 1));
    if (!copy) {
        ZvErr_NoMemory();
        return nullptr;
    }
    // The extra byte copies the terminating null that follows the UTF-8 form.
    std::memcpy(copy, s, static_cast<size_t>(size) + 1);
    return copy;
}

// Takes ownership of text: the node keeps it on success, and it is freed here on failure.
// Nonterminals pass null. The column is set to 0 because the sequence form accepted here carries
// no columns.
bool add_child(ZvNode* node, int type, char* text, int line) {
    int err = ZvNode_AddChild(node, type, text, line, 0);
    if (err == 0) return true;
    ZvObject_Free(text);
    if (err == PARSE_TOO_MANY_CHILDREN)
        ZvErr_SetString(ZvExc_ValueError, "unsupported number of child nodes");
    else
        ZvErr_NoMemory();
    return false;
}

// The node type in item 0 of a child, or false when it is no int or fits no node.
bool child_type(ZvObject* item, int* type) {
    if (!ZvSequence_Check(item)) return false;
    Ref t = Ref::steal(ZvSequence_GetItem(item, 0));
    if (!t || !ZvLong_Check(t.get())) {
        ZvErr_Clear();
        return false;
    }
    long v = ZvLong_AsLong(t.get());
    // -1 is both a possible value and the error mark of the conversion, so the error state has to
    // decide between them.
    if (v == -1 && ZvErr_Occurred()) {
        ZvErr_Clear();
        return false;
    }
    if (v < SHRT_MIN || v > SHRT_MAX) return false;
    *type = static_cast<int>(v);
    return true;
}

bool build_terminal(ZvObject* item, int type, ZvNode* node, int* line) {
    Zv_ssize_t len = ZvSequence_Size(item);
    if (len < 0) return false;
    if (len != 2 && len != 3) return fail("terminal nodes must have 2 or 3 entries");
    Ref text = Ref::steal(ZvSequence_GetItem(item, 1));
    if (!text) return false;
    if (!ZvUnicode_Check(text.get()))
        return fail_with_type("second item in terminal node must be a string, found %s", text.get());
    if (len == 3) {
        Ref o = Ref::steal(ZvSequence_GetItem(item, 2));
        if (!o) return false;
        if (!ZvLong_Check(o.get()))
            return fail_with_type("third item in terminal node must be an integer, found %s", o.get());
        long v = ZvLong_AsLong(o.get());
        if (v == -1 && ZvErr_Occurred()) return false;
        if (v < INT_MIN || v > INT_MAX) return fail("line number out of range in terminal node");
        *line = static_cast<int>(v);
    }
    Zv_ssize_t size;
    const char* s = _ZvUnicode_AsStringAndSize(text.get(), &size);
    if (!s) return false;
    int ok = terminal_text_ok(type, s, size);
    if (ok < 0) return false;
    if (!ok) {
        const char* name = type >= 0 && type < N_TOKENS ? _ZvParser_TokenNames[type] : "unknown";
        ZvErr_Format(parser_error, "illegal text for %s terminal: %R", name, text.get());
        return false;
    }
    // The node needs its own copy because s points into the str object, which may go away once
    // text is released.
    char* copy = copy_text(s, size);
    if (!copy || !add_child(node, type, copy, *line)) return false;
    if (type == NEWLINE) ++*line;
    return true;
}

// Adds the children described by items 1 .. limit-1 of seq (all items for limit -1).
// Lengths are read again for every item: a sequence's own code may change them.
bool build_children(ZvObject* seq, Zv_ssize_t limit, ZvNode* node, int* line, int depth) {
    // The loop has no bound of its own; the length check inside ends it. A sequence that shrinks
    // during the build ends the loop early instead of causing a read past its end.
    for (Zv_ssize_t i = 1;; ++i) {
        Zv_ssize_t len = ZvSequence_Size(seq);
        if (len < 0) return false;
        // With limit 2, an encoding_decl sequence of three items is treated as having length 2, so
        // item 1 becomes a child and the encoding name in item 2 is not taken for a node.
        if (limit >= 0 && len > limit) len = limit;
        if (i >= len) return true;
        Ref item = Ref::steal(ZvSequence_GetItem(seq, i));
        if (!item) return false;
        int type;
        // The encoding wrapper, with its text, is a root only.
        if (!child_type(item.get(), &type) || type == S::encoding_decl)
            return fail_with_value(item.get(), "Illegal node construct.");
        if (ZV_ISTERMINAL(type)) {
            if (!build_terminal(item.get(), type, node, line)) return false;
            continue;
        }
        // The root's children are built at depth 1 and each nonterminal adds one. At depth 3000
        // terminals are still accepted but another nonterminal is refused, so a path holds at most
        // 3000 nonterminals including the root. This also stops a list that contains itself, which
        // would otherwise recurse without end.
        if (depth >= kMaxTreeDepth) return fail("parse tree is nested too deeply");
        // The child is attached before its own children are built. A failure further down
        // therefore leaves nothing loose: freeing the root frees the unfinished branch too.
        if (!add_child(node, type, nullptr, *line)) return false;
        // The child's record stays put until node gains another child.
        if (!build_children(item.get(), -1, ZV_RCHILD(node, -1), line, depth + 1)) return false;
    }
}

// Returns a tree owned by the caller, or null with an error set. It checks the form of the
// sequence and the terminal texts but not the grammar, so the result still has to go through a
// validator.
ZvNode* build_node_tree(ZvObject* seq) {
    Ref t = Ref::steal(ZvSequence_GetItem(seq, 0));
    long type = -1;
    if (t) type = ZvLong_AsLong(t.get());
    // An empty sequence, or a first item that cannot be converted, has its error cleared and gets
    // type -1. It is then reported by the same message as a terminal at the root.
    if (ZvErr_Occurred()) {
        ZvErr_Clear();
        type = -1;
    }
    if (type < ZV_NT_OFFSET) {
        fail_with_value(seq, "Illegal syntax-tree; cannot start with terminal symbol.");
        return nullptr;
    }
    if (type > SHRT_MAX) {
        fail("parse tree does not use a valid start symbol");
        return nullptr;
    }
    Zv_ssize_t limit = -1;
    const char* enc = nullptr;
    Zv_ssize_t enc_size = 0;
    // Declared outside the branch because enc points into this str. It has to stay alive while
    // build_children runs code of the sequence's objects, until the name is copied into the root.
    Ref encoding;
    if (type == S::encoding_decl) {
        // The encoding is item 2; the children come from item 1 alone.
        encoding = Ref::steal(ZvSequence_GetItem(seq, 2));
        if (!encoding || !ZvUnicode_Check(encoding.get())) {
            ZvErr_Clear();
            fail("encoding_decl node needs the encoding name as a str in its third item");
            return nullptr;
        }
        // The name is checked for embedded nulls just as terminal texts are, since the root's text
        // is null-terminated as well.
        enc = _ZvUnicode_AsStringAndSize(encoding.get(), &enc_size);
        if (!enc) return nullptr;
        if (static_cast<Zv_ssize_t>(std::strlen(enc)) != enc_size) {
            fail("encoding_decl node needs the encoding name as a str in its third item");
            return nullptr;
        }
        limit = 2;
    }
    ZvNode* root = ZvNode_New(static_cast<int>(type));
    if (!root) {
        ZvErr_NoMemory();
        return nullptr;
    }
    int line = 0;
    if (!build_children(seq, limit, root, &line, 1)) {
        ZvNode_Free(root);
        return nullptr;
    }
    // The text is attached last, once the children exist. copy_text has already set the memory
    // error if it returns null.
    if (enc && !(root->text = copy_text(enc, enc_size))) {
        ZvNode_Free(root);
        return nullptr;
    }
    return root;
}

// Builds the tree and then lets the root symbol choose both the validator and the kind of the st.
// Its single keyword is "sequence", and it is registered under the two names sequence2st and
// tuple2st.
ZvObject* parser_sequence2st(ZvObject*, ZvObject* args, ZvObject* kw) {
    static char* kwlist[] = {const_cast<char*>("sequence"), nullptr};
    ZvObject* seq;
    if (!ZvArg_ParseTupleAndKeywords(args, kw, "O:sequence2st", kwlist, &seq)) return nullptr;
    if (!ZvSequence_Check(seq)) {
        ZvErr_SetString(ZvExc_ValueError, "sequence2st() requires a single sequence argument");
        return nullptr;
    }
    if (ZvNode* tree = build_node_tree(seq)) {
        // ok starts at 0, so a root symbol without a validator falls through to the failure path,
        // where the tree is freed.
        int ok = 0;
        int st_type = kSuiteType;
        switch (tree->type) {
        case S::eval_input:
            ok = zvparser::validate_expr_tree(tree);
            st_type = kExprType;
            break;
        case S::file_input:
            ok = zvparser::validate_file_input_tree(tree);
            break;
        case S::encoding_decl:
            ok = zvparser::validate_encoding_decl_tree(tree);
            break;
        default:
            fail("parse tree does not use a valid start symbol");
            break;
        }
        // Ownership passes to new_st here, and on the other path the tree is freed below. The two
        // must stay exclusive, or the tree would be freed twice.
        if (ok) return new_st(tree, st_type, 0);
        ZvNode_Free(tree);
    }
    // Also reached when build_node_tree returned null. An error already set is kept because it
    // says more than this fallback, which makes sure that null is not returned without an
    // exception.
    if (!ZvErr_Occurred()) fail("unspecified ST error occurred");
    return nullptr;
}

// ---- parsing and compiling -----------------------------------------------------------------

ZvObject* parse_source(ZvObject* args, ZvObject* kw, const char* format, int start, int st_type) {
    static char* kwlist[] = {const_cast<char*>("source"), nullptr};
    char* source;
    if (!ZvArg_ParseTupleAndKeywords(args, kw, format, kwlist, &source)) return nullptr;
    ZvParseErrorInfo err;
    int flags = 0;
    // flags goes in as 0 and comes back with what the parser found in the source. Just the
    // future-feature bits are kept for a later compile.
    ZvNode* tree = ZvParser_ParseStringFlagsFilenameEx(source, nullptr, &_ZvParser_Grammar, start, &err, &flags);
    if (!tree) {
        ZvParser_SetError(&err);
        return nullptr;
    }
    return new_st(tree, st_type, flags & ZvCF_FUTURE_MASK);
}

ZvObject* parser_expr(ZvObject*, ZvObject* args, ZvObject* kw) {
    return parse_source(args, kw, "s:expr", S::eval_input, kExprType);
}

ZvObject* parser_suite(ZvObject*, ZvObject* args, ZvObject* kw) {
    return parse_source(args, kw, "s:suite", S::file_input, kSuiteType);
}

// Runs the stored tree through the AST builder and the compiler. Without a filename argument the
// code object is given "<syntax-tree>" as its file.
ZvObject* parser_compilest(ZvObject* self, ZvObject* args, ZvObject* kw) {
    static char* fn_kwlist[] = {const_cast<char*>("st"), const_cast<char*>("filename"), nullptr};
    static char* meth_kwlist[] = {const_cast<char*>("filename"), nullptr};
    ZvObject* st = self;
    const char* filename = "<syntax-tree>";
    int ok;
    if (called_as_function(self))
        ok = ZvArg_ParseTupleAndKeywords(args, kw, "O!|s:compilest", fn_kwlist, &STType, &st, &filename);
    else
        ok = ZvArg_ParseTupleAndKeywords(args, kw, "|s:compile", meth_kwlist, &filename);
    if (!ok) return nullptr;
    ZvSTInstance* s = reinterpret_cast<ZvSTInstance*>(st);
    ZvArena* arena = ZvArena_New();
    if (!arena) return nullptr;
    ZvCompileFlags flags = {s->flags};
    ZvObject* code = nullptr;
    // Compilation is skipped when the AST cannot be built; code then stays null and the builder's
    // error is passed on. mod lives in the arena, so the arena may be freed only after
    // ZvAST_Compile has returned.
    if (ZvAstMod* mod = ZvAST_FromNode(s->tree, &flags, filename, arena))
        code = reinterpret_cast<ZvObject*>(ZvAST_Compile(mod, filename, &flags, arena));
    // Stored back whether or not compilation succeeded, so a second compile of the same st starts
    // from the flags this one left.
    s->flags = flags.cf_flags;
    ZvArena_Free(arena);
    return code;
}

// Answers both questions with one comparison. For an st made from a suite is_expr is false, so
// isexpr (want_expr true) gives False and issuite (want_expr false) gives True.
ZvObject* st_kind_check(ZvObject* self, ZvObject* args, ZvObject* kw, bool want_expr) {
    static char* fn_kwlist[] = {const_cast<char*>("st"), nullptr};
    static char* meth_kwlist[] = {nullptr};
    ZvObject* st = self;
    int ok;
    if (called_as_function(self))
        ok = ZvArg_ParseTupleAndKeywords(args, kw, want_expr ? "O!:isexpr" : "O!:issuite", fn_kwlist, &STType, &st);
    else
        ok = ZvArg_ParseTupleAndKeywords(args, kw, want_expr ? ":isexpr" : ":issuite", meth_kwlist);
    if (!ok) return nullptr;
    bool is_expr = reinterpret_cast<ZvSTInstance*>(st)->type == kExprType;
    return ZvBool_FromLong(is_expr == want_expr);
}

ZvObject* parser_isexpr(ZvObject* self, ZvObject* args, ZvObject* kw) { return st_kind_check(self, args, kw, true); }
ZvObject* parser_issuite(ZvObject* self, ZvObject* args, ZvObject* kw) { return st_kind_check(self, args, kw, false); }

// Returns the pair (constructor, (tree,)) that pickle uses to rebuild the object by calling
// constructor(tree).
ZvObject* parser_pickler(ZvObject*, ZvObject* args) {
    ZvObject* st;
    if (!ZvArg_ParseTuple(args, "O!:_pickler", &STType, &st)) return nullptr;
    // Lines are included and columns are not, since build_terminal accepts at most three entries.
    // A tuple with both would have four and could not be loaded again.
    Ref tree = node2seq(reinterpret_cast<ZvSTInstance*>(st)->tree, SeqKind{ZvTuple_New, false}, true, false);
    if (!tree) return nullptr;
    // N gives the reference to the tree away to the result, which is why it is released from its
    // Ref, while O takes a new reference to the constructor.
    return Zv_BuildValue("O(N)", pickle_constructor ? pickle_constructor : Zv_None, tree.release());
}

// ---- ordering ------------------------------------------------------------------------------

int compare_nodes(const ZvNode* l, const ZvNode* r) {
    if (l->type != r->type) return l->type < r->type ? -1 : 1;
    if (ZV_ISTERMINAL(l->type)) {
        int c = std::strcmp(l->text ? l->text : "", r->text ? r->text : "");
        return c < 0 ? -1 : c > 0;
    }
    if (l->child_count != r->child_count) return l->child_count < r->child_count ? -1 : 1;
    for (int i = 0; i < l->child_count; ++i)
        if (int c = compare_nodes(ZV_CHILD(l, i), ZV_CHILD(r, i))) return c;
    return 0;
}

ZvObject* st_richcompare(ZvObject* a, ZvObject* b, int op) {
    // Comparison with a foreign type is left to the other operand instead of raising here.
    if (Zv_TYPE(a) != &STType || Zv_TYPE(b) != &STType) Zv_RETURN_NOTIMPLEMENTED;
    // The same object needs no walk through its tree. The st's type and flags are not compared, so
    // compiling an st does not change what it equals.
    int c = a == b ? 0
                   : compare_nodes(reinterpret_cast<ZvSTInstance*>(a)->tree, reinterpret_cast<ZvSTInstance*>(b)->tree);
    bool r;
    switch (op) {
    case ZV_CMP_LESS: r = c < 0; break;
    case ZV_CMP_LESS_EQUAL: r = c <= 0; break;
    case ZV_CMP_EQUAL: r = c == 0; break;
    case ZV_CMP_NOT_EQUAL: r = c != 0; break;
    case ZV_CMP_GREATER: r = c > 0; break;
    case ZV_CMP_GREATER_EQUAL: r = c >= 0; break;
    default:
        ZvErr_BadArgument();
        return nullptr;
    }
    return ZvBool_FromLong(r);
}

// ---- type and module records ---------------------------------------------------------------

#define KW_FN(f) reinterpret_cast<ZvCFunctionFn>(reinterpret_cast<void (*)()>(f))
// Goes with every KW_FN entry. The cast hides a function of three parameters behind the
// two-parameter pointer type, and this flag tells the interpreter to pass the third. _pickler
// takes two parameters and is listed without either.
constexpr int kKw = METH_POSITIONAL | METH_WITH_KEYWORDS;

ZvMethodEntry st_methods[] = {
    {"compile", KW_FN(parser_compilest), kKw, "Compile this ST object into a code object."},
    {"isexpr", KW_FN(parser_isexpr), kKw, "Determines if this ST object was created from an expression."},
    {"issuite", KW_FN(parser_issuite), kKw, "Determines if this ST object was created from a suite."},
    {"tolist", KW_FN(parser_st2list), kKw, "Creates a list-tree representation of this ST."},
    {"totuple", KW_FN(parser_st2tuple), kKw, "Creates a tuple-tree representation of this ST."},
    {nullptr, nullptr, 0, nullptr},
};

// tp_destroy and tp_basicsize have to match ZvSTInstance, because _ZvObject_New allocates by this
// record and st_destroy releases the tree before the memory.
ZvTypeInstance STType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "parser.st",
    .tp_basicsize = sizeof(ZvSTInstance),
    .tp_destroy = st_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_doc = "Intermediate representation of a Zelvan parse tree.",
    .tp_richcompare = st_richcompare,
    .tp_method_entries = st_methods,
    .tp_free = ZvObject_Free,
};

ZvMethodEntry parser_functions[] = {
    {"compilest", KW_FN(parser_compilest), kKw, "Compiles an ST object into a code object."},
    {"expr", KW_FN(parser_expr), kKw, "Creates an ST object from an expression."},
    {"isexpr", KW_FN(parser_isexpr), kKw, "Determines if an ST object was created from an expression."},
    {"issuite", KW_FN(parser_issuite), kKw, "Determines if an ST object was created from a suite."},
    {"suite", KW_FN(parser_suite), kKw, "Creates an ST object from a suite."},
    {"sequence2st", KW_FN(parser_sequence2st), kKw, "Creates an ST object from a tree representation."},
    {"st2tuple", KW_FN(parser_st2tuple), kKw, "Creates a tuple-tree representation of an ST."},
    {"st2list", KW_FN(parser_st2list), kKw, "Creates a list-tree representation of an ST."},
    {"tuple2st", KW_FN(parser_sequence2st), kKw, "Creates an ST object from a tree representation."},
    {"_pickler", parser_pickler, METH_POSITIONAL, "Returns the pickle magic to allow ST objects to be pickled."},
    {nullptr, nullptr, 0, nullptr},
};

// The size -1 marks a module that keeps its state in globals, here parser_error and
// pickle_constructor. The doc field is null because ZvInit_parser sets __doc__ itself.
ZvModuleDef parser_module = {
    ZvModuleDefHead_INIT, "parser", nullptr, -1, parser_functions, nullptr, nullptr, nullptr, nullptr,
};

// ZvModule_AddObject takes over a reference on success but not on failure. The extra reference is
// therefore taken first and dropped again on failure, and the caller keeps its own in both cases.
bool add_owned(ZvObject* m, const char* name, ZvObject* value) {
    Zv_INCREF(value);
    if (ZvModule_AddObject(m, name, value) == 0) return true;
    Zv_DECREF(value);
    return false;
}

// Registers the pickler with copyreg. A failed import stays set, so the load is refused.
void register_pickler(ZvObject* m) {
    Ref copyreg = Ref::steal(ZvImport_ImportModuleNoBlock("copyreg"));
    if (!copyreg) return;
    Ref pickle = Ref::steal(ZvObject_GetAttrString(copyreg.get(), "pickle"));
    Ref constructor = Ref::steal(ZvObject_GetAttrString(m, "sequence2st"));
    Ref pickler = Ref::steal(ZvObject_GetAttrString(m, "_pickler"));
    if (pickle && constructor && pickler) {
        // Keeps a reference of its own for the life of the process. If the module is initialized
        // again, the first constructor stays in use.
        if (!pickle_constructor) pickle_constructor = Ref::borrow(constructor.get()).release();
        Ref r = Ref::steal(ZvObject_CallFunctionObjArgs(pickle.get(), reinterpret_cast<ZvObject*>(&STType),
                                                        pickler.get(), constructor.get(), nullptr));
    }
    // Failing to find an attribute or to register does not stop the module from loading; st
    // objects are then merely left without this registration.
    ZvErr_Clear();
}

}  // namespace

extern "C" ZV_API ZvObject* ZvInit_parser(void) {
    // Completes the static type record, so it comes before anything that could create or expose an
    // st.
    if (ZvType_Ready(&STType) < 0) return nullptr;
    Ref m = Ref::steal(ZvModule_Create2(&parser_module, ZV_API_VERSION));
    if (!m) return nullptr;
    // Created once and reused if the module is initialized again, so handlers that hold the
    // earlier ParserError class still catch new errors.
    if (!parser_error && !(parser_error = ZvErr_NewException("parser.ParserError", nullptr, nullptr)))
        return nullptr;
    if (!add_owned(m.get(), "ParserError", parser_error)) return nullptr;
    if (!add_owned(m.get(), "STType", reinterpret_cast<ZvObject*>(&STType))) return nullptr;
    if (ZvModule_AddStringConstant(m.get(), "__doc__", "This is an interface to Zelvan's internal parser.") < 0 ||
        ZvModule_AddStringConstant(m.get(), "__version__", "0.5") < 0)
        return nullptr;
    // Runs after the module has been created with its functions, because it looks up sequence2st
    // and _pickler as attributes of the module.
    register_pickler(m.get());
    return m.release();
}
