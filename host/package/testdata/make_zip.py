"""Writes ZIP archives with Python's zipfile, for tests that need archives
this project's own writer would never make. Usage: make_zip.py PLAN.json

PLAN: {"out": path, "comment": text, "stream": bool,
       "entries": [{"name": text, "file": path | "text": text,
                    "method": "stored"|"deflated"|"bzip2"|"lzma", "level": n}]}
With "stream" the archive is written to an unseekable stream, so every entry
carries a data descriptor.
"""
import io
import json
import sys
import zipfile

METHODS = {
    "stored": zipfile.ZIP_STORED,
    "deflated": zipfile.ZIP_DEFLATED,
    "bzip2": zipfile.ZIP_BZIP2,
    "lzma": zipfile.ZIP_LZMA,
}


class Unseekable(io.RawIOBase):
    def __init__(self, sink):
        self.sink = sink

    def writable(self):
        return True

    def write(self, b):
        self.sink.write(b)
        return len(b)


def main():
    with open(sys.argv[1]) as f:
        plan = json.load(f)
    buffer = io.BytesIO()
    target = Unseekable(buffer) if plan.get("stream") else buffer
    with zipfile.ZipFile(target, "w") as z:
        for e in plan["entries"]:
            if "file" in e:
                with open(e["file"], "rb") as f:
                    data = f.read()
            else:
                data = e.get("text", "").encode()
            method = METHODS[e.get("method", "deflated")]
            info = zipfile.ZipInfo(e["name"], date_time=(2024, 5, 1, 12, 0, 0))
            info.compress_type = method
            if e["name"].endswith("/"):
                z.writestr(info, b"")
            else:
                z.writestr(info, data, compresslevel=e.get("level"))
        if "comment" in plan:
            z.comment = plan["comment"].encode()
    with open(plan["out"], "wb") as f:
        f.write(buffer.getvalue())


if __name__ == "__main__":
    main()
