// Weak stand-ins for what the sys module uses before its owners land it.
#include <cstdio>

#include "standins/rt3.hpp"

#define ZV_WEAK __attribute__((weak))

namespace {

wchar_t standin_empty_path[] = L"";

}  // namespace

extern "C" {

ZV_WEAK int Zv_DebugFlag = 0;
ZV_WEAK int Zv_DivisionWarningFlag = 0;
ZV_WEAK int Zv_InspectFlag = 0;
ZV_WEAK int Zv_InteractiveFlag = 0;
ZV_WEAK int Zv_DontWriteBytecodeFlag = 0;
ZV_WEAK int Zv_NoUserSiteDirectory = 0;
ZV_WEAK int Zv_NoSiteFlag = 0;
ZV_WEAK int Zv_IgnoreEnvironmentFlag = 0;

ZV_WEAK const char* Zv_GetVersion(void) { return "3.1.2"; }
ZV_WEAK const char* Zv_GetCopyright(void) { return ""; }
ZV_WEAK const char* Zv_GetPlatform(void) { return "sunos5"; }
ZV_WEAK const char* _Zv_svnversion(void) { return "Unversioned directory"; }

ZV_WEAK wchar_t* Zv_GetProgramFullPath(void) { return standin_empty_path; }
ZV_WEAK wchar_t* Zv_GetPrefix(void) { return standin_empty_path; }
ZV_WEAK wchar_t* Zv_GetExecPrefix(void) { return standin_empty_path; }

// Stand-in: the traceback, then "<class name>: <str(value)>", to sys.stderr.
ZV_WEAK void ZvErr_Display(ZvObject* type, ZvObject* value, ZvObject* traceback) {
    ZvObject* f = ZvSys_GetObject("stderr");
    if (!f || f == Zv_None) {
        std::fputs("lost sys.stderr\n", stderr);
        return;
    }
    if (traceback && traceback != Zv_None) ZvTraceBack_Print(traceback, f);
    const char* name = type && ZvType_Check(type) ? reinterpret_cast<ZvTypeInstance*>(type)->tp_name : "<unknown>";
    ZvFile_WriteString(name, f);
    if (value && value != Zv_None) {
        ZvFile_WriteString(": ", f);
        ZvFile_WriteObject(value, f, ZV_PRINT_RAW);
    }
    ZvFile_WriteString("\n", f);
    ZvErr_Clear();
}

}  // extern "C"
