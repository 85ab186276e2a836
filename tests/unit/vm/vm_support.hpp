// A tiny assembler for hand-made code objects and helpers to run them, for the tests of
// the evaluation loop before the compiler exists.
//
//   vmtest::Asm a;
//   auto done = a.label();
//   a.op(zv::PUSH_CONST, a.konst(vmtest::int_(1)));
//   a.jump(zv::BRANCH_IF_FALSE, done);      // absolute or relative from the opcode table
//   ...
//   a.bind(done);
//   a.op(zv::RETURN_TOP);
//   zv::Ref result = a.run();               // in fresh globals; null when it raised
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "opcode.hpp"
#include "ref.hpp"
#include "support/runtime.hpp"
#include "zelvan.h"

namespace vmtest {

inline zv::Ref int_(long v) { return zv::Ref::steal(ZvLong_FromLong(v)); }
inline zv::Ref str_(const char* s) { return zv::Ref::steal(ZvUnicodeUCS2_FromString(s)); }

inline long as_long(ZvObject* o) { return o ? ZvLong_AsLong(o) : -999999; }

// The message of the current exception (its str), and whether its class is exc.
inline std::string error_text() {
    ZvObject *t, *v, *tb;
    ZvErr_Fetch(&t, &v, &tb);
    ZvErr_NormalizeException(&t, &v, &tb);
    std::string text;
    if (v) {
        ZvObject* s = ZvObject_Str(v);
        if (s) text = zvtest::text_of(s);
        Zv_XDECREF(s);
    }
    ZvErr_Restore(t, v, tb);
    return text;
}

// True when exc is pending with the given message; clears it either way.
inline bool raised(ZvObject* exc, const std::string& message) {
    if (!ZvErr_Occurred()) return false;
    bool match = ZvErr_ExceptionMatches(exc) && error_text() == message;
    ZvErr_Clear();
    return match;
}

class Asm {
public:
    struct Label {
        int id;
    };

    Asm() = default;
    Asm(const Asm&) = delete;

    int op(int opcode, int arg = 0) {
        int at = static_cast<int>(code_.size());
        if (opcode >= zv::FIRST_ARG_OPCODE && arg > 0xFFFF) {
            emit3(zv::ARG_PREFIX, arg >> 16);
            arg &= 0xFFFF;
        }
        if (opcode >= zv::FIRST_ARG_OPCODE)
            emit3(opcode, arg);
        else
            code_.push_back(static_cast<unsigned char>(opcode));
        return at;
    }
    // Raw bytes, for malformed code.
    void raw(std::initializer_list<int> bytes) {
        for (int b : bytes) code_.push_back(static_cast<unsigned char>(b));
    }

    Label label() {
        targets_.push_back(-1);
        return Label{static_cast<int>(targets_.size()) - 1};
    }
    void bind(Label l) { targets_[l.id] = static_cast<int>(code_.size()); }
    int here() const { return static_cast<int>(code_.size()); }
    // A jump or block set-up whose argument is resolved when the code is built.
    void jump(int opcode, Label l) {
        int at = op(opcode, 0);
        fixups_.push_back({at, opcode, l.id});
    }

    int konst(zv::Ref v) {
        consts_.push_back(std::move(v));
        return static_cast<int>(consts_.size()) - 1;
    }
    int name(const char* n) { return index_of(names_, n); }
    int local(const char* n) { return index_of(varnames_, n); }
    int cell(const char* n) { return index_of(cellvars_, n); }

    // Marks the start of a new source line at the current offset.
    void line(int lineno) {
        int addr = here();
        int dline = lineno - last_line_;
        int daddr = addr - last_addr_;
        while (daddr > 255) {
            lnotab_ += static_cast<char>(255);
            lnotab_ += '\0';
            daddr -= 255;
        }
        lnotab_ += static_cast<char>(daddr);
        lnotab_ += static_cast<char>(dline);
        last_addr_ = addr;
        last_line_ = lineno;
    }

    int flags = 0;
    int argcount = 0;
    int kwonlyargcount = 0;
    int stacksize = 32;
    int firstlineno = 1;
    std::string filename = "<test>";
    std::string co_name = "<module>";

    zv::Ref build() {
        std::vector<unsigned char> bytes = code_;
        for (const Fixup& fx : fixups_) {
            int target = targets_[fx.label];
            int arg = zv::opcode_info(fx.opcode).jump == zv::Jump::Rel ? target - (fx.at + 3) : target;
            bytes[fx.at + 1] = static_cast<unsigned char>(arg & 0xff);
            bytes[fx.at + 2] = static_cast<unsigned char>((arg >> 8) & 0xff);
        }
        zv::Ref code = zv::Ref::steal(
            ZvBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        zv::Ref consts = tuple_of(consts_);
        zv::Ref names = str_tuple(names_);
        zv::Ref varnames = str_tuple(varnames_);
        zv::Ref cellvars = str_tuple(cellvars_);
        zv::Ref freevars = str_tuple(freevars_);
        zv::Ref fname = str_(filename.c_str());
        zv::Ref nm = str_(co_name.c_str());
        zv::Ref lnotab = zv::Ref::steal(ZvBytes_FromStringAndSize(lnotab_.data(), lnotab_.size()));
        int fl = flags;
        if (cellvars_.empty() && freevars_.empty()) fl |= CODE_NO_CELLS;
        return zv::Ref::steal(ZvCode_New(argcount, kwonlyargcount, static_cast<int>(varnames_.size()), stacksize, fl,
                                         code.get(), consts.get(), names.get(), varnames.get(),
                                         freevars.get(), cellvars.get(), fname.get(), nm.get(),
                                         firstlineno, lnotab.get()));
    }

    // Runs the code in globals (a fresh dict when null) with the locals given (the
    // globals when null).
    zv::Ref run(ZvObject* globals = nullptr, ZvObject* locals = nullptr) {
        zv::Ref co = build();
        if (!co) return {};
        zv::Ref g;
        if (globals == nullptr) {
            g = zv::Ref::steal(ZvDict_New());
            globals = g.get();
        }
        return zv::Ref::steal(ZvEval_EvalCode(co.as<ZvCodeInstance>(), globals, locals));
    }

private:
    struct Fixup {
        int at;
        int opcode;
        int label;
    };

    void emit3(int opcode, int arg) {
        code_.push_back(static_cast<unsigned char>(opcode));
        code_.push_back(static_cast<unsigned char>(arg & 0xff));
        code_.push_back(static_cast<unsigned char>((arg >> 8) & 0xff));
    }
    static int index_of(std::vector<std::string>& v, const char* n) {
        for (size_t i = 0; i < v.size(); i++)
            if (v[i] == n) return static_cast<int>(i);
        v.emplace_back(n);
        return static_cast<int>(v.size()) - 1;
    }
    static zv::Ref tuple_of(std::vector<zv::Ref>& items) {
        zv::Ref t = zv::Ref::steal(ZvTuple_New(static_cast<Zv_ssize_t>(items.size())));
        for (size_t i = 0; i < items.size(); i++) {
            ZvObject* item = items[i].get();
            Zv_INCREF(item);
            ZvTuple_SET_ITEM(t.get(), i, item);
        }
        return t;
    }
    static zv::Ref str_tuple(const std::vector<std::string>& items) {
        zv::Ref t = zv::Ref::steal(ZvTuple_New(static_cast<Zv_ssize_t>(items.size())));
        for (size_t i = 0; i < items.size(); i++) ZvTuple_SET_ITEM(t.get(), i, ZvUnicodeUCS2_FromString(items[i].c_str()));
        return t;
    }

    std::vector<unsigned char> code_;
    std::vector<zv::Ref> consts_;
    std::vector<std::string> names_, varnames_, cellvars_, freevars_;
    std::vector<int> targets_;
    std::vector<Fixup> fixups_;
    std::string lnotab_;
    int last_addr_ = 0;
    int last_line_ = 1;

public:
    void set_firstline(int n) {
        firstlineno = n;
        last_line_ = n;
    }
    int freevar(const char* n) { return index_of(freevars_, n); }
};

// A run of co in fresh globals, after a first run that makes the loop's copy of the code,
// with the check interval and the ticker set: the periodic services it took, the ticker it
// left and the items of the list of ints it returns. The interval is put back afterwards.
struct TickedRun {
    int services;
    int ticker;
    std::vector<long> items;
};
inline TickedRun run_ticked(ZvCodeInstance* co, int interval, int ticker) {
    ZvThreadState* ts = zvtest::thread_state();
    zv::Ref g = zv::Ref::steal(ZvDict_New());
    zv::Ref warm = zv::Ref::steal(ZvEval_EvalCode(co, g.get(), nullptr));
    EXPECT_TRUE(warm) << error_text();
    int saved_interval = _Zv_CheckInterval;
    _Zv_CheckInterval = interval;
    _Zv_Ticker = ticker;
    int before = ts->ticks;
    zv::Ref r = zv::Ref::steal(ZvEval_EvalCode(co, g.get(), nullptr));
    TickedRun run{ts->ticks - before, _Zv_Ticker, {}};
    _Zv_CheckInterval = saved_interval;
    EXPECT_TRUE(r) << error_text();
    if (r && ZvList_Check(r.get()))
        for (Zv_ssize_t i = 0; i < ZvList_GET_SIZE(r.get()); i++) run.items.push_back(as_long(ZvList_GET_ITEM(r.get(), i)));
    return run;
}

}  // namespace vmtest
