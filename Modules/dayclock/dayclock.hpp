// The instance records and type records of the dayclock module, and the helpers its
// types share.
#pragma once

#include "zelvan.h"
#include "ref.hpp"
#include "calendar.hpp"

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

// A date, and the head that dayclock values share with it.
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

extern ZvTypeInstance DeltaType;
extern ZvTypeInstance DateType;

// Set once the dayclock type exists; date arithmetic leaves dayclock operands to it.
inline bool is_dayclock(ZvObject*) { return false; }

inline bool delta_check(ZvObject* o) {
    return Zv_TYPE(o) == &DeltaType || ZvType_IsSubtype(Zv_TYPE(o), &DeltaType);
}
inline bool date_check(ZvObject* o) {
    return Zv_TYPE(o) == &DateType || ZvType_IsSubtype(Zv_TYPE(o), &DateType);
}
inline DeltaInstance* as_delta(ZvObject* o) { return reinterpret_cast<DeltaInstance*>(o); }
inline DateInstance* as_date(ZvObject* o) { return reinterpret_cast<DateInstance*>(o); }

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

// date
ZvObject* new_date_ex(int year, int month, int day, ZvTypeInstance* type);
ZvObject* date_fromtimestamp(ZvObject* cls, ZvObject* args);

// The time module, imported at run time.
ZvObject* import_time();

// strftime of date, time and dayclock: expands %z, %Z and %f and hands the rest, with
// the time tuple, to time.strftime.
ZvObject* wrap_strftime(ZvObject* object, ZvObject* format, ZvObject* timetuple, ZvObject* tzinfoarg);

// The tzinfo a value carries (borrowed; None when it has none).
ZvObject* tzinfo_of(ZvObject* value);
// The microseconds of a value (0 for a date).
int microsecond_of(ZvObject* value);
// The UTC offset of value's tzinfo, asked with tzinfoarg, as "+HH<sep>MM" in buf; empty
// when there is no tzinfo or it gives None. 0, or -1 with the error set.
int format_utcoffset(char* buf, size_t size, const char* sep, ZvObject* value, ZvObject* tzinfoarg);
// The zone name of value's tzinfo, asked with tzinfoarg: None or a str (new reference).
ZvObject* tzname_of(ZvObject* value, ZvObject* tzinfoarg);

// The 9-field time tuple of time.struct_time.
ZvObject* build_struct_time(int y, int m, int d, int hh, int mm, int ss, int dstflag);

}  // namespace dayclock
