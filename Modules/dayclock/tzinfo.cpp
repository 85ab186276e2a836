// tzinfo, the abstract base of time zones, and the protocol by which time and dayclock
// values ask a tzinfo for their offset, daylight-saving adjustment and zone name and
// check its answers.
#include "dayclock.hpp"

#include <utility>

namespace dayclock {

// The result is borrowed: no reference is added, so callers must not release it. The casts are
// unchecked, so value must already be known to be a date, time or dayclock.
ZvObject* tzinfo_of(ZvObject* value) {
    // has_tzinfo is 0 in every date, so one test serves all three kinds.
    if (!as_date(value)->has_tzinfo) return Zv_None;
    if (dayclock_check(value)) return as_dayclock(value)->tzinfo;
    return as_time(value)->tzinfo;
}

// Gives 0 for None or a tzinfo instance, and -1 with TypeError set for anything else. No reference
// is taken.
int check_tzinfo_subclass(ZvObject* p) {
    if (p == Zv_None || tzinfo_check(p)) return 0;
    ZvErr_Format(ZvExc_TypeError, "tzinfo argument must be None or of a tzinfo subclass, not type '%s'",
                 Zv_TYPE(p)->tp_name);
    return -1;
}

namespace {

// Gives a new reference, or null with the error set. A tzinfo of None answers None without a call,
// so callers handle "no zone" and "zone declines to answer" alike.
ZvObject* call_tzinfo_method(ZvObject* tzinfo, const char* name, ZvObject* arg) {
    if (tzinfo == Zv_None) Zv_RETURN_NONE;
    return ZvObject_CallMethod(tzinfo, name, "O", arg);
}

}  // namespace

// Turns the timedelta answered by the named method into whole minutes. A return of -1 is
// ambiguous, being both the failure code and a valid offset of one minute west, so callers must
// also test ZvErr_Occurred(). *none separates an answer of None from a true offset of 0, since
// both return 0.
int call_utc_tzinfo_method(ZvObject* tzinfo, const char* name, ZvObject* arg, bool* none) {
    *none = false;
    Ref u = Ref::steal(call_tzinfo_method(tzinfo, name, arg));
    if (!u) return -1;
    int result;
    if (u.get() == Zv_None) {
        *none = true;
        return 0;
    }
    if (delta_check(u.get())) {
        const DeltaInstance* d = as_delta(u.get());
        // A negative timedelta under a day is held as days == -1 plus positive seconds. Five hours
        // west is days -1, seconds 68400: the total is -18000 and the result -300 with no
        // remainder.
        if (d->days == -1 || d->days == 0) {
            int total = d->days * 86400 + d->seconds;
            int rem;
            result = floor_divmod(total, 60, &rem);
            if (rem != 0 || d->microseconds != 0) {
                ZvErr_Format(ZvExc_ValueError, "tzinfo.%s() must return a whole number of minutes", name);
                return -1;
            }
        } else {
            // Any other day count is out of range whatever its seconds, so a value just past the
            // limit sends it to the range error below without multiplying a large day count.
            result = 1440;
        }
    } else {
        ZvErr_Format(ZvExc_TypeError, "tzinfo.%s() must return None or timedelta, not '%s'", name,
                     Zv_TYPE(u.get())->tp_name);
        return -1;
    }
    // The offset must be strictly less than a day either way. Days -1 with 0 seconds comes to
    // -1440 and is refused here.
    if (result < -1439 || result > 1439) {
        ZvErr_Format(ZvExc_ValueError, "tzinfo.%s() returned %d; must be in -1439 .. 1439", name, result);
        return -1;
    }
    return result;
}

// Going through minutes and back applies the checks of call_utc_tzinfo_method to the answer before
// a fresh timedelta is built from it. None stays None.
ZvObject* offset_as_timedelta(ZvObject* tzinfo, const char* name, ZvObject* arg) {
    if (tzinfo == Zv_None) Zv_RETURN_NONE;
    bool none;
    int offset = call_utc_tzinfo_method(tzinfo, name, arg, &none);
    if (offset == -1 && ZvErr_Occurred()) return nullptr;
    if (none) Zv_RETURN_NONE;
    return new_delta_normalized(0, offset * 60LL, 0);
}

ZvObject* call_tzname(ZvObject* tzinfo, ZvObject* arg) {
    if (tzinfo == Zv_None) Zv_RETURN_NONE;
    ZvObject* result = call_tzinfo_method(tzinfo, "tzname", arg);
    if (result && result != Zv_None && !ZvUnicode_Check(result)) {
        ZvErr_Format(ZvExc_TypeError, "tzinfo.tzname() must return None or a string, not '%s'",
                     Zv_TYPE(result)->tp_name);
        // The call's reference is dropped only after the message is formatted, because the message
        // reads the type name from result.
        Zv_DECREF(result);
        return nullptr;
    }
    return result;
}

// Writes sign, two-digit hours, sep and two-digit minutes to buf; with sep ":" an offset of -330
// becomes "-05:30". Returns 0, or -1 with the error set.
int format_utcoffset(char* buf, size_t size, const char* sep, ZvObject* tzinfo, ZvObject* arg) {
    // Without a zone or an offset the caller gets an empty string and a return of 0, so size must
    // be at least 1.
    buf[0] = '\0';
    if (tzinfo == Zv_None) return 0;
    bool none;
    int offset = call_utc_tzinfo_method(tzinfo, "utcoffset", arg, &none);
    if (offset == -1 && ZvErr_Occurred()) return -1;
    if (none) return 0;
    char sign = '+';
    // The sign is taken off first so that both the division and the remainder below are
    // non-negative.
    if (offset < 0) {
        sign = '-';
        offset = -offset;
    }
    ZvOS_snprintf(buf, size, "%c%02d%s%02d", sign, offset / 60, sep, offset % 60);
    return 0;
}

// op supplies the tzinfo and the kind, while arg is what its utcoffset() receives. *offset is
// meaningful only for OFFSET_AWARE; the naive and unknown results leave it 0.
OffsetKind classify_utcoffset(ZvObject* op, ZvObject* arg, int* offset) {
    *offset = 0;
    if (time_check(op) || dayclock_check(op)) {
        ZvObject* tzinfo = tzinfo_of(op);
        if (tzinfo == Zv_None) return OFFSET_NAIVE;
        bool none;
        *offset = call_utc_tzinfo_method(tzinfo, "utcoffset", arg, &none);
        if (*offset == -1 && ZvErr_Occurred()) return OFFSET_ERROR;
        return none ? OFFSET_NAIVE : OFFSET_AWARE;
    }
    // Another type is reported as OFFSET_UNKNOWN without setting an error.
    return date_check(op) ? OFFSET_NAIVE : OFFSET_UNKNOWN;
}

int classify_two_utcoffsets(ZvObject* o1, int* offset1, OffsetKind* k1, ZvObject* arg1, ZvObject* o2,
                            int* offset2, OffsetKind* k2, ZvObject* arg2) {
    // One shared tzinfo object, or None on both sides, makes the pair count as naive with zero
    // offsets, and utcoffset() is not called. The test is identity, not equality.
    if (tzinfo_of(o1) == tzinfo_of(o2)) {
        *offset1 = *offset2 = 0;
        *k1 = *k2 = OFFSET_NAIVE;
        return 0;
    }
    *k1 = classify_utcoffset(o1, arg1, offset1);
    // On this path *k2 and *offset2 have not been written.
    if (*k1 == OFFSET_ERROR) return -1;
    *k2 = classify_utcoffset(o2, arg2, offset2);
    return *k2 == OFFSET_ERROR ? -1 : 0;
}

// Takes over the reference to repr, which may be null from a failed call; that null is passed
// straight back. Otherwise "x(1, 2)" becomes "x(1, 2, tzinfo=...)".
ZvObject* append_tzinfo_repr(ZvObject* repr, ZvObject* tzinfo) {
    Ref text = Ref::steal(repr);
    if (!text || tzinfo == Zv_None) return text.release();
    // The repr without its final ")".
    Ref head = Ref::steal(ZvUnicode_FromUnicode(ZvUnicode_AS_UNICODE(text.get()), ZvUnicode_GET_SIZE(text.get()) - 1));
    if (!head) return nullptr;
    return ZvUnicode_FromFormat("%U, tzinfo=%R)", head.get(), tzinfo);
}

// Recognises constructor arguments that are really a saved state: a bytes object of exactly len
// bytes that valid accepts, with an optional tzinfo. Null with *error false means the arguments
// are not a state and no exception is set; null with *error true means a bad tzinfo. The returned
// pointer and *tzinfo are borrowed from args.
const unsigned char* aware_state(ZvObject* args, Zv_ssize_t len, bool (*valid)(const unsigned char*),
                                 ZvObject** tzinfo, bool* error) {
    *error = false;
    Zv_ssize_t n = ZvTuple_GET_SIZE(args);
    if (n < 1 || n > 2) return nullptr;
    ZvObject* state = ZvTuple_GET_ITEM(args, 0);
    // The length is settled before valid sees the bytes, as valid gets no length of its own.
    if (!ZvBytes_Check(state) || ZvBytes_GET_SIZE(state) != len) return nullptr;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(ZvBytes_AS_STRING(state));
    if (!valid(b)) return nullptr;
    *tzinfo = n == 2 ? ZvTuple_GET_ITEM(args, 1) : Zv_None;
    if (check_tzinfo_subclass(*tzinfo) < 0) {
        ZvErr_Clear();
        ZvErr_SetString(ZvExc_TypeError, "bad tzinfo state arg");
        *error = true;
        return nullptr;
    }
    return b;
}

namespace {

ZvObject* not_implemented(const char* name) {
    ZvErr_Format(ZvExc_NotImplementedError, "a tzinfo subclass must implement %s()", name);
    return nullptr;
}

ZvObject* tzinfo_tzname(ZvObject*, ZvObject*) { return not_implemented("tzname"); }
ZvObject* tzinfo_utcoffset(ZvObject*, ZvObject*) { return not_implemented("utcoffset"); }
ZvObject* tzinfo_dst(ZvObject*, ZvObject*) { return not_implemented("dst"); }

// Moves a dayclock's fields by minutes, normalising when the minute leaves its range.
bool shift_minutes(const DayClockInstance* dt, int minutes, int* f) {
    // A dayclock is read here through the date layout for year, month and day; the clock bytes
    // follow at kDateLen.
    const DateInstance* d = reinterpret_cast<const DateInstance*>(dt);
    Clock c = get_clock(dt->data + kDateLen);
    f[0] = get_year(d);
    f[1] = get_month(d);
    f[2] = get_day(d);
    f[3] = c.hour;
    f[4] = c.minute + minutes;
    f[5] = c.second;
    f[6] = c.microsecond;
    // Minute 50 shifted by 30 gives 80, which must carry into the hour and perhaps the date. A
    // minute still in 0 to 59 leaves the other fields valid as they are.
    if (f[4] < 0 || f[4] >= 60) return normalize_dayclock(&f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6]) == 0;
    return true;
}

// Converts in two steps: first to standard time by off - dst, then by the dst() that holds at that
// standard time. With off -240 and dst 60, 06:30 UTC moves by -300 to 01:30; if dst() there is
// again 60, the result is 02:30.
ZvObject* tzinfo_fromutc(ZvObject* self, ZvObject* dt) {
    if (!dayclock_check(dt)) {
        ZvErr_SetString(ZvExc_TypeError, "fromutc: argument must be a dayclock");
        return nullptr;
    }
    if (tzinfo_of(dt) != self) {
        ZvErr_SetString(ZvExc_ValueError, "fromutc: dt.tzinfo is not self");
        return nullptr;
    }
    bool none;
    int off = call_utc_tzinfo_method(self, "utcoffset", dt, &none);
    if (off == -1 && ZvErr_Occurred()) return nullptr;
    if (none) {
        ZvErr_SetString(ZvExc_ValueError, "fromutc: non-None utcoffset() result required");
        return nullptr;
    }
    int dst = call_utc_tzinfo_method(self, "dst", dt, &none);
    if (dst == -1 && ZvErr_Occurred()) return nullptr;
    if (none) {
        ZvErr_SetString(ZvExc_ValueError, "fromutc: non-None dst() result required");
        return nullptr;
    }
    int f[7];
    if (!shift_minutes(as_dayclock(dt), off - dst, f)) return nullptr;
    Ref result = Ref::steal(new_dayclock_ex(f[0], f[1], f[2], f[3], f[4], f[5], f[6], self, &DayClockType));
    if (!result) return nullptr;
    // Asked again because the first answer was for the UTC fields, which may lie on the other side
    // of a daylight-saving switch.
    dst = call_utc_tzinfo_method(self, "dst", result.get(), &none);
    if (dst == -1 && ZvErr_Occurred()) return nullptr;
    if (none) {
        ZvErr_SetString(ZvExc_ValueError, "fromutc: tz.dst() gaveinconsistent results; cannot convert");
        return nullptr;
    }
    if (dst == 0) return result.release();
    if (!shift_minutes(as_dayclock(result.get()), dst, f)) return nullptr;
    return new_dayclock_ex(f[0], f[1], f[2], f[3], f[4], f[5], f[6], self, &DayClockType);
}

// An attribute's value, or null without an error when the lookup fails.
Ref lookup_cleared(ZvObject* self, const char* name) {
    Ref v = Ref::steal(ZvObject_GetAttrString(self, name));
    if (!v) ZvErr_Clear();
    return v;
}

// Builds (type, args) or (type, args, state) for pickling. args come from __getinitargs__ or are
// empty; state comes from __getstate__ or else a non-empty __dict__. An error raised by either
// hook is passed on.
ZvObject* tzinfo_reduce(ZvObject* self, ZvObject*) {
    Ref args;
    if (Ref getinitargs = lookup_cleared(self, "__getinitargs__")) {
        args = Ref::steal(ZvObject_CallObject(getinitargs.get(), nullptr));
        if (!args) return nullptr;
    } else {
        args = Ref::steal(ZvTuple_New(0));
        if (!args) return nullptr;
    }
    Ref state;
    if (Ref getstate = lookup_cleared(self, "__getstate__")) {
        state = Ref::steal(ZvObject_CallObject(getstate.get(), nullptr));
        if (!state) return nullptr;
    } else {
        Ref dict = lookup_cleared(self, "__dict__");
        if (dict && ZvDict_Check(dict.get()) && ZvDict_Size(dict.get()) > 0) state = std::move(dict);
    }
    ZvObject* type = reinterpret_cast<ZvObject*>(Zv_TYPE(self));
    // "N" consumes the reference it is given, hence release(), while "O" adds its own to the
    // borrowed type.
    if (!state || state.get() == Zv_None) return Zv_BuildValue("(ON)", type, args.release());
    return Zv_BuildValue("(ONN)", type, args.release(), state.release());
}

ZvMethodEntry tzinfo_methods[] = {
    {"tzname", tzinfo_tzname, METH_ONE_ARG, "dayclock -> string name of time zone."},
    {"utcoffset", tzinfo_utcoffset, METH_ONE_ARG, "dayclock -> minutes east of UTC (negative for west of UTC)"},
    {"dst", tzinfo_dst, METH_ONE_ARG, "dayclock -> DST offset in minutes east of UTC."},
    {"fromutc", tzinfo_fromutc, METH_ONE_ARG, "dayclock in UTC -> dayclock in local time."},
    {"__reduce__", tzinfo_reduce, METH_NO_ARGS, "-> (cls, state)"},
    {nullptr, nullptr, 0, nullptr},
};

// Freed through the object's own type, so a subclass may supply a different tp_free.
void tzinfo_destroy(ZvObject* self) { Zv_TYPE(self)->tp_free(self); }

}  // namespace

ZvTypeInstance TZInfoType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "dayclock.tzinfo",
    .tp_basicsize = sizeof(ZvObject),
    .tp_destroy = tzinfo_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "Abstract base class for time zone info objects.",
    .tp_method_entries = tzinfo_methods,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = ZvType_GenericNew,
    .tp_free = ZvObject_Free,
};

}  // namespace dayclock
