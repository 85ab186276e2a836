// Helpers of the import tests: a temporary directory tree on sys.path and source runs
// with the builtins module, so that import statements reach __import__.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "compiler/ast_support.hpp"
#include "compiler/compile_support.hpp"
#include "support/runtime.hpp"
#include "zelvan.h"

namespace zvtest {

// A fresh directory that is removed with everything under it at the end of the test.
// While it lives it is the only entry of sys.path, and the modules a test imported
// are dropped from sys.modules afterwards.
class ImportTree {
public:
    ImportTree();
    ~ImportTree();
    ImportTree(const ImportTree&) = delete;
    ImportTree& operator=(const ImportTree&) = delete;

    // Writes text to root/rel, making the directories on the way.
    void file(const std::string& rel, const std::string& text) const;
    void dir(const std::string& rel) const;
    const std::string& root() const { return root_; }

private:
    std::string root_;
    ZvObject* saved_path_ = nullptr;
    ZvObject* saved_modules_ = nullptr;
};

// Runs src as the module __main__ (its own globals with the builtins); answers
// "ok" or take_error()'s text. *globals, when given, receives the globals.
std::string run_main(const std::string& src, zv::Ref* globals = nullptr);

// Runs src, then answers repr(expr) evaluated in its globals, or the error's text.
std::string run_and_eval(const std::string& src, const std::string& expr);

// sys.modules[name] as repr text, or "<absent>".
std::string module_entry(const char* name);

}  // namespace zvtest
