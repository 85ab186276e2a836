// The generated grammar tables: totals, labels, first sets and the accelerators.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "graminit.hpp"
#include "zv_grammar.h"
#include "zv_parser.h"

namespace {

// The reference is not const because the accelerator tests drop and rebuild tables inside this
// global. What one test leaves behind is what the next one in the same process sees.
ZvGrammar& g = _ZvParser_Grammar;

// The first set is a bitmap with one bit per label, lowest bit first: label 20 is byte 2 (20 >>
// 3), bit 4 (20 & 7). The label must be a real index, so a -1 from a failed lookup must not be
// passed in.
bool in_first(const ZvGrammarDfa* d, int label) {
    return (d->first_set[label >> 3] >> (label & 7)) & 1;
}

TEST(Grammar, TotalsOfTheStaticTables) {
    int states = 0, arcs = 0, empty = 0, accepting = 0, accept_only = 0;
    for (int i = 0; i < g.dfa_count; ++i) {
        const ZvGrammarDfa& d = g.dfas[i];
        // An automaton's type is its index plus 256, with no gaps: 81 automata span 256 to 336,
        // and 336 is the number of yield_expr below.
        EXPECT_EQ(d.type, 256 + i);
        EXPECT_EQ(d.initial, 0);
        states += d.state_count;
        for (int s = 0; s < d.state_count; ++s) {
            const ZvGrammarState& st = d.states[s];
            arcs += st.arc_count;
            for (int a = 0; a < st.arc_count; ++a) {
                // Label 0 is EMPTY. An arc with it consumes no token and marks its state as one
                // where the rule may end.
                if (st.arcs[a].label != 0) continue;
                ++empty;
                // Since the EMPTY arc has to be last, a state can hold at most one, so counting
                // these arcs also counts the accepting states.
                EXPECT_EQ(a, st.arc_count - 1) << d.name << " state " << s << ": EMPTY arc last";
                EXPECT_EQ(st.arcs[a].target, s);
                ++accepting;
                if (st.arc_count == 1) ++accept_only;
            }
        }
    }
    EXPECT_EQ(g.dfa_count, 81);
    EXPECT_EQ(states, 339);
    EXPECT_EQ(arcs, 546);
    EXPECT_EQ(empty, 138);
    EXPECT_EQ(accepting, 138);
    EXPECT_EQ(accept_only, 62);
    EXPECT_EQ(g.label_count, 168);
    EXPECT_EQ(g.start, 256);
}

TEST(Grammar, NonterminalNumbersAndNames) {
    EXPECT_EQ(zv::sym::single_input, 256);
    EXPECT_EQ(zv::sym::file_input, 257);
    EXPECT_EQ(zv::sym::eval_input, 258);
    EXPECT_EQ(zv::sym::encoding_decl, 335);
    EXPECT_EQ(zv::sym::yield_expr, 336);
    EXPECT_STREQ(ZvGrammar_FindDFA(&g, zv::sym::file_input)->name, "file_input");
    EXPECT_STREQ(ZvGrammar_FindDFA(&g, zv::sym::try_stmt)->name, "try_stmt");
    EXPECT_EQ(ZvGrammar_FindDFA(&g, zv::sym::try_stmt)->state_count, 13);
}

TEST(Grammar, LabelList) {
    EXPECT_EQ(g.labels[0].type, 0);
    EXPECT_STREQ(g.labels[0].text, "EMPTY");
    EXPECT_EQ(g.labels[1].type, 256);
    EXPECT_EQ(g.labels[2].type, NEWLINE);
    EXPECT_EQ(g.labels[7].type, ENDMARKER);
    EXPECT_EQ(g.labels[7].text, nullptr);
    EXPECT_EQ(g.labels[20].type, NAME);
    EXPECT_STREQ(g.labels[20].text, "def");
    EXPECT_EQ(g.labels[21].type, NAME);
    EXPECT_EQ(g.labels[21].text, nullptr);
    EXPECT_EQ(g.labels[123].type, NOTEQUAL);
    EXPECT_EQ(g.labels[124].type, NOTEQUAL);

    const char* keywords[] = {"def", "del", "pass", "break", "continue", "return", "raise",
                              "from", "import", "as", "global", "nonlocal", "assert", "if",
                              "elif", "else", "while", "for", "in", "try", "finally", "with",
                              "except", "lambda", "or", "and", "not", "is", "None", "True",
                              "False", "class", "yield"};
    int k = 0;
    // Label 0 is skipped because it has the text EMPTY but is no keyword. The other labels with
    // text must follow the order of the array, so a keyword added to the grammar shifts the
    // entries after it.
    for (int i = 1; i < g.label_count; ++i) {
        if (!g.labels[i].text) continue;
        ASSERT_LT(k, 33);
        EXPECT_EQ(g.labels[i].type, NAME);
        EXPECT_STREQ(g.labels[i].text, keywords[k]) << "label " << i;
        ++k;
    }
    EXPECT_EQ(k, 33);
}

TEST(Grammar, LabelRepr) {
    EXPECT_STREQ(ZvGrammar_LabelRepr(&g.labels[20]), "NAME(def)");
    EXPECT_STREQ(ZvGrammar_LabelRepr(&g.labels[1]), "NT256");
    EXPECT_STREQ(ZvGrammar_LabelRepr(&g.labels[0]), "EMPTY");
    // Label 7 is ENDMARKER, has no text and still prints as EMPTY, so the printed form does not
    // tell it from label 0.
    EXPECT_STREQ(ZvGrammar_LabelRepr(&g.labels[7]), "EMPTY");
    EXPECT_STREQ(ZvGrammar_LabelRepr(&g.labels[2]), "NEWLINE");
    EXPECT_STREQ(_ZvParser_TokenNames[54], "<ERRORTOKEN>");
    EXPECT_STREQ(_ZvParser_TokenNames[55], "<N_TOKENS>");
}

TEST(Grammar, FirstSets) {
    // A null text asks for a label without text: label_of(NAME, nullptr) passes over label 20,
    // whose text is def. The first match wins, and -1 means there is none.
    auto label_of = [](int type, const char* text) {
        for (int i = 0; i < g.label_count; ++i)
            if (g.labels[i].type == type &&
                (text ? g.labels[i].text && !std::strcmp(g.labels[i].text, text)
                      : !g.labels[i].text))
                return i;
        return -1;
    };
    const ZvGrammarDfa* atom = ZvGrammar_FindDFA(&g, zv::sym::atom);
    for (int t : {LPAR, LSQB, LBRACE, NAME, NUMBER, STRING, ELLIPSIS})
        EXPECT_TRUE(in_first(atom, label_of(t, nullptr))) << t;
    EXPECT_TRUE(in_first(atom, label_of(NAME, "None")));
    EXPECT_FALSE(in_first(atom, label_of(MINUS, nullptr)));
    const ZvGrammarDfa* argument = ZvGrammar_FindDFA(&g, zv::sym::argument);
    EXPECT_TRUE(in_first(argument, label_of(STAR, nullptr)));   // through star_expr
    EXPECT_TRUE(in_first(argument, label_of(NAME, "lambda")));
    EXPECT_FALSE(in_first(argument, label_of(DOUBLESTAR, nullptr)));
    const ZvGrammarDfa* stmt = ZvGrammar_FindDFA(&g, zv::sym::stmt);
    EXPECT_TRUE(in_first(stmt, label_of(AT, nullptr)));
    EXPECT_FALSE(in_first(stmt, label_of(NAME, "else")));
}

// A state's accelerator fields, the table's entries after them.
std::vector<int> state_snapshot(const ZvGrammarState& st) {
    std::vector<int> v{st.accel_lower, st.accel_upper, st.accepting};
    // The table covers labels from accel_lower up to but excluding accel_upper, hence the
    // difference as its length. A state without a table yields the three fields alone.
    if (st.accel) v.insert(v.end(), st.accel, st.accel + (st.accel_upper - st.accel_lower));
    return v;
}

// Every state's, in order.
std::vector<std::vector<int>> accel_snapshot() {
    std::vector<std::vector<int>> all;
    for (int i = 0; i < g.dfa_count; ++i)
        for (int s = 0; s < g.dfas[i].state_count; ++s) all.push_back(state_snapshot(g.dfas[i].states[s]));
    return all;
}

// Needs the tables as compiled in: it checks that they are static, then leaves built ones in their
// place, so it relies on no earlier test in the process having removed them.
TEST(Grammar, TablesMadeWithTheGrammarAreTheOnesTheParserBuilds) {
    ASSERT_EQ(g.accelerated, 1);
    const ZvGrammarState& expr_stmt = ZvGrammar_FindDFA(&g, zv::sym::expr_stmt)->states[0];
    ASSERT_NE(expr_stmt.accel, nullptr);
    EXPECT_TRUE(zv::grammar_accel_is_static(expr_stmt.accel));
    std::vector<std::vector<int>> made = accel_snapshot();
    ZvGrammar_RemoveAccelerators(&g);
    ZvGrammar_AddAccelerators(&g);
    EXPECT_FALSE(zv::grammar_accel_is_static(expr_stmt.accel));
    std::vector<std::vector<int>> built = accel_snapshot();
    ASSERT_EQ(made.size(), built.size());
    for (size_t k = 0; k < made.size(); ++k) EXPECT_EQ(made[k], built[k]) << "state " << k;
}

TEST(Grammar, AcceleratorsAreBuiltAndRebuiltIdentically) {
    ZvGrammar_AddAccelerators(&g);
    ASSERT_EQ(g.accelerated, 1);
    // Snapshot one automaton's tables.
    const ZvGrammarDfa* arglist = ZvGrammar_FindDFA(&g, zv::sym::arglist);
    const ZvGrammarState& s0 = arglist->states[0];
    int star = -1;
    for (int i = 0; i < g.label_count; ++i)
        if (g.labels[i].type == STAR) star = i;
    ASSERT_GE(star, s0.accel_lower);
    ASSERT_LT(star, s0.accel_upper);
    // The table is indexed by label minus accel_lower, which is why both bounds are asserted
    // first.
    int entry = s0.accel[star - s0.accel_lower];
    // A shift along the STAR arc, not a push of argument.
    EXPECT_EQ(entry & 0x80, 0);
    // STAR can also begin an argument, as FirstSets shows, so the table has to settle between the
    // two. Bit 0x80 is clear for a shift, and the entry is then the arc's target state.
    int star_target = -1;
    for (int a = 0; a < s0.arc_count; ++a)
        if (s0.arcs[a].label == star) star_target = s0.arcs[a].target;
    EXPECT_EQ(entry, star_target);

    std::vector<std::vector<int>> before = accel_snapshot();
    ZvGrammar_RemoveAccelerators(&g);
    EXPECT_EQ(g.accelerated, 0);
    EXPECT_EQ(arglist->states[0].accel, nullptr);
    // Creating a parser is what rebuilds the missing tables; the parser itself is not needed and
    // is deleted at once.
    ZvParserState* ps = ZvParser_New(&g, zv::sym::file_input);
    ASSERT_NE(ps, nullptr);
    ZvParser_Delete(ps);
    EXPECT_EQ(g.accelerated, 1);
    size_t k = 0;
    for (int i = 0; i < g.dfa_count; ++i)
        for (int s = 0; s < g.dfas[i].state_count; ++s) {
            const ZvGrammarState& st = g.dfas[i].states[s];
            EXPECT_EQ(state_snapshot(st), before[k++]) << g.dfas[i].name << " state " << s;
            // Accept-only states keep no table.
            if (st.arc_count == 1 && st.arcs[0].label == 0) {
                EXPECT_EQ(st.accepting, 1);
                EXPECT_EQ(st.accel, nullptr);
            }
        }
}

}  // namespace
