// The pattern engine over generated code: random nestings of every instruction, and the
// same code with words changed at random, go through the validator and, when accepted,
// through the matcher and the search. Nothing may crash, hang or read outside the code
// or the subject (the sanitizer build checks the reads).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "../../fuzz/kro_fuzz_body.hpp"

namespace {

using Words = std::vector<uint16_t>;

// Builds word sequences for the tests below from one random stream. seq strings items together,
// item emits one instruction and calls seq or itself for nested bodies, and set_items supplies the
// contents of the set forms. Sequences come back without a closing word, so the caller appends 1
// to the outermost one. The rest of the care goes into skip words: each is a relative distance, so
// a change to an instruction's layout means recomputing its skip too.
struct Gen {
    std::mt19937 rng;
    explicit Gen(unsigned seed) : rng(seed) {}
    // Uniform in 0 to n - 1. n must be at least 1: with 0 the unsigned upper bound wraps to the
    // largest value and the result could be any number.
    unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); }
    uint16_t ch() {
        static const uint16_t chars[] = {'a', 'b', '\n', '_', '9', 0x141, 0xC4, 'A'};
        return chars[pick(8)];
    }

    // One to three set members, without the closing 0, which the callers add after measuring the
    // size for their skip word.
    Words set_items() {
        Words w;
        for (unsigned n = pick(3) + 1; n; n--) {
            switch (pick(5)) {
            case 0: w.insert(w.end(), {19, ch()}); break;
            // The upper end is 'a' plus 0 to 25, so it is not below the lower end.
            case 1: w.insert(w.end(), {27, 'a', static_cast<uint16_t>('a' + pick(26))}); break;
            case 2: w.insert(w.end(), {9, static_cast<uint16_t>(pick(18))}); break;
            case 3: w.push_back(26); break;
            default: {
                w.push_back(10);
                // Sixteen full words follow the 10, each the low 16 bits of a fresh draw.
                for (int i = 0; i < 16; i++) w.push_back(static_cast<uint16_t>(rng()));
            }
            }
        }
        return w;
    }

    Words seq(int depth, int groups) {
        Words w;
        for (unsigned n = pick(4) + 1; n; n--) {
            Words one = item(depth, groups);
            w.insert(w.end(), one.begin(), one.end());
        }
        return w;
    }

    Words item(int depth, int groups) {
        // Kinds 0 to 7 hold no nested body, so limiting the choice to them once depth passes 3
        // ends the recursion. Items at depths 0 to 3 may still nest.
        unsigned kind = depth > 3 ? pick(8) : pick(16);
        switch (kind) {
        case 0: return {19, ch()};
        case 1: return {static_cast<uint16_t>(20 + 4 * pick(2)), ch()};
        case 2: return {static_cast<uint16_t>(2 + pick(2))};
        case 3: return {6, static_cast<uint16_t>(pick(12))};
        // The operand runs from 0 to 2 * groups + 1; with one group that is 0 to 3.
        case 4: return {21, static_cast<uint16_t>(pick(2 * groups + 2))};
        // The group operand is below groups, which must therefore be at least 1 here and in case
        // 14.
        case 5: return {static_cast<uint16_t>(12 + 2 * pick(2)), static_cast<uint16_t>(pick(groups))};
        case 6: {
            Words items = set_items();
            // The skip is counted from its own position, index 1, and lands just past the closing
            // 0. With items {19, 'a'} it is 4, and 1 + 4 = 5 is the length of the whole
            // instruction.
            Words w = {static_cast<uint16_t>(15 + pick(2)), static_cast<uint16_t>(items.size() + 2)};
            w.insert(w.end(), items.begin(), items.end());
            w.push_back(0);
            return w;
        }
        case 7: return {24, ch()};
        case 8:
        case 9: {
            Words body = pick(2) ? item(depth + 1, groups) : seq(depth + 1, groups);
            // hi is either 65535 or at most 2 above lo, so the pair is in order.
            uint16_t lo = static_cast<uint16_t>(pick(3)), hi = pick(2) ? 65535 : static_cast<uint16_t>(lo + pick(3));
            Words w;
            if (kind == 8) {
                // Here the skip lands past the closing 1: a body of 2 words gives 6, and 1 + 6 = 7
                // is the full length.
                w = {static_cast<uint16_t>(pick(2) ? 29 : 31), static_cast<uint16_t>(body.size() + 4), lo, hi};
                w.insert(w.end(), body.begin(), body.end());
                w.push_back(1);
            } else {
                // The skip is one shorter than in the other repeat form, because it must land on
                // the closing 22 or 23 and not past it. A body of 2 words gives 5, and index 6 is
                // that last word.
                w = {28, static_cast<uint16_t>(body.size() + 3), lo, hi};
                w.insert(w.end(), body.begin(), body.end());
                w.push_back(static_cast<uint16_t>(22 + pick(2)));
            }
            return w;
        }
        case 10:
        case 11: {
            std::vector<Words> bodies;
            for (unsigned n = pick(3) + 1; n; n--) bodies.push_back(seq(depth + 1, groups));
            // The full length has to be known before writing, since each branch ends in a jump to
            // the end: 2 covers the leading 7 and the closing 0, and each branch adds its body
            // plus a skip word, the 18 and the jump distance.
            size_t total = 2;
            for (auto& b : bodies) total += b.size() + 3;
            Words w = {7};
            for (auto& b : bodies) {
                // here is the index of this branch's skip word. Adding t gives the index of the
                // next branch's skip word, or of the closing 0 after the last branch.
                size_t here = w.size(), t = b.size() + 3;
                w.push_back(static_cast<uint16_t>(t));
                w.insert(w.end(), b.begin(), b.end());
                w.push_back(18);
                // here + t - 1 is the index of this very word, so the distance leads just past the
                // closing 0. Two one-word bodies make total 10: the first jump sits at index 4 and
                // holds 6, the second at index 8 and holds 2.
                w.push_back(static_cast<uint16_t>(total - (here + t - 1)));
            }
            w.push_back(0);
            return w;
        }
        case 12:
        case 13: {
            Words body = seq(depth + 1, groups);
            // The skip at index 1 reaches past the closing 1: a body of 2 words gives 5, and the
            // instruction is 6 words long.
            Words w = {static_cast<uint16_t>(4 + pick(2)), static_cast<uint16_t>(body.size() + 3),
                       static_cast<uint16_t>(pick(3))};
            w.insert(w.end(), body.begin(), body.end());
            w.push_back(1);
            return w;
        }
        case 14: {
            Words yes = seq(depth + 1, groups);
            Words w = {13, static_cast<uint16_t>(pick(groups))};
            if (pick(2)) {
                Words no = seq(depth + 1, groups);
                // This skip is counted from the group word at index 1, not from its own position
                // at index 2. With a yes part of 1 word it is 5, and 1 + 5 = 6 is where the no
                // part starts, behind the 18 and its distance.
                w.push_back(static_cast<uint16_t>(yes.size() + 4));
                w.insert(w.end(), yes.begin(), yes.end());
                w.push_back(18);
                w.push_back(static_cast<uint16_t>(no.size() + 1));
                w.insert(w.end(), no.begin(), no.end());
            } else {
                // Without a no part the same count from the group word leads to the end of the yes
                // part.
                w.push_back(static_cast<uint16_t>(yes.size() + 2));
                w.insert(w.end(), yes.begin(), yes.end());
            }
            return w;
        }
        default: {
            Words items = set_items();
            // The skip spans the three words after it, the items and the closing 0, and lands just
            // past that 0.
            Words w = {17, static_cast<uint16_t>(4 + items.size() + 1), 4, static_cast<uint16_t>(pick(2)), 65535};
            w.insert(w.end(), items.begin(), items.end());
            w.push_back(0);
            return w;
        }
        }
    }
};

TEST(KroRandomCode, GeneratedAndMutatedCodeNeverCrashes) {
    Gen gen(20031017);
    int accepted = 0, mutated_accepted = 0;
    for (int round = 0; round < 4000; round++) {
        int groups = static_cast<int>(gen.pick(4)) + 1;
        Words code = gen.seq(0, groups);
        // The final 1 closes the program; seq leaves it out so that its results can be nested.
        code.push_back(1);
        if (kro_fuzz::run_code(code.data(), static_cast<Zv_ssize_t>(code.size()), groups)) accepted++;
        for (int m = 0; m < 4; m++) {
            // Each mutant starts from the intact code, so changes do not pile up over the four
            // rounds.
            Words bad = code;
            for (unsigned k = gen.pick(3) + 1; k; k--) {
                size_t at = gen.pick(static_cast<unsigned>(bad.size()));
                // Half of the replacements stay below 40, where the instruction numbers used above
                // lie, so that a mutant is more often plausible; the others are arbitrary 16-bit
                // words. The same position may be hit twice, and the final 1 may be hit too.
                bad[at] = gen.pick(2) ? static_cast<uint16_t>(gen.pick(40)) : static_cast<uint16_t>(gen.rng());
            }
            // One run in three declares zero groups, so code that names a group meets a count that
            // does not cover it.
            if (kro_fuzz::run_code(bad.data(), static_cast<Zv_ssize_t>(bad.size()), gen.pick(3) ? groups : 0))
                mutated_accepted++;
        }
    }
    // The generator builds sound code: nearly all of it must pass, or the matcher was
    // hardly exercised.
    EXPECT_GT(accepted, 3900);
    // If all 16000 mutants were turned down, the changed code would have tested the validator
    // alone and not the matcher.
    EXPECT_GT(mutated_accepted, 0);
}

TEST(KroRandomCode, RandomWordsNeverCrash) {
    std::mt19937 rng(1017);
    for (int round = 0; round < 20000; round++) {
        Words code(1 + rng() % 24);
        // Two words in three are below 34 and the rest below 70, which keeps many of them in the
        // range of instruction numbers; uniform 16-bit words would seldom look like code.
        for (auto& w : code) w = static_cast<uint16_t>(rng() % 3 ? rng() % 34 : rng() % 70);
        code.back() = 1;
        // The verdict is ignored: the test is that the call returns at all, for group counts 0 to
        // 5.
        kro_fuzz::run_code(code.data(), static_cast<Zv_ssize_t>(code.size()), static_cast<Zv_ssize_t>(rng() % 6));
    }
}

}  // namespace
