// Positions of _io.TextIOWrapper: the opaque cookie that packs a byte position with the
// decoder state to restore there and the bytes and characters to replay, and tell/seek.
#include <cstring>

#include "textio.hpp"

using zv::Ref;
using namespace zv::io;

namespace {

// One byte for need_eof, three 4-byte fields and the 8-byte start_pos: 1 + 4 + 4 + 4 + 8 = 21. The
// build and parse functions share this size and must keep the same offsets, or cookies stop
// round-tripping.
constexpr size_t kCookieBytes = 21;

// Writes the low width bytes of v, most significant first, by filling from the end; higher bits of
// v are dropped. With v = 0x0102 and width 4 the bytes are 00 00 01 02.
void put_be(unsigned char* p, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(v);
        v >>= 8;
    }
}

uint64_t get_be(const unsigned char* p, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}

// Puts the decoder where the cookie says, with no bytes held back. A plain seek(0) carries zero
// flags, which need not be the starting state of a decoder that expects a byte-order mark, so the
// very start goes through reset() instead of setstate((b"", 0)).
int decoder_setstate(TextIO* self, const TextCookie* c) {
    Ref r;
    if (c->start_pos == 0 && c->dec_flags == 0)
        r = Ref::steal(ZvObject_CallMethodObjArgs(self->decoder, name_reset(), nullptr));
    else
        r = Ref::steal(ZvObject_CallMethod(self->decoder, "setstate", "((yi))", "", (int)c->dec_flags));
    return r ? 0 : -1;
}

// The encoder keeps no state in the cookie, so the choice is between a fresh start and state 0,
// which means output has already begun. at_stream_start must change along with it.
int encoder_setstate(TextIO* self, const TextCookie* c) {
    Ref r;
    if (c->start_pos == 0 && c->dec_flags == 0) {
        r = Ref::steal(ZvObject_CallMethodObjArgs(self->encoder, name_reset(), nullptr));
        self->at_stream_start = 1;
    } else {
        r = Ref::steal(ZvObject_CallMethod(self->encoder, "setstate", "i", 0));
        self->at_stream_start = 0;
    }
    return r ? 0 : -1;
}

// Length of a decode result; -1 with an error.
Zv_ssize_t decoded_length(ZvObject* r) {
    // Accepts the null of a failed call, so a decode call can be passed straight in, and uses up
    // the reference it is given.
    if (!r) return -1;
    Zv_ssize_t n = ZvObject_Size(r);
    Zv_DECREF(r);
    return n;
}

// The replay part of tell(): from the snapshot point, feed next_input one byte at a time
// until the characters handed out are reached, remembering the last point where the
// decoder holds no bytes. The decoder's state is changed; the caller restores it.
int reconstruct(TextIO* self, TextCookie* cookie, ZvObject* next_input) {
    // skip counts the characters still to pass over from cookie->start_pos, and shrinks each time
    // the start point moves forward. The caller has already dealt with zero, so it begins above 0.
    Zv_ssize_t skip = self->decoded_chars_used;
    if (decoder_setstate(self, cookie) < 0) return -1;
    const char* input = ZvBytes_AS_STRING(next_input);
    const char* end = input + ZvBytes_GET_SIZE(next_input);
    Zv_ssize_t decoded = 0;
    bool reached = false;
    // With a UTF-8 decoder, a start of 100, the bytes of "aébc" and 2 characters used: "a" moves
    // the start to 101 and leaves skip 1; the first byte of "é" is held by the decoder, so
    // bytes_to_feed becomes 1; the second completes it, the start becomes 103, skip 0, and the
    // loop ends.
    for (; input < end; ++input) {
        Zv_ssize_t n = decoded_length(_ZvObject_CallMethod_SizeT(self->decoder, "decode", "y#", input,
                                                                 static_cast<Zv_ssize_t>(1)));
        if (n < 0) return -1;
        decoded += n;
        cookie->bytes_to_feed += 1;
        // The state is asked for after every byte because it shows both whether the decoder holds
        // an incomplete sequence and which flags a restart here would need. dec_buffer points into
        // this object, so it is valid for this pass of the loop.
        Ref state = Ref::steal(ZvObject_CallMethodObjArgs(self->decoder, name_getstate(), nullptr));
        if (!state) return -1;
        const char* dec_buffer;
        Zv_ssize_t dec_buffer_len;
        int dec_flags;
        if (!_ZvArg_Parse_SizeT(state.get(), "(y#i)", &dec_buffer, &dec_buffer_len, &dec_flags)) return -1;
        // A restart point needs an empty decoder buffer, since the cookie has no room for held
        // bytes. It must also not lie beyond the target: if one byte yields 2 characters and skip
        // is 1, the old start stays, with bytes_to_feed 1 and chars_to_skip 1.
        if (dec_buffer_len == 0 && decoded <= skip) {
            cookie->start_pos += cookie->bytes_to_feed;
            skip -= decoded;
            cookie->dec_flags = dec_flags;
            cookie->bytes_to_feed = 0;
            decoded = 0;
        }
        if (decoded >= skip) {
            reached = true;
            break;
        }
    }
    // The input ran out first, so the remaining characters can come only from a final decode. For
    // example, a lone lead byte of a UTF-8 sequence becomes a replacement character at that point
    // when errors are replaced. need_eof makes seek() repeat the final call.
    if (!reached) {
        Zv_ssize_t n = decoded_length(ZvObject_CallMethod(self->decoder, "decode", "yi", "", 1));
        if (n < 0) return -1;
        decoded += n;
        cookie->need_eof = 1;
        if (decoded < skip) {
            ZvErr_SetString(ZvExc_IOError, "can't reconstruct logical file position");
            return -1;
        }
    }
    cookie->chars_to_skip = static_cast<int32_t>(skip);
    return 0;
}

}  // namespace

namespace zv::io {

// start_pos fills the lowest 8 bytes, so with the other fields zero the cookie equals the plain
// byte position. Above it dec_flags counts in units of 2^64, bytes_to_feed of 2^96, chars_to_skip
// of 2^128 and need_eof of 2^160: start_pos 10 with dec_flags 1 gives 2^64 + 10.
ZvObject* textiowrapper_build_cookie(const TextCookie* c) {
    unsigned char buffer[kCookieBytes];
    buffer[0] = c->need_eof;
    put_be(buffer + 1, static_cast<uint32_t>(c->chars_to_skip), 4);
    put_be(buffer + 5, static_cast<uint32_t>(c->bytes_to_feed), 4);
    put_be(buffer + 9, static_cast<uint32_t>(c->dec_flags), 4);
    put_be(buffer + 13, static_cast<uint64_t>(c->start_pos), 8);
    return _ZvLong_FromByteArray(buffer, kCookieBytes, 0, 0);
}

// Reverses textiowrapper_build_cookie. The conversion is unsigned and limited to 21 bytes, so a
// negative or larger integer fails before out is written.
int textiowrapper_parse_cookie(TextCookie* out, ZvObject* cookie) {
    Ref value = Ref::steal(ZvNumber_Long(cookie));
    if (!value) return -1;
    unsigned char buffer[kCookieBytes];
    if (_ZvLong_AsByteArray(value.as<ZvLongInstance>(), buffer, kCookieBytes, 0, 0) < 0) return -1;
    out->need_eof = buffer[0];
    out->chars_to_skip = static_cast<int32_t>(static_cast<uint32_t>(get_be(buffer + 1, 4)));
    out->bytes_to_feed = static_cast<int32_t>(static_cast<uint32_t>(get_be(buffer + 5, 4)));
    out->dec_flags = static_cast<int32_t>(static_cast<uint32_t>(get_be(buffer + 9, 4)));
    out->start_pos = static_cast<int64_t>(get_be(buffer + 13, 8));
    return 0;
}

ZvObject* text_tell(ZvObject* obj, ZvObject*) {
    TextIO* self = as_text(obj);
    if (!text_check_initialized(self) || !text_check_closed(self)) return nullptr;
    if (!self->seekable) {
        ZvErr_SetString(ZvExc_IOError, "underlying stream is not seekable");
        return nullptr;
    }
    if (!self->telling) {
        ZvErr_SetString(ZvExc_IOError, "telling position disabled by next() call");
        return nullptr;
    }
    // Pending text has to reach the buffer first, otherwise the position asked for below would
    // leave it out.
    if (text_writeflush(self) < 0) return nullptr;
    Ref res = Ref::steal(ZvObject_CallMethodObjArgs(obj, name_flush(), nullptr));
    if (!res) return nullptr;
    Ref posobj = Ref::steal(ZvObject_CallMethodObjArgs(self->buffer, name_tell(), nullptr));
    if (!posobj) return nullptr;
    // Without a decoder or snapshot there is no read-ahead to allow for, so the buffer's own
    // position is the answer.
    if (!self->decoder || !self->snapshot) return posobj.release();

    TextCookie cookie = {};
    cookie.start_pos = ZvLong_AsLongLong(posobj.get());
    if (cookie.start_pos == -1 && ZvErr_Occurred()) return nullptr;
    int dec_flags;
    ZvObject* next_input;
    if (!ZvArg_Parse(self->snapshot, "(iS)", &dec_flags, &next_input)) return nullptr;
    Ref input = Ref::borrow(next_input);  // the snapshot may be replaced while replaying
    cookie.dec_flags = dec_flags;
    // The buffer stands after the bytes already fed to the decoder; stepping back over them gives
    // the snapshot point. At buffer position 105 with 5 bytes fed, that is 100.
    cookie.start_pos -= ZvBytes_GET_SIZE(next_input);
    // No decoded character has been handed out, so the snapshot point is itself the logical
    // position and no replay is needed.
    if (self->decoded_chars_used == 0) return textiowrapper_build_cookie(&cookie);

    // The replay below runs on the live decoder, so its state is saved here and must be put back
    // on success and on failure, or the next read would decode from the wrong state.
    Ref saved = Ref::steal(ZvObject_CallMethodObjArgs(self->decoder, name_getstate(), nullptr));
    if (!saved) return nullptr;
    // Replaying may reset the decoder, which would forget the kinds of line ending read so
    // far; the state given by getstate does not carry them, so they are put back by hand.
    Ref decoder_ref = Ref::borrow(self->decoder);
    ZvObject* decoder = decoder_ref.get();
    bool newline_decoder = Zv_TYPE(decoder) == &ZvIncrementalNewlineDecoder_Type;
    unsigned seen = newline_decoder ? newline_decoder_seen(decoder) : 0;
    int rc = reconstruct(self, &cookie, input.get());
    if (newline_decoder) newline_decoder_set_seen(decoder, seen);
    if (rc < 0) {
        ZvObject *type, *value, *tb;
        // The replay's error is set aside while setstate runs. If setstate fails too, its error
        // replaces the first one; otherwise the first is restored.
        ZvErr_Fetch(&type, &value, &tb);
        Ref r = Ref::steal(ZvObject_CallMethod(self->decoder, "setstate", "(O)", saved.get()));
        if (!r) {
            Zv_XDECREF(type);
            Zv_XDECREF(value);
            Zv_XDECREF(tb);
        } else {
            ZvErr_Restore(type, value, tb);
        }
        return nullptr;
    }
    Ref r = Ref::steal(ZvObject_CallMethod(self->decoder, "setstate", "(O)", saved.get()));
    if (!r) return nullptr;
    return textiowrapper_build_cookie(&cookie);
}

ZvObject* text_seek(ZvObject* obj, ZvObject* args) {
    TextIO* self = as_text(obj);
    if (!text_check_initialized(self)) return nullptr;
    ZvObject* cookie_arg;
    int whence = 0;
    if (!ZvArg_ParseTuple(args, "O|i:seek", &cookie_arg, &whence)) return nullptr;
    if (!text_check_closed(self)) return nullptr;
    Ref cookie_obj = Ref::borrow(cookie_arg);
    if (!self->seekable) {
        ZvErr_SetString(ZvExc_IOError, "underlying stream is not seekable");
        return nullptr;
    }
    Ref zero = Ref::steal(ZvLong_FromLong(0));
    if (!zero) return nullptr;
    // A relative seek of zero is turned into an absolute one: tell() supplies the cookie and
    // control falls through to the common path, which drops the read-ahead and moves the buffer to
    // match.
    if (whence == 1) {
        int cmp = ZvObject_RichCompareBool(cookie_obj.get(), zero.get(), ZV_CMP_EQUAL);
        if (cmp < 0) return nullptr;
        if (cmp == 0) {
            ZvErr_SetString(ZvExc_IOError, "can't do nonzero cur-relative seeks");
            return nullptr;
        }
        cookie_obj = Ref::steal(ZvObject_CallMethodObjArgs(obj, name_tell(), nullptr));
        if (!cookie_obj) return nullptr;
    } else if (whence == 2) {
        int cmp = ZvObject_RichCompareBool(cookie_obj.get(), zero.get(), ZV_CMP_EQUAL);
        if (cmp < 0) return nullptr;
        if (cmp == 0) {
            ZvErr_SetString(ZvExc_IOError, "can't do nonzero end-relative seeks");
            return nullptr;
        }
        // Flushing comes before the move so that pending text is written at the old position.
        // Decoded characters, snapshot and decoder state all describe that position, so they are
        // dropped as well.
        Ref res = Ref::steal(ZvObject_CallMethodObjArgs(obj, name_flush(), nullptr));
        if (!res) return nullptr;
        text_set_decoded_chars(self, nullptr);
        Zv_CLEAR(self->snapshot);
        if (self->decoder) {
            res = Ref::steal(ZvObject_CallMethodObjArgs(self->decoder, name_reset(), nullptr));
            if (!res) return nullptr;
        }
        Ref pos = Ref::steal(ZvObject_CallMethod(self->buffer, "seek", "ii", 0, 2));
        if (!pos) return nullptr;
        int at_start = ZvObject_RichCompareBool(pos.get(), zero.get(), ZV_CMP_EQUAL);
        if (at_start < 0 || (at_start == 0 && text_leave_stream_start(self) < 0)) return nullptr;
        return pos.release();
    } else if (whence != 0) {
        ZvErr_Format(ZvExc_ValueError, "invalid whence (%d, should be 0, 1 or 2)", whence);
        return nullptr;
    }
    int cmp = ZvObject_RichCompareBool(cookie_obj.get(), zero.get(), ZV_CMP_LESS);
    if (cmp < 0) return nullptr;
    if (cmp == 1) {
        ZvErr_Format(ZvExc_ValueError, "negative seek position %R", cookie_obj.get());
        return nullptr;
    }
    Ref res = Ref::steal(ZvObject_CallMethodObjArgs(obj, name_flush(), nullptr));
    if (!res) return nullptr;
    TextCookie cookie;
    // Parsing comes before the buffer is moved, so a cookie that does not fit leaves the read
    // position and decoded text as they were.
    if (textiowrapper_parse_cookie(&cookie, cookie_obj.get()) < 0) return nullptr;
    res = Ref::steal(ZvObject_CallMethod(self->buffer, "seek", "L", static_cast<long long>(cookie.start_pos)));
    if (!res) return nullptr;
    // The old read-ahead is discarded once the buffer has moved; if its seek fails, that text is
    // still in place.
    text_set_decoded_chars(self, nullptr);
    Zv_CLEAR(self->snapshot);
    if (self->decoder && decoder_setstate(self, &cookie) < 0) return nullptr;
    // The target lies inside a decoded run, so the bytes from the restart point are read and
    // decoded again, and the first chars_to_skip characters are marked as used.
    if (cookie.chars_to_skip) {
        Ref input = Ref::steal(ZvObject_CallMethod(self->buffer, "read", "i", (int)cookie.bytes_to_feed));
        if (!input) return nullptr;
        // The snapshot records the flags at start_pos and the bytes read since, so a later tell()
        // can subtract their length and arrive at start_pos again.
        ZvObject* snap = Zv_BuildValue("iO", (int)cookie.dec_flags, input.get());
        if (!snap) return nullptr;
        set_field(self->snapshot, snap);
        if (!self->decoder) {
            ZvErr_SetString(ZvExc_IOError, "can't restore logical file position");
            return nullptr;
        }
        ZvObject* decoded = ZvObject_CallMethod(self->decoder, "decode", "Oi", input.get(), (int)cookie.need_eof);
        if (!decoded) return nullptr;
        if (!ZvUnicode_Check(decoded)) {
            Zv_DECREF(decoded);
            ZvErr_SetString(ZvExc_TypeError, "decoder should return a string result");
            return nullptr;
        }
        // The stream now owns decoded, which is why the failure paths below do not release it.
        text_set_decoded_chars(self, decoded);
        if (ZvUnicode_GET_SIZE(decoded) < cookie.chars_to_skip) {
            ZvErr_SetString(ZvExc_IOError, "can't restore logical file position");
            return nullptr;
        }
        self->decoded_chars_used = cookie.chars_to_skip;
    } else {
        // An empty snapshot still carries dec_flags. Without one, tell() would return the bare
        // buffer position and lose them.
        ZvObject* snap = Zv_BuildValue("iy", (int)cookie.dec_flags, "");
        if (!snap) return nullptr;
        set_field(self->snapshot, snap);
    }
    if (self->encoder && encoder_setstate(self, &cookie) < 0) return nullptr;
    // The caller gets back the cookie it passed in, or the one from tell() for a relative seek,
    // and not the buffer's byte position.
    return cookie_obj.release();
}

}  // namespace zv::io
