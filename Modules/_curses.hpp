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
