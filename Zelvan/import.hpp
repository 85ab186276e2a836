// Internal interface between the layers of the import system: the search and loaders
// (import.cpp), the import statement (import_statement.cpp), shared libraries
// (importdl.cpp) and the imp module.
#pragma once

#include <sys/stat.h>

#include <cstdio>

#include "zelvan.h"

extern "C" {
// Declared here until its owner publishes it.
ZV_API extern int Zv_OptimizeFlag;
}

namespace zv::import {

// File names are at most this many bytes; buffers hold one more for the terminating zero.
constexpr size_t kMaxPath = 1024;
constexpr size_t kPathBuf = kMaxPath + 1;

// The search of one module component; see find_module in import.cpp.
const ZvImportFileDesc* find_module(const char* fullname, const char* subname, ZvObject* path,
                                    char* buf, size_t buflen, FILE** p_fp, ZvObject** p_loader);
// Loads what find_module found; a new reference or NULL. fresh_stream says that fp was
// just opened by find_module and nothing has read it: a start-up module's text is then
// compared by position, without the stream's buffer or moving it.
ZvObject* load_module(const char* name, FILE* fp, const char* pathname, int kind,
                      ZvObject* loader, bool fresh_stream = false);
int is_builtin(const char* name);
int init_builtin(const char* name);
const ZvFrozenEntry* find_frozen(const char* name);

// One library module that every start imports, compiled when the executable was built:
// its source text and its code, marshalled, with the file name it was compiled under. A
// NULL name ends the table.
struct StartupModule {
    const char* name;
    const unsigned char* source;
    size_t source_size;
    const unsigned char* code;
    size_t code_size;
    const char* filename;
};
// The table the frozen-module generator writes; the core alone holds an empty one.
extern const StartupModule startup_modules[];
// The __file__ value for a path: str, None for an empty path, NULL on failure.
// source_status, when given, is the status of the source that path names (path less its
// last character) and stands in for looking at it again.
ZvObject* get_sourcefile(const char* path, const struct stat* source_status = nullptr);
// The compiled file's name in buf, or NULL when it does not fit.
char* make_compiled_pathname(const char* pathname, char* buf, size_t buflen);

// Whether the process has opened a shared library for a module: its code is unknown.
bool opened_shared_library();

// Drops the records of initialised extension modules.
void release_extensions();

// The loaders by kind; new references or NULL.
ZvObject* load_source_module(const char* name, const char* pathname, FILE* fp);
// ZvImport_ExecCodeModuleEx with the status of the source (see get_sourcefile) when the
// loader has it at hand.
ZvObject* exec_code_module(const char* name, ZvObject* co, const char* pathname,
                           const struct stat* source_status);
ZvObject* load_compiled_module(const char* name, const char* cpathname, FILE* fp);
ZvObject* load_package(const char* name, const char* pathname);

// The import lock's owner (a thread identifier), -1 when free.
long lock_owner();

// The builtins' __import__ function.
ZvObject* builtin_import(ZvObject* self, ZvObject* args, ZvObject* kwds);

// A star import without __all__ from v: true when v is an exact module whose type's MRO
// holds only names that start with "_", so that the attribute of a public name is the
// entry of the module's dict.
bool star_import_reads_dict(ZvObject* v);
// The value (new reference) of the public name for a star import from v, for which
// star_import_reads_dict held: the dict entry, else what getattr gives (its error).
ZvObject* star_import_value(ZvObject* v, ZvObject* name);

}  // namespace zv::import
