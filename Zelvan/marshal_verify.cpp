// The check that a code object read from outside is safe to run: every opcode is one the
// evaluation loop knows, every argument indexes what the code object has, every jump lands
// on an instruction, and no path takes the value stack beyond co_stacksize or the block
// stack beyond its twenty entries (nor either below empty).
#include "marshal_verify.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "opcode.hpp"
#include "zelvan.h"

namespace zv::marshal {

namespace {

struct Insn {
    int op;
    long arg;
    int next;   // offset of the following instruction
};

// An instruction as the check keeps it between its two passes: its argument (16 bits, or 32
// with a prefix), its opcode and its length in bytes.
struct Packed {
    uint32_t arg;
    uint8_t op;
    uint8_t size;
};

// Decodes the instruction at offset i (with any argument prefixes); false when it is cut
// short or unknown.
bool decode(const unsigned char* code, Zv_ssize_t len, Zv_ssize_t i, Insn* out) {
    long prefix = 0;
    int prefixes = 0;
    for (;;) {
        if (i >= len) return false;
        int op = code[i];
        if (!opcode_name(op)) return false;
        if (!has_argument(op)) {
            if (prefixes) return false;
            *out = {op, 0, static_cast<int>(i + 1)};
            return true;
        }
        if (i + 2 >= len) return false;
        long arg = code[i + 1] | (code[i + 2] << 8);
        arg |= prefix;
        i += 3;
        if (op == ARG_PREFIX) {
            if (++prefixes > 1) return false;
            prefix = arg << 16;
            continue;
        }
        *out = {op, arg, static_cast<int>(i)};
        return true;
    }
}

bool argument_in_range(const Insn& in, const CodeShape& s) {
    switch (in.op) {
    case PUSH_CONST:
        return in.arg < s.nconsts;
    case SET_NAME: case DEL_NAME: case SET_GLOBAL: case DEL_GLOBAL: case PUSH_NAME: case PUSH_GLOBAL:
    case SET_ATTRIBUTE: case DEL_ATTRIBUTE: case GET_ATTRIBUTE: case IMPORT_MODULE: case IMPORT_ATTRIBUTE:
        return in.arg < s.nnames;
    case PUSH_LOCAL: case SET_LOCAL: case DEL_LOCAL:
        return in.arg < s.nlocals;
    case PUSH_CELL: case PUSH_CELL_VALUE: case SET_CELL_VALUE:
        return in.arg < s.ncells;
    case COMPARE:
        return in.arg <= 11;
    case RAISE_VARARGS:
        return in.arg <= 3;
    case MAKE_SLICE:
        return in.arg == 2 || in.arg == 3;
    case DUP_TOPX:
        return in.arg >= 1 && in.arg <= 5;
    default:
        return true;
    }
}

// The stack depth an instruction needs before it runs.
int needs(const Insn& in, int effect) {
    switch (in.op) {
    case SWAP_TOP_TWO: return 2;
    case ROTATE_THREE: return 3;
    case ROTATE_FOUR: return 4;
    case COPY_TOP: return 1;
    case DUP_TOPX: return static_cast<int>(in.arg);
    case DICT_INSERT: return 3;
    case COMP_LIST_APPEND: case COMP_SET_ADD: return static_cast<int>(in.arg) + 1;
    case COMP_DICT_STORE: return static_cast<int>(in.arg) + 2;
    case WITH_EXIT: return 2;
    case BRANCH_IF_FALSE_KEEP: case BRANCH_IF_TRUE_KEEP: case ITERATE_OR_JUMP: case IMPORT_ATTRIBUTE:
    case UNPACK_FIXED: case UNPACK_STARRED: case YIELD_TOP: return 1;
    // Pure consumers: what they remove is all they touch.
    case DISCARD_TOP: case SET_NAME: case SET_GLOBAL: case SET_LOCAL: case SET_CELL_VALUE: case SET_FRAME_LOCALS:
    case SET_ATTRIBUTE: case DEL_ATTRIBUTE: case SET_SUBSCRIPT: case DEL_SUBSCRIPT: case RETURN_TOP:
    case BRANCH_IF_FALSE: case BRANCH_IF_TRUE: case DISPLAY_VALUE: case IMPORT_ALL_NAMES: case RAISE_VARARGS:
    case FINALLY_DONE:
        return -effect;
    default:
        break;
    }
    if (effect > 0) return 0;   // pushes only
    // Consumes -effect + 1 values and leaves one result; a zero effect on an operand-free
    // instruction (jumps, blocks, deletions of names) needs nothing.
    switch (in.op) {
    case JUMP_AHEAD: case JUMP_TO: case BEGIN_LOOP_BLOCK: case END_BLOCK: case END_HANDLER: case LOOP_BREAK:
    case LOOP_CONTINUE: case DEL_NAME: case DEL_GLOBAL: case DEL_LOCAL: case NO_OPERATION: case ARG_PREFIX:
        return 0;
    default:
        return 1 - effect;
    }
}

// The offset a jump lands on, or -1 for an instruction that does not jump.
long jump_target(const Insn& in) {
    switch (opcode_info(in.op).jump) {
    case Jump::Abs:
        return in.arg;
    case Jump::Rel:
        return in.next + in.arg;
    default:
        return -1;
    }
}

// Whether control goes on to the next instruction.
bool falls_through(int op) {
    switch (op) {
    case JUMP_AHEAD: case JUMP_TO: case RETURN_TOP: case RAISE_VARARGS: case LOOP_BREAK: case LOOP_CONTINUE:
        return false;
    default:
        return true;
    }
}

struct State {
    int depth;
    int blocks;
};

constexpr int kNotStart = -2;
constexpr int kNotReached = -1;

// Scratch space of the check, kept from one code object to the next: the check runs
// under the interpreter lock and calls nothing that could start another check.
struct Scratch {
    State* seen = nullptr;   // per offset: the first state seen there (depth kNotStart: inside
                             // an instruction)
    int* work = nullptr;
    Packed* insns = nullptr; // per instruction offset: the instruction decoded there
    size_t capacity = 0;     // offsets both arrays have room for
    bool reserve(size_t len) {
        if (len <= capacity) return true;
        size_t n = len < 1024 ? 1024 : len;
        auto* s = static_cast<State*>(std::realloc(seen, sizeof(State) * n));
        if (s) seen = s;
        auto* w = static_cast<int*>(std::realloc(work, sizeof(int) * (n * 2 + 16)));
        if (w) work = w;
        auto* d = static_cast<Packed*>(std::realloc(insns, sizeof(Packed) * n));
        if (d) insns = d;
        if (!s || !w || !d) return false;
        capacity = n;
        return true;
    }
    // A large code object's room is given back rather than kept for good.
    void release_if_large() {
        if (capacity <= 65536) return;
        std::free(seen);
        std::free(work);
        std::free(insns);
        seen = nullptr;
        work = nullptr;
        insns = nullptr;
        capacity = 0;
    }
};
Scratch scratch;


}  // namespace

bool verify_code(const char* bytes, Zv_ssize_t len, const CodeShape& shape) {
    const auto* code = reinterpret_cast<const unsigned char*>(bytes);
    if (len <= 0 || len > (1L << 30)) return len == 0;
    if (!scratch.reserve(static_cast<size_t>(len))) return false;
    State* seen = scratch.seen;
    int* work = scratch.work;
    Packed* insns = scratch.insns;
    for (Zv_ssize_t i = 0; i < len; i++) seen[i] = {kNotStart, kNotStart};
    bool ok = true;
    for (Zv_ssize_t i = 0; i < len;) {
        Insn in{};
        if (!decode(code, len, i, &in) || !argument_in_range(in, shape)) {
            ok = false;
            break;
        }
        seen[i] = {kNotReached, kNotReached};
        insns[i] = {static_cast<uint32_t>(in.arg), static_cast<uint8_t>(in.op), static_cast<uint8_t>(in.next - i)};
        i = in.next;
    }
    int top = 0;
    auto enter = [&](long at, State st) -> bool {
        if (at < 0 || at >= len || seen[at].depth == kNotStart) return false;
        if (st.depth < 0 || st.depth > shape.stacksize || st.blocks < 0 || st.blocks > MAX_BLOCKS) return false;
        State& old = seen[at];
        // The first depth that reaches an offset stands for it, as in the compiler's own depth
        // walk: a handler's reserve and the loops around it would otherwise add up on every
        // pass round a loop. The way on is entered before the jump, so that a block an
        // instruction opens counts where both ways meet.
        if (old.depth >= 0) return true;
        old = st;
        work[top++] = static_cast<int>(at);
        return true;
    };
    if (ok) ok = enter(0, {0, 0});
    while (ok && top > 0) {
        int at = work[--top];
        State st = seen[at];
        // Decoded once, by the pass above: every offset entered starts an instruction.
        const Insn in{insns[at].op, insns[at].arg, at + insns[at].size};
        int effect = stack_effect(in.op, static_cast<int>(in.arg));
        if (effect == ZV_NO_EFFECT) effect = 0;
        // Values an instruction consumes must be there before it runs.
        if (st.depth < needs(in, effect) || (in.op >= COMP_LIST_APPEND && in.op <= COMP_DICT_STORE && in.arg < 1)) {
            ok = false;
            break;
        }
        // Where the two ways out of a branch leave the stack differently, each edge gets its
        // own effect: the table's single figure is an upper bound meant for the compiler's
        // walk, and it would count one loop's leftover on every later pass round the loop.
        int jump_effect = effect;
        switch (in.op) {
        case ITERATE_OR_JUMP: jump_effect = -1; break;
        case BRANCH_IF_FALSE_KEEP: case BRANCH_IF_TRUE_KEEP: jump_effect = 0; effect = -1; break;
        case BEGIN_EXCEPT_BLOCK: case BEGIN_FINALLY_BLOCK: effect = 0; break;
        default: break;
        }
        State after = {st.depth + effect, st.blocks};
        switch (in.op) {
        case BEGIN_LOOP_BLOCK: case BEGIN_EXCEPT_BLOCK: case BEGIN_FINALLY_BLOCK:
            after.blocks++;
            break;
        case END_BLOCK: case END_HANDLER:
            if (st.blocks < 1) ok = false;
            after.blocks--;
            break;
        default:
            break;
        }
        if (!ok) break;
        if (falls_through(in.op) && in.next < len) ok = enter(in.next, after);
        long target = jump_target(in);
        if (ok && target >= 0) {
            State there = {st.depth + jump_effect, after.blocks};
            // A handler starts with its block replaced by the handler record.
            if (in.op == BEGIN_EXCEPT_BLOCK || in.op == BEGIN_FINALLY_BLOCK) there.blocks = st.blocks + 1;
            if (in.op == BEGIN_LOOP_BLOCK) there.blocks = st.blocks;
            if (!enter(target, there)) ok = false;
        }
        if (top > len * 2) ok = false;
    }
    scratch.release_if_large();
    return ok;
}

}  // namespace zv::marshal
