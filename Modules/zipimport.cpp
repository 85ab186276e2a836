// The zipimport module: importers for zip archives on the module search path. The central
// directory of an archive is read once into a dict shared by every importer of that
// archive; members are read (and inflated through zlib) on demand, each read opening the
// file afresh.
//
// Every field of the directory is read unsigned, every member's CRC-32 is checked before
// its data is used, and source members keep all their bytes (a NUL byte is refused as
// compile() refuses it), so a damaged archive raises ZipImportError instead of running
// whatever its bytes happen to hold.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "ref.hpp"
#include "zelvan.h"

using zv::Ref;

namespace {

// Longest archive path and longest stored member name, in bytes, without the closing NUL. The
// fixed path buffers below are sized from it, so raising it also raises their stack use.
constexpr std::size_t kMaxPath = 1024;
constexpr int kIsCompiled = 1;
constexpr int kIsPackage = 2;
// Signatures as get_u32 reads them: the bytes 50 4B 05 06 in the file become 0x06054B50, low byte
// first.
constexpr long kEndSignature = 0x06054B50;
constexpr long kCentralSignature = 0x02014B50;
constexpr long kLocalSignature = 0x04034B50;
// Sizes of the fixed part of each record. In the central and local records the variable-length
// name and extra field follow directly after it.
constexpr int kEndSize = 22;
constexpr int kCentralSize = 46;
constexpr int kLocalSize = 30;

// One way a module may be stored: the text appended to its path and the kIs* flags that hold for
// such a member. The longest suffix, "/__init__.zvc", has 13 characters and fills the 14 bytes
// with its NUL, so a longer one needs a larger array.
struct SearchOrder {
    char suffix[14];
    int type;
};

// Tried from top to bottom, the first usable member winning: a package hides a module of the same
// name, and compiled code comes before source. ZvInit_zipimport swaps rows 0 and 1 and rows 3 and
// 4 by index, so a row added or moved here must be matched there.
SearchOrder zip_searchorder[] = {
    {"/__init__.zvc", kIsPackage | kIsCompiled},
    {"/__init__.zvo", kIsPackage | kIsCompiled},
    {"/__init__.zv", kIsPackage},
    {".zvc", kIsCompiled},
    {".zvo", kIsCompiled},
    {".zv", 0},
};
// Set once the table has been adjusted for the optimize flag; a second swap would undo the first.
bool searchorder_ready;

// The object behind zipimporter. It owns a reference to each of its three fields, and files may be
// the same dict that other importers and the cache hold.
struct ZipImporter {
    ZvObject ob_base;
    ZvObject* archive;   // str
    ZvObject* prefix;    // str: "" or ending in '/'
    ZvObject* files;     // dict: member name -> 8-tuple
};

ZvObject* ZipImportError;
// Dict from archive path to its files dict, owned by this global and also published on the module.
// zipimporter_init fills it and looks in it first.
ZvObject* zip_directory_cache;

ZipImporter* as_importer(ZvObject* o) { return reinterpret_cast<ZipImporter*>(o); }

// Little-endian load from any alignment. Each byte is widened to uint32_t before its shift,
// because a byte of 0x80 or more shifted by 24 as a plain int would reach the sign bit.
uint32_t get_u32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

unsigned get_u16(const unsigned char* p) { return static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8; }

// CRC-32 of the zip format (reflected polynomial 0xEDB88320), table built on first use.
uint32_t crc32_of(const unsigned char* data, std::size_t n) {
    // table[i] is the remainder of the single byte i after eight shift steps, so the loop over the
    // data handles a byte per lookup instead of a bit at a time.
    static uint32_t table[256];
    static bool ready;
    if (!ready) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        ready = true;
    }
    // The register starts with all bits set and is inverted at the end, as the zip format
    // requires. With n == 0 the two cancel and the result is 0.
    uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Owns a stdio stream and closes it on each way out of a function. Copying is deleted because two
// owners would close the same stream twice. Test the object before using get or read_at, since a
// failed open leaves a null stream.
class File {
public:
    explicit File(const char* path) : fp_(std::fopen(path, "rb")) {}
    ~File() {
        if (fp_) std::fclose(fp_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    explicit operator bool() const { return fp_ != nullptr; }
    std::FILE* get() const { return fp_; }
    // Succeeds only when all n bytes were read; a short read counts as failure. On success the
    // stream stands just after them, which read_directory relies on to read a member's name next.
    bool read_at(long offset, void* buf, std::size_t n) {
        return offset >= 0 && std::fseek(fp_, offset, SEEK_SET) == 0 && std::fread(buf, 1, n, fp_) == n;
    }

private:
    std::FILE* fp_;
};

// ---- The table of contents -------------------------------------------------------------

ZvObject* read_directory(const char* archive) {
    // This limit is what makes the path buffer below large enough for the archive name, a slash
    // and a member name.
    if (std::strlen(archive) > kMaxPath) {
        ZvErr_SetString(ZvExc_OverflowError, "Zip path name is too long");
        return nullptr;
    }
    File fp(archive);
    if (!fp) {
        ZvErr_Format(ZipImportError, "can't open Zip file: '%.200s'", archive);
        return nullptr;
    }
    unsigned char endof[kEndSize];
    // Stays -1 when the seek fails, as it does for a file shorter than 22 bytes, so one test
    // covers both a failed seek and a failed ftell.
    long header_position = -1;
    if (std::fseek(fp.get(), -kEndSize, SEEK_END) == 0) header_position = std::ftell(fp.get());
    if (header_position < 0 || std::fread(endof, 1, kEndSize, fp.get()) != kEndSize) {
        ZvErr_Format(ZipImportError, "can't read Zip file: '%.200s'", archive);
        return nullptr;
    }
    // The end record is looked for in the last 22 bytes and nowhere else, so an archive with a
    // comment after that record fails here.
    if (get_u32(endof) != kEndSignature) {
        ZvErr_Format(ZipImportError, "not a Zip file: '%.200s'", archive);
        return nullptr;
    }
    long header_size = get_u32(endof + 12);
    long header_offset = get_u32(endof + 16);
    // Number of bytes placed in front of the archive, such as a launcher stub. The directory ends
    // where the end record starts, so with the end record at 1000, a directory of 200 bytes and a
    // recorded offset of 300, arc_offset is 1000 - 300 - 200 = 500. A negative result means the
    // recorded sizes do not fit the file.
    long arc_offset = header_position - header_offset - header_size;
    if (arc_offset < 0) {
        ZvErr_Format(ZipImportError, "not a Zip file: '%.200s'", archive);
        return nullptr;
    }
    // Turns the recorded offset into a real file position; in the example above 300 becomes 800,
    // and 800 + 200 is the end record at 1000.
    header_offset += arc_offset;

    Ref files = Ref::steal(ZvDict_New());
    if (!files) return nullptr;
    std::size_t archive_len = std::strlen(archive);
    // Holds "archive/member". The first part is written once and name points just behind the
    // slash, so reading a member name there completes the full path for that entry without another
    // copy.
    char path[kMaxPath + 1 + kMaxPath + 1];
    std::memcpy(path, archive, archive_len);
    path[archive_len] = '/';
    char* name = path + archive_len + 1;
    long count = 0;
    for (;;) {
        unsigned char h[kCentralSize];
        // The record after the last member is the end record, whose different signature stops the
        // loop.
        if (!fp.read_at(header_offset, h, kCentralSize) || get_u32(h) != kCentralSignature) break;
        unsigned compress = get_u16(h + 10);
        unsigned time = get_u16(h + 12);
        unsigned date = get_u16(h + 14);
        uint32_t crc = get_u32(h + 16);
        uint32_t data_size = get_u32(h + 20);
        uint32_t file_size = get_u32(h + 24);
        unsigned name_size = get_u16(h + 28);
        unsigned extra_size = get_u16(h + 30);
        unsigned comment_size = get_u16(h + 32);
        // Offsets in the directory count from the start of the archive proper, so they need the
        // same shift as the directory itself.
        long file_offset = static_cast<long>(get_u32(h + 42)) + arc_offset;
        // A longer name is cut to fit the buffer. The step to the next record further down still
        // uses the full name_size, so the walk stays in step.
        std::size_t copy = name_size > kMaxPath ? kMaxPath : name_size;
        // No seek is needed: read_at left the stream right behind the 46 fixed bytes, where the
        // name starts.
        if (std::fread(name, 1, copy, fp.get()) != copy) break;
        name[copy] = '\0';
        Ref key = Ref::steal(ZvUnicodeUCS2_FromStringAndSize(name, static_cast<Zv_ssize_t>(copy)));
        if (!key) return nullptr;
        // The tuple holds, in order: full path, compression method, stored size, inflated size,
        // local header offset, time, date, CRC. get_data unpacks it by this order, and
        // get_module_code and get_mtime_of_source read items 0, 5 and 6 by index, so a change must
        // be made in all of them. "N" hands the new path string over to the tuple.
        Ref entry = Ref::steal(Zv_BuildValue("NIkkkIIk", ZvUnicodeUCS2_FromString(path), compress,
                                             static_cast<unsigned long>(data_size),
                                             static_cast<unsigned long>(file_size),
                                             static_cast<unsigned long>(file_offset), time, date,
                                             static_cast<unsigned long>(crc)));
        // When two records carry the same name, the later one replaces the earlier in the dict,
        // though count includes both.
        if (!entry || ZvDict_SetItem(files.get(), key.get(), entry.get()) < 0) return nullptr;
        // A record's full length is its 46 fixed bytes plus name, extra field and comment: a name
        // of 8, an extra field of 4 and no comment move on by 58.
        header_offset += kCentralSize + name_size + extra_size + comment_size;
        ++count;
    }
    if (Zv_VerboseFlag) ZvSys_WriteStderr("# zipimport: found %ld names in %s\n", count, archive);
    return files.release();
}

// ---- Reading members -------------------------------------------------------------------

ZvObject* get_decompress_func() {
    // Kept for the life of the process once found. A failure is not remembered, so a later call
    // tries the import again.
    static ZvObject* decompress;
    static bool importing;
    if (decompress) return decompress;
    // Importing zlib can come back here through an importer of this module; without the flag, a
    // compressed zlib member would recurse without end. The inner call returns null and get_data
    // reports zlib as unavailable.
    if (importing) return nullptr;   // zlib itself is being imported from an archive
    importing = true;
    Ref zlib = Ref::steal(ZvImport_ImportModuleNoBlock("zlib"));
    importing = false;
    if (zlib) {
        decompress = ZvObject_GetAttrString(zlib.get(), "decompress");
        // Errors are dropped here because a null result is the signal; get_data then sets its own
        // error.
        if (!decompress) ZvErr_Clear();
    } else {
        ZvErr_Clear();
    }
    if (Zv_VerboseFlag) ZvSys_WriteStderr("# zipimport: zlib %s\n", decompress ? "available" : "UNAVAILABLE");
    return decompress;
}

// The data of a member given its table-of-contents entry, inflated and checked.
ZvObject* get_data(const char* archive, ZvObject* toc_entry) {
    const char* datapath;
    unsigned long compress, data_size, file_size, file_offset, time, date, crc;
    // datapath points into the text held by the entry, so the caller must keep a reference to the
    // entry during the call. The callers here take one with Ref::borrow, since importing zlib can
    // run code that changes the files dict.
    if (!ZvArg_ParseTuple(toc_entry, "skkkkkkk", &datapath, &compress, &data_size, &file_size, &file_offset, &time,
                          &date, &crc))
        return nullptr;
    File fp(archive);
    if (!fp) {
        ZvErr_Format(ZvExc_IOError, "zipimport: can not open file %s", archive);
        return nullptr;
    }
    unsigned char local[kLocalSize];
    // Checking the local signature catches an offset that leads elsewhere, for instance when the
    // file was replaced after its directory had been cached.
    if (!fp.read_at(static_cast<long>(file_offset), local, kLocalSize) || get_u32(local) != kLocalSignature) {
        ZvErr_Format(ZipImportError, "bad local file header in %s", archive);
        return nullptr;
    }
    // The name and extra lengths come from the local header because its extra field may differ
    // from the one in the directory. With the header at 500, a name of 8 and an extra field of 4,
    // the data starts at 500 + 30 + 8 + 4 = 542.
    long data_offset = static_cast<long>(file_offset) + kLocalSize + get_u16(local + 26) + get_u16(local + 28);
    // A size beyond the end of the file is a damaged directory: refuse it before allocating.
    struct stat st;
    if (fstat(fileno(fp.get()), &st) != 0 || data_offset + static_cast<long>(data_size) > st.st_size) {
        ZvErr_SetString(ZvExc_IOError, "zipimport: can't read data");
        return nullptr;
    }
    // A compressed member gets one byte more than its data, filled in below before the call to
    // zlib.
    Zv_ssize_t bytes_size = static_cast<Zv_ssize_t>(compress == 0 ? data_size : data_size + 1);
    Ref raw = Ref::steal(ZvBytes_FromStringAndSize(nullptr, bytes_size));
    if (!raw) return nullptr;
    char* buf = ZvBytes_AS_STRING(raw.get());
    if (!fp.read_at(data_offset, buf, data_size)) {
        ZvErr_SetString(ZvExc_IOError, "zipimport: can't read data");
        return nullptr;
    }
    Ref data;
    // Method 0 is stored data and needs no copy. A member with another method goes to zlib as a
    // deflate stream.
    if (compress == 0) {
        data = std::move(raw);
    } else {
        buf[data_size] = 'Z';   // zlib wants one spare byte after a raw stream
        ZvObject* decompress = get_decompress_func();
        if (!decompress) {
            ZvErr_SetString(ZipImportError, "can't decompress data; zlib not available");
            return nullptr;
        }
        // The negative window size tells zlib to expect a raw deflate stream without the zlib
        // header and checksum, which is how zip stores it.
        data = Ref::steal(ZvObject_CallFunction(decompress, "Oi", raw.get(), -15));
        if (!data) return nullptr;
        if (!ZvBytes_Check(data.get())) {
            ZvErr_Format(ZipImportError, "bad data of %.200s", datapath);
            return nullptr;
        }
    }
    auto* p = reinterpret_cast<const unsigned char*>(ZvBytes_AS_STRING(data.get()));
    // The recorded CRC covers the inflated bytes, so the check must come after decompression.
    if (crc32_of(p, static_cast<std::size_t>(ZvBytes_GET_SIZE(data.get()))) != crc) {
        ZvErr_Format(ZipImportError, "bad CRC-32 of %.200s", datapath);
        return nullptr;
    }
    return data.release();
}

// ---- Code from members -----------------------------------------------------------------

time_t parse_dostime(int dostime, int dosdate) {
    struct tm stm;
    std::memset(&stm, 0, sizeof stm);
    // DOS time packs hours, minutes and two-second units into 5, 6 and 5 bits. Time 0x6003 with
    // date 0x4A21 gives hour 12, minute 0, second 3 * 2 = 6, day 1, month 1 (tm_mon 0) and year 37
    // + 80 = 117, which is 1 January 2017, 12:00:06.
    stm.tm_sec = (dostime & 0x1f) * 2;
    stm.tm_min = (dostime >> 5) & 0x3f;
    stm.tm_hour = (dostime >> 11) & 0x1f;
    stm.tm_mday = dosdate & 0x1f;
    stm.tm_mon = ((dosdate >> 5) & 0x0f) - 1;
    stm.tm_year = ((dosdate >> 9) & 0x7f) + 80;
    // Lets mktime work out whether daylight saving applied, since the zip fields hold local time
    // without saying so.
    stm.tm_isdst = -1;
    return mktime(&stm);
}

// The stamp of a compiled file is the source time modulo 2**32; within one second of it
// either way the source counts as unchanged.
bool eq_mtime(uint32_t stored, time_t mtime) {
    // Unsigned subtraction wraps, so a difference of -1 appears as 0xFFFFFFFF. The tolerance is
    // needed because zip times have two-second steps: a source saved at second 7 is recorded as 6,
    // while the compiled file is stamped with 7.
    uint32_t d = stored - static_cast<uint32_t>(mtime);
    return d <= 1 || d == 0xFFFFFFFFu;
}

// Has three outcomes: a code object, None when the member was built by another interpreter or from
// another source, and null with an error set. get_module_code goes on to the next suffix on None
// but gives up on null.
ZvObject* unmarshal_code(const char* pathname, ZvObject* data, time_t mtime) {
    const auto* buf = reinterpret_cast<const unsigned char*>(ZvBytes_AS_STRING(data));
    Zv_ssize_t size = ZvBytes_GET_SIZE(data);
    // The layout is four bytes of magic, four of source time, then the marshalled code. Fewer than
    // two bytes after that header are refused, and the reads below rely on this check.
    if (size <= 9) {
        ZvErr_SetString(ZipImportError, "bad zvc data");
        return nullptr;
    }
    if (get_u32(buf) != static_cast<uint32_t>(ZvImport_GetMagicNumber())) {
        if (Zv_VerboseFlag) ZvSys_WriteStderr("# %s has bad magic\n", pathname);
        Zv_RETURN_NONE;
    }
    // An mtime of 0 means that get_mtime_of_source found no source entry to compare with, so the
    // stamp is not checked.
    if (mtime != 0 && !eq_mtime(get_u32(buf + 4), mtime)) {
        if (Zv_VerboseFlag) ZvSys_WriteStderr("# %s has bad mtime\n", pathname);
        Zv_RETURN_NONE;
    }
    Ref code = Ref::steal(ZvMarshal_ReadObjectFromString(reinterpret_cast<const char*>(buf) + 8, size - 8));
    if (!code) return nullptr;
    if (!ZvCode_Check(code.get())) {
        ZvErr_Format(ZvExc_TypeError, "compiled module %.200s is not a code object", pathname);
        return nullptr;
    }
    return code.release();
}

ZvObject* compile_source(const char* pathname, ZvObject* data) {
    const char* src = ZvBytes_AS_STRING(data);
    Zv_ssize_t n = ZvBytes_GET_SIZE(data);
    // The compiler call below takes a NUL-terminated string, so an inner NUL would end the source
    // early and only the part before it would be compiled.
    if (std::memchr(src, '\0', static_cast<std::size_t>(n))) {
        ZvErr_SetString(ZvExc_TypeError, "source code string cannot contain null bytes");
        return nullptr;
    }
    // Newline translation can only shorten the text; the two extra bytes are for the added final
    // newline and the NUL.
    char* buf = static_cast<char*>(ZvMem_Malloc(static_cast<std::size_t>(n) + 2));
    if (!buf) {
        ZvErr_SetString(ZvExc_MemoryError, "zipimport: no memory to allocate source buffer");
        return nullptr;
    }
    char* q = buf;
    for (Zv_ssize_t i = 0; i < n; ++i) {
        if (src[i] == '\r') {
            *q++ = '\n';
            // Skips the second half of a CR LF pair, so that "a\r\nb\r" becomes "a\nb\n" and not a
            // text with an extra blank line. The bound keeps a CR in last place from looking past
            // the data.
            if (i + 1 < n && src[i + 1] == '\n') ++i;
        } else {
            *q++ = src[i];
        }
    }
    *q++ = '\n';
    *q = '\0';
    ZvObject* code = Zv_CompileStringFlags(buf, pathname, ZV_file_input, nullptr);
    ZvMem_Free(buf);
    return code;
}

// ---- Lookups ---------------------------------------------------------------------------

const char* get_subname(const char* fullname) {
    // The parent part of a dotted name is dropped because an importer for a subpackage already
    // carries it in its prefix: "pkg.mod" is looked up as "mod" by the importer whose prefix is
    // "pkg/".
    const char* dot = std::strrchr(fullname, '.');
    return dot ? dot + 1 : fullname;
}

// prefix + name with '.' turned into '/' into path (kMaxPath bytes); its length, or -1.
Zv_ssize_t make_filename(ZvObject* prefix_obj, const char* name, char* path) {
    Zv_ssize_t plen;
    const char* prefix = _ZvUnicode_AsStringAndSize(prefix_obj, &plen);
    if (!prefix) return -1;
    std::size_t len = static_cast<std::size_t>(plen) + std::strlen(name);
    // Leaves space for the longest suffix: the longest length let through is 1010, and 13 more
    // characters and a NUL make 1024. Callers append suffixes with strcpy and do not check again.
    if (len >= kMaxPath - 13) {
        ZvErr_SetString(ZipImportError, "path too long");
        return -1;
    }
    std::memcpy(path, prefix, static_cast<std::size_t>(plen));
    std::strcpy(path + plen, name);
    // Starts after the prefix, so a dot in a directory name such as "lib.d/" is kept.
    for (char* p = path + plen; *p; ++p)
        if (*p == '.') *p = '/';
    return static_cast<Zv_ssize_t>(len);
}

enum class ModuleInfo { Error, NotFound, Module, Package };

// The member for path, borrowed, or NULL without an error.
ZvObject* toc_lookup(ZipImporter* self, const char* path) {
    return ZvDict_GetItemString(self->files, path);
}

// Looks at member names alone, without reading or compiling. It can therefore report a module
// whose one member get_module_code later rejects as stale.
ModuleInfo get_module_info(ZipImporter* self, const char* fullname) {
    char path[kMaxPath + 14];
    Zv_ssize_t len = make_filename(self->prefix, get_subname(fullname), path);
    if (len < 0) return ModuleInfo::Error;
    for (const SearchOrder& row : zip_searchorder) {
        std::strcpy(path + len, row.suffix);
        if (toc_lookup(self, path)) return row.type & kIsPackage ? ModuleInfo::Package : ModuleInfo::Module;
    }
    return ModuleInfo::NotFound;
}

// The error of the calls that need the archive to hold fullname.
ZvObject* no_such_module(const char* fullname) {
    ZvErr_Format(ZipImportError, "can't find module '%.200s'", fullname);
    return nullptr;
}

const char* archive_text(ZipImporter* self) { return _ZvUnicode_AsString(self->archive); }

// Time of the source next to a compiled member, or 0 when there is no such entry or its fields are
// not numbers. path is shortened in place for the lookup and restored before returning; the caller
// must pass one ending in ".zvc" or ".zvo".
time_t get_mtime_of_source(ZipImporter* self, char* path) {
    std::size_t n = std::strlen(path);
    char last = path[n - 1];
    path[n - 1] = '\0';   // ".zvc" -> ".zv"
    time_t mtime = 0;
    ZvObject* entry = toc_lookup(self, path);
    // Scripts can reach and change the dict through _files and _zip_directory_cache, so the shape
    // of the entry is checked before its items are read.
    if (entry && ZvTuple_Check(entry) && ZvTuple_GET_SIZE(entry) == 8) {
        long time = ZvLong_AsLong(ZvTuple_GET_ITEM(entry, 5));
        long date = ZvLong_AsLong(ZvTuple_GET_ITEM(entry, 6));
        if (ZvErr_Occurred())
            ZvErr_Clear();
        else
            mtime = parse_dostime(static_cast<int>(time), static_cast<int>(date));
    }
    path[n - 1] = last;
    return mtime;
}

// The code of fullname, whether it is a package, and its member's path (new references).
ZvObject* get_module_code(ZipImporter* self, const char* fullname, bool* ispackage, Ref* modpath) {
    const char* archive = archive_text(self);
    if (!archive) return nullptr;
    char path[kMaxPath + 14];
    Zv_ssize_t len = make_filename(self->prefix, get_subname(fullname), path);
    if (len < 0) return nullptr;
    for (const SearchOrder& row : zip_searchorder) {
        std::strcpy(path + len, row.suffix);
        if (Zv_VerboseFlag > 1) ZvSys_WriteStderr("# trying %s%c%s\n", archive, '/', path);
        ZvObject* entry = toc_lookup(self, path);
        if (!entry) continue;
        bool compiled = row.type & kIsCompiled;
        time_t mtime = compiled ? get_mtime_of_source(self, path) : 0;
        // Keeps the entry alive while get_data runs, as the dict lookup returned a borrowed
        // reference and the dict may change meanwhile.
        Ref entry_ref = Ref::borrow(entry);
        Ref data = Ref::steal(get_data(archive, entry));
        if (!data) return nullptr;
        // Holds the path string itself, because it is handed to the caller through modpath after
        // entry_ref has been dropped.
        Ref member = Ref::borrow(ZvTuple_GET_ITEM(entry, 0));
        const char* member_path = _ZvUnicode_AsString(member.get());
        if (!member_path) return nullptr;
        Ref code = Ref::steal(compiled ? unmarshal_code(member_path, data.get(), mtime)
                                       : compile_source(member_path, data.get()));
        if (!code) return nullptr;
        // The next suffix is tried, so a stale "m.zvc" falls back to "m.zv". With nothing left to
        // fall back on, the search ends in the can't find module error.
        if (code.get() == Zv_None) continue;   // stale or foreign compiled member
        *ispackage = row.type & kIsPackage;
        *modpath = std::move(member);
        return code.release();
    }
    return no_such_module(fullname);
}

// ---- The zipimporter type --------------------------------------------------------------

// Stores a new reference, dropping the old one last (init may run twice on one object).
void replace(ZvObject** slot, ZvObject* value) {
    // The slot receives its new value before the old one is released, because dropping the last
    // reference can run code that looks at this object again.
    ZvObject* old = *slot;
    *slot = value;
    Zv_XDECREF(old);
}

// Splits the given path into an existing file and the rest, then gets the directory from the cache
// or reads it. The fields are replaced in the last steps, after everything that can fail, so a
// failed second init leaves the object as it was.
int zipimporter_init(ZvObject* obj, ZvObject* args, ZvObject* kwds) {
    ZipImporter* self = as_importer(obj);
    if (!_ZvArg_NoKeywords("zipimporter()", kwds)) return -1;
    const char* path;
    if (!ZvArg_ParseTuple(args, "s:zipimporter", &path)) return -1;
    std::size_t len = std::strlen(path);
    if (len == 0) {
        ZvErr_SetString(ZipImportError, "archive path is empty");
        return -1;
    }
    if (len >= kMaxPath) {
        ZvErr_SetString(ZipImportError, "archive path too long");
        return -1;
    }
    char buf[kMaxPath];
    std::strcpy(buf, path);
    char* prefix = nullptr;
    const char* archive = nullptr;
    // Cuts the path at its last slash until stat finds something. For "a.zip/x/y" with x not on
    // disk, the tries are "a.zip/x/y", "a.zip/x" and "a.zip"; then archive is "a.zip" and prefix
    // points at the slash before "x/y".
    for (;;) {
        struct stat st;
        if (stat(buf, &st) == 0) {
            // Whatever exists first ends the search; if it is a directory, archive stays null and
            // the path is refused.
            if (S_ISREG(st.st_mode)) archive = buf;
            break;
        }
        char* p = std::strrchr(buf, '/');
        // Puts back the slash cut in the previous round, so the part behind the new cut reads as
        // one string. p has to be found before this, or strrchr would find the same slash again.
        if (prefix) *prefix = '/';
        if (!p) break;
        *p = '\0';
        prefix = p;
    }
    if (!archive) {
        ZvErr_SetString(ZipImportError, "not a Zip file");
        return -1;
    }
    // The key is the path text as given, so two spellings of one file get two entries. A cached
    // directory is not compared with the file again; a changed archive is reread after its entry
    // has been removed from the cache.
    Ref files = Ref::borrow(ZvDict_GetItemString(zip_directory_cache, archive));
    if (!files) {
        files = Ref::steal(read_directory(archive));
        if (!files || ZvDict_SetItemString(zip_directory_cache, archive, files.get()) < 0) return -1;
    }
    Ref archive_obj = Ref::steal(ZvUnicodeUCS2_FromString(archive));
    if (!archive_obj) return -1;
    Ref prefix_obj;
    // An archive named with just a trailing slash, "a.zip/", has nothing behind the cut and gets
    // the same empty prefix as "a.zip".
    if (prefix && prefix[1]) {
        const char* rest = prefix + 1;
        std::size_t n = std::strlen(rest);
        // make_filename joins prefix and name without a separator, so the prefix must end in a
        // slash.
        prefix_obj = Ref::steal(rest[n - 1] == '/' ? ZvUnicodeUCS2_FromString(rest)
                                                   : ZvUnicodeUCS2_FromFormat("%s/", rest));
    } else {
        prefix_obj = Ref::steal(ZvUnicodeUCS2_FromString(""));
    }
    if (!prefix_obj) return -1;
    replace(&self->archive, archive_obj.release());
    replace(&self->prefix, prefix_obj.release());
    replace(&self->files, files.release());
    return 0;
}

void zipimporter_destroy(ZvObject* obj) {
    ZipImporter* self = as_importer(obj);
    // Must come before the fields are released, so that the collector does not visit an object
    // that is being taken apart.
    ZvObject_GC_UnTrack(obj);
    Zv_XDECREF(self->archive);
    Zv_XDECREF(self->prefix);
    Zv_XDECREF(self->files);
    Zv_TYPE(obj)->tp_free(obj);
}

int zipimporter_traverse(ZvObject* obj, ZvVisitFn visit, void* arg) {
    ZipImporter* self = as_importer(obj);
    // The dict is the one field that can be part of a reference cycle; the two strings hold no
    // references to other objects.
    Zv_VISIT(self->files);
    return 0;
}

ZvObject* zipimporter_repr(ZvObject* obj) {
    ZipImporter* self = as_importer(obj);
    // Copes with null fields, so an object whose init has not succeeded can still be printed.
    const char* archive = "???";
    const char* prefix = nullptr;
    if (self->archive && ZvUnicode_Check(self->archive)) {
        archive = _ZvUnicode_AsString(self->archive);
        if (!archive) return nullptr;
    }
    if (self->prefix && ZvUnicode_Check(self->prefix)) {
        prefix = _ZvUnicode_AsString(self->prefix);
        if (!prefix) return nullptr;
    }
    if (prefix && *prefix) return ZvUnicodeUCS2_FromFormat("<zipimporter object \"%.300s%c%.150s\">", archive, '/', prefix);
    return ZvUnicodeUCS2_FromFormat("<zipimporter object \"%.300s\">", archive);
}

// Guards the methods against an object whose init was not run or failed. Testing files is enough,
// because init sets it last, after archive and prefix.
bool ready(ZipImporter* self) {
    if (self->files) return true;
    ZvErr_SetString(ZipImportError, "zipimporter was not initialised");
    return false;
}

ZvObject* zipimporter_find_module(ZvObject* obj, ZvObject* args) {
    ZipImporter* self = as_importer(obj);
    const char* fullname;
    ZvObject* path = nullptr;
    // path is accepted for the finder protocol and otherwise ignored; the importer already knows
    // where to look.
    if (!ZvArg_ParseTuple(args, "s|O:zipimporter.find_module", &fullname, &path) || !ready(self)) return nullptr;
    ModuleInfo mi = get_module_info(self, fullname);
    if (mi == ModuleInfo::Error) return nullptr;
    if (mi == ModuleInfo::NotFound) Zv_RETURN_NONE;
    // The importer is its own loader, and the caller receives a new reference to it.
    Zv_INCREF(obj);
    return obj;
}

ZvObject* zipimporter_load_module(ZvObject* obj, ZvObject* args) {
    ZipImporter* self = as_importer(obj);
    const char* fullname;
    if (!ZvArg_ParseTuple(args, "s:zipimporter.load_module", &fullname) || !ready(self)) return nullptr;
    bool ispackage = false;
    Ref modpath;
    // The code is fetched before the module is added, so a missing or damaged member leaves no new
    // module behind.
    Ref code = Ref::steal(get_module_code(self, fullname, &ispackage, &modpath));
    if (!code) return nullptr;
    ZvObject* mod = ZvImport_AddModule(fullname);
    if (!mod) return nullptr;
    ZvObject* dict = ZvModule_GetDict(mod);
    // __loader__ and, for a package, __path__ must be in place before the code runs, because the
    // module body may already import its own submodules.
    if (ZvDict_SetItemString(dict, "__loader__", obj) != 0) return nullptr;
    if (ispackage) {
        const char* archive = archive_text(self);
        const char* prefix = _ZvUnicode_AsString(self->prefix);
        if (!archive || !prefix) return nullptr;
        // This path leads back to this importer type: for prefix "lib/" and module "pkg" it is
        // "a.zip/lib/pkg", which zipimporter_init splits into "a.zip" and the prefix "lib/pkg/".
        Ref fullpath = Ref::steal(ZvUnicodeUCS2_FromFormat("%s%c%s%s", archive, '/', prefix, get_subname(fullname)));
        if (!fullpath) return nullptr;
        Ref pkgpath = Ref::steal(Zv_BuildValue("[O]", fullpath.get()));
        if (!pkgpath || ZvDict_SetItemString(dict, "__path__", pkgpath.get()) != 0) return nullptr;
    }
    const char* member = _ZvUnicode_AsString(modpath.get());
    if (!member) return nullptr;
    ZvObject* loaded = ZvImport_ExecCodeModuleEx(fullname, code.get(), member);
    if (loaded && Zv_VerboseFlag) ZvSys_WriteStderr("import %s # loaded from Zip %s\n", fullname, member);
    return loaded;
}

ZvObject* zipimporter_get_filename(ZvObject* obj, ZvObject* args) {
    ZipImporter* self = as_importer(obj);
    const char* fullname;
    if (!ZvArg_ParseTuple(args, "s:zipimporter.get_filename", &fullname) || !ready(self)) return nullptr;
    bool ispackage = false;
    Ref modpath;
    // The code is loaded in full and then dropped, since that is what decides between a compiled
    // member and its source. Errors such as bad syntax in the source therefore show up here too.
    Ref code = Ref::steal(get_module_code(self, fullname, &ispackage, &modpath));
    if (!code) return nullptr;
    return modpath.release();
}

ZvObject* zipimporter_is_package(ZvObject* obj, ZvObject* args) {
    ZipImporter* self = as_importer(obj);
    const char* fullname;
    if (!ZvArg_ParseTuple(args, "s:zipimporter.is_package", &fullname) || !ready(self)) return nullptr;
    ModuleInfo mi = get_module_info(self, fullname);
    if (mi == ModuleInfo::Error) return nullptr;
    if (mi == ModuleInfo::NotFound) return no_such_module(fullname);
    return ZvBool_FromLong(mi == ModuleInfo::Package);
}

ZvObject* zipimporter_get_data(ZvObject* obj, ZvObject* args) {
    ZipImporter* self = as_importer(obj);
    const char* path;
    if (!ZvArg_ParseTuple(args, "s:zipimporter.get_data", &path) || !ready(self)) return nullptr;
    Zv_ssize_t alen;
    const char* archive = _ZvUnicode_AsStringAndSize(self->archive, &alen);
    if (!archive) return nullptr;
    const char* key = path;
    // Accepts both "a.zip/d/t.txt" and "d/t.txt"; the first is cut to the second. The slash test
    // keeps a name that merely begins like the archive, such as "a.zipx", from being cut. The
    // importer's prefix is not added, so member names count from the archive root.
    if (std::strncmp(path, archive, static_cast<std::size_t>(alen)) == 0 && path[alen] == '/') key = path + alen + 1;
    ZvObject* entry = toc_lookup(self, key);
    if (!entry) {
        // No system call has failed here, so errno is set by hand to make the IOError read as a
        // missing file.
        errno = ENOENT;
        return ZvErr_SetFromErrnoWithFilename(ZvExc_IOError, key);
    }
    Ref held = Ref::borrow(entry);
    return get_data(archive, entry);
}

ZvObject* zipimporter_get_code(ZvObject* obj, ZvObject* args) {
    ZipImporter* self = as_importer(obj);
    const char* fullname;
    if (!ZvArg_ParseTuple(args, "s:zipimporter.get_code", &fullname) || !ready(self)) return nullptr;
    bool ispackage = false;
    Ref modpath;
    return get_module_code(self, fullname, &ispackage, &modpath);
}

ZvObject* zipimporter_get_source(ZvObject* obj, ZvObject* args) {
    ZipImporter* self = as_importer(obj);
    const char* fullname;
    if (!ZvArg_ParseTuple(args, "s:zipimporter.get_source", &fullname) || !ready(self)) return nullptr;
    // Tells a package from a plain module first, as this decides which source name to look up, and
    // raises for a module the archive does not hold.
    ModuleInfo mi = get_module_info(self, fullname);
    if (mi == ModuleInfo::Error) return nullptr;
    if (mi == ModuleInfo::NotFound) return no_such_module(fullname);
    char path[kMaxPath + 14];
    Zv_ssize_t len = make_filename(self->prefix, get_subname(fullname), path);
    if (len < 0) return nullptr;
    std::strcpy(path + len, mi == ModuleInfo::Package ? "/__init__.zv" : ".zv");
    ZvObject* entry = toc_lookup(self, path);
    // The module exists, but as compiled code alone; that is not an error.
    if (!entry) Zv_RETURN_NONE;
    const char* archive = archive_text(self);
    if (!archive) return nullptr;
    Ref held = Ref::borrow(entry);
    Ref data = Ref::steal(get_data(archive, entry));
    if (!data) return nullptr;
    return ZvUnicodeUCS2_FromString(ZvBytes_AS_STRING(data.get()));
}

ZvMethodEntry zipimporter_methods[] = {
    {"find_module", zipimporter_find_module, METH_POSITIONAL,
     "find_module(fullname, path=None) -> self or None.\n\n"
     "The importer itself when the archive holds the module fullname, else None."},
    {"load_module", zipimporter_load_module, METH_POSITIONAL,
     "load_module(fullname) -> module.\n\nImports the module fullname from the archive."},
    {"get_data", zipimporter_get_data, METH_POSITIONAL,
     "get_data(pathname) -> bytes.\n\nThe contents of the member pathname."},
    {"get_code", zipimporter_get_code, METH_POSITIONAL,
     "get_code(fullname) -> code object.\n\nThe code of the module fullname."},
    {"get_source", zipimporter_get_source, METH_POSITIONAL,
     "get_source(fullname) -> source string.\n\n"
     "The source of the module fullname, or None when the archive holds only compiled code."},
    {"get_filename", zipimporter_get_filename, METH_POSITIONAL,
     "get_filename(fullname) -> filename string.\n\nThe __file__ the module would get."},
    {"is_package", zipimporter_is_package, METH_POSITIONAL,
     "is_package(fullname) -> bool.\n\nWhether the module fullname is a package."},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only applies to the attributes, not to the dict behind _files, which scripts can still
// modify.
ZvMemberEntry zipimporter_members[] = {
    {"archive", ZV_MEMBER_OBJECT, offsetof(ZipImporter, archive), ZV_MEMBER_READONLY, nullptr},
    {"prefix", ZV_MEMBER_OBJECT, offsetof(ZipImporter, prefix), ZV_MEMBER_READONLY, nullptr},
    {"_files", ZV_MEMBER_OBJECT, offsetof(ZipImporter, files), ZV_MEMBER_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The collected flag, the traverse function and the GC free function belong together; changing one
// requires changing the others.
ZvTypeInstance ZipImporter_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "zipimport.zipimporter",
    .tp_basicsize = sizeof(ZipImporter),
    .tp_destroy = zipimporter_destroy,
    .tp_repr = zipimporter_repr,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE | ZV_TYPE_COLLECTED,
    .tp_doc = "zipimporter(archivepath) -> zipimporter object\n\n"
              "An importer for the modules and packages of a zip archive. archivepath names the\n"
              "archive, or a directory inside it (archive/sub), whose members it then serves.",
    .tp_visit_refs = zipimporter_traverse,
    .tp_method_entries = zipimporter_methods,
    .tp_member_entries = zipimporter_members,
    .tp_init = zipimporter_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = ZvType_GenericNew,
    .tp_free = ZvObject_GC_Del,
};

ZvModuleDef zipimport_module = {
    ZvModuleDefHead_INIT,
    "zipimport",
    "Imports of modules and packages from zip archives.\n\n"
    "The zipimporter type is installed in sys.path_hooks, so an archive named on sys.path (or\n"
    "a directory inside one) is searched like a directory. Deflated members need zlib.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// May run more than once in a process. The search order is adjusted and the exception class
// created a single time, while the directory cache starts afresh on each run.
extern "C" ZV_API ZvObject* ZvInit_zipimport(void) {
    if (ZvType_Ready(&ZipImporter_Type) < 0) return nullptr;
    if (!searchorder_ready) {
        searchorder_ready = true;
        // Under the optimize flag the ".zvo" rows move ahead of the ".zvc" rows, for packages and
        // plain modules alike.
        if (Zv_OptimizeFlag) {
            std::swap(zip_searchorder[0], zip_searchorder[1]);
            std::swap(zip_searchorder[3], zip_searchorder[4]);
        }
    }
    Ref m = Ref::steal(ZvModule_Create2(&zipimport_module, ZV_API_VERSION));
    if (!m) return nullptr;
    // Reusing the class keeps handlers that caught the earlier ZipImportError working after the
    // module is initialised again.
    if (!ZipImportError) {
        ZipImportError = ZvErr_NewException("zipimport.ZipImportError", ZvExc_ImportError, nullptr);
        if (!ZipImportError) return nullptr;
    }
    // ZvModule_AddObject takes over a reference when it succeeds, so the global needs one of its
    // own. The type and the cache below are handled the same way.
    Zv_INCREF(ZipImportError);
    if (ZvModule_AddObject(m.get(), "ZipImportError", ZipImportError) < 0) return nullptr;
    Zv_INCREF(&ZipImporter_Type);
    if (ZvModule_AddObject(m.get(), "zipimporter", reinterpret_cast<ZvObject*>(&ZipImporter_Type)) < 0)
        return nullptr;
    // Importers made earlier keep their directories, since each holds its own reference to its
    // files dict.
    Zv_XDECREF(zip_directory_cache);
    zip_directory_cache = ZvDict_New();
    if (!zip_directory_cache) return nullptr;
    Zv_INCREF(zip_directory_cache);
    if (ZvModule_AddObject(m.get(), "_zip_directory_cache", zip_directory_cache) < 0) return nullptr;
    return m.release();
}
