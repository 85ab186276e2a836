// Times the UTF-8 codec on 4 MB inputs: pure ASCII, mostly-ASCII text with an accented
// letter in every word, and CJK text of three-byte characters. Prints the best of several
// runs in megabytes of UTF-8 per second, for decoding and for encoding.
#include <cstdio>
#include <ctime>
#include <string>

#include "zelvan.h"

namespace {

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string make_text(const char* word, size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += word;
    return s;
}

void run(const char* label, const std::string& text) {
    const int runs = 9;
    double best_dec = 1e9, best_enc = 1e9;
    for (int r = 0; r < runs; ++r) {
        double t0 = now_s();
        ZvObject* s = ZvUnicode_DecodeUTF8(text.data(), (Zv_ssize_t)text.size(), nullptr);
        double t1 = now_s();
        ZvObject* b = ZvUnicode_EncodeUTF8(ZvUnicode_AS_UNICODE(s), ZvUnicode_GET_SIZE(s), nullptr);
        double t2 = now_s();
        if (!s || !b || ZvBytes_GET_SIZE(b) != (Zv_ssize_t)text.size()) {
            std::fprintf(stderr, "%s: round trip failed\n", label);
            return;
        }
        Zv_DECREF(s);
        Zv_DECREF(b);
        if (t1 - t0 < best_dec) best_dec = t1 - t0;
        if (t2 - t1 < best_enc) best_enc = t2 - t1;
    }
    double mb = text.size() / 1e6;
    std::printf("%-8s decode %8.0f MB/s   encode %8.0f MB/s\n", label, mb / best_dec, mb / best_enc);
}

}  // namespace

int main() {
    ZvInterpreterState* interp = ZvInterpreterState_New();
    ZvThreadState_Swap(ZvThreadState_New(interp));
    _ZvUnicodeUCS2_Init();
    const size_t size = 4 << 20;
    run("ascii", make_text("The quick brown fox jumps over the lazy dog. ", size));
    run("mixed", make_text("Der schnelle braune Fuchs springt \xc3\xbc" "ber den faulen Hund. ", size));
    run("cjk", make_text("\xe6\x95\x8f\xe6\x8d\xb7\xe7\x9a\x84\xe6\xa3\x95\xe8\x89\xb2\xe7\x8b\x90\xe7\x8b\xb8", size));
    return 0;
}
