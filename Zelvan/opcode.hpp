// The opcode enum and the per-opcode facts, all generated from opcodes.def.
#pragma once

#include <cstdint>

namespace zv {

// Opcodes from this number on carry a 16-bit argument (a 3-byte instruction).
inline constexpr int FIRST_ARG_OPCODE = 90;
// The block kind that an exception handler pushes while it runs; the other kinds are
// the opcodes that pushed them (BEGIN_LOOP_BLOCK and so on).
inline constexpr int HANDLER_BLOCK = 257;
// Depth of the block stack of a frame.
inline constexpr int MAX_BLOCKS = 20;
// The stack effect of the opcodes that never reach the depth computation.
inline constexpr int ZV_NO_EFFECT = -0x7fffffff;

enum Opcode : int {
#define ZV_OP(name, number, effect, dispatch, jump) name = number,
#include "opcodes.def"
#undef ZV_OP
};

enum class Dispatch : std::uint8_t { None, Fast, Ordinary, Predicts, Branch, Unwinds, Yields, Raises, Prefix };
enum class Jump : std::uint8_t { None, Abs, Rel };

struct OpcodeInfo {
    const char* name;   // nullptr for a number with no instruction
    Dispatch dispatch;
    Jump jump;
};

namespace opcode_detail {

// Two rows with one number give two equal case labels: the build stops here.
constexpr bool numbers_are_unique() {
    switch (0) {
#define ZV_OP(name, number, effect, dispatch, jump) case number:
#include "opcodes.def"
#undef ZV_OP
        default:
            break;
    }
    return true;
}
static_assert(numbers_are_unique());

struct Table {
    OpcodeInfo rows[256];
};

constexpr Table make_table() {
    Table t{};
    for (auto& r : t.rows) r = {nullptr, Dispatch::None, Jump::None};
#define ZV_OP(name_, number, effect, dispatch_, jump_) \
    t.rows[number] = {#name_, Dispatch::dispatch_, Jump::jump_};
#include "opcodes.def"
#undef ZV_OP
    return t;
}

inline constexpr Table kTable = make_table();

constexpr int count_rows() {
    int n = 0;
#define ZV_OP(name, number, effect, dispatch, jump) ++n;
#include "opcodes.def"
#undef ZV_OP
    return n;
}
static_assert(count_rows() == 99, "the instruction set has 99 opcodes");

}  // namespace opcode_detail

inline constexpr const OpcodeInfo& opcode_info(int op) {
    return opcode_detail::kTable.rows[op & 0xff];
}

// Name of an opcode, or nullptr when the number has no instruction.
inline constexpr const char* opcode_name(int op) {
    return op >= 0 && op < 256 ? opcode_info(op).name : nullptr;
}

inline constexpr bool has_argument(int op) { return op >= FIRST_ARG_OPCODE; }

// Positional count plus twice the keyword-pair count of a call argument.
#define ZV_NARGS(a) (((a) & 0xff) + 2 * (((a) >> 8) & 0xff))

// Net change of the value-stack depth; ZV_NO_EFFECT for NO_OPERATION, ARG_PREFIX and the
// numbers with no instruction.
constexpr int stack_effect(int op, int arg) {
    switch (op) {
#define ZV_OP(name, number, effect, dispatch, jump) \
    case number:                                    \
        return (effect);
#include "opcodes.def"
#undef ZV_OP
    }
    return ZV_NO_EFFECT;
}

}  // namespace zv
