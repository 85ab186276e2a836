// The object form of syntax trees: the _ast node classes (one per type and kind, below the
// built-in base AST), the conversions between AST records and node objects, and the _ast
// module. Both conversions are driven by the generated field tables, so every kind is
// handled by the same few functions.
//
// A tree that a program builds is the only tree the compiler meets unchecked by the
// builder, so the object-to-record direction also refuses what would make the compiler
// misbehave: trees nested past a fixed depth or containing themselves, wrong expression
// contexts, parallel lists of different lengths, None inside statement, expression and name
// lists, identifiers that are not str, and negative positions.
#include <cstring>

#include "ast_meta.hpp"
#include "expr_spine.hpp"
#include "ref.hpp"
#include "zelvan.h"
#include "zv_ast.h"

using zv::Ref;
using namespace zv::astmeta;

namespace {

// The enumerator value doubles as the index into the class tables below and the generated types
// array, so node types have to be numbered from 0 up to alias, with the built-ins after it.
constexpr int kTypeCount = static_cast<int>(T::alias) + 1;   // the node types, not the built-ins
// Row width of the kind tables. It must be at least the largest kind_count in the generated
// tables, since rows are indexed by kind position.
constexpr int kMaxKinds = 24;
// Deeper trees are refused in both directions: the converters, the symbol table and the
// code generator recurse along most fields.
constexpr int kMaxDepth = 3000;

int index_of(T t) { return static_cast<int>(t); }

// Owned references, null until build_classes fills them. Rows follow the numbering of T.
ZvObject* g_class[kTypeCount];              // sum, enumeration and product classes
// Records count kinds from 1 and this table counts from 0, so kind k sits at column k - 1. Rows of
// product types stay null because those have a single class in g_class.
ZvObject* g_kind[kTypeCount][kMaxKinds];     // kind classes (sums), value classes (enums)
// Filled for enumeration types alone. Converted trees share these instances, so an attribute set
// on one shows up wherever that value occurs.
ZvObject* g_value[kTypeCount][kMaxKinds];    // shared instances of the enumeration values
// Set after build_classes has succeeded as a whole, so a true value means that the tables can be
// read without null checks.
bool g_initialized;

// The size that start allocates and zero-fills. Enumerations and built-ins get 0 because they live
// as an int or a pointer inside their owner's record. A new node type with a record needs a case
// here.
std::size_t record_size(T t) {
    switch (t) {
        case T::mod: return sizeof(ZvAstMod);
        case T::stmt: return sizeof(ZvAstStmt);
        case T::expr: return sizeof(ZvAstExpr);
        case T::slice: return sizeof(ZvAstSlice);
        case T::comprehension: return sizeof(ZvAstComprehension);
        case T::excepthandler: return sizeof(ZvAstExceptHandler);
        case T::arguments: return sizeof(ZvAstArguments);
        case T::arg: return sizeof(ZvAstArg);
        case T::keyword: return sizeof(ZvAstKeyword);
        case T::alias: return sizeof(ZvAstAlias);
        default: return 0;
    }
}

// ---- The base class --------------------------------------------------------------------

int ast_type_init(ZvObject* self, ZvObject* args, ZvObject* kw) {
    // Stays 0 when the class has no _fields, which makes the count test below refuse positional
    // arguments.
    Zv_ssize_t numfields = 0;
    // Looked up on the type rather than on the instance, so a subclass that defines its own
    // _fields changes what its constructor accepts.
    Ref fields = Ref::steal(ZvObject_GetAttrString(reinterpret_cast<ZvObject*>(Zv_TYPE(self)), "_fields"));
    if (!fields) {
        ZvErr_Clear();
    } else {
        numfields = ZvSequence_Size(fields.get());
        if (numfields == -1) return -1;
    }
    Zv_ssize_t nargs = ZvTuple_GET_SIZE(args);
    if (nargs > 0) {
        // Positional arguments are all or nothing. A class with 3 fields called with 2 arguments
        // fails with "takes either 0 or 3 positional arguments", and one with no fields says
        // "takes 0 positional arguments". Passing this test with nargs above 0 also proves that
        // fields is not null, which the loop below relies on.
        if (nargs != numfields) {
            ZvErr_Format(ZvExc_TypeError, "%.400s constructor takes %s%zd positional argument%s",
                         Zv_TYPE(self)->tp_name, numfields == 0 ? "" : "either 0 or ", numfields,
                         numfields == 1 ? "" : "s");
            return -1;
        }
        for (Zv_ssize_t i = 0; i < nargs; ++i) {
            Ref name = Ref::steal(ZvSequence_GetItem(fields.get(), i));
            if (!name) return -1;
            if (ZvObject_SetAttr(self, name.get(), ZvTuple_GET_ITEM(args, i)) < 0) return -1;
        }
    }
    // Keywords are applied after the positional values, so one that names the same field replaces
    // it. Names are not compared with _fields, which is how lineno and col_offset can be passed.
    if (kw) {
        Zv_ssize_t pos = 0;
        ZvObject *key, *value;
        while (ZvDict_Next(kw, &pos, &key, &value))
            if (ZvObject_SetAttr(self, key, value) < 0) return -1;
    }
    return 0;
}

// Supports copying and pickling by returning the class, an empty argument tuple and the instance
// dictionary as state. Rebuilding calls the class without arguments, which ast_type_init accepts
// for zero positional values, and then restores the attributes from the state.
ZvObject* ast_type_reduce(ZvObject* self, ZvObject*) {
    Ref dict = Ref::steal(ZvObject_GetAttrString(self, "__dict__"));
    if (!dict) {
        // Only a missing __dict__ leads to the form without state. Another error raised by the
        // lookup is passed on to the caller.
        if (!ZvErr_ExceptionMatches(ZvExc_AttributeError)) return nullptr;
        ZvErr_Clear();
        return Zv_BuildValue("O()", Zv_TYPE(self));
    }
    return Zv_BuildValue("O()O", Zv_TYPE(self), dict.get());
}

ZvMethodEntry ast_type_methods[] = {
    {"__reduce__", ast_type_reduce, METH_NO_ARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The static root of the node classes. It is not part of g_class, so drop_classes leaves it alone,
// and add_ast_fields has to make it ready before the first class is derived from it.
ZvTypeInstance AST_type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_ast.AST",
    .tp_basicsize = sizeof(ZvObject),
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_setattr_obj = ZvObject_GenericSetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE,
    .tp_method_entries = ast_type_methods,
    .tp_init = ast_type_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = ZvType_GenericNew,
    .tp_free = ZvObject_Free,
};

ZvObject* ast_base() { return reinterpret_cast<ZvObject*>(&AST_type); }

// ---- Class creation --------------------------------------------------------------------

Ref str_tuple(const char* const* names, int count) {
    Ref t = Ref::steal(ZvTuple_New(count));
    if (!t) return {};
    for (int i = 0; i < count; ++i) {
        ZvObject* s = ZvUnicodeUCS2_FromString(names[i]);
        if (!s) return {};
        // SET_ITEM takes over the reference to s, so s is not released here. If a later name
        // fails, dropping the tuple releases the strings already stored.
        ZvTuple_SET_ITEM(t.get(), i, s);
    }
    return t;
}

Ref field_names(const Kind* k) {
    // Room for 16 names, so no kind in the generated tables may have more fields than that. A null
    // k gives an empty tuple, as needed for sum, enumeration and value classes.
    const char* names[16] = {};
    int n = k ? k->field_count : 0;
    for (int i = 0; i < n; ++i) names[i] = k->fields[i].name;
    return str_tuple(names, n);
}

Ref make_type(const char* name, ZvObject* base, const Kind* fields_of) {
    Ref fnames = field_names(fields_of);
    if (!fnames) return {};
    // Equivalent to calling type(name, (base,), {"_fields": ..., "__module__": "_ast"}). The name
    // given here becomes tp_name, which add_class later uses as the key in the module dictionary.
    return Ref::steal(ZvObject_CallFunction(reinterpret_cast<ZvObject*>(&ZvType_Type), "U(O){sOss}", name, base,
                                            "_fields", fnames.get(), "__module__", "_ast"));
}

// Sets _attributes on a sum or enumeration class, and its kind classes find it by inheritance. A
// count of 0 stores an empty tuple.
bool add_attributes(ZvObject* cls, const char* const* names, int count) {
    Ref t = str_tuple(names, count);
    return t && ZvObject_SetAttrString(cls, "_attributes", t.get()) == 0;
}

int add_ast_fields() {
    if (ZvType_Ready(&AST_type) < 0) return -1;
    Ref empty = Ref::steal(ZvTuple_New(0));
    if (!empty) return -1;
    // Empty defaults on the root mean that product classes, which get no _attributes of their own,
    // still answer the lookup. Both steps can be repeated when an earlier initialization failed.
    if (ZvDict_SetItemString(AST_type.tp_dict, "_fields", empty.get()) < 0 ||
        ZvDict_SetItemString(AST_type.tp_dict, "_attributes", empty.get()) < 0)
        return -1;
    return 0;
}

// Classes made by an attempt that failed part-way are dropped, so a later attempt starts
// with fresh ones.
void drop_classes() {
    for (int t = 0; t < kTypeCount; ++t) {
        // Zv_CLEAR accepts null and leaves null behind, so a table filled only up to the point of
        // failure can be cleared with the same full loops.
        Zv_CLEAR(g_class[t]);
        for (int k = 0; k < kMaxKinds; ++k) {
            Zv_CLEAR(g_kind[t][k]);
            Zv_CLEAR(g_value[t][k]);
        }
    }
}

// Creates the classes in table order, each sum or enumeration class before the kind classes
// derived from it. On failure the tables stay partly filled and the caller, init_types, has to
// clear them.
bool build_classes() {
    if (add_ast_fields() < 0) return false;
    static const char* const position[] = {"lineno", "col_offset"};
    for (int ti = 0; ti < kTypeCount; ++ti) {
        const Type& type = types[ti];
        // A product type has one shape, described by kinds[0], so its class carries the fields
        // directly and no kind classes follow.
        if (!type.is_sum && !type.is_enum) {
            Ref cls = make_type(type.name, ast_base(), &type.kinds[0]);
            if (!cls) return false;
            g_class[ti] = cls.release();
            continue;
        }
        Ref cls = make_type(type.name, ast_base(), nullptr);
        if (!cls) return false;
        // The position names are declared for types whose records hold a line and column. For the
        // others a count of 0 gives an empty tuple.
        if (!add_attributes(cls.get(), position, type.has_position ? 2 : 0)) return false;
        g_class[ti] = cls.release();
        for (int k = 0; k < type.kind_count; ++k) {
            // The values of an enumeration are plain names without fields, while the kinds of a
            // sum type bring a field table. Both end up as subclasses of the class in g_class.
            const char* name = type.is_enum ? type.values[k] : type.kinds[k].name;
            Ref kcls = make_type(name, g_class[ti], type.is_enum ? nullptr : &type.kinds[k]);
            if (!kcls) return false;
            g_kind[ti][k] = kcls.release();
            if (type.is_enum) {
                // One instance per value, made through the generic allocator without running
                // ast_type_init. enum_value hands out this same object each time.
                g_value[ti][k] =
                    ZvType_GenericNew(reinterpret_cast<ZvTypeInstance*>(g_kind[ti][k]), nullptr, nullptr);
                if (!g_value[ti][k]) return false;
            }
        }
    }
    return true;
}

// Called first by each exported function except none of them repeats the work: after a success it
// returns at once, and after a failure the next call starts over with empty tables.
bool init_types() {
    if (g_initialized) return true;
    if (!build_classes()) {
        drop_classes();
        return false;
    }
    g_initialized = true;
    return true;
}

// The returned text belongs to the str held in keeper, so the caller's Ref has to stay alive until
// the message is formatted. Null means that the repr or its decoding failed, with the error
// already set.
const char* repr_text(ZvObject* o, Ref* keeper) {
    *keeper = Ref::steal(ZvObject_Repr(o));
    if (!*keeper) return nullptr;
    return _ZvUnicode_AsString(keeper->get());
}

// ---- Records to objects ----------------------------------------------------------------

struct ToObjects {
    // Raised and lowered by record alone. Links of a BinOp or Attribute chain go through node
    // directly and do not add to it.
    int depth = 0;

    Ref enum_value(T t, int v) {
        const Type& type = type_of(t);
        // Values count from 1, so v = 1 reads column 0. A zero, as left by an unset field in a
        // zero-filled record, is reported as an error and not looked up at column -1.
        if (v < 1 || v > type.kind_count) {
            ZvErr_Format(ZvExc_SystemError, "unknown %s found", type.name);
            return {};
        }
        return Ref::borrow(g_value[index_of(t)][v - 1]);
    }

    Ref element(T t, void* e) {
        // Built-in values are already objects, and an absent one becomes None. For node types
        // record does the same null-to-None mapping, so both branches treat an omitted optional
        // field alike.
        if (t == T::identifier || t == T::string || t == T::object)
            return Ref::borrow(e ? static_cast<ZvObject*>(e) : Zv_None);
        return record(t, e);
    }

    Ref value(const Field& f, const char* base) {
        // The field table gives the byte offset and the type, and the type decides how the slot is
        // read: a sequence pointer, an int, or a pointer to an object or record.
        const void* slot = base + f.offset;
        if (f.sequence) {
            // Comparison operators are kept as ints in an asdl_int_seq, unlike other sequences,
            // which hold pointers. Reading them through asdl_seq would misinterpret the elements.
            if (f.type == T::cmpop) {
                const asdl_int_seq* s = *static_cast<asdl_int_seq* const*>(slot);
                Zv_ssize_t n = s ? s->size : 0;
                Ref list = Ref::steal(ZvList_New(n));
                if (!list) return {};
                for (Zv_ssize_t i = 0; i < n; ++i) {
                    Ref item = enum_value(T::cmpop, s->elements[i]);
                    if (!item) return {};
                    // The list takes over the reference, hence the release. When a later item
                    // fails, the partly filled list is dropped together with the items it already
                    // holds.
                    ZvList_SET_ITEM(list.get(), i, item.release());
                }
                return list;
            }
            const asdl_seq* s = *static_cast<asdl_seq* const*>(slot);
            // A null sequence counts as length 0, so the node gets an empty list and not None. The
            // way back insists on a list, so this keeps converted trees acceptable to it.
            Zv_ssize_t n = asdl_seq_LEN(s);
            Ref list = Ref::steal(ZvList_New(n));
            if (!list) return {};
            for (Zv_ssize_t i = 0; i < n; ++i) {
                Ref item = element(f.type, asdl_seq_GET(s, i));
                if (!item) return {};
                ZvList_SET_ITEM(list.get(), i, item.release());
            }
            return list;
        }
        // Int and enumeration slots hold a plain int, so both tests must come before the final
        // line, which reads the slot as a pointer.
        if (f.type == T::Int) return Ref::steal(ZvLong_FromLong(*static_cast<const int*>(slot)));
        if (type_of(f.type).is_enum) return enum_value(f.type, *static_cast<const int*>(slot));
        return element(f.type, *static_cast<void* const*>(slot));
    }

    Ref record(T t, const void* rec) {
        if (!rec) return Ref::borrow(Zv_None);
        // Tested before the increment: the outermost record enters at depth 0, so 3000 nested
        // records are converted and the next one is refused.
        if (depth >= kMaxDepth) {
            ZvErr_SetString(ZvExc_ValueError, "syntax tree is nested too deeply");
            return {};
        }
        ++depth;
        Ref obj;
        // The pointer is viewed as an expression before t is known. Its kind is read only behind
        // the t == T::expr test, so that order must be kept.
        auto* e = static_cast<const ZvAstExpr*>(rec);
        if (t == T::expr && (e->kind == BinOp_kind || e->kind == Attribute_kind))
            obj = spine(const_cast<ZvAstExpr*>(e));
        else
            obj = node(t, rec, nullptr);
        // Reached on failure as well, since node and spine report errors through a null obj. The
        // count therefore stays balanced.
        --depth;
        return obj;
    }

    // A chain of BinOp lefts or Attribute values, converted from the innermost operand out
    // without recursing along the chain (the compiler walks such chains the same way).
    Ref spine(ZvAstExpr* top) {
        // For a + b + c the chain holds the outer BinOp and then the inner one, with a as the
        // innermost operand. First a is converted, then the inner node around it, then the outer
        // node, so the native stack does not grow with the length of the chain.
        zv::ExprSpine chain;
        bool ok = top->kind == BinOp_kind
                      ? chain.collect(top, BinOp_kind, zv::binop_left)
                      : chain.collect(top, Attribute_kind, [](ZvAstExpr* n) { return n->v.Attribute.value; });
        if (!ok) return {};
        // The innermost operand goes back through record and so counts one level. If it starts a
        // chain of the other kind, such as an Attribute below a BinOp, record opens a new spine
        // for it.
        Ref below = record(T::expr, chain.innermost());
        for (Zv_ssize_t i = chain.size() - 1; below && i >= 0; --i) below = node(T::expr, chain[i], below.get());
        return below;
    }

    // One node object; first, when given, is the already converted value of field 0.
    Ref node(T t, const void* rec, ZvObject* first) {
        const Type& type = type_of(t);
        ZvObject* cls = g_class[index_of(t)];
        const Kind* kind = &type.kinds[0];
        // Records of sum types begin with their kind as an int, counted from 1. Product records
        // have no such header, so the class and field table chosen above stand.
        if (type.is_sum) {
            int k = *static_cast<const int*>(rec);
            if (k < 1 || k > type.kind_count) {
                ZvErr_Format(ZvExc_SystemError, "unknown %s kind %d", type.name, k);
                return {};
            }
            kind = &type.kinds[k - 1];
            cls = g_kind[index_of(t)][k - 1];
        }
        // Creates the instance without calling the class, so ast_type_init does not run and the
        // attributes are set one at a time below.
        Ref obj = Ref::steal(ZvType_GenericNew(reinterpret_cast<ZvTypeInstance*>(cls), nullptr, nullptr));
        if (!obj) return {};
        const char* base = static_cast<const char*>(rec);
        for (int i = 0; i < kind->field_count; ++i) {
            // Field 0 is the link of a chain, left or value. Taking the converted object from
            // spine here avoids the recursion that value would start for it.
            Ref v = i == 0 && first ? Ref::borrow(first) : value(kind->fields[i], base);
            if (!v || ZvObject_SetAttrString(obj.get(), kind->fields[i].name, v.get()) < 0) return {};
        }
        // Where the position sits differs between record types, so the offsets come from the type
        // table.
        if (type.has_position) {
            Ref line = Ref::steal(ZvLong_FromLong(*reinterpret_cast<const int*>(base + type.lineno_offset)));
            if (!line || ZvObject_SetAttrString(obj.get(), "lineno", line.get()) < 0) return {};
            Ref col = Ref::steal(ZvLong_FromLong(*reinterpret_cast<const int*>(base + type.col_offset_offset)));
            if (!col || ZvObject_SetAttrString(obj.get(), "col_offset", col.get()) < 0) return {};
        }
        return obj;
    }
};

// ---- Objects to records ----------------------------------------------------------------

// What an expression field may hold: a value, an assignment or deletion target, or the
// target of an augmented assignment.
enum class Want { Load, Store, Del, Aug };

const asdl_seq* comprehension_generators(const ZvAstExpr* e) {
    switch (e->kind) {
        case ListComp_kind: return e->v.ListComp.generators;
        case SetComp_kind: return e->v.SetComp.generators;
        case DictComp_kind: return e->v.DictComp.generators;
        // The default is GeneratorExp because check_expr calls this for the four comprehension
        // kinds alone. Another kind would read the wrong member of the union.
        default: return e->v.GeneratorExp.generators;
    }
}

const char* context_name(int ctx) {
    // Contexts count from 1 and the name table from 0. A context of 0, meaning unset, falls out of
    // range and gives "unknown".
    return ctx >= 1 && ctx <= 6 ? expr_context_values[ctx - 1] : "unknown";
}

// Must list the same kinds as context_of. A kind missing here would escape the Load test in
// check_expr and be refused as a target.
bool has_context(int kind) {
    switch (kind) {
        case Attribute_kind:
        case Subscript_kind:
        case Starred_kind:
        case Name_kind:
        case List_kind:
        case Tuple_kind:
            return true;
        default:
            return false;
    }
}

int context_of(const ZvAstExpr* e) {
    switch (e->kind) {
        case Attribute_kind: return e->v.Attribute.ctx;
        case Subscript_kind: return e->v.Subscript.ctx;
        case Starred_kind: return e->v.Starred.ctx;
        case Name_kind: return e->v.Name.ctx;
        case List_kind: return e->v.List.ctx;
        case Tuple_kind: return e->v.Tuple.ctx;
        // Contexts count from 1, so 0 cannot be mistaken for a real one.
        default: return 0;
    }
}

// The context that the sub-expressions of field f of kind `kind` must have, given what the
// record itself is wanted as.
Want wanted_for(T t, const char* kind, const char* field, Want own) {
    // Kind and field are compared by name, and both are needed because a field name such as target
    // occurs in several kinds. The spelling must match the generated tables, since a mismatch
    // silently falls through to Load.
    auto is = [&](const char* k, const char* f) { return std::strcmp(kind, k) == 0 && std::strcmp(field, f) == 0; };
    if (t == T::stmt) {
        if (is("Assign", "targets") || is("For", "target") || is("With", "optional_vars")) return Want::Store;
        if (is("Delete", "targets")) return Want::Del;
        if (is("AugAssign", "target")) return Want::Aug;
    } else if (t == T::comprehension) {
        if (is("comprehension", "target")) return Want::Store;
    } else if (t == T::expr) {
        // Unpacking passes the demand down. In (a, *b) = x the Tuple is wanted as Store, and so
        // are its elements, the Starred and the b inside it. Other sub-expressions of a target are
        // read, so in a.b = 1 the a is still wanted as Load.
        if (is("List", "elts") || is("Tuple", "elts") || is("Starred", "value")) return own;
    }
    return Want::Load;
}

struct ToRecords {
    // Supplies the memory of the records and owns their object references. ZvAST_obj2mod
    // initializes this struct by position, so the order of the three members matters. After a
    // failure depth and active are left as they were, which means a converter serves one
    // conversion only.
    ZvArena* arena;
    int depth = 0;
    ZvObject* active;   // dict: address -> None of each object on the current path

    // The format must take exactly two strings, passed in the order a, b.
    bool fail_type(const char* format, const char* a, const char* b) {
        ZvErr_Format(ZvExc_TypeError, format, a, b);
        return false;
    }

    // The objects being converted, by address: a node met again on its own path makes the
    // tree contain itself. Nodes along a BinOp or Attribute chain are on the path without
    // counting toward the depth, as the compiler walks those chains without recursing.
    bool enter(ZvObject* o, bool counts) {
        if (counts && depth >= kMaxDepth) {
            ZvErr_SetString(ZvExc_ValueError, "syntax tree is nested too deeply");
            return false;
        }
        // The address identifies the object only while it lives, so callers hold a reference
        // between enter and leave. Otherwise a new object at the same address could be taken for
        // an ancestor.
        Ref key = Ref::steal(ZvLong_FromVoidPtr(o));
        if (!key) return false;
        int r = ZvDict_Contains(active, key.get());
        if (r < 0) return false;
        // Only ancestors are in the dict, so a node used in two separate places is accepted and
        // gives two records. A node found inside itself would make the recursion endless.
        if (r) {
            ZvErr_Format(ZvExc_ValueError, "syntax tree contains itself: a %.200s node is its own descendant",
                         Zv_TYPE(o)->tp_name);
            return false;
        }
        if (ZvDict_SetItem(active, key.get(), Zv_None) < 0) return false;
        // Raised last, after the steps that can fail. The matching leave must be given the same
        // counts value or depth drifts.
        if (counts) ++depth;
        return true;
    }

    bool leave(ZvObject* o, bool counts) {
        Ref key = Ref::steal(ZvLong_FromVoidPtr(o));
        if (!key || ZvDict_DelItem(active, key.get()) < 0) return false;
        if (counts) --depth;
        return true;
    }

    bool to_int(ZvObject* v, int* out) {
        if (!ZvLong_Check(v)) {
            Ref keeper;
            const char* r = repr_text(v, &keeper);
            if (!r) return false;
            ZvErr_Format(ZvExc_ValueError, "invalid integer value: %.400s", r);
            return false;
        }
        long value = ZvLong_AsLong(v);
        // -1 is also a valid result, so the error indicator has to tell it apart from a failed
        // conversion.
        if (value == -1 && ZvErr_Occurred()) return false;
        *out = static_cast<int>(value);
        return true;
    }

    // The arena keeps a reference to every object a record holds.
    bool to_object(ZvObject* v, ZvObject** out) {
        // None is stored as a null pointer, the reverse of what element does. Whether null is
        // acceptable for the field is decided later, in fields_of.
        if (v == Zv_None) {
            *out = nullptr;
            return true;
        }
        // The new reference passes to the arena on success, so it is given back here only when the
        // arena refuses it.
        Zv_INCREF(v);
        if (ZvArena_AddZvObject(arena, v) < 0) {
            Zv_DECREF(v);
            return false;
        }
        *out = v;
        return true;
    }

    bool to_identifier(ZvObject* v, ZvObject** out, const char* kind, const char* field) {
        if (v == Zv_None) {
            *out = nullptr;
            return true;
        }
        if (!ZvUnicode_Check(v)) {
            ZvErr_Format(ZvExc_TypeError, "%s field \"%s\" must be a str, not %.200s", kind, field,
                         Zv_TYPE(v)->tp_name);
            return false;
        }
        Zv_INCREF(v);
        // Interning may replace v by an equal string that is already interned, so the arena and
        // the slot must get v after this step. Instances of str subclasses are accepted but kept
        // as they are.
        if (ZvUnicode_CheckExact(v)) ZvUnicode_InternInPlace(&v);
        if (ZvArena_AddZvObject(arena, v) < 0) {
            Zv_DECREF(v);
            return false;
        }
        *out = v;
        return true;
    }

    // The kind (counted from 1) of the first kind or value class of t that o is an
    // instance of; -1 with TypeError set when it is none of them.
    int kind_of(T t, ZvObject* o) {
        const Type& type = type_of(t);
        for (int k = 0; k < type.kind_count; ++k) {
            // An instance test rather than a type comparison, so program-defined subclasses of a
            // kind class are accepted. If an object matches several kinds, the one earliest in the
            // table wins.
            int r = ZvObject_IsInstance(o, g_kind[index_of(t)][k]);
            if (r < 0) return -1;
            if (r) return k + 1;
        }
        Ref keeper;
        const char* text = repr_text(o, &keeper);
        if (!text) return -1;
        ZvErr_Format(ZvExc_TypeError, "expected some sort of %s, but got %.400s", type.name, text);
        return -1;
    }

    bool to_enum(T t, ZvObject* o, int* out) {
        // The position among the value classes is the number stored in the record. As it starts at
        // 1, a slot still at 0 can be recognized as missing.
        int kind = kind_of(t, o);
        if (kind < 0) return false;
        *out = kind;
        return true;
    }

    // One element or field value of type t; identifiers are checked as str.
    bool convert(T t, ZvObject* v, void* slot, Want want, const char* kind, const char* field) {
        switch (t) {
            case T::identifier:
                return to_identifier(v, static_cast<ZvObject**>(slot), kind, field);
            case T::string:
            case T::object:
                return to_object(v, static_cast<ZvObject**>(slot));
            case T::Int:
                return to_int(v, static_cast<int*>(slot));
            default:
                break;
        }
        // Enumerations have to be caught before record: they fill an int slot and have no record
        // of their own to allocate.
        if (type_of(t).is_enum) return to_enum(t, v, static_cast<int*>(slot));
        return record(t, v, static_cast<void**>(slot), want);
    }

    bool field(T owner, const Kind& kind, const Field& f, ZvObject* o, char* base, Want own) {
        // A list field has to be present even when it is marked optional. For sequences that mark
        // speaks of the elements, as none_allowed below shows.
        bool may_be_absent = (f.optional && !f.sequence) || f.type == T::Int;
        if (!ZvObject_HasAttrString(o, f.name)) {
            if (may_be_absent) return true;   // the record is zero-filled: NULL, or level 0
            return fail_type("required field \"%s\" missing from %s", f.name, kind.name);
        }
        // This reference keeps the list alive while its items are converted, even if program code
        // rebinds the attribute in the meantime.
        Ref v = Ref::steal(ZvObject_GetAttrString(o, f.name));
        if (!v) return false;
        void* slot = base + f.offset;
        Want want = wanted_for(owner, kind.name, f.name, own);
        if (!f.sequence) return convert(f.type, v.get(), slot, want, kind.name, f.name);

        if (!ZvList_Check(v.get())) {
            ZvErr_Format(ZvExc_TypeError, "%s field \"%s\" must be a list, not a %.200s", kind.name, f.name,
                         Zv_TYPE(v.get())->tp_name);
            return false;
        }
        Zv_ssize_t n = ZvList_GET_SIZE(v.get());
        // The sequence constructors take an int, so a longer list would be cut short by the casts
        // below.
        if (n > 0x7fffffff) {
            ZvErr_NoMemory();
            return false;
        }
        bool none_allowed = f.optional;   // kw_defaults: a keyword-only parameter without a default
        // For sum types record turns None into a null pointer without an error, and to_identifier
        // does the same. In a list the consumers would then meet a null element, so the test has
        // to happen before the conversion.
        bool none_refused = !none_allowed && (f.type == T::stmt || f.type == T::expr || f.type == T::slice ||
                                               f.type == T::excepthandler || f.type == T::identifier);
        if (f.type == T::cmpop) {
            asdl_int_seq* seq = asdl_int_seq_new(static_cast<int>(n), arena);
            // The sequence belongs to the arena, so the error returns below have nothing to free.
            if (!seq) return false;
            *static_cast<asdl_int_seq**>(slot) = seq;
            for (Zv_ssize_t i = 0; i < n; ++i) {
                // The size is read again for each item because kind_of can run program code that
                // shortens the list. The loop still ends at n, the length that seq was allocated
                // for.
                if (i >= ZvList_GET_SIZE(v.get())) return list_changed(kind.name, f.name);
                Ref item = Ref::borrow(ZvList_GET_ITEM(v.get(), i));
                if (!to_enum(T::cmpop, item.get(), &seq->elements[i])) return false;
            }
            return true;
        }
        asdl_seq* seq = asdl_seq_new(static_cast<int>(n), arena);
        if (!seq) return false;
        *static_cast<asdl_seq**>(slot) = seq;
        for (Zv_ssize_t i = 0; i < n; ++i) {
            // Converting an item runs the program's attribute lookups, which may change the list.
            if (i >= ZvList_GET_SIZE(v.get())) return list_changed(kind.name, f.name);
            // Holds a counted reference, since the item's own attribute lookups could remove it
            // from the list while it is being converted.
            Ref item = Ref::borrow(ZvList_GET_ITEM(v.get(), i));
            if (none_refused && item.get() == Zv_None)
                return fail_type("None is not allowed in the list field \"%s\" of %s", f.name, kind.name);
            if (!convert(f.type, item.get(), &seq->elements[i], want, kind.name, f.name)) return false;
        }
        return true;
    }

    bool list_changed(const char* kind, const char* field) {
        ZvErr_Format(ZvExc_ValueError, "%s field \"%s\" changed size during the conversion", kind, field);
        return false;
    }

    bool fields_of(T t, const Kind& kind, ZvObject* o, char* base, Want own, int from = 0) {
        // Here from counts from 0, while finish counts from 1. The second loop starts at 0
        // regardless, so a field 0 stored by spine is also tested.
        for (int i = from; i < kind.field_count; ++i)
            if (!field(t, kind, kind.fields[i], o, base, own)) return false;
        // What the checked constructors refuse: a required value left NULL (or 0).
        for (int i = 0; i < kind.field_count; ++i) {
            const Field& f = kind.fields[i];
            // A sequence may be empty and an Int may be 0, so neither value tells whether
            // something was left out.
            if (f.optional || f.sequence || f.type == T::Int) continue;
            const void* slot = base + f.offset;
            // Catches a required field that is present but None, which the conversion stored as
            // null. A missing attribute was already refused in field with a TypeError, whereas
            // this case gives a ValueError.
            bool missing = type_of(f.type).is_enum ? *static_cast<const int*>(slot) == 0
                                                   : *static_cast<void* const*>(slot) == nullptr;
            if (missing) {
                ZvErr_Format(ZvExc_ValueError, "field %s is required for %s", f.name, kind.name);
                return false;
            }
        }
        return true;
    }

    bool position(const Type& type, ZvObject* o, char* base) {
        static const char* const names[] = {"lineno", "col_offset"};
        // Parallel to names: entry i of both describes the same attribute.
        const std::size_t offsets[] = {type.lineno_offset, type.col_offset_offset};
        for (int i = 0; i < 2; ++i) {
            if (!ZvObject_HasAttrString(o, names[i]))
                return fail_type("required field \"%s\" missing from %s", names[i], type.name);
            Ref v = Ref::steal(ZvObject_GetAttrString(o, names[i]));
            if (!v) return false;
            int* slot = reinterpret_cast<int*>(base + offsets[i]);
            if (!to_int(v.get(), slot)) return false;
            // The line table only moves forward from a non-negative first line.
            if (*slot < 0) {
                ZvErr_Format(ZvExc_ValueError, "%s of a %s node must not be negative, got %d", names[i], type.name,
                             *slot);
                return false;
            }
        }
        return true;
    }

    bool record(T t, ZvObject* o, void** out, Want want) {
        const Type& type = type_of(t);
        // None stands for an absent node of a sum type and is not entered on the path. Product
        // types do not get this exit, so None goes on to be read like a node and fails at its
        // first required field.
        if (type.is_sum && o == Zv_None) {
            *out = nullptr;
            return true;
        }
        // Paired with the leave after the fields are done. On an error the entry stays behind,
        // because a failure ends the whole conversion.
        if (!enter(o, true)) return false;
        char* base;
        int kind;
        if (!start(t, o, &base, &kind)) return false;
        // finish reads all fields, starting at 1, and recurses into them. BinOp and Attribute go
        // through spine instead, which handles field 0 in a loop.
        bool ok = t == T::expr && (kind == BinOp_kind || kind == Attribute_kind)
                      ? spine(o, base, kind, want)
                      : finish(t, kind, o, base, want, 1);
        if (!ok || !leave(o, true)) return false;
        *out = base;
        return true;
    }

    // A zero-filled record for o with its position and (sum types) its kind, found as the
    // first kind class o is an instance of.
    bool start(T t, ZvObject* o, char** base_out, int* kind_out) {
        const Type& type = type_of(t);
        char* base = static_cast<char*>(ZvArena_Malloc(arena, record_size(t)));
        if (!base) return false;
        // Absent optional fields are skipped by field and rely on this: they must read as null or
        // 0.
        std::memset(base, 0, record_size(t));
        *base_out = base;
        *kind_out = 1;
        // Product types report kind 1, which makes finish pick kinds[0], the only entry they have.
        if (!type.is_sum) return true;
        // Read before the kind is known, so an object that is no node at all, say a str in a
        // statement list, is reported as lacking lineno and not as a wrong sort of stmt.
        if (type.has_position && !position(type, o, base)) return false;
        int kind = kind_of(t, o);
        if (kind < 0) return false;
        *reinterpret_cast<int*>(base) = kind;
        *kind_out = kind;
        return true;
    }

    // The fields of o from field `from` (counted from 1) on, the required values, and the
    // checks of the finished record.
    bool finish(T t, int kind, ZvObject* o, char* base, Want want, int from) {
        const Type& type = type_of(t);
        // The checks run only after the fields have been converted and the required ones found
        // set, so check can follow them without testing for null. A from of 2 skips field 0, which
        // spine has already stored.
        return fields_of(t, type.kinds[kind - 1], o, base, want, from - 1) && check(t, base, want);
    }

    // A chain of BinOp lefts or Attribute values: each link is read and started going in,
    // and finished coming out, in the order a recursive conversion would take, but with
    // the chain in an array instead of on the native stack.
    bool spine(ZvObject* top, char* top_base, int kind, Want top_want) {
        struct Link {
            ZvObject* o;   // counted, except the top
            char* base;
        };
        const Kind& k = expr_kinds[kind - 1];
        // The link must be field 0 in the generated tables for both kinds. ToObjects::node relies
        // on the same position.
        const Field& link = k.fields[0];
        Link* chain = nullptr;
        Zv_ssize_t size = 0, cap = 0;
        // Every way out of spine goes through here: it drops the references held by links 1 and
        // up, frees the array and passes ok through. Link 0 is the caller's object and is not
        // counted.
        auto release = [&](bool ok) {
            for (Zv_ssize_t i = 1; i < size; ++i) Zv_DECREF(chain[i].o);
            ZvMem_Free(chain);
            return ok;
        };
        auto push = [&](ZvObject* o, char* base) {
            if (size == cap) {
                Zv_ssize_t n = cap ? cap * 2 : 64;
                // Capacity goes 64, 128, 256 and so on. A failed realloc leaves the old array
                // valid, and release still frees it.
                void* p = ZvMem_Realloc(chain, static_cast<std::size_t>(n) * sizeof(Link));
                if (!p) {
                    ZvErr_NoMemory();
                    return false;
                }
                chain = static_cast<Link*>(p);
                cap = n;
            }
            chain[size++] = Link{o, base};
            return true;
        };
        if (!push(top, top_base)) return release(false);
        for (;;) {
            // Copied and not referenced, because push may move the array while this link is still
            // in use.
            Link cur = chain[size - 1];
            if (!ZvObject_HasAttrString(cur.o, link.name)) {
                fail_type("required field \"%s\" missing from %s", link.name, k.name);
                return release(false);
            }
            Ref v = Ref::steal(ZvObject_GetAttrString(cur.o, link.name));
            if (!v) return release(false);
            void** slot = reinterpret_cast<void**>(cur.base + link.offset);
            // The slot keeps its null from the zero fill. The last link is the first one finished
            // below, and fields_of refuses it there.
            if (v.get() == Zv_None) break;   // the required-value test refuses it below
            // Entered without counting but still recorded, so a chain that loops back to one of
            // its own links is caught instead of growing until memory runs out.
            if (!enter(v.get(), false)) return release(false);
            char* base;
            int vkind;
            if (!start(T::expr, v.get(), &base, &vkind)) return release(false);
            *slot = base;
            if (vkind == kind) {
                // On failure v still owns its reference and drops it on return. Ownership moves to
                // the chain only after the push has succeeded.
                if (!push(v.get(), base)) return release(false);
                (void)v.release();   // the chain holds it now
                continue;
            }
            // The innermost operand: an ordinary record one level down.
            if (!leave(v.get(), false) || !enter(v.get(), true)) return release(false);
            // vkind differs from kind here, so a nested spine is for the other chain kind. In
            // a.b.c + d + e the path runs through two BinOps, two Attributes and the Name a, but
            // takes three levels: the top BinOp, the upper Attribute and a.
            bool ok = vkind == BinOp_kind || vkind == Attribute_kind
                          ? spine(v.get(), base, vkind, Want::Load)
                          : finish(T::expr, vkind, v.get(), base, Want::Load, 1);
            if (!ok || !leave(v.get(), true)) return release(false);
            break;
        }
        for (Zv_ssize_t i = size - 1; i >= 0; --i) {
            // Only the top link can be a target. In a.b.c = 1 the outer Attribute must be Store
            // while a.b and a are read, so they must be Load.
            Want want = i == 0 ? top_want : Want::Load;
            if (!finish(T::expr, kind, chain[i].o, chain[i].base, want, 2)) return release(false);
            // The top is left on the path because whoever called spine entered it and will leave
            // it.
            if (i > 0 && !leave(chain[i].o, false)) return release(false);
        }
        return release(true);
    }

    bool refuse(const char* message) {
        ZvErr_SetString(ZvExc_ValueError, message);
        return false;
    }

    // What the symbol table and the code generator take for granted of a finished record.
    bool check(T t, const char* base, Want want) {
        if (t == T::expr) return check_expr(reinterpret_cast<const ZvAstExpr*>(base), want);
        if (t == T::stmt) {
            auto* s = reinterpret_cast<const ZvAstStmt*>(base);
            if (s->kind == Assign_kind && asdl_seq_LEN(s->v.Assign.targets) == 0)
                return refuse("Assign needs at least one target");
        }
        if (t == T::arguments) {
            auto* a = reinterpret_cast<const ZvAstArguments*>(base);
            if (asdl_seq_LEN(a->kwonlyargs) != asdl_seq_LEN(a->kw_defaults))
                return refuse("arguments has a different number of kwonlyargs and kw_defaults");
            // Defaults belong to the last parameters, so 2 args with 3 defaults would leave one
            // default without a parameter.
            if (asdl_seq_LEN(a->defaults) > asdl_seq_LEN(a->args))
                return refuse("arguments has more defaults than args");
        }
        return true;
    }

    bool check_expr(const ZvAstExpr* e, Want want) {
        // First the shape of the node is tested, then, further down, its context. Sub-expressions
        // have been converted and checked by this point, so the error for an inner node comes
        // before one for its parent.
        switch (e->kind) {
            case BoolOp_kind:
                if (asdl_seq_LEN(e->v.BoolOp.values) < 2) return refuse("BoolOp needs at least two values");
                break;
            case Dict_kind:
                if (asdl_seq_LEN(e->v.Dict.keys) != asdl_seq_LEN(e->v.Dict.values))
                    return refuse("Dict has a different number of keys and values");
                break;
            case ListComp_kind:
            case SetComp_kind:
            case DictComp_kind:
            case GeneratorExp_kind:
                if (asdl_seq_LEN(comprehension_generators(e)) == 0) {
                    ZvErr_Format(ZvExc_ValueError, "%s needs at least one comprehension", expr_kinds[e->kind - 1].name);
                    return false;
                }
                break;
            case Compare_kind: {
                // The operators sit in an int sequence that may be null, hence the explicit test.
                // For a < b < c there are 2 ops and 2 comparators, with a held separately as the
                // left operand.
                int ops = e->v.Compare.ops ? e->v.Compare.ops->size : 0;
                if (ops == 0) return refuse("Compare needs at least one comparison");
                if (ops != asdl_seq_LEN(e->v.Compare.comparators))
                    return refuse("Compare has a different number of ops and comparators");
                break;
            }
            default:
                break;
        }
        const char* kind = expr_kinds[e->kind - 1].name;
        int ctx = context_of(e);
        switch (want) {
            case Want::Load:
                // Kinds without a context, such as a BinOp, satisfy Load by their nature and skip
                // the test.
                if (has_context(e->kind) && ctx != Load) {
                    ZvErr_Format(ZvExc_ValueError, "%s expression must have Load context but has %s instead", kind,
                                 context_name(ctx));
                    return false;
                }
                return true;
            case Want::Store:
            case Want::Del: {
                int expected = want == Want::Store ? Store : Del;
                // A Starred may be assigned to as part of an unpacking but cannot be deleted.
                // Kinds without a context field cannot be targets in either case.
                if (!has_context(e->kind) || (want == Want::Del && e->kind == Starred_kind)) {
                    ZvErr_Format(ZvExc_ValueError, "%s expression cannot be %s", kind,
                                 want == Want::Store ? "assigned to" : "deleted");
                    return false;
                }
                if (ctx != expected) {
                    ZvErr_Format(ZvExc_ValueError, "%s expression must have %s context but has %s instead", kind,
                                 context_name(expected), context_name(ctx));
                    return false;
                }
                return true;
            }
            case Want::Aug:
                // Narrower than plain assignment: List, Tuple and Starred carry a context but
                // cannot be updated in place.
                if (e->kind != Name_kind && e->kind != Attribute_kind && e->kind != Subscript_kind) {
                    ZvErr_Format(ZvExc_ValueError, "%s expression cannot be the target of an augmented assignment",
                                 kind);
                    return false;
                }
                // The two augmented contexts are accepted besides Store, while Load and Del are
                // refused.
                if (ctx != Store && ctx != AugLoad && ctx != AugStore) {
                    ZvErr_Format(ZvExc_ValueError, "%s expression must have Store context but has %s instead", kind,
                                 context_name(ctx));
                    return false;
                }
                return true;
        }
        return true;
    }
};

// ---- The module ------------------------------------------------------------------------

ZvModuleDef ast_module = {
    ZvModuleDefHead_INIT, "_ast", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

bool add_class(ZvObject* dict, ZvObject* cls) {
    // For the generated classes tp_name is the bare name passed to make_type. The root's tp_name
    // includes the module, which is why it is added separately under a literal "AST".
    const char* name = reinterpret_cast<ZvTypeInstance*>(cls)->tp_name;
    return ZvDict_SetItemString(dict, name, cls) == 0;
}

}  // namespace

extern "C" {

ZV_API ZvObject* ZvInit__ast(void) {
    if (!init_types()) return nullptr;
    Ref m = Ref::steal(ZvModule_Create2(&ast_module, ZV_API_VERSION));
    if (!m) return nullptr;
    // A borrowed reference that is valid as long as m lives. The error returns below drop the
    // module through m.
    ZvObject* d = ZvModule_GetDict(m.get());
    if (ZvDict_SetItemString(d, "AST", ast_base()) < 0) return nullptr;
    if (ZvModule_AddIntConstant(m.get(), "ZvCF_ONLY_AST", ZvCF_ONLY_AST) < 0) return nullptr;
    if (ZvModule_AddStringConstant(m.get(), "__version__", "67616") < 0) return nullptr;
    for (int ti = 0; ti < kTypeCount; ++ti) {
        if (!add_class(d, g_class[ti])) return nullptr;
        if (types[ti].is_sum || types[ti].is_enum)
            for (int k = 0; k < types[ti].kind_count; ++k)
                if (!add_class(d, g_kind[ti][k])) return nullptr;
    }
    return m.release();
}

ZV_API ZvObject* ZvAST_mod2obj(ZvAstMod* mod) {
    if (!init_types()) return nullptr;
    ToObjects conv;
    // A null mod gives None. On failure the result is null with the exception set.
    return conv.record(T::mod, mod).release();
}

ZV_API ZvAstMod* ZvAST_obj2mod(ZvObject* obj, ZvArena* arena, int mode) {
    static const char* const names[] = {"Module", "Expression", "Interactive"};
    // Indexed by mode together with names: 0 is Module, 1 is Expression and 2 is Interactive. Both
    // arrays and the range test on mode have to change together.
    static const int kinds[] = {Module_kind, Expression_kind, Interactive_kind};
    if (!init_types()) return nullptr;
    if (mode < 0 || mode > 2) {
        ZvErr_SetString(ZvExc_SystemError, "bad mode for converting a syntax tree");
        return nullptr;
    }
    // Checks the root against the one class the mode calls for, since record alone would accept
    // another kind of mod. Subclass instances pass.
    int r = ZvObject_IsInstance(obj, g_kind[index_of(T::mod)][kinds[mode] - 1]);
    if (r < 0) return nullptr;
    if (!r) {
        ZvErr_Format(ZvExc_TypeError, "expected %s node, got %.400s", names[mode], Zv_TYPE(obj)->tp_name);
        return nullptr;
    }
    Ref active = Ref::steal(ZvDict_New());
    if (!active) return nullptr;
    // The converter borrows active, so the Ref above has to outlive it.
    ToRecords conv{arena, 0, active.get()};
    void* out = nullptr;
    bool ok = conv.record(T::mod, obj, &out, Want::Load);
    // The returned record and what it points to live in the arena, so the caller must keep the
    // arena for as long as the tree is used.
    return ok ? static_cast<ZvAstMod*>(out) : nullptr;
}

ZV_API int ZvAST_Check(ZvObject* obj) {
    if (!init_types()) return -1;
    // Gives 1 for an instance of a node class of whatever kind, 0 for other objects and -1 on
    // error. ZvAST_obj2mod still applies its stricter test of the root.
    return ZvObject_IsInstance(obj, ast_base());
}

}  // extern "C"
