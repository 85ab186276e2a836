// The LL(1) parser: an explicit stack of automata; every token is shifted, opens a
// nonterminal, or closes accepting automata, each decision one accelerator lookup.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zv_parser.h"

namespace {

ZvParserStackEntry* stack_end(ZvParserState* ps) { return &ps->stack[ZV_PARSER_MAXSTACK]; }
bool stack_empty(ZvParserState* ps) { return ps->top == stack_end(ps); }

int s_push(ZvParserState* ps, ZvGrammarDfa* d, ZvNode* parent) {
    if (ps->top == ps->stack) {
        std::fputs("s_push: parser stack overflow\n", stderr);
        return PARSE_NO_MEMORY;
    }
    ZvParserStackEntry* top = --ps->top;
    top->dfa = d;
    top->parent = parent;
    top->state = 0;
    return 0;
}

void s_reset(ZvParserState* ps) { ps->top = stack_end(ps); }

void s_pop(ZvParserState* ps) { ++ps->top; }

// The label of a token: a keyword label for a NAME that spells a keyword, else the first
// label of the token type without text. The answers of a linear search over the labels are
// kept per grammar: one entry per token type, and the keyword labels grouped by their first
// character, so a token costs at most a few string comparisons.
struct LabelIndex {
    const ZvGrammar* grammar = nullptr;
    int label_count = 0;
    short by_type[N_TOKENS] = {};
    short keyword_start[257] = {};   // keyword entries for first byte c: [start[c], start[c + 1])
    short keywords[64] = {};      // label numbers, in label order within each first byte
    bool usable = false;
};

constinit LabelIndex label_index;

void build_label_index(const ZvGrammar* g) {
    LabelIndex& x = label_index;
    x.grammar = g;
    x.label_count = g->label_count;
    x.usable = false;
    // One pass over the labels: the first text-free label of each token type, and the
    // number of keywords for each first byte.
    for (int t = 0; t < N_TOKENS; ++t) x.by_type[t] = -1;
    int per_byte[256] = {};
    int count = 0;
    for (int i = 0; i < g->label_count; ++i) {
        const ZvGrammarLabel* l = &g->labels[i];
        if (!l->text) {
            if (l->type >= 0 && l->type < N_TOKENS && x.by_type[l->type] < 0) x.by_type[l->type] = static_cast<short>(i);
        } else if (l->type == NAME) {
            ++per_byte[static_cast<unsigned char>(l->text[0])];
            ++count;
        }
    }
    if (count > 64) return;   // too many keywords: fall back to the search
    int next[256];
    count = 0;
    for (int c = 0; c < 256; ++c) {
        x.keyword_start[c] = static_cast<short>(count);
        next[c] = count;
        count += per_byte[c];
    }
    x.keyword_start[256] = static_cast<short>(count);
    // A second pass puts each byte's keywords in label order.
    for (int i = 0; i < g->label_count; ++i) {
        const ZvGrammarLabel* l = &g->labels[i];
        if (l->text && l->type == NAME) x.keywords[next[static_cast<unsigned char>(l->text[0])]++] = static_cast<short>(i);
    }
    x.usable = true;
}

int classify_slow(const ZvGrammar* g, int type, const char* text) {
    int n = g->label_count;
    if (type == NAME) {
        for (int i = 0; i < n; ++i) {
            const ZvGrammarLabel* l = &g->labels[i];
            if (l->type == NAME && l->text && l->text[0] == text[0] &&
                std::strcmp(l->text, text) == 0)
                return i;
        }
    }
    for (int i = 0; i < n; ++i) {
        const ZvGrammarLabel* l = &g->labels[i];
        if (l->type == type && !l->text) return i;
    }
    return -1;
}

int classify(ZvParserState* ps, int type, const char* text) {
    const ZvGrammar* g = ps->grammar;
    if (g->label_count == 0) return -1;
    if (label_index.grammar != g || label_index.label_count != g->label_count) build_label_index(g);
    if (!label_index.usable || type < 0 || type >= N_TOKENS) return classify_slow(g, type, text);
    if (type == NAME) {
        unsigned char c = static_cast<unsigned char>(text[0]);
        for (int k = label_index.keyword_start[c]; k < label_index.keyword_start[c + 1]; ++k) {
            int i = label_index.keywords[k];
            if (std::strcmp(g->labels[i].text, text) == 0) return i;
        }
    }
    return label_index.by_type[type];
}

int shift(ZvParserStackEntry* top, int type, char* text, int newstate, int line, int column) {
    int err = ZvNode_AddChild(top->parent, type, text, line, column);
    if (err) return err;
    top->state = newstate;
    return 0;
}

int push(ZvParserState* ps, int type, ZvGrammarDfa* d, int newstate, int line, int column) {
    ZvParserStackEntry* top = ps->top;
    ZvNode* n = top->parent;
    int err = ZvNode_AddChild(n, type, nullptr, line, column);
    if (err) return err;
    top->state = newstate;
    return s_push(ps, d, &n->children[n->child_count - 1]);
}

}  // namespace

extern "C" {

ZV_API ZvParserState* ZvParser_New(ZvGrammar* g, int start) {
    if (!g->accelerated) ZvGrammar_AddAccelerators(g);
    auto* ps = static_cast<ZvParserState*>(std::malloc(sizeof(ZvParserState)));
    if (!ps) return nullptr;
    ps->grammar = g;
    ps->flags = 0;
    ps->tree = ZvNode_New(start);
    if (!ps->tree) {
        std::free(ps);
        return nullptr;
    }
    s_reset(ps);
    (void)s_push(ps, ZvGrammar_FindDFA(g, start), ps->tree);
    return ps;
}

ZV_API void ZvParser_Delete(ZvParserState* ps) {
    ZvNode_Free(ps->tree);
    std::free(ps);
}

ZV_API int ZvParser_AddToken(ZvParserState* ps, int type, char* text, int line, int column,
                             int* expected) {
    int ilabel = classify(ps, type, text ? text : "");
    if (ilabel < 0) return PARSE_SYNTAX_ERROR;
    for (;;) {
        ZvGrammarDfa* d = ps->top->dfa;
        ZvGrammarState* s = &d->states[ps->top->state];
        if (s->accel && ilabel >= s->accel_lower && ilabel < s->accel_upper) {
            int x = s->accel[ilabel - s->accel_lower];
            if (x != -1) {
                if (x & 0x80) {
                    int nt = (x >> 8) + ZV_NT_OFFSET;
                    int arrow = x & 0x7F;
                    ZvGrammarDfa* d1 = ZvGrammar_FindDFA(ps->grammar, nt);
                    int err = push(ps, nt, d1, arrow, line, column);
                    if (err) return err;
                    continue;
                }
                int err = shift(ps->top, type, text, x, line, column);
                if (err) return err;
                // Accept-only states are left at once rather than on the next token.
                for (;;) {
                    ZvGrammarState* st = &ps->top->dfa->states[ps->top->state];
                    if (!(st->accepting && st->arc_count == 1)) break;
                    s_pop(ps);
                    if (stack_empty(ps)) return PARSE_DONE;
                }
                return PARSE_OK;
            }
        }
        if (s->accepting) {
            s_pop(ps);
            if (stack_empty(ps)) return PARSE_SYNTAX_ERROR;
            continue;
        }
        if (expected) {
            *expected = (s->accel && s->accel_upper == s->accel_lower + 1)
                            ? ps->grammar->labels[s->accel_lower].type
                            : -1;
        }
        return PARSE_SYNTAX_ERROR;
    }
}

}  // extern "C"
