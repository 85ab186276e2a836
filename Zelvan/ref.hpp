// zv::Ref: a move-only owner of one object reference. A raw ZvObject* borrows.
// A null Ref means the producing call failed and the thread's error is set.
#pragma once

#include "zv_object.h"

namespace zv {

class [[nodiscard]] Ref {
public:
    constexpr Ref() noexcept = default;
    constexpr Ref(decltype(nullptr)) noexcept {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            ZvObject* old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            if (old) Zv_DECREF(old);
        }
        return *this;
    }
    ~Ref() {
        if (p_) Zv_DECREF(p_);
    }

    // Takes over a new reference (which may be null after a failed call).
    static Ref steal(ZvObject* p) noexcept { return Ref(p); }
    template <class T>
    static Ref steal(T* p) noexcept { return Ref(reinterpret_cast<ZvObject*>(p)); }
    // Becomes a second owner: the increment is spelled out at the call site.
    static Ref borrow(ZvObject* p) noexcept {
        if (p) Zv_INCREF(p);
        return Ref(p);
    }
    template <class T>
    static Ref borrow(T* p) noexcept { return borrow(reinterpret_cast<ZvObject*>(p)); }

    ZvObject* get() const noexcept { return p_; }
    template <class T>
    T* as() const noexcept { return reinterpret_cast<T*>(p_); }
    // Hands the reference to a stealing call or back to C.
    [[nodiscard]] ZvObject* release() noexcept {
        ZvObject* p = p_;
        p_ = nullptr;
        return p;
    }
    void reset(ZvObject* p = nullptr) noexcept { *this = Ref(p); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(ZvObject* p) noexcept : p_(p) {}
    ZvObject* p_ = nullptr;
};

}  // namespace zv
