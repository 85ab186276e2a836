// Helpers of the symbol-table and code-generator tests: source text to symbol table, to
// code object, to a readable disassembly, and to the globals of a run.
#pragma once

#include <string>

#include "ref.hpp"
#include "zelvan.h"
#include "zv_code.h"
#include "zv_symtable.h"

namespace zvtest {

// The symbol table of src (file input), or nullptr with *error set to take_error()'s text.
ZvSymtable* symtable_of(const std::string& src, std::string* error);

// The flags of name in the first block called block (depth-first from "top"), or -1 when
// the block or the name is absent.
long symbol_flags(ZvSymtable* st, const char* block, const char* name);
// The scope bits of those flags, or -1.
long symbol_scope(ZvSymtable* st, const char* block, const char* name);
// The first entry named block (borrowed), or nullptr.
ZvSTEntryInstance* find_block(ZvSymtable* st, const char* block);

// The code object of src with the given start symbol, or null with *error set.
zv::Ref compile_src(const std::string& src, std::string* error, int start = 257);
// The compile error of src, or "<none>".
std::string compile_error(const std::string& src, int start = 257);

// "PUSH_CONST 1; SET_NAME x; ..." with constants in repr form, names for the name and
// local-slot instructions, cell names, and jump targets as "->offset".
std::string disasm(ZvCodeInstance* code);
// The code object among the constants of code whose name is name (borrowed), or nullptr.
ZvCodeInstance* nested_code(ZvCodeInstance* code, const char* name);

// Runs src at module level in a fresh globals dict; returns the dict, or null with *error.
zv::Ref run_src(const std::string& src, std::string* error);
// repr of globals[name], or "<absent>".
std::string global_repr(ZvObject* globals, const char* name);

}  // namespace zvtest
