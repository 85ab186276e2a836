// The table of the modules built into the executable, in the order the search sees them.
#include "zelvan.h"

extern "C" {

// Pairs the name of each built-in module with the function that initialises it, in one table
// closed by a null name. The initialisers are declared here with C linkage, except the one for
// _warnings, whose declaration comes from zelvan.h.
ZvObject* ZvInit__thread(void);
ZvObject* ZvInit_signal(void);
ZvObject* ZvInit_posix(void);
ZvObject* ZvInit_errno(void);
ZvObject* ZvInit_pwd(void);
ZvObject* ZvInit__kro(void);
ZvObject* ZvInit__codecs(void);
ZvObject* ZvInit__weakref(void);
ZvObject* ZvInit__functools(void);
ZvObject* ZvInit__locale(void);
ZvObject* ZvInit__io(void);
ZvObject* ZvInit_zipimport(void);
ZvObject* ZvInit__symtable(void);
ZvObject* ZvInit_xxsubtype(void);
ZvObject* ZvMarshal_Init(void);
ZvObject* ZvInit_imp(void);
ZvObject* ZvInit__ast(void);
ZvObject* ZvInit_gc(void);

// Only a null name ends the table. A null function does not, since __main__, builtins and sys have
// one and stand before gc, so a new entry must go above the last line.
ZvInittabEntry _ZvImport_Inittab[] = {
    {"_thread", ZvInit__thread},
    {"signal", ZvInit_signal},
    {"posix", ZvInit_posix},
    {"errno", ZvInit_errno},
    {"pwd", ZvInit_pwd},
    {"_kro", ZvInit__kro},
    {"_codecs", ZvInit__codecs},
    {"_weakref", ZvInit__weakref},
    {"_functools", ZvInit__functools},
    {"_locale", ZvInit__locale},
    {"_io", ZvInit__io},
    {"zipimport", ZvInit_zipimport},
    {"_symtable", ZvInit__symtable},
    {"xxsubtype", ZvInit_xxsubtype},
    {"marshal", ZvMarshal_Init},
    {"imp", ZvInit_imp},
    {"_ast", ZvInit__ast},
    // Created by start-up itself; never initialised again.
    {"__main__", nullptr},
    {"builtins", nullptr},
    {"sys", nullptr},
    {"gc", ZvInit_gc},
    {"_warnings", _ZvWarnings_Init},
    {nullptr, nullptr},
};

}  // extern "C"
