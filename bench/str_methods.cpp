// Times the str methods on about 4 MB of generated text (words of a pseudo-random
// vocabulary separated by spaces and line breaks): split at a space, split at whitespace,
// join with a comma, replace of a two-unit needle, find of a late word, count, and
// splitlines. Prints the best of several runs per operation in milliseconds.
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

// The fixed seed makes the text the same on every run, so timings and counts can be compared. The
// first step gives 1406932606, and its remainder by 5000 makes the first word w2606.
std::string make_text(size_t bytes) {
    std::string s;
    unsigned long seed = 12345;
    int n = 0;
    while (s.size() < bytes) {
        seed = (seed * 1103515245 + 12345) % 2147483648UL;
        s += "w" + std::to_string(seed % 5000);
        // Every twelfth separator is a line break. A split at a space leaves the two words around
        // it in one piece, while a split at whitespace parts them.
        s += ++n % 12 == 0 ? '\n' : ' ';
    }
    // All other words are w and digits, so this one occurs only at the very end and the find has
    // to scan the whole text.
    s += "zzzlast";
    return s;
}

// Runs body seven times and keeps the shortest time. The number body returns is printed beside it,
// so a changed result shows up together with a changed speed.
template <class F>
void time_it(const char* label, F&& body) {
    double best = 1e9;
    long check = 0;
    for (int r = 0; r < 7; ++r) {
        double t0 = now_s();
        check = body();
        double t = now_s() - t0;
        if (t < best) best = t;
    }
    std::printf("%-14s %8.2f ms   (%ld)\n", label, best * 1e3, check);
}

}  // namespace

int main() {
    ZvInterpreterState* interp = ZvInterpreterState_New();
    ZvThreadState_Swap(ZvThreadState_New(interp));
    _ZvUnicodeUCS2_Init();
    std::string raw = make_text(4 << 20);
    ZvObject* text = ZvUnicode_FromStringAndSize(raw.data(), (Zv_ssize_t)raw.size());
    ZvObject* space = ZvUnicode_FromString(" ");
    ZvObject* comma = ZvUnicode_FromString(",");
    ZvObject* needle = ZvUnicode_FromString("w1");
    ZvObject* repl = ZvUnicode_FromString("W1");
    ZvObject* longer = ZvUnicode_FromString("WORD1");
    ZvObject* last = ZvUnicode_FromString("zzzlast");
    std::printf("text: %zd units\n", ZvUnicode_GET_SIZE(text));
    // Made outside the timing, so that the join test measures joining alone. The pieces come from
    // the split at a space.
    ZvObject* parts = ZvUnicode_Split(text, space, -1);
    // Releasing the result inside the body makes its destruction part of the measured time, here
    // and in the other tests that build an object.
    time_it("split ' '", [&] {
        ZvObject* l = ZvUnicode_Split(text, space, -1);
        long n = (long)ZvList_GET_SIZE(l);
        Zv_DECREF(l);
        return n;
    });
    time_it("split()", [&] {
        ZvObject* l = ZvUnicode_Split(text, nullptr, -1);
        long n = (long)ZvList_GET_SIZE(l);
        Zv_DECREF(l);
        return n;
    });
    time_it("join ','", [&] {
        ZvObject* s = ZvUnicode_Join(comma, parts);
        long n = (long)ZvUnicode_GET_SIZE(s);
        Zv_DECREF(s);
        return n;
    });
    // Needle and replacement are both two units long, so the length stays the same. In the next
    // test each match adds three units.
    time_it("replace same", [&] {
        ZvObject* s = ZvUnicode_Replace(text, needle, repl, -1);
        long n = (long)ZvUnicode_GET_SIZE(s);
        Zv_DECREF(s);
        return n;
    });
    time_it("replace grow", [&] {
        ZvObject* s = ZvUnicode_Replace(text, needle, longer, -1);
        long n = (long)ZvUnicode_GET_SIZE(s);
        Zv_DECREF(s);
        return n;
    });
    time_it("find last", [&] { return (long)ZvUnicode_Find(text, last, 0, ZV_SSIZE_T_MAX, 1); });
    // Each word holds a single w, so this counts the words whose number starts with 1, such as w1,
    // w12 and w1999.
    time_it("count w1", [&] { return (long)ZvUnicode_Count(text, needle, 0, ZV_SSIZE_T_MAX); });
    time_it("splitlines", [&] {
        ZvObject* l = ZvUnicode_Splitlines(text, 0);
        long n = (long)ZvList_GET_SIZE(l);
        Zv_DECREF(l);
        return n;
    });
    for (ZvObject* o : {parts, text, space, comma, needle, repl, longer, last}) Zv_DECREF(o);
    return 0;
}
