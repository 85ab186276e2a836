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
     "detach() -> the underlying binary stream; the text stream is unusable afterwards."},
    {"read", textiobase_read, METH_POSITIONAL,
     "read(n=-1) -> str of at most n characters; all up to the end when n < 0."},
    {"readline", textiobase_readline, METH_POSITIONAL,
     "readline(limit=-1) -> the next line with its line ending; '' at the end."},
    {"write", textiobase_write, METH_POSITIONAL, "write(s) -> the number of characters of s taken."},
    {nullptr, nullptr, 0, nullptr},
};

ZvGetSetEntry textiobase_getset[] = {
    {"encoding", textiobase_none, nullptr, "Name of the stream's encoding, or None.", nullptr},
    {"newlines", textiobase_none, nullptr, "Kinds of line ending read so far, or None.", nullptr},
    {"errors", textiobase_none, nullptr, "Name of the error handler, or None.", nullptr},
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
    .tp_doc = "Base of the text streams: characters and lines over a byte stream or memory.\n",
    .tp_method_entries = textiobase_methods,
    .tp_getset_entries = textiobase_getset,
    .tp_base = &ZvIOBase_Type,
};

}  // extern "C"
