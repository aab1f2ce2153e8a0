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

#define TORCH_VALUES(X) X(zero, integer(0)) X(two, integer(2)) X(true, kTrue)
LF_VALUE_TABLE(TORCH_VALUES);

// Tuples and slices built at initialisation (constants() below).
enum K : int { k_kw_weights_only, k_kw_interpolation, k_kw_device, k_upto2, k_no_bases, k_count };

#define TORCH_BUILTINS(X) X(ValueError) X(AssertionError)
LF_BUILTIN_TABLE(TORCH_BUILTINS);

// The methods as (function table index f_<id>, text of the name in the
// class namespace), in table order; checked against kFunctions below.
#define TORCH_METHODS(X) \
    X(init, __init__) X(pre_process, pre_process) X(post_process, post_process) X(get, get) X(_get, _get)
#define TORCH_METHOD_ID(id, name) f_##id,
#define TORCH_METHOD_TEXT(id, name) s_##name,
enum F : int { TORCH_METHODS(TORCH_METHOD_ID) f_count };
constexpr int kMethods[] = {TORCH_METHODS(TORCH_METHOD_TEXT)};

// ---------------------------------------------------------------------------
// Source lines of the statements, per function, as the traceback entries
// show them.

struct InitLine {
    enum : int {
        def = 14, bytes_io = 22, load_bytes = 23, load_path = 25, no_source = 27,
        descriptor = 29, assert_descriptor = 30, has_index = 32, index = 33, no_index = 35,
        device = 37, to_eval = 38, scale = 39,  // 39 to 43: the five copied attributes
        reraise = 46,
    };
};
struct PreLine {
    enum : int {
        def = 48, device_scope = 52, is_face = 53, required_size = 54, wrong_size = 55,
        resize = 56, to_rgb = 58, to_float32 = 59, to_tensor = 61,
    };
};
struct PostLine {
    enum : int { def = 65, device_scope = 69, to_cupy = 70, to_bgr = 71 };
};
struct GetLine {
    enum : int { def = 75, each = 80, one = 81 };
};
struct GetOneLine {  // _get
    enum : int { def = 83, device_scope = 87, pre_process = 88, no_grad = 90, network = 91,
                 post_process = 93 };
};
struct ModuleLine {
    enum : int { io = 1, cupy = 3, torch = 4, spandrel = 5, color_bgr = 7, transform_resize = 8,
                 utils_dlpack = 9, utils_dtypes = 10, class_def = 13 };
};

// ---------------------------------------------------------------------------
// Device scope: `with cp.cuda.Device(self.device_id):` around a body.

ref device_manager(Call& c, PyObject* self) {
    ref cp = LF_TRY(c.global(s_cp));
    ref cuda = LF_TRY(c.attr(cp, s_cuda));
    ref id = LF_TRY(c.attr(self, s_device_id));
    ref device_cls = LF_TRY(c.attr(cuda, s_Device));
    return call(device_cls, {id.get()});
}

// `with cp.cuda.Device(self.device_id): <body>` at `line`: the whole body
// of pre_process, post_process and _get.  A body failure swallowed by
// __exit__ makes the method return None.
template <class Body>
ref device_scope(Call& c, PyObject* self, int line, Body&& body) {
    c.set_line(line);
    ref manager = LF_TRY(device_manager(c, self));
    return with_block(c, line, manager, body);
}

// ---------------------------------------------------------------------------
// __init__(self, model_path=None, model_bytes=None, device="cuda")

#define INIT_PARAMS(X) \
    X(self, any) X(model_path, str_or_none) X(model_bytes, bytes_or_none) X(device, str)
LF_PARAMS(InitArgs, INIT_PARAMS);

ref load_model(Call& c, const InitArgs& a) {
    ref state_dict;
    if (a.model_bytes != Py_None) {  // if model_bytes is not None:
        // _model_bytes = BytesIO(model_bytes)
        c.set_line(InitLine::bytes_io);
        ref bytes_io = LF_TRY(c.global(s_BytesIO));
        ref _model_bytes = LF_TRY(call(bytes_io, {a.model_bytes}));
        // state_dict = torch.load(_model_bytes, weights_only=True)
        c.set_line(InitLine::load_bytes);
        ref torch = LF_TRY(c.global(s_torch));
        ref load = LF_TRY(c.attr(torch, s_load));
        state_dict = LF_TRY(
            call(load, {_model_bytes.get(), c.value(v_true)}, c.kept(k_kw_weights_only)));
    } else if (a.model_path != Py_None) {  // elif model_path is not None:
        // state_dict = torch.load(model_path, weights_only=True)
        c.set_line(InitLine::load_path);
        ref torch = LF_TRY(c.global(s_torch));
        ref load = LF_TRY(c.attr(torch, s_load));
        state_dict =
            LF_TRY(call(load, {a.model_path, c.value(v_true)}, c.kept(k_kw_weights_only)));
    } else {  // else: raise ValueError("Model or model_path must be provided")
        c.set_line(InitLine::no_source);
        raise_new(c.m.builtin_class(b_ValueError), c.str(s_no_source));
        return {};
    }

    // self.model = ModelLoader().load_from_state_dict(state_dict)
    c.set_line(InitLine::descriptor);
    ref loader_cls = LF_TRY(c.global(s_ModelLoader));
    ref loader = LF_TRY(call(loader_cls, {}));
    ref descriptor = LF_TRY(c.call_method(loader.get(), s_load_from_state_dict,
                                            {state_dict.get()}));
    if (!set_attr(a.self, c.str(s_model), descriptor.get())) return {};

    if (c.m.debug()) {
        // assert isinstance(self.model, ImageModelDescriptor)
        c.set_line(InitLine::assert_descriptor);
        ref model = LF_TRY(c.attr(a.self, s_model));
        ref cls = LF_TRY(c.global(s_ImageModelDescriptor));
        int ok = PyObject_IsInstance(model.get(), cls.get());
        if (ok < 0) return {};
        if (!ok) {
            raise(c.m.builtin_class(b_AssertionError));
            return {};
        }
    }

    // if "cuda:" in device:
    c.set_line(InitLine::has_index);
    int indexed = PyUnicode_Contains(a.device, c.str(s_cuda_colon));
    if (indexed < 0) return {};
    if (indexed) {
        // self.device_id = int(device.split(":")[-1])
        c.set_line(InitLine::index);
        ref pieces = LF_TRY(ref::steal(PyUnicode_Split(a.device, c.str(s_colon), -1)));
        PyObject* last = PyList_GET_ITEM(pieces.get(), PyList_GET_SIZE(pieces.get()) - 1);
        ref id = LF_TRY(ref::steal(PyLong_FromUnicodeObject(last, 10)));
        if (!set_attr(a.self, c.str(s_device_id), id.get())) return {};
    } else {
        // else: self.device_id = 0
        c.set_line(InitLine::no_index);
        if (!set_attr(a.self, c.str(s_device_id), c.value(v_zero))) return {};
    }

    // self.device = torch.device(device)
    c.set_line(InitLine::device);
    ref torch = LF_TRY(c.global(s_torch));
    ref device_cls = LF_TRY(c.attr(torch, s_device));
    ref torch_device = LF_TRY(call(device_cls, {a.device}));
    if (!set_attr(a.self, c.str(s_device), torch_device.get())) return {};

    // self.model.to(self.device).eval()
    c.set_line(InitLine::to_eval);
    ref model = LF_TRY(c.attr(a.self, s_model));
    ref target = LF_TRY(c.attr(a.self, s_device));
    ref moved = LF_TRY(c.call_method(model.get(), s_to, {target.get()}));
    LF_TRY(c.call_method(moved.get(), s_eval, {}));

    // self.scale = self.model.scale, then size_requirements, tiling,
    // architecture and purpose, one line each
    constexpr int kCopied[] = {s_scale, s_size_requirements, s_tiling, s_architecture, s_purpose};
    for (int i = 0; i < int(std::size(kCopied)); ++i) {
        const int name = kCopied[i];
        c.set_line(InitLine::scale + i);
        ref descr = LF_TRY(c.attr(a.self, s_model));
        ref value = LF_TRY(c.attr(descr, name));
        if (!set_attr(a.self, c.str(name), value.get())) return {};
    }
    return none();
}

ref init(Call& c, const InitArgs& a) {
    // try: <load_model>
    ref done = load_model(c, a);
    if (done) return done;
    // except Exception as e: raise e
    if (PyErr_ExceptionMatches(PyExc_Exception)) return c.raise_again(InitLine::reraise);
    return {};
}

// ---------------------------------------------------------------------------
// pre_process(self, input_image) and post_process(self, output_tensor)

#define PRE_PARAMS(X) X(self, any) X(input_image, any)
LF_PARAMS(PreArgs, PRE_PARAMS);
#define POST_PARAMS(X) X(self, any) X(output_tensor, any)
LF_PARAMS(PostArgs, POST_PARAMS);

ref pre_process(Call& c, const PreArgs& a) {
    // with cp.cuda.Device(self.device_id):
    return device_scope(c, a.self, PreLine::device_scope, [&]() -> ref {
        ref input_image = ref::borrow(a.input_image);

        // if self.purpose == "FaceSR":
        c.set_line(PreLine::is_face);
        ref purpose = LF_TRY(c.attr(a.self, s_purpose));
        if (LF_TRUTH(equals_text(purpose.get(), c.str(s_FaceSR)))) {
            // required_size = self.size_requirements.minimum
            c.set_line(PreLine::required_size);
            ref requirements = LF_TRY(c.attr(a.self, s_size_requirements));
            ref required_size = LF_TRY(c.attr(requirements, s_minimum));

            // if required_size and input_image.shape[:2] != (required_size, required_size):
            // a minimum of 0 means none, and such a model takes the image as it is.
            c.set_line(PreLine::wrong_size);
            bool must_resize = LF_TRUTH(truth(required_size.get()));
            if (must_resize) {
                ref shape = LF_TRY(c.attr(input_image, s_shape));
                ref hw = LF_TRY(slice(shape.get(), c.kept(k_upto2)));
                ref square = LF_TRY(new_tuple({required_size.get(), required_size.get()}));
                ref differs =
                    LF_TRY(ref::steal(PyObject_RichCompare(hw.get(), square.get(), Py_NE)));
                must_resize = LF_TRUTH(truth(differs.get()));
            }
            if (must_resize) {
                // input_image = resize(input_image, (required_size, required_size),
                //                      interpolation=INTER_AUTO)
                c.set_line(PreLine::resize);
                ref resize = LF_TRY(c.global(s_resize));
                ref size = LF_TRY(new_tuple({required_size.get(), required_size.get()}));
                ref inter = LF_TRY(c.global(s_INTER_AUTO));
                input_image = LF_TRY(call(resize, {input_image.get(), size.get(), inter.get()},
                                          c.kept(k_kw_interpolation)));
            }
        }

        // input_image = bgr_to_rgb(input_image)
        c.set_line(PreLine::to_rgb);
        ref to_rgb = LF_TRY(c.global(s_bgr_to_rgb));
        input_image = LF_TRY(call(to_rgb, {input_image.get()}));

        // input_image = to_float32(input_image)
        c.set_line(PreLine::to_float32);
        ref to_float32 = LF_TRY(c.global(s_to_float32));
        input_image = LF_TRY(call(to_float32, {input_image.get()}));

        // input_tensor = to_tensor(input_image, device=self.device); return input_tensor
        c.set_line(PreLine::to_tensor);
        ref to_tensor = LF_TRY(c.global(s_to_tensor));
        ref device = LF_TRY(c.attr(a.self, s_device));
        return call(to_tensor, {input_image.get(), device.get()}, c.kept(k_kw_device));
    });
}

ref post_process(Call& c, const PostArgs& a) {
    // with cp.cuda.Device(self.device_id):
    return device_scope(c, a.self, PostLine::device_scope, [&]() -> ref {
        // output_image = to_cupy(output_tensor)
        c.set_line(PostLine::to_cupy);
        ref to_cupy = LF_TRY(c.global(s_to_cupy));
        ref output_image = LF_TRY(call(to_cupy, {a.output_tensor}));
        // output_image = rgb_to_bgr(output_image); return output_image
        c.set_line(PostLine::to_bgr);
        ref to_bgr = LF_TRY(c.global(s_rgb_to_bgr));
        return call(to_bgr, {output_image.get()});
    });
}

// ---------------------------------------------------------------------------
// get(self, image) and _get(self, image)

#define IMAGE_PARAMS(X) X(self, any) X(image, any)
LF_PARAMS(ImageArgs, IMAGE_PARAMS);

ref get(Call& c, const ImageArgs& a) {
    // if not isinstance(image, list): return self._get(image)
    if (!PyList_Check(a.image)) {
        c.set_line(GetLine::one);
        return c.call_method(a.self, s__get, {a.image});
    }
    // return [self._get(img) for img in image]
    c.set_line(GetLine::each);
    ref results = LF_TRY(ref::steal(PyList_New(0)));
    auto one = [&](PyObject* img) {
        ref out = c.call_method(a.self, s__get, {img});
        return out && PyList_Append(results.get(), out.get()) == 0;
    };
    if (PyList_CheckExact(a.image)) {
        // Walk by index, reading the length again before each item.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(a.image); ++i) {
            ref img = ref::borrow(PyList_GET_ITEM(a.image, i));
            if (!one(img.get())) return {};
        }
    } else {
        ref it = LF_TRY(ref::steal(PyObject_GetIter(a.image)));
        while (ref img = ref::steal(PyIter_Next(it.get()))) {
            if (!one(img.get())) return {};
        }
        if (PyErr_Occurred()) return {};
    }
    return results;
}

ref _get(Call& c, const ImageArgs& a) {
    // with cp.cuda.Device(self.device_id):
    return device_scope(c, a.self, GetOneLine::device_scope, [&]() -> ref {
        // input_tensor = self.pre_process(image)
        c.set_line(GetOneLine::pre_process);
        ref input_tensor = LF_TRY(c.call_method(a.self, s_pre_process, {a.image}));

        // with torch.no_grad():
        c.set_line(GetOneLine::no_grad);
        ref torch = LF_TRY(c.global(s_torch));
        ref no_grad = LF_TRY(c.attr(torch, s_no_grad));
        ref manager = LF_TRY(call(no_grad, {}));
        ref output_tensor;
        LF_TRY(with_block(c, GetOneLine::no_grad, manager, [&]() -> ref {
            // output_tensor = self.model(input_tensor)
            // The descriptor runs its current network the way the
            // architecture wants it run: padding to the size requirements,
            // the right call, the output cropped back and clamped.
            c.set_line(GetOneLine::network);
            ref descriptor = LF_TRY(c.attr(a.self, s_model));
            output_tensor = LF_TRY(call(descriptor, {input_tensor.get()}));
            return none();
        }));

        // output_image = self.post_process(output_tensor); return output_image
        // (output_tensor is unbound when __exit__ swallowed the network's error)
        c.set_line(GetOneLine::post_process);
        if (!output_tensor) {
            unbound_local("output_tensor");
            return {};
        }
        return c.call_method(a.self, s_post_process, {output_tensor.get()});
    });
}

// ---------------------------------------------------------------------------
// Tables.

constexpr const char* kInitLocals[] = {"_model_bytes", "state_dict", "e"};
constexpr Value kInitDefaults[] = {kNone, kNone, text(kStrings[s_cuda])};
constexpr Annotation kInitAnnotations[] = {
    {"model_path", "str | None"}, {"model_bytes", "bytes | None"}, {"device", "str"},
    {"return", "None"}};

constexpr const char* kPreLocals[] = {"required_size", "input_tensor"};
constexpr Annotation kPreAnnotations[] = {{"input_image", "cp.ndarray"}, {"return", "torch.Tensor"}};

constexpr const char* kPostLocals[] = {"output_image"};
constexpr Annotation kPostAnnotations[] = {{"output_tensor", "torch.Tensor"},
                                           {"return", "cp.ndarray"}};

constexpr const char* kGetLocals[] = {"img"};
constexpr Annotation kGetAnnotations[] = {{"image", "cp.ndarray | list[cp.ndarray]"},
                                          {"return", "cp.ndarray | list[cp.ndarray]"}};
constexpr const char* k_GetLocals[] = {"input_tensor", "output_tensor", "output_image"};
constexpr Annotation k_GetAnnotations[] = {{"image", "cp.ndarray"}, {"return", "cp.ndarray"}};

constexpr FuncSpec kFunctions[] = {
    {.name = "__init__", .qualname = "TorchUpscaler.__init__", .def_line = InitLine::def,
     .params = InitArgs::params, .locals = kInitLocals, .defaults = kInitDefaults,
     .annotations = kInitAnnotations, .body = named_body<init>,
     // The new instance is filled in and each attribute read back about
     // once: not worth giving it a dict.
     .reads_attributes_once = true},
    {.name = "pre_process", .qualname = "TorchUpscaler.pre_process", .def_line = PreLine::def,
     .params = PreArgs::params, .locals = kPreLocals, .annotations = kPreAnnotations,
     .body = named_body<pre_process>},
    {.name = "post_process", .qualname = "TorchUpscaler.post_process", .def_line = PostLine::def,
     .params = PostArgs::params, .locals = kPostLocals, .annotations = kPostAnnotations,
     .body = named_body<post_process>},
    {.name = "get", .qualname = "TorchUpscaler.get", .def_line = GetLine::def, .params = ImageArgs::params,
     .locals = kGetLocals, .annotations = kGetAnnotations, .body = named_body<get>},
    {.name = "_get", .qualname = "TorchUpscaler._get", .def_line = GetOneLine::def, .params = ImageArgs::params,
     .locals = k_GetLocals, .annotations = k_GetAnnotations, .body = named_body<_get>},
};
static_assert(std::size(kFunctions) == f_count);
constexpr bool methods_match_table() {
    for (int i = 0; i < f_count; ++i)
        if (!same_text(kFunctions[i].name, kStrings[kMethods[i]])) return false;
    return true;
}
static_assert(methods_match_table(), "TORCH_METHODS names the functions in table order");
static_assert(kFunctions[f_init].required() == 1 && kFunctions[f_get].required() == 2);

bool constants(Init& in) {
    Module& m = in.m;
    ref upto2 = ref::steal(PySlice_New(nullptr, m.value(v_two), nullptr));
    return in.keep(k_upto2, std::move(upto2)) &&
           in.keep(k_kw_weights_only, new_tuple({m.str(s_weights_only)})) &&
           in.keep(k_kw_interpolation, new_tuple({m.str(s_interpolation)})) &&
           in.keep(k_kw_device, new_tuple({m.str(s_device)})) &&
           in.keep(k_no_bases, new_tuple({}));
}

// class TorchUpscaler: ... made by calling `type` with its namespace.
bool define_class(Init& in) {
    Module& m = in.m;
    in.set_line(ModuleLine::class_def);
    ref ns = ref::steal(PyDict_New());
    if (!ns || PyDict_SetItem(ns.get(), m.name(Module::n_module), m.str(s_module_name)) < 0 ||
        PyDict_SetItem(ns.get(), m.name(Module::n_qualname), m.str(s_TorchUpscaler)) < 0)
        return false;
    for (int i = 0; i < f_count; ++i) {
        ref fn = in.function(i);
        if (!fn || PyDict_SetItem(ns.get(), m.str(kMethods[i]), fn.get()) < 0) return false;
    }
    in.set_line(ModuleLine::class_def);
    ref cls = call(reinterpret_cast<PyObject*>(&PyType_Type),
                       {m.str(s_TorchUpscaler), m.kept(k_no_bases), ns.get()});
    return in.bind_class(s_TorchUpscaler, std::move(cls));
}

bool body(Init& in) {
    using M = ModuleLine;
    return in.import_from(M::io, s_io, {s_BytesIO}, 0)     // from io import BytesIO
           && in.import(M::cupy, s_cupy, s_cp)             // import cupy as cp
           && in.import(M::torch, s_torch, s_torch)        // import torch
           // from spandrel import (Architecture, ImageModelDescriptor, ModelLoader,
           //                       ModelTiling, SizeRequirements)
           && in.import_from(M::spandrel, s_spandrel,
                             {s_Architecture, s_ImageModelDescriptor, s_ModelLoader,
                              s_ModelTiling, s_SizeRequirements},
                             0)
           // from ...color.bgr import bgr_to_rgb, rgb_to_bgr
           && in.import_from(M::color_bgr, s_color_bgr, {s_bgr_to_rgb, s_rgb_to_bgr}, 3)
           // from ...transform.resize import INTER_AUTO, resize
           && in.import_from(M::transform_resize, s_transform_resize, {s_INTER_AUTO, s_resize}, 3)
           // from ...utils.dlpack import to_cupy, to_tensor
           && in.import_from(M::utils_dlpack, s_utils_dlpack, {s_to_cupy, s_to_tensor}, 3)
           // from ...utils.dtypes import to_float32
           && in.import_from(M::utils_dtypes, s_utils_dtypes, {s_to_float32}, 3)
           && define_class(in);  // class TorchUpscaler:
}

constexpr ModuleSpec kSpec = {
    .name = "torch",
    .full_name = kStrings[s_module_name],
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
