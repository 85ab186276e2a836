/* The native interface of the dayclock module: the record that the capsule
 * "dayclock.dayclock_CAPI" points to. Native code of other modules gets it with
 * ZvCapsule_Import("dayclock.dayclock_CAPI", 0), which imports the module. The field
 * order is binary interface. */
#ifndef ZV_DAYCLOCK_H
#define ZV_DAYCLOCK_H

#include "zv_object.h"

ZV_BEGIN_DECLS

#define ZV_DAYCLOCK_CAPSULE_NAME "dayclock.dayclock_CAPI"

typedef struct ZvDayClockCApi {
    ZvTypeInstance *date_type;
    ZvTypeInstance *dayclock_type;
    ZvTypeInstance *time_type;
    ZvTypeInstance *delta_type;
    ZvTypeInstance *tzinfo_type;
    /* Values of the given type, without validation of the fields (new references). */
    ZvObject *(*new_date_ex)(int year, int month, int day, ZvTypeInstance *type);
    ZvObject *(*new_dayclock_ex)(int year, int month, int day, int hour, int minute, int second,
                                 int microsecond, ZvObject *tzinfo, ZvTypeInstance *type);
    ZvObject *(*new_time_ex)(int hour, int minute, int second, int microsecond, ZvObject *tzinfo,
                             ZvTypeInstance *type);
    /* Checks the day range (OverflowError); normalises the fields first when asked. */
    ZvObject *(*new_delta_ex)(int days, int seconds, int microseconds, int normalize, ZvTypeInstance *type);
    /* The class methods fromtimestamp of dayclock and of date. */
    ZvObject *(*dayclock_fromtimestamp)(ZvObject *cls, ZvObject *args, ZvObject *kwargs);
    ZvObject *(*date_fromtimestamp)(ZvObject *cls, ZvObject *args);
} ZvDayClockCApi;

ZV_END_DECLS

#endif /* ZV_DAYCLOCK_H */
