// The format-spec language: the parsed record and the pieces the str.format engine and the
// printf-style formatter share with the renderers.
#pragma once

#include "zelvan.h"

namespace zv {

// [[fill]align][sign][#][0][width][,][.precision][type]
struct ZvFormatSpec {
    ZvCodeUnit fill;       // 0: none given (renderers fill with a space)
    ZvCodeUnit align;      // '<', '>', '=', '^'
    int alternate;         // '#'
    ZvCodeUnit sign;       // '+', '-', ' ', or 0
    Zv_ssize_t width;      // -1: none
    int thousands;         // ','
    Zv_ssize_t precision;  // -1: none
    ZvCodeUnit type;       // 0: none
};

// 1, or 0 with ValueError.
int parse_internal_render_format_spec(const ZvCodeUnit* spec, Zv_ssize_t spec_len, ZvFormatSpec* format,
                                      ZvCodeUnit default_type, ZvCodeUnit default_align);

// Reads decimal digits (of any script) at *p, before end, into *value; returns how many
// were read, or -1 with ValueError "Too many decimal digits in format string".
Zv_ssize_t get_integer(const ZvCodeUnit** p, const ZvCodeUnit* end, Zv_ssize_t* value);

// Raises the ValueError for a presentation type the value's type does not accept.
void unknown_presentation_type(ZvCodeUnit type, const char* type_name);

}  // namespace zv

namespace zv {
// str.__format__(spec): exactly one str argument.
ZvObject* unicode__format__(ZvObject* self, ZvObject* args);
}  // namespace zv
