// The str.format engine and its two iterators, for the str method table.
#pragma once

#include "zelvan.h"

extern "C" {
ZV_API extern ZvTypeInstance ZvFormatterIter_Type;
ZV_API extern ZvTypeInstance ZvFieldNameIter_Type;
}

namespace zv {

inline constexpr const char kFormatDoc[] = "S.format(*args, **kwargs) -> str\n\n";

// str.format(*args, **kwargs): args a tuple, kwargs a dict or NULL.
ZvObject* do_string_format(ZvObject* self, ZvObject* args, ZvObject* kwargs);
// str._formatter_parser(): an iterator of (literal, field_name, format_spec, conversion).
ZvObject* formatter_parser(ZvObject* self, ZvObject* unused);
// str._formatter_field_name_split(): (first, iterator of (is_attribute, key)).
ZvObject* formatter_field_name_split(ZvObject* self, ZvObject* unused);

}  // namespace zv
