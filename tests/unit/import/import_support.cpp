// Temporary import trees and source runs for the import tests.
#include "import/import_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zvtest {

namespace {

ZvObject* sys_dict() { return ZvThreadState_Get()->interpreter->sys_dict; }

}  // namespace

// The current path and modules are recorded here for the destructor to put back. The old path list
// gets a reference of its own, because replacing the dictionary entry could otherwise free it.
ImportTree::ImportTree() {
    char tmpl[] = "/tmp/zv_import_XXXXXX";
    const char* made = mkdtemp(tmpl);
    root_ = made ? made : "/tmp";
    saved_path_ = ZvDict_GetItemString(sys_dict(), "path");
    Zv_XINCREF(saved_path_);
    ZvObject* path = Zv_BuildValue("[s]", root_.c_str());
    ZvDict_SetItemString(sys_dict(), "path", path);
    Zv_DECREF(path);
    saved_modules_ = ZvDict_Copy(ZvImport_GetModuleDict());
}

ImportTree::~ImportTree() {
    ZvObject* modules = ZvImport_GetModuleDict();
    // The dictionary is emptied and refilled in place, not swapped for the copy, so whoever holds
    // it keeps seeing the live one. Modules a test imported disappear with it.
    ZvDict_Clear(modules);
    ZvDict_Update(modules, saved_modules_);
    Zv_DECREF(saved_modules_);
    if (saved_path_) ZvDict_SetItemString(sys_dict(), "path", saved_path_);
    Zv_XDECREF(saved_path_);
    // Cached importers may refer to directories of the tree that is about to be deleted.
    ZvDict_Clear(ZvSys_GetObject("path_importer_cache"));
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters inside a destructor.
    std::filesystem::remove_all(root_, ec);
}

void ImportTree::file(const std::string& rel, const std::string& text) const {
    std::filesystem::path p = std::filesystem::path(root_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

void ImportTree::dir(const std::string& rel) const {
    std::filesystem::create_directories(std::filesystem::path(root_) / rel);
}

// Gives "ok", or the text of the compile or run-time error. The globals are handed out before the
// result is checked, so a caller gets them even when the code raised, but not when it failed to
// compile.
std::string run_main(const std::string& src, zv::Ref* globals_out) {
    std::string error;
    zv::Ref code = compile_src(src, &error);
    if (!code) return error;
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    ZvDict_SetItemString(globals.get(), "__builtins__", ZvThreadState_Get()->interpreter->builtins);
    zv::Ref name = zv::Ref::steal(ZvUnicode_FromString("__main__"));
    ZvDict_SetItemString(globals.get(), "__name__", name.get());
    zv::Ref result = zv::Ref::steal(
        ZvEval_EvalCode(reinterpret_cast<ZvCodeInstance*>(code.get()), globals.get(), globals.get()));
    if (globals_out) *globals_out = zv::Ref::borrow(globals.get());
    if (!result) return take_error();
    return "ok";
}

std::string run_and_eval(const std::string& src, const std::string& expr) {
    zv::Ref globals;
    // For "import cm" and "cm.v" the source becomes "import cm", then "__r = repr(cm.v)". An
    // exception in the expression is therefore reported just like one in the statements.
    std::string outcome = run_main(src + "\n__r = repr(" + expr + ")\n", &globals);
    if (outcome != "ok") return outcome;
    return text_of(ZvDict_GetItemString(globals.get(), "__r"));
}

std::string module_entry(const char* name) {
    ZvObject* v = ZvDict_GetItemString(ZvImport_GetModuleDict(), name);
    if (!v) return "<absent>";
    ZvObject* r = ZvObject_Repr(v);
    std::string s = r ? text_of(r) : "<repr failed>";
    Zv_XDECREF(r);
    // The pending exception is cleared so that it does not leak into the next call.
    if (!r) ZvErr_Clear();
    return s;
}

}  // namespace zvtest
