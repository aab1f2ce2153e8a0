// The Python operations the module bodies are written with.
#include "frame.hpp"

#include <new>

namespace lf {

namespace {

ref check_result(PyObject* r) { return r ? ref::steal(r) : call_failed(); }

// Bind a descriptor found on a type to `obj`, as attribute lookup would.
ref bind_to(PyObject* descr, PyObject* obj) {
    descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
    if (!get) return ref::borrow(descr);
    return ref::steal(get(descr, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
}

void too_many(size_t expected) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t(expected));
}

void too_few(Py_ssize_t got) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got,
                 got == 1 ? "" : "s");
}

}  // namespace

// ---------------------------------------------------------------------------
// Names and attributes.

ref Call::global_slow(int name) const {
    PyObject* key = m.str(name);
    PyObject* v = PyDict_GetItemWithError(globals_, key);
    if (v) {
        if (globals_cache_) m.cache_global(name, v);
        return ref::borrow(v);
    }
    if (PyErr_Occurred()) return {};
    ref b = ref::steal(PyObject_GetAttr(builtins_, key));
    if (!b && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    }
    return b;
}

namespace {

// Does an instance of `t` carry a dict of its own attributes?
bool has_instance_dict(PyTypeObject* t) {
    return t->tp_dictoffset != 0 || PyType_HasFeature(t, Py_TPFLAGS_MANAGED_DICT);
}

// Where the lookups here find an instance's own attributes.  A type written
// in C keeps its instances' dict at a fixed offset, read in place.  Classes
// written in Python keep their instances' attributes in the object itself
// until someone asks for the dict: the instances of the module's own class
// are given theirs (and keep it from then on, as after any use of
// `__dict__`) unless the body said not to; anybody else's objects are left as
// they are, and the interpreter's own generic lookup serves them.
enum class Dict : std::uint8_t {
    none,      // instances have no dict of their own
    at_offset, // a dict pointer at tp_dictoffset (may be null)
    own,       // an instance of the module's class: PyObject_GenericGetDict
    generic,   // left to PyObject_GenericGetAttr
};

Dict instance_dict_kind(const Module& m, PyTypeObject* t, bool make) {
    if (t->tp_dictoffset > 0) return Dict::at_offset;
    if (!has_instance_dict(t)) return Dict::none;
    return make && m.owns(t) ? Dict::own : Dict::generic;
}

// The instance's own entry for `name`; empty with no error set when there
// is none.
ref instance_entry(PyObject* o, PyTypeObject* t, Dict kind, PyObject* name) {
    ref dict;  // held: a key's __eq__ may replace the instance's dict
    if (kind == Dict::at_offset) {
        dict = ref::borrow(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + t->tp_dictoffset));
        if (!dict) return {};
    } else if (kind == Dict::own) {
        dict = ref::steal(PyObject_GenericGetDict(o, nullptr));
        if (!dict) return {};
    } else {
        return {};
    }
    return ref::borrow(PyDict_GetItemWithError(dict.get(), name));
}

// The type's attribute `name` (borrowed; null when the type has none), from
// the cache while the type's version tag is the one it was found under.  A
// type that cannot be given a tag is looked up each time.  Never sets an
// exception.
PyObject* type_attribute(Module::AttrCache& e, PyTypeObject* t, PyObject* name) {
    if (e.type == t && e.version != 0 && e.version == t->tp_version_tag) return e.descr;
    PyObject* descr = _PyType_Lookup(t, name);  // no exception; tags the type
    if (t->tp_version_tag != 0 || PyUnstable_Type_AssignVersionTag(t)) {
        e.type = t;
        e.version = t->tp_version_tag;
        e.descr = descr;
        PyTypeObject* kind = descr ? Py_TYPE(descr) : nullptr;
        e.data_get = kind == &PyMemberDescr_Type || kind == &PyGetSetDescr_Type
                         ? kind->tp_descr_get
                         : nullptr;
        e.plain_method = kind && PyType_HasFeature(kind, Py_TPFLAGS_METHOD_DESCRIPTOR) &&
                         !kind->tp_descr_set && !has_instance_dict(t);
    }
    return descr;
}

// Attribute lookup as PyObject_GenericGetAttr does it, given the type's
// attribute: a data descriptor first, then the instance's dict, then a
// non-data descriptor or plain class attribute.  Null without an error set
// means "not found here": the caller asks the full protocol, for its error.
ref generic_attr(PyObject* o, PyTypeObject* t, Dict kind, PyObject* name, PyObject* descr) {
    ref held = ref::borrow(descr);  // a __get__ or an __eq__ may change the type
    descrgetfunc get = descr ? Py_TYPE(descr)->tp_descr_get : nullptr;
    if (get && Py_TYPE(descr)->tp_descr_set)
        return ref::steal(get(descr, o, reinterpret_cast<PyObject*>(t)));
    if (kind != Dict::none) {
        if (ref v = instance_entry(o, t, kind, name)) return v;
        if (PyErr_Occurred()) return {};
    }
    if (get) return ref::steal(get(descr, o, reinterpret_cast<PyObject*>(t)));
    return ref::borrow(descr);
}

}  // namespace

// The cached hit on a module is tested inline (Call::attr); this is the rest.
ref Call::attr_slow(PyObject* o, int name) const {
    PyObject* key = m.str(name);
    Module::AttrCache& e = attr_cache_[name];
    PyTypeObject* t = Py_TYPE(o);
    if (PyObject* d = PyModule_CheckExact(o) ? module_dict(o) : nullptr) {  // borrowed
        if (PyObject* v = PyDict_GetItemWithError(d, key)) {
            if (m.watch(d)) {
                e.dict = d;
                e.value = v;
            }
            return ref::borrow(v);
        }
        if (PyErr_Occurred()) return {};
    } else if (t->tp_getattro == PyObject_GenericGetAttr) {
        const Dict kind = instance_dict_kind(m, t, !keep_values_inline);
        if (kind == Dict::generic) return ref::steal(PyObject_GenericGetAttr(o, key));
        ref v = generic_attr(o, t, kind, key, type_attribute(e, t, key));
        if (v || PyErr_Occurred()) return v;
    }
    // A module's __getattr__, anything else, and the error of a miss.
    return ref::steal(PyObject_GetAttr(o, key));
}

ref Call::call_method_slow(PyObject* o, int name, std::initializer_list<PyObject*> args) const {
    PyTypeObject* t = Py_TYPE(o);
    if (!PyModule_CheckExact(o)) {
        const Dict kind = instance_dict_kind(m, t, !keep_values_inline);
        if (kind == Dict::generic) {
            if (!SelfArgs::fits(args.size())) {
                // The full lookup, then a call with the arguments on the heap.
                ref fn = ref::steal(PyObject_GetAttr(o, m.str(name)));
                return fn ? call_heap(fn.get(), nullptr, args, nullptr) : ref();
            }
            SelfArgs with_self(o, args);
            return check_result(PyObject_VectorcallMethod(m.str(name), with_self.args(),
                                                          with_self.n | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                          nullptr));
        }
        const bool generic = t->tp_getattro == PyObject_GenericGetAttr;
        PyObject* descr = generic ? type_attribute(attr_cache_[name], t, m.str(name)) : nullptr;
        if (generic && !descr && kind != Dict::none) {
            // Nothing of that name on the type: the instance's own entry is
            // the callable (a miss goes on for the full lookup's error).
            ref own = instance_entry(o, t, kind, m.str(name));
            if (own) return call(own, args);
            if (PyErr_Occurred()) return {};
        }
        if (descr && PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR) &&
            !Py_TYPE(descr)->tp_descr_set) {
            // A method found on the type and not shadowed by the instance:
            // called with the object first, no bound method made.
            ref fn = ref::borrow(descr);  // held across what follows
            ref own;
            if (kind != Dict::none) {
                own = instance_entry(o, t, kind, m.str(name));
                if (!own && PyErr_Occurred()) return {};
            }
            if (own) return call(own, args);
            if (!SelfArgs::fits(args.size())) return call_heap(fn.get(), o, args, nullptr);
            SelfArgs with_self(o, args);
            return call_stack(fn.get(), with_self.args(), with_self.n, nullptr);
        }
    }
    // A module's functions are plain entries of its dict: no method to bind.
    ref fn = attr(o, name);
    return fn ? call(fn, args) : ref();
}

ref attr(PyObject* o, PyObject* name) {
    // A plain module's attributes are the entries of its dict (the names the
    // bodies use are none of the module type's own descriptors); anything
    // else, and a miss, goes through the full attribute protocol.
    if (PyModule_CheckExact(o)) {
        if (PyObject* d = module_dict(o)) {
            if (PyObject* v = PyDict_GetItemWithError(d, name)) return ref::borrow(v);
            if (PyErr_Occurred()) return {};
        }
    }
    return ref::steal(PyObject_GetAttr(o, name));
}

// ---------------------------------------------------------------------------
// Calls.

ref call_heap(PyObject* f, PyObject* self, std::initializer_list<PyObject*> args,
              PyObject* kwnames) {
    const size_t n = args.size() + (self ? 1 : 0);
    std::vector<PyObject*> stack;
    try {
        stack.reserve(n + 1);
    } catch (const std::bad_alloc&) {
        return no_memory();
    }
    stack.push_back(nullptr);
    if (self) stack.push_back(self);
    stack.insert(stack.end(), args.begin(), args.end());
    return call_stack(f, stack.data() + 1, n, kwnames);
}

ref no_memory() {
    PyErr_NoMemory();
    return {};
}

ref call_failed() {
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
    return {};
}

ref call_slow(PyObject* f, PyObject* const* args, size_t n, PyObject* kwnames) {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    const size_t npos = n - size_t(nkw);
    PyTypeObject* t = Py_TYPE(f);
    ternaryfunc slot = t->tp_call;
    if (!slot) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not callable", t->tp_name);
        return {};
    }
    ref tuple = ref::steal(PyTuple_New(Py_ssize_t(npos)));
    if (!tuple) return {};
    for (size_t k = 0; k < npos; ++k) PyTuple_SET_ITEM(tuple.get(), Py_ssize_t(k), Py_NewRef(args[k]));
    ref kwargs;
    if (nkw) {
        kwargs = ref::steal(PyDict_New());
        if (!kwargs) return {};
        for (Py_ssize_t k = 0; k < nkw; ++k)
            if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, k), args[npos + size_t(k)]) < 0)
                return {};
    }
    if (Py_EnterRecursiveCall(" while calling a Python object")) return {};
    PyObject* r = slot(f, tuple.get(), kwargs.get());
    Py_LeaveRecursiveCall();
    return check_result(r);
}

// ---------------------------------------------------------------------------
// Truth and comparison.

int equals_int_slow(PyObject* a, PyObject* k) {
    if (PyLong_CheckExact(a)) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(a, &overflow);
        return !overflow && v == PyLong_AsLong(k);
    }
    ref r = ref::steal(PyObject_RichCompare(a, k, Py_EQ));
    if (!r) return -1;
    return truth(r.get());
}

int equals_text_slow(PyObject* a, PyObject* text) {
    ref r = ref::steal(PyObject_RichCompare(a, text, Py_EQ));
    if (!r) return -1;
    return PyObject_IsTrue(r.get());
}

// ---------------------------------------------------------------------------
// raise, unpacking, subscription, slicing, unbound locals.

void raise(PyObject* obj) {
    if (PyExceptionInstance_Check(obj)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(obj)), obj);
        return;
    }
    if (PyExceptionClass_Check(obj)) {
        ref inst = call(obj, {});
        if (!inst) return;
        if (!PyExceptionInstance_Check(inst.get())) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %R",
                         obj, reinterpret_cast<PyObject*>(Py_TYPE(inst.get())));
            return;
        }
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(inst.get())), inst.get());
        return;
    }
    PyErr_SetString(PyExc_TypeError, "raise: exception class must be a subclass of BaseException");
}

bool unpack(PyObject* v, std::span<ref> out) {
    const size_t n = out.size();
    if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {
        const Py_ssize_t len = Py_SIZE(v);
        if (size_t(len) > n) {
            too_many(n);
            return false;
        }
        if (size_t(len) < n) {
            too_few(len);
            return false;
        }
        PyObject** items = PyTuple_CheckExact(v) ? &PyTuple_GET_ITEM(v, 0) : &PyList_GET_ITEM(v, 0);
        // Take every reference before anything can run and change a list.
        for (size_t i = 0; i < n; ++i) out[i] = ref::borrow(items[i]);
        return true;
    }
    ref it = ref::steal(PyObject_GetIter(v));
    if (!it) return false;
    for (size_t i = 0; i < n; ++i) {
        out[i] = ref::steal(PyIter_Next(it.get()));
        if (!out[i]) {
            if (!PyErr_Occurred()) too_few(Py_ssize_t(i));
            for (size_t k = 0; k < i; ++k) out[k].reset();
            return false;
        }
    }
    ref extra = ref::steal(PyIter_Next(it.get()));
    if (extra || PyErr_Occurred()) {
        if (extra) too_many(n);
        for (size_t k = 0; k < n; ++k) out[k].reset();
        return false;
    }
    return true;
}

ref item(PyObject* o, Py_ssize_t k, PyObject* kobj) {
    if (PyTuple_CheckExact(o)) {
        if (k < 0 || k >= PyTuple_GET_SIZE(o)) {
            PyErr_SetString(PyExc_IndexError, "tuple index out of range");
            return {};
        }
        return ref::borrow(PyTuple_GET_ITEM(o, k));
    }
    if (PyList_CheckExact(o)) {
        if (k < 0 || k >= PyList_GET_SIZE(o)) {
            PyErr_SetString(PyExc_IndexError, "list index out of range");
            return {};
        }
        return ref::borrow(PyList_GET_ITEM(o, k));
    }
    return ref::steal(PyObject_GetItem(o, kobj));
}

ref item(PyObject* o, PyObject* key) {
    if (PyDict_CheckExact(o)) {
        PyObject* v = PyDict_GetItemWithError(o, key);
        if (v) return ref::borrow(v);
        if (!PyErr_Occurred()) {
            ref args = ref::steal(PyTuple_Pack(1, key));
            if (args) PyErr_SetObject(PyExc_KeyError, args.get());
        }
        return {};
    }
    return ref::steal(PyObject_GetItem(o, key));
}

ref slice(PyObject* o, PyObject* sliceobj) {
    PyMappingMethods* mp = Py_TYPE(o)->tp_as_mapping;
    if (!mp || !mp->mp_subscript) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(o)->tp_name);
        return {};
    }
    return check_result(mp->mp_subscript(o, sliceobj));
}

ref new_list(std::initializer_list<PyObject*> items) {
    ref l = ref::steal(PyList_New(Py_ssize_t(items.size())));
    if (!l) return {};
    Py_ssize_t i = 0;
    for (PyObject* o : items) PyList_SET_ITEM(l.get(), i++, Py_NewRef(o));
    return l;
}

ref new_tuple(std::initializer_list<PyObject*> items) {
    ref t = ref::steal(PyTuple_New(Py_ssize_t(items.size())));
    if (!t) return {};
    Py_ssize_t i = 0;
    for (PyObject* o : items) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(o));
    return t;
}

ref concat(PyObject* a, PyObject* b) { return ref::steal(PyUnicode_Concat(a, b)); }

void raise_new(PyObject* cls, PyObject* arg) {
    ref inst = call(cls, {arg});
    if (inst) raise(inst.get());
}

void unbound_local(const char* name) {
    PyErr_Format(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment", name);
}

// ---------------------------------------------------------------------------
// with

// Look a special method up on the manager's type.  A method descriptor is
// kept unbound and called with the manager first, as the interpreter's own
// method calls do; anything else is bound through its descriptor.
bool With::special(Call& c, PyObject* mgr, Module::FrameName which, ref& fn, bool& pass_self) {
    PyObject* name = c.m.name(which);
    PyTypeObject* t = Py_TYPE(mgr);
    const int line = c.line > 0 && c.line < kMaxLine ? c.line : 0;
    PyObject* descr = type_attribute(c.m.with_cache(line, which == Module::n_exit), t, name);  // borrowed
    if (!descr) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, name);
        return false;
    }
    pass_self = PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR);
    ref held = ref::borrow(descr);  // a __get__ may change the type
    fn = pass_self ? std::move(held) : bind_to(held.get(), mgr);
    return bool(fn);
}

bool With::enter(Call& c, const ref& manager) {
    PyObject* mgr = manager.get();
    ref exit, enter;
    bool exit_self, enter_self;
    if (!special(c, mgr, Module::n_exit, exit, exit_self) ||
        !special(c, mgr, Module::n_enter, enter, enter_self))
        return false;
    if (!(enter_self ? call(enter, {mgr}) : call(enter, {}))) return false;
    exit_ = std::move(exit);
    if (exit_self) self_ = manager;
    return true;
}

ref With::call_exit(PyObject* type, PyObject* value, PyObject* tb) {
    return self_ ? call(exit_, {self_.get(), type, value, tb}) : call(exit_, {type, value, tb});
}

void With::restore() {
    if (!active_) return;
    active_ = false;
    PyErr_SetHandledException(handled_);
    Py_CLEAR(handled_);
}

bool With::leave() {
    ref r = call_exit(Py_None, Py_None, Py_None);
    restore();
    return bool(r);
}

int With::fail(Call& c) {
    c.entry();
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return -1;
    // __exit__ runs with the exception as the one being handled; the one
    // handled before comes back afterwards.
    handled_ = PyErr_GetHandledException();
    active_ = true;
    PyErr_SetHandledException(exc);
    ref tb = ref::steal(PyException_GetTraceback(exc));
    ref r = call_exit(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc, tb ? tb.get() : Py_None);
    int outcome = -1;
    if (r) {
        int t = truth(r.get());
        if (t > 0) outcome = 1;
        if (t == 0) {
            PyErr_SetRaisedException(exc);
            exc = nullptr;
            outcome = 0;
        }
    }
    Py_XDECREF(exc);
    restore();
    return outcome;
}

// ---------------------------------------------------------------------------
// Import statements of the module bodies.

bool Init::import(int at, int name, int as) {
    line = at;
    PyObject* modname = m.str(name);
    ref mod = ref::steal(PyImport_GetModule(modname));
    if (!mod && PyErr_Occurred()) return false;
    // None in sys.modules blocks the import: the import system reports it.
    if (mod.get() == Py_None) mod.reset();
    bool initializing = false;
    if (mod) {
        ref spec = attr(mod, m.name(Module::n_spec));
        if (spec) {
            ref flag = attr(spec, m.name(Module::n_initializing));
            if (flag) {
                int t = truth(flag.get());
                if (t < 0) return false;
                initializing = t;
            } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
            } else {
                return false;
            }
        } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
        } else {
            return false;
        }
    }
    if (!mod || initializing) {
        ref locals = ref::steal(PyDict_New());
        if (!locals) return false;
        mod = ref::steal(
            PyImport_ImportModuleLevelObject(modname, m.globals(), locals.get(), nullptr, 0));
        if (!mod) return false;
    }
    return bind(as, std::move(mod));
}

bool Init::import_from(int at, int module, std::initializer_list<int> names, int level) {
    line = at;
    ref fromlist = ref::steal(PyList_New(Py_ssize_t(names.size())));
    ref locals = ref::steal(PyDict_New());
    if (!fromlist || !locals) return false;
    Py_ssize_t i = 0;
    for (int n : names) PyList_SET_ITEM(fromlist.get(), i++, Py_NewRef(m.str(n)));
    ref mod = ref::steal(PyImport_ImportModuleLevelObject(m.str(module), m.globals(), locals.get(),
                                                          fromlist.get(), level));
    if (!mod) return false;
    for (int n : names) {
        PyObject* nm = m.str(n);
        ref value = attr(mod, nm);
        if (!value) {
            bool missing = PyErr_ExceptionMatches(PyExc_AttributeError);
            PyErr_Clear();
            if (missing) {
                ref modname = attr(mod, m.name(Module::n_name));
                if (modname) {
                    ref full = ref::steal(PyUnicode_FromFormat("%S.%S", modname.get(), nm));
                    if (full) value = ref::steal(PyImport_GetModule(full.get()));
                }
                PyErr_Clear();
            }
            if (!value) {
                PyErr_Format(PyExc_ImportError, "cannot import name %S", nm);
                return false;
            }
        }
        if (!bind(n, std::move(value))) return false;
    }
    return true;
}

}  // namespace lf
