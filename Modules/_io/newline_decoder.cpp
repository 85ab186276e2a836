// _io.IncrementalNewlineDecoder, which holds back a trailing "\r" until it knows whether a
// "\n" follows, optionally turns every line ending into "\n" and records the kinds seen;
// and the line-ending search that every text stream's readline uses.
#include <cstring>
#include <utility>

#include "text_common.hpp"

using zv::Ref;
using namespace zv::io;

namespace {

// One bit for each kind of line ending, so that kinds can be combined by OR: text with "\n" and
// "\r\n" gives 2 | 4 = 6. The three bits exactly fill the seen_newlines field.
constexpr unsigned kSeenCR = 1;
constexpr unsigned kSeenLF = 2;
constexpr unsigned kSeenCRLF = 4;
constexpr unsigned kSeenAll = kSeenCR | kSeenLF | kSeenCRLF;

// The decoder's state between calls. pending_cr means that a "\r" was taken from the end of the
// last output and still has to be delivered; seen_newlines collects the kSeen bits until a reset
// or a new init.
struct NewlineDecoder {
    ZvObject ob_base;
    ZvObject* decoder;  // NULL before the constructor, None for text input
    ZvObject* errors;
    unsigned pending_cr : 1;
    unsigned translate : 1;
    unsigned seen_newlines : 3;
};

inline NewlineDecoder* as_nld(ZvObject* o) { return reinterpret_cast<NewlineDecoder*>(o); }

int nld_init(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    static const char* kwlist[] = {"decoder", "translate", "errors", nullptr};
    ZvObject* decoder;
    int translate;
    ZvObject* errors = nullptr;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "Oi|O:IncrementalNewlineDecoder",
                                     const_cast<char**>(kwlist), &decoder, &translate, &errors))
        return -1;
    // Either way err ends up owning one reference, which is later handed to the object.
    Ref err = errors ? Ref::borrow(errors) : Ref::steal(ZvUnicode_FromString("strict"));
    if (!err) return -1;
    NewlineDecoder* d = as_nld(self);
    Zv_INCREF(decoder);
    // The new values are stored before the old ones are released, because a release can run other
    // code, which must not find a dangling pointer in the object. A repeated init also forgets the
    // held-back "\r" and the kinds seen.
    ZvObject* old_decoder = d->decoder;
    ZvObject* old_errors = d->errors;
    d->decoder = decoder;
    d->errors = err.release();
    d->translate = translate & 1;
    d->pending_cr = 0;
    d->seen_newlines = 0;
    Zv_XDECREF(old_decoder);
    Zv_XDECREF(old_errors);
    return 0;
}

void nld_destroy(ZvObject* self) {
    NewlineDecoder* d = as_nld(self);
    Zv_CLEAR(d->decoder);
    Zv_CLEAR(d->errors);
    Zv_TYPE(self)->tp_free(self);
}

// Whether the units hold the unit c, with a byte search as the cheap first filter.
bool units_hold(const ZvCodeUnit* s, Zv_ssize_t len, ZvCodeUnit c) {
    const void* bytes = s;
    size_t nbytes = static_cast<size_t>(len) * sizeof(ZvCodeUnit);
    if (!std::memchr(bytes, c, nbytes)) return false;
    for (Zv_ssize_t i = 0; i < len; ++i)
        if (s[i] == c) return true;
    return false;
}

// Records and (with translate) rewrites the line endings of out, which is not empty.
bool record_newlines(NewlineDecoder* d, Ref& out) {
    Zv_ssize_t len = ZvUnicode_GET_SIZE(out.get());
    const ZvCodeUnit* in = ZvUnicode_AS_UNICODE(out.get());
    unsigned seen = d->seen_newlines;
    bool has_cr = units_hold(in, len, '\r');
    // The cheap way out for ordinary text: without a "\r" the only possible news is a first "\n".
    // If that kind is already recorded, the text need not be searched again.
    if (!has_cr && (seen == 0 || seen == kSeenLF)) {
        if (seen == 0 && units_hold(in, len, '\n')) d->seen_newlines = kSeenLF;
        return true;
    }
    if (d->translate) {
        if (!has_cr) {  // only "\n" present: nothing to rewrite
            if (units_hold(in, len, '\n')) d->seen_newlines |= kSeenLF;
            return true;
        }
        // The rewrite happens in place, so a string that others may hold is copied first. This
        // matters most when there is no inner decoder, where out can be the caller's own input.
        if (!str_is_private(out.get())) {
            Ref copy = Ref::steal(fresh_str(in, len));
            if (!copy) return false;
            out = std::move(copy);
        }
        ZvCodeUnit* buf = ZvUnicode_AS_UNICODE(out.get());
        const ZvCodeUnit* src = buf;
        ZvCodeUnit* dst = buf;
        const ZvCodeUnit* end = buf + len;
        unsigned found = 0;
        // Writing into the buffer being read works because each step writes one unit and reads one
        // or two, so dst never passes src. For "a\r\nb\rc" the result is "a\nb\nc": six units
        // become five and found is kSeenCRLF | kSeenCR, that is 5.
        while (src < end) {
            ZvCodeUnit c = *src++;
            if (c == '\r') {
                // A "\r" in the last place counts as an ending of its own. The decode function
                // lets one through only on a final call; otherwise it has already held it back.
                if (src < end && *src == '\n') {
                    ++src;
                    found |= kSeenCRLF;
                } else {
                    found |= kSeenCR;
                }
                *dst++ = '\n';
            } else {
                if (c == '\n') found |= kSeenLF;
                *dst++ = c;
            }
        }
        str_units_changed(out.get());
        Zv_ssize_t new_len = dst - buf;
        // The length changes only if a "\r\n" was joined into one unit. Resizing may move the
        // string, so ownership leaves out for the call and comes back with the new pointer.
        if (new_len != len) {
            ZvObject* s = out.release();
            if (ZvUnicode_Resize(&s, new_len) < 0) {
                Zv_XDECREF(s);
                return false;
            }
            out = Ref::steal(s);
        }
        d->seen_newlines |= found;
        return true;
    }
    // Without translation the text stays as it is and the scan serves the record alone, so it can
    // be skipped once all three kinds are known, and the loop below stops as soon as it has found
    // them all.
    if (seen == kSeenAll) return true;
    unsigned found = 0;
    for (Zv_ssize_t i = 0; i < len && found != kSeenAll; ++i) {
        if (in[i] == '\n') {
            found |= kSeenLF;
        } else if (in[i] == '\r') {
            if (i + 1 < len && in[i + 1] == '\n') {
                found |= kSeenCRLF;
                // Steps over the "\n" of a pair, which would otherwise also be counted as a lone
                // "\n".
                ++i;
            } else {
                found |= kSeenCR;
            }
        }
    }
    d->seen_newlines |= found;
    return true;
}

ZvObject* nld_decode(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    static const char* kwlist[] = {"input", "final", nullptr};
    ZvObject* input;
    int final = 0;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "O|i:IncrementalNewlineDecoder",
                                     const_cast<char**>(kwlist), &input, &final))
        return nullptr;
    return _ZvIncrementalNewlineDecoder_decode(self, input, final);
}

// Packs the held-back "\r" into the lowest bit of the flag and moves the inner decoder's flag up
// by one. An inner flag of 3 with a pending "\r" becomes 3 * 2 + 1 = 7. The kinds of line ending
// seen are not part of this state.
ZvObject* nld_getstate(ZvObject* self, ZvObject*) {
    NewlineDecoder* d = as_nld(self);
    ZvObject* buffer;
    unsigned long long flag;
    Ref state;
    if (d->decoder != Zv_None) {
        state = Ref::steal(ZvObject_CallMethodObjArgs(d->decoder, name_getstate(), nullptr));
        if (!state) return nullptr;
        if (!ZvArg_Parse(state.get(), "(OK)", &buffer, &flag)) return nullptr;
        // The parsed buffer is borrowed from the state tuple, while the "N" code below takes over
        // a reference, so one is added here. The bytes object made in the other branch already has
        // its own.
        Zv_INCREF(buffer);
    } else {
        buffer = ZvBytes_FromStringAndSize(nullptr, 0);
        if (!buffer) return nullptr;
        flag = 0;
    }
    flag <<= 1;
    if (d->pending_cr) flag |= 1;
    return Zv_BuildValue("NK", buffer, flag);
}

// Undoes nld_getstate: 7 gives a pending "\r" and the inner flag 3. With no inner decoder the
// buffer and the higher bits are ignored. The kinds already seen stay recorded.
ZvObject* nld_setstate(ZvObject* self, ZvObject* state) {
    NewlineDecoder* d = as_nld(self);
    ZvObject* buffer;
    unsigned long long flag;
    if (!ZvArg_Parse(state, "(OK)", &buffer, &flag)) return nullptr;
    d->pending_cr = flag & 1;
    if (d->decoder != Zv_None)
        return ZvObject_CallMethod(d->decoder, "setstate", "((OK))", buffer, flag >> 1);
    Zv_RETURN_NONE;
}

ZvObject* nld_reset(ZvObject* self, ZvObject*) {
    NewlineDecoder* d = as_nld(self);
    d->seen_newlines = 0;
    d->pending_cr = 0;
    if (d->decoder != Zv_None) return ZvObject_CallMethodObjArgs(d->decoder, name_reset(), nullptr);
    Zv_RETURN_NONE;
}

// Turns the recorded bits into None, a single string or a tuple. Within a tuple the order is fixed
// as "\r", "\n", "\r\n" and does not show which came first in the text.
ZvObject* nld_newlines_get(ZvObject* self, void*) {
    switch (as_nld(self)->seen_newlines) {
    case kSeenCR: return ZvUnicode_FromString("\r");
    case kSeenLF: return ZvUnicode_FromString("\n");
    case kSeenCR | kSeenLF: return Zv_BuildValue("ss", "\r", "\n");
    case kSeenCRLF: return ZvUnicode_FromString("\r\n");
    case kSeenCR | kSeenCRLF: return Zv_BuildValue("ss", "\r", "\r\n");
    case kSeenLF | kSeenCRLF: return Zv_BuildValue("ss", "\n", "\r\n");
    case kSeenAll: return Zv_BuildValue("sss", "\r", "\n", "\r\n");
    default: Zv_RETURN_NONE;
    }
}

ZvMethodEntry nld_methods[] = {
    {"decode", reinterpret_cast<ZvCFunctionFn>(reinterpret_cast<void (*)()>(nld_decode)),
     METH_POSITIONAL | METH_WITH_KEYWORDS, nullptr},
    {"getstate", nld_getstate, METH_NO_ARGS, nullptr},
    {"setstate", nld_setstate, METH_ONE_ARG, nullptr},
    {"reset", nld_reset, METH_NO_ARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvGetSetEntry nld_getset[] = {
    {"newlines", nld_newlines_get, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The first index at or after i where s holds c; the 0 unit at the end stops the scan of
// any c above 0.
inline const ZvCodeUnit* find_unit(const ZvCodeUnit* s, const ZvCodeUnit* end, ZvCodeUnit c) {
    while (s < end) {
        if (*s == c) return s;
        ++s;
    }
    return nullptr;
}

}  // namespace

extern "C" {

ZvTypeInstance ZvIncrementalNewlineDecoder_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_io.IncrementalNewlineDecoder",
    .tp_basicsize = sizeof(NewlineDecoder),
    .tp_destroy = nld_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "IncrementalNewlineDecoder(decoder, translate, errors='strict')\n\n"
              "Decodes with the given incremental decoder (or takes text as it is when\n"
              "decoder is None), holds back a final carriage return until the next call\n"
              "shows whether a line feed follows, turns every line ending into a line feed\n"
              "when translate is true, and records the kinds of line ending seen.\n",
    .tp_method_entries = nld_methods,
    .tp_getset_entries = nld_getset,
    .tp_init = nld_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = ZvType_GenericNew,
    .tp_free = ZvObject_Free,
};

// Joins a "\r" held back earlier to the front, takes off a new one at the end, and passes the rest
// to record_newlines. The order matters: with "a\r" and then "\nb", the first call returns "a" and
// the second sees "\r\nb", so the pair counts as one ending.
ZvObject* _ZvIncrementalNewlineDecoder_decode(ZvObject* self, ZvObject* input, int final) {
    NewlineDecoder* d = as_nld(self);
    if (!d->decoder) {
        ZvErr_SetString(ZvExc_ValueError, "IncrementalNewlineDecoder.__init__ not called");
        return nullptr;
    }
    Ref out;
    if (d->decoder == Zv_None) {
        out = Ref::borrow(input);
    } else {
        out = Ref::steal(ZvObject_CallMethodObjArgs(d->decoder, name_decode(), input,
                                                    final ? Zv_True : Zv_False, nullptr));
        if (!out) return nullptr;
    }
    if (!ZvUnicode_Check(out.get())) {
        ZvErr_SetString(ZvExc_TypeError, "decoder should return a string result");
        return nullptr;
    }
    Zv_ssize_t len = ZvUnicode_GET_SIZE(out.get());
    // An empty, non-final result tells nothing about what follows, so the "\r" stays pending. On a
    // final call it is delivered even without further text.
    if (d->pending_cr && (final || len > 0)) {
        Ref joined = Ref::steal(ZvUnicode_FromUnicode(nullptr, len + 1));
        if (!joined) return nullptr;
        ZvCodeUnit* units = ZvUnicode_AS_UNICODE(joined.get());
        units[0] = '\r';
        std::memcpy(units + 1, ZvUnicode_AS_UNICODE(out.get()), static_cast<size_t>(len) * sizeof(ZvCodeUnit));
        out = std::move(joined);
        d->pending_cr = 0;
        ++len;
    }
    // Runs after the joining step, so it sees the full text: a pending "\r" followed by the input
    // "\r" gives "\r\r", of which the first is delivered and the second is held back.
    if (!final && len > 0 && ZvUnicode_AS_UNICODE(out.get())[len - 1] == '\r') {
        if (str_is_private(out.get())) {
            ZvObject* s = out.release();
            if (ZvUnicode_Resize(&s, len - 1) < 0) {
                Zv_XDECREF(s);
                return nullptr;
            }
            out = Ref::steal(s);
        } else {
            Ref shorter = Ref::steal(ZvUnicode_FromUnicode(ZvUnicode_AS_UNICODE(out.get()), len - 1));
            if (!shorter) return nullptr;
            out = std::move(shorter);
        }
        d->pending_cr = 1;
        --len;
    }
    // Nothing is left to examine, for instance after the input "\r" alone was held back.
    // record_newlines expects text that is not empty.
    if (len == 0) return out.release();
    if (!record_newlines(d, out)) return nullptr;
    return out.release();
}

// Returns the offset just past the first line ending, counted from start, or -1 if there is none.
// In that case consumed tells how many units need not be searched again; on success it is not
// written. The caller has to provide a readable 0 unit at end, which the universal search depends
// on.
Zv_ssize_t _ZvIO_find_line_ending(int translated, int universal, ZvObject* read_newline,
                                  const ZvCodeUnit* start, const ZvCodeUnit* end,
                                  Zv_ssize_t* consumed) {
    Zv_ssize_t len = end - start;
    if (translated) {
        const ZvCodeUnit* pos = find_unit(start, end, '\n');
        if (pos) return pos - start + 1;
        *consumed = len;
        return -1;
    }
    // Any of the three endings closes a line here, and read_newline is not looked at.
    if (universal) {
        // Units above "\r" are passed over at once; the 0 unit at end stops the scan.
        const ZvCodeUnit* s = start;
        for (;;) {
            ZvCodeUnit c;
            while ((c = *s) > '\r') ++s;
            // A stop at or past end is the 0 unit placed there. Within the text, a tab or a 0 unit
            // also stops the fast scan and is then stepped over by the lines below.
            if (s >= end) {
                *consumed = len;
                return -1;
            }
            ++s;
            if (c == '\n') return s - start;
            // Looking at the next unit is allowed even when "\r" was the last one, since it then
            // reads the 0 unit at end. In "ab\r\nc" the "\r" is at 2, s is at 3, and the result is
            // 4.
            if (c == '\r') return *s == '\n' ? s - start + 1 : s - start;
        }
    }
    Zv_ssize_t size = ZvUnicode_GET_SIZE(read_newline);
    const ZvCodeUnit* nl = ZvUnicode_AS_UNICODE(read_newline);
    if (size == 1) {
        const ZvCodeUnit* pos = find_unit(start, end, nl[0]);
        if (pos) return pos - start + 1;
        *consumed = len;
        return -1;
    }
    // The first place where the whole ending no longer fits. With an ending of two units it is the
    // last unit of the text, so the comparison below does not run past end.
    const ZvCodeUnit* last = end - size + 1;
    const ZvCodeUnit* s = start;
    for (;;) {
        const ZvCodeUnit* pos = s < end ? find_unit(s, end, nl[0]) : nullptr;
        if (!pos || pos >= last) break;
        Zv_ssize_t i = 1;
        while (i < size && pos[i] == nl[i]) ++i;
        if (i == size) return pos - start + size;
        s = pos + 1;
    }
    // Checks whether the text stops in the middle of an ending. For "abc\r" and the ending "\r\n",
    // consumed is 3, so the "\r" is searched again with the text that follows; for "abc" it is
    // also 3, the whole length.
    const ZvCodeUnit* from = last > start ? last : start;
    const ZvCodeUnit* pos = find_unit(from, end, nl[0]);
    *consumed = pos ? pos - start : len;
    return -1;
}

}  // extern "C"

namespace zv::io {

// Lets other stream code save and restore the kinds seen, which getstate and setstate leave out.
// Both functions cast without a check, so they must be given a real IncrementalNewlineDecoder.
unsigned newline_decoder_seen(ZvObject* decoder) { return as_nld(decoder)->seen_newlines; }

void newline_decoder_set_seen(ZvObject* decoder, unsigned seen) { as_nld(decoder)->seen_newlines = seen & kSeenAll; }

}  // namespace zv::io
