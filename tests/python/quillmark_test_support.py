"""Puts the freshly built module on sys.path; CTest passes the build folder."""
import os
import sys

BUILD_DIR = os.environ.get("QUILLMARK_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE_DIR = os.environ.get("QUILLMARK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
if BUILD_DIR not in sys.path:
    sys.path.insert(0, BUILD_DIR)

import Quillmark  # noqa: E402,F401
