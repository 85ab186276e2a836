// date: a day of the proleptic Gregorian calendar, years 1 to 9999, stored as its packed
// bytes; the base type of dayclock.
#include "dayclock.hpp"
#include "time_conv.hpp"

#include <cstring>
#include <ctime>

namespace dayclock {

namespace {

// Implements the date type on packed bytes: the year with its high byte first, then month and day,
// beside a cached hash. That byte order lets comparison and hashing work on the bytes directly,
// while differences and week numbers go through ordinals. Construction takes either a pickled byte
// state or three checked integers. The class methods build their result by calling cls, so a
// subclass's constructor runs, whereas date arithmetic yields plain dates. Formatting and str go
// through method calls on the object, so overrides take part.
ZvObject* date_year(ZvObject* self, void*) { return ZvLong_FromLong(get_year(as_date(self))); }
ZvObject* date_month(ZvObject* self, void*) { return ZvLong_FromLong(get_month(as_date(self))); }
ZvObject* date_day(ZvObject* self, void*) { return ZvLong_FromLong(get_day(as_date(self))); }

int date_ordinal(const DateInstance* d) { return ymd_to_ord(get_year(d), get_month(d), get_day(d)); }

// A pickled state: exactly one bytes argument holding a valid packed date. Anything else
// is left to the ordinary argument parsing (which refuses bytes).
bool is_date_state(ZvObject* args) {
    // The size is tested before item 0 is read.
    if (ZvTuple_GET_SIZE(args) != 1) return false;
    ZvObject* state = ZvTuple_GET_ITEM(args, 0);
    return ZvBytes_Check(state) && ZvBytes_GET_SIZE(state) == kDateLen &&
           valid_date_bytes(reinterpret_cast<const unsigned char*>(ZvBytes_AS_STRING(state)));
}

ZvObject* date_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kw) {
    // The pickled form is tried first; its bytes have already been validated, so they are copied
    // without unpacking.
    if (is_date_state(args)) {
        ZvObject* self = type->tp_allocate(type, 0);
        if (!self) return nullptr;
        DateInstance* d = as_date(self);
        // -1 marks the hash as not computed; date_hash fills it in on first use.
        d->hash = -1;
        std::memcpy(d->data, ZvBytes_AS_STRING(ZvTuple_GET_ITEM(args, 0)), kDateLen);
        return self;
    }
    static const char* kwlist[] = {"year", "month", "day", nullptr};
    int year, month, day;
    if (!ZvArg_ParseTupleAndKeywords(args, kw, "iii", const_cast<char**>(kwlist), &year, &month, &day))
        return nullptr;
    // Has to precede new_date_ex, which stores the fields without checking them.
    if (check_date_args(year, month, day) < 0) return nullptr;
    return new_date_ex(year, month, day, type);
}

// ---- Class methods --------------------------------------------------------------------

ZvObject* date_fromordinal(ZvObject* cls, ZvObject* args) {
    int ordinal;
    if (!ZvArg_ParseTuple(args, "i:fromordinal", &ordinal)) return nullptr;
    // ord_to_ymd needs an ordinal of at least 1. There is no upper test here: an ordinal past
    // 9999-12-31 gives a larger year, which date's constructor refuses.
    if (ordinal < 1) {
        ZvErr_SetString(ZvExc_ValueError, "ordinal must be >= 1");
        return nullptr;
    }
    int y, m, d;
    ord_to_ymd(ordinal, &y, &m, &d);
    return ZvObject_CallFunction(cls, "iii", y, m, d);
}

ZvObject* date_today(ZvObject* cls, ZvObject*) {
    Ref time = Ref::steal(import_time());
    if (!time) return nullptr;
    Ref now = Ref::steal(ZvObject_CallMethod(time.get(), "time", "()"));
    if (!now) return nullptr;
    // Called by name on cls, so that a subclass with its own fromtimestamp gets used.
    return ZvObject_CallMethod(cls, "fromtimestamp", "O", now.get());
}

// ---- Instance methods -----------------------------------------------------------------

ZvObject* date_ctime(ZvObject* self, ZvObject*) {
    const DateInstance* d = as_date(self);
    int y = get_year(d), m = get_month(d), day = get_day(d);
    // kDayNames starts at Monday as weekday() does, while months count from 1 and need the - 1.
    // The clock part is fixed at 00:00:00.
    return short_text("%s %s %2d %02d:%02d:%02d %04d", kDayNames[weekday(y, m, day)],
                                kMonthNames[m - 1], day, 0, 0, 0, y);
}

ZvObject* date_strftime(ZvObject* self, ZvObject* args, ZvObject* kw) {
    static const char* kwlist[] = {"format", nullptr};
    ZvObject* format;
    if (!ZvArg_ParseTupleAndKeywords(args, kw, "U:strftime", const_cast<char**>(kwlist), &format)) return nullptr;
    // Asked for through the method, so that a subclass's own timetuple decides what is formatted.
    Ref tuple = Ref::steal(ZvObject_CallMethod(self, "timetuple", "()"));
    if (!tuple) return nullptr;
    return wrap_strftime(self, format, tuple.get(), self);
}

}  // namespace

ZvObject* format_by_strftime(ZvObject* self, ZvObject* args) {
    ZvObject* format;
    if (!ZvArg_ParseTuple(args, "U:__format__", &format)) return nullptr;
    // An empty format means the same text as str(); any other goes to the object's strftime
    // method, overridden or not.
    if (ZvUnicode_GET_SIZE(format) == 0) return ZvObject_Str(self);
    return ZvObject_CallMethod(self, "strftime", "O", format);
}

namespace {

ZvObject* date_timetuple(ZvObject* self, ZvObject*) {
    const DateInstance* d = as_date(self);
    return build_struct_time(get_year(d), get_month(d), get_day(d), 0, 0, 0, -1);
}

ZvObject* date_isocalendar(ZvObject* self, ZvObject*) {
    const DateInstance* d = as_date(self);
    int year = get_year(d);
    int week1_monday = iso_week1_monday(year);
    int today = date_ordinal(d);
    int day;
    // Floor division makes the week negative for days before the Monday of week 1, while day stays
    // in 0..6.
    int week = floor_divmod(today - week1_monday, 7, &day);
    // Such a day belongs to the last week of the year before. 2021-01-01 lies 3 days before week
    // 1, giving week -1; counted from 2020's first Monday, 2019-12-30, it is 368 days on, so the
    // result is (2020, 53, 5). Year 1 starts on a Monday, so the year never drops to 0.
    if (week < 0) {
        --year;
        week1_monday = iso_week1_monday(year);
        week = floor_divmod(today - week1_monday, 7, &day);
    } else if (week >= 52 && today >= iso_week1_monday(year + 1)) {
        // The last days of December can fall in week 1 of the next year: 2024-12-30 gives (2025,
        // 1, 1). The day keeps its value, since the two Mondays are whole weeks apart.
        ++year;
        week = 0;
    }
    return Zv_BuildValue("iii", year, week + 1, day + 1);
}

ZvObject* date_isoformat(ZvObject* self, ZvObject*) {
    const DateInstance* d = as_date(self);
    return short_text("%04d-%02d-%02d", get_year(d), get_month(d), get_day(d));
}

// Uses the isoformat method, so a subclass that overrides it changes str() as well.
ZvObject* date_str(ZvObject* self) { return ZvObject_CallMethod(self, "isoformat", "()"); }

ZvObject* date_weekday(ZvObject* self, ZvObject*) {
    const DateInstance* d = as_date(self);
    return ZvLong_FromLong(weekday(get_year(d), get_month(d), get_day(d)));
}

ZvObject* date_isoweekday(ZvObject* self, ZvObject*) {
    const DateInstance* d = as_date(self);
    return ZvLong_FromLong(weekday(get_year(d), get_month(d), get_day(d)) + 1);
}

ZvObject* date_toordinal(ZvObject* self, ZvObject*) { return ZvLong_FromLong(date_ordinal(as_date(self))); }

ZvObject* date_replace(ZvObject* self, ZvObject* args, ZvObject* kw) {
    static const char* kwlist[] = {"year", "month", "day", nullptr};
    const DateInstance* d = as_date(self);
    int y = get_year(d), m = get_month(d), day = get_day(d);
    // The variables start out with the current fields, and arguments that are not given leave them
    // as they are.
    if (!ZvArg_ParseTupleAndKeywords(args, kw, "|iii:replace", const_cast<char**>(kwlist), &y, &m, &day))
        return nullptr;
    Ref tuple = Ref::steal(Zv_BuildValue("iii", y, m, day));
    if (!tuple) return nullptr;
    // Going through date_new validates the new combination: January 31 with month=2 raises
    // ValueError. The result keeps the type of self.
    return date_new(Zv_TYPE(self), tuple.get(), nullptr);
}

ZvObject* date_reduce(ZvObject* self, ZvObject*) {
    // The state is a tuple holding just the packed bytes, the shape is_date_state recognises when
    // the object is rebuilt.
    return Zv_BuildValue("(O(N))", reinterpret_cast<ZvObject*>(Zv_TYPE(self)),
                         ZvBytes_FromStringAndSize(reinterpret_cast<const char*>(as_date(self)->data), kDateLen));
}

// ---- Slots ----------------------------------------------------------------------------

// date +/- timedelta: only the days count.
ZvObject* add_days(ZvObject* date, int days, bool negate) {
    const DateInstance* d = as_date(date);
    int y = get_year(d), m = get_month(d);
    // A day count within kMaxDeltaDays plus a day of the month still fits an int.
    int day = get_day(d) + (negate ? -days : days);
    // The day may be far outside its month here and is carried into month and year. 9999-12-31
    // plus one day reaches year 10000 and raises OverflowError.
    if (normalize_date(&y, &m, &day) < 0) return nullptr;
    // Always a plain date, even when the operand is of a subclass.
    return new_date_ex(y, m, day, &DateType);
}

ZvObject* date_add(ZvObject* left, ZvObject* right) {
    // dayclock is based on date, so its operands are turned away before the date tests could take
    // them.
    if (dayclock_check(left) || dayclock_check(right)) Zv_RETURN_NOTIMPLEMENTED;
    if (date_check(left) && delta_check(right)) return add_days(left, as_delta(right)->days, false);
    if (delta_check(left) && date_check(right)) return add_days(right, as_delta(left)->days, false);
    Zv_RETURN_NOTIMPLEMENTED;
}

ZvObject* date_subtract(ZvObject* left, ZvObject* right) {
    if (dayclock_check(left) || dayclock_check(right)) Zv_RETURN_NOTIMPLEMENTED;
    // Two dates give a timedelta of the difference of their ordinals: 2024-03-01 less 2024-02-28
    // is 2 days.
    if (date_check(left) && date_check(right))
        return new_delta_normalized(date_ordinal(as_date(left)) - date_ordinal(as_date(right)), 0, 0);
    // Only date - timedelta is handled; the reverse order falls through to NotImplemented.
    if (date_check(left) && delta_check(right)) return add_days(left, as_delta(right)->days, true);
    Zv_RETURN_NOTIMPLEMENTED;
}

ZvObject* date_richcompare(ZvObject* self, ZvObject* other, int op) {
    if (!date_check(other)) Zv_RETURN_NOTIMPLEMENTED;
    // Byte order is date order because the year comes first, high byte leading: 2023-12-31 is 07
    // E7 0C 1F and sorts before 2024-01-01, 07 E8 01 01.
    int diff = std::memcmp(as_date(self)->data, as_date(other)->data, kDateLen);
    return diff_to_bool(diff, op);
}

Zv_hash_t date_hash(ZvObject* self) {
    DateInstance* d = as_date(self);
    // generic_hash never returns -1, so the marker cannot be mistaken for a real hash. Dates that
    // compare equal have equal bytes and so equal hashes.
    if (d->hash == -1) d->hash = generic_hash(d->data, kDateLen);
    return d->hash;
}

ZvObject* date_repr(ZvObject* self) {
    const DateInstance* d = as_date(self);
    // Takes the name from the object's own type, so a subclass shows its own name.
    return ZvUnicode_FromFormat("%s(%d, %d, %d)", Zv_TYPE(self)->tp_name, get_year(d), get_month(d), get_day(d));
}

void date_destroy(ZvObject* self) { Zv_TYPE(self)->tp_free(self); }

ZvGetSetEntry date_getsets[] = {
    {"year", date_year, nullptr, nullptr, nullptr},
    {"month", date_month, nullptr, nullptr, nullptr},
    {"day", date_day, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The table stores one function type, but keyword handlers take a third argument. The cast passes
// through a plain function pointer to avoid a compiler warning, and METH_WITH_KEYWORDS must
// accompany it so that the caller uses the real signature.
#define KW(fn) reinterpret_cast<ZvCFunctionFn>(reinterpret_cast<void (*)()>(fn))

ZvMethodEntry date_methods[] = {
    {"fromtimestamp", date_fromtimestamp, METH_POSITIONAL | METH_CLASS,
     "timestamp -> local date from a POSIX timestamp (like time.time())."},
    {"fromordinal", date_fromordinal, METH_POSITIONAL | METH_CLASS,
     "int -> date corresponding to a proleptic Gregorian ordinal."},
    {"today", date_today, METH_NO_ARGS | METH_CLASS, "Current date or dayclock:  same as self.__class__.fromtimestamp(time.time())."},
    {"ctime", date_ctime, METH_NO_ARGS, "Return ctime() style string."},
    {"strftime", KW(date_strftime), METH_POSITIONAL | METH_WITH_KEYWORDS, "format -> strftime() style string."},
    {"__format__", format_by_strftime, METH_POSITIONAL, "Formats self with strftime."},
    {"timetuple", date_timetuple, METH_NO_ARGS, "Return time tuple, compatible with time.localtime()."},
    {"isocalendar", date_isocalendar, METH_NO_ARGS, "Return a 3-tuple containing ISO year, week number, and weekday."},
    {"isoformat", date_isoformat, METH_NO_ARGS, "Return string in ISO 8601 format, YYYY-MM-DD."},
    {"isoweekday", date_isoweekday, METH_NO_ARGS,
     "Return the day of the week represented by the date.\nMonday == 1 ... Sunday == 7"},
    {"toordinal", date_toordinal, METH_NO_ARGS, "Return proleptic Gregorian ordinal.  January 1 of year 1 is day 1."},
    {"weekday", date_weekday, METH_NO_ARGS,
     "Return the day of the week represented by the date.\nMonday == 0 ... Sunday == 6"},
    {"replace", KW(date_replace), METH_POSITIONAL | METH_WITH_KEYWORDS, "Return date with new specified fields."},
    {"__reduce__", date_reduce, METH_NO_ARGS, "__reduce__() -> (cls, state)"},
    {nullptr, nullptr, 0, nullptr},
};

#undef KW

ZvNumberSlots date_as_number = {
    .nb_add = date_add,
    .nb_sub = date_subtract,
};

}  // namespace

bool valid_date_bytes(const unsigned char* b) {
    int year = (b[0] << 8) | b[1];
    // The month test must come before days_in_month, which indexes a table with it; && stops at
    // the first failure, so a month byte of 200 never gets that far.
    return kMinYear <= year && year <= kMaxYear && 1 <= b[2] && b[2] <= 12 && 1 <= b[3] &&
           b[3] <= days_in_month(year, b[2]);
}

bool valid_clock_bytes(const unsigned char* b) {
    Clock c = get_clock(b);
    // The same upper limits as check_time_args, so a second of 60 is refused here too.
    return c.hour < 24 && c.minute < 60 && c.second < 60 && c.microsecond < 1000000;
}

// Does no range check of its own: date_new calls check_date_args first, and add_days calls
// normalize_date. The object is allocated from type, which may be a subclass.
ZvObject* new_date_ex(int year, int month, int day, ZvTypeInstance* type) {
    ZvObject* self = type->tp_allocate(type, 0);
    if (!self) return nullptr;
    DateInstance* d = as_date(self);
    d->hash = -1;
    set_date_fields(d->data, year, month, day);
    return self;
}

ZvObject* date_fromtimestamp(ZvObject* cls, ZvObject* args) {
    double timestamp;
    if (!ZvArg_ParseTuple(args, "d:fromtimestamp", &timestamp)) return nullptr;
    time_t t = zv::double_to_timet(timestamp);
    // -1 is also a real time, one second before the epoch, so it counts as a failure only when an
    // error is set.
    if (t == static_cast<time_t>(-1) && ZvErr_Occurred()) return nullptr;
    struct tm tm;
    // Fills the local struct rather than a shared one, and returns null when the year cannot be
    // represented.
    if (!localtime_r(&t, &tm)) {
        ZvErr_SetString(ZvExc_ValueError, "timestamp out of range for platform localtime() function");
        return nullptr;
    }
    // tm_year counts from 1900 and tm_mon from 0: February 2024 arrives as 124 and 1.
    return ZvObject_CallFunction(cls, "iii", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// tp_hash and tp_richcompare work on the same bytes and must be changed together, or equal dates
// could hash differently. date_new and new_date_ex allocate through tp_allocate, and date_destroy
// gives the memory back through tp_free.
ZvTypeInstance DateType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "dayclock.date",
    .tp_basicsize = sizeof(DateInstance),
    .tp_destroy = date_destroy,
    .tp_repr = date_repr,
    .tp_number_slots = &date_as_number,
    .tp_hash = date_hash,
    .tp_str = date_str,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "date(year, month, day) --> date object",
    .tp_richcompare = date_richcompare,
    .tp_method_entries = date_methods,
    .tp_getset_entries = date_getsets,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = date_new,
    .tp_free = ZvObject_Free,
};

}  // namespace dayclock
