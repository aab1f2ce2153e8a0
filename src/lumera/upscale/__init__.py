"""Image upscaling with super-resolution networks."""
