// dayclock: a date (its base type) with a time of day and an optional tzinfo.
#include "dayclock.hpp"
#include "time_conv.hpp"

#include <sys/time.h>

#include <cstring>

namespace dayclock {

namespace {

// All seven fields of a dayclock.
struct Fields {
    // Plain ints, wider than the packed bytes, so that arithmetic may leave a field out of range
    // for a while. Such a value has to go through normalize before it is packed: set_clock keeps
    // only the low eight bits of a minute, so -30 would be stored as 226.
    int year, month, day, hour, minute, second, us;
};

// Reads the date half through the DateInstance view of the same record. That works because the
// header asserts that data sits at the same offset in both; the clock bytes follow the four date
// bytes.
Fields fields_of(ZvObject* self) {
    const DayClockInstance* v = as_dayclock(self);
    const DateInstance* d = as_date(self);
    Clock c = get_clock(v->data + kDateLen);
    return {get_year(d), get_month(d), get_day(d), c.hour, c.minute, c.second, c.microsecond};
}

// Carries out-of-range fields into their neighbours in place, and returns a negative value with an
// error set when that fails. The fields may already have changed by then, so a caller that goes on
// after a failure uses the altered ones.
int normalize(Fields* f) {
    return normalize_dayclock(&f->year, &f->month, &f->day, &f->hour, &f->minute, &f->second, &f->us);
}

// Does no range check of its own: the fields must already have passed the argument checks or
// normalize.
ZvObject* make(const Fields& f, ZvObject* tzinfo, ZvTypeInstance* type) {
    return new_dayclock_ex(f.year, f.month, f.day, f.hour, f.minute, f.second, f.us, tzinfo, type);
}

bool valid_dayclock_bytes(const unsigned char* b) { return valid_date_bytes(b) && valid_clock_bytes(b + kDateLen); }

// Accepts two forms of arguments. The pickled state that dayclock_reduce writes is tried first,
// and anything that is not such a state is parsed as ordinary constructor arguments.
ZvObject* dayclock_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kw) {
    ZvObject* tzinfo = Zv_None;
    bool error;
    if (const unsigned char* b = aware_state(args, kDayClockLen, valid_dayclock_bytes, &tzinfo, &error)) {
        // The state is unpacked directly, as valid_dayclock_bytes has already vouched for the
        // ranges. The year is two bytes, high one first: 0x07 0xE0 gives 7 * 256 + 224 = 2016.
        Clock c = get_clock(b + kDateLen);
        return new_dayclock_ex((b[0] << 8) | b[1], b[2], b[3], c.hour, c.minute, c.second, c.microsecond, tzinfo,
                               type);
    }
    // A state with a bad tzinfo has already raised its TypeError. Falling through would run the
    // parser with that error pending.
    if (error) return nullptr;
    static const char* kwlist[] = {"year", "month", "day", "hour", "minute", "second", "microsecond", "tzinfo",
                                   nullptr};
    // The zeros are the defaults of the optional time fields. Year, month and day are required, so
    // a successful parse overwrites theirs.
    Fields f = {0, 0, 0, 0, 0, 0, 0};
    if (!ZvArg_ParseTupleAndKeywords(args, kw, "iii|iiiiO", const_cast<char**>(kwlist), &f.year, &f.month, &f.day,
                                     &f.hour, &f.minute, &f.second, &f.us, &tzinfo))
        return nullptr;
    if (check_date_args(f.year, f.month, f.day) < 0 || check_time_args(f.hour, f.minute, f.second, f.us) < 0 ||
        check_tzinfo_subclass(tzinfo) < 0)
        return nullptr;
    return make(f, tzinfo, type);
}

// ---- Class methods --------------------------------------------------------------------

using BreakDown = struct tm* (*)(const time_t*, struct tm*);

// Common end of the timestamp constructors. The function fn decides whether t is broken down as
// local time or as UTC, and tzinfo is only attached to the result, never used to shift it.
ZvObject* from_timet_and_us(ZvObject* cls, BreakDown fn, time_t t, int us, ZvObject* tzinfo) {
    struct tm tm;
    if (!fn(&t, &tm)) {
        ZvErr_SetString(ZvExc_ValueError, "timestamp out of range for platform localtime()/gmtime() function");
        return nullptr;
    }
    // A leap second is folded into the second before it.
    if (tm.tm_sec > 59) tm.tm_sec = 59;
    // struct tm counts years from 1900 and months from 0, so tm_year 116 and tm_mon 1 become 2016
    // and 2. Calling cls, rather than new_dayclock_ex, runs the constructor's range checks and
    // gives a subclass an instance of its own.
    return ZvObject_CallFunction(cls, "iiiiiiiO", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                 tm.tm_min, tm.tm_sec, us, tzinfo);
}

// Splits the timestamp into whole seconds and microseconds, then brings the microseconds into
// 0..999999, the range the constructor accepts.
ZvObject* from_timestamp(ZvObject* cls, BreakDown fn, double timestamp, ZvObject* tzinfo) {
    time_t t = zv::double_to_timet(timestamp);
    // -1 is also the valid second before the epoch, so only a pending error marks a failure.
    if (t == static_cast<time_t>(-1) && ZvErr_Occurred()) return nullptr;
    long us = round_to_long((timestamp - static_cast<double>(t)) * 1e6);
    // A negative remainder borrows one second. With a timestamp of -1.25 and t at -1, us is
    // -250000; it becomes 750000 and t becomes -2, which is the same moment.
    if (us < 0) {
        t -= 1;
        us += 1000000;
    }
    // Rounding can reach a full second: a fraction of 0.9999997 is 999999.7 microseconds and
    // rounds to 1000000. It is carried into t, because the constructor would reject that
    // microsecond value.
    if (us == 1000000) {
        t += 1;
        us = 0;
    }
    return from_timet_and_us(cls, fn, t, static_cast<int>(us), tzinfo);
}

// Takes the current time from gettimeofday in whole microseconds, so none of the rounding and
// carrying of from_timestamp is needed.
ZvObject* best_possible(ZvObject* cls, BreakDown fn, ZvObject* tzinfo) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return from_timet_and_us(cls, fn, tv.tv_sec, static_cast<int>(tv.tv_usec), tzinfo);
}

// With a zone, the UTC value converted by the zone's fromutc.
ZvObject* local_or_zone(Ref utc_or_local, ZvObject* tz) {
    // A null value is passed on as it is, leaving the error of the failed construction set.
    // Otherwise release hands the reference to the caller.
    if (!utc_or_local || tz == Zv_None) return utc_or_local.release();
    return ZvObject_CallMethod(tz, "fromutc", "O", utc_or_local.get());
}

// Without a zone the clock is read as local time and the result is naive. With one it is read as
// UTC with tz attached, and local_or_zone then lets the zone turn it into its own local time.
ZvObject* dayclock_now(ZvObject* cls, ZvObject* args, ZvObject* kw) {
    static const char* kwlist[] = {"tz", nullptr};
    ZvObject* tz = Zv_None;
    if (!ZvArg_ParseTupleAndKeywords(args, kw, "|O:now", const_cast<char**>(kwlist), &tz)) return nullptr;
    if (check_tzinfo_subclass(tz) < 0) return nullptr;
    return local_or_zone(Ref::steal(best_possible(cls, tz == Zv_None ? localtime_r : gmtime_r, tz)), tz);
}

// The fields are UTC, but the result is naive: nothing in the value records that it is UTC.
ZvObject* dayclock_utcnow(ZvObject* cls, ZvObject*) { return best_possible(cls, gmtime_r, Zv_None); }

ZvObject* dayclock_utcfromtimestamp(ZvObject* cls, ZvObject* args) {
    double timestamp;
    if (!ZvArg_ParseTuple(args, "d:utcfromtimestamp", &timestamp)) return nullptr;
    return from_timestamp(cls, gmtime_r, timestamp, Zv_None);
}

// The parser module, imported on first use and kept for the life of the process.
ZvObject* strptime_module = nullptr;

// An int item of a sequence into *out; false (without an error) when it is not one.
bool int_item(ZvObject* seq, Zv_ssize_t i, int* out) {
    Ref item = Ref::steal(ZvSequence_GetItem(seq, i));
    if (!item || !ZvLong_Check(item.get())) return false;
    long v = ZvLong_AsLong(item.get());
    // The error test tells a real -1 from a failed conversion. The range test comes before the
    // cast, since a long may be wider than an int and the cast would silently change the value.
    if ((v == -1 && ZvErr_Occurred()) || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

// Leaves the parsing to the _strptime module and checks the shape of the answer before using it: a
// pair whose first item is a sequence of at least six ints and whose second is the microseconds.
ZvObject* dayclock_strptime(ZvObject* cls, ZvObject* args) {
    ZvCodeUnit* text;
    ZvCodeUnit* format;
    if (!ZvArg_ParseTuple(args, "uu:strptime", &text, &format)) return nullptr;
    // A failed import leaves the pointer null, so the next call tries again.
    if (!strptime_module) {
        strptime_module = ZvImport_ImportModuleNoBlock("_strptime");
        if (!strptime_module) return nullptr;
    }
    Ref parsed = Ref::steal(ZvObject_CallMethod(strptime_module, "_strptime", "uu", text, format));
    if (!parsed) return nullptr;
    Fields f;
    // The slots follow the order of the items in the parsed sequence. The loop below stops at the
    // first item that is not an int, and the fields left unset are then not read.
    int* slots[] = {&f.year, &f.month, &f.day, &f.hour, &f.minute, &f.second};
    bool good = ZvSequence_Check(parsed.get()) && ZvSequence_Size(parsed.get()) == 2;
    Ref tuple;
    if (good) {
        tuple = Ref::steal(ZvSequence_GetItem(parsed.get(), 0));
        good = tuple && ZvSequence_Check(tuple.get()) && ZvSequence_Size(tuple.get()) >= 6;
    }
    for (int i = 0; good && i < 6; i++) good = int_item(tuple.get(), i, slots[i]);
    if (good) good = int_item(parsed.get(), 1, &f.us);
    if (!good) {
        // A failed fetch or conversion may have left an error of its own. It is dropped so that
        // each malformed answer is reported by the same ValueError.
        ZvErr_Clear();
        ZvErr_SetString(ZvExc_ValueError, "unexpected value from _strptime._strptime");
        return nullptr;
    }
    return ZvObject_CallFunction(cls, "iiiiiii", f.year, f.month, f.day, f.hour, f.minute, f.second, f.us);
}

// A dayclock is accepted as the date argument too, since DateType is its base. Only its date bytes
// are used: the clock fields and the tzinfo come from the time argument.
ZvObject* dayclock_combine(ZvObject* cls, ZvObject* args, ZvObject* kw) {
    static const char* kwlist[] = {"date", "time", nullptr};
    ZvObject* date;
    ZvObject* time;
    if (!ZvArg_ParseTupleAndKeywords(args, kw, "O!O!:combine", const_cast<char**>(kwlist), &DateType, &date,
                                     &TimeType, &time))
        return nullptr;
    const DateInstance* d = as_date(date);
    Clock c = get_clock(as_time(time)->data);
    return ZvObject_CallFunction(cls, "iiiiiiiO", get_year(d), get_month(d), get_day(d), c.hour, c.minute, c.second,
                                 c.microsecond, tzinfo_of(time));
}

// ---- Instance methods -----------------------------------------------------------------

ZvObject* dayclock_getdate(ZvObject* self, ZvObject*) {
    Fields f = fields_of(self);
    // Builds a plain date even for a subclass instance. Returning self would not do, as a dayclock
    // is a date that still carries its time.
    return new_date_ex(f.year, f.month, f.day, &DateType);
}

ZvObject* dayclock_gettime(ZvObject* self, ZvObject*) {
    Fields f = fields_of(self);
    return new_time_ex(f.hour, f.minute, f.second, f.us, Zv_None, &TimeType);
}

ZvObject* dayclock_gettimetz(ZvObject* self, ZvObject*) {
    Fields f = fields_of(self);
    return new_time_ex(f.hour, f.minute, f.second, f.us, tzinfo_of(self), &TimeType);
}

ZvObject* dayclock_ctime(ZvObject* self, ZvObject*) {
    Fields f = fields_of(self);
    // Months count from 1 and the name table from 0, hence the subtraction. The day is padded with
    // a space, not a zero.
    return short_text("%s %s %2d %02d:%02d:%02d %04d", kDayNames[weekday(f.year, f.month, f.day)],
                                kMonthNames[f.month - 1], f.day, f.hour, f.minute, f.second, f.year);
}

ZvObject* dayclock_timetuple(ZvObject* self, ZvObject*) {
    // -1 stands for unknown. It remains when there is no tzinfo or when dst() answers None;
    // otherwise the flag is 1 for a nonzero dst offset, such as 60 minutes, and 0 for a zero one.
    int dstflag = -1;
    ZvObject* tzinfo = tzinfo_of(self);
    if (tzinfo != Zv_None) {
        bool none;
        int dst = call_utc_tzinfo_method(tzinfo, "dst", self, &none);
        if (dst == -1 && ZvErr_Occurred()) return nullptr;
        dstflag = none ? -1 : dst != 0;
    }
    Fields f = fields_of(self);
    return build_struct_time(f.year, f.month, f.day, f.hour, f.minute, f.second, dstflag);
}

ZvObject* dayclock_utctimetuple(ZvObject* self, ZvObject*) {
    Fields f = fields_of(self);
    ZvObject* tzinfo = tzinfo_of(self);
    if (tzinfo != Zv_None) {
        bool none;
        int offset = call_utc_tzinfo_method(tzinfo, "utcoffset", self, &none);
        if (offset == -1 && ZvErr_Occurred()) return nullptr;
        if (offset != 0) {
            // UTC is local time minus the offset. For 00:30 at an offset of 60 the minute becomes
            // -30, which normalize turns into 23:30 of the day before.
            f.minute -= offset;
            f.us = 0;
            // Beyond the calendar's ends the fields are used as far as they got.
            if (normalize(&f) < 0) {
                // Only the overflow is forgiven; another error is passed to the caller. The
                // overflow must be cleared, or a result would be returned with an error pending.
                if (!ZvErr_ExceptionMatches(ZvExc_OverflowError)) return nullptr;
                ZvErr_Clear();
            }
        }
    }
    // The flag is 0 and not -1, because daylight saving time never applies to UTC.
    return build_struct_time(f.year, f.month, f.day, f.hour, f.minute, f.second, 0);
}

ZvObject* dayclock_isoformat(ZvObject* self, ZvObject* args, ZvObject* kw) {
    static const char* kwlist[] = {"sep", nullptr};
    int sep = 'T';
    // The common call without arguments skips the argument parser.
    if ((ZvTuple_GET_SIZE(args) != 0 || (kw && ZvDict_Size(kw) != 0)) &&
        !ZvArg_ParseTupleAndKeywords(args, kw, "|C:isoformat", const_cast<char**>(kwlist), &sep))
        return nullptr;
    Fields f = fields_of(self);
    char offset[16];
    // An empty text comes back for a naive value, so the formats below can append offset
    // unconditionally.
    if (format_utcoffset(offset, sizeof offset, ":", tzinfo_of(self), self) < 0) return nullptr;
    // Just large enough for a point, six digits and the terminator. It stays empty when the
    // microseconds are zero; 1500 gives ".001500".
    char fraction[8] = "";
    if (f.us != 0) ZvOS_snprintf(fraction, sizeof fraction, ".%06d", f.us);
    // A separator below 0x80 is a single byte in UTF-8, so printf's %c can write it. A wider
    // character needs the Unicode formatter, where %c takes a code point.
    if (sep < 0x80)
        return short_text("%04d-%02d-%02d%c%02d:%02d:%02d%s%s", f.year, f.month, f.day, sep, f.hour, f.minute,
                          f.second, fraction, offset);
    return ZvUnicode_FromFormat("%04d-%02d-%02d%c%02d:%02d:%02d%s%s", f.year, f.month, f.day, sep, f.hour, f.minute,
                                f.second, fraction, offset);
}

// Goes through the method lookup instead of calling dayclock_isoformat, so a subclass that
// overrides isoformat changes its str() as well.
ZvObject* dayclock_str(ZvObject* self) { return ZvObject_CallMethod(self, "isoformat", "(s)", " "); }

// The value passes itself along with its tzinfo, since a zone's answer can depend on the date and
// time asked about.
ZvObject* dayclock_utcoffset(ZvObject* self, ZvObject*) { return offset_as_timedelta(tzinfo_of(self), "utcoffset", self); }
ZvObject* dayclock_dst(ZvObject* self, ZvObject*) { return offset_as_timedelta(tzinfo_of(self), "dst", self); }
ZvObject* dayclock_tzname(ZvObject* self, ZvObject*) { return call_tzname(tzinfo_of(self), self); }

ZvObject* dayclock_replace(ZvObject* self, ZvObject* args, ZvObject* kw) {
    static const char* kwlist[] = {"year", "month", "day", "hour", "minute", "second", "microsecond", "tzinfo",
                                   nullptr};
    // The current fields serve as the parser's defaults, so only those given by the caller change.
    Fields f = fields_of(self);
    ZvObject* tzinfo = tzinfo_of(self);
    if (!ZvArg_ParseTupleAndKeywords(args, kw, "|iiiiiiiO:replace", const_cast<char**>(kwlist), &f.year, &f.month,
                                     &f.day, &f.hour, &f.minute, &f.second, &f.us, &tzinfo))
        return nullptr;
    Ref tuple = Ref::steal(
        Zv_BuildValue("iiiiiiiO", f.year, f.month, f.day, f.hour, f.minute, f.second, f.us, tzinfo));
    if (!tuple) return nullptr;
    // Goes back through dayclock_new for its range and tzinfo checks: replacing the month of
    // January 31 by 2 has to fail. The tuple has eight items, so it cannot be taken for a pickled
    // state. The type of self is kept, but a constructor defined by a subclass is not run.
    return dayclock_new(Zv_TYPE(self), tuple.get(), nullptr);
}

// Converts in two steps: the value's own offset takes it to UTC, then the target zone's fromutc
// takes it to local time there.
ZvObject* dayclock_astimezone(ZvObject* self, ZvObject* args, ZvObject* kw) {
    static const char* kwlist[] = {"tz", nullptr};
    ZvObject* tz;
    if (!ZvArg_ParseTupleAndKeywords(args, kw, "O!:astimezone", const_cast<char**>(kwlist), &TZInfoType, &tz))
        return nullptr;
    ZvObject* own = tzinfo_of(self);
    if (own == Zv_None) {
        ZvErr_SetString(ZvExc_ValueError, "astimezone() cannot be applied to a naive dayclock");
        return nullptr;
    }
    // The very same tzinfo object needs no conversion, so self is returned with a new reference.
    if (own == tz) {
        Zv_INCREF(self);
        return self;
    }
    bool none;
    int offset = call_utc_tzinfo_method(own, "utcoffset", self, &none);
    if (offset == -1 && ZvErr_Occurred()) return nullptr;
    // A tzinfo whose utcoffset() answers None gives no way to reach UTC, so the value is refused
    // just like one without a tzinfo.
    if (none) {
        ZvErr_SetString(ZvExc_ValueError, "astimezone() cannot be applied to a naive dayclock");
        return nullptr;
    }
    Fields f = fields_of(self);
    f.minute -= offset;
    // A minute still within 0..59 needs no carry. For 23:30 at an offset of -120 the minute is
    // 150, which becomes 01:30 of the next day. Unlike in dayclock_utctimetuple, running off the
    // calendar is an error here.
    if ((f.minute < 0 || f.minute >= 60) && normalize(&f) < 0) return nullptr;
    // The UTC fields carry the target zone, not the old one, which is the same form that
    // local_or_zone hands to fromutc.
    Ref utc = Ref::steal(make(f, tz, &DayClockType));
    if (!utc) return nullptr;
    return ZvObject_CallMethod(tz, "fromutc", "O", utc.get());
}

// The state is the ten packed bytes, followed by the tzinfo if there is one, in the form
// dayclock_new recognises. Changing the byte layout would make existing pickles unreadable.
ZvObject* dayclock_reduce(ZvObject* self, ZvObject*) {
    ZvObject* type = reinterpret_cast<ZvObject*>(Zv_TYPE(self));
    ZvObject* state =
        ZvBytes_FromStringAndSize(reinterpret_cast<const char*>(as_dayclock(self)->data), kDayClockLen);
    if (!state) return nullptr;
    ZvObject* tzinfo = tzinfo_of(self);
    // N gives the reference to state away to the tuple, so it is not released here. The tzinfo is
    // borrowed and goes in with O, which takes a reference of its own.
    if (tzinfo == Zv_None) return Zv_BuildValue("(O(N))", type, state);
    return Zv_BuildValue("(O(NO))", type, state, tzinfo);
}

// ---- Slots ----------------------------------------------------------------------------

ZvObject* add_delta(ZvObject* dayclock, ZvObject* delta, int sign) {
    const DeltaInstance* d = as_delta(delta);
    Fields f = fields_of(dayclock);
    f.day += sign * d->days;
    f.second += sign * d->seconds;
    f.us += sign * d->microseconds;
    if (normalize(&f) < 0) return nullptr;
    return make(f, tzinfo_of(dayclock), &DayClockType);
}

// The slot may be called with the dayclock on either side, so both orders are tried.
ZvObject* dayclock_add(ZvObject* left, ZvObject* right) {
    if (dayclock_check(left) && delta_check(right)) return add_delta(left, right, 1);
    if (delta_check(left) && dayclock_check(right)) return add_delta(right, left, 1);
    Zv_RETURN_NOTIMPLEMENTED;
}

ZvObject* dayclock_subtract(ZvObject* left, ZvObject* right) {
    // The slot is also reached when only the right operand is a dayclock; a timedelta minus a
    // dayclock ends here.
    if (!dayclock_check(left)) Zv_RETURN_NOTIMPLEMENTED;
    if (delta_check(right)) return add_delta(left, right, -1);
    if (!dayclock_check(right)) Zv_RETURN_NOTIMPLEMENTED;
    int off1, off2;
    OffsetKind k1, k2;
    if (classify_two_utcoffsets(left, &off1, &k1, left, right, &off2, &k2, right) < 0) return nullptr;
    if (k1 != k2) {
        ZvErr_SetString(ZvExc_TypeError, "can't subtract offset-naive and offset-aware dayclocks");
        return nullptr;
    }
    Fields a = fields_of(left), b = fields_of(right);
    long long days = ymd_to_ord(a.year, a.month, a.day) - ymd_to_ord(b.year, b.month, b.day);
    // Subtracting each side's offset from its own time leaves off2 - off1 in the difference. Noon
    // at offset 60 minus noon at offset 0 gives -3600 seconds, since the first is 11:00 UTC.
    long long seconds = (a.hour - b.hour) * 3600LL + (a.minute - b.minute) * 60LL + (a.second - b.second) +
                        (off2 - off1) * 60LL;
    return new_delta_normalized(days, seconds, a.us - b.us);
}

ZvObject* dayclock_richcompare(ZvObject* self, ZvObject* other, int op) {
    if (!dayclock_check(other)) {
        // A plain date never equals a dayclock, and ordering the two raises TypeError.
        // NotImplemented is kept for types that are not dates at all.
        if (!date_check(other)) Zv_RETURN_NOTIMPLEMENTED;
        if (op == ZV_CMP_EQUAL || op == ZV_CMP_NOT_EQUAL) return ZvBool_FromLong(op == ZV_CMP_NOT_EQUAL);
        ZvErr_Format(ZvExc_TypeError, "can't compare %s to %s", Zv_TYPE(self)->tp_name, Zv_TYPE(other)->tp_name);
        return nullptr;
    }
    int off1, off2;
    OffsetKind k1, k2;
    if (classify_two_utcoffsets(self, &off1, &k1, self, other, &off2, &k2, other) < 0) return nullptr;
    // With equal offsets the local fields decide. They are stored from year to microsecond, high
    // byte first, so byte order is time order: 2015 is 07 DF and sorts before 2016, 07 E0.
    if (k1 == k2 && off1 == off2)
        return diff_to_bool(std::memcmp(as_dayclock(self)->data, as_dayclock(other)->data, kDayClockLen), op);
    if (k1 != OFFSET_AWARE || k2 != OFFSET_AWARE) {
        ZvErr_SetString(ZvExc_TypeError, "can't compare offset-naive and offset-aware dayclocks");
        return nullptr;
    }
    // Two aware values with different offsets are compared by their difference in UTC.
    Ref delta = Ref::steal(dayclock_subtract(self, other));
    if (!delta) return nullptr;
    const DeltaInstance* d = as_delta(delta.get());
    int diff = d->days;
    // In a normalized timedelta only the days can be negative, so they carry the sign: 30 seconds
    // earlier is -1 day and 86370 seconds. When the days are zero, any nonzero rest means later.
    if (diff == 0) diff = d->seconds != 0 || d->microseconds != 0;
    return diff_to_bool(diff, op);
}

Zv_hash_t dayclock_hash(ZvObject* self) {
    DayClockInstance* v = as_dayclock(self);
    // -1 marks a hash not yet computed, as new_dayclock_ex sets it. It is also the error result,
    // so a failure is never taken for a cached hash.
    if (v->hash != -1) return v->hash;
    int offset;
    OffsetKind kind = classify_utcoffset(self, self, &offset);
    if (kind == OFFSET_ERROR) return -1;
    if (kind == OFFSET_NAIVE) {
        v->hash = generic_hash(v->data, kDayClockLen);
        return v->hash;
    }
    Fields f = fields_of(self);
    // An aware value is hashed by its UTC moment, because dayclock_richcompare finds equal moments
    // in different zones equal. 12:00 at offset 60 and 11:00 at offset 0 on the same day both give
    // 39600 seconds.
    Ref delta = Ref::steal(new_delta_normalized(ymd_to_ord(f.year, f.month, f.day),
                                                f.hour * 3600LL + f.minute * 60LL + f.second - offset * 60LL, f.us));
    if (!delta) return -1;
    v->hash = ZvObject_Hash(delta.get());
    return v->hash;
}

ZvObject* dayclock_repr(ZvObject* self) {
    Fields f = fields_of(self);
    const char* name = Zv_TYPE(self)->tp_name;
    ZvObject* repr;
    // Trailing zero seconds and microseconds are left out. With nonzero microseconds the second is
    // written even when it is 0, or the microseconds would land in its argument position.
    if (f.us != 0)
        repr = ZvUnicode_FromFormat("%s(%d, %d, %d, %d, %d, %d, %d)", name, f.year, f.month, f.day, f.hour, f.minute,
                                    f.second, f.us);
    else if (f.second != 0)
        repr = ZvUnicode_FromFormat("%s(%d, %d, %d, %d, %d, %d)", name, f.year, f.month, f.day, f.hour, f.minute,
                                    f.second);
    else
        repr = ZvUnicode_FromFormat("%s(%d, %d, %d, %d, %d)", name, f.year, f.month, f.day, f.hour, f.minute);
    return append_tzinfo_repr(repr, tzinfo_of(self));
}

// The numbers pick the field in clock_attribute, and kDateLen skips the date bytes. No setter is
// given, so the attributes are read-only; year, month and day are left to the base type.
ZvGetSetEntry dayclock_getsets[] = {
    clock_getset<DayClockInstance, kDateLen>("hour", 0),
    clock_getset<DayClockInstance, kDateLen>("minute", 1),
    clock_getset<DayClockInstance, kDateLen>("second", 2),
    clock_getset<DayClockInstance, kDateLen>("microsecond", 3),
    clock_getset<DayClockInstance, kDateLen>("tzinfo", 4),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Casts a three-argument keyword function to the table's pointer type by way of a neutral function
// type, which avoids the compiler's mismatch warning. An entry using it must carry
// METH_WITH_KEYWORDS, so that the function is called with all three arguments.
#define KW(fn) reinterpret_cast<ZvCFunctionFn>(reinterpret_cast<void (*)()>(fn))

// The flags have to match each function's signature. METH_CLASS makes the first argument the
// class, which the constructors among these methods call to build their result.
ZvMethodEntry dayclock_methods[] = {
    {"now", KW(dayclock_now), METH_POSITIONAL | METH_WITH_KEYWORDS | METH_CLASS,
     "[tz] -> new dayclock with tz's local day and time."},
    {"utcnow", dayclock_utcnow, METH_NO_ARGS | METH_CLASS, "Return a new dayclock representing UTC day and time."},
    {"fromtimestamp", KW(dayclock_fromtimestamp), METH_POSITIONAL | METH_WITH_KEYWORDS | METH_CLASS,
     "timestamp[, tz] -> tz's local time from POSIX timestamp."},
    {"utcfromtimestamp", dayclock_utcfromtimestamp, METH_POSITIONAL | METH_CLASS,
     "timestamp -> UTC dayclock from a POSIX timestamp (like time.time())."},
    {"strptime", dayclock_strptime, METH_POSITIONAL | METH_CLASS,
     "string, format -> new dayclock parsed from a string (like time.strptime())."},
    {"combine", KW(dayclock_combine), METH_POSITIONAL | METH_WITH_KEYWORDS | METH_CLASS,
     "date, time -> dayclock with same date and time fields"},
    {"date", dayclock_getdate, METH_NO_ARGS, "Return date object with same year, month and day."},
    {"time", dayclock_gettime, METH_NO_ARGS, "Return time object with same time but with tzinfo=None."},
    {"timetz", dayclock_gettimetz, METH_NO_ARGS, "Return time object with same time and tzinfo."},
    {"ctime", dayclock_ctime, METH_NO_ARGS, "Return ctime() style string."},
    {"timetuple", dayclock_timetuple, METH_NO_ARGS, "Return time tuple, compatible with time.localtime()."},
    {"utctimetuple", dayclock_utctimetuple, METH_NO_ARGS, "Return UTC time tuple, compatible with time.localtime()."},
    {"isoformat", KW(dayclock_isoformat), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "[sep] -> string in ISO 8601 format, YYYY-MM-DDTHH:MM:SS[.mmmmmm][+HH:MM].\n\n"
     "sep is used to separate the year from the time, and defaults to 'T'."},
    {"utcoffset", dayclock_utcoffset, METH_NO_ARGS, "Return self.tzinfo.utcoffset(self)."},
    {"tzname", dayclock_tzname, METH_NO_ARGS, "Return self.tzinfo.tzname(self)."},
    {"dst", dayclock_dst, METH_NO_ARGS, "Return self.tzinfo.dst(self)."},
    {"replace", KW(dayclock_replace), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "Return dayclock with new specified fields."},
    {"astimezone", KW(dayclock_astimezone), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "tz -> convert to local time in new timezone tz\n"},
    {"__reduce__", dayclock_reduce, METH_NO_ARGS, "__reduce__() -> (cls, state)"},
    {nullptr, nullptr, 0, nullptr},
};

#undef KW

ZvNumberSlots dayclock_as_number = {
    .nb_add = dayclock_add,
    .nb_sub = dayclock_subtract,
};

}  // namespace

ZvObject* dayclock_fromtimestamp(ZvObject* cls, ZvObject* args, ZvObject* kw) {
    static const char* kwlist[] = {"timestamp", "tz", nullptr};
    double timestamp;
    ZvObject* tz = Zv_None;
    if (!ZvArg_ParseTupleAndKeywords(args, kw, "d|O:fromtimestamp", const_cast<char**>(kwlist), &timestamp, &tz))
        return nullptr;
    if (check_tzinfo_subclass(tz) < 0) return nullptr;
    // Makes the same choice as dayclock_now: local time when there is no zone, otherwise UTC that
    // the zone then converts.
    return local_or_zone(Ref::steal(from_timestamp(cls, tz == Zv_None ? localtime_r : gmtime_r, timestamp, tz)),
                         tz);
}

ZvObject* new_dayclock_ex(int year, int month, int day, int hour, int minute, int second, int us,
                          ZvObject* tzinfo, ZvTypeInstance* type) {
    // This one flag sets both the size of the allocation and has_tzinfo. The two must agree,
    // because a naive record ends before the tzinfo member and touching it would reach past the
    // block.
    bool aware = tzinfo != Zv_None;
    ZvObject* self = type->tp_allocate(type, aware);
    if (!self) return nullptr;
    DayClockInstance* v = as_dayclock(self);
    v->hash = -1;
    v->has_tzinfo = aware;
    set_date_fields(v->data, year, month, day);
    set_clock(v->data + kDateLen, hour, minute, second, us);
    if (aware) {
        // The record owns this reference until destroy_maybe_aware releases it.
        Zv_INCREF(tzinfo);
        v->tzinfo = tzinfo;
    }
    return self;
}

// The allocation and destroy slots are a pair for the same record type: one leaves out the tzinfo
// member of naive values, the other reads has_tzinfo before touching it. With DateType as base,
// date_check also accepts a dayclock, so code that tells the two apart must test dayclock_check
// first.
ZvTypeInstance DayClockType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "dayclock.dayclock",
    .tp_basicsize = sizeof(DayClockInstance),
    .tp_destroy = destroy_maybe_aware<DayClockInstance>,
    .tp_repr = dayclock_repr,
    .tp_number_slots = &dayclock_as_number,
    .tp_hash = dayclock_hash,
    .tp_str = dayclock_str,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "dayclock(year, month, day[, hour[, minute[, second[, microsecond[,tzinfo]]]]])\n\n"
              "The year, month and day arguments are required. tzinfo may be None, or an\n"
              "instance of a tzinfo subclass. The remaining arguments may be ints.\n",
    .tp_richcompare = dayclock_richcompare,
    .tp_method_entries = dayclock_methods,
    .tp_getset_entries = dayclock_getsets,
    .tp_base = &DateType,
    .tp_allocate = alloc_maybe_aware<DayClockInstance>,
    .tp_new = dayclock_new,
    .tp_free = ZvObject_Free,
};

}  // namespace dayclock
