// Fixtures of the text-stream tests: a codec registry with native incremental codecs, an
// in-memory byte buffer that can be told to fail its writes, and the readying of the text
// classes while the _io module itself may not exist yet.
#pragma once

#include <memory>
#include <string>

#include "support/runtime.hpp"
#include "text/codec_test_util.hpp"
#include "zelvan.h"

namespace zvtest {

// Readies the text classes of _io (and their base); true when that worked.
bool io_types_ready();

// A private codec registry for one test whose search function knows the fixture codecs:
// "utf-8", "latin-1" (name "iso8859-1"), "ascii", "utf-16", "slow-utf-8" (no encoding fast
// path, name "slowutf8"), "bytes-result" (decode returns bytes), "no-name" (its registry
// entry has no name attribute).
class FixtureCodecs {
public:
    FixtureCodecs();
    ~FixtureCodecs();
    FixtureCodecs(const FixtureCodecs&) = delete;
    FixtureCodecs& operator=(const FixtureCodecs&) = delete;

private:
    std::unique_ptr<PrivateRegistry> registry_;
};

// Incremental codecs of the fixture kinds, made directly (new references).
ZvObject* make_incremental_decoder(const char* kind, const char* errors);
ZvObject* make_incremental_encoder(const char* kind, const char* errors);

// What a MemBuffer's next writes do.
enum class WriteFault { none, blocking, eintr, enospc };

// An in-memory byte stream with the buffered-stream methods the text layer calls: read,
// read1 (at most read1_max bytes), write, flush, seek, tell, truncate, close, readable,
// writable, seekable, isatty, fileno (unsupported) and the attributes closed and name.
ZvObject* make_membuffer(const std::string& initial, bool readable = true, bool writable = true,
                         bool seekable = true);
std::string membuffer_data(ZvObject* buf);
void membuffer_set_pos(ZvObject* buf, Zv_ssize_t pos);
void membuffer_set_read1_max(ZvObject* buf, Zv_ssize_t n);
// The next `count` writes fail with fault; a blocking fault takes `taken` bytes first.
void membuffer_fail_writes(ZvObject* buf, WriteFault fault, int count, Zv_ssize_t taken = 0);
int membuffer_flushes(ZvObject* buf);
int membuffer_writes(ZvObject* buf);

// TextIOWrapper(buffer, encoding, errors, newline, line_buffering): NULL arguments are None.
ZvObject* make_text(ZvObject* buffer, const char* encoding, const char* errors = nullptr,
                    const char* newline = nullptr, int line_buffering = 0);
// StringIO(initial_value, newline): a NULL newline passes None; use make_stringio_default
// for the default newline.
ZvObject* make_stringio(const char* initial, const char* newline);
ZvObject* make_stringio_default(const char* initial);

// str from UTF-8 text and back; repr text of an object (released); calls returning text.
ZvObject* str(const std::string& utf8);
std::string repr_of(ZvObject* o);
std::string call(ZvObject* o, const char* method, const char* format = nullptr, ...);

}  // namespace zvtest
