// Loading and initialising a module: the create and exec steps, constants,
// code objects and traceback entries.
#include "frame.hpp"
#include "function.hpp"

#include <frameobject.h>

#include <algorithm>
#include <cstdio>

namespace lf {

namespace {

// Brings an extension module to life from its ModuleSpec and lets it go again. The constructor
// fills the module definition, whose slots lead to do_create and do_exec; exec_steps then builds
// the constants, registers the module, makes the code objects and runs the spec's body through an
// Init. A failed exec drops the module binding so that an import can be retried, while release_all
// empties the state when the interpreter finalises. Cached lookups are kept honest by a dict
// watcher that clears them when a watched dict changes. Several vectors built here run parallel to
// tables of the spec and share their indexes.
constexpr const char* kFrameNames[] = {
    "__spec__",     "_initializing", "__name__",   "__exit__",     "__enter__",
    "__builtins__", "__test__",      "__module__", "__qualname__", "add_note",
    "loader",       "origin",        "parent",     "submodule_search_locations",
    "__loader__",   "__file__",      "__package__", "__path__",    "__debug__",
};

// The strings are looked up by the n_ constants of Module, so both lists must keep the same order.
// This check compares only their lengths.
static_assert(std::size(kFrameNames) == Module::n_count);

constexpr int kCompiledMajor = PY_MAJOR_VERSION;
constexpr int kCompiledMinor = PY_MINOR_VERSION;

// A constant text: interned when it is an identifier, hashed either way.
ref make_text(const char* text) {
    ref s = ref::steal(PyUnicode_FromString(text));
    if (!s) return {};
    int ident = PyUnicode_IsIdentifier(s.get());
    if (ident < 0) return {};
    if (ident) {
        // PyUnicode_InternInPlace may swap the pointer for an equal string that is already
        // interned, so the reference is handed to it and the resulting one taken back.
        PyObject* p = s.release();
        PyUnicode_InternInPlace(&p);
        s = ref::steal(p);
    }
    if (PyObject_Hash(s.get()) == -1) return {};
    return s;
}

ref make_value(const Value& v) {
    switch (v.kind) {
    case Value::None: return none();
    case Value::False: return boolean(false);
    case Value::True: return boolean(true);
    case Value::Text: return make_text(v.text);
    case Value::Int: return ref::steal(PyLong_FromLong(v.number));
    }
    return {};
}

// Fill `out` with one constant per entry of `texts`.
bool make_texts(std::span<const char* const> texts, std::vector<ref>& out) {
    out.clear();
    out.reserve(texts.size());
    for (const char* t : texts) {
        ref s = make_text(t);
        if (!s) return false;
        out.push_back(std::move(s));
    }
    return true;
}

// Copy spec.<attr> into the module dict as `key`; AttributeError skips it.
bool copy_spec_attr(PyObject* spec, PyObject* dict, const char* attr, const char* key,
                    bool skip_none) {
    ref value = ref::steal(PyObject_GetAttrString(spec, attr));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    // The import system takes a module with __path__ for a package, so a None must not be stored
    // under that key.
    if (skip_none && value.get() == Py_None) return true;
    return PyDict_SetItemString(dict, key, value.get()) == 0;
}

// Each extension links its own copy of the frame, and so has exactly one
// Module.  The create and exec steps find it here rather than through the
// module object, which may be one the create step never made.
Module* the_module = nullptr;

}  // namespace

// Sets up C++ tables only and makes no Python objects. It publishes this as the_module, through
// which the static create and exec find the instance.
Module::Module(const ModuleSpec& s) : spec(s) {
    the_module = this;
    PyModuleDef& d = def_;
    d.m_base = PyModuleDef_HEAD_INIT;
    d.m_name = spec.name;
    d.m_doc = nullptr;
    d.m_size = 0;
    d.m_methods = nullptr;
    slots_[0] = {Py_mod_create, reinterpret_cast<void*>(&Module::create)};
    slots_[1] = {Py_mod_exec, reinterpret_cast<void*>(&Module::exec)};
    slots_[2] = {0, nullptr};
    d.m_slots = slots_;
    init_entry_ = std::string("init ") + spec.full_name;
    // Sized once for every text (a miss simply finds nothing cached) and
    // never reallocated: calls keep pointers into them.
    global_cache_.assign(spec.strings.size(), nullptr);
    attr_cache_.assign(spec.strings.size(), AttrCache{});
    // Gives each function a traceback name, such as pkg.mod.f for module pkg.mod and qualname f.
    // Function objects keep the addresses of these strings, so entries_ must not change once they
    // exist.
    for (const FuncSpec& f : spec.functions)
        entries_.push_back(std::string(spec.full_name) + "." + f.qualname);
}

// Returns the definition and not a module, which asks for multi-phase initialisation: the import
// system then calls the create slot and after it the exec slot.
PyObject* Module::init() { return PyModuleDef_Init(&def_); }

PyObject* Module::create(PyObject* spec, PyModuleDef*) { return the_module->do_create(spec); }

int Module::exec(PyObject* module) { return the_module->do_exec(module); }

// ---------------------------------------------------------------------------
// Create step.

PyObject* Module::do_create(PyObject* spec_obj) {
    std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1 && PyErr_Occurred()) return nullptr;
    // -1 means that no interpreter owns this state yet. The finaliser is registered before the id
    // is recorded, so if that fails the next attempt starts from the same point.
    if (interpreter_ == -1) {
        if (!release_at_finalisation()) return nullptr;
        interpreter_ = id;
    } else if (interpreter_ != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into "
                        "one interpreter per process.");
        return nullptr;
    }
    // A repeated create gets the same module object with a reference of its own, and do_exec then
    // finds it already bound and returns 0 without running the body twice.
    if (module_) return ref(module_).release();

    ref modname = ref::steal(PyObject_GetAttrString(spec_obj, "name"));
    if (!modname) return nullptr;
    ref module = ref::steal(PyModule_NewObject(modname.get()));
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());
    if (!dict) return nullptr;
    if (!copy_spec_attr(spec_obj, dict, "loader", "__loader__", false) ||
        !copy_spec_attr(spec_obj, dict, "origin", "__file__", false) ||
        !copy_spec_attr(spec_obj, dict, "parent", "__package__", false) ||
        !copy_spec_attr(spec_obj, dict, "submodule_search_locations", "__path__", true))
        return nullptr;
    return module.release();
}

// ---------------------------------------------------------------------------
// Exec step.

int Module::do_exec(PyObject* module) {
    if (module_) {
        if (module_.get() == module) return 0;
        PyErr_SetString(PyExc_RuntimeError, spec.reinit_message);
        return -1;
    }
    module_ = ref::borrow(module);
    Init init(*this);
    if (exec_steps(init)) return 0;
    // Must come before drop_state, which resets the globals that the traceback frame is built
    // with. A line of 0 means the failure came before any statement and gets no entry.
    if (init.line > 0) add_traceback(init_entry_, init.line);
    drop_state();
    return -1;
}

// Unwatches first because that needs globals_. Only the links to the module, its dict and its
// class are dropped: constants and code objects stay until a new attempt rebuilds them.
void Module::drop_state() {
    unwatch_globals();
    module_.reset();
    own_class_.reset();
    globals_.reset();
}

// Everything the frame makes belongs to the interpreter it was made in: let
// go of it when that interpreter finalises, so that one started afterwards
// in the same process gets a module of its own.  The interpreter's own dict
// for extension state is released as the interpreter clears itself (once its
// modules are torn down, while objects can still be released), and with it a
// capsule whose destructor does the work.  A function object that outlives
// this refuses to run (see ready()).
namespace {
constexpr const char* kFinaliserName = "lumera frame state";
}

bool Module::release_at_finalisation() {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (!state) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "the interpreter keeps no extension state");
        return false;
    }
    ref capsule = ref::steal(PyCapsule_New(this, kFinaliserName, &Module::interpreter_finalising));
    if (!capsule) return false;
    ref key = ref::steal(PyUnicode_FromFormat("%s (frame state)", spec.full_name));
    if (!key) return false;
    // An entry left by an earlier recording stays: replacing it would run
    // its destructor now.
    return PyDict_SetDefault(state, key.get(), capsule.get()) != nullptr;
}

void Module::interpreter_finalising(PyObject* capsule) {
    PyObject* exc = PyErr_GetRaisedException();
    if (void* self = PyCapsule_GetPointer(capsule, kFinaliserName))
        static_cast<Module*>(self)->release_all();
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
}

// unwatch_globals needs both the watcher and globals_, so it goes first. ready_ turns false before
// the references below are dropped, since a release can run Python code that calls one of the
// functions. The caches are blanked but keep their size, and interpreter_ goes back to -1 last,
// which lets another interpreter load the module.
void Module::release_all() {
    unwatch_globals();
    if (watcher_ >= 0 && PyDict_ClearWatcher(watcher_) < 0) PyErr_Clear();
    watcher_ = -1;
    ready_ = false;
    module_.reset();
    own_class_.reset();
    globals_.reset();
    builtins_.reset();
    debug_ = true;
    frame_names_.clear();
    strs_.clear();
    values_.clear();
    classes_.clear();
    kept_.clear();
    codes_.clear();
    defaults_.clear();
    source_path_.reset();
    std::fill(attr_cache_.begin(), attr_cache_.end(), AttrCache{});
    for (auto& pair : with_cache_) pair[0] = pair[1] = AttrCache{};
    for (EntryCode& e : tb_codes_) e = {};
    Py_CLEAR(function_type);
    interpreter_ = -1;
}

// The module whose dict the watcher serves.
static Module* watching = nullptr;

// Any kind of change counts. For the module's own dict the whole global cache goes; attribute
// entries go only if they were taken from the changed dict. The callback gets no user data, hence
// the watching pointer, and it returns 0 because a negative result reports an error.
int Module::globals_changed(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) {
    Module* m = watching;
    if (!m) return 0;
    if (m->globals_.get() == dict)
        std::fill(m->global_cache_.begin(), m->global_cache_.end(), nullptr);
    for (AttrCache& e : m->attr_cache_)
        if (e.dict == dict) e.dict = e.value = nullptr;
    return 0;
}

bool Module::watch(PyObject* dict) {
    if (watcher_ < 0) return false;
    if (PyDict_Watch(watcher_, dict) == 0) return true;
    PyErr_Clear();
    return false;
}

bool Module::watch_globals() {
    std::fill(global_cache_.begin(), global_cache_.end(), nullptr);
    std::fill(attr_cache_.begin(), attr_cache_.end(), AttrCache{});
    // drop_state only stops the watching and keeps the watcher id, so a retried import reuses it
    // instead of taking another of the interpreter's limited number.
    if (watcher_ < 0) {
        watcher_ = PyDict_AddWatcher(&Module::globals_changed);
        if (watcher_ < 0) {
            // No watcher to be had: look every name up each time.
            PyErr_Clear();
            return true;
        }
        watching = this;
    }
    return PyDict_Watch(watcher_, globals_.get()) == 0;
}

void Module::unwatch_globals() {
    if (watcher_ >= 0 && globals_) {
        // drop_state calls this with the import's own failure pending, so that exception is kept
        // out of the way and put back.
        PyObject* exc = PyErr_GetRaisedException();
        if (PyDict_Unwatch(watcher_, globals_.get()) < 0) PyErr_Clear();
        PyErr_SetRaisedException(exc);
    }
    std::fill(global_cache_.begin(), global_cache_.end(), nullptr);
}

// Runs steps 2 to 11; on failure init.line is the line of the failing
// statement, or 0 when no traceback entry is due yet.
bool Module::exec_steps(Init& init) {
    init.line = 0;
    PyObject* dict = PyModule_GetDict(module_.get());
    if (!dict) return false;
    globals_ = ref::borrow(dict);

    PyObject* b = PyImport_AddModule("builtins");  // borrowed
    if (!b) return false;
    builtins_ = ref::borrow(b);
    if (PyObject_SetAttrString(module_.get(), "__builtins__", b) < 0) return false;

    int major, minor;
    // Only the first two numbers of the version string matter. A mismatch is a warning, and stops
    // the import only if a warning filter turns it into an error.
    std::sscanf(Py_GetVersion(), "%d.%d", &major, &minor);
    if (major != kCompiledMajor || minor != kCompiledMinor) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "compile time Python version %d.%d of module '%.100s' %s runtime "
                      "version %d.%d",
                      kCompiledMajor, kCompiledMinor, spec.full_name, "does not match", major,
                      minor);
        if (PyErr_WarnEx(PyExc_RuntimeWarning, text, 1) < 0) return false;
    }

    if (!make_constants() || !watch_globals()) return false;

    init.line = 1;
    if (spec.reads_debug) {
        debug_ = true;
        PyObject* bdict = PyEval_GetBuiltins();  // borrowed
        if (bdict) {
            PyObject* flag = PyDict_GetItemWithError(bdict, name(n_debug));
            if (flag) {
                int t = PyObject_IsTrue(flag);
                // An error gives t == -1, which counts as true here; the PyErr_Occurred test below
                // catches it, as well as a failed lookup, which returns null just like a missing
                // key.
                debug_ = t != 0;
            }
        }
        if (PyErr_Occurred()) {
            debug_ = true;
            return false;
        }
    }

    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    ref full = ref::steal(PyUnicode_FromString(spec.full_name));
    if (!full) return false;
    int present = PyDict_Contains(modules, full.get());
    if (present < 0) return false;
    // An entry already there is left alone. Registering before the body runs lets a circular
    // import find the module.
    if (!present && PyDict_SetItem(modules, full.get(), module_.get()) < 0) return false;

    classes_.clear();
    for (const char* cls : spec.builtin_classes) {
        ref name_obj = make_text(cls);
        if (!name_obj) return false;
        ref c = ref::steal(PyObject_GetAttr(builtins_.get(), name_obj.get()));
        if (!c) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_NameError, "name '%U' is not defined", name_obj.get());
            }
            return false;
        }
        classes_.push_back(std::move(c));
    }

    if (!make_code_objects()) return false;
    kept_.clear();
    // keep hands out indexes into kept_ in call order, starting at 0, so the vector must be empty
    // here and hold exactly the declared number afterwards.
    if (spec.constants && !spec.constants(init)) return false;
    if (kept_.size() != spec.kept_count) {
        PyErr_Format(PyExc_SystemError, "%s: %zu constants built, %zu declared", spec.full_name,
                     kept_.size(), spec.kept_count);
        return false;
    }
    // Set before the body runs because the body may call the module's own functions, which refuse
    // to run until this is true.
    ready_ = true;

    if (!spec.body(init)) return false;

    init.line = 1;
    ref test = ref::steal(PyDict_New());
    if (!test) return false;
    return PyDict_SetItem(globals_.get(), name(n_test), test.get()) == 0;
}

bool Module::make_constants() {
    // Held false while the tables are rebuilt, so a function left over from a failed import cannot
    // run against half-filled vectors.
    ready_ = false;
    if (!make_texts(kFrameNames, frame_names_) || !make_texts(spec.strings, strs_)) return false;
    values_.clear();
    for (const Value& v : spec.values) {
        ref o = make_value(v);
        if (!o) return false;
        values_.push_back(std::move(o));
    }
    source_path_ = ref::steal(PyUnicode_FromString(spec.source_path));
    return bool(source_path_);
}

// One code object per function: never run, it describes the function to
// introspection.  The instructions and tables come from an empty code object
// of the running interpreter, so they are valid whatever its version.
bool Module::make_code_objects() {
    codes_.clear();
    defaults_.clear();
    for (const FuncSpec& f : spec.functions) {
        ref empty = ref::steal(reinterpret_cast<PyObject*>(
            PyCode_NewEmpty(spec.source_path, f.name, f.def_line)));
        if (!empty) return false;
        ref bytecode = ref::steal(PyCode_GetCode(reinterpret_cast<PyCodeObject*>(empty.get())));
        ref consts = ref::steal(PyObject_GetAttrString(empty.get(), "co_consts"));
        ref names = ref::steal(PyObject_GetAttrString(empty.get(), "co_names"));
        ref lines = ref::steal(PyObject_GetAttrString(empty.get(), "co_linetable"));
        ref handlers = ref::steal(PyObject_GetAttrString(empty.get(), "co_exceptiontable"));
        ref stack = ref::steal(PyObject_GetAttrString(empty.get(), "co_stacksize"));
        if (!bytecode || !consts || !names || !lines || !handlers || !stack) return false;
        long stacksize = PyLong_AsLong(stack.get());
        if (stacksize == -1 && PyErr_Occurred()) return false;

        // Parameters come before locals because a code object takes its first argcount variable
        // names as the arguments. Two parameters and one local give nvars 3 and an argcount of 2.
        Py_ssize_t nvars = Py_ssize_t(f.params.size() + f.locals.size());
        ref varnames = ref::steal(PyTuple_New(nvars));
        if (!varnames) return false;
        Py_ssize_t i = 0;
        for (const Param& p : f.params) {
            ref n = make_text(p.name);
            if (!n) return false;
            PyTuple_SET_ITEM(varnames.get(), i++, n.release());
        }
        for (const char* local : f.locals) {
            ref n = make_text(local);
            if (!n) return false;
            PyTuple_SET_ITEM(varnames.get(), i++, n.release());
        }
        ref empty_tuple = ref::steal(PyTuple_New(0));
        ref fname = make_text(f.name);
        if (!empty_tuple || !fname) return false;
        ref code = ref::steal(reinterpret_cast<PyObject*>(PyUnstable_Code_NewWithPosOnlyArgs(
            int(f.params.size()), 0, 0, int(nvars), int(stacksize), CO_OPTIMIZED | CO_NEWLOCALS,
            bytecode.get(), consts.get(), names.get(), varnames.get(), empty_tuple.get(),
            empty_tuple.get(), source_path_.get(), fname.get(), fname.get(), f.def_line,
            lines.get(), handlers.get())));
        if (!code) return false;
        codes_.push_back(std::move(code));

        // A function without defaults still pushes an empty ref, so that defaults_ keeps one entry
        // per function; make_function turns it into a null field, which __defaults__ shows as
        // None.
        ref defaults;
        if (!f.defaults.empty()) {
            defaults = ref::steal(PyTuple_New(Py_ssize_t(f.defaults.size())));
            if (!defaults) return false;
            for (size_t k = 0; k < f.defaults.size(); ++k) {
                ref v = make_value(f.defaults[k]);
                if (!v) return false;
                PyTuple_SET_ITEM(defaults.get(), Py_ssize_t(k), v.release());
            }
        }
        defaults_.push_back(std::move(defaults));
    }
    return true;
}

// ---------------------------------------------------------------------------
// Traceback entries.

void Module::add_traceback(const std::string& entry, int line) {
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return;
    // Code and frame are cached per line number, one slot each. Two entries that fail on the same
    // line evict each other, told apart by the address of the name; lines outside 0 to kMaxLine -
    // 1 are made afresh each time.
    EntryCode* cached = line >= 0 && line < kMaxLine ? &tb_codes_[line] : nullptr;
    if (cached && cached->entry != &entry) *cached = {};
    ref code;
    if (cached && cached->code) {
        code = cached->code;
    } else {
        code = ref::steal(reinterpret_cast<PyObject*>(
            PyCode_NewEmpty(spec.source_path, entry.c_str(), line)));
        if (code && cached) *cached = {&entry, code};
    }
    PyObject* globals = globals_ ? globals_.get() : nullptr;
    ref frame;
    if (cached && cached->frame && cached->globals == globals) {
        frame = cached->frame;
    } else if (code) {
        ref scratch_globals;
        // Once the module state is dropped there are no globals, so an empty dict takes their
        // place. Such a frame is not cached, because a slot is matched by the address of its
        // globals and this dict is only temporary.
        if (!globals) {
            scratch_globals = ref::steal(PyDict_New());
            globals = scratch_globals.get();
        }
        if (globals)
            frame = ref::steal(reinterpret_cast<PyObject*>(
                PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                            globals, nullptr)));
        if (frame && cached && !scratch_globals) {
            cached->globals = globals;
            cached->frame = frame;
        }
    }
    // Errors from building the entry are dropped, so at worst the caller's exception lacks one
    // entry. It has to be set again before PyTraceBack_Here, which adds to the current exception's
    // traceback.
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

// ---------------------------------------------------------------------------
// Module body statements.

bool Init::bind(int name, ref value) {
    // An empty value means that the step which made it failed, so a body can pass results such as
    // that of Init::function straight in. Storing into the watched globals also clears the cached
    // lookups.
    if (!value) return false;
    return PyDict_SetItem(m.globals(), m.str(name), value.get()) == 0;
}

bool Init::bind_class(int name, ref cls) {
    if (!cls) return false;
    if (!PyType_Check(cls.get())) {
        PyErr_SetString(PyExc_SystemError, "a module class must be a type");
        return false;
    }
    m.own_class_ = cls;
    return bind(name, std::move(cls));
}

int Init::keep(ref value) {
    m.kept_.push_back(std::move(value));
    return int(m.kept_.size() - 1);
}

ref Init::function(int i) {
    const FuncSpec& f = m.spec.functions[size_t(i)];
    // Set before the object is made so that a failure is reported at the def line. The index i
    // picks the matching entry from each of the parallel tables.
    line = f.def_line;
    return make_function(m, size_t(i), m.codes_[size_t(i)], m.defaults_[size_t(i)],
                         m.entries_[size_t(i)]);
}

}  // namespace lf
