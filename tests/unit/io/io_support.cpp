// Helpers of the stream tests (see io_support.hpp).
#include "io/io_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "_io/io_internal.hpp"
#include "compiler/compile_support.hpp"
#include "support/runtime.hpp"

using zv::Ref;

namespace iotest {

namespace {

// Takes over the reference to s and accepts NULL, so the result of a repr or str call can be
// passed in directly. Failures become a marker text and the exception is cleared.
std::string utf8(ZvObject* s) {
    if (!s) {
        ZvErr_Clear();
        return "<unprintable>";
    }
    const char* t = _ZvUnicode_AsString(s);
    // The text is copied because t points into s, which is released below.
    std::string out = t ? t : "<unprintable>";
    if (!t) ZvErr_Clear();
    Zv_DECREF(s);
    return out;
}

// Callers get a borrowed reference. The static is set after all rows are in, so a failure part way
// leaves it NULL and the next call starts afresh.
ZvObject* io_module() {
    static ZvObject* module = nullptr;
    if (module) return module;
    Ref m = Ref::steal(ZvModule_Create2(&_ZvIO_Module, ZV_API_VERSION));
    if (!m) return nullptr;
    struct Row {
        const char* name;
        ZvObject* obj;
    };
    const Row rows[] = {
        {"FileIO", reinterpret_cast<ZvObject*>(&ZvFileIO_Type)},
        {"BytesIO", reinterpret_cast<ZvObject*>(&ZvBytesIO_Type)},
        {"BufferedReader", reinterpret_cast<ZvObject*>(&ZvBufferedReader_Type)},
        {"BufferedWriter", reinterpret_cast<ZvObject*>(&ZvBufferedWriter_Type)},
        {"BufferedRandom", reinterpret_cast<ZvObject*>(&ZvBufferedRandom_Type)},
        {"BufferedRWPair", reinterpret_cast<ZvObject*>(&ZvBufferedRWPair_Type)},
        {"_IOBase", reinterpret_cast<ZvObject*>(&ZvIOBase_Type)},
        {"_RawIOBase", reinterpret_cast<ZvObject*>(&ZvRawIOBase_Type)},
        {"_BufferedIOBase", reinterpret_cast<ZvObject*>(&ZvBufferedIOBase_Type)},
        {"_TextIOBase", reinterpret_cast<ZvObject*>(&ZvTextIOBase_Type)},
        {"StringIO", reinterpret_cast<ZvObject*>(&ZvStringIO_Type)},
        {"TextIOWrapper", reinterpret_cast<ZvObject*>(&ZvTextIOWrapper_Type)},
        {"IncrementalNewlineDecoder", reinterpret_cast<ZvObject*>(&ZvIncrementalNewlineDecoder_Type)},
        {"BlockingIOError", ZvExc_BlockingIOError},
    };
    for (const Row& r : rows) {
        // ZvModule_AddObject takes over a reference on success, and these shared types must keep
        // their own.
        Zv_INCREF(r.obj);
        if (ZvModule_AddObject(m.get(), r.name, r.obj) < 0) return nullptr;
    }
    module = m.release();
    return module;
}

// Adds the exception classes to the dictionary of the builtins module, since snippets look them up
// there. The result is borrowed and cached.
ZvObject* builtins_dict() {
    static ZvObject* dict = nullptr;
    if (dict) return dict;
    ZvObject* b = _ZvBuiltin_Init();
    if (!b) return nullptr;
    dict = ZvModule_GetDict(b);
    const struct {
        const char* name;
        ZvObject* cls;
    } classes[] = {
        {"Exception", ZvExc_Exception},   {"ValueError", ZvExc_ValueError},
        {"TypeError", ZvExc_TypeError},   {"IOError", ZvExc_IOError},
        {"OSError", ZvExc_OSError},       {"EOFError", ZvExc_EOFError},
        {"AttributeError", ZvExc_AttributeError}, {"RuntimeError", ZvExc_RuntimeError},
        {"StopIteration", ZvExc_StopIteration}, {"OverflowError", ZvExc_OverflowError},
        {"BlockingIOError", ZvExc_BlockingIOError},
    };
    for (const auto& c : classes) ZvDict_SetItemString(dict, c.name, c.cls);
    return dict;
}

}  // namespace

bool ready() {
    static int state = 0;
    // The unit runtime does not ready bool, which int conversions of True and False need.
    if (state == 0 && ZvType_Ready(&ZvBool_Type) < 0) state = -1;
    // The conditional applies to the whole && chain, so state becomes 1 just when all three steps
    // succeed. They run in order and stop at the first failure.
    if (state == 0) state = zv::io::prepare_standalone() == 0 && io_module() && builtins_dict() ? 1 : -1;
    // Runs on every call after a failure, so each test that asks is marked as failed. show also
    // clears the exception.
    if (state < 0) ADD_FAILURE() << show(nullptr);
    return state > 0;
}

// obj stays the caller's reference, unlike with zvtest::repr_of, which releases its argument.
std::string show(ZvObject* obj) {
    if (obj) {
        std::string text = utf8(ZvObject_Repr(obj));
        return text;
    }
    ZvObject *type, *value, *tb;
    ZvErr_Fetch(&type, &value, &tb);
    if (!type) return "!<no error>";
    // A raised value may still be a bare message or an argument tuple; normalising makes it an
    // instance, so that str gives the usual message.
    ZvErr_NormalizeException(&type, &value, &tb);
    std::string out = std::string("!") + reinterpret_cast<ZvTypeInstance*>(type)->tp_name;
    std::string msg = value ? utf8(ZvObject_Str(value)) : "";
    // An exception without a message is shown as "!Class" with no colon.
    if (!msg.empty()) out += ": " + msg;
    Zv_XDECREF(type);
    Zv_XDECREF(value);
    Zv_XDECREF(tb);
    return out;
}

const std::string& tmp_dir() {
    static std::string dir;
    if (dir.empty()) {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        char templ[] = "/tmp/zv_io_test_XXXXXX";
        const char* made = mkdtemp(templ);
        dir = std::string(made ? made : "/tmp") + "/";
    }
    return dir;
}

std::string make_file(const std::string& name, const std::string& contents) {
    // tmp_dir already ends in a slash, so name is appended as it is. An existing file of that name
    // is overwritten.
    std::string path = tmp_dir() + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    return path;
}

std::string file_contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string run(const std::string& src) {
    if (!ready()) return "!<not ready>";
    std::string error;
    Ref code = zvtest::compile_src(src, &error);
    if (!code) return "!<compile> " + error;
    Ref globals = Ref::steal(ZvDict_New());
    // The evaluated code finds its builtins through this key, including the exception classes
    // added above.
    ZvDict_SetItemString(globals.get(), "__builtins__", builtins_dict());
    ZvDict_SetItemString(globals.get(), "io", io_module());
    Ref tmp = Ref::steal(ZvUnicode_FromString(tmp_dir().c_str()));
    ZvDict_SetItemString(globals.get(), "TMP", tmp.get());
    // The same dictionary serves as globals and locals, as for module code, so a top-level
    // assignment to r can be found afterwards.
    Ref result = Ref::steal(
        ZvEval_EvalCode(reinterpret_cast<ZvCodeInstance*>(code.get()), globals.get(), globals.get()));
    if (!result) return show(nullptr);
    // A borrowed reference, valid while globals lives; show does not release it.
    ZvObject* r = ZvDict_GetItemString(globals.get(), "r");
    if (!r) return "<no r>";
    return show(r);
}

}  // namespace iotest
