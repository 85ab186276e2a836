// A raw stream written natively for the buffered-stream tests: it keeps its bytes in
// memory, counts and records every readinto and write, can take only part of a write and
// then raise BlockingIOError, and can call back into a buffered object while it reads.
#pragma once

#include <string>
#include <vector>

#include "ref.hpp"
#include "zelvan.h"

namespace iotest {

struct FakeRawState {
    std::string data;
    Zv_ssize_t pos = 0;
    std::vector<Zv_ssize_t> reads;    // sizes asked of readinto
    std::vector<Zv_ssize_t> writes;   // sizes offered to write
    Zv_ssize_t write_budget = -1;     // bytes still taken before writes block; -1 never
    bool read_none = false;           // readinto returns None (would block)
    ZvObject* reenter = nullptr;      // readinto first calls reenter.read(1) (borrowed)
    int seeks = 0;
    Zv_ssize_t bogus_count = -1;     // when >= 0, what readinto claims to have read
    ZvObject* write_error = nullptr;  // write raises this class (borrowed)
    bool closed = false;             // set by close()
    bool readable_as_int = false;    // readable() answers 1 instead of True
};

// A new fake raw stream and its state (owned by the object).
zv::Ref make_fake_raw(const std::string& data, FakeRawState** state);

}  // namespace iotest

namespace iotest {

// Instances of native subclasses of _io._RawIOBase and _io._BufferedIOBase whose readinto
// (raw) or read (buffered) answer with `claimed` and fill the buffer with 'r' bytes, so
// that the base classes' read and readinto meet counts and sizes they must refuse.
zv::Ref make_lying_raw(Zv_ssize_t claimed);
zv::Ref make_lying_buffered(Zv_ssize_t claimed);

}  // namespace iotest

namespace iotest {

// An instance of a native subclass of _io._IOBase whose close() counts its calls and,
// when keep is set, stores the object itself in keep (a list) as a language-level close
// that keeps a reference would.
zv::Ref make_keeper(ZvObject* keep, int* closes);

}  // namespace iotest
