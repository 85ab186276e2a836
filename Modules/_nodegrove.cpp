// The _nodegrove module: the native half of the element-tree library. A compact Element
// with inline children and lazily joined text, a TreeBuilder, and an XMLParser that drives
// expat through zvexpat's capsule. A bootstrap text in the language completes the module.
#include "method_table.hpp"
#include "zelvan.h"
#include "ref.hpp"
#include "expat_encoding.hpp"
#include "zvexpat_capi.hpp"

#include <cstdint>
#include <cstring>

namespace {

using zv::kw_fn;

using zv::Ref;

// ---- Join marks ------------------------------------------------------------------------
// The lowest bit of a stored text or tail reference marks a list of pieces not joined yet.

inline bool join_marked(ZvObject* p) { return (reinterpret_cast<uintptr_t>(p) & 1) != 0; }
// Clears the mark bit and leaves a plain reference as it is, so code that needs just the object,
// such as deallocation and copying, can call it without testing the mark. It relies on objects
// starting at even addresses.
inline ZvObject* join_object(ZvObject* p) {
    return reinterpret_cast<ZvObject*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(1));
}
// The mark is OR-ed in and an existing one is not cleared, so p must come in unmarked, from a
// fresh object or from join_object(). For example, 0x1000 with mark true is stored as 0x1001, and
// with mark false as 0x1000.
inline ZvObject* join_set(ZvObject* p, bool mark) {
    return reinterpret_cast<ZvObject*>(reinterpret_cast<uintptr_t>(p) | (mark ? 1 : 0));
}

// Module statics: the accepted capsule and what the bootstrap provides.
const ZvExpatCApi* expat_capi = nullptr;
// Runs the searches that checkpath() takes for path expressions. These four helpers are null until
// the bootstrap has run, and module start-up then takes one reference to each that lasts as long
// as the process.
ZvObject* grovepath_obj = nullptr;
// Stays null unless the bootstrap's trial copy of an Element raised an error, because only then
// does the bootstrap define copyelement. Its presence is what makes start-up publish __reduce__.
ZvObject* copyelement_obj = nullptr;
ZvObject* deepcopy_obj = nullptr;
ZvObject* getiterator_obj = nullptr;

// Gives only the typed object. Each constructor must set its own fields by hand before anything
// can release the object, because the deallocators read them.
template <class T>
T* new_object(ZvTypeInstance* type) {
    return reinterpret_cast<T*>(_ZvObject_New(type));
}

// Expat's own allocations go through the object allocator: xmlparser_new passes this table when it
// creates a parser.
XML_Memory_Handling_Suite memory_handler = {ZvObject_Malloc, ZvObject_Realloc, ZvObject_Free};
// The byte values 0..255, decoded by a codec to learn a single-byte encoding.
char byte_values[256];

// ---- Element ---------------------------------------------------------------------------

constexpr Zv_ssize_t kInlineChildren = 4;

// The part of an element needed only once it has attributes or children. Slots 0 to length - 1 of
// children each own a reference, and length never passes allocated. While children points at
// inline_children it points into this same block, so the struct must not be moved or copied byte
// by byte.
struct ElementExtra {
    // Not null: None stands for no attributes yet. It is usually a dict, but assignment to the
    // attrib attribute stores any object, so readers test the type before using dict calls.
    ZvObject* attrib;
    Zv_ssize_t length;
    Zv_ssize_t allocated;
    ZvObject** children;
    ZvObject* inline_children[kInlineChildren];
};

// The element owns a reference to its tag, text and tail, and none of them is null once
// element_new has returned. A leaf without attributes costs only this struct, since extra then
// stays null.
struct Element {
    ZV_OBJECT_HEAD
    ZvObject* tag;
    // This field and tail may hold a marked pointer to a list, which must not be dereferenced
    // directly. Use element_text_field() for the value, join_object() for the bare object and
    // set_joined() to replace it.
    ZvObject* text;
    ZvObject* tail;
    // Null until attributes or children are needed, and null again after clear(). Code that calls
    // back into the language has to test it again afterwards, since that code may have cleared the
    // element.
    ElementExtra* extra;
};

extern ZvTypeInstance Element_Type;
extern ZvTypeInstance TreeBuilder_Type;
extern ZvTypeInstance XMLParser_Type;

// Matches the exact type. The test matters for children because item assignment accepts any
// object, so a child slot may hold something without a tag field.
inline bool is_element(ZvObject* o) { return Zv_TYPE(o) == &Element_Type; }
inline Element* as_element(ZvObject* o) { return reinterpret_cast<Element*>(o); }

// Expects self->extra to be null, since an earlier block would be overwritten and lost. The attrib
// argument is borrowed and null means None. On failure MemoryError is set and the element is
// unchanged.
bool create_extra(Element* self, ZvObject* attrib) {
    auto* extra = static_cast<ElementExtra*>(ZvObject_Malloc(sizeof(ElementExtra)));
    if (!extra) {
        ZvErr_NoMemory();
        return false;
    }
    if (!attrib) attrib = Zv_None;
    Zv_INCREF(attrib);
    extra->attrib = attrib;
    extra->length = 0;
    extra->allocated = kInlineChildren;
    extra->children = extra->inline_children;
    self->extra = extra;
    return true;
}

void dealloc_extra(Element* self) {
    ElementExtra* extra = self->extra;
    if (!extra) return;
    // Detached before any reference is dropped. Releasing a child or the attributes may run code
    // that looks at this element, and it then finds one without children instead of a block that
    // is being taken apart.
    self->extra = nullptr;
    Zv_DECREF(extra->attrib);
    for (Zv_ssize_t i = 0; i < extra->length; i++) Zv_DECREF(extra->children[i]);
    // Only an array that outgrew the four inline slots is a block of its own. The inline slots go
    // away with extra itself.
    if (extra->children != extra->inline_children) ZvObject_Free(extra->children);
    ZvObject_Free(extra);
}

// Takes over the caller's reference to value, so callers passing a borrowed object add one first.
// The new value is stored before the old one is released, because that release may run code that
// reads the field.
void set_joined(ZvObject** field, ZvObject* value, bool mark) {
    ZvObject* old = *field;
    *field = join_set(value, mark);
    Zv_DECREF(join_object(old));
}

// A new element; attrib (None, a dict or any object) is borrowed.
ZvObject* element_new(ZvObject* tag, ZvObject* attrib) {
    Element* self = new_object<Element>(&Element_Type);
    if (!self) return nullptr;
    self->extra = nullptr;
    // None and an empty plain dict need no extra block, so a bare element stays small. Any other
    // object is kept even when it is empty, because only an exact dict can be replaced by a new
    // one unnoticed.
    if (attrib != Zv_None && !(ZvDict_CheckExact(attrib) && ZvDict_Size(attrib) == 0)) {
        if (!create_extra(self, attrib)) {
            // Freed directly rather than released: tag, text and tail are not set yet, and
            // element_dealloc would read them.
            ZvObject_Free(self);
            return nullptr;
        }
    }
    Zv_INCREF(tag);
    self->tag = tag;
    Zv_INCREF(Zv_None);
    self->text = Zv_None;
    Zv_INCREF(Zv_None);
    self->tail = Zv_None;
    return reinterpret_cast<ZvObject*>(self);
}

// Room for extra more children; MemoryError keeps the old storage.
bool element_resize(Element* self, Zv_ssize_t extra_count) {
    if (!self->extra && !create_extra(self, nullptr)) return false;
    ElementExtra* extra = self->extra;
    // The total needed, not the number to add. This function only reserves room: length stays as
    // it is, and the caller fills the slots and raises it.
    Zv_ssize_t size = extra->length + extra_count;
    if (size <= extra->allocated) return true;
    // Grows by about an eighth plus a small constant so that repeated appends seldom reallocate. A
    // fifth child gives 5 + 0 + 3 = 8 slots, and a ninth gives 9 + 1 + 6 = 16.
    size = size + (size >> 3) + (size < 9 ? 3 : 6);
    if (size == 0) size = 1;
    ZvObject** children;
    // Only a separate array may be reallocated. The inline slots are part of the extra block, so
    // the first move out of them needs a fresh array and a copy of the pointers in use.
    if (extra->children != extra->inline_children) {
        children = static_cast<ZvObject**>(
            ZvObject_Realloc(extra->children, sizeof(ZvObject*) * static_cast<size_t>(size)));
    } else {
        children = static_cast<ZvObject**>(ZvObject_Malloc(sizeof(ZvObject*) * static_cast<size_t>(size)));
        if (children)
            memcpy(children, extra->children, sizeof(ZvObject*) * static_cast<size_t>(extra->length));
    }
    if (!children) {
        ZvErr_NoMemory();
        return false;
    }
    extra->children = children;
    extra->allocated = size;
    return true;
}

// Borrows element and adds the parent's own reference only once there is room, so a failed resize
// leaves nothing to undo.
bool element_add_subelement(Element* self, ZvObject* element) {
    if (!element_resize(self, 1)) return false;
    Zv_INCREF(element);
    self->extra->children[self->extra->length++] = element;
    return true;
}

// Returns a borrowed reference, or null with an error set. The dict made for an element without
// attributes is stored in it, so that entries the caller adds to the result are kept. Merely
// reading attrib therefore allocates the extra block of a leaf.
ZvObject* element_get_attrib(Element* self) {
    if (!self->extra && !create_extra(self, nullptr)) return nullptr;
    ElementExtra* extra = self->extra;
    if (extra->attrib == Zv_None) {
        ZvObject* d = ZvDict_New();
        if (!d) return nullptr;
        Zv_DECREF(extra->attrib);
        extra->attrib = d;
    }
    return extra->attrib;
}

// The value of a text or tail field, joining a marked list of pieces first.
ZvObject* element_text_field(ZvObject** field) {
    ZvObject* stored = *field;
    if (join_marked(stored)) {
        ZvObject* list = join_object(stored);
        Ref joined;
        // A single piece is already the whole value and is used as it is, without a join.
        if (ZvList_GET_SIZE(list) == 1) {
            joined = Ref::borrow(ZvList_GET_ITEM(list, 0));
        } else {
            // An empty slice of the first piece is the separator, so it has the same type as that
            // piece and one join call serves both str and bytes text.
            Ref sep = Ref::steal(ZvSequence_GetSlice(ZvList_GET_ITEM(list, 0), 0, 0));
            if (!sep) return nullptr;
            joined = Ref::steal(ZvObject_CallMethod(sep.get(), "join", "(O)", list));
        }
        if (!joined) return nullptr;
        // The joined value replaces the list unmarked, so the work is done once and later reads
        // return at once. The result is borrowed from the field. If the join fails, the marked
        // list stays in place and the next read tries again.
        ZvObject* value = joined.release();
        *field = value;
        Zv_DECREF(list);
        return value;
    }
    return stored;
}


void element_dealloc(ZvObject* op) {
    Element* self = as_element(op);
    dealloc_extra(self);
    Zv_DECREF(self->tag);
    // Text that was never read is still a marked list here, so the mark has to come off before the
    // release.
    Zv_DECREF(join_object(self->text));
    Zv_DECREF(join_object(self->tail));
    ZvObject_Free(self);
}

// The attribute dict for a new element: a copy of attrib updated with the keywords; the
// keywords alone; or None.
Ref attrib_from(ZvObject* attrib, ZvObject* kwds) {
    Ref result;
    if (attrib) {
        // A copy, so that the keywords do not change the caller's dict and later changes to either
        // dict do not reach the other. With attributes x=1 and y=2 and the keyword y=3, the
        // element gets x=1 and y=3.
        result = Ref::steal(ZvDict_Copy(attrib));
        if (!result) return {};
        if (kwds && ZvDict_Update(result.get(), kwds) < 0) return {};
    } else if (kwds) {
        result = Ref::steal(ZvDict_Copy(kwds));
    } else {
        result = Ref::borrow(Zv_None);
    }
    return result;
}

ZvObject* element_factory(ZvObject*, ZvObject* args, ZvObject* kwds) {
    ZvObject* tag;
    ZvObject* attrib = nullptr;
    if (!ZvArg_ParseTuple(args, "O|O!:Element", &tag, &ZvDict_Type, &attrib)) return nullptr;
    Ref a = attrib_from(attrib, kwds);
    if (!a) return nullptr;
    return element_new(tag, a.get());
}

ZvObject* subelement(ZvObject*, ZvObject* args, ZvObject* kwds) {
    ZvObject* parent;
    ZvObject* tag;
    ZvObject* attrib = nullptr;
    if (!ZvArg_ParseTuple(args, "O!O|O!:SubElement", &Element_Type, &parent, &tag, &ZvDict_Type, &attrib))
        return nullptr;
    Ref a = attrib_from(attrib, kwds);
    if (!a) return nullptr;
    Ref elem = Ref::steal(element_new(tag, a.get()));
    // If the append fails, elem drops the only reference and the new element disappears. On
    // success the parent holds one reference and the caller receives another.
    if (!elem || !element_add_subelement(as_element(parent), elem.get())) return nullptr;
    return elem.release();
}

ZvObject* element_clear(ZvObject* op, ZvObject* args) {
    Element* self = as_element(op);
    if (!ZvArg_ParseTuple(args, ":clear")) return nullptr;
    // Drops attributes and children together; the tag is kept. The references to None are added
    // below because set_joined takes one over each time.
    dealloc_extra(self);
    Zv_INCREF(Zv_None);
    set_joined(&self->text, Zv_None, false);
    Zv_INCREF(Zv_None);
    set_joined(&self->tail, Zv_None, false);
    Zv_RETURN_NONE;
}

ZvObject* element_get(ZvObject* op, ZvObject* args) {
    Element* self = as_element(op);
    ZvObject* key;
    ZvObject* def = Zv_None;
    if (!ZvArg_ParseTuple(args, "O|O:get", &key, &def)) return nullptr;
    ZvObject* value = nullptr;
    if (self->extra && self->extra->attrib != Zv_None) {
        if (ZvDict_Check(self->extra->attrib)) {
            value = ZvDict_GetItem(self->extra->attrib, key);
            if (value) Zv_INCREF(value);
        } else {
            // The attributes were replaced by something other than a dict, so its own get method
            // is asked and given the default. A result from the dict branch above is borrowed and
            // needs a reference added, while this one already belongs to the caller.
            value = ZvObject_CallMethod(self->extra->attrib, "get", "OO", key, def);
            return value;
        }
    }
    if (!value) {
        value = def;
        Zv_INCREF(value);
    }
    return value;
}

ZvObject* element_set(ZvObject* op, ZvObject* args) {
    Element* self = as_element(op);
    ZvObject *key, *value;
    if (!ZvArg_ParseTuple(args, "OO:set", &key, &value)) return nullptr;
    ZvObject* attrib = element_get_attrib(self);
    // The general item call rather than the dict one, because attrib may be any object that was
    // assigned to the element.
    if (!attrib || ZvObject_SetItem(attrib, key, value) < 0) return nullptr;
    Zv_RETURN_NONE;
}

// A path expression, or a plain tag (compared with ==).
bool checkpath(ZvObject* tag) {
    // Characters between braces belong to a namespace name and are skipped, since such names often
    // contain slashes. So "{a/b}c" is a plain tag, while "b/c", "*" and "{a}b[1]" are paths. The
    // same body scans str and bytes.
    auto scan = [](auto* p, Zv_ssize_t n) {
        bool skip = false;
        for (Zv_ssize_t i = 0; i < n; i++) {
            unsigned c = static_cast<unsigned>(p[i]);
            if (c == '{')
                skip = true;
            else if (c == '}')
                skip = false;
            else if (!skip && (c == '/' || c == '*' || c == '[' || c == '@'))
                return true;
        }
        return false;
    };
    if (ZvUnicode_Check(tag)) return scan(ZvUnicode_AS_UNICODE(tag), ZvUnicode_GET_SIZE(tag));
    if (ZvBytes_Check(tag))
        return scan(reinterpret_cast<const unsigned char*>(ZvBytes_AS_STRING(tag)), ZvBytes_GET_SIZE(tag));
    // A tag of another type, such as the function that the bootstrap's Comment uses as a tag, is
    // also left to the helper in the language.
    return true;
}

// The first child that is an Element with a tag equal to tag: 1 found, 0 not, -1 error.
int find_child(Element* self, ZvObject* tag, Zv_ssize_t* start, ZvObject** found) {
    if (!self->extra) return 0;
    // The length is read again on each pass because a tag comparison may add or remove children.
    // start moves only on a match, to the slot after it, which lets findall call again and carry
    // on: with tags a, b, a and a search for a, it goes 0, 1, 3 and then the search ends.
    for (Zv_ssize_t i = *start; i < self->extra->length; i++) {
        ZvObject* item = self->extra->children[i];
        if (!is_element(item)) continue;
        // Keeps the child alive while the comparison runs, even if that code removes it from the
        // element. On a match this same reference is handed to the caller.
        Ref hold = Ref::borrow(item);
        int eq = ZvObject_RichCompareBool(as_element(item)->tag, tag, ZV_CMP_EQUAL);
        if (eq < 0) return -1;
        // The comparison may have run code that changed the children.
        if (eq > 0) {
            *start = i + 1;
            *found = hold.release();
            return 1;
        }
        // The comparison may have cleared the element, and then there is no length left to read in
        // the loop condition.
        if (!self->extra) return 0;
    }
    return 0;
}

ZvObject* element_find(ZvObject* op, ZvObject* args) {
    Element* self = as_element(op);
    ZvObject* tag;
    if (!ZvArg_ParseTuple(args, "O:find", &tag)) return nullptr;
    // Paths go to the language helper, and plain tags are matched here against direct children
    // only. findtext and findall divide the work in the same way.
    if (checkpath(tag)) return ZvObject_CallMethod(grovepath_obj, "find", "OO", op, tag);
    Zv_ssize_t start = 0;
    ZvObject* found = nullptr;
    int r = find_child(self, tag, &start, &found);
    if (r < 0) return nullptr;
    if (r == 0) Zv_RETURN_NONE;
    return found;
}

ZvObject* element_findtext(ZvObject* op, ZvObject* args) {
    Element* self = as_element(op);
    ZvObject* tag;
    ZvObject* def = Zv_None;
    if (!ZvArg_ParseTuple(args, "O|O:findtext", &tag, &def)) return nullptr;
    if (checkpath(tag)) return ZvObject_CallMethod(grovepath_obj, "findtext", "OOO", op, tag, def);
    Zv_ssize_t start = 0;
    ZvObject* found = nullptr;
    int r = find_child(self, tag, &start, &found);
    if (r < 0) return nullptr;
    if (r == 0) {
        Zv_INCREF(def);
        return def;
    }
    Ref item = Ref::steal(found);
    ZvObject* text = element_text_field(&as_element(item.get())->text);
    if (!text) return nullptr;
    // A child was found but has no text, which gives an empty value. The default is only for the
    // case where no child matches.
    if (text == Zv_None) return ZvBytes_FromString("");
    Zv_INCREF(text);
    return text;
}

ZvObject* element_findall(ZvObject* op, ZvObject* args) {
    Element* self = as_element(op);
    ZvObject* tag;
    if (!ZvArg_ParseTuple(args, "O:findall", &tag)) return nullptr;
    if (checkpath(tag)) return ZvObject_CallMethod(grovepath_obj, "findall", "OO", op, tag);
    Ref out = Ref::steal(ZvList_New(0));
    if (!out) return nullptr;
    Zv_ssize_t start = 0;
    for (;;) {
        ZvObject* found = nullptr;
        int r = find_child(self, tag, &start, &found);
        if (r < 0) return nullptr;
        if (r == 0) break;
        // Takes over the reference from find_child. The list adds its own, and this one is dropped
        // at the end of the pass.
        Ref item = Ref::steal(found);
        if (ZvList_Append(out.get(), item.get()) < 0) return nullptr;
    }
    return out.release();
}

ZvObject* element_append(ZvObject* op, ZvObject* args) {
    ZvObject* element;
    if (!ZvArg_ParseTuple(args, "O!:append", &Element_Type, &element)) return nullptr;
    if (!element_add_subelement(as_element(op), element)) return nullptr;
    Zv_RETURN_NONE;
}

ZvObject* element_insert(ZvObject* op, ZvObject* args) {
    Element* self = as_element(op);
    int index;
    ZvObject* element;
    if (!ZvArg_ParseTuple(args, "iO!:insert", &index, &Element_Type, &element)) return nullptr;
    // Must come before extra is read: it creates the block for an element without one and may move
    // the children array.
    if (!element_resize(self, 1)) return nullptr;
    ElementExtra* extra = self->extra;
    Zv_ssize_t i = index;
    // Out-of-range positions are clamped, and a negative one means the front instead of counting
    // from the end. With 3 children, -1 inserts at 0 and 9 inserts at 3.
    if (i < 0) i = 0;
    if (i > extra->length) i = extra->length;
    // The ranges overlap, so memmove is needed. Inserting at 1 among 3 children moves two pointers
    // up from slots 1 and 2 to slots 2 and 3.
    memmove(&extra->children[i + 1], &extra->children[i],
            sizeof(ZvObject*) * static_cast<size_t>(extra->length - i));
    Zv_INCREF(element);
    extra->children[i] = element;
    extra->length++;
    Zv_RETURN_NONE;
}

ZvObject* element_remove(ZvObject* op, ZvObject* args) {
    Element* self = as_element(op);
    ZvObject* element;
    if (!ZvArg_ParseTuple(args, "O!:remove", &Element_Type, &element)) return nullptr;
    Zv_ssize_t i = 0;
    for (;; i++) {
        if (!self->extra || i >= self->extra->length) {
            ZvErr_SetString(ZvExc_ValueError, "list.remove(x): x not in list");
            return nullptr;
        }
        ZvObject* child = self->extra->children[i];
        // Identity is tried first, so the usual case of removing a known child runs no comparison
        // code. Other children are held while they are compared, because the comparison may remove
        // them.
        if (child == element) break;
        Ref hold = Ref::borrow(child);
        int eq = ZvObject_RichCompareBool(child, element, ZV_CMP_EQUAL);
        if (eq < 0) return nullptr;
        if (eq > 0) break;
    }
    ElementExtra* extra = self->extra;
    if (i >= extra->length) Zv_RETURN_NONE;  // shrunk by the comparison
    ZvObject* found = extra->children[i];
    // Lowered first so that length - i is the number of children after the removed one. With 4
    // children and i = 1 the length becomes 3 and two pointers move down.
    extra->length--;
    memmove(&extra->children[i], &extra->children[i + 1],
            sizeof(ZvObject*) * static_cast<size_t>(extra->length - i));
    // Released last, when the array is consistent again, because this may run code that uses the
    // element.
    Zv_DECREF(found);
    Zv_RETURN_NONE;
}

ZvObject* element_getiterator(ZvObject* op, ZvObject* args) {
    ZvObject* tag = Zv_None;
    if (!ZvArg_ParseTuple(args, "|O:getiterator", &tag)) return nullptr;
    if (!getiterator_obj) {
        ZvErr_SetString(ZvExc_RuntimeError, "getiterator helper not found");
        return nullptr;
    }
    // The search is a generator written in the language. The null marks the end of the argument
    // list.
    return ZvObject_CallFunctionObjArgs(getiterator_obj, op, tag, nullptr);
}

ZvObject* element_getchildren(ZvObject* op, ZvObject* args) {
    Element* self = as_element(op);
    if (!ZvArg_ParseTuple(args, ":getchildren")) return nullptr;
    // The result is a separate list with its own references, so changing it does not change the
    // element.
    Zv_ssize_t n = self->extra ? self->extra->length : 0;
    ZvObject* list = ZvList_New(n);
    if (!list) return nullptr;
    for (Zv_ssize_t i = 0; i < n; i++) {
        ZvObject* item = self->extra->children[i];
        Zv_INCREF(item);
        ZvList_SET_ITEM(list, i, item);
    }
    return list;
}

template <ZvObject* (*DictView)(ZvObject*)>
ZvObject* attrib_view(ZvObject* op, ZvObject* args, const char* format, const char* method) {
    Element* self = as_element(op);
    if (!ZvArg_ParseTuple(args, format)) return nullptr;
    // Three cases give one kind of result: no attributes give an empty list, an exact dict goes
    // through the dict function named by the template argument, and any other object has its own
    // method called and the answer turned into a list. A dict subclass takes the last way, so its
    // overrides count.
    if (!self->extra || self->extra->attrib == Zv_None) return ZvList_New(0);
    if (ZvDict_CheckExact(self->extra->attrib)) return DictView(self->extra->attrib);
    Ref view = Ref::steal(ZvObject_CallMethod(self->extra->attrib, method, nullptr));
    if (!view) return nullptr;
    return ZvSequence_List(view.get());
}

ZvObject* element_items(ZvObject* op, ZvObject* args) {
    return attrib_view<ZvDict_Items>(op, args, ":items", "items");
}
ZvObject* element_keys(ZvObject* op, ZvObject* args) {
    return attrib_view<ZvDict_Keys>(op, args, ":keys", "keys");
}

// The element it is called on plays no part. Unlike in Element, the attribute dict is required
// here, and it is copied so the new element does not share the caller's.
ZvObject* element_makeelement(ZvObject*, ZvObject* args) {
    ZvObject *tag, *attrib;
    if (!ZvArg_ParseTuple(args, "OO!:makeelement", &tag, &ZvDict_Type, &attrib)) return nullptr;
    Ref copy = Ref::steal(ZvDict_Copy(attrib));
    if (!copy) return nullptr;
    return element_new(tag, copy.get());
}

Ref element_shallow_copy(Element* self) {
    // The attribute object is passed on, not copied, so a dict with entries is shared by both
    // elements and a set on one shows in the other. The children are shared as well.
    Ref copy = Ref::steal(element_new(self->tag, self->extra ? self->extra->attrib : Zv_None));
    if (!copy) return {};
    Element* c = as_element(copy.get());
    Zv_INCREF(join_object(self->text));
    // The mark is carried over, so copying does not force a join. Both elements may point at one
    // list of pieces: joining replaces only the field that is read and leaves the list unchanged.
    set_joined(&c->text, join_object(self->text), join_marked(self->text));
    Zv_INCREF(join_object(self->tail));
    set_joined(&c->tail, join_object(self->tail), join_marked(self->tail));
    if (self->extra) {
        // Also creates the copy's extra block when element_new made none, as with children but no
        // attributes. Without it the stores below would go through a null pointer. The length is
        // set only after all slots are filled.
        if (!element_resize(c, self->extra->length)) return {};
        for (Zv_ssize_t i = 0; i < self->extra->length; i++) {
            Zv_INCREF(self->extra->children[i]);
            c->extra->children[i] = self->extra->children[i];
        }
        c->extra->length = self->extra->length;
    }
    return copy;
}

ZvObject* element_copy(ZvObject* op, ZvObject* args) {
    if (!ZvArg_ParseTuple(args, ":__copy__")) return nullptr;
    return element_shallow_copy(as_element(op)).release();
}

// Needs deepcopy_obj to be set, which element_deepcopy checks before its first call. The memo is
// passed through so that one deep copy shares it across all parts of the tree.
Ref deep(ZvObject* o, ZvObject* memo) {
    return Ref::steal(ZvObject_CallFunctionObjArgs(deepcopy_obj, o, memo, nullptr));
}

ZvObject* element_deepcopy(ZvObject* op, ZvObject* args) {
    Element* self = as_element(op);
    ZvObject* memo;
    if (!ZvArg_ParseTuple(args, "O:__deepcopy__", &memo)) return nullptr;
    if (!deepcopy_obj) {
        ZvErr_SetString(ZvExc_RuntimeError, "deepcopy helper not found");
        return nullptr;
    }
    // Copying the parts runs code in the language that may drop other references to this element,
    // so it is held until the end.
    Ref hold = Ref::borrow(op);
    Ref tag = deep(self->tag, memo);
    if (!tag) return nullptr;
    Ref attrib = self->extra ? deep(self->extra->attrib, memo) : Ref::borrow(Zv_None);
    if (!attrib) return nullptr;
    Ref copy = Ref::steal(element_new(tag.get(), attrib.get()));
    if (!copy) return nullptr;
    Element* c = as_element(copy.get());
    Ref text = deep(join_object(self->text), memo);
    if (!text) return nullptr;
    set_joined(&c->text, text.release(), join_marked(self->text));
    Ref tail = deep(join_object(self->tail), memo);
    if (!tail) return nullptr;
    set_joined(&c->tail, tail.release(), join_marked(self->tail));
    if (self->extra) {
        if (!element_resize(c, self->extra->length)) return nullptr;
        // Each deep copy may run code; the source's children are read afresh each time.
        for (Zv_ssize_t i = 0; self->extra && i < self->extra->length; i++) {
            Ref child = deep(self->extra->children[i], memo);
            if (!child) return nullptr;
            // Appending one at a time keeps the copy's length exact, so a failure halfway releases
            // just the children it holds. It also checks for room again, since the source may gain
            // children during the loop.
            if (!element_add_subelement(c, child.get())) return nullptr;
        }
    }
    // The memo entry maps this element's address to its copy, and it is made once the children are
    // done.
    Ref id = Ref::steal(ZvLong_FromVoidPtr(op));
    if (!id || ZvObject_SetItem(memo, id.get(), copy.get()) < 0) return nullptr;
    return copy.release();
}

ZvObject* element_reduce(ZvObject* op, ZvObject* args) {
    if (!ZvArg_ParseTuple(args, ":__reduce__")) return nullptr;
    if (!copyelement_obj) {
        ZvErr_SetString(ZvExc_RuntimeError, "copyelement helper not found");
        return nullptr;
    }
    Ref copy = element_shallow_copy(as_element(op));
    if (!copy) return nullptr;
    // The pair is a callable and its arguments: calling copyelement with the shallow copy gives
    // back that copy. N hands the reference to the tuple, so it must not be released here as well.
    return Zv_BuildValue("O(N)", copyelement_obj, copy.release());
}

// Not const, because module start-up may rewrite the name in the __reduce__ row. That row is found
// by its function pointer, so the order of the rows does not matter.
ZvMethodEntry element_methods[] = {
    {"clear", element_clear, METH_POSITIONAL, nullptr},
    {"get", element_get, METH_POSITIONAL, nullptr},
    {"set", element_set, METH_POSITIONAL, nullptr},
    {"find", element_find, METH_POSITIONAL, nullptr},
    {"findtext", element_findtext, METH_POSITIONAL, nullptr},
    {"findall", element_findall, METH_POSITIONAL, nullptr},
    {"append", element_append, METH_POSITIONAL, nullptr},
    {"insert", element_insert, METH_POSITIONAL, nullptr},
    {"remove", element_remove, METH_POSITIONAL, nullptr},
    {"getiterator", element_getiterator, METH_POSITIONAL, nullptr},
    {"getchildren", element_getchildren, METH_POSITIONAL, nullptr},
    {"items", element_items, METH_POSITIONAL, nullptr},
    {"keys", element_keys, METH_POSITIONAL, nullptr},
    {"makeelement", element_makeelement, METH_POSITIONAL, nullptr},
    {"__copy__", element_copy, METH_POSITIONAL, nullptr},
    {"__deepcopy__", element_deepcopy, METH_POSITIONAL, nullptr},
    // Hidden until start-up finds that copying needs it.
    {"!__reduce__", element_reduce, METH_POSITIONAL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

Zv_ssize_t element_length(ZvObject* op) {
    Element* self = as_element(op);
    return self->extra ? self->extra->length : 0;
}

ZvObject* element_getitem(ZvObject* op, Zv_ssize_t index) {
    Element* self = as_element(op);
    if (!self->extra || index < 0 || index >= self->extra->length) {
        // The type has no iterator slot, so a loop over an element, as in the bootstrap's
        // getiterator, asks for index 0, 1, 2 and so on, and ends at this error.
        ZvErr_SetString(ZvExc_IndexError, "child index out of range");
        return nullptr;
    }
    ZvObject* item = self->extra->children[index];
    Zv_INCREF(item);
    return item;
}

int element_setitem(ZvObject* op, Zv_ssize_t index, ZvObject* item) {
    Element* self = as_element(op);
    if (!self->extra || index < 0 || index >= self->extra->length) {
        ZvErr_SetString(ZvExc_IndexError, "child assignment index out of range");
        return -1;
    }
    ElementExtra* extra = self->extra;
    ZvObject* old = extra->children[index];
    // A null item means deletion: the later children move down one slot. Any type of object is
    // accepted here, which is why find_child tests each child before reading its tag.
    if (item) {
        Zv_INCREF(item);
        extra->children[index] = item;
    } else {
        extra->length--;
        memmove(&extra->children[index], &extra->children[index + 1],
                sizeof(ZvObject*) * static_cast<size_t>(extra->length - index));
    }
    // In both cases the old child is released only after the array is complete again, since its
    // release may run code that reads the children.
    Zv_DECREF(old);
    return 0;
}

ZvSequenceSlots element_as_sequence = {
    .sq_len = element_length,
    .sq_getitem = element_getitem,
    .sq_setitem = element_setitem,
};

// The C name of an attribute read: a name that is not a str reads as the empty name.
const char* attribute_name(ZvObject* nameobj) {
    return ZvUnicode_Check(nameobj) ? _ZvUnicode_AsString(nameobj) : "";
}

ZvObject* element_getattro(ZvObject* op, ZvObject* nameobj) {
    Element* self = as_element(op);
    const char* name = attribute_name(nameobj);
    if (!name) return nullptr;
    ZvObject* res;
    if (!strcmp(name, "tag")) {
        res = self->tag;
    } else if (!strcmp(name, "text")) {
        // Reading text or tail is what triggers the join of pieces collected by a builder.
        res = element_text_field(&self->text);
    } else if (!strcmp(name, "tail")) {
        res = element_text_field(&self->tail);
    } else if (!strcmp(name, "attrib")) {
        res = element_get_attrib(self);
    } else {
        return ZvObject_GenericGetAttr(op, nameobj);
    }
    if (!res) return nullptr;
    // The four special names all yield a borrowed reference, so the caller's own is added here in
    // one place.
    Zv_INCREF(res);
    return res;
}

int element_setattr(ZvObject* op, char* name, ZvObject* value) {
    Element* self = as_element(op);
    // A null value is a request to delete. The fields must never become null, so it is refused.
    if (!value) {
        ZvErr_SetString(ZvExc_AttributeError, "can't delete element attributes");
        return -1;
    }
    if (!strcmp(name, "tag")) {
        ZvObject* old = self->tag;
        Zv_INCREF(value);
        self->tag = value;
        Zv_DECREF(old);
    } else if (!strcmp(name, "text")) {
        Zv_INCREF(value);
        // An assigned value is stored unmarked even when it is a list, so it is returned as it is
        // and never joined. Only flush_data and the copying functions store marked fields.
        set_joined(&self->text, value, false);
    } else if (!strcmp(name, "tail")) {
        Zv_INCREF(value);
        set_joined(&self->tail, value, false);
    } else if (!strcmp(name, "attrib")) {
        // Any object is accepted as the attributes, so get, items and keys have a way for objects
        // that are not dicts.
        if (!self->extra && !create_extra(self, nullptr)) return -1;
        ZvObject* old = self->extra->attrib;
        Zv_INCREF(value);
        self->extra->attrib = value;
        Zv_DECREF(old);
    } else {
        ZvErr_SetString(ZvExc_AttributeError, name);
        return -1;
    }
    return 0;
}

ZvObject* element_repr(ZvObject* op) {
    return ZvUnicode_FromFormat("<Element %R at %p>", as_element(op)->tag, op);
}

ZvTypeInstance Element_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "Element",
    .tp_basicsize = sizeof(Element),
    .tp_destroy = element_dealloc,
    .tp_setattr_cstr = element_setattr,
    .tp_repr = element_repr,
    .tp_sequence_slots = &element_as_sequence,
    .tp_getattr_obj = element_getattro,
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_method_entries = element_methods,
};

// ---- TreeBuilder -----------------------------------------------------------------------

struct TreeBuilder {
    ZV_OBJECT_HEAD
    ZvObject* root;
    // The element now open, which receives new children. It is None before the root starts and
    // again after it ends.
    ZvObject* this_;
    // The element most recently started or ended, or None before the first. While it equals this_,
    // incoming text belongs inside it; once it has ended, text belongs after it, in its tail.
    ZvObject* last;
    // Text not yet attached to an element: null for none, a single object for one piece, or a list
    // for several. Each start and end hands it over through flush_data.
    ZvObject* data;
    // The enclosing elements of this_, outermost first, with None at the bottom. Slots from index
    // upward are left over from closed elements and keep their references until they are
    // overwritten or the builder is freed.
    ZvObject* stack;
    Zv_ssize_t index;
    // The list that _setevents supplied, shared with its owner, or null when no events are wanted.
    // An event object below that is null means that this kind of event is not reported.
    ZvObject* events;
    ZvObject* start_event;
    ZvObject* end_event;
    ZvObject* start_ns_event;
    ZvObject* end_ns_event;
};

inline TreeBuilder* as_builder(ZvObject* o) { return reinterpret_cast<TreeBuilder*>(o); }

// The default arguments let xmlparser_new create a builder directly, without an argument tuple.
ZvObject* treebuilder_new(ZvObject* = nullptr, ZvObject* args = nullptr) {
    if (args && !ZvArg_ParseTuple(args, ":TreeBuilder")) return nullptr;
    TreeBuilder* self = new_object<TreeBuilder>(&TreeBuilder_Type);
    if (!self) return nullptr;
    self->root = nullptr;
    Zv_INCREF(Zv_None);
    self->this_ = Zv_None;
    Zv_INCREF(Zv_None);
    self->last = Zv_None;
    self->data = nullptr;
    self->index = 0;
    self->events = nullptr;
    self->start_event = self->end_event = self->start_ns_event = self->end_ns_event = nullptr;
    self->stack = ZvList_New(20);
    if (!self->stack) {
        // Undone by hand, because treebuilder_dealloc expects the stack to exist.
        Zv_DECREF(self->this_);
        Zv_DECREF(self->last);
        ZvObject_Free(self);
        return nullptr;
    }
    // The slots are filled because handle_start replaces existing items instead of appending.
    // Documents up to 20 levels deep therefore never grow the list.
    for (Zv_ssize_t i = 0; i < 20; i++) {
        Zv_INCREF(Zv_None);
        ZvList_SET_ITEM(self->stack, i, Zv_None);
    }
    return reinterpret_cast<ZvObject*>(self);
}

void treebuilder_dealloc(ZvObject* op) {
    TreeBuilder* self = as_builder(op);
    Zv_XDECREF(self->end_ns_event);
    Zv_XDECREF(self->start_ns_event);
    Zv_XDECREF(self->end_event);
    Zv_XDECREF(self->start_event);
    Zv_XDECREF(self->events);
    Zv_DECREF(self->stack);
    Zv_XDECREF(self->data);
    Zv_DECREF(self->last);
    Zv_DECREF(self->this_);
    Zv_XDECREF(self->root);
    ZvObject_Free(self);
}

void flush_data(TreeBuilder* self) {
    if (!self->data) return;
    if (self->last != Zv_None && is_element(self->last)) {
        Element* last = as_element(self->last);
        // A list means that several pieces arrived, so the field is marked and joined when first
        // read. The reference in data moves into the field, which is why data is only set to null
        // below and not released.
        bool mark = ZvList_CheckExact(self->data);
        // Take an element a holding the text x, a child b and then the text y. At the start of b,
        // this_ and last are both a, so x becomes a's text. When a ends, last is b and this_ is a,
        // so y becomes b's tail.
        set_joined(self->this_ == self->last ? &last->text : &last->tail, self->data, mark);
    } else {
        Zv_DECREF(self->data);
    }
    self->data = nullptr;
}

void add_event(TreeBuilder* self, ZvObject* action, ZvObject* node) {
    // Needs self->events, which is not tested here: the event objects that lead callers to this
    // point are set only by _setevents, after it has stored the list.
    Ref pair = Ref::steal(ZvTuple_Pack(2, action, node));
    if (!pair || ZvList_Append(self->events, pair.get()) < 0) ZvErr_Clear();  // the event is lost
}

ZvObject* treebuilder_handle_start(TreeBuilder* self, ZvObject* tag, ZvObject* attrib) {
    // Must run before this_ and last change, because they decide which element the waiting text
    // belongs to.
    flush_data(self);
    Ref node = Ref::steal(element_new(tag, attrib));
    if (!node) return nullptr;
    if (self->this_ != Zv_None) {
        if (!element_add_subelement(as_element(self->this_), node.get())) return nullptr;
    } else {
        // Nothing is open but a root exists, so this would be a second top-level element. The new
        // node is dropped and the finished tree is left alone.
        if (self->root) {
            ZvErr_SetString(ZvExc_SyntaxError, "multiple elements on top level");
            return nullptr;
        }
        self->root = Ref::borrow(node.get()).release();
    }
    // The reference held in this_ moves onto the stack.
    if (self->index < ZvList_GET_SIZE(self->stack)) {
        // SetItem takes over the reference in this_, while Append adds one of its own, so only the
        // other branch releases it. With the initial 20 slots, the 21st nested start is the first
        // to append.
        ZvList_SetItem(self->stack, self->index, self->this_);
    } else {
        if (ZvList_Append(self->stack, self->this_) < 0) return nullptr;
        Zv_DECREF(self->this_);
    }
    self->index++;
    self->this_ = Ref::borrow(node.get()).release();
    Zv_DECREF(self->last);
    self->last = Ref::borrow(node.get()).release();
    // The event is added after the node has become a child of its parent, so its reader sees it in
    // place. Text and children follow later and are not there yet.
    if (self->start_event) add_event(self, self->start_event, node.get());
    return node.release();
}

ZvObject* treebuilder_handle_data(TreeBuilder* self, ZvObject* data) {
    if (!self->data) {
        if (self->last == Zv_None) Zv_RETURN_NONE;  // text before the root is dropped
        Zv_INCREF(data);
        self->data = data;
    } else if (ZvBytes_CheckExact(self->data) && self->data->refcount == 1 && ZvBytes_CheckExact(data) &&
               ZvBytes_GET_SIZE(data) == 1) {
        // Growing bytes in place is allowed only because the builder holds the sole reference, so
        // nobody else can see the value change. It spares a list when text arrives byte by byte:
        // "ab" and then "c" become "abc".
        Zv_ssize_t size = ZvBytes_GET_SIZE(self->data);
        if (_ZvBytes_Resize(&self->data, size + 1) < 0) return nullptr;
        ZvBytes_AS_STRING(self->data)[size] = ZvBytes_AS_STRING(data)[0];
    } else if (ZvList_CheckExact(self->data)) {
        if (ZvList_Append(self->data, data) < 0) return nullptr;
    } else {
        // The second piece turns the single object into a list, and later pieces are appended to
        // it. The reference held in data moves into slot 0, while the new piece is borrowed and
        // needs one added.
        ZvObject* list = ZvList_New(2);
        if (!list) return nullptr;
        ZvList_SET_ITEM(list, 0, self->data);
        Zv_INCREF(data);
        ZvList_SET_ITEM(list, 1, data);
        self->data = list;
    }
    Zv_RETURN_NONE;
}

ZvObject* treebuilder_handle_end(TreeBuilder* self, ZvObject*) {
    // Attaches waiting text while this_ is still the element that is ending. The tag argument is
    // ignored: the innermost open element is closed whatever name is given.
    flush_data(self);
    if (self->index == 0) {
        ZvErr_SetString(ZvExc_IndexError, "pop from empty stack");
        return nullptr;
    }
    self->index--;
    ZvObject* item = ZvList_GET_ITEM(self->stack, self->index);
    // The stack slot keeps its own reference, so this_ needs another. The old this_ moves into
    // last without a change of count.
    Zv_INCREF(item);
    Zv_DECREF(self->last);
    self->last = self->this_;
    self->this_ = item;
    if (self->end_event) add_event(self, self->end_event, self->last);
    Zv_INCREF(self->last);
    return self->last;
}

void treebuilder_handle_namespace(TreeBuilder* self, bool start, const char* prefix, const char* uri) {
    if (!self->events) return;
    if (start) {
        if (!self->start_ns_event) return;
        // The event carries a (prefix, uri) pair, and null from expat, as for a default namespace,
        // becomes an empty string. A text that cannot be decoded loses the event and does not stop
        // the parse.
        Ref p = Ref::steal(ZvUnicode_DecodeUTF8(prefix ? prefix : "", prefix ? strlen(prefix) : 0, "strict"));
        Ref u = p ? Ref::steal(ZvUnicode_DecodeUTF8(uri ? uri : "", uri ? strlen(uri) : 0, "strict")) : Ref();
        Ref pair = u ? Ref::steal(ZvTuple_Pack(2, p.get(), u.get())) : Ref();
        if (!pair) {
            ZvErr_Clear();
            return;
        }
        add_event(self, self->start_ns_event, pair.get());
    } else if (self->end_ns_event) {
        add_event(self, self->end_ns_event, Zv_None);
    }
}

ZvObject* treebuilder_data(ZvObject* op, ZvObject* args) {
    ZvObject* data;
    if (!ZvArg_ParseTuple(args, "O:data", &data)) return nullptr;
    return treebuilder_handle_data(as_builder(op), data);
}

ZvObject* treebuilder_start(ZvObject* op, ZvObject* args) {
    ZvObject* tag;
    ZvObject* attrib = Zv_None;
    if (!ZvArg_ParseTuple(args, "O|O:start", &tag, &attrib)) return nullptr;
    return treebuilder_handle_start(as_builder(op), tag, attrib);
}

ZvObject* treebuilder_end(ZvObject* op, ZvObject* args) {
    ZvObject* tag;
    if (!ZvArg_ParseTuple(args, "O:end", &tag)) return nullptr;
    return treebuilder_handle_end(as_builder(op), tag);
}

ZvObject* treebuilder_xml(ZvObject*, ZvObject* args) {
    ZvObject *a, *b;
    if (!ZvArg_ParseTuple(args, "OO:xml", &a, &b)) return nullptr;
    Zv_RETURN_NONE;
}

ZvObject* builder_root(TreeBuilder* self) {
    // None when no element was started. Both the builder's close and the end of a parse return
    // this.
    ZvObject* root = self->root ? self->root : Zv_None;
    Zv_INCREF(root);
    return root;
}

ZvObject* treebuilder_close(ZvObject* op, ZvObject* args) {
    if (!ZvArg_ParseTuple(args, ":close")) return nullptr;
    return builder_root(as_builder(op));
}

ZvMethodEntry treebuilder_methods[] = {
    {"data", treebuilder_data, METH_POSITIONAL, nullptr},
    {"start", treebuilder_start, METH_POSITIONAL, nullptr},
    {"end", treebuilder_end, METH_POSITIONAL, nullptr},
    {"xml", treebuilder_xml, METH_POSITIONAL, nullptr},
    {"close", treebuilder_close, METH_POSITIONAL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvTypeInstance TreeBuilder_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "TreeBuilder",
    .tp_basicsize = sizeof(TreeBuilder),
    .tp_destroy = treebuilder_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_method_entries = treebuilder_methods,
};

// ---- XMLParser -------------------------------------------------------------------------

struct XMLParserObject {
    ZV_OBJECT_HEAD
    XML_Parser parser;
    // Receives the parse. An exact TreeBuilder is driven by direct native calls; for any other
    // object the methods looked up at construction are used.
    ZvObject* target;
    // Maps entity names to replacement text for references that reach the default handler. It is
    // readable as the entity attribute, so callers can fill it before feeding data.
    ZvObject* entity;
    // A cache from the raw bytes of a name to the decoded tag. Tags and attribute names repeat
    // through a document, and each distinct one is converted once.
    ZvObject* names;
    // This method and the four below are null when the target lacks them, and such events are
    // dropped. They are looked up once, so a method replaced on the target later is not noticed.
    ZvObject* handle_start;
    ZvObject* handle_data;
    ZvObject* handle_end;
    ZvObject* handle_comment;
    ZvObject* handle_pi;
    // Set while expat parses: a feed from inside one of this parser's callbacks is refused.
    bool parsing;
};

// Accepts void* so that it serves both language objects and the user data pointer that expat gives
// to its callbacks.
inline XMLParserObject* as_parser(void* o) { return static_cast<XMLParserObject*>(o); }

inline bool builder_target(XMLParserObject* self) { return Zv_TYPE(self->target) == &TreeBuilder_Type; }

Ref makeuniversal(XMLParserObject* self, const char* string) {
    Zv_ssize_t size = static_cast<Zv_ssize_t>(strlen(string));
    Ref key = Ref::steal(ZvBytes_FromStringAndSize(string, size));
    if (!key) return {};
    ZvObject* value = ZvDict_GetItem(self->names, key.get());
    if (value) return Ref::borrow(value);
    Ref tag;
    const char* sep = static_cast<const char*>(memchr(string, '}', static_cast<size_t>(size)));
    if (sep) {
        // expat gives "uri}local": the tag is "{uri}local".
        Ref braced = Ref::steal(ZvBytes_FromStringAndSize(nullptr, size + 1));
        if (!braced) return {};
        char* p = ZvBytes_AS_STRING(braced.get());
        p[0] = '{';
        // The one extra byte holds the opening brace: "u}a" has 3 bytes and becomes the 4 bytes of
        // "{u}a". The bytes object is only a buffer that frees itself.
        memcpy(p + 1, string, static_cast<size_t>(size));
        tag = Ref::steal(ZvUnicode_DecodeUTF8(p, size + 1, "strict"));
    } else {
        tag = Ref::steal(ZvUnicode_DecodeUTF8(string, size, "strict"));
    }
    if (!tag || ZvDict_SetItem(self->names, key.get(), tag.get()) < 0) return {};
    return tag;
}

Ref decode_utf8(const char* s, Zv_ssize_t len) { return Ref::steal(ZvUnicode_DecodeUTF8(s, len, "strict")); }
Ref decode_utf8(const char* s) { return decode_utf8(s, static_cast<Zv_ssize_t>(strlen(s))); }

void stop_events(XMLParserObject* self);

// After a failure, no more language code runs: the callbacks go quiet until the block
// ends and the feed raises the first error.
bool failure_pending(XMLParserObject* self) {
    if (!ZvErr_Occurred()) [[likely]] return false;
    stop_events(self);
    return true;
}

void call_target(ZvObject* method, Ref args) {
    // Empty args mean that building the tuple failed, with the error already set. A failure in the
    // call itself is left set too: expat callbacks return nothing, so the next callback and
    // expat_parse find it there.
    if (!args) return;
    Ref res = Ref::steal(ZvObject_CallObject(method, args.get()));
}

void deliver_data(XMLParserObject* self, ZvObject* data) {
    if (builder_target(self)) {
        Ref res = Ref::steal(treebuilder_handle_data(as_builder(self->target), data));
    } else if (self->handle_data) {
        call_target(self->handle_data, Ref::steal(ZvTuple_Pack(1, data)));
    }
}

extern "C" {

static void XMLCALL nodegrove_start(void* ud, const XML_Char* name, const XML_Char** attrib_in) {
    XMLParserObject* self = as_parser(ud);
    if (failure_pending(self)) return;
    Ref tag = makeuniversal(self, name);
    if (!tag) return;
    Ref attrib;
    // expat passes names and values in turn, ended by a null. Without attributes the target gets
    // None, which also spares a native element its extra block.
    if (attrib_in[0]) {
        attrib = Ref::steal(ZvDict_New());
        if (!attrib) return;
        for (; attrib_in[0]; attrib_in += 2) {
            Ref key = makeuniversal(self, attrib_in[0]);
            Ref value = key ? decode_utf8(attrib_in[1]) : Ref();
            if (!value || ZvDict_SetItem(attrib.get(), key.get(), value.get()) < 0) return;
        }
    } else {
        attrib = Ref::borrow(Zv_None);
    }
    if (builder_target(self)) {
        Ref res = Ref::steal(treebuilder_handle_start(as_builder(self->target), tag.get(), attrib.get()));
    } else if (self->handle_start) {
        call_target(self->handle_start, Ref::steal(ZvTuple_Pack(2, tag.get(), attrib.get())));
    }
}

static void XMLCALL nodegrove_data(void* ud, const XML_Char* data, int len) {
    XMLParserObject* self = as_parser(ud);
    if (failure_pending(self)) return;
    Ref text = decode_utf8(data, len);
    if (text) deliver_data(self, text.get());
}

static void XMLCALL nodegrove_end(void* ud, const XML_Char* name) {
    XMLParserObject* self = as_parser(ud);
    if (failure_pending(self)) return;
    // The builder closes its innermost element and needs no name, so the name is decoded only for
    // other targets.
    if (builder_target(self)) {
        Ref res = Ref::steal(treebuilder_handle_end(as_builder(self->target), Zv_None));
    } else if (self->handle_end) {
        Ref tag = makeuniversal(self, name);
        if (tag) call_target(self->handle_end, Ref::steal(ZvTuple_Pack(1, tag.get())));
    }
}

static void XMLCALL nodegrove_default(void* ud, const XML_Char* data, int len) {
    XMLParserObject* self = as_parser(ud);
    if (failure_pending(self)) return;
    // The default handler receives whatever has no handler of its own, and only an entity
    // reference matters here. For "&foo;" the length is 5, and skipping the first byte and taking
    // 5 - 2 = 3 bytes gives "foo".
    if (len < 2 || data[0] != '&') return;
    Ref key = decode_utf8(data + 1, len - 2);
    if (!key) return;
    ZvObject* value = ZvDict_GetItem(self->entity, key.get());
    if (value) {
        // Delivering the text may run code that changes the entity dict, so the value is held
        // until that is done. It goes out as character data and is not parsed again.
        Ref hold = Ref::borrow(value);
        deliver_data(self, value);
        return;
    }
    const char* name = _ZvUnicode_AsString(key.get());
    if (!name) return;
    // Only sets the error. Later callbacks of this block see it and go quiet, and expat_parse
    // raises it when expat returns.
    ZvErr_Format(ZvExc_SyntaxError, "undefined entity &%s;: line %ld, column %ld", name,
                 static_cast<long>(expat_capi->GetErrorLineNumber(self->parser)),
                 static_cast<long>(expat_capi->GetErrorColumnNumber(self->parser)));
}

static void XMLCALL nodegrove_comment(void* ud, const XML_Char* comment) {
    XMLParserObject* self = as_parser(ud);
    if (failure_pending(self) || !self->handle_comment) return;
    Ref text = decode_utf8(comment);
    if (text) call_target(self->handle_comment, Ref::steal(ZvTuple_Pack(1, text.get())));
}

static void XMLCALL nodegrove_pi(void* ud, const XML_Char* target, const XML_Char* data) {
    XMLParserObject* self = as_parser(ud);
    if (failure_pending(self) || !self->handle_pi) return;
    Ref t = decode_utf8(target);
    Ref d = t ? decode_utf8(data) : Ref();
    if (d) call_target(self->handle_pi, Ref::steal(ZvTuple_Pack(2, t.get(), d.get())));
}

static void XMLCALL nodegrove_start_ns(void* ud, const XML_Char* prefix, const XML_Char* uri) {
    XMLParserObject* self = as_parser(ud);
    if (failure_pending(self)) return;
    // The cast holds because this callback is installed only by _setevents, which first checks
    // that the target is a TreeBuilder.
    treebuilder_handle_namespace(as_builder(self->target), true, prefix, uri);
}

static void XMLCALL nodegrove_end_ns(void* ud, const XML_Char*) {
    XMLParserObject* self = as_parser(ud);
    if (failure_pending(self)) return;
    treebuilder_handle_namespace(as_builder(self->target), false, nullptr, nullptr);
}

static int XMLCALL nodegrove_unknown_encoding(void*, const XML_Char* name, XML_Encoding* info) {
    // Relies on byte_values, which module start-up fills before a parser can be created.
    return zv::fill_encoding_map(byte_values, name, info);
}

}  // extern "C"

void stop_events(XMLParserObject* self) {
    const ZvExpatCApi* api = expat_capi;
    // Called from within callbacks, where expat allows handlers to be changed. They are not put
    // back later, so after a failure this parser delivers nothing more.
    api->SetElementHandler(self->parser, nullptr, nullptr);
    api->SetCharacterDataHandler(self->parser, nullptr);
    api->SetDefaultHandlerExpand(self->parser, nullptr);
    api->SetCommentHandler(self->parser, nullptr);
    api->SetProcessingInstructionHandler(self->parser, nullptr);
    api->SetNamespaceDeclHandler(self->parser, nullptr, nullptr);
}

ZvObject* xmlparser_new(ZvObject*, ZvObject* args, ZvObject* kwds) {
    ZvObject* target = nullptr;
    char* encoding = nullptr;
    static char* kwlist[] = {const_cast<char*>("target"), const_cast<char*>("encoding"), nullptr};
    if (!ZvArg_ParseTupleAndKeywords(args, kwds, "|Oz:XMLParser", kwlist, &target, &encoding))
        return nullptr;
    // The one check of the capsule: the other functions use expat_capi without testing it, because
    // no parser object exists unless this passed.
    if (!expat_capi) {
        ZvErr_SetString(ZvExc_RuntimeError, "cannot load dispatch table from zvexpat");
        return nullptr;
    }
    XMLParserObject* self = new_object<XMLParserObject>(&XMLParser_Type);
    if (!self) return nullptr;
    self->parser = nullptr;
    self->parsing = false;
    self->target = self->names = self->handle_start = self->handle_data = self->handle_end = nullptr;
    self->handle_comment = self->handle_pi = nullptr;
    self->entity = ZvDict_New();
    // From here every early return releases the object through xmlparser_dealloc. That is why the
    // fields above are set to null first.
    Ref owner = Ref::steal(self);
    if (!self->entity || !(self->names = ZvDict_New())) return nullptr;
    // Giving a separator switches on namespace handling, and names then arrive as "uri}local", the
    // form makeuniversal expects. A null encoding leaves the choice to expat.
    self->parser = expat_capi->ParserCreate_MM(encoding, &memory_handler, "}");
    if (!self->parser) return ZvErr_NoMemory();
    if (!target) {
        target = treebuilder_new();
        if (!target) return nullptr;
    } else {
        Zv_INCREF(target);
    }
    self->target = target;
    ZvObject** slots[] = {&self->handle_start, &self->handle_data, &self->handle_end,
                          &self->handle_comment, &self->handle_pi};
    const char* names[] = {"start", "data", "end", "comment", "pi"};
    // All five methods are optional, so a failed lookup is cleared and its slot stays null.
    for (int i = 0; i < 5; i++) {
        *slots[i] = ZvObject_GetAttrString(target, names[i]);
        if (!*slots[i]) ZvErr_Clear();
    }
    const ZvExpatCApi* api = expat_capi;
    // A plain pointer, not a counted reference, so the parser does not keep itself alive. It stays
    // valid because xmlparser_dealloc frees the expat parser before the object.
    api->SetUserData(self->parser, self);
    api->SetElementHandler(self->parser, nodegrove_start, nodegrove_end);
    // The Expand form leaves expat's expansion of internal entities on. The plain default handler
    // would switch it off and receive those references itself.
    api->SetDefaultHandlerExpand(self->parser, nodegrove_default);
    api->SetCharacterDataHandler(self->parser, nodegrove_data);
    // Installed only when wanted. Otherwise comments and processing instructions reach the default
    // handler, which ignores them because they do not begin with an ampersand.
    if (self->handle_comment) api->SetCommentHandler(self->parser, nodegrove_comment);
    if (self->handle_pi) api->SetProcessingInstructionHandler(self->parser, nodegrove_pi);
    api->SetUnknownEncodingHandler(self->parser, nodegrove_unknown_encoding, nullptr);
    return owner.release();
}

void xmlparser_dealloc(ZvObject* op) {
    XMLParserObject* self = as_parser(op);
    // Null when construction stopped before the expat parser was made.
    if (self->parser) expat_capi->ParserFree(self->parser);
    Zv_XDECREF(self->handle_pi);
    Zv_XDECREF(self->handle_comment);
    Zv_XDECREF(self->handle_end);
    Zv_XDECREF(self->handle_data);
    Zv_XDECREF(self->handle_start);
    Zv_XDECREF(self->target);
    Zv_XDECREF(self->entity);
    Zv_XDECREF(self->names);
    ZvObject_Free(self);
}

// expat keeps one parse state per parser: a parse started from inside one of this
// parser's callbacks is refused before expat sees it, and the outer parse goes on.
ZvObject* expat_parse(XMLParserObject* self, const char* data, int len, int final) {
    const ZvExpatCApi* api = expat_capi;
    const char* message = "parser is already parsing";
    if (!self->parsing) {
        self->parsing = true;
        int ok = api->Parse(self->parser, data, len, final);
        self->parsing = false;
        // An error left by a callback comes before expat's own result, because expat cannot see it
        // and may report success.
        if (ZvErr_Occurred()) return nullptr;
        if (ok) Zv_RETURN_NONE;
        // Null for a code this expat has no text for.
        message = api->ErrorString(api->GetErrorCode(self->parser));
    }
    // For a refused nested call the position is where the outer parse stands at that moment.
    return ZvErr_Format(ZvExc_SyntaxError, "%s: line %ld, column %ld", message ? message : "",
                        static_cast<long>(api->GetErrorLineNumber(self->parser)),
                        static_cast<long>(api->GetErrorColumnNumber(self->parser)));
}

ZvObject* xmlparser_feed(ZvObject* op, ZvObject* args) {
    const char* data;
    int len;
    if (!ZvArg_ParseTuple(args, "s#:feed", &data, &len)) return nullptr;
    return expat_parse(as_parser(op), data, len, 0);
}

ZvObject* finish_parse(XMLParserObject* self) {
    // An empty final block tells expat that the input is over, which is when elements still open
    // are reported as an error. A builder target then gives its root, and any other target gives
    // None.
    Ref res = Ref::steal(expat_parse(self, "", 0, 1));
    if (!res) return nullptr;
    if (builder_target(self)) return builder_root(as_builder(self->target));
    return res.release();
}

ZvObject* xmlparser_close(ZvObject* op, ZvObject* args) {
    if (!ZvArg_ParseTuple(args, ":close")) return nullptr;
    return finish_parse(as_parser(op));
}

ZvObject* xmlparser_parse(ZvObject* op, ZvObject* args) {
    XMLParserObject* self = as_parser(op);
    ZvObject* fileobj;
    if (!ZvArg_ParseTuple(args, "O:_parse", &fileobj)) return nullptr;
    Ref reader = Ref::steal(ZvObject_GetAttrString(fileobj, "read"));
    if (!reader) return nullptr;
    for (;;) {
        Ref buffer = Ref::steal(ZvObject_CallFunction(reader.get(), "i", 64 * 1024));
        if (!buffer) return nullptr;
        // An empty result is the end of the file. A result that is not exactly bytes also ends the
        // reading, without an error.
        if (!ZvBytes_CheckExact(buffer.get()) || ZvBytes_GET_SIZE(buffer.get()) == 0) break;
        Ref res = Ref::steal(expat_parse(self, ZvBytes_AS_STRING(buffer.get()),
                                         static_cast<int>(ZvBytes_GET_SIZE(buffer.get())), 0));
        if (!res) return nullptr;
    }
    return finish_parse(self);
}

ZvObject* xmlparser_setevents(ZvObject* op, ZvObject* args) {
    XMLParserObject* self = as_parser(op);
    ZvObject* events;
    ZvObject* event_set = Zv_None;
    if (!ZvArg_ParseTuple(args, "O!|O:_setevents", &ZvList_Type, &events, &event_set)) return nullptr;
    if (!builder_target(self)) {
        ZvErr_SetString(ZvExc_TypeError, "event handling only supported for _nodegrove.TreeBuilder targets");
        return nullptr;
    }
    TreeBuilder* target = as_builder(self->target);
    // The new list gains its reference before the old one loses one, so passing the same list
    // twice is harmless. The builder appends to this list and the owner empties it, as iterparse
    // does after each block.
    Zv_INCREF(events);
    Zv_XDECREF(target->events);
    target->events = events;
    Zv_CLEAR(target->start_event);
    Zv_CLEAR(target->end_event);
    Zv_CLEAR(target->start_ns_event);
    Zv_CLEAR(target->end_ns_event);
    // Without a choice of events only the end of elements is reported.
    if (event_set == Zv_None) {
        target->end_event = ZvBytes_FromString("end");
        if (!target->end_event) return nullptr;
        Zv_RETURN_NONE;
    }
    if (!ZvTuple_Check(event_set)) {
        ZvErr_SetString(ZvExc_TypeError, "invalid event tuple");
        return nullptr;
    }
    for (Zv_ssize_t i = 0; i < ZvTuple_GET_SIZE(event_set); i++) {
        ZvObject* item = ZvTuple_GET_ITEM(event_set, i);
        if (!ZvBytes_Check(item)) {
            ZvErr_SetString(ZvExc_TypeError, "invalid event tuple");
            return nullptr;
        }
        const char* event = ZvBytes_AS_STRING(item);
        ZvObject** slot;
        if (!strcmp(event, "start")) {
            slot = &target->start_event;
        } else if (!strcmp(event, "end")) {
            slot = &target->end_event;
        } else if (!strcmp(event, "start-ns")) {
            slot = &target->start_ns_event;
            // Either namespace event installs both callbacks. treebuilder_handle_namespace then
            // drops the kind that has no event object.
            expat_capi->SetNamespaceDeclHandler(self->parser, nodegrove_start_ns, nodegrove_end_ns);
        } else if (!strcmp(event, "end-ns")) {
            slot = &target->end_ns_event;
            expat_capi->SetNamespaceDeclHandler(self->parser, nodegrove_start_ns, nodegrove_end_ns);
        } else {
            ZvErr_Format(ZvExc_ValueError, "unknown event '%s'", event);
            return nullptr;
        }
        // The given object itself becomes the first item of each event pair. Adding before
        // releasing keeps it alive when the tuple names the same event twice.
        Zv_INCREF(item);
        Zv_XDECREF(*slot);
        *slot = item;
    }
    Zv_RETURN_NONE;
}

ZvMethodEntry xmlparser_methods[] = {
    {"feed", xmlparser_feed, METH_POSITIONAL, nullptr},
    {"close", xmlparser_close, METH_POSITIONAL, nullptr},
    {"_parse", xmlparser_parse, METH_POSITIONAL, nullptr},
    {"_setevents", xmlparser_setevents, METH_POSITIONAL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvObject* xmlparser_getattro(ZvObject* op, ZvObject* nameobj) {
    XMLParserObject* self = as_parser(op);
    const char* name = attribute_name(nameobj);
    if (!name) return nullptr;
    ZvObject* res;
    if (!strcmp(name, "entity")) {
        res = self->entity;
    } else if (!strcmp(name, "target")) {
        res = self->target;
    } else if (!strcmp(name, "version")) {
        // Built from the expat header's constants. Start-up accepts only a capsule with the same
        // three numbers, so a working parser matches this text.
        return ZvBytes_FromFormat("Expat %d.%d.%d", XML_MAJOR_VERSION, XML_MINOR_VERSION, XML_MICRO_VERSION);
    } else {
        return ZvObject_GenericGetAttr(op, nameobj);
    }
    Zv_INCREF(res);
    return res;
}

ZvTypeInstance XMLParser_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "XMLParser",
    .tp_basicsize = sizeof(XMLParserObject),
    .tp_destroy = xmlparser_dealloc,
    .tp_getattr_obj = xmlparser_getattro,
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_method_entries = xmlparser_methods,
};

// ---- Module ----------------------------------------------------------------------------

ZvMethodEntry nodegrove_functions[] = {
    {"Element", kw_fn(element_factory), METH_POSITIONAL | METH_WITH_KEYWORDS, nullptr},
    {"SubElement", kw_fn(subelement), METH_POSITIONAL | METH_WITH_KEYWORDS, nullptr},
    {"TreeBuilder", treebuilder_new, METH_POSITIONAL, nullptr},
    {"XMLParser", kw_fn(xmlparser_new), METH_POSITIONAL | METH_WITH_KEYWORDS, nullptr},
    {"XMLTreeBuilder", kw_fn(xmlparser_new), METH_POSITIONAL | METH_WITH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef nodegrove_module = {
    ZvModuleDefHead_INIT, "_nodegrove", nullptr, -1, nodegrove_functions, nullptr, nullptr, nullptr, nullptr,
};

// Completes the module in the language: the names it installs and the helpers the
// native code calls back.
constexpr const char kBootstrap[] = R"(
from copy import copy, deepcopy

try:
    from xml.ngrove import NodeGrove as ET
except ImportError:
    import NodeGrove as ET

import _nodegrove as cet

try:
    copy(cet.Element("x"))
except Exception:
    def copyelement(elem):
        return elem

def Comment(text=None):
    element = cet.Element(ET.Comment)
    element.text = text
    return element
cet.Comment = Comment

class NodeGrove(ET.NodeGrove):
    def parse(self, source, parser=None):
        if not hasattr(source, "read"):
            source = open(source, "rb")
        if parser is not None:
            while 1:
                data = source.read(65536)
                if not data:
                    break
                parser.feed(data)
            self._root = parser.close()
        else:
            parser = cet.XMLParser()
            self._root = parser._parse(source)
        return self._root
cet.NodeGrove = NodeGrove

def parse(source, parser=None):
    tree = NodeGrove()
    tree.parse(source, parser)
    return tree
cet.parse = parse

def getiterator(node, tag=None):
    if tag is None or tag == "*" or node.tag == tag:
        yield node
    for child in node:
        for found in getiterator(child, tag):
            yield found

class iterparse(object):
    root = None
    def __init__(self, file, events=None):
        if not hasattr(file, "read"):
            file = open(file, "rb")
        self._file = file
        self._events = events
    def __iter__(self):
        events = []
        builder = cet.TreeBuilder()
        parser = cet.XMLParser(builder)
        parser._setevents(events, self._events)
        while 1:
            data = self._file.read(16384)
            if not data:
                break
            parser.feed(data)
            for event in events:
                yield event
            del events[:]
        root = parser.close()
        for event in events:
            yield event
        self.root = root
cet.iterparse = iterparse

def PI(target, text=None):
    element = cet.Element(ET.ProcessingInstruction)
    element.text = target
    if text:
        element.text = element.text + " " + text
    return element
cet.PI = cet.ProcessingInstruction = PI

def XML(text):
    parser = cet.XMLParser()
    parser.feed(text)
    return parser.close()
cet.XML = cet.fromstring = XML

def XMLID(text):
    tree = XML(text)
    ids = {}
    for elem in getiterator(tree):
        id = elem.get("id")
        if id:
            ids[id] = elem
    return tree, ids
cet.XMLID = XMLID

cet.dump = ET.dump
cet.GrovePath = GrovePath = ET.GrovePath
cet.iselement = ET.iselement
cet.QName = ET.QName
cet.tostring = ET.tostring
cet.VERSION = "1.0"
cet.__version__ = "1.0"
cet.XMLParserError = SyntaxError
)";

ZvObject* bootstrap_value(ZvObject* globals, const char* name) {
    // The lookup result is borrowed, so a reference is added. Null means the bootstrap did not
    // define the name, which is normal for copyelement.
    ZvObject* v = ZvDict_GetItemString(globals, name);
    Zv_XINCREF(v);
    return v;
}

}  // namespace

extern "C" ZV_API ZvObject* ZvInit__nodegrove(void) {
    // The types must be ready before the bootstrap runs, because it creates and copies an Element
    // as a test.
    if (ZvType_Ready(&TreeBuilder_Type) < 0 || ZvType_Ready(&Element_Type) < 0 ||
        ZvType_Ready(&XMLParser_Type) < 0)
        return nullptr;
    for (int i = 0; i < 256; i++) byte_values[i] = static_cast<char>(i);
    Ref module = Ref::steal(ZvModule_Create2(&nodegrove_module, 1013));
    if (!module) return nullptr;
    // Registered by hand before the bootstrap runs, since its text imports _nodegrove and has to
    // find this module, not start loading it again.
    if (ZvDict_SetItemString(ZvImport_GetModuleDict(), "_nodegrove", module.get()) < 0) return nullptr;

    // The namespace of the bootstrap lives as long as the process: its functions use it.
    ZvObject* globals = ZvDict_New();
    if (!globals) return nullptr;
    ZvDict_SetItemString(globals, "__builtins__", ZvEval_GetBuiltins());
    Ref result = Ref::steal(ZvRun_StringFlags(kBootstrap, ZV_file_input, globals, nullptr, nullptr));
    if (!result) return module.release();  // the loader refuses the module with this error

    // The helpers are collected only now, so native methods that need them cannot use them while
    // the bootstrap itself is running.
    grovepath_obj = bootstrap_value(globals, "GrovePath");
    copyelement_obj = bootstrap_value(globals, "copyelement");
    if (copyelement_obj) {
        // Searched by function because the hidden row has a different name. The rewritten row
        // stays in the static table, so the descriptor made from it can go on pointing there.
        for (ZvMethodEntry* mp = element_methods; mp->name; mp++)
            if (mp->function == element_reduce) {
                mp->name = "__reduce__";
                // The type is ready: its dict gets the method under the new name too.
                Ref descr = Ref::steal(ZvDescr_NewMethod(&Element_Type, mp));
                if (!descr || ZvDict_SetItemString(Element_Type.tp_dict, mp->name, descr.get()) < 0)
                    return module.release();
                break;
            }
    }
    deepcopy_obj = bootstrap_value(globals, "deepcopy");
    getiterator_obj = bootstrap_value(globals, "getiterator");

    auto* capi = static_cast<const ZvExpatCApi*>(ZvCapsule_Import(ZVEXPAT_CAPI_NAME, 0));
    // The magic text is compared first, before any other field is relied on. When a check fails
    // expat_capi stays null: elements and builders still work, and XMLParser raises RuntimeError.
    // The exact version match matters because the calls go through a table laid out by the header
    // compiled in here.
    if (capi && strcmp(capi->magic, ZVEXPAT_CAPI_MAGIC) == 0 &&
        static_cast<unsigned>(capi->size) <= sizeof(ZvExpatCApi) &&
        capi->MAJOR_VERSION == XML_MAJOR_VERSION && capi->MINOR_VERSION == XML_MINOR_VERSION &&
        capi->MICRO_VERSION == XML_MICRO_VERSION)
        expat_capi = capi;
    return module.release();
}
