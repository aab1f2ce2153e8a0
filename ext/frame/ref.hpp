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

namespace lf {

class ref {
public:
    ref() noexcept = default;
    ref(std::nullptr_t) noexcept {}
    ref(const ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    ref(ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    ~ref() { Py_XDECREF(p_); }

    ref& operator=(const ref& o) noexcept {
        ref(o).swap(*this);
        return *this;
    }
    ref& operator=(ref&& o) noexcept {
        ref(std::move(o)).swap(*this);
        return *this;
    }

    // Take ownership of a new reference (may be NULL).
    static ref steal(PyObject* p) noexcept {
        ref r;
        r.p_ = p;
        return r;
    }
    // Add a reference to a borrowed one (may be NULL).
    static ref borrow(PyObject* p) noexcept {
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
