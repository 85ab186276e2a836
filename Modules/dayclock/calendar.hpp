// The proleptic Gregorian calendar that every dayclock type shares: ordinals, ISO weeks,
// the packed field bytes, validation, normalisation with carries, rounding and hashing.
#pragma once

#include "zelvan.h"

namespace dayclock {

constexpr int kMinYear = 1;
constexpr int kMaxYear = 9999;
constexpr int kMaxDeltaDays = 999999999;
constexpr int kDaysIn400Years = 146097;
constexpr int kDaysIn100Years = 36524;
constexpr int kDaysIn4Years = 1461;

extern const char* const kDayNames[7];
extern const char* const kMonthNames[12];

// Floor quotient of x / y (y > 0); *r gets the remainder in 0..y-1.
inline long long floor_divmod(long long x, long long y, long long* r) {
    long long q = x / y;
    long long m = x - q * y;
    if (m < 0) {
        m += y;
        q--;
    }
    *r = m;
    return q;
}
inline int floor_divmod(int x, int y, int* r) {
    long long rr;
    long long q = floor_divmod(static_cast<long long>(x), static_cast<long long>(y), &rr);
    *r = static_cast<int>(rr);
    return static_cast<int>(q);
}

// Half away from zero.
long round_to_long(double x);

bool is_leap(int year);
int days_in_month(int year, int month);
int days_before_month(int year, int month);
int days_before_year(int year);
int ymd_to_ord(int year, int month, int day);
void ord_to_ymd(int ordinal, int* year, int* month, int* day);
int weekday(int year, int month, int day);
int iso_week1_monday(int year);

// 0, or -1 with the error set.
int check_delta_day_range(long long days);
int check_date_args(int year, int month, int day);
int check_time_args(int hour, int minute, int second, int microsecond);

// Carries lo into hi so that 0 <= lo < factor.
void normalize_pair(int* hi, int* lo, int factor);
void normalize_d_s_us(long long* d, long long* s, long long* us);
int normalize_date(int* year, int* month, int* day);
int normalize_dayclock(int* year, int* month, int* day, int* hour, int* minute, int* second,
                       int* microsecond);

Zv_hash_t generic_hash(const unsigned char* data, int len);
ZvObject* diff_to_bool(int diff, int op);

}  // namespace dayclock
