// The instance records and type records of the dayclock module, and the helpers its
// types share.
#pragma once

#include "zelvan.h"
#include "ref.hpp"
#include "calendar.hpp"

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace dayclock {

using zv::Ref;

constexpr int kDateLen = 4;
constexpr int kTimeLen = 6;
constexpr int kDayClockLen = kDateLen + kTimeLen;

struct DeltaInstance {
    ZV_OBJECT_HEAD
    Zv_hash_t hash;
    int days;
    int seconds;
    int microseconds;
};

// A date, and the head that time and dayclock values share with it: has_tzinfo sits at
// the same place in all three records.
struct DateInstance {
    ZV_OBJECT_HEAD
    Zv_hash_t hash;
    unsigned char has_tzinfo;
    unsigned char data[kDateLen];
};

struct TimeInstance {
    ZV_OBJECT_HEAD
    Zv_hash_t hash;
    unsigned char has_tzinfo;
    unsigned char data[kTimeLen];
    ZvObject* tzinfo;  // present only when has_tzinfo
};

struct DayClockInstance {
    ZV_OBJECT_HEAD
    Zv_hash_t hash;
    unsigned char has_tzinfo;
    unsigned char data[kDayClockLen];
    ZvObject* tzinfo;  // present only when has_tzinfo
};

static_assert(offsetof(TimeInstance, has_tzinfo) == offsetof(DateInstance, has_tzinfo));
static_assert(offsetof(DayClockInstance, has_tzinfo) == offsetof(DateInstance, has_tzinfo));
static_assert(offsetof(DayClockInstance, data) == offsetof(DateInstance, data));

extern ZvTypeInstance DeltaType;
extern ZvTypeInstance DateType;
extern ZvTypeInstance TimeType;
extern ZvTypeInstance DayClockType;
extern ZvTypeInstance TZInfoType;

inline bool is_instance(ZvObject* o, ZvTypeInstance* t) { return Zv_TYPE(o) == t || ZvType_IsSubtype(Zv_TYPE(o), t); }
inline bool delta_check(ZvObject* o) { return is_instance(o, &DeltaType); }
inline bool date_check(ZvObject* o) { return is_instance(o, &DateType); }
inline bool time_check(ZvObject* o) { return is_instance(o, &TimeType); }
inline bool dayclock_check(ZvObject* o) { return is_instance(o, &DayClockType); }
inline bool tzinfo_check(ZvObject* o) { return is_instance(o, &TZInfoType); }

inline DeltaInstance* as_delta(ZvObject* o) { return reinterpret_cast<DeltaInstance*>(o); }
inline DateInstance* as_date(ZvObject* o) { return reinterpret_cast<DateInstance*>(o); }
inline TimeInstance* as_time(ZvObject* o) { return reinterpret_cast<TimeInstance*>(o); }
inline DayClockInstance* as_dayclock(ZvObject* o) { return reinterpret_cast<DayClockInstance*>(o); }

// Packed field access: every field is stored most significant byte first.
inline int get_year(const DateInstance* d) { return (d->data[0] << 8) | d->data[1]; }
inline int get_month(const DateInstance* d) { return d->data[2]; }
inline int get_day(const DateInstance* d) { return d->data[3]; }
inline void set_date_fields(unsigned char* data, int year, int month, int day) {
    data[0] = static_cast<unsigned char>(year >> 8);
    data[1] = static_cast<unsigned char>(year);
    data[2] = static_cast<unsigned char>(month);
    data[3] = static_cast<unsigned char>(day);
}

// The six bytes of a time of day, in a time or after the date of a dayclock.
struct Clock {
    int hour, minute, second, microsecond;
};
inline Clock get_clock(const unsigned char* t) {
    return {t[0], t[1], t[2], (t[3] << 16) | (t[4] << 8) | t[5]};
}
inline void set_clock(unsigned char* t, int hour, int minute, int second, int us) {
    t[0] = static_cast<unsigned char>(hour);
    t[1] = static_cast<unsigned char>(minute);
    t[2] = static_cast<unsigned char>(second);
    t[3] = static_cast<unsigned char>(us >> 16);
    t[4] = static_cast<unsigned char>(us >> 8);
    t[5] = static_cast<unsigned char>(us);
}
// Valid date bytes, as the constructor checks them (year 1..9999, a day of the month).
bool valid_date_bytes(const unsigned char* b);
// Valid time bytes: hour below 24, minute and second below 60, microsecond below 10**6.
bool valid_clock_bytes(const unsigned char* b);

// Module-wide ints used as factors in microsecond arithmetic.
struct Factors {
    ZvObject* us_per_us;
    ZvObject* us_per_ms;
    ZvObject* us_per_second;
    ZvObject* us_per_minute;
    ZvObject* seconds_per_day;
    ZvObject* us_per_hour;
    ZvObject* us_per_day;
    ZvObject* us_per_week;
};
extern Factors factors;
int init_factors();

// timedelta
ZvObject* new_delta_ex(int days, int seconds, int microseconds, int normalize, ZvTypeInstance* type);
ZvObject* new_delta_normalized(long long days, long long seconds, long long us);

// date, time and dayclock, unvalidated.
ZvObject* new_date_ex(int year, int month, int day, ZvTypeInstance* type);
ZvObject* new_time_ex(int hour, int minute, int second, int us, ZvObject* tzinfo, ZvTypeInstance* type);
ZvObject* new_dayclock_ex(int year, int month, int day, int hour, int minute, int second, int us,
                          ZvObject* tzinfo, ZvTypeInstance* type);
ZvObject* date_fromtimestamp(ZvObject* cls, ZvObject* args);
ZvObject* dayclock_fromtimestamp(ZvObject* cls, ZvObject* args, ZvObject* kw);
// __format__ of the three: str(self) for an empty format, else self.strftime(format).
ZvObject* format_by_strftime(ZvObject* self, ZvObject* args);
// The allocation slot of time and dayclock: a naive value has no room for a tzinfo.
template <class Instance>
ZvObject* alloc_maybe_aware(ZvTypeInstance* type, Zv_ssize_t aware) {
    size_t size = aware ? sizeof(Instance) : offsetof(Instance, tzinfo);
    void* mem = ZvObject_Malloc(size);
    if (!mem) return ZvErr_NoMemory();
    return ZvObject_Init(static_cast<ZvObject*>(mem), type);
}
template <class Instance>
void destroy_maybe_aware(ZvObject* self) {
    Instance* v = reinterpret_cast<Instance*>(self);
    if (v->has_tzinfo) Zv_DECREF(v->tzinfo);
    Zv_TYPE(self)->tp_free(self);
}

// ---- The time-zone protocol -----------------------------------------------------------

enum OffsetKind { OFFSET_ERROR = 0, OFFSET_UNKNOWN = 1, OFFSET_NAIVE = 2, OFFSET_AWARE = 3 };

// The tzinfo a value carries (borrowed; None when it has none or is a date).
ZvObject* tzinfo_of(ZvObject* value);
// 0 for None or a tzinfo; -1 with TypeError otherwise.
int check_tzinfo_subclass(ZvObject* p);
// tzinfo.name(arg) in whole minutes, -1439..1439; *none is set when it answered None.
// -1 with the error set on failure (-1 is also an offset: test the error).
int call_utc_tzinfo_method(ZvObject* tzinfo, const char* name, ZvObject* arg, bool* none);
// utcoffset() or dst() as a timedelta, or None.
ZvObject* offset_as_timedelta(ZvObject* tzinfo, const char* name, ZvObject* arg);
// tzinfo.tzname(arg): None or a str (new reference).
ZvObject* call_tzname(ZvObject* tzinfo, ZvObject* arg);
// The UTC offset of tzinfo, asked with arg, as "+HH<sep>MM" in buf; empty for a None
// tzinfo or offset. 0, or -1 with the error set.
int format_utcoffset(char* buf, size_t size, const char* sep, ZvObject* tzinfo, ZvObject* arg);
OffsetKind classify_utcoffset(ZvObject* op, ZvObject* arg, int* offset);
// Both values (time or dayclock): when they share a tzinfo (or both have none) they are
// taken as naive without asking it. -1 with the error set when an offset call fails.
int classify_two_utcoffsets(ZvObject* o1, int* offset1, OffsetKind* k1, ZvObject* arg1, ZvObject* o2,
                            int* offset2, OffsetKind* k2, ZvObject* arg2);
// repr + ", tzinfo=%R)" for an aware value; takes over repr.
ZvObject* append_tzinfo_repr(ZvObject* repr, ZvObject* tzinfo);

// The pickled state of a time or dayclock among constructor arguments: one or two
// positional arguments, the first a bytes object of len bytes that pass valid, the second
// None or a tzinfo. Gives the bytes (and *tzinfo), or null when the arguments are no
// state; then *error tells a state whose tzinfo is bad (TypeError raised).
const unsigned char* aware_state(ZvObject* args, Zv_ssize_t len, bool (*valid)(const unsigned char*),
                                 ZvObject** tzinfo, bool* error);

// The getter of hour, minute, second and microsecond (closure 0 to 3) and of tzinfo
// (closure 4) of a record whose clock bytes start at data + Start.
inline constexpr int kClockFields[5] = {0, 1, 2, 3, 4};
template <class Instance, int Start>
ZvObject* clock_attribute(ZvObject* self, void* which) {
    int field = *static_cast<const int*>(which);
    if (field == 4) {
        ZvObject* tz = tzinfo_of(self);
        Zv_INCREF(tz);
        return tz;
    }
    Clock c = get_clock(reinterpret_cast<Instance*>(self)->data + Start);
    const int values[] = {c.hour, c.minute, c.second, c.microsecond};
    return ZvLong_FromLong(values[field]);
}
template <class Instance, int Start>
constexpr ZvGetSetEntry clock_getset(const char* name, int field) {
    return {name, clock_attribute<Instance, Start>, nullptr, nullptr, const_cast<int*>(&kClockFields[field])};
}

// A str from printf-style text of at most 127 bytes (UTF-8): quicker than the general
// formatter for the short texts of the value types.
ZvObject* short_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The time module, imported at run time.
ZvObject* import_time();

// strftime of date, time and dayclock: expands %z, %Z and %f and hands the rest, with
// the time tuple, to time.strftime. tzinfoarg is what tzname and utcoffset are asked with.
ZvObject* wrap_strftime(ZvObject* object, ZvObject* format, ZvObject* timetuple, ZvObject* tzinfoarg);

// The 9-field time tuple of time.struct_time.
ZvObject* build_struct_time(int y, int m, int d, int hh, int mm, int ss, int dstflag);

}  // namespace dayclock
