// time: a time of day with microseconds and an optional tzinfo.
#include "dayclock.hpp"

#include <cstring>

namespace dayclock {

namespace {

// Implements a time of day whose clock fields are packed into a byte array, beside a cached hash
// and an optional tzinfo. Methods unpack the bytes into a Clock, work on plain ints, and build
// results through new_time_ex. Construction has two entries: ordinary arguments, which are
// range-checked, and the saved state that time_reduce produces. Comparison and hashing both shift
// aware values to UTC and must stay in step, so that equal times hash alike. Zone questions go to
// the tzinfo with None as argument, since a time has no date to offer.
Clock clock_of(ZvObject* self) { return get_clock(as_time(self)->data); }

ZvObject* time_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kw) {
    ZvObject* tzinfo = Zv_None;
    bool error;
    // Tries the saved state first. A null result has two meanings, told apart by error: a real
    // failure, or ordinary arguments still to be parsed.
    if (const unsigned char* b = aware_state(args, kTimeLen, valid_clock_bytes, &tzinfo, &error)) {
        Clock c = get_clock(b);
        return new_time_ex(c.hour, c.minute, c.second, c.microsecond, tzinfo, type);
    }
    if (error) return nullptr;
    static const char* kwlist[] = {"hour", "minute", "second", "microsecond", "tzinfo", nullptr};
    int hour = 0, minute = 0, second = 0, us = 0;
    if (!ZvArg_ParseTupleAndKeywords(args, kw, "|iiiiO", const_cast<char**>(kwlist), &hour, &minute, &second, &us,
                                     &tzinfo))
        return nullptr;
    // new_time_ex stores its arguments without checking them, so this is where bad user input must
    // be stopped.
    if (check_time_args(hour, minute, second, us) < 0 || check_tzinfo_subclass(tzinfo) < 0) return nullptr;
    return new_time_ex(hour, minute, second, us, tzinfo, type);
}

ZvObject* time_repr(ZvObject* self) {
    Clock c = clock_of(self);
    const char* name = Zv_TYPE(self)->tp_name;
    ZvObject* repr;
    // Seconds is printed even when 0 if microseconds follows, so the arguments keep their
    // positions: five microseconds past noon gives (12, 0, 0, 5).
    if (c.microsecond != 0)
        repr = ZvUnicode_FromFormat("%s(%d, %d, %d, %d)", name, c.hour, c.minute, c.second, c.microsecond);
    else if (c.second != 0)
        repr = ZvUnicode_FromFormat("%s(%d, %d, %d)", name, c.hour, c.minute, c.second);
    else
        repr = ZvUnicode_FromFormat("%s(%d, %d)", name, c.hour, c.minute);
    return append_tzinfo_repr(repr, tzinfo_of(self));
}

ZvObject* time_isoformat(ZvObject* self, ZvObject*) {
    Clock c = clock_of(self);
    char offset[16];
    if (format_utcoffset(offset, sizeof offset, ":", tzinfo_of(self), Zv_None) < 0) return nullptr;
    if (c.microsecond != 0)
        return short_text("%02d:%02d:%02d.%06d%s", c.hour, c.minute, c.second, c.microsecond, offset);
    return short_text("%02d:%02d:%02d%s", c.hour, c.minute, c.second, offset);
}

// Calls isoformat by name, so that a subclass override also changes str().
ZvObject* time_str(ZvObject* self) { return ZvObject_CallMethod(self, "isoformat", "()"); }

ZvObject* time_strftime(ZvObject* self, ZvObject* args, ZvObject* kw) {
    static const char* kwlist[] = {"format", nullptr};
    ZvObject* format;
    if (!ZvArg_ParseTupleAndKeywords(args, kw, "U:strftime", const_cast<char**>(kwlist), &format)) return nullptr;
    Clock c = clock_of(self);
    // A time has no date, so 1 January 1900 stands in: weekday 0 is Monday, the day of the year is
    // 1, and -1 leaves daylight saving unknown. An earlier year would be refused by wrap_strftime.
    Ref tuple = Ref::steal(Zv_BuildValue("iiiiiiiii", 1900, 1, 1, c.hour, c.minute, c.second, 0, 1, -1));
    if (!tuple) return nullptr;
    return wrap_strftime(self, format, tuple.get(), Zv_None);
}

ZvObject* time_utcoffset(ZvObject* self, ZvObject*) { return offset_as_timedelta(tzinfo_of(self), "utcoffset", Zv_None); }
ZvObject* time_dst(ZvObject* self, ZvObject*) { return offset_as_timedelta(tzinfo_of(self), "dst", Zv_None); }
ZvObject* time_tzname(ZvObject* self, ZvObject*) { return call_tzname(tzinfo_of(self), Zv_None); }

ZvObject* time_replace(ZvObject* self, ZvObject* args, ZvObject* kw) {
    static const char* kwlist[] = {"hour", "minute", "second", "microsecond", "tzinfo", nullptr};
    Clock c = clock_of(self);
    ZvObject* tzinfo = tzinfo_of(self);
    // The parser overwrites only the fields that were given; the others keep the values just read
    // from self.
    if (!ZvArg_ParseTupleAndKeywords(args, kw, "|iiiiO:replace", const_cast<char**>(kwlist), &c.hour, &c.minute,
                                     &c.second, &c.microsecond, &tzinfo))
        return nullptr;
    Ref tuple = Ref::steal(Zv_BuildValue("iiiiO", c.hour, c.minute, c.second, c.microsecond, tzinfo));
    if (!tuple) return nullptr;
    // Goes through time_new and not new_time_ex, so the replaced fields are checked. Passing the
    // type of self keeps a subclass.
    return time_new(Zv_TYPE(self), tuple.get(), nullptr);
}

ZvObject* time_reduce(ZvObject* self, ZvObject*) {
    ZvObject* type = reinterpret_cast<ZvObject*>(Zv_TYPE(self));
    ZvObject* state = ZvBytes_FromStringAndSize(reinterpret_cast<const char*>(as_time(self)->data), kTimeLen);
    if (!state) return nullptr;
    ZvObject* tzinfo = tzinfo_of(self);
    // A naive time saves the bytes alone, an aware one adds its tzinfo. N hands over the reference
    // to state in either case.
    if (tzinfo == Zv_None) return Zv_BuildValue("(O(N))", type, state);
    return Zv_BuildValue("(O(NO))", type, state, tzinfo);
}

// Seconds of the day in UTC, for ordering aware times.
long utc_seconds(const Clock& c, int offset) { return c.hour * 3600L + (c.minute - offset) * 60L + c.second; }

ZvObject* time_richcompare(ZvObject* self, ZvObject* other, int op) {
    if (!time_check(other)) Zv_RETURN_NOTIMPLEMENTED;
    int off1, off2;
    OffsetKind k1, k2;
    if (classify_two_utcoffsets(self, &off1, &k1, Zv_None, other, &off2, &k2, Zv_None) < 0) return nullptr;
    // With equal offsets the UTC shift cancels out, so the packed bytes are compared directly.
    // This relies on the fields being stored from most to least significant.
    if (k1 == k2 && off1 == off2)
        return diff_to_bool(std::memcmp(as_time(self)->data, as_time(other)->data, kTimeLen), op);
    // Reached for a naive and aware pair, whatever the operator, so == raises here as well.
    if (k1 != OFFSET_AWARE || k2 != OFFSET_AWARE) {
        ZvErr_SetString(ZvExc_TypeError, "can't compare offset-naive and offset-aware times");
        return nullptr;
    }
    Clock a = clock_of(self), b = clock_of(other);
    // Shifts both to UTC: 10:00 at offset 60 gives 36000 - 3600 = 32400, the same as 09:00 at
    // offset 0. Results are not wrapped into one day and may be negative.
    long diff = utc_seconds(a, off1) - utc_seconds(b, off2);
    if (diff == 0) diff = a.microsecond - b.microsecond;
    // Reduces the long difference to -1, 0 or 1.
    return diff_to_bool(diff < 0 ? -1 : diff > 0, op);
}

Zv_hash_t time_hash(ZvObject* self) {
    TimeInstance* t = as_time(self);
    // -1 means not computed yet, as set by new_time_ex.
    if (t->hash != -1) return t->hash;
    int offset;
    if (classify_utcoffset(self, Zv_None, &offset) == OFFSET_ERROR) return -1;
    if (offset == 0) {
        t->hash = generic_hash(t->data, kTimeLen);
        return t->hash;
    }
    Clock c = clock_of(self);
    int minute;
    // Floor division keeps minute within 0 to 59 even for a negative total. 01:30 at offset 120
    // gives -30, hence hour -1 and minute 30.
    int hour = floor_divmod(c.hour * 60 + c.minute - offset, 60, &minute);
    if (0 <= hour && hour < 24) {
        // The hash of the naive time at UTC.
        unsigned char data[kTimeLen];
        set_clock(data, hour, minute, c.second, c.microsecond);
        t->hash = generic_hash(data, kTimeLen);
    } else {
        // An hour outside the day cannot be packed as a clock, so the tuple is hashed instead.
        // Comparison does not wrap either, so such a time never equals one inside the day.
        Ref tuple = Ref::steal(Zv_BuildValue("iiii", hour, minute, c.second, c.microsecond));
        if (!tuple) return -1;
        t->hash = ZvObject_Hash(tuple.get());
    }
    return t->hash;
}

// False exactly at midnight UTC.
int time_bool(ZvObject* self) {
    Clock c = clock_of(self);
    // Offsets are whole minutes and cannot cancel seconds or microseconds, so the answer is known
    // without calling the tzinfo.
    if (c.second != 0 || c.microsecond != 0) return 1;
    int offset = 0;
    ZvObject* tzinfo = tzinfo_of(self);
    if (tzinfo != Zv_None) {
        bool none;
        offset = call_utc_tzinfo_method(tzinfo, "utcoffset", Zv_None, &none);
        // An offset of -1 minute is legal, so the pending error is what marks a failure.
        if (offset == -1 && ZvErr_Occurred()) return -1;
    }
    return c.hour * 60 + c.minute != offset;
}

ZvGetSetEntry time_getsets[] = {
    clock_getset<TimeInstance, 0>("hour", 0),
    clock_getset<TimeInstance, 0>("minute", 1),
    clock_getset<TimeInstance, 0>("second", 2),
    clock_getset<TimeInstance, 0>("microsecond", 3),
    clock_getset<TimeInstance, 0>("tzinfo", 4),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Casts a three-argument function to the table's type by way of a plain function pointer. The
// entry must carry METH_WITH_KEYWORDS, so that the interpreter calls it with all three arguments.
#define KW(fn) reinterpret_cast<ZvCFunctionFn>(reinterpret_cast<void (*)()>(fn))

ZvMethodEntry time_methods[] = {
    {"isoformat", time_isoformat, METH_NO_ARGS, "Return string in ISO 8601 format, HH:MM:SS[.mmmmmm][+HH:MM]."},
    {"strftime", KW(time_strftime), METH_POSITIONAL | METH_WITH_KEYWORDS, "format -> strftime() style string."},
    {"__format__", format_by_strftime, METH_POSITIONAL, "Formats self with strftime."},
    {"utcoffset", time_utcoffset, METH_NO_ARGS, "Return self.tzinfo.utcoffset(self)."},
    {"tzname", time_tzname, METH_NO_ARGS, "Return self.tzinfo.tzname(self)."},
    {"dst", time_dst, METH_NO_ARGS, "Return self.tzinfo.dst(self)."},
    {"replace", KW(time_replace), METH_POSITIONAL | METH_WITH_KEYWORDS, "Return time with new specified fields."},
    {"__reduce__", time_reduce, METH_NO_ARGS, "__reduce__() -> (cls, state)"},
    {nullptr, nullptr, 0, nullptr},
};

#undef KW

ZvNumberSlots time_as_number = {
    .nb_bool = time_bool,
};

}  // namespace

// Trusts its caller for ranges and for the type of tzinfo. It takes its own reference to tzinfo
// when that is not None.
ZvObject* new_time_ex(int hour, int minute, int second, int us, ZvObject* tzinfo, ZvTypeInstance* type) {
    bool aware = tzinfo != Zv_None;
    // The item count carries the aware flag, which tells the allocator whether room for a tzinfo
    // is wanted.
    ZvObject* self = type->tp_allocate(type, aware);
    if (!self) return nullptr;
    TimeInstance* t = as_time(self);
    t->hash = -1;
    // tzinfo is written only for an aware value, so code must test this flag before reading that
    // field.
    t->has_tzinfo = aware;
    set_clock(t->data, hour, minute, second, us);
    if (aware) {
        Zv_INCREF(tzinfo);
        t->tzinfo = tzinfo;
    }
    return self;
}

// The allocate and destroy slots are a matched pair for instances with or without a tzinfo; change
// them together.
ZvTypeInstance TimeType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "dayclock.time",
    .tp_basicsize = sizeof(TimeInstance),
    .tp_destroy = destroy_maybe_aware<TimeInstance>,
    .tp_repr = time_repr,
    .tp_number_slots = &time_as_number,
    .tp_hash = time_hash,
    .tp_str = time_str,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "time([hour[, minute[, second[, microsecond[, tzinfo]]]]]) --> a time object",
    .tp_richcompare = time_richcompare,
    .tp_method_entries = time_methods,
    .tp_getset_entries = time_getsets,
    .tp_allocate = alloc_maybe_aware<TimeInstance>,
    .tp_new = time_new,
    .tp_free = ZvObject_Free,
};

}  // namespace dayclock
