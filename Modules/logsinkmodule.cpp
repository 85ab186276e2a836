// The logsink module: messages to the system logger.
#include <syslog.h>

#include "os_support.hpp"
#include "module_constants.hpp"
#include "ref.hpp"
#include "zelvan.h"

using zv::Ref;
using zv::Unlocked;

namespace {

// The ident last given to openlog: the logger keeps a pointer to its UTF-8 text (cached by
// the str), so the str is held until the next openlog or closelog.
ZvObject* held_ident = nullptr;

// Sets the ident, options and facility for later messages; left out, the options are 0 and the
// facility is LOG_USER.
ZvObject* logsink_openlog(ZvObject*, ZvObject* args) {
    ZvObject* ident;
    long logopt = 0;
    long facility = LOG_USER;
    if (!ZvArg_ParseTuple(args, "U|ll;ident string [, logoption [, facility]]", &ident, &logopt, &facility))
        return nullptr;
    // Encoding comes before any change of state, so an ident that cannot be encoded leaves the
    // earlier one in force. The result is borrowed from the str, which is why nothing here
    // releases it.
    ZvObject* utf8 = _ZvUnicode_AsDefaultEncodedString(ident, nullptr);
    if (!utf8) return nullptr;
    // The new ident is retained before the old one is dropped: if a program passes the same str
    // twice, the reverse order could free it in between.
    Zv_INCREF(ident);
    Zv_XDECREF(held_ident);
    held_ident = ident;
    openlog(ZvBytes_AS_STRING(utf8), static_cast<int>(logopt), static_cast<int>(facility));
    Zv_INCREF(Zv_None);
    return Zv_None;
}

ZvObject* logsink_logsink(ZvObject*, ZvObject* args) {
    ZvObject* message;
    int priority = LOG_INFO;
    if (!ZvArg_ParseTuple(args, "iU;[priority,] message string", &priority, &message)) {
        // The two-argument form is tried first; when it does not fit, its exception is discarded
        // and the message-only form decides. A lone message therefore keeps LOG_INFO, and a call
        // that fits neither form reports the second one's error.
        ZvErr_Clear();
        if (!ZvArg_ParseTuple(args, "U;[priority,] message string", &message)) return nullptr;
    }
    // text points into this bytes object, so utf8 has to outlive the syslog call.
    Ref utf8 = Ref::steal(ZvUnicode_AsUTF8String(message));
    if (!utf8) return nullptr;
    const char* text = ZvBytes_AS_STRING(utf8.get());
    {
        // The inner block limits unlocked to the syslog call, which may wait on the logger; the
        // objects are handled before and after it.
        Unlocked unlocked;
        // The message is data, never a format.
        syslog(priority, "%s", text);
    }
    Zv_INCREF(Zv_None);
    return Zv_None;
}

ZvObject* logsink_closelog(ZvObject*, ZvObject*) {
    // The logger is closed before the ident is dropped, because until then it may still point to
    // the ident's text. With no openlog before, held_ident is null and there is nothing to drop.
    closelog();
    Zv_CLEAR(held_ident);
    Zv_INCREF(Zv_None);
    return Zv_None;
}

ZvObject* logsink_setlogmask(ZvObject*, ZvObject* args) {
    long mask;
    if (!ZvArg_ParseTuple(args, "l;mask for priority", &mask)) return nullptr;
    // Under POSIX a mask of 0 changes nothing, so setlogmask(0) reads the current mask.
    return ZvLong_FromLong(setlogmask(static_cast<int>(mask)));
}

ZvObject* logsink_log_mask(ZvObject*, ZvObject* args) {
    long pri;
    if (!ZvArg_ParseTuple(args, "l:LOG_MASK", &pri)) return nullptr;
    // One bit per priority: LOG_ERR is 3, so its mask is 1 << 3, or 8.
    return ZvLong_FromLong(LOG_MASK(pri));
}

ZvObject* logsink_log_upto(ZvObject*, ZvObject* args) {
    long pri;
    if (!ZvArg_ParseTuple(args, "l:LOG_UPTO", &pri)) return nullptr;
    // "Up to" follows the numbers, and lower numbers are more urgent: for LOG_ERR, 3, the mask is
    // 15, covering priorities 0 to 3.
    return ZvLong_FromLong(LOG_UPTO(pri));
}

ZvMethodEntry logsink_methods[] = {
    {"openlog", logsink_openlog, METH_POSITIONAL,
     "openlog(ident[, logoption[, facility]]) -> sets the ident, options and facility of the\n"
     "messages that follow."},
    {"logsink", logsink_logsink, METH_POSITIONAL,
     "logsink([priority,] message) -> sends message to the system logger (priority LOG_INFO\n"
     "unless given)."},
    {"closelog", logsink_closelog, METH_NO_ARGS, "closelog() -> closes the connection to the logger."},
    {"setlogmask", logsink_setlogmask, METH_POSITIONAL,
     "setlogmask(mask) -> sets the priority mask; returns the previous one."},
    {"LOG_MASK", logsink_log_mask, METH_POSITIONAL, "LOG_MASK(pri) -> the mask of one priority."},
    {"LOG_UPTO", logsink_log_upto, METH_POSITIONAL,
     "LOG_UPTO(pri) -> the mask of every priority up to and including pri."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef logsink_module = {
    ZvModuleDefHead_INIT,
    "logsink",
    "Messages to the system logger.",
    -1,
    logsink_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};


// Values come from the platform's syslog.h, so they suit the calls above directly. The option
// names, such as LOG_PID and LOG_CONS, are bits that may be combined with | for openlog.
constexpr zv::IntConstant kConstants[] = {
    {"LOG_EMERG", LOG_EMERG},   {"LOG_ALERT", LOG_ALERT},   {"LOG_CRIT", LOG_CRIT},
    {"LOG_ERR", LOG_ERR},       {"LOG_WARNING", LOG_WARNING}, {"LOG_NOTICE", LOG_NOTICE},
    {"LOG_INFO", LOG_INFO},     {"LOG_DEBUG", LOG_DEBUG},   {"LOG_PID", LOG_PID},
    {"LOG_CONS", LOG_CONS},     {"LOG_NDELAY", LOG_NDELAY}, {"LOG_NOWAIT", LOG_NOWAIT},
    {"LOG_KERN", LOG_KERN},     {"LOG_USER", LOG_USER},     {"LOG_MAIL", LOG_MAIL},
    {"LOG_DAEMON", LOG_DAEMON}, {"LOG_AUTH", LOG_AUTH},     {"LOG_LPR", LOG_LPR},
    {"LOG_LOCAL0", LOG_LOCAL0}, {"LOG_LOCAL1", LOG_LOCAL1}, {"LOG_LOCAL2", LOG_LOCAL2},
    {"LOG_LOCAL3", LOG_LOCAL3}, {"LOG_LOCAL4", LOG_LOCAL4}, {"LOG_LOCAL5", LOG_LOCAL5},
    {"LOG_LOCAL6", LOG_LOCAL6}, {"LOG_LOCAL7", LOG_LOCAL7},
    // The logger's own facility.
    {"LOG_LOGSINK", LOG_SYSLOG},
    {"LOG_CRON", LOG_CRON},     {"LOG_UUCP", LOG_UUCP},     {"LOG_NEWS", LOG_NEWS},
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit_logsink(void) {
    Ref m = Ref::steal(ZvModule_Create2(&logsink_module, ZV_API_VERSION));
    if (!m) return nullptr;
    zv::add_int_constants(m.get(), kConstants);
    // Failure to add a constant is detected through the pending exception; the Ref then drops the
    // half-filled module.
    if (ZvErr_Occurred()) return nullptr;
    return m.release();
}
