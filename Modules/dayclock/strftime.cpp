// The strftime of the dayclock types: %z, %Z and %f are expanded here, from the value and
// its tzinfo; the rest of the format goes to time.strftime with the value's time tuple.
#include "dayclock.hpp"

#include <climits>
#include <cstring>

namespace dayclock {

namespace {

// The new format under construction, in a bytes object that doubles as it fills.
struct FormatBuffer {
    ZvObject* bytes = nullptr;
    // Bytes written so far; cap below is the allocated size, and used never exceeds it.
    Zv_ssize_t used = 0;
    Zv_ssize_t cap = 0;

    // Accepts null, which covers both a failed init and a failed resize, as _ZvBytes_Resize frees
    // the object and nulls the pointer on failure.
    ~FormatBuffer() { Zv_XDECREF(bytes); }

    bool init(Zv_ssize_t size) {
        bytes = ZvBytes_FromStringAndSize(nullptr, size);
        cap = size;
        return bytes != nullptr;
    }
    bool append(const char* p, Zv_ssize_t n) {
        if (n == 0) return true;
        // Doubling needs a cap of at least 1 to make progress, which wrap_strftime ensures by
        // starting at flen + 1. With cap 4, used 3 and n 6, it grows to 8 and then 16.
        while (used + n > cap) {
            // Checked before cap * 2 is computed, so the doubling cannot overflow.
            if (cap > ZV_SSIZE_T_MAX / 2) {
                ZvErr_NoMemory();
                return false;
            }
            if (_ZvBytes_Resize(&bytes, cap * 2) < 0) return false;
            cap *= 2;
        }
        std::memcpy(ZvBytes_AS_STRING(bytes) + used, p, static_cast<size_t>(n));
        used += n;
        return true;
    }
};

// The %Z text: the zone name with every "%" doubled, so time.strftime prints it as is.
Ref zone_replacement(ZvObject* tzinfo, ZvObject* tzinfoarg) {
    Ref name = Ref::steal(call_tzname(tzinfo, tzinfoarg));
    if (!name) return nullptr;
    // Returns an object and not null here, because the caller takes null to mean an error.
    if (name.get() == Zv_None) return Ref::steal(ZvUnicode_FromString(""));
    Ref doubled = Ref::steal(ZvObject_CallMethod(name.get(), "replace", "ss", "%", "%%"));
    if (!doubled) return nullptr;
    // A str subclass can override replace and return something else, while the caller needs real
    // text.
    if (!ZvUnicode_Check(doubled.get())) {
        ZvErr_SetString(ZvExc_TypeError, "tzname.replace() did not return a string");
        return nullptr;
    }
    return doubled;
}

// The microseconds of a value (0 for a date).
int microsecond_of(ZvObject* value) {
    // In a dayclock the clock bytes follow the kDateLen date bytes; in a time they start the data.
    if (dayclock_check(value)) return get_clock(as_dayclock(value)->data + kDateLen).microsecond;
    if (time_check(value)) return get_clock(as_time(value)->data).microsecond;
    return 0;
}

}  // namespace

ZvObject* wrap_strftime(ZvObject* object, ZvObject* format, ZvObject* timetuple, ZvObject* tzinfoarg) {
    Zv_ssize_t flen;
    const char* pin = _ZvUnicode_AsStringAndSize(format, &flen);
    if (!pin) return nullptr;
    {
        Ref item = Ref::steal(ZvSequence_GetItem(timetuple, 0));
        if (!item) return nullptr;
        long year = ZvLong_AsLong(item.get());
        if (year == -1 && ZvErr_Occurred()) return nullptr;
        // Reads the year from the tuple and not from the object. A time has no year, and its
        // strftime passes 1900 to get through this test.
        if (year < 1900) {
            ZvErr_Format(ZvExc_ValueError,
                         "year=%ld is before 1900; the dayclock strftime() methods require year >= 1900", year);
            return nullptr;
        }
    }
    ZvObject* tzinfo = tzinfo_of(object);
    if (flen > INT_MAX - 1) return ZvErr_NoMemory();
    FormatBuffer out;
    // One byte more than the format, so the capacity is positive even for an empty format.
    if (!out.init(flen + 1)) return nullptr;

    // Each replacement is made at most once per call.
    char offset_text[16];
    bool have_offset = false;
    Ref zone_text;
    char us_text[8];
    bool have_us = false;

    const char* end = pin + flen;
    for (const char* p = pin; p < end;) {
        const char* start = p;
        if (*p != '%') {
            while (p < end && *p != '%') p++;
            // Copies a whole run of plain text at once, up to the next percent sign or the end.
            if (!out.append(start, p - start)) return nullptr;
            continue;
        }
        if (++p == end) {
            ZvErr_SetString(ZvExc_ValueError, "strftime format ends with raw %");
            return nullptr;
        }
        // Takes a single byte. If it begins a multi-byte UTF-8 character, the last branch copies
        // it and the remaining bytes follow as plain text.
        char ch = *p++;
        if (ch == 'z') {
            if (!have_offset) {
                if (format_utcoffset(offset_text, sizeof offset_text, "", tzinfo, tzinfoarg) < 0) return nullptr;
                have_offset = true;
            }
            if (!out.append(offset_text, static_cast<Zv_ssize_t>(std::strlen(offset_text)))) return nullptr;
        } else if (ch == 'Z') {
            // A null zone_text means not yet computed; a zone without a name still yields an
            // object, so tzname is asked once.
            if (!zone_text) {
                zone_text = zone_replacement(tzinfo, tzinfoarg);
                if (!zone_text) return nullptr;
            }
            Zv_ssize_t n;
            const char* z = _ZvUnicode_AsStringAndSize(zone_text.get(), &n);
            if (!z || !out.append(z, n)) return nullptr;
        } else if (ch == 'f') {
            if (!have_us) {
                // Six digits and the terminator fit the eight bytes, as microseconds stay below
                // 1000000.
                ZvOS_snprintf(us_text, sizeof us_text, "%06d", microsecond_of(object));
                have_us = true;
            }
            if (!out.append(us_text, 6)) return nullptr;
        } else if (!out.append(start, 2)) {
            return nullptr;
        }
    }
    // Trims the spare capacity. This may move the object, so its data pointer is fetched again
    // below.
    if (_ZvBytes_Resize(&out.bytes, out.used) < 0) return nullptr;
    Ref time = Ref::steal(import_time());
    if (!time) return nullptr;
    Ref newfmt = Ref::steal(ZvUnicode_DecodeUTF8(ZvBytes_AS_STRING(out.bytes), out.used, nullptr));
    if (!newfmt) return nullptr;
    return ZvObject_CallMethod(time.get(), "strftime", "OO", newfmt.get(), timetuple);
}

}  // namespace dayclock
