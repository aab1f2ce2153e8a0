// lumera.io.picload: read an image file into a CuPy array.
//
// Three decoders: OpenEXR for .exr files, nvImageCodec on the GPU when asked
// for, OpenCV otherwise.  Grey images become three equal channels, an alpha
// channel is dropped, and the channels come in BGR order unless RGB is asked
// for.  Every statement records its source line for the traceback.
#include "frame.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

using namespace lf;

// Texts of the module, by index.
#define PICLOAD_STRINGS(X)                                        \
    X(os, "os") X(cupy, "cupy") X(cp, "cp") X(cv2, "cv2")         \
    X(Imath, "Imath") X(numpy, "numpy") X(np, "np")               \
    X(OpenEXR, "OpenEXR") X(nvidia, "nvidia")                     \
    X(nvimgcodec, "nvimgcodec") X(color_bgr, "color.bgr")         \
    X(bgr_to_rgb, "bgr_to_rgb") X(rgb_to_bgr, "rgb_to_bgr")       \
    X(picload, "picload") X(path, "path") X(exists, "exists")     \
    X(splitext, "splitext") X(lower, "lower") X(dot_exr, ".exr")  \
    X(not_found, "Image not found at ")                           \
    X(failed, "Failed to read image from ")                       \
    X(imread, "imread") X(IMREAD_UNCHANGED, "IMREAD_UNCHANGED")   \
    X(asarray, "asarray") X(shape, "shape") X(stack, "stack")     \
    X(axis, "axis") X(InputFile, "InputFile") X(header, "header") \
    X(channels, "channels") X(R, "R") X(HALF, "HALF")             \
    X(PixelType, "PixelType") X(FLOAT, "FLOAT")                   \
    X(float16, "float16") X(float32, "float32") X(RGB, "RGB")     \
    X(frombuffer, "frombuffer") X(dtype, "dtype")                 \
    X(dataWindow, "dataWindow") X(max, "max") X(min, "min")       \
    X(x, "x") X(y, "y") X(dstack, "dstack") X(reshape, "reshape") \
    X(Decoder, "Decoder") X(DecodeSource, "DecodeSource")         \
    X(read, "read")

LF_STRING_TABLE(PICLOAD_STRINGS);

enum V : int { v_minus_one, v_zero, v_one, v_two, v_three, v_four, v_count };
constexpr Value kValues[] = {
    {.kind = Value::Int, .number = -1}, {.kind = Value::Int, .number = 0},
    {.kind = Value::Int, .number = 1},  {.kind = Value::Int, .number = 2},
    {.kind = Value::Int, .number = 3},  {.kind = Value::Int, .number = 4},
};
static_assert(std::size(kValues) == v_count);

// Tuples and slices, kept in this order.
enum K : int { k_kw_axis, k_kw_dtype, k_drop_alpha, k_count };

// Built-in classes captured at initialisation, in this order.
enum B : int { b_FileNotFoundError, b_RuntimeError, b_count };
constexpr const char* kBuiltinClasses[] = {"FileNotFoundError", "RuntimeError"};
static_assert(std::size(kBuiltinClasses) == b_count);

constexpr char kDoc[] =
    "\n"
    "    Read an image from a file into a CuPy array.\n"
    "\n"
    "    Args:\n"
    "        input_path (str): Path to the image file.\n"
    "        is_rgb (bool): If True, the image will be read in RGB format. Default is False (BGR).\n"
    "        is_nvimgcodec (bool): If True, use NVIDIA's nvimgcodec for reading the image. Default "
    "is False.\n"
    "    Returns:\n"
    "        cp.ndarray: The image as a CuPy array.\n"
    "    Raises:\n"
    "        FileNotFoundError: If the image file does not exist.\n"
    "    ";

// ---------------------------------------------------------------------------
// Steps shared by the decoders.

// RuntimeError "Failed to read image from <path>".
ref read_failed(Call& c, PyObject* input_path) {
    ref msg = LF_TRY(concat(c.str(s_failed), input_path));
    raise_new(c.m.builtin_class(b_RuntimeError), msg.get());
    return {};
}

// Source lines of the steps that follow decoding, per path.
struct UploadLines {
    int none_check, asarray, ndim, stack, channels, alpha;
};

// The decoded image on the GPU: RuntimeError when the decoder gave None,
// cp.asarray, then grey to three channels and alpha dropped (other channel
// counts stay as they are).
ref upload(Call& c, PyObject* input_path, const ref& decoded, const UploadLines& at) {
    c.line = at.none_check;
    if (decoded.get() == Py_None) return read_failed(c, input_path);

    c.line = at.asarray;
    ref cp = LF_TRY(c.global(s_cp));
    ref asarray = LF_TRY(c.attr(cp, s_asarray));
    ref image = LF_TRY(call(asarray, {decoded.get()}));

    c.line = at.ndim;
    ref shape = LF_TRY(c.attr(image, s_shape));
    Py_ssize_t ndim = length(shape.get());
    if (ndim < 0) return {};
    if (ndim == 2) {
        c.line = at.stack;
        ref cp_again = LF_TRY(c.global(s_cp));
        ref stack = LF_TRY(c.attr(cp_again, s_stack));
        ref three = LF_TRY(new_list({image.get(), image.get(), image.get()}));
        return call(stack, {three.get(), c.value(v_minus_one)}, c.kept(k_kw_axis));
    }
    c.line = at.channels;
    ref again = LF_TRY(c.attr(image, s_shape));
    ref count = LF_TRY(item(again.get(), 2, c.value(v_two)));
    if (!LF_TRUTH(equals_int(count.get(), c.value(v_four)))) return image;
    c.line = at.alpha;
    return item(image.get(), c.kept(k_drop_alpha));
}

// Colour order: at `test_line` take the truth of is_rgb; when it equals
// `convert_when`, call the global `convert` on the image at `call_line`.
ref reorder(Call& c, ref image, PyObject* is_rgb, bool convert_when, int convert, int test_line,
            int call_line) {
    c.line = test_line;
    if (LF_TRUTH(truth(is_rgb)) != convert_when) return image;
    c.line = call_line;
    ref fn = LF_TRY(c.global(convert));
    return call(fn, {image.get()});
}

// ---------------------------------------------------------------------------
// OpenEXR

// OpenEXR's Python binding decodes the names and type names of header
// attributes without checking them, and crashes the process on one that is
// not UTF-8.  Before asking it for the header, read those names from the file
// (already opened successfully by OpenEXR) and raise the UnicodeDecodeError
// the binding should have raised.  Anything else unusual (a short file, an
// odd size) is left for OpenEXR to report.
// Only OpenEXR's own InputFile has that fault.
bool is_openexr_input_file(PyObject* o) {
    return std::strcmp(Py_TYPE(o)->tp_name, "OpenEXR.InputFile") == 0;
}

bool exr_header_names_are_text(PyObject* input_path) {
    ref encoded = LF_TRY(ref::steal(PyUnicode_EncodeFSDefault(input_path)));
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
        std::fopen(PyBytes_AS_STRING(encoded.get()), "rb"), &std::fclose);
    if (!file) return true;
    std::FILE* f = file.get();
    unsigned char start[8];
    if (std::fread(start, 1, 8, f) != 8) return true;
    const bool multipart = start[5] & 0x10;  // version flags, bit 12
    char text[256];
    // One string of the header, up to its NUL; false at the end of the file.
    auto read_string = [&](size_t& length) {
        length = 0;
        for (int ch; (ch = std::fgetc(f)) != EOF;) {
            if (ch == 0) return true;
            if (length == sizeof text) return false;
            text[length++] = char(ch);
        }
        return false;
    };
    for (;;) {
        size_t length;
        if (!read_string(length)) return true;
        if (length == 0) {  // end of one header
            if (!multipart) return true;
            int next = std::fgetc(f);
            if (next == EOF || next == 0) return true;
            std::ungetc(next, f);
            continue;
        }
        for (int part = 0; part < 2; ++part) {  // the name, then the type name
            if (part == 1 && !read_string(length)) return true;
            ref decoded = ref::steal(PyUnicode_DecodeUTF8(text, Py_ssize_t(length), "strict"));
            if (!decoded) return false;
        }
        unsigned char size_bytes[4];
        if (std::fread(size_bytes, 1, 4, f) != 4) return true;
        long size = long(size_bytes[0]) | long(size_bytes[1]) << 8 | long(size_bytes[2]) << 16 |
                    long(std::int8_t(size_bytes[3])) << 24;
        if (size < 0 || std::fseek(f, size, SEEK_CUR) != 0) return true;
    }
}


ref decode_exr(Call& c, PyObject* input_path, PyObject* is_rgb) {
    c.line = 33;
    ref openexr = LF_TRY(c.global(s_OpenEXR));
    ref input_file = LF_TRY(c.attr(openexr, s_InputFile));
    ref image_exr = LF_TRY(call(input_file, {input_path}));

    c.line = 36;
    if (is_openexr_input_file(image_exr.get()) && !exr_header_names_are_text(input_path)) return {};
    ref header = LF_TRY(c.call_method(image_exr.get(), s_header, {}));
    ref channels = LF_TRY(item(header.get(), c.str(s_channels)));
    ref r_header = LF_TRY(item(channels.get(), c.str(s_R)));

    c.line = 37;
    ref text = PyUnicode_CheckExact(r_header.get()) ? r_header
                                                     : LF_TRY(ref::steal(PyObject_Str(r_header.get())));
    int half = PyUnicode_Contains(text.get(), c.str(s_HALF));
    if (half < 0) return {};

    c.line = half ? 38 : 41;
    ref imath = LF_TRY(c.global(s_Imath));
    ref pixel_type_cls = LF_TRY(c.attr(imath, s_PixelType));
    ref imath_again = LF_TRY(c.global(s_Imath));
    ref pixel_types = LF_TRY(c.attr(imath_again, s_PixelType));
    ref kind = LF_TRY(c.attr(pixel_types, half ? s_HALF : s_FLOAT));
    ref pixeltype = LF_TRY(call(pixel_type_cls, {kind.get()}));
    PyObject* dtype = c.str(half ? s_float16 : s_float32);

    c.line = 43;
    ref buffers = LF_TRY(c.call_method(image_exr.get(), s_channels,
                                         {c.str(s_RGB), pixeltype.get()}));
    ref strs[3];
    if (!unpack(buffers.get(), strs)) return {};

    ref planes[3];  // red, green, blue
    for (int i = 0; i < 3; ++i) {
        c.line = 46 + i;
        ref cp = LF_TRY(c.global(s_cp));
        ref frombuffer = LF_TRY(c.attr(cp, s_frombuffer));
        planes[i] = LF_TRY(call(frombuffer, {strs[i].get(), dtype}, c.kept(k_kw_dtype)));
    }

    c.line = 49;
    ref header_again = LF_TRY(c.call_method(image_exr.get(), s_header, {}));
    ref dw = LF_TRY(item(header_again.get(), c.str(s_dataWindow)));

    c.line = 50;
    ref extent[2];  // width, height
    for (int i = 0; i < 2; ++i) {
        const int coord = i == 0 ? s_x : s_y;
        ref hi = LF_TRY(c.attr(dw, s_max));
        ref hi_c = LF_TRY(c.attr(hi, coord));
        ref lo = LF_TRY(c.attr(dw, s_min));
        ref lo_c = LF_TRY(c.attr(lo, coord));
        ref diff = LF_TRY(ref::steal(PyNumber_Subtract(hi_c.get(), lo_c.get())));
        extent[i] = LF_TRY(ref::steal(PyNumber_Add(diff.get(), c.value(v_one))));
    }
    ref size = LF_TRY(new_tuple({extent[0].get(), extent[1].get()}));

    c.line = 52;
    bool rgb = LF_TRUTH(truth(is_rgb));
    c.line = rgb ? 53 : 55;
    ref cp = LF_TRY(c.global(s_cp));
    ref dstack = LF_TRY(c.attr(cp, s_dstack));
    ref order = LF_TRY(rgb ? new_list({planes[0].get(), planes[1].get(), planes[2].get()})
                           : new_list({planes[2].get(), planes[1].get(), planes[0].get()}));
    ref image = LF_TRY(call(dstack, {order.get()}));

    c.line = 57;
    ref height = LF_TRY(item(size.get(), 1, c.value(v_one)));
    ref width = LF_TRY(item(size.get(), 0, c.value(v_zero)));
    return c.call_method(image.get(), s_reshape,
                           {height.get(), width.get(), c.value(v_three)});
}

// ---------------------------------------------------------------------------
// nvImageCodec

ref decode_gpu(Call& c, PyObject* input_path, PyObject* is_rgb) {
    c.line = 61;
    ref nv = LF_TRY(c.global(s_nvimgcodec));
    ref decoder_cls = LF_TRY(c.attr(nv, s_Decoder));
    ref decoder = LF_TRY(call(decoder_cls, {}));

    c.line = 62;
    ref nv_again = LF_TRY(c.global(s_nvimgcodec));
    ref source_cls = LF_TRY(c.attr(nv_again, s_DecodeSource));
    ref source = LF_TRY(call(source_cls, {input_path}));
    ref nv_image = LF_TRY(c.call_method(decoder.get(), s_read, {source.get()}));

    ref image = LF_TRY(upload(c, input_path, nv_image, {64, 65, 67, 69, 70, 72}));
    return reorder(c, std::move(image), is_rgb, false, s_rgb_to_bgr, 74, 75);
}

// ---------------------------------------------------------------------------
// OpenCV

ref decode_opencv(Call& c, PyObject* input_path, PyObject* is_rgb) {
    c.line = 78;
    ref cv2 = LF_TRY(c.global(s_cv2));
    ref imread = LF_TRY(c.attr(cv2, s_imread));
    ref cv2_again = LF_TRY(c.global(s_cv2));
    ref flag = LF_TRY(c.attr(cv2_again, s_IMREAD_UNCHANGED));
    ref cv2_image = LF_TRY(call(imread, {input_path, flag.get()}));

    ref image = LF_TRY(upload(c, input_path, cv2_image, {80, 81, 83, 85, 86, 88}));
    return reorder(c, std::move(image), is_rgb, true, s_bgr_to_rgb, 90, 91);
}

// ---------------------------------------------------------------------------
// picload(input_path, is_rgb=False, is_nvimgcodec=False)

ref picload(Call& c, PyObject* const* args) {
    PyObject* input_path = args[0];
    PyObject* is_rgb = args[1];
    PyObject* is_nvimgcodec = args[2];

    c.line = 26;
    ref os = LF_TRY(c.global(s_os));
    ref path = LF_TRY(c.attr(os, s_path));
    ref exists = LF_TRY(c.call_method(path.get(), s_exists, {input_path}));
    if (!LF_TRUTH(truth(exists.get()))) {
        c.line = 27;
        ref msg = LF_TRY(concat(c.str(s_not_found), input_path));
        raise_new(c.m.builtin_class(b_FileNotFoundError), msg.get());
        return {};
    }

    c.line = 29;
    ref os_again = LF_TRY(c.global(s_os));
    ref path_again = LF_TRY(c.attr(os_again, s_path));
    ref parts = LF_TRY(c.call_method(path_again.get(), s_splitext, {input_path}));
    ref name_ext[2];  // filename, ext
    if (!unpack(parts.get(), name_ext)) return {};

    c.line = 30;
    ref ext = LF_TRY(c.call_method(name_ext[1].get(), s_lower, {}));

    c.line = 32;
    if (LF_TRUTH(equals_text(ext.get(), c.str(s_dot_exr))))
        return decode_exr(c, input_path, is_rgb);
    c.line = 60;
    if (LF_TRUTH(truth(is_nvimgcodec))) return decode_gpu(c, input_path, is_rgb);
    return decode_opencv(c, input_path, is_rgb);
}

// ---------------------------------------------------------------------------
// Tables.

constexpr Param kParams[] = {{"input_path", Check::str}, {"is_rgb"}, {"is_nvimgcodec"}};
constexpr const char* kLocals[] = {
    "filename", "ext",   "image_exr", "r_header", "pixeltype", "dtype", "r_str",
    "g_str",    "b_str", "red",       "green",    "blue",      "dw",    "size",
    "image",    "decoder", "nv_image", "cv2_image",
};
constexpr Value kDefaults[] = {{.kind = Value::False}, {.kind = Value::False}};
constexpr Annotation kAnnotations[] = {{"input_path", "str"}, {"return", "cp.ndarray"}};

constexpr FuncSpec kFunctions[] = {
    {.name = "picload", .qualname = "picload", .def_line = 13, .params = kParams,
     .locals = kLocals, .defaults = kDefaults, .annotations = kAnnotations, .doc = kDoc,
     .body = picload},
};
static_assert(kFunctions[0].required() == 1);

bool constants(Init& in) {
    Module& m = in.m;
    ref all = ref::steal(PySlice_New(nullptr, nullptr, nullptr));
    ref upto3 = ref::steal(PySlice_New(nullptr, m.value(v_three), nullptr));
    if (!all || !upto3) return false;
    ref kw_axis = new_tuple({m.str(s_axis)});
    ref kw_dtype = new_tuple({m.str(s_dtype)});
    ref key = new_tuple({all.get(), all.get(), upto3.get()});
    if (!kw_axis || !kw_dtype || !key) return false;
    in.keep(std::move(kw_axis));
    in.keep(std::move(kw_dtype));
    in.keep(std::move(key));
    return true;
}

bool body(Init& in) {
    return in.import(1, s_os, s_os) && in.import(3, s_cupy, s_cp) && in.import(4, s_cv2, s_cv2) &&
           in.import(5, s_Imath, s_Imath) && in.import(6, s_numpy, s_np) &&
           in.import(7, s_OpenEXR, s_OpenEXR) && in.import_from(8, s_nvidia, {s_nvimgcodec}, 0) &&
           in.import_from(10, s_color_bgr, {s_bgr_to_rgb, s_rgb_to_bgr}, 2) &&
           in.bind(s_picload, in.function(0));
}

constexpr ModuleSpec kSpec = {
    .name = "picload",
    .full_name = "lumera.io.picload",
    .source_path = "lumera/io/picload",
    .reinit_message = "Module 'picload' has already been imported. Re-initialisation is not supported.",
    .builtin_classes = kBuiltinClasses,
    .reads_debug = false,
    .strings = kStrings,
    .values = kValues,
    .functions = kFunctions,
    .constants = constants,
    .kept_count = k_count,
    .body = body,
};

}  // namespace

LF_MODULE_INIT(picload, kSpec)
