// The readline module: line editing, history and completion for the interactive prompt
// through GNU Readline. Importing it installs call_readline as the executable's line
// reader; the language-level hooks it lets programs set are called back from the
// library with the global interpreter lock taken for the call.
#include "zelvan.h"
#include "ref.hpp"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/select.h>

#include <readline/history.h>
#include <readline/readline.h>

namespace {

using zv::Ref;

// Each hook slot owns a reference to a callable, or is null when no hook is set. set_hook fills
// the slots and the library callbacks further down read them.
ZvObject* completer = nullptr;
ZvObject* startup_hook = nullptr;
ZvObject* pre_input_hook = nullptr;
ZvObject* completion_display_matches_hook = nullptr;
// Start and end of the word under completion, as int objects. flex_complete replaces the pair
// before the completer runs, so the completer can ask for the current values.
ZvObject* begidx = nullptr;
ZvObject* endidx = nullptr;
// Line limit for write_history_file; a negative value means the file is not cut.
int history_length_kept = -1;
// Owned copy of the delimiters. The library's own pointer refers to it, so it may be freed only
// when that pointer is moved to another string as well.
char* completer_word_break_characters = nullptr;

// ---- Locale -------------------------------------------------------------------------------

// A copy of the LC_CTYPE name, so the library can work in the user's locale and the
// interpreter get its own back afterwards.
char* save_ctype_locale() {
    // setlocale returns storage that a later setlocale call may overwrite, so the name has to be
    // copied before the locale is changed.
    char* saved = strdup(std::setlocale(LC_CTYPE, nullptr));
    if (!saved) Zv_FatalError("not enough memory to save locale");
    return saved;
}

// Also frees the name, so a saved locale can be restored only once.
void restore_ctype_locale(char* saved) {
    std::setlocale(LC_CTYPE, saved);
    std::free(saved);
}

// ---- Module functions ---------------------------------------------------------------------

ZvObject* parse_and_bind(ZvObject*, ZvObject* args) {
    char* s;
    if (!ZvArg_ParseTuple(args, "s:parse_and_bind", &s)) return nullptr;
    // The library may write into the line it parses: hand it a copy.
    char* copy = static_cast<char*>(std::malloc(std::strlen(s) + 1));
    if (!copy) return ZvErr_NoMemory();
    std::strcpy(copy, s);
    rl_parse_and_bind(copy);
    std::free(copy);
    Zv_RETURN_NONE;
}

ZvObject* get_line_buffer(ZvObject*, ZvObject*) { return ZvUnicode_FromString(rl_line_buffer ? rl_line_buffer : ""); }

ZvObject* insert_text(ZvObject*, ZvObject* args) {
    char* s;
    if (!ZvArg_ParseTuple(args, "s:insert_text", &s)) return nullptr;
    rl_insert_text(s);
    Zv_RETURN_NONE;
}

ZvObject* redisplay(ZvObject*, ZvObject*) {
    rl_redisplay();
    Zv_RETURN_NONE;
}

// The calls on an optional file name (None: the library's default file); op answers 0
// or an errno value.
ZvObject* file_call(ZvObject* args, const char* format, int (*op)(const char*)) {
    char* s = nullptr;
    if (!ZvArg_ParseTuple(args, format, &s)) return nullptr;
    errno = op(s);
    if (errno) return ZvErr_SetFromErrno(ZvExc_IOError);
    Zv_RETURN_NONE;
}

ZvObject* read_init_file(ZvObject*, ZvObject* args) {
    return file_call(args, "|z:read_init_file", rl_read_init_file);
}

ZvObject* read_history_file(ZvObject*, ZvObject* args) {
    return file_call(args, "|z:read_history_file", read_history);
}

// The lambda captures nothing, which lets it pass as the plain function pointer file_call expects.
// The history is written in full first and the file cut afterwards: with 100 entries and a limit
// of 20, the file is cut to its last 20 lines. A failed write skips the cut.
ZvObject* write_history_file(ZvObject*, ZvObject* args) {
    return file_call(args, "|z:write_history_file", [](const char* s) {
        int err = write_history(s);
        if (!err && history_length_kept >= 0) err = history_truncate_file(s, history_length_kept);
        return err;
    });
}

ZvObject* get_history_item(ZvObject*, ZvObject* args) {
    int index;
    if (!ZvArg_ParseTuple(args, "i:index", &index)) return nullptr;
    // The library counts these positions from history_base, normally 1, while remove_history_item
    // and replace_history_item count from 0. The first line is then item 1 here and position 0
    // there. An index outside the history gives None.
    HIST_ENTRY* e = history_get(index);
    if (!e) Zv_RETURN_NONE;
    return ZvUnicode_FromString(e->line);
}

ZvObject* get_current_history_length(ZvObject*, ZvObject*) {
    // The state is a malloc'd snapshot: freeing it releases only the struct, and the entries stay
    // with the library. Without a snapshot the length is reported as 0.
    HISTORY_STATE* st = history_get_history_state();
    int n = st ? st->length : 0;
    std::free(st);
    return ZvLong_FromLong(n);
}

ZvObject* set_history_length(ZvObject*, ZvObject* args) {
    int n;
    if (!ZvArg_ParseTuple(args, "i:set_history_length", &n)) return nullptr;
    history_length_kept = n;
    Zv_RETURN_NONE;
}

ZvObject* get_history_length(ZvObject*, ZvObject*) { return ZvLong_FromLong(history_length_kept); }

// Sets one of the hook slots from the optional argument: None clears it, a callable
// replaces it, anything else is refused.
ZvObject* set_hook(const char* name, ZvObject** slot, ZvObject* args) {
    char format[80];
    ZvOS_snprintf(format, sizeof format, "|O:set_%.50s", name);
    ZvObject* func = Zv_None;
    if (!ZvArg_ParseTuple(args, format, &func)) return nullptr;
    if (func == Zv_None) {
        // The slot is updated before the old callable is released, because the release can run
        // arbitrary code, and that code may come back to the same slot.
        ZvObject* old = *slot;
        *slot = nullptr;
        Zv_XDECREF(old);
    } else if (ZvCallable_Check(func)) {
        ZvObject* old = *slot;
        Zv_INCREF(func);
        *slot = func;
        Zv_XDECREF(old);
    } else {
        ZvErr_Format(ZvExc_TypeError, "set_%.50s(func): argument not callable", name);
        return nullptr;
    }
    Zv_RETURN_NONE;
}

ZvObject* set_completer(ZvObject*, ZvObject* args) { return set_hook("completer", &completer, args); }

ZvObject* get_completer(ZvObject*, ZvObject*) {
    if (!completer) Zv_RETURN_NONE;
    Zv_INCREF(completer);
    return completer;
}

ZvObject* get_completion_type(ZvObject*, ZvObject*) { return ZvLong_FromLong(rl_completion_type); }

ZvObject* get_begidx(ZvObject*, ZvObject*) {
    Zv_INCREF(begidx);
    return begidx;
}

ZvObject* get_endidx(ZvObject*, ZvObject*) {
    Zv_INCREF(endidx);
    return endidx;
}

ZvObject* set_completer_delims(ZvObject*, ZvObject* args) {
    char* s;
    if (!ZvArg_ParseTuple(args, "s:set_completer_delims", &s)) return nullptr;
    // Copied before the old string is freed, so a failed allocation leaves the current delimiters
    // in force. The library keeps the pointer and not the text, so the copy must outlive this
    // call.
    char* copy = strdup(s);
    if (!copy) return ZvErr_NoMemory();
    std::free(completer_word_break_characters);
    completer_word_break_characters = copy;
    rl_completer_word_break_characters = completer_word_break_characters;
    Zv_RETURN_NONE;
}

ZvObject* get_completer_delims(ZvObject*, ZvObject*) {
    return ZvUnicode_FromString(rl_completer_word_break_characters ? rl_completer_word_break_characters : "");
}

ZvObject* add_history_item(ZvObject*, ZvObject* args) {
    char* s;
    if (!ZvArg_ParseTuple(args, "s:add_history", &s)) return nullptr;
    add_history(s);
    Zv_RETURN_NONE;
}

// free_history_entry releases the line and the entry itself but hands back the attached data
// pointer, which is left to the caller to free. It may be null.
void drop_history_entry(HIST_ENTRY* e) {
    histdata_t data = free_history_entry(e);
    std::free(data);
}

// Takes the entry at index out of the history with take (remove or replace) and frees it.
template <typename Take>
ZvObject* take_history_entry(int index, Take take) {
    if (index < 0) {
        ZvErr_SetString(ZvExc_ValueError, "History index cannot be negative");
        return nullptr;
    }
    // The entry has left the history at this point and belongs to this function. Null means the
    // index lies past the end, and nothing was changed.
    HIST_ENTRY* old = take();
    if (!old) {
        ZvErr_Format(ZvExc_ValueError, "No history item at position %d", index);
        return nullptr;
    }
    drop_history_entry(old);
    Zv_RETURN_NONE;
}

ZvObject* remove_history_item(ZvObject*, ZvObject* args) {
    int index;
    if (!ZvArg_ParseTuple(args, "i:remove_history", &index)) return nullptr;
    return take_history_entry(index, [&] { return remove_history(index); });
}

ZvObject* replace_history_item(ZvObject*, ZvObject* args) {
    int index;
    char* line;
    if (!ZvArg_ParseTuple(args, "is:replace_history", &index, &line)) return nullptr;
    return take_history_entry(index, [&] { return replace_history_entry(index, line, nullptr); });
}

void on_completion_display_matches_hook(char** matches, int num_matches, int max_length);

ZvObject* set_completion_display_matches_hook(ZvObject*, ZvObject* args) {
    // If set_hook fails, the slot is unchanged and the library pointer comes out as before. With
    // an empty slot the pointer becomes null, and the library goes back to printing the matches
    // itself.
    ZvObject* r = set_hook("completion_display_matches_hook", &completion_display_matches_hook, args);
    rl_completion_display_matches_hook =
        completion_display_matches_hook ? on_completion_display_matches_hook : nullptr;
    return r;
}

ZvObject* set_startup_hook(ZvObject*, ZvObject* args) { return set_hook("startup_hook", &startup_hook, args); }

ZvObject* set_pre_input_hook(ZvObject*, ZvObject* args) {
    return set_hook("pre_input_hook", &pre_input_hook, args);
}

// ---- Callbacks from the library ----------------------------------------------------------

// Runs with the global lock taken through the GIL-state calls for its lifetime.
class WithGil {
public:
    WithGil() : state_(ZvGILState_Ensure()) {}
    ~WithGil() { ZvGILState_Release(state_); }
    WithGil(const WithGil&) = delete;
    WithGil& operator=(const WithGil&) = delete;

private:
    ZvGILState_STATE state_;
};

// Startup and pre-input hooks: the hook's int result, 0 for None or a failure, -1 for a
// result that is not an int. No error ever reaches the library.
int on_hook(ZvObject* func) {
    if (!func) return 0;
    // Declared before the result reference, so it is destroyed after it: the result is released
    // while the lock is still held. The other callbacks depend on the same order.
    WithGil gil;
    int result = 0;
    Ref r = Ref::steal(ZvObject_CallFunction(func, nullptr));
    if (r && r.get() != Zv_None) {
        // ZvLong_AsLong answers -1 both for the int -1 and for a failed conversion, and the
        // pending error tells them apart. A hook that returns 3 gives 3; one that returns a string
        // gives -1.
        long v = ZvLong_AsLong(r.get());
        result = v == -1 && ZvErr_Occurred() ? -1 : static_cast<int>(v);
    }
    ZvErr_Clear();
    return result;
}

int on_startup_hook() { return on_hook(startup_hook); }

int on_pre_input_hook() { return on_hook(pre_input_hook); }

void on_completion_display_matches_hook(char** matches, int num_matches, int max_length) {
    WithGil gil;
    Ref list = Ref::steal(ZvList_New(num_matches));
    bool ok = static_cast<bool>(list);
    for (int i = 0; ok && i < num_matches; i++) {
        // matches[0] is the text to substitute and the candidates start at 1, hence the shift.
        // With num_matches 2, matches[1] and matches[2] fill list slots 0 and 1.
        ZvObject* s = ZvUnicode_FromString(matches[i + 1]);
        if (!s) {
            ok = false;
            break;
        }
        ZvList_SET_ITEM(list.get(), i, s);
    }
    if (ok && completion_display_matches_hook) {
        Ref r = Ref::steal(
            ZvObject_CallFunction(completion_display_matches_hook, "sOi", matches[0], list.get(), max_length));
        if (r && r.get() != Zv_None) (void)ZvLong_AsLong(r.get());
    }
    ZvErr_Clear();
}

// The completion generator: the completer's answer for (text, state) as a malloc'd
// string, or NULL to end the list.
char* on_completion(const char* text, int state) {
    // With no completer the flag below is left alone, so the library can still go on to its own
    // file-name completion.
    if (!completer) return nullptr;
    WithGil gil;
    // The library's own file-name completion never takes over.
    rl_attempted_completion_over = 1;
    char* result = nullptr;
    // The library calls with state 0, 1, 2 and so on until it gets null. None, a non-string and an
    // exception all lead to null and so end the list.
    Ref r = Ref::steal(ZvObject_CallFunction(completer, "si", text, state));
    if (r && r.get() != Zv_None) {
        const char* s = ZvUnicode_Check(r.get()) ? _ZvUnicode_AsString(r.get()) : nullptr;
        // The library releases each match with free, so it needs a malloc'd copy and not the text
        // owned by the result object.
        if (s) result = strdup(s);
    }
    ZvErr_Clear();
    return result;
}

// Called by the library when completion starts, with the word that lies from start to end in the
// line buffer. For the line "print(le" and the default delimiters, text is "le", start is 6 and
// end is 8. The positions are stored first, then on_completion supplies the candidates.
char** flex_complete(const char* text, int start, int end) {
    {
        // The inner block gives the lock back before the matching starts, since on_completion
        // takes it for itself on each call.
        WithGil gil;
        ZvObject* b = ZvLong_FromLong(start);
        ZvObject* e = ZvLong_FromLong(end);
        // Both or neither: if one allocation fails the old pair stays, so start and end never come
        // from different attempts.
        if (b && e) {
            Zv_XDECREF(begidx);
            Zv_XDECREF(endidx);
            begidx = b;
            endidx = e;
        } else {
            Zv_XDECREF(b);
            Zv_XDECREF(e);
            ZvErr_Clear();
        }
    }
    return rl_completion_matches(text, on_completion);
}

// ---- Reading a line -----------------------------------------------------------------------

char not_done[] = "";
// Has three states during a read: the address of not_done while the line is still being typed,
// null for end of input or an interruption, otherwise the finished malloc'd line. The test is by
// address and not by text, so an empty line still counts as finished.
char* completed_input_string = nullptr;
bool interrupted = false;

// Called by the library from rl_callback_read_char when a line is complete or input ends. Removing
// the handler at once restores the terminal and keeps the library from prompting for another line.
void rlhandler(char* text) {
    completed_input_string = text;
    rl_callback_handler_remove();
}

// The line the library delivers (NULL at end of input, or after a signal whose handler
// raised: then `interrupted` is set and the exception is pending).
char* readline_until_enter_or_signal(const char* prompt) {
    interrupted = false;
    rl_callback_handler_install(prompt, rlhandler);
    fd_set selectset;
    FD_ZERO(&selectset);
    completed_input_string = not_done;
    while (completed_input_string == not_done) {
        int has_input = 0;
        while (!has_input) {
            // With an input hook, select wakes after 100000 microseconds, a tenth of a second, so
            // the hook keeps running while the user is idle; without one it waits with no limit.
            // Timeout and descriptor set are renewed each round because select may change them.
            struct timeval timeout = {0, 100000};
            struct timeval* timeoutp = ZvOS_InputHook ? &timeout : nullptr;
            FD_SET(fileno(rl_instream), &selectset);
            has_input = select(fileno(rl_instream) + 1, &selectset, nullptr, nullptr, timeoutp);
            if (ZvOS_InputHook) ZvOS_InputHook();
        }
        if (has_input > 0) {
            rl_callback_read_char();
        } else if (errno == EINTR) {
            // The wait runs without the global lock. It is taken back for the signal handlers,
            // which can run interpreter code, and released again before the result is looked at,
            // so both outcomes go on without it.
            ZvEval_RestoreThread(_ZvOS_ReadlineTState);
            int s = ZvErr_CheckSignals();
            ZvEval_SaveThread();
            // If the handlers returned normally, the sentinel is still in place and the same line
            // goes on. If one raised, the partial line is discarded and the terminal restored
            // before the loop ends.
            if (s < 0) {
                rl_free_line_state();
                rl_cleanup_after_signal();
                rl_callback_handler_remove();
                interrupted = true;
                completed_input_string = nullptr;
            }
        } else {
            // Waiting itself fails (a closed or invalid descriptor): retrying would spin,
            // so the read ends as at end of input.
            rl_callback_handler_remove();
            completed_input_string = nullptr;
        }
    }
    return completed_input_string;
}

// Returns null with the exception pending after an interruption, an empty string at end of input,
// and otherwise the line with a newline added. The newline keeps an empty line typed by the user
// distinct from end of input. The caller receives a ZvMem_Malloc buffer; null also results when
// that allocation fails.
char* call_readline(FILE* sys_stdin, FILE* sys_stdout, const char* prompt) {
    char* saved_locale = save_ctype_locale();
    std::setlocale(LC_CTYPE, "");
    if (sys_stdin != rl_instream || sys_stdout != rl_outstream) {
        rl_instream = sys_stdin;
        rl_outstream = sys_stdout;
    }
    char* p = readline_until_enter_or_signal(prompt);
    if (interrupted) {
        restore_ctype_locale(saved_locale);
        return nullptr;
    }
    if (!p) {
        restore_ctype_locale(saved_locale);
        p = static_cast<char*>(ZvMem_Malloc(1));
        if (p) *p = '\0';
        return p;
    }
    size_t n = std::strlen(p);
    // Empty lines are not recorded, nor is a line equal to the entry it is compared with: entering
    // "ls" twice in a row stores it once.
    if (n > 0) {
        HISTORY_STATE* st = history_get_history_state();
        HIST_ENTRY* last = st ? history_get(st->length) : nullptr;
        const char* line = last ? last->line : "";
        if (std::strcmp(p, line) != 0) add_history(p);
        std::free(st);
    }
    // Room for the text, the newline and the terminator: "ls" has n = 2 and takes 4 bytes.
    char* q = static_cast<char*>(ZvMem_Malloc(n + 2));
    if (q) {
        std::memcpy(q, p, n);
        q[n] = '\n';
        q[n + 1] = '\0';
    }
    // The library's line came from malloc, so it is released with free and not through the ZvMem
    // allocator.
    std::free(p);
    restore_ctype_locale(saved_locale);
    return q;
}

// ---- Module record ------------------------------------------------------------------------

ZvMethodEntry readline_methods[] = {
    {"parse_and_bind", parse_and_bind, METH_POSITIONAL, "parse_and_bind(string) -> None\nParse and execute single line of a readline init file."},
    {"get_line_buffer", get_line_buffer, METH_NO_ARGS, "get_line_buffer() -> string\nreturn the current contents of the line buffer."},
    {"insert_text", insert_text, METH_POSITIONAL, "insert_text(string) -> None\nInsert text into the command line."},
    {"redisplay", redisplay, METH_NO_ARGS, "redisplay() -> None\nUpdate the screen to reflect the current contents of the line buffer."},
    {"read_init_file", read_init_file, METH_POSITIONAL, "read_init_file([filename]) -> None\nParse a readline initialization file.\nThe default filename is the last filename used."},
    {"read_history_file", read_history_file, METH_POSITIONAL, "read_history_file([filename]) -> None\nLoad a readline history file.\nThe default filename is ~/.history."},
    {"write_history_file", write_history_file, METH_POSITIONAL, "write_history_file([filename]) -> None\nSave a readline history file.\nThe default filename is ~/.history."},
    {"get_history_item", get_history_item, METH_POSITIONAL, "get_history_item() -> string\nreturn the current contents of history item at index."},
    {"get_current_history_length", get_current_history_length, METH_NO_ARGS, "get_current_history_length() -> integer\nreturn the current (not the maximum) length of history."},
    {"set_history_length", set_history_length, METH_POSITIONAL, "set_history_length(length) -> None\nset the maximal number of items which will be written to\nthe history file. A negative length is used to inhibit\nhistory truncation."},
    {"get_history_length", get_history_length, METH_NO_ARGS, "get_history_length() -> int\nreturn the maximum number of items that will be written to\nthe history file."},
    {"set_completer", set_completer, METH_POSITIONAL, "set_completer([function]) -> None\nSet or remove the completer function.\nThe function is called as function(text, state),\nfor state in 0, 1, 2, ..., until it returns a non-string.\nIt should return the next possible completion starting with 'text'."},
    {"get_completer", get_completer, METH_NO_ARGS, "get_completer() -> function\n\nReturns current completer function."},
    {"get_completion_type", get_completion_type, METH_NO_ARGS, "get_completion_type() -> int\nGet the type of completion being attempted."},
    {"get_begidx", get_begidx, METH_NO_ARGS, "get_begidx() -> int\nget the beginning index of the readline tab-completion scope"},
    {"get_endidx", get_endidx, METH_NO_ARGS, "get_endidx() -> int\nget the ending index of the readline tab-completion scope"},
    {"set_completer_delims", set_completer_delims, METH_POSITIONAL, "set_completer_delims(string) -> None\nset the readline word delimiters for tab-completion"},
    {"add_history", add_history_item, METH_POSITIONAL, "add_history(string) -> None\nadd a line to the history buffer"},
    {"remove_history_item", remove_history_item, METH_POSITIONAL, "remove_history_item(pos) -> None\nremove history item given by its position"},
    {"replace_history_item", replace_history_item, METH_POSITIONAL, "replace_history_item(pos, line) -> None\nreplaces history item given by its position with contents of line"},
    {"get_completer_delims", get_completer_delims, METH_NO_ARGS, "get_completer_delims() -> string\nget the readline word delimiters for tab-completion"},
    {"set_completion_display_matches_hook", set_completion_display_matches_hook, METH_POSITIONAL, "set_completion_display_matches_hook([function]) -> None\nSet or remove the completion display function.\nThe function is called as\n  function(substitution, [matches], longest_match_length)\nonce each time matches need to be displayed."},
    {"set_startup_hook", set_startup_hook, METH_POSITIONAL, "set_startup_hook([function]) -> None\nSet or remove the startup_hook function.\nThe function is called with no arguments just\nbefore readline prints the first prompt."},
    {"set_pre_input_hook", set_pre_input_hook, METH_POSITIONAL, "set_pre_input_hook([function]) -> None\nSet or remove the pre_input_hook function.\nThe function is called with no arguments after the first prompt\nhas been printed and just before readline starts reading input\ncharacters."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef readline_module = {
    ZvModuleDefHead_INIT,
    "readline",
    "Importing this module enables command line editing using GNU readline.",
    -1,
    readline_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

void setup_readline() {
    // rl_initialize may set LC_CTYPE from the environment, so the interpreter's own setting is
    // saved first and put back at the end.
    char* saved_locale = save_ctype_locale();
    using_history();
    // An init file can hold settings for this program alone in an "$if zelvan" block, so the name
    // has to be set before rl_initialize reads that file.
    rl_readline_name = const_cast<char*>("zelvan");
    // TAB inserts itself unless an init file or parse_and_bind says otherwise;
    // ESC TAB and ESC ESC complete.
    rl_bind_key('\t', rl_insert);
    rl_bind_key_in_map('\t', rl_complete, emacs_meta_keymap);
    rl_bind_key_in_map('\033', rl_complete, emacs_meta_keymap);
    rl_startup_hook = on_startup_hook;
    rl_pre_input_hook = on_pre_input_hook;
    rl_attempted_completion_function = flex_complete;
    completer_word_break_characters = strdup(" \t\n`~!@#$%^&*()-=+[{]}\\|;:'\",<>/?");
    rl_completer_word_break_characters = completer_word_break_characters;
    begidx = ZvLong_FromLong(0);
    endidx = ZvLong_FromLong(0);
    // Comes after the key bindings because it reads the user's init file, whose bindings then
    // override the ones made above.
    rl_initialize();
    restore_ctype_locale(saved_locale);
}

}  // namespace

extern "C" ZV_API ZvObject* ZvInit_readline(void) {
    ZvObject* m = ZvModule_Create2(&readline_module, 1013);
    if (!m) return nullptr;
    // Installed only once the module exists, so a failed creation leaves the previous line reader
    // in place.
    ZvOS_ReadlineFunctionPointer = call_readline;
    setup_readline();
    return m;
}
