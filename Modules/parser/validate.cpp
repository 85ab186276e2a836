// The checks a parse tree built from sequences must pass: one validator per nonterminal,
// each accepting only the shapes the AST builder knows how to read. Each returns 1, or 0
// with ParserError set (or with nothing set, leaving the report to its caller). No
// validator reads a child that does not exist, and the builder's depth limit bounds
// their recursion.
#include <cstring>

#include "zelvan.h"
#include "parser.hpp"
#include "graminit.hpp"

namespace {

namespace S = zv::sym;
using zvparser::parser_error;

using Node = ZvNode;

inline int nch(const Node* n) { return n->child_count; }
// Neither this nor rchild checks its index, so a validator must test the child count before it
// reaches for a child. The && chains below rely on that: the count test stands to the left of the
// reads it guards.
inline Node* child(const Node* n, int i) { return &n->children[i]; }
// Takes a negative index counted from the end: with five children, rchild(n, -1) is child 4 and
// rchild(n, -2) is child 3. This lets one expression find the closing colon and suite whatever
// optional children come before them.
inline Node* rchild(const Node* n, int i) { return &n->children[n->child_count + i]; }
inline int type_of(const Node* n) { return n->type; }
inline bool is_even(int n) { return (n & 1) == 0; }
inline bool is_odd(int n) { return (n & 1) == 1; }

// Returns 0 so that a validator can report and fail in a single return statement. It replaces an
// error that is already pending; use error_if_unset where a deeper message should survive.
int error(const char* message) {
    ZvErr_SetString(parser_error, message);
    return 0;
}

// Keeps an error raised further down the tree and supplies message only when a validator failed
// silently. It returns 0 in both cases.
int error_if_unset(const char* message) {
    if (!ZvErr_Occurred()) ZvErr_SetString(parser_error, message);
    return 0;
}

// A node without text matches nothing, so callers may pass nonterminals or textless tokens without
// a null check of their own.
bool text_is(const Node* n, const char* text) { return n->text && std::strcmp(n->text, text) == 0; }

// Raises on a mismatch, so it is an assertion rather than a probe. Code that chooses between
// alternatives compares type_of directly and calls this only for the last one left.
int validate_ntype(const Node* n, int t) {
    if (type_of(n) == t) return 1;
    ZvErr_Format(parser_error, "Expected node type %d, got %d.", t, type_of(n));
    return 0;
}

// Sets an error only when the count differs from num. Several callers have already found the count
// to be wrong and pass a num it cannot equal, purely to raise this message.
int validate_numnodes(const Node* n, int num, const char* name) {
    if (nch(n) == num) return 1;
    ZvErr_Format(parser_error, "Illegal number of children for %s node.", name);
    return 0;
}

// Compares the type before the text, so a wrong token is reported by its type number. A null text
// accepts whatever spelling the token carries.
int validate_terminal(const Node* n, int type, const char* text) {
    if (!validate_ntype(n, type)) return 0;
    if (text && !text_is(n, text)) {
        ZvErr_Format(parser_error, "Illegal terminal: expected \"%s\"", text);
        return 0;
    }
    return 1;
}

int validate_name(const Node* n, const char* text) { return validate_terminal(n, NAME, text); }
int validate_colon(const Node* n) { return validate_terminal(n, COLON, ":"); }
int validate_comma(const Node* n) { return validate_terminal(n, COMMA, ","); }
int validate_lparen(const Node* n) { return validate_terminal(n, LPAR, "("); }
int validate_rparen(const Node* n) { return validate_terminal(n, RPAR, ")"); }
int validate_equal(const Node* n) { return validate_terminal(n, EQUAL, "="); }
int validate_semi(const Node* n) { return validate_terminal(n, SEMI, ";"); }
int validate_star(const Node* n) { return validate_terminal(n, STAR, "*"); }
int validate_doublestar(const Node* n) { return validate_terminal(n, DOUBLESTAR, "**"); }
// Passes no expected text, so the NEWLINE token is judged by its type alone.
int validate_newline(const Node* n) { return validate_terminal(n, NEWLINE, nullptr); }
int validate_dedent(const Node* n) { return validate_terminal(n, DEDENT, ""); }

using Validator = int (*)(const Node*);

// Accepts item ("," item)* with an optional trailing comma. The node's type and its first item are
// checked up front, and an empty list fails before child 0 is read.
int validate_repeating_list(const Node* n, int list_type, Validator item, const char* name) {
    int count = nch(n);
    int res = count && validate_ntype(n, list_type) && item(child(n, 0));
    if (!res) {
        // An empty list gets here with no error set, and the count of 0 differs from 1, so the
        // message is raised. An error from the type check or the item is left in place.
        if (!ZvErr_Occurred()) validate_numnodes(n, 1, name);
        return 0;
    }
    // An even count means the last child must be a trailing comma. Dropping it makes the count
    // odd, so pos + 1 stays in range below: for "a , b ," the comma at 3 is checked, count becomes
    // 3, and the loop reads children 1 and 2.
    if (is_even(count)) res = validate_comma(child(n, --count));
    for (int pos = 1; res && pos < count; pos += 2) res = validate_comma(child(n, pos)) && item(child(n, pos + 1));
    return res;
}

// operand (op operand)*, where each op is one of two token types.
int validate_chain_two_ops(const Node* n, Validator operand, int op1, int op2) {
    // The node's own type is not looked at here; callers check it first. An even count, which
    // would leave an operator without its right operand, fails with no error set.
    int count = nch(n);
    int res = is_odd(count) && operand(child(n, 0));
    for (int pos = 1; res && pos < count; pos += 2) {
        // The first alternative is compared without raising. Only when it does not match does
        // validate_ntype run, so a valid op1 never leaves an error behind, and a wrong token is
        // reported as not being op2.
        if (type_of(child(n, pos)) != op1) res = validate_ntype(child(n, pos), op2);
        if (res) res = operand(child(n, pos + 1));
    }
    return res;
}

// operand (sep operand)* with separators checked by their text.
int validate_chain(const Node* n, int type, Validator operand, int sep_type, const char* sep) {
    // The odd count guarantees that each separator at an odd position has an operand after it:
    // five children give operands at 0, 2 and 4 and separators at 1 and 3. A single operand with
    // no separator is valid too.
    int count = nch(n);
    int res = validate_ntype(n, type) && is_odd(count) && operand(child(n, 0));
    for (int pos = 1; res && pos < count; pos += 2)
        res = validate_terminal(child(n, pos), sep_type, sep) && operand(child(n, pos + 1));
    return res;
}

// The grammar is mutually recursive (a suite holds statements, which hold suites; an atom holds
// tests, which lead back to atoms), so these must be declared before the definitions that use
// them.
int validate_node(const Node* n);
int validate_suite(const Node* n);
int validate_test(const Node* n);
int validate_or_test(const Node* n);
int validate_expr(const Node* n);
int validate_factor(const Node* n);
int validate_testlist(const Node* n);
int validate_exprlist(const Node* n);
int validate_arglist(const Node* n);
int validate_comp_for(const Node* n);
int validate_comp_iter(const Node* n);
int validate_yield_expr(const Node* n);
int validate_stmt(const Node* n);
int validate_varargslist(const Node* n);
int validate_test_nocond(const Node* n);
int validate_comp_if(const Node* n);

// Anything that is not a yield_expr is handed to validate_testlist, whose type check then reports
// the mismatch.
int validate_yield_or_testlist(const Node* n) {
    return type_of(n) == S::yield_expr ? validate_yield_expr(n) : validate_testlist(n);
}

// A statement wrapper: one child, of one of the allowed types, checked by its own rule.
// message may name the child's type with %d.
template <size_t N>
int validate_wrapper(const Node* n, int type, const char* name, const int (&allowed)[N], const char* message) {
    // The count is checked before child 0 is read.
    if (!validate_ntype(n, type) || !validate_numnodes(n, 1, name)) return 0;
    int t = type_of(child(n, 0));
    // validate_node would accept any statement type it has a case for, so this list is what keeps,
    // say, an if_stmt out of a small_stmt. The array size N is deduced from the caller's table.
    for (int a : allowed)
        if (t == a) return validate_node(child(n, 0));
    ZvErr_Format(parser_error, message, t);
    return 0;
}

// ---- compound statements -------------------------------------------------------------------

int validate_class(const Node* n) {
    // Three shapes are valid: class NAME ":" suite with 4 children, the same with empty
    // parentheses with 6, and with an arglist between the parentheses with 7.
    int count = nch(n);
    int res = validate_ntype(n, S::classdef) && (count == 4 || count == 6 || count == 7);
    if (res) {
        // Colon and suite are counted from the end because they sit at 2 and 3, 4 and 5, or 5 and
        // 6, depending on the shape.
        res = validate_name(child(n, 0), "class") && validate_ntype(child(n, 1), NAME) &&
              validate_colon(rchild(n, -2)) && validate_suite(rchild(n, -1));
    } else {
        validate_numnodes(n, 4, "class");
    }
    if (res && count == 7)
        res = validate_lparen(child(n, 2)) && validate_arglist(child(n, 3)) && validate_rparen(child(n, 4));
    else if (res && count == 6)
        res = validate_lparen(child(n, 2)) && validate_rparen(child(n, 3));
    return res;
}

int validate_if(const Node* n) {
    // The first branch takes four children, every elif another four, and an else three. The
    // remainder modulo 4 therefore tells whether an else is there: 11 children are if, one elif
    // and else.
    int count = nch(n);
    int res = validate_ntype(n, S::if_stmt) && count >= 4 && validate_name(child(n, 0), "if") &&
              validate_test(child(n, 1)) && validate_colon(child(n, 2)) && validate_suite(child(n, 3));
    if (res && count % 4 == 3) {
        // A count of at least 4 with remainder 3 is at least 7, so these three children cannot
        // overlap the first branch.
        res = validate_name(rchild(n, -3), "else") && validate_colon(rchild(n, -2)) && validate_suite(rchild(n, -1));
        // Takes the checked else part off so that what is left should be whole groups of four.
        // With 11 children, count becomes 8 and the loop below reads the single elif at 4 to 7.
        count -= 3;
    } else if (!res && !ZvErr_Occurred()) {
        validate_numnodes(n, 4, "if");
    }
    // A count with a remainder is never 0, so this call always raises the error and returns 0. It
    // also keeps the loop below from reading past the last child, since that loop takes four at a
    // time.
    if (count % 4 != 0) return validate_numnodes(n, 0, "if");
    for (int j = 4; res && j < count; j += 4)
        res = validate_name(child(n, j), "elif") && validate_test(child(n, j + 1)) && validate_colon(child(n, j + 2)) &&
              validate_suite(child(n, j + 3));
    return res;
}

int validate_while(const Node* n) {
    // Four children are the plain loop and seven add an else part. Another count gives 0 with no
    // error set, and validate_file_input then supplies a general message.
    int count = nch(n);
    int res = validate_ntype(n, S::while_stmt) && (count == 4 || count == 7) && validate_name(child(n, 0), "while") &&
              validate_test(child(n, 1)) && validate_colon(child(n, 2)) && validate_suite(child(n, 3));
    if (res && count == 7)
        res = validate_name(child(n, 4), "else") && validate_colon(child(n, 5)) && validate_suite(child(n, 6));
    return res;
}

int validate_for(const Node* n) {
    // Six children are for exprlist in testlist ":" suite, and an else part brings them to nine.
    // The exact counts make all the fixed indexes below valid.
    int count = nch(n);
    int res = validate_ntype(n, S::for_stmt) && (count == 6 || count == 9) && validate_name(child(n, 0), "for") &&
              validate_exprlist(child(n, 1)) && validate_name(child(n, 2), "in") && validate_testlist(child(n, 3)) &&
              validate_colon(child(n, 4)) && validate_suite(child(n, 5));
    if (res && count == 9)
        res = validate_name(child(n, 6), "else") && validate_colon(child(n, 7)) && validate_suite(child(n, 8));
    return res;
}

int validate_except_clause(const Node* n) {
    // One child is a bare except, two add the exception test, and four add "as" and a name. Three
    // would be an "as" without its name, so that count is refused.
    int count = nch(n);
    int res = validate_ntype(n, S::except_clause) && (count == 1 || count == 2 || count == 4) &&
              validate_name(child(n, 0), "except");
    if (res && count > 1) res = validate_test(child(n, 1));
    if (res && count == 4) res = validate_name(child(n, 2), "as") && validate_ntype(child(n, 3), NAME);
    return res;
}

int validate_try(const Node* n) {
    int count = nch(n);
    // Every clause is a group of three (clause word or except_clause, colon, suite) and a try
    // needs at least one clause after its own group. The multiple of 3 also makes pos + 1 and pos
    // + 2 valid below whenever pos is less than count.
    int res = validate_ntype(n, S::try_stmt) && count >= 6 && count % 3 == 0;
    if (res) {
        res = validate_name(child(n, 0), "try") && validate_colon(child(n, 1)) && validate_suite(child(n, 2)) &&
              validate_colon(rchild(n, -2)) && validate_suite(rchild(n, -1));
    } else if (!ZvErr_Occurred()) {
        // The clause word comes from the third-last child when it is a keyword.
        const char* word = "except";
        if (count >= 3 && type_of(rchild(n, -3)) != S::except_clause && rchild(n, -3)->text) word = rchild(n, -3)->text;
        ZvErr_Format(parser_error, "Illegal number of children for try/%s node.", word);
    }
    if (!res) return 0;
    // A finally straight after the try body must be the only clause, hence exactly six children.
    // Past this point, the clauses have to start with an except.
    if (type_of(child(n, 3)) == NAME && text_is(child(n, 3), "finally"))
        return validate_numnodes(n, 6, "try/finally") && validate_colon(child(n, 4)) && validate_suite(child(n, 5));
    int pos = 3;
    // Steps through the except groups. For try, except, else, finally the count is 12: the except
    // is read at 3, the loop stops at 6 on the else, and the finally is left at 9.
    while (res && pos < count && type_of(child(n, pos)) == S::except_clause) {
        res = validate_except_clause(child(n, pos)) && validate_colon(child(n, pos + 1)) &&
              validate_suite(child(n, pos + 2));
        pos += 3;
    }
    if (res && pos < count && type_of(child(n, pos)) == NAME && text_is(child(n, pos), "else")) {
        // An else part needs the except clauses it follows.
        res = pos > 3 ? validate_colon(child(n, pos + 1)) && validate_suite(child(n, pos + 2))
                      : error("Illegal number of children for try/else node.");
        pos += 3;
    }
    // Whatever remains must be a finally, and it must be the last group: validate_numnodes demands
    // pos + 3 children in all. A group that is no known clause also ends up here and fails on its
    // word.
    if (res && pos < count)
        res = validate_name(child(n, pos), "finally") && validate_numnodes(n, pos + 3, "try/except/finally") &&
              validate_colon(child(n, pos + 1)) && validate_suite(child(n, pos + 2));
    return res;
}

int validate_with_item(const Node* n) {
    int count = nch(n);
    int res = validate_ntype(n, S::with_item) && (count == 1 || count == 3) && validate_test(child(n, 0));
    // The target after "as" is an expr, a narrower rule than the test before it, so a comparison
    // or a conditional expression cannot stand there.
    if (res && count == 3) res = validate_name(child(n, 1), "as") && validate_expr(child(n, 2));
    return res;
}

int validate_with_stmt(const Node* n) {
    int count = nch(n);
    // One item takes four children and each further item adds two, so the count stays even. Colon
    // and suite are found from the end, as their position depends on the number of items.
    int res = validate_ntype(n, S::with_stmt) && count >= 4 && is_even(count) && validate_name(child(n, 0), "with") &&
              validate_colon(rchild(n, -2)) && validate_suite(rchild(n, -1));
    for (int i = 1; res && i < count - 2; i += 2) res = validate_with_item(child(n, i));
    return res;
}

// vfpdef in a varargslist, tfpdef (which may carry an annotation) in a typedargslist.
int validate_fpdef(const Node* n, int fpdef_type) {
    // Failures on the type or the count are silent here; the callers or the root check supply the
    // message.
    int count = nch(n);
    if (type_of(n) != fpdef_type) return 0;
    if (count == 1) return validate_ntype(child(n, 0), NAME);
    // Only a tfpdef may take the form NAME ":" test. A vfpdef with three children falls through to
    // 0, because a lambda's own colon would be ambiguous with an annotation's.
    if (count == 3 && fpdef_type == S::tfpdef)
        return validate_ntype(child(n, 0), NAME) && validate_colon(child(n, 1)) && validate_test(child(n, 2));
    return 0;
}

// Checks the starred end of a parameter list from index start on. Accepted are "*" with a
// parameter, that followed by "," "**" and a parameter, or "**" with a parameter alone.
int validate_varargslist_trailer(const Node* n, int start, int fpdef_type) {
    int count = nch(n);
    if (count <= start) return error("expected variable argument trailer for varargslist");
    int res = 0;
    int sym = type_of(child(n, start));
    if (sym == STAR) {
        // Comparing with count, rather than just requiring enough children, ensures that nothing
        // follows the trailer. With start at 4, a count of 6 is the short form and 9 the long one.
        if (start + 2 == count)
            res = validate_star(child(n, start)) && validate_fpdef(child(n, start + 1), fpdef_type);
        else if (start + 5 == count)
            res = validate_star(child(n, start)) && validate_fpdef(child(n, start + 1), fpdef_type) &&
                  validate_comma(child(n, start + 2)) && validate_doublestar(child(n, start + 3)) &&
                  validate_fpdef(child(n, start + 4), fpdef_type);
    } else if (sym == DOUBLESTAR) {
        if (start + 2 == count)
            res = validate_doublestar(child(n, start)) && validate_fpdef(child(n, start + 1), fpdef_type);
    }
    // Uses error rather than error_if_unset, so this message replaces any that a deeper check
    // raised. It also covers the lengths that matched no form above.
    if (!res) error("illegal variable argument trailer for varargslist");
    return res;
}

// Shared by lambda and def parameter lists, which differ only in the list type and the parameter
// type passed in. It walks the children with i, handing over to the trailer check at the first
// star.
int validate_arguments_list(const Node* n, int list_type, int fpdef_type) {
    int count = nch(n);
    if (type_of(n) != list_type || count < 1) return 0;
    int i = 0;
    int res = 1;
    while (res && i < count) {
        int sym = type_of(child(n, i));
        if (sym == fpdef_type) {
            res = validate_fpdef(child(n, i), fpdef_type);
            ++i;
            // A default needs both "=" and a value, so i + 1 must exist. A list that ends in "="
            // skips this block and then fails the comma check below.
            if (res && i + 1 < count && type_of(child(n, i)) == EQUAL) {
                res = validate_equal(child(n, i)) && validate_test(child(n, i + 1));
                i += 2;
            }
            // A comma is required unless the parameter was the last child. A comma as the last
            // child is accepted, since i then equals count and the loop ends.
            if (res && i < count) {
                res = validate_comma(child(n, i));
                ++i;
            }
        } else if (sym == STAR || sym == DOUBLESTAR) {
            // The trailer check consumes everything that is left, so its result is final. For "a =
            // 1 , * b" the indexes go 0, 1, 3, 4, and the trailer starts at 4 with a count of 6.
            return validate_varargslist_trailer(n, i, fpdef_type);
        } else {
            return error("illegal formation for varargslist");
        }
    }
    return res;
}

int validate_varargslist(const Node* n) { return validate_arguments_list(n, S::varargslist, S::vfpdef); }

int validate_parameters(const Node* n) {
    int count = nch(n);
    // Two children are empty parentheses; a third, in the middle, is the typedargslist. Taking the
    // closing parenthesis from the end serves both.
    int res = validate_ntype(n, S::parameters) && (count == 2 || count == 3);
    if (!res) {
        validate_numnodes(n, 2, "parameters");
        return 0;
    }
    res = validate_lparen(child(n, 0)) && validate_rparen(rchild(n, -1));
    if (res && count == 3) res = validate_arguments_list(child(n, 1), S::typedargslist, S::tfpdef);
    return res;
}

int validate_funcdef(const Node* n) {
    // The five children are def, NAME, parameters, ":" and suite. The count is tested before any
    // child is read, and a wrong count fails silently.
    return validate_ntype(n, S::funcdef) && nch(n) == 5 && validate_name(child(n, 0), "def") &&
           validate_ntype(child(n, 1), NAME) && validate_colon(rchild(n, -2)) && validate_parameters(child(n, 2)) &&
           validate_suite(rchild(n, -1));
}

// The lambda captures nothing, so it converts to the plain function pointer that Validator
// requires. It adapts validate_ntype, which takes two arguments, to the one-argument form.
int validate_dotted_name(const Node* n) { return validate_chain(n, S::dotted_name, [](const Node* c) { return validate_ntype(c, NAME); }, DOT, "."); }

int validate_decorator(const Node* n) {
    int count = nch(n);
    // Three children are "@" dotted_name NEWLINE; empty parentheses make five, and an arglist
    // inside them makes six. The NEWLINE is last in all three, so it is read from the end.
    int res = validate_ntype(n, S::decorator) && (count == 3 || count == 5 || count == 6) &&
              validate_terminal(child(n, 0), AT, "@") && validate_dotted_name(child(n, 1)) &&
              validate_newline(rchild(n, -1));
    if (res && count != 3) {
        res = validate_lparen(child(n, 2));
        // With five children the closing parenthesis is at 3. With six, the arglist takes that
        // place and the parenthesis moves to 4.
        if (res) res = count == 5 ? validate_rparen(child(n, 3)) : validate_arglist(child(n, 3)) && validate_rparen(child(n, 4));
    }
    return res;
}

int validate_decorators(const Node* n) {
    int count = nch(n);
    int res = validate_ntype(n, S::decorators) && count >= 1;
    for (int i = 0; res && i < count; ++i) res = validate_decorator(child(n, i));
    return res;
}

int validate_decorated(const Node* n) {
    if (!(validate_ntype(n, S::decorated) && nch(n) == 2 && validate_decorators(child(n, 0)))) return 0;
    const Node* def = child(n, 1);
    // A child that is neither a funcdef nor a classdef goes to validate_class, which rejects it by
    // type.
    return type_of(def) == S::funcdef ? validate_funcdef(def) : validate_class(def);
}

int validate_compound_stmt(const Node* n) {
    static constexpr int kAllowed[] = {S::decorated, S::funcdef,  S::if_stmt,   S::while_stmt,
                                       S::for_stmt,  S::try_stmt, S::with_stmt, S::classdef};
    return validate_wrapper(n, S::compound_stmt, "compound_stmt", kAllowed, "Illegal compound statement type: %d.");
}

// ---- simple statements ---------------------------------------------------------------------

int validate_expr_stmt(const Node* n) {
    int count = nch(n);
    // The first child is a plain testlist in all forms; a yield_expr may appear only after an
    // operator. The odd count pairs every operator with a right-hand side.
    int res = validate_ntype(n, S::expr_stmt) && is_odd(count) && validate_testlist(child(n, 0));
    // Augmented assignment cannot be chained, so it is recognised only with exactly three
    // children. In a longer statement an augassign node reaches the loop below and fails
    // validate_equal.
    if (res && count == 3 && type_of(child(n, 1)) == S::augassign) {
        const Node* op = child(n, 1);
        res = validate_numnodes(op, 1, "augassign") && validate_yield_or_testlist(child(n, 2));
        if (res) {
            static const char* const kOps[] = {"+=", "-=", "*=", "/=", "//=", "%=", "&=", "|=", "^=", "<<=", ">>=", "**="};
            const Node* t = child(op, 0);
            res = 0;
            for (const char* s : kOps)
                if (text_is(t, s)) res = 1;
            // The token type must be the one the text spells, as the compiler reads either.
            if (res) {
                // The text has matched one of the operators above, so it is not null and has two
                // or three characters. That makes s[2] readable: for "+=" it is the terminator and
                // the two-character lookup runs, for "//=" it is "=" and the three-character one
                // does.
                const char* s = t->text;
                int spelled = s[2] ? ZvToken_ThreeChars(s[0], s[1], s[2]) : ZvToken_TwoChars(s[0], s[1]);
                res = type_of(t) == spelled;
            }
            if (!res) error("illegal augmmented assignment operator");
        }
        return res;
    }
    // Handles chained assignment: "a = b = c" has five children, with "=" at 1 and 3. A statement
    // that is just an expression has one child and skips the loop.
    for (int j = 1; res && j < count; j += 2)
        res = validate_equal(child(n, j)) && validate_yield_or_testlist(child(n, j + 1));
    return res;
}

int validate_del_stmt(const Node* n) {
    // The node's type is not checked again, since validate_node chose this function by that type.
    // The same holds for validate_keyword_stmt.
    return validate_numnodes(n, 2, "del_stmt") && validate_name(child(n, 0), "del") && validate_exprlist(child(n, 1));
}

// The word serves twice: as the node name in a count error and as the exact text the single child
// must have.
int validate_keyword_stmt(const Node* n, const char* word) {
    return validate_numnodes(n, 1, word) && validate_name(child(n, 0), word);
}

int validate_return_stmt(const Node* n) {
    // A bare return has one child; the optional value is a testlist, so several comma-separated
    // values form one child, not more.
    int count = nch(n);
    int res = validate_ntype(n, S::return_stmt) && (count == 1 || count == 2) && validate_name(child(n, 0), "return");
    if (res && count == 2) res = validate_testlist(child(n, 1));
    return res;
}

int validate_yield_expr(const Node* n) {
    int count = nch(n);
    int res = validate_ntype(n, S::yield_expr) && (count == 1 || count == 2) && validate_name(child(n, 0), "yield");
    if (res && count == 2) res = validate_testlist(child(n, 1));
    return res;
}

int validate_yield_stmt(const Node* n) {
    return validate_ntype(n, S::yield_stmt) && validate_numnodes(n, 1, "yield_stmt") &&
           validate_yield_expr(child(n, 0));
}

int validate_raise_stmt(const Node* n) {
    int count = nch(n);
    int res = validate_ntype(n, S::raise_stmt);
    // Valid forms are a bare raise and raise with one, two or three tests separated by commas,
    // which makes 1, 2, 4 or 6 children. Since 2 is already excluded here, validate_numnodes
    // always raises.
    if (res && !(count == 1 || count == 2 || count == 4 || count == 6)) res = validate_numnodes(n, 2, "raise");
    if (!res) return 0;
    res = validate_name(child(n, 0), "raise");
    if (res && count >= 2) res = validate_test(child(n, 1));
    if (res && count > 2) {
        res = validate_comma(child(n, 2)) && validate_test(child(n, 3));
        if (res && count > 4) res = validate_comma(child(n, 4)) && validate_test(child(n, 5));
    }
    return res;
}

int validate_import_as_name(const Node* n) {
    int count = nch(n);
    if (!validate_ntype(n, S::import_as_name)) return 0;
    if (count == 1) return validate_ntype(child(n, 0), NAME);
    if (count == 3)
        return validate_ntype(child(n, 0), NAME) && validate_name(child(n, 1), "as") && validate_ntype(child(n, 2), NAME);
    // The count is known not to be 3, so this always raises and returns 0.
    return validate_numnodes(n, 3, "import_as_name");
}

int validate_dotted_as_name(const Node* n) {
    int count = nch(n);
    if (!validate_ntype(n, S::dotted_as_name)) return 0;
    if (count == 1) return validate_dotted_name(child(n, 0));
    if (count == 3)
        return validate_dotted_name(child(n, 0)) && validate_name(child(n, 1), "as") &&
               validate_ntype(child(n, 2), NAME);
    return error("illegal number of children for dotted_as_name");
}

// A trailing comma (even count) is left to the compiler, which reads only the items.
int validate_import_as_names(const Node* n) {
    int count = nch(n);
    int res = count >= 1 && validate_import_as_name(child(n, 0));
    for (int i = 1; res && i + 1 < count; i += 2) res = validate_comma(child(n, i)) && validate_import_as_name(child(n, i + 1));
    return res;
}

int validate_dotted_as_names(const Node* n) {
    int count = nch(n);
    // The odd count leaves no room for a trailing comma, so "import a, b" passes with three
    // children while a fourth would be refused.
    int res = is_odd(count) && validate_dotted_as_name(child(n, 0));
    for (int i = 1; res && i < count; i += 2) res = validate_comma(child(n, i)) && validate_dotted_as_name(child(n, i + 1));
    return res;
}

int validate_import_name(const Node* n) {
    return validate_ntype(n, S::import_name) && validate_numnodes(n, 2, "import_name") &&
           validate_name(child(n, 0), "import") && validate_dotted_as_names(child(n, 1));
}

// "from" dots [dotted_name] "import" (STAR | "(" import_as_names ")" | import_as_names).
// The tokenizer hands "..." over as one ELLIPSIS token, so the dots are DOT and ELLIPSIS.
int validate_import_from(const Node* n) {
    int count = nch(n);
    if (!validate_ntype(n, S::import_from)) return 0;
    // Starts after "from" and stops at the first child that is not a dot token. With no dots, i
    // stays 1.
    int i = 1;
    while (i < count && (type_of(child(n, i)) == DOT || type_of(child(n, i)) == ELLIPSIS)) ++i;
    // Counts tokens rather than dots: an ELLIPSIS is one child although it stands for three
    // levels, and only the number of children matters for the indexes below.
    int ndots = i - 1;
    bool havename = i < count && type_of(child(n, i)) == S::dotted_name;
    // The number of children between "from" and "import". For "from . . a import b" ndots is 2 and
    // offset 3, so "import" is at 4, the imported names are at 5, and the count must be 6.
    int offset = ndots + (havename ? 1 : 0);
    // A relative import may leave the module name out, so the name counts toward the minimum.
    int res = count >= offset + 3 && (ndots > 0 || havename) && validate_name(child(n, 0), "from") &&
              (!havename || validate_dotted_name(child(n, ndots + 1))) && validate_name(child(n, offset + 1), "import");
    if (!res) return 0;
    const Node* what = child(n, offset + 2);
    // The parenthesised form adds two children, so the exact count is offset + 5. It is compared
    // first because the reads at offset + 3 and offset + 4 depend on it.
    if (type_of(what) == LPAR)
        return count == offset + 5 && validate_lparen(what) && validate_import_as_names(child(n, offset + 3)) &&
               validate_rparen(child(n, offset + 4));
    if (type_of(what) == STAR) return count == offset + 3;
    return count == offset + 3 && validate_import_as_names(what);
}

int validate_import_stmt(const Node* n) {
    static constexpr int kAllowed[] = {S::import_name, S::import_from};
    return validate_wrapper(n, S::import_stmt, "import_stmt", kAllowed, "illegal import_stmt child type");
}

int validate_global_stmt(const Node* n) {
    int count = nch(n);
    // The word and first name make two children, and each further name adds a comma and itself, so
    // the count is always even.
    int res = validate_ntype(n, S::global_stmt) && is_even(count) && count >= 2;
    // If the type was wrong, validate_ntype has already raised and its message stays; this one
    // covers the silent count failure.
    if (!res) return error_if_unset("illegal global statement");
    res = validate_name(child(n, 0), "global") && validate_ntype(child(n, 1), NAME);
    for (int j = 2; res && j < count; j += 2) res = validate_comma(child(n, j)) && validate_ntype(child(n, j + 1), NAME);
    return res;
}

int validate_assert_stmt(const Node* n) {
    int count = nch(n);
    // Two children are the word and the condition; four add a comma and the message expression.
    int res = validate_ntype(n, S::assert_stmt) && (count == 2 || count == 4) && validate_name(child(n, 0), "assert") &&
              validate_test(child(n, 1));
    if (!res) return error_if_unset("illegal assert statement");
    if (count == 4) res = validate_comma(child(n, 2)) && validate_test(child(n, 3));
    return res;
}

int validate_flow_stmt(const Node* n) {
    static constexpr int kAllowed[] = {S::break_stmt, S::continue_stmt, S::return_stmt, S::yield_stmt, S::raise_stmt};
    return validate_wrapper(n, S::flow_stmt, "flow_stmt", kAllowed, "illegal flow_stmt type");
}

int validate_small_stmt(const Node* n) {
    static constexpr int kAllowed[] = {S::expr_stmt,   S::del_stmt,    S::pass_stmt,  S::flow_stmt,
                                       S::import_stmt, S::global_stmt, S::assert_stmt};
    return validate_wrapper(n, S::small_stmt, "small_stmt", kAllowed, "illegal small_stmt child type");
}


int validate_simple_stmt(const Node* n) {
    int count = nch(n);
    int res = validate_ntype(n, S::simple_stmt) && count >= 2 && validate_small_stmt(child(n, 0)) &&
              validate_newline(rchild(n, -1));
    // The checks above test the count before reading, so they are harmless on a short node. This
    // return gives the count error for one and keeps the arithmetic below from starting on too few
    // children.
    if (count < 2) return validate_numnodes(n, 2, "simple_stmt");
    --count;  // the NEWLINE
    // With the NEWLINE taken off, an even count means a trailing semicolon. For "a ; b ; NEWLINE"
    // the count goes from 5 to 4, the semicolon at 3 is checked, and count 3 leaves the loop one
    // pair at 1 and 2.
    if (res && is_even(count)) res = validate_semi(child(n, --count));
    for (int i = 1; res && i < count; i += 2) res = validate_semi(child(n, i)) && validate_small_stmt(child(n, i + 1));
    return res;
}

int validate_stmt(const Node* n) {
    if (!validate_ntype(n, S::stmt) || !validate_numnodes(n, 1, "stmt")) return 0;
    const Node* c = child(n, 0);
    // Everything that is not a simple_stmt is tried as a compound_stmt, whose type check raises
    // the error for an unsuitable child.
    return type_of(c) == S::simple_stmt ? validate_simple_stmt(c) : validate_compound_stmt(c);
}

int validate_suite(const Node* n) {
    int count = nch(n);
    // A suite is either one simple_stmt on the same line or NEWLINE INDENT stmt+ DEDENT. The
    // second form needs at least four children, so 2 and 3 are refused.
    int res = validate_ntype(n, S::suite) && (count == 1 || count >= 4);
    if (res && count == 1) return validate_simple_stmt(child(n, 0));
    if (!res) return 0;
    res = validate_ntype(child(n, 0), NEWLINE) && validate_ntype(child(n, 1), INDENT) && validate_stmt(child(n, 2)) &&
          validate_dedent(rchild(n, -1));
    // The first statement was checked above, so with exactly four children the loop does not run.
    // It stops before the last child, which is the DEDENT.
    for (int i = 3; res && i < count - 1; ++i) res = validate_stmt(child(n, i));
    return res;
}

// ---- expressions ---------------------------------------------------------------------------

int validate_lambdef_kind(const Node* n, int type, const char* name, Validator body) {
    int count = nch(n);
    int res = validate_ntype(n, type) && (count == 3 || count == 4) && validate_name(child(n, 0), "lambda") &&
              validate_colon(rchild(n, -2)) && body(rchild(n, -1));
    // Parameters are checked last, after the surrounding tokens have proved sound. A lambda that
    // failed silently gets a count error if its count is not 3.
    if (res && count == 4)
        res = validate_varargslist(child(n, 1));
    else if (!res && !ZvErr_Occurred())
        validate_numnodes(n, 3, name);
    return res;
}

int validate_lambdef(const Node* n) { return validate_lambdef_kind(n, S::lambdef, "lambdef", validate_test); }
int validate_lambdef_nocond(const Node* n) {
    return validate_lambdef_kind(n, S::lambdef_nocond, "lambdef_nocond", validate_test_nocond);
}

// Accepts a lone lambdef, a lone or_test, or or_test "if" or_test "else" test. The final part is a
// full test again, so chained conditionals nest to the right inside child 4.
int validate_test(const Node* n) {
    int count = nch(n);
    if (!validate_ntype(n, S::test) || !is_odd(count)) return 0;
    if (type_of(child(n, 0)) == S::lambdef) return count == 1 && validate_lambdef(child(n, 0));
    int res = validate_or_test(child(n, 0));
    return res && (count == 1 || (count == 5 && validate_name(child(n, 1), "if") && validate_or_test(child(n, 2)) &&
                                  validate_name(child(n, 3), "else") && validate_test(child(n, 4))));
}

// A test without the conditional form, used for comprehension filters and the body of
// lambdef_nocond. A following "if" therefore belongs to the comprehension and not to a conditional
// expression.
int validate_test_nocond(const Node* n) {
    if (!validate_ntype(n, S::test_nocond) || nch(n) != 1) return 0;
    const Node* c = child(n, 0);
    return type_of(c) == S::lambdef_nocond ? validate_lambdef_nocond(c) : validate_or_test(c);
}

int validate_star_expr(const Node* n);
int validate_comparison(const Node* n);

int validate_not_test(const Node* n) {
    int count = nch(n);
    if (!validate_ntype(n, S::not_test)) return 0;
    // Recursion handles repeated negation: "not not x" is a not_test whose second child is again a
    // not_test.
    if (count == 2) return validate_name(child(n, 0), "not") && validate_not_test(child(n, 1));
    if (count == 1) return validate_comparison(child(n, 0));
    return 0;
}

// Keywords are NAME tokens, told apart from identifiers by their text, so the separator's text has
// to be checked as well as its type. and_test sits below or_test, which is how "and" binds
// tighter.
int validate_and_test(const Node* n) { return validate_chain(n, S::and_test, validate_not_test, NAME, "and"); }
int validate_or_test(const Node* n) { return validate_chain(n, S::or_test, validate_and_test, NAME, "or"); }

int validate_comp_op(const Node* n) {
    int count = nch(n);
    if (!validate_ntype(n, S::comp_op)) return 0;
    if (count == 1) {
        const Node* op = child(n, 0);
        switch (type_of(op)) {
        case LESS:
        case GREATER:
        case EQEQUAL:
        case EQUAL:
        case LESSEQUAL:
        case GREATEREQUAL:
        case NOTEQUAL:
            return 1;
        case NAME:
            // These are the two keywords that stand alone as operators. "not" needs a partner and
            // is accepted only in the two-child forms below.
            if (text_is(op, "in") || text_is(op, "is")) return 1;
            // The text may be null, so an empty string is put in its place for the %s conversion.
            ZvErr_Format(parser_error, "illegal operator '%s'", op->text ? op->text : "");
            return 0;
        default:
            return error("illegal comparison operator type");
        }
    }
    if (!validate_numnodes(n, 2, "comp_op")) return 0;
    // Only the pairs "is not" and "not in" are accepted. A wrong pair of names raises nothing by
    // itself, which is why error_if_unset follows.
    int res = validate_ntype(child(n, 0), NAME) && validate_ntype(child(n, 1), NAME) &&
              ((text_is(child(n, 0), "is") && text_is(child(n, 1), "not")) ||
               (text_is(child(n, 0), "not") && text_is(child(n, 1), "in")));
    if (!res) error_if_unset("unknown comparison operator");
    return res;
}

// Checks a chain such as "a < b < c", with operators at odd positions. validate_chain cannot serve
// here, because each separator is a comp_op node with a rule of its own and not a single fixed
// token.
int validate_comparison(const Node* n) {
    int count = nch(n);
    int res = validate_ntype(n, S::comparison) && is_odd(count) && validate_star_expr(child(n, 0));
    for (int pos = 1; res && pos < count; pos += 2)
        res = validate_comp_op(child(n, pos)) && validate_star_expr(child(n, pos + 1));
    return res;
}

int validate_star_expr(const Node* n) {
    if (!validate_ntype(n, S::star_expr)) return 0;
    // Two children are "*" and an expr; one is a plain expr. Every comparison operand passes
    // through this node, starred or not.
    if (nch(n) == 2) return validate_ntype(child(n, 0), STAR) && validate_expr(child(n, 1));
    return nch(n) == 1 && validate_expr(child(n, 0));
}

int validate_atom(const Node* n);
int validate_trailer(const Node* n);

int validate_power(const Node* n) {
    // The children are an atom, any number of trailers, and an optional "**" with its exponent.
    // For "x.y(1) ** 2" the loop stops at pos 3 of 5, leaving exactly the two children the last
    // step needs.
    int count = nch(n);
    int res = validate_ntype(n, S::power) && count >= 1 && validate_atom(child(n, 0));
    int pos = 1;
    while (res && pos < count && type_of(child(n, pos)) == S::trailer) res = validate_trailer(child(n, pos++));
    if (res && pos < count) {
        // One power at most: the compiler reads the last child as the only exponent.
        if (count - pos != 2) return error("illegal number of nodes for 'power'");
        // The exponent is a factor, so it may carry a sign, and it leads back to power, so "a ** b
        // ** c" nests to the right inside a single exponent.
        res = validate_doublestar(child(n, pos)) && validate_factor(child(n, pos + 1));
    }
    return res;
}

int validate_factor(const Node* n) {
    int count = nch(n);
    if (!validate_ntype(n, S::factor)) return 0;
    if (count == 2) {
        int t = type_of(child(n, 0));
        // One unary operator per node; "- - x" is a factor within a factor. Any other token gives
        // 0 without setting an error.
        return (t == PLUS || t == MINUS || t == TILDE) && validate_factor(child(n, 1));
    }
    return count == 1 && validate_power(child(n, 0));
}

int validate_term(const Node* n) {
    int count = nch(n);
    int res = validate_ntype(n, S::term) && is_odd(count) && validate_factor(child(n, 0));
    for (int pos = 1; res && pos < count; pos += 2) {
        // Four operators share this level, so validate_chain_two_ops does not fit and the token
        // type is compared directly. A mismatch is silent.
        int t = type_of(child(n, pos));
        res = (t == STAR || t == SLASH || t == PERCENT || t == DOUBLESLASH) && validate_factor(child(n, pos + 1));
    }
    return res;
}

int validate_arith_expr(const Node* n) {
    // validate_chain_two_ops does not look at the node's own type, so it has to be checked here,
    // as in validate_shift_expr.
    return validate_ntype(n, S::arith_expr) && validate_chain_two_ops(n, validate_term, PLUS, MINUS);
}

int validate_shift_expr(const Node* n) {
    return validate_ntype(n, S::shift_expr) && validate_chain_two_ops(n, validate_arith_expr, LEFTSHIFT, RIGHTSHIFT);
}

// These three form the bitwise levels, each taking the next tighter one as its operand: "|" holds
// "^", which holds "&", which holds shifts. The order of the operands is the precedence of the
// operators.
int validate_and_expr(const Node* n) { return validate_chain(n, S::and_expr, validate_shift_expr, AMPER, "&"); }
int validate_xor_expr(const Node* n) { return validate_chain(n, S::xor_expr, validate_and_expr, CIRCUMFLEX, "^"); }
int validate_expr(const Node* n) { return validate_chain(n, S::expr, validate_xor_expr, VBAR, "|"); }

int validate_testlist_comp(const Node* n) {
    int count = nch(n);
    if (count == 0) return error("missing child nodes of testlist_comp");
    // A comprehension is exactly one test and a comp_for. This is tried first because the list
    // loop below would expect a comma at child 1.
    if (count == 2 && type_of(child(n, 1)) == S::comp_for) return validate_test(child(n, 0)) && validate_comp_for(child(n, 1));
    int res = validate_test(child(n, 0));
    int i = 1;
    // Reads a comma only together with the test after it. Three children are used up with i at 3,
    // while for two the loop does not run and child 1 is left for the trailing check.
    for (; res && i + 1 < count; i += 2) res = validate_comma(child(n, i)) && validate_test(child(n, i + 1));
    if (res && i < count) {
        if (type_of(child(n, i)) != COMMA) return error("illegal trailing nodes for testlist_comp");
        res = validate_comma(child(n, i));
    }
    return res;
}

int validate_dictorsetmaker(const Node* n) {
    int count = nch(n);
    // A key, colon and value make three children, and each further pair adds a comma and three
    // more, so the remainder modulo 4 is 3. A remainder of 0 means a trailing comma as well.
    int res = validate_ntype(n, S::dictorsetmaker) && count >= 3 && (count % 4 == 3 || count % 4 == 0);
    if (!res) return 0;
    // Drops the trailing comma so that the loop sees whole groups. With 8 children, the comma at 7
    // is checked, count becomes 7, and one group is read from 3 to 6.
    if (count % 4 == 0) res = validate_comma(child(n, --count));
    res = res && validate_test(child(n, 0)) && validate_colon(child(n, 1)) && validate_test(child(n, 2));
    for (int pos = 3; res && pos < count; pos += 4)
        res = validate_comma(child(n, pos)) && validate_test(child(n, pos + 1)) && validate_colon(child(n, pos + 2)) &&
              validate_test(child(n, pos + 3));
    return res;
}

int validate_atom(const Node* n) {
    int count = nch(n);
    if (!validate_ntype(n, S::atom)) return 0;
    if (count == 0) return validate_numnodes(n, 1, "atom");
    // The first token decides the form: parentheses, brackets, braces, or a literal or name. The
    // empty node was turned away above, so child 0 exists.
    switch (type_of(child(n, 0))) {
    case LPAR: {
        // With a single child, child 0 and rchild(n, -1) are the same "(", so the test for ")"
        // fails. Thus no separate lower bound is needed; the braces case relies on the same
        // effect.
        int res = count <= 3 && validate_lparen(child(n, 0)) && validate_rparen(rchild(n, -1));
        if (res && count == 3)
            res = type_of(child(n, 1)) == S::yield_expr ? validate_yield_expr(child(n, 1)) : validate_testlist_comp(child(n, 1));
        return res;
    }
    case LSQB:
        if (count == 2) return validate_ntype(child(n, 1), RSQB);
        if (count == 3) return validate_testlist_comp(child(n, 1)) && validate_ntype(child(n, 2), RSQB);
        return error("illegal list display atom");
    case LBRACE: {
        int res = count <= 3 && validate_ntype(rchild(n, -1), RBRACE);
        if (res && count == 3) res = validate_dictorsetmaker(child(n, 1));
        return res;
    }
    case NAME:
    case NUMBER:
    case ELLIPSIS:
        return count == 1;
    case STRING: {
        int res = 1;
        // Adjacent string literals are joined into one atom, so any number of STRING children is
        // valid as long as they are all STRING.
        for (int pos = 1; res && pos < count; ++pos) res = validate_ntype(child(n, pos), STRING);
        return res;
    }
    default:
        return 0;
    }
}

int validate_sliceop(const Node* n) {
    int count = nch(n);
    // A sliceop is the second colon of a slice, with an optional step after it.
    int res = validate_ntype(n, S::sliceop) && (count == 1 || count == 2) && validate_colon(child(n, 0));
    if (res && count == 2) res = validate_test(child(n, 1));
    if (!res && !ZvErr_Occurred()) validate_numnodes(n, 1, "sliceop");
    return res;
}

int validate_subscript(const Node* n) {
    int count = nch(n);
    int res = validate_ntype(n, S::subscript) && count >= 1 && count <= 4;
    if (!res) return error_if_unset("invalid number of arguments for subscript node");
    // A lone child is either an index or a bare colon, the full slice. Handling it here leaves the
    // code below with two to four children.
    if (count == 1 && type_of(child(n, 0)) != COLON) return validate_test(child(n, 0));
    if (count == 1) return validate_colon(child(n, 0));
    // [test] ":" [test] [sliceop], every child read
    int pos = 0;
    // Four children can only be test ":" test sliceop, so a leading test is demanded then, even if
    // child 0 is a colon, and the mismatch is raised.
    if (type_of(child(n, 0)) != COLON || count == 4) {
        res = validate_test(child(n, 0));
        pos = 1;
    }
    if (res) res = validate_colon(child(n, pos++));
    // The upper bound may be missing, so it is read only if a test is there. For "::2" the
    // children are a colon and a sliceop: pos goes to 1, skips this step, and reaches 2 after the
    // sliceop.
    if (res && pos < count && type_of(child(n, pos)) == S::test) res = validate_test(child(n, pos++));
    if (res && pos < count) res = validate_sliceop(child(n, pos++));
    // A child that fitted none of the optional parts leaves pos short of count, and the subscript
    // is refused.
    return res && pos == count;
}

int validate_subscriptlist(const Node* n) {
    return validate_repeating_list(n, S::subscriptlist, validate_subscript, "subscriptlist");
}

int validate_trailer(const Node* n) {
    int count = nch(n);
    if (!validate_ntype(n, S::trailer)) return 0;
    // Restricting the count to 2 or 3 here makes child 1 and the closing token readable in every
    // case below.
    if (count != 2 && count != 3) return validate_numnodes(n, 2, "trailer");
    switch (type_of(child(n, 0))) {
    case LPAR: {
        // Two children are a call without arguments, three have an arglist in the middle; the
        // closing parenthesis is last in both.
        int res = validate_lparen(child(n, 0)) && validate_rparen(rchild(n, -1));
        if (res && count == 3) res = validate_arglist(child(n, 1));
        return res;
    }
    case LSQB:
        return validate_numnodes(n, 3, "trailer") && validate_subscriptlist(child(n, 1)) && validate_ntype(child(n, 2), RSQB);
    case DOT:
        return validate_numnodes(n, 2, "trailer") && validate_ntype(child(n, 1), NAME);
    default:
        return 0;
    }
}

// Used for loop targets and del, where an item may be starred. A testlist, by contrast, takes full
// tests, including conditionals and lambdas.
int validate_exprlist(const Node* n) { return validate_repeating_list(n, S::exprlist, validate_star_expr, "exprlist"); }
int validate_testlist(const Node* n) { return validate_repeating_list(n, S::testlist, validate_test, "testlist"); }

int validate_comp_iter(const Node* n) {
    if (!validate_ntype(n, S::comp_iter) || !validate_numnodes(n, 1, "comp_iter")) return 0;
    const Node* c = child(n, 0);
    // Whatever is not a comp_for is tried as a comp_if.
    return type_of(c) == S::comp_for ? validate_comp_for(c) : validate_comp_if(c);
}

int validate_comp_for(const Node* n) {
    int count = nch(n);
    // Four children are for exprlist in or_test; a fifth holds the next clause. Clauses nest
    // instead of lining up, so "for x in a if b" is five children, the last a comp_iter around a
    // comp_if.
    int res = count == 5 ? validate_comp_iter(child(n, 4)) : validate_numnodes(n, 4, "comp_for");
    return res && validate_name(child(n, 0), "for") && validate_exprlist(child(n, 1)) && validate_name(child(n, 2), "in") &&
           validate_or_test(child(n, 3));
}

int validate_comp_if(const Node* n) {
    int count = nch(n);
    // A filter has two children, or three when another clause follows. As in validate_comp_for,
    // the nested clause is checked before this one's own children.
    int res = count == 3 ? validate_comp_iter(child(n, 2)) : validate_numnodes(n, 2, "comp_if");
    return res && validate_name(child(n, 0), "if") && validate_test_nocond(child(n, 1));
}

int validate_argument(const Node* n) {
    int count = nch(n);
    // One child is a positional argument, two are a bare generator expression, and three are a
    // keyword argument with "=" in the middle.
    int res = validate_ntype(n, S::argument) && (count == 1 || count == 2 || count == 3) && validate_test(child(n, 0));
    if (res && count == 2) res = validate_comp_for(child(n, 1));
    if (res && count == 3) res = validate_equal(child(n, 1)) && validate_test(child(n, 2));
    return res;
}

int validate_arglist(const Node* n) {
    int count = nch(n);
    if (!validate_ntype(n, S::arglist)) return 0;
    if (count <= 0) return validate_numnodes(n, 1, "arglist");
    // A generator expression may go without its own parentheses only as the sole argument. This
    // pass runs first, because validate_argument would accept one at any position.
    if (count > 1) {
        for (int i = 0; i < count; ++i) {
            const Node* c = child(n, i);
            if (type_of(c) == S::argument && nch(c) == 2 && type_of(child(c, 1)) == S::comp_for)
                return error("need '(', ')' for generator expression");
        }
    }
    int i = 0;
    // Consumes argument and comma pairs for as long as they match. In "a , * b" the first pair
    // takes i to 2, and the "*" then ends the loop.
    while (count - i >= 2) {
        if (validate_argument(child(n, i)) && validate_comma(child(n, i + 1))) {
            i += 2;
        } else {
            // A failed pair is not yet a failure of the list: it may be the last argument or the
            // start of a starred part. The error it raised must go, or a valid list would return 1
            // with an error still pending.
            ZvErr_Clear();
            break;
        }
    }
    // Every child was consumed in pairs, so the list ended in a comma, which is allowed.
    if (i == count) return 1;
    const Node* c = child(n, i);
    switch (type_of(c)) {
    case S::argument:
        // Validates again an argument that may have failed in the loop, where its error was
        // cleared; this call is what brings the error back. One that passes must be the last
        // child.
        if (!validate_argument(c)) return 0;
        if (i + 1 != count) return error("illegal argument list (extra stuff on end)");
        return 1;
    case STAR: {
        int res = validate_star(c);
        // After "*" test, the list must either end or go on with "," "**" test, which makes 2 or 5
        // children from i on. Other lengths are refused.
        if (res && count - i == 2)
            return validate_test(child(n, i + 1));
        if (res && count - i == 5)
            return validate_test(child(n, i + 1)) && validate_comma(child(n, i + 2)) &&
                   validate_doublestar(child(n, i + 3)) && validate_test(child(n, i + 4));
        return error("illegal use of '*' in arglist");
    }
    case DOUBLESTAR:
        if (count - i == 2) return validate_doublestar(c) && validate_test(child(n, i + 1));
        return error("illegal use of '**' in arglist");
    default:
        return error("illegal argument list");
    }
}

// ---- statements by type --------------------------------------------------------------------

int validate_node(const Node* n) {
    switch (type_of(n)) {
    case S::funcdef: return validate_funcdef(n);
    case S::with_stmt: return validate_with_stmt(n);
    case S::classdef: return validate_class(n);
    case S::decorated: return validate_decorated(n);
    case S::if_stmt: return validate_if(n);
    case S::while_stmt: return validate_while(n);
    case S::for_stmt: return validate_for(n);
    case S::try_stmt: return validate_try(n);
    case S::flow_stmt: return validate_flow_stmt(n);
    case S::yield_stmt: return validate_yield_stmt(n);
    case S::return_stmt: return validate_return_stmt(n);
    case S::raise_stmt: return validate_raise_stmt(n);
    case S::import_stmt: return validate_import_stmt(n);
    case S::import_name: return validate_import_name(n);
    case S::import_from: return validate_import_from(n);
    case S::expr_stmt: return validate_expr_stmt(n);
    case S::del_stmt: return validate_del_stmt(n);
    case S::pass_stmt: return validate_keyword_stmt(n, "pass");
    case S::break_stmt: return validate_keyword_stmt(n, "break");
    case S::continue_stmt: return validate_keyword_stmt(n, "continue");
    case S::global_stmt: return validate_global_stmt(n);
    case S::assert_stmt: return validate_assert_stmt(n);
    default: return error("unrecognized node type");
    }
}

// The root's own type is known; an encoding_decl's child must be a file_input too, or the
// compiler would read it as whatever its type says.
int validate_file_input(const Node* n) {
    int count = nch(n);
    // The ENDMARKER is required even in an empty program, so a file_input with that one child is
    // valid.
    int res = validate_ntype(n, S::file_input) && count >= 1 && validate_ntype(rchild(n, -1), ENDMARKER);
    for (int j = 0; res && j < count - 1; ++j) {
        const Node* c = child(n, j);
        // Blank lines appear as NEWLINE children between the statements. Any other child type is
        // reported as not being NEWLINE.
        res = type_of(c) == S::stmt ? validate_stmt(c) : validate_ntype(c, NEWLINE);
    }
    // Many validators fail without setting an error. This is where such a failure gets one, so
    // that a 0 from here always comes with an exception.
    if (!res) error_if_unset("VALIDATION FAILURE: report this to the maintainer!");
    return res;
}

}  // namespace

namespace zvparser {

int validate_expr_tree(ZvNode* tree) {
    int count = nch(tree);
    // Accepts testlist NEWLINE* ENDMARKER. Requiring two children ensures that the testlist and
    // the ENDMARKER are not the same node.
    int res = count >= 2 && validate_testlist(child(tree, 0)) && validate_ntype(rchild(tree, -1), ENDMARKER);
    for (int pos = 1; res && pos < count - 1; ++pos) res = validate_ntype(child(tree, pos), NEWLINE);
    if (!res) error_if_unset("could not validate expression tuple");
    return res;
}

int validate_file_input_tree(ZvNode* tree) { return validate_file_input(tree); }

int validate_encoding_decl_tree(ZvNode* tree) {
    // The wrapper must have exactly one child. validate_file_input sets an error whenever it
    // fails, so the message below is for a wrong count.
    int res = nch(tree) == 1 && validate_file_input(child(tree, 0));
    if (!res) error_if_unset("Error Parsing encoding_decl");
    return res;
}

}  // namespace zvparser
