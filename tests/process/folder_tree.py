"""A folder's whole content, to compare before and after."""

import os


def tree(top):
    """Every file, folder and link under top with its bytes (None for a folder)."""
    out = {}
    for root, folders, files in os.walk(top):
        for name in folders:
            out[os.path.relpath(os.path.join(root, name), top)] = None
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, top)] = f.read()
    return out
