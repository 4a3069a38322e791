#!/bin/sh
# Runs the native build of one of our own tools in place of its Windows
# build, for build steps of the cross build (see cmake/mingw-w64.cmake).
#   run-native.sh NATIVE_BUILD_FOLDER path/to/tool.exe [arguments...]
native=$1
tool=$(basename "$2" .exe)
shift 2
if [ -z "$native" ]; then
  echo "run-native.sh: $tool is needed at build time; configure with -DTAVIX_NATIVE_TOOLS=<a native build folder>" >&2
  exit 1
fi
if [ ! -x "$native/$tool" ]; then
  echo "run-native.sh: $native/$tool is missing; build it natively first" >&2
  exit 1
fi
exec "$native/$tool" "$@"
