// The code generator: compiler units, basic blocks and instruction emission, the
// translation of statements and expressions, and the assembler that lays the blocks out
// into a code object.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "zelvan.h"
#include "zv_ast.h"
#include "zv_code.h"
#include "zv_compile.h"
#include "zv_symtable.h"
#include "expr_spine.hpp"
#include "compile.hpp"
#include "opcode.hpp"
#include "ref.hpp"

// Turns a syntax tree into a code object. ZvAST_Compile builds the symbol table and starts
// Compiler, which walks the tree with visit_stmt and visit_expr and appends instructions to the
// current block of the current unit, u. A nested function, class, lambda or comprehension gets its
// own unit: enter_scope, compile the body, assemble, exit_scope, then make_closure in the
// enclosing unit. That order matters, because the emitting methods write to whatever u points at.
// assemble orders the blocks, resolves the jumps and writes the bytes and the line table. A false
// or null result is passed straight up and ends the compilation.
extern "C" int ZvErr_WarnExplicit(ZvObject* category, const char* text, const char* filename,
                                  int lineno, const char* module, ZvObject* registry);
// Read while compiling: above 0, assert statements vanish and __debug__ counts as false; from 2
// up, docstrings are dropped as well.
extern "C" ZV_API int Zv_OptimizeFlag;

using zv::Ref;
using namespace zv;

namespace {

// Limit on loops, try parts and handlers nested in one scope, checked by push_fblock. A function
// defined inside a loop starts again from zero, since the count lives in its own Unit.
constexpr int kMaxFBlocks = 20;
// This and the next two are starting sizes. The buffers are doubled when full, so the values do
// not limit what can be compiled.
constexpr int kDefaultBlockInstrs = 16;
constexpr int kDefaultCodeSize = 128;
constexpr int kDefaultLnotabSize = 16;

// What surrounds the statement being compiled. FBLOCK_FINALLY_TRY marks the guarded part and
// FBLOCK_FINALLY_END the clean-up part; 'continue' may leave the first but is refused in the
// second.
enum FBlockKind { FBLOCK_LOOP, FBLOCK_EXCEPT, FBLOCK_FINALLY_TRY, FBLOCK_FINALLY_END };

struct BasicBlock;

// One instruction before it becomes bytes. next_instr hands it out zeroed, so a plain instruction
// has no target, no argument and no line. For a jump, target holds the destination and arg stays 0
// until assemble_jump_offsets fills it in.
struct Instruction {
    unsigned is_absolute_jump : 1;
    unsigned is_relative_jump : 1;
    // Decides the size: with an argument the instruction takes 3 or 6 bytes, even when the
    // argument is 0.
    unsigned has_arg : 1;
    unsigned char opcode;
    int arg;
    BasicBlock* target;
    // 0 when the instruction continues the line of an earlier one; emit then adds nothing to the
    // line table.
    int lineno;
};

// A run of instructions entered at its top. Blocks sit in two separate lists: allocated_next links
// the blocks of a unit, newest first, for freeing and scanning, while next is the block that
// control falls into.
struct BasicBlock {
    BasicBlock* allocated_next;
    int used;
    int allocated;
    Instruction* instructions;
    BasicBlock* next;
    // Visited mark of dfs. stackdepth clears it and then uses it for the blocks on the path it is
    // walking.
    unsigned seen : 1;
    // Set once the block holds a RETURN_TOP; assemble looks at it in the last block to decide
    // whether to add an implicit return.
    unsigned returns : 1;
    // Deepest stack with which stackdepth has entered the block so far; INT32_MIN before the first
    // entry.
    int start_depth;
    // Byte position in the final code, recomputed on each pass of assemble_jump_offsets.
    int offset;
};

// For a loop, block is the loop's start, which is where 'continue' goes.
struct FBlock {
    FBlockKind kind;
    BasicBlock* block;
};

// State of one scope while its code is generated. The unit owns its entry, name, tables and
// blocks, and free_unit releases them. The five tables are dicts from the tuples of make_key to an
// index, and that index becomes the argument of the instruction.
struct Unit {
    ZvSTEntryInstance* entry;
    ZvObject* name;
    ZvObject* consts;
    ZvObject* names;
    ZvObject* varnames;
    ZvObject* cellvars;
    // Numbered on from the cells: with 2 cell variables the first free variable has index 2, so
    // one number can pick a slot from both groups.
    ZvObject* freevars;
    ZvObject* private_name;  // borrowed: lives in the AST's arena
    int argcount;
    int kwonlyargcount;
    BasicBlock* blocks;
    BasicBlock* current_block;
    int tmp_counter;
    int fblock_count;
    FBlock fblocks[kMaxFBlocks];
    // 0 means not known yet; assemble then takes the line of the first instruction.
    int first_line;
    int line;
    // 0 when the next instruction must carry the line number. next_instr sets it to 1, so the
    // instructions that follow on the same line carry 0.
    int line_set;
};

// This and the names below are made on first use and kept for later compilations.
ZvObject* g_doc;         // "__doc__"
ZvObject* g_module_name; // "<module>"
ZvObject* g_lambda_name; // "<lambda>"
ZvObject* g_enter;       // "__enter__"
ZvObject* g_exit;        // "__exit__"
ZvObject* g_assertion;   // "AssertionError"
// Indexed by the kind number that comprehension takes: 0 generator expression, 1 list, 2 set, 3
// dict.
ZvObject* g_comp_names[4];

// Fills the slot on the first call and keeps the reference there. After a failure the slot is
// still null, so a later call tries again.
bool intern_once(ZvObject** slot, const char* text) {
    if (*slot == nullptr) *slot = ZvUnicode_InternFromString(text);
    return *slot != nullptr;
}

// ---- constant and name keys ------------------------------------------------------------

bool is_negative_zero(double d) { return d == 0.0 && std::copysign(1.0, d) < 0; }

// The key under which a value sits in a unit's tables: (value, type) plus a None for each
// negative zero that must not be merged with its positive twin.
Ref make_key(ZvObject* o) {
    // 0.0 and -0.0 compare equal, so without a mark both would share one slot and one would be
    // loaded for the other. For a complex number the count tells which part is a negative zero: 1
    // real, 2 imaginary, 3 both, giving keys of 3, 4 or 5 items.
    int extra = 0;
    if (ZvFloat_CheckExact(o)) {
        if (is_negative_zero(ZvFloat_AsDouble(o))) extra = 1;
    } else if (ZvComplex_CheckExact(o)) {
        ZvComplexValue c = ZvComplex_AsCComplex(o);
        bool r = is_negative_zero(c.real), i = is_negative_zero(c.imag);
        extra = r && i ? 3 : i ? 2 : r ? 1 : 0;
    }
    Ref t = Ref::steal(ZvTuple_New(2 + extra));
    if (!t) return t;
    // ZvTuple_SET_ITEM takes over a reference, so one is added for each item beforehand.
    Zv_INCREF(o);
    ZvTuple_SET_ITEM(t.get(), 0, o);
    // The type keeps equal values apart: 1, 1.0 and True compare equal but must stay three
    // constants.
    Zv_INCREF(reinterpret_cast<ZvObject*>(Zv_TYPE(o)));
    ZvTuple_SET_ITEM(t.get(), 1, reinterpret_cast<ZvObject*>(Zv_TYPE(o)));
    for (int k = 0; k < extra; ++k) {
        Zv_INCREF(Zv_None);
        ZvTuple_SET_ITEM(t.get(), 2 + k, Zv_None);
    }
    return t;
}

// Index of o in dict, added with the next index when new; -1 with an error.
int add_o(ZvObject* dict, ZvObject* o) {
    Ref key = make_key(o);
    if (!key) return -1;
    ZvObject* v = ZvDict_GetItem(dict, key.get());
    if (v != nullptr) return static_cast<int>(ZvLong_AsLong(v));
    // Entries are added but not removed, so the size of the dict is the next free index: the third
    // new constant finds n = 2.
    Zv_ssize_t n = ZvDict_Size(dict);
    Ref idx = Ref::steal(ZvLong_FromSsize_t(n));
    if (!idx || ZvDict_SetItem(dict, key.get(), idx.get()) < 0) return -1;
    return static_cast<int>(n);
}

// A dict of (name, type) -> index from a list or from the names of symbols with a scope.
Ref dict_from_list(ZvObject* list) {
    Ref d = Ref::steal(ZvDict_New());
    if (!d) return d;
    for (Zv_ssize_t i = 0; i < ZvList_Size(list); ++i) {
        Ref key = make_key(ZvList_GetItem(list, i));
        // The position in the list becomes the index, so the order of ste_varnames fixes the
        // numbers of the local slots.
        Ref idx = Ref::steal(ZvLong_FromSsize_t(i));
        if (!key || !idx || ZvDict_SetItem(d.get(), key.get(), idx.get()) < 0) return {};
    }
    return d;
}

// Numbers the symbols that have the given scope, or a flag from alt_flag, counting up from offset.
// The order is the one in which the dict hands out its entries. enter_scope calls it for the cells
// from 0 and then for the free variables from the number of cells.
Ref dict_by_scope(ZvObject* symbols, int scope, int alt_flag, Zv_ssize_t offset) {
    Ref d = Ref::steal(ZvDict_New());
    if (!d) return d;
    Zv_ssize_t pos = 0, n = offset;
    ZvObject *name, *v;
    while (ZvDict_Next(symbols, &pos, &name, &v)) {
        long flags = ZvLong_AsLong(v);
        // The scope is a bit field inside the flags, so it is shifted down and masked. alt_flag is
        // tested against the whole word and lets in names whose scope is a different one.
        if (((flags >> SCOPE_OFF) & SCOPE_MASK) == scope || (flags & alt_flag)) {
            Ref key = make_key(name);
            Ref idx = Ref::steal(ZvLong_FromSsize_t(n++));
            if (!key || !idx || ZvDict_SetItem(d.get(), key.get(), idx.get()) < 0) return {};
        }
    }
    return d;
}

// The first items of the keys, ordered by their index, offset subtracted.
Ref keys_inorder(ZvObject* dict, Zv_ssize_t offset) {
    Zv_ssize_t n = ZvDict_Size(dict);
    Ref t = Ref::steal(ZvTuple_New(n));
    if (!t) return t;
    Zv_ssize_t pos = 0;
    ZvObject *k, *v;
    while (ZvDict_Next(dict, &pos, &k, &v)) {
        // The indexes run without gaps from offset, so the slots of the tuple are all filled. With
        // 2 cells, the free variable with index 3 lands in slot 1.
        Zv_ssize_t i = ZvLong_AsSsize_t(v) - offset;
        ZvObject* item = ZvTuple_GET_ITEM(k, 0);
        Zv_INCREF(item);
        ZvTuple_SET_ITEM(t.get(), i, item);
    }
    return t;
}

// ---- the compiler --------------------------------------------------------------------

struct Compiler {
    const char* filename = nullptr;
    // symtable and future are built and freed by ZvAST_Compile; the destructor here just pops
    // units.
    ZvSymtable* symtable = nullptr;
    ZvFutureInfo* future = nullptr;
    ZvCompileFlags* flags = nullptr;
    int interactive = 0;
    // 1 while module-level code is compiled and higher inside functions and classes. visit_stmt
    // uses it to pick the expressions that interactive input displays.
    int nest_level = 0;
    // The unit that receives the emitted code. Moving this pointer is what redirects the output of
    // the methods below.
    Unit* u = nullptr;
    // The units around u, outermost first. u itself is not in the array, so 257 units can be open
    // at once.
    Unit* unit_stack[256];
    int unit_depth = 0;
    ZvArena* arena = nullptr;

    // A compilation that stops early can leave several nested units open; they are popped here if
    // nobody did it before.
    ~Compiler() {
        while (u != nullptr) exit_scope();
    }

    // -- units
    static void free_unit(Unit* unit) {
        BasicBlock* b = unit->blocks;
        while (b) {
            BasicBlock* next = b->allocated_next;
            ZvObject_Free(b->instructions);
            ZvObject_Free(b);
            b = next;
        }
        // Fields may still be null: enter_scope zeroes the memory first and calls this for a unit
        // that is only half built.
        Zv_XDECREF(reinterpret_cast<ZvObject*>(unit->entry));
        Zv_XDECREF(unit->name);
        Zv_XDECREF(unit->consts);
        Zv_XDECREF(unit->names);
        Zv_XDECREF(unit->varnames);
        Zv_XDECREF(unit->cellvars);
        Zv_XDECREF(unit->freevars);
        ZvObject_Free(unit);
    }

    // Opens a unit for a syntax node and makes it current. key is the address of the node under
    // which the symbol table filed the scope, so both stages must work on the same tree. Until u
    // is set, a failure frees the new unit here; after that the unit stays current and goes away
    // when the units are popped.
    bool enter_scope(ZvObject* name, void* key, int first_line) {
        auto* nu = static_cast<Unit*>(ZvObject_Malloc(sizeof(Unit)));
        if (nu == nullptr) {
            ZvErr_NoMemory();
            return false;
        }
        std::memset(nu, 0, sizeof *nu);
        nu->entry = ZvSymtable_Lookup(symtable, key);
        if (nu->entry == nullptr) {
            free_unit(nu);
            return false;
        }
        Zv_INCREF(name);
        nu->name = name;
        Ref varnames = dict_from_list(nu->entry->ste_varnames);
        Ref cells = dict_by_scope(nu->entry->ste_symbols, CELL, 0, 0);
        Ref frees;
        // Needs the number of cells as its first index, so it waits until that table exists. If it
        // is skipped, the null check below catches the empty freevars.
        if (cells) frees = dict_by_scope(nu->entry->ste_symbols, FREE, DEF_FREE_CLASS, ZvDict_Size(cells.get()));
        nu->varnames = varnames.release();
        nu->cellvars = cells.release();
        nu->freevars = frees.release();
        nu->consts = ZvDict_New();
        nu->names = ZvDict_New();
        if (!nu->varnames || !nu->cellvars || !nu->freevars || !nu->consts || !nu->names) {
            free_unit(nu);
            return false;
        }
        nu->first_line = first_line;
        if (u != nullptr) {
            // Inherited, so that methods and functions inside them mangle with the name of the
            // class around them. class_def replaces it after entering.
            nu->private_name = u->private_name;
            if (unit_depth == static_cast<int>(sizeof unit_stack / sizeof unit_stack[0])) {
                free_unit(nu);
                ZvErr_SetString(ZvExc_SystemError, "too many nested scopes");
                return false;
            }
            unit_stack[unit_depth++] = u;
        }
        u = nu;
        ++nest_level;
        // The first block of the unit is its entry. new_block puts later ones in front of it, so
        // assemble finds the entry at the end of the list.
        if (use_new_block() == nullptr) return false;
        return true;
    }

    // Frees the current unit and goes back to the enclosing one. Call it after assemble, which
    // still reads the unit, and before make_closure, which has to emit into the enclosing unit.
    void exit_scope() {
        --nest_level;
        free_unit(u);
        u = unit_depth > 0 ? unit_stack[--unit_depth] : nullptr;
    }

    // -- blocks
    BasicBlock* new_block() {
        auto* b = static_cast<BasicBlock*>(ZvObject_Malloc(sizeof(BasicBlock)));
        if (b == nullptr) {
            ZvErr_NoMemory();
            return nullptr;
        }
        std::memset(b, 0, sizeof *b);
        // Registered with the unit at once, so the block is freed with it even if the caller gives
        // up before linking it into the code.
        b->allocated_next = u->blocks;
        u->blocks = b;
        return b;
    }
    // Starts a block that nothing falls into; enter_scope uses it for the entry, when there is no
    // earlier block to link from.
    BasicBlock* use_new_block() {
        BasicBlock* b = new_block();
        if (b) u->current_block = b;
        return b;
    }
    // Like use_next_block, but with a fresh block that is not the target of a jump.
    BasicBlock* next_block() {
        BasicBlock* b = new_block();
        if (b == nullptr) return nullptr;
        u->current_block->next = b;
        u->current_block = b;
        return b;
    }
    // Places b behind the current block and continues there. Jumps to b may have been emitted long
    // before; this call gives b its position in the code, so it belongs to a block once.
    void use_next_block(BasicBlock* b) {
        u->current_block->next = b;
        u->current_block = b;
    }

    // Hands out the next slot of the current block. The pointer holds until the next call, which
    // may move the array.
    Instruction* next_instr() {
        BasicBlock* b = u->current_block;
        if (b->instructions == nullptr) {
            b->instructions = static_cast<Instruction*>(
                ZvObject_Malloc(sizeof(Instruction) * kDefaultBlockInstrs));
            if (b->instructions == nullptr) {
                ZvErr_NoMemory();
                return nullptr;
            }
            b->allocated = kDefaultBlockInstrs;
            std::memset(b->instructions, 0, sizeof(Instruction) * kDefaultBlockInstrs);
        } else if (b->used == b->allocated) {
            // An array can reach 2^27 entries; the next attempt to double it is reported as out of
            // memory, which keeps the int counts in range.
            if (b->allocated > (1 << 26)) {
                ZvErr_NoMemory();
                return nullptr;
            }
            size_t old = sizeof(Instruction) * b->allocated;
            void* p = ZvObject_Realloc(b->instructions, old * 2);
            if (p == nullptr) {
                ZvErr_NoMemory();
                return nullptr;
            }
            b->instructions = static_cast<Instruction*>(p);
            // The new half has undefined content after the realloc. addop does not write target or
            // arg, so without the zeroes dfs would follow a stray pointer.
            std::memset(reinterpret_cast<char*>(p) + old, 0, old);
            b->allocated *= 2;
        }
        Instruction* i = &b->instructions[b->used++];
        if (!u->line_set) {
            u->line_set = 1;
            i->lineno = u->line;
        }
        return i;
    }

    // -- emission
    bool addop(int op) {
        Instruction* i = next_instr();
        if (i == nullptr) return false;
        i->opcode = static_cast<unsigned char>(op);
        if (op == RETURN_TOP) u->current_block->returns = 1;
        return true;
    }
    bool addop_i(int op, int arg) {
        Instruction* i = next_instr();
        if (i == nullptr) return false;
        i->opcode = static_cast<unsigned char>(op);
        i->arg = arg;
        i->has_arg = 1;
        return true;
    }
    // Files o in dict and uses its index as the argument. The name is taken as it is; addop_name
    // is the variant that mangles first.
    bool addop_o(int op, ZvObject* dict, ZvObject* o) {
        int idx = add_o(dict, o);
        return idx >= 0 && addop_i(op, idx);
    }
    bool addop_name(int op, ZvObject* dict, ZvObject* name) {
        Ref mangled = Ref::steal(_Zv_Mangle(u->private_name, name));
        return mangled && addop_o(op, dict, mangled.get());
    }
    bool addop_const(ZvObject* o) { return addop_o(PUSH_CONST, u->consts, o); }
    // Records just the destination, because blocks have no positions yet. absolute chooses what
    // assemble_jump_offsets will compute: the offset of the target, or its distance from the end
    // of this instruction.
    bool addop_j(int op, BasicBlock* b, bool absolute) {
        Instruction* i = next_instr();
        if (i == nullptr) return false;
        i->opcode = static_cast<unsigned char>(op);
        i->target = b;
        i->has_arg = 1;
        if (absolute)
            i->is_absolute_jump = 1;
        else
            i->is_relative_jump = 1;
        return true;
    }
    bool jump_abs(int op, BasicBlock* b) { return addop_j(op, b, true); }
    bool jump_rel(int op, BasicBlock* b) { return addop_j(op, b, false); }

    // Keep it in step with the blocks that the emitted code opens: on the success path each push
    // is matched by a pop_fblock. After a failure the compilation ends, and the count goes away
    // with the unit.
    bool push_fblock(FBlockKind kind, BasicBlock* b) {
        if (u->fblock_count >= kMaxFBlocks) {
            ZvErr_SetString(ZvExc_SystemError, "too many statically nested blocks");
            return false;
        }
        u->fblocks[u->fblock_count++] = {kind, b};
        return true;
    }
    void pop_fblock() { --u->fblock_count; }
    // Looks through the whole stack, so 'break' is accepted in a try or finally part inside a
    // loop, where continue_stmt is stricter.
    bool in_loop() const {
        for (int i = 0; i < u->fblock_count; ++i)
            if (u->fblocks[i].kind == FBLOCK_LOOP) return true;
        return false;
    }

    // Raises a SyntaxError for the current line, with the value (text, (file, line, None, source
    // line)). It returns false whatever happens, so callers can write return error(...).
    bool error(const char* text) {
        Ref loc = Ref::steal(ZvErr_ProgramText(filename, u->line));
        if (!loc) {
            // No source line and no exception means the text could not be had, and None takes its
            // place. An exception from the lookup is passed on instead.
            if (ZvErr_Occurred()) return false;
            loc = Ref::borrow(Zv_None);
        }
        Ref fn = Ref::steal(filename ? ZvUnicode_FromString(filename) : (Zv_INCREF(Zv_None), Zv_None));
        Ref line = Ref::steal(ZvLong_FromLong(u->line));
        if (!fn || !line) return false;
        Ref where = Ref::steal(ZvTuple_Pack(4, fn.get(), line.get(), Zv_None, loc.get()));
        Ref msg = Ref::steal(ZvUnicode_FromString(text));
        if (!where || !msg) return false;
        Ref value = Ref::steal(ZvTuple_Pack(2, msg.get(), where.get()));
        if (!value) return false;
        ZvErr_SetObject(ZvExc_SyntaxError, value.get());
        return false;
    }

    // Gives names such as _[1] and _[2]. Brackets cannot occur in an identifier, so they do not
    // clash with a variable of the program. The counter runs on through the unit, which keeps
    // nested with statements apart.
    Ref new_tmpname() {
        char buf[32];
        std::snprintf(buf, sizeof buf, "_[%d]", ++u->tmp_counter);
        return Ref::steal(ZvUnicode_FromString(buf));
    }

    // -- names
    bool nameop(ZvObject* name, ZvAstExprContext ctx) {
        // Works in two steps: the scope from the symbol table picks the dict and the family of
        // instructions, then ctx picks load, store or delete within it. The lookup uses the
        // mangled name, and the same name is filed in the dict.
        Ref mangled = Ref::steal(_Zv_Mangle(u->private_name, name));
        if (!mangled) return false;
        enum { OP_FAST, OP_GLOBAL, OP_DEREF, OP_NAME } kind = OP_NAME;
        ZvObject* dict = u->names;
        int scope = ZvST_GetScope(u->entry, mangled.get());
        bool function = u->entry->ste_type == TYPE_FUNCTION;
        switch (scope) {
            case FREE:
                dict = u->freevars;
                kind = OP_DEREF;
                break;
            case CELL:
                dict = u->cellvars;
                kind = OP_DEREF;
                break;
            case LOCAL:
                // A local has a numbered slot just in a function. In a module or class body it
                // stays a lookup by name.
                if (function) {
                    dict = u->varnames;
                    kind = OP_FAST;
                }
                break;
            case GLOBAL_EXPLICIT:
                kind = OP_GLOBAL;
                break;
            case GLOBAL_IMPLICIT:
                // Outside a function the name may have been bound in the scope's own namespace at
                // run time, so it is looked up by name and not directly as a global.
                if (function) kind = OP_GLOBAL;
                break;
            default:
                break;
        }
        int op = 0;
        switch (kind) {
            case OP_DEREF:
                switch (ctx) {
                    case Load: op = PUSH_CELL_VALUE; break;
                    case Store: op = SET_CELL_VALUE; break;
                    // An inner function may share the cell, so the delete is refused while
                    // compiling, as a syntax error.
                    case Del: {
                        Ref msg = Ref::steal(ZvUnicode_FromFormat(
                            "can not delete variable '%S' referenced in nested scope", name));
                        if (!msg) return false;
                        // error takes a C string, so the formatted object is turned into UTF-8
                        // bytes, which must live until error has returned.
                        Ref utf8 = Ref::steal(ZvUnicode_AsUTF8String(msg.get()));
                        if (!utf8) return false;
                        return error(ZvBytes_AS_STRING(utf8.get()));
                    }
                    case Param:
                        ZvErr_SetString(ZvExc_SystemError, "param invalid for deref variable");
                        return false;
                    default: break;
                }
                break;
            case OP_FAST:
                switch (ctx) {
                    case Load: op = PUSH_LOCAL; break;
                    case Store: op = SET_LOCAL; break;
                    case Del: op = DEL_LOCAL; break;
                    case Param:
                        ZvErr_SetString(ZvExc_SystemError, "param invalid for local variable");
                        return false;
                    default: break;
                }
                break;
            case OP_GLOBAL:
                switch (ctx) {
                    case Load: op = PUSH_GLOBAL; break;
                    case Store: op = SET_GLOBAL; break;
                    case Del: op = DEL_GLOBAL; break;
                    case Param:
                        ZvErr_SetString(ZvExc_SystemError, "param invalid for global variable");
                        return false;
                    default: break;
                }
                break;
            case OP_NAME:
                switch (ctx) {
                    case Load: op = PUSH_NAME; break;
                    case Store: op = SET_NAME; break;
                    case Del: op = DEL_NAME; break;
                    case Param:
                        ZvErr_SetString(ZvExc_SystemError, "param invalid for name variable");
                        return false;
                    default: break;
                }
                break;
        }
        // Locals, cells and free variables were numbered by enter_scope, so this finds their
        // index. The names table fills up here as new names are met.
        int idx = add_o(dict, mangled.get());
        return idx >= 0 && addop_i(op, idx);
    }

    // Unlike add_o, this adds nothing: an absent name gives -1, and so does a failure to build the
    // key.
    int lookup_arg(ZvObject* dict, ZvObject* name) {
        Ref key = make_key(name);
        if (!key) return -1;
        ZvObject* v = ZvDict_GetItem(dict, key.get());
        return v ? static_cast<int>(ZvLong_AsLong(v)) : -1;
    }

    // Emits, in the enclosing unit, the code that makes a function from a finished code object.
    // The cells of its free variables are pushed in the order of co_freevars and packed into a
    // tuple, so that positions in the tuple and in the code object agree. arg holds the packed
    // counts of defaults and annotations.
    bool make_closure(ZvCodeInstance* co, int arg) {
        ZvObject* code = reinterpret_cast<ZvObject*>(co);
        Zv_ssize_t free = ZvTuple_GET_SIZE(co->co_freevars);
        if (free == 0) return addop_const(code) && addop_i(NEW_FUNCTION, arg);
        for (Zv_ssize_t i = 0; i < free; ++i) {
            ZvObject* name = ZvTuple_GET_ITEM(co->co_freevars, i);
            int scope = ZvST_GetScope(u->entry, name);
            // The symbol table knows no scope for a name that the inner code needs. The two stages
            // disagree, so the process is stopped instead of raising an exception.
            if (scope == 0) {
                char buf[512];
                std::snprintf(buf, sizeof buf, "unknown scope for %.100s in %.100s", _ZvUnicode_AsString(name),
                              _ZvUnicode_AsString(u->name));
                Zv_FatalError(buf);
            }
            // A variable that is free in co is either a cell of this scope or free here as well
            // and passed through from farther out. The matching table gives the index, and free
            // variables already count on from the cells.
            int idx = lookup_arg(scope == CELL ? u->cellvars : u->freevars, name);
            if (idx == -1) {
                std::fprintf(stderr, "lookup %s in %s %d %d\n", _ZvUnicode_AsString(name),
                             _ZvUnicode_AsString(u->name), scope, idx);
                Zv_FatalError("compiler_make_closure()");
            }
            if (!addop_i(PUSH_CELL, idx)) return false;
        }
        return addop_i(MAKE_TUPLE, static_cast<int>(free)) && addop_const(code) &&
               addop_i(NEW_CLOSURE, arg);
    }

    // -- statements
    static bool is_docstring(ZvAstStmt* s) {
        return s->kind == Expr_kind && s->v.Expr.value->kind == Str_kind;
    }

    // Compiles a module or class body. A leading string is stored as __doc__. When optimization
    // drops docstrings, the loop visits it like any other statement, and a bare string emits no
    // code.
    bool body(asdl_seq* stmts) {
        int i = 0;
        if (asdl_seq_LEN(stmts) > 0) {
            auto* st = static_cast<ZvAstStmt*>(asdl_seq_GET(stmts, 0));
            if (is_docstring(st) && Zv_OptimizeFlag < 2) {
                i = 1;
                // This path goes around visit_stmt, so the line has to be set by hand.
                u->line = st->lineno;
                u->line_set = 0;
                if (!visit_expr(st->v.Expr.value) || !nameop(g_doc, Store)) return false;
            }
        }
        for (; i < asdl_seq_LEN(stmts); ++i)
            if (!visit_stmt(static_cast<ZvAstStmt*>(asdl_seq_GET(stmts, i)))) return false;
        return true;
    }

    bool visit_stmts(asdl_seq* stmts) {
        for (int i = 0; i < asdl_seq_LEN(stmts); ++i)
            if (!visit_stmt(static_cast<ZvAstStmt*>(asdl_seq_GET(stmts, i)))) return false;
        return true;
    }
    bool visit_exprs(asdl_seq* exprs) {
        for (int i = 0; i < asdl_seq_LEN(exprs); ++i)
            if (!visit_expr(static_cast<ZvAstExpr*>(asdl_seq_GET(exprs, i)))) return false;
        return true;
    }

    // Pushes a name and a value for each keyword-only argument that has a default, and returns the
    // number of pairs or -1. A list that is too short and a null entry both mean no default. For
    // (*, a, b=1) it pushes one pair and returns 1.
    int visit_kwonlydefaults(asdl_seq* kwonlyargs, asdl_seq* kw_defaults) {
        int k = 0;
        for (int i = 0; i < asdl_seq_LEN(kwonlyargs); ++i) {
            auto* arg = static_cast<ZvAstArg*>(asdl_seq_GET(kwonlyargs, i));
            auto* def = i < asdl_seq_LEN(kw_defaults) ? static_cast<ZvAstExpr*>(asdl_seq_GET(kw_defaults, i))
                                                     : nullptr;
            if (def == nullptr) continue;
            if (!addop_o(PUSH_CONST, u->consts, arg->arg) || !visit_expr(def)) return -1;
            ++k;
        }
        return k;
    }

    // Pushes the value and notes the name, so the values on the stack and the names in the list
    // have the same order. A null annotation is no error and adds neither.
    bool annotation(ZvObject* names, ZvObject* id, ZvAstExpr* ann) {
        if (ann == nullptr) return true;
        return visit_expr(ann) && ZvList_Append(names, id) == 0;
    }

    // The number of annotation items (names + 1), or -1 on failure.
    int visit_annotations(ZvAstArguments* a, ZvAstExpr* returns) {
        Ref names = Ref::steal(ZvList_New(0));
        if (!names) return -1;
        for (int i = 0; i < asdl_seq_LEN(a->args); ++i) {
            auto* arg = static_cast<ZvAstArg*>(asdl_seq_GET(a->args, i));
            if (!annotation(names.get(), arg->arg, arg->annotation)) return -1;
        }
        if (a->varargannotation && !annotation(names.get(), a->vararg, a->varargannotation)) return -1;
        for (int i = 0; i < asdl_seq_LEN(a->kwonlyargs); ++i) {
            auto* arg = static_cast<ZvAstArg*>(asdl_seq_GET(a->kwonlyargs, i));
            if (!annotation(names.get(), arg->arg, arg->annotation)) return -1;
        }
        if (a->kwargannotation && !annotation(names.get(), a->kwarg, a->kwargannotation)) return -1;
        if (returns) {
            // The key for the result type is a keyword, so it cannot collide with the name of a
            // parameter.
            Ref ret = Ref::steal(ZvUnicode_InternFromString("return"));
            if (!ret || !annotation(names.get(), ret.get(), returns)) return -1;
        }
        Zv_ssize_t n = ZvList_Size(names.get());
        if (n > 65534) {
            ZvErr_SetString(ZvExc_SyntaxError, "too many annotations");
            return -1;
        }
        // With no annotations nothing was pushed, and 0 tells function so. Otherwise the tuple of
        // names goes on top of the values and counts as one more item: two annotated parameters
        // and a return type give 4.
        if (n == 0) return 0;
        Ref t = Ref::steal(ZvList_AsTuple(names.get()));
        if (!t || !addop_const(t.get())) return -1;
        return static_cast<int>(n + 1);
    }

    // Compiles a def. The enclosing unit first gets the decorators, the defaults and the
    // annotations, because they are evaluated there when the def runs. The body then goes into a
    // unit of its own, and at the end the enclosing unit builds the function, applies the
    // decorators and stores the name.
    bool function(ZvAstStmt* s) {
        ZvAstArguments* a = s->v.FunctionDef.args;
        asdl_seq* decos = s->v.FunctionDef.decorator_list;
        if (!visit_exprs(decos)) return false;
        int k = visit_kwonlydefaults(a->kwonlyargs, a->kw_defaults);
        if (k < 0) return false;
        if (!visit_exprs(a->defaults)) return false;
        int d = asdl_seq_LEN(a->defaults);
        int ann = visit_annotations(a, s->v.FunctionDef.returns);
        if (ann < 0) return false;
        if (!enter_scope(s->v.FunctionDef.name, s, s->lineno)) return false;
        asdl_seq* stmts = s->v.FunctionDef.body;
        auto* first = asdl_seq_LEN(stmts) > 0 ? static_cast<ZvAstStmt*>(asdl_seq_GET(stmts, 0)) : nullptr;
        bool doc = first && is_docstring(first);
        // Constant 0 is the docstring or None, and it must be added before anything else to get
        // that index. Otherwise the first constant of the body, perhaps a string, would end up in
        // its place.
        ZvObject* first_const = doc && Zv_OptimizeFlag < 2 ? first->v.Expr.value->v.Str.s : Zv_None;
        if (add_o(u->consts, first_const) < 0) return false;
        u->argcount = asdl_seq_LEN(a->args);
        u->kwonlyargcount = asdl_seq_LEN(a->kwonlyargs);
        // A docstring statement is skipped even when its text was dropped above.
        for (int i = doc ? 1 : 0; i < asdl_seq_LEN(stmts); ++i)
            if (!visit_stmt(static_cast<ZvAstStmt*>(asdl_seq_GET(stmts, i)))) return false;
        ZvCodeInstance* co = assemble(true);
        // Runs on failure too, so that the enclosing unit is current again in either case.
        exit_scope();
        if (co == nullptr) return false;
        // Packs three counts into one argument. With 2 defaults, 1 keyword-only pair and an
        // annotation count of 3 it is 2 | 256 | 196608 = 196866, which is above 0xFFFF and so gets
        // a prefix in emit.
        bool ok = make_closure(co, d | (k << 8) | (ann << 16));
        Zv_DECREF(reinterpret_cast<ZvObject*>(co));
        if (!ok) return false;
        // The decorators lie under the function on the stack, the first one deepest, so these
        // calls apply the last decorator first.
        for (int i = 0; i < asdl_seq_LEN(decos); ++i)
            if (!addop_i(CALL, 1)) return false;
        return nameop(s->v.FunctionDef.name, Store);
    }

    // Compiles the class body as a function of one argument, the namespace, and builds the class
    // by a call through PUSH_BUILD_CLASS. Bases and keywords are the further arguments of that
    // call, so they are evaluated in the enclosing scope.
    bool class_def(ZvAstStmt* s) {
        asdl_seq* decos = s->v.ClassDef.decorator_list;
        if (!visit_exprs(decos)) return false;
        if (!enter_scope(s->v.ClassDef.name, s, s->lineno)) return false;
        // Set after enter_scope, which has copied the name of an outer class. It ends with this
        // unit, so the bases below are mangled by the rules of the enclosing scope.
        u->private_name = s->v.ClassDef.name;
        u->argcount = 1;
        Ref module_str = Ref::steal(ZvUnicode_InternFromString("__name__"));
        Ref module_attr = Ref::steal(ZvUnicode_InternFromString("__module__"));
        if (!module_str || !module_attr) return false;
        // Local 0 is the namespace argument. Once it serves as the locals of the frame, the
        // name-based stores of the body land in it, beginning with __module__, which takes the
        // value of __name__.
        if (!addop_i(PUSH_LOCAL, 0) || !addop(SET_FRAME_LOCALS) || !nameop(module_str.get(), Load) ||
            !nameop(module_attr.get(), Store) || !body(s->v.ClassDef.body))
            return false;
        Ref cls = Ref::steal(ZvUnicode_InternFromString("__class__"));
        if (!cls) return false;
        // The body returns its __class__ cell when the scope has one, and None otherwise. As
        // RETURN_TOP follows, assemble adds no return of its own.
        int idx = lookup_arg(u->cellvars, cls.get());
        if (idx >= 0) {
            if (!addop_i(PUSH_CELL, idx)) return false;
        } else if (!addop_const(Zv_None)) {
            return false;
        }
        if (!addop(RETURN_TOP)) return false;
        ZvCodeInstance* co = assemble(true);
        exit_scope();
        if (co == nullptr) return false;
        bool ok = addop(PUSH_BUILD_CLASS) && make_closure(co, 0);
        Zv_DECREF(reinterpret_cast<ZvObject*>(co));
        if (!ok || !addop_const(s->v.ClassDef.name)) return false;
        // The 2 stands for the body function and the class name, which are already on the stack in
        // front of the bases.
        if (!call_helper(2, s->v.ClassDef.bases, s->v.ClassDef.keywords, s->v.ClassDef.starargs,
                         s->v.ClassDef.kwargs))
            return false;
        for (int i = 0; i < asdl_seq_LEN(decos); ++i)
            if (!addop_i(CALL, 1)) return false;
        return nameop(s->v.ClassDef.name, Store);
    }

    // 0 stands for an unknown operator, which augassign reports as a SystemError.
    static int inplace_opcode(int op) {
        switch (op) {
            case Add: return AUG_ADD;
            case Sub: return AUG_SUB;
            case Mult: return AUG_MUL;
            case Div: return AUG_TRUEDIV;
            case Mod: return AUG_MOD;
            case Pow: return AUG_POW;
            case LShift: return AUG_LSHIFT;
            case RShift: return AUG_RSHIFT;
            case BitOr: return AUG_OR;
            case BitXor: return AUG_XOR;
            case BitAnd: return AUG_AND;
            case FloorDiv: return AUG_FLOORDIV;
        }
        return 0;
    }

    // Compiles target op= value. For an attribute or subscript, the object and the index must be
    // evaluated just once, so the load leaves them on the stack and the store picks them up.
    bool augassign(ZvAstStmt* s) {
        ZvAstExpr* e = s->v.AugAssign.target;
        int op = inplace_opcode(s->v.AugAssign.op);
        if (op == 0) {
            ZvErr_Format(ZvExc_SystemError, "inplace binary op %d should not be possible", s->v.AugAssign.op);
            return false;
        }
        switch (e->kind) {
            case Name_kind:
                return nameop(e->v.Name.id, Load) && visit_expr(s->v.AugAssign.value) && addop(op) &&
                       nameop(e->v.Name.id, Store);
            case Attribute_kind:
            case Subscript_kind: {
                // A second node in the arena over the same children, so the context can be
                // switched without touching the original. For a.x += 1 the AugLoad visit leaves a
                // and a.x, the operator turns that into a and the sum, and the AugStore visit
                // stores the sum without visiting a again.
                ZvAstExpr* copy =
                    e->kind == Attribute_kind
                        ? _Zv_Attribute(e->v.Attribute.value, e->v.Attribute.attr, AugLoad, e->lineno,
                                        e->col_offset, arena)
                        : _Zv_Subscript(e->v.Subscript.value, e->v.Subscript.slice, AugLoad, e->lineno,
                                        e->col_offset, arena);
                if (copy == nullptr || !visit_expr(copy) || !visit_expr(s->v.AugAssign.value) || !addop(op))
                    return false;
                if (copy->kind == Attribute_kind)
                    copy->v.Attribute.ctx = AugStore;
                else
                    copy->v.Subscript.ctx = AugStore;
                return visit_expr(copy);
            }
            default:
                ZvErr_Format(ZvExc_SystemError, "invalid node type (%d) for augmented assignment", e->kind);
                return false;
        }
    }

    // 1 true, 0 false, -1 not a constant.
    static int expr_constant(ZvAstExpr* e) {
        switch (e->kind) {
            case Ellipsis_kind:
                return 1;
            case Num_kind:
                return ZvObject_IsTrue(e->v.Num.n);
            case Str_kind:
                return ZvObject_IsTrue(e->v.Str.s);
            // These words are matched by their text. __debug__ is settled now by the optimization
            // level and is not looked up at run time.
            case Name_kind: {
                ZvObject* id = e->v.Name.id;
                if (ZvUnicode_CompareWithASCIIString(id, "True") == 0) return 1;
                if (ZvUnicode_CompareWithASCIIString(id, "False") == 0 ||
                    ZvUnicode_CompareWithASCIIString(id, "None") == 0)
                    return 0;
                if (ZvUnicode_CompareWithASCIIString(id, "__debug__") == 0) return Zv_OptimizeFlag == 0;
                return -1;
            }
            default:
                return -1;
        }
    }

    bool if_stmt(ZvAstStmt* s) {
        BasicBlock* end = new_block();
        if (end == nullptr) return false;
        int c = expr_constant(s->v.If.test);
        // With a constant test the other branch is not visited at all: it yields no code, and a
        // misplaced 'return' inside it raises no error.
        if (c == 0) return visit_stmts(s->v.If.orelse) && (use_next_block(end), true);
        if (c == 1) return visit_stmts(s->v.If.body) && (use_next_block(end), true);
        // Without an else part, a false test goes straight to end.
        BasicBlock* next = s->v.If.orelse ? new_block() : end;
        if (next == nullptr) return false;
        if (!visit_expr(s->v.If.test) || !jump_abs(BRANCH_IF_FALSE, next) || !visit_stmts(s->v.If.body) ||
            !jump_rel(JUMP_AHEAD, end))
            return false;
        if (s->v.If.orelse) {
            use_next_block(next);
            if (!visit_stmts(s->v.If.orelse)) return false;
        }
        use_next_block(end);
        return true;
    }

    // Exhaustion jumps to cleanup, which closes the loop block and runs the else part. 'break'
    // leaves for end, the target of BEGIN_LOOP_BLOCK, and so skips the else part. 'continue' goes
    // back to start, where the next item is fetched.
    bool for_stmt(ZvAstStmt* s) {
        BasicBlock* start = new_block();
        BasicBlock* cleanup = new_block();
        BasicBlock* end = new_block();
        if (!start || !cleanup || !end) return false;
        if (!jump_rel(BEGIN_LOOP_BLOCK, end) || !push_fblock(FBLOCK_LOOP, start)) return false;
        if (!visit_expr(s->v.For.iter) || !addop(MAKE_ITERATOR)) return false;
        use_next_block(start);
        // Control returns to the loop head on each round, so its first instruction gets a line
        // mark of its own.
        u->line_set = 0;
        if (!jump_rel(ITERATE_OR_JUMP, cleanup) || !store_target(s->v.For.target) ||
            !visit_stmts(s->v.For.body) || !jump_abs(JUMP_TO, start))
            return false;
        use_next_block(cleanup);
        if (!addop(END_BLOCK)) return false;
        pop_fblock();
        if (!visit_stmts(s->v.For.orelse)) return false;
        use_next_block(end);
        return true;
    }

    // The target node already carries the Store context, so visiting it emits the store.
    bool store_target(ZvAstExpr* e) { return visit_expr(e); }

    bool while_stmt(ZvAstStmt* s) {
        int c = expr_constant(s->v.While.test);
        // A loop whose test is false from the start leaves just its else part, without any loop
        // block.
        if (c == 0) return visit_stmts(s->v.While.orelse);
        BasicBlock* loop = new_block();
        BasicBlock* end = new_block();
        BasicBlock* anchor = nullptr;
        if (!loop || !end) return false;
        // anchor is where a failed test lands. With a constant true test there is none: the loop
        // is left by 'break', 'return' or an exception.
        if (c == -1) {
            anchor = new_block();
            if (!anchor) return false;
        }
        if (!jump_rel(BEGIN_LOOP_BLOCK, end)) return false;
        use_next_block(loop);
        if (!push_fblock(FBLOCK_LOOP, loop)) return false;
        if (c == -1) {
            // As in for_stmt, the loop head is marked with its line again.
            u->line_set = 0;
            if (!visit_expr(s->v.While.test) || !jump_abs(BRANCH_IF_FALSE, anchor)) return false;
        }
        if (!visit_stmts(s->v.While.body) || !jump_abs(JUMP_TO, loop)) return false;
        if (c == -1) {
            use_next_block(anchor);
            if (!addop(END_BLOCK)) return false;
        }
        pop_fblock();
        if (!visit_stmts(s->v.While.orelse)) return false;
        use_next_block(end);
        return true;
    }

    // Directly in a loop a plain jump is enough. Inside a try or except part LOOP_CONTINUE is
    // used, since the blocks opened in between must be unwound first. For a 'continue' in a try in
    // a loop, i starts at 1 and the search ends at 0.
    bool continue_stmt() {
        static const char kInFinally[] = "'continue' not supported inside 'finally' clause";
        static const char kNotInLoop[] = "'continue' not properly in loop";
        if (u->fblock_count == 0) return error(kNotInLoop);
        int i = u->fblock_count - 1;
        switch (u->fblocks[i].kind) {
            case FBLOCK_LOOP:
                return jump_abs(JUMP_TO, u->fblocks[i].block);
            case FBLOCK_EXCEPT:
            case FBLOCK_FINALLY_TRY:
                while (--i >= 0 && u->fblocks[i].kind != FBLOCK_LOOP) {
                    // A finally clause between this point and the loop is refused, even when
                    // another try sits inside that clause.
                    if (u->fblocks[i].kind == FBLOCK_FINALLY_END) return error(kInFinally);
                }
                if (i == -1) return error(kNotInLoop);
                return jump_abs(LOOP_CONTINUE, u->fblocks[i].block);
            case FBLOCK_FINALLY_END:
                return error(kInFinally);
        }
        return true;
    }

    bool try_finally(ZvAstStmt* s) {
        // end is the start of the finally clause: an exception in the body gets there through
        // BEGIN_FINALLY_BLOCK, a normal end by falling through.
        BasicBlock* bodyb = new_block();
        BasicBlock* end = new_block();
        if (!bodyb || !end) return false;
        if (!jump_rel(BEGIN_FINALLY_BLOCK, end)) return false;
        use_next_block(bodyb);
        if (!push_fblock(FBLOCK_FINALLY_TRY, bodyb) || !visit_stmts(s->v.TryFinally.body) || !addop(END_BLOCK))
            return false;
        pop_fblock();
        // Stands where an exception would have left its data, so FINALLY_DONE can tell a normal
        // end from an exception that must be raised again.
        if (!addop_const(Zv_None)) return false;
        use_next_block(end);
        // The kind changes for the clause itself, so that continue_stmt rejects a 'continue' in
        // it.
        if (!push_fblock(FBLOCK_FINALLY_END, end) || !visit_stmts(s->v.TryFinally.finalbody) ||
            !addop(FINALLY_DONE))
            return false;
        pop_fblock();
        return true;
    }

    // The code is laid out as body, handlers, FINALLY_DONE for the unmatched case, then the else
    // part. The handlers form a chain of tests: a failed match jumps to next, the start of the
    // following handler, with the exception still on the stack.
    bool try_except(ZvAstStmt* s) {
        BasicBlock* bodyb = new_block();
        BasicBlock* except = new_block();
        BasicBlock* orelse = new_block();
        BasicBlock* end = new_block();
        if (!bodyb || !except || !orelse || !end) return false;
        if (!jump_rel(BEGIN_EXCEPT_BLOCK, except)) return false;
        use_next_block(bodyb);
        if (!push_fblock(FBLOCK_EXCEPT, bodyb) || !visit_stmts(s->v.TryExcept.body) || !addop(END_BLOCK))
            return false;
        pop_fblock();
        // The body ended normally. The else part lies behind the handlers and outside the guarded
        // block, so its exceptions are not caught by them.
        if (!jump_rel(JUMP_AHEAD, orelse)) return false;
        use_next_block(except);
        int n = asdl_seq_LEN(s->v.TryExcept.handlers);
        for (int i = 0; i < n; ++i) {
            auto* h = static_cast<ZvAstExceptHandler*>(asdl_seq_GET(s->v.TryExcept.handlers, i));
            // A bare except matches whatever arrives, so a handler behind it could not be reached.
            if (!h->v.ExceptHandler.type && i < n - 1) return error("default 'except:' must be last");
            u->line_set = 0;
            u->line = h->lineno;
            BasicBlock* next = new_block();
            if (!next) return false;
            if (h->v.ExceptHandler.type) {
                // The comparison uses up its operands, so it works on a copy; the type must remain
                // for the next handler's test.
                if (!addop(COPY_TOP) || !visit_expr(h->v.ExceptHandler.type) ||
                    !addop_i(COMPARE, ZV_CMP_EXCEPTION_MATCH) || !jump_abs(BRANCH_IF_FALSE, next))
                    return false;
            }
            // The exception takes three stack items. The type goes here, then the value is bound
            // to the name or dropped, and the third is dropped after it.
            if (!addop(DISCARD_TOP)) return false;
            if (h->v.ExceptHandler.name) {
                ZvObject* name = h->v.ExceptHandler.name;
                BasicBlock* cleanup_end = new_block();
                BasicBlock* cleanup_body = new_block();
                if (!cleanup_end || !cleanup_body) return false;
                // While the body runs, the frame holds two blocks for this handler: the
                // handler's own and the finally block that unbinds the name. Both count
                // toward the static limit, so that the block stack cannot overflow.
                if (!push_fblock(FBLOCK_EXCEPT, cleanup_body)) return false;
                if (!nameop(name, Store) || !addop(DISCARD_TOP) || !jump_rel(BEGIN_FINALLY_BLOCK, cleanup_end))
                    return false;
                use_next_block(cleanup_body);
                // END_BLOCK closes the inner finally block, then END_HANDLER closes the handler's
                // own. The order follows the nesting.
                if (!push_fblock(FBLOCK_FINALLY_TRY, cleanup_body) || !visit_stmts(h->v.ExceptHandler.body) ||
                    !addop(END_BLOCK) || !addop(END_HANDLER))
                    return false;
                pop_fblock();
                if (!addop_const(Zv_None)) return false;
                use_next_block(cleanup_end);
                // The name is bound to None before it is deleted, so the delete also works when
                // the body has already deleted the name.
                if (!push_fblock(FBLOCK_FINALLY_END, cleanup_end) || !addop_const(Zv_None) ||
                    !nameop(name, Store) || !nameop(name, Del) || !addop(FINALLY_DONE))
                    return false;
                pop_fblock();
                pop_fblock();
            } else {
                BasicBlock* cleanup_body = new_block();
                if (!cleanup_body) return false;
                if (!addop(DISCARD_TOP) || !addop(DISCARD_TOP)) return false;
                use_next_block(cleanup_body);
                // Counts the handler's own block toward the limit and tells a 'continue' in the
                // body that it is not directly in the loop.
                if (!push_fblock(FBLOCK_FINALLY_TRY, cleanup_body) || !visit_stmts(h->v.ExceptHandler.body) ||
                    !addop(END_HANDLER))
                    return false;
                pop_fblock();
            }
            if (!jump_rel(JUMP_AHEAD, end)) return false;
            use_next_block(next);
        }
        // Reached when no handler matched: the exception is still on the stack and is raised
        // again.
        if (!addop(FINALLY_DONE)) return false;
        use_next_block(orelse);
        if (!visit_stmts(s->v.TryExcept.orelse)) return false;
        use_next_block(end);
        return true;
    }

    // Fetches __exit__ before __enter__ is called and keeps it in a temporary variable until the
    // finally part needs it. The result of __enter__ gets a second temporary if there is an 'as'
    // target and is dropped otherwise.
    bool with_stmt(ZvAstStmt* s) {
        if (!intern_once(&g_enter, "__enter__") || !intern_once(&g_exit, "__exit__")) return false;
        Ref tmpvalue;
        if (s->v.With.optional_vars) {
            tmpvalue = new_tmpname();
            if (!tmpvalue || ZvArena_AddZvObject(arena, tmpvalue.get()) < 0) return false;
            Zv_INCREF(tmpvalue.get());  // the arena took the first reference
        }
        Ref tmpexit = new_tmpname();
        if (!tmpexit || ZvArena_AddZvObject(arena, tmpexit.get()) < 0) return false;
        Zv_INCREF(tmpexit.get());
        BasicBlock* block = new_block();
        BasicBlock* finally = new_block();
        if (!block || !finally) return false;
        if (!visit_expr(s->v.With.context_expr) || !addop(COPY_TOP) ||
            !addop_o(GET_ATTRIBUTE, u->names, g_exit) || !nameop(tmpexit.get(), Store))
            return false;
        if (!addop_o(GET_ATTRIBUTE, u->names, g_enter) || !addop_i(CALL, 0)) return false;
        if (tmpvalue) {
            if (!nameop(tmpvalue.get(), Store)) return false;
        } else if (!addop(DISCARD_TOP)) {
            return false;
        }
        if (!jump_rel(BEGIN_FINALLY_BLOCK, finally)) return false;
        use_next_block(block);
        if (!push_fblock(FBLOCK_FINALLY_TRY, block)) return false;
        // The target is assigned inside the guarded block, so the exit call also happens when this
        // store raises. The temporary is deleted as soon as its value is on the stack.
        if (tmpvalue) {
            if (!nameop(tmpvalue.get(), Load) || !nameop(tmpvalue.get(), Del) ||
                !visit_expr(s->v.With.optional_vars))
                return false;
        }
        if (!visit_stmts(s->v.With.body) || !addop(END_BLOCK)) return false;
        pop_fblock();
        // As in try_finally, None marks a normal end.
        if (!addop_const(Zv_None)) return false;
        use_next_block(finally);
        // The saved exit method is pushed above the None or the exception data, its variable is
        // deleted, and WITH_EXIT makes the call. FINALLY_DONE then goes on or raises again.
        if (!push_fblock(FBLOCK_FINALLY_END, finally) || !nameop(tmpexit.get(), Load) ||
            !nameop(tmpexit.get(), Del) || !addop(WITH_EXIT) || !addop(FINALLY_DONE))
            return false;
        pop_fblock();
        return true;
    }

    bool assert_stmt(ZvAstStmt* s) {
        // No code at all: the test is not evaluated at run time, so any side effects it has are
        // gone too.
        if (Zv_OptimizeFlag) return true;
        if (!intern_once(&g_assertion, "AssertionError")) return false;
        ZvAstExpr* test = s->v.Assert.test;
        // assert (x, "text") tests a non-empty tuple, which is true whatever x is. A warning
        // filter can turn the warning into an exception, and then the compilation stops.
        if (test->kind == Tuple_kind && asdl_seq_LEN(test->v.Tuple.elts) > 0) {
            if (ZvErr_WarnExplicit(ZvExc_SyntaxWarning, "assertion is always true, perhaps remove parentheses?",
                                   filename, u->line, nullptr, nullptr) < 0)
                return false;
        }
        BasicBlock* end = new_block();
        if (!end) return false;
        // The exception class is loaded as a global whatever the scope, so a local variable called
        // AssertionError is not picked up.
        if (!visit_expr(test) || !jump_abs(BRANCH_IF_TRUE, end) ||
            !addop_o(PUSH_GLOBAL, u->names, g_assertion))
            return false;
        if (s->v.Assert.msg) {
            if (!visit_expr(s->v.Assert.msg) || !addop_i(CALL, 1)) return false;
        }
        if (!addop_i(RAISE_VARARGS, 1)) return false;
        use_next_block(end);
        return true;
    }

    bool import_stmt(ZvAstStmt* s) {
        asdl_seq* names = s->v.Import.names;
        for (int i = 0; i < asdl_seq_LEN(names); ++i) {
            auto* alias = static_cast<ZvAstAlias*>(asdl_seq_GET(names, i));
            // Level 0 asks for an absolute import. The None after it stands where from_import
            // passes its tuple of names.
            Ref level = Ref::steal(ZvLong_FromLong(0));
            if (!level || !addop_const(level.get()) || !addop_const(Zv_None) ||
                !addop_name(IMPORT_MODULE, u->names, alias->name))
                return false;
            Zv_ssize_t n = ZvUnicode_GET_SIZE(alias->name);
            const ZvCodeUnit* units = ZvUnicode_AS_UNICODE(alias->name);
            Zv_ssize_t dot = 0;
            while (dot < n && units[dot] != '.') ++dot;
            if (alias->asname) {
                // IMPORT_MODULE leaves the top package, so the path is walked down from there. For
                // a.b.c as x, n is 5 and dot is 1: the first round cuts out b (2 to 3), the second
                // c (4 to 5), and x is bound to the last module. Without a dot the loop does not
                // run.
                Zv_ssize_t pos = dot;
                while (pos < n) {
                    Zv_ssize_t start = pos + 1, stop = start;
                    while (stop < n && units[stop] != '.') ++stop;
                    Ref attr = Ref::steal(ZvUnicodeUCS2_FromUnicode(units + start, stop - start));
                    if (!attr || !addop_o(GET_ATTRIBUTE, u->names, attr.get())) return false;
                    pos = stop;
                }
                if (!nameop(alias->asname, Store)) return false;
            } else {
                // Without 'as', the top package alone is bound: import a.b.c stores a, while a
                // name with no dot is stored whole.
                Ref first = dot == n ? Ref::borrow(alias->name)
                                     : Ref::steal(ZvUnicodeUCS2_FromUnicode(units, dot));
                if (!first || !nameop(first.get(), Store)) return false;
            }
        }
        return true;
    }

    bool from_import(ZvAstStmt* s) {
        asdl_seq* names = s->v.ImportFrom.names;
        int n = asdl_seq_LEN(names);
        Ref tuple = Ref::steal(ZvTuple_New(n));
        Ref level = Ref::steal(ZvLong_FromLong(s->v.ImportFrom.level));
        if (!tuple || !level) return false;
        for (int i = 0; i < n; ++i) {
            auto* alias = static_cast<ZvAstAlias*>(asdl_seq_GET(names, i));
            Zv_INCREF(alias->name);
            ZvTuple_SET_ITEM(tuple.get(), i, alias->name);
        }
        ZvObject* module = s->v.ImportFrom.module;
        // A __future__ import below the last line accepted by the future scan comes too late to
        // change how this source is compiled.
        if (s->lineno > future->last_line && module &&
            ZvUnicode_CompareWithASCIIString(module, "__future__") == 0)
            return error("from __future__ imports must occur at the beginning of the file");
        if (!addop_const(level.get()) || !addop_const(tuple.get()) || !addop_name(IMPORT_MODULE, u->names, module))
            return false;
        for (int i = 0; i < n; ++i) {
            auto* alias = static_cast<ZvAstAlias*>(asdl_seq_GET(names, i));
            // IMPORT_ALL_NAMES ends the statement, so the closing DISCARD_TOP is not emitted on
            // this path.
            if (i == 0 && ZvUnicode_GET_SIZE(alias->name) > 0 && ZvUnicode_AS_UNICODE(alias->name)[0] == '*')
                return addop(IMPORT_ALL_NAMES);
            if (!addop_name(IMPORT_ATTRIBUTE, u->names, alias->name) ||
                !nameop(alias->asname ? alias->asname : alias->name, Store))
                return false;
        }
        // The module stays on the stack from one IMPORT_ATTRIBUTE to the next and is dropped once,
        // after the last name.
        return addop(DISCARD_TOP);
    }

    bool visit_stmt(ZvAstStmt* s) {
        // Set without a comparison, so the line may also go down here, for example from the end of
        // a long expression. visit_expr only raises it.
        u->line = s->lineno;
        u->line_set = 0;
        switch (s->kind) {
            case FunctionDef_kind:
                return function(s);
            case ClassDef_kind:
                return class_def(s);
            case Return_kind:
                // The check uses the kind of the scope, so a return directly in a class body is
                // refused even when the class sits in a function.
                if (u->entry->ste_type != TYPE_FUNCTION) return error("'return' outside function");
                if (s->v.Return.value) {
                    if (!visit_expr(s->v.Return.value)) return false;
                } else if (!addop_const(Zv_None)) {
                    return false;
                }
                return addop(RETURN_TOP);
            case Delete_kind:
                return visit_exprs(s->v.Delete.targets);
            case Assign_kind: {
                int n = asdl_seq_LEN(s->v.Assign.targets);
                if (!visit_expr(s->v.Assign.value)) return false;
                // The value is copied for each target but the last. For a = b = 1 the 1 is pushed
                // once, a copy goes to a, and b takes the original, so targets are bound from left
                // to right.
                for (int i = 0; i < n; ++i) {
                    if (i < n - 1 && !addop(COPY_TOP)) return false;
                    if (!visit_expr(static_cast<ZvAstExpr*>(asdl_seq_GET(s->v.Assign.targets, i)))) return false;
                }
                return true;
            }
            case AugAssign_kind:
                return augassign(s);
            case For_kind:
                return for_stmt(s);
            case While_kind:
                return while_stmt(s);
            case If_kind:
                return if_stmt(s);
            case With_kind:
                return with_stmt(s);
            case Raise_kind: {
                // Counts the operands on the stack: 0 for a bare raise, 1 with an exception, 2
                // with a cause as well.
                int n = 0;
                if (s->v.Raise.exc) {
                    if (!visit_expr(s->v.Raise.exc)) return false;
                    ++n;
                    if (s->v.Raise.cause) {
                        if (!visit_expr(s->v.Raise.cause)) return false;
                        ++n;
                    }
                }
                return addop_i(RAISE_VARARGS, n);
            }
            case TryExcept_kind:
                return try_except(s);
            case TryFinally_kind:
                return try_finally(s);
            case Assert_kind:
                return assert_stmt(s);
            case Import_kind:
                return import_stmt(s);
            case ImportFrom_kind:
                return from_import(s);
            // Global and nonlocal declarations have done their work in the symbol table, so they
            // emit nothing here.
            case Global_kind:
            case Nonlocal_kind:
            case Pass_kind:
                return true;
            case Expr_kind: {
                ZvAstExpr* v = s->v.Expr.value;
                // nest_level is 1 in the module unit, so expressions inside a function or class
                // typed at the prompt are not displayed.
                if (interactive && nest_level <= 1) return visit_expr(v) && addop(DISPLAY_VALUE);
                // A bare number or string has no effect, so it is left out instead of being pushed
                // and dropped.
                if (v->kind == Num_kind || v->kind == Str_kind) return true;
                return visit_expr(v) && addop(DISCARD_TOP);
            }
            case Break_kind:
                if (!in_loop()) return error("'break' outside loop");
                return addop(LOOP_BREAK);
            case Continue_kind:
                return continue_stmt();
        }
        return true;
    }

    // -- expressions
    static int binop(int op) {
        switch (op) {
            case Add: return BIN_ADD;
            case Sub: return BIN_SUB;
            case Mult: return BIN_MUL;
            case Div: return BIN_TRUEDIV;
            case Mod: return BIN_MOD;
            case Pow: return BIN_POW;
            case LShift: return BIN_LSHIFT;
            case RShift: return BIN_RSHIFT;
            case BitOr: return BIN_OR;
            case BitXor: return BIN_XOR;
            case BitAnd: return BIN_AND;
            case FloorDiv: return BIN_FLOORDIV;
        }
        return 0;
    }
    bool emit_binop(int op) {
        int code = binop(op);
        if (code == 0) {
            ZvErr_Format(ZvExc_SystemError, "binary op %d should not be possible", op);
            return false;
        }
        return addop(code);
    }
    static int cmpop(int op) {
        switch (op) {
            case Eq: return ZV_CMP_EQUAL;
            case NotEq: return ZV_CMP_NOT_EQUAL;
            case Lt: return ZV_CMP_LESS;
            case LtE: return ZV_CMP_LESS_EQUAL;
            case Gt: return ZV_CMP_GREATER;
            case GtE: return ZV_CMP_GREATER_EQUAL;
            case Is: return ZV_CMP_IS;
            case IsNot: return ZV_CMP_IS_NOT;
            case In: return ZV_CMP_IN;
            case NotIn: return ZV_CMP_NOT_IN;
        }
        return 11;
    }

    // Each operand but the last is followed by a jump to end. When the operand decides the result,
    // the jump is taken and keeps it on the stack; otherwise the operand is dropped and the next
    // one is evaluated. So the result is one of the operands and not a bool.
    bool boolop(ZvAstExpr* e) {
        int jump = e->v.BoolOp.op == And ? BRANCH_IF_FALSE_KEEP : BRANCH_IF_TRUE_KEEP;
        BasicBlock* end = new_block();
        if (!end) return false;
        asdl_seq* values = e->v.BoolOp.values;
        int n = asdl_seq_LEN(values) - 1;
        for (int i = 0; i < n; ++i)
            if (!visit_expr(static_cast<ZvAstExpr*>(asdl_seq_GET(values, i))) || !jump_abs(jump, end)) return false;
        if (!visit_expr(static_cast<ZvAstExpr*>(asdl_seq_GET(values, n)))) return false;
        use_next_block(end);
        return true;
    }

    bool compare(ZvAstExpr* e) {
        int n = asdl_seq_LEN(e->v.Compare.ops);
        asdl_seq* comps = e->v.Compare.comparators;
        if (!visit_expr(e->v.Compare.left)) return false;
        if (n == 1)
            return visit_expr(static_cast<ZvAstExpr*>(asdl_seq_GET(comps, 0))) &&
                   addop_i(COMPARE, cmpop(e->v.Compare.ops->elements[0]));
        // In a chain such as a < b < c, b is evaluated once. With a and b pushed, COPY_TOP and
        // ROTATE_THREE give b, a, b, and COMPARE leaves b and the result. A false result goes to
        // cleanup with b still under it; a true one is dropped, and b is compared with c.
        BasicBlock* cleanup = new_block();
        if (!cleanup || !visit_expr(static_cast<ZvAstExpr*>(asdl_seq_GET(comps, 0)))) return false;
        for (int i = 1; i < n; ++i) {
            if (!addop(COPY_TOP) || !addop(ROTATE_THREE) || !addop_i(COMPARE, cmpop(e->v.Compare.ops->elements[i - 1])) ||
                !jump_abs(BRANCH_IF_FALSE_KEEP, cleanup) || !next_block())
                return false;
            if (i < n - 1 && !visit_expr(static_cast<ZvAstExpr*>(asdl_seq_GET(comps, i)))) return false;
        }
        if (!visit_expr(static_cast<ZvAstExpr*>(asdl_seq_GET(comps, n - 1))) ||
            !addop_i(COMPARE, cmpop(e->v.Compare.ops->elements[n - 1])))
            return false;
        BasicBlock* end = new_block();
        // On this path the stack holds just the last result, so it must go around cleanup, which
        // removes an extra operand.
        if (!end || !jump_rel(JUMP_AHEAD, end)) return false;
        use_next_block(cleanup);
        // The leftover operand lies under the false result: swap the two and drop the operand.
        if (!addop(SWAP_TOP_TWO) || !addop(DISCARD_TOP)) return false;
        use_next_block(end);
        return true;
    }

    // Pushes the arguments and emits the call. leading counts positional items that the caller has
    // already pushed after the callable. The argument holds the positional count in its low byte
    // and the keyword count above it: class C(B, metaclass=M) gives 3 | 1 << 8 = 259.
    bool call_helper(int leading, asdl_seq* args, asdl_seq* keywords, ZvAstExpr* starargs, ZvAstExpr* kwargs) {
        if (!visit_exprs(args)) return false;
        int n = leading + asdl_seq_LEN(args);
        int nk = asdl_seq_LEN(keywords);
        // Each count has one byte in the argument. Values from * and ** are not counted; they show
        // in the choice of the instruction.
        if (n > 255 || nk > 255) return error("more than 255 arguments");
        for (int i = 0; i < nk; ++i) {
            auto* k = static_cast<ZvAstKeyword*>(asdl_seq_GET(keywords, i));
            if (!addop_o(PUSH_CONST, u->consts, k->arg) || !visit_expr(k->value)) return false;
        }
        if (starargs && !visit_expr(starargs)) return false;
        if (kwargs && !visit_expr(kwargs)) return false;
        int op = starargs ? (kwargs ? CALL_STAR_STARSTAR : CALL_STAR) : (kwargs ? CALL_STARSTAR : CALL);
        return addop_i(op, n | (nk << 8));
    }

    // Expects the object and the index on the stack. AugLoad copies both before reading, so they
    // remain for AugStore. There the stack is object, index, result, and ROTATE_THREE moves the
    // result below the other two, the order that an ordinary store has.
    bool handle_subscr(const char* kind, ZvAstExprContext ctx) {
        switch (ctx) {
            case Load: return addop(GET_SUBSCRIPT);
            case AugLoad: return addop_i(DUP_TOPX, 2) && addop(GET_SUBSCRIPT);
            case Store: return addop(SET_SUBSCRIPT);
            case AugStore: return addop(ROTATE_THREE) && addop(SET_SUBSCRIPT);
            case Del: return addop(DEL_SUBSCRIPT);
            default:
                ZvErr_Format(ZvExc_SystemError, "invalid %s kind %d in subscript\n", kind, ctx);
                return false;
        }
    }

    // A bound that is left out becomes None, while a step is pushed just when it is written: x[:5]
    // pushes None and 5 for MAKE_SLICE 2, and x[::2] pushes None, None and 2 for MAKE_SLICE 3.
    bool slice_parts(ZvAstSlice* s) {
        if (s->v.Slice.lower) {
            if (!visit_expr(s->v.Slice.lower)) return false;
        } else if (!addop_const(Zv_None)) {
            return false;
        }
        if (s->v.Slice.upper) {
            if (!visit_expr(s->v.Slice.upper)) return false;
        } else if (!addop_const(Zv_None)) {
            return false;
        }
        if (s->v.Slice.step && !visit_expr(s->v.Slice.step)) return false;
        return addop_i(MAKE_SLICE, s->v.Slice.step ? 3 : 2);
    }

    bool visit_slice(ZvAstSlice* s, ZvAstExprContext ctx) {
        switch (s->kind) {
            case Index_kind:
                // For AugStore the index is still on the stack from the AugLoad; visiting it again
                // would evaluate it twice.
                if (ctx != AugStore && !visit_expr(s->v.Index.value)) return false;
                return handle_subscr("index", ctx);
            case Slice_kind:
                if (ctx != AugStore && !slice_parts(s)) return false;
                return handle_subscr("slice", ctx);
            case ExtSlice_kind:
                if (ctx != AugStore) {
                    // The parts are pushed one by one and packed into a tuple, so x[1:2, 3] has
                    // the tuple of a slice and the number 3 as its index.
                    int n = asdl_seq_LEN(s->v.ExtSlice.dims);
                    for (int i = 0; i < n; ++i) {
                        auto* d = static_cast<ZvAstSlice*>(asdl_seq_GET(s->v.ExtSlice.dims, i));
                        if (d->kind == Slice_kind) {
                            if (!slice_parts(d)) return false;
                        } else if (d->kind == Index_kind) {
                            if (!visit_expr(d->v.Index.value)) return false;
                        } else {
                            ZvErr_SetString(ZvExc_SystemError, "extended slice invalid in nested slice");
                            return false;
                        }
                    }
                    if (!addop_i(MAKE_TUPLE, n)) return false;
                }
                return handle_subscr("extended slice", ctx);
        }
        ZvErr_Format(ZvExc_SystemError, "invalid subscript kind %d", s->kind);
        return false;
    }

    // Handles lists and tuples by context: Load pushes the elements and builds the sequence, Store
    // unpacks the value on the stack and then stores into the elements from left to right, and Del
    // just visits the elements.
    bool sequence(ZvAstExpr* e, asdl_seq* elts, ZvAstExprContext ctx, int build) {
        int n = asdl_seq_LEN(elts);
        if (ctx == Store) {
            bool seen_star = false;
            for (int i = 0; i < n; ++i) {
                auto* elt = static_cast<ZvAstExpr*>(asdl_seq_GET(elts, i));
                if (elt->kind != Starred_kind) continue;
                if (seen_star) return error("two starred expressions in assignment");
                // The low byte of the argument holds the number of targets before the star and the
                // bits above it the number after, so at most 255 may come before. For a, *b, c, d
                // it is 1 | 2 << 8 = 513.
                if (i >= 256 || n - i - 1 >= 0x7FFFFF)
                    return error("too many expressions in star-unpacking assignment");
                seen_star = true;
                if (!addop_i(UNPACK_STARRED, i | ((n - i - 1) << 8))) return false;
                // Puts the inner target in the place of the starred node, because visit_expr
                // reports an error for a starred node.
                asdl_seq_SET(elts, i, elt->v.Starred.value);
            }
            if (!seen_star && !addop_i(UNPACK_FIXED, n)) return false;
        }
        (void)e;
        if (!visit_exprs(elts)) return false;
        if (ctx == Load) return addop_i(build, n);
        return true;
    }

    bool lambda(ZvAstExpr* e) {
        if (!intern_once(&g_lambda_name, "<lambda>")) return false;
        // Defaults are pushed in the enclosing unit before the new scope opens, as in function.
        ZvAstArguments* a = e->v.Lambda.args;
        int k = visit_kwonlydefaults(a->kwonlyargs, a->kw_defaults);
        if (k < 0 || !visit_exprs(a->defaults)) return false;
        int d = asdl_seq_LEN(a->defaults);
        if (!enter_scope(g_lambda_name, e, e->lineno)) return false;
        u->argcount = asdl_seq_LEN(a->args);
        u->kwonlyargcount = asdl_seq_LEN(a->kwonlyargs);
        // In a generator the value of the body is dropped, and assemble then adds a return of
        // None. Otherwise the value is what the lambda returns.
        if (!visit_expr(e->v.Lambda.body) || !addop(u->entry->ste_generator ? DISCARD_TOP : RETURN_TOP))
            return false;
        ZvCodeInstance* co = assemble(true);
        exit_scope();
        if (co == nullptr) return false;
        bool ok = make_closure(co, d | (k << 8));
        Zv_DECREF(reinterpret_cast<ZvObject*>(co));
        return ok;
    }

    // Emits one for clause and calls itself for the next; the innermost call emits the element.
    // start is the loop head, if_cleanup is where failed conditions and finished rounds meet to
    // jump back, and anchor is where exhaustion lands.
    bool comprehension_generator(asdl_seq* generators, int index, ZvAstExpr* elt, ZvAstExpr* value, int kind) {
        BasicBlock* start = new_block();
        BasicBlock* skip = new_block();
        BasicBlock* if_cleanup = new_block();
        BasicBlock* anchor = new_block();
        if (!start || !skip || !if_cleanup || !anchor) return false;
        auto* gen = static_cast<ZvAstComprehension*>(asdl_seq_GET(generators, index));
        if (index == 0) {
            // The outermost iterable is evaluated by the enclosing scope and arrives as an
            // iterator in local 0. The inner ones are evaluated here, on each round of the loop
            // around them.
            u->argcount = 1;
            if (!addop_i(PUSH_LOCAL, 0)) return false;
        } else if (!visit_expr(gen->iter) || !addop(MAKE_ITERATOR)) {
            return false;
        }
        use_next_block(start);
        if (!jump_rel(ITERATE_OR_JUMP, anchor) || !next_block() || !visit_expr(gen->target)) return false;
        for (int i = 0; i < asdl_seq_LEN(gen->ifs); ++i) {
            if (!visit_expr(static_cast<ZvAstExpr*>(asdl_seq_GET(gen->ifs, i))) ||
                !jump_abs(BRANCH_IF_FALSE, if_cleanup) || !next_block())
                return false;
        }
        int n = asdl_seq_LEN(generators);
        if (index + 1 < n) {
            if (!comprehension_generator(generators, index + 1, elt, value, kind)) return false;
        } else {
            // Distance from the top down to the container, counted once the new element is taken
            // off: one iterator for each for clause lies above it. With one clause the container
            // is at 2, with two clauses at 3.
            int depth = n + 1;
            switch (kind) {
                case 0:
                    // The value that the generator gets back on resuming is dropped, which leaves
                    // the stack as it was for the next round.
                    if (!visit_expr(elt) || !addop(YIELD_TOP) || !addop(DISCARD_TOP)) return false;
                    break;
                case 1:
                    if (!visit_expr(elt) || !addop_i(COMP_LIST_APPEND, depth)) return false;
                    break;
                case 2:
                    if (!visit_expr(elt) || !addop_i(COMP_SET_ADD, depth)) return false;
                    break;
                case 3:
                    // For a dict, elt is the key. The value is pushed first, the same order as in
                    // a dict display.
                    if (!visit_expr(value) || !visit_expr(elt) || !addop_i(COMP_DICT_STORE, depth)) return false;
                    break;
            }
            use_next_block(skip);
        }
        use_next_block(if_cleanup);
        if (!jump_abs(JUMP_TO, start)) return false;
        use_next_block(anchor);
        return true;
    }

    // Compiles the comprehension as a function of its own, which keeps its loop variables out of
    // the enclosing scope, and emits an immediate call to it.
    bool comprehension(ZvAstExpr* e, int kind, asdl_seq* generators, ZvAstExpr* elt, ZvAstExpr* value) {
        static const char* const kNames[4] = {"<genexpr>", "<listcomp>", "<setcomp>", "<dictcomp>"};
        if (g_comp_names[kind] == nullptr) {
            g_comp_names[kind] = ZvUnicode_FromString(kNames[kind]);
            if (g_comp_names[kind] == nullptr) return false;
        }
        if (!enter_scope(g_comp_names[kind], e, e->lineno)) return false;
        static const int kBuild[4] = {0, MAKE_LIST, MAKE_SET, MAKE_DICT};
        if (kind != 0 && !addop_i(kBuild[kind], 0)) return false;
        if (!comprehension_generator(generators, 0, elt, value, kind)) return false;
        // A generator expression has no container to return; assemble ends it with a return of
        // None.
        if (kind != 0 && !addop(RETURN_TOP)) return false;
        ZvCodeInstance* co = assemble(true);
        exit_scope();
        if (co == nullptr) return false;
        bool ok = make_closure(co, 0);
        Zv_DECREF(reinterpret_cast<ZvObject*>(co));
        auto* outer = static_cast<ZvAstComprehension*>(asdl_seq_GET(generators, 0));
        // Emitted after exit_scope, so names in the outermost iterable are looked up in the
        // enclosing scope. Its iterator is the single argument of the call.
        return ok && visit_expr(outer->iter) && addop(MAKE_ITERATOR) && addop_i(CALL, 1);
    }

    bool attribute(ZvAstExpr* e) {
        ZvAstExprContext ctx = e->v.Attribute.ctx;
        // The stack holds the object and the result of the operator. The swap brings the object to
        // the top, as in an ordinary store, and the object expression is not visited again.
        if (ctx == AugStore) return addop(SWAP_TOP_TWO) && addop_name(SET_ATTRIBUTE, u->names, e->v.Attribute.attr);
        if (ctx == Param) {
            ZvErr_SetString(ZvExc_SystemError, "param invalid in attribute expression");
            return false;
        }
        if (!visit_trailer_value(e->v.Attribute.value)) return false;
        switch (ctx) {
            case Load: return addop_name(GET_ATTRIBUTE, u->names, e->v.Attribute.attr);
            case Store: return addop_name(SET_ATTRIBUTE, u->names, e->v.Attribute.attr);
            case Del: return addop_name(DEL_ATTRIBUTE, u->names, e->v.Attribute.attr);
            // The copy stays under the attribute's value and is used by the AugStore visit that
            // follows.
            case AugLoad: return addop(COPY_TOP) && addop_name(GET_ATTRIBUTE, u->names, e->v.Attribute.attr);
            default: return true;
        }
    }

    // The value under a call, subscript or attribute. A chain of such loads below it (long
    // in generated code: f()()(), x[0][0], a.b().c) nests along that value; it is walked as
    // a loop, the innermost operand first, then each link's own operation from the inside
    // out, so the depth of the chain costs no native stack.
    bool visit_trailer_value(ZvAstExpr* v) {
        // No chain below this value, so no spine is needed.
        if (zv::load_trailer_value(v) == nullptr) return visit_expr(v);
        zv::ExprSpine spine;
        if (!spine.collect_links(v, zv::load_trailer_value) || !visit_expr(spine.innermost())) return false;
        // Runs from the last entry to the first, that is from the innermost link outward: for
        // f(x).y the call is emitted before the attribute.
        for (Zv_ssize_t i = spine.size(); i-- > 0;) {
            ZvAstExpr* link = spine[i];
            // The links do not pass through visit_expr, so its line rule is repeated here.
            if (link->lineno > u->line) {
                u->line = link->lineno;
                u->line_set = 0;
            }
            bool ok;
            switch (link->kind) {
                case Call_kind:
                    ok = call_helper(0, link->v.Call.args, link->v.Call.keywords, link->v.Call.starargs,
                                     link->v.Call.kwargs);
                    break;
                case Subscript_kind:
                    ok = visit_slice(link->v.Subscript.slice, Load);
                    break;
                default:
                    ok = addop_name(GET_ATTRIBUTE, u->names, link->v.Attribute.attr);
                    break;
            }
            if (!ok) return false;
        }
        return true;
    }

    // A long sum such as a + b + c nests to the left, so the left side is walked as a loop and its
    // length costs no native stack. a is visited first, then b and its operator, then c and its
    // operator, which is the order that recursion would give. Right operands still recurse.
    bool visit_binop(ZvAstExpr* e) {
        if (e->v.BinOp.left->kind != BinOp_kind)
            return visit_expr(e->v.BinOp.left) && visit_expr(e->v.BinOp.right) && emit_binop(e->v.BinOp.op);
        zv::ExprSpine spine;
        if (!spine.collect(e, BinOp_kind, zv::binop_left) || !visit_expr(spine.innermost())) return false;
        for (Zv_ssize_t i = spine.size(); i-- > 0;) {
            ZvAstExpr* node = spine[i];
            if (node->lineno > u->line) {
                u->line = node->lineno;
                u->line_set = 0;
            }
            if (!visit_expr(node->v.BinOp.right) || !emit_binop(node->v.BinOp.op)) return false;
        }
        return true;
    }

    bool visit_expr(ZvAstExpr* e) {
        // Within a statement the line only moves forward, so an expression spread over several
        // lines gets a mark where it reaches a new one, and a part on an earlier line adds none.
        if (e->lineno > u->line) {
            u->line = e->lineno;
            u->line_set = 0;
        }
        switch (e->kind) {
            case BoolOp_kind:
                return boolop(e);
            case BinOp_kind:
                return visit_binop(e);
            case UnaryOp_kind: {
                int op = 0;
                switch (e->v.UnaryOp.op) {
                    case Invert: op = BITWISE_INVERT; break;
                    case Not: op = LOGICAL_NOT; break;
                    case UAdd: op = UNARY_PLUS; break;
                    case USub: op = UNARY_MINUS; break;
                }
                if (op == 0) {
                    ZvErr_Format(ZvExc_SystemError, "unary op %d should not be possible", e->v.UnaryOp.op);
                    return false;
                }
                return visit_expr(e->v.UnaryOp.operand) && addop(op);
            }
            case Lambda_kind:
                return lambda(e);
            case IfExp_kind: {
                // The test, one of the two values and end form the same pattern as if_stmt with an
                // else part, but each path leaves one value on the stack.
                BasicBlock* next = new_block();
                BasicBlock* end = new_block();
                if (!next || !end) return false;
                if (!visit_expr(e->v.IfExp.test) || !jump_abs(BRANCH_IF_FALSE, next) ||
                    !visit_expr(e->v.IfExp.body) || !jump_rel(JUMP_AHEAD, end))
                    return false;
                use_next_block(next);
                if (!visit_expr(e->v.IfExp.orelse)) return false;
                use_next_block(end);
                return true;
            }
            case Dict_kind: {
                int n = asdl_seq_LEN(e->v.Dict.values);
                // The count is a size hint, since DICT_INSERT adds the entries one at a time. The
                // cap at 0xFFFF keeps the instruction at 3 bytes.
                if (!addop_i(MAKE_DICT, n > 0xFFFF ? 0xFFFF : n)) return false;
                for (int i = 0; i < n; ++i) {
                    if (!visit_expr(static_cast<ZvAstExpr*>(asdl_seq_GET(e->v.Dict.values, i))) ||
                        !visit_expr(static_cast<ZvAstExpr*>(asdl_seq_GET(e->v.Dict.keys, i))) ||
                        !addop(DICT_INSERT))
                        return false;
                }
                return true;
            }
            case Set_kind:
                return visit_exprs(e->v.Set.elts) && addop_i(MAKE_SET, asdl_seq_LEN(e->v.Set.elts));
            case ListComp_kind:
                return comprehension(e, 1, e->v.ListComp.generators, e->v.ListComp.elt, nullptr);
            case SetComp_kind:
                return comprehension(e, 2, e->v.SetComp.generators, e->v.SetComp.elt, nullptr);
            case DictComp_kind:
                return comprehension(e, 3, e->v.DictComp.generators, e->v.DictComp.key, e->v.DictComp.value);
            case GeneratorExp_kind:
                return comprehension(e, 0, e->v.GeneratorExp.generators, e->v.GeneratorExp.elt, nullptr);
            case Yield_kind:
                if (u->entry->ste_type != TYPE_FUNCTION) return error("'yield' outside function");
                if (e->v.Yield.value) {
                    if (!visit_expr(e->v.Yield.value)) return false;
                } else if (!addop_const(Zv_None)) {
                    return false;
                }
                return addop(YIELD_TOP);
            case Compare_kind:
                return compare(e);
            case Call_kind:
                return visit_trailer_value(e->v.Call.func) &&
                       call_helper(0, e->v.Call.args, e->v.Call.keywords, e->v.Call.starargs, e->v.Call.kwargs);
            case Num_kind:
                return addop_const(e->v.Num.n);
            case Str_kind:
                return addop_const(e->v.Str.s);
            case Bytes_kind:
                return addop_const(e->v.Bytes.s);
            case Ellipsis_kind:
                return addop_const(&_Zv_EllipsisObject);
            case Attribute_kind:
                return attribute(e);
            case Subscript_kind: {
                ZvAstExprContext ctx = e->v.Subscript.ctx;
                if (ctx == Param) {
                    ZvErr_SetString(ZvExc_SystemError, "param invalid in subscript expression");
                    return false;
                }
                if (ctx != AugStore && !visit_trailer_value(e->v.Subscript.value)) return false;
                return visit_slice(e->v.Subscript.slice, ctx);
            }
            case Starred_kind:
                // sequence has already replaced the starred nodes inside a list or tuple target,
                // so one that arrives here with Store stands alone.
                if (e->v.Starred.ctx == Store) return error("starred assignment target must be in a list or tuple");
                return error("can use starred expression only as assignment target");
            case Name_kind:
                return nameop(e->v.Name.id, e->v.Name.ctx);
            case List_kind:
                return sequence(e, e->v.List.elts, e->v.List.ctx, MAKE_LIST);
            case Tuple_kind:
                return sequence(e, e->v.Tuple.elts, e->v.Tuple.ctx, MAKE_TUPLE);
        }
        return true;
    }

    // -- the module
    ZvCodeInstance* compile_mod(ZvAstMod* mod) {
        if (!intern_once(&g_module_name, "<module>")) return nullptr;
        if (!enter_scope(g_module_name, mod, 0)) return nullptr;
        bool add_none = true;
        bool ok = true;
        switch (mod->kind) {
            case Module_kind:
                ok = body(mod->v.Module.body);
                break;
            case Interactive_kind:
                interactive = 1;
                // Goes through visit_stmts and not body, so a string typed at the prompt is
                // displayed and not stored as __doc__.
                ok = visit_stmts(mod->v.Interactive.body);
                break;
            case Expression_kind:
                ok = visit_expr(mod->v.Expression.body);
                // The value of the expression is still on the stack, and assemble returns it
                // instead of None.
                add_none = false;
                break;
            case Suite_kind:
                ZvErr_SetString(ZvExc_SystemError, "suite should not be possible");
                ok = false;
                break;
            default:
                ZvErr_Format(ZvExc_SystemError, "module kind %d should not be possible", mod->kind);
                ok = false;
                break;
        }
        ZvCodeInstance* co = ok ? assemble(add_none) : nullptr;
        exit_scope();
        return co;
    }

    // -- the assembler
    ZvCodeInstance* assemble(bool add_none);
};

// ---- assembler ---------------------------------------------------------------------------

int instrsize(const Instruction& i) {
    // One byte for the opcode alone, 3 with an argument, 6 when a prefix has to carry the high
    // half. emit must write exactly these sizes, because the jump offsets are computed from them.
    if (!i.has_arg) return 1;
    return i.arg > 0xFFFF ? 6 : 3;
}

int blocksize(const BasicBlock* b) {
    int size = 0;
    for (int i = 0; i < b->used; ++i) size += instrsize(b->instructions[i]);
    return size;
}

// Output buffers for one code object. offset and lnotab_offset count the bytes in use; the two
// bytes objects are larger than that until assemble trims them. The destructor releases whatever
// is held, so assemble can return early at any step.
struct Assembler {
    ZvObject* bytecode = nullptr;
    int offset = 0;
    int nblocks = 0;
    // Blocks in the order in which dfs finished them; read from the back, this is the order of the
    // code.
    BasicBlock** postorder = nullptr;
    ZvObject* lnotab = nullptr;
    int lnotab_offset = 0;
    int firstlineno = 0;
    // Line and, in lineno_off, code position that the table has reached. lnotab_step writes the
    // differences from these.
    int lineno = 0;
    int lineno_off = 0;

    ~Assembler() {
        Zv_XDECREF(bytecode);
        Zv_XDECREF(lnotab);
        ZvObject_Free(postorder);
    }

    bool init(int nb, int first) {
        firstlineno = lineno = first;
        bytecode = ZvBytes_FromStringAndSize(nullptr, kDefaultCodeSize);
        lnotab = ZvBytes_FromStringAndSize(nullptr, kDefaultLnotabSize);
        if (!bytecode || !lnotab) return false;
        // dfs files a block at most once, so one slot for each block of the unit is enough.
        postorder = static_cast<BasicBlock**>(ZvObject_Malloc(sizeof(BasicBlock*) * (nb > 0 ? nb : 1)));
        if (!postorder) {
            ZvErr_NoMemory();
            return false;
        }
        return true;
    }

    // Post-order from the entry, visiting the fall-through block first, then the targets of
    // the block's jumps; written with an explicit stack so long block chains do not recurse.
    bool dfs(BasicBlock* entry) {
        // Since next is taken first, the fall-through chain is finished before the jump targets
        // are looked at. Read backwards, a block is then followed directly by its next, which
        // falling through depends on.
        struct Frame {
            BasicBlock* b;
            int i;  // -1: the next block is still to visit; else the next instruction to look at
        };
        int cap = 64, top = 0;
        auto* stack = static_cast<Frame*>(ZvMem_Malloc(sizeof(Frame) * cap));
        if (!stack) {
            ZvErr_NoMemory();
            return false;
        }
        auto push = [&](BasicBlock* b) -> bool {
            if (b == nullptr || b->seen) return true;
            // Marked when pushed and not when finished, so a backward jump to a block that is
            // still on the stack does not push it again.
            b->seen = 1;
            if (top == cap) {
                void* p = ZvMem_Realloc(stack, sizeof(Frame) * cap * 2);
                if (!p) return false;
                stack = static_cast<Frame*>(p);
                cap *= 2;
            }
            stack[top++] = {b, -1};
            return true;
        };
        bool ok = push(entry);
        while (ok && top > 0) {
            Frame& f = stack[top - 1];
            BasicBlock* b = f.b;
            if (f.i == -1) {
                f.i = 0;
                ok = push(b->next);
                continue;
            }
            while (f.i < b->used && b->instructions[f.i].target == nullptr) ++f.i;
            if (f.i < b->used) {
                // f.i moves on before the push, because push may move the stack and leave f
                // dangling. The loop then starts over with a fresh reference.
                BasicBlock* t = b->instructions[f.i++].target;
                ok = push(t);
                continue;
            }
            postorder[nblocks++] = b;
            --top;
        }
        ZvMem_Free(stack);
        if (!ok) ZvErr_NoMemory();
        return ok;
    }

    // Makes room for need bytes by doubling, or by going straight to need if that is more: 130
    // bytes in a buffer of 128 give 256. The buffer may move, so callers take their data pointer
    // after this call.
    bool grow(ZvObject** buf, Zv_ssize_t need) {
        Zv_ssize_t len = ZvBytes_GET_SIZE(*buf);
        if (need < len) return true;
        Zv_ssize_t newlen = len * 2 < need ? need : len * 2;
        // This is 2^30 - 1; above it, twice the length would no longer fit in the int offsets.
        if (len > 1073741823) {
            ZvErr_NoMemory();
            return false;
        }
        return _ZvBytes_Resize(buf, newlen) == 0;
    }

    // Appends pairs of bytes: how far the code moved on, then how far the line did. A byte holds
    // at most 255, so longer steps are spread over several pairs.
    bool lnotab_step(const Instruction& i) {
        int d_bytecode = offset - lineno_off;
        int d_lineno = i.lineno - lineno;
        // Lines of a tree that a program built may step back; the table only moves forward.
        if (d_lineno < 0) d_lineno = 0;
        if (d_bytecode == 0 && d_lineno == 0) return true;
        // Long code steps come first, with no line change: 600 bytes and 1 line give (255, 0),
        // (255, 0), and the last pair below is (90, 1).
        if (d_bytecode > 255) {
            int n = d_bytecode / 255;
            if (!grow(&lnotab, lnotab_offset + 2 * n)) return false;
            auto* p = reinterpret_cast<unsigned char*>(ZvBytes_AS_STRING(lnotab)) + lnotab_offset;
            for (int j = 0; j < n; ++j) {
                *p++ = 255;
                *p++ = 0;
            }
            lnotab_offset += 2 * n;
            d_bytecode -= 255 * n;
        }
        // The rest of the code step goes with the first 255 lines: 4 bytes and 600 lines give (4,
        // 255), (0, 255), and the last pair below is (0, 90).
        if (d_lineno > 255) {
            int n = d_lineno / 255;
            if (!grow(&lnotab, lnotab_offset + 2 * n)) return false;
            auto* p = reinterpret_cast<unsigned char*>(ZvBytes_AS_STRING(lnotab)) + lnotab_offset;
            *p++ = static_cast<unsigned char>(d_bytecode);
            *p++ = 255;
            for (int j = 1; j < n; ++j) {
                *p++ = 0;
                *p++ = 255;
            }
            lnotab_offset += 2 * n;
            d_bytecode = 0;
            d_lineno -= 255 * n;
        }
        if (!grow(&lnotab, lnotab_offset + 2)) return false;
        auto* p = reinterpret_cast<unsigned char*>(ZvBytes_AS_STRING(lnotab)) + lnotab_offset;
        p[0] = static_cast<unsigned char>(d_bytecode);
        p[1] = static_cast<unsigned char>(d_lineno);
        lnotab_offset += 2;
        // Stays at the highest line so far, which matches the clamped difference above. The code
        // position moves on in any case.
        if (i.lineno > lineno) lineno = i.lineno;
        lineno_off = offset;
        return true;
    }

    bool emit(const Instruction& i) {
        int size = instrsize(i);
        int arg = i.arg, ext = 0;
        // Comes before offset moves on, so the table entry points at the start of this
        // instruction.
        if (i.lineno && !lnotab_step(i)) return false;
        if (!grow(&bytecode, offset + size)) return false;
        auto* code = reinterpret_cast<unsigned char*>(ZvBytes_AS_STRING(bytecode)) + offset;
        offset += size;
        if (size == 6) {
            // The high half goes out first, and in both halves the low byte comes first. 196866
            // becomes the prefix with bytes 3, 0, then the opcode with bytes 2, 1.
            ext = arg >> 16;
            *code++ = ARG_PREFIX;
            *code++ = static_cast<unsigned char>(ext & 0xff);
            *code++ = static_cast<unsigned char>(ext >> 8);
            arg &= 0xffff;
        }
        *code++ = i.opcode;
        if (i.has_arg) {
            *code++ = static_cast<unsigned char>(arg & 0xff);
            *code++ = static_cast<unsigned char>(arg >> 8);
        }
        return true;
    }
};

// Positions depend on instruction sizes, and sizes depend on jump arguments, so both are
// recomputed until the number of jumps above 0xFFFF stays the same. If no jump reaches that far,
// one pass is enough.
void assemble_jump_offsets(Assembler& a, Unit* u) {
    int last_extended = 0;
    for (;;) {
        int total = 0;
        // Backwards through the post-order, so the entry gets offset 0. assemble must emit the
        // blocks in this same order.
        for (int i = a.nblocks - 1; i >= 0; --i) {
            a.postorder[i]->offset = total;
            total += blocksize(a.postorder[i]);
        }
        int extended = 0;
        for (BasicBlock* b = u->blocks; b; b = b->allocated_next) {
            int pos = b->offset;
            for (int i = 0; i < b->used; ++i) {
                Instruction& in = b->instructions[i];
                // pos moves to the end of the instruction first, because relative jumps count from
                // there: a 3-byte jump at 10 to offset 50 gets 50 - 13 = 37.
                pos += instrsize(in);
                if (in.is_absolute_jump)
                    in.arg = in.target->offset;
                else if (in.is_relative_jump)
                    in.arg = in.target->offset - pos;
                else
                    continue;
                if (in.arg > 0xFFFF) ++extended;
            }
        }
        if (extended == last_extended) break;
        last_extended = extended;
    }
}

// With an unknown effect the computed stack size would mean nothing, so the process stops here.
int opcode_stack_effect(int op, int arg) {
    int e = zv::stack_effect(op, arg);
    if (e == ZV_NO_EFFECT) {
        std::fprintf(stderr, "opcode = %d\n", op);
        Zv_FatalError("opcode_stack_effect()");
    }
    return e;
}

// Largest value-stack depth over every path from the entry; explicit stack for the walk.
int stackdepth(Unit* u, BasicBlock* entry) {
    // dfs has left seen set on the blocks it reached, so the marks are cleared before they get
    // their new meaning.
    for (BasicBlock* b = u->blocks; b; b = b->allocated_next) {
        b->seen = 0;
        b->start_depth = INT32_MIN;
    }
    if (entry == nullptr) return 0;
    struct Frame {
        BasicBlock* b;
        int i;
        int depth;
    };
    int cap = 64, top = 0, max = 0;
    auto* stack = static_cast<Frame*>(ZvMem_Malloc(sizeof(Frame) * cap));
    if (!stack) return -1;
    auto enter = [&](BasicBlock* b, int depth) -> int {  // 1 pushed, 0 skipped, -1 no memory
        // A block on the current path is not entered again, which ends loops. A block met before
        // is walked a second time only when it is now entered with a deeper stack.
        if (b->seen || b->start_depth >= depth) return 0;
        b->seen = 1;
        b->start_depth = depth;
        if (top == cap) {
            void* p = ZvMem_Realloc(stack, sizeof(Frame) * cap * 2);
            if (!p) return -1;
            stack = static_cast<Frame*>(p);
            cap *= 2;
        }
        stack[top++] = {b, 0, depth};
        return 1;
    };
    if (enter(entry, 0) < 0) {
        ZvMem_Free(stack);
        return -1;
    }
    while (top > 0) {
        Frame& f = stack[top - 1];
        BasicBlock* b = f.b;
        if (f.i < 0) {  // finished: the block leaves the current path
            b->seen = 0;
            --top;
            continue;
        }
        if (f.i < b->used) {
            Instruction& in = b->instructions[f.i++];
            f.depth += opcode_stack_effect(in.opcode, in.arg);
            if (f.depth > max) max = f.depth;
            if (in.target) {
                int depth = f.depth;
                // After an unconditional jump, the rest of the block and its fall-through do not
                // belong to this path, so the frame is marked finished. A conditional jump goes on
                // with the next instruction once the target has been walked. This is set before
                // enter, which may move the stack.
                if (in.opcode == JUMP_TO || in.opcode == JUMP_AHEAD) f.i = -1;
                if (enter(in.target, depth) < 0) {
                    ZvMem_Free(stack);
                    return -1;
                }
            }
            continue;
        }
        // Marked finished before the fall-through is entered, so the block is taken off once that
        // walk is over.
        f.i = -1;
        if (b->next) {
            if (enter(b->next, f.depth) < 0) {
                ZvMem_Free(stack);
                return -1;
            }
        }
    }
    ZvMem_Free(stack);
    return max;
}

int compute_code_flags(Compiler* c) {
    Unit* u = c->u;
    ZvSTEntryInstance* ste = u->entry;
    int flags = 0;
    // A class body gets its own namespace too; the flags below are for functions alone.
    if (ste->ste_type != TYPE_MODULE) flags |= CODE_NEW_LOCALS;
    if (ste->ste_type == TYPE_FUNCTION) {
        flags |= CODE_FAST_LOCALS;
        if (ste->ste_nested) flags |= CODE_NESTED;
        if (ste->ste_generator) flags |= CODE_GENERATOR;
        if (ste->ste_varargs) flags |= CODE_STAR_ARGS;
        if (ste->ste_varkeywords) flags |= CODE_STAR_KWARGS;
    }
    // Active future features become part of the code object.
    flags |= c->flags->cf_flags & ZvCF_FUTURE_MASK;
    if (ZvDict_Size(u->freevars) == 0 && ZvDict_Size(u->cellvars) == 0) flags |= CODE_NO_CELLS;
    return flags;
}

// Turns the current unit into a code object: close it with a return, order the blocks, resolve the
// jumps, write the bytes, then collect the tables. The unit itself stays current, and popping it
// is left to the caller.
ZvCodeInstance* Compiler::assemble(bool add_none) {
    if (!u->current_block->returns) {
        // The implicit return gets a block of its own. When add_none is false, it returns the
        // value that the expression left on the stack.
        if (!next_block()) return nullptr;
        if (add_none && !addop_const(Zv_None)) return nullptr;
        if (!addop(RETURN_TOP)) return nullptr;
    }
    int nblocks = 0;
    BasicBlock* entry = nullptr;
    for (BasicBlock* b = u->blocks; b; b = b->allocated_next) {
        ++nblocks;
        // The list runs from the newest block to the oldest, so the last one seen is the entry.
        entry = b;
    }
    if (!u->first_line) u->first_line = entry && entry->used ? entry->instructions[0].lineno : 1;
    // The first instruction may itself carry no line, and 1 is then the last resort.
    if (!u->first_line) u->first_line = 1;
    Assembler a;
    if (!a.init(nblocks, u->first_line) || !a.dfs(entry)) return nullptr;
    assemble_jump_offsets(a, u);
    for (int i = a.nblocks - 1; i >= 0; --i) {
        BasicBlock* b = a.postorder[i];
        for (int j = 0; j < b->used; ++j)
            if (!a.emit(b->instructions[j])) return nullptr;
    }
    // Cuts both buffers down to the bytes in use; until here they still have spare room at the
    // end.
    if (_ZvBytes_Resize(&a.lnotab, a.lnotab_offset) < 0 || _ZvBytes_Resize(&a.bytecode, a.offset) < 0)
        return nullptr;

    // makecode
    Ref consts_t = keys_inorder(u->consts, 0);
    Ref names = keys_inorder(u->names, 0);
    Ref varnames = keys_inorder(u->varnames, 0);
    Ref cellvars = keys_inorder(u->cellvars, 0);
    // Free variables are numbered on from the cells, and the offset brings them back to start at
    // 0.
    Ref freevars = keys_inorder(u->freevars, ZvDict_Size(u->cellvars));
    if (!consts_t || !names || !varnames || !cellvars || !freevars) return nullptr;
    // The optimizer is given a list, and the tuple for the code object is made after that call, so
    // constants it appends are included.
    Ref consts = Ref::steal(ZvSequence_List(consts_t.get()));
    Ref fname = Ref::steal(ZvUnicode_DecodeFSDefault(filename ? filename : "<unknown>"));
    if (!consts || !fname) return nullptr;
    int nlocals = static_cast<int>(ZvDict_Size(u->varnames));
    int flags = compute_code_flags(this);
    // Measured on the blocks as generated, before the bytes go through the optimizer.
    int depth = stackdepth(u, entry);
    if (depth < 0) {
        ZvErr_NoMemory();
        return nullptr;
    }
    Ref code = Ref::steal(ZvCode_Optimize(a.bytecode, consts.get(), names.get(), a.lnotab));
    if (!code) return nullptr;
    Ref final_consts = Ref::steal(ZvList_AsTuple(consts.get()));
    if (!final_consts) return nullptr;
    return ZvCode_New(u->argcount, u->kwonlyargcount, nlocals, depth, flags, code.get(), final_consts.get(),
                      names.get(), varnames.get(), freevars.get(), cellvars.get(), fname.get(), u->name,
                      u->first_line, a.lnotab);
}

}  // namespace

extern "C" {

// Rewrites a private name: in class _Foo, __x becomes _Foo__x, 1 + 3 + 3 = 7 characters. A name
// stays as it is when there is no class around it, when it does not begin with two underscores,
// when it ends in two or contains a dot, and when the class name is all underscores. The result is
// a new reference even if unchanged, or null on failure.
ZvObject* _Zv_Mangle(ZvObject* private_name, ZvObject* name) {
    if (private_name == nullptr || !ZvUnicode_Check(private_name) || !ZvUnicode_Check(name)) {
        Zv_INCREF(name);
        return name;
    }
    const ZvCodeUnit* n = ZvUnicode_AS_UNICODE(name);
    Zv_ssize_t nlen = 0;
    while (nlen < ZvUnicode_GET_SIZE(name) && n[nlen] != 0) ++nlen;
    if (nlen < 2 || n[0] != '_' || n[1] != '_') {
        Zv_INCREF(name);
        return name;
    }
    // Also covers the name __ itself, whose first two and last two characters are the same.
    bool dunder_end = nlen >= 2 && n[nlen - 1] == '_' && n[nlen - 2] == '_';
    bool has_dot = false;
    for (Zv_ssize_t i = 0; i < nlen; ++i) has_dot |= n[i] == '.';
    if (dunder_end || has_dot) {
        Zv_INCREF(name);
        return name;
    }
    const ZvCodeUnit* p = ZvUnicode_AS_UNICODE(private_name);
    Zv_ssize_t plen = 0;
    while (plen < ZvUnicode_GET_SIZE(private_name) && p[plen] != 0) ++plen;
    Zv_ssize_t skip = 0;
    while (skip < plen && p[skip] == '_') ++skip;
    if (skip == plen) {
        Zv_INCREF(name);
        return name;
    }
    Zv_ssize_t rest = plen - skip;
    ZvObject* result = ZvUnicodeUCS2_FromUnicode(nullptr, 1 + rest + nlen);
    if (result == nullptr) return nullptr;
    ZvCodeUnit* out = ZvUnicode_AS_UNICODE(result);
    out[0] = '_';
    std::memcpy(out + 1, p + skip, rest * sizeof(ZvCodeUnit));
    std::memcpy(out + 1 + rest, n, nlen * sizeof(ZvCodeUnit));
    return result;
}

// Compiles a tree in three stages: scan for future imports, build the symbol table, generate code.
// It returns null on failure. The tree and its arena belong to the caller and must outlive the
// call.
ZvCodeInstance* ZvAST_Compile(ZvAstMod* mod, const char* filename, ZvCompileFlags* flags, ZvArena* arena) {
    if (!intern_once(&g_doc, "__doc__")) return nullptr;
    Compiler c;
    c.filename = filename;
    c.arena = arena;
    c.future = ZvFuture_FromAST(mod, filename);
    if (c.future == nullptr) return nullptr;
    ZvCompileFlags local_flags{0};
    if (flags == nullptr) flags = &local_flags;
    // Features go both ways. Those already in flags apply to this source, and those found in it
    // are written back, so a caller that keeps its flags carries them into the next piece of
    // source.
    int merged = c.future->features | flags->cf_flags;
    c.future->features = merged;
    flags->cf_flags = merged;
    c.flags = flags;
    c.symtable = ZvSymtable_Build(mod, filename, c.future);
    ZvCodeInstance* co = nullptr;
    if (c.symtable == nullptr) {
        if (!ZvErr_Occurred()) ZvErr_SetString(ZvExc_SystemError, "no symtable");
    } else {
        co = c.compile_mod(mod);
    }
    while (c.u) c.exit_scope();
    // The units hold entries of this table, so they are popped first.
    ZvSymtable_Free(c.symtable);
    ZvObject_Free(c.future);
    return co;
}

// Compiles from a parse tree. The arena holds the syntax tree and is freed whether or not the
// compilation worked; the result keeps its own references to the names and constants it took from
// the tree.
ZvCodeInstance* ZvNode_Compile(ZvNode* n, const char* filename) {
    ZvArena* arena = ZvArena_New();
    if (arena == nullptr) return nullptr;
    ZvCodeInstance* co = nullptr;
    ZvAstMod* mod = ZvAST_FromNode(n, nullptr, filename, arena);
    if (mod) co = ZvAST_Compile(mod, filename, nullptr, arena);
    ZvArena_Free(arena);
    return co;
}

}  // extern "C"
