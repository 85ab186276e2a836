// The _kro module: pattern objects made from validated code words, the match and
// scanner objects, the rules for reading a subject, and the calls back into the re
// library for replacement templates.
#include <cstring>
#include <initializer_list>

#include "kro.hpp"
#include "ref.hpp"

using zv::Ref;
using namespace kro;

namespace {

// Runs validated regular expression code over text and byte buffers. kro_compile builds a pattern;
// its matching methods set up a ZvKroState over the subject with state_init, hand it to the
// engine, and turn the resulting pointers into match objects or slices. After a successful attempt
// the state's start and ptr bound the match, so results must be read before move_past_match or
// begin_attempt changes them. A match copies offsets out and so outlives the state, while a
// scanner keeps its own state between calls. A state that state_init set up must end in
// state_fini, which gives back the view and the subject.
struct ZvKroPatternInstance {
    ZvVarSizeObject ob_base;
    // Counts the capturing groups without the whole match, whereas the field of the same name in a
    // match object is one higher because it includes group 0.
    Zv_ssize_t groups;
    ZvObject* groupindex;
    ZvObject* indexgroup;
    ZvObject* pattern;
    int flags;
    ZvObject* weakreflist;
    // Holds 1 or 2, the character width of the pattern source, or -1 when the pattern was given as
    // None. state_init compares it with the subject's width, and -1 passes both comparisons.
    int charsize;
    Zv_ssize_t codesize;
    // The code words run on past the struct: the object is allocated with codesize items, and the
    // declared length of 1 only marks where they begin.
    Code code[1];
};

// A finished match, independent of the state that produced it. It holds references to its subject
// and its pattern, because text is sliced from the subject only when asked for and group names are
// looked up in the pattern.
struct ZvKroMatchInstance {
    ZvVarSizeObject ob_base;
    ZvObject* string;
    // Null until match_regs is first asked for the tuple of spans, which is then kept for later
    // calls.
    ZvObject* regs;
    ZvKroPatternInstance* pattern;
    Zv_ssize_t pos, endpos;
    Zv_ssize_t lastindex;
    // The number of groups including group 0, so valid group numbers run from 0 to groups - 1.
    Zv_ssize_t groups;
    // Start and end offsets in pairs, counted in characters from the beginning of the subject:
    // group g uses mark[2 * g] and mark[2 * g + 1]. Group 2, for example, sits at 4 and 5. A group
    // that took no part has -1 in both.
    Zv_ssize_t mark[1];
};

// Keeps one matching state alive across calls, so each step resumes where the one before it left
// start.
struct ZvKroScannerInstance {
    ZvObject ob_base;
    ZvKroPatternInstance* pattern;
    ZvKroState state;
    // True only once state_init has succeeded. scanner_destroy reads it to decide whether there is
    // a state to finish.
    bool ready;
};

// Declared ahead of their definitions because the functions that create matches and scanners come
// before the type tables, which in turn refer to those functions.
extern ZvTypeInstance Pattern_Type;
extern ZvTypeInstance Match_Type;
extern ZvTypeInstance Scanner_Type;

// These casts check nothing, so the caller must already know the object's type; the method tables
// below pass self of the matching type.
inline ZvKroPatternInstance* as_pattern(ZvObject* o) { return reinterpret_cast<ZvKroPatternInstance*>(o); }
inline ZvKroMatchInstance* as_match(ZvObject* o) { return reinterpret_cast<ZvKroMatchInstance*>(o); }
inline ZvKroScannerInstance* as_scanner(ZvObject* o) { return reinterpret_cast<ZvKroScannerInstance*>(o); }

// A subject's characters as the engine reads them. A buffer view, when one was taken, is
// held until release_subject so the exporter cannot move or resize the memory meanwhile.
struct Subject {
    const void* data;
    Zv_ssize_t length;
    int charsize;
    bool held;
    ZvBufferView view;
};

// Clearing held makes a second call harmless. A Subject whose view has been copied into a
// ZvKroState must not be released here, since the state then owns the view.
void release_subject(Subject* s) {
    if (s->held) {
        ZvBuffer_Release(&s->view);
        s->held = false;
    }
}

// Fills out with the characters of a string or buffer and returns 0, or returns -1 with the error
// set and no view held. A string is read in place with 16-bit units and takes no view, so the
// caller must keep the object alive while it uses data. On success data is not null, even for an
// empty subject.
int get_subject(ZvObject* obj, Subject* out) {
    static const uint16_t empty[1] = {0};
    out->held = false;
    if (ZvUnicode_Check(obj)) {
        out->data = ZvUnicode_AS_UNICODE(obj);
        out->length = ZvUnicode_GET_SIZE(obj);
        out->charsize = 2;
        if (!out->data) out->data = empty;
        return 0;
    }
    // An object without buffer support and one whose buffer request fails get the same TypeError,
    // which replaces any error the request itself raised.
    ZvBufferSlots* slots = Zv_TYPE(obj)->tp_buffer_slots;
    if (!slots || !slots->bf_getbuffer || ZvObject_GetBuffer(obj, &out->view, ZV_BUF_SIMPLE) < 0) {
        ZvErr_SetString(ZvExc_TypeError, "expected string or buffer");
        return -1;
    }
    out->held = true;
    // Every refusal from here on lets go of the view first.
    auto refuse = [out](ZvObject* exc, const char* msg) {
        release_subject(out);
        ZvErr_SetString(exc, msg);
        return -1;
    };
    Zv_ssize_t bytes = out->view.length;
    if (bytes < 0) return refuse(ZvExc_TypeError, "buffer has negative size");
    Zv_ssize_t length = ZvObject_Size(obj);
    if (length < 0) {
        // The size's own error stands.
        release_subject(out);
        return -1;
    }
    // The width is worked out by comparing bytes with items. Six items in 6 bytes give width 1,
    // six items in 12 bytes give width 2, and three items in 12 bytes are refused. Bytes objects
    // are width 1 whatever size they report.
    if (ZvBytes_Check(obj) || bytes == length) {
        out->charsize = 1;
    } else if (bytes == 2 * length) {
        out->charsize = 2;
    } else {
        return refuse(ZvExc_TypeError, "buffer size mismatch");
    }
    // For bytes objects the view's own byte count replaces the reported size, so the engine's
    // bounds follow the memory actually held.
    if (ZvBytes_Check(obj)) length = bytes;
    out->data = out->view.data;
    if (!out->data) {
        // An empty exporter may have no memory at all; it still has nothing to read.
        if (bytes != 0) return refuse(ZvExc_ValueError, "Buffer is NULL");
        out->data = empty;
    }
    out->length = length;
    return 0;
}

// Undoes a successful state_init. The view is released before the reference to the subject that
// exported it is dropped.
void state_fini(ZvKroState* st) {
    state_release_stacks(st);
    if (st->view_held) {
        ZvBuffer_Release(&st->view);
        st->view_held = false;
    }
    Zv_CLEAR(st->string);
}

// Forgets the groups of the previous attempt. The mark array is left as it is, which is why
// readers compare an index with lastmark before they trust an entry.
void state_reset(ZvKroState* st) {
    st->lastmark = -1;
    st->lastindex = -1;
    // The stack's memory is kept for the next attempt; only what it holds is dropped.
    state_free_repeats(st);
    st->data_stack_base = 0;
}

// Prepares st to match string between pos and endpos; returns 0, or -1 with the error set. On
// failure any view has already been released and st owns nothing, so state_fini is called only
// after success.
int state_init(ZvKroState* st, ZvKroPatternInstance* pattern, ZvObject* string, Zv_ssize_t pos, Zv_ssize_t endpos) {
    // Zeroing first leaves string null and view_held false, so the early returns below leave no
    // ownership behind. The two -1 values must come after it, because 0 would be a valid mark
    // index.
    std::memset(st, 0, sizeof *st);
    st->lastmark = -1;
    st->lastindex = -1;
    Subject s;
    if (get_subject(string, &s) < 0) return -1;
    // Text patterns and byte subjects do not mix, in either direction. Both refusals let go of the
    // view first, since s has no destructor to do it.
    if (s.charsize == 1 && pattern->charsize > 1) {
        release_subject(&s);
        ZvErr_SetString(ZvExc_TypeError, "can't use a string pattern on a bytes-like object");
        return -1;
    }
    if (s.charsize > 1 && pattern->charsize == 1) {
        release_subject(&s);
        ZvErr_SetString(ZvExc_TypeError, "can't use a bytes pattern on a string-like object");
        return -1;
    }
    // Both bounds are clamped to 0..length. With a length of 5, a pos of -2 becomes 0 and an
    // endpos of ZV_SSIZE_T_MAX becomes 5, which is how callers ask for everything up to the end.
    if (pos < 0) pos = 0;
    if (pos > s.length) pos = s.length;
    if (endpos < 0) endpos = 0;
    if (endpos > s.length) endpos = s.length;
    const char* base = static_cast<const char*>(s.data);
    // beginning stays at the first character even when pos is greater than 0, so state_offset
    // yields offsets into the whole subject. The end of the subject is likewise kept apart from
    // the end of the searched range.
    st->beginning = base;
    st->start = base + pos * s.charsize;
    st->end = base + endpos * s.charsize;
    st->subject_end = base + s.length * s.charsize;
    st->pos = pos;
    st->endpos = endpos;
    st->charsize = s.charsize;
    st->lower = lower_for_flags(pattern->flags);
    Zv_INCREF(string);
    st->string = string;
    // Ownership of the view moves from s to the state here, so s must not be released afterwards.
    if (s.held) {
        st->view = s.view;
        st->view_held = true;
    }
    return 0;
}

// Turns an engine pointer into a character offset. With 2-byte characters, a pointer 6 bytes past
// beginning gives 3.
inline Zv_ssize_t state_offset(const ZvKroState* st, const void* p) {
    return (static_cast<const char*>(p) - static_cast<const char*>(st->beginning)) / st->charsize;
}

// The engine variant follows the subject's width and not the pattern's, because a pattern compiled
// from None has no width of its own.
inline Zv_ssize_t run_match(ZvKroState* st, ZvKroPatternInstance* p) {
    return st->charsize == 1 ? kro_match(st, p->code) : kro_umatch(st, p->code);
}

inline Zv_ssize_t run_search(ZvKroState* st, ZvKroPatternInstance* p) {
    return st->charsize == 1 ? kro_search(st, p->code) : kro_usearch(st, p->code);
}

// Turns a negative engine status into an exception. An interrupted run usually has its error set
// already, and that error is kept; the general message is used only when there is none.
void pattern_error(Zv_ssize_t status) {
    if (status == KRO_ERROR_INTERRUPTED) {
        if (!ZvErr_Occurred()) ZvErr_SetString(ZvExc_RuntimeError, "internal error in regular expression engine");
        return;
    }
    if (status == KRO_ERROR_MEMORY) {
        ZvErr_NoMemory();
        return;
    }
    ZvErr_SetString(ZvExc_RuntimeError, "internal error in regular expression engine");
}

// Readies the state for the next attempt from st->start.
void begin_attempt(ZvKroState* st) {
    state_reset(st);
    st->ptr = st->start;
}

// The next search from st->start: 1 when it found a match, 0 when there is none, -1 with
// the error set.
int search_next(ZvKroState* st, ZvKroPatternInstance* p) {
    begin_attempt(st);
    Zv_ssize_t status = run_search(st, p);
    // The error indicator is tested before the status, so an exception raised during the search is
    // passed on as it is and not replaced by pattern_error.
    if (ZvErr_Occurred()) return -1;
    if (status < 0) {
        pattern_error(status);
        return -1;
    }
    return status > 0;
}

// Moves the next attempt's start to the end of the last match, one character further when
// that match was empty (or, with failed, when the attempt found none).
void move_past_match(ZvKroState* st, bool failed = false) {
    // Without the extra character an empty match would be found again at the same place for ever.
    // With 2-byte characters, an empty match at byte 4 makes the next attempt start at byte 6,
    // while a match from byte 4 to byte 8 makes it start at byte 8.
    if (failed || st->ptr == st->start)
        st->start = static_cast<const char*>(st->ptr) + st->charsize;
    else
        st->start = st->ptr;
}

// subject[i:j], with the fast forms for exact str and bytes.
ZvObject* get_slice(ZvObject* string, Zv_ssize_t i, Zv_ssize_t j) {
    bool str = ZvUnicode_CheckExact(string);
    // Subclasses and other sequence types go through the general slice call, so their own slicing
    // decides what comes back.
    if (!str && !ZvBytes_CheckExact(string)) return ZvSequence_GetSlice(string, i, j);
    Zv_ssize_t n = str ? ZvUnicode_GET_SIZE(string) : Zv_SIZE(string);
    if (i < 0) i = 0;
    if (j > n) j = n;
    // Reversed bounds become an empty slice: i = 3 with j = 1 sets j to 3, giving length 0.
    if (j < i) j = i;
    // A slice that covers everything returns the same object with a new reference and makes no
    // copy.
    if (i == 0 && j == n) {
        Zv_INCREF(string);
        return string;
    }
    if (str) return ZvUnicode_FromUnicode(ZvUnicode_AS_UNICODE(string) + i, j - i);
    return ZvBytes_FromStringAndSize(reinterpret_cast<ZvBytesInstance*>(string)->data + i, j - i);
}

// Appends item, a new reference (or null after a failure), to list; false on failure.
bool append_new(ZvObject* list, ZvObject* item) {
    Ref owned = Ref::steal(item);
    return owned && ZvList_Append(list, owned.get()) == 0;
}

// The text a group took in the state's last match, or the empty slice of the subject
// (or None, with none_missing) when it took no part.
ZvObject* state_group(ZvKroState* st, Zv_ssize_t group, bool none_missing) {
    Zv_ssize_t a = 2 * (group - 1), b = a + 1;
    if (group == 0) return get_slice(st->string, state_offset(st, st->start), state_offset(st, st->ptr));
    // lastmark is the highest mark index set in this attempt. Group 2 uses marks 2 and 3, so with
    // lastmark at 1 it took no part and any older pointers in those slots are ignored.
    if (b > st->lastmark || !st->mark[a] || !st->mark[b]) {
        if (none_missing) Zv_RETURN_NONE;
        return get_slice(st->string, 0, 0);
    }
    return get_slice(st->string, state_offset(st, st->mark[a]), state_offset(st, st->mark[b]));
}

// Imports module, calls function with args and returns the result, or null with the error set. It
// takes over the reference to args and accepts null, so a caller can pass ZvTuple_Pack directly
// and a failure to build the tuple comes out as this call's failure.
ZvObject* call_library(const char* module, const char* function, ZvObject* args) {
    Ref owned_args = Ref::steal(args);
    if (!args) return nullptr;
    Ref name = Ref::steal(ZvUnicode_FromString(module));
    if (!name) return nullptr;
    Ref mod = Ref::steal(ZvImport_Import(name.get()));
    if (!mod) return nullptr;
    Ref fn = Ref::steal(ZvObject_GetAttrString(mod.get(), function));
    if (!fn) return nullptr;
    return ZvObject_CallObject(fn.get(), args);
}

// --- match objects ---

ZvObject* pattern_new_match(ZvKroPatternInstance* pattern, ZvKroState* st, Zv_ssize_t status) {
    if (status == 0) Zv_RETURN_NONE;
    if (status < 0) {
        pattern_error(status);
        return nullptr;
    }
    // One more than the pattern's groups, to make room for the whole match. Two capturing groups
    // give n = 3 and six offsets.
    Zv_ssize_t n = pattern->groups + 1;
    ZvKroMatchInstance* m = reinterpret_cast<ZvKroMatchInstance*>(_ZvObject_NewVar(&Match_Type, 2 * n));
    if (!m) return nullptr;
    Zv_INCREF(st->string);
    m->string = st->string;
    m->regs = nullptr;
    Zv_INCREF(pattern);
    m->pattern = pattern;
    m->groups = n;
    m->mark[0] = state_offset(st, st->start);
    m->mark[1] = state_offset(st, st->ptr);
    for (Zv_ssize_t g = 1; g < n; g++) {
        Zv_ssize_t a = 2 * (g - 1);
        // The state's marks have no entry for group 0, so group g sits one pair lower there than
        // in the match. Group 1 is read from state marks 0 and 1 and stored in match marks 2 and
        // 3.
        if (st->lastmark >= a + 1 && st->mark[a] && st->mark[a + 1]) {
            m->mark[2 * g] = state_offset(st, st->mark[a]);
            m->mark[2 * g + 1] = state_offset(st, st->mark[a + 1]);
        } else {
            m->mark[2 * g] = m->mark[2 * g + 1] = -1;
        }
    }
    m->pos = st->pos;
    m->endpos = st->endpos;
    m->lastindex = st->lastindex;
    return reinterpret_cast<ZvObject*>(m);
}

void match_destroy(ZvObject* self) {
    ZvKroMatchInstance* m = as_match(self);
    Zv_XDECREF(m->regs);
    Zv_XDECREF(m->string);
    Zv_XDECREF(reinterpret_cast<ZvObject*>(m->pattern));
    ZvObject_Free(self);
}

// Resolves a group number or name to an index from 0 to groups - 1, with a null index meaning the
// whole match. Failures all end in the same IndexError: an unknown name, a number too large to
// convert, or a value out of range.
Zv_ssize_t match_getindex(ZvKroMatchInstance* m, ZvObject* index) {
    Zv_ssize_t i = -1;
    if (!index) {
        i = 0;
    } else if (ZvLong_Check(index)) {
        i = ZvLong_AsSsize_t(index);
        if (i == -1 && ZvErr_Occurred()) {
            ZvErr_Clear();
            i = -1;
        }
    } else if (m->pattern->groupindex) {
        // Names are looked up in the mapping given at compile time, whose values are not checked
        // there. The result must therefore be an integer and still passes the range check below.
        Ref item = Ref::steal(ZvObject_GetItem(m->pattern->groupindex, index));
        if (item && ZvLong_Check(item.get())) {
            i = ZvLong_AsSsize_t(item.get());
            if (i == -1 && ZvErr_Occurred()) i = -1;
        }
        // Drops a failed lookup or conversion, so that the IndexError below is the one the caller
        // sees.
        ZvErr_Clear();
    }
    if (i < 0 || i >= m->groups) {
        ZvErr_SetString(ZvExc_IndexError, "no such group");
        return -1;
    }
    return i;
}

// Returns the text of group i, or a new reference to def when the group took no part. The index is
// not checked, so callers pass one from match_getindex or from a loop bounded by groups.
ZvObject* match_getslice_n(ZvKroMatchInstance* m, Zv_ssize_t i, ZvObject* def) {
    if (m->mark[2 * i] < 0 || m->mark[2 * i + 1] < 0) {
        Zv_INCREF(def);
        return def;
    }
    return get_slice(m->string, m->mark[2 * i], m->mark[2 * i + 1]);
}

ZvObject* match_getslice(ZvKroMatchInstance* m, ZvObject* index, ZvObject* def) {
    Zv_ssize_t i = match_getindex(m, index);
    if (i < 0) return nullptr;
    return match_getslice_n(m, i, def);
}

// Without arguments this gives the whole match, with one argument that group alone, and with
// several a tuple in the order asked for. Groups that took no part come out as None.
ZvObject* match_group(ZvObject* self, ZvObject* args) {
    ZvKroMatchInstance* m = as_match(self);
    Zv_ssize_t n = ZvTuple_GET_SIZE(args);
    if (n == 0) return match_getslice(m, nullptr, Zv_None);
    if (n == 1) return match_getslice(m, ZvTuple_GET_ITEM(args, 0), Zv_None);
    Ref result = Ref::steal(ZvTuple_New(n));
    if (!result) return nullptr;
    for (Zv_ssize_t k = 0; k < n; k++) {
        ZvObject* item = match_getslice(m, ZvTuple_GET_ITEM(args, k), Zv_None);
        if (!item) return nullptr;
        ZvTuple_SET_ITEM(result.get(), k, item);
    }
    return result.release();
}

// The group named by the optional argument of start(), end() and span() (the whole
// match without one); -1 with the error set.
Zv_ssize_t group_arg(ZvObject* self, ZvObject* args, const char* name) {
    ZvObject* index = nullptr;
    if (!ZvArg_UnpackTuple(args, name, 0, 1, &index)) return -1;
    return match_getindex(as_match(self), index);
}

ZvObject* match_start(ZvObject* self, ZvObject* args) {
    Zv_ssize_t i = group_arg(self, args, "start");
    if (i < 0) return nullptr;
    // A group that took no part yields -1, the value stored in mark, and raises no error.
    return ZvLong_FromSsize_t(as_match(self)->mark[2 * i]);
}

ZvObject* match_end(ZvObject* self, ZvObject* args) {
    Zv_ssize_t i = group_arg(self, args, "end");
    if (i < 0) return nullptr;
    return ZvLong_FromSsize_t(as_match(self)->mark[2 * i + 1]);
}

ZvObject* make_pair(Zv_ssize_t a, Zv_ssize_t b) { return _Zv_BuildValue_SizeT("(nn)", a, b); }

ZvObject* match_span(ZvObject* self, ZvObject* args) {
    Zv_ssize_t i = group_arg(self, args, "span");
    if (i < 0) return nullptr;
    ZvKroMatchInstance* m = as_match(self);
    return make_pair(m->mark[2 * i], m->mark[2 * i + 1]);
}

ZvObject* match_groups(ZvObject* self, ZvObject* args, ZvObject* kw) {
    ZvObject* def = Zv_None;
    static const char* kwlist[] = {"default", nullptr};
    if (!ZvArg_ParseTupleAndKeywords(args, kw, "|O:groups", const_cast<char**>(kwlist), &def)) return nullptr;
    ZvKroMatchInstance* m = as_match(self);
    Ref result = Ref::steal(ZvTuple_New(m->groups - 1));
    if (!result) return nullptr;
    // Group 0 is left out, so group i goes into slot i - 1 and a pattern without groups gives an
    // empty tuple.
    for (Zv_ssize_t i = 1; i < m->groups; i++) {
        ZvObject* item = match_getslice_n(m, i, def);
        if (!item) return nullptr;
        ZvTuple_SET_ITEM(result.get(), i - 1, item);
    }
    return result.release();
}

// Walks the names in the pattern's groupindex and resolves each through match_getslice, so a name
// that maps to an invalid number fails with the same IndexError as group(). A pattern without a
// mapping gives an empty dict.
ZvObject* match_groupdict(ZvObject* self, ZvObject* args, ZvObject* kw) {
    ZvObject* def = Zv_None;
    static const char* kwlist[] = {"default", nullptr};
    if (!ZvArg_ParseTupleAndKeywords(args, kw, "|O:groupdict", const_cast<char**>(kwlist), &def)) return nullptr;
    ZvKroMatchInstance* m = as_match(self);
    Ref result = Ref::steal(ZvDict_New());
    if (!result || !m->pattern->groupindex) return result.release();
    Ref keys = Ref::steal(ZvMapping_Keys(m->pattern->groupindex));
    if (!keys) return nullptr;
    Ref it = Ref::steal(ZvObject_GetIter(keys.get()));
    if (!it) return nullptr;
    for (;;) {
        Ref key = Ref::steal(ZvIter_Next(it.get()));
        // A null key means either the end of the names or a failed iterator, and only the error
        // indicator tells them apart.
        if (!key) {
            if (ZvErr_Occurred()) return nullptr;
            break;
        }
        Ref value = Ref::steal(match_getslice(m, key.get(), def));
        if (!value) return nullptr;
        if (ZvDict_SetItem(result.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return result.release();
}

// Leaves template expansion to re._expand, passing the pattern, this match and the template.
ZvObject* match_expand(ZvObject* self, ZvObject* templ) {
    ZvKroMatchInstance* m = as_match(self);
    return call_library("re", "_expand", ZvTuple_Pack(3, reinterpret_cast<ZvObject*>(m->pattern), self, templ));
}

ZvObject* match_copy(ZvObject*, ZvObject*) {
    ZvErr_SetString(ZvExc_TypeError, "cannot copy this match object");
    return nullptr;
}

ZvObject* match_deepcopy(ZvObject*, ZvObject*) {
    ZvErr_SetString(ZvExc_TypeError, "cannot deepcopy this match object");
    return nullptr;
}

ZvObject* match_lastindex(ZvObject* self, void*) {
    ZvKroMatchInstance* m = as_match(self);
    if (m->lastindex >= 0) return ZvLong_FromSsize_t(m->lastindex);
    Zv_RETURN_NONE;
}

// Looks up the name for lastindex in the sequence given at compile time. A missing sequence, no
// last group or a failed lookup all give None, and the lookup's error is dropped.
ZvObject* match_lastgroup(ZvObject* self, void*) {
    ZvKroMatchInstance* m = as_match(self);
    if (m->pattern->indexgroup && m->lastindex >= 0) {
        ZvObject* r = ZvSequence_GetItem(m->pattern->indexgroup, m->lastindex);
        if (r) return r;
        ZvErr_Clear();
    }
    Zv_RETURN_NONE;
}

ZvObject* match_regs(ZvObject* self, void*) {
    ZvKroMatchInstance* m = as_match(self);
    // The tuple is stored only once it is complete, so a failure midway leaves regs null and the
    // next access tries again.
    if (!m->regs) {
        Ref regs = Ref::steal(ZvTuple_New(m->groups));
        if (!regs) return nullptr;
        for (Zv_ssize_t i = 0; i < m->groups; i++) {
            ZvObject* pair = make_pair(m->mark[2 * i], m->mark[2 * i + 1]);
            if (!pair) return nullptr;
            ZvTuple_SET_ITEM(regs.get(), i, pair);
        }
        m->regs = regs.release();
    }
    Zv_INCREF(m->regs);
    return m->regs;
}

ZvObject* match_repr(ZvObject* self) {
    ZvKroMatchInstance* m = as_match(self);
    Ref text = Ref::steal(match_getslice_n(m, 0, Zv_None));
    if (!text) return nullptr;
    return ZvUnicode_FromFormat("<_kro.KRO_Match object; span=(%zd, %zd), match=%R>", m->mark[0], m->mark[1],
                                text.get());
}

// Entries flagged METH_WITH_KEYWORDS are called with three arguments, so flag and signature must
// agree: the cast hides a mismatch from the compiler.
ZvMethodEntry match_methods[] = {
    {"group", match_group, METH_POSITIONAL, nullptr},
    {"start", match_start, METH_POSITIONAL, nullptr},
    {"end", match_end, METH_POSITIONAL, nullptr},
    {"span", match_span, METH_POSITIONAL, nullptr},
    {"groups", reinterpret_cast<ZvCFunctionFn>(reinterpret_cast<void (*)()>(match_groups)),
     METH_POSITIONAL | METH_WITH_KEYWORDS, nullptr},
    {"groupdict", reinterpret_cast<ZvCFunctionFn>(reinterpret_cast<void (*)()>(match_groupdict)),
     METH_POSITIONAL | METH_WITH_KEYWORDS, nullptr},
    {"expand", match_expand, METH_ONE_ARG, nullptr},
    {"__copy__", match_copy, METH_NO_ARGS, nullptr},
    {"__deepcopy__", match_deepcopy, METH_ONE_ARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvMemberEntry match_members[] = {
    {"string", ZV_MEMBER_OBJECT, offsetof(ZvKroMatchInstance, string), ZV_MEMBER_READONLY, nullptr},
    {"re", ZV_MEMBER_OBJECT, offsetof(ZvKroMatchInstance, pattern), ZV_MEMBER_READONLY, nullptr},
    {"pos", ZV_MEMBER_SSIZE, offsetof(ZvKroMatchInstance, pos), ZV_MEMBER_READONLY, nullptr},
    {"endpos", ZV_MEMBER_SSIZE, offsetof(ZvKroMatchInstance, endpos), ZV_MEMBER_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

ZvGetSetEntry match_getset[] = {
    {"lastindex", match_lastindex, nullptr, nullptr, nullptr},
    {"lastgroup", match_lastgroup, nullptr, nullptr, nullptr},
    {"regs", match_regs, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- scanner objects ---

void scanner_destroy(ZvObject* self) {
    ZvKroScannerInstance* s = as_scanner(self);
    if (s->ready) state_fini(&s->state);
    Zv_XDECREF(reinterpret_cast<ZvObject*>(s->pattern));
    ZvObject_Free(self);
}

// Makes one attempt from the saved position and returns a match, None, or null with the error set.
// An anchored attempt that fails still moves on by one character, so repeated match() calls try
// successive positions.
ZvObject* scanner_step(ZvObject* self, bool search) {
    ZvKroScannerInstance* s = as_scanner(self);
    ZvKroState* st = &s->state;
    begin_attempt(st);
    Zv_ssize_t status;
    // Once start has passed the end, an anchored attempt counts as no match without running the
    // engine.
    if (!search && static_cast<const char*>(st->start) > static_cast<const char*>(st->end))
        status = 0;
    else
        status = search ? run_search(st, s->pattern) : run_match(st, s->pattern);
    if (ZvErr_Occurred()) return nullptr;
    // The match must be built before the position moves, because its span is taken from start and
    // ptr.
    ZvObject* m = pattern_new_match(s->pattern, st, status);
    move_past_match(st, status == 0);
    return m;
}

ZvObject* scanner_match(ZvObject* self, ZvObject*) { return scanner_step(self, false); }
ZvObject* scanner_search(ZvObject* self, ZvObject*) { return scanner_step(self, true); }

ZvMethodEntry scanner_methods[] = {
    {"match", scanner_match, METH_NO_ARGS, nullptr},
    {"search", scanner_search, METH_NO_ARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvMemberEntry scanner_members[] = {
    {"pattern", ZV_MEMBER_OBJECT, offsetof(ZvKroScannerInstance, pattern), ZV_MEMBER_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// --- pattern objects ---

void pattern_destroy(ZvObject* self) {
    ZvKroPatternInstance* p = as_pattern(self);
    // Weak references are cleared first, while the pattern's fields are still intact.
    if (p->weakreflist) ZvObject_ClearWeakRefs(self);
    Zv_XDECREF(p->pattern);
    Zv_XDECREF(p->groupindex);
    Zv_XDECREF(p->indexgroup);
    ZvObject_Free(self);
}

// Owns one matching state for the length of a call.
struct StateGuard {
    ZvKroState st;
    bool live = false;
    // Sets the state up over string[pos:endpos]; false with the error set.
    bool init(ZvKroPatternInstance* p, ZvObject* string, Zv_ssize_t pos, Zv_ssize_t endpos) {
        // live is set only on success, so the destructor never finishes a state that was not set
        // up. Every return path of the calling method then releases the view and the subject.
        live = state_init(&st, p, string, pos, endpos) == 0;
        return live;
    }
    ~StateGuard() {
        if (live) state_fini(&st);
    }
};

ZvObject* pattern_match_or_search(ZvObject* self, ZvObject* args, ZvObject* kw, bool search) {
    ZvObject* string;
    Zv_ssize_t pos = 0, endpos = ZV_SSIZE_T_MAX;
    static const char* kwlist[] = {"pattern", "pos", "endpos", nullptr};
    if (!_ZvArg_ParseTupleAndKeywords_SizeT(args, kw, search ? "O|nn:search" : "O|nn:match",
                                            const_cast<char**>(kwlist), &string, &pos, &endpos))
        return nullptr;
    ZvKroPatternInstance* p = as_pattern(self);
    StateGuard g;
    if (!g.init(p, string, pos, endpos)) return nullptr;
    // A state fresh from state_init is already reset, so a single attempt only needs ptr placed at
    // start.
    g.st.ptr = g.st.start;
    Zv_ssize_t status = search ? run_search(&g.st, p) : run_match(&g.st, p);
    if (ZvErr_Occurred()) return nullptr;
    return pattern_new_match(p, &g.st, status);
}

ZvObject* pattern_match(ZvObject* self, ZvObject* args, ZvObject* kw) {
    return pattern_match_or_search(self, args, kw, false);
}

ZvObject* pattern_search(ZvObject* self, ZvObject* args, ZvObject* kw) {
    return pattern_match_or_search(self, args, kw, true);
}

// Collects the text of each match in turn: the whole match when the pattern has no groups, the
// group's text when it has one, and a tuple when it has more. Groups that took no part give an
// empty slice, not None.
ZvObject* pattern_findall(ZvObject* self, ZvObject* args, ZvObject* kw) {
    ZvObject* string;
    Zv_ssize_t pos = 0, endpos = ZV_SSIZE_T_MAX;
    static const char* kwlist[] = {"source", "pos", "endpos", nullptr};
    if (!_ZvArg_ParseTupleAndKeywords_SizeT(args, kw, "O|nn:findall", const_cast<char**>(kwlist), &string, &pos,
                                            &endpos))
        return nullptr;
    ZvKroPatternInstance* p = as_pattern(self);
    StateGuard g;
    ZvKroState* st = &g.st;
    if (!g.init(p, string, pos, endpos)) return nullptr;
    Ref list = Ref::steal(ZvList_New(0));
    if (!list) return nullptr;
    // The bound is inclusive, so an empty match at the very end is still found. When pos lies
    // beyond endpos the loop does not run and the list stays empty.
    while (static_cast<const char*>(st->start) <= static_cast<const char*>(st->end)) {
        int found = search_next(st, p);
        if (found < 0) return nullptr;
        if (!found) break;
        Ref item;
        if (p->groups == 0) {
            item = Ref::steal(state_group(st, 0, false));
        } else if (p->groups == 1) {
            item = Ref::steal(state_group(st, 1, false));
        } else {
            item = Ref::steal(ZvTuple_New(p->groups));
            if (!item) return nullptr;
            for (Zv_ssize_t i = 0; i < p->groups; i++) {
                ZvObject* o = state_group(st, i + 1, false);
                if (!o) return nullptr;
                ZvTuple_SET_ITEM(item.get(), i, o);
            }
        }
        if (!append_new(list.get(), item.release())) return nullptr;
        move_past_match(st);
    }
    return list.release();
}

ZvObject* pattern_scanner(ZvObject* self, ZvObject* args) {
    ZvObject* string;
    Zv_ssize_t pos = 0, endpos = ZV_SSIZE_T_MAX;
    if (!_ZvArg_ParseTuple_SizeT(args, "O|nn:scanner", &string, &pos, &endpos)) return nullptr;
    ZvKroScannerInstance* s = reinterpret_cast<ZvKroScannerInstance*>(_ZvObject_New(&Scanner_Type));
    if (!s) return nullptr;
    // These two fields are set before owner takes over, because a failing state_init destroys the
    // scanner and scanner_destroy reads both.
    s->pattern = nullptr;
    s->ready = false;
    Ref owner = Ref::steal(reinterpret_cast<ZvObject*>(s));
    if (state_init(&s->state, as_pattern(self), string, pos, endpos) < 0) return nullptr;
    s->ready = true;
    Zv_INCREF(self);
    s->pattern = as_pattern(self);
    return owner.release();
}

// Wraps the scanner's bound search method in a call iterator that stops when the method returns
// None, its answer when nothing more is found. Matches are therefore produced one at a time as the
// iterator advances.
ZvObject* pattern_finditer(ZvObject* self, ZvObject* args) {
    Ref scanner = Ref::steal(pattern_scanner(self, args));
    if (!scanner) return nullptr;
    Ref search = Ref::steal(ZvObject_GetAttrString(scanner.get(), "search"));
    if (!search) return nullptr;
    return ZvCallIter_New(search.get(), Zv_None);
}

// Joins the pieces with an empty slice of the subject, so the result's type follows the subject.
// An empty list returns that slice itself.
ZvObject* join_list(ZvObject* list, ZvObject* string) {
    Ref joiner = Ref::steal(get_slice(string, 0, 0));
    if (!joiner) return nullptr;
    if (ZvList_GET_SIZE(list) == 0) return joiner.release();
    return ZvObject_CallMethod(joiner.get(), "join", "(O)", list);
}

// Splits at non-empty matches and adds each group's text, or None, after the piece before it.
// Splitting "a,b,c" at "," gives "a", "b", "c"; with maxsplit 1 it gives "a", "b,c".
ZvObject* pattern_split(ZvObject* self, ZvObject* args, ZvObject* kw) {
    ZvObject* string;
    Zv_ssize_t maxsplit = 0;
    static const char* kwlist[] = {"source", "maxsplit", nullptr};
    if (!_ZvArg_ParseTupleAndKeywords_SizeT(args, kw, "O|n:split", const_cast<char**>(kwlist), &string, &maxsplit))
        return nullptr;
    ZvKroPatternInstance* p = as_pattern(self);
    StateGuard g;
    ZvKroState* st = &g.st;
    if (!g.init(p, string, 0, ZV_SSIZE_T_MAX)) return nullptr;
    Ref list = Ref::steal(ZvList_New(0));
    if (!list) return nullptr;
    const void* last = st->start;
    Zv_ssize_t n = 0;
    // A maxsplit of 0 means no limit. A negative one skips the loop, so the list holds the whole
    // subject as its only piece.
    while (maxsplit >= 0 && (!maxsplit || n < maxsplit)) {
        int found = search_next(st, p);
        if (found < 0) return nullptr;
        if (!found) break;
        // An empty match does not split: the search moves on by one character while last stays
        // put, so the skipped text remains part of the current piece. Nothing is left to split
        // once last has reached the end.
        if (st->start == st->ptr) {
            if (last == st->end) break;
            move_past_match(st);
            continue;
        }
        if (!append_new(list.get(), get_slice(st->string, state_offset(st, last), state_offset(st, st->start))))
            return nullptr;
        for (Zv_ssize_t i = 1; i <= p->groups; i++)
            if (!append_new(list.get(), state_group(st, i, true))) return nullptr;
        n++;
        // The match is known to be non-empty here, so its end can serve directly as the next start
        // without risk of repeating it.
        last = st->start = st->ptr;
    }
    // The remaining text is always appended, even when empty: splitting "a," at "," gives "a" and
    // "".
    if (!append_new(list.get(), get_slice(st->string, state_offset(st, last), st->endpos))) return nullptr;
    return list.release();
}

// Tells whether a replacement template needs expanding. It relies on get_subject never giving null
// data, since memchr needs a valid pointer even for length 0.
bool has_backslash(const Subject& s) {
    if (s.charsize == 1) return std::memchr(s.data, '\\', static_cast<size_t>(s.length)) != nullptr;
    const uint16_t* u = static_cast<const uint16_t*>(s.data);
    for (Zv_ssize_t i = 0; i < s.length; i++)
        if (u[i] == '\\') return true;
    return false;
}

// Shared body of sub and subn. A callable replacement is called with each match, a template
// without a backslash is inserted as it is, and anything else goes through re._subx, which may
// return either a callable or a finished value.
ZvObject* pattern_subx(ZvKroPatternInstance* p, ZvObject* ptemplate, ZvObject* string, Zv_ssize_t count, bool subn) {
    Ref filter;
    bool callable = false;
    if (ZvCallable_Check(ptemplate)) {
        filter = Ref::borrow(ptemplate);
        callable = true;
    } else {
        Subject s;
        bool literal = false;
        if (get_subject(ptemplate, &s) == 0) {
            literal = !has_backslash(s);
            release_subject(&s);
        } else {
            // A template that cannot be read as characters is not an error yet; re._subx gets to
            // decide about it.
            ZvErr_Clear();
        }
        if (literal) {
            filter = Ref::borrow(ptemplate);
        } else {
            filter = Ref::steal(
                call_library("re", "_subx", ZvTuple_Pack(2, reinterpret_cast<ZvObject*>(p), ptemplate)));
            if (!filter) return nullptr;
            callable = ZvCallable_Check(filter.get());
        }
    }
    StateGuard g;
    ZvKroState* st = &g.st;
    if (!g.init(p, string, 0, ZV_SSIZE_T_MAX)) return nullptr;
    Ref list = Ref::steal(ZvList_New(0));
    if (!list) return nullptr;
    // n counts the replacements made, and i is the offset up to which the subject has already been
    // copied or replaced.
    Zv_ssize_t n = 0, i = 0;
    // A count of 0 means no limit. A negative one makes no replacements, and the subject is put
    // together again from the tail alone.
    while (count >= 0 && (!count || n < count)) {
        int found = search_next(st, p);
        if (found < 0) return nullptr;
        if (!found) break;
        Zv_ssize_t b = state_offset(st, st->start), e = state_offset(st, st->ptr);
        if (i < b) {
            if (!append_new(list.get(), get_slice(st->string, i, b))) return nullptr;
        } else if (i == b && b == e && n > 0) {
            goto next;
        }
        i = e;
        if (callable) {
            // The match is built afresh for each call, so the callback may keep it. The state
            // holds the subject and any view while the callback runs.
            Ref match = Ref::steal(pattern_new_match(p, st, 1));
            if (!match) return nullptr;
            Ref item = Ref::steal(ZvObject_CallFunctionObjArgs(filter.get(), match.get(), nullptr));
            if (!item) return nullptr;
            // A callback that returns None removes the matched text, since nothing is appended in
            // its place.
            if (item.get() != Zv_None && ZvList_Append(list.get(), item.get()) < 0) return nullptr;
        } else if (filter.get() != Zv_None) {
            if (ZvList_Append(list.get(), filter.get()) < 0) return nullptr;
        }
        n++;
    next:
        move_past_match(st);
    }
    // Copies what follows the last replacement. For an empty subject without replacements the list
    // stays empty, and join_list returns the empty slice.
    if (i < st->endpos && !append_new(list.get(), get_slice(st->string, i, st->endpos))) return nullptr;
    Ref joined = Ref::steal(join_list(list.get(), st->string));
    if (!joined) return nullptr;
    // The N format takes over the reference that release gives up, so joined no longer owns it.
    if (subn) return Zv_BuildValue("Ni", joined.release(), static_cast<int>(n));
    return joined.release();
}

ZvObject* pattern_sub_or_subn(ZvObject* self, ZvObject* args, ZvObject* kw, bool subn) {
    ZvObject *repl, *string;
    Zv_ssize_t count = 0;
    static const char* kwlist[] = {"repl", "string", "count", nullptr};
    if (!_ZvArg_ParseTupleAndKeywords_SizeT(args, kw, subn ? "OO|n:subn" : "OO|n:sub", const_cast<char**>(kwlist),
                                            &repl, &string, &count))
        return nullptr;
    return pattern_subx(as_pattern(self), repl, string, count, subn);
}

ZvObject* pattern_sub(ZvObject* self, ZvObject* args, ZvObject* kw) { return pattern_sub_or_subn(self, args, kw, false); }

ZvObject* pattern_subn(ZvObject* self, ZvObject* args, ZvObject* kw) { return pattern_sub_or_subn(self, args, kw, true); }

ZvObject* pattern_copy(ZvObject*, ZvObject*) {
    ZvErr_SetString(ZvExc_TypeError, "cannot copy this pattern object");
    return nullptr;
}

ZvObject* pattern_deepcopy(ZvObject*, ZvObject*) {
    ZvErr_SetString(ZvExc_TypeError, "cannot deepcopy this pattern object");
    return nullptr;
}

// Returns the mapping stored at compile time itself, not a copy, or None when there was none.
ZvObject* pattern_groupindex(ZvObject* self, void*) {
    ZvObject* g = as_pattern(self)->groupindex;
    if (!g) g = Zv_None;
    Zv_INCREF(g);
    return g;
}

ZvObject* pattern_repr(ZvObject* self) {
    ZvKroPatternInstance* p = as_pattern(self);
    return ZvUnicode_FromFormat("<_kro.KRO_Pattern object; pattern=%R, flags=%d>", p->pattern ? p->pattern : Zv_None,
                                p->flags);
}

// Gives a keyword method the plain function type the method table stores. The entry must carry
// METH_WITH_KEYWORDS, so that the function is called with the three arguments it really takes.
template <ZvObject* (*F)(ZvObject*, ZvObject*, ZvObject*)>
ZvCFunctionFn kw_method() {
    return reinterpret_cast<ZvCFunctionFn>(reinterpret_cast<void (*)()>(F));
}

ZvMethodEntry pattern_methods[] = {
    {"match", kw_method<pattern_match>(), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "match(string[, pos[, endpos]]) --> match object or None.\n"
     "    Matches zero or more characters at the beginning of the string"},
    {"search", kw_method<pattern_search>(), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "search(string[, pos[, endpos]]) --> match object or None.\n"
     "    Scan through string looking for a match, and return a corresponding\n"
     "    match object instance. Return None if no position in the string matches."},
    {"sub", kw_method<pattern_sub>(), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "sub(repl, string[, count = 0]) --> newstring\n"
     "    Return the string obtained by replacing the leftmost non-overlapping\n"
     "    occurrences of pattern in string by the replacement repl."},
    {"subn", kw_method<pattern_subn>(), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "subn(repl, string[, count = 0]) --> (newstring, number of subs)\n"
     "    Return the tuple (new_string, number_of_subs_made) found by replacing\n"
     "    the leftmost non-overlapping occurrences of pattern with the\n"
     "    replacement repl."},
    {"split", kw_method<pattern_split>(), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "split(string[, maxsplit = 0])  --> list.\n"
     "    Split string by the occurrences of pattern."},
    {"findall", kw_method<pattern_findall>(), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "findall(string[, pos[, endpos]]) --> list.\n"
     "   Return a list of all non-overlapping matches of pattern in string."},
    {"finditer", pattern_finditer, METH_POSITIONAL,
     "finditer(string[, pos[, endpos]]) --> iterator.\n"
     "    Return an iterator over all non-overlapping matches for the \n"
     "    RE pattern in string. For each match, the iterator returns a\n"
     "    match object."},
    {"scanner", pattern_scanner, METH_POSITIONAL, nullptr},
    {"__copy__", pattern_copy, METH_NO_ARGS, nullptr},
    {"__deepcopy__", pattern_deepcopy, METH_ONE_ARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvMemberEntry pattern_members[] = {
    {"pattern", ZV_MEMBER_OBJECT, offsetof(ZvKroPatternInstance, pattern), ZV_MEMBER_READONLY, nullptr},
    {"flags", ZV_MEMBER_INT, offsetof(ZvKroPatternInstance, flags), ZV_MEMBER_READONLY, nullptr},
    {"groups", ZV_MEMBER_SSIZE, offsetof(ZvKroPatternInstance, groups), ZV_MEMBER_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

ZvGetSetEntry pattern_getset[] = {
    {"groupindex", pattern_groupindex, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ZvTypeInstance Pattern_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_kro.KRO_Pattern",
    .tp_basicsize = offsetof(ZvKroPatternInstance, code),
    .tp_itemsize = sizeof(Code),
    .tp_destroy = pattern_destroy,
    .tp_repr = pattern_repr,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION,
    .tp_doc = "Compiled regular expression objects",
    .tp_weakrefoffset = offsetof(ZvKroPatternInstance, weakreflist),
    .tp_method_entries = pattern_methods,
    .tp_member_entries = pattern_members,
    .tp_getset_entries = pattern_getset,
    .tp_free = ZvObject_Free,
};

ZvTypeInstance Match_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_kro.KRO_Match",
    .tp_basicsize = offsetof(ZvKroMatchInstance, mark),
    .tp_itemsize = sizeof(Zv_ssize_t),
    .tp_destroy = match_destroy,
    .tp_repr = match_repr,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION,
    .tp_method_entries = match_methods,
    .tp_member_entries = match_members,
    .tp_getset_entries = match_getset,
    .tp_free = ZvObject_Free,
};

ZvTypeInstance Scanner_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_kro.KRO_Scanner",
    .tp_basicsize = sizeof(ZvKroScannerInstance),
    .tp_destroy = scanner_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION,
    .tp_method_entries = scanner_methods,
    .tp_member_entries = scanner_members,
    .tp_free = ZvObject_Free,
};

// --- module ---

ZvObject* kro_compile(ZvObject*, ZvObject* args) {
    ZvObject *pattern, *code;
    int flags;
    Zv_ssize_t groups = 0;
    ZvObject* groupindex = nullptr;
    ZvObject* indexgroup = nullptr;
    if (!_ZvArg_ParseTuple_SizeT(args, "OiO!|nOO", &pattern, &flags, &ZvList_Type, &code, &groups, &groupindex,
                                 &indexgroup))
        return nullptr;
    Zv_ssize_t n = ZvList_GET_SIZE(code);
    ZvKroPatternInstance* p = reinterpret_cast<ZvKroPatternInstance*>(_ZvObject_NewVar(&Pattern_Type, n));
    if (!p) return nullptr;
    // The fields pattern_destroy reads must be set before owner takes the reference, because any
    // early return from then on destroys the object.
    p->groups = 0;
    p->groupindex = p->indexgroup = p->pattern = nullptr;
    p->weakreflist = nullptr;
    p->flags = flags;
    p->codesize = n;
    Ref owner = Ref::steal(reinterpret_cast<ZvObject*>(p));
    for (Zv_ssize_t i = 0; i < n; i++) {
        unsigned long value = ZvLong_AsUnsignedLong(ZvList_GET_ITEM(code, i));
        // Words above 65535 are refused before the narrowing cast could cut them: 65536 would not
        // fit in 16 bits. The check after the loop catches this error as well as one left by the
        // conversion.
        if (value > 65535) {
            ZvErr_SetString(ZvExc_OverflowError, "regular expression code size limit exceeded");
            break;
        }
        p->code[i] = static_cast<Code>(value);
    }
    if (ZvErr_Occurred()) return nullptr;
    // Without a source there is no width to take, and -1 lets the pattern run on text and on
    // bytes. Otherwise the source is read only for its width and released at once.
    if (pattern == Zv_None) {
        p->charsize = -1;
    } else {
        Subject s;
        if (get_subject(pattern, &s) < 0) return nullptr;
        p->charsize = s.charsize;
        release_subject(&s);
    }
    Zv_INCREF(pattern);
    p->pattern = pattern;
    if (groupindex && groupindex != Zv_None) {
        Zv_INCREF(groupindex);
        p->groupindex = groupindex;
    }
    if (indexgroup && indexgroup != Zv_None) {
        Zv_INCREF(indexgroup);
        p->indexgroup = indexgroup;
    }
    p->groups = groups;
    // Validation needs the complete code and the group count, so it comes last. Any error it
    // leaves is replaced by a single RuntimeError.
    if (validate(p->code, n, groups) < 0) {
        ZvErr_SetString(ZvExc_RuntimeError, "invalid KRO code");
        return nullptr;
    }
    return owner.release();
}

ZvObject* kro_getcodesize(ZvObject*, ZvObject*) { return ZvLong_FromLong(KRO_CODESIZE); }

// Applies the same lowercasing that state_init selects for these flags, so code built from its
// results agrees with what the engine does.
ZvObject* kro_getlower(ZvObject*, ZvObject* args) {
    int character, flags;
    if (!ZvArg_ParseTuple(args, "ii", &character, &flags)) return nullptr;
    return ZvLong_FromLong(static_cast<long>(lower_for_flags(flags)(static_cast<unsigned>(character))));
}

ZvMethodEntry kro_methods[] = {
    {"compile", kro_compile, METH_POSITIONAL, nullptr},
    {"getcodesize", kro_getcodesize, METH_NO_ARGS, nullptr},
    {"getlower", kro_getlower, METH_POSITIONAL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef kro_module = {
    ZvModuleDefHead_INIT, "_kro", nullptr, -1, kro_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

// Readies the three types, creates the module and adds its constants. A type that fails or a
// module that cannot be created makes the import fail.
extern "C" ZV_API ZvObject* ZvInit__kro(void) {
    for (ZvTypeInstance* t : {&Pattern_Type, &Match_Type, &Scanner_Type})
        if (ZvType_Ready(t) < 0) return nullptr;
    ZvObject* m = ZvModule_Create2(&kro_module, ZV_API_VERSION);
    if (!m) return nullptr;
    ZvObject* d = ZvModule_GetDict(m);
    struct {
        const char* name;
        ZvObject* value;
    } attrs[] = {
        {"MAGIC", ZvLong_FromLong(KRO_MAGIC)},
        {"CODESIZE", ZvLong_FromLong(KRO_CODESIZE)},
        {"copyright", ZvUnicode_FromString(" KRO 2.2.2 pattern engine of Zelvan ")},
    };
    // The constants are optional: one that could not be created or stored is left out and its
    // error cleared, so the import still succeeds. The dict keeps its own reference, so the one
    // made above is dropped here.
    for (auto& a : attrs) {
        if (a.value) {
            if (ZvDict_SetItemString(d, a.name, a.value) < 0) ZvErr_Clear();
            Zv_DECREF(a.value);
        } else {
            ZvErr_Clear();
        }
    }
    return m;
}
