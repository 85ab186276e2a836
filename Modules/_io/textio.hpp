// The record of _io.TextIOWrapper and the steps its position code shares with the rest of
// the class.
#pragma once

#include "text_common.hpp"

namespace zv::io {

struct TextIO;
using EncodeFastFn = ZvObject* (*)(TextIO*, ZvObject*);

struct TextIO {
    ZvObject ob_base;
    int initialized;
    int detached;
    Zv_ssize_t chunk_size;
    ZvObject* buffer;
    ZvObject* encoding;
    ZvObject* encoder;
    ZvObject* decoder;
    ZvObject* read_newline;
    ZvObject* errors;            // bytes
    const char* write_newline;  // points into read_newline's UTF-8 form; NULL means "\n"
    char line_buffering;
    char read_universal;
    char read_translate;
    char write_translate;
    char seekable;
    char telling;
    EncodeFastFn encode_fast;
    char at_stream_start;
    ZvObject* decoded_chars;
    Zv_ssize_t decoded_chars_used;
    ZvObject* pending_bytes;  // list of bytes
    Zv_ssize_t pending_bytes_count;
    ZvObject* snapshot;  // (decoder flags, bytes fed since)
    ZvObject* raw;
    ZvObject* weakreflist;
    ZvObject* dict;
};

inline TextIO* as_text(ZvObject* o) { return reinterpret_cast<TextIO*>(o); }

// ValueError for a stream that is not (or no longer) initialised; false then.
bool text_check_initialized(TextIO* self);
// ValueError "I/O operation on closed file." when the stream is closed; false then.
bool text_check_closed(TextIO* self);
// Hands the pending encoded bytes to the buffer; 0, or -1 with the bytes kept.
int text_writeflush(TextIO* self);
void text_set_decoded_chars(TextIO* self, ZvObject* chars);
// Once reading or an end-relative seek has moved the stream off position 0, the next write
// is no longer the first: the encoder is told so (setstate(0)), so that no byte-order mark
// lands in the middle of the file. 0, or -1 with an error.
int text_leave_stream_start(TextIO* self);
// The decoder's decode(input, final), directly for the newline decoder.
ZvObject* text_decode(TextIO* self, ZvObject* input, int final);

// The unpacked position cookie of a text stream.
struct TextCookie {
    int64_t start_pos;
    int32_t dec_flags;
    int32_t bytes_to_feed;
    int32_t chars_to_skip;
    unsigned char need_eof;
};

ZvObject* textiowrapper_build_cookie(const TextCookie* cookie);
int textiowrapper_parse_cookie(TextCookie* out, ZvObject* cookie);

ZvObject* text_tell(ZvObject* self, ZvObject*);
ZvObject* text_seek(ZvObject* self, ZvObject* args);

}  // namespace zv::io
