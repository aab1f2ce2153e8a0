"""The upscaler module's statements as plain Python, for side-by-side timing.

Same class, same method bodies, same argument checks as the compiled
``lumera.upscale.core.torch``; the benchmark rebinds the module globals of
both to the same cheap stand-ins.
"""

from io import BytesIO

cp = torch = ImageModelDescriptor = ModelLoader = None
bgr_to_rgb = rgb_to_bgr = INTER_AUTO = resize = to_cupy = to_tensor = to_float32 = None


def _check(name, value, expected, none_ok):
    if type(value) is not expected and not (none_ok and value is None):
        raise TypeError("Argument '%s' has incorrect type (expected %s, got %.200s)"
                        % (name, expected.__name__, type(value).__name__))


class TorchUpscaler:
    def __init__(self, model_path: str | None = None, model_bytes: bytes | None = None,
                 device: str = "cuda") -> None:
        _check("model_path", model_path, str, True)
        _check("model_bytes", model_bytes, bytes, True)
        _check("device", device, str, False)
        try:
            if model_bytes is not None:
                _model_bytes = BytesIO(model_bytes)
                state_dict = torch.load(_model_bytes, weights_only=True)
            elif model_path is not None:
                state_dict = torch.load(model_path, weights_only=True)
            else:
                raise ValueError("Model or model_path must be provided")
            self.model = ModelLoader().load_from_state_dict(state_dict)
            assert isinstance(self.model, ImageModelDescriptor)
            if "cuda:" in device:
                self.device_id = int(device.split(":")[-1])
            else:
                self.device_id = 0
            self.device = torch.device(device)
            self.model.to(self.device).eval()
            self.scale = self.model.scale
            self.size_requirements = self.model.size_requirements
            self.tiling = self.model.tiling
            self.architecture = self.model.architecture
            self.purpose = self.model.purpose
        except Exception as e:
            raise e

    def pre_process(self, input_image: "cp.ndarray") -> "torch.Tensor":
        with cp.cuda.Device(self.device_id):
            if self.purpose == "FaceSR":
                required_size = self.size_requirements.minimum
                if required_size and input_image.shape[:2] != (required_size, required_size):
                    input_image = resize(input_image, (required_size, required_size),
                                         interpolation=INTER_AUTO)
            input_image = bgr_to_rgb(input_image)
            input_image = to_float32(input_image)
            input_tensor = to_tensor(input_image, device=self.device)
            return input_tensor

    def post_process(self, output_tensor: "torch.Tensor") -> "cp.ndarray":
        with cp.cuda.Device(self.device_id):
            output_image = to_cupy(output_tensor)
            output_image = rgb_to_bgr(output_image)
            return output_image

    def get(self, image: "cp.ndarray | list[cp.ndarray]") -> "cp.ndarray | list[cp.ndarray]":
        if isinstance(image, list):
            return [self._get(img) for img in image]
        return self._get(image)

    def _get(self, image: "cp.ndarray") -> "cp.ndarray":
        with cp.cuda.Device(self.device_id):
            input_tensor = self.pre_process(image)
            with torch.no_grad():
                output_tensor = self.model(input_tensor)
            output_image = self.post_process(output_tensor)
            return output_image
