// The codec side of the error-handler protocol: describe a bad piece of input in a Unicode
// error exception, call the handler, check its (replacement, position) answer and splice
// the replacement into the codec's output.
#include "unicode_errors.hpp"

#include <cstring>

#include "unicodeobject.hpp"

namespace zv {

namespace {

bool is_tuple(ZvObject* o) { return ZvType_FastSubclass(Zv_TYPE(o), ZV_TYPE_TUPLE_SUBCLASS); }

// nb_index is the slot behind the index protocol, so an int passes and a float does not. A type
// may lack number slots altogether, hence the test of nb.
bool is_integer_like(ZvObject* o) {
    ZvNumberSlots* nb = Zv_TYPE(o)->tp_number_slots;
    return nb && nb->nb_index;
}

// The handler is looked up at the first error and kept in state, so later errors with the same
// state skip the registry. False means that the lookup failed.
bool lookup_handler(const char* errors, ErrorState& state) {
    if (state.handler) return true;
    state.handler = ZvCodec_LookupError(errors);
    return state.handler != nullptr;
}

// Unpacks a handler's result as (replacement, position); the replacement is borrowed.
// need_str: the replacement must be a str, else any object. False with TypeError(message).
bool unpack_result(ZvObject* result, bool need_str, const char* message, ZvObject** rep,
                   Zv_ssize_t* pos) {
    if (!is_tuple(result) || Zv_SIZE(result) != 2) {
        ZvErr_SetString(ZvExc_TypeError, message);
        return false;
    }
    ZvObject* first = ZvTuple_GetItem(result, 0);
    ZvObject* second = ZvTuple_GetItem(result, 1);
    if (!first || !second) return false;
    if ((need_str && !ZvUnicode_Check(first)) || !is_integer_like(second)) {
        ZvErr_SetString(ZvExc_TypeError, message);
        return false;
    }
    Zv_ssize_t n = ZvNumber_AsSsize_t(second, ZvExc_OverflowError);
    // -1 is also a valid answer, meaning the last position, so only a pending exception shows a
    // failed conversion.
    if (n == -1 && ZvErr_Occurred()) return false;
    *rep = first;
    *pos = n;
    return true;
}

// Negative positions count from the end: with length 10, -3 becomes 7. Position 10 is allowed and
// means the end of the input. 11 and -11 raise IndexError, the latter reported as -1 because the
// length was already added.
bool adjust_position(Zv_ssize_t* pos, Zv_ssize_t length) {
    if (*pos < 0) *pos += length;
    if (*pos < 0 || *pos > length) {
        ZvErr_Format(ZvExc_IndexError, "position %zd from error handler out of bounds", *pos);
        return false;
    }
    return true;
}

}  // namespace

// The decoder passes its cursors by address. On entry *outptr must stand *outpos units into
// *output. On success the input cursor is at the handler's position and the output cursor is just
// behind the replacement. -1 means that an exception is set and decoding must stop.
int unicode_decode_call_errorhandler(const char* errors, ErrorState& state, const char* encoding,
                                     const char* reason, const char** input_start,
                                     const char** input_end, Zv_ssize_t startinpos,
                                     Zv_ssize_t* endinpos, const char** input_ptr,
                                     ZvObject** output, Zv_ssize_t* outpos, ZvCodeUnit** outptr) {
    static const char kMessage[] = "decoding error handler must return (str, int) tuple";
    if (!lookup_handler(errors, state)) return -1;
    // The exception is created once per state; later errors change only its positions and reason.
    // It therefore still holds the input of the earlier errors, including any the handler put
    // there.
    if (!state.exc) {
        state.exc = ZvUnicodeDecodeError_Create(encoding, *input_start, *input_end - *input_start,
                                                startinpos, *endinpos, reason);
        if (!state.exc) return -1;
    } else if (ZvUnicodeDecodeError_SetStart(state.exc, startinpos) < 0 ||
               ZvUnicodeDecodeError_SetEnd(state.exc, *endinpos) < 0 ||
               ZvUnicodeDecodeError_SetReason(state.exc, reason) < 0) {
        return -1;
    }
    ZvObject* result = ZvObject_CallFunctionObjArgs(state.handler, state.exc, nullptr);
    if (!result) return -1;
    ZvObject* rep;
    Zv_ssize_t newpos;
    if (!unpack_result(result, true, kMessage, &rep, &newpos)) {
        Zv_DECREF(result);
        return -1;
    }
    // The handler may have given the exception new input to go on with.
    ZvObject* input = ZvUnicodeDecodeError_GetObject(state.exc);
    if (!input) {
        Zv_DECREF(result);
        return -1;
    }
    *input_start = ZvBytes_AS_STRING(input);
    Zv_ssize_t insize = ZvBytes_GET_SIZE(input);
    *input_end = *input_start + insize;
    // The exception keeps the input alive for the rest of the call.
    Zv_DECREF(input);
    // Checked against the size of the input just fetched, because the handler may have put in a
    // shorter one.
    if (!adjust_position(&newpos, insize)) {
        Zv_DECREF(result);
        return -1;
    }
    Zv_ssize_t replen = str_length(rep);
    // Leaves one unit for each input byte still to be read. With *outpos 4, a replacement of 3 and
    // 2 bytes left, 9 units are required; a str of 8 then grows to 16. Doubling keeps a run of
    // errors from resizing each time.
    Zv_ssize_t required = *outpos + replen + (insize - newpos);
    Zv_ssize_t have = str_length(*output);
    if (required > have) {
        Zv_ssize_t grown = required > 2 * have ? required : 2 * have;
        // Resizing may move the units, so *outptr has to be worked out again from *outpos.
        if (_ZvUnicode_Resize(output, grown) < 0) {
            Zv_DECREF(result);
            return -1;
        }
        *outptr = str_units(*output) + *outpos;
    }
    *endinpos = newpos;
    *input_ptr = *input_start + newpos;
    // rep is borrowed from result, so result can be released only after this copy.
    std::memcpy(*outptr, str_units(rep), (size_t)replen * sizeof(ZvCodeUnit));
    *outptr += replen;
    *outpos += replen;
    Zv_DECREF(result);
    return 0;
}

// On return *exc is either ready for use or null with an exception set, so callers need to test
// only that. units and length are used at creation alone, so one *exc must not be carried over to
// another input.
void make_encode_exception(ZvObject** exc, const char* encoding, const ZvCodeUnit* units,
                           Zv_ssize_t length, Zv_ssize_t start, Zv_ssize_t end, const char* reason) {
    if (!*exc) {
        *exc = ZvUnicodeEncodeError_Create(encoding, units, length, start, end, reason);
        return;
    }
    if (ZvUnicodeEncodeError_SetStart(*exc, start) < 0 || ZvUnicodeEncodeError_SetEnd(*exc, end) < 0 ||
        ZvUnicodeEncodeError_SetReason(*exc, reason) < 0)
        Zv_CLEAR(*exc);
}

// Hands the exception to the strict handler to be raised. If it could not be made, the error that
// prevented it stays set.
void raise_encode_exception(ZvObject** exc, const char* encoding, const ZvCodeUnit* units,
                            Zv_ssize_t length, Zv_ssize_t start, Zv_ssize_t end, const char* reason) {
    make_encode_exception(exc, encoding, units, length, start, end, reason);
    if (*exc) ZvCodec_StrictErrors(*exc);
}

// Keeps the same contract as make_encode_exception; a translation has no encoding to name.
void make_translate_exception(ZvObject** exc, const ZvCodeUnit* units, Zv_ssize_t length,
                              Zv_ssize_t start, Zv_ssize_t end, const char* reason) {
    if (!*exc) {
        *exc = ZvUnicodeTranslateError_Create(units, length, start, end, reason);
        return;
    }
    if (ZvUnicodeTranslateError_SetStart(*exc, start) < 0 || ZvUnicodeTranslateError_SetEnd(*exc, end) < 0 ||
        ZvUnicodeTranslateError_SetReason(*exc, reason) < 0)
        Zv_CLEAR(*exc);
}

void raise_translate_exception(ZvObject** exc, const ZvCodeUnit* units, Zv_ssize_t length,
                               Zv_ssize_t start, Zv_ssize_t end, const char* reason) {
    make_translate_exception(exc, units, length, start, end, reason);
    if (*exc) ZvCodec_StrictErrors(*exc);
}

// Returns a new reference to the replacement, a str or bytes, and sets *newpos between 0 and
// length. Unlike the decoding counterpart it leaves the output to the caller.
ZvObject* unicode_encode_call_errorhandler(const char* errors, ErrorState& state, const char* encoding,
                                           const char* reason, const ZvCodeUnit* units,
                                           Zv_ssize_t length, Zv_ssize_t start, Zv_ssize_t end,
                                           Zv_ssize_t* newpos) {
    static const char kMessage[] = "encoding error handler must return (str/bytes, int) tuple";
    if (!lookup_handler(errors, state)) return nullptr;
    make_encode_exception(&state.exc, encoding, units, length, start, end, reason);
    if (!state.exc) return nullptr;
    ZvObject* result = ZvObject_CallFunctionObjArgs(state.handler, state.exc, nullptr);
    if (!result) return nullptr;
    ZvObject* rep;
    if (!unpack_result(result, false, kMessage, &rep, newpos)) {
        Zv_DECREF(result);
        return nullptr;
    }
    // unpack_result was told to let any object through, so the rule that it be a str or bytes is
    // applied here.
    if (!ZvUnicode_Check(rep) && !ZvBytes_Check(rep)) {
        ZvErr_SetString(ZvExc_TypeError, kMessage);
        Zv_DECREF(result);
        return nullptr;
    }
    if (!adjust_position(newpos, length)) {
        Zv_DECREF(result);
        return nullptr;
    }
    // rep is borrowed from the result tuple and could be freed along with it, so its reference is
    // taken before the tuple is released.
    Zv_INCREF(rep);
    Zv_DECREF(result);
    return rep;
}

// Works like the encoding counterpart, but accepts only a str as the replacement, which
// unpack_result already checks.
ZvObject* unicode_translate_call_errorhandler(const char* errors, ErrorState& state, const char* reason,
                                              const ZvCodeUnit* units, Zv_ssize_t length,
                                              Zv_ssize_t start, Zv_ssize_t end, Zv_ssize_t* newpos) {
    static const char kMessage[] = "translating error handler must return (str, int) tuple";
    if (!lookup_handler(errors, state)) return nullptr;
    make_translate_exception(&state.exc, units, length, start, end, reason);
    if (!state.exc) return nullptr;
    ZvObject* result = ZvObject_CallFunctionObjArgs(state.handler, state.exc, nullptr);
    if (!result) return nullptr;
    ZvObject* rep;
    if (!unpack_result(result, true, kMessage, &rep, newpos) || !adjust_position(newpos, length)) {
        Zv_DECREF(result);
        return nullptr;
    }
    Zv_INCREF(rep);
    Zv_DECREF(result);
    return rep;
}

// Matches the exact spelling, with null counting as "strict". Other names, such as
// "surrogateescape", give ERRORS_CALLBACK without a lookup, so an unknown name is not noticed
// here.
ErrorsCode classify_errors(const char* errors) {
    if (!errors || std::strcmp(errors, "strict") == 0) return ERRORS_STRICT;
    if (std::strcmp(errors, "replace") == 0) return ERRORS_REPLACE;
    if (std::strcmp(errors, "ignore") == 0) return ERRORS_IGNORE;
    if (std::strcmp(errors, "xmlcharrefreplace") == 0) return ERRORS_XMLCHARREFREPLACE;
    return ERRORS_CALLBACK;
}

}  // namespace zv
