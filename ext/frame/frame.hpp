// The extension-module frame shared by lumera's compiled modules.
//
// A module describes itself with a `ModuleSpec`: its names, the texts it uses,
// a table of its functions (`FuncSpec`) and a module body.  The frame does the
// rest: multi-phase initialisation with its guards, the constants, function and
// code objects, argument binding, traceback entries, and the handful of Python
// operations the bodies are written with.
#pragma once

#include "ref.hpp"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <span>
#include <utility>
#include <string>
#include <vector>

namespace lf {

class Module;
class Call;
class Init;

// ---------------------------------------------------------------------------
// Tables a module fills in.

// A constant value written in a table: None, False, True, a text or an int.
struct Value {
    enum Kind : std::uint8_t { None, False, True, Text, Int } kind;
    const char* text = nullptr;
    long number = 0;
};

constexpr Value integer(long n) { return {.kind = Value::Int, .number = n}; }
constexpr Value text(const char* t) { return {.kind = Value::Text, .text = t}; }
inline constexpr Value kNone{.kind = Value::None};
inline constexpr Value kFalse{.kind = Value::False};
inline constexpr Value kTrue{.kind = Value::True};

// Exact-type test applied to a parameter after binding.
enum class Check : std::uint8_t { any, str, str_or_none, bytes_or_none };

struct Param {
    const char* name;
    Check check = Check::any;
};

struct Annotation {
    const char* key;
    const char* text;
};

// A function body receives the bound arguments, one per parameter.
using Body = ref (*)(Call&, PyObject* const* args);

// What a table entry without a body runs: it raises SystemError.  A default
// rather than a null pointer, since some compilers cannot compare a function
// template's address with null in a constant expression (GCC with
// -fsanitize=null), so the compile-time table check cannot test for one.
ref missing_body(Call&, PyObject* const* args);

struct FuncSpec {
    const char* name;      // short name, also the code object's name
    const char* qualname;  // qualified name inside the module
    int def_line;          // line of the `def`
    std::span<const Param> params;
    std::span<const char* const> locals = {};  // local names after the parameters
    std::span<const Value> defaults = {};      // one per trailing optional parameter
    std::span<const Annotation> annotations = {};
    const char* doc = nullptr;  // nullptr for None
    Body body = missing_body;
    // The body reads each attribute of the module's own instances once or
    // twice (a constructor filling in a new one): leave such instances that
    // keep their attributes inline as they are instead of giving them a dict
    // (see instance_dict_kind in ops.cpp).
    bool reads_attributes_once = false;

    // Number of parameters without a default.
    constexpr int required() const { return int(params.size() - defaults.size()); }
};

inline constexpr size_t kMaxParams = 8;

// A function's parameters, written once as an X-macro list of (name, check):
// LF_PARAMS(Args, LIST) makes the struct `Args`, one `PyObject* name` field
// per parameter in order, whose `Args::params` is the parameter table of
// FuncSpec::params.  The body is written as `ref body(Call&, const Args&)`
// and entered through `named_body<body>`, so it reads `a.input_path` where
// the table says `input_path`.
#define LF_PARAM_FIELD(name, check) PyObject* name;
#define LF_PARAM_ENTRY(name, check) ::lf::Param{#name, ::lf::Check::check},
#define LF_PARAMS(Args, LIST)                                               \
    struct Args {                                                           \
        LIST(LF_PARAM_FIELD)                                                \
        static constexpr ::lf::Param params[] = {LIST(LF_PARAM_ENTRY)};     \
    }

template <class>
struct BodyArgs;
template <class A>
struct BodyArgs<ref (*)(Call&, const A&)> {
    using type = A;
};
// The argument struct of a body written against one.
template <auto body>
using ArgsOf = typename BodyArgs<decltype(body)>::type;

template <class Args, size_t... I>
LF_INLINE Args name_args(PyObject* const* args, std::index_sequence<I...>) {
    return Args{args[I]...};
}

// The frame hands a body the bound arguments as an array, one per parameter
// in table order; this gives them to `body` as the fields of its struct.
template <auto body>
ref named_body(Call& c, PyObject* const* args) {
    using Args = ArgsOf<body>;
    constexpr size_t n = std::size(Args::params);
    static_assert(sizeof(Args) == n * sizeof(PyObject*), "one field per parameter, nothing else");
    return body(c, name_args<Args>(args, std::make_index_sequence<n>()));
}
inline constexpr int kMaxLine = 256;

struct ModuleSpec {
    const char* name;            // module definition name
    const char* full_name;       // full dotted name
    const char* source_path;     // file name shown in tracebacks
    const char* reinit_message;  // text of the re-initialisation error
    std::span<const char* const> builtin_classes;  // captured at init, in order
    bool reads_debug;                              // capture `__debug__`
    std::span<const char* const> strings;          // texts the bodies use, by index
    std::span<const Value> values;                 // other constants, by index
    std::span<const FuncSpec> functions;
    bool (*constants)(Init&);  // builds the tuple and slice constants (Init::keep)
    size_t kept_count;         // ... every one of this many, indexed by Module::kept
    bool (*body)(Init&);       // the module's own statements
};

// What the frame relies on in a module's tables, checked when the module is
// compiled (LF_MODULE_INIT): every text present, at most kMaxParams
// parameters and no more defaults than parameters, lines the per-line
// tables can hold, every annotation naming a parameter or the return value.
constexpr bool same_text(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}
constexpr bool valid_function(const FuncSpec& f) {
    if (!f.name || !f.qualname || f.def_line <= 0 || f.def_line >= kMaxLine) return false;
    if (f.params.size() > kMaxParams || f.defaults.size() > f.params.size()) return false;
    for (const Param& p : f.params)
        if (!p.name) return false;
    for (const char* local : f.locals)
        if (!local) return false;
    for (const Value& v : f.defaults)
        if (v.kind == Value::Text && !v.text) return false;
    for (const Annotation& a : f.annotations) {
        if (!a.key || !a.text) return false;
        bool known = same_text(a.key, "return");
        for (const Param& p : f.params) known = known || same_text(a.key, p.name);
        if (!known) return false;
    }
    return true;
}
constexpr bool valid_module(const ModuleSpec& m) {
    if (!m.name || !m.full_name || !m.source_path || !m.reinit_message || !m.body) return false;
    for (const char* t : m.strings)
        if (!t) return false;
    for (const char* t : m.builtin_classes)
        if (!t) return false;
    for (const Value& v : m.values)
        if (v.kind == Value::Text && !v.text) return false;
    for (const FuncSpec& f : m.functions)
        if (!valid_function(f)) return false;
    return m.constants || m.kept_count == 0;
}

// A plain module's dict, read in place: the module type keeps it at a fixed
// offset, which it publishes as its dict offset.
inline PyObject* module_dict(PyObject* module) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(module) +
                                         PyModule_Type.tp_dictoffset);
}

// The names the frame itself uses, as (identifier, text): Module::name(n_<identifier>).
#define LF_FRAME_NAMES(X)                                                             \
    X(spec, "__spec__") X(initializing, "_initializing") X(name, "__name__")            \
    X(exit, "__exit__") X(enter, "__enter__") X(test, "__test__") X(module, "__module__") \
    X(qualname, "__qualname__") X(add_note, "add_note") X(debug, "__debug__")

// ---------------------------------------------------------------------------
// Process-wide state of one extension module.  Created once by the module's
// init function and never destroyed: the interpreter may still hold objects
// made from it when the process ends.

class Module {
public:
    explicit Module(const ModuleSpec& spec);
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // The exported init function returns this.
    PyObject* init();

    const ModuleSpec& spec;

    // Constants, valid from the exec step on, until the interpreter that
    // made them finalises.
    bool ready() const { return ready_; }
    PyObject* str(int i) const { return strs_[i].get(); }
    PyObject* value(int i) const { return values_[i].get(); }
    PyObject* builtin_class(int i) const { return classes_[i].get(); }
    bool debug() const { return debug_; }
    PyObject* globals() const { return globals_.get(); }
    PyObject* builtins() const { return builtins_.get(); }

    // Global lookups found in the module's dict, by text index; emptied by a
    // dict watcher whenever the dict changes, so a cached value is always
    // what a fresh lookup would find.
    PyObject* const* cached_globals() const { return global_cache_.data(); }
    void cache_global(int i, PyObject* v) { global_cache_[size_t(i)] = v; }
    bool caches_globals() const { return watcher_ >= 0; }

    // What `o.<text i>` last resolved to, per text: on a module, the value
    // found in its (watched) dict; on anything else, the type's attribute of
    // that name as of the type's version tag.  See Call::attr.
    struct AttrCache {
        PyObject* dict = nullptr;   // borrowed; cleared when the dict changes or dies
        PyObject* value = nullptr;  // borrowed from `dict`
        PyTypeObject* type = nullptr;
        unsigned int version = 0;   // 0: nothing cached for a type
        PyObject* descr = nullptr;  // borrowed from the type's MRO; null when absent
        // The getter when `descr` is a slot or a getter/setter defined in C:
        // a data descriptor, so it decides the lookup on its own.
        descrgetfunc data_get = nullptr;
        // `descr` is a method the type's instances cannot shadow (they have
        // no dict of their own): called with the object first.
        bool plain_method = false;
    };
    AttrCache* attr_caches() { return attr_cache_.data(); }
    // The same for `with` statements: __enter__ and __exit__ of the manager
    // type, one pair per statement (keyed by its line), since statements
    // next to each other usually have managers of different types.
    AttrCache& with_cache(int line, bool exit) { return with_cache_[line][exit]; }
    // Watch a module dict whose entries the attribute cache borrows.
    bool watch(PyObject* dict);

    // Is `t` the module's own class (Init::bind_class) or derived from it?
    bool owns(PyTypeObject* t) const {
        PyTypeObject* own = reinterpret_cast<PyTypeObject*>(own_class_.get());
        return own && (t == own || PyType_IsSubtype(t, own));
    }

    // Module-specific tuples and slices built during init (see Init::keep).
    PyObject* kept(int i) const { return kept_[i].get(); }

    // Append one traceback entry named `entry` at `line` to the pending
    // exception.  Never fails: when the entry cannot be made, none is added.
    void add_traceback(const std::string& entry, int line);

    // Frame-level interned names (LF_FRAME_NAMES).
#define LF_FRAME_NAME_ID(id, text) n_##id,
    enum FrameName : int { LF_FRAME_NAMES(LF_FRAME_NAME_ID) n_count };
#undef LF_FRAME_NAME_ID
    PyObject* name(FrameName n) const { return frame_names_[n].get(); }

    // The type of this module's function objects, made on first use.
    PyTypeObject* function_type = nullptr;

private:
    friend class Init;
    static PyObject* create(PyObject* spec, PyModuleDef* def);
    static int exec(PyObject* module);
    static void interpreter_finalising(PyObject* capsule);
    bool release_at_finalisation();
    PyObject* do_create(PyObject* spec);
    int do_exec(PyObject* module);
    bool exec_steps(Init& init);
    bool make_constants();
    bool make_code_objects();
    void drop_state();
    void release_all();
    bool watch_globals();
    void unwatch_globals();
    static int globals_changed(PyDict_WatchEvent event, PyObject* dict, PyObject* key,
                               PyObject* value);

    PyModuleDef def_{};
    PyModuleDef_Slot slots_[3]{};

    ref module_;
    ref own_class_;
    ref globals_;
    ref builtins_;
    std::int64_t interpreter_ = -1;
    bool ready_ = false;
    bool debug_ = true;
    std::vector<ref> frame_names_;
    std::vector<ref> strs_;
    std::vector<ref> values_;
    std::vector<ref> classes_;
    std::vector<ref> kept_;
    std::vector<PyObject*> global_cache_;  // borrowed from globals_
    std::vector<AttrCache> attr_cache_;
    AttrCache with_cache_[kMaxLine][2];
    int watcher_ = -1;
    std::vector<ref> codes_;     // one per function
    std::vector<ref> defaults_;  // one per function (empty when none)
    std::vector<std::string> entries_;  // traceback entry name per function
    ref source_path_;
    // Traceback code objects by line; a def line serves both the function's
    // binding errors and the module-level statement that creates it.  The
    // frame made from the code is kept too: a frame that never runs is only
    // ever read by the tracebacks that hold it.
    struct EntryCode {
        const std::string* entry = nullptr;
        ref code;
        PyObject* globals = nullptr;  // of `frame`
        ref frame;
    };
    EntryCode tb_codes_[kMaxLine];
    std::string init_entry_;
};

// ---------------------------------------------------------------------------
// Module body context: the statements run by the exec step.

class Init {
public:
    Init(Module& m) : m(m) {}
    Module& m;

    // The line of the module-level statement being run, for the
    // initialisation traceback entry if it fails (0: no entry is due).
    void set_line(int line) { line_ = line; }
    int line() const { return line_; }

    // `import name as bind`
    bool import(int line, int name, int bind);
    // `from module import names...` at relative `level`, binding each name.
    bool import_from(int line, int module, std::initializer_list<int> names, int level);
    // Bind a module global.
    bool bind(int name, ref value);
    // Bind a class the module defines: its instances are the module's own
    // (see Module::owns).
    bool bind_class(int name, ref cls);
    // Keep an object as the constant `index` of Module::kept (an index below
    // ModuleSpec::kept_count, each given once).
    bool keep(int index, ref value);
    // Build the function object of function table entry `i`.
    ref function(int i);

private:
    int line_ = 1;
};

// ---------------------------------------------------------------------------
// Calls.

// Call with an argument array: `n` values, of which the last `kwnames` ones
// are keywords; args[-1] must be writable scratch space.  The callee's own
// vectorcall when it has one; everything else in call_slow.
ref call_slow(PyObject* f, PyObject* const* args, size_t n, PyObject* kwnames);
// An empty result: SystemError when the callee set no exception.
ref call_failed();
LF_INLINE ref call_stack(PyObject* f, PyObject* const* args, size_t n, PyObject* kwnames) {
    PyTypeObject* t = Py_TYPE(f);
    if (PyType_HasFeature(t, Py_TPFLAGS_HAVE_VECTORCALL)) {
        vectorcallfunc vc;
        std::memcpy(&vc, reinterpret_cast<char*>(f) + t->tp_vectorcall_offset, sizeof vc);
        if (vc) {
            const size_t npos = n - size_t(kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
            PyObject* r = vc(f, args, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
            if (r) [[likely]] return ref::steal(r);
            return call_failed();
        }
    }
    return call_slow(f, args, n, kwnames);
}
inline constexpr size_t kMaxArgs = 8;

// Calls keep their argument arrays on the stack, with a free slot in front
// (so callees may use PY_VECTORCALL_ARGUMENTS_OFFSET): up to kMaxArgs
// arguments, the object of a method call included.  Longer calls take the
// out-of-line path, which gets its array from the heap; the size is known
// where the call is written, so the test costs nothing on the short ones.
// `self` (may be null) goes in front of `args`.
ref call_heap(PyObject* f, PyObject* self, std::initializer_list<PyObject*> args,
              PyObject* kwnames);
ref no_memory();

// `o` and then `args`: the arguments of a method called with the object
// first.  Only for fits(): callers with more arguments use call_heap.
struct SelfArgs {
    static constexpr bool fits(size_t nargs) { return nargs + 1 <= kMaxArgs; }
    LF_INLINE SelfArgs(PyObject* o, std::initializer_list<PyObject*> rest) : n(rest.size() + 1) {
        stack[0] = nullptr;
        stack[1] = o;
        size_t i = 2;
        for (PyObject* a : rest) stack[i++] = a;
    }
    PyObject* const* args() const { return stack + 1; }
    PyObject* stack[kMaxArgs + 1];
    size_t n;
};

// Call with positional arguments; `kwnames` (a constant tuple) names the
// trailing arguments.
LF_INLINE ref call(PyObject* f, std::initializer_list<PyObject*> args, PyObject* kwnames = nullptr) {
    if (args.size() > kMaxArgs) [[unlikely]] return call_heap(f, nullptr, args, kwnames);
    // Only the slots in use are written: the callee reads no further.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    PyObject* stack[kMaxArgs + 1];
    stack[0] = nullptr;
    size_t i = 1;
    for (PyObject* a : args) stack[i++] = a;
    return call_stack(f, stack + 1, args.size(), kwnames);
#pragma GCC diagnostic pop
}
LF_INLINE ref call(const ref& f, std::initializer_list<PyObject*> args, PyObject* kwnames = nullptr) {
    return call(f.get(), args, kwnames);
}

// ---------------------------------------------------------------------------
// Call context handed to a body: the module, the function, and the line of
// the statement being run (for the traceback entry if it fails).

class Call {
public:
    Call(Module& m, const FuncSpec& fn, const std::string& entry, PyObject* globals,
         PyObject* builtins)
        : m(m),
          fn(fn),
          entry_(entry),
          globals_(globals),
          builtins_(builtins),
          // A function left over from a failed initialisation has a dict of
          // its own, which the cache does not describe.
          globals_cache_(globals == m.globals() && m.caches_globals() ? m.cached_globals()
                                                                      : nullptr),
          attr_cache_(m.attr_caches()) {}

    Module& m;
    const FuncSpec& fn;

    // The line of the statement being run: the traceback entry of a failure
    // names it.
    void set_line(int line) { line_ = line; }
    int line() const { return line_; }

    PyObject* str(int i) const { return m.str(i); }
    PyObject* value(int i) const { return m.value(i); }
    PyObject* kept(int i) const { return m.kept(i); }

    // Module-global lookup at the moment of use: globals, then builtins.
    LF_INLINE ref global(int name) const {
        if (globals_cache_)
            if (PyObject* hit = globals_cache_[name]) return ref::borrow(hit);
        return global_slow(name);
    }
    // o.<text name>, with the result of the last lookup of that name kept for
    // the next one while it is still what a fresh lookup would give.
    LF_INLINE ref attr(PyObject* o, int name) const {
        const Module::AttrCache& e = attr_cache_[name];
        PyTypeObject* t = Py_TYPE(o);
        if (t == &PyModule_Type) {
            if (e.value && e.dict == module_dict(o)) return ref::borrow(e.value);
        } else if (e.data_get && e.type == t && e.version == t->tp_version_tag) {
            ref held = ref::borrow(e.descr);  // the getter may change the type
            return ref::steal(e.data_get(held.get(), o, reinterpret_cast<PyObject*>(t)));
        }
        return attr_slow(o, name);
    }
    LF_INLINE ref attr(const ref& o, int name) const { return attr(o.get(), name); }
    // o.<text name>(args...) without making a bound method.
    LF_INLINE ref call_method(PyObject* o, int name, std::initializer_list<PyObject*> args) const {
        const Module::AttrCache& e = attr_cache_[name];
        PyTypeObject* t = Py_TYPE(o);
        if (t == &PyModule_Type) {
            if (e.value && e.dict == module_dict(o)) {
                ref fn = ref::borrow(e.value);  // held while it runs
                return call(fn, args);
            }
        } else if (e.plain_method && e.type == t && e.version == t->tp_version_tag) {
            ref fn = ref::borrow(e.descr);  // held while it runs
            if (!SelfArgs::fits(args.size())) [[unlikely]] return call_heap(fn.get(), o, args, nullptr);
            SelfArgs with_self(o, args);
            return call_stack(fn.get(), with_self.args(), with_self.n, nullptr);
        }
        return call_method_slow(o, name, args);
    }
    // Add this function's traceback entry at the current line to the
    // pending exception.
    void add_traceback_entry() const { m.add_traceback(entry_, line_); }
    // `raise e` at `line`, for the exception pending at the current line and
    // caught as `e` by an `except` clause: it keeps the entry of the line
    // that raised it and leaves the function again from `line`.  Returns the
    // empty result for the body to return.
    ref raise_again(int line) {
        add_traceback_entry();
        set_line(line);
        return {};
    }

private:
    ref global_slow(int name) const;
    ref attr_slow(PyObject* o, int name) const;
    ref call_method_slow(PyObject* o, int name, std::initializer_list<PyObject*> args) const;
    const std::string& entry_;
    int line_ = 0;
    PyObject* globals_;
    PyObject* builtins_;
    PyObject* const* globals_cache_;  // null: look every global up
    Module::AttrCache* attr_cache_;
};

// ---------------------------------------------------------------------------
// Python operations used by the bodies.  Each returns an empty ref (or false,
// or -1) with an exception set on failure.

ref attr(PyObject* o, PyObject* name);
inline ref attr(const ref& o, PyObject* name) { return attr(o.get(), name); }
// o.name = value, for a constant (interned, exact str) name: the type's own
// setter, as PyObject_SetAttr would call it once it has checked the name.
LF_INLINE bool set_attr(PyObject* o, PyObject* name, PyObject* value) {
    if (setattrofunc set = Py_TYPE(o)->tp_setattro) return set(o, name, value) == 0;
    return PyObject_SetAttr(o, name, value) == 0;
}


LF_INLINE int truth(PyObject* o) {
    if (o == Py_True) return 1;
    if (o == Py_False || o == Py_None) return 0;
    return PyObject_IsTrue(o);
}
// a == k for a constant exact int k, as a truth value.
int equals_int_slow(PyObject* a, PyObject* k);
LF_INLINE int equals_int(PyObject* a, PyObject* k) {
    if (a == k) return 1;
    if (PyLong_CheckExact(a) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(a)))
        return PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(a)) ==
               PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(k));
    return equals_int_slow(a, k);
}
// a == text, for a constant text: characters for an exact str, else `==`.
int equals_text_slow(PyObject* a, PyObject* text);
LF_INLINE int equals_text(PyObject* a, PyObject* text) {
    if (a == text) return 1;
    if (PyUnicode_CheckExact(a)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
        const int kind = PyUnicode_KIND(a);
        return n == PyUnicode_GET_LENGTH(text) && kind == PyUnicode_KIND(text) &&
               std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(text), size_t(n) * size_t(kind)) == 0;
    }
    return equals_text_slow(a, text);
}
// len(o): a tuple's size in place, anything else through the protocol.
LF_INLINE Py_ssize_t length(PyObject* o) {
    return PyTuple_CheckExact(o) ? PyTuple_GET_SIZE(o) : PyObject_Size(o);
}

// raise obj
void raise(PyObject* obj);
// Unpack exactly out.size() values.
bool unpack(PyObject* v, std::span<ref> out);
// o[k] for a constant int k (`kobj` is the same int as a Python object).
ref item(PyObject* o, Py_ssize_t k, PyObject* kobj);
// o[key]: a plain dict directly, anything else through Python's subscription.
ref item(PyObject* o, PyObject* key);
// o[slice] through the mapping protocol only.
ref slice(PyObject* o, PyObject* sliceobj);
// New list or tuple holding the given objects.
ref new_list(std::initializer_list<PyObject*> items);
ref new_tuple(std::initializer_list<PyObject*> items);
// a + b for two exact str.
ref concat(PyObject* a, PyObject* b);
// Raise an instance of `cls` made with one argument.
void raise_new(PyObject* cls, PyObject* arg);
// UnboundLocalError for a local that holds no value.
void unbound_local(const char* name);

// The steps of a `with` statement, taken by with_block() below and nothing
// else: enter() runs the lookups and __enter__, leave() or fail() end it.
class WithStatement {
    template <class Body>
    friend ref with_block(Call& c, int line, const ref& manager, Body&& body);

    WithStatement() = default;
    WithStatement(const WithStatement&) = delete;
    WithStatement& operator=(const WithStatement&) = delete;
    ~WithStatement() { restore(); }

    bool enter(Call& c, const ref& manager);
    // Normal way out: __exit__(None, None, None), result ignored.
    bool leave();
    // The body failed: adds the entry of the failing body statement, then
    // returns 1 when __exit__ swallowed the exception, 0 when it propagates
    // (set again), -1 when __exit__ itself failed.
    int fail(Call& c);

    static bool special(Call& c, PyObject* mgr, Module::FrameName name, ref& fn, bool& pass_self);
    ref call_exit(PyObject* type, PyObject* value, PyObject* tb);
    void restore();
    ref exit_;
    ref self_;  // the manager, when exit_ is an unbound method
    PyObject* handled_ = nullptr;  // owned; saved by fail()
    bool active_ = false;          // handled_ is to be put back
};

// `with manager: <body>` at `line`.  __exit__ and __enter__ are looked up on
// the manager's type and __enter__ is called; then `body` runs: a callable
// returning `ref`, empty with an exception set when one of its statements
// fails (so LF_TRY inside it leaves the block, not the function).  However
// the body ends, __exit__ runs as the statement runs it:
// - the body gave a value: __exit__(None, None, None), its result ignored;
//   the body's value comes back, or nothing when __exit__ raised;
// - a body statement raised: its entry is added at the body's current line
//   and __exit__(type, exc, tb) is called with the exception as the one
//   being handled.  Empty when __exit__ raised or let the exception go on;
//   None when it swallowed it: the statement is done, and what follows it
//   runs (for a block that ends its function, None is the function's
//   result).
// The current line is `line` again on every way out, for the entry of an
// exception that leaves the statement.
template <class Body>
ref with_block(Call& c, int line, const ref& manager, Body&& body) {
    c.set_line(line);
    WithStatement scope;
    if (!scope.enter(c, manager)) return {};
    ref result = body();
    if (!result) {
        const int swallowed = scope.fail(c);
        c.set_line(line);
        return swallowed == 1 ? none() : ref();
    }
    c.set_line(line);
    if (!scope.leave()) return {};
    return result;
}

}  // namespace lf

// A module's table of texts from an X-macro list of (identifier, text):
// `enum S` with one `s_<identifier>` per entry, and `kStrings` in the same
// order, for ModuleSpec::strings.
#define LF_STRING_ID(id, text) s_##id,
#define LF_STRING_TEXT(id, text) text,
#define LF_STRING_TABLE(LIST)                                   \
    enum S : int { LIST(LF_STRING_ID) s_count };                \
    constexpr const char* kStrings[] = {LIST(LF_STRING_TEXT)};  \
    static_assert(std::size(kStrings) == s_count)

// A module's other constants from an X-macro list of (identifier, Value):
// `enum V` with one `v_<identifier>` per entry, and `kValues` in the same
// order, for ModuleSpec::values.
#define LF_VALUE_ID(id, value) v_##id,
#define LF_VALUE_ENTRY(id, value) value,
#define LF_VALUE_TABLE(LIST)                                    \
    enum V : int { LIST(LF_VALUE_ID) v_count };                 \
    constexpr ::lf::Value kValues[] = {LIST(LF_VALUE_ENTRY)};   \
    static_assert(std::size(kValues) == v_count)

// The built-in classes a module captures, from an X-macro list of their
// names: `enum B` with one `b_<name>` per entry, and `kBuiltinClasses` in the
// same order, for ModuleSpec::builtin_classes.
#define LF_BUILTIN_ID(name) b_##name,
#define LF_BUILTIN_TEXT(name) #name,
#define LF_BUILTIN_TABLE(LIST)                                          \
    enum B : int { LIST(LF_BUILTIN_ID) b_count };                       \
    constexpr const char* kBuiltinClasses[] = {LIST(LF_BUILTIN_TEXT)};  \
    static_assert(std::size(kBuiltinClasses) == b_count)

// The exported init function of a module, PyInit_<name>: makes the module's
// process-wide state once and hands its definition to the interpreter.
#define LF_MODULE_INIT(name, spec)                              \
    static_assert(lf::valid_module(spec));                      \
    PyMODINIT_FUNC PyInit_##name(void) {                        \
        static lf::Module* module = new lf::Module(spec);       \
        return module->init();                                  \
    }

// Statement helpers for bodies returning `ref`: evaluate, and return from the
// body with the pending exception when the result is empty or the truth
// test failed.
#define LF_TRY(...)                              \
    ({                                           \
        auto lf_value_ = (__VA_ARGS__);          \
        if (!lf_value_) return {};               \
        std::move(lf_value_);                    \
    })
#define LF_TRUTH(...)                            \
    ({                                           \
        int lf_truth_ = (__VA_ARGS__);           \
        if (lf_truth_ < 0) return {};            \
        lf_truth_ != 0;                          \
    })
