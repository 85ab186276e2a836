// The time module: the clock, sleeping, and conversions between seconds since the epoch,
// broken-down time tuples and text over the C library's time functions.
#include "zelvan.h"
#include "zv_structseq.h"
#include "ref.hpp"
#include "time_conv.hpp"

#include <sys/select.h>
#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>

// The conversion under its interface name. The build keeps every symbol of a module but
// its init function local, so dayclock compiles its own copy (time_conv.hpp).
extern "C" ZV_API time_t _ZvTime_DoubleToTimet(double x) { return zv::double_to_timet(x); }

namespace {

using zv::Ref;

// The module's own dict: accept2dyear is read from it on every tuple conversion, so a
// program that reassigns the attribute changes what later calls accept.
ZvObject* moddict = nullptr;

// The order of names is shared by three places: this table, the fields array in tmtotuple and the
// nine-int format in gettmarg. A field moved in one has to move in the others, or values land
// under the wrong names. The null pair ends the table.
ZvStructFieldEntry struct_time_fields[] = {
    {"tm_year", nullptr}, {"tm_mon", nullptr},  {"tm_mday", nullptr},
    {"tm_hour", nullptr}, {"tm_min", nullptr},  {"tm_sec", nullptr},
    {"tm_wday", nullptr}, {"tm_yday", nullptr}, {"tm_isdst", nullptr},
    {nullptr, nullptr},
};

// The 9 is the number of items an instance holds; it matches the names in struct_time_fields and
// the loop bound in tmtotuple.
ZvStructSequenceSpec struct_time_spec = {"time.struct_time", nullptr, struct_time_fields, 9};

// Filled in by ZvInit_time, so tmtotuple and the type test in gettmarg depend on that setup having
// run. struct_time_ready stops a later init from setting the type up again while instances of it
// may be alive.
ZvTypeInstance StructTimeType;
bool struct_time_ready = false;

// Goes from the C library's counting to the module's: years from 0 instead of 1900, months and
// year days from 1, and Monday as weekday 0. For Saturday 6 June 1998, tm_year 98, tm_mon 5,
// tm_wday 6 and tm_yday 156 become 1998, 6, (6 + 6) % 7 = 5 and 157. gettmarg does the reverse.
ZvObject* tmtotuple(const struct tm& p) {
    Ref v = Ref::steal(ZvStructSequence_New(&StructTimeType));
    if (!v) return nullptr;
    // The L suffixes make the sums long, so where long is wider than int, a tm_year near INT_MAX
    // can take the added 1900 without overflow.
    const long fields[9] = {
        p.tm_year + 1900L, p.tm_mon + 1L, p.tm_mday, p.tm_hour, p.tm_min, p.tm_sec,
        (p.tm_wday + 6L) % 7, p.tm_yday + 1L, p.tm_isdst,
    };
    for (int i = 0; i < 9; i++) {
        ZvObject* item = ZvLong_FromLong(fields[i]);
        // On failure v releases the partly filled tuple. A stored item belongs to the tuple, which
        // is why nothing here drops it.
        if (!item) return nullptr;
        ZvStructSequence_SET_ITEM(v.get(), i, item);
    }
    return v.release();
}

// Tries the nanosecond clock first and the microsecond one second; 0.0 is the mark that both
// failed, which time_time tests for. Near 1.7e9 seconds neighbouring doubles are about 2.4e-7
// apart, so the last digits of the nanoseconds are lost in the sum.
double floattime() {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) == 0)
        return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) == 0) return static_cast<double>(tv.tv_sec) + tv.tv_usec * 0.000001;
    return 0.0;
}

// The seconds argument of gmtime, localtime and ctime: the current time when absent or
// None. Gives false with the error set.
bool seconds_arg(ZvObject* ot, time_t* out) {
    double when;
    if (!ot || ot == Zv_None) {
        when = floattime();
    } else {
        when = ZvFloat_AsDouble(ot);
        // -1.0 is also a real timestamp, one second before the epoch, so it counts as a failure
        // only when an error is pending. The same holds for the time_t value of -1 below.
        if (when == -1.0 && ZvErr_Occurred()) return false;
    }
    // The fraction is cut toward zero, so 1.9 gives second 1 and -0.5 gives second 0, not -1.
    time_t t = zv::double_to_timet(when);
    if (t == static_cast<time_t>(-1) && ZvErr_Occurred()) return false;
    *out = t;
    return true;
}

using BreakDown = struct tm* (*)(const time_t*, struct tm*);

// Runs the reentrant C function given as fn, gmtime_r or localtime_r, on a local buffer, so no
// static storage is shared between calls. A timestamp can fit time_t and still fail here: 1e18
// seconds is some 3e10 years, more than the int tm_year holds.
ZvObject* time_convert(time_t when, BreakDown fn) {
    struct tm buf;
    // Cleared so that a failure that sets no errno is reported as EINVAL and not under a code left
    // by some earlier call.
    errno = 0;
    if (!fn(&when, &buf)) {
        if (errno == 0) errno = EINVAL;
        return ZvErr_SetFromErrno(ZvExc_ValueError);
    }
    return tmtotuple(buf);
}

// A tuple or struct_time argument into a broken-down time; gives false with the error set.
bool gettmarg(ZvObject* args, struct tm* p) {
    // Holds the tuple through the parse, whichever branch supplies it: a new tuple copied from a
    // struct_time, or the caller's own tuple with an extra reference.
    Ref tup;
    if (Zv_TYPE(args) == &StructTimeType) {
        tup = Ref::steal(ZvSequence_Tuple(args));
        if (!tup) return false;
    } else if (ZvTuple_Check(args)) {
        tup = Ref::borrow(args);
    } else {
        ZvErr_SetString(ZvExc_TypeError, "Tuple or struct_time argument required");
        return false;
    }
    int y;
    // The nine parsed values do not cover the whole struct. On glibc it also carries tm_gmtoff and
    // tm_zone, which strftime formats can read, so they must not be left as stack contents.
    std::memset(p, 0, sizeof *p);
    if (!ZvArg_ParseTuple(tup.get(), "iiiiiiiii", &y, &p->tm_mon, &p->tm_mday, &p->tm_hour, &p->tm_min,
                          &p->tm_sec, &p->tm_wday, &p->tm_yday, &p->tm_isdst))
        return false;
    if (y < 1900) {
        // The attribute is looked up at each conversion of a year below 1900; later years skip the
        // lookup.
        ZvObject* accept = moddict ? ZvDict_GetItemString(moddict, "accept2dyear") : nullptr;
        // A deleted attribute, a value that is not exactly an int, and 0 all have the same effect:
        // no year below 1900 is accepted.
        if (!accept || !ZvLong_CheckExact(accept) || ZvObject_IsTrue(accept) == 0) {
            ZvErr_SetString(ZvExc_ValueError, "year >= 1900 required");
            return false;
        }
        // The two-digit window runs from 1969 to 2068: 98 becomes 1998, 69 becomes 1969, 68
        // becomes 2068 and 5 becomes 2005. Years from 100 to 1899 and negative ones match neither
        // range and are refused.
        if (69 <= y && y <= 99) {
            y += 1900;
        } else if (0 <= y && y <= 68) {
            y += 2000;
        } else {
            ZvErr_SetString(ZvExc_ValueError, "year out of range");
            return false;
        }
    }
    // The reverse of tmtotuple: December 12 becomes 11, and Sunday 6 becomes (6 + 1) % 7 = 0.
    // Ranges are not checked here; mktime normalises odd values itself, and time_strftime calls
    // check_strftime_fields.
    p->tm_year = y - 1900;
    p->tm_mon--;
    p->tm_wday = (p->tm_wday + 1) % 7;
    p->tm_yday--;
    return true;
}

// Supplies the default for asctime and strftime when no tuple is given. Gives false with the error
// set, so callers just return.
bool now_local(struct tm* p) {
    time_t tt = time(nullptr);
    if (!localtime_r(&tt, p)) {
        if (errno == 0) errno = EINVAL;
        ZvErr_SetFromErrno(ZvExc_ValueError);
        return false;
    }
    return true;
}

// The text of the C library's asctime or ctime (its static buffer: the global lock
// serialises the callers) without its line end, wherever the year's width puts it.
ZvObject* text_without_newline(const char* p) {
    if (!p) {
        ZvErr_SetString(ZvExc_ValueError, "unconvertible time");
        return nullptr;
    }
    // Measured from the end because the length varies: a four-digit year gives 25 characters with
    // the line end, 24 without it, and a five-digit year one more.
    size_t n = std::strlen(p);
    if (n > 0 && p[n - 1] == '\n') n--;
    return ZvUnicode_FromStringAndSize(p, static_cast<Zv_ssize_t>(n));
}

// ---- Module functions -----------------------------------------------------------------

ZvObject* time_time(ZvObject*, ZvObject*) {
    // An exact 0.0 is floattime's failure mark, and errno then still holds the code from the
    // gettimeofday call that failed.
    double secs = floattime();
    if (secs == 0.0) return ZvErr_SetFromErrno(ZvExc_IOError);
    return ZvFloat_FromDouble(secs);
}

// Reports processor time, not elapsed time, so time spent in sleep hardly shows. The assertion
// ties the divisor to CLOCKS_PER_SEC and stops the build where they differ.
ZvObject* time_clock(ZvObject*, ZvObject*) {
    static_assert(CLOCKS_PER_SEC == 1000000, "clock() counts microseconds");
    return ZvFloat_FromDouble(static_cast<double>(clock()) / 1000000.0);
}

// Waits in select with no descriptors, which leaves only the timeout. Rounding down keeps tv_usec
// from going negative: 2.25 splits into 2 and 250000, while -0.5 splits into -1 and 500000, which
// select refuses because of the negative seconds.
ZvObject* time_sleep(ZvObject*, ZvObject* args) {
    double secs;
    if (!ZvArg_ParseTuple(args, "d:sleep", &secs)) return nullptr;
    double whole = std::floor(secs);
    struct timeval t;
    // select refuses a negative wait (and NaN, mapped to one) with EINVAL; a wait past
    // what time_t holds is as good as forever.
    if (std::isnan(secs)) {
        t.tv_sec = -1;
        t.tv_usec = 0;
    } else if (whole >= 9.2e18) {
        t.tv_sec = LONG_MAX;
        t.tv_usec = 0;
    } else if (whole < -9.2e18) {
        t.tv_sec = -1;
        t.tv_usec = 0;
    } else {
        // The tests above keep whole within 9.2e18 either way, below the 2**63 (about 9.22e18)
        // where a 64-bit time_t ends, so the cast is in range.
        t.tv_sec = static_cast<time_t>(whole);
        t.tv_usec = static_cast<suseconds_t>((secs - whole) * 1000000.0);
    }
    int rc, err;
    {
        // The global lock is given up for the wait so that other threads can run. errno is copied
        // before the lock is taken back, since that step may itself change errno.
        ZvThreadState* ts = ZvEval_SaveThread();
        rc = select(0, nullptr, nullptr, nullptr, &t);
        err = errno;
        ZvEval_RestoreThread(ts);
    }
    // A signal that interrupts the wait counts as a normal end: the call returns early and does
    // not sleep for the remaining time.
    if (rc != 0 && err != EINTR) {
        errno = err;
        return ZvErr_SetFromErrno(ZvExc_IOError);
    }
    Zv_RETURN_NONE;
}

// gmtime and localtime: the optional seconds broken down by fn.
ZvObject* seconds_to_tuple(ZvObject* args, const char* format, BreakDown fn) {
    // Stays null when the argument is left out, which seconds_arg reads as the current time.
    ZvObject* ot = nullptr;
    if (!ZvArg_ParseTuple(args, format, &ot)) return nullptr;
    time_t when;
    if (!seconds_arg(ot, &when)) return nullptr;
    return time_convert(when, fn);
}

ZvObject* time_gmtime(ZvObject*, ZvObject* args) { return seconds_to_tuple(args, "|O:gmtime", gmtime_r); }

ZvObject* time_localtime(ZvObject*, ZvObject* args) { return seconds_to_tuple(args, "|O:localtime", localtime_r); }

// Only a missing argument means now. None is passed to gettmarg and raises TypeError, unlike in
// ctime, where seconds_arg accepts it.
ZvObject* time_asctime(ZvObject*, ZvObject* args) {
    ZvObject* tup = nullptr;
    if (!ZvArg_UnpackTuple(args, "asctime", 0, 1, &tup)) return nullptr;
    struct tm buf;
    if (!tup) {
        if (!now_local(&buf)) return nullptr;
    } else if (!gettmarg(tup, &buf)) {
        return nullptr;
    }
    return text_without_newline(asctime(&buf));
}

ZvObject* time_ctime(ZvObject*, ZvObject* args) {
    ZvObject* ot = nullptr;
    if (!ZvArg_UnpackTuple(args, "ctime", 0, 1, &ot)) return nullptr;
    time_t tt;
    if (!seconds_arg(ot, &tt)) return nullptr;
    return text_without_newline(ctime(&tt));
}

// Registered with METH_ONE_ARG, so tup is the argument itself, not a tuple of arguments. mktime
// ignores the weekday and year day and carries excess values over: day 32 of January is taken as 1
// February. A tm_isdst of -1 leaves the daylight saving choice to the C library.
ZvObject* time_mktime(ZvObject*, ZvObject* tup) {
    struct tm buf;
    if (!gettmarg(tup, &buf)) return nullptr;
    time_t tt = mktime(&buf);
    if (tt == static_cast<time_t>(-1)) {
        ZvErr_SetString(ZvExc_OverflowError, "mktime argument out of range");
        return nullptr;
    }
    return ZvFloat_FromDouble(static_cast<double>(tt));
}

// Fixes the fields the C library would misread and refuses the ones it cannot format.
bool check_strftime_fields(struct tm* p) {
    // Holds the first complaint; every later test is skipped once it is set, so the message names
    // the earliest bad field.
    const char* bad = nullptr;
    // A month of 0 in the tuple arrives as -1, because gettmarg subtracts one. It is read as
    // January, just as day 0 and year day 0 below are read as the first, so a tuple with zeros in
    // these places can still be formatted.
    if (p->tm_mon == -1) p->tm_mon = 0;
    else if (p->tm_mon < 0 || p->tm_mon > 11) bad = "month out of range";
    if (!bad) {
        if (p->tm_mday == 0) p->tm_mday = 1;
        else if (p->tm_mday < 0 || p->tm_mday > 31) bad = "day of month out of range";
    }
    if (!bad && (p->tm_hour < 0 || p->tm_hour > 23)) bad = "hour out of range";
    if (!bad && (p->tm_min < 0 || p->tm_min > 59)) bad = "minute out of range";
    // Up to 61 is let through, the range C's older standard gave tm_sec to leave room for leap
    // seconds.
    if (!bad && (p->tm_sec < 0 || p->tm_sec > 61)) bad = "seconds out of range";
    // The remainder taken in gettmarg cannot exceed 6, so only the lower end needs a test. A tuple
    // weekday of -1 has become 0 and passes; -2 has become -1 and is refused.
    if (!bad && p->tm_wday < 0) bad = "day of week out of range";
    if (!bad) {
        if (p->tm_yday == -1) p->tm_yday = 0;
        else if (p->tm_yday < 0 || p->tm_yday > 365) bad = "day of year out of range";
    }
    if (!bad && (p->tm_isdst < -1 || p->tm_isdst > 1)) bad = "daylight savings flag out of range";
    if (bad) {
        ZvErr_SetString(ZvExc_ValueError, bad);
        return false;
    }
    return true;
}

// Frees a raw wide-character block on every path out.
struct WideBlock {
    wchar_t* p = nullptr;
    ~WideBlock() { ZvMem_Free(p); }
};

ZvObject* time_strftime(ZvObject*, ZvObject* args) {
    ZvObject* format;
    ZvObject* tup = nullptr;
    if (!ZvArg_ParseTuple(args, "U|O:strftime", &format, &tup)) return nullptr;
    struct tm buf;
    if (!tup) {
        if (!now_local(&buf)) return nullptr;
    } else if (!gettmarg(tup, &buf)) {
        return nullptr;
    }
    if (!check_strftime_fields(&buf)) return nullptr;

    Zv_ssize_t fmtlen = ZvUnicode_GET_SIZE(format);
    // Bounds the length so that neither the byte size of the copy below nor the 256 * fmtlen limit
    // in the loop can overflow.
    if (static_cast<size_t>(fmtlen) >= ZV_SSIZE_T_MAX / sizeof(wchar_t) / 256) return ZvErr_NoMemory();
    WideBlock fmt;
    fmt.p = static_cast<wchar_t*>(ZvMem_Malloc((fmtlen + 1) * sizeof(wchar_t)));
    if (!fmt.p) return ZvErr_NoMemory();
    // The extra element leaves space for the terminating null that wcsftime needs to find the end
    // of the format.
    if (ZvUnicode_AsWideChar(format, fmt.p, fmtlen + 1) < 0) Zv_FatalError("ZvUnicode_AsWideChar failed");

    // Doubles the buffer until something is written or the limit is reached; each round's buffer
    // is freed before the next. A 10-character format has a limit of 2560, so an empty result is
    // retried at 1024 and 2048 and accepted at 4096. With 4 characters or fewer the first try
    // decides.
    for (size_t room = 1024;; room += room) {
        WideBlock out;
        out.p = static_cast<wchar_t*>(ZvMem_Malloc(room * sizeof(wchar_t)));
        if (!out.p) return ZvErr_NoMemory();
        size_t n = wcsftime(out.p, room, fmt.p, &buf);
        // An empty result is either a format that makes nothing or one too long for the
        // room; past 256 characters per format character it is taken as the former.
        if (n != 0 || room >= 256 * static_cast<size_t>(fmtlen))
            return ZvUnicode_FromWideChar(out.p, static_cast<Zv_ssize_t>(n));
    }
}

// The parsing is done by the _strptime module. The argument tuple is passed on untouched, so the
// called function also does the argument checking.
ZvObject* time_strptime(ZvObject*, ZvObject* args) {
    Ref mod = Ref::steal(ZvImport_ImportModuleNoBlock("_strptime"));
    if (!mod) return nullptr;
    Ref fn = Ref::steal(ZvObject_GetAttrString(mod.get(), "_strptime_time"));
    if (!fn) return nullptr;
    return ZvObject_Call(fn.get(), args, nullptr);
}

ZvObject* decode_zone_name(const char* name) {
    return ZvUnicode_DecodeUTF8(name, static_cast<Zv_ssize_t>(std::strlen(name)), nullptr);
}

// The zone attributes from the C library's state after tzset. glibc keeps no altzone: it
// is the offset of whichever of a January and a July day of this year observes daylight
// saving time.
int init_timezone(ZvObject* m) {
    // Must come first: it reads TZ and sets the timezone, daylight and tzname variables used
    // below.
    tzset();
    long std_zone = timezone;
    // The starting guess, one hour less than standard where the zone has daylight saving time; it
    // stands only if neither probe below finds such time in force.
    long alt_zone = daylight ? std_zone - 3600 : std_zone;
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local)) {
        struct tm probe;
        std::memset(&probe, 0, sizeof probe);
        probe.tm_year = local.tm_year;
        // Noon on the first of the month stays clear of clock changes made around midnight, and -1
        // has mktime work out whether daylight saving applies.
        probe.tm_mday = 1;
        probe.tm_hour = 12;
        probe.tm_isdst = -1;
        static constexpr int kMonths[] = {0, 6};
        // Two months cover both hemispheres, as southern zones observe daylight saving in January.
        // timezone counts seconds west of UTC and tm_gmtoff seconds east, hence the sign change:
        // New York has timezone 18000 and a July tm_gmtoff of -14400, giving altzone 14400.
        for (int mon : kMonths) {
            // mktime rewrites the struct it is given, so each month starts from a fresh copy.
            struct tm day = probe;
            day.tm_mon = mon;
            time_t t = mktime(&day);
            struct tm seen;
            if (t != static_cast<time_t>(-1) && localtime_r(&t, &seen) && seen.tm_isdst > 0)
                alt_zone = -seen.tm_gmtoff;
        }
    }
    if (ZvModule_AddIntConstant(m, "timezone", std_zone) < 0) return -1;
    if (ZvModule_AddIntConstant(m, "altzone", alt_zone) < 0) return -1;
    if (ZvModule_AddIntConstant(m, "daylight", daylight) < 0) return -1;
    ZvObject* names = Zv_BuildValue("(NN)", decode_zone_name(tzname[0]), decode_zone_name(tzname[1]));
    if (!names) return -1;
    // A successful add takes over the reference to names; after a failure it is still held here
    // and has to be dropped.
    if (ZvModule_AddObject(m, "tzname", names) < 0) {
        Zv_DECREF(names);
        return -1;
    }
    return 0;
}

// Runs the same setup as module init, so the four zone attributes are replaced together after a
// program changes TZ.
ZvObject* time_tzset(ZvObject*, ZvObject*) {
    Ref m = Ref::steal(ZvImport_ImportModuleNoBlock("time"));
    if (!m) return nullptr;
    if (init_timezone(m.get()) < 0) return nullptr;
    Zv_RETURN_NONE;
}

// The flag fixes what a function's second parameter holds: the argument tuple for METH_POSITIONAL,
// the bare argument for METH_ONE_ARG. Changing a flag therefore means changing the function's
// parsing too.
ZvMethodEntry time_methods[] = {
    {"time", time_time, METH_NO_ARGS,
     "time() -> floating point number\n\n"
     "Return the current time in seconds since the Epoch.\n"
     "Fractions of a second may be present if the system clock provides them."},
    {"clock", time_clock, METH_NO_ARGS,
     "clock() -> floating point number\n\n"
     "Return the CPU time since the start of the process, in seconds."},
    {"sleep", time_sleep, METH_POSITIONAL,
     "sleep(seconds)\n\n"
     "Delay execution for a given number of seconds.  The argument may be\n"
     "a floating point number for subsecond precision."},
    {"gmtime", time_gmtime, METH_POSITIONAL,
     "gmtime([seconds]) -> (tm_year, tm_mon, tm_mday, tm_hour, tm_min,\n"
     "                       tm_sec, tm_wday, tm_yday, tm_isdst)\n\n"
     "Convert seconds since the Epoch to a time tuple expressing UTC.\n"
     "When 'seconds' is not passed in, convert the current time instead."},
    {"localtime", time_localtime, METH_POSITIONAL,
     "localtime([seconds]) -> (tm_year,tm_mon,tm_mday,tm_hour,tm_min,\n"
     "                          tm_sec,tm_wday,tm_yday,tm_isdst)\n\n"
     "Convert seconds since the Epoch to a time tuple expressing local time.\n"
     "When 'seconds' is not passed in, convert the current time instead."},
    {"asctime", time_asctime, METH_POSITIONAL,
     "asctime([tuple]) -> string\n\n"
     "Convert a time tuple to a string, e.g. 'Sat Jun 06 16:26:11 1998'.\n"
     "When the time tuple is not present, current time as returned by localtime()\n"
     "is used."},
    {"ctime", time_ctime, METH_POSITIONAL,
     "ctime(seconds) -> string\n\n"
     "Convert a time in seconds since the Epoch to a string in local time.\n"
     "This is equivalent to asctime(localtime(seconds)). When the time tuple is\n"
     "not present, current time as returned by localtime() is used."},
    {"mktime", time_mktime, METH_ONE_ARG,
     "mktime(tuple) -> floating point number\n\n"
     "Convert a time tuple in local time to seconds since the Epoch."},
    {"strftime", time_strftime, METH_POSITIONAL,
     "strftime(format[, tuple]) -> string\n\n"
     "Convert a time tuple to a string laid out as the format string says.\n"
     "When the time tuple is not present, current time as returned by localtime()\n"
     "is used."},
    {"strptime", time_strptime, METH_POSITIONAL,
     "strptime(string, format) -> struct_time\n\n"
     "Parse a string to a time tuple, reading it as the format string says."},
    {"tzset", time_tzset, METH_NO_ARGS,
     "tzset()\n\n"
     "Initialize, or reinitialize, the local timezone to the value stored in\n"
     "os.environ['TZ']."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef time_module = {
    ZvModuleDefHead_INIT,
    "time",
    "This module provides various functions to manipulate time values.\n\n"
    "There are two standard representations of time.  One is the number\n"
    "of seconds since the Epoch, in UTC (a.k.a. GMT).  It may be an integer\n"
    "or a floating point number (to represent fractions of seconds).\n"
    "The other representation is a tuple of 9 integers giving local time:\n"
    "year (four digits), month (1-12), day (1-31), hours (0-23), minutes (0-59),\n"
    "seconds (0-59), weekday (0-6, Monday is 0), Julian day (1-366) and the\n"
    "daylight savings flag (-1, 0 or 1).",
    -1,
    time_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit_time(void) {
    Ref m = Ref::steal(ZvModule_Create2(&time_module, 1013));
    if (!m) return nullptr;
    // Any non-empty ZELVANY2K, even "0", sets accept2dyear to 0 and so turns two-digit years off.
    // Unset, empty or ignored environment gives 1.
    const char* y2k = Zv_IgnoreEnvironmentFlag ? nullptr : std::getenv("ZELVANY2K");
    if (ZvModule_AddIntConstant(m.get(), "accept2dyear", (y2k && *y2k) ? 0 : 1) < 0) return nullptr;
    ZvObject* d = ZvModule_GetDict(m.get());
    if (!d) return nullptr;
    // The new reference is taken before the old one is dropped, so a repeated init that gets the
    // same dict never lets its count reach zero in between.
    Zv_INCREF(d);
    Zv_XDECREF(moddict);
    moddict = d;
    if (init_timezone(m.get()) < 0) return nullptr;
    if (!struct_time_ready) {
        ZvStructSequence_InitType(&StructTimeType, &struct_time_spec);
        if (ZvErr_Occurred()) return nullptr;
        struct_time_ready = true;
    }
    // The type is a static object, and the module's reference to it is counted apart from it; a
    // failed add gives that reference back.
    Zv_INCREF(&StructTimeType);
    if (ZvModule_AddObject(m.get(), "struct_time", reinterpret_cast<ZvObject*>(&StructTimeType)) < 0) {
        Zv_DECREF(&StructTimeType);
        return nullptr;
    }
    return m.release();
}
