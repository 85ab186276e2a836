// Fuzz target over the parser module's tree builder, validators and compilest: the data
// picks a derivation through the grammar's own automata, then mutations of the tree
// (types, children, texts, line numbers), and the tree goes to sequence2st as nested
// tuples or lists. Refusals are fine; a crash, a sanitizer report, a result with an
// error set, or an accepted tree that does not survive st2tuple and sequence2st again
// is a failure. The code that compilest makes is never run.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "zelvan.h"

extern "C" ZvObject* ZvInit_parser(void);

namespace {

struct TreeNode {
    int type;
    std::string text;
    long line = -1;   // -1: no line item
    std::vector<TreeNode> kids;
};

class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    bool empty() const { return p_ == end_; }
    unsigned next() { return p_ == end_ ? 0 : *p_++; }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

const char* const kNames[] = {"x", "y", "f", "None", "True", "self", "\xc3\xa9t\xc3\xa9", "__debug__"};
const char* const kNumbers[] = {"0", "1", "0x10", "1.5", "1e400", "10j", "0777", "99999999999999999999"};
const char* const kStrings[] = {"'a'", "b'x'", "'''t\n'''", "r'\\d'", "'\\x4'", "'\\N{EM DASH}'", "\"\"", "br'\\''"};
// Texts a mutation may give any terminal.
const char* const kOddTexts[] = {"", " ", "x y", "'", "1x", "((", "\xc3\xa9", "\\", "a\n", "if", "*", "<>", "..."};

const char* operator_text(int type) {
    static const char* const kOps[] = {
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "(", ")", "[", "]", ":", ",", ";", "+", "-",
        "*", "/", "|", "&", "<", ">", "=", ".", "%", nullptr, "{", "}", "==", "!=", "<=", ">=", "~", "^", "<<",
        ">>", "**", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>=", "**=", "//", "//=", "@", "->",
        "..."};
    if (type < 0 || type >= static_cast<int>(sizeof kOps / sizeof kOps[0])) return "";
    return kOps[type] ? kOps[type] : "";
}

template <size_t N>
const char* pick(const char* const (&pool)[N], Bytes& in) {
    return pool[in.next() % N];
}

TreeNode terminal(int type, const char* keyword, Bytes& in) {
    TreeNode t{type, "", -1, {}};
    if (keyword)
        t.text = keyword;
    else if (type == NAME)
        t.text = pick(kNames, in);
    else if (type == NUMBER)
        t.text = pick(kNumbers, in);
    else if (type == STRING)
        t.text = pick(kStrings, in);
    else
        t.text = operator_text(type);
    return t;
}

constexpr int kMaxGenDepth = 48;
constexpr int kMaxSteps = 24;

// One derivation of the nonterminal, its arcs chosen by the data; once the data runs out
// accepting states stop. False when the derivation went too deep or too long.
bool derive(int type, int depth, Bytes& in, TreeNode& out) {
    out.type = type;
    if (depth > kMaxGenDepth) return false;
    ZvGrammar& g = _ZvParser_Grammar;
    const ZvGrammarDfa& dfa = g.dfas[type - ZV_NT_OFFSET];
    int s = dfa.initial;
    for (int step = 0; step < kMaxSteps; ++step) {
        const ZvGrammarState& st = dfa.states[s];
        if (st.arc_count == 0) return true;
        const ZvGrammarArc* arc = &st.arcs[in.next() % st.arc_count];
        if (in.empty() && st.arcs[st.arc_count - 1].label == 0) arc = &st.arcs[st.arc_count - 1];
        if (arc->label == 0) return true;
        const ZvGrammarLabel& label = g.labels[arc->label];
        if (label.type >= ZV_NT_OFFSET) {
            TreeNode kid;
            if (!derive(label.type, depth + 1, in, kid)) return false;
            out.kids.push_back(std::move(kid));
        } else {
            out.kids.push_back(terminal(label.type, label.text, in));
        }
        s = arc->target;
    }
    return false;
}

void collect(TreeNode& n, std::vector<TreeNode*>& all) {
    all.push_back(&n);
    for (TreeNode& k : n.kids) collect(k, all);
}

void mutate(TreeNode& root, Bytes& in) {
    std::vector<TreeNode*> all;
    collect(root, all);
    unsigned at = in.next();
    at |= in.next() << 8;
    TreeNode& n = *all[at % all.size()];
    unsigned r = in.next();
    switch (in.next() % 7) {
    case 0:
        n.type = r & 1 ? ZV_NT_OFFSET + static_cast<int>(r % 82) : static_cast<int>(r % 56);
        break;
    case 1:
        if (!n.kids.empty()) n.kids.erase(n.kids.begin() + r % n.kids.size());
        break;
    case 2:
        if (!n.kids.empty() && n.kids.size() < 64) {
            TreeNode copy = n.kids[r % n.kids.size()];
            n.kids.insert(n.kids.begin() + in.next() % (n.kids.size() + 1), std::move(copy));
        }
        break;
    case 3:
        n.text = pick(kOddTexts, in);
        break;
    case 4: {
        static const long kLines[] = {0, 1, 2, 100000, -1, -5, 2147483647, -2147483647};
        n.line = kLines[r % 8];
        break;
    }
    case 5:
        if (n.kids.size() >= 2) std::swap(n.kids[r % n.kids.size()], n.kids[in.next() % n.kids.size()]);
        break;
    default:
        if (!all.empty()) {
            TreeNode copy = *all[r % all.size()];
            if (copy.kids.size() < 64 && n.kids.size() < 64) n.kids.push_back(std::move(copy));
        }
        break;
    }
}

// The encoding, when given, follows the children of the root as the wrapper carries it.
ZvObject* to_sequence(const TreeNode& n, bool lists, const char* encoding = nullptr) {
    bool term = n.type < ZV_NT_OFFSET;
    Zv_ssize_t len = term ? (n.line == -1 ? 2 : 3) : 1 + static_cast<Zv_ssize_t>(n.kids.size()) + (encoding ? 1 : 0);
    ZvObject* seq = lists ? ZvList_New(len) : ZvTuple_New(len);
    if (!seq) std::abort();
    auto set = [&](Zv_ssize_t i, ZvObject* v) {
        if (!v) std::abort();
        if (lists)
            ZvList_SET_ITEM(seq, i, v);
        else
            ZvTuple_SET_ITEM(seq, i, v);
    };
    set(0, ZvLong_FromLong(n.type));
    if (term) {
        set(1, ZvUnicode_DecodeUTF8(n.text.data(), static_cast<Zv_ssize_t>(n.text.size()), "replace"));
        if (n.line != -1) set(2, ZvLong_FromLong(n.line));
    } else {
        for (size_t i = 0; i < n.kids.size(); ++i) set(static_cast<Zv_ssize_t>(i) + 1, to_sequence(n.kids[i], lists));
        if (encoding) set(len - 1, ZvUnicode_FromString(encoding));
    }
    return seq;
}

ZvObject* g_sequence2st = nullptr;
ZvObject* g_compilest = nullptr;
ZvObject* g_st2tuple = nullptr;

ZvObject* module_function(ZvObject* m, const char* name) {
    ZvObject* f = ZvObject_GetAttrString(m, name);
    if (!f) std::abort();
    return f;
}

void start_runtime() {
    static bool started = false;
    if (started) return;
    started = true;
    // The module imports copyreg at start-up; the library comes from the source tree.
    setenv("ZELVANPATH", ZV_FUZZ_LIB_DIR, 1);
    Zv_NoSiteFlag = 1;
    ZvImport_AppendInittab("parser", ZvInit_parser);
    Zv_InitializeEx(0);
    ZvObject* m = ZvImport_ImportModule("parser");
    if (!m) {
        ZvErr_Print();
        std::abort();
    }
    g_sequence2st = module_function(m, "sequence2st");
    g_compilest = module_function(m, "compilest");
    g_st2tuple = module_function(m, "st2tuple");
}

// A call's result must come with no error set, and a failure with one.
ZvObject* checked(ZvObject* r) {
    if (r ? ZvErr_Occurred() != nullptr : ZvErr_Occurred() == nullptr) std::abort();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    start_runtime();
    Bytes in(data, size);
    unsigned how = in.next();
    TreeNode root;
    static const int kStarts[] = {257, 258, 257, 256};
    derive(kStarts[how % 4], 0, in, root);
    for (unsigned k = in.next() % 6; k > 0; --k) mutate(root, in);
    if (how & 4) root = TreeNode{335, "", -1, {std::move(root)}};
    const char* encoding = how & 4 ? (how & 16 ? "latin-1" : "utf-8") : nullptr;
    ZvObject* seq = to_sequence(root, (how & 8) != 0, encoding);
    ZvObject* st = checked(ZvObject_CallFunctionObjArgs(g_sequence2st, seq, nullptr));
    Zv_DECREF(seq);
    if (!st) {
        ZvErr_Clear();
        return 0;
    }
    ZvObject* code = checked(ZvObject_CallFunctionObjArgs(g_compilest, st, nullptr));
    Zv_XDECREF(code);
    ZvErr_Clear();
    ZvObject* again = checked(ZvObject_CallFunctionObjArgs(g_st2tuple, st, Zv_True, nullptr));
    if (!again) std::abort();
    ZvObject* st2 = checked(ZvObject_CallFunctionObjArgs(g_sequence2st, again, nullptr));
    Zv_DECREF(again);
    if (!st2 || ZvObject_RichCompareBool(st, st2, ZV_CMP_EQUAL) != 1) std::abort();
    Zv_DECREF(st2);
    Zv_DECREF(st);
    return 0;
}
