"""Upscaler back ends."""
