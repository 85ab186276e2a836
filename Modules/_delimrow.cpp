// The _delimrow module: delimiter-separated records. Dialects describe the separators and
// quoting, the reader turns str lines into lists of fields, the writer formats sequences.
#include <cstdlib>
#include <cstring>

#include "method_table.hpp"
#include "../Zelvan/ref.hpp"
#include "zelvan.h"
#include "zv_structmember.h"

using zv::Ref;

namespace {

using zv::kw_fn;

using Unit = ZvCodeUnit;

// The numbers are public: module init exports them under these names, and dialect_new compares the
// caller's integer with them. QUOTE_MINIMAL is 0 and is the default when no quoting is given.
enum QuoteStyle { QUOTE_MINIMAL, QUOTE_ALL, QUOTE_NONNUMERIC, QUOTE_NONE };

struct StyleDesc {
    QuoteStyle style;
    const char* name;
};

// One table serves two uses: dialect_new accepts a quoting value when it is listed here, and
// module init publishes each row as a constant. Both loops stop at the null name, so that row has
// to stay last; a new style needs a row here as well as an enumerator.
const StyleDesc quote_styles[] = {
    {QUOTE_MINIMAL, "QUOTE_MINIMAL"},
    {QUOTE_ALL, "QUOTE_ALL"},
    {QUOTE_NONNUMERIC, "QUOTE_NONNUMERIC"},
    {QUOTE_NONE, "QUOTE_NONE"},
    {QUOTE_MINIMAL, nullptr},
};

// Where the reader stands between two units of input. A state other than READ_RECORD_START at the
// end of a line makes reader_iternext fetch another line for the same record, which is how a
// quoted field spans lines.
enum ParserState {
    READ_RECORD_START,
    READ_FIELD_START,
    READ_ESCAPED,
    READ_IN_FIELD,
    READ_IN_QUOTES,
    READ_ESCAPED_IN_QUOTES,
    READ_QUOTE_IN_QUOTES,
    READ_LINE_END,
};

// Largest number of units in one field, shared by all readers in the process. It is read on each
// append, so a change through field_size_limit also applies to a reader that is part way through a
// file.
long field_limit = 128 * 1024;
// Maps a name to a Dialect instance that dialect_new has already checked. The module exposes the
// same dict as "_dialects".
ZvObject* dialects = nullptr;
// The module's Error class. It is made in module init, and the functions here raise it for bad
// data and for unknown dialect names.
ZvObject* error_obj = nullptr;

// The checked settings of one dialect. Nothing here changes an instance once dialect_new has
// returned it, and so the registry, readers and writers can share one by reference.
struct DialectInstance {
    ZV_OBJECT_HEAD
    int doublequote;
    // In the three unit fields 0 stands for "not set". dialect_new refuses a dialect whose
    // delimiter is 0; the other two may stay unset.
    Unit delimiter;
    Unit quotechar;
    Unit escapechar;
    int skipinitialspace;
    // Owned str, non-null once dialect_new has succeeded. The writer uses it; the reader ends
    // lines on '\n' and '\r' whatever is set here.
    ZvObject* lineterminator;
    int quoting;
    int strict;
};

// Parser state for one input iterator. Everything but line_num and the buffer's storage is started
// afresh for each record by parse_reset, while dialect and lines stay for the reader's life.
struct ReaderInstance {
    ZV_OBJECT_HEAD
    ZvObject* lines;
    DialectInstance* dialect;
    // The list being filled. It is null after reader_iternext has handed a record to its caller,
    // until the next parse_reset makes a new one.
    ZvObject* record;
    int state;
    // Text of the field being read, kept across line ends while a field is open. The block is
    // reused from field to field, and field_cap counts units, not bytes.
    Unit* field_buf;
    int field_cap;
    Zv_ssize_t field_length;
    // Set when the current field began with a plain unit under QUOTE_NONNUMERIC; parse_save_field
    // then converts the text to a float. Quoted fields, empty fields and fields that begin with an
    // escape leave it 0 and stay str.
    int numeric;
    // Counts lines taken from the iterator, not records: a record whose quoted field spans three
    // lines adds 3.
    unsigned long line_num;
};

// Output state for one target. The record buffer is kept between rows and grows when a longer row
// comes, so a row of ordinary size needs no new block.
struct WriterInstance {
    ZV_OBJECT_HEAD
    ZvObject* write_method;
    DialectInstance* dialect;
    Unit* record_buf;
    int record_cap;
    Zv_ssize_t record_length;
    // Fields already placed in the current row. A value above 0 tells join_append_data to put a
    // delimiter first.
    int field_count;
};

// Declared ahead because dialect_new and the factory functions refer to the type objects before
// the tables that define them.
extern ZvTypeInstance DialectType;
extern ZvTypeInstance ReaderType;
extern ZvTypeInstance WriterType;

DialectInstance* as_dialect(ZvObject* o) { return reinterpret_cast<DialectInstance*>(o); }

// ---- dialects ------------------------------------------------------------------------------

ZvObject* get_dialect_from_registry(ZvObject* name) {
    // The dict lookup gives a borrowed reference, so one is added below before the dialect is
    // returned. An error already raised by the lookup is left in place instead of being replaced
    // by "unknown dialect".
    ZvObject* d = ZvDict_GetItem(dialects, name);
    if (!d) {
        if (!ZvErr_Occurred()) ZvErr_SetString(error_obj, "unknown dialect");
        return nullptr;
    }
    Zv_INCREF(d);
    return d;
}

// Turns the "not set" value 0 back into None, so that a Dialect object read through its attributes
// can serve as the source for another one in dialect_new.
ZvObject* char_or_none(Unit c) {
    if (c == 0) Zv_RETURN_NONE;
    return ZvUnicode_FromUnicode(&c, 1);
}

ZvObject* dialect_get_delimiter(ZvObject* self, void*) { return char_or_none(as_dialect(self)->delimiter); }
ZvObject* dialect_get_escapechar(ZvObject* self, void*) { return char_or_none(as_dialect(self)->escapechar); }
ZvObject* dialect_get_quotechar(ZvObject* self, void*) { return char_or_none(as_dialect(self)->quotechar); }
ZvObject* dialect_get_quoting(ZvObject* self, void*) { return ZvLong_FromLong(as_dialect(self)->quoting); }
ZvObject* dialect_get_lineterminator(ZvObject* self, void*) {
    ZvObject* t = as_dialect(self)->lineterminator;
    if (!t) Zv_RETURN_NONE;
    Zv_INCREF(t);
    return t;
}

// Any object is accepted and judged by its truth value; the one failure is an exception raised by
// that test. The unnamed first parameter keeps the call shape of the other setters.
int set_bool(const char*, int* target, ZvObject* src, int dflt) {
    if (!src) {
        *target = dflt;
        return 0;
    }
    int b = ZvObject_IsTrue(src);
    if (b < 0) return -1;
    *target = b;
    return 0;
}

// Accepts exact integers, so a bool is refused with TypeError.
int set_int(const char* name, int* target, ZvObject* src, int dflt) {
    if (!src) {
        *target = dflt;
        return 0;
    }
    if (!ZvLong_CheckExact(src)) {
        ZvErr_Format(ZvExc_TypeError, "\"%s\" must be an integer", name);
        return -1;
    }
    long value = ZvLong_AsLong(src);
    // -1 is both a legal value and the error mark, so the error flag tells them apart. The bounds
    // matter where long is wider than int: 4294967296 would otherwise be cut to 0 and pass as
    // QUOTE_MINIMAL.
    if ((value == -1 && ZvErr_Occurred()) || value > INT32_MAX || value < INT32_MIN) {
        // Drops a conversion error that may be pending, so that the caller sees one ValueError
        // naming the setting.
        ZvErr_Clear();
        ZvErr_Format(ZvExc_ValueError, "integer out of range for \"%s\"", name);
        return -1;
    }
    *target = static_cast<int>(value);
    return 0;
}

// None and the empty string both store 0, "not set". Whether that is allowed is decided later in
// dialect_new: it is an error for the delimiter, and for the quotechar unless quoting is off.
int set_char(const char* name, Unit* target, ZvObject* src, Unit dflt) {
    if (!src) {
        *target = dflt;
    } else if (src == Zv_None) {
        *target = 0;
    } else if (ZvUnicode_Check(src) && ZvUnicode_GET_SIZE(src) <= 1) {
        *target = ZvUnicode_GET_SIZE(src) == 0 ? 0 : ZvUnicode_AS_UNICODE(src)[0];
    } else {
        ZvErr_Format(ZvExc_TypeError, "\"%s\" must be an 1-character string", name);
        return -1;
    }
    return 0;
}

// The target must hold null or an owned reference on entry. None stores null here and is turned
// into a TypeError by the check at the end of dialect_new.
int set_str(const char* name, ZvObject** target, ZvObject* src, const char* dflt) {
    if (!src) {
        *target = ZvUnicode_FromString(dflt);
        return *target ? 0 : -1;
    }
    if (src == Zv_None) {
        *target = nullptr;
        return 0;
    }
    if (!ZvUnicode_Check(src)) {
        ZvErr_Format(ZvExc_TypeError, "\"%s\" must be a string", name);
        return -1;
    }
    Zv_XDECREF(*target);
    Zv_INCREF(src);
    *target = src;
    return 0;
}

// Builds a dialect from three layers: an explicit keyword wins, then the attribute of the same
// name on the dialect argument, then the built-in default. The setters check each value alone; the
// checks after them look at combinations.
ZvObject* dialect_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwargs) {
    static char k0[] = "dialect", k1[] = "delimiter", k2[] = "doublequote", k3[] = "escapechar",
                k4[] = "lineterminator", k5[] = "quotechar", k6[] = "quoting", k7[] = "skipinitialspace",
                k8[] = "strict";
    static char* kwlist[] = {k0, k1, k2, k3, k4, k5, k6, k7, k8, nullptr};
    // The parsed pointers are borrowed from args and kwargs. Null means "not given", which differs
    // from an explicit None throughout this function.
    ZvObject *dialect = nullptr, *delimiter = nullptr, *doublequote = nullptr, *escapechar = nullptr,
             *lineterminator = nullptr, *quotechar = nullptr, *quoting = nullptr, *skipinitialspace = nullptr,
             *strict = nullptr;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "|OOOOOOOOO", kwlist, &dialect, &delimiter, &doublequote,
                                     &escapechar, &lineterminator, &quotechar, &quoting, &skipinitialspace, &strict))
        return nullptr;

    Ref dialect_ref;
    if (dialect) {
        // A str is a registry name. Another object is taken as it is and needs no particular type,
        // because its settings are read as attributes below.
        if (ZvUnicode_Check(dialect)) {
            dialect_ref = Ref::steal(get_dialect_from_registry(dialect));
            if (!dialect_ref) return nullptr;
        } else {
            dialect_ref = Ref::borrow(dialect);
        }
        dialect = dialect_ref.get();
    }
    // A finished Dialect with no overrides is returned as the same object with one more reference.
    // Passing a registered name to reader or writer takes this path, so no settings are parsed
    // again.
    if (dialect && ZvObject_TypeCheck(dialect, &DialectType) && !delimiter && !doublequote && !escapechar &&
        !lineterminator && !quotechar && !quoting && !skipinitialspace && !strict) {
        Zv_INCREF(dialect);
        return dialect;
    }

    Ref self_ref = Ref::steal(type->tp_allocate(type, 0));
    if (!self_ref) return nullptr;
    DialectInstance* self = as_dialect(self_ref.get());
    // Must come before the first early return: set_str and dialect_destroy both release what this
    // field holds.
    self->lineterminator = nullptr;

    // Keeps the attribute values alive until the function ends, as the setting variables filled
    // from them hold plain pointers.
    Ref owned[8];
    ZvObject** settings[] = {&delimiter, &doublequote, &escapechar, &lineterminator,
                             &quotechar, &quoting, &skipinitialspace, &strict};
    const char* names[] = {"delimiter", "doublequote", "escapechar", "lineterminator",
                           "quotechar", "quoting", "skipinitialspace", "strict"};
    if (dialect) {
        for (int i = 0; i < 8; i++) {
            // Skips settings given by keyword. With a registered dialect and delimiter=';', the
            // delimiter stays ';' and the other seven come from the dialect.
            if (*settings[i]) continue;
            owned[i] = Ref::steal(ZvObject_GetAttrString(dialect, names[i]));
            *settings[i] = owned[i].get();
        }
        ZvErr_Clear();  // a missing attribute falls back to the default
    }

    if (set_char("delimiter", &self->delimiter, delimiter, ',') < 0) return nullptr;
    if (set_bool("doublequote", &self->doublequote, doublequote, 1) < 0) return nullptr;
    if (set_char("escapechar", &self->escapechar, escapechar, 0) < 0) return nullptr;
    if (set_str("lineterminator", &self->lineterminator, lineterminator, "\r\n") < 0) return nullptr;
    if (set_char("quotechar", &self->quotechar, quotechar, '"') < 0) return nullptr;
    if (set_int("quoting", &self->quoting, quoting, QUOTE_MINIMAL) < 0) return nullptr;
    if (set_bool("skipinitialspace", &self->skipinitialspace, skipinitialspace, 0) < 0) return nullptr;
    if (set_bool("strict", &self->strict, strict, 0) < 0) return nullptr;

    // The setter has checked just the integer range, so a value such as 7 gets this far and is
    // refused here.
    bool known = false;
    for (const StyleDesc* q = quote_styles; q->name; q++) {
        if (q->style == self->quoting) known = true;
    }
    if (!known) {
        ZvErr_SetString(ZvExc_TypeError, "bad \"quoting\" value");
        return nullptr;
    }
    if (self->delimiter == 0) {
        ZvErr_SetString(ZvExc_TypeError, "delimiter must be set");
        return nullptr;
    }
    // quotechar=None with no quoting from a keyword or the dialect argument means quoting is off.
    // With quoting=QUOTE_ALL, or with quotechar='' in place of None, the next branch raises
    // TypeError instead, since there is no character to quote with.
    if (quotechar == Zv_None && !quoting) {
        self->quoting = QUOTE_NONE;
    } else if (self->quoting != QUOTE_NONE && self->quotechar == 0) {
        ZvErr_SetString(ZvExc_TypeError, "quotechar must be set if quoting enabled");
        return nullptr;
    }
    if (!self->lineterminator) {
        ZvErr_SetString(ZvExc_TypeError, "lineterminator must be set");
        return nullptr;
    }
    return self_ref.release();
}

// Also runs for an instance dropped half way through dialect_new, so lineterminator may still be
// null.
void dialect_destroy(ZvObject* self) {
    Zv_XDECREF(as_dialect(self)->lineterminator);
    Zv_TYPE(self)->tp_free(self);
}

// These fields are plain ints that can be exposed straight from the struct. The settings that need
// a conversion, such as 0 to None, go through dialect_getsets.
ZvMemberEntry dialect_members[] = {
    {"skipinitialspace", ZV_MEMBER_INT, offsetof(DialectInstance, skipinitialspace), ZV_MEMBER_READONLY, nullptr},
    {"doublequote", ZV_MEMBER_INT, offsetof(DialectInstance, doublequote), ZV_MEMBER_READONLY, nullptr},
    {"strict", ZV_MEMBER_INT, offsetof(DialectInstance, strict), ZV_MEMBER_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The null setter in each row makes the attribute read-only, which keeps a shared dialect from
// changing under a reader or writer.
ZvGetSetEntry dialect_getsets[] = {
    {"delimiter", dialect_get_delimiter, nullptr, nullptr, nullptr},
    {"escapechar", dialect_get_escapechar, nullptr, nullptr, nullptr},
    {"lineterminator", dialect_get_lineterminator, nullptr, nullptr, nullptr},
    {"quotechar", dialect_get_quotechar, nullptr, nullptr, nullptr},
    {"quoting", dialect_get_quoting, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Subclassing is allowed. The type is not tracked by the collector: the one object an instance
// refers to is its lineterminator str.
ZvTypeInstance DialectType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "_delimrow.Dialect",
    .tp_basicsize = sizeof(DialectInstance),
    .tp_destroy = dialect_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "CSV dialect\n\nThe Dialect type records CSV parsing and generation options.\n",
    .tp_member_entries = dialect_members,
    .tp_getset_entries = dialect_getsets,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = dialect_new,
    .tp_free = ZvObject_Free,
};

// Calls the Dialect type with the optional dialect argument and the keyword settings.
ZvObject* call_dialect(ZvObject* dialect_inst, ZvObject* kwargs) {
    // The dialect goes in as the first positional argument, which dialect_new reads as "dialect";
    // it may be a name, a Dialect or an object with matching attributes. The result is a new
    // reference, perhaps to the very object passed in.
    Ref args = Ref::steal(dialect_inst ? ZvTuple_Pack(1, dialect_inst) : ZvTuple_New(0));
    if (!args) return nullptr;
    return ZvObject_Call(reinterpret_cast<ZvObject*>(&DialectType), args.get(), kwargs);
}

// ---- the reader ----------------------------------------------------------------------------

ReaderInstance* as_reader(ZvObject* o) { return reinterpret_cast<ReaderInstance*>(o); }

// Ends the current field: makes a str from the buffer, converts it when numeric is set, and
// appends it to the record. Length and flag are reset on the way so that the next field starts
// clean. Text that is not a number fails here with the error of the float conversion.
int parse_save_field(ReaderInstance* self) {
    Ref field = Ref::steal(ZvUnicode_FromUnicode(self->field_buf, self->field_length));
    if (!field) return -1;
    self->field_length = 0;
    if (self->numeric) {
        self->numeric = 0;
        field = Ref::steal(ZvFloat_FromString(field.get()));
        if (!field) return -1;
    }
    // The list takes its own reference; the local one is released on return.
    return ZvList_Append(self->record, field.get());
}

// Gives *buf room for new_cap units, keeping what it holds. When that fails the buffer is
// let go and left empty.
int resize_units(Unit** buf, int* cap, int new_cap) {
    // The size is computed in size_t, since sizeof is one, so a large int capacity does not
    // overflow in the product.
    Unit* grown = static_cast<Unit*>(*buf ? ZvMem_Realloc(*buf, new_cap * sizeof(Unit))
                                          : ZvMem_Malloc(new_cap * sizeof(Unit)));
    if (!grown) {
        ZvMem_Free(*buf);
        *buf = nullptr;
        *cap = 0;
        ZvErr_NoMemory();
        return -1;
    }
    *buf = grown;
    *cap = new_cap;
    return 0;
}

// Starts at 4096 units and doubles. The guard stops at a capacity of 1073741824 (2 to the power
// 30), whose double would not fit in an int; 536870912 is the last size that is still doubled.
int parse_grow_buff(ReaderInstance* self) {
    if (self->field_cap > 1073741823) {
        ZvErr_NoMemory();
        return -1;
    }
    return resize_units(&self->field_buf, &self->field_cap, self->field_cap == 0 ? 4096 : self->field_cap * 2);
}

// With the starting limit of 131072 a field may hold exactly that many units, and the next one
// raises Error. The limit is tested before the buffer grows, so an overlong field does not cause
// an allocation.
int parse_add_char(ReaderInstance* self, Unit c) {
    if (self->field_length >= field_limit) {
        ZvErr_Format(error_obj, "field larger than field limit (%ld)", field_limit);
        return -1;
    }
    // A new reader has length 0 and capacity 0, so its first unit lands here and allocates the
    // buffer.
    if (self->field_length == self->field_cap && parse_grow_buff(self) < 0) return -1;
    self->field_buf[self->field_length++] = c;
    return 0;
}

// Feeds one unit to the parser; c == 0 means the end of a line string, sent by reader_iternext.
// For a,"b""c" and a newline: 'a' opens a field, the comma saves it, the quote enters
// READ_IN_QUOTES, the doubled quote adds one '"', and the newline after the last quote saves b"c.
// The closing 0 returns to READ_RECORD_START.
int parse_process_char(ReaderInstance* self, Unit c) {
    DialectInstance* d = self->dialect;
    switch (self->state) {
    case READ_RECORD_START:
        if (c == 0) break;  // an empty line gives an empty record
        // A newline before anything else ends the record without saving a field, so a blank line
        // yields [] and not [''].
        if (c == '\n' || c == '\r') {
            self->state = READ_LINE_END;
            break;
        }
        self->state = READ_FIELD_START;
        [[fallthrough]];
    case READ_FIELD_START:
        // A line end at the start of a field still saves an empty field: "a," gives ['a', ''].
        if (c == '\n' || c == '\r') {
            if (parse_save_field(self) < 0) return -1;
            self->state = READ_LINE_END;
        } else if (c == 0) {
            // The tests for 0 come before the quotechar and escapechar tests because an unset one
            // of those is also 0 and would match the end mark.
            if (parse_save_field(self) < 0) return -1;
            self->state = READ_RECORD_START;
        } else if (c == d->quotechar && d->quoting != QUOTE_NONE) {
            self->state = READ_IN_QUOTES;
        } else if (c == d->escapechar) {
            // numeric stays 0 on this path, so under QUOTE_NONNUMERIC a field that begins with an
            // escape is kept as str.
            self->state = READ_ESCAPED;
        } else if (c == ' ' && d->skipinitialspace) {
            // leading spaces of a field are dropped
        } else if (c == d->delimiter) {
            // The state stays READ_FIELD_START, so two delimiters in a row give an empty field
            // between them.
            if (parse_save_field(self) < 0) return -1;
        } else {
            // The first plain unit marks an unquoted field as a number; parse_save_field does the
            // conversion once the field is complete.
            if (d->quoting == QUOTE_NONNUMERIC) self->numeric = 1;
            if (parse_add_char(self, c) < 0) return -1;
            self->state = READ_IN_FIELD;
        }
        break;
    case READ_ESCAPED:
        // An escape as the last unit of a line string puts '\n' in the field. The state is then
        // READ_IN_FIELD and not READ_RECORD_START, so the next line continues the same field.
        if (parse_add_char(self, c == 0 ? Unit('\n') : c) < 0) return -1;
        self->state = READ_IN_FIELD;
        break;
    case READ_IN_FIELD:
        // Quote characters are not tested in this state: one that appears after the first unit of
        // an unquoted field is ordinary text, so ab"c is kept as written.
        if (c == '\n' || c == '\r' || c == 0) {
            if (parse_save_field(self) < 0) return -1;
            self->state = c == 0 ? READ_RECORD_START : READ_LINE_END;
        } else if (c == d->escapechar) {
            self->state = READ_ESCAPED;
        } else if (c == d->delimiter) {
            if (parse_save_field(self) < 0) return -1;
            self->state = READ_FIELD_START;
        } else if (parse_add_char(self, c) < 0) {
            return -1;
        }
        break;
    case READ_IN_QUOTES:
        // The state is kept, which makes reader_iternext fetch the next line into the same field.
        // A '\n' that is part of the line has by then been added as ordinary text.
        if (c == 0) {
            // the line end that the input did not include is not part of the field
        } else if (c == d->escapechar) {
            self->state = READ_ESCAPED_IN_QUOTES;
        } else if (c == d->quotechar && d->quoting != QUOTE_NONE) {
            // With doublequote the next unit decides whether this quote closes the field or is the
            // first of a pair. Without it the quote closes at once, and what follows up to the
            // delimiter is added as unquoted text.
            self->state = d->doublequote ? READ_QUOTE_IN_QUOTES : READ_IN_FIELD;
        } else if (parse_add_char(self, c) < 0) {
            return -1;
        }
        break;
    case READ_ESCAPED_IN_QUOTES:
        if (parse_add_char(self, c == 0 ? Unit('\n') : c) < 0) return -1;
        self->state = READ_IN_QUOTES;
        break;
    case READ_QUOTE_IN_QUOTES:
        // The second quote of a pair adds one quote to the field. The c != 0 test keeps the end
        // mark from being taken for a quote character.
        if (c == d->quotechar && d->quoting != QUOTE_NONE && c != 0) {
            if (parse_add_char(self, c) < 0) return -1;
            self->state = READ_IN_QUOTES;
        } else if (c == d->delimiter && c != 0) {
            if (parse_save_field(self) < 0) return -1;
            self->state = READ_FIELD_START;
        } else if (c == '\n' || c == '\r' || c == 0) {
            if (parse_save_field(self) < 0) return -1;
            self->state = c == 0 ? READ_RECORD_START : READ_LINE_END;
        } else if (d->strict) {
            ZvErr_Format(error_obj, "'%c' expected after '%c'", d->delimiter, d->quotechar);
            return -1;
        } else {
            if (parse_add_char(self, c) < 0) return -1;
            self->state = READ_IN_FIELD;
        }
        break;
    case READ_LINE_END:
        // Further line-end units are swallowed, which covers "\r\n". Other text after a line end
        // means one string held several lines, as in "a\rb", and is an error.
        if (c == '\n' || c == '\r') {
        } else if (c == 0) {
            self->state = READ_RECORD_START;
        } else {
            ZvErr_SetString(error_obj, "new-line character seen in unquoted field - do you need to open the file in "
                                       "universal-newline mode?");
            return -1;
        }
        break;
    }
    return 0;
}

// Starts a new record and discards a half-read one left by an earlier error. The new list is made
// first, so when that fails the reader's fields are unchanged. The buffer keeps its storage; just
// its length goes to 0.
int parse_reset(ReaderInstance* self) {
    ZvObject* record = ZvList_New(0);
    if (!record) return -1;
    Zv_XDECREF(self->record);
    self->record = record;
    self->state = READ_RECORD_START;
    self->field_length = 0;
    self->numeric = 0;
    return 0;
}

// Takes lines from the iterator until the state returns to READ_RECORD_START, then hands over the
// record. One call thus uses one line, or several when a quoted or escaped line end carries a
// field on.
ZvObject* reader_iternext(ZvObject* op) {
    ReaderInstance* self = as_reader(op);
    if (parse_reset(self) < 0) return nullptr;
    do {
        Ref line = Ref::steal(ZvIter_Next(self->lines));
        if (!line) {
            // Null with no error set is the normal end of iteration. If field text is still
            // waiting, the input stopped inside a field and Error is raised instead.
            if (!ZvErr_Occurred() && self->field_length != 0) ZvErr_SetString(error_obj, "newline inside string");
            return nullptr;
        }
        if (!ZvUnicode_Check(line.get())) {
            ZvErr_Format(error_obj, "iterator should return strings, not %.200s (did you open the file in text mode?)",
                         Zv_TYPE(line.get())->tp_name);
            return nullptr;
        }
        self->line_num++;
        const Unit* units = ZvUnicode_AS_UNICODE(line.get());
        Zv_ssize_t n = ZvUnicode_GET_SIZE(line.get());
        for (Zv_ssize_t i = 0; i < n; i++) {
            // 0 is the parser's mark for the end of a line, so a zero unit in the data has to be
            // refused before it reaches parse_process_char.
            if (units[i] == 0) {
                ZvErr_SetString(error_obj, "line contains NULL byte");
                return nullptr;
            }
            if (parse_process_char(self, units[i]) < 0) return nullptr;
        }
        // Sent after each line, so a last line without a newline is completed as well.
        if (parse_process_char(self, 0) < 0) return nullptr;
    } while (self->state != READ_RECORD_START);
    // The reader's reference passes to the caller, and the field is cleared so that neither
    // parse_reset nor reader_clear releases the list again.
    ZvObject* record = self->record;
    self->record = nullptr;
    return record;
}

// Shows the collector the three object references. reader_clear must drop the same set; an object
// field added to the struct belongs in both.
int reader_traverse(ZvObject* op, ZvVisitFn visit, void* arg) {
    ReaderInstance* self = as_reader(op);
    Zv_VISIT(reinterpret_cast<ZvObject*>(self->dialect));
    Zv_VISIT(self->lines);
    Zv_VISIT(self->record);
    return 0;
}

int reader_clear(ZvObject* op) {
    ReaderInstance* self = as_reader(op);
    Zv_CLEAR(self->dialect);
    Zv_CLEAR(self->lines);
    Zv_CLEAR(self->record);
    return 0;
}

// Untracking comes first so that the collector does not visit the object while its references go
// away. The unit buffer is not an object, so reader_clear leaves it and it is freed here, before
// the memory that holds its pointer.
void reader_destroy(ZvObject* op) {
    ZvObject_GC_UnTrack(op);
    reader_clear(op);
    ZvMem_Free(as_reader(op)->field_buf);
    ZvObject_GC_Del(op);
}

ZvMemberEntry reader_members[] = {
    {"dialect", ZV_MEMBER_OBJECT, offsetof(ReaderInstance, dialect), ZV_MEMBER_READONLY, nullptr},
    {"line_num", ZV_MEMBER_ULONG, offsetof(ReaderInstance, line_num), ZV_MEMBER_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// There is no constructor entry; csv_reader makes the instances. tp_iter returns the reader
// itself, so two loops over one reader share its position.
ZvTypeInstance ReaderType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "_delimrow.reader",
    .tp_basicsize = sizeof(ReaderInstance),
    .tp_destroy = reader_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_COLLECTED,
    .tp_doc = "CSV reader\n\nReader objects are responsible for reading and parsing tabular data\nin CSV format.\n",
    .tp_visit_refs = reader_traverse,
    .tp_clear_refs = reader_clear,
    .tp_iter = ZvObject_SelfIter,
    .tp_next = reader_iternext,
    .tp_member_entries = reader_members,
};

// Takes an iterable and an optional dialect; the keywords go unread to dialect_new, which checks
// them.
ZvObject* csv_reader(ZvObject*, ZvObject* args, ZvObject* kwargs) {
    ZvObject *iterator, *dialect = nullptr;
    if (!ZvArg_UnpackTuple(args, "", 1, 2, &iterator, &dialect)) return nullptr;
    ReaderInstance* self = ZvObject_GC_New(ReaderInstance, &ReaderType);
    if (!self) return nullptr;
    // All fields are set before owner takes charge, because a return on failure from then on runs
    // reader_destroy, which reads these pointers.
    self->dialect = nullptr;
    self->lines = nullptr;
    self->record = nullptr;
    self->field_buf = nullptr;
    self->field_cap = 0;
    self->field_length = 0;
    self->numeric = 0;
    self->state = READ_RECORD_START;
    self->line_num = 0;
    Ref owner = Ref::steal(reinterpret_cast<ZvObject*>(self));
    if (parse_reset(self) < 0) return nullptr;
    self->lines = ZvObject_GetIter(iterator);
    if (!self->lines) {
        // Replaces the error raised by the iterator lookup with one that names the argument.
        ZvErr_SetString(ZvExc_TypeError, "argument 1 must be an iterator");
        return nullptr;
    }
    self->dialect = as_dialect(call_dialect(dialect, kwargs));
    if (!self->dialect) return nullptr;
    // Tracking waits until the object is complete, so the collector does not meet a half-built
    // reader.
    ZvObject_GC_Track(self);
    return owner.release();
}

// ---- the writer ----------------------------------------------------------------------------

WriterInstance* as_writer(ZvObject* o) { return reinterpret_cast<WriterInstance*>(o); }

// Starts a row. The buffer and its capacity are kept for reuse, and leftovers from a row that
// failed part way are forgotten.
void join_reset(WriterInstance* self) {
    self->record_length = 0;
    self->field_count = 0;
}

// The units of the terminator count one by one: with the default "\r\n", a lone '\n' in a field is
// enough to have it quoted.
bool in_lineterminator(const Unit* t, Zv_ssize_t n, Unit c) {
    for (Zv_ssize_t i = 0; i < n; i++) {
        if (t[i] == c) return true;
    }
    return false;
}

// One pass over a field: counts the units it needs (copy false) or places them (copy
// true). The first pass decides whether the field is quoted. The new record length, or -1.
Zv_ssize_t join_append_data(WriterInstance* self, const Unit* field, Zv_ssize_t n, bool quote_empty, bool* quoted,
                            bool copy) {
    DialectInstance* d = self->dialect;
    Zv_ssize_t len = self->record_length;
    const Unit* term = ZvUnicode_AS_UNICODE(d->lineterminator);
    Zv_ssize_t term_len = ZvUnicode_GET_SIZE(d->lineterminator);
    // Both passes go through this helper, so the count and the placement cannot drift apart for
    // units added here. Space must already be reserved when copy is true.
    auto addch = [&](Unit c) {
        if (copy) self->record_buf[len] = c;
        len++;
    };
    if (self->field_count > 0) addch(d->delimiter);
    // In the counting pass the need for quotes may not be known yet, so the opening quote is left
    // out here and counted at the end.
    if (copy && *quoted) addch(d->quotechar);
    Zv_ssize_t i = 0;
    for (; i < n && field[i] != 0; i++) {
        Unit c = field[i];
        bool want_escape = false;
        // c is not 0 inside this loop, so an unset escapechar or quotechar cannot match.
        if (c == d->delimiter || c == d->escapechar || c == d->quotechar || in_lineterminator(term, term_len, c)) {
            // With quoting off a special unit can be kept only by an escape before it. Otherwise a
            // quote character is doubled or escaped, and the other special units make the whole
            // field quoted. Example: a"b with doublequote counts 4 units plus 2 for the quotes and
            // becomes "a""b".
            if (d->quoting == QUOTE_NONE) {
                want_escape = true;
            } else if (c == d->quotechar) {
                if (d->doublequote) {
                    addch(d->quotechar);
                    *quoted = true;
                } else {
                    want_escape = true;
                }
            } else {
                *quoted = true;
            }
            if (want_escape) {
                if (!d->escapechar) {
                    ZvErr_SetString(error_obj, "need to escape, but no escapechar set");
                    return -1;
                }
                addch(d->escapechar);
            }
        }
        addch(c);
    }
    // A row of one empty field would look like a blank line, which the reader turns into [].
    // Quoting it as "" keeps the two apart; with quoting off that cannot be done, so it is an
    // error.
    if (i == 0 && quote_empty) {
        if (d->quoting == QUOTE_NONE) {
            ZvErr_SetString(error_obj, "single empty field record must be quoted");
            return -1;
        }
        *quoted = true;
    }
    // The counting pass adds both quotes here. The copying pass placed the opening one before the
    // loop and adds the closing one, so both passes arrive at the same length.
    if (*quoted) {
        if (copy)
            addch(d->quotechar);
        else
            len += 2;
    }
    return len;
}

// Makes room for rec_len units in total, not for that many more. Capacity goes up in steps of
// 32768: 40000 units give (1 + 1) * 32768 = 65536. The limit above keeps the rounded value within
// an int.
int join_check_rec_size(WriterInstance* self, Zv_ssize_t rec_len) {
    if (rec_len > 2147483647 - 32768) {
        ZvErr_NoMemory();
        return -1;
    }
    if (rec_len > self->record_cap) {
        int cap = static_cast<int>((rec_len / 32768 + 1) * 32768);
        if (resize_units(&self->record_buf, &self->record_cap, cap) < 0) return -1;
    }
    return 0;
}

// Counts, reserves, then places. quoted is a local copy that both passes share: the first may turn
// it on, and the second needs that answer before its first unit. record_length moves when the copy
// is done, so a failed field adds nothing to the row.
int join_append(WriterInstance* self, const Unit* field, Zv_ssize_t n, bool quoted, bool quote_empty) {
    Zv_ssize_t rec_len = join_append_data(self, field, n, quote_empty, &quoted, false);
    if (rec_len < 0) return -1;
    if (join_check_rec_size(self, rec_len) < 0) return -1;
    self->record_length = join_append_data(self, field, n, quote_empty, &quoted, true);
    self->field_count++;
    return 0;
}

// The terminator is copied as it is, without quoting or escaping, and is not counted as a field.
int join_append_lineterminator(WriterInstance* self) {
    ZvObject* t = self->dialect->lineterminator;
    Zv_ssize_t n = ZvUnicode_GET_SIZE(t);
    if (join_check_rec_size(self, self->record_length + n) < 0) return -1;
    std::memcpy(self->record_buf + self->record_length, ZvUnicode_AS_UNICODE(t), n * sizeof(Unit));
    self->record_length += n;
    return 0;
}

// Builds the whole row in the buffer and passes it to the target in a single write call, so an
// error in a field means nothing of that row is written. An empty sequence writes just the line
// terminator.
ZvObject* writer_writerow(ZvObject* op, ZvObject* seq) {
    WriterInstance* self = as_writer(op);
    DialectInstance* d = self->dialect;
    if (!ZvSequence_Check(seq)) {
        ZvErr_SetString(error_obj, "sequence expected");
        return nullptr;
    }
    Zv_ssize_t len = ZvSequence_Size(seq);
    if (len < 0) return nullptr;
    join_reset(self);
    for (Zv_ssize_t i = 0; i < len; i++) {
        Ref field = Ref::steal(ZvSequence_GetItem(seq, i));
        if (!field) return nullptr;
        // The starting choice for the field; under QUOTE_MINIMAL join_append_data may still turn
        // it on after seeing the text. Under QUOTE_NONNUMERIC what is not a number is quoted, None
        // included.
        bool quoted;
        switch (d->quoting) {
        case QUOTE_NONNUMERIC: quoted = !ZvNumber_Check(field.get()); break;
        case QUOTE_ALL: quoted = true; break;
        default: quoted = false; break;
        }
        int r;
        if (ZvUnicode_Check(field.get())) {
            // The last argument asks for quotes around an empty field and is true just for rows of
            // one field.
            r = join_append(self, ZvUnicode_AS_UNICODE(field.get()), ZvUnicode_GET_SIZE(field.get()), quoted, len == 1);
        } else if (field.get() == Zv_None) {
            // None is written as an empty field, so reading the file back gives '' in its place.
            r = join_append(self, nullptr, 0, quoted, len == 1);
        } else {
            Ref str = Ref::steal(ZvObject_Str(field.get()));
            if (!str) return nullptr;
            r = join_append(self, ZvUnicode_AS_UNICODE(str.get()), ZvUnicode_GET_SIZE(str.get()), quoted, len == 1);
        }
        if (r < 0) return nullptr;
    }
    if (join_append_lineterminator(self) < 0) return nullptr;
    Ref line = Ref::steal(ZvUnicode_FromUnicode(self->record_buf, self->record_length));
    if (!line) return nullptr;
    // The caller receives whatever the target's write method returned.
    return ZvObject_CallFunctionObjArgs(self->write_method, line.get(), nullptr);
}

// Writes row by row as the iterable yields them; rows before a failing one have already been
// passed to write. The result of each write call is dropped.
ZvObject* writer_writerows(ZvObject* op, ZvObject* seqseq) {
    Ref it = Ref::steal(ZvObject_GetIter(seqseq));
    if (!it) {
        ZvErr_SetString(ZvExc_TypeError, "writerows() argument must be iterable");
        return nullptr;
    }
    while (ZvObject* row_raw = ZvIter_Next(it.get())) {
        Ref row = Ref::steal(row_raw);
        Ref result = Ref::steal(writer_writerow(op, row.get()));
        if (!result) return nullptr;
    }
    // The iterator gives null both at its end and on an error, and the error flag tells the two
    // apart.
    if (ZvErr_Occurred()) return nullptr;
    Zv_RETURN_NONE;
}

// Must list the same references as writer_clear, as with the reader's pair.
int writer_traverse(ZvObject* op, ZvVisitFn visit, void* arg) {
    WriterInstance* self = as_writer(op);
    Zv_VISIT(reinterpret_cast<ZvObject*>(self->dialect));
    Zv_VISIT(self->write_method);
    return 0;
}

int writer_clear(ZvObject* op) {
    WriterInstance* self = as_writer(op);
    Zv_CLEAR(self->dialect);
    Zv_CLEAR(self->write_method);
    return 0;
}

// Same order as reader_destroy: untrack, drop the references, free the unit buffer, then release
// the object itself.
void writer_destroy(ZvObject* op) {
    ZvObject_GC_UnTrack(op);
    writer_clear(op);
    ZvMem_Free(as_writer(op)->record_buf);
    ZvObject_GC_Del(op);
}

ZvMethodEntry writer_methods[] = {
    {"writerow", writer_writerow, METH_ONE_ARG,
     "writerow(sequence)\n\nConstruct and write a CSV record from a sequence of fields."},
    {"writerows", writer_writerows, METH_ONE_ARG,
     "writerows(sequence of sequences)\n\nConstruct and write a series of sequences to a csv file."},
    {nullptr, nullptr, 0, nullptr},
};

ZvMemberEntry writer_members[] = {
    {"dialect", ZV_MEMBER_OBJECT, offsetof(WriterInstance, dialect), ZV_MEMBER_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

ZvTypeInstance WriterType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "_delimrow.writer",
    .tp_basicsize = sizeof(WriterInstance),
    .tp_destroy = writer_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_COLLECTED,
    .tp_doc = "CSV writer\n\nWriter objects are responsible for generating tabular data\nin CSV format from sequence input.\n",
    .tp_visit_refs = writer_traverse,
    .tp_clear_refs = writer_clear,
    .tp_method_entries = writer_methods,
    .tp_member_entries = writer_members,
};

// Follows the steps of csv_reader: fields are nulled before owner takes charge, and tracking
// starts once the writer is complete.
ZvObject* csv_writer(ZvObject*, ZvObject* args, ZvObject* kwargs) {
    ZvObject *output_file, *dialect = nullptr;
    if (!ZvArg_UnpackTuple(args, "", 1, 2, &output_file, &dialect)) return nullptr;
    WriterInstance* self = ZvObject_GC_New(WriterInstance, &WriterType);
    if (!self) return nullptr;
    self->dialect = nullptr;
    self->write_method = nullptr;
    self->record_buf = nullptr;
    self->record_cap = 0;
    self->record_length = 0;
    self->field_count = 0;
    Ref owner = Ref::steal(reinterpret_cast<ZvObject*>(self));
    // The bound method is looked up once and kept, so replacing the target's write attribute later
    // does not affect this writer.
    self->write_method = ZvObject_GetAttrString(output_file, "write");
    if (!self->write_method || !ZvCallable_Check(self->write_method)) {
        ZvErr_SetString(ZvExc_TypeError, "argument 1 must have a \"write\" method");
        return nullptr;
    }
    self->dialect = as_dialect(call_dialect(dialect, kwargs));
    if (!self->dialect) return nullptr;
    ZvObject_GC_Track(self);
    return owner.release();
}

// ---- the registry and the field limit ------------------------------------------------------------

ZvObject* csv_list_dialects(ZvObject*, ZvObject*) { return ZvDict_Keys(dialects); }

// Settings are checked here, at registration, so a bad dialect fails now and not at first use.
// Registering a name again replaces the entry; readers and writers made earlier hold their own
// reference and keep the old dialect.
ZvObject* csv_register_dialect(ZvObject*, ZvObject* args, ZvObject* kwargs) {
    ZvObject *name, *dialect_obj = nullptr;
    if (!ZvArg_UnpackTuple(args, "", 1, 2, &name, &dialect_obj)) return nullptr;
    if (!ZvUnicode_Check(name)) {
        ZvErr_SetString(ZvExc_TypeError, "dialect name must be a string or unicode");
        return nullptr;
    }
    Ref dialect = Ref::steal(call_dialect(dialect_obj, kwargs));
    if (!dialect) return nullptr;
    if (ZvDict_SetItem(dialects, name, dialect.get()) < 0) return nullptr;
    Zv_RETURN_NONE;
}

ZvObject* csv_unregister_dialect(ZvObject*, ZvObject* name) {
    // Whatever made the deletion fail, the caller sees Error with "unknown dialect".
    if (ZvDict_DelItem(dialects, name) < 0) {
        ZvErr_Clear();
        ZvErr_SetString(error_obj, "unknown dialect");
        return nullptr;
    }
    Zv_RETURN_NONE;
}

// Gives the registered instance itself and not a copy.
ZvObject* csv_get_dialect(ZvObject*, ZvObject* name) { return get_dialect_from_registry(name); }

// Returns the limit that was in force before the call, so a caller can restore it later. Without
// an argument it just reads the value.
ZvObject* csv_field_size_limit(ZvObject*, ZvObject* args) {
    ZvObject* new_limit = nullptr;
    if (!ZvArg_UnpackTuple(args, "field_size_limit", 0, 1, &new_limit)) return nullptr;
    long old_limit = field_limit;
    if (new_limit) {
        if (!ZvLong_CheckExact(new_limit)) {
            ZvErr_SetString(ZvExc_TypeError, "limit must be an integer");
            return nullptr;
        }
        long value = ZvLong_AsLong(new_limit);
        // -1 alone does not show a failed conversion; the error flag does. field_limit is
        // unchanged when this returns.
        if (value == -1 && ZvErr_Occurred()) return nullptr;
        field_limit = value;
    }
    return ZvLong_FromLong(old_limit);
}


ZvMethodEntry csv_methods[] = {
    {"reader", kw_fn(csv_reader), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "    csv_reader = reader(iterable [, dialect='excel']\n                        [optional keyword args])"},
    {"writer", kw_fn(csv_writer), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "    csv_writer = csv.writer(fileobj [, dialect='excel']\n                            [optional keyword args])"},
    {"list_dialects", csv_list_dialects, METH_NO_ARGS, "Return a list of all known dialect names.\n    names = csv.list_dialects()"},
    {"register_dialect", kw_fn(csv_register_dialect), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "Create a mapping from a string name to a dialect class.\n    dialect = csv.register_dialect(name, dialect)"},
    {"unregister_dialect", csv_unregister_dialect, METH_ONE_ARG,
     "Delete the name/dialect mapping associated with a string name.\n    csv.unregister_dialect(name)"},
    {"get_dialect", csv_get_dialect, METH_ONE_ARG,
     "Return the dialect instance associated with name.\n    dialect = csv.get_dialect(name)"},
    {"field_size_limit", csv_field_size_limit, METH_POSITIONAL,
     "Sets an upper limit on parsed fields.\n    csv.field_size_limit([limit])\n\n"
     "Returns old limit. If limit is not given, no new limit is set and\nthe old limit is returned"},
    {nullptr, nullptr, 0, nullptr},
};

// The -1 tells the runtime that the module keeps its state in globals, here dialects, error_obj
// and field_limit, and not in a block per module object.
ZvModuleDef delimrow_module = {
    ZvModuleDefHead_INIT,
    "_delimrow",
    "CSV parsing and writing.\n\n"
    "This module provides classes that assist in the reading and writing\n"
    "of Comma Separated Value (CSV) files.\n",
    -1,
    csv_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Readies the types first, since the module and its dialect calls depend on them, then fills the
// module. m owns the module until the end, so an early return releases it.
extern "C" ZV_API ZvObject* ZvInit__delimrow(void) {
    ZvTypeInstance* types[] = {&DialectType, &ReaderType, &WriterType};
    for (ZvTypeInstance* t : types) {
        // The static initialisers leave the type pointer null, so it is filled in before
        // ZvType_Ready.
        Zv_TYPE(t) = &ZvType_Type;
        if (ZvType_Ready(t) < 0) return nullptr;
    }
    Ref m = Ref::steal(ZvModule_Create(&delimrow_module));
    if (!m) return nullptr;
    if (ZvModule_AddStringConstant(m.get(), "__version__", "1.0") < 0) return nullptr;
    // An existing dict is kept if init runs again, so registered dialects survive it.
    if (!dialects) {
        dialects = ZvDict_New();
        if (!dialects) return nullptr;
    }
    // ZvModule_AddObject takes over a reference when it succeeds. The extra one is for the module,
    // the global keeps its own, and on failure the extra one has to be given back here. The type
    // and the error class below follow the same pattern.
    Zv_INCREF(dialects);
    if (ZvModule_AddObject(m.get(), "_dialects", dialects) < 0) {
        Zv_DECREF(dialects);
        return nullptr;
    }
    for (const StyleDesc* q = quote_styles; q->name; q++) {
        if (ZvModule_AddIntConstant(m.get(), q->name, q->style) < 0) return nullptr;
    }
    ZvObject* dialect_type = reinterpret_cast<ZvObject*>(&DialectType);
    Zv_INCREF(dialect_type);
    if (ZvModule_AddObject(m.get(), "Dialect", dialect_type) < 0) {
        Zv_DECREF(dialect_type);
        return nullptr;
    }
    // Made once and then reused, so handlers that hold the class from an earlier init still match
    // errors raised afterwards.
    if (!error_obj) {
        error_obj = ZvErr_NewException("_delimrow.Error", nullptr, nullptr);
        if (!error_obj) return nullptr;
    }
    Zv_INCREF(error_obj);
    if (ZvModule_AddObject(m.get(), "Error", error_obj) < 0) {
        Zv_DECREF(error_obj);
        return nullptr;
    }
    return m.release();
}
