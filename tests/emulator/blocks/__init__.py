"""Firmware blocks of the emulated device: one module per function block, each registering its handlers."""
