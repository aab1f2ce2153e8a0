// Owning reference to a Python object.
//
// Every strong reference the extension modules hold lives in a `ref`: it is
// released when the handle goes out of scope, moved without touching the
// count, and copied with an increment.  An empty `ref` means "an exception is
// pending" wherever a function returns one.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

// Every handle that goes out of scope ends in one of these.  Left to its own
// judgement the compiler keeps an out-of-line copy of them and calls it from
// the hot paths; a reference count change is a few instructions, so ask for
// them to be inlined everywhere.
__attribute__((always_inline)) static inline void(Py_XDECREF)(PyObject* op);
__attribute__((always_inline)) static inline void(Py_XINCREF)(PyObject* op);

namespace lf {

#define LF_INLINE __attribute__((always_inline)) inline

class ref {
public:
    ref() noexcept = default;
    ref(std::nullptr_t) noexcept {}
    ref(const ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    LF_INLINE ref(ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    LF_INLINE ~ref() { Py_XDECREF(p_); }

    ref& operator=(const ref& o) noexcept {
        ref(o).swap(*this);
        return *this;
    }
    ref& operator=(ref&& o) noexcept {
        ref(std::move(o)).swap(*this);
        return *this;
    }

    // Take ownership of a new reference (may be NULL).
    LF_INLINE static ref steal(PyObject* p) noexcept {
        ref r;
        r.p_ = p;
        return r;
    }
    // Add a reference to a borrowed one (may be NULL).
    LF_INLINE static ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return steal(p);
    }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Hand the reference to the caller (for returning to the interpreter).
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    void reset() noexcept { ref().swap(*this); }
    void swap(ref& o) noexcept { std::swap(p_, o.p_); }

private:
    PyObject* p_ = nullptr;
};

inline ref none() { return ref::borrow(Py_None); }
inline ref boolean(bool b) { return ref::borrow(b ? Py_True : Py_False); }

}  // namespace lf
