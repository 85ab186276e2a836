// The generic visitor over AST records, driven by the generated field tables: the direct
// children of any record, in field order. Walks built on it keep their own stack, so a tree
// as deep as a long operator chain costs no native stack.
#pragma once

#include "ast_meta.hpp"

namespace zv::ast {

struct NodeRef {
    astmeta::T type;
    const void* record;
};

inline bool is_record_type(astmeta::T t) {
    const auto& d = astmeta::type_of(t);
    return d.kinds != nullptr;   // sums and products; not enumerations or built-in values
}

// The field group of a record: its kind's fields for a sum type, the one group otherwise.
inline const astmeta::Kind& kind_of(NodeRef n) {
    const auto& t = astmeta::type_of(n.type);
    return t.is_sum ? t.kinds[*static_cast<const int*>(n.record) - 1] : t.kinds[0];
}

// Calls f(NodeRef) for every sub-record and every non-NULL sequence element that is a
// record, in field order.
template <class F>
void for_each_child(NodeRef n, F&& f) {
    const auto& k = kind_of(n);
    const char* base = static_cast<const char*>(n.record);
    for (int i = 0; i < k.field_count; ++i) {
        const astmeta::Field& fd = k.fields[i];
        if (!is_record_type(fd.type)) continue;
        const void* slot = base + fd.offset;
        if (fd.sequence) {
            const asdl_seq* s = *static_cast<const asdl_seq* const*>(slot);
            for (int j = 0; j < asdl_seq_LEN(s); ++j)
                if (const void* e = asdl_seq_GET(s, j)) f(NodeRef{fd.type, e});
        } else if (const void* sub = *static_cast<const void* const*>(slot)) {
            f(NodeRef{fd.type, sub});
        }
    }
}

}  // namespace zv::ast
