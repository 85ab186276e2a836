// The window record of _curses and the native table it publishes in the capsule
// "_curses._C_API", which _screendeck reads (it does not link against _curses).
#pragma once

#include "zelvan.h"

#include <curses.h>

struct ZvCursesWindowObject {
    ZvObject ob_base;
    WINDOW* win;  // owned unless it is the library's stdscr
};

// The capsule's pointer is an array of four entries in this order.
enum ZvCursesApiSlot {
    kCursesApiWindowType,       // ZvTypeInstance* of the window objects
    kCursesApiSetupTermCalled,  // ZvCursesCheckFn
    kCursesApiInitialised,      // ZvCursesCheckFn
    kCursesApiInitialisedColor, // ZvCursesCheckFn
    kCursesApiSize,
};

// 1 when the state is reached, else 0 with _curses.error set.
using ZvCursesCheckFn = int (*)(void);

inline constexpr char kCursesCapsuleName[] = "_curses._C_API";

// A library status as a result: None, or for ERR the error class given with "%s() returned
// ERR" naming the call ("curses function returned ERR" when name is NULL).
inline ZvObject* curses_status_result(ZvObject* error, int status, const char* name) {
    if (status != ERR) Zv_RETURN_NONE;
    if (name)
        ZvErr_Format(error, "%s() returned ERR", name);
    else
        ZvErr_SetString(error, "curses function returned ERR");
    return nullptr;
}
