// Accelerator tables: per state, one entry per label that the state can accept, so that
// each parser step is one indexed lookup instead of a search over arcs and first sets.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "graminit.hpp"
#include "zv_grammar.h"

namespace {

// The grammar comes with its tables made at build time; only tables built here are freed.
void release(int* table) {
    if (!zv::grammar_accel_is_static(table)) std::free(table);
}

void fixstate(ZvGrammar* g, ZvGrammarState* s) {
    int nl = g->label_count;
    s->accepting = 0;
    // Building again (a caller that did not look at accelerated) replaces the old table.
    release(s->accel);
    s->accel = nullptr;
    int* accel = static_cast<int*>(std::malloc(static_cast<size_t>(nl) * sizeof(int)));
    if (!accel) {
        std::fputs("no mem to build parser accelerators\n", stderr);
        std::exit(1);
    }
    for (int k = 0; k < nl; ++k) accel[k] = -1;
    // Entries outside [lo, hi] stay -1: the scans for the table's bounds start there.
    int lo = nl, hi = -1;
    for (int k = 0; k < s->arc_count; ++k) {
        const ZvGrammarArc& a = s->arcs[k];
        int lbl = a.label;
        int type = g->labels[lbl].type;
        if (a.target >= (1 << 7)) {
            std::printf("XXX too many states!\n");
            continue;
        }
        if (ZV_ISNONTERMINAL(type)) {
            if (type - ZV_NT_OFFSET >= (1 << 7)) {
                std::printf("XXX too high nonterminal number!\n");
                continue;
            }
            const ZvGrammarDfa* d1 = ZvGrammar_FindDFA(g, type);
            // First sets are sparse: a byte at a time, the labels of its set bits.
            for (int base = 0; base < nl; base += 8) {
                unsigned bits = d1->first_set[base >> 3];
                for (; bits != 0; bits &= bits - 1) {
                    int ibit = base + __builtin_ctz(bits);
                    if (ibit >= nl) break;
                    if (accel[ibit] != -1) std::printf("XXX ambiguity!\n");
                    accel[ibit] = ((type - ZV_NT_OFFSET) << 8) | 0x80 | a.target;
                    lo = ibit < lo ? ibit : lo;
                    hi = ibit > hi ? ibit : hi;
                }
            }
        } else if (lbl == 0) {
            s->accepting = 1;
        } else if (lbl >= 0 && lbl < nl) {
            accel[lbl] = a.target;
            lo = lbl < lo ? lbl : lo;
            hi = lbl > hi ? lbl : hi;
        }
    }
    int upper = hi + 1;
    while (upper > 0 && accel[upper - 1] == -1) --upper;
    if (upper > 0) {
        int lower = lo;
        while (accel[lower] == -1) ++lower;
        int* table = static_cast<int*>(std::malloc(static_cast<size_t>(upper - lower) * sizeof(int)));
        if (!table) {
            std::fputs("no mem to add parser accelerators\n", stderr);
            std::exit(1);
        }
        s->accel_lower = lower;
        s->accel_upper = upper;
        std::memcpy(table, accel + lower, static_cast<size_t>(upper - lower) * sizeof(int));
        s->accel = table;
    }
    std::free(accel);
}

}  // namespace

extern "C" {

ZV_API void ZvGrammar_AddAccelerators(ZvGrammar* g) {
    for (int i = 0; i < g->dfa_count; ++i) {
        ZvGrammarDfa* d = &g->dfas[i];
        for (int j = 0; j < d->state_count; ++j) fixstate(g, &d->states[j]);
    }
    g->accelerated = 1;
}

ZV_API void ZvGrammar_RemoveAccelerators(ZvGrammar* g) {
    g->accelerated = 0;
    for (int i = 0; i < g->dfa_count; ++i) {
        ZvGrammarDfa* d = &g->dfas[i];
        for (int j = 0; j < d->state_count; ++j) {
            release(d->states[j].accel);
            d->states[j].accel = nullptr;
        }
    }
}

}  // extern "C"
