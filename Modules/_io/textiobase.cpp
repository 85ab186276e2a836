// _io._TextIOBase: the abstract base of the text streams, whose operations are all
// unsupported and whose encoding, newlines and errors are None.
#include "text_common.hpp"

using namespace zv::io;

namespace {

ZvObject* textiobase_detach(ZvObject*, ZvObject*) { return unsupported("detach"); }
ZvObject* textiobase_read(ZvObject*, ZvObject*) { return unsupported("read"); }
ZvObject* textiobase_readline(ZvObject*, ZvObject*) { return unsupported("readline"); }
ZvObject* textiobase_write(ZvObject*, ZvObject*) { return unsupported("write"); }
ZvObject* textiobase_none(ZvObject*, void*) { Zv_RETURN_NONE; }

ZvMethodEntry textiobase_methods[] = {
    {"detach", textiobase_detach, METH_NO_ARGS,
     "Separate the underlying buffer from the TextIOBase and return it.\n\n"
     "After the underlying buffer has been detached, the TextIO is in an\n"
     "unusable state.\n"},
    {"read", textiobase_read, METH_POSITIONAL,
     "Read at most n characters from stream.\n\n"
     "Read from underlying buffer until we have n characters or we hit EOF.\n"
     "If n is negative or omitted, read until EOF.\n"},
    {"readline", textiobase_readline, METH_POSITIONAL,
     "Read until newline or EOF.\n\nReturns an empty string if EOF is hit immediately.\n"},
    {"write", textiobase_write, METH_POSITIONAL,
     "Write string to stream.\nReturns the number of characters written (which is always equal to\n"
     "the length of the string).\n"},
    {nullptr, nullptr, 0, nullptr},
};

ZvGetSetEntry textiobase_getset[] = {
    {"encoding", textiobase_none, nullptr, "Encoding of the text stream.\n\nSubclasses should override.\n",
     nullptr},
    {"newlines", textiobase_none, nullptr,
     "Line endings translated so far.\n\nOnly line endings translated during reading are considered.\n\n"
     "Subclasses should override.\n",
     nullptr},
    {"errors", textiobase_none, nullptr, "The error setting of the decoder or encoder.\n\n"
                                         "Subclasses should override.\n",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

extern "C" {

// Shares the _IOBase record: size, offsets and collector routines come from the base when
// the type is readied.
ZvTypeInstance ZvTextIOBase_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_io._TextIOBase",
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "Base class for text I/O.\n\n"
              "This class provides a character and line based interface to stream\n"
              "I/O. There is no readinto method because Zelvan's character strings\n"
              "are immutable. There is no public constructor.\n",
    .tp_method_entries = textiobase_methods,
    .tp_getset_entries = textiobase_getset,
    .tp_base = &ZvIOBase_Type,
};

}  // extern "C"
