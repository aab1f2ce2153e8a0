"""The reader module's statements as plain Python, for side-by-side timing.

Same function body, same lookups, same argument checks as the compiled
``lumera.io.picload``; the benchmark rebinds the module globals of both to
the same cheap stand-ins.
"""

import os

cp = cv2 = Imath = OpenEXR = nvimgcodec = bgr_to_rgb = rgb_to_bgr = None


def picload(input_path: str, is_rgb=False, is_nvimgcodec=False) -> "cp.ndarray":
    if type(input_path) is not str:
        raise TypeError("Argument 'input_path' has incorrect type (expected str, got %.200s)"
                        % type(input_path).__name__)
    if not os.path.exists(input_path):
        raise FileNotFoundError("Image not found at " + input_path)
    filename, ext = os.path.splitext(input_path)
    ext = ext.lower()
    if ext == ".exr":
        image_exr = OpenEXR.InputFile(input_path)
        r_header = image_exr.header()["channels"]["R"]
        if "HALF" in str(r_header):
            pixeltype = Imath.PixelType(Imath.PixelType.HALF)
            dtype = "float16"
        else:
            pixeltype = Imath.PixelType(Imath.PixelType.FLOAT)
            dtype = "float32"
        r_str, g_str, b_str = image_exr.channels("RGB", pixeltype)
        red = cp.frombuffer(r_str, dtype=dtype)
        green = cp.frombuffer(g_str, dtype=dtype)
        blue = cp.frombuffer(b_str, dtype=dtype)
        dw = image_exr.header()["dataWindow"]
        size = (dw.max.x - dw.min.x + 1, dw.max.y - dw.min.y + 1)
        if is_rgb:
            image = cp.dstack([red, green, blue])
        else:
            image = cp.dstack([blue, green, red])
        image = image.reshape(size[1], size[0], 3)
    elif is_nvimgcodec:
        decoder = nvimgcodec.Decoder()
        nv_image = decoder.read(nvimgcodec.DecodeSource(input_path))
        if nv_image is None:
            raise RuntimeError("Failed to read image from " + input_path)
        image = cp.asarray(nv_image)
        if len(image.shape) == 2:
            image = cp.stack([image, image, image], axis=-1)
        elif image.shape[2] == 4:
            image = image[:, :, :3]
        if not is_rgb:
            image = rgb_to_bgr(image)
    else:
        cv2_image = cv2.imread(input_path, cv2.IMREAD_UNCHANGED)
        if cv2_image is None:
            raise RuntimeError("Failed to read image from " + input_path)
        image = cp.asarray(cv2_image)
        if len(image.shape) == 2:
            image = cp.stack([image, image, image], axis=-1)
        elif image.shape[2] == 4:
            image = image[:, :, :3]
        if is_rgb:
            image = bgr_to_rgb(image)
    return image
