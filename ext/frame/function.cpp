// Function objects: callables that introspect like Python functions, bind
// their arguments with the frame's rules and run a compiled body.
#include "function.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace lf {

// Makes the callable objects that stand for a module's compiled functions. make_function builds
// one from a FuncSpec entry and creates the shared heap type on first use. A call enters
// function_vectorcall, which checks that the module is ready, has bind spread the arguments over
// one slot per parameter, then runs the spec's body on those slots. The getters and setters serve
// introspection: calls go by the spec, the parameter names and fixed_defaults, so assigning
// __defaults__ or __code__ changes what is shown and not how a call runs.
struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // m, spec and entry are plain pointers: function_clear does not touch them, so what they point
    // to has to outlive every function object made from it.
    Module* m;
    const FuncSpec* spec;
    const std::string* entry;  // traceback entry name
    PyObject* fixed_defaults;  // defaults used by calls, whatever __defaults__ says
    PyObject* globals;
    PyObject* builtins;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* code;
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* dict;
    PyObject* weakrefs;
    // Counts the filled slots of params. The rest of the array is uninitialised memory, so loops
    // must stop here and not at kMaxParams.
    Py_ssize_t nparams;
    PyObject* params[kMaxParams];  // interned parameter names
};

namespace {

// ---------------------------------------------------------------------------
// Binding.

enum BindResult { kBound = 0, kBindError = 1, kTypeError = 2 };

// Raises the TypeError for a wrong number of arguments. With 1 required parameter out of 3, given
// 0 reads "at least 1 positional argument (0 given)" and given 4 reads "at most 3 positional
// arguments (4 given)"; when none is optional the wording is "exactly".
void count_error(const FuncSpec& s, Py_ssize_t given) {
    const Py_ssize_t required = s.required();
    const Py_ssize_t total = Py_ssize_t(s.params.size());
    const char* word;
    Py_ssize_t number;
    if (required == total) {
        word = "exactly";
        number = total;
    } else if (given < required) {
        word = "at least";
        number = required;
    } else {
        word = "at most";
        number = total;
    }
    // "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", written
    // out directly: this error is common enough in loops to be worth it.
    char text[320];
    char* out = text;
    auto put = [&](std::string_view piece) {
        // Copies at most what still fits, so an over-long text is cut and does not overrun the
        // buffer. The name is capped at 200 bytes and the rest needs at most 88 (two 20-character
        // numbers and 48 of wording), so 320 leaves room.
        const size_t n = std::min(piece.size(), size_t(text + sizeof text - out));
        std::memcpy(out, piece.data(), n);
        out += n;
    };
    auto put_number = [&](Py_ssize_t n) { out = std::to_chars(out, text + sizeof text, n).ptr; };
    put(std::string_view(s.name).substr(0, 200));
    put("() takes ");
    put(word);
    put(" ");
    put_number(number);
    put(number == 1 ? " positional argument (" : " positional arguments (");
    put_number(given);
    put(" given)");
    ref message = ref::steal(PyUnicode_FromStringAndSize(text, out - text));
    if (message) PyErr_SetObject(PyExc_TypeError, message.get());
}

// Index of the parameter named `key` among [from, to), or -1.
Py_ssize_t find_param(const Function* f, PyObject* key, Py_ssize_t from, Py_ssize_t to) {
    // Keyword names at call sites are normally interned, as params are, so comparing pointers
    // usually settles it. The second pass compares text, for an equal name held in a different
    // string object.
    for (Py_ssize_t i = from; i < to; ++i)
        if (f->params[i] == key) return i;
    for (Py_ssize_t i = from; i < to; ++i)
        if (PyUnicode_Compare(f->params[i], key) == 0) return i;
    return -1;
}

// Returns true if v passes the check declared for p, otherwise false with an exception set. The
// match is on the exact type, so an instance of a str subclass fails Check::str, and None passes
// Check::str_or_none but not Check::str.
bool type_test(const Module& m, const Param& p, PyObject* v) {
    PyTypeObject* expected;
    bool none_ok;
    switch (p.check) {
    case Check::any: return true;
    case Check::str: expected = &PyUnicode_Type; none_ok = false; break;
    case Check::str_or_none: expected = &PyUnicode_Type; none_ok = true; break;
    case Check::bytes_or_none: expected = &PyBytes_Type; none_ok = true; break;
    default: return true;
    }
    if (Py_IS_TYPE(v, expected) || (none_ok && v == Py_None)) return true;
    ref got = ref::steal(PyType_GetName(Py_TYPE(v)));  // __name__, as type(v).__name__
    if (!got) return false;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200U)",
                 p.name, expected->tp_name, got.get());
    // True only for instances of a subclass, as exact types returned above. The exception is taken
    // out of the thread state because Python code must not be called with one pending; if the note
    // fails, the TypeError goes back without it.
    if (PyObject_TypeCheck(v, expected)) {
        PyObject* exc = PyErr_GetRaisedException();
        ref note = ref::steal(PyUnicode_FromFormat(
            "This argument check is stricter than PEP 484 and rejects subclasses of "
            "built-in types: pass an exact %s, for example %s(value).",
            expected->tp_name, expected->tp_name));
        ref result;
        if (note)
            result = ref::steal(
                PyObject_CallMethodOneArg(exc, m.name(Module::n_add_note), note.get()));
        PyErr_Clear();
        PyErr_SetRaisedException(exc);
    }
    return false;
}

// Fills out[0] to out[total - 1] with borrowed references, taken from args or from fixed_defaults,
// and then type-checks them in order. The result tells the caller whether to add a traceback
// entry: kBindError for a wrong argument list, kTypeError for a wrong value. Either way an
// exception is set and out must not be used.
int bind(const Function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
         PyObject** out) {
    const FuncSpec& s = *f->spec;
    const Py_ssize_t total = f->nparams;
    const Py_ssize_t required = s.required();
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;

    if (nkw == 0) {
        if (nargs < required || nargs > total) {
            count_error(s, nargs);
            return kBindError;
        }
        for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
        // fixed_defaults holds entries for the optional parameters only, hence the shift by
        // required. With 4 parameters, 2 of them required, and 3 arguments, slot 3 takes default
        // 1.
        for (Py_ssize_t i = nargs; i < total; ++i)
            out[i] = PyTuple_GET_ITEM(f->fixed_defaults, i - required);
    } else {
        if (nargs > total) {
            count_error(s, nargs);
            return kBindError;
        }
        for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
        // Null marks a slot as not yet given; the keyword loop and the fill loop below both rely
        // on it.
        for (Py_ssize_t i = nargs; i < total; ++i) out[i] = nullptr;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", s.name);
                return kBindError;
            }
            // Only parameters past the positional arguments can be filled by keyword. A hit on a
            // slot already set means the same keyword came twice; a hit below nargs means the
            // parameter was also given by position. Both are reported as multiple values, anything
            // else as unexpected.
            Py_ssize_t at = find_param(f, key, nargs, total);
            if (at >= 0 && out[at] == nullptr) {
                out[at] = args[nargs + k];
                continue;
            }
            if (at >= 0 || find_param(f, key, 0, nargs) >= 0) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             s.name, key);
            } else {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s.name,
                             key);
            }
            return kBindError;
        }
        for (Py_ssize_t i = nargs; i < total; ++i) {
            if (out[i]) continue;
            if (i < required) {
                // The index of the first gap is reported as the count given, whatever keywords
                // filled later slots: for two required parameters and a call that names only the
                // second, i is 0 and the message says 0 given.
                count_error(s, i);
                return kBindError;
            }
            out[i] = PyTuple_GET_ITEM(f->fixed_defaults, i - required);
        }
    }
    for (Py_ssize_t i = 0; i < total; ++i)
        if (!type_test(*f->m, s.params[size_t(i)], out[i])) return kTypeError;
    return kBound;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    Function* f = reinterpret_cast<Function*>(self);
    const FuncSpec& s = *f->spec;
    if (!f->m->ready()) [[unlikely]] {
        // Left over from an interpreter that is finalising (or from an
        // import whose retry is still building the constants).
        PyErr_Format(PyExc_RuntimeError, "%s() cannot run: module %s has released its state",
                     s.name, f->m->spec.full_name);
        return nullptr;
    }
    PyObject* values[kMaxParams];
    int bound = bind(f, args, PyVectorcall_NARGS(nargsf), kwnames, values);
    if (bound != kBound) {
        // A wrong argument list gets an entry at the def line. A wrong argument type gets none,
        // and a failure inside the body gets its entry from Call.
        if (bound == kBindError) f->m->add_traceback(*f->entry, s.def_line);
        return nullptr;
    }
    Call c(*f->m, s, *f->entry, f->globals, f->builtins);
    ref result = s.body(c, values);
    if (!result) c.add_traceback_entry();
    return result.release();
}

// ---------------------------------------------------------------------------
// The type.

Function* as_function(PyObject* o) { return reinterpret_cast<Function*>(o); }

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Function* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->fixed_defaults);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->code);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    return 0;
}

// Called by the collector to break cycles and by function_dealloc to release everything. Py_CLEAR
// nulls each field before the release and nparams drops to 0, so a second run finds nothing left
// to do.
int function_clear(PyObject* self) {
    Function* f = as_function(self);
    Py_CLEAR(f->fixed_defaults);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->code);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    for (Py_ssize_t i = 0; i < f->nparams; ++i) Py_CLEAR(f->params[i]);
    f->nparams = 0;
    return 0;
}

// Untracking comes first so that the collector cannot visit a half-released object, and weak
// references are cleared while the fields are still intact. The type is kept in a local because
// its reference is dropped last, after tp_free has freed the object.
void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Reached through an instance it binds like a Python function.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// Pickled by reference, like a Python function.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

// Attribute setters.
int set_text(PyObject** slot, PyObject* value, const char* what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}

// None and deletion both clear an optional attribute.
int set_optional(PyObject** slot, PyObject* value, bool ok, const char* what) {
    // The callers pass ok as false for None, so None has to become null before ok is looked at.
    if (value == Py_None) value = nullptr;
    if (value && !ok) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a %s object", what,
                     std::string_view(what) == "__kwdefaults__" ||
                             std::string_view(what) == "__annotations__"
                         ? "dict"
                         : "tuple");
        return -1;
    }
    Py_XSETREF(*slot, Py_XNewRef(value));
    return 0;
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
int set_name(PyObject* self, PyObject* v, void*) { return set_text(&as_function(self)->name, v, "__name__"); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }
int set_qualname(PyObject* self, PyObject* v, void*) {
    return set_text(&as_function(self)->qualname, v, "__qualname__");
}
PyObject* get_code(PyObject* self, void*) { return Py_NewRef(as_function(self)->code); }
int set_code(PyObject* self, PyObject* v, void*) {
    if (!v || !PyCode_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__code__ must be set to a code object");
        return -1;
    }
    Py_XSETREF(as_function(self)->code, Py_NewRef(v));
    return 0;
}
PyObject* get_optional(PyObject* o) { return Py_NewRef(o ? o : Py_None); }
PyObject* get_defaults(PyObject* self, void*) { return get_optional(as_function(self)->defaults); }
int set_defaults(PyObject* self, PyObject* v, void*) {
    return set_optional(&as_function(self)->defaults, v, v && PyTuple_Check(v), "__defaults__");
}
PyObject* get_kwdefaults(PyObject* self, void*) { return get_optional(as_function(self)->kwdefaults); }
int set_kwdefaults(PyObject* self, PyObject* v, void*) {
    return set_optional(&as_function(self)->kwdefaults, v, v && PyDict_Check(v), "__kwdefaults__");
}
PyObject* get_annotations(PyObject* self, void*) {
    Function* f = as_function(self);
    // Null here means that __annotations__ was deleted or set to None. The new dict is stored
    // before it is returned, so changes the caller makes to it last.
    if (!f->annotations) {
        f->annotations = PyDict_New();
        if (!f->annotations) return nullptr;
    }
    return Py_NewRef(f->annotations);
}
int set_annotations(PyObject* self, PyObject* v, void*) {
    return set_optional(&as_function(self)->annotations, v, v && PyDict_Check(v), "__annotations__");
}
PyObject* get_closure(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_globals(PyObject* self, void*) { return Py_NewRef(as_function(self)->globals); }
// __doc__ and __module__ take any value; deleting them leaves None.
PyObject* get_doc(PyObject* self, void*) { return get_optional(as_function(self)->doc); }
int set_doc(PyObject* self, PyObject* v, void*) {
    Py_XSETREF(as_function(self)->doc, Py_XNewRef(v));
    return 0;
}
PyObject* get_module(PyObject* self, void*) { return get_optional(as_function(self)->module); }
int set_module(PyObject* self, PyObject* v, void*) {
    Py_XSETREF(as_function(self)->module, Py_XNewRef(v));
    return 0;
}

// PyType_FromSpec picks these three names out of the member table and uses them as the type's
// vectorcall, dict and weakref offsets. They have to be read-only Py_ssize_t members.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(Function, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Function, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__code__", get_code, set_code, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

// The method descriptor flag lets the interpreter pass self as the first argument without making a
// bound method, which gives the same result as function_descr_get. Python code cannot instantiate
// the type, so instances come from make_function.
PyType_Spec function_spec = {
    "lumera.compiled_function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

ref interned(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    return ref::steal(s);
}

}  // namespace

ref missing_body(Call&, PyObject* const*) {
    PyErr_SetString(PyExc_SystemError, "function has no body");
    return {};
}

// Returns a new function object, or an empty ref with an exception set. defaults may be empty, for
// a function without any. The address of entry is stored, so the string must neither move nor die
// while the function lives.
ref make_function(Module& m, size_t index, const ref& code, const ref& defaults,
                  const std::string& entry) {
    const FuncSpec& s = m.spec.functions[index];
    // Made on first use and shared by the module's functions; release_all drops it, so a later
    // interpreter gets a type of its own.
    if (!m.function_type) {
        m.function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_spec));
        if (!m.function_type) return {};
    }
    ref self = ref::steal(PyObject_GC_New(PyObject, m.function_type));
    if (!self) return {};
    Function* f = as_function(self.get());
    // Everything starts empty so that a failure below releases cleanly.
    f->vectorcall = function_vectorcall;
    f->m = &m;
    f->spec = &s;
    f->entry = &entry;
    f->fixed_defaults = Py_XNewRef(defaults.get());
    f->globals = Py_NewRef(m.globals());
    f->builtins = Py_NewRef(m.builtins());
    f->name = f->qualname = f->module = f->doc = f->code = nullptr;
    f->defaults = Py_XNewRef(defaults.get());
    f->kwdefaults = f->annotations = f->dict = f->weakrefs = nullptr;
    f->nparams = 0;
    // The collector may traverse the object from here on, so every field that function_traverse
    // visits must already hold null or a valid reference.
    PyObject_GC_Track(self.get());

    for (const Param& p : s.params) {
        ref n = interned(p.name);
        if (!n) return {};
        // nparams grows only with a slot that has been filled, so if a later name fails,
        // function_clear releases just those already stored.
        f->params[f->nparams++] = n.release();
    }
    f->name = interned(s.name).release();
    f->qualname = PyUnicode_FromString(s.qualname);
    f->module = PyUnicode_FromString(m.spec.full_name);
    f->doc = s.doc ? PyUnicode_FromString(s.doc) : Py_NewRef(Py_None);
    f->code = Py_NewRef(code.get());
    f->annotations = PyDict_New();
    if (!f->name || !f->qualname || !f->module || !f->doc || !f->annotations) return {};
    for (const Annotation& a : s.annotations) {
        ref text = ref::steal(PyUnicode_FromString(a.text));
        if (!text || PyDict_SetItemString(f->annotations, a.key, text.get()) < 0) return {};
    }
    return self;
}

}  // namespace lf
