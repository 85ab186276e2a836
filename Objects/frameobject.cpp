// Frames: creation with the per-code cached frame and the free list, the block stack,
// the locals conversions, the type's attributes and the f_lineno jump rules.
#include <cstddef>

#include "zelvan.h"
#include "opcode.hpp"
#include "frameobject.hpp"

namespace zv {
// Builds the records in which code runs and lets a program inspect or redirect them. ZvFrame_New
// takes a record from the code object's cache, then from this list, and allocates only when both
// are empty; both chain idle records through f_back. One array, f_slots, holds locals, cells, free
// variables and the value stack in that order, and nearly every function here indexes it.
// ZvFrame_FastToLocals and ZvFrame_LocalsToFast copy between those slots and the f_locals mapping.
// Assigning f_lineno checks the bytecode between the old and new positions before it unwinds
// blocks and moves f_lasti.
ZvFrameInstance* frame_free_list = nullptr;
// Length of the chain above. It changes together with each unlink, and ZvFrame_ClearFreeList
// returns it as the number of records freed.
int frame_free_count = 0;
}  // namespace zv

namespace {

// Created on first need by _ZvFrame_Init and dropped by ZvFrame_Fini, which leaves it null so that
// a later start can create it again.
ZvObject* builtins_key = nullptr;        // the interned "__builtins__"
using zv::frame_free_list;
using zv::frame_free_count;

// Cells start right after the co_nlocals local slots, and the free variables follow the cells.
// With 3 locals and 1 cell, the cell is f_slots[3] and the first free variable is f_slots[4].
inline ZvObject** frame_cells(ZvFrameInstance* f) { return f->f_slots + f->f_code->co_nlocals; }

void frame_dealloc(ZvObject* self) { zv::frame_destroy(reinterpret_cast<ZvFrameInstance*>(self)); }

// Reports the references the frame holds to the cycle collector. The fixed slots up to
// f_stack_base are visited in every state, and null ones are allowed.
int frame_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    auto* f = reinterpret_cast<ZvFrameInstance*>(self);
    Zv_VISIT(f->f_back);
    Zv_VISIT(f->f_code);
    Zv_VISIT(f->f_builtins);
    Zv_VISIT(f->f_globals);
    Zv_VISIT(f->f_locals);
    Zv_VISIT(f->f_trace);
    Zv_VISIT(f->f_saved_exc_type);
    Zv_VISIT(f->f_saved_exc_value);
    Zv_VISIT(f->f_saved_exc_traceback);
    for (ZvObject** p = f->f_slots; p < f->f_stack_base; p++) Zv_VISIT(*p);
    // The live part of the value stack is known only through f_saved_top. When that is null, as
    // after frame_clear, there is no end to walk to and the stack is left out.
    if (f->f_saved_top) {
        for (ZvObject** p = f->f_stack_base; p < f->f_saved_top; p++) Zv_VISIT(*p);
    }
    return 0;
}

// Breaks reference cycles through the frame. It drops the trace function, saved exception, slots
// and stack values, but leaves f_code, f_globals, f_builtins, f_locals and f_back in place.
int frame_clear(ZvObject* self) {
    auto* f = reinterpret_cast<ZvFrameInstance*>(self);
    // A generator reachable from here must see its frame as finished before anything
    // below releases an object whose finaliser might resume it.
    ZvObject** top = f->f_saved_top;
    f->f_saved_top = nullptr;
    Zv_CLEAR(f->f_saved_exc_type);
    Zv_CLEAR(f->f_saved_exc_value);
    Zv_CLEAR(f->f_saved_exc_traceback);
    Zv_CLEAR(f->f_trace);
    for (ZvObject** p = f->f_slots; p < f->f_stack_base; p++) Zv_CLEAR(*p);
    // The end of the stack comes from the copy taken before f_saved_top was nulled; without that
    // copy these values could no longer be found.
    if (top) {
        for (ZvObject** p = f->f_stack_base; p < top; p++) Zv_CLEAR(*p);
    }
    return 0;
}

// Each read copies the current slots into f_locals first, so the mapping is a refreshed snapshot
// for optimised code. None is returned only when the mapping could not be created.
ZvObject* frame_getlocals(ZvObject* self, void*) {
    auto* f = reinterpret_cast<ZvFrameInstance*>(self);
    ZvFrame_FastToLocals(f);
    if (f->f_locals == nullptr) Zv_RETURN_NONE;
    Zv_INCREF(f->f_locals);
    return f->f_locals;
}

// While a trace function is set, f_lineno is the line in force, including one assigned by a jump.
// Otherwise the field may be stale, so the line is worked out from f_lasti.
ZvObject* frame_getlineno(ZvObject* self, void*) {
    auto* f = reinterpret_cast<ZvFrameInstance*>(self);
    int line = f->f_trace ? f->f_lineno : ZvCode_Addr2Line(f->f_code, f->f_lasti);
    return ZvLong_FromLong(line);
}

ZvObject* frame_gettrace(ZvObject* self, void*) {
    auto* f = reinterpret_cast<ZvFrameInstance*>(self);
    ZvObject* t = f->f_trace ? f->f_trace : Zv_None;
    Zv_INCREF(t);
    return t;
}

// Deleting the attribute arrives as a null value and removes the trace function.
int frame_settrace(ZvObject* self, ZvObject* value, void*) {
    auto* f = reinterpret_cast<ZvFrameInstance*>(self);
    ZvObject* old = f->f_trace;
    Zv_XINCREF(value);
    f->f_trace = value;
    // From here on frame_getlineno trusts f_lineno, so it has to be brought up to date at the
    // moment tracing starts.
    if (value) f->f_lineno = ZvCode_Addr2Line(f->f_code, f->f_lasti);
    // The old function is released last, once the frame already holds the new one, because its
    // finaliser may run code that looks at this frame.
    Zv_XDECREF(old);
    return 0;
}

// For the old and the new instruction of a jump: the setup offset of the innermost
// finally clause each lies in, and the start of the innermost except handler each lies
// in (the code after a try block that runs with the caught exception's block pushed),
// or -1; walks the code with a simulated block stack.
struct FinallyScan {
    int old_setup = -1;
    int new_setup = -1;
    int old_handler = -1;
    int new_handler = -1;
};

// Walks the bytecode once from the start, since block nesting at an address depends on all that
// precedes it. An address that is never reached as an instruction start, such as an f_lasti of -1,
// keeps the -1 results.
FinallyScan scan_finally_blocks(const unsigned char* code, int len, int old_lasti, int new_lasti) {
    // The compiler nests at most MAX_BLOCKS blocks; deeper hand-made code is cut off at
    // the limit rather than overrunning the simulated stack. An entry is a block's setup
    // offset, or a handler's start when handler[] is set.
    int setup[zv::MAX_BLOCKS];
    // Set once the body of a try/finally has ended, which tells the finally clause itself from the
    // body it protects.
    bool in_finally[zv::MAX_BLOCKS];
    bool handler[zv::MAX_BLOCKS];
    int pending[zv::MAX_BLOCKS];   // starts of handlers whose try block has ended
    int depth = 0, npending = 0;
    FinallyScan r;
    // depth goes on counting past MAX_BLOCKS while nothing is stored, so later pops still match
    // their pushes. Code that reads an entry must therefore check the index against the limit.
    auto push = [&](int at, bool is_handler) {
        if (depth < zv::MAX_BLOCKS) {
            setup[depth] = at;
            in_finally[depth] = false;
            handler[depth] = is_handler;
        }
        ++depth;
    };
    // A handler entry holds the handler's start rather than a setup offset, so the opcode found
    // there says nothing about the block kind, and such entries never match.
    auto top_is = [&](int op) {
        return depth > 0 && depth - 1 < zv::MAX_BLOCKS && !handler[depth - 1] && code[setup[depth - 1]] == op;
    };
    // Instructions from FIRST_ARG_OPCODE up carry a two-byte operand and take 3 bytes, the others
    // 1. Stepping any other way would read operand bytes as opcodes.
    for (int addr = 0; addr < len; addr += code[addr] >= zv::FIRST_ARG_OPCODE ? 3 : 1) {
        // A handler becomes a block when the walk arrives at its first instruction, before that
        // instruction is examined, so a jump aimed exactly at the handler's start counts as inside
        // it.
        while (npending > 0 && pending[npending - 1] == addr) {
            --npending;
            push(addr, true);
        }
        int op = code[addr];
        switch (op) {
            case zv::BEGIN_LOOP_BLOCK:
            case zv::BEGIN_EXCEPT_BLOCK:
            case zv::BEGIN_FINALLY_BLOCK:
                push(addr, false);
                break;
            case zv::END_BLOCK:
                if (depth > 0) {
                    // END_BLOCK ends only the protected body here. The entry stays on the stack,
                    // now marked as the finally clause, until FINALLY_DONE removes it.
                    if (top_is(zv::BEGIN_FINALLY_BLOCK)) {
                        in_finally[depth - 1] = true;
                    } else {
                        if (top_is(zv::BEGIN_EXCEPT_BLOCK) && npending < zv::MAX_BLOCKS) {
                            int s = setup[depth - 1];
                            // The operand is low byte first and relative to the next instruction.
                            // A BEGIN_EXCEPT_BLOCK at 10 with operand bytes 20 and 1 has its
                            // handler at 10 + 3 + 20 + 256 = 289.
                            pending[npending++] = s + 3 + code[s + 1] + 256 * code[s + 2];
                        }
                        --depth;
                    }
                }
                break;
            case zv::FINALLY_DONE:
                // It ends a finally clause, or the handler of a try (re-raising what no
                // clause matched).
                if (top_is(zv::BEGIN_FINALLY_BLOCK) ||
                    (depth > 0 && depth - 1 < zv::MAX_BLOCKS && handler[depth - 1]))
                    --depth;
                break;
            default:
                break;
        }
        // Positions are recorded after the instruction has taken effect on the simulated stack.
        // Both tests are separate because the old and new addresses may be the same.
        if (addr == old_lasti || addr == new_lasti) {
            int found = -1, in_handler = -1;
            // Searches from the innermost stored entry outwards, so the first hit of each kind is
            // the nearest one. The start index is capped because entries beyond MAX_BLOCKS were
            // never written.
            for (int i = (depth < zv::MAX_BLOCKS ? depth : zv::MAX_BLOCKS) - 1; i >= 0; i--) {
                if (found == -1 && in_finally[i]) found = setup[i];
                if (in_handler == -1 && handler[i]) in_handler = setup[i];
            }
            if (addr == old_lasti) {
                r.old_setup = found;
                r.old_handler = in_handler;
            }
            if (addr == new_lasti) {
                r.new_setup = found;
                r.new_handler = in_handler;
            }
        }
    }
    return r;
}

// Moves execution to another line. All checks come before the first change to the frame, so a
// refused jump leaves blocks, stack and position as they were.
int frame_setlineno(ZvObject* self, ZvObject* value, void*) {
    auto* f = reinterpret_cast<ZvFrameInstance*>(self);
    // A null value is an attempt to delete the attribute. The exact check also turns away
    // subclasses of int.
    if (value == nullptr || !ZvLong_CheckExact(value)) {
        ZvErr_SetString(ZvExc_ValueError, "lineno must be an integer");
        return -1;
    }
    if (f->f_trace == nullptr) {
        ZvErr_SetString(ZvExc_ValueError, "f_lineno can only be set by a line trace function");
        return -1;
    }
    int overflow = 0;
    long l = ZvLong_AsLongAndOverflow(value, &overflow);
    // long may be wider than int, so the value is held to the 32-bit range before the cast below
    // could truncate it.
    if (overflow || l > 2147483647L || l < -2147483647L - 1) {
        ZvErr_SetString(ZvExc_ValueError, "lineno out of range");
        return -1;
    }
    int new_lineno = static_cast<int>(l);
    ZvCodeInstance* co = f->f_code;
    int new_lasti = -1;
    if (new_lineno < co->co_firstlineno) {
        ZvErr_Format(ZvExc_ValueError, "line %d comes before the current code block", new_lineno);
        return -1;
    }
    if (new_lineno == co->co_firstlineno) {
        new_lasti = 0;
    } else {
        auto* tab = reinterpret_cast<const unsigned char*>(ZvBytes_AS_STRING(co->co_lnotab));
        Zv_ssize_t pairs = ZvBytes_GET_SIZE(co->co_lnotab) / 2;
        int addr = 0, line = co->co_firstlineno;
        for (Zv_ssize_t i = 0; i < pairs; i++) {
            addr += tab[2 * i];
            line += tab[2 * i + 1];
            if (line >= new_lineno) {
                new_lasti = addr;
                new_lineno = line;
                break;
            }
        }
    }
    if (new_lasti == -1) {
        ZvErr_Format(ZvExc_ValueError, "line %d comes after the current code block", new_lineno);
        return -1;
    }
    auto* code = reinterpret_cast<const unsigned char*>(ZvBytes_AS_STRING(co->co_code));
    int code_len = static_cast<int>(ZvBytes_GET_SIZE(co->co_code));
    int target_op = new_lasti < code_len ? code[new_lasti] : -1;
    // An except clause begins by copying or discarding the caught exception on the value stack.
    // After a jump there would be no exception there to take.
    if (target_op == zv::DISCARD_TOP || target_op == zv::COPY_TOP) {
        ZvErr_SetString(ZvExc_ValueError, "can't jump to 'except' line as there's no exception");
        return -1;
    }
    FinallyScan fs = scan_finally_blocks(code, code_len, f->f_lasti, new_lasti);
    // Equal offsets mean both ends are in the same finally clause or both in none. Moving from
    // outside (-1) into a clause set up at offset 20 is refused, and so is the reverse.
    if (fs.old_setup != fs.new_setup) {
        ZvErr_SetString(ZvExc_ValueError, "can't jump into or out of a 'finally' block");
        return -1;
    }
    // An except clause runs with a block of the caught exception that only catching it
    // pushes: entering one from outside would end it by popping a block never pushed.
    if (fs.new_handler != -1 && fs.new_handler != fs.old_handler) {
        ZvErr_SetString(ZvExc_ValueError, "can't jump into the middle of a block");
        return -1;
    }
    // The code between the two positions is always scanned upwards; the direction of the jump
    // matters only when new_count is derived.
    int lo = new_lasti < f->f_lasti ? new_lasti : f->f_lasti;
    int hi = new_lasti < f->f_lasti ? f->f_lasti : new_lasti;
    int delta = 0, min_delta = 0;
    for (int addr = lo < 0 ? 0 : lo; addr < hi && addr < code_len;
         addr += code[addr] >= zv::FIRST_ARG_OPCODE ? 3 : 1) {
        int op = code[addr];
        // The range test relies on the block-opening opcodes having adjacent numbers. An unrelated
        // opcode numbered between them would be counted as opening a block.
        if (op >= zv::BEGIN_LOOP_BLOCK && op <= zv::BEGIN_FINALLY_BLOCK) {
            ++delta;
        } else if (op == zv::END_BLOCK) {
            --delta;
            if (delta < min_delta) min_delta = delta;
        }
    }
    // The lowest block depth met between the two positions. Ending deeper than this means entering
    // a block whose setup was skipped. At depth 1, a forward jump over an END_BLOCK and then a
    // BEGIN_LOOP_BLOCK gives delta 0 and min_delta -1, so new_count 1 exceeds min_block 0 and is
    // refused, though the depths match.
    int min_block = f->f_block_count + min_delta;
    // Going backwards undoes the scanned blocks, so the sign flips. Leaving a loop at depth 1 for
    // a line before its setup scans one opening, giving 1 - 1 = 0.
    int new_count = new_lasti > f->f_lasti ? f->f_block_count + delta : f->f_block_count - delta;
    if (new_count > min_block) {
        ZvErr_SetString(ZvExc_ValueError, "can't jump into the middle of a block");
        return -1;
    }
    // Drops the blocks being left, innermost first, and releases stack values above the level each
    // recorded, so the stack has the height expected at the target.
    while (f->f_block_count > new_count) {
        ZvFrameBlock* b = &f->f_blocks[--f->f_block_count];
        while (f->f_saved_top && f->f_saved_top - f->f_stack_base > b->level) {
            ZvObject* v = *--f->f_saved_top;
            Zv_XDECREF(v);
        }
    }
    f->f_lineno = new_lineno;
    f->f_lasti = new_lasti;
    return 0;
}

// Counts the slots allocated, which can exceed what the code needs when a larger record was
// reused. The struct already contains the first slot, so a size of 8 adds 7 items.
ZvObject* frame_sizeof(ZvObject* self, ZvObject*) {
    Zv_ssize_t extra = Zv_SIZE(self) > 1 ? Zv_SIZE(self) - 1 : 0;
    return ZvLong_FromSsize_t(ZvFrame_Type.tp_basicsize + extra * ZvFrame_Type.tp_itemsize);
}

#define FRAME_MEMBER(field, kind) \
    {#field, kind, offsetof(ZvFrameInstance, field), ZV_MEMBER_READONLY, nullptr}

ZvMemberEntry frame_members[] = {
    FRAME_MEMBER(f_back, ZV_MEMBER_OBJECT),     FRAME_MEMBER(f_code, ZV_MEMBER_OBJECT),
    FRAME_MEMBER(f_builtins, ZV_MEMBER_OBJECT), FRAME_MEMBER(f_globals, ZV_MEMBER_OBJECT),
    FRAME_MEMBER(f_lasti, ZV_MEMBER_INT),       {nullptr, 0, 0, 0, nullptr},
};

ZvGetSetEntry frame_getsets[] = {
    {"f_locals", frame_getlocals, nullptr, nullptr, nullptr},
    {"f_lineno", frame_getlineno, frame_setlineno, nullptr, nullptr},
    {"f_trace", frame_gettrace, frame_settrace, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ZvMethodEntry frame_methods[] = {
    {"__sizeof__", frame_sizeof, METH_NO_ARGS, "F.__sizeof__() -> size of F in memory, in bytes"},
    {nullptr, nullptr, 0, nullptr},
};

// Slots to mapping: a NULL slot deletes the name; every error is dropped.
void map_to_dict(ZvObject* names, Zv_ssize_t n, ZvObject* mapping, ZvObject** slots, bool deref) {
    for (Zv_ssize_t j = n; --j >= 0;) {
        ZvObject* key = ZvTuple_GET_ITEM(names, j);
        ZvObject* value = slots[j];
        // A cell slot gives the value inside the cell. An empty cell yields null and is treated
        // like an unset local.
        if (deref && value) value = reinterpret_cast<ZvCellInstance*>(value)->contents;
        int r;
        if (value == nullptr) {
            r = ZvDict_CheckExact(mapping) ? ZvDict_DelItem(mapping, key) : ZvObject_DelItem(mapping, key);
        } else {
            r = ZvDict_CheckExact(mapping) ? ZvDict_SetItem(mapping, key, value)
                                           : ZvObject_SetItem(mapping, key, value);
        }
        // Deleting a name that was never in the mapping is an ordinary case here, so its error
        // must not reach the caller or disturb the next name.
        if (r != 0) ZvErr_Clear();
    }
}

// The reverse of map_to_dict. A name missing from the mapping empties its slot only when clear is
// nonzero; otherwise the slot keeps its value. Lookup errors are handled as missing names.
void dict_to_map(ZvObject* names, Zv_ssize_t n, ZvObject* mapping, ZvObject** slots, bool deref,
                 int clear) {
    for (Zv_ssize_t j = n; --j >= 0;) {
        ZvObject* key = ZvTuple_GET_ITEM(names, j);
        ZvObject* value = ZvObject_GetItem(mapping, key);
        if (value == nullptr) ZvErr_Clear();
        if (deref) {
            if (slots[j] && (value || clear)) {
                ZvObject* current = reinterpret_cast<ZvCellInstance*>(slots[j])->contents;
                // The cell itself stays in its slot and only its contents change, so closures
                // sharing the cell see the new value.
                if (current != value && ZvCell_Set(slots[j], value) < 0) ZvErr_Clear();
            }
        } else if (value || clear) {
            if (slots[j] != value) {
                ZvObject* old = slots[j];
                // The slot needs its own reference, because the one from the lookup is released at
                // the end of the pass. The old value goes last, after the slot has stopped
                // pointing to it.
                Zv_XINCREF(value);
                slots[j] = value;
                Zv_XDECREF(old);
            }
        }
        Zv_XDECREF(value);
    }
}

}  // namespace

extern "C" {

// A variable-sized type whose items are slot pointers, so the record and its whole f_slots array
// are one allocation. It needs the visit and clear functions because a frame can take part in
// cycles, for example through a local that refers to it.
ZvTypeInstance ZvFrame_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "frame",
    .tp_basicsize = sizeof(ZvFrameInstance),
    .tp_itemsize = sizeof(ZvObject*),
    .tp_destroy = frame_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_setattr_obj = ZvObject_GenericSetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_COLLECTED,
    .tp_visit_refs = frame_traverse,
    .tp_clear_refs = frame_clear,
    .tp_method_entries = frame_methods,
    .tp_member_entries = frame_members,
    .tp_getset_entries = frame_getsets,
};

// Returns 1 on success and 0 on failure, and may be called repeatedly.
int _ZvFrame_Init(void) {
    if (builtins_key == nullptr) builtins_key = ZvUnicode_InternFromString("__builtins__");
    return builtins_key != nullptr;
}

// Returns a new reference, or null on failure. The new frame takes its own references to the
// caller's frame, the code, the globals and the builtins. locals is used only for code without
// CODE_NEW_LOCALS, where null means the globals.
ZvFrameInstance* ZvFrame_New(ZvThreadState* tstate, ZvCodeInstance* code, ZvObject* globals,
                             ZvObject* locals) {
    ZvFrameInstance* back = tstate->frame;
    ZvObject* builtins;
    // A call within the same globals reuses the caller's builtins and skips the lookup. Replacing
    // __builtins__ in those globals therefore does not affect frames called from one already
    // running with them.
    if (back && back->f_globals == globals) {
        builtins = back->f_builtins;
        Zv_INCREF(builtins);
    } else {
        if (builtins_key == nullptr && !_ZvFrame_Init()) return nullptr;
        builtins = ZvDict_GetItem(globals, builtins_key);
        if (builtins) {
            if (ZvType_IsSubtype(Zv_TYPE(builtins), &ZvModule_Type))
                builtins = ZvModule_GetDict(builtins);
            else if (!ZvDict_Check(builtins))
                builtins = nullptr;
        }
        if (builtins) {
            // The lookup and the module's dict give borrowed references, while the frame keeps an
            // owned one. The dict made in the other branch is already owned.
            Zv_INCREF(builtins);
        } else {
            // No usable builtins: a namespace that knows only None.
            builtins = ZvDict_New();
            if (builtins == nullptr || ZvDict_SetItemString(builtins, "None", Zv_None) < 0) {
                Zv_XDECREF(builtins);
                return nullptr;
            }
        }
    }

    Zv_ssize_t ncells = ZvTuple_GET_SIZE(code->co_cellvars);
    Zv_ssize_t nfrees = ZvTuple_GET_SIZE(code->co_freevars);
    // Slots for the whole array. A stack size of 4, 3 locals and 1 cell make 8: the first 4 are
    // fixed and f_stack_base points at the fifth.
    Zv_ssize_t extras = code->co_stacksize + code->co_nlocals + ncells + nfrees;
    ZvFrameInstance* f;
    // A cached record has served this same code, so its size, f_code and f_stack_base already fit.
    // Only f_saved_top is reset here, so the fixed slots, f_locals, f_trace and saved exception
    // fields must have been cleared before it was cached.
    if (code->co_cached_frame) {
        f = code->co_cached_frame;
        code->co_cached_frame = f->f_back;
        --zv::code_cached_frames(code);
        _Zv_NewReference(reinterpret_cast<ZvObject*>(f));
        f->f_saved_top = f->f_stack_base;
    } else {
        if (frame_free_list == nullptr) {
            f = ZvObject_GC_NewVar(ZvFrameInstance, &ZvFrame_Type, extras);
            if (f == nullptr) {
                Zv_DECREF(builtins);
                return nullptr;
            }
        } else {
            f = frame_free_list;
            frame_free_list = frame_free_list->f_back;
            --frame_free_count;
            // A record on the free list may come from smaller code. Resizing can move it, so only
            // the returned pointer is used afterwards; on failure the old block still has to be
            // freed here.
            if (Zv_SIZE(f) < extras) {
                ZvFrameInstance* g = ZvObject_GC_Resize(ZvFrameInstance, f, extras);
                if (g == nullptr) {
                    ZvObject_GC_Del(f);
                    Zv_DECREF(builtins);
                    return nullptr;
                }
                f = g;
            }
            _Zv_NewReference(reinterpret_cast<ZvObject*>(f));
        }
        f->f_code = code;
        Zv_ssize_t nfixed = code->co_nlocals + ncells + nfrees;
        // Only the fixed slots are nulled. Stack slots above f_stack_base may hold leftovers,
        // which is harmless as long as nothing reads at or beyond f_saved_top.
        for (Zv_ssize_t i = 0; i < nfixed; i++) f->f_slots[i] = nullptr;
        f->f_stack_base = f->f_slots + nfixed;
        f->f_saved_top = f->f_stack_base;
        f->f_locals = nullptr;
        f->f_trace = nullptr;
        f->f_saved_exc_type = f->f_saved_exc_value = f->f_saved_exc_traceback = nullptr;
    }
    f->f_builtins = builtins;
    Zv_XINCREF(back);
    f->f_back = back;
    Zv_INCREF(code);
    Zv_INCREF(globals);
    f->f_globals = globals;
    int flags = code->co_flags;
    if ((flags & (CODE_NEW_LOCALS | CODE_FAST_LOCALS)) == (CODE_NEW_LOCALS | CODE_FAST_LOCALS)) {
        // optimised: made on demand
    } else if (flags & CODE_NEW_LOCALS) {
        f->f_locals = ZvDict_New();
        if (f->f_locals == nullptr) {
            Zv_DECREF(f);
            return nullptr;
        }
    } else {
        if (locals == nullptr) locals = globals;
        Zv_INCREF(locals);
        f->f_locals = locals;
    }
    f->f_thread = tstate;
    // No instruction has run yet; -1 lies just before offset 0.
    f->f_lasti = -1;
    f->f_lineno = code->co_firstlineno;
    f->f_block_count = 0;
    // A frame from the cache or the free list, or a fresh one, is never tracked yet.
    _ZvObject_GC_TRACK(f);
    return f;
}

// level is the value stack height to return to when the block is left; the unwinding in
// frame_setlineno depends on it. A full block stack ends the process instead of writing past
// f_blocks.
void ZvFrame_BlockSetup(ZvFrameInstance* f, int kind, int handler, int level) {
    if (f->f_block_count >= ZV_MAX_BLOCKS) Zv_FatalError("XXX block stack overflow");
    ZvFrameBlock* b = &f->f_blocks[f->f_block_count++];
    b->kind = kind;
    b->handler = handler;
    b->level = level;
}

// The result points into the frame's own array and stays valid only until the next
// ZvFrame_BlockSetup reuses that entry.
ZvFrameBlock* ZvFrame_BlockPop(ZvFrameInstance* f) {
    if (f->f_block_count <= 0) Zv_FatalError("XXX block stack underflow");
    return &f->f_blocks[--f->f_block_count];
}

void ZvFrame_FastToLocals(ZvFrameInstance* f) {
    if (f == nullptr) return;
    if (f->f_locals == nullptr) {
        f->f_locals = ZvDict_New();
        if (f->f_locals == nullptr) {
            ZvErr_Clear();
            return;
        }
    }
    ZvCodeInstance* co = f->f_code;
    if (!ZvTuple_Check(co->co_varnames)) return;
    ZvObject *t, *v, *tb;
    // map_to_dict clears errors as it goes, so an exception already in flight is set aside here
    // and put back at the end.
    ZvErr_Fetch(&t, &v, &tb);
    Zv_ssize_t n = ZvTuple_GET_SIZE(co->co_varnames);
    // co_varnames can list more names than there are local slots; reading past co_nlocals would
    // take cells for locals.
    if (n > co->co_nlocals) n = co->co_nlocals;
    if (co->co_nlocals) map_to_dict(co->co_varnames, n, f->f_locals, f->f_slots, false);
    Zv_ssize_t ncells = ZvTuple_GET_SIZE(co->co_cellvars);
    Zv_ssize_t nfrees = ZvTuple_GET_SIZE(co->co_freevars);
    if (ncells || nfrees) {
        map_to_dict(co->co_cellvars, ncells, f->f_locals, frame_cells(f), true);
        // Free variables are copied only for optimised code. In a class body f_locals becomes the
        // class namespace, and outer variables copied there would turn into class attributes.
        if (co->co_flags & CODE_FAST_LOCALS)
            map_to_dict(co->co_freevars, nfrees, f->f_locals, frame_cells(f) + ncells, true);
    }
    ZvErr_Restore(t, v, tb);
}

// Writes f_locals back into the slots, for use after something has changed the mapping. Without a
// mapping there is nothing to copy, and the slots stay untouched even if clear is set.
void ZvFrame_LocalsToFast(ZvFrameInstance* f, int clear) {
    if (f == nullptr || f->f_locals == nullptr) return;
    ZvCodeInstance* co = f->f_code;
    if (!ZvTuple_Check(co->co_varnames)) return;
    ZvObject *t, *v, *tb;
    ZvErr_Fetch(&t, &v, &tb);
    Zv_ssize_t n = ZvTuple_GET_SIZE(co->co_varnames);
    if (n > co->co_nlocals) n = co->co_nlocals;
    if (co->co_nlocals) dict_to_map(co->co_varnames, n, f->f_locals, f->f_slots, false, clear);
    Zv_ssize_t ncells = ZvTuple_GET_SIZE(co->co_cellvars);
    Zv_ssize_t nfrees = ZvTuple_GET_SIZE(co->co_freevars);
    if (ncells || nfrees) {
        dict_to_map(co->co_cellvars, ncells, f->f_locals, frame_cells(f), true, clear);
        // Same condition as in ZvFrame_FastToLocals: names that were not copied out must not be
        // copied in, or a class attribute could overwrite an outer function's variable of the same
        // name.
        if (co->co_flags & CODE_FAST_LOCALS)
            dict_to_map(co->co_freevars, nfrees, f->f_locals, frame_cells(f) + ncells, true, clear);
    }
    ZvErr_Restore(t, v, tb);
}

// Frees the idle records directly, without the type's destructor, so records on the list must no
// longer own references. Frames cached on code objects are not touched.
int ZvFrame_ClearFreeList(void) {
    int freed = frame_free_count;
    while (frame_free_list) {
        ZvFrameInstance* f = frame_free_list;
        // The link is read before the record is freed, since it is stored inside that record.
        frame_free_list = frame_free_list->f_back;
        ZvObject_GC_Del(f);
        --frame_free_count;
    }
    return freed;
}

void ZvFrame_Fini(void) {
    ZvFrame_ClearFreeList();
    Zv_CLEAR(builtins_key);
}

}  // extern "C"
