// The _curses module: the curses window type, the module functions over the terminal
// and the library's constants, over narrow ncurses (whose chtype is 32 bits wide).
#include "os_support.hpp"
#include "ref.hpp"
#include "zelvan.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "_curses.hpp"

// term.h defines a macro for every capability name; only this declaration is wanted.
extern "C" int setupterm(const char* term, int fd, int* errret);

namespace {

using zv::Ref;
using zv::Unlocked;  // around the calls that may block on the terminal

// ---- State --------------------------------------------------------------------------------

// The three steps only ever go from 0 to 1 in a process; endwin does not undo them.
int initialised_setupterm = 0;
// Set by curses_initscr together with initialised_setupterm, because initscr also reads the
// terminal description; after it the terminfo lookups work without a separate setupterm call.
int initialised = 0;
// Set by curses_start_color only after the library call succeeded.
int initialisedcolors = 0;

// Made once per process and reused when the module is initialised again.
ZvObject* ZvCursesError = nullptr;
// The module dict, for the constants that initscr and start_color add later (owned).
ZvObject* ModDict = nullptr;

// Declared ahead of its definition because ZvCursesWindow_New and the argument checks in
// copy_method need its address, while the definition needs the method table that refers to those
// functions.
extern ZvTypeInstance ZvCursesWindow_Type;

// Casts without a check: self must be a window object. Method calls guarantee that for self, and
// copy_method checks its other argument with the O! format before it comes here.
WINDOW* win_of(ZvObject* self) { return reinterpret_cast<ZvCursesWindowObject*>(self)->win; }

// The three guards return 1 when the step is done, or 0 with ZvCursesError set, so a caller only
// has to return nullptr. They are also exported through ZvCurses_API, so their signatures are
// shared with other modules.
int func_ZvCursesSetupTermCalled() {
    if (initialised_setupterm) return 1;
    ZvErr_SetString(ZvCursesError, "must call (at least) setupterm() first");
    return 0;
}

int func_ZvCursesInitialised() {
    if (initialised) return 1;
    ZvErr_SetString(ZvCursesError, "must call initscr() first");
    return 0;
}

// Asks the initscr guard first, so a program that has done neither step is told about initscr()
// and not about start_color().
int func_ZvCursesInitialisedColor() {
    if (!func_ZvCursesInitialised()) return 0;
    if (initialisedcolors) return 1;
    ZvErr_SetString(ZvCursesError, "must call start_color() first");
    return 0;
}

// The table of pointers that other extension modules get through the _C_API capsule.
// ZvInit__curses fills it, and it is static because the capsule holds its address and not a copy.
void* ZvCurses_API[kCursesApiSize];

// ---- Shared helpers -----------------------------------------------------------------------

ZvObject* ZvCursesCheckERR(int status, const char* name) {
    // The name ends up in the error, so callers pass the name of the step that failed.
    return curses_status_result(ZvCursesError, status, name);
}

// The counterpart of ZvCursesCheckERR for library calls that return a pointer; its own null result
// lets a caller return it directly.
ZvObject* returned_null() {
    ZvErr_SetString(ZvCursesError, "curses function returned NULL");
    return nullptr;
}

// 1 with *ch set, or 0 (no exception: the caller raises in its own words). An int
// subclass such as bool is refused; a single byte is taken as its unsigned value.
int ZvCurses_ConvertToChtype(ZvObject* obj, chtype* ch) {
    // The exact check is what turns away bool and other int subclasses: they fall through the two
    // one-character tests and reach the final return 0.
    if (ZvLong_CheckExact(obj)) {
        int overflow = 0;
        long v = ZvLong_AsLongAndOverflow(obj, &overflow);
        // The value -1 is legal, so it counts as a failure only when an exception is pending as
        // well. The exception is cleared because a 0 from here promises that none is set.
        if (overflow || (v == -1 && ZvErr_Occurred())) {
            ZvErr_Clear();
            return 0;
        }
        *ch = static_cast<chtype>(v);
        // The cast keeps the low 32 bits, so -1 becomes 0xffffffff and attribute bits in the int
        // pass through along with the character.
        return 1;
    }
    // The length must be exactly one: empty and longer bytes objects are refused. Going through
    // unsigned char keeps a byte such as 0xE9 at 233; a signed char would sign-extend it into the
    // attribute bits.
    if (ZvBytes_Check(obj) && ZvBytes_GET_SIZE(obj) == 1) {
        *ch = static_cast<unsigned char>(ZvBytes_AS_STRING(obj)[0]);
        return 1;
    }
    // A one-character str gives its code unit unchanged, without encoding it. A code above 255
    // therefore reaches into the bits that a chtype uses for colour and attributes.
    if (ZvUnicode_Check(obj) && ZvUnicode_GET_SIZE(obj) == 1) {
        *ch = static_cast<chtype>(ZvUnicode_AS_UNICODE(obj)[0]);
        return 1;
    }
    return 0;
}

// Wraps win in a new object, which from then on deletes the window in window_destroy unless it is
// stdscr. Several objects may wrap stdscr, since each initscr() call returns a fresh one.
ZvObject* ZvCursesWindow_New(WINDOW* win) {
    void* mem = ZvObject_Malloc(sizeof(ZvCursesWindowObject));
    if (!mem) return ZvErr_NoMemory();
    // ZvObject_Malloc returns raw memory, so the object header is set up here and the win field
    // right after; window_destroy reads win and must not find it unset.
    ZvObject* self = ZvObject_Init(static_cast<ZvObject*>(mem), &ZvCursesWindow_Type);
    reinterpret_cast<ZvCursesWindowObject*>(self)->win = win;
    return self;
}

// A new window object for a window the library just made, or the NULL error.
ZvObject* new_window_or_error(WINDOW* win) { return win ? ZvCursesWindow_New(win) : returned_null(); }

void window_destroy(ZvObject* self) {
    WINDOW* win = win_of(self);
    // stdscr belongs to the library and may be wrapped by several objects at once, so dropping a
    // wrapper must not delete it.
    if (win && win != stdscr) delwin(win);
    ZvObject_Free(self);
}

// The library's booleans: only the low 8 bits of the flag count, as in a C caller.
bool low_flag(int flag) { return (flag & 0xff) != 0; }

// Reads the size without a type check. It may be used only in METH_POSITIONAL functions, where
// args is a tuple; in a METH_ONE_ARG function the second parameter is the argument itself.
Zv_ssize_t nargs(ZvObject* args) { return ZvTuple_GET_SIZE(args); }

// Raises TypeError and returns nullptr, so a method can return the call itself. Functions that
// report failure as 0 call it for the exception and return 0 themselves.
ZvObject* count_error(const char* text) {
    ZvErr_SetString(ZvExc_TypeError, text);
    return nullptr;
}

// Stores an int constant in the module dict; a failing store is ignored.
void set_dict_int(const char* name, long value) {
    Ref v = Ref::steal(ZvLong_FromLong(value));
    // ModDict must be set before the first call. The error is cleared because callers carry on and
    // return a good result, which must not go out with an exception pending.
    if (!v || ZvDict_SetItemString(ModDict, name, v.get()) < 0) ZvErr_Clear();
}

// ---- Window methods -----------------------------------------------------------------------

// Error names of the methods that pass a library status through unchanged.
constexpr char kWdeleteln[] = "wdeleteln", kWerase[] = "werase", kWinsertln[] = "winsertln",
               kRedrawwin[] = "redrawwin", kTouchwin[] = "touchwin", kUntouchwin[] = "untouchwin",
               kClearok[] = "clearok", kIdlok[] = "idlok", kKeypad[] = "keypad", kLeaveok[] = "leaveok",
               kNodelay[] = "nodelay", kNotimeout[] = "notimeout", kScrollok[] = "scrollok",
               kSyncok[] = "syncok", kWmove[] = "wmove", kMvwin[] = "mvwin", kMvderwin[] = "mvderwin",
               kRedrawln[] = "redrawln", kWsetscrreg[] = "wsetscrreg", kAttroff[] = "attroff",
               kAttron[] = "attron", kAttrset[] = "attrset";
// These are named arrays, as are the error names above, because a string literal cannot be a
// template argument while an array with static storage can.
constexpr char kFmtYX[] = "ii;y,x", kFmtRedrawln[] = "ii;beg,num", kFmtScrreg[] = "ii;top, bottom";

// For library calls whose status is dropped: the method returns None even when F reports ERR. F is
// a template argument, so each library function gets its own method with the signature that the
// table needs.
template <int (*F)(WINDOW*)>
ZvObject* window_ignore(ZvObject* self, ZvObject*) {
    F(win_of(self));
    Zv_RETURN_NONE;
}

// For calls without arguments whose status matters: ERR raises with Name, the library's own name
// for the call and not the method's. For example, erase() reports as werase.
template <int (*F)(WINDOW*), const char* Name>
ZvObject* window_status(ZvObject* self, ZvObject*) {
    return ZvCursesCheckERR(F(win_of(self)), Name);
}

// The argument is parsed as an int, so True, False and plain numbers are accepted; low_flag then
// reduces it, which makes 1 true and 256 false.
template <int (*F)(WINDOW*, bool), const char* Name>
ZvObject* window_flag(ZvObject* self, ZvObject* args) {
    int flag;
    if (!ZvArg_ParseTuple(args, "i;True(1) or False(0)", &flag)) return nullptr;
    return ZvCursesCheckERR(F(win_of(self), low_flag(flag)), Name);
}

// The twin of window_flag for library calls that return void, so there is no status to check and
// None is the only result after a good parse.
template <void (*F)(WINDOW*, bool)>
ZvObject* window_flag_void(ZvObject* self, ZvObject* args) {
    int flag;
    if (!ZvArg_ParseTuple(args, "i;True(1) or False(0)", &flag)) return nullptr;
    F(win_of(self), low_flag(flag));
    Zv_RETURN_NONE;
}

// The method-specific Format carries the argument names for the error text. The two ints go to F
// in the order given, which is y before x for the moving methods.
template <int (*F)(WINDOW*, int, int), const char* Format, const char* Name>
ZvObject* window_two_ints(ZvObject* self, ZvObject* args) {
    int a, b;
    if (!ZvArg_ParseTuple(args, Format, &a, &b)) return nullptr;
    return ZvCursesCheckERR(F(win_of(self), a, b), Name);
}

// The attribute arrives as a long. The cast through chtype first cuts it to the library's 32 bits,
// and the cast to int then matches the parameter type of F without changing those bits.
template <int (*F)(WINDOW*, int), const char* Name>
ZvObject* window_attr(ZvObject* self, ZvObject* args) {
    long attr;
    if (!ZvArg_ParseTuple(args, "l;attr", &attr)) return nullptr;
    return ZvCursesCheckERR(F(win_of(self), static_cast<int>(static_cast<chtype>(attr))), Name);
}

// Selects at compile time which coordinate pair window_pair reads.
enum class Pos { Cursor, Origin, Size, Parent };

template <Pos P>
ZvObject* window_pair(ZvObject* self, ZvObject*) {
    WINDOW* w = win_of(self);
    int y = 0, x = 0;
    // getyx and its relatives are macros that assign to the names they are given, so y and x are
    // passed plainly and not by address. Being macros, they cannot be template arguments either,
    // which is why an enum picks between them.
    if constexpr (P == Pos::Cursor) getyx(w, y, x);
    if constexpr (P == Pos::Origin) getbegyx(w, y, x);
    if constexpr (P == Pos::Size) getmaxyx(w, y, x);
    // For a window without a parent the library gives -1 for both values, and they are returned as
    // they are.
    if constexpr (P == Pos::Parent) getparyx(w, y, x);
    return Zv_BuildValue("(ii)", y, x);
}

ZvObject* window_is_wintouched(ZvObject* self, ZvObject*) { return ZvBool_FromLong(is_wintouched(win_of(self))); }

ZvObject* window_getbkgd(ZvObject* self, ZvObject*) {
    // The chtype holds the character and its attributes together; both come back in one int.
    return ZvLong_FromLong(static_cast<long>(getbkgd(win_of(self))));
}

// The delay covers later reads from this window: negative blocks, zero returns at once, and a
// positive value waits that many milliseconds before ERR.
ZvObject* window_timeout(ZvObject* self, ZvObject* args) {
    int delay;
    if (!ZvArg_ParseTuple(args, "i;delay", &delay)) return nullptr;
    wtimeout(win_of(self), delay);
    Zv_RETURN_NONE;
}

// A positive n inserts lines above the cursor's line, a negative one deletes lines starting there,
// and zero changes nothing.
ZvObject* window_insdelln(ZvObject* self, ZvObject* args) {
    int n;
    if (!ZvArg_ParseTuple(args, "i;nlines", &n)) return nullptr;
    return ZvCursesCheckERR(winsdelln(win_of(self), n), "winsdelln");
}

ZvObject* window_is_linetouched(ZvObject* self, ZvObject* args) {
    int line;
    if (!ZvArg_ParseTuple(args, "i;line", &line)) return nullptr;
    // The library's ERR comes back through its one-byte bool; the bounds are checked here.
    WINDOW* w = win_of(self);
    // Valid lines run from 0 to getmaxy - 1, so a window of 24 lines accepts 0 to 23. Without this
    // test ERR, which is nonzero, would come back as True for a line that does not exist.
    if (line < 0 || line >= getmaxy(w)) {
        ZvErr_SetString(ZvExc_TypeError, "is_linetouched: line number outside of boundaries");
        return nullptr;
    }
    return ZvBool_FromLong(is_linetouched(w, line));
}

// Character methods: addch and insch share their four forms.
ZvObject* char_method(ZvObject* self, ZvObject* args, int (*op)(WINDOW*, chtype), const char* name,
                      const char* count_text) {
    int y = 0, x = 0;
    ZvObject* obj;
    // A_NORMAL is 0, so the forms without an attribute leave the character's own bits alone when
    // the two are combined below.
    long attr = A_NORMAL;
    bool at = false;
    // The number of arguments alone decides the form. Two arguments are a character and an
    // attribute, never a position; a position always comes as a pair in front, with three or four
    // arguments.
    switch (nargs(args)) {
    case 1:
        if (!ZvArg_ParseTuple(args, "O;ch or int", &obj)) return nullptr;
        break;
    case 2:
        if (!ZvArg_ParseTuple(args, "Ol;ch or int,attr", &obj, &attr)) return nullptr;
        break;
    case 3:
        if (!ZvArg_ParseTuple(args, "iiO;y,x,ch or int", &y, &x, &obj)) return nullptr;
        at = true;
        break;
    case 4:
        if (!ZvArg_ParseTuple(args, "iiOl;y,x,ch or int, attr", &y, &x, &obj, &attr)) return nullptr;
        at = true;
        break;
    default:
        // The allowed counts are the same for both callers; only the text differs, so it comes in
        // as a parameter.
        return count_error(count_text);
    }
    chtype ch;
    // The character is the first argument without a position and the third with one, hence the two
    // numbers in the text. The conversion comes before any move, so a bad character leaves the
    // cursor where it was.
    if (!ZvCurses_ConvertToChtype(obj, &ch)) return count_error("argument 1 or 3 must be a ch or an int");
    WINDOW* w = win_of(self);
    // Reads as (at and the move failed) ? ERR : op(...), so a failed move skips the write and is
    // reported under the method's name. With addch(2, 5, "x", A_BOLD) the cursor goes to row 2,
    // column 5, and then 0x78 with the bold bit is drawn.
    int rtn = at && wmove(w, y, x) == ERR ? ERR : op(w, ch | static_cast<chtype>(attr));
    return ZvCursesCheckERR(rtn, name);
}

ZvObject* window_addch(ZvObject* self, ZvObject* args) {
    return char_method(self, args, waddch, "addch", "addch requires 1 to 4 arguments");
}

ZvObject* window_insch(ZvObject* self, ZvObject* args) {
    return char_method(self, args, winsch, "insch", "insch requires 1 or 4 arguments");
}

// String methods. With an attribute the window's attributes are set for the write and
// put back afterwards, also when the move or the write fails.
struct StringForms {
    // The formats for the four forms in order: text, text with attribute, position with text, and
    // position with text and attribute. In the sized methods each also has n straight after the
    // text.
    const char* f1;
    const char* f2;
    const char* f3;
    const char* f4;
    // Raised as a TypeError when the number of arguments fits none of the forms.
    const char* count_text;
    // The name used in the error, also when it was the move that failed.
    const char* name;
};

// Shared by addstr, insstr, addnstr and insnstr. sized says that the formats hold an extra int
// after the text; it must agree with forms, because the parser stores through the pointers in the
// order that the format asks for.
ZvObject* string_method(ZvObject* self, ZvObject* args, const StringForms& forms, bool sized,
                        int (*op)(WINDOW*, const char*, int)) {
    // The -1 stays in place for the unsized methods and tells the library to take the text up to
    // its terminating NUL.
    int y = 0, x = 0, n = -1;
    const char* str;
    long attr = 0;
    bool at = false, use_attr = false;
    // Taking off the length argument lets sized and unsized calls share the same cases. For
    // example, addnstr(y, x, str, n) has four arguments, counts as 3 and takes the form with a
    // position.
    Zv_ssize_t count = nargs(args) - (sized ? 1 : 0);
    switch (count) {
    case 1:
        // Each form needs two separate calls because the parser is variadic: the number and order
        // of the pointers must match the format exactly.
        if (!(sized ? ZvArg_ParseTuple(args, forms.f1, &str, &n) : ZvArg_ParseTuple(args, forms.f1, &str)))
            return nullptr;
        break;
    case 2:
        if (!(sized ? ZvArg_ParseTuple(args, forms.f2, &str, &n, &attr) : ZvArg_ParseTuple(args, forms.f2, &str, &attr)))
            return nullptr;
        // A separate flag, because attr 0 is a legal request: it writes the text with no
        // attributes, whereas leaving it out keeps the window's current ones.
        use_attr = true;
        break;
    case 3:
        if (!(sized ? ZvArg_ParseTuple(args, forms.f3, &y, &x, &str, &n) : ZvArg_ParseTuple(args, forms.f3, &y, &x, &str)))
            return nullptr;
        at = true;
        break;
    case 4:
        if (!(sized ? ZvArg_ParseTuple(args, forms.f4, &y, &x, &str, &n, &attr)
                    : ZvArg_ParseTuple(args, forms.f4, &y, &x, &str, &attr)))
            return nullptr;
        at = use_attr = true;
        break;
    default:
        return count_error(forms.count_text);
    }
    WINDOW* w = win_of(self);
    int saved = 0;
    if (use_attr) {
        // The old attributes must be read before wattrset replaces them; they are put back after
        // the write, so a later addstr without an attribute is not affected.
        saved = getattrs(w);
        wattrset(w, static_cast<int>(static_cast<chtype>(attr)));
    }
    // Either outcome gives a value and does not return, so the line that restores the attributes
    // is always reached once they have been changed.
    int rtn = at && wmove(w, y, x) == ERR ? ERR : op(w, str, n);
    if (use_attr) wattrset(w, saved);
    return ZvCursesCheckERR(rtn, forms.name);
}

// Gives the library call the plain function signature that string_method takes. A negative n
// writes the whole string.
int add_string(WINDOW* w, const char* s, int n) { return waddnstr(w, s, n); }
// The insert counterpart: the text to the right of the cursor is shifted, and the cursor itself
// does not move.
int insert_string(WINDOW* w, const char* s, int n) { return winsnstr(w, s, n); }

ZvObject* window_addstr(ZvObject* self, ZvObject* args) {
    // No form has a length here, so string_method is called with sized false and n stays -1.
    static constexpr StringForms f = {"s;str", "sl;str,attr", "iis;int,int,str", "iisl;int,int,str,attr",
                                      "addstr requires 1 to 4 arguments", "addstr"};
    return string_method(self, args, f, false, add_string);
}

ZvObject* window_insstr(ZvObject* self, ZvObject* args) {
    static constexpr StringForms f = {"s;str", "sl;str,attr", "iis;y,x,str", "iisl;y,x,str,attr",
                                      "insstr requires 1 to 4 arguments", "insstr"};
    return string_method(self, args, f, false, insert_string);
}

// The forms shared by addnstr and insnstr. The last two fields are null here, so each method
// copies the struct and fills in its own count text and name before use.
constexpr StringForms kSizedForms = {"si;str,n", "sil;str,n,attr", "iisi;y,x,str,n", "iisil;y,x,str,n,attr",
                                     nullptr, nullptr};

ZvObject* window_addnstr(ZvObject* self, ZvObject* args) {
    StringForms f = kSizedForms;
    f.count_text = "addnstr requires 2 to 5 arguments";
    f.name = "addnstr";
    // sized is true to match the formats with n. The library stops at n bytes or at the NUL,
    // whichever comes first.
    return string_method(self, args, f, true, add_string);
}

ZvObject* window_insnstr(ZvObject* self, ZvObject* args) {
    StringForms f = kSizedForms;
    f.count_text = "insnstr requires 2 to 5 arguments";
    f.name = "insnstr";
    return string_method(self, args, f, true, insert_string);
}

// hline and vline: a failed move is reported as the move's own error.
ZvObject* line_method(ZvObject* self, ZvObject* args, int (*op)(WINDOW*, chtype, int), const char* name,
                      const char* count_text) {
    // n has no default: each form of hline and vline must give a length.
    int y = 0, x = 0, n;
    ZvObject* obj;
    long attr = A_NORMAL;
    bool at = false;
    // The length always comes straight after the character. That makes the forms unambiguous:
    // three arguments are character, length and attribute, and a position needs at least four.
    switch (nargs(args)) {
    case 2:
        if (!ZvArg_ParseTuple(args, "Oi;ch or int,n", &obj, &n)) return nullptr;
        break;
    case 3:
        if (!ZvArg_ParseTuple(args, "Oil;ch or int,n,attr", &obj, &n, &attr)) return nullptr;
        break;
    case 4:
        if (!ZvArg_ParseTuple(args, "iiOi;y,x,ch or int,n", &y, &x, &obj, &n)) return nullptr;
        at = true;
        break;
    case 5:
        if (!ZvArg_ParseTuple(args, "iiOil; y,x,ch or int,n,attr", &y, &x, &obj, &n, &attr)) return nullptr;
        at = true;
        break;
    default:
        return count_error(count_text);
    }
    chtype ch;
    if (!ZvCurses_ConvertToChtype(obj, &ch)) return count_error("argument 1 or 3 must be a ch or an int");
    WINDOW* w = win_of(self);
    // Unlike char_method, a failed move returns here with the library's name wmove, so the error
    // tells a bad position apart from a failed draw.
    if (at && wmove(w, y, x) == ERR) return ZvCursesCheckERR(ERR, "wmove");
    // A character of 0 asks the library for its default line character. The line stops at the
    // window's edge when n is larger than the room left.
    return ZvCursesCheckERR(op(w, ch | static_cast<chtype>(attr), n), name);
}

ZvObject* window_hline(ZvObject* self, ZvObject* args) {
    return line_method(self, args, whline, "hline", "hline requires 2 to 5 arguments");
}

ZvObject* window_vline(ZvObject* self, ZvObject* args) {
    return line_method(self, args, wvline, "vline", "vline requires 2 to 5 arguments");
}

// bkgd, bkgdset and echochar: a character and an optional attribute. 0 with the error
// set on failure.
int char_attr(ZvObject* args, const char* count_text, const char* conv_text, chtype* out) {
    // Filled by either case below; the default case returns before it is read.
    ZvObject* obj;
    long attr = A_NORMAL;
    switch (nargs(args)) {
    case 1:
        if (!ZvArg_ParseTuple(args, "O;ch or int", &obj)) return 0;
        break;
    case 2:
        if (!ZvArg_ParseTuple(args, "Ol;ch or int,attr", &obj, &attr)) return 0;
        break;
    default:
        count_error(count_text);
        return 0;
    }
    chtype ch;
    if (!ZvCurses_ConvertToChtype(obj, &ch)) {
        // count_error only serves here to raise the TypeError; its null result does not fit this
        // function, which reports failure as 0.
        count_error(conv_text);
        return 0;
    }
    *out = ch | static_cast<chtype>(attr);
    return 1;
}

ZvObject* window_bkgd(ZvObject* self, ZvObject* args) {
    chtype ch;
    if (!char_attr(args, "bkgd requires 1 or 2 arguments", "argument 1 or 3 must be a ch or an int", &ch))
        return nullptr;
    // wbkgd also changes the cells already in the window, whereas the wbkgdset call in
    // window_bkgdset affects only what is written or erased later.
    return ZvCursesCheckERR(wbkgd(win_of(self), ch), "bkgd");
}

ZvObject* window_bkgdset(ZvObject* self, ZvObject* args) {
    chtype ch;
    if (!char_attr(args, "bkgdset requires 1 or 2 arguments", "argument 1 must be a ch or an int", &ch))
        return nullptr;
    // The library call has no status, so None is returned without a check.
    wbkgdset(win_of(self), ch);
    Zv_RETURN_NONE;
}

ZvObject* window_echochar(ZvObject* self, ZvObject* args) {
    chtype ch;
    if (!char_attr(args, "echochar requires 1 or 2 arguments", "argument 1 must be a ch or an int", &ch))
        return nullptr;
    WINDOW* w = win_of(self);
    // A pad cannot be refreshed by wechochar, because it has no fixed place on the screen.
    // pechochar shows it again at the place that the last pad refresh gave.
    return ZvCursesCheckERR(is_pad(w) ? pechochar(w, ch) : wechochar(w, ch), "echochar");
}

ZvObject* window_chgat(ZvObject* self, ZvObject* args) {
    // The length -1 stands for the rest of the line, which is what the forms without n get.
    int y = 0, x = 0, n = -1;
    long attr;
    bool at = false;
    // With two arguments the first is the length, and with three the first two are a position. So
    // chgat(5, attr) changes five cells at the cursor, and chgat(2, 5, attr) changes row 2 from
    // column 5 to the end.
    switch (nargs(args)) {
    case 1:
        if (!ZvArg_ParseTuple(args, "l;attr", &attr)) return nullptr;
        break;
    case 2:
        if (!ZvArg_ParseTuple(args, "il;n,attr", &n, &attr)) return nullptr;
        break;
    case 3:
        if (!ZvArg_ParseTuple(args, "iil;int,int,attr", &y, &x, &attr)) return nullptr;
        at = true;
        break;
    case 4:
        if (!ZvArg_ParseTuple(args, "iiil;int,int,n,attr", &y, &x, &n, &attr)) return nullptr;
        at = true;
        break;
    default:
        return count_error("chgat requires 1 to 4 arguments");
    }
    WINDOW* w = win_of(self);
    attr_t a = static_cast<attr_t>(attr);
    // The library takes the colour pair apart from the attributes, so bits 8 to 15 are pulled out.
    // For color_pair(3), which is 0x300, combined with A_BOLD, pair becomes 3.
    short pair = static_cast<short>((a >> 8) & 0xff);
    // Taking the same bits off again leaves only the attributes: in the example 0x300 is
    // subtracted and the bold bit alone remains.
    a -= static_cast<attr_t>(pair) << 8;
    int rtn;
    if (at) {
        rtn = mvwchgat(w, y, x, n, a, pair, nullptr);
    } else {
        getyx(w, y, x);
        rtn = wchgat(w, n, a, pair, nullptr);
    }
    // Marks the changed line so that the next refresh looks at it. The result of this call is not
    // used; the method reports the status of the attribute change.
    touchline(w, y, 1);
    return ZvCursesCheckERR(rtn, "chgat");
}

// Deletes the cell at the cursor, or at y, x after moving there. The rest of the line shifts left
// and its last cell becomes blank.
ZvObject* window_delch(ZvObject* self, ZvObject* args) {
    int y, x, rtn;
    switch (nargs(args)) {
    case 0:
        rtn = wdelch(win_of(self));
        break;
    case 2:
        if (!ZvArg_ParseTuple(args, "ii;y,x", &y, &x)) return nullptr;
        rtn = mvwdelch(win_of(self), y, x);
        break;
    default:
        return count_error("delch requires 0 or 2 arguments");
    }
    // Both forms share one error name, so the message does not tell whether the move or the
    // deletion failed.
    return ZvCursesCheckERR(rtn, "[mv]wdelch");
}

// derwin and subwin: the two-argument forms reach to the parent's edges.
int sub_geometry(ZvObject* args, const char* count_text, int* nl, int* nc, int* by, int* bx) {
    *nl = *nc = 0;
    // The sizes were set to 0 above, and the library reads a zero size as reaching to the parent's
    // edge. The form with two arguments only overwrites the position and so keeps that meaning.
    switch (nargs(args)) {
    case 2:
        return ZvArg_ParseTuple(args, "ii;begin_y,begin_x", by, bx);
    case 4:
        return ZvArg_ParseTuple(args, "iiii;nlines,ncols,begin_y,begin_x", nl, nc, by, bx);
    default:
        count_error(count_text);
        return 0;
    }
}

// The position counts from the parent's top left corner, unlike subwin on an ordinary window,
// which counts from the screen's. If the parent begins at (5, 10), derwin(1, 2) and subwin(6, 12)
// name the same corner.
ZvObject* window_derwin(ZvObject* self, ZvObject* args) {
    int nl, nc, by, bx;
    if (!sub_geometry(args, "derwin requires 2 or 4 arguments", &nl, &nc, &by, &bx)) return nullptr;
    // A subwindow shares the parent's cells, so what is written to one appears in the other. A
    // size or position that does not fit gives NULL and so the curses error.
    return new_window_or_error(derwin(win_of(self), nl, nc, by, bx));
}

ZvObject* window_subwin(ZvObject* self, ZvObject* args) {
    int nl, nc, by, bx;
    if (!sub_geometry(args, "subwin requires 2 or 4 arguments", &nl, &nc, &by, &bx)) return nullptr;
    WINDOW* w = win_of(self);
    // The library refuses subwin on a pad, so the kind of window picks the call. For a pad the
    // position counts from the pad's own corner. The method table offers this function under both
    // names, subwin and subpad.
    return new_window_or_error(is_pad(w) ? subpad(w, nl, nc, by, bx) : subwin(w, nl, nc, by, bx));
}

// getch and getkey: the key read, ERR when there is none or the move failed.
int read_key(ZvObject* self, ZvObject* args, const char* count_text, int* key) {
    WINDOW* w = win_of(self);
    int y, x;
    // Returns 1 whenever a read took place, even if it gave ERR; 0 means that an exception is set.
    // Both callers depend on this split, because ERR is a normal result for getch and an error for
    // getkey.
    switch (nargs(args)) {
    case 0: {
        // The braces of the case limit the lifetime of u to the blocking read. wgetch also
        // refreshes the window first if it was changed, so it may write to the terminal too.
        Unlocked u;
        *key = wgetch(w);
        return 1;
    }
    case 2: {
        // The arguments are parsed before Unlocked is created, because parsing works on
        // interpreter objects and may raise.
        if (!ZvArg_ParseTuple(args, "ii;y,x", &y, &x)) return 0;
        Unlocked u;
        *key = mvwgetch(w, y, x);
        return 1;
    }
    default:
        count_error(count_text);
        return 0;
    }
}

ZvObject* window_getch(ZvObject* self, ZvObject* args) {
    int key;
    if (!read_key(self, args, "getch requires 0 or 2 arguments", &key)) return nullptr;
    // ERR goes out as -1, so a caller in no-delay or timeout mode can poll without handling
    // exceptions.
    return ZvLong_FromLong(key);
}

ZvObject* window_getkey(ZvObject* self, ZvObject* args) {
    int key;
    if (!read_key(self, args, "getkey requires 0 or 2 arguments", &key)) return nullptr;
    // There is no str for the absence of a key, so ERR becomes an exception here. This test must
    // come before the ones below, which expect a key that is not negative.
    if (key == ERR) {
        ZvErr_SetString(ZvCursesError, "no input");
        return nullptr;
    }
    // Codes above 255 are the library's function keys and come back by name: the left arrow gives
    // "KEY_LEFT". Codes up to 255 become a single character, so 97 gives "a".
    if (key > 255) {
        const char* name = keyname(key);
        // keyname may return null for a code that it does not know; the empty string then stands
        // in.
        return ZvUnicode_FromString(name ? name : "");
    }
    return ZvUnicode_FromOrdinal(key);
}

// getstr and instr read into a buffer of 1024 bytes: n is capped at 1023, and a negative
// n (which the library takes as "no limit") gets the cap as well.
constexpr int kTextCap = 1023;

// Parses the forms of getstr and instr. One argument is a length, two are a position and three are
// both. On success *n lies between 0 and 1023; *y and *x are written only when *at becomes true.
int text_args(ZvObject* args, const char* count_text, int* y, int* x, int* n, bool* at) {
    *n = kTextCap;
    *at = false;
    // With no argument the defaults set above stay: the whole buffer, at the cursor.
    switch (nargs(args)) {
    case 0:
        break;
    case 1:
        if (!ZvArg_ParseTuple(args, "i;n", n)) return 0;
        break;
    case 2:
        if (!ZvArg_ParseTuple(args, "ii;y,x", y, x)) return 0;
        *at = true;
        break;
    case 3:
        if (!ZvArg_ParseTuple(args, "iii;y,x,n", y, x, n)) return 0;
        *at = true;
        break;
    default:
        count_error(count_text);
        return 0;
    }
    // Keeps n within the callers' buffer. For example, 5000 and -1 both become 1023, while 0 stays
    // 0.
    if (*n < 0 || *n > kTextCap) *n = kTextCap;
    return 1;
}

// Reads a typed line in the library's own small editor, which handles the erase and kill keys, and
// returns it as bytes without the newline.
ZvObject* window_getstr(ZvObject* self, ZvObject* args) {
    int y = 0, x = 0, n;
    bool at;
    if (!text_args(args, "getstr requires 0 to 3 arguments", &y, &x, &n, &at)) return nullptr;
    // One byte more than the largest n leaves room for the terminating NUL.
    char buf[kTextCap + 1];
    WINDOW* w = win_of(self);
    int rtn;
    {
        // Only the read is in this scope; the result object is built after it has ended.
        Unlocked u;
        rtn = at ? mvwgetnstr(w, y, x, buf, n) : wgetnstr(w, buf, n);
    }
    // After a failed read or move the buffer may hold nothing usable. Emptying it makes the method
    // return b"" and not raise.
    if (rtn == ERR) buf[0] = '\0';
    // A terminator in the last byte bounds the scan that ZvBytes_FromString makes, whatever the
    // library wrote.
    buf[kTextCap] = '\0';
    return ZvBytes_FromString(buf);
}

// Takes the text from the window's cells, starting at the cursor or at y, x and ending at the
// right edge at the latest. It does not wait for input, so there is no Unlocked here.
ZvObject* window_instr(ZvObject* self, ZvObject* args) {
    int y = 0, x = 0, n;
    bool at;
    if (!text_args(args, "instr requires 0 or 3 arguments", &y, &x, &n, &at)) return nullptr;
    char buf[kTextCap + 1];
    WINDOW* w = win_of(self);
    // The result is a count of characters or ERR; only ERR is looked at, because the text is
    // NUL-terminated.
    int rtn = at ? mvwinnstr(w, y, x, buf, n) : winnstr(w, buf, n);
    // A failed move or read gives b"" here too, as in window_getstr.
    if (rtn == ERR) buf[0] = '\0';
    buf[kTextCap] = '\0';
    return ZvBytes_FromString(buf);
}

ZvObject* window_inch(ZvObject* self, ZvObject* args) {
    WINDOW* w = win_of(self);
    int y, x;
    switch (nargs(args)) {
    case 0:
        break;
    case 2:
        if (!ZvArg_ParseTuple(args, "ii;y,x", &y, &x)) return nullptr;
        // A failed move gives the int -1 and no exception, so callers must compare the result
        // before they take it apart.
        if (wmove(w, y, x) == ERR) return ZvLong_FromLong(-1);
        break;
    default:
        return count_error("inch requires 0 or 2 arguments");
    }
    // The result combines the character with its attributes and colour: masking it with A_CHARTEXT
    // gives the character, and pair_number gives its colour pair.
    return ZvLong_FromLong(static_cast<long>(winch(w)));
}

// Without an argument the text moves up one line. With one, a positive count moves it up and a
// negative count moves it down. The library refuses both unless scrollok was switched on for the
// window.
ZvObject* window_scroll(ZvObject* self, ZvObject* args) {
    int n, rtn;
    switch (nargs(args)) {
    case 0:
        rtn = scroll(win_of(self));
        break;
    case 1:
        if (!ZvArg_ParseTuple(args, "i;nlines", &n)) return nullptr;
        rtn = wscrl(win_of(self), n);
        break;
    default:
        return count_error("scroll requires 0 or 1 arguments");
    }
    return ZvCursesCheckERR(rtn, "scroll");
}

// The form with two arguments marks count lines from start as changed. In the third form val
// chooses: nonzero marks them changed, zero marks them unchanged, so the next refresh skips them.
ZvObject* window_touchline(ZvObject* self, ZvObject* args) {
    int start, count, val, rtn;
    switch (nargs(args)) {
    case 2:
        if (!ZvArg_ParseTuple(args, "ii;start,count", &start, &count)) return nullptr;
        rtn = touchline(win_of(self), start, count);
        break;
    case 3:
        if (!ZvArg_ParseTuple(args, "iii;start,count,val", &start, &count, &val)) return nullptr;
        rtn = wtouchln(win_of(self), start, count, val);
        break;
    default:
        return count_error("touchline requires 2 or 3 arguments");
    }
    return ZvCursesCheckERR(rtn, "touchline");
}

// overlay and overwrite copy this window onto the argument; the seven-argument form
// names the rectangle for copywin.
ZvObject* copy_method(ZvObject* self, ZvObject* args, bool over, const char* count_text, const char* name) {
    // Borrowed from args, which stays alive for the whole call.
    ZvObject* dest;
    // The source's top row and left column, the destination's top row and left column, then the
    // destination's bottom row and right column, in the order that copywin takes them.
    int r[6];
    switch (nargs(args)) {
    case 1:
        // O! refuses anything but a window object, which makes the unchecked cast in win_of valid
        // for dest.
        if (!ZvArg_ParseTuple(args, "O!;window object", &ZvCursesWindow_Type, &dest)) return nullptr;
        // Without a rectangle the area where the two windows overlap on the screen is copied.
        // overlay leaves the destination as it is where the source is blank, whereas overwrite
        // copies the blanks too.
        return ZvCursesCheckERR(over ? overlay(win_of(self), win_of(dest)) : overwrite(win_of(self), win_of(dest)),
                                name);
    case 7:
        if (!ZvArg_ParseTuple(args, "O!iiiiii;window object, int, int, int, int, int, int", &ZvCursesWindow_Type,
                              &dest, &r[0], &r[1], &r[2], &r[3], &r[4], &r[5]))
            return nullptr;
        // The last argument carries the same choice into copywin: 1 skips blanks and 0 copies
        // them. The source's size follows from the destination's: rows 3 to 5 there take three
        // rows from the source. Errors are named copywin whichever method was called.
        return ZvCursesCheckERR(
            copywin(win_of(self), win_of(dest), r[0], r[1], r[2], r[3], r[4], r[5], over ? 1 : 0), "copywin");
    default:
        return count_error(count_text);
    }
}

ZvObject* window_overlay(ZvObject* self, ZvObject* args) {
    return copy_method(self, args, true, "overlay requires one or seven arguments", "overlay");
}

ZvObject* window_overwrite(ZvObject* self, ZvObject* args) {
    return copy_method(self, args, false, "overwrite requires one or seven arguments", "overwrite");
}

ZvObject* window_border(ZvObject* self, ZvObject* args) {
    // The parser leaves omitted arguments untouched, so the null entries mark them for the loop
    // below.
    ZvObject* objs[8] = {};
    if (!ZvArg_ParseTuple(args, "|OOOOOOOO;ls,rs,ts,bs,tl,tr,bl,br", &objs[0], &objs[1], &objs[2], &objs[3],
                          &objs[4], &objs[5], &objs[6], &objs[7]))
        return nullptr;
    // A zero tells the library to use its default character for that side or corner, so border()
    // without arguments draws a complete frame with the usual lines.
    chtype ch[8] = {};
    for (int i = 0; i < 8; i++) {
        // Only arguments that were given are converted. Each side must pass
        // ZvCurses_ConvertToChtype, so None is refused and a side is left to the default with 0.
        // Nothing has been drawn yet when this raises.
        if (objs[i] && !ZvCurses_ConvertToChtype(objs[i], &ch[i])) {
            // i counts from 0 and the message from 1: a bad bottom side, at index 3, is reported
            // as argument 4.
            ZvErr_Format(ZvExc_TypeError, "argument %i must be a ch or an int", i + 1);
            return nullptr;
        }
    }
    wborder(win_of(self), ch[0], ch[1], ch[2], ch[3], ch[4], ch[5], ch[6], ch[7]);
    Zv_RETURN_NONE;
}

ZvObject* window_box(ZvObject* self, ZvObject* args) {
    long v = 0, h = 0;
    // Either both characters or none must be given. They are parsed as ints only, so a
    // one-character string, which border accepts, is not accepted here.
    if (nargs(args) != 0 && !ZvArg_ParseTuple(args, "ll;vertint,horint", &v, &h)) return nullptr;
    // Zero for v or h selects the library's default vertical or horizontal line; the corners
    // always get their defaults.
    box(win_of(self), static_cast<chtype>(v), static_cast<chtype>(h));
    Zv_RETURN_NONE;
}

// refresh and noutrefresh: a pad needs the six coordinates of what to show where.
ZvObject* refresh_method(ZvObject* self, ZvObject* args, bool out, const char* pad_text, const char* format) {
    WINDOW* w = win_of(self);
    int rtn;
    // The same method serves windows and pads, so the choice is made at run time from the window
    // itself and not from the number of arguments.
    if (is_pad(w)) {
        int r[6];
        if (nargs(args) != 6) {
            // A wrong count on a pad raises the curses error, not TypeError, and the text names
            // the method that was called.
            ZvErr_SetString(ZvCursesError, pad_text);
            return nullptr;
        }
        // The first two values pick the pad's cell to show at the top left, and the other four
        // give the screen rectangle from its top left to its bottom right corner. The size shown
        // follows from the rectangle.
        if (!ZvArg_ParseTuple(args, "iiiiii;pminrow,pmincol,sminrow,smincol,smaxrow,smaxcol", &r[0], &r[1], &r[2],
                              &r[3], &r[4], &r[5]))
            return nullptr;
        {
            Unlocked u;
            // The out variants only update the library's virtual screen, so several windows can be
            // prepared and then sent to the terminal with one doupdate().
            rtn = out ? pnoutrefresh(w, r[0], r[1], r[2], r[3], r[4], r[5]) : prefresh(w, r[0], r[1], r[2], r[3], r[4], r[5]);
        }
        return ZvCursesCheckERR(rtn, out ? "pnoutrefresh" : "prefresh");
    }
    // format holds no argument codes, only the method's name after the colon, so this call just
    // raises when an ordinary window is given arguments.
    if (!ZvArg_ParseTuple(args, format)) return nullptr;
    {
        // Everything from the interpreter has been read by now; only w and out are used while the
        // terminal is written.
        Unlocked u;
        rtn = out ? wnoutrefresh(w) : wrefresh(w);
    }
    return ZvCursesCheckERR(rtn, out ? "wnoutrefresh" : "wrefresh");
}

ZvObject* window_refresh(ZvObject* self, ZvObject* args) {
    return refresh_method(self, args, false, "refresh() for a pad requires 6 arguments", ":refresh");
}

ZvObject* window_noutrefresh(ZvObject* self, ZvObject* args) {
    return refresh_method(self, args, true, "noutrefresh() called for a pad requires 6 arguments", ":noutrefresh");
}

// A private temporary file for the library's window dumps: opened for update, removed
// when closed. Its failures raise IOError with the file's name.
class TempFile {
public:
    // A failed constructor leaves fp() null and an exception set, so each user must test fp()
    // before anything else and return nullptr.
    explicit TempFile(const char* pattern) {
        // mkstemp writes the chosen name over the X characters, so the pattern needs a writable
        // copy. The buffer is large enough for both patterns used here; a longer one would be cut
        // and lose its X characters.
        std::snprintf(name_, sizeof name_, "%s", pattern);
        // Creates and opens the file in one step under a name not in use, readable and writable
        // only by its owner.
        int fd = mkstemp(name_);
        if (fd < 0) {
            ZvErr_SetFromErrnoWithFilename(ZvExc_IOError, name_);
            // No file was made, so no name is kept; the error above has already been built from
            // it.
            name_[0] = '\0';
            return;
        }
        // From here on the stream owns the descriptor, and closing the stream closes both. The
        // mode must allow reading and writing, since both users write the data first and then read
        // it back.
        fp_ = fdopen(fd, "wb+");
        if (!fp_) {
            // The error is raised before the cleanup, because close and unlink may overwrite
            // errno.
            ZvErr_SetFromErrnoWithFilename(ZvExc_IOError, name_);
            // fdopen failed, so fd still belongs to this function, and the destructor does nothing
            // while fp_ is null. Both the descriptor and the file must therefore be released here.
            close(fd);
            unlink(name_);
            name_[0] = '\0';
        }
    }
    ~TempFile() {
        // fp_ is set only when construction succeeded, which makes it the sign that there is a
        // file to close and remove.
        if (fp_) {
            std::fclose(fp_);
            unlink(name_);
        }
    }
    // A copy would close the same stream twice, so copying is ruled out.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    // Null after a failed construction. The stream stays owned by this object and must not be
    // closed by the caller.
    FILE* fp() const { return fp_; }
    const char* name() const { return name_; }

private:
    // Holds the real file name after mkstemp; it is needed for the error messages and for unlink
    // in the destructor.
    char name_[64];
    FILE* fp_ = nullptr;
};

// The library can dump a window only to a FILE, so the dump goes to a temporary file and is then
// passed on in pieces to stream's write method. stream is the argument itself and not a tuple,
// because the method is registered as METH_ONE_ARG.
ZvObject* window_putwin(ZvObject* self, ZvObject* stream) {
    TempFile tmp("/tmp/zv.curses.putwin.XXXXXX");
    if (!tmp.fp()) return nullptr;
    // Every return from here on destroys tmp, which closes and removes the file.
    if (putwin(win_of(self), tmp.fp()) == ERR) return ZvCursesCheckERR(ERR, "putwin");
    // Writes out what is still buffered and goes back to the start. A stream must be repositioned
    // like this between writing and reading.
    std::rewind(tmp.fp());
    // The result if there is nothing to copy; otherwise the result of the last write call replaces
    // it.
    Ref res = Ref::borrow(Zv_None);
    char buf[1024];
    for (;;) {
        // A full buffer each time until the rest: a dump of 2500 bytes makes three write calls
        // with 1024, 1024 and 452 bytes.
        size_t n = std::fread(buf, 1, sizeof buf, tmp.fp());
        if (n == 0) break;
        // The y# code builds a bytes object from a pointer and a length, which matters because the
        // dump may contain NUL bytes. The cast to int cannot lose anything, since n is at most
        // 1024.
        res = Ref::steal(ZvObject_CallMethod(stream, "write", "y#", buf, static_cast<int>(n)));
        // An exception from write ends the copying and is passed on; the pieces written before it
        // stay in the stream.
        if (!res) return nullptr;
    }
    return res.release();
}

// Maps the method names to the functions above. Each flag must match how its function reads the
// second parameter: a tuple for METH_POSITIONAL, the bare argument for METH_ONE_ARG, ignored for
// METH_NO_ARGS. The void library calls without arguments are wrapped in lambdas, and the null
// entry at the end closes the table.
ZvMethodEntry window_methods[] = {
    {"addch", window_addch, METH_POSITIONAL, "addch([y, x,] ch[, attr]) -> draws a character."},
    {"addnstr", window_addnstr, METH_POSITIONAL, "addnstr([y, x,] str, n[, attr]) -> draws at most n bytes."},
    {"addstr", window_addstr, METH_POSITIONAL, "addstr([y, x,] str[, attr]) -> draws a string."},
    {"attroff", window_attr<wattroff, kAttroff>, METH_POSITIONAL, "attroff(attr) -> turns attributes off."},
    {"attron", window_attr<wattron, kAttron>, METH_POSITIONAL, "attron(attr) -> turns attributes on."},
    {"attrset", window_attr<wattrset, kAttrset>, METH_POSITIONAL, "attrset(attr) -> sets the attributes."},
    {"bkgd", window_bkgd, METH_POSITIONAL, "bkgd(ch[, attr]) -> sets the background and applies it."},
    {"bkgdset", window_bkgdset, METH_POSITIONAL, "bkgdset(ch[, attr]) -> sets the background."},
    {"border", window_border, METH_POSITIONAL, "border([ls[, rs[, ts[, bs[, tl[, tr[, bl[, br]]]]]]]]) -> draws a border."},
    {"box", window_box, METH_POSITIONAL, "box([vertch, horch]) -> draws a box."},
    {"chgat", window_chgat, METH_POSITIONAL, "chgat([y, x,] [n,] attr) -> changes the attributes of n cells."},
    {"clear", window_ignore<wclear>, METH_NO_ARGS, "clear() -> erases and repaints on the next refresh."},
    {"clearok", window_flag<clearok, kClearok>, METH_POSITIONAL, "clearok(flag) -> clears on the next refresh."},
    {"clrtobot", window_ignore<wclrtobot>, METH_NO_ARGS, "clrtobot() -> erases to the end of the window."},
    {"clrtoeol", window_ignore<wclrtoeol>, METH_NO_ARGS, "clrtoeol() -> erases to the end of the line."},
    {"cursyncup", [](ZvObject* self, ZvObject*) -> ZvObject* { wcursyncup(win_of(self)); Zv_RETURN_NONE; },
     METH_NO_ARGS, "cursyncup() -> moves the ancestors' cursors to this one's."},
    {"delch", window_delch, METH_POSITIONAL, "delch([y, x]) -> deletes a character."},
    {"deleteln", window_status<wdeleteln, kWdeleteln>, METH_NO_ARGS, "deleteln() -> deletes the cursor's line."},
    {"derwin", window_derwin, METH_POSITIONAL, "derwin([nlines, ncols,] begin_y, begin_x) -> a subwindow."},
    {"echochar", window_echochar, METH_POSITIONAL, "echochar(ch[, attr]) -> adds a character and refreshes."},
    {"erase", window_status<werase, kWerase>, METH_NO_ARGS, "erase() -> blanks the window."},
    {"getbegyx", window_pair<Pos::Origin>, METH_NO_ARGS, "getbegyx() -> (y, x) of the top left corner."},
    {"getbkgd", window_getbkgd, METH_NO_ARGS, "getbkgd() -> the background character."},
    {"getch", window_getch, METH_POSITIONAL, "getch([y, x]) -> the key code read, -1 when none."},
    {"getkey", window_getkey, METH_POSITIONAL, "getkey([y, x]) -> the key read, as a str."},
    {"getmaxyx", window_pair<Pos::Size>, METH_NO_ARGS, "getmaxyx() -> (lines, columns)."},
    {"getparyx", window_pair<Pos::Parent>, METH_NO_ARGS, "getparyx() -> (y, x) in the parent, (-1, -1) if none."},
    {"getstr", window_getstr, METH_POSITIONAL, "getstr([y, x,] [n]) -> a line typed, at most 1023 bytes."},
    {"getyx", window_pair<Pos::Cursor>, METH_NO_ARGS, "getyx() -> (y, x) of the cursor."},
    {"hline", window_hline, METH_POSITIONAL, "hline([y, x,] ch, n[, attr]) -> draws a horizontal line."},
    {"idcok", window_flag_void<idcok>, METH_POSITIONAL, "idcok(flag) -> lets the library use character insertion."},
    {"idlok", window_flag<idlok, kIdlok>, METH_POSITIONAL, "idlok(flag) -> lets the library use line insertion."},
    {"immedok", window_flag_void<immedok>, METH_POSITIONAL, "immedok(flag) -> refreshes on every change."},
    {"inch", window_inch, METH_POSITIONAL, "inch([y, x]) -> the character with its attributes."},
    {"insch", window_insch, METH_POSITIONAL, "insch([y, x,] ch[, attr]) -> inserts a character."},
    {"insdelln", window_insdelln, METH_POSITIONAL, "insdelln(nlines) -> inserts (or deletes) lines."},
    {"insertln", window_status<winsertln, kWinsertln>, METH_NO_ARGS, "insertln() -> inserts a blank line."},
    {"insnstr", window_insnstr, METH_POSITIONAL, "insnstr([y, x,] str, n[, attr]) -> inserts at most n bytes."},
    {"insstr", window_insstr, METH_POSITIONAL, "insstr([y, x,] str[, attr]) -> inserts a string."},
    {"instr", window_instr, METH_POSITIONAL, "instr([y, x,] [n]) -> the text at the cursor, at most 1023 bytes."},
    {"is_linetouched", window_is_linetouched, METH_POSITIONAL, "is_linetouched(line) -> changed since the last refresh."},
    {"is_wintouched", window_is_wintouched, METH_NO_ARGS, "is_wintouched() -> changed since the last refresh."},
    {"keypad", window_flag<keypad, kKeypad>, METH_POSITIONAL, "keypad(flag) -> reads function keys as codes."},
    {"leaveok", window_flag<leaveok, kLeaveok>, METH_POSITIONAL, "leaveok(flag) -> leaves the cursor where it is."},
    {"move", window_two_ints<wmove, kFmtYX, kWmove>, METH_POSITIONAL, "move(y, x) -> moves the cursor."},
    {"mvderwin", window_two_ints<mvderwin, kFmtYX, kMvderwin>, METH_POSITIONAL, "mvderwin(y, x) -> moves inside the parent."},
    {"mvwin", window_two_ints<mvwin, kFmtYX, kMvwin>, METH_POSITIONAL, "mvwin(y, x) -> moves the window."},
    {"nodelay", window_flag<nodelay, kNodelay>, METH_POSITIONAL, "nodelay(flag) -> getch does not wait."},
    {"notimeout", window_flag<notimeout, kNotimeout>, METH_POSITIONAL, "notimeout(flag) -> no escape timer."},
    {"noutrefresh", window_noutrefresh, METH_POSITIONAL, "noutrefresh() -> marks for the next doupdate."},
    {"nooutrefresh", window_noutrefresh, METH_POSITIONAL, "nooutrefresh() -> the same as noutrefresh."},
    {"overlay", window_overlay, METH_POSITIONAL, "overlay(dest[, sminrow, smincol, dminrow, dmincol, dmaxrow, dmaxcol])."},
    {"overwrite", window_overwrite, METH_POSITIONAL, "overwrite(dest[, sminrow, smincol, dminrow, dmincol, dmaxrow, dmaxcol])."},
    {"putwin", window_putwin, METH_ONE_ARG, "putwin(file) -> writes the window's data to the file."},
    {"redrawln", window_two_ints<wredrawln, kFmtRedrawln, kRedrawln>, METH_POSITIONAL, "redrawln(beg, num) -> redraws lines."},
    {"redrawwin", window_status<redrawwin, kRedrawwin>, METH_NO_ARGS, "redrawwin() -> redraws on the next refresh."},
    {"refresh", window_refresh, METH_POSITIONAL, "refresh() -> updates the screen (six coordinates for a pad)."},
    {"scroll", window_scroll, METH_POSITIONAL, "scroll([nlines]) -> scrolls up."},
    {"scrollok", window_flag<scrollok, kScrollok>, METH_POSITIONAL, "scrollok(flag) -> scrolls at the bottom."},
    {"setscrreg", window_two_ints<wsetscrreg, kFmtScrreg, kWsetscrreg>, METH_POSITIONAL, "setscrreg(top, bottom)."},
    {"standend", window_ignore<wstandend>, METH_NO_ARGS, "standend() -> turns all attributes off."},
    {"standout", window_ignore<wstandout>, METH_NO_ARGS, "standout() -> turns A_STANDOUT on."},
    {"subpad", window_subwin, METH_POSITIONAL, "subpad([nlines, ncols,] begin_y, begin_x) -> a subwindow."},
    {"subwin", window_subwin, METH_POSITIONAL, "subwin([nlines, ncols,] begin_y, begin_x) -> a subwindow."},
    {"syncdown", [](ZvObject* self, ZvObject*) -> ZvObject* { wsyncdown(win_of(self)); Zv_RETURN_NONE; },
     METH_NO_ARGS, "syncdown() -> touches what changed in the ancestors."},
    {"syncok", window_flag<syncok, kSyncok>, METH_POSITIONAL, "syncok(flag) -> syncs up on every change."},
    {"syncup", [](ZvObject* self, ZvObject*) -> ZvObject* { wsyncup(win_of(self)); Zv_RETURN_NONE; },
     METH_NO_ARGS, "syncup() -> touches the ancestors where this one changed."},
    {"timeout", window_timeout, METH_POSITIONAL, "timeout(delay) -> getch waits delay ms (-1 for ever)."},
    {"touchline", window_touchline, METH_POSITIONAL, "touchline(start, count[, changed]) -> marks lines."},
    {"touchwin", window_status<touchwin, kTouchwin>, METH_NO_ARGS, "touchwin() -> marks the whole window."},
    {"untouchwin", window_status<untouchwin, kUntouchwin>, METH_NO_ARGS, "untouchwin() -> marks it unchanged."},
    {"vline", window_vline, METH_POSITIONAL, "vline([y, x,] ch, n[, attr]) -> draws a vertical line."},
    {nullptr, nullptr, 0, nullptr},
};

// The fields not named here stay zero. Window objects are made in C++ by ZvCursesWindow_New and
// are released through window_destroy.
ZvTypeInstance ZvCursesWindow_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_curses.curses window",
    .tp_basicsize = sizeof(ZvCursesWindowObject),
    .tp_destroy = window_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_method_entries = window_methods,
};

// ---- Module functions that change the state -----------------------------------------------

struct AcsName {
    // The name under which the character appears in the module dict.
    const char* name;
    // The index into the library's acs_map. It is unsigned so that it can never be a negative
    // index.
    unsigned char ch;
};

// The codes are the VT100 line-drawing letters. Names may share a letter: ACS_ULCORNER and
// ACS_BSSB both use 'l' and so get the same value.
constexpr AcsName kAcsNames[] = {
    {"ACS_ULCORNER", 'l'}, {"ACS_LLCORNER", 'm'}, {"ACS_URCORNER", 'k'}, {"ACS_LRCORNER", 'j'},
    {"ACS_LTEE", 't'},     {"ACS_RTEE", 'u'},     {"ACS_BTEE", 'v'},     {"ACS_TTEE", 'w'},
    {"ACS_HLINE", 'q'},    {"ACS_VLINE", 'x'},    {"ACS_PLUS", 'n'},     {"ACS_S1", 'o'},
    {"ACS_S9", 's'},       {"ACS_DIAMOND", '`'},  {"ACS_CKBOARD", 'a'},  {"ACS_DEGREE", 'f'},
    {"ACS_PLMINUS", 'g'},  {"ACS_BULLET", '~'},   {"ACS_LARROW", ','},   {"ACS_RARROW", '+'},
    {"ACS_DARROW", '.'},   {"ACS_UARROW", '-'},   {"ACS_BOARD", 'h'},    {"ACS_LANTERN", 'i'},
    {"ACS_BLOCK", '0'},    {"ACS_BSSB", 'l'},     {"ACS_SSBB", 'm'},     {"ACS_BBSS", 'k'},
    {"ACS_SBBS", 'j'},     {"ACS_SBSS", 'u'},     {"ACS_SSSB", 't'},     {"ACS_SSBS", 'v'},
    {"ACS_BSSS", 'w'},     {"ACS_BSBS", 'q'},     {"ACS_SBSB", 'x'},     {"ACS_SSSS", 'n'},
};

ZvObject* curses_initscr(ZvObject*, ZvObject*) {
    // A repeated call does not start the library again: it refreshes the standard screen and wraps
    // it in another object. As initialised survives endwin, this is also the way back into curses
    // mode after endwin().
    if (initialised) {
        wrefresh(stdscr);
        return ZvCursesWindow_New(stdscr);
    }
    WINDOW* win = initscr();
    // Returns before the flags are set, so the guards keep refusing and a later call tries initscr
    // again.
    if (!win) return returned_null();
    initialised_setupterm = initialised = 1;
    // acs_map is filled while the terminal is being set up, so these constants cannot be made at
    // import time. Each value is a ready chtype with its attribute bits, which addch accepts as it
    // is.
    for (const auto& a : kAcsNames) set_dict_int(a.name, static_cast<long>(acs_map[a.ch]));
    // A snapshot taken at this moment: the repeated-call branch above returns earlier, so these
    // two entries are set only by the first successful call.
    set_dict_int("LINES", LINES);
    set_dict_int("COLS", COLS);
    return ZvCursesWindow_New(win);
}

ZvObject* curses_setupterm(ZvObject*, ZvObject* args, ZvObject* kwargs) {
    // The null entry ends the list. The names must stay in the order of the format string, term
    // before fd.
    static const char* kwlist[] = {"term", "fd", nullptr};
    // Stays null when term is omitted or None, and the library then takes the name from the TERM
    // environment variable.
    const char* term = nullptr;
    int fd = -1;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "|zi:setupterm", const_cast<char**>(kwlist), &term, &fd))
        return nullptr;
    // -1 stands for the descriptor of sys.stdout, whether it was given or left as the default.
    if (fd == -1) {
        ZvObject* out = ZvSys_GetObject("stdout");
        // sys.stdout may have been deleted or set to None, so both cases raise a curses error
        // before a descriptor is asked for.
        if (!out || out == Zv_None) {
            ZvErr_SetString(ZvCursesError, "lost sys.stdout");
            return nullptr;
        }
        fd = ZvObject_AsFileDescriptor(out);
        // An object without a usable descriptor has already raised its own exception, so nothing
        // is added here.
        if (fd == -1) return nullptr;
    }
    // Passing a place for the error code makes the library return on failure; given a null pointer
    // it would print a message and end the process.
    int err = 0;
    if (setupterm(term, fd, &err) == ERR) {
        // The library puts 0 here for a terminal that is unknown or too generic, and -1 when the
        // terminfo database is missing. Other codes get the general text.
        const char* text = err == 0    ? "setupterm: could not find terminal"
                           : err == -1 ? "setupterm: could not find terminfo database"
                                       : "setupterm: unknown error";
        ZvErr_SetString(ZvCursesError, text);
        return nullptr;
    }
    // Only this flag is set: the terminfo lookups may be used now, while the window functions
    // still need initscr().
    initialised_setupterm = 1;
    Zv_RETURN_NONE;
}

ZvObject* curses_start_color(ZvObject*, ZvObject*) {
    // The library can start colours only after initscr, so the order is enforced here and the
    // colour functions then need to test only their own guard.
    if (!func_ZvCursesInitialised()) return nullptr;
    if (start_color() == ERR) {
        ZvErr_SetString(ZvCursesError, "start_color() returned ERR");
        return nullptr;
    }
    initialisedcolors = 1;
    // Both variables get their values from start_color, so they are stored after it has succeeded.
    // Before that the module has no COLORS or COLOR_PAIRS attribute.
    set_dict_int("COLORS", COLORS);
    set_dict_int("COLOR_PAIRS", COLOR_PAIRS);
    Zv_RETURN_NONE;
}

// ---- Module functions ---------------------------------------------------------------------

constexpr char kBeep[] = "beep", kDefProgMode[] = "def_prog_mode", kDefShellMode[] = "def_shell_mode",
               kDoupdate[] = "doupdate", kEndwin[] = "endwin", kFlash[] = "flash", kNocbreak[] = "nocbreak",
               kNoecho[] = "noecho", kNonl[] = "nonl", kNoraw[] = "noraw", kResetProgMode[] = "reset_prog_mode",
               kResetShellMode[] = "reset_shell_mode", kResetty[] = "resetty", kSavetty[] = "savetty",
               kCbreak[] = "cbreak", kEcho[] = "echo", kNl[] = "nl", kRaw[] = "raw";

// The module-level form of window_status, with the initscr guard in front: F does not run before
// initscr(), and an ERR from it raises with Name.
template <int (*F)(), const char* Name>
ZvObject* curses_status(ZvObject*, ZvObject*) {
    if (!func_ZvCursesInitialised()) return nullptr;
    return ZvCursesCheckERR(F(), Name);
}

// Returns the number as it is, even if it equals ERR; a result of -1 does not raise.
template <int (*F)()>
ZvObject* curses_int(ZvObject*, ZvObject*) {
    if (!func_ZvCursesInitialised()) return nullptr;
    return ZvLong_FromLong(F());
}

// For library questions answered with yes or no; there is no failure to report apart from the
// guard.
template <bool (*F)()>
ZvObject* curses_bool(ZvObject*, ZvObject*) {
    if (!func_ZvCursesInitialised()) return nullptr;
    return ZvBool_FromLong(F());
}

template <char* (*F)()>
ZvObject* curses_bytes(ZvObject*, ZvObject*) {
    if (!func_ZvCursesInitialised()) return nullptr;
    // The text belongs to the library and is copied into a new bytes object at once; a null result
    // becomes empty bytes.
    const char* s = F();
    return ZvBytes_FromString(s ? s : "");
}

// termattrs returns a chtype, which does not fit the int (*)() parameter of curses_int, so this
// wrapper converts it.
int curses_termattrs() { return static_cast<int>(termattrs()); }

// cbreak, echo, nl and raw: no argument or a true flag switches the mode on, a false one
// calls the no- form.
template <int (*On)(), int (*Off)(), const char* Name>
ZvObject* curses_mode(ZvObject*, ZvObject* args) {
    if (!func_ZvCursesInitialised()) return nullptr;
    // The default makes cbreak() the same as cbreak(True).
    int flag = 1;
    switch (nargs(args)) {
    case 0:
        break;
    case 1:
        if (!ZvArg_ParseTuple(args, "i;True(1) or False(0)", &flag)) return nullptr;
        break;
    default:
        ZvErr_Format(ZvExc_TypeError, "%s requires 0 or 1 arguments", Name);
        return nullptr;
    }
    // Any nonzero flag counts as true here, 256 included, because low_flag is not applied. The
    // error carries the name of the mode itself, also when the no- form failed.
    return ZvCursesCheckERR(flag ? On() : Off(), Name);
}

// Checks the count of a function with one fixed form.
bool exact_count(ZvObject* args, Zv_ssize_t n, const char* text) {
    if (nargs(args) == n) return true;
    count_error(text);
    return false;
}

ZvObject* curses_flushinp(ZvObject*, ZvObject*) {
    if (!func_ZvCursesInitialised()) return nullptr;
    // Drops what was typed but not yet read; the library call has no failure that could be
    // reported here.
    flushinp();
    Zv_RETURN_NONE;
}

ZvObject* curses_noqiflush(ZvObject*, ZvObject*) {
    if (!func_ZvCursesInitialised()) return nullptr;
    // The library call is void, so the method cannot use curses_status and checks the guard
    // itself.
    noqiflush();
    Zv_RETURN_NONE;
}

ZvObject* curses_qiflush(ZvObject*, ZvObject* args) {
    if (!func_ZvCursesInitialised()) return nullptr;
    int flag = 1;
    switch (nargs(args)) {
    case 0:
        break;
    case 1:
        if (!ZvArg_ParseTuple(args, "i;True(1) or False(0)", &flag)) return nullptr;
        break;
    default:
        return count_error("qiflush requires 0 or 1 arguments");
    }
    // Two separate void calls, so there is no status to return. A false flag has the same effect
    // as calling noqiflush().
    if (flag)
        qiflush();
    else
        noqiflush();
    Zv_RETURN_NONE;
}

ZvObject* curses_filter(ZvObject*, ZvObject*) {
    // Has no initscr guard because it must run before initscr(), which is when the library looks
    // at this setting.
    filter();
    Zv_RETURN_NONE;
}

// Builds the bytes object with an explicit length, so a NUL character still gives one byte and not
// an empty object.
ZvObject* one_byte(char c) { return ZvBytes_FromStringAndSize(&c, 1); }

ZvObject* curses_erasechar(ZvObject*, ZvObject*) {
    if (!func_ZvCursesInitialised()) return nullptr;
    // The character comes from the terminal settings that the library read at the start, hence the
    // guard above.
    return one_byte(erasechar());
}

ZvObject* curses_killchar(ZvObject*, ZvObject*) { return one_byte(killchar()); }

ZvObject* curses_getsyx(ZvObject*, ZvObject*) {
    if (!func_ZvCursesInitialised()) return nullptr;
    int y = 0, x = 0;
    // A macro that assigns to y and x. While leaveok is on for the screen it gives -1 for both.
    getsyx(y, x);
    return Zv_BuildValue("(ii)", y, x);
}

ZvObject* curses_setsyx(ZvObject*, ZvObject* args) {
    if (!func_ZvCursesInitialised()) return nullptr;
    int y, x;
    if (!exact_count(args, 2, "setsyx requires 2 arguments") || !ZvArg_ParseTuple(args, "ii;y, x", &y, &x))
        return nullptr;
    // Also a macro. Giving -1 for both values switches leaveok on, so a pair from getsyx can
    // always be handed back unchanged.
    setsyx(y, x);
    Zv_RETURN_NONE;
}

ZvObject* curses_color_content(ZvObject*, ZvObject* args) {
    if (!func_ZvCursesInitialisedColor()) return nullptr;
    // The library works with short for colours and components, and the h format makes the parser
    // store exactly that width.
    short color, r, g, b;
    if (!ZvArg_ParseTuple(args, "h:color_content", &color)) return nullptr;
    if (color_content(color, &r, &g, &b) == ERR) {
        // The failure is reported as a range error, so the text points at COLORS and not at the
        // library call.
        ZvErr_SetString(ZvCursesError, "Argument 1 was out of range. Check value of COLORS.");
        return nullptr;
    }
    // The components are on the library's scale from 0 to 1000, not 0 to 255.
    return Zv_BuildValue("(iii)", static_cast<int>(r), static_cast<int>(g), static_cast<int>(b));
}

ZvObject* curses_color_pair(ZvObject*, ZvObject* args) {
    if (!func_ZvCursesInitialisedColor()) return nullptr;
    int n;
    if (!ZvArg_ParseTuple(args, "i:color_pair", &n)) return nullptr;
    // The pair number sits in bits 8 to 15 of a chtype, so pair 3 gives 768. The result can be
    // combined with other attributes by a bitwise or.
    return ZvLong_FromLong(static_cast<long>(n) << 8);
}

ZvObject* curses_pair_number(ZvObject*, ZvObject* args) {
    if (!func_ZvCursesInitialisedColor()) return nullptr;
    int value;
    if (!exact_count(args, 1, "pair_number requires 1 argument") || !ZvArg_ParseTuple(args, "i;pairvalue", &value))
        return nullptr;
    // The reverse of color_pair: the mask drops the character and the other attributes before the
    // shift. For example, 0x378, the letter x in pair 3, gives 3.
    return ZvLong_FromLong(static_cast<long>((static_cast<chtype>(value) & A_COLOR) >> 8));
}

ZvObject* curses_pair_content(ZvObject*, ZvObject* args) {
    if (!func_ZvCursesInitialisedColor()) return nullptr;
    short pair, f, b;
    if (!exact_count(args, 1, "pair_content requires 1 argument") || !ZvArg_ParseTuple(args, "h;pair", &pair))
        return nullptr;
    if (pair_content(pair, &f, &b) == ERR) {
        // The text leaves out pair 0, which holds the terminal's default colours and cannot be set
        // like the others.
        ZvErr_SetString(ZvCursesError, "Argument 1 was out of range. (1..COLOR_PAIRS-1)");
        return nullptr;
    }
    // The foreground colour comes first, as in init_pair. The shorts are widened to match the int
    // codes in the format.
    return Zv_BuildValue("(ii)", static_cast<int>(f), static_cast<int>(b));
}

ZvObject* curses_init_color(ZvObject*, ZvObject* args) {
    if (!func_ZvCursesInitialisedColor()) return nullptr;
    short c, r, g, b;
    if (!exact_count(args, 4, "init_color requires 4 arguments") ||
        !ZvArg_ParseTuple(args, "hhhh;color,r,g,b", &c, &r, &g, &b))
        return nullptr;
    // The components run from 0 to 1000. The library returns ERR for values out of range and for
    // terminals that cannot redefine colours; can_change_color() tells beforehand.
    return ZvCursesCheckERR(init_color(c, r, g, b), "init_color");
}

ZvObject* curses_init_pair(ZvObject*, ZvObject* args) {
    if (!func_ZvCursesInitialisedColor()) return nullptr;
    short p, f, b;
    if (!exact_count(args, 3, "init_pair requires 3 arguments") || !ZvArg_ParseTuple(args, "hhh;pair, f, b", &p, &f, &b))
        return nullptr;
    // Redefining a pair that is already in use makes the library repaint the cells that show it.
    return ZvCursesCheckERR(init_pair(p, f, b), "init_pair");
}

ZvObject* curses_curs_set(ZvObject*, ZvObject* args) {
    if (!func_ZvCursesInitialised()) return nullptr;
    int v;
    if (!ZvArg_ParseTuple(args, "i:curs_set", &v)) return nullptr;
    // The values are 0 for invisible, 1 for normal and 2 for very visible. The result is the
    // previous one, which a program can pass back later to restore the cursor.
    int prev = curs_set(v);
    // A terminal that lacks the requested visibility gives ERR, which raises, so it cannot be
    // mistaken for an earlier state.
    if (prev == ERR) return ZvCursesCheckERR(ERR, "curs_set");
    return ZvLong_FromLong(prev);
}

ZvObject* curses_delay_output(ZvObject*, ZvObject* args) {
    if (!func_ZvCursesInitialised()) return nullptr;
    int ms;
    if (!ZvArg_ParseTuple(args, "i:delay_output", &ms)) return nullptr;
    // The pause is made in the output with padding characters where the terminal needs them,
    // unlike napms, which just sleeps.
    return ZvCursesCheckERR(delay_output(ms), "delay_output");
}

ZvObject* curses_halfdelay(ZvObject*, ZvObject* args) {
    if (!func_ZvCursesInitialised()) return nullptr;
    // Matches the b format, which stores one unsigned byte. The library itself accepts 1 to 255
    // tenths of a second, so 0 raises the curses error.
    unsigned char tenths;
    if (!ZvArg_ParseTuple(args, "b:halfdelay", &tenths)) return nullptr;
    return ZvCursesCheckERR(halfdelay(tenths), "halfdelay");
}

ZvObject* curses_intrflush(ZvObject*, ZvObject* args) {
    if (!func_ZvCursesInitialised()) return nullptr;
    int flag;
    if (!exact_count(args, 1, "intrflush requires 1 argument") || !ZvArg_ParseTuple(args, "i;True(1), False(0)", &flag))
        return nullptr;
    // The library ignores the window argument of this call, so a null pointer will do.
    return ZvCursesCheckERR(intrflush(nullptr, low_flag(flag)), "intrflush");
}

ZvObject* curses_meta(ZvObject*, ZvObject* args) {
    if (!func_ZvCursesInitialised()) return nullptr;
    int flag;
    if (!exact_count(args, 1, "meta requires 1 argument") || !ZvArg_ParseTuple(args, "i;True(1), False(0)", &flag))
        return nullptr;
    // The setting belongs to the terminal and not to one window; stdscr only fills the parameter.
    return ZvCursesCheckERR(meta(stdscr, low_flag(flag)), "meta");
}

ZvObject* curses_use_env(ZvObject*, ZvObject* args) {
    // No guard here: the setting matters only before initscr() or setupterm() works out the screen
    // size.
    int flag;
    if (!exact_count(args, 1, "use_env requires 1 argument") || !ZvArg_ParseTuple(args, "i;True(1), False(0)", &flag))
        return nullptr;
    use_env(low_flag(flag));
    Zv_RETURN_NONE;
}

ZvObject* curses_keyname(ZvObject*, ZvObject* args) {
    if (!func_ZvCursesInitialised()) return nullptr;
    int key;
    if (!ZvArg_ParseTuple(args, "i", &key)) return nullptr;
    // Negative numbers are not key codes and raise ValueError, where the other failures in this
    // module mostly raise the curses error.
    if (key < 0) {
        ZvErr_SetString(ZvExc_ValueError, "invalid key number");
        return nullptr;
    }
    const char* name = keyname(key);
    // Gives bytes, while getkey gives the same names as str.
    return ZvBytes_FromString(name ? name : "");
}

ZvObject* curses_napms(ZvObject*, ZvObject* args) {
    if (!func_ZvCursesInitialised()) return nullptr;
    int ms;
    if (!ZvArg_ParseTuple(args, "i;ms", &ms)) return nullptr;
    // Returns the library's status as an int, 0 for OK, and not None.
    return ZvLong_FromLong(napms(ms));
}

ZvObject* curses_newpad(ZvObject*, ZvObject* args) {
    if (!func_ZvCursesInitialised()) return nullptr;
    int nl, nc;
    if (!ZvArg_ParseTuple(args, "ii;nlines,ncols", &nl, &nc)) return nullptr;
    // A pad may be larger than the screen. It must be shown with the six-coordinate form of
    // refresh, which refresh_method requires for it.
    return new_window_or_error(newpad(nl, nc));
}

ZvObject* curses_newwin(ZvObject*, ZvObject* args) {
    if (!func_ZvCursesInitialised()) return nullptr;
    // Without a position the window begins at the screen's top left corner.
    int nl, nc, by = 0, bx = 0;
    switch (nargs(args)) {
    case 2:
        if (!ZvArg_ParseTuple(args, "ii;nlines,ncols", &nl, &nc)) return nullptr;
        break;
    case 4:
        if (!ZvArg_ParseTuple(args, "iiii;nlines,ncols,begin_y,begin_x", &nl, &nc, &by, &bx)) return nullptr;
        break;
    default:
        return count_error("newwin requires 2 or 4 arguments");
    }
    // A size of 0 reaches to the screen's edge: on a 24 by 80 screen, newwin(0, 0, 4, 10) makes a
    // window of 20 lines and 70 columns.
    return new_window_or_error(newwin(nl, nc, by, bx));
}

// The library reads a window only from a FILE: the data goes through a private
// temporary file. Only data that putwin wrote is meant to be read back.
ZvObject* curses_getwin(ZvObject*, ZvObject* stream) {
    if (!func_ZvCursesInitialised()) return nullptr;
    // The file is made before the stream is read, so a failure here leaves the caller's stream
    // untouched.
    TempFile tmp("/tmp/zv.curses.getwin.XXXXXX");
    if (!tmp.fp()) return nullptr;
    Ref data = Ref::steal(ZvObject_CallMethod(stream, "read", nullptr));
    if (!data) return nullptr;
    // The C string macros below need a real bytes object, and read() on a text stream gives str,
    // so the type is checked first.
    if (!ZvBytes_Check(data.get())) {
        ZvErr_Format(ZvExc_TypeError, "f.read() returned %.100s instead of bytes", Zv_TYPE(data.get())->tp_name);
        return nullptr;
    }
    size_t n = static_cast<size_t>(ZvBytes_GET_SIZE(data.get()));
    // The length comes from the object, so NUL bytes in the data are written too. Flushing here
    // brings out a late write error, such as a full disk, as an IOError before the library parses
    // the file.
    if (std::fwrite(ZvBytes_AS_STRING(data.get()), 1, n, tmp.fp()) != n || std::fflush(tmp.fp()) != 0) {
        ZvErr_SetFromErrnoWithFilename(ZvExc_IOError, tmp.name());
        return nullptr;
    }
    std::rewind(tmp.fp());
    // The new window does not depend on the file, which tmp removes on return. Data that the
    // library cannot read, empty data included, gives NULL and so the curses error.
    return new_window_or_error(getwin(tmp.fp()));
}

ZvObject* curses_putp(ZvObject*, ZvObject* args) {
    const char* s;
    if (!ZvArg_ParseTuple(args, "s;str", &s)) return nullptr;
    // The library writes the string with putchar to C's stdout, with its own buffer, and acts on
    // any padding marks in it.
    return ZvCursesCheckERR(putp(s), "putp");
}

// The terminfo lookups. The library has no answer for a NULL name (it would read through
// it), so None gets its "not a capability of that kind" result without asking.
int capability_name(ZvObject* args, const char** cap) {
    if (!func_ZvCursesSetupTermCalled()) return 0;
    // The z format accepts a string or None and stores a null pointer for None, which each caller
    // must test before it asks the library.
    return ZvArg_ParseTuple(args, "z", cap);
}

ZvObject* curses_tigetflag(ZvObject*, ZvObject* args) {
    const char* cap;
    if (!capability_name(args, &cap)) return nullptr;
    // The library answers 1 or 0, and -1 for a name that is not a boolean capability, which is the
    // value used for None.
    return ZvLong_FromLong(cap ? tigetflag(cap) : -1);
}

ZvObject* curses_tigetnum(ZvObject*, ZvObject* args) {
    const char* cap;
    if (!capability_name(args, &cap)) return nullptr;
    // For a number, -2 means that the name is not a numeric capability, and -1 that the terminal
    // does not have it; None is treated as the first.
    return ZvLong_FromLong(cap ? tigetnum(cap) : -2);
}

ZvObject* curses_tigetstr(ZvObject*, ZvObject* args) {
    const char* cap;
    if (!capability_name(args, &cap)) return nullptr;
    const char* s = cap ? tigetstr(cap) : nullptr;
    // The library uses the pointer value -1 for a name that is not a string capability and null
    // for an absent one. Both become None, and the -1 must be caught before it is read as a
    // string.
    if (!s || s == reinterpret_cast<const char*>(-1)) Zv_RETURN_NONE;
    return ZvBytes_FromString(s);
}

// tparm takes every parameter as a number, but a format that pops a string (%s, %l, or a
// formatted %...s) makes the library read that number as a pointer.
bool pops_string(const char* f) {
    // Steps through the text and looks only at what follows a % sign. At the end of each round f
    // stands on the last character dealt with, and the loop steps over it.
    for (; *f; f++) {
        if (*f != '%') continue;
        // Moves on to the operator, so in %% the second sign is consumed here and does not start a
        // new sequence.
        char op = *++f;
        // A lone % at the end: stopping here keeps the loop's f++ from stepping past the
        // terminator.
        if (op == '\0') break;
        if (op == '\'') {  // a character constant %'c'
            // Skips the constant and leaves f on the closing quote, so a % inside the quotes is
            // not taken for an operator. Both characters are tested first so that f cannot pass
            // the end of a cut-off text.
            if (f[1] && f[2]) f += 2;
            continue;
        }
        if (op == '{') {  // a number constant %{nn}
            while (*f && *f != '}') f++;
            // The brace was never closed and f is on the terminator, so the loop must end without
            // another step.
            if (!*f) break;
            continue;
        }
        // %l pops a string and pushes its length, so it needs a pointer just as %s does.
        if (op == 'l') return true;
        // A separate pointer looks ahead over the optional colon, flags, width and precision. In
        // %:-10.5s it passes ":-10.5" and stops at the s. f itself stays on the operator, so no
        // later % is skipped.
        const char* p = f;
        if (*p == ':') p++;
        while (*p && std::strchr("-+# .0123456789", *p)) p++;
        // With %p1%d neither sequence ends in s and the format is accepted; %p1%s is caught at its
        // second sequence.
        if (*p == 's') return true;
    }
    return false;
}

// Fills in a terminal string with up to nine numbers. The setupterm guard comes first, because the
// library needs a terminal description to work with.
ZvObject* curses_tparm(ZvObject*, ZvObject* args) {
    if (!func_ZvCursesSetupTermCalled()) return nullptr;
    const char* fmt;
    // Parameters that are not given count as 0.
    int i[9] = {};
    if (!ZvArg_ParseTuple(args, "s|iiiiiiiii:tparm", &fmt, &i[0], &i[1], &i[2], &i[3], &i[4], &i[5], &i[6], &i[7],
                          &i[8]))
        return nullptr;
    // Must run before tparm is called: the parameters here are plain numbers, and a string
    // operator would make the library follow one as an address.
    if (pops_string(fmt)) {
        ZvErr_SetString(ZvCursesError, "tparm: string parameters are not supported");
        return nullptr;
    }
    // tparm is variadic and reads each parameter as a long, so the ints are widened explicitly.
    // All nine are passed, whatever the format uses.
    const char* s = tparm(fmt, static_cast<long>(i[0]), static_cast<long>(i[1]), static_cast<long>(i[2]),
                          static_cast<long>(i[3]), static_cast<long>(i[4]), static_cast<long>(i[5]),
                          static_cast<long>(i[6]), static_cast<long>(i[7]), static_cast<long>(i[8]));
    if (!s) {
        ZvErr_SetString(ZvCursesError, "tparm() returned NULL");
        return nullptr;
    }
    // The result lies in a buffer that the library reuses, so it is copied into a new object right
    // away.
    return ZvBytes_FromString(s);
}

ZvObject* curses_typeahead(ZvObject*, ZvObject* args) {
    if (!func_ZvCursesInitialised()) return nullptr;
    int fd;
    if (!ZvArg_ParseTuple(args, "i;fd", &fd)) return nullptr;
    // The library looks at this descriptor for waiting input and puts off screen updates when
    // there is some; -1 switches that check off.
    return ZvCursesCheckERR(typeahead(fd), "typeahead");
}

// unctrl and ungetch: a character or int, converted as for the window methods.
int char_argument(ZvObject* args, chtype* ch) {
    ZvObject* obj;
    if (!ZvArg_ParseTuple(args, "O;ch or int", &obj)) return 0;
    // ZvCurses_ConvertToChtype raises nothing itself, so the TypeError for a refused value is set
    // here.
    if (ZvCurses_ConvertToChtype(obj, ch)) return 1;
    count_error("argument must be a ch or an int");
    return 0;
}

ZvObject* curses_unctrl(ZvObject*, ZvObject* args) {
    if (!func_ZvCursesInitialised()) return nullptr;
    chtype ch;
    if (!char_argument(args, &ch)) return nullptr;
    // The library's table covers one character code: only those bits index it.
    const char* s = unctrl(ch & A_CHARTEXT);
    // For example, character code 1 gives b"^A", and a printable character gives itself.
    // Attributes in the argument were masked off above and do not show in the result.
    return ZvBytes_FromString(s ? s : "");
}

ZvObject* curses_ungetch(ZvObject*, ZvObject* args) {
    if (!func_ZvCursesInitialised()) return nullptr;
    chtype ch;
    if (!char_argument(args, &ch)) return nullptr;
    // The full value is passed, not just the character bits, so KEY_* codes can be pushed back as
    // well. The next getch returns the key pushed last.
    return ZvCursesCheckERR(ungetch(static_cast<int>(ch)), "ungetch");
}

// The guard for each call is in the function, not in this table. setupterm takes a third parameter
// for keywords, so its pointer is cast to the common type, by way of void (*)() first, and
// METH_WITH_KEYWORDS must stay with it so that it is called with all three. The null entry closes
// the table.
ZvMethodEntry curses_methods[] = {
    {"initscr", curses_initscr, METH_NO_ARGS,
     "initscr() -> the standard screen as a window object; starts curses mode."},
    {"setupterm", reinterpret_cast<ZvCFunctionFn>(reinterpret_cast<void (*)()>(curses_setupterm)), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "setupterm(term=None, fd=-1) -> reads the terminal's description; fd -1 is sys.stdout's."},
    {"start_color", curses_start_color, METH_NO_ARGS,
     "start_color() -> starts the colour support; sets COLORS and COLOR_PAIRS."},
    {"baudrate", curses_int<baudrate>, METH_NO_ARGS, "baudrate() -> the terminal's output speed."},
    {"beep", curses_status<beep, kBeep>, METH_NO_ARGS, "beep() -> sounds the bell."},
    {"can_change_color", curses_bool<can_change_color>, METH_NO_ARGS, "can_change_color() -> bool."},
    {"cbreak", curses_mode<cbreak, nocbreak, kCbreak>, METH_POSITIONAL, "cbreak([flag]) -> cbreak mode on or off."},
    {"color_content", curses_color_content, METH_POSITIONAL, "color_content(color) -> (r, g, b)."},
    {"color_pair", curses_color_pair, METH_POSITIONAL, "color_pair(n) -> the attribute of colour pair n."},
    {"curs_set", curses_curs_set, METH_POSITIONAL, "curs_set(visibility) -> the previous visibility."},
    {"def_prog_mode", curses_status<def_prog_mode, kDefProgMode>, METH_NO_ARGS, "def_prog_mode() -> saves the modes."},
    {"def_shell_mode", curses_status<def_shell_mode, kDefShellMode>, METH_NO_ARGS, "def_shell_mode() -> saves the shell's modes."},
    {"delay_output", curses_delay_output, METH_POSITIONAL, "delay_output(ms) -> pauses the output."},
    {"doupdate", curses_status<doupdate, kDoupdate>, METH_NO_ARGS, "doupdate() -> updates the screen."},
    {"echo", curses_mode<echo, noecho, kEcho>, METH_POSITIONAL, "echo([flag]) -> echoing on or off."},
    {"endwin", curses_status<endwin, kEndwin>, METH_NO_ARGS, "endwin() -> restores the terminal."},
    {"erasechar", curses_erasechar, METH_NO_ARGS, "erasechar() -> the erase character as bytes."},
    {"filter", curses_filter, METH_NO_ARGS, "filter() -> a one-line screen (call before initscr)."},
    {"flash", curses_status<flash, kFlash>, METH_NO_ARGS, "flash() -> flashes the screen."},
    {"flushinp", curses_flushinp, METH_NO_ARGS, "flushinp() -> drops the typed-ahead input."},
    {"getsyx", curses_getsyx, METH_NO_ARGS, "getsyx() -> (y, x) of the virtual screen's cursor."},
    {"getwin", curses_getwin, METH_ONE_ARG, "getwin(file) -> a window read from data that putwin wrote."},
    {"halfdelay", curses_halfdelay, METH_POSITIONAL, "halfdelay(tenths) -> half-delay mode."},
    {"has_colors", curses_bool<has_colors>, METH_NO_ARGS, "has_colors() -> bool."},
    {"has_ic", curses_bool<has_ic>, METH_NO_ARGS, "has_ic() -> bool."},
    {"has_il", curses_bool<has_il>, METH_NO_ARGS, "has_il() -> bool."},
    {"init_color", curses_init_color, METH_POSITIONAL, "init_color(color, r, g, b) -> redefines a colour."},
    {"init_pair", curses_init_pair, METH_POSITIONAL, "init_pair(pair, fg, bg) -> defines a colour pair."},
    {"intrflush", curses_intrflush, METH_POSITIONAL, "intrflush(flag) -> flush on interrupt."},
    {"isendwin", curses_bool<isendwin>, METH_NO_ARGS, "isendwin() -> True after endwin."},
    {"keyname", curses_keyname, METH_POSITIONAL, "keyname(k) -> the key's name as bytes."},
    {"killchar", curses_killchar, METH_NO_ARGS, "killchar() -> the line-kill character as bytes."},
    {"longname", curses_bytes<longname>, METH_NO_ARGS, "longname() -> the terminal's long name."},
    {"meta", curses_meta, METH_POSITIONAL, "meta(flag) -> 8-bit input on or off."},
    {"napms", curses_napms, METH_POSITIONAL, "napms(ms) -> sleeps."},
    {"newpad", curses_newpad, METH_POSITIONAL, "newpad(nlines, ncols) -> a pad."},
    {"newwin", curses_newwin, METH_POSITIONAL, "newwin(nlines, ncols[, begin_y, begin_x]) -> a window."},
    {"nl", curses_mode<nl, nonl, kNl>, METH_POSITIONAL, "nl([flag]) -> newline translation on or off."},
    {"nocbreak", curses_status<nocbreak, kNocbreak>, METH_NO_ARGS, "nocbreak() -> cbreak mode off."},
    {"noecho", curses_status<noecho, kNoecho>, METH_NO_ARGS, "noecho() -> echoing off."},
    {"nonl", curses_status<nonl, kNonl>, METH_NO_ARGS, "nonl() -> newline translation off."},
    {"noqiflush", curses_noqiflush, METH_NO_ARGS, "noqiflush() -> no queue flush on interrupt."},
    {"noraw", curses_status<noraw, kNoraw>, METH_NO_ARGS, "noraw() -> raw mode off."},
    {"pair_content", curses_pair_content, METH_POSITIONAL, "pair_content(pair) -> (fg, bg)."},
    {"pair_number", curses_pair_number, METH_POSITIONAL, "pair_number(attr) -> the colour pair of an attribute."},
    {"putp", curses_putp, METH_POSITIONAL, "putp(str) -> writes a terminal string."},
    {"qiflush", curses_qiflush, METH_POSITIONAL, "qiflush([flag]) -> queue flush on interrupt on or off."},
    {"raw", curses_mode<raw, noraw, kRaw>, METH_POSITIONAL, "raw([flag]) -> raw mode on or off."},
    {"reset_prog_mode", curses_status<reset_prog_mode, kResetProgMode>, METH_NO_ARGS, "reset_prog_mode()."},
    {"reset_shell_mode", curses_status<reset_shell_mode, kResetShellMode>, METH_NO_ARGS, "reset_shell_mode()."},
    {"resetty", curses_status<resetty, kResetty>, METH_NO_ARGS, "resetty() -> restores the saved modes."},
    {"savetty", curses_status<savetty, kSavetty>, METH_NO_ARGS, "savetty() -> saves the terminal modes."},
    {"setsyx", curses_setsyx, METH_POSITIONAL, "setsyx(y, x) -> moves the virtual screen's cursor."},
    {"termattrs", curses_int<curses_termattrs>, METH_NO_ARGS, "termattrs() -> the attributes the terminal has."},
    {"termname", curses_bytes<termname>, METH_NO_ARGS, "termname() -> the terminal's name."},
    {"tigetflag", curses_tigetflag, METH_POSITIONAL, "tigetflag(cap) -> a boolean capability."},
    {"tigetnum", curses_tigetnum, METH_POSITIONAL, "tigetnum(cap) -> a numeric capability."},
    {"tigetstr", curses_tigetstr, METH_POSITIONAL, "tigetstr(cap) -> a string capability, or None."},
    {"tparm", curses_tparm, METH_POSITIONAL, "tparm(str[, p1, ..., p9]) -> the instantiated string."},
    {"typeahead", curses_typeahead, METH_POSITIONAL, "typeahead(fd) -> the descriptor checked for typeahead."},
    {"unctrl", curses_unctrl, METH_POSITIONAL, "unctrl(ch) -> the printable form of a character."},
    {"ungetch", curses_ungetch, METH_POSITIONAL, "ungetch(ch) -> pushes a key back."},
    {"use_env", curses_use_env, METH_POSITIONAL, "use_env(flag) -> LINES and COLUMNS from the environment."},
    {nullptr, nullptr, 0, nullptr},
};

// Failures of the library raise the exception that ZvInit__curses stores as error; wrong argument
// counts and types raise TypeError instead.
ZvModuleDef curses_module = {
    ZvModuleDefHead_INIT,
    "_curses",
    "Full-screen terminal control through the curses library: window objects, the\n"
    "terminal's modes and the library's constants. Failures raise _curses.error.",
    -1,
    curses_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// One entry for a value that is known when the module is built. Values that depend on the terminal
// are added later by curses_initscr and curses_start_color.
struct Constant {
    const char* name;
    long value;
};

// Stored by ZvInit__curses at import, before any terminal is set up. The attribute masks are
// unsigned in the library and are cast to the long that set_dict_int takes.
const Constant kConstants[] = {
    {"ERR", ERR},
    {"OK", OK},
    {"A_ATTRIBUTES", static_cast<long>(A_ATTRIBUTES)},
    {"A_NORMAL", static_cast<long>(A_NORMAL)},
    {"A_STANDOUT", static_cast<long>(A_STANDOUT)},
    {"A_UNDERLINE", static_cast<long>(A_UNDERLINE)},
    {"A_REVERSE", static_cast<long>(A_REVERSE)},
    {"A_BLINK", static_cast<long>(A_BLINK)},
    {"A_DIM", static_cast<long>(A_DIM)},
    {"A_BOLD", static_cast<long>(A_BOLD)},
    {"A_ALTCHARSET", static_cast<long>(A_ALTCHARSET)},
    {"A_INVIS", static_cast<long>(A_INVIS)},
    {"A_PROTECT", static_cast<long>(A_PROTECT)},
    {"A_CHARTEXT", static_cast<long>(A_CHARTEXT)},
    {"A_COLOR", static_cast<long>(A_COLOR)},
    {"COLOR_BLACK", COLOR_BLACK},
    {"COLOR_RED", COLOR_RED},
    {"COLOR_GREEN", COLOR_GREEN},
    {"COLOR_YELLOW", COLOR_YELLOW},
    {"COLOR_BLUE", COLOR_BLUE},
    {"COLOR_MAGENTA", COLOR_MAGENTA},
    {"COLOR_CYAN", COLOR_CYAN},
    {"COLOR_WHITE", COLOR_WHITE},
};

// KEY_* for the codes 257 to 510 by the library's names; its function-key names
// "KEY_F(n)" lose their parentheses.
int add_key_names() {
    // KEY_MAX is the upper limit and not a key, so the loop stops before it; both limits are
    // stored separately at the end.
    for (int key = KEY_MIN; key < KEY_MAX; key++) {
        const char* name = keyname(key);
        // Codes without a name are skipped. The library may return null or the text "UNKNOWN KEY"
        // for them, so both are tested.
        if (!name || std::strcmp(name, "UNKNOWN KEY") == 0) continue;
        char buf[64];
        // Parentheses cannot be part of an attribute name, so KEY_F(12) is stored as KEY_F12.
        // Other names are used as they are.
        if (std::strncmp(name, "KEY_F(", 6) == 0) {
            size_t n = 0;
            // Leaves one byte free for the terminator, so a name longer than the buffer would be
            // cut and not overrun it.
            for (const char* p = name; *p && n + 1 < sizeof buf; p++)
                if (*p != '(' && *p != ')') buf[n++] = *p;
            buf[n] = '\0';
            name = buf;
        }
        // Name and value are stored at once, because name may point into buf, which lives only for
        // this round.
        set_dict_int(name, key);
    }
    set_dict_int("KEY_MIN", KEY_MIN);
    set_dict_int("KEY_MAX", KEY_MAX);
    return 0;
}

}  // namespace

// Runs on import and prepares what needs no terminal: the window type, the table for other
// modules, the exception and the fixed constants. An early return releases the module through its
// Ref.
extern "C" ZV_API ZvObject* ZvInit__curses(void) {
    if (ZvType_Ready(&ZvCursesWindow_Type) < 0) return nullptr;
    // The slots must match the indexes in _curses.hpp, since users of the table cast each entry
    // back by its position.
    ZvCurses_API[kCursesApiWindowType] = &ZvCursesWindow_Type;
    ZvCurses_API[kCursesApiSetupTermCalled] = reinterpret_cast<void*>(func_ZvCursesSetupTermCalled);
    ZvCurses_API[kCursesApiInitialised] = reinterpret_cast<void*>(func_ZvCursesInitialised);
    ZvCurses_API[kCursesApiInitialisedColor] = reinterpret_cast<void*>(func_ZvCursesInitialisedColor);

    Ref m = Ref::steal(ZvModule_Create2(&curses_module, ZV_API_VERSION));
    if (!m) return nullptr;
    // A borrowed reference to the module's own dict, used for all the entries below.
    ZvObject* d = ZvModule_GetDict(m.get());
    if (!d) return nullptr;
    // The new reference is taken before the old one is dropped, in case both are the same dict.
    // ModDict must be set before the first set_dict_int call below, which stores through it.
    Zv_INCREF(d);
    Zv_XDECREF(ModDict);
    ModDict = d;

    // The capsule wraps the static table and has no destructor, since there is nothing to free.
    // Other modules find it by the name in kCursesCapsuleName.
    Ref capsule = Ref::steal(ZvCapsule_New(ZvCurses_API, kCursesCapsuleName, nullptr));
    if (!capsule || ZvDict_SetItemString(d, "_C_API", capsule.get()) < 0) return nullptr;
    // The exception is kept across repeated initialisation, so except clauses that hold the
    // earlier class still match errors raised later.
    if (!ZvCursesError) {
        ZvCursesError = ZvErr_NewException("_curses.error", nullptr, nullptr);
        if (!ZvCursesError) return nullptr;
    }
    if (ZvDict_SetItemString(d, "error", ZvCursesError) < 0) return nullptr;
    // Both version attributes share this one bytes object.
    Ref version = Ref::steal(ZvBytes_FromString("2.2"));
    if (!version || ZvDict_SetItemString(d, "version", version.get()) < 0 ||
        ZvDict_SetItemString(d, "__version__", version.get()) < 0)
        return nullptr;
    // A constant that cannot be stored is left out without failing the import, because
    // set_dict_int clears the error.
    for (const auto& c : kConstants) set_dict_int(c.name, c.value);
    if (add_key_names() < 0) return nullptr;
    // Hands the only owned reference to the caller; without release the Ref would drop the module
    // on return.
    return m.release();
}
