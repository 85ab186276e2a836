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
            inner_ = link(n);
        }
        return true;
    }
    Zv_ssize_t size() const { return size_; }
    ZvAstExpr* operator[](Zv_ssize_t i) const { return nodes_[i]; }
    ZvAstExpr* innermost() const { return inner_; }

private:
    ZvAstExpr** nodes_ = nullptr;
    ZvAstExpr* inner_ = nullptr;
    Zv_ssize_t size_ = 0;
    Zv_ssize_t cap_ = 0;
};

inline ZvAstExpr* binop_left(ZvAstExpr* e) { return e->v.BinOp.left; }

}  // namespace zv
