/* Running programs and the process around them: start-up and shutdown, the run calls
 * that turn source text, files and interactive input into executed code, the report of
 * uncaught exceptions, the command-line driver and the module search path. */
#ifndef ZV_RUN_H
#define ZV_RUN_H

#include <stdio.h>
#include <wchar.h>

#include "zv_object.h"
#include "zv_compile.h"

ZV_BEGIN_DECLS

struct ZvAstMod;
struct ZvArena;
struct ZvNode;
struct ZvThreadState;
struct ZvParseErrorInfo;
struct ZvSymtable;

/* Start symbols of the grammar. */
#define ZV_single_input 256
#define ZV_file_input   257
#define ZV_eval_input   258

/* ---- Global flags of the command line -------------------------------------------- */

ZV_API extern int Zv_DebugFlag;
ZV_API extern int Zv_VerboseFlag;
ZV_API extern int Zv_InteractiveFlag;
ZV_API extern int Zv_InspectFlag;
ZV_API extern int Zv_OptimizeFlag;
ZV_API extern int Zv_NoSiteFlag;
ZV_API extern int Zv_BytesWarningFlag;
ZV_API extern int Zv_UseClassExceptionsFlag;
ZV_API extern int Zv_FrozenFlag;
ZV_API extern int Zv_IgnoreEnvironmentFlag;
ZV_API extern int Zv_DivisionWarningFlag;
ZV_API extern int Zv_DontWriteBytecodeFlag;
ZV_API extern int Zv_NoUserSiteDirectory;
ZV_API extern int Zv_UnbufferedStdioFlag;

/* ---- Start-up and shutdown -------------------------------------------------------- */

ZV_API void Zv_Initialize(void);
ZV_API void Zv_InitializeEx(int install_signals);
ZV_API int Zv_IsInitialized(void);
ZV_API void Zv_Finalize(void);
/* Zv_Finalize that reports whether the final flush of sys.stdout failed (-1; the error
 * was printed on stderr) or not (0): the process then ends with a non-zero status. */
ZV_API int _Zv_FinalizeChecked(void);
/* _Zv_FinalizeChecked for a process that ends next: when nothing could show it, the
 * objects are left for the end of the process instead of being freed. */
ZV_API int _Zv_FinalizeForExit(void);
ZV_API struct ZvThreadState *Zv_NewInterpreter(void);
ZV_API void Zv_EndInterpreter(struct ZvThreadState *tstate);
ZV_API ZV_NORETURN void Zv_Exit(int status);
/* Native exit functions, run last-registered first at the very end of Zv_Finalize;
 * 0, or -1 when 32 are already registered. */
ZV_API int Zv_FinalHooks(void (*function)(void));
/* The single language-level exit hook (replaces an earlier one). */
ZV_API void _Zv_ZvFinalHooks(void (*function)(void));
/* New reference to the imported "warnings" module, or NULL with the exception set. */
ZV_API ZvObject *ZvModule_GetWarningsModule(void);

/* ---- Run calls -------------------------------------------------------------------- */

ZV_API int ZvRun_AnyFileExFlags(FILE *fp, const char *filename, int closeit, ZvCompileFlags *flags);
ZV_API int ZvRun_SimpleFileExFlags(FILE *fp, const char *filename, int closeit, ZvCompileFlags *flags);
ZV_API int ZvRun_SimpleStringFlags(const char *command, ZvCompileFlags *flags);
ZV_API ZvObject *ZvRun_StringFlags(const char *text, int start, ZvObject *globals, ZvObject *locals,
                                   ZvCompileFlags *flags);
ZV_API ZvObject *ZvRun_FileExFlags(FILE *fp, const char *filename, int start, ZvObject *globals,
                                   ZvObject *locals, int closeit, ZvCompileFlags *flags);
ZV_API int ZvRun_InteractiveLoopFlags(FILE *fp, const char *filename, ZvCompileFlags *flags);
ZV_API int ZvRun_InteractiveOneFlags(FILE *fp, const char *filename, ZvCompileFlags *flags);
ZV_API ZvObject *Zv_CompileStringFlags(const char *text, const char *filename, int start,
                                       ZvCompileFlags *flags);
ZV_API struct ZvSymtable *Zv_SymtableString(const char *text, const char *filename, int start);

ZV_API int ZvRun_AnyFile(FILE *fp, const char *filename);
ZV_API int ZvRun_AnyFileEx(FILE *fp, const char *filename, int closeit);
ZV_API int ZvRun_AnyFileFlags(FILE *fp, const char *filename, ZvCompileFlags *flags);
ZV_API ZvObject *ZvRun_File(FILE *fp, const char *filename, int start, ZvObject *globals, ZvObject *locals);
ZV_API ZvObject *ZvRun_FileEx(FILE *fp, const char *filename, int start, ZvObject *globals,
                              ZvObject *locals, int closeit);
ZV_API ZvObject *ZvRun_FileFlags(FILE *fp, const char *filename, int start, ZvObject *globals,
                                 ZvObject *locals, ZvCompileFlags *flags);
ZV_API int ZvRun_SimpleFile(FILE *fp, const char *filename);
ZV_API int ZvRun_SimpleFileEx(FILE *fp, const char *filename, int closeit);
ZV_API ZvObject *ZvRun_String(const char *text, int start, ZvObject *globals, ZvObject *locals);
ZV_API int ZvRun_SimpleString(const char *command);
ZV_API ZvObject *Zv_CompileString(const char *text, const char *filename, int start);
ZV_API int ZvRun_InteractiveOne(FILE *fp, const char *filename);
ZV_API int ZvRun_InteractiveLoop(FILE *fp, const char *filename);

/* The syntax tree of a text or a stream in the arena, or NULL with the exception set (and
 * *errcode, when given, the parse status). */
ZV_API struct ZvAstMod *ZvParser_ASTFromString(const char *text, const char *filename, int start,
                                               ZvCompileFlags *flags, struct ZvArena *arena);
ZV_API struct ZvAstMod *ZvParser_ASTFromFile(FILE *fp, const char *filename, const char *enc,
                                             int start, const char *ps1, const char *ps2,
                                             ZvCompileFlags *flags, int *errcode,
                                             struct ZvArena *arena);
ZV_API struct ZvNode *ZvParser_SimpleParseFileFlags(FILE *fp, const char *filename, int start, int flags);
ZV_API struct ZvNode *ZvParser_SimpleParseStringFlags(const char *text, int start, int flags);
ZV_API struct ZvNode *ZvParser_SimpleParseStringFlagsFilename(const char *text, const char *filename,
                                                              int start, int flags);
ZV_API struct ZvNode *ZvParser_SimpleParseStringFilename(const char *text, const char *filename, int start);
ZV_API struct ZvNode *ZvParser_SimpleParseFile(FILE *fp, const char *filename, int start);
ZV_API struct ZvNode *ZvParser_SimpleParseString(const char *text, int start);
/* Raises the exception of a failed parse. */
ZV_API void ZvParser_SetError(struct ZvParseErrorInfo *err);

/* 1 when the stream is a terminal, or under -i for no name, "<stdin>" or "???". */
ZV_API int Zv_FdIsInteractive(FILE *fp, const char *filename);

/* ---- Error reporting -------------------------------------------------------------- */

ZV_API void ZvErr_Display(ZvObject *type, ZvObject *value, ZvObject *traceback);

/* ---- Command line ------------------------------------------------------------------ */

ZV_API int Zv_Main(int argc, wchar_t **argv);
ZV_API int _ZvOS_GetOpt(int argc, wchar_t **argv, wchar_t *optstring);
ZV_API extern int _ZvOS_optind;
ZV_API extern wchar_t *_ZvOS_optarg;
ZV_API extern int _ZvOS_opterr;
ZV_API void _ZvOS_ResetGetOpt(void);
ZV_API void Zv_GetArgcArgv(int *argc, wchar_t ***argv);

ZV_API const char *Zv_GetVersion(void);
ZV_API const char *Zv_GetBuildInfo(void);
ZV_API const char *Zv_GetCompiler(void);
ZV_API const char *Zv_GetPlatform(void);
ZV_API const char *Zv_GetCopyright(void);
ZV_API const char *_Zv_svnversion(void);

/* ---- Module search path ------------------------------------------------------------ */

ZV_API void Zv_SetProgramName(wchar_t *name);
ZV_API wchar_t *Zv_GetProgramName(void);
ZV_API void Zv_SetZelvanHome(wchar_t *home);
ZV_API wchar_t *Zv_GetZelvanHome(void);
ZV_API wchar_t *Zv_GetPath(void);
ZV_API wchar_t *Zv_GetPrefix(void);
ZV_API wchar_t *Zv_GetExecPrefix(void);
ZV_API wchar_t *Zv_GetProgramFullPath(void);

ZV_END_DECLS

#endif /* ZV_RUN_H */
