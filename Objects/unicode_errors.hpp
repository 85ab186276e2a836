// The codec side of the error-handler protocol: the calls by which a codec hands a bad
// piece of input to the handler named by its errors argument.
#pragma once

#include "zelvan.h"

namespace zv {

// Per-call state of one codec call: the handler, looked up at the first error, and the
// exception, made at the first error and updated at each later one.
struct ErrorState {
    ZvObject* handler = nullptr;
    ZvObject* exc = nullptr;
    ErrorState() = default;
    ErrorState(const ErrorState&) = delete;
    ErrorState& operator=(const ErrorState&) = delete;
    ~ErrorState() {
        Zv_XDECREF(handler);
        Zv_XDECREF(exc);
    }
};

// Calls the handler for input[startinpos:*endinpos]. The handler may replace the input
// (through the exception's object), so *input_start/*input_end may move; the output str
// may grow. On success *input_ptr is where decoding resumes and the replacement has been
// written at *outptr. 0, or -1 with an exception.
int unicode_decode_call_errorhandler(const char* errors, ErrorState& state, const char* encoding,
                                     const char* reason, const char** input_start,
                                     const char** input_end, Zv_ssize_t startinpos,
                                     Zv_ssize_t* endinpos, const char** input_ptr,
                                     ZvObject** output, Zv_ssize_t* outpos, ZvCodeUnit** outptr);

// Calls the handler for units[start:end]; returns its replacement (a str or bytes, new
// reference) with the position to resume at in *newpos, or NULL.
ZvObject* unicode_encode_call_errorhandler(const char* errors, ErrorState& state, const char* encoding,
                                           const char* reason, const ZvCodeUnit* units,
                                           Zv_ssize_t length, Zv_ssize_t start, Zv_ssize_t end,
                                           Zv_ssize_t* newpos);

// The same for translation (no encoding name); the replacement is a str.
ZvObject* unicode_translate_call_errorhandler(const char* errors, ErrorState& state, const char* reason,
                                              const ZvCodeUnit* units, Zv_ssize_t length,
                                              Zv_ssize_t start, Zv_ssize_t end, Zv_ssize_t* newpos);

// Makes or updates the exception of an encode call; raises it with the strict handler.
void make_encode_exception(ZvObject** exc, const char* encoding, const ZvCodeUnit* units,
                           Zv_ssize_t length, Zv_ssize_t start, Zv_ssize_t end, const char* reason);
void raise_encode_exception(ZvObject** exc, const char* encoding, const ZvCodeUnit* units,
                            Zv_ssize_t length, Zv_ssize_t start, Zv_ssize_t end, const char* reason);
void make_translate_exception(ZvObject** exc, const ZvCodeUnit* units, Zv_ssize_t length,
                              Zv_ssize_t start, Zv_ssize_t end, const char* reason);
void raise_translate_exception(ZvObject** exc, const ZvCodeUnit* units, Zv_ssize_t length,
                               Zv_ssize_t start, Zv_ssize_t end, const char* reason);

// How the single-byte encoders treat their errors argument.
enum ErrorsCode {
    ERRORS_UNSET = -1,
    ERRORS_CALLBACK = 0,
    ERRORS_STRICT = 1,
    ERRORS_REPLACE = 2,
    ERRORS_IGNORE = 3,
    ERRORS_XMLCHARREFREPLACE = 4,
};
ErrorsCode classify_errors(const char* errors);

}  // namespace zv
