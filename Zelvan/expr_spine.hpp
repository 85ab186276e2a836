// Helpers shared by the symbol table and the code generator for walking AST shapes that
// can be very deep (long operator chains, long attribute chains) without recursing.
#pragma once

#include "zelvan.h"
#include "zv_ast.h"

namespace zv {

// The nodes of one kind along a chain of links, outermost first: a walk takes the
// innermost operand and then goes back out through each node in source order.
class ExprSpine {
public:
    ExprSpine() = default;
    ExprSpine(const ExprSpine&) = delete;
    ExprSpine& operator=(const ExprSpine&) = delete;
    ~ExprSpine() { ZvMem_Free(nodes_); }

    // Follows link(n) while the node has the given kind; false with MemoryError.
    template <class Link>
    bool collect(ZvAstExpr* e, ZvAstExprKind kind, Link link) {
        for (ZvAstExpr* n = e; n->kind == kind; n = link(n)) {
            if (!push(n)) return false;
            inner_ = link(n);
        }
        return true;
    }

    // Follows link(n) from e while it gives a node (the link decides which nodes belong to
    // the chain); the node where it gives none is the innermost. False with MemoryError.
    template <class Link>
    bool collect_links(ZvAstExpr* e, Link link) {
        for (ZvAstExpr* n = e;;) {
            ZvAstExpr* next = link(n);
            if (next == nullptr) {
                inner_ = n;
                return true;
            }
            if (!push(n)) return false;
            n = next;
        }
    }

    Zv_ssize_t size() const { return size_; }
    ZvAstExpr* operator[](Zv_ssize_t i) const { return nodes_[i]; }
    ZvAstExpr* innermost() const { return inner_; }

private:
    bool push(ZvAstExpr* n) {
        if (size_ == cap_) {
            Zv_ssize_t cap = cap_ ? cap_ * 2 : 64;
            void* p = ZvMem_Realloc(nodes_, static_cast<size_t>(cap) * sizeof(ZvAstExpr*));
            if (p == nullptr) {
                ZvErr_NoMemory();
                return false;
            }
            nodes_ = static_cast<ZvAstExpr**>(p);
            cap_ = cap;
        }
        nodes_[size_++] = n;
        return true;
    }

    ZvAstExpr** nodes_ = nullptr;
    ZvAstExpr* inner_ = nullptr;
    Zv_ssize_t size_ = 0;
    Zv_ssize_t cap_ = 0;
};

inline ZvAstExpr* binop_left(ZvAstExpr* e) { return e->v.BinOp.left; }

// Calls, subscripts and attribute loads applied one after another (f()(), x[0][0], a.b().c)
// nest along the called, subscripted or looked-up value: the link to that value, or nullptr
// for a node that is not such a load.
inline ZvAstExpr* load_trailer_value(ZvAstExpr* n) {
    switch (n->kind) {
        case Call_kind: return n->v.Call.func;
        case Subscript_kind: return n->v.Subscript.ctx == Load ? n->v.Subscript.value : nullptr;
        case Attribute_kind: return n->v.Attribute.ctx == Load ? n->v.Attribute.value : nullptr;
        default: return nullptr;
    }
}

}  // namespace zv
