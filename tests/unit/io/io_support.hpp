// Helpers of the stream tests: source snippets run with the _io names at hand, and
// temporary files to run them on.
#pragma once

#include <string>

#include "ref.hpp"
#include "zelvan.h"

namespace iotest {

// Readies the stream types once; false when that failed (the test then fails).
bool ready();

// Runs src with `io` (the _io module's contents), the exception classes and TMP (a fresh
// temporary directory, with a trailing slash) in its globals. Returns repr(r) for the
// global r the snippet sets, or "!Class: message" for the exception it raised.
std::string run(const std::string& src);

// The temporary directory of run(), created on first use.
const std::string& tmp_dir();
// Writes contents to TMP + name and returns the path.
std::string make_file(const std::string& name, const std::string& contents);
// The whole contents of a file ("<missing>" when it cannot be read).
std::string file_contents(const std::string& path);

// repr(obj) as UTF-8 text, or "!Class: message" for a NULL obj (the error is cleared).
std::string show(ZvObject* obj);

}  // namespace iotest
