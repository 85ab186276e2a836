// Times reading a 100 MB file through the _io stack as open(path, 'rb') builds it: the
// whole file with one read(), and line by line with readline() (80-byte lines). Prints the
// best of several runs in MB/s. Usage: zv_bench_io [megabytes] [runs].
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

#include "_io/io_internal.hpp"
#include "zelvan.h"

namespace {

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Builds the raw file first and wraps it in a reader with an 8192-byte buffer. A null result means
// that one of the two steps failed.
ZvObject* open_rb(const char* path) {
    ZvObject* raw = ZvObject_CallFunction(reinterpret_cast<ZvObject*>(&ZvFileIO_Type), "ss", path, "r");
    if (!raw) return nullptr;
    ZvObject* f = ZvObject_CallFunction(reinterpret_cast<ZvObject*>(&ZvBufferedReader_Type), "Oi", raw, 8192);
    // This function's own reference goes whether or not the reader was made.
    Zv_DECREF(raw);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    ZvInterpreterState* interp = ZvInterpreterState_New();
    ZvThreadState_Swap(ZvThreadState_New(interp));
    _ZvLong_Init();
    _ZvUnicodeUCS2_Init();
    if (ZvType_Ready(&ZvBool_Type) < 0 || zv::io::prepare_standalone() < 0) {
        std::fprintf(stderr, "set-up failed\n");
        return 1;
    }
    long mb = argc > 1 ? std::atol(argv[1]) : 100;
    int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    char path[] = "/tmp/zv_bench_io_XXXXXX";
    int fd = mkstemp(path);
    std::string line(79, 'x');
    line += '\n';
    // Whole lines are added until the chunk reaches 1,048,576 bytes: 13,107 lines make 1,048,560,
    // so one more is needed, giving 1,048,640. A line therefore never straddles two chunks, and
    // 100 chunks make 104,864,000 bytes.
    std::string chunk;
    while (chunk.size() < (1 << 20)) chunk += line;
    size_t total = 0;
    for (long i = 0; i < mb; i++) total += static_cast<size_t>(write(fd, chunk.data(), chunk.size()));
    close(fd);
    double size_mb = total / 1e6;

    double best_all = 1e300, best_lines = 1e300;
    for (int r = 0; r < runs; r++) {
        // Opening the file is part of the measured time in both tests.
        double t0 = now_s();
        ZvObject* f = open_rb(path);
        ZvObject* data = f ? ZvObject_CallMethod(f, "read", nullptr) : nullptr;
        double t1 = now_s();
        // The length check keeps a short read from being reported as a fast one.
        if (!data || static_cast<size_t>(ZvBytes_GET_SIZE(data)) != total) {
            std::fprintf(stderr, "read() failed\n");
            return 1;
        }
        Zv_DECREF(data);
        Zv_DECREF(f);
        if (t1 - t0 < best_all) best_all = t1 - t0;

        t0 = now_s();
        f = open_rb(path);
        size_t got = 0;
        for (;;) {
            ZvObject* l = ZvObject_CallMethod(f, "readline", nullptr);
            if (!l) {
                std::fprintf(stderr, "readline() failed\n");
                return 1;
            }
            // The size is read before the line is released. A blank line would still hold its
            // newline, so size 0 can only mean the end of the file.
            Zv_ssize_t n = ZvBytes_GET_SIZE(l);
            Zv_DECREF(l);
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        t1 = now_s();
        Zv_DECREF(f);
        if (got != total) {
            std::fprintf(stderr, "readline() lost bytes\n");
            return 1;
        }
        if (t1 - t0 < best_lines) best_lines = t1 - t0;
    }
    // The file is opened anew by its path in each run, so it can go only now.
    unlink(path);
    // Dividing total by 80 gives the number of lines, 1,310,800 at the default size.
    std::printf("read()     %8.0f MB/s\nreadline() %8.0f MB/s (%.0f lines/s)\n", size_mb / best_all,
                size_mb / best_lines, total / 80 / best_lines);
    return 0;
}
