// Helpers of the AST tests: source to AST dump (or the SyntaxError it gives), driven by the
// generated field tables, so the dump follows the node set as it is described.
#pragma once

#include <string>

#include "zelvan.h"
#include "zv_ast.h"

namespace zvtest {

// "Module([Assign([Name('x', Store)], Num(1))])": kinds with their fields in order, NULL
// as None, an empty sequence as []. With positions, each record with a position is
// followed by "@line:col".
std::string dump_ast(const ZvAstMod* mod, bool positions = false);

struct AstResult {
    std::string text;   // the dump, "SyntaxError: <message> @<line>", "PARSE <status>" or
                        // "<Type>: <message>" for other errors
};

// Parses src with the start symbol and builds its AST; the arena is freed before return.
std::string ast_of(const std::string& src, int start = 257, bool positions = false,
                   const char* filename = "<test>");

// The pending exception as "Type: message", cleared; "<none>" without one. A SyntaxError
// value of the form (message, (filename, line, offset, text)) or (message, line) shows as
// "SyntaxError: message @line".
std::string take_error();

}  // namespace zvtest
