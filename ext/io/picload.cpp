// lumera.io.picload: read an image file into a CuPy array.
//
// Three decoders: OpenEXR for .exr files, nvImageCodec on the GPU when asked
// for, OpenCV otherwise.  Grey images become three equal channels, an alpha
// channel is dropped, and the channels come in BGR order unless RGB is asked
// for.  Every statement records its source line for the traceback.
#include "frame.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// OpenEXR's Python binding (InputFile.header()) converts the header's
// attributes without checking them: a channel or attribute name that is not
// UTF-8, a value whose size does not fit its type, or a size that runs past
// the end of the file crashes the process.  Its reader accepts all of these
// when the file is opened, so before asking for the header, walk it here and
// raise what the binding should have raised: UnicodeDecodeError for a name
// that is not text, OSError (what OpenEXR raises for a damaged file) naming
// the attribute for a malformed value.  Values the reader itself refuses on
// opening are left to it.
// Only OpenEXR's own InputFile has that fault.
bool is_openexr_input_file(PyObject* o) {
    return std::strcmp(Py_TYPE(o)->tp_name, "OpenEXR.InputFile") == 0;
}

// Value sizes of the attribute types with a fixed layout.
struct FixedSize {
    const char* type;
    std::int64_t size;
};
constexpr FixedSize kFixedSizes[] = {
    {"box2i", 16},  {"box2f", 16},  {"chromaticities", 32}, {"compression", 1},
    {"double", 8},  {"envmap", 1},  {"float", 4},           {"int", 4},
    {"keycode", 28}, {"lineOrder", 1}, {"m33f", 36},        {"m44f", 64},
    {"m33d", 72},   {"m44d", 128},  {"rational", 8},        {"tiledesc", 9},
    {"timecode", 8}, {"v2i", 8},    {"v2f", 8},             {"v2d", 16},
    {"v3i", 12},    {"v3f", 12},    {"v3d", 24},            {"deepImageState", 1},
};

constexpr std::size_t kMaxName = 255;  // names and type names, long-name files included

std::uint32_t little_endian_u32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

class ExrHeaderCheck {
public:
    ExrHeaderCheck(std::FILE* f, std::int64_t size, PyObject* path)
        : f_(f), left_(size), path_(path) {}

    // True when every header of the file passes; false with an exception set.
    bool run() {
        unsigned char start[8];
        if (!read(start, 8)) return truncated();
        const bool multipart = start[5] & 0x10;  // version flags, bit 12
        for (;;) {
            std::string name;
            if (!read_name(name)) return false;
            if (name.empty()) {  // end of one header
                if (!multipart) return true;
                int next = std::fgetc(f_);
                if (next == EOF) return truncated();
                if (next == 0) return true;  // end of the list of headers
                std::ungetc(next, f_);
                continue;
            }
            ref text = ref::steal(PyUnicode_DecodeUTF8(name.data(), Py_ssize_t(name.size()),
                                                       "strict"));
            if (!text) return add_note("in the name of an EXR header attribute", nullptr);
            name_ = std::move(text);
            std::string type;
            if (!read_name(type)) return false;
            if (!ref::steal(PyUnicode_DecodeUTF8(type.data(), Py_ssize_t(type.size()), "strict")))
                return add_note("in the type name of EXR attribute %R", name_.get());
            if (type.empty()) return damaged("has no type name");
            unsigned char size_bytes[4];
            if (!read(size_bytes, 4)) return truncated();
            const std::int64_t size = std::int32_t(little_endian_u32(size_bytes));
            if (size < 0) return damaged("declares a negative size (%lld bytes)", (long long)size);
            if (size > left_)
                return damaged("declares %lld bytes, more than the %lld left in the file",
                               (long long)size, (long long)left_);
            if (!value(type, size)) return false;
        }
    }

private:
    bool read(void* to, std::size_t n) {
        if (std::int64_t(n) > left_ || std::fread(to, 1, n, f_) != n) return false;
        left_ -= std::int64_t(n);
        return true;
    }

    // A NUL-terminated name of at most kMaxName bytes.
    bool read_name(std::string& out) {
        out.clear();
        for (;;) {
            if (left_ == 0) return truncated();
            int ch = std::fgetc(f_);
            if (ch == EOF) return truncated();
            --left_;
            if (ch == 0) return true;
            if (out.size() == kMaxName)
                return fail("a name in the header is longer than %d bytes", int(kMaxName));
            out.push_back(char(ch));
        }
    }

    bool value(const std::string& type, std::int64_t size) {
        for (const FixedSize& fixed : kFixedSizes) {
            if (type != fixed.type) continue;
            if (size != fixed.size)
                return damaged("of type '%s' has %lld bytes, not %lld", fixed.type,
                               (long long)size, (long long)fixed.size);
            return skip(size);
        }
        if (type == "preview")
            return fail_named("OpenEXR's InputFile cannot convert preview images");
        if (type == "floatvector") {
            if (size % 4 != 0)
                return damaged("of type 'floatvector' has %lld bytes, not a multiple of 4",
                               (long long)size);
            return skip(size);
        }
        if (type != "chlist" && type != "stringvector" && type != "bytes") return skip(size);

        std::vector<unsigned char> v;
        try {
            v.resize(static_cast<std::size_t>(size));
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
        if (!read(v.data(), v.size())) return truncated();
        if (type == "chlist") return channel_list(v);
        if (type == "stringvector") return string_vector(v);
        // bytes: the length of a type hint, the hint, then the data
        if (v.size() < 4 || little_endian_u32(v.data()) > v.size() - 4)
            return damaged("of type 'bytes' has a type hint that runs past its end");
        return true;
    }

    // Channels: a NUL-terminated name, pixel type, linear flag, three reserved
    // bytes and two sampling rates (16 bytes), up to an empty name.  The
    // reader also takes a list that ends with its last channel.
    bool channel_list(const std::vector<unsigned char>& v) {
        std::size_t at = 0;
        while (at < v.size() && v[at] != 0) {
            const void* nul = std::memchr(v.data() + at, 0, v.size() - at);
            const std::size_t length =
                nul ? std::size_t(static_cast<const unsigned char*>(nul) - v.data()) - at : 0;
            if (!nul || length > kMaxName || v.size() - at - length - 1 < 16)
                return damaged("of type 'chlist' has a channel that runs past its end");
            if (!ref::steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(v.data() + at),
                                                 Py_ssize_t(length), "strict")))
                return add_note("in the name of a channel of EXR attribute %R", name_.get());
            at += length + 1 + 16;
        }
        return true;
    }

    // Strings, each a 32-bit length and that many bytes; the reader ignores
    // fewer than four bytes left over at the end.
    bool string_vector(const std::vector<unsigned char>& v) {
        std::size_t at = 0;
        while (v.size() - at >= 4) {
            const std::uint32_t length = little_endian_u32(v.data() + at);
            at += 4;
            if (length > v.size() - at)
                return damaged("of type 'stringvector' has a string that runs past its end");
            at += length;
        }
        return true;
    }

    bool skip(std::int64_t n) {
        if (n == 0) return true;
        if (std::fseek(f_, long(n), SEEK_CUR) != 0) return truncated();
        left_ -= n;
        return true;
    }

    bool truncated() {
        if (PyErr_Occurred()) return false;
        return name_ ? fail_named("the file ends inside the header")
                     : fail("the file ends inside the header");
    }

    // OSError "Damaged EXR header in <path>: attribute <name> <what>".
    template <typename... A>
    bool damaged(const char* what, A... args) {
        ref detail = ref::steal(PyUnicode_FromFormat(what, args...));
        if (!detail) return false;
        set(PyUnicode_FromFormat("Damaged EXR header in %R: attribute %R %U", path_, name_.get(),
                                 detail.get()));
        return false;
    }

    // OSError "Cannot read EXR file <path>: <what> (attribute <name>)".
    bool fail_named(const char* what) {
        set(PyUnicode_FromFormat("Cannot read EXR file %R: %s (attribute %R)", path_, what,
                                 name_.get()));
        return false;
    }

    template <typename... A>
    bool fail(const char* what, A... args) {
        ref detail = ref::steal(PyUnicode_FromFormat(what, args...));
        if (!detail) return false;
        set(PyUnicode_FromFormat("Damaged EXR header in %R: %U", path_, detail.get()));
        return false;
    }

    static void set(PyObject* message) {
        if (!message) return;
        PyErr_SetObject(PyExc_OSError, message);
        Py_DECREF(message);
    }

    // Adds a note to the exception being raised: `format` with `name`, if any.
    static bool add_note(const char* format, PyObject* name) {
        PyObject* exc = PyErr_GetRaisedException();
        ref note = ref::steal(name ? PyUnicode_FromFormat(format, name) : PyUnicode_FromString(format));
        if (note) {
            ref done = ref::steal(PyObject_CallMethod(exc, "add_note", "O", note.get()));
            if (!done) PyErr_Clear();
        } else {
            PyErr_Clear();
        }
        PyErr_SetRaisedException(exc);
        return false;
    }

    std::FILE* f_;
    std::int64_t left_;  // bytes of the file not read yet
    PyObject* path_;
    ref name_;  // the attribute being read, once its name is known
};

// True when the header of the EXR file at `input_path` is safe to convert;
// false with an exception set.  A file that cannot be opened again here is
// left to OpenEXR, which just opened it.
bool exr_header_is_sound(PyObject* input_path) {
    ref encoded = LF_TRY(ref::steal(PyUnicode_EncodeFSDefault(input_path)));
    // Non-blocking, so that a FIFO (which OpenEXR has already drained) does
    // not wait for a second writer.
    int fd = open(PyBytes_AS_STRING(encoded.get()), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return true;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return true;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(fdopen(fd, "rb"), &std::fclose);
    if (!file) {
        close(fd);
        return true;
    }
    return ExrHeaderCheck(file.get(), std::int64_t(info.st_size), input_path).run();
}


ref decode_exr(Call& c, PyObject* input_path, PyObject* is_rgb) {
    c.line = 33;
    ref openexr = LF_TRY(c.global(s_OpenEXR));
    ref input_file = LF_TRY(c.attr(openexr, s_InputFile));
    ref image_exr = LF_TRY(call(input_file, {input_path}));

    c.line = 36;
    if (is_openexr_input_file(image_exr.get()) && !exr_header_is_sound(input_path)) return {};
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

#ifdef LUMERA_LEAK_CANARY
// Sanitizer self-test builds only: 4 KiB lost on every call, which the leak
// checker must report.  The pointer goes through a volatile so that the
// allocation is not optimised away.
void* volatile canary_block;
void leak_canary() {
    canary_block = std::malloc(4096);
    canary_block = nullptr;
}
#endif

ref picload(Call& c, PyObject* const* args) {
#ifdef LUMERA_LEAK_CANARY
    leak_canary();
#endif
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
