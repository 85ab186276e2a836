// Argument unpacking for the float and complex constructors and methods. Their
// signatures are small and fixed, so they are unpacked directly (no format string to
// interpret on every call); the error texts are those the general argument parser gives
// for the same formats.
#pragma once

#include "zelvan.h"

namespace zv {

// "min..max positional objects" for name(): the items go to out[0..len) as borrowed
// references and out[len..max) become NULL. False with TypeError on a wrong count.
bool unpack_positional(const char* name, ZvObject* args, int min, int max, ZvObject** out);

// Optional positional-or-keyword parameters named names[0..n): out[i] is the borrowed
// argument or NULL when absent. False with TypeError on a bad call.
bool unpack_keywords(const char* name, ZvObject* args, ZvObject* kwargs,
                     const char* const* names, int n, ZvObject** out);

// The "s" conversion of argument number argno: the UTF-8 text of a str without NUL
// bytes. NULL with TypeError otherwise.
const char* text_argument(const char* name, int argno, ZvObject* arg);

}  // namespace zv
