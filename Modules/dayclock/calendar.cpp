// The shared calendar of the dayclock types.
#include "calendar.hpp"

#include <climits>
#include <cmath>

namespace dayclock {

const char* const kDayNames[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

// Slot 0 is padding, so that months 1 to 12 index directly. February has 28 days here; the
// functions below add the leap day.
constexpr int kDaysInMonth[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr int kDaysBeforeMonth[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Days before January 1 of year, for any year (a month carry may take it far out).
long long days_before_year_ll(long long year) {
    long long y = year - 1;
    // Floor divisions, so that years at or below 0 count backwards consistently.
    auto fdiv = [](long long a, long long b) {
        long long r;
        return floor_divmod(a, b, &r);
    };
    // Counts whole years before this one: for year 5, y is 4 and the result is 1460 + 1 = 1461.
    return y * 365 + fdiv(y, 4) - fdiv(y, 100) + fdiv(y, 400);
}

}  // namespace

long round_to_long(double x) {
    // The half is added away from zero, so 2.5 gives 3 and -2.5 gives ceil(-3.0) = -3.
    return static_cast<long>(x >= 0.0 ? std::floor(x + 0.5) : std::ceil(x - 0.5));
}

bool is_leap(int year) {
    // Unsigned, so that the test holds for year 0 and below as well.
    unsigned y = static_cast<unsigned>(year);
    return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

int days_in_month(int year, int month) {
    if (month == 2 && is_leap(year)) return 29;
    return kDaysInMonth[month];
}

int days_before_month(int year, int month) {
    int days = kDaysBeforeMonth[month];
    if (month > 2 && is_leap(year)) days++;
    return days;
}

int days_before_year(int year) {
    // Same value as the general formula gives: -365 - 1 + 1 - 1 = -366.
    if (year == 0) return -366;
    return static_cast<int>(days_before_year_ll(year));
}

int ymd_to_ord(int year, int month, int day) {
    return days_before_year(year) + days_before_month(year, month) + day;
}

void ord_to_ymd(int ordinal, int* year, int* month, int* day) {
    // Counts from 0 so that the divisions split cleanly into cycles; the ordinal must be at least
    // 1.
    int n = ordinal - 1;
    int n400 = n / kDaysIn400Years;
    n %= kDaysIn400Years;
    *year = n400 * 400 + 1;
    int n100 = n / kDaysIn100Years;
    n %= kDaysIn100Years;
    int n4 = n / kDaysIn4Years;
    n %= kDaysIn4Years;
    int n1 = n / 365;
    n %= 365;
    *year += n100 * 100 + n4 * 4 + n1;
    // Ordinal 146097 has n = 146096, so n100 is 4 and the year comes out as 401; the day is really
    // 0400-12-31.
    if (n1 == 4 || n100 == 4) {
        // The last day of a 4- or 400-year cycle: December 31 of the year before.
        *year -= 1;
        *month = 12;
        *day = 31;
        return;
    }
    // The fourth year of a 4-year cycle is leap, except at the end of a century (n4 is 24) that is
    // not the fourth: year 100 is not leap, year 400 is.
    bool leap = n1 == 3 && (n4 != 24 || n100 == 3);
    *month = (n + 50) >> 5;
    // The month just set is an estimate, either right or one too high. For n = 30 it is 80 >> 5 =
    // 2, but 31 days precede February, so the month drops to January and the day is 31.
    int preceding = kDaysBeforeMonth[*month] + (*month > 2 && leap);
    if (preceding > n) {
        *month -= 1;
        preceding -= days_in_month(*year, *month);
    }
    *day = n - preceding + 1;
}

int weekday(int year, int month, int day) {
    // Ordinal 1 is a Monday: (1 + 6) % 7 = 0.
    return (ymd_to_ord(year, month, day) + 6) % 7;
}

int iso_week1_monday(int year) {
    int first = days_before_year(year) + 1;
    int wd = (first + 6) % 7;
    int monday = first - wd;
    // Week 1 holds the year's first Thursday. January 1 of 2021 is a Friday (wd 4), so week 1
    // starts on the next Monday, January 4.
    if (wd > 3) monday += 7;
    return monday;
}

int check_delta_day_range(long long days) {
    if (-kMaxDeltaDays <= days && days <= kMaxDeltaDays) return 0;
    ZvErr_Format(ZvExc_OverflowError, "days=%ld; must have magnitude <= %d", static_cast<long>(days),
                 kMaxDeltaDays);
    return -1;
}

int check_date_args(int year, int month, int day) {
    if (year < kMinYear || year > kMaxYear) {
        ZvErr_SetString(ZvExc_ValueError, "year is out of range");
        return -1;
    }
    if (month < 1 || month > 12) {
        ZvErr_SetString(ZvExc_ValueError, "month must be in 1..12");
        return -1;
    }
    // Must follow the month test, because days_in_month uses the month as an index.
    if (day < 1 || day > days_in_month(year, month)) {
        ZvErr_SetString(ZvExc_ValueError, "day is out of range for month");
        return -1;
    }
    return 0;
}

int check_time_args(int hour, int minute, int second, int microsecond) {
    const char* bad = nullptr;
    if (hour < 0 || hour > 23) bad = "hour must be in 0..23";
    else if (minute < 0 || minute > 59) bad = "minute must be in 0..59";
    else if (second < 0 || second > 59) bad = "second must be in 0..59";
    else if (microsecond < 0 || microsecond > 999999) bad = "microsecond must be in 0..999999";
    if (!bad) return 0;
    ZvErr_SetString(ZvExc_ValueError, bad);
    return -1;
}

void normalize_pair(int* hi, int* lo, int factor) {
    // With factor 60, a lo of -1 becomes 59 and hi loses 1.
    if (*lo < 0 || *lo >= factor) {
        int r;
        *hi += floor_divmod(*lo, factor, &r);
        *lo = r;
    }
}

void normalize_d_s_us(long long* d, long long* s, long long* us) {
    long long r;
    // Microseconds go first, since their carry can push the seconds out of range: 0 days, 0 s, -1
    // us ends as -1 day, 86399 s, 999999 us.
    if (*us < 0 || *us >= 1000000) {
        *s += floor_divmod(*us, 1000000, &r);
        *us = r;
    }
    if (*s < 0 || *s >= 86400) {
        *d += floor_divmod(*s, 86400, &r);
        *s = r;
    }
}

namespace {

// Carries month into year and day into month and year; false when the day lands before
// 0001-01-01 (or beyond what an ordinal holds), with the fields left as reached.
bool normalize_y_m_d(int* y, int* m, int* d) {
    if (*m < 1 || *m > 12) {
        // The carry works on 0..11, so the month is shifted down and back: month 13 becomes 12,
        // then year + 1 and month 1.
        int mon = *m - 1;
        normalize_pair(y, &mon, 12);
        *m = mon + 1;
    }
    int dim = days_in_month(*y, *m);
    if (*d >= 1 && *d <= dim) return true;
    // One day past either end of the month is settled without going through an ordinal.
    if (*d == 0) {
        if (--*m > 0) {
            *d = days_in_month(*y, *m);
        } else {
            --*y;
            *m = 12;
            *d = 31;
        }
        return true;
    }
    if (*d == dim + 1) {
        *d = 1;
        if (++*m > 12) {
            *m = 1;
            ++*y;
        }
        return true;
    }
    // Computed in long long, so that a far-off year or day cannot overflow before the range test.
    long long ordinal = days_before_year_ll(*y) + days_before_month(*y, *m) + 1 + (*d - 1LL);
    if (ordinal < 1 || ordinal > INT_MAX) return false;
    ord_to_ymd(static_cast<int>(ordinal), y, m, d);
    return true;
}

}  // namespace

int normalize_date(int* year, int* month, int* day) {
    // The year still needs its test after a successful carry: day 0 of 0001-01 gives 0000-12-31.
    if (normalize_y_m_d(year, month, day) && kMinYear <= *year && *year <= kMaxYear) return 0;
    ZvErr_SetString(ZvExc_OverflowError, "date value out of range");
    return -1;
}

int normalize_dayclock(int* year, int* month, int* day, int* hour, int* minute, int* second,
                       int* microsecond) {
    // Smallest unit first, as each carry changes the next field; the days reach the date last.
    normalize_pair(second, microsecond, 1000000);
    normalize_pair(minute, second, 60);
    normalize_pair(hour, minute, 60);
    normalize_pair(day, hour, 24);
    return normalize_date(year, month, day);
}

Zv_hash_t generic_hash(const unsigned char* data, int len) {
    // Unsigned: the arithmetic wraps by definition.
    unsigned long long x = static_cast<unsigned long long>(data[0]) << 7;
    for (int i = 0; i < len; i++) x = (1000003ULL * x) ^ data[i];
    x = ~x;
    Zv_hash_t h = static_cast<Zv_hash_t>(x);
    // -1 is kept free because date_hash uses it to mark a hash not yet computed.
    return h == -1 ? -2 : h;
}

// Only the sign of diff matters, so a memcmp result can be passed straight in. An unknown op gives
// False.
ZvObject* diff_to_bool(int diff, int op) {
    bool r;
    switch (op) {
        case ZV_CMP_LESS: r = diff < 0; break;
        case ZV_CMP_LESS_EQUAL: r = diff <= 0; break;
        case ZV_CMP_EQUAL: r = diff == 0; break;
        case ZV_CMP_NOT_EQUAL: r = diff != 0; break;
        case ZV_CMP_GREATER: r = diff > 0; break;
        case ZV_CMP_GREATER_EQUAL: r = diff >= 0; break;
        default: r = false; break;
    }
    return ZvBool_FromLong(r);
}

}  // namespace dayclock
