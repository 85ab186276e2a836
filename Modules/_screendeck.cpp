// The _screendeck module: curses windows stacked as panels through the panel library.
// Window objects come from _curses, reached only through its capsule table.
#include "ref.hpp"
#include "zelvan.h"

#include <cstdlib>

#include "_curses.hpp"

#include <panel.h>

namespace {

using zv::Ref;

// Ties a library panel to the window it shows. wo is null only while panel_new is still building
// the object, and panel_destroy reads that null as a sign that the object was never entered in the
// list.
struct PanelObject {
    ZvObject ob_base;
    PANEL* pan;
    ZvObject* wo;  // the window object shown (owned)
};

// The library gives panel pointers only: this list, newest first, maps each live panel
// back to its object (not owned: an object unlinks itself when it dies).
struct PanelNode {
    PanelObject* po;
    PanelNode* next;
};

// insert_lop and remove_lop change this head and find_po walks from it; null means that no panel
// is alive.
PanelNode* lop = nullptr;
// ZvInit__screendeck fills this in before it creates the module, so window_type and initscr_called
// can index the table without a null check.
void** ZvCurses_API = nullptr;
// Made once per process and reused when the module is initialised again.
ZvObject* ZvCursesError = nullptr;

// Declared ahead of its definition because panel_new needs the address, while the definition
// itself needs panel_methods and panel_destroy.
extern ZvTypeInstance ZvCursesPanel_Type;

// Used with the "O!" argument format, which refuses an object of another type before the code
// casts it and reads its win member.
ZvTypeInstance* window_type() { return static_cast<ZvTypeInstance*>(ZvCurses_API[kCursesApiWindowType]); }

// The slot holds an untyped pointer, so it is cast to its function type before the call. Callers
// return nullptr at once on false and set no exception of their own; they rely on the called
// function for that.
bool initscr_called() { return reinterpret_cast<ZvCursesCheckFn>(ZvCurses_API[kCursesApiInitialised])() != 0; }

PanelObject* as_panel(ZvObject* o) { return reinterpret_cast<PanelObject*>(o); }

// Hands the shared status helper this module's own error object, so that panel failures are told
// apart from those of _curses.
ZvObject* ZvCursesCheckERR(int status, const char* name) {
    return curses_status_result(ZvCursesError, status, name);
}

// Links at the head, which takes the same time however many panels exist. When memory runs out the
// list is unchanged, the exception is set and -1 is returned.
int insert_lop(PanelObject* po) {
    auto* node = static_cast<PanelNode*>(std::malloc(sizeof(PanelNode)));
    if (!node) {
        ZvErr_NoMemory();
        return -1;
    }
    node->po = po;
    node->next = lop;
    lop = node;
    return 0;
}

void remove_lop(PanelObject* po) {
    // link points at the pointer that leads to the current node, either lop itself or some next
    // field, so removing the first node needs no special case. With C, B, A in the list, removing
    // B writes A's address into C's next. Only the node is freed here, not the panel object.
    for (PanelNode** link = &lop; *link; link = &(*link)->next) {
        if ((*link)->po == po) {
            PanelNode* dead = *link;
            *link = dead->next;
            std::free(dead);
            return;
        }
    }
    ZvErr_SetString(ZvExc_RuntimeError, "remove_lop: can't find Panel Object");
}

// Compares library pointers, in time linear in the number of live panels. The result is not a new
// reference, and a miss returns null without an exception, so the caller must raise one.
PanelObject* find_po(PANEL* pan) {
    for (PanelNode* n = lop; n; n = n->next)
        if (n->po->pan == pan) return n->po;
    return nullptr;
}

// Takes over pan: if anything fails here the panel is deleted, directly at first and through
// panel_destroy once the object exists. The caller keeps its own reference to wo, since a separate
// one is added at the end.
ZvObject* panel_new(PANEL* pan, ZvObject* wo) {
    void* mem = ZvObject_Malloc(sizeof(PanelObject));
    if (!mem) {
        del_panel(pan);
        return ZvErr_NoMemory();
    }
    PanelObject* po = as_panel(ZvObject_Init(static_cast<ZvObject*>(mem), &ZvCursesPanel_Type));
    po->pan = pan;
    // Must be set before insert_lop, because a failure there runs panel_destroy, which tests this
    // field.
    po->wo = nullptr;
    if (insert_lop(po) < 0) {
        // This is the only reference, so dropping it runs panel_destroy: pan is deleted and, with
        // wo still null, the list is left alone.
        Zv_DECREF(reinterpret_cast<ZvObject*>(po));
        return nullptr;
    }
    Zv_INCREF(wo);
    po->wo = wo;
    return reinterpret_cast<ZvObject*>(po);
}

void panel_destroy(ZvObject* self) {
    PanelObject* po = as_panel(self);
    // The panel goes first, while the window it refers to is still held.
    del_panel(po->pan);
    if (po->wo) {
        Zv_DECREF(po->wo);
        remove_lop(po);
        // A destroyed object has no caller to report to.
        if (ZvErr_Occurred()) ZvErr_WriteUnraisable(self);
    }
    ZvObject_Free(self);
}

// The object of a neighbour in the stack, None at the end.
ZvObject* neighbour(PANEL* pan, const char* missing) {
    // A null panel is the normal end of the stack and gives None. A panel that is not null but has
    // no object in the list is an error, reported with the caller's message.
    if (!pan) Zv_RETURN_NONE;
    PanelObject* po = find_po(pan);
    if (!po) {
        ZvErr_SetString(ZvExc_RuntimeError, missing);
        return nullptr;
    }
    // The list does not own its objects, so the result needs a reference of its own before it goes
    // to the caller.
    Zv_INCREF(reinterpret_cast<ZvObject*>(po));
    return reinterpret_cast<ZvObject*>(po);
}

ZvObject* panel_above_method(ZvObject* self, ZvObject*) {
    return neighbour(panel_above(as_panel(self)->pan), "panel_above: can't find Panel Object");
}

ZvObject* panel_below_method(ZvObject* self, ZvObject*) {
    return neighbour(panel_below(as_panel(self)->pan), "panel_below: can't find Panel Object");
}

// A string literal cannot be a template argument, but a named array with a fixed address can,
// which is how panel_status gets its names.
constexpr char kBottomPanel[] = "bottom_panel", kHidePanel[] = "hide_panel", kShowPanel[] = "show_panel",
               kTopPanel[] = "top_panel";

// The library function and its name are template arguments, so each instance is a plain function
// with the method signature and can stand directly in panel_methods.
template <int (*F)(PANEL*), const char* Name>
ZvObject* panel_status(ZvObject* self, ZvObject*) {
    return ZvCursesCheckERR(F(as_panel(self)->pan), Name);
}

ZvObject* panel_hidden_method(ZvObject* self, ZvObject*) { return ZvBool_FromLong(panel_hidden(as_panel(self)->pan)); }

ZvObject* panel_move_method(ZvObject* self, ZvObject* args) {
    int y, x;
    // The row comes before the column, as curses has it: move(2, 10) means row 2, column 10.
    if (!ZvArg_ParseTuple(args, "ii;y,x", &y, &x)) return nullptr;
    return ZvCursesCheckERR(move_panel(as_panel(self)->pan, y, x), "move_panel");
}

ZvObject* panel_replace_method(ZvObject* self, ZvObject* args) {
    ZvObject* wo;
    if (ZvTuple_GET_SIZE(args) != 1) {
        ZvErr_SetString(ZvExc_TypeError, "replace requires one argument");
        return nullptr;
    }
    if (!ZvArg_ParseTuple(args, "O!;window object", window_type(), &wo)) return nullptr;
    PanelObject* po = find_po(as_panel(self)->pan);
    if (!po) {
        ZvErr_SetString(ZvExc_RuntimeError, "replace_panel: can't find Panel Object");
        return nullptr;
    }
    // The library is switched before the object is touched. On ERR, wo still names the old window
    // and no reference count has changed.
    if (replace_panel(po->pan, reinterpret_cast<ZvCursesWindowObject*>(wo)->win) == ERR) {
        ZvErr_SetString(ZvCursesError, "replace_panel() returned ERR");
        return nullptr;
    }
    // The new reference is taken before the old one is dropped, so replacing a window by itself
    // cannot free it. The old window is released last, when neither the panel nor wo refers to it.
    Zv_INCREF(wo);
    ZvObject* old = po->wo;
    po->wo = wo;
    Zv_DECREF(old);
    Zv_RETURN_NONE;
}

// The object is kept alive for as long as the process: the library holds the pointer.
ZvObject* panel_set_userptr_method(ZvObject* self, ZvObject* obj) {
    Zv_INCREF(obj);
    return ZvCursesCheckERR(set_panel_userptr(as_panel(self)->pan, obj), "set_panel_userptr");
}

ZvObject* panel_userptr_method(ZvObject* self, ZvObject*) {
    if (!initscr_called()) return nullptr;
    auto* obj = static_cast<ZvObject*>(const_cast<void*>(panel_userptr(as_panel(self)->pan)));
    // Having nothing attached is an error rather than None, which keeps it distinct from a panel
    // given None through set_userptr.
    if (!obj) {
        ZvErr_SetString(ZvCursesError, "no userptr set");
        return nullptr;
    }
    Zv_INCREF(obj);
    return obj;
}

ZvObject* panel_window_method(ZvObject* self, ZvObject*) {
    // panel_new sets this before it hands the object out and replace only swaps it, so it is not
    // null here.
    ZvObject* wo = as_panel(self)->wo;
    Zv_INCREF(wo);
    return wo;
}

// The flag decides what the second parameter holds: nothing of use for METH_NO_ARGS, the argument
// itself for METH_ONE_ARG, a tuple for METH_POSITIONAL. The null row ends the table.
ZvMethodEntry panel_methods[] = {
    {"above", panel_above_method, METH_NO_ARGS, "above() -> the panel above this one, None at the top."},
    {"below", panel_below_method, METH_NO_ARGS, "below() -> the panel below this one, None at the bottom."},
    {"bottom", panel_status<bottom_panel, kBottomPanel>, METH_NO_ARGS, "bottom() -> puts the panel at the bottom."},
    {"hidden", panel_hidden_method, METH_NO_ARGS, "hidden() -> True when the panel is hidden."},
    {"hide", panel_status<hide_panel, kHidePanel>, METH_NO_ARGS, "hide() -> takes the panel out of the stack."},
    {"move", panel_move_method, METH_POSITIONAL, "move(y, x) -> moves the panel's window on the screen."},
    {"replace", panel_replace_method, METH_POSITIONAL, "replace(win) -> shows another window in the panel."},
    {"set_userptr", panel_set_userptr_method, METH_ONE_ARG, "set_userptr(obj) -> attaches an object."},
    {"show", panel_status<show_panel, kShowPanel>, METH_NO_ARGS, "show() -> puts a hidden panel back on top."},
    {"top", panel_status<top_panel, kTopPanel>, METH_NO_ARGS, "top() -> puts the panel on top."},
    {"userptr", panel_userptr_method, METH_NO_ARGS, "userptr() -> the attached object."},
    {"window", panel_window_method, METH_NO_ARGS, "window() -> the window object shown."},
    {nullptr, nullptr, 0, nullptr},
};

ZvTypeInstance ZvCursesPanel_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_screendeck.curses panel",
    .tp_basicsize = sizeof(PanelObject),
    .tp_destroy = panel_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_method_entries = panel_methods,
};

ZvObject* deck_new_panel(ZvObject*, ZvObject* args) {
    ZvObject* wo;
    if (!ZvArg_ParseTuple(args, "O!", window_type(), &wo)) return nullptr;
    PANEL* pan = new_panel(reinterpret_cast<ZvCursesWindowObject*>(wo)->win);
    if (!pan) {
        ZvErr_SetString(ZvCursesError, "curses function returned NULL");
        return nullptr;
    }
    // From here on panel_new is responsible for pan, also when it fails.
    return panel_new(pan, wo);
}

ZvObject* deck_bottom_panel(ZvObject*, ZvObject*) {
    if (!initscr_called()) return nullptr;
    // Given a null pointer, the library's panel_above returns the bottom panel of the stack.
    return neighbour(panel_above(nullptr), "panel_above: can't find Panel Object");
}

ZvObject* deck_top_panel(ZvObject*, ZvObject*) {
    if (!initscr_called()) return nullptr;
    // The mirror case: panel_below with a null pointer returns the top panel.
    return neighbour(panel_below(nullptr), "panel_below: can't find Panel Object");
}

ZvObject* deck_update_panels(ZvObject*, ZvObject*) {
    if (!initscr_called()) return nullptr;
    update_panels();
    Zv_RETURN_NONE;
}

ZvMethodEntry deck_methods[] = {
    {"bottom_panel", deck_bottom_panel, METH_NO_ARGS, "bottom_panel() -> the bottom panel, None when there is none."},
    {"new_panel", deck_new_panel, METH_POSITIONAL, "new_panel(win) -> a panel on top of the stack, showing win."},
    {"top_panel", deck_top_panel, METH_NO_ARGS, "top_panel() -> the top panel, None when there is none."},
    {"update_panels", deck_update_panels, METH_NO_ARGS,
     "update_panels() -> marks the windows for the next doupdate in stack order."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef deck_module = {
    ZvModuleDefHead_INIT,
    "_screendeck",
    "Panels: curses windows of _curses stacked on the screen. Failures raise\n"
    "_screendeck.error.",
    -1,
    deck_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// The type is made ready and the capsule table fetched before the module exists, so no method can
// run without them. After that, m drops the half-built module on an early return.
extern "C" ZV_API ZvObject* ZvInit__screendeck(void) {
    if (ZvType_Ready(&ZvCursesPanel_Type) < 0) return nullptr;
    ZvCurses_API = static_cast<void**>(ZvCapsule_Import(kCursesCapsuleName, 1));
    if (!ZvCurses_API) return nullptr;
    Ref m = Ref::steal(ZvModule_Create2(&deck_module, ZV_API_VERSION));
    if (!m) return nullptr;
    if (!ZvCursesError) {
        ZvCursesError = ZvErr_NewException("_screendeck.error", nullptr, nullptr);
        if (!ZvCursesError) return nullptr;
    }
    // One reference stays with the global for later initialisations; this extra one is for the
    // module, as ZvModule_AddObject takes over the reference it is given.
    Zv_INCREF(ZvCursesError);
    if (ZvModule_AddObject(m.get(), "error", ZvCursesError) < 0) return nullptr;
    if (ZvModule_AddStringConstant(m.get(), "version", "2.1") < 0 ||
        ZvModule_AddStringConstant(m.get(), "__version__", "2.1") < 0)
        return nullptr;
    return m.release();
}
