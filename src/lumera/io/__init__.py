"""Image files and the GPU: reading them into CuPy arrays (picload), writing them
atomically (picsave), and the device-to-host transfers the writer uses."""
