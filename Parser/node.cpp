// Parse-tree nodes: creation, appending children with the capacity rule, freeing.
#include <climits>
#include <cstdint>

#include "zv_node.h"
#include "zv_parser.h"
#include "services.hpp"

namespace {

// Capacity of a children array holding n records; it is never stored, only recomputed.
int capacity(int n) {
    if (n <= 1) return n;
    if (n <= 128) return (n + 3) & ~3;
    int r = 256;
    while (r < n) {
        if (r > INT_MAX / 2) return -1;
        r <<= 1;
    }
    return r;
}

// Last child first, then the array, then the text. The recursion is as deep as the tree,
// which the parser bounds by its fixed stack.
void free_children(ZvNode* n) {
    for (int i = n->child_count - 1; i >= 0; --i) free_children(&n->children[i]);
    ZvObject_Free(n->children);
    ZvObject_Free(n->text);
}

}  // namespace

extern "C" {

ZV_API ZvNode* ZvNode_New(int type) {
    auto* n = static_cast<ZvNode*>(ZvObject_Malloc(sizeof(ZvNode)));
    if (!n) return nullptr;
    n->type = static_cast<short>(type);
    n->text = nullptr;
    n->line = 0;
    n->column = 0;
    n->child_count = 0;
    n->children = nullptr;
    return n;
}

ZV_API int ZvNode_AddChild(ZvNode* parent, int type, char* text, int line, int column) {
    int n = parent->child_count;
    if (n == INT_MAX || n < 0) return PARSE_TOO_MANY_CHILDREN;
    int current = capacity(n);
    int required = capacity(n + 1);
    if (current < 0 || required < 0) return PARSE_TOO_MANY_CHILDREN;
    if (current < required) {
        if (static_cast<size_t>(required) > SIZE_MAX / sizeof(ZvNode)) return PARSE_NO_MEMORY;
        auto* grown = static_cast<ZvNode*>(
            ZvObject_Realloc(parent->children, static_cast<size_t>(required) * sizeof(ZvNode)));
        if (!grown) return PARSE_NO_MEMORY;
        parent->children = grown;
    }
    ZvNode* child = &parent->children[n];
    child->type = static_cast<short>(type);
    child->text = text;
    child->line = line;
    child->column = column;
    child->child_count = 0;
    child->children = nullptr;
    parent->child_count = n + 1;
    return 0;
}

ZV_API void ZvNode_Free(ZvNode* node) {
    if (!node) return;
    free_children(node);
    ZvObject_Free(node);
}

}  // extern "C"
