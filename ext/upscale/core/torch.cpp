// lumera.upscale.core.torch: super-resolution with PyTorch models loaded
// through spandrel.
//
// TorchUpscaler loads a checkpoint onto a device and upscales CuPy images one
// at a time: pre_process turns a BGR image into the model's input tensor,
// the network runs with gradients off, post_process turns the output back
// into a BGR image.  Every statement records its source line for the
// traceback.
#include "frame.hpp"

namespace {

using namespace lf;

// Each entry pairs a C++ identifier with the text it stands for; code below uses the identifier
// with an s_ prefix. The two differ where the text can't be an identifier, so s_cuda_colon is
// "cuda:" and s_color_bgr is "color.bgr".
#define TORCH_STRINGS(X)                                                           \
    X(io, "io") X(BytesIO, "BytesIO") X(cupy, "cupy") X(cp, "cp") X(torch, "torch") \
    X(spandrel, "spandrel") X(Architecture, "Architecture")                        \
    X(ImageModelDescriptor, "ImageModelDescriptor") X(ModelLoader, "ModelLoader")  \
    X(ModelTiling, "ModelTiling") X(SizeRequirements, "SizeRequirements")          \
    X(color_bgr, "color.bgr") X(bgr_to_rgb, "bgr_to_rgb") X(rgb_to_bgr, "rgb_to_bgr") \
    X(transform_resize, "transform.resize") X(INTER_AUTO, "INTER_AUTO")            \
    X(resize, "resize") X(utils_dlpack, "utils.dlpack") X(to_cupy, "to_cupy")      \
    X(to_tensor, "to_tensor") X(utils_dtypes, "utils.dtypes")                      \
    X(to_float32, "to_float32") X(TorchUpscaler, "TorchUpscaler")                  \
    X(module_name, "lumera.upscale.core.torch") X(load, "load")                    \
    X(weights_only, "weights_only")                                                \
    X(no_source, "Model or model_path must be provided")                           \
    X(load_from_state_dict, "load_from_state_dict") X(model, "model")              \
    X(cuda_colon, "cuda:") X(colon, ":") X(device_id, "device_id")                 \
    X(device, "device") X(to, "to") X(eval, "eval") X(scale, "scale")              \
    X(size_requirements, "size_requirements") X(tiling, "tiling")                  \
    X(architecture, "architecture") X(purpose, "purpose") X(cuda, "cuda")          \
    X(Device, "Device") X(FaceSR, "FaceSR") X(minimum, "minimum")                  \
    X(shape, "shape") X(interpolation, "interpolation") X(no_grad, "no_grad")      \
    X(_get, "_get") X(pre_process, "pre_process") X(post_process, "post_process")  \
    X(__init__, "__init__") X(get, "get")

LF_STRING_TABLE(TORCH_STRINGS);

enum V : int { v_zero, v_two, v_true, v_count };
// Entries are looked up by the V enumerators, so they must stay in that order. The assertion below
// checks the number of entries, not their order.
constexpr Value kValues[] = {
    {.kind = Value::Int, .number = 0}, {.kind = Value::Int, .number = 2}, {.kind = Value::True}};
static_assert(std::size(kValues) == v_count);

// Tuples and slices, kept in this order.
enum K : int { k_kw_weights_only, k_kw_interpolation, k_kw_device, k_upto2, k_no_bases, k_count };

enum B : int { b_ValueError, b_AssertionError, b_count };
constexpr const char* kBuiltinClasses[] = {"ValueError", "AssertionError"};
static_assert(std::size(kBuiltinClasses) == b_count);

// Function table indices.
enum F : int { f_init, f_pre_process, f_post_process, f_get, f__get, f_count };

// ---------------------------------------------------------------------------
// Device scope: `with cp.cuda.Device(self.device_id):` around a body.

ref device_manager(Call& c, PyObject* self) {
    // The id comes from self.device_id, which load_model sets, so the constructor must have got
    // that far before a device scope can open.
    ref cp = LF_TRY(c.global(s_cp));
    ref cuda = LF_TRY(c.attr(cp, s_cuda));
    ref id = LF_TRY(c.attr(self, s_device_id));
    ref device_cls = LF_TRY(c.attr(cuda, s_Device));
    return call(device_cls, {id.get()});
}

// Runs `body` inside the device scope opened at `line`.  A body failure
// swallowed by __exit__ makes the method return None.
template <class Body>
ref in_device_scope(Call& c, PyObject* self, int line, Body&& body) {
    // The line is set to the `with` statement's before entering and again before either way of
    // leaving, because the body moves c.line on and an error from __exit__ belongs to the `with`
    // line.
    c.line = line;
    ref manager = LF_TRY(device_manager(c, self));
    With scope;
    if (!scope.enter(c, manager)) return {};
    ref result = body();
    if (!result) {
        // A result of 1 means __exit__ swallowed the exception, and the method then yields None.
        // Any other result returns an empty ref, so the caller sees the failure.
        int swallowed = scope.fail(c);
        c.line = line;
        return swallowed == 1 ? none() : ref();
    }
    c.line = line;
    // If leaving the scope fails after a good body, the finished result is dropped and the failure
    // is reported instead.
    if (!scope.leave()) return {};
    return result;
}

// ---------------------------------------------------------------------------
// __init__(self, model_path=None, model_bytes=None, device="cuda")

ref load_model(Call& c, PyObject* self, PyObject* model_path, PyObject* model_bytes,
               PyObject* device) {
    ref state_dict;
    // model_bytes wins when both sources are given. The test is against None, not for truth, so
    // empty bytes or an empty path still count as given and go on to torch.load.
    if (model_bytes != Py_None) {
        c.line = 22;
        ref bytes_io = LF_TRY(c.global(s_BytesIO));
        ref _model_bytes = LF_TRY(call(bytes_io, {model_bytes}));
        c.line = 23;
        ref torch = LF_TRY(c.global(s_torch));
        ref load = LF_TRY(c.attr(torch, s_load));
        // The kept tuple names the trailing argument, making this load(_model_bytes,
        // weights_only=True). That flag restricts what torch.load will unpickle, so a checkpoint
        // holding arbitrary Python objects is refused with an error.
        state_dict = LF_TRY(
            call(load, {_model_bytes.get(), c.value(v_true)}, c.kept(k_kw_weights_only)));
    } else if (model_path != Py_None) {
        c.line = 25;
        ref torch = LF_TRY(c.global(s_torch));
        ref load = LF_TRY(c.attr(torch, s_load));
        state_dict =
            LF_TRY(call(load, {model_path, c.value(v_true)}, c.kept(k_kw_weights_only)));
    } else {
        c.line = 27;
        raise_new(c.m.builtin_class(b_ValueError), c.str(s_no_source));
        return {};
    }

    c.line = 29;
    ref loader_cls = LF_TRY(c.global(s_ModelLoader));
    ref loader = LF_TRY(call(loader_cls, {}));
    ref descriptor = LF_TRY(c.call_method(loader.get(), s_load_from_state_dict,
                                            {state_dict.get()}));
    // The descriptor is stored before its type is checked, so self.model is already set if the
    // assertion below fails.
    if (!set_attr(self, c.str(s_model), descriptor.get())) return {};

    // This is a Python assert statement: the check is skipped when the debug flag is off.
    // PyObject_IsInstance has three outcomes, and -1 means the check itself raised, which must not
    // be taken for a match.
    if (c.m.debug()) {
        c.line = 30;
        ref model = LF_TRY(c.attr(self, s_model));
        ref cls = LF_TRY(c.global(s_ImageModelDescriptor));
        int ok = PyObject_IsInstance(model.get(), cls.get());
        if (ok < 0) return {};
        if (!ok) {
            raise(c.m.builtin_class(b_AssertionError));
            return {};
        }
    }

    c.line = 32;
    // PyUnicode_Contains returns -1 on error, so that case is handled before the value is used as
    // a yes or no.
    int indexed = PyUnicode_Contains(device, c.str(s_cuda_colon));
    if (indexed < 0) return {};
    if (indexed) {
        c.line = 33;
        // The number after the last colon is the index: "cuda:1" splits into "cuda" and "1" and
        // gives 1. "cuda:" leaves an empty last piece, which raises ValueError. `last` is borrowed
        // from `pieces`, so the list must outlive the conversion.
        ref pieces = LF_TRY(ref::steal(PyUnicode_Split(device, c.str(s_colon), -1)));
        PyObject* last = PyList_GET_ITEM(pieces.get(), PyList_GET_SIZE(pieces.get()) - 1);
        ref id = LF_TRY(ref::steal(PyLong_FromUnicodeObject(last, 10)));
        if (!set_attr(self, c.str(s_device_id), id.get())) return {};
    } else {
        c.line = 35;
        // Any string without "cuda:" gives index 0, including plain "cuda" and "cpu". The CuPy
        // scopes opened by the other methods then use device 0.
        if (!set_attr(self, c.str(s_device_id), c.value(v_zero))) return {};
    }

    c.line = 37;
    ref torch = LF_TRY(c.global(s_torch));
    ref device_cls = LF_TRY(c.attr(torch, s_device));
    // torch parses the whole device string itself, apart from the index worked out above.
    // self.device places the network and the input tensor, while self.device_id selects the CuPy
    // device, so the two have to agree.
    ref torch_device = LF_TRY(call(device_cls, {device}));
    if (!set_attr(self, c.str(s_device), torch_device.get())) return {};

    c.line = 38;
    ref model = LF_TRY(c.attr(self, s_model));
    ref target = LF_TRY(c.attr(self, s_device));
    ref moved = LF_TRY(c.call_method(model.get(), s_to, {target.get()}));
    // eval() switches layers such as dropout and batch normalisation to inference behaviour. Its
    // return value is dropped, and self.model keeps the descriptor stored earlier.
    LF_TRY(c.call_method(moved.get(), s_eval, {}));

    // The order of these names fixes the traceback lines: the counter starts at 38 and goes up
    // before each copy, so scale is reported at 39 and purpose at 43. pre_process_body later reads
    // purpose and size_requirements from self.
    constexpr int kCopied[] = {s_scale, s_size_requirements, s_tiling, s_architecture, s_purpose};
    c.line = 38;
    for (int name : kCopied) {
        ++c.line;  // 39 to 43, one attribute each
        ref descr = LF_TRY(c.attr(self, s_model));
        ref value = LF_TRY(c.attr(descr, name));
        if (!set_attr(self, c.str(name), value.get())) return {};
    }
    return none();
}

ref init(Call& c, PyObject* const* args) {
    // The new instance is filled in and each attribute read back about once:
    // not worth giving it a dict.
    c.keep_values_inline = true;
    ref done = load_model(c, args[0], args[1], args[2], args[3]);
    if (done) return done;
    // except Exception as e: raise e
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        c.entry();
        c.line = 46;
    }
    return {};
}

// ---------------------------------------------------------------------------
// pre_process(self, input_image) and post_process(self, output_tensor)

ref pre_process_body(Call& c, PyObject* self, PyObject* image_arg) {
    ref input_image = ref::borrow(image_arg);

    c.line = 53;
    ref purpose = LF_TRY(c.attr(self, s_purpose));
    // Other purposes skip the resize and go straight to the colour conversion.
    if (LF_TRUTH(equals_text(purpose.get(), c.str(s_FaceSR)))) {
        c.line = 54;
        ref requirements = LF_TRY(c.attr(self, s_size_requirements));
        ref required_size = LF_TRY(c.attr(requirements, s_minimum));

        // if required_size and input_image.shape[:2] != (required_size, required_size):
        // a minimum of 0 means none, and such a model takes the image as it is.
        c.line = 55;
        bool must_resize = LF_TRUTH(truth(required_size.get()));
        // The shape is read only when a minimum exists. With a minimum of 512, an image of shape
        // (480, 640, 3) gives (480, 640), which differs from (512, 512) and is resized; a 512 by
        // 512 image is left alone.
        if (must_resize) {
            ref shape = LF_TRY(c.attr(input_image, s_shape));
            ref hw = LF_TRY(slice(shape.get(), c.kept(k_upto2)));
            ref square = LF_TRY(new_tuple({required_size.get(), required_size.get()}));
            ref differs =
                LF_TRY(ref::steal(PyObject_RichCompare(hw.get(), square.get(), Py_NE)));
            must_resize = LF_TRUTH(truth(differs.get()));
        }
        if (must_resize) {
            c.line = 56;
            ref resize = LF_TRY(c.global(s_resize));
            ref size = LF_TRY(new_tuple({required_size.get(), required_size.get()}));
            ref inter = LF_TRY(c.global(s_INTER_AUTO));
            // The target is square whatever the input's aspect ratio, so a non-square image is
            // stretched or squeezed. The last argument is passed as interpolation=.
            input_image = LF_TRY(call(resize, {input_image.get(), size.get(), inter.get()},
                                          c.kept(k_kw_interpolation)));
        }
    }

    c.line = 58;
    ref to_rgb = LF_TRY(c.global(s_bgr_to_rgb));
    // Channels are swapped while the image is still a CuPy array, before the tensor is made;
    // post_process_body undoes this with rgb_to_bgr after converting back.
    input_image = LF_TRY(call(to_rgb, {input_image.get()}));

    c.line = 59;
    ref to_float32 = LF_TRY(c.global(s_to_float32));
    input_image = LF_TRY(call(to_float32, {input_image.get()}));

    c.line = 61;
    ref to_tensor = LF_TRY(c.global(s_to_tensor));
    ref device = LF_TRY(c.attr(self, s_device));
    // The tensor is created on self.device, where load_model moved the network, so both sit on the
    // same device for the forward pass.
    return call(to_tensor, {input_image.get(), device.get()}, c.kept(k_kw_device));
}

ref pre_process(Call& c, PyObject* const* args) {
    // The lambda captures by reference, which works because in_device_scope runs it before
    // returning. 52 is the line of the `with` statement.
    return in_device_scope(c, args[0], 52, [&] { return pre_process_body(c, args[0], args[1]); });
}

ref post_process_body(Call& c, PyObject* output_tensor) {
    c.line = 70;
    ref to_cupy = LF_TRY(c.global(s_to_cupy));
    // The tensor has to become a CuPy array first, because the channel swap works on images, not
    // tensors.
    ref output_image = LF_TRY(call(to_cupy, {output_tensor}));
    c.line = 71;
    ref to_bgr = LF_TRY(c.global(s_rgb_to_bgr));
    return call(to_bgr, {output_image.get()});
}

ref post_process(Call& c, PyObject* const* args) {
    return in_device_scope(c, args[0], 69, [&] { return post_process_body(c, args[1]); });
}

// ---------------------------------------------------------------------------
// get(self, image) and _get(self, image)

ref get(Call& c, PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* image = args[1];
    // List subclasses count as lists, but a tuple or other sequence is handed to _get as if it
    // were one image. Calling _get through self lets a subclass override it for both single images
    // and lists.
    if (!PyList_Check(image)) {
        c.line = 81;
        return c.call_method(self, s__get, {image});
    }
    c.line = 80;
    ref results = LF_TRY(ref::steal(PyList_New(0)));
    // Returns false if either the upscale or the append fails, leaving the exception set. The
    // callers then return at once, so results already collected are discarded rather than returned
    // in part.
    auto one = [&](PyObject* img) {
        ref out = c.call_method(self, s__get, {img});
        return out && PyList_Append(results.get(), out.get()) == 0;
    };
    // A list subclass may define its own __iter__, so only exact lists are walked by index; others
    // go through the iterator protocol below.
    if (PyList_CheckExact(image)) {
        // Walk by index, reading the length again before each item.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(image); ++i) {
            // _get runs arbitrary Python code that could remove this item from the list, so the
            // loop holds its own reference to it during the call.
            ref img = ref::borrow(PyList_GET_ITEM(image, i));
            if (!one(img.get())) return {};
        }
    } else {
        ref it = LF_TRY(ref::steal(PyObject_GetIter(image)));
        while (ref img = ref::steal(PyIter_Next(it.get()))) {
            if (!one(img.get())) return {};
        }
        // PyIter_Next returns null both at the end and on an error, so the error indicator has to
        // tell them apart.
        if (PyErr_Occurred()) return {};
    }
    // An empty input list gives an empty list, without touching the model.
    return results;
}

ref get_body(Call& c, PyObject* self, PyObject* image) {
    c.line = 88;
    // pre_process opens its own device scope inside the one _get already holds. It runs before
    // gradients are turned off, so no_grad covers just the network call.
    ref input_tensor = LF_TRY(c.call_method(self, s_pre_process, {image}));

    c.line = 90;
    ref torch = LF_TRY(c.global(s_torch));
    ref no_grad = LF_TRY(c.attr(torch, s_no_grad));
    ref manager = LF_TRY(call(no_grad, {}));
    ref output_tensor;
    {
        With gradients;
        if (!gradients.enter(c, manager)) return {};
        // The descriptor runs its current network the way the architecture
        // wants it run: padding to the size requirements, the right call,
        // the output cropped back and clamped.
        c.line = 91;
        // These two calls are deliberately not wrapped in LF_TRY: an early return would bypass
        // gradients.fail, which passes the error to no_grad's __exit__. A failure of either call
        // leaves output_tensor empty, and that is what the test below checks.
        ref descriptor = c.attr(self, s_model);
        if (descriptor) output_tensor = call(descriptor, {input_tensor.get()});
        if (!output_tensor) {
            int swallowed = gradients.fail(c);
            c.line = 90;
            // If the exception was swallowed, control carries on with output_tensor still empty,
            // just as Python would continue after the `with` block.
            if (swallowed != 1) return {};
        } else {
            c.line = 90;
            if (!gradients.leave()) return {};
        }
    }

    c.line = 93;
    // Reached with an empty tensor only after a swallowed exception. Python would find the local
    // unassigned here, so the same kind of error is raised.
    if (!output_tensor) {
        unbound_local("output_tensor");
        return {};
    }
    // Gradient mode has been restored by now, and post_process opens its own nested device scope
    // for the conversion.
    return c.call_method(self, s_post_process, {output_tensor.get()});
}

ref _get(Call& c, PyObject* const* args) {
    return in_device_scope(c, args[0], 87, [&] { return get_body(c, args[0], args[1]); });
}

// ---------------------------------------------------------------------------
// Tables.

constexpr Param kInitParams[] = {
    {"self"}, {"model_path", Check::str_or_none}, {"model_bytes", Check::bytes_or_none},
    {"device", Check::str}};
constexpr const char* kInitLocals[] = {"_model_bytes", "state_dict", "e"};
// These belong to the last three parameters, leaving self as the one required argument. Calling
// TorchUpscaler() with no arguments therefore gets as far as the ValueError in load_model.
constexpr Value kInitDefaults[] = {
    {.kind = Value::None}, {.kind = Value::None}, {.kind = Value::Text, .text = "cuda"}};
constexpr Annotation kInitAnnotations[] = {
    {"model_path", "str | None"}, {"model_bytes", "bytes | None"}, {"device", "str"},
    {"return", "None"}};

constexpr Param kPreParams[] = {{"self"}, {"input_image"}};
constexpr const char* kPreLocals[] = {"required_size", "input_tensor"};
constexpr Annotation kPreAnnotations[] = {{"input_image", "cp.ndarray"}, {"return", "torch.Tensor"}};

constexpr Param kPostParams[] = {{"self"}, {"output_tensor"}};
constexpr const char* kPostLocals[] = {"output_image"};
constexpr Annotation kPostAnnotations[] = {{"output_tensor", "torch.Tensor"},
                                           {"return", "cp.ndarray"}};

constexpr Param kImageParams[] = {{"self"}, {"image"}};
constexpr const char* kGetLocals[] = {"img"};
constexpr Annotation kGetAnnotations[] = {{"image", "cp.ndarray | list[cp.ndarray]"},
                                          {"return", "cp.ndarray | list[cp.ndarray]"}};
constexpr const char* k_GetLocals[] = {"input_tensor", "output_tensor", "output_image"};
constexpr Annotation k_GetAnnotations[] = {{"image", "cp.ndarray"}, {"return", "cp.ndarray"}};

// Rows must follow the order of enum F, since define_class fetches functions by index. def_line is
// the line of the `def`, in the same numbering as the c.line values: pre_process starts at 48 and
// its `with` is at 52.
constexpr FuncSpec kFunctions[] = {
    {.name = "__init__", .qualname = "TorchUpscaler.__init__", .def_line = 14,
     .params = kInitParams, .locals = kInitLocals, .defaults = kInitDefaults,
     .annotations = kInitAnnotations, .body = init},
    {.name = "pre_process", .qualname = "TorchUpscaler.pre_process", .def_line = 48,
     .params = kPreParams, .locals = kPreLocals, .annotations = kPreAnnotations,
     .body = pre_process},
    {.name = "post_process", .qualname = "TorchUpscaler.post_process", .def_line = 65,
     .params = kPostParams, .locals = kPostLocals, .annotations = kPostAnnotations,
     .body = post_process},
    {.name = "get", .qualname = "TorchUpscaler.get", .def_line = 75, .params = kImageParams,
     .locals = kGetLocals, .annotations = kGetAnnotations, .body = get},
    {.name = "_get", .qualname = "TorchUpscaler._get", .def_line = 83, .params = kImageParams,
     .locals = k_GetLocals, .annotations = k_GetAnnotations, .body = _get},
};
static_assert(std::size(kFunctions) == f_count);
// __init__ has four parameters and three defaults, so one is required; get has two parameters and
// no defaults, so both are.
static_assert(kFunctions[f_init].required() == 1 && kFunctions[f_get].required() == 2);

bool constants(Init& in) {
    Module& m = in.m;
    // A null start and step become None, which makes this the slice [:2] used to take height and
    // width from an image shape.
    ref upto2 = ref::steal(PySlice_New(nullptr, m.value(v_two), nullptr));
    ref kw_weights_only = new_tuple({m.str(s_weights_only)});
    ref kw_interpolation = new_tuple({m.str(s_interpolation)});
    ref kw_device = new_tuple({m.str(s_device)});
    ref no_bases = new_tuple({});
    if (!upto2 || !kw_weights_only || !kw_interpolation || !kw_device || !no_bases) return false;
    // Position decides which index finds each object, so these calls must follow enum K, whatever
    // order the objects were created in. The slice is made first but kept fourth, matching
    // k_upto2.
    in.keep(std::move(kw_weights_only));
    in.keep(std::move(kw_interpolation));
    in.keep(std::move(kw_device));
    in.keep(std::move(upto2));
    in.keep(std::move(no_bases));
    return true;
}

// class TorchUpscaler: ... made by calling `type` with its namespace.
bool define_class(Init& in) {
    Module& m = in.m;
    in.line = 13;
    ref ns = ref::steal(PyDict_New());
    // Setting __module__ and __qualname__ by hand does what a class statement would do itself;
    // without __module__, type() would have to take it from the calling frame.
    if (!ns || PyDict_SetItem(ns.get(), m.name(Module::n_module), m.str(s_module_name)) < 0 ||
        PyDict_SetItem(ns.get(), m.name(Module::n_qualname), m.str(s_TorchUpscaler)) < 0)
        return false;
    // Must list the names in the order of enum F: entry i is bound to function i, so swapping two
    // would put a method under the wrong name while the count check still passed.
    constexpr int kMethods[] = {s___init__, s_pre_process, s_post_process, s_get, s__get};
    static_assert(std::size(kMethods) == f_count);
    for (int i = 0; i < f_count; ++i) {
        ref fn = in.function(i);
        if (!fn || PyDict_SetItem(ns.get(), m.str(kMethods[i]), fn.get()) < 0) return false;
    }
    in.line = 13;
    // With an empty bases tuple the class derives from object. The tuple is read from the kept
    // objects, so constants has to have run before this.
    ref cls = call(reinterpret_cast<PyObject*>(&PyType_Type),
                       {m.str(s_TorchUpscaler), m.kept(k_no_bases), ns.get()});
    return in.bind_class(s_TorchUpscaler, std::move(cls));
}

bool body(Init& in) {
    // The chain stops at the first failing import, and the class is defined only after all of them
    // succeed. The last argument is the relative import level: 0 is absolute, while 3 climbs from
    // lumera.upscale.core.torch to lumera, so "color.bgr" means lumera.color.bgr.
    return in.import_from(1, s_io, {s_BytesIO}, 0) && in.import(3, s_cupy, s_cp) &&
           in.import(4, s_torch, s_torch) &&
           in.import_from(5, s_spandrel,
                          {s_Architecture, s_ImageModelDescriptor, s_ModelLoader, s_ModelTiling,
                           s_SizeRequirements},
                          0) &&
           in.import_from(7, s_color_bgr, {s_bgr_to_rgb, s_rgb_to_bgr}, 3) &&
           in.import_from(8, s_transform_resize, {s_INTER_AUTO, s_resize}, 3) &&
           in.import_from(9, s_utils_dlpack, {s_to_cupy, s_to_tensor}, 3) &&
           in.import_from(10, s_utils_dtypes, {s_to_float32}, 3) && define_class(in);
}

// kept_count has to match the number of in.keep calls in constants, which is five. The tables are
// passed without their enums, so adding an entry means updating the enum and the table together.
constexpr ModuleSpec kSpec = {
    .name = "torch",
    .full_name = "lumera.upscale.core.torch",
    .source_path = "lumera/upscale/core/torch",
    .reinit_message = "Module 'torch' has already been imported. Re-initialisation is not supported.",
    .builtin_classes = kBuiltinClasses,
    .reads_debug = true,
    .strings = kStrings,
    .values = kValues,
    .functions = kFunctions,
    .constants = constants,
    .kept_count = k_count,
    .body = body,
};

}  // namespace

LF_MODULE_INIT(torch, kSpec)
