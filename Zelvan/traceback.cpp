// Traceback entries, their printer and the display of one source line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zelvan.h"

namespace {

// Used when sys.tracebacklimit is missing, cannot be converted or is not positive.
constexpr int kDefaultLimit = 1000;

inline ZvTraceBackInstance* as_tb(ZvObject* o) { return reinterpret_cast<ZvTraceBackInstance*>(o); }

void tb_dealloc(ZvObject* op) {
    // Untracked before the fields are released, so the collector does not visit an entry that is
    // being taken apart.
    ZvObject_GC_UnTrack(op);
    // Releasing tb_next can destroy the next entry, which releases the one after it, and so on.
    // The trashcan pair brackets this recursion, which could otherwise exhaust the stack on a long
    // chain.
    ZV_TRASHCAN_BEGIN(op)
    ZvTraceBackInstance* tb = as_tb(op);
    Zv_XDECREF(reinterpret_cast<ZvObject*>(tb->tb_next));
    Zv_XDECREF(reinterpret_cast<ZvObject*>(tb->tb_frame));
    ZvObject_GC_Del(op);
    ZV_TRASHCAN_END;
}

// Both fields are counted references taken in newtracebackobject, so both must be reported. A
// reference field added to the struct belongs here, in tb_clear and in tb_dealloc.
int tb_traverse(ZvObject* op, ZvVisitFn visit, void* arg) {
    Zv_VISIT(reinterpret_cast<ZvObject*>(as_tb(op)->tb_next));
    Zv_VISIT(reinterpret_cast<ZvObject*>(as_tb(op)->tb_frame));
    return 0;
}

int tb_clear(ZvObject* op) {
    Zv_CLEAR(as_tb(op)->tb_next);
    Zv_CLEAR(as_tb(op)->tb_frame);
    return 0;
}

ZvObject* tb_dir(ZvObject*, ZvObject*) {
    // The format has one s for each name, and the names repeat those in tb_members; a new member
    // needs a change in both places.
    return Zv_BuildValue("[ssss]", "tb_frame", "tb_next", "tb_lasti", "tb_lineno");
}

ZvMethodEntry tb_methods[] = {
    {"__dir__", tb_dir, METH_NO_ARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvMemberEntry tb_members[] = {
    {"tb_next", ZV_MEMBER_OBJECT, offsetof(ZvTraceBackInstance, tb_next), ZV_MEMBER_READONLY, nullptr},
    {"tb_frame", ZV_MEMBER_OBJECT, offsetof(ZvTraceBackInstance, tb_frame), ZV_MEMBER_READONLY, nullptr},
    {"tb_lasti", ZV_MEMBER_INT, offsetof(ZvTraceBackInstance, tb_lasti), ZV_MEMBER_READONLY, nullptr},
    {"tb_lineno", ZV_MEMBER_INT, offsetof(ZvTraceBackInstance, tb_lineno), ZV_MEMBER_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Puts a new entry in front of next, which may be null for the first one; frame must be a real
// frame. The entry takes its own references to both, and the caller receives the reference to the
// entry.
ZvTraceBackInstance* newtracebackobject(ZvTraceBackInstance* next, ZvFrameInstance* frame) {
    if ((next != nullptr && !ZvTraceBack_Check(reinterpret_cast<ZvObject*>(next))) || frame == nullptr ||
        !ZvFrame_Check(reinterpret_cast<ZvObject*>(frame))) {
        _ZvErr_BadInternalCall("traceback", 107);
        return nullptr;
    }
    auto* tb = ZvObject_GC_New(ZvTraceBackInstance, &ZvTraceBack_Type);
    if (tb == nullptr) return nullptr;
    Zv_XINCREF(reinterpret_cast<ZvObject*>(next));
    tb->tb_next = next;
    Zv_INCREF(reinterpret_cast<ZvObject*>(frame));
    tb->tb_frame = frame;
    tb->tb_lasti = frame->f_lasti;
    // Worked out now because the frame's f_lasti moves if the frame runs on, while the entry must
    // keep the place of the error.
    tb->tb_lineno = ZvCode_Addr2Line(frame->f_code, tb->tb_lasti);
    // Tracking comes last: from here on the collector may visit the entry, so both references must
    // already be set.
    _ZvObject_GC_TRACK(tb);
    return tb;
}

int open_unlocked(const char* path, int flags) {
    // The interpreter lock is given up during the open, which may block on a slow disk. No
    // interpreter object may be touched until ZvEval_RestoreThread.
    ZvThreadState* saved = ZvEval_SaveThread();
    int fd;
    do {
        fd = ::open(path, flags);
    } while (fd < 0 && errno == EINTR);
    ZvEval_RestoreThread(saved);
    return fd;
}

// Looks the last component of filename up in each str directory of sys.path.
int _Zv_FindSourceFile(const char* filename, char* buf, std::size_t buflen, int flags) {
    const char* slash = std::strrchr(filename, '/');
    // For "/src/pkg/mod.zv" the tail is "mod.zv", so a path entry "/lib" gives "/lib/mod.zv"; the
    // "pkg" part is not tried.
    const char* tail = slash ? slash + 1 : filename;
    std::size_t taillen = std::strlen(tail);
    ZvObject* path = ZvSys_GetObject("path");
    if (path == nullptr || !ZvList_Check(path)) return -1;
    Zv_ssize_t n = ZvList_Size(path);
    for (Zv_ssize_t i = 0; i < n; ++i) {
        ZvObject* item = ZvList_GetItem(path, i);
        if (item == nullptr) {
            ZvErr_Clear();
            return -1;
        }
        if (!ZvUnicode_Check(item)) continue;
        Zv_ssize_t len = 0;
        const char* dir = _ZvUnicode_AsStringAndSize(item, &len);
        if (dir == nullptr) {
            ZvErr_Clear();
            continue;
        }
        std::size_t ulen = static_cast<std::size_t>(len);
        // Leaves room for the directory, a slash, the tail and the NUL. With a buflen of 1025 the
        // first three may take at most 1023 bytes; longer candidates are passed over.
        if (ulen + 1 + taillen >= buflen - 1) continue;
        std::strcpy(buf, dir);
        // A shorter strlen means the directory holds a NUL byte, and the C path would name some
        // other place.
        if (std::strlen(buf) != ulen) continue;
        // An empty directory gets no slash, so the tail is opened relative to the working
        // directory and not to the root.
        if (ulen > 0 && buf[ulen - 1] != '/') buf[ulen++] = '/';
        std::strcpy(buf + ulen, tail);
        int fd = open_unlocked(buf, flags);
        if (fd >= 0) return fd;
    }
    return -1;
}

// The source text of a descriptor, decoded as a text stream would decode it. A null
// result with no error set means the text could not be had (nothing is shown then).
ZvObject* read_source_text(int fd, const char* encoding) {
    // All bytes are gathered before decoding, so a multi-byte character split between two chunks
    // is decoded whole.
    std::string bytes;
    char chunk[8192];
    for (;;) {
        ZvThreadState* saved = ZvEval_SaveThread();
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        // Saved at once, since taking the interpreter lock back may change errno.
        int err = errno;
        ZvEval_RestoreThread(saved);
        if (got < 0) {
            if (err == EINTR) {
                // Signal handlers get their turn here. One that raises ends the read with its
                // exception; otherwise the read is tried again.
                if (ZvErr_CheckSignals() < 0) return nullptr;
                continue;
            }
            errno = err;
            ZvErr_SetFromErrno(ZvExc_IOError);
            return nullptr;
        }
        if (got == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    return ZvUnicodeUCS2_Decode(bytes.data(), static_cast<Zv_ssize_t>(bytes.size()), encoding, "strict");
}

// Line lineno (1-based) of text, without its line ending; "\r\n" and "\r" end a line
// as "\n" does. EOFError when the text has fewer lines.
ZvObject* nth_line(ZvObject* text, int lineno) {
    const ZvCodeUnit* u = ZvUnicode_AS_UNICODE(text);
    Zv_ssize_t n = ZvUnicode_GET_SIZE(text);
    Zv_ssize_t pos = 0;
    for (int line = 1;; ++line) {
        if (pos >= n) {
            ZvErr_SetString(ZvExc_EOFError, "EOF when reading a line");
            return nullptr;
        }
        Zv_ssize_t start = pos;
        while (pos < n && u[pos] != '\n' && u[pos] != '\r') ++pos;
        Zv_ssize_t end = pos;
        if (pos < n) {
            if (u[pos] == '\r' && pos + 1 < n && u[pos + 1] == '\n') ++pos;
            ++pos;
        }
        if (line == lineno) return ZvUnicodeUCS2_FromUnicode(u + start, end - start);
    }
}

int tb_displayline(ZvObject* f, const char* filename, int lineno, const char* name) {
    // A null name means that its conversion failed in the caller; the -1 stops the printing.
    if (filename == nullptr || name == nullptr) return -1;
    char buf[2000];
    // Each name is cut to 500 bytes, so the whole heading fits in buf.
    ZvOS_snprintf(buf, sizeof buf, "  File \"%.500s\", line %d, in %.500s\n", filename, lineno, name);
    int err = ZvFile_WriteString(buf, f);
    if (err != 0) return err;
    return _Zv_DisplaySourceLine(f, filename, lineno, 4);
}

int tb_printinternal(ZvTraceBackInstance* tb, ZvObject* f, long limit) {
    long depth = 0;
    // The length is needed first because the limit keeps the end of the chain, nearest the error.
    // With 5 entries and a limit of 2, depths 5, 4 and 3 are skipped and 2 and 1 are printed.
    for (ZvTraceBackInstance* t = tb; t != nullptr; t = t->tb_next) ++depth;
    int err = 0;
    for (; tb != nullptr && err == 0; tb = tb->tb_next, --depth) {
        if (depth <= limit) {
            ZvCodeInstance* code = tb->tb_frame->f_code;
            err = tb_displayline(f, _ZvUnicode_AsString(code->co_filename), tb->tb_lineno,
                                 _ZvUnicode_AsString(code->co_name));
        }
        // Also done for skipped entries, so an interrupt can stop the walk through a long chain.
        if (err == 0) err = ZvErr_CheckSignals();
    }
    return err;
}

}  // namespace

extern "C" {

// Collected because an entry holds its frame and a variable of that frame may hold the entry, a
// cycle that reference counts alone cannot free.
ZvTypeInstance ZvTraceBack_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "traceback",
    .tp_basicsize = sizeof(ZvTraceBackInstance),
    .tp_destroy = tb_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_COLLECTED,
    .tp_visit_refs = tb_traverse,
    .tp_clear_refs = tb_clear,
    .tp_method_entries = tb_methods,
    .tp_member_entries = tb_members,
};

// Called for one frame at a time as an error passes through. Each call puts its frame in front, so
// the chain starts at the outermost frame and ends where the error began.
int ZvTraceBack_Here(ZvFrameInstance* frame) {
    ZvThreadState* ts = ZvThreadState_Get();
    auto* old = reinterpret_cast<ZvTraceBackInstance*>(ts->error_traceback);
    ZvTraceBackInstance* tb = newtracebackobject(old, frame);
    if (tb == nullptr) return -1;
    ts->error_traceback = reinterpret_cast<ZvObject*>(tb);
    // The new entry has its own reference to old through tb_next, so the one the thread state held
    // is given up. When newtracebackobject fails, the thread state keeps old unchanged.
    Zv_XDECREF(reinterpret_cast<ZvObject*>(old));
    return 0;
}

int ZvTraceBack_Print(ZvObject* v, ZvObject* f) {
    if (v == nullptr) return 0;
    if (!ZvTraceBack_Check(v)) {
        _ZvErr_BadInternalCall("traceback", 345);
        return -1;
    }
    long limit = kDefaultLimit;
    if (ZvObject* setting = ZvSys_GetObject("tracebacklimit")) {
        ZvObject *type, *value, *traceback;
        // Any pending exception is put aside, because below a -1 counts as a failure only when an
        // error is set, and an older error would be mistaken for one.
        ZvErr_Fetch(&type, &value, &traceback);
        limit = ZvLong_AsLong(setting);
        if (limit == -1 && ZvErr_Occurred()) {
            if (ZvErr_ExceptionMatches(ZvExc_OverflowError)) {
                limit = kDefaultLimit;
            } else {
                // A setting that is not a number does not cost the report: the
                // default limit is used.
                ZvErr_Clear();
                limit = kDefaultLimit;
            }
        } else if (limit <= 0) {
            // Zero and negative limits do not silence the report: 0 and -5 both give 1000.
            limit = kDefaultLimit;
        }
        ZvErr_Restore(type, value, traceback);
    }
    int err = ZvFile_WriteString("Traceback (most recent call last):\n", f);
    if (err != 0) return err;
    return tb_printinternal(as_tb(v), f, limit);
}

// Used by the traceback printer and the native warning printer. A source line that cannot be found
// gives 0, so the report goes on; a nonzero result means a failed write or an error left set while
// reading.
int _Zv_DisplaySourceLine(ZvObject* f, const char* filename, int lineno, int indent) {
    if (filename == nullptr) return 0;
    int fd = open_unlocked(filename, O_RDONLY);
    // Declared outside the branch because filename may point into it afterwards.
    char found[1025];
    if (fd < 0) {
        fd = _Zv_FindSourceFile(filename, found, sizeof found, O_RDONLY);
        if (fd < 0) return 0;
        filename = found;
    }
    // The encoding scan reports a bad declaration as an error of its own; here that only
    // means the default encoding is used.
    ZvObject *type, *value, *traceback;
    ZvErr_Fetch(&type, &value, &traceback);
    char* declared = ZvTokenizer_FindEncoding(fd);
    ZvErr_Clear();
    ZvErr_Restore(type, value, traceback);
    const char* encoding = declared ? declared : ZvUnicodeUCS2_GetDefaultEncoding();
    // The encoding scan has read from the descriptor, so reading must start again from the first
    // byte.
    if (::lseek(fd, 0, SEEK_SET) < 0) {
        std::free(declared);
        ::close(fd);
        return 0;
    }
    if (lineno <= 0) {
        std::free(declared);
        ::close(fd);
        return 0;
    }
    ZvObject* text = read_source_text(fd, encoding);
    // Freed only after the decoding, since encoding may point to this same string.
    std::free(declared);
    ::close(fd);
    if (text == nullptr) {
        // An encoding with no codec is like a stream that cannot be made: nothing shown.
        if (!ZvErr_Occurred()) return 0;
        if (!ZvErr_ExceptionMatches(ZvExc_LookupError)) return -1;
        ZvErr_Clear();
        return 0;
    }
    ZvObject* line = nth_line(text, lineno);
    Zv_DECREF(text);
    if (line == nullptr) {
        // The file is shorter than the line asked for (edited since it was compiled):
        // nothing is shown and the rest of the report goes on.
        if (!ZvErr_ExceptionMatches(ZvExc_EOFError)) return -1;
        ZvErr_Clear();
        return 0;
    }

    const ZvCodeUnit* u = ZvUnicode_AS_UNICODE(line);
    Zv_ssize_t n = ZvUnicode_GET_SIZE(line);
    Zv_ssize_t skip = 0;
    while (skip < n && (u[skip] == ' ' || u[skip] == '\t' || u[skip] == '\014')) ++skip;
    if (skip > 0) {
        ZvObject* stripped = ZvUnicodeUCS2_FromUnicode(u + skip, n - skip);
        if (stripped != nullptr) {
            Zv_DECREF(line);
            line = stripped;
        } else {
            // Without memory for the shorter copy, the line is shown with its own indentation.
            ZvErr_Clear();
        }
    }

    char spaces[11] = "          ";
    for (; indent > 0; indent -= 10) {
        // Only the last round can have indent below 10, so cutting the buffer short is harmless.
        // An indent of 14 writes ten spaces and then four; an indent of 4 writes four at once.
        if (indent < 10) spaces[indent] = '\0';
        int err = ZvFile_WriteString(spaces, f);
        if (err != 0) {
            Zv_DECREF(line);
            return err;
        }
    }
    int err = ZvFile_WriteObject(line, f, ZV_PRINT_RAW);
    Zv_DECREF(line);
    if (err != 0) return err;
    return ZvFile_WriteString("\n", f);
}

}  // extern "C"
