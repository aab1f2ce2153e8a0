// lumera.io.picload: read an image file into a CuPy array.
//
// Three decoders: OpenEXR for .exr files, nvImageCodec on the GPU when asked
// for, OpenCV otherwise.  Grey images become three equal channels, an alpha
// channel is dropped, and the channels come in BGR order unless RGB is asked
// for.  Every statement records its source line for the traceback.
#include "frame.hpp"

#include <cmath>
#include <cstdint>
#include <iterator>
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
    X(CodeStream, "CodeStream") X(read, "read")

LF_STRING_TABLE(PICLOAD_STRINGS);

#define PICLOAD_VALUES(X)                                                                 \
    X(minus_one, integer(-1)) X(zero, integer(0)) X(one, integer(1)) X(two, integer(2)) \
    X(three, integer(3)) X(four, integer(4))

LF_VALUE_TABLE(PICLOAD_VALUES);

// Tuples and slices built at initialisation (constants() below).
enum K : int { k_kw_axis, k_kw_dtype, k_drop_alpha, k_count };

// Built-in classes captured at initialisation, in this order.
#define PICLOAD_BUILTINS(X) X(FileNotFoundError) X(RuntimeError)
LF_BUILTIN_TABLE(PICLOAD_BUILTINS);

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
// Source lines of picload's statements, as its traceback entries show them.

struct L {
    enum : int {
        def = 13,
        exists = 26, not_found = 27, splitext = 29, lower = 30, is_exr = 32,
        // OpenEXR
        input_file = 33, r_header = 36, is_half = 37, pixeltype_half = 38, pixeltype_float = 41,
        channels = 43, red = 46, green = 47, blue = 48, data_window = 49, size = 50,
        exr_is_rgb = 52, dstack_rgb = 53, dstack_bgr = 55, reshape = 57,
        // nvImageCodec
        is_nvimgcodec = 60, decoder = 61, nv_read = 62, nv_none = 64, nv_asarray = 65,
        nv_ndim = 67, nv_stack = 69, nv_channels = 70, nv_alpha = 72, nv_is_rgb = 74,
        nv_to_bgr = 75,
        // OpenCV
        imread = 78, cv_none = 80, cv_asarray = 81, cv_ndim = 83, cv_stack = 85,
        cv_channels = 86, cv_alpha = 88, cv_is_rgb = 90, cv_to_rgb = 91,
    };
};

// ---------------------------------------------------------------------------
// Steps shared by the decoders.

// raise RuntimeError("Failed to read image from " + input_path)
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
    // if decoded is None: raise RuntimeError("Failed to read image from " + input_path)
    c.set_line(at.none_check);
    if (decoded.get() == Py_None) return read_failed(c, input_path);

    // image = cp.asarray(decoded)
    c.set_line(at.asarray);
    ref cp = LF_TRY(c.global(s_cp));
    ref asarray = LF_TRY(c.attr(cp, s_asarray));
    ref image = LF_TRY(call(asarray, {decoded.get()}));

    // if len(image.shape) == 2:
    c.set_line(at.ndim);
    ref shape = LF_TRY(c.attr(image, s_shape));
    Py_ssize_t ndim = length(shape.get());
    if (ndim < 0) return {};
    if (ndim == 2) {
        // image = cp.stack([image, image, image], axis=-1)
        c.set_line(at.stack);
        ref cp_again = LF_TRY(c.global(s_cp));
        ref stack = LF_TRY(c.attr(cp_again, s_stack));
        ref three = LF_TRY(new_list({image.get(), image.get(), image.get()}));
        return call(stack, {three.get(), c.value(v_minus_one)}, c.kept(k_kw_axis));
    }
    // elif image.shape[2] == 4:
    c.set_line(at.channels);
    ref again = LF_TRY(c.attr(image, s_shape));
    ref count = LF_TRY(item(again.get(), 2, c.value(v_two)));
    if (!LF_TRUTH(equals_int(count.get(), c.value(v_four)))) return image;
    // image = image[:, :, :3]
    c.set_line(at.alpha);
    return item(image.get(), c.kept(k_drop_alpha));
}

// Colour order: `if is_rgb:` (or `if not is_rgb:`) at line `test`, then
// `image = <convert>(image)` at line `call`.
struct Reorder {
    bool convert_when;  // the truth of is_rgb that asks for the conversion
    int convert;        // text index of the global that converts
    int test, call;     // lines
};

ref reorder(Call& c, ref image, PyObject* is_rgb, const Reorder& step) {
    c.set_line(step.test);
    if (LF_TRUTH(truth(is_rgb)) != step.convert_when) return image;
    c.set_line(step.call);
    ref fn = LF_TRY(c.global(step.convert));
    return call(fn, {image.get()});
}

// What follows decoding on the nvImageCodec and OpenCV paths.
struct AfterDecode {
    UploadLines upload;
    Reorder colour;
};

// nvImageCodec decodes to RGB, OpenCV's reader to BGR.
constexpr AfterDecode kGpuSteps = {
    .upload = {.none_check = L::nv_none, .asarray = L::nv_asarray, .ndim = L::nv_ndim,
               .stack = L::nv_stack, .channels = L::nv_channels, .alpha = L::nv_alpha},
    .colour = {.convert_when = false, .convert = s_rgb_to_bgr, .test = L::nv_is_rgb,
               .call = L::nv_to_bgr},
};

constexpr AfterDecode kOpenCvSteps = {
    .upload = {.none_check = L::cv_none, .asarray = L::cv_asarray, .ndim = L::cv_ndim,
               .stack = L::cv_stack, .channels = L::cv_channels, .alpha = L::cv_alpha},
    .colour = {.convert_when = true, .convert = s_bgr_to_rgb, .test = L::cv_is_rgb,
               .call = L::cv_to_rgb},
};

ref after_decode(Call& c, PyObject* input_path, PyObject* is_rgb, const ref& decoded,
                 const AfterDecode& steps) {
    ref image = LF_TRY(upload(c, input_path, decoded, steps.upload));
    return reorder(c, std::move(image), is_rgb, steps.colour);
}

// Adds a note to the exception being raised: `format` with `arg` (%R and the
// like), or `format` as it stands when there is no `arg`.  The exception stays
// what it was whatever becomes of the note.
void note_raised(const char* format, PyObject* arg = nullptr) {
    PyObject* exc = PyErr_GetRaisedException();
    ref note = ref::steal(arg ? PyUnicode_FromFormat(format, arg) : PyUnicode_FromString(format));
    if (note) {
        ref done = ref::steal(PyObject_CallMethod(exc, "add_note", "O", note.get()));
        if (!done) PyErr_Clear();
    } else {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(exc);
}

// The decoders take a file name as UTF-8 text; a name that holds bytes which
// are not UTF-8 (os.fsdecode's surrogate escapes) would reach them broken, and
// OpenCV and OpenEXR crash on it.  Raise the UnicodeEncodeError that encoding
// it gives, with a note, at the decoder's line.
bool path_is_text(PyObject* input_path) {
    if (PyUnicode_AsUTF8AndSize(input_path, nullptr)) return true;
    note_raised("the image decoders take file names that are valid UTF-8; open the file and "
                "pass /proc/self/fd/N, or rename it");
    return false;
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
                if (!multipart) return fits();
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
            if (!value(name, type, size)) return false;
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

    bool value(const std::string& name, const std::string& type, std::int64_t size) {
        for (const FixedSize& fixed : kFixedSizes) {
            if (type != fixed.type) continue;
            if (size != fixed.size)
                return damaged("of type '%s' has %lld bytes, not %lld", fixed.type,
                               (long long)size, (long long)fixed.size);
            return keep_layout(name, type, size);
        }
        if (name == "type" && type == "string" && size <= 64) {
            char text[64];
            if (!read(text, std::size_t(size))) return truncated();
            deep_ = std::string(text, std::size_t(size)).starts_with("deep");
            return true;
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
        if (type == "chlist") return channel_list(v, name == "channels");
        if (type == "stringvector") return string_vector(v);
        // bytes: the length of a type hint, the hint, then the data
        if (v.size() < 4 || little_endian_u32(v.data()) > v.size() - 4)
            return damaged("of type 'bytes' has a type hint that runs past its end");
        return true;
    }

    // Channels: a NUL-terminated name, pixel type, linear flag, three reserved
    // bytes and two sampling rates (16 bytes), up to an empty name.  The
    // reader also takes a list that ends with its last channel.
    bool channel_list(const std::vector<unsigned char>& v, bool image_channels) {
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
            if (image_channels) {
                const unsigned char* fields = v.data() + at + length + 1;
                channels_.push_back({.type = little_endian_u32(fields),
                                     .x_sampling = std::int32_t(little_endian_u32(fields + 8)),
                                     .y_sampling = std::int32_t(little_endian_u32(fields + 12))});
            }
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

    // The header's layout (data window, compression, tiles), read as it
    // passes; other fixed-size values are skipped.
    bool keep_layout(const std::string& name, const std::string& type, std::int64_t size) {
        unsigned char v[16];
        if (name == "dataWindow" && type == "box2i") {
            if (!read(v, 16)) return truncated();
            for (int i = 0; i < 4; ++i) window_[i] = std::int32_t(little_endian_u32(v + 4 * i));
            has_window_ = true;
            return true;
        }
        if (name == "compression" && type == "compression") {
            if (!read(v, 1)) return truncated();
            compression_ = v[0];
            return true;
        }
        if (name == "tiles" && type == "tiledesc") {
            if (!read(v, 9)) return truncated();
            tile_x_ = little_endian_u32(v);
            tile_y_ = little_endian_u32(v + 4);
            tiled_ = true;
            return true;
        }
        return skip(size);
    }

    // What the data window declares against what the rest of the file can
    // hold: a chunk table of one offset per chunk, and the samples at no
    // more than the compression's greatest ratio.  The decoder allocates
    // for the declared size before it finds the data missing, so a file of a
    // kilobyte could otherwise cost gigabytes.  Deep files, and layouts this
    // does not know, are left to the reader.
    bool fits() {
        if (!has_window_ || deep_ || channels_.empty() ||
            compression_ >= std::size(kCompressions))
            return true;
        const double width = double(window_[2]) - double(window_[0]) + 1;
        const double height = double(window_[3]) - double(window_[1]) + 1;
        if (width <= 0 || height <= 0) return true;
        double samples = 0;
        for (const Channel& ch : channels_) {
            if (ch.x_sampling < 1 || ch.y_sampling < 1 || ch.type > 2) return true;
            samples += std::ceil(width / ch.x_sampling) * std::ceil(height / ch.y_sampling) *
                       (ch.type == 1 ? 2 : 4);
        }
        const Compression& how = kCompressions[compression_];
        double chunks = 0;
        if (tiled_ && tile_x_ > 0 && tile_y_ > 0)
            chunks = std::ceil(width / tile_x_) * std::ceil(height / tile_y_);
        else if (!tiled_)
            chunks = std::ceil(height / how.lines_per_chunk);
        char text[200];
        if (chunks * 8 > double(left_)) {
            std::snprintf(text, sizeof text,
                          "a data window of %.0f x %.0f pixels needs a table of %.0f chunks, "
                          "more than the %lld bytes after the header hold",
                          width, height, chunks, (long long)left_);
            return fail("%s", text);
        }
        if (samples > double(left_) * how.greatest_ratio) {
            std::snprintf(text, sizeof text,
                          "a data window of %.0f x %.0f pixels holds %.0f bytes of samples, "
                          "more than the %lld bytes after the header can hold with %s",
                          width, height, samples, (long long)left_, how.name);
            return fail("%s", text);
        }
        return true;
    }

    struct Channel {
        std::uint32_t type;  // 0 uint, 1 half, 2 float
        std::int32_t x_sampling, y_sampling;
    };

    // By compression number: scan lines per chunk, and a bound on the
    // ratio of sample bytes to stored bytes well above what each reaches on
    // a constant image.
    struct Compression {
        const char* name;
        int lines_per_chunk;
        double greatest_ratio;
    };
    static constexpr Compression kCompressions[] = {
        {"no compression", 1, 1},   {"RLE", 1, 128},         {"ZIPS", 1, 2048},
        {"ZIP", 16, 2048},          {"PIZ", 32, 8192},       {"PXR24", 16, 2048},
        {"B44", 32, 32},            {"B44A", 32, 32},        {"DWAA", 32, 1 << 18},
        {"DWAB", 256, 1 << 18},
    };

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
        note_raised(format, name);
        return false;
    }

    std::FILE* f_;
    std::int64_t left_;  // bytes of the file not read yet
    PyObject* path_;
    ref name_;  // the attribute being read, once its name is known
    // The layout of the (first) header.
    std::int32_t window_[4] = {};
    bool has_window_ = false, tiled_ = false, deep_ = false;
    std::size_t compression_ = std::size_t(-1);
    std::uint32_t tile_x_ = 0, tile_y_ = 0;
    std::vector<Channel> channels_;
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
    // image_exr = OpenEXR.InputFile(input_path)
    c.set_line(L::input_file);
    // (a name the decoder cannot take raises here, at its line)
    if (!path_is_text(input_path)) return {};
    ref openexr = LF_TRY(c.global(s_OpenEXR));
    ref input_file = LF_TRY(c.attr(openexr, s_InputFile));
    ref image_exr = LF_TRY(call(input_file, {input_path}));

    // r_header = image_exr.header()["channels"]["R"]
    c.set_line(L::r_header);
    if (is_openexr_input_file(image_exr.get()) && !exr_header_is_sound(input_path)) return {};
    ref header = LF_TRY(c.call_method(image_exr.get(), s_header, {}));
    ref channels = LF_TRY(item(header.get(), c.str(s_channels)));
    ref r_header = LF_TRY(item(channels.get(), c.str(s_R)));

    // if "HALF" in str(r_header):
    c.set_line(L::is_half);
    ref text = PyUnicode_CheckExact(r_header.get()) ? r_header
                                                     : LF_TRY(ref::steal(PyObject_Str(r_header.get())));
    int half = PyUnicode_Contains(text.get(), c.str(s_HALF));
    if (half < 0) return {};

    // pixeltype = Imath.PixelType(Imath.PixelType.HALF); dtype = "float16"
    // else: pixeltype = Imath.PixelType(Imath.PixelType.FLOAT); dtype = "float32"
    c.set_line(half ? L::pixeltype_half : L::pixeltype_float);
    ref imath = LF_TRY(c.global(s_Imath));
    ref pixel_type_cls = LF_TRY(c.attr(imath, s_PixelType));
    ref imath_again = LF_TRY(c.global(s_Imath));
    ref pixel_types = LF_TRY(c.attr(imath_again, s_PixelType));
    ref kind = LF_TRY(c.attr(pixel_types, half ? s_HALF : s_FLOAT));
    ref pixeltype = LF_TRY(call(pixel_type_cls, {kind.get()}));
    PyObject* dtype = c.str(half ? s_float16 : s_float32);

    // r_str, g_str, b_str = image_exr.channels("RGB", pixeltype)
    c.set_line(L::channels);
    ref buffers = LF_TRY(c.call_method(image_exr.get(), s_channels,
                                         {c.str(s_RGB), pixeltype.get()}));
    ref strs[3];
    if (!unpack(buffers.get(), strs)) return {};

    // red = cp.frombuffer(r_str, dtype=dtype)  (and green, blue)
    constexpr int kPlaneLines[] = {L::red, L::green, L::blue};
    ref planes[3];  // red, green, blue
    for (int i = 0; i < 3; ++i) {
        c.set_line(kPlaneLines[i]);
        ref cp = LF_TRY(c.global(s_cp));
        ref frombuffer = LF_TRY(c.attr(cp, s_frombuffer));
        planes[i] = LF_TRY(call(frombuffer, {strs[i].get(), dtype}, c.kept(k_kw_dtype)));
    }

    // dw = image_exr.header()["dataWindow"]
    c.set_line(L::data_window);
    ref header_again = LF_TRY(c.call_method(image_exr.get(), s_header, {}));
    ref dw = LF_TRY(item(header_again.get(), c.str(s_dataWindow)));

    // size = (dw.max.x - dw.min.x + 1, dw.max.y - dw.min.y + 1)
    c.set_line(L::size);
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

    // if is_rgb: image = cp.dstack([red, green, blue])
    // else: image = cp.dstack([blue, green, red])
    c.set_line(L::exr_is_rgb);
    bool rgb = LF_TRUTH(truth(is_rgb));
    c.set_line(rgb ? L::dstack_rgb : L::dstack_bgr);
    ref cp = LF_TRY(c.global(s_cp));
    ref dstack = LF_TRY(c.attr(cp, s_dstack));
    ref order = LF_TRY(rgb ? new_list({planes[0].get(), planes[1].get(), planes[2].get()})
                           : new_list({planes[2].get(), planes[1].get(), planes[0].get()}));
    ref image = LF_TRY(call(dstack, {order.get()}));

    // image = image.reshape(size[1], size[0], 3)
    c.set_line(L::reshape);
    ref height = LF_TRY(item(size.get(), 1, c.value(v_one)));
    ref width = LF_TRY(item(size.get(), 0, c.value(v_zero)));
    return c.call_method(image.get(), s_reshape,
                           {height.get(), width.get(), c.value(v_three)});
}

// ---------------------------------------------------------------------------
// nvImageCodec

// Adds "while reading <path> with nvImageCodec" as a note to the exception
// being raised (its type and message stay the library's); always empty.
ref note_path(PyObject* input_path) {
    note_raised("while reading %R with nvImageCodec", input_path);
    return {};
}

ref decode_gpu(Call& c, PyObject* input_path, PyObject* is_rgb) {
    // decoder = nvimgcodec.Decoder()
    c.set_line(L::decoder);
    ref nv = LF_TRY(c.global(s_nvimgcodec));
    ref decoder_cls = LF_TRY(c.attr(nv, s_Decoder));
    ref decoder = LF_TRY(call(decoder_cls, {}));

    // nv_image = decoder.read(nvimgcodec.DecodeSource(input_path)
    //                         if hasattr(nvimgcodec, "DecodeSource")
    //                         else nvimgcodec.CodeStream(input_path))
    // nvImageCodec 0.5 reads a DecodeSource; from 0.6 on there is none, and
    // read takes a CodeStream made from the path.
    c.set_line(L::nv_read);
    // (a name the decoder cannot take raises here, at its line)
    if (!path_is_text(input_path)) return {};
    ref nv_again = LF_TRY(c.global(s_nvimgcodec));
    // hasattr: only an AttributeError means "not there".
    ref source_cls = ref::steal(PyObject_GetAttr(nv_again.get(), c.str(s_DecodeSource)));
    if (!source_cls) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
        PyErr_Clear();
        ref nv_stream = LF_TRY(c.global(s_nvimgcodec));
        source_cls = LF_TRY(c.attr(nv_stream, s_CodeStream));
    }
    // nvImageCodec's own errors ("Failed to get image info", ...) do not say
    // which file: they pass through as they are, with the path as a note.
    ref source = call(source_cls, {input_path});
    if (!source) return note_path(input_path);
    ref nv_image = c.call_method(decoder.get(), s_read, {source.get()});
    if (!nv_image) return note_path(input_path);

    // if nv_image is None: raise ...; image = cp.asarray(nv_image); grey and alpha;
    // if not is_rgb: image = rgb_to_bgr(image)
    return after_decode(c, input_path, is_rgb, nv_image, kGpuSteps);
}

// ---------------------------------------------------------------------------
// OpenCV

ref decode_opencv(Call& c, PyObject* input_path, PyObject* is_rgb) {
    // cv2_image = cv2.imread(input_path, cv2.IMREAD_UNCHANGED)
    c.set_line(L::imread);
    // (a name the decoder cannot take raises here, at its line)
    if (!path_is_text(input_path)) return {};
    ref cv2 = LF_TRY(c.global(s_cv2));
    ref imread = LF_TRY(c.attr(cv2, s_imread));
    ref cv2_again = LF_TRY(c.global(s_cv2));
    ref flag = LF_TRY(c.attr(cv2_again, s_IMREAD_UNCHANGED));
    ref cv2_image = LF_TRY(call(imread, {input_path, flag.get()}));

    // if cv2_image is None: raise ...; image = cp.asarray(cv2_image); grey and alpha;
    // if is_rgb: image = bgr_to_rgb(image)
    return after_decode(c, input_path, is_rgb, cv2_image, kOpenCvSteps);
}

// ---------------------------------------------------------------------------
// picload(input_path, is_rgb=False, is_nvimgcodec=False)

#define PICLOAD_PARAMS(X) X(input_path, str) X(is_rgb, any) X(is_nvimgcodec, any)
LF_PARAMS(PicloadArgs, PICLOAD_PARAMS);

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

ref picload(Call& c, const PicloadArgs& a) {
#ifdef LUMERA_LEAK_CANARY
    leak_canary();
#endif
    // if not os.path.exists(input_path):
    c.set_line(L::exists);
    ref os = LF_TRY(c.global(s_os));
    ref path = LF_TRY(c.attr(os, s_path));
    ref exists = LF_TRY(c.call_method(path.get(), s_exists, {a.input_path}));
    if (!LF_TRUTH(truth(exists.get()))) {
        // raise FileNotFoundError("Image not found at " + input_path)
        c.set_line(L::not_found);
        ref msg = LF_TRY(concat(c.str(s_not_found), a.input_path));
        raise_new(c.m.builtin_class(b_FileNotFoundError), msg.get());
        return {};
    }

    // filename, ext = os.path.splitext(input_path)
    c.set_line(L::splitext);
    ref os_again = LF_TRY(c.global(s_os));
    ref path_again = LF_TRY(c.attr(os_again, s_path));
    ref parts = LF_TRY(c.call_method(path_again.get(), s_splitext, {a.input_path}));
    ref name_ext[2];  // filename, ext
    if (!unpack(parts.get(), name_ext)) return {};

    // ext = ext.lower()
    c.set_line(L::lower);
    ref ext = LF_TRY(c.call_method(name_ext[1].get(), s_lower, {}));

    // if ext == ".exr":
    c.set_line(L::is_exr);
    if (LF_TRUTH(equals_text(ext.get(), c.str(s_dot_exr))))
        return decode_exr(c, a.input_path, a.is_rgb);
    // elif is_nvimgcodec:
    c.set_line(L::is_nvimgcodec);
    if (LF_TRUTH(truth(a.is_nvimgcodec))) return decode_gpu(c, a.input_path, a.is_rgb);
    return decode_opencv(c, a.input_path, a.is_rgb);
}

// ---------------------------------------------------------------------------
// Tables.

constexpr const char* kLocals[] = {
    "filename", "ext",   "image_exr", "r_header", "pixeltype", "dtype", "r_str",
    "g_str",    "b_str", "red",       "green",    "blue",      "dw",    "size",
    "image",    "decoder", "nv_image", "cv2_image",
};
constexpr Value kDefaults[] = {kFalse, kFalse};
constexpr Annotation kAnnotations[] = {{"input_path", "str"}, {"return", "cp.ndarray"}};

constexpr FuncSpec kFunctions[] = {
    {.name = "picload", .qualname = "picload", .def_line = L::def, .params = PicloadArgs::params,
     .locals = kLocals, .defaults = kDefaults, .annotations = kAnnotations, .doc = kDoc,
     .body = named_body<picload>},
};
static_assert(kFunctions[0].required() == 1);

bool constants(Init& in) {
    Module& m = in.m;
    ref all = ref::steal(PySlice_New(nullptr, nullptr, nullptr));
    ref upto3 = ref::steal(PySlice_New(nullptr, m.value(v_three), nullptr));
    if (!all || !upto3) return false;
    return in.keep(k_kw_axis, new_tuple({m.str(s_axis)})) &&
           in.keep(k_kw_dtype, new_tuple({m.str(s_dtype)})) &&
           // [:, :, :3]
           in.keep(k_drop_alpha, new_tuple({all.get(), all.get(), upto3.get()}));
}

// Lines of the module's own statements.
struct ModuleLine {
    enum : int { os = 1, cupy = 3, cv2 = 4, Imath = 5, numpy = 6, OpenEXR = 7, nvimgcodec = 8,
                 color_bgr = 10 };
};

bool body(Init& in) {
    using M = ModuleLine;
    return in.import(M::os, s_os, s_os)                                     // import os
           && in.import(M::cupy, s_cupy, s_cp)                              // import cupy as cp
           && in.import(M::cv2, s_cv2, s_cv2)                               // import cv2
           && in.import(M::Imath, s_Imath, s_Imath)                         // import Imath
           && in.import(M::numpy, s_numpy, s_np)                            // import numpy as np
           && in.import(M::OpenEXR, s_OpenEXR, s_OpenEXR)                   // import OpenEXR
           && in.import_from(M::nvimgcodec, s_nvidia, {s_nvimgcodec}, 0)    // from nvidia import nvimgcodec
           // from ..color.bgr import bgr_to_rgb, rgb_to_bgr
           && in.import_from(M::color_bgr, s_color_bgr, {s_bgr_to_rgb, s_rgb_to_bgr}, 2)
           && in.bind(s_picload, in.function(0));                           // def picload(...): at its def line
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
