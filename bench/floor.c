/* The reader's OpenCV path written by hand in C, with every global and
 * attribute looked up once in advance (`setup`) instead of at each use.
 *
 * It is not a correct implementation: a rebound global or a changed module
 * attribute goes unseen, it takes positional arguments only and it adds no
 * traceback entries.  It is what remains of a call when the lookups, the
 * binding and the error bookkeeping cost nothing: the stand-ins' own work,
 * the calls into them and the reference counting.  bench/run.py times it
 * against the plain-Python module as the floor of the OpenCV row.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <string.h>

/* Runs one image load as a fixed chain of calls to objects that `setup` stores in these static
   pointers, so `picload` refuses to run until `setup` has filled them. `picload` checks that the
   path exists, tests its lowered extension, decodes, wraps the result as an array, inspects its
   shape and optionally converts the channels. Each result feeds the next step through one small
   argument array. A null return means a Python exception is pending, and the statics own their
   references for the life of the process. */
static PyObject *exists_, *splitext_, *lower_, *imread_, *flag_, *asarray_, *shape_, *bgr_to_rgb_;
static PyObject *four_;

static PyObject *setup(PyObject *self, PyObject *args) {
    PyObject **slots[] = {&exists_, &splitext_, &lower_, &imread_, &flag_, &asarray_, &shape_,
                          &bgr_to_rgb_};
    PyObject *given[8];
    if (!PyArg_ParseTuple(args, "OOOOOOOO", &given[0], &given[1], &given[2], &given[3],
                          &given[4], &given[5], &given[6], &given[7]))
        return NULL;
    /* `shape()` calls this slot with no null test of its own, so the check has to happen here,
       before any static is replaced. */
    if (!Py_TYPE(given[6])->tp_descr_get) {
        PyErr_SetString(PyExc_TypeError, "shape must be a descriptor");
        return NULL;
    }
    /* Takes the new reference before dropping the old one, so `setup` may be called again, even
       with the same objects. */
    for (int i = 0; i < 8; ++i) Py_XSETREF(*slots[i], Py_NewRef(given[i]));
    if (!four_ && !(four_ = PyLong_FromLong(4))) return NULL;
    Py_RETURN_NONE;
}

/* f(args[0], ..., args[n-1]); args[-1] is writable.  Straight through the
 * callee's vectorcall slot when it has one. */
static inline PyObject *call(PyObject *f, PyObject **args, size_t n) {
    PyTypeObject *t = Py_TYPE(f);
    if (PyType_HasFeature(t, Py_TPFLAGS_HAVE_VECTORCALL)) {
        /* The type flag only promises that the slot exists at this offset; a single object may
           still hold null there, which falls through to the general call below. */
        vectorcallfunc vc = *(vectorcallfunc *)((char *)f + t->tp_vectorcall_offset);
        if (vc) return vc(f, args, n | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
    }
    return PyObject_Vectorcall(f, args, n | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
}

static inline int truth(PyObject *o) {
    if (o == Py_True) return 1;
    if (o == Py_False || o == Py_None) return 0;
    return PyObject_IsTrue(o);
}

/* Runs the getter as `image.shape` would, without a name lookup. Returns a new reference that the
   caller must release. */
static PyObject *shape(PyObject *image) {
    return Py_TYPE(shape_)->tp_descr_get(shape_, image, (PyObject *)Py_TYPE(image));
}

static PyObject *picload(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (!exists_) {
        PyErr_SetString(PyExc_RuntimeError, "setup() first");
        return NULL;
    }
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "picload() takes 1 to 3 positional arguments");
        return NULL;
    }
    PyObject *path = args[0];
    PyObject *is_rgb = nargs > 1 ? args[1] : Py_False;
    PyObject *is_nvimgcodec = nargs > 2 ? args[2] : Py_False;
    if (!PyUnicode_CheckExact(path)) {
        PyErr_SetString(PyExc_TypeError, "expected str");
        return NULL;
    }
    /* Slot 0 is the scratch space callees may overwrite, hence `stack + 1` at each call. The
       entries are borrowed, so each object must outlive the call that uses it. */
    PyObject *stack[3] = {NULL, path, NULL};

    PyObject *r = call(exists_, stack + 1, 1);
    if (!r) return NULL;
    int found = truth(r);
    Py_DECREF(r);
    /* -1 means the truth test raised, and that exception is left as it is; only a plain false
       becomes FileNotFoundError. */
    if (found <= 0) {
        if (found == 0) PyErr_SetObject(PyExc_FileNotFoundError, path);
        return NULL;
    }

    PyObject *parts = call(splitext_, stack + 1, 1);
    if (!parts) return NULL;
    if (!PyTuple_CheckExact(parts) || PyTuple_GET_SIZE(parts) != 2) {
        Py_DECREF(parts);
        PyErr_SetString(PyExc_ValueError, "splitext gave no pair");
        return NULL;
    }
    /* Both items are borrowed from the tuple, so they need their own references before it is
       released. */
    PyObject *filename = Py_NewRef(PyTuple_GET_ITEM(parts, 0));
    PyObject *ext = Py_NewRef(PyTuple_GET_ITEM(parts, 1));
    Py_DECREF(parts);
    stack[1] = ext;
    PyObject *lowered = call(lower_, stack + 1, 1);
    Py_DECREF(ext);
    Py_DECREF(filename);
    if (!lowered) return NULL;
    /* The one-byte kind makes four characters exactly four bytes, so `memcmp` stays in bounds.
       ".jpeg" stops at the length test, ".png" at the comparison. */
    int is_exr = PyUnicode_CheckExact(lowered) && PyUnicode_GET_LENGTH(lowered) == 4 &&
                 PyUnicode_KIND(lowered) == PyUnicode_1BYTE_KIND &&
                 memcmp(PyUnicode_DATA(lowered), ".exr", 4) == 0;
    Py_DECREF(lowered);
    int nv = truth(is_nvimgcodec);
    /* A failed truth test (-1) also enters here but keeps its own exception. */
    if (is_exr || nv != 0) {
        if (nv >= 0) PyErr_SetString(PyExc_NotImplementedError, "OpenCV path only");
        return NULL;
    }

    /* Slot 1 still points at the released extension, so it must be reset before the next call. */
    stack[1] = path;
    stack[2] = flag_;
    PyObject *decoded = call(imread_, stack + 1, 2);
    if (!decoded) return NULL;
    if (decoded == Py_None) {
        Py_DECREF(decoded);
        PyErr_SetObject(PyExc_RuntimeError, path);
        return NULL;
    }
    stack[1] = decoded;
    PyObject *image = call(asarray_, stack + 1, 1);
    Py_DECREF(decoded);
    if (!image) return NULL;

    PyObject *s = shape(image);
    if (!s) goto fail;
    Py_ssize_t ndim = PyTuple_CheckExact(s) ? PyTuple_GET_SIZE(s) : PyObject_Size(s);
    Py_DECREF(s);
    if (ndim < 0) goto fail;
    if (ndim != 2) {
        /* The first result is already released, so the shape is fetched again. For (480, 640, 3)
           the count is 3, `alpha` is 0 and loading goes on; (480, 640, 4) is refused. */
        s = shape(image);
        if (!s) goto fail;
        PyObject *count = PyTuple_CheckExact(s) && PyTuple_GET_SIZE(s) > 2
                              ? Py_NewRef(PyTuple_GET_ITEM(s, 2))
                              : NULL;
        Py_DECREF(s);
        if (!count) {
            PyErr_SetString(PyExc_IndexError, "shape has no third entry");
            goto fail;
        }
        /* Cheapest test first: identity, then the value of a compact int, then a full comparison,
           which can return -1 with an exception set. */
        int alpha = count == four_ ? 1
                    : PyLong_CheckExact(count) && PyUnstable_Long_IsCompact((PyLongObject *)count)
                        ? PyUnstable_Long_CompactValue((PyLongObject *)count) == 4
                        : PyObject_RichCompareBool(count, four_, Py_EQ);
        Py_DECREF(count);
        if (alpha != 0) {
            if (alpha > 0) PyErr_SetString(PyExc_NotImplementedError, "three channels only");
            goto fail;
        }
    } else {
        PyErr_SetString(PyExc_NotImplementedError, "three channels only");
        goto fail;
    }
    int rgb = truth(is_rgb);
    if (rgb < 0) goto fail;
    if (rgb) {
        stack[1] = image;
        PyObject *converted = call(bgr_to_rgb_, stack + 1, 1);
        Py_DECREF(image);
        /* A failed conversion is null here, which passes its exception on. */
        return converted;
    }
    return image;

/* Reached only once `image` is owned and an exception is set. */
fail:
    Py_DECREF(image);
    return NULL;
}

static PyMethodDef methods[] = {
    {"setup", setup, METH_VARARGS,
     "setup(exists, splitext, lower, imread, flag, asarray, shape, bgr_to_rgb)"},
    {"picload", (PyCFunction)(void (*)(void))picload, METH_FASTCALL, "picload(path, is_rgb=False)"},
    {NULL, NULL, 0, NULL},
};

/* The size of -1 says the module keeps its state in globals, as the statics above do. */
static struct PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "floor", "The reader's OpenCV path with every lookup made in advance.",
    -1, methods,
};

PyMODINIT_FUNC PyInit_floor(void) { return PyModule_Create(&definition); }
