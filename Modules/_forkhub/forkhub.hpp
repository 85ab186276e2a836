// Pieces shared by the parts of the _forkhub module: the result codes of its internal
// operations and their mapping to exceptions, the library objects taken at start-up, and
// the two types.
#pragma once

#include "zelvan.h"

namespace zv::forkhub {

enum : int {
    FORKHUB_OK = 0,
    FORKHUB_ERR_STANDARD = -1,
    FORKHUB_ERR_MEMORY = -1001,
    FORKHUB_ERR_END_OF_FILE = -1002,
    FORKHUB_ERR_EARLY_END_OF_FILE = -1003,
    FORKHUB_ERR_BAD_MESSAGE_LENGTH = -1004,
    FORKHUB_ERR_SOCKET = -1005,
    FORKHUB_ERR_EXCEPTION_SET = -1006,
};

// Raises the exception of a negative code (type, or OSError when null, for the errno
// codes); always returns null.
ZvObject* fh_SetError(ZvObject* type, int code);

// pickle.dumps, pickle.loads, pickle.HIGHEST_PROTOCOL and forkhub.BufferTooShort.
struct LibraryObjects {
    ZvObject* dumps;
    ZvObject* loads;
    ZvObject* protocol;
    ZvObject* buffer_too_short;
};
extern LibraryObjects library;

extern ZvTypeInstance ConnectionType;
extern ZvTypeInstance SemLockType;

}  // namespace zv::forkhub
