// The ttymode module: the POSIX terminal attributes as a 7-item list, and the line-control
// calls.
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "os_support.hpp"
#include "module_constants.hpp"
#include "ref.hpp"
#include "zelvan.h"

using zv::conv_descriptor;
using zv::Ref;

namespace {

// Made once per process and reused when the module is initialised again.
ZvObject* TtyError = nullptr;

// Reads the attributes into a list that tcsetattr accepts back unchanged: four flag words, the two
// speeds and the list of control characters. The speeds are the codes of the B constants, such as
// B9600, as cfgetispeed and cfgetospeed return them.
ZvObject* ttymode_tcgetattr(ZvObject*, ZvObject* args) {
    int fd;
    if (!ZvArg_ParseTuple(args, "O&:tcgetattr", conv_descriptor, &fd)) return nullptr;
    struct termios mode;
    if (tcgetattr(fd, &mode) == -1) return ZvErr_SetFromErrno(TtyError);
    // The list starts with empty slots, one per control character, and the loop fills them in
    // index order, so the V constants such as VINTR index it directly. If an item cannot be made,
    // cc releases what was stored so far.
    Ref cc = Ref::steal(ZvList_New(NCCS));
    if (!cc) return nullptr;
    for (int i = 0; i < NCCS; i++) {
        char ch = static_cast<char>(mode.c_cc[i]);
        ZvObject* v = ZvBytes_FromStringAndSize(&ch, 1);
        if (!v) return nullptr;
        ZvList_SET_ITEM(cc.get(), i, v);
    }
    // Outside canonical mode VMIN and VTIME are counts, not characters.
    if ((mode.c_lflag & ICANON) == 0) {
        // Only these two slots change type. With VMIN at 1 the item becomes the int 1 in place of
        // a one-byte bytes object.
        const int counts[] = {VMIN, VTIME};
        for (int i : counts) {
            ZvObject* v = ZvLong_FromLong(mode.c_cc[i]);
            if (!v) return nullptr;
            // The loop above already put a bytes object in this slot, and the SET_ITEM macro
            // overwrites without releasing, so the old item is dropped first. The replacement is
            // made before that, so a failure leaves the list intact.
            Zv_DECREF(ZvList_GET_ITEM(cc.get(), i));
            ZvList_SET_ITEM(cc.get(), i, v);
        }
    }
    // The O code adds a reference of its own for the new list, which lets cc drop its reference on
    // return.
    return Zv_BuildValue("[kkkkkkO]", static_cast<unsigned long>(mode.c_iflag),
                         static_cast<unsigned long>(mode.c_oflag), static_cast<unsigned long>(mode.c_cflag),
                         static_cast<unsigned long>(mode.c_lflag), static_cast<unsigned long>(cfgetispeed(&mode)),
                         static_cast<unsigned long>(cfgetospeed(&mode)), cc.get());
}

// Works in three stages: read the present attributes, overwrite them from the list, then apply
// them in one call. An error in any list item returns before the terminal is touched.
ZvObject* ttymode_tcsetattr(ZvObject*, ZvObject* args) {
    int fd, when;
    ZvObject* term;
    if (!ZvArg_ParseTuple(args, "O&iO:tcsetattr", conv_descriptor, &fd, &when, &term)) return nullptr;
    if (!ZvList_Check(term) || ZvList_GET_SIZE(term) != 7) {
        ZvErr_SetString(ZvExc_TypeError, "tcsetattr, arg 3: must be 7 element list");
        return nullptr;
    }
    // The items are held before any conversion: an item's __index__ may change the list.
    Ref items[7];
    // Each Ref owns a reference, so the seven objects stay alive even if the caller's list is
    // emptied during a conversion.
    for (int i = 0; i < 7; i++) items[i] = Ref::borrow(ZvList_GET_ITEM(term, i));

    struct termios mode;
    // Starting from the current settings keeps the parts of the struct that the list does not
    // carry, such as the line discipline on Linux.
    if (tcgetattr(fd, &mode) == -1) return ZvErr_SetFromErrno(TtyError);
    long fields[6];
    // The error flag is tested once after all six conversions. A result of -1 by itself proves
    // nothing, as it is also a possible value with every flag bit set.
    for (int i = 0; i < 6; i++) fields[i] = ZvLong_AsLong(items[i].get());
    if (ZvErr_Occurred()) return nullptr;
    mode.c_iflag = static_cast<tcflag_t>(fields[0]);
    mode.c_oflag = static_cast<tcflag_t>(fields[1]);
    mode.c_cflag = static_cast<tcflag_t>(fields[2]);
    mode.c_lflag = static_cast<tcflag_t>(fields[3]);
    // Kept aside and not stored yet, because the speeds are set through cfsetispeed and
    // cfsetospeed once the flag words are in place.
    speed_t ispeed = static_cast<speed_t>(fields[4]);
    speed_t ospeed = static_cast<speed_t>(fields[5]);

    ZvObject* cc = items[6].get();
    // Checked only now, after the six conversions, since code run by them could have changed this
    // inner list. Nothing runs between this test and the loop that takes the references, so the
    // indexes stay in range.
    if (!ZvList_Check(cc) || ZvList_GET_SIZE(cc) != NCCS) {
        ZvErr_Format(ZvExc_TypeError, "tcsetattr: attributes[6] must be %d element list", NCCS);
        return nullptr;
    }
    // Held for the same reason as items: converting one element may run code that alters the list
    // while later elements are still to be read.
    Ref chars[NCCS];
    for (int i = 0; i < NCCS; i++) chars[i] = Ref::borrow(ZvList_GET_ITEM(cc, i));
    for (int i = 0; i < NCCS; i++) {
        ZvObject* v = chars[i].get();
        // Either form is accepted in every slot, whatever the mode. For VMIN, a bytes object
        // holding the byte 1 and the int 1 both store 1, so lists from tcgetattr work in and out
        // of canonical mode. Bytes of another length fall through to the TypeError.
        if (ZvBytes_Check(v) && ZvBytes_GET_SIZE(v) == 1) {
            mode.c_cc[i] = static_cast<cc_t>(*ZvBytes_AS_STRING(v));
        } else if (ZvLong_Check(v)) {
            long n = ZvLong_AsLong(v);
            // An int can truly be -1, so the value alone does not show a failed conversion.
            if (n == -1 && ZvErr_Occurred()) return nullptr;
            mode.c_cc[i] = static_cast<cc_t>(n);
        } else {
            ZvErr_SetString(ZvExc_TypeError, "tcsetattr: elements of attributes must be characters or integers");
            return nullptr;
        }
    }
    // The speeds go in after the flag words because Linux keeps the speed code within c_cflag;
    // assigning c_cflag later would undo them. The || chain stops at the first failure, so errno
    // belongs to the call that failed. The value of when is not checked here, and a bad one comes
    // back as an error from tcsetattr. POSIX lets tcsetattr succeed when only some changes took
    // effect, so a caller who must be sure reads the attributes back.
    if (cfsetispeed(&mode, ispeed) == -1 || cfsetospeed(&mode, ospeed) == -1 || tcsetattr(fd, when, &mode) == -1)
        return ZvErr_SetFromErrno(TtyError);
    Zv_INCREF(Zv_None);
    return Zv_None;
}

// The line-control calls: a descriptor and one int, -1 on failure.
template <int (*Call)(int, int)>
ZvObject* line_control(ZvObject* args, const char* format) {
    // The C function is a template argument, so each wrapper names only its call and its format.
    // The format has to yield a descriptor and one int, in that order, to match the two variables.
    int fd, arg;
    if (!ZvArg_ParseTuple(args, format, conv_descriptor, &fd, &arg)) return nullptr;
    if (Call(fd, arg) == -1) return ZvErr_SetFromErrno(TtyError);
    Zv_INCREF(Zv_None);
    return Zv_None;
}

// What the duration means is left to the system: POSIX defines 0 as a break of at least 0.25 and
// at most 0.5 seconds, and other values are up to the implementation.
ZvObject* ttymode_tcsendbreak(ZvObject*, ZvObject* args) {
    return line_control<tcsendbreak>(args, "O&i:tcsendbreak");
}

ZvObject* ttymode_tcflush(ZvObject*, ZvObject* args) { return line_control<tcflush>(args, "O&i:tcflush"); }

ZvObject* ttymode_tcflow(ZvObject*, ZvObject* args) { return line_control<tcflow>(args, "O&i:tcflow"); }

// Stands apart from line_control because tcdrain takes only a descriptor and does not fit the
// template's two-int signature.
ZvObject* ttymode_tcdrain(ZvObject*, ZvObject* args) {
    int fd;
    if (!ZvArg_ParseTuple(args, "O&:tcdrain", conv_descriptor, &fd)) return nullptr;
    if (tcdrain(fd) == -1) return ZvErr_SetFromErrno(TtyError);
    Zv_INCREF(Zv_None);
    return Zv_None;
}

// These strings are the help text users see. The two METH_POSITIONAL attribute calls describe the
// same seven-item layout, so a change to that layout has to be made in both functions and both
// texts.
ZvMethodEntry ttymode_methods[] = {
    {"tcgetattr", ttymode_tcgetattr, METH_POSITIONAL,
     "tcgetattr(fd) -> [iflag, oflag, cflag, lflag, ispeed, ospeed, cc]: the terminal's\n"
     "attributes; cc lists the control characters as one-byte bytes (VMIN and VTIME as ints\n"
     "outside canonical mode)."},
    {"tcsetattr", ttymode_tcsetattr, METH_POSITIONAL,
     "tcsetattr(fd, when, attributes) -> sets the attributes, a list as tcgetattr gives it;\n"
     "when is TCSANOW, TCSADRAIN or TCSAFLUSH."},
    {"tcsendbreak", ttymode_tcsendbreak, METH_POSITIONAL, "tcsendbreak(fd, duration) -> sends a break."},
    {"tcdrain", ttymode_tcdrain, METH_POSITIONAL, "tcdrain(fd) -> waits until all output is written."},
    {"tcflush", ttymode_tcflush, METH_POSITIONAL,
     "tcflush(fd, queue) -> discards queued data: TCIFLUSH, TCOFLUSH or TCIOFLUSH."},
    {"tcflow", ttymode_tcflow, METH_POSITIONAL,
     "tcflow(fd, action) -> suspends or resumes: TCOOFF, TCOON, TCIOFF or TCION."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef ttymode_module = {
    ZvModuleDefHead_INIT,
    "ttymode",
    "Terminal attributes (the POSIX terminal-control calls). Descriptors are ints or\n"
    "objects with a fileno() method; failures raise ttymode.error.",
    -1,
    ttymode_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};


// The names are compiled in without any #ifdef, so a platform whose headers lack one of them fails
// to build. Some entries are aliases with equal values, on Linux for example EXTA and B19200, or
// TIOCM_CD and TIOCM_CAR. No null entry ends the table, unlike the method table, as its array type
// carries the length.
constexpr zv::IntConstant kConstants[] = {
    {"B0", B0},
    {"B50", B50},
    {"B75", B75},
    {"B110", B110},
    {"B134", B134},
    {"B150", B150},
    {"B200", B200},
    {"B300", B300},
    {"B600", B600},
    {"B1200", B1200},
    {"B1800", B1800},
    {"B2400", B2400},
    {"B4800", B4800},
    {"B9600", B9600},
    {"B19200", B19200},
    {"B38400", B38400},
    {"B57600", B57600},
    {"B115200", B115200},
    {"B230400", B230400},
    {"TCSANOW", TCSANOW},
    {"TCSADRAIN", TCSADRAIN},
    {"TCSAFLUSH", TCSAFLUSH},
    {"TCIFLUSH", TCIFLUSH},
    {"TCOFLUSH", TCOFLUSH},
    {"TCIOFLUSH", TCIOFLUSH},
    {"TCOOFF", TCOOFF},
    {"TCOON", TCOON},
    {"TCIOFF", TCIOFF},
    {"TCION", TCION},
    {"IGNBRK", IGNBRK},
    {"BRKINT", BRKINT},
    {"IGNPAR", IGNPAR},
    {"PARMRK", PARMRK},
    {"INPCK", INPCK},
    {"ISTRIP", ISTRIP},
    {"INLCR", INLCR},
    {"IGNCR", IGNCR},
    {"ICRNL", ICRNL},
    {"IUCLC", IUCLC},
    {"IXON", IXON},
    {"IXANY", IXANY},
    {"IXOFF", IXOFF},
    {"IMAXBEL", IMAXBEL},
    {"OPOST", OPOST},
    {"OLCUC", OLCUC},
    {"ONLCR", ONLCR},
    {"OCRNL", OCRNL},
    {"ONOCR", ONOCR},
    {"ONLRET", ONLRET},
    {"OFILL", OFILL},
    {"OFDEL", OFDEL},
    {"NLDLY", NLDLY},
    {"CRDLY", CRDLY},
    {"TABDLY", TABDLY},
    {"BSDLY", BSDLY},
    {"VTDLY", VTDLY},
    {"FFDLY", FFDLY},
    {"NL0", NL0},
    {"NL1", NL1},
    {"CR0", CR0},
    {"CR1", CR1},
    {"CR2", CR2},
    {"CR3", CR3},
    {"TAB0", TAB0},
    {"TAB1", TAB1},
    {"TAB2", TAB2},
    {"TAB3", TAB3},
    {"XTABS", XTABS},
    {"BS0", BS0},
    {"BS1", BS1},
    {"VT0", VT0},
    {"VT1", VT1},
    {"FF0", FF0},
    {"FF1", FF1},
    {"CSIZE", CSIZE},
    {"CSTOPB", CSTOPB},
    {"CREAD", CREAD},
    {"PARENB", PARENB},
    {"PARODD", PARODD},
    {"HUPCL", HUPCL},
    {"CLOCAL", CLOCAL},
    {"CIBAUD", CIBAUD},
    {"CRTSCTS", CRTSCTS},
    {"CS5", CS5},
    {"CS6", CS6},
    {"CS7", CS7},
    {"CS8", CS8},
    {"ISIG", ISIG},
    {"ICANON", ICANON},
    {"XCASE", XCASE},
    {"ECHO", ECHO},
    {"ECHOE", ECHOE},
    {"ECHOK", ECHOK},
    {"ECHONL", ECHONL},
    {"ECHOCTL", ECHOCTL},
    {"ECHOPRT", ECHOPRT},
    {"ECHOKE", ECHOKE},
    {"FLUSHO", FLUSHO},
    {"NOFLSH", NOFLSH},
    {"TOSTOP", TOSTOP},
    {"PENDIN", PENDIN},
    {"IEXTEN", IEXTEN},
    {"VINTR", VINTR},
    {"VQUIT", VQUIT},
    {"VERASE", VERASE},
    {"VKILL", VKILL},
    {"VEOF", VEOF},
    {"VTIME", VTIME},
    {"VMIN", VMIN},
    {"VSWTC", VSWTC},
    {"VSTART", VSTART},
    {"VSTOP", VSTOP},
    {"VSUSP", VSUSP},
    {"VEOL", VEOL},
    {"VREPRINT", VREPRINT},
    {"VDISCARD", VDISCARD},
    {"VWERASE", VWERASE},
    {"VLNEXT", VLNEXT},
    {"VEOL2", VEOL2},
    {"B460800", B460800},
    {"CBAUD", CBAUD},
    {"CDSUSP", CDSUSP},
    {"CEOF", CEOF},
    {"CEOL", CEOL},
    {"CEOT", CEOT},
    {"CERASE", CERASE},
    {"CFLUSH", CFLUSH},
    {"CINTR", CINTR},
    {"CKILL", CKILL},
    {"CLNEXT", CLNEXT},
    {"CQUIT", CQUIT},
    {"CRPRNT", CRPRNT},
    {"CSTART", CSTART},
    {"CSTOP", CSTOP},
    {"CSUSP", CSUSP},
    {"CWERASE", CWERASE},
    {"EXTA", EXTA},
    {"EXTB", EXTB},
    {"NCC", NCC},
    {"NCCS", NCCS},
    {"TCFLSH", TCFLSH},
    {"TCGETA", TCGETA},
    {"TCGETS", TCGETS},
    {"TCSBRK", TCSBRK},
    {"TCSETA", TCSETA},
    {"TCSETAF", TCSETAF},
    {"TCSETAW", TCSETAW},
    {"TCSETS", TCSETS},
    {"TCSETSF", TCSETSF},
    {"TCSETSW", TCSETSW},
    {"TCXONC", TCXONC},
    {"TIOCEXCL", TIOCEXCL},
    {"TIOCGETD", TIOCGETD},
    {"TIOCGPGRP", TIOCGPGRP},
    {"TIOCGSOFTCAR", TIOCGSOFTCAR},
    {"TIOCGWINSZ", TIOCGWINSZ},
    {"TIOCMBIC", TIOCMBIC},
    {"TIOCMBIS", TIOCMBIS},
    {"TIOCMGET", TIOCMGET},
    {"TIOCMSET", TIOCMSET},
    {"TIOCM_CAR", TIOCM_CAR},
    {"TIOCM_CD", TIOCM_CD},
    {"TIOCM_CTS", TIOCM_CTS},
    {"TIOCM_DSR", TIOCM_DSR},
    {"TIOCM_DTR", TIOCM_DTR},
    {"TIOCM_LE", TIOCM_LE},
    {"TIOCM_RI", TIOCM_RI},
    {"TIOCM_RNG", TIOCM_RNG},
    {"TIOCM_RTS", TIOCM_RTS},
    {"TIOCM_SR", TIOCM_SR},
    {"TIOCM_ST", TIOCM_ST},
    {"TIOCNOTTY", TIOCNOTTY},
    {"TIOCNXCL", TIOCNXCL},
    {"TIOCOUTQ", TIOCOUTQ},
    {"TIOCSCTTY", TIOCSCTTY},
    {"TIOCSETD", TIOCSETD},
    {"TIOCSPGRP", TIOCSPGRP},
    {"TIOCSSOFTCAR", TIOCSSOFTCAR},
    {"TIOCSTI", TIOCSTI},
    {"TIOCSWINSZ", TIOCSWINSZ},
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit_ttymode(void) {
    Ref m = Ref::steal(ZvModule_Create2(&ttymode_module, ZV_API_VERSION));
    if (!m) return nullptr;
    // A second exception object would break handlers that hold the first one, because the
    // functions above raise whatever TtyError points to. Keeping one object makes old and new
    // module instances raise the same error.
    if (!TtyError) {
        TtyError = ZvErr_NewException("ttymode.error", nullptr, nullptr);
        if (!TtyError) return nullptr;
    }
    // The add takes over one reference, so an extra one is made for the module and the global
    // keeps its own.
    Zv_INCREF(TtyError);
    if (ZvModule_AddObject(m.get(), "error", TtyError) < 0) return nullptr;
    // Gives no result to test here, so a failed add is found through the error flag.
    zv::add_int_constants(m.get(), kConstants);
    if (ZvErr_Occurred()) return nullptr;
    return m.release();
}
