"""The model on a device: model files read as data (local or from a hub), built-in models, the scales
cache, device resolution, the library-message guards and the worker that
upscales one array."""
