// Shared by the files of the parser module: the error class and the checks that a parse
// tree built from nested sequences must pass before it becomes an st object.
#pragma once

#include "zelvan.h"

namespace zvparser {

// parser.ParserError, made once per process by the module's start-up.
extern ZvObject* parser_error;

// Each is 1 for a valid tree, or 0 with ParserError (or a deeper error) set.
int validate_expr_tree(ZvNode* tree);
int validate_file_input_tree(ZvNode* tree);
int validate_encoding_decl_tree(ZvNode* tree);

}  // namespace zvparser
