// The zvexpat module: an event-driven XML parser over the system expat. Each expat event
// whose handler is set becomes a call of that language-level handler inside a synthetic
// frame named for the event kind, so tracebacks, the profiler and the tracer see it.
// The module also publishes expat's entry points in a capsule for _nodegrove.
#include "zelvan.h"
#include "ref.hpp"
#include "expat_encoding.hpp"
#include "zvexpat_capi.hpp"

#include <expat.h>

#include <climits>
#include <cstring>
#include <utility>

namespace {

using zv::Ref;

// Capacity in bytes of the text buffer until buffer_size is assigned. It is just a number at
// first: no memory is taken until buffering is turned on.
constexpr int kDefaultBufferSize = 8192;
// Size of one ParseFile chunk. The same value goes to XML_GetBuffer and to read(), so whatever
// readinst accepts fits the memory expat handed out.
constexpr int kReadSize = 2048;

// The exception class, made once by the module init function and kept in this global. set_error
// calls it to build instances, so it must exist before a parser can report anything.
ZvObject* ErrorObject = nullptr;
// Byte values 0..255 and a NUL: decoded by a codec to learn a single-byte encoding.
char template_buffer[257];

// The language-level parser object around one expat parser. The trampolines reach it through
// expat's user data, so this object has to outlive the expat parser it owns.
struct XmlParser {
    ZV_OBJECT_HEAD
    XML_Parser parser;
    // Nonzero makes make_attributes build a flat list of names and values instead of a dict.
    int ordered_attributes;
    // Nonzero limits make_attributes to the attributes written in the start tag and leaves out
    // those defaulted from the DTD.
    int specified_attributes;
    // Set by call_handler around a language-level call. GetInputContext returns data only while it
    // is set, and sethandler reads it to decide how a character-data handler is removed.
    int in_callback;
    // Set while Parse or ParseFile runs: expat keeps one parse state per parser.
    int parsing;
    // Remembers the value last given to XML_SetReturnNSTriplet, so that the attribute can be read
    // back.
    int namespace_prefixes;
    // Collects adjacent pieces of character data. Null means buffering is off; there is no
    // separate flag, and buffer_text is answered from this pointer.
    char* buffer;
    int buffer_size;
    // Bytes waiting in buffer. It must return to zero whenever the text is delivered or the buffer
    // is replaced, or old text would be delivered again.
    int buffer_used;
    // Dict mapping a string to itself, used to share repeated names; null turns sharing off. The
    // reference is owned, and external-entity parsers use the same dict as their parent.
    ZvObject* intern;
    // Array of kRows owned references indexed by Row; null means no handler for that event. It is
    // itself null until finish_parser has run, so code reachable before then, such as traverse and
    // dealloc, must test it.
    ZvObject** handlers;
    // The parser an external-entity parser was made from: expat reads the parent's
    // state while the child lives, so the child keeps it alive.
    ZvObject* parent;
};

// Declared ahead of its definition because alloc_parser needs the type's address, while the type's
// slots need functions that come after alloc_parser.
extern ZvTypeInstance Xmlparsetype;

// What the module knows about one event kind: the attribute name, the function that switches its
// trampoline on or off in expat, and the code object for its synthetic frame. The table is shared
// by all parsers.
struct HandlerEntry {
    const char* name;
    void (*install)(XML_Parser, bool on);
    // Starts null and is filled by getcode on first use. The reference is then kept for the life
    // of the process.
    ZvCodeInstance* code;
};

// Indexes both handler_info and XmlParser::handlers. The order here must match the order of the
// initialisers of handler_info, since nothing but position connects a trampoline with its name and
// installer. kRows comes last and so equals the number of kinds, 22.
enum Row {
    StartElement, EndElement, ProcessingInstruction, CharacterData, UnparsedEntityDecl,
    NotationDecl, StartNamespaceDecl, EndNamespaceDecl, Comment, StartCdataSection,
    EndCdataSection, Default, DefaultHandlerExpand, NotStandalone, ExternalEntityRef,
    StartDoctypeDecl, EndDoctypeDecl, EntityDecl, XmlDecl, ElementDecl, AttlistDecl,
    SkippedEntity, kRows
};

// The initialisers take the addresses of the trampolines, and the trampolines reach back into this
// table through getcode and clear_handlers, so it has to be declared before either.
extern HandlerEntry handler_info[kRows + 1];

XmlParser* parser_of(void* user_data) { return static_cast<XmlParser*>(user_data); }

// ---- Errors --------------------------------------------------------------------------

// An ExpatError for code at the parser's position; text, when given, replaces expat's own.
ZvObject* set_error(XmlParser* self, enum XML_Error code, const char* text = nullptr) {
    XML_Parser parser = self->parser;
    int lineno = static_cast<int>(XML_GetErrorLineNumber(parser));
    int column = static_cast<int>(XML_GetErrorColumnNumber(parser));
    if (!text) text = XML_ErrorString(code);
    // At most 200 bytes of text, 16 of fixed wording and two ints of up to 11 characters make 238,
    // plus the NUL, so 256 is enough without truncation. Raising the 200 means raising this too.
    char buffer[256];
    snprintf(buffer, sizeof buffer, "%.200s: line %i, column %i", text ? text : "", lineno, column);
    Ref err = Ref::steal(ZvObject_CallFunction(ErrorObject, "(s)", buffer));
    if (!err) return nullptr;
    // Parallel to values below: "offset" carries the column. A new attribute needs an entry in
    // both arrays and a larger loop bound.
    static constexpr const char* kNames[] = {"code", "offset", "lineno"};
    const long values[] = {static_cast<long>(code), column, lineno};
    for (int i = 0; i < 3; i++) {
        Ref v = Ref::steal(ZvLong_FromLong(values[i]));
        // If an attribute cannot be made or set, that failure is left as the pending error in
        // place of the ExpatError.
        if (!v || ZvObject_SetAttrString(err.get(), kNames[i], v.get()) < 0) return nullptr;
    }
    ZvErr_SetObject(reinterpret_cast<ZvObject*>(Zv_TYPE(err.get())), err.get());
    return nullptr;
}

// ---- Conversions ---------------------------------------------------------------------

Ref decode(const XML_Char* s) {
    // Expat passes null for parts that a declaration omits, such as a missing public identifier.
    // Handlers then receive None.
    if (!s) return Ref::borrow(Zv_None);
    return Ref::steal(ZvUnicode_DecodeUTF8(s, static_cast<Zv_ssize_t>(strlen(s)), "strict"));
}

// For text that expat delivers as pointer and length, without a terminating NUL; decode would run
// past its end.
Ref decode_len(const XML_Char* s, int len) {
    if (!s) return Ref::borrow(Zv_None);
    return Ref::steal(ZvUnicode_DecodeUTF8(s, len, "strict"));
}

// Returns the first string object seen with this text, so an element name that occurs a thousand
// times is one object in the handlers' arguments. Entries stay in the dict as long as it lives,
// which is why names come through here and free text goes through decode.
Ref string_intern(XmlParser* self, const XML_Char* s) {
    Ref result = decode(s);
    if (!result || !self->intern) return result;
    ZvObject* value = ZvDict_GetItem(self->intern, result.get());
    if (value) return Ref::borrow(value);
    // The string is both key and value, so the lookup above can hand back the stored object
    // itself.
    if (ZvDict_SetItem(self->intern, result.get(), result.get()) < 0) return {};
    return result;
}

Ref integer(long v) { return Ref::steal(ZvLong_FromLong(v)); }

// A tuple of the given items; null when any of them is (its error stays set).
template <class... R>
Ref pack(R&&... items) {
    // Each argument is a temporary Ref that is moved in, so the references of a tuple that cannot
    // be completed are dropped on return. Callers may therefore nest conversions without checking
    // them one by one.
    constexpr Zv_ssize_t n = sizeof...(items);
    // Events without arguments still need a tuple for the call. They take a branch of their own
    // because an array of zero elements is not valid C++.
    if constexpr (n == 0) {
        return Ref::steal(ZvTuple_New(0));
    } else {
        Ref parts[] = {std::move(items)...};
        for (auto& p : parts)
            if (!p) return {};
        Ref t = Ref::steal(ZvTuple_New(n));
        if (!t) return {};
        // ZvTuple_SET_ITEM takes over the reference, hence release(); keeping it in parts as well
        // would drop it twice.
        for (Zv_ssize_t i = 0; i < n; i++) ZvTuple_SET_ITEM(t.get(), i, parts[i].release());
        return t;
    }
}

// Turns expat's content-model tree into nested tuples of type, quantifier, name and children,
// depth first. For the model (b, c?) the result is (6, 0, None, ((4, 0, 'b', ()), (4, 1, 'c',
// ()))): a sequence without a name of its own, holding two names, the second optional. The numbers
// are those published in zvexpat.model.
Ref conv_content_model(XmlParser* self, const XML_Content* model) {
    Ref children = Ref::steal(ZvTuple_New(model->numchildren));
    if (!children) return {};
    for (unsigned i = 0; i < model->numchildren; i++) {
        Ref child = conv_content_model(self, &model->children[i]);
        if (!child) return {};
        // The children tuple owns each child from here on, so an early return at a later child
        // releases those already converted.
        ZvTuple_SET_ITEM(children.get(), i, child.release());
    }
    return pack(integer(model->type), integer(model->quant), string_intern(self, model->name),
                std::move(children));
}

// ---- Hooks and synthetic frames ------------------------------------------------------

int trace_frame(ZvThreadState* ts, ZvFrameInstance* f, int event, ZvObject* arg) {
    // A hook runs language code that may itself parse XML. trace_active is raised around each hook
    // call so that events caused by the hook are not reported back to it.
    if (!ts->hooks_enabled || ts->trace_active) return 0;
    if (ts->profile_hook) {
        ts->trace_active++;
        int r = ts->profile_hook(ts->profile_arg, f, event, arg);
        // The hook may have removed or replaced itself or the other one, so the summary flag is
        // computed again from both pointers.
        ts->hooks_enabled = ts->profile_hook != nullptr || ts->trace_hook != nullptr;
        ts->trace_active--;
        // A nonzero result means the hook failed; the trace hook is then skipped and the caller
        // gives up on the event.
        if (r) return r;
    }
    if (ts->trace_hook) {
        ts->trace_active++;
        int r = ts->trace_hook(ts->trace_arg, f, event, arg);
        ts->hooks_enabled = ts->profile_hook != nullptr || ts->trace_hook != nullptr;
        ts->trace_active--;
        return r;
    }
    return 0;
}

// Reports a handler's exception to the hooks. The exception has to be taken off the thread state
// first, because a hook cannot run properly with an error pending, and it is put back afterwards
// unless the hook itself failed.
int trace_frame_exc(ZvThreadState* ts, ZvFrameInstance* f) {
    if (!ts->trace_hook) return 0;
    ZvObject *type, *value, *traceback;
    ZvErr_Fetch(&type, &value, &traceback);
    // The value may be absent, but a tuple cannot hold null, so None takes its place. The added
    // reference matches the one released or restored below.
    if (!value) {
        value = Zv_None;
        Zv_INCREF(value);
    }
    ZvObject* arg = ZvTuple_Pack(3, type, value, traceback ? traceback : Zv_None);
    if (!arg) {
        // With no memory for the argument the hook is passed over, and the handler's own exception
        // is put back as if tracing were off.
        ZvErr_Restore(type, value, traceback);
        return 0;
    }
    int err = trace_frame(ts, f, TRACE_EVENT_EXCEPTION, arg);
    Zv_DECREF(arg);
    if (err == 0) {
        ZvErr_Restore(type, value, traceback);
    } else {
        // The hook failed and left its own error pending. That one stands, and the handler's
        // exception is dropped.
        Zv_XDECREF(type);
        Zv_XDECREF(value);
        Zv_XDECREF(traceback);
    }
    return err;
}

// Builds the code object for a kind the first time it is called and caches it in the table, so
// later events of that kind, from whatever parser, cost one pointer test.
ZvCodeInstance* getcode(int row) {
    HandlerEntry& e = handler_info[row];
    if (e.code) return e.code;
    Ref empty_bytes = Ref::steal(ZvBytes_FromString(""));
    Ref empty_tuple = Ref::steal(ZvTuple_New(0));
    Ref filename = Ref::steal(ZvUnicode_DecodeFSDefault(__FILE__));
    // The kind is the row's name without "Handler"; DefaultHandlerExpand keeps its name.
    size_t len = strlen(e.name);
    // "Handler" has 7 letters: "StartElementHandler" has 19, which leaves the 12 of
    // "StartElement". DefaultHandlerExpand does not end in that word, and cutting it would also
    // garble the name that tells it apart from "Default".
    if (row != DefaultHandlerExpand) len -= 7;
    Ref name = Ref::steal(ZvUnicode_FromStringAndSize(e.name, static_cast<Zv_ssize_t>(len)));
    if (!empty_bytes || !empty_tuple || !filename || !name) return nullptr;
    ZvObject* t = empty_tuple.get();
    // First lines: one per kind, so the frames of different kinds are told apart.
    e.code = ZvCode_New(0, 0, 0, 0, 0, empty_bytes.get(), t, t, t, t, t, filename.get(), name.get(),
                        1000 + row, empty_bytes.get());
    return e.code;
}

// Created on first need and kept, so that repeated calls from outside language code share one
// dict.
ZvObject* empty_globals = nullptr;

// Runs func inside a frame pushed by hand: push the frame, report the call, call, report the
// result or the exception, pop the frame. An empty result means an error is pending, whether it
// came from the handler, from a hook or from building the frame.
Ref call_with_frame(int row, ZvObject* func, ZvObject* args) {
    ZvCodeInstance* code = getcode(row);
    if (!code) return {};
    ZvThreadState* ts = _ZvThreadState_Current;
    ZvObject* globals = ZvEval_GetGlobals();
    if (!globals) {
        // A frame needs a globals dict; outside any frame an empty one stands in.
        if (!empty_globals && !(empty_globals = ZvDict_New())) return {};
        globals = empty_globals;
    }
    ZvFrameInstance* f = ZvFrame_New(ts, code, globals, nullptr);
    if (!f) return {};
    ts->frame = f;
    Ref res;
    // A hook that fails on the call event prevents the call: func does not run, and res stays
    // empty.
    if (trace_frame(ts, f, TRACE_EVENT_CALL, Zv_None) == 0) {
        res = Ref::steal(ZvEval_CallObjectWithKeywords(func, args, nullptr));
        if (!res) {
            // An exception raised in language code already carries a traceback. A callable without
            // a frame of its own leaves none, and then the synthetic frame is recorded so that the
            // event kind still appears.
            if (!ts->error_traceback) ZvTraceBack_Here(f);
            // The result is not needed: res is empty either way, and the function leaves pending
            // whichever error is to be reported.
            trace_frame_exc(ts, f);
        } else if (trace_frame(ts, f, TRACE_EVENT_RETURN, res.get())) {
            // The handler succeeded but the hook did not. Dropping the result makes the caller
            // treat the event as failed, in line with the pending error.
            res.reset();
        }
    }
    // The previous frame must be current again before the reference is dropped, or the thread
    // state could point at a freed frame.
    ts->frame = f->f_back;
    Zv_DECREF(f);
    return res;
}

// ---- Handler dispatch ------------------------------------------------------------------

extern "C" {
// Takes the place of the character-data trampoline when text may still arrive in the middle of a
// callback but nobody is to receive it.
static void XMLCALL zvexpat_noop_character_data(void*, const XML_Char*, int) {}
// Returning 0 tells expat that the entity could not be handled, which ends the parse with
// XML_ERROR_EXTERNAL_ENTITY_HANDLING. flag_error installs it so that a failed parse does not skip
// an entity and carry on.
static int XMLCALL zvexpat_refuse_external_entity(XML_Parser, const XML_Char*, const XML_Char*,
                                                  const XML_Char*, const XML_Char*) {
    return 0;
}
}

// Empties the slots. With initial true the array is fresh from the allocator and its contents are
// garbage, so the old values must not be released, and expat has nothing of ours to uninstall.
// Otherwise each reference is dropped and the trampoline removed from expat.
void clear_handlers(XmlParser* self, bool initial) {
    for (int i = 0; i < kRows; i++) {
        ZvObject* old = self->handlers[i];
        // The slot is emptied before the release, because dropping the last reference to a handler
        // can run code that looks at this parser.
        self->handlers[i] = nullptr;
        if (!initial) {
            Zv_XDECREF(old);
            handler_info[i].install(self->parser, false);
        }
    }
}

// Puts the parser out of action after a failure: with all slots empty and the trampolines gone,
// the rest of the input cannot start language code while the exception waits for Parse to return
// it.
void flag_error(XmlParser* self) {
    clear_handlers(self, false);
    XML_SetExternalEntityRefHandler(self->parser, zvexpat_refuse_external_entity);
}

// A handler after a failure: expat is stopped so no language code runs with an
// exception pending, and the first error is the one Parse raises.
bool error_pending(XmlParser* self) {
    if (!ZvErr_Occurred()) [[likely]] return false;
    // XML_FALSE makes the stop final, not resumable. XML_Parse then returns an error status, and
    // get_parse_result prefers the pending exception to expat's "aborted" code.
    XML_StopParser(self->parser, XML_FALSE);
    return true;
}

// The single way from an expat event to a language-level handler. The caller must have checked
// that the slot is filled. On failure expat is stopped and the handlers are cleared, so a caller
// with nothing else to undo can ignore the empty result.
Ref call_handler(XmlParser* self, int row, ZvObject* args) {
    // The handler may replace itself; the call holds its own reference.
    Ref func = Ref::borrow(self->handlers[row]);
    self->in_callback = 1;
    Ref res = call_with_frame(row, func.get(), args);
    self->in_callback = 0;
    if (!res) {
        XML_StopParser(self->parser, XML_FALSE);
        flag_error(self);
    }
    return res;
}

// Delivers text at once, whether it comes from expat or from the buffer. Returns -1 with an error
// pending. Without a handler the text is dropped and that counts as success.
int call_character_handler(XmlParser* self, const XML_Char* data, int len) {
    if (!self->handlers[CharacterData]) return 0;
    // The text is copied into a string object before the handler runs, so the handler may free or
    // resize the buffer that data points into.
    Ref args = pack(decode_len(data, len));
    Ref res;
    if (args) res = call_handler(self, CharacterData, args.get());
    if (!res) {
        // call_handler has already cleared the handlers when the call itself failed. This covers
        // the other case, where the text could not be decoded and no call was made.
        if (!args) flag_error(self);
        // Must follow flag_error, which leaves expat without a character-data handler; the rest of
        // a run of text may still be delivered before expat stops.
        XML_SetCharacterDataHandler(self->parser, zvexpat_noop_character_data);
        return -1;
    }
    return 0;
}

int flush_character_buffer(XmlParser* self) {
    if (!self->buffer || self->buffer_used == 0) return 0;
    int used = self->buffer_used;
    // Reset before the call, not after. The handler may assign buffer_text or buffer_size, which
    // flush again, and with the old count still in place the same text would be delivered twice.
    self->buffer_used = 0;
    return call_character_handler(self, self->buffer, used);
}

// Steps common to every handler but the character-data one: nothing happens without a
// handler; the buffered text goes first, and that flush may have removed the handler.
bool handler_ready(XmlParser* self, int row) {
    if (!self->handlers[row] || error_pending(self)) return false;
    if (flush_character_buffer(self) < 0) return false;
    return self->handlers[row] != nullptr;
}

// Finishes an event whose result does not matter. An empty args means a conversion failed with its
// error pending: the handlers are cleared, expat reads on without them, and the error is raised
// when the parse returns.
void dispatch(XmlParser* self, int row, Ref args) {
    if (!args) {
        flag_error(self);
        return;
    }
    Ref res = call_handler(self, row, args.get());
}

// For the events whose handler answers expat. Any failure becomes 0, which for both users,
// not-standalone and external-entity, tells expat to end the parse with an error.
int dispatch_int(XmlParser* self, int row, Ref args) {
    if (!args) {
        flag_error(self);
        return 0;
    }
    Ref res = call_handler(self, row, args.get());
    if (!res) return 0;
    long v = ZvLong_AsLong(res.get());
    // -1 is also a valid answer from a handler, so the error indicator decides. This branch
    // catches results that are not integers, None from a handler without a return statement
    // included.
    if (v == -1 && ZvErr_Occurred()) {
        XML_StopParser(self->parser, XML_FALSE);
        flag_error(self);
        return 0;
    }
    return static_cast<int>(v);
}

// Builds the attribute argument of a start tag. Expat gives an array of alternating names and
// values that ends with null, so max counts entries, not attributes: a="1" b="2" gives 4. Returns
// empty with an error pending.
Ref make_attributes(XmlParser* self, const XML_Char** atts) {
    int max = 0;
    if (self->specified_attributes) {
        // Expat also counts names and values separately here and places the specified pairs before
        // the defaulted ones, so stopping at this index leaves out just the defaults.
        max = XML_GetSpecifiedAttributeCount(self->parser);
    } else {
        while (atts[max]) max += 2;
    }
    // The list is created at its final length and filled by index, giving [a, 1, b, 2]. max must
    // therefore be known before this point.
    Ref container = Ref::steal(self->ordered_attributes ? ZvList_New(max) : ZvDict_New());
    if (!container) return {};
    for (int i = 0; i < max; i += 2) {
        Ref name = string_intern(self, atts[i]);
        // The value is not decoded once the name has failed, so the first error is the one that
        // stays. Values are not interned, because they rarely repeat.
        Ref value = name ? decode(atts[i + 1]) : Ref();
        if (!value) {
            flag_error(self);
            return {};
        }
        if (self->ordered_attributes) {
            // The list takes over both references. The dict branch below keeps its own, so there
            // the Refs release theirs as usual.
            ZvList_SET_ITEM(container.get(), i, name.release());
            ZvList_SET_ITEM(container.get(), i + 1, value.release());
        } else if (ZvDict_SetItem(container.get(), name.get(), value.get()) < 0) {
            flag_error(self);
            return {};
        }
    }
    return container;
}

extern "C" {

// Does not go through dispatch because the attribute container has its own error handling:
// make_attributes clears the handlers itself when a pair cannot be converted.
static void XMLCALL zvexpat_start_element(void* ud, const XML_Char* name, const XML_Char** atts) {
    XmlParser* self = parser_of(ud);
    if (!handler_ready(self, StartElement)) return;
    Ref container = make_attributes(self, atts);
    if (!container) return;
    // A failing name conversion leaves its error pending; the next event stops expat.
    Ref args = pack(string_intern(self, name), std::move(container));
    if (!args) return;
    Ref res = call_handler(self, StartElement, args.get());
}

static void XMLCALL zvexpat_end_element(void* ud, const XML_Char* name) {
    XmlParser* self = parser_of(ud);
    if (handler_ready(self, EndElement)) dispatch(self, EndElement, pack(string_intern(self, name)));
}

static void XMLCALL zvexpat_processing_instruction(void* ud, const XML_Char* target,
                                                   const XML_Char* data) {
    XmlParser* self = parser_of(ud);
    if (handler_ready(self, ProcessingInstruction))
        dispatch(self, ProcessingInstruction, pack(string_intern(self, target), decode(data)));
}

// Expat splits text as it likes, at line ends, entities and input chunks. With buffering on, the
// pieces are joined here and delivered by the next event that has a handler, by a full buffer, or
// at the end of the parse call.
static void XMLCALL zvexpat_character_data(void* ud, const XML_Char* data, int len) {
    XmlParser* self = parser_of(ud);
    if (!self->handlers[CharacterData] || error_pending(self)) return;
    if (!self->buffer) {
        call_character_handler(self, data, len);
        return;
    }
    // With 8192 bytes of space and 8000 in use, a piece of 300 makes 8300: the 8000 are delivered
    // first and the 300 then start an empty buffer. A piece that fits exactly is still added.
    if (self->buffer_used + len > self->buffer_size) {
        if (flush_character_buffer(self) < 0) return;
        // The handler may have removed itself during the flush. Text kept now would have nobody to
        // go to.
        if (!self->handlers[CharacterData]) return;
    }
    // The flush ran a handler, which may have turned buffering off or resized the buffer.
    if (!self->buffer || len > self->buffer_size) {
        call_character_handler(self, data, len);
        if (self->buffer) self->buffer_used = 0;
        return;
    }
    memcpy(self->buffer + self->buffer_used, data, static_cast<size_t>(len));
    self->buffer_used += len;
}

static void XMLCALL zvexpat_unparsed_entity_decl(void* ud, const XML_Char* entityName,
                                                 const XML_Char* base, const XML_Char* systemId,
                                                 const XML_Char* publicId,
                                                 const XML_Char* notationName) {
    XmlParser* self = parser_of(ud);
    if (handler_ready(self, UnparsedEntityDecl))
        dispatch(self, UnparsedEntityDecl,
                 pack(string_intern(self, entityName), string_intern(self, base),
                      string_intern(self, systemId), string_intern(self, publicId),
                      string_intern(self, notationName)));
}

static void XMLCALL zvexpat_notation_decl(void* ud, const XML_Char* notationName,
                                          const XML_Char* base, const XML_Char* systemId,
                                          const XML_Char* publicId) {
    XmlParser* self = parser_of(ud);
    if (handler_ready(self, NotationDecl))
        dispatch(self, NotationDecl,
                 pack(string_intern(self, notationName), string_intern(self, base),
                      string_intern(self, systemId), string_intern(self, publicId)));
}

static void XMLCALL zvexpat_start_namespace_decl(void* ud, const XML_Char* prefix,
                                                 const XML_Char* uri) {
    XmlParser* self = parser_of(ud);
    if (handler_ready(self, StartNamespaceDecl))
        dispatch(self, StartNamespaceDecl, pack(string_intern(self, prefix), string_intern(self, uri)));
}

static void XMLCALL zvexpat_end_namespace_decl(void* ud, const XML_Char* prefix) {
    XmlParser* self = parser_of(ud);
    if (handler_ready(self, EndNamespaceDecl))
        dispatch(self, EndNamespaceDecl, pack(string_intern(self, prefix)));
}

static void XMLCALL zvexpat_comment(void* ud, const XML_Char* data) {
    XmlParser* self = parser_of(ud);
    if (handler_ready(self, Comment)) dispatch(self, Comment, pack(decode(data)));
}

static void XMLCALL zvexpat_start_cdata_section(void* ud) {
    XmlParser* self = parser_of(ud);
    if (handler_ready(self, StartCdataSection)) dispatch(self, StartCdataSection, pack());
}

static void XMLCALL zvexpat_end_cdata_section(void* ud) {
    XmlParser* self = parser_of(ud);
    if (handler_ready(self, EndCdataSection)) dispatch(self, EndCdataSection, pack());
}

// Expat has one slot for its default handler. This trampoline and the expanding one share it, so
// installing either replaces the other in expat, though each keeps its own entry in handlers.
static void XMLCALL zvexpat_default(void* ud, const XML_Char* s, int len) {
    XmlParser* self = parser_of(ud);
    if (handler_ready(self, Default)) dispatch(self, Default, pack(decode_len(s, len)));
}

static void XMLCALL zvexpat_default_expand(void* ud, const XML_Char* s, int len) {
    XmlParser* self = parser_of(ud);
    if (handler_ready(self, DefaultHandlerExpand))
        dispatch(self, DefaultHandlerExpand, pack(decode_len(s, len)));
}

// Returns 0 both for an answer of 0 and when the handler could not run. Expat then fails with
// XML_ERROR_NOT_STANDALONE, and a pending exception takes precedence over that in
// get_parse_result.
static int XMLCALL zvexpat_not_standalone(void* ud) {
    XmlParser* self = parser_of(ud);
    if (!handler_ready(self, NotStandalone)) return 0;
    return dispatch_int(self, NotStandalone, pack());
}

// Unlike the other events, this one passes the expat parser itself as its first argument, so the
// object has to be fetched from the parser's user data.
static int XMLCALL zvexpat_external_entity_ref(XML_Parser parser, const XML_Char* context,
                                               const XML_Char* base, const XML_Char* systemId,
                                               const XML_Char* publicId) {
    XmlParser* self = parser_of(XML_GetUserData(parser));
    if (!handler_ready(self, ExternalEntityRef)) return 0;
    return dispatch_int(self, ExternalEntityRef,
                        pack(decode(context), string_intern(self, base),
                             string_intern(self, systemId), string_intern(self, publicId)));
}

static void XMLCALL zvexpat_start_doctype_decl(void* ud, const XML_Char* doctypeName,
                                               const XML_Char* sysid, const XML_Char* pubid,
                                               int has_internal_subset) {
    XmlParser* self = parser_of(ud);
    if (handler_ready(self, StartDoctypeDecl))
        dispatch(self, StartDoctypeDecl,
                 pack(string_intern(self, doctypeName), string_intern(self, sysid),
                      string_intern(self, pubid), integer(has_internal_subset)));
}

static void XMLCALL zvexpat_end_doctype_decl(void* ud) {
    XmlParser* self = parser_of(ud);
    if (handler_ready(self, EndDoctypeDecl)) dispatch(self, EndDoctypeDecl, pack());
}

// value is null for an external entity, and the handler gets None. For an internal one it is not
// terminated by a NUL, so value_length has to be used.
static void XMLCALL zvexpat_entity_decl(void* ud, const XML_Char* entityName,
                                        int is_parameter_entity, const XML_Char* value,
                                        int value_length, const XML_Char* base,
                                        const XML_Char* systemId, const XML_Char* publicId,
                                        const XML_Char* notationName) {
    XmlParser* self = parser_of(ud);
    if (handler_ready(self, EntityDecl))
        dispatch(self, EntityDecl,
                 pack(string_intern(self, entityName), integer(is_parameter_entity),
                      decode_len(value, value_length), string_intern(self, base),
                      string_intern(self, systemId), string_intern(self, publicId),
                      string_intern(self, notationName)));
}

// standalone is passed on as expat gives it: 1 for "yes", 0 for "no" and -1 when the declaration
// does not mention it. A missing encoding arrives as None.
static void XMLCALL zvexpat_xml_decl(void* ud, const XML_Char* version, const XML_Char* encoding,
                                     int standalone) {
    XmlParser* self = parser_of(ud);
    if (handler_ready(self, XmlDecl))
        dispatch(self, XmlDecl, pack(decode(version), decode(encoding), integer(standalone)));
}

static void XMLCALL zvexpat_element_decl(void* ud, const XML_Char* name, XML_Content* model) {
    XmlParser* self = parser_of(ud);
    if (handler_ready(self, ElementDecl))
        dispatch(self, ElementDecl, pack(string_intern(self, name), conv_content_model(self, model)));
    // Expat hands the model tree over to the handler, so it is freed on every path, including
    // those where no handler ran or the conversion failed. It comes last because the conversion
    // reads the tree.
    XML_FreeContentModel(self->parser, model);
}

// dflt is null for attributes declared #IMPLIED or #REQUIRED, and isrequired tells these two
// apart. A default together with a true isrequired means #FIXED.
static void XMLCALL zvexpat_attlist_decl(void* ud, const XML_Char* elname, const XML_Char* attname,
                                         const XML_Char* att_type, const XML_Char* dflt,
                                         int isrequired) {
    XmlParser* self = parser_of(ud);
    if (handler_ready(self, AttlistDecl))
        dispatch(self, AttlistDecl,
                 pack(string_intern(self, elname), string_intern(self, attname), decode(att_type),
                      decode(dflt), integer(isrequired)));
}

static void XMLCALL zvexpat_skipped_entity(void* ud, const XML_Char* entityName,
                                           int is_parameter_entity) {
    XmlParser* self = parser_of(ud);
    if (handler_ready(self, SkippedEntity))
        dispatch(self, SkippedEntity, pack(string_intern(self, entityName), integer(is_parameter_entity)));
}

// Single-byte encodings that expat does not know, through the codec of that name.
static int XMLCALL zvexpat_unknown_encoding(void*, const XML_Char* name, XML_Encoding* info) {
    // Gets no parser, since the handler data is registered as null. The result goes straight back
    // to expat, which treats 0 as an encoding it cannot read.
    return zv::fill_encoding_map(template_buffer, name, info);
}

}  // extern "C"

// One installer per row: install(parser, true) sets the row's trampoline, false removes it.
template <class H, void(XMLCALL* Set)(XML_Parser, H), H Trampoline>
void install(XML_Parser p, bool on) {
    Set(p, on ? Trampoline : nullptr);
}

// One initialiser per Row value, in the same order. The null entry at the end is spare: the loops
// in this module count to kRows and do not look for it. The code field is left out and so starts
// null.
HandlerEntry handler_info[kRows + 1] = {
    {"StartElementHandler", install<XML_StartElementHandler, XML_SetStartElementHandler, zvexpat_start_element>},
    {"EndElementHandler", install<XML_EndElementHandler, XML_SetEndElementHandler, zvexpat_end_element>},
    {"ProcessingInstructionHandler", install<XML_ProcessingInstructionHandler,
                                             XML_SetProcessingInstructionHandler, zvexpat_processing_instruction>},
    {"CharacterDataHandler", install<XML_CharacterDataHandler, XML_SetCharacterDataHandler, zvexpat_character_data>},
    {"UnparsedEntityDeclHandler", install<XML_UnparsedEntityDeclHandler, XML_SetUnparsedEntityDeclHandler,
                                          zvexpat_unparsed_entity_decl>},
    {"NotationDeclHandler", install<XML_NotationDeclHandler, XML_SetNotationDeclHandler, zvexpat_notation_decl>},
    {"StartNamespaceDeclHandler", install<XML_StartNamespaceDeclHandler, XML_SetStartNamespaceDeclHandler,
                                          zvexpat_start_namespace_decl>},
    {"EndNamespaceDeclHandler",
     install<XML_EndNamespaceDeclHandler, XML_SetEndNamespaceDeclHandler, zvexpat_end_namespace_decl>},
    {"CommentHandler", install<XML_CommentHandler, XML_SetCommentHandler, zvexpat_comment>},
    {"StartCdataSectionHandler",
     install<XML_StartCdataSectionHandler, XML_SetStartCdataSectionHandler, zvexpat_start_cdata_section>},
    {"EndCdataSectionHandler",
     install<XML_EndCdataSectionHandler, XML_SetEndCdataSectionHandler, zvexpat_end_cdata_section>},
    {"DefaultHandler", install<XML_DefaultHandler, XML_SetDefaultHandler, zvexpat_default>},
    {"DefaultHandlerExpand", install<XML_DefaultHandler, XML_SetDefaultHandlerExpand, zvexpat_default_expand>},
    {"NotStandaloneHandler", install<XML_NotStandaloneHandler, XML_SetNotStandaloneHandler, zvexpat_not_standalone>},
    {"ExternalEntityRefHandler",
     install<XML_ExternalEntityRefHandler, XML_SetExternalEntityRefHandler, zvexpat_external_entity_ref>},
    {"StartDoctypeDeclHandler",
     install<XML_StartDoctypeDeclHandler, XML_SetStartDoctypeDeclHandler, zvexpat_start_doctype_decl>},
    {"EndDoctypeDeclHandler", install<XML_EndDoctypeDeclHandler, XML_SetEndDoctypeDeclHandler, zvexpat_end_doctype_decl>},
    {"EntityDeclHandler", install<XML_EntityDeclHandler, XML_SetEntityDeclHandler, zvexpat_entity_decl>},
    {"XmlDeclHandler", install<XML_XmlDeclHandler, XML_SetXmlDeclHandler, zvexpat_xml_decl>},
    {"ElementDeclHandler", install<XML_ElementDeclHandler, XML_SetElementDeclHandler, zvexpat_element_decl>},
    {"AttlistDeclHandler", install<XML_AttlistDeclHandler, XML_SetAttlistDeclHandler, zvexpat_attlist_decl>},
    {"SkippedEntityHandler", install<XML_SkippedEntityHandler, XML_SetSkippedEntityHandler, zvexpat_skipped_entity>},
    {nullptr, nullptr},
};

// Maps an attribute name to its row by comparing with each name in turn, or returns -1. It is the
// first step of each attribute read, so other attributes pay for the search too.
int handler_row(const char* name) {
    for (int i = 0; i < kRows; i++)
        if (strcmp(name, handler_info[i].name) == 0) return i;
    return -1;
}

// ---- Creation and lifetime -----------------------------------------------------------

XmlParser* alloc_parser() {
    // Sets each field to an empty value before anything else can fail, because xmlparse_dealloc
    // may run on the object at any later point and decides by null tests what there is to free.
    XmlParser* self = ZvObject_GC_New(XmlParser, &Xmlparsetype);
    if (!self) return nullptr;
    self->parser = nullptr;
    self->ordered_attributes = self->specified_attributes = 0;
    self->in_callback = self->parsing = self->namespace_prefixes = 0;
    self->buffer = nullptr;
    self->buffer_size = kDefaultBufferSize;
    self->buffer_used = 0;
    self->intern = nullptr;
    self->handlers = nullptr;
    self->parent = nullptr;
    return self;
}

// Sets user data and the handler slots of a parser whose expat parser exists.
bool finish_parser(XmlParser* self) {
    // Needed for child parsers as well: an expat parser made for an external entity starts with
    // its parent's user data, and without this call its events would be dispatched on the parent
    // object.
    XML_SetUserData(self->parser, self);
    XML_SetUnknownEncodingHandler(self->parser, zvexpat_unknown_encoding, nullptr);
    self->handlers = static_cast<ZvObject**>(ZvMem_Malloc(sizeof(ZvObject*) * kRows));
    if (!self->handlers) {
        ZvErr_NoMemory();
        return false;
    }
    // Has to follow the allocation at once. The object is already tracked, and a collection in
    // between would visit uninitialised slots.
    clear_handlers(self, true);
    return true;
}

ZvObject* newxmlparseobject(const char* encoding, const char* namespace_separator, ZvObject* intern) {
    XmlParser* self = alloc_parser();
    if (!self) return nullptr;
    // Owns the new object until the end, so the error exits below destroy it simply by returning.
    Ref owner = Ref::steal(self);
    if (namespace_separator)
        self->parser = XML_ParserCreateNS(encoding, namespace_separator[0]);
    else
        self->parser = XML_ParserCreate(encoding);
    self->intern = intern;
    Zv_XINCREF(intern);
    ZvObject_GC_Track(self);
    if (!self->parser) {
        ZvErr_SetString(ZvExc_RuntimeError, "XML_ParserCreate failed");
        return nullptr;
    }
    if (!finish_parser(self)) return nullptr;
    return owner.release();
}

// Takes the object apart in a fixed order. The expat parser goes first, since a child's expat
// parser uses its parent's state and the parent object is released at the end.
void xmlparse_dealloc(ZvObject* op) {
    XmlParser* self = reinterpret_cast<XmlParser*>(op);
    ZvObject_GC_UnTrack(self);
    if (self->parser) XML_ParserFree(self->parser);
    self->parser = nullptr;
    if (self->handlers) {
        for (int i = 0; i < kRows; i++) Zv_CLEAR(self->handlers[i]);
        ZvMem_Free(self->handlers);
        self->handlers = nullptr;
    }
    if (self->buffer) ZvMem_Free(self->buffer);
    Zv_CLEAR(self->intern);
    Zv_CLEAR(self->parent);
    ZvObject_GC_Del(self);
}

// Reports the references that can close a cycle, typically a handler that is a bound method of an
// object which itself holds this parser.
int xmlparse_traverse(ZvObject* op, ZvVisitFn visit, void* arg) {
    XmlParser* self = reinterpret_cast<XmlParser*>(op);
    if (self->handlers)
        for (int i = 0; i < kRows; i++) Zv_VISIT(self->handlers[i]);
    Zv_VISIT(self->parent);
    return 0;
}

int xmlparse_clear(ZvObject* op) {
    XmlParser* self = reinterpret_cast<XmlParser*>(op);
    // Breaks such cycles by dropping the handlers. Uninstalling the trampolines needs a live expat
    // parser, which is missing when creation failed.
    if (self->handlers && self->parser) clear_handlers(self, false);
    Zv_CLEAR(self->intern);
    return 0;
}

// ---- Methods -------------------------------------------------------------------------

// Marks a parser as parsing for one Parse or ParseFile. A parse started inside another on
// the same parser (from one of its handlers, or from ParseFile's read) would run on the
// outer parse's state and buffer: it is refused with ExpatError before expat sees it, and
// the outer parse goes on.
class ParseScope {
  public:
    explicit ParseScope(XmlParser* self) : self_(self), refused_(self->parsing != 0) {
        if (refused_)
            set_error(self, XML_ERROR_UNEXPECTED_STATE, "parser is already parsing");
        else
            self->parsing = 1;
    }
    ~ParseScope() {
        // A refused scope must leave the flag alone: it belongs to the outer parse, which is still
        // running.
        if (!refused_) self_->parsing = 0;
    }
    // A copy would clear the flag when it died, while the original parse was still going on.
    ParseScope(const ParseScope&) = delete;
    ParseScope& operator=(const ParseScope&) = delete;
    bool refused() const { return refused_; }

  private:
    XmlParser* self_;
    bool refused_;
};

// Turns expat's status into the result of Parse or ParseFile. A pending exception is checked first
// because it is the cause when expat was stopped from a handler; expat's own code would only say
// that the parse was aborted.
ZvObject* get_parse_result(XmlParser* self, int rv) {
    if (ZvErr_Occurred()) return nullptr;
    if (rv == 0) return set_error(self, XML_GetErrorCode(self->parser));
    // Delivers text still in the buffer before the call returns, so two Parse calls with "ab" and
    // "cd" inside one element give two handler calls. A failure in that last handler still fails
    // the parse.
    if (flush_character_buffer(self) < 0) return nullptr;
    return ZvLong_FromLong(rv);
}

ZvObject* xmlparse_Parse(ZvObject* op, ZvObject* args) {
    XmlParser* self = reinterpret_cast<XmlParser*>(op);
    const char* s;
    int slen;
    int isfinal = 0;
    if (!ZvArg_ParseTuple(args, "s#|i:Parse", &s, &slen, &isfinal)) return nullptr;
    ParseScope scope(self);
    if (scope.refused()) return nullptr;
    // The scope lives until the result is built, so the handler called by the final flush cannot
    // start another parse either.
    return get_parse_result(self, XML_Parse(self->parser, s, slen, isfinal));
}

// One chunk of read(size) into buf: its length, or -1 with an error set.
int readinst(char* buf, int buf_size, ZvObject* meth) {
    Ref arg = Ref::steal(Zv_BuildValue("(i)", buf_size));
    if (!arg) return -1;
    // Runs language code while buf points into expat's own memory. The ParseScope held by
    // ParseFile keeps that code from parsing on the same parser, which could move the memory.
    Ref str = Ref::steal(ZvObject_Call(meth, arg.get(), nullptr));
    if (!str) return -1;
    const char* data;
    Zv_ssize_t len;
    if (ZvBytes_Check(str.get())) {
        data = ZvBytes_AS_STRING(str.get());
        len = ZvBytes_GET_SIZE(str.get());
    } else if (ZvByteArray_Check(str.get())) {
        len = ZvByteArray_GET_SIZE(str.get());
        // An empty bytearray may have no storage, so a valid pointer is supplied for the copy of
        // zero bytes.
        data = len ? ZvByteArray_AS_STRING(str.get()) : "";
    } else {
        ZvErr_Format(ZvExc_TypeError, "read() did not return a bytes object (type=%.400s)",
                     Zv_TYPE(str.get())->tp_name);
        return -1;
    }
    // Nothing obliges read() to respect the size it was asked for. A longer result is refused here
    // because the copy below would write past the end of buf.
    if (len > buf_size) {
        ZvErr_Format(ZvExc_ValueError, "read() returned too much data: %i bytes requested, %i returned",
                     buf_size, static_cast<int>(len));
        return -1;
    }
    memcpy(buf, data, static_cast<size_t>(len));
    // 0 means end of file to the caller, so an object whose read() returns an empty result early
    // ends the document there.
    return static_cast<int>(len);
}

ZvObject* xmlparse_ParseFile(ZvObject* op, ZvObject* f) {
    XmlParser* self = reinterpret_cast<XmlParser*>(op);
    Ref readmethod = Ref::steal(ZvObject_GetAttrString(f, "read"));
    if (!readmethod) {
        // Whatever error the lookup raised is replaced by the TypeError.
        ZvErr_Clear();
        ZvErr_SetString(ZvExc_TypeError, "argument must have 'read' attribute");
        return nullptr;
    }
    ParseScope scope(self);
    if (scope.refused()) return nullptr;
    // Reads straight into expat's buffer until read() returns nothing. If each read is full, a
    // file of 5000 bytes gives chunks of 2048, 2048 and 904, then an empty one that marks the end
    // of the document. Buffered text is not flushed between chunks, so it is joined across them.
    for (;;) {
        void* buf = XML_GetBuffer(self->parser, kReadSize);
        if (!buf) return ZvErr_NoMemory();
        int bytes_read = readinst(static_cast<char*>(buf), kReadSize, readmethod.get());
        if (bytes_read < 0) return nullptr;
        int rv = XML_ParseBuffer(self->parser, bytes_read, bytes_read == 0);
        // Checked after each chunk, so that read() is not called again with a handler's exception
        // pending. It can be pending even though expat reports success, for instance after a
        // failed conversion.
        if (ZvErr_Occurred()) return nullptr;
        if (!rv || bytes_read == 0) return get_parse_result(self, rv);
    }
}

ZvObject* xmlparse_SetBase(ZvObject* op, ZvObject* args) {
    XmlParser* self = reinterpret_cast<XmlParser*>(op);
    char* base;
    if (!ZvArg_ParseTuple(args, "s:SetBase", &base)) return nullptr;
    if (!XML_SetBase(self->parser, base)) return ZvErr_NoMemory();
    Zv_RETURN_NONE;
}

ZvObject* xmlparse_GetBase(ZvObject* op, ZvObject*) {
    XmlParser* self = reinterpret_cast<XmlParser*>(op);
    return decode(XML_GetBase(self->parser)).release();
}

// Outside a callback there is no current event, and the answer is None. The bytes start at the
// event and run to the end of what expat holds: offset 1000 in a context of 2048 gives 1048 bytes.
ZvObject* xmlparse_GetInputContext(ZvObject* op, ZvObject*) {
    XmlParser* self = reinterpret_cast<XmlParser*>(op);
    if (self->in_callback) {
        int offset = 0, size = 0;
        const char* buffer = XML_GetInputContext(self->parser, &offset, &size);
        if (buffer) return ZvBytes_FromStringAndSize(buffer + offset, size - offset);
    }
    Zv_RETURN_NONE;
}

// Creates a parser for the text of an external entity, to be called from an ExternalEntityRef
// handler with the context it received. The child takes over settings, handlers and the intern
// dict, and refers back to its parent.
ZvObject* xmlparse_ExternalEntityParserCreate(ZvObject* op, ZvObject* args) {
    XmlParser* self = reinterpret_cast<XmlParser*>(op);
    char* context;
    char* encoding = nullptr;
    if (!ZvArg_ParseTuple(args, "z|s:ExternalEntityParserCreate", &context, &encoding)) return nullptr;
    XmlParser* child = alloc_parser();
    if (!child) return nullptr;
    Ref owner = Ref::steal(child);
    child->buffer_size = self->buffer_size;
    // The child gets a buffer of its own if the parent is buffering. Sharing one would mix the
    // text of the two parsers.
    if (self->buffer) {
        child->buffer = static_cast<char*>(ZvMem_Malloc(static_cast<size_t>(child->buffer_size)));
        if (!child->buffer) return ZvErr_NoMemory();
    }
    child->ordered_attributes = self->ordered_attributes;
    child->specified_attributes = self->specified_attributes;
    child->namespace_prefixes = self->namespace_prefixes;
    child->parser = XML_ExternalEntityParserCreate(self->parser, context, encoding);
    // Sharing the dict makes a name in the entity the same object as that name in the main
    // document.
    child->intern = self->intern;
    Zv_XINCREF(child->intern);
    child->parent = op;
    Zv_INCREF(op);
    ZvObject_GC_Track(child);
    if (!child->parser) return ZvErr_NoMemory();
    if (!finish_parser(child)) return nullptr;
    for (int i = 0; i < kRows; i++) {
        ZvObject* handler = self->handlers[i];
        if (!handler) continue;
        Zv_INCREF(handler);
        child->handlers[i] = handler;
        // The slot is filled before the trampoline goes in, so an event cannot find the trampoline
        // installed with the slot empty. Each child holds its own references, so later changes on
        // the parent do not affect it.
        handler_info[i].install(child->parser, true);
    }
    return owner.release();
}

ZvObject* xmlparse_SetParamEntityParsing(ZvObject* op, ZvObject* args) {
    XmlParser* self = reinterpret_cast<XmlParser*>(op);
    int flag;
    if (!ZvArg_ParseTuple(args, "i", &flag)) return nullptr;
    // The result is expat's own: 0 means that the setting was not accepted, as happens once
    // parsing has begun. No exception is raised for that.
    return ZvLong_FromLong(XML_SetParamEntityParsing(self->parser, static_cast<enum XML_ParamEntityParsing>(flag)));
}

ZvObject* xmlparse_UseForeignDTD(ZvObject* op, ZvObject* args) {
    XmlParser* self = reinterpret_cast<XmlParser*>(op);
    ZvObject* flagobj = nullptr;
    if (!ZvArg_UnpackTuple(args, "UseForeignDTD", 0, 1, &flagobj)) return nullptr;
    XML_Bool flag = XML_TRUE;
    if (flagobj) {
        int t = ZvObject_IsTrue(flagobj);
        if (t < 0) return nullptr;
        flag = t ? XML_TRUE : XML_FALSE;
    }
    enum XML_Error rc = XML_UseForeignDTD(self->parser, flag);
    // Expat refuses the change after parsing has begun. The refusal becomes an ExpatError that
    // carries the position reached so far.
    if (rc != XML_ERROR_NONE) return set_error(self, rc);
    Zv_RETURN_NONE;
}

// The attributes answered by name in xmlparse_getattro, in addition to the handlers. A new setting
// has to be added here as well to show up in dir().
constexpr const char* kSettingNames[] = {
    "ErrorCode",         "ErrorLineNumber",     "ErrorColumnNumber",  "ErrorByteIndex",
    "CurrentLineNumber", "CurrentColumnNumber", "CurrentByteIndex",   "buffer_size",
    "buffer_text",       "buffer_used",         "namespace_prefixes", "ordered_attributes",
    "specified_attributes", "intern",
};

ZvObject* xmlparse_dir(ZvObject*, ZvObject*) {
    Ref list = Ref::steal(ZvList_New(0));
    if (!list) return nullptr;
    auto add = [&](const char* name) {
        Ref s = Ref::steal(ZvUnicode_FromString(name));
        return s && ZvList_Append(list.get(), s.get()) == 0;
    };
    for (int i = 0; i < kRows; i++)
        if (!add(handler_info[i].name)) return nullptr;
    for (const char* name : kSettingNames)
        if (!add(name)) return nullptr;
    return list.release();
}

ZvMethodEntry xmlparse_methods[] = {
    {"Parse", xmlparse_Parse, METH_POSITIONAL,
     "Parse(data[, isfinal])\nParse XML data.  `isfinal' should be true at end of input."},
    {"ParseFile", xmlparse_ParseFile, METH_ONE_ARG, "ParseFile(file)\nParse XML data from file-like object."},
    {"SetBase", xmlparse_SetBase, METH_POSITIONAL,
     "SetBase(base_url)\nSet the base URL for the parser."},
    {"GetBase", xmlparse_GetBase, METH_NO_ARGS, "GetBase() -> url\nReturn base URL string for the parser."},
    {"ExternalEntityParserCreate", xmlparse_ExternalEntityParserCreate, METH_POSITIONAL,
     "ExternalEntityParserCreate(context[, encoding])\n"
     "Create a parser for parsing an external entity based on the\n"
     "information passed to the ExternalEntityRefHandler."},
    {"SetParamEntityParsing", xmlparse_SetParamEntityParsing, METH_POSITIONAL,
     "SetParamEntityParsing(flag) -> success\n"
     "Controls parsing of parameter entities (including the external DTD\n"
     "subset). Possible flag values are XML_PARAM_ENTITY_PARSING_NEVER,\n"
     "XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE and\n"
     "XML_PARAM_ENTITY_PARSING_ALWAYS. Returns true if setting the flag\n"
     "was successful."},
    {"GetInputContext", xmlparse_GetInputContext, METH_NO_ARGS,
     "GetInputContext() -> string\n"
     "Return the untranslated text of the input that caused the current event.\n"
     "If the event was generated by a large amount of text (such as a start tag\n"
     "for an element with many attributes), not all of the text may be available."},
    {"UseForeignDTD", xmlparse_UseForeignDTD, METH_POSITIONAL,
     "UseForeignDTD([flag])\n"
     "Allows the application to provide an artificial external subset if one is\n"
     "not specified as part of the document instance.  This readily allows the\n"
     "use of a 'default' document type controlled by the application, while still\n"
     "getting the advantage of providing document type information to the parser.\n"
     "'flag' defaults to True if not provided."},
    {"__dir__", xmlparse_dir, METH_NO_ARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Attributes ----------------------------------------------------------------------

ZvObject* xmlparse_getattro(ZvObject* op, ZvObject* nameobj) {
    // Tries the handler names, then the settings, and then leaves the rest, methods included, to
    // the generic lookup. Handlers and settings live in the C struct, so the generic lookup would
    // not find them.
    XmlParser* self = reinterpret_cast<XmlParser*>(op);
    const char* name = "";
    if (ZvUnicode_Check(nameobj)) {
        name = _ZvUnicode_AsString(nameobj);
        if (!name) return nullptr;
    }
    int row = handler_row(name);
    if (row >= 0) {
        // An empty slot reads as None, the same value that clears it when assigned.
        ZvObject* h = self->handlers[row] ? self->handlers[row] : Zv_None;
        Zv_INCREF(h);
        return h;
    }
    XML_Parser p = self->parser;
    // Tests the first letter to spare other names the string comparisons below. Handler names with
    // these initials have been answered already.
    if (name[0] == 'E' || name[0] == 'C') {
        if (!strcmp(name, "ErrorCode")) return ZvLong_FromLong(XML_GetErrorCode(p));
        // The Error and Current names give the same number, because expat keeps a single position
        // and its error functions are other names for the current-position ones.
        if (!strcmp(name, "ErrorLineNumber") || !strcmp(name, "CurrentLineNumber"))
            return ZvLong_FromLong(static_cast<long>(XML_GetErrorLineNumber(p)));
        if (!strcmp(name, "ErrorColumnNumber") || !strcmp(name, "CurrentColumnNumber"))
            return ZvLong_FromLong(static_cast<long>(XML_GetErrorColumnNumber(p)));
        if (!strcmp(name, "ErrorByteIndex") || !strcmp(name, "CurrentByteIndex"))
            return ZvLong_FromLong(XML_GetErrorByteIndex(p));
    }
    if (!strcmp(name, "buffer_size")) return ZvLong_FromLong(self->buffer_size);
    if (!strcmp(name, "buffer_text")) return ZvBool_FromLong(self->buffer != nullptr);
    if (!strcmp(name, "buffer_used")) return ZvLong_FromLong(self->buffer_used);
    if (!strcmp(name, "namespace_prefixes")) return ZvBool_FromLong(self->namespace_prefixes);
    if (!strcmp(name, "ordered_attributes")) return ZvBool_FromLong(self->ordered_attributes);
    if (!strcmp(name, "specified_attributes")) return ZvBool_FromLong(self->specified_attributes);
    if (!strcmp(name, "intern")) {
        ZvObject* d = self->intern ? self->intern : Zv_None;
        Zv_INCREF(d);
        return d;
    }
    return ZvObject_GenericGetAttr(op, nameobj);
}

// Returns 1 when name is a handler (set), 0 when it is not, -1 on failure.
int sethandler(XmlParser* self, const char* name, ZvObject* v) {
    int row = handler_row(name);
    if (row < 0) return 0;
    bool on = v != Zv_None;
    if (on)
        Zv_INCREF(v);
    else
        v = nullptr;
    ZvObject* old = self->handlers[row];
    // The slot holds its new value before the old handler is released, since that release may run
    // code which reads or assigns this same attribute.
    self->handlers[row] = v;
    Zv_XDECREF(old);
    if (!on && row == CharacterData && self->in_callback) {
        // Inside a callback expat may go on delivering text; it must find a handler.
        XML_SetCharacterDataHandler(self->parser, zvexpat_noop_character_data);
    } else {
        handler_info[row].install(self->parser, on);
    }
    return 1;
}

int xmlparse_setattr(ZvObject* op, char* name, ZvObject* v) {
    XmlParser* self = reinterpret_cast<XmlParser*>(op);
    if (!v) {
        ZvErr_SetString(ZvExc_RuntimeError, "Cannot delete attribute");
        return -1;
    }
    if (!strcmp(name, "buffer_text")) {
        int t = ZvObject_IsTrue(v);
        if (t < 0) return -1;
        if (t) {
            // Turning buffering on twice keeps the existing buffer together with the text in it.
            if (!self->buffer) {
                self->buffer = static_cast<char*>(ZvMem_Malloc(static_cast<size_t>(self->buffer_size)));
                if (!self->buffer) {
                    ZvErr_NoMemory();
                    return -1;
                }
                self->buffer_used = 0;
            }
        } else if (self->buffer) {
            // Text collected so far goes to the handler before its storage is freed. If the
            // handler fails, buffering stays on and the error is raised from the assignment.
            if (flush_character_buffer(self) < 0) return -1;
            ZvMem_Free(self->buffer);
            self->buffer = nullptr;
        }
        return 0;
    }
    if (!strcmp(name, "namespace_prefixes") || !strcmp(name, "ordered_attributes") ||
        !strcmp(name, "specified_attributes")) {
        int t = ZvObject_IsTrue(v);
        if (t < 0) return -1;
        // The three names differ in their first letter, which is enough to tell them apart here.
        // Only this one has to be passed on to expat; the other two are read by make_attributes at
        // each start tag.
        if (name[0] == 'n') {
            self->namespace_prefixes = t;
            XML_SetReturnNSTriplet(self->parser, t);
        } else if (name[0] == 'o') {
            self->ordered_attributes = t;
        } else {
            self->specified_attributes = t;
        }
        return 0;
    }
    if (!strcmp(name, "buffer_size")) {
        if (!ZvLong_Check(v)) {
            ZvErr_SetString(ZvExc_TypeError, "buffer_size must be an integer");
            return -1;
        }
        long new_size = ZvLong_AsLong(v);
        if (new_size == -1 && ZvErr_Occurred()) {
            // Beyond a C long: certainly too large.
            ZvErr_Clear();
            new_size = LONG_MAX;
        }
        // Assigning the current size changes nothing, so neither the buffer nor the text in it is
        // disturbed.
        if (new_size == self->buffer_size) return 0;
        if (new_size <= 0) {
            ZvErr_SetString(ZvExc_ValueError, "buffer_size must be greater than zero");
            return -1;
        }
        if (new_size > INT_MAX) {
            ZvErr_Format(ZvExc_ValueError, "buffer_size must not be greater than %i", INT_MAX);
            return -1;
        }
        if (self->buffer) {
            if (self->buffer_used != 0 && flush_character_buffer(self) < 0) ZvErr_Clear();
            ZvMem_Free(self->buffer);
            self->buffer = nullptr;
            self->buffer_used = 0;
        }
        self->buffer = static_cast<char*>(ZvMem_Malloc(static_cast<size_t>(new_size)));
        if (!self->buffer) {
            ZvErr_NoMemory();
            return -1;
        }
        self->buffer_size = static_cast<int>(new_size);
        self->buffer_used = 0;
        return 0;
    }
    if (!strcmp(name, "CharacterDataHandler")) {
        // Text received so far belongs to the handler that was set when it arrived, so it is
        // delivered before the replacement takes over.
        if (flush_character_buffer(self) < 0) return -1;
    }
    int r = sethandler(self, name, v);
    // 0 means that the name is neither a handler nor one of the settings above, and the assignment
    // ends in AttributeError. Read-only names such as ErrorCode come out the same way.
    if (r != 0) return r < 0 ? -1 : 0;
    ZvErr_SetString(ZvExc_AttributeError, name);
    return -1;
}

// The assignment slot takes the name as a C string, the lookup slot as an object. The collected
// flag goes together with the traverse and clear functions and with the GC allocation in
// alloc_parser.
ZvTypeInstance Xmlparsetype = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "zvexpat.xmlparser",
    .tp_basicsize = sizeof(XmlParser),
    .tp_destroy = xmlparse_dealloc,
    .tp_setattr_cstr = xmlparse_setattr,
    .tp_getattr_obj = xmlparse_getattro,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_COLLECTED,
    .tp_doc = "XML parser",
    .tp_visit_refs = xmlparse_traverse,
    .tp_clear_refs = xmlparse_clear,
    .tp_method_entries = xmlparse_methods,
};

// ---- Module functions ----------------------------------------------------------------

ZvObject* zvexpat_ParserCreate(ZvObject*, ZvObject* args, ZvObject* kw) {
    char* encoding = nullptr;
    char* namespace_separator = nullptr;
    ZvObject* intern = nullptr;
    static char* kwlist[] = {const_cast<char*>("encoding"), const_cast<char*>("namespace_separator"),
                             const_cast<char*>("intern"), nullptr};
    if (!ZvArg_ParseTupleAndKeywords(args, kw, "|zzO:ParserCreate", kwlist, &encoding,
                                     &namespace_separator, &intern))
        return nullptr;
    // Expat takes a single character, and newxmlparseobject passes on the first one. Longer
    // strings are refused so that the rest is not silently ignored.
    if (namespace_separator && strlen(namespace_separator) > 1) {
        ZvErr_SetString(ZvExc_ValueError,
                        "namespace_separator must be at most one character, omitted, or None");
        return nullptr;
    }
    // Three cases: None turns interning off, a missing argument creates a private dict, and a
    // given dict is used as it is and can be shared between parsers. This Ref keeps the new dict
    // alive until the parser has taken its own reference.
    Ref own_intern;
    if (intern == Zv_None) {
        intern = nullptr;
    } else if (!intern) {
        own_intern = Ref::steal(ZvDict_New());
        if (!own_intern) return nullptr;
        intern = own_intern.get();
    } else if (!ZvDict_Check(intern)) {
        ZvErr_SetString(ZvExc_TypeError, "intern must be a dictionary");
        return nullptr;
    }
    return newxmlparseobject(encoding, namespace_separator, intern);
}

ZvObject* zvexpat_ErrorString(ZvObject*, ZvObject* args) {
    long code = 0;
    if (!ZvArg_ParseTuple(args, "l:ErrorString", &code)) return nullptr;
    // For a number expat has no message for, XML_ErrorString returns null, and the caller gets
    // None.
    return decode(XML_ErrorString(static_cast<enum XML_Error>(code))).release();
}

ZvMethodEntry zvexpat_methods[] = {
    {"ParserCreate", reinterpret_cast<ZvCFunctionFn>(reinterpret_cast<void (*)()>(zvexpat_ParserCreate)),
     METH_POSITIONAL | METH_WITH_KEYWORDS,
     "ParserCreate([encoding[, namespace_separator]]) -> parser\nReturn a new XML parser object."},
    {"ErrorString", zvexpat_ErrorString, METH_POSITIONAL,
     "ErrorString(errno) -> string\nReturns string error for given number."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef zvexpat_module = {
    ZvModuleDefHead_INIT, "zvexpat", "Zelvan wrapper for Expat parser.", -1, zvexpat_methods,
    nullptr, nullptr, nullptr, nullptr,
};

// Ordered by expat's error number starting at 1, so entry i stands for code i + 1: the first is
// XML_ERROR_NO_MEMORY, 1, and the last XML_ERROR_SUSPEND_PE, 37. A name inserted out of place
// would shift the message of each one after it.
constexpr const char* kErrorNames[] = {
    "XML_ERROR_NO_MEMORY", "XML_ERROR_SYNTAX", "XML_ERROR_NO_ELEMENTS", "XML_ERROR_INVALID_TOKEN",
    "XML_ERROR_UNCLOSED_TOKEN", "XML_ERROR_PARTIAL_CHAR", "XML_ERROR_TAG_MISMATCH",
    "XML_ERROR_DUPLICATE_ATTRIBUTE", "XML_ERROR_JUNK_AFTER_DOC_ELEMENT", "XML_ERROR_PARAM_ENTITY_REF",
    "XML_ERROR_UNDEFINED_ENTITY", "XML_ERROR_RECURSIVE_ENTITY_REF", "XML_ERROR_ASYNC_ENTITY",
    "XML_ERROR_BAD_CHAR_REF", "XML_ERROR_BINARY_ENTITY_REF", "XML_ERROR_ATTRIBUTE_EXTERNAL_ENTITY_REF",
    "XML_ERROR_MISPLACED_XML_PI", "XML_ERROR_UNKNOWN_ENCODING", "XML_ERROR_INCORRECT_ENCODING",
    "XML_ERROR_UNCLOSED_CDATA_SECTION", "XML_ERROR_EXTERNAL_ENTITY_HANDLING", "XML_ERROR_NOT_STANDALONE",
    "XML_ERROR_UNEXPECTED_STATE", "XML_ERROR_ENTITY_DECLARED_IN_PE", "XML_ERROR_FEATURE_REQUIRES_XML_DTD",
    "XML_ERROR_CANT_CHANGE_FEATURE_ONCE_PARSING", "XML_ERROR_UNBOUND_PREFIX", "XML_ERROR_UNDECLARING_PREFIX",
    "XML_ERROR_INCOMPLETE_PE", "XML_ERROR_XML_DECL", "XML_ERROR_TEXT_DECL", "XML_ERROR_PUBLICID",
    "XML_ERROR_SUSPENDED", "XML_ERROR_NOT_SUSPENDED", "XML_ERROR_ABORTED", "XML_ERROR_FINISHED",
    "XML_ERROR_SUSPEND_PE",
};
// The count is written out again in the loop that publishes the names. A longer list must change
// both.
static_assert(sizeof(kErrorNames) / sizeof(kErrorNames[0]) == 37);

// Has static storage because the capsule holds its address and not a copy, so it must stay valid
// as long as anyone keeps the capsule.
ZvExpatCApi capi;
// Other modules read this struct by the layout they were compiled with. The check makes a change
// of size stop the build here instead of passing unnoticed.
static_assert(sizeof(ZvExpatCApi) == 144);

// A submodule entered into sys.modules under its dotted name and added to m.
ZvObject* add_submodule(ZvObject* m, const char* full_name, const char* attr) {
    ZvObject* sub = ZvModule_New(full_name);
    if (!sub) return nullptr;
    // Being in the module dict is what lets "import zvexpat.errors" succeed although there is no
    // package on disk. The dict holds its own reference, so the one from creation is still there
    // to give to m.
    if (ZvDict_SetItemString(ZvImport_GetModuleDict(), full_name, sub) < 0) {
        Zv_DECREF(sub);
        return nullptr;
    }
    ZvModule_AddObject(m, attr, sub);  // steals sub
    // Borrowed by the caller: it stays valid because m and the module dict hold it.
    return sub;
}

// Publishes how the expat library was built, as a list of name and value pairs. The library's
// array ends with an XML_FEATURE_END entry and has no separate count.
void add_features(ZvObject* m) {
    Ref list = Ref::steal(ZvList_New(0));
    if (!list) {
        ZvErr_Clear();
        return;
    }
    for (const XML_Feature* f = XML_GetFeatureList(); f->feature != XML_FEATURE_END; f++) {
        Ref item = Ref::steal(Zv_BuildValue("si", f->name, static_cast<int>(f->value)));
        if (!item) return;  // the error stays set and the module is refused
        if (ZvList_Append(list.get(), item.get()) < 0) {
            ZvErr_Clear();
            break;
        }
    }
    ZvModule_AddObject(m, "features", list.release());
}

}  // namespace

extern "C" ZV_API ZvObject* ZvInit_zvexpat(void) {
    // The type must be ready before a parser object can be allocated, and the module is what makes
    // ParserCreate reachable, so this comes first.
    if (ZvType_Ready(&Xmlparsetype) < 0) return nullptr;
    Ref module = Ref::steal(ZvModule_Create2(&zvexpat_module, 1013));
    if (!module) return nullptr;
    ZvObject* m = module.get();
    // Created once even if the module is initialised again, so exceptions raised earlier still
    // match the class that callers catch.
    if (!ErrorObject) {
        ErrorObject = ZvErr_NewException("zvexpat.ExpatError", nullptr, nullptr);
        if (!ErrorObject) return nullptr;
    }
    // ZvModule_AddObject takes over a reference, so each of the two names needs one of its own on
    // top of the one the global keeps.
    Zv_INCREF(ErrorObject);
    ZvModule_AddObject(m, "error", ErrorObject);
    Zv_INCREF(ErrorObject);
    ZvModule_AddObject(m, "ExpatError", ErrorObject);
    Zv_INCREF(&Xmlparsetype);
    ZvModule_AddObject(m, "XMLParserType", reinterpret_cast<ZvObject*>(&Xmlparsetype));
    ZvModule_AddStringConstant(m, "__version__", "1.0");
    ZvModule_AddObject(m, "EXPAT_VERSION", ZvUnicode_FromString(XML_ExpatVersion()));
    XML_Expat_Version info = XML_ExpatVersionInfo();
    ZvModule_AddObject(m, "version_info", Zv_BuildValue("(iii)", info.major, info.minor, info.micro));
    // Has to be filled before the first document in an unknown encoding is read, since
    // zvexpat_unknown_encoding passes it on. Values from 128 up may become negative chars, but the
    // bytes are the same.
    for (int i = 0; i < 256; i++) template_buffer[i] = static_cast<char>(i);
    template_buffer[256] = 0;
    ZvModule_AddStringConstant(m, "native_encoding", "UTF-8");

    ZvObject* errors = add_submodule(m, "zvexpat.errors", "errors");
    if (!errors) return nullptr;
    ZvObject* model = add_submodule(m, "zvexpat.model", "model");
    if (!model) return nullptr;
    add_features(m);

    // Each constant is the message text and not the number, so it can be compared with the result
    // of ErrorString(err.code). The i + 1 skips XML_ERROR_NONE.
    for (int i = 0; i < 37; i++)
        ZvModule_AddStringConstant(errors, kErrorNames[i], XML_ErrorString(static_cast<enum XML_Error>(i + 1)));
    ZvModule_AddStringConstant(errors, "__doc__", "Constants used to describe error conditions.");
    ZvModule_AddIntConstant(m, "XML_PARAM_ENTITY_PARSING_NEVER", XML_PARAM_ENTITY_PARSING_NEVER);
    ZvModule_AddIntConstant(m, "XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE",
                            XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE);
    ZvModule_AddIntConstant(m, "XML_PARAM_ENTITY_PARSING_ALWAYS", XML_PARAM_ENTITY_PARSING_ALWAYS);
    ZvModule_AddStringConstant(model, "__doc__", "Constants used to interpret content model information.");
    static constexpr struct {
        const char* name;
        long value;
    } kModel[] = {
        {"XML_CTYPE_EMPTY", XML_CTYPE_EMPTY}, {"XML_CTYPE_ANY", XML_CTYPE_ANY},
        {"XML_CTYPE_MIXED", XML_CTYPE_MIXED}, {"XML_CTYPE_NAME", XML_CTYPE_NAME},
        {"XML_CTYPE_CHOICE", XML_CTYPE_CHOICE}, {"XML_CTYPE_SEQ", XML_CTYPE_SEQ},
        {"XML_CQUANT_NONE", XML_CQUANT_NONE}, {"XML_CQUANT_OPT", XML_CQUANT_OPT},
        {"XML_CQUANT_REP", XML_CQUANT_REP}, {"XML_CQUANT_PLUS", XML_CQUANT_PLUS},
    };
    for (const auto& c : kModel) ZvModule_AddIntConstant(model, c.name, c.value);

    capi.magic = ZVEXPAT_CAPI_MAGIC;
    capi.size = sizeof(capi);
    // These are the version macros of the header this module was compiled with, whereas
    // version_info above asks the library that is loaded. The two can differ.
    capi.MAJOR_VERSION = XML_MAJOR_VERSION;
    capi.MINOR_VERSION = XML_MINOR_VERSION;
    capi.MICRO_VERSION = XML_MICRO_VERSION;
    capi.ErrorString = XML_ErrorString;
    capi.GetErrorCode = XML_GetErrorCode;
    // Expat defines its error-position names as macros for these functions, so the entry does the
    // same as XML_GetErrorColumnNumber.
    capi.GetErrorColumnNumber = XML_GetCurrentColumnNumber;
    capi.GetErrorLineNumber = XML_GetCurrentLineNumber;
    capi.Parse = XML_Parse;
    capi.ParserCreate_MM = XML_ParserCreate_MM;
    capi.ParserFree = XML_ParserFree;
    capi.SetCharacterDataHandler = XML_SetCharacterDataHandler;
    capi.SetCommentHandler = XML_SetCommentHandler;
    capi.SetDefaultHandlerExpand = XML_SetDefaultHandlerExpand;
    capi.SetElementHandler = XML_SetElementHandler;
    capi.SetNamespaceDeclHandler = XML_SetNamespaceDeclHandler;
    capi.SetProcessingInstructionHandler = XML_SetProcessingInstructionHandler;
    capi.SetUnknownEncodingHandler = XML_SetUnknownEncodingHandler;
    capi.SetUserData = XML_SetUserData;
    // The capsule has no destructor, because the struct is static and there is nothing to free.
    ZvModule_AddObject(m, "expat_CAPI", ZvCapsule_New(&capi, ZVEXPAT_CAPI_NAME, nullptr));
    return module.release();
}
