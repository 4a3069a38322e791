#!/usr/bin/env bash
# Builds the fuzzers with clang in their own folder, makes a small seed
# corpus with tavix-pack, then runs each fuzzer for a bounded time. Any
# finding (crash, leak, sanitizer report, time-out) fails the run.
#   run_fuzzers.sh SOURCE_DIR WORK_DIR TAVIX_PACK [SECONDS]
set -euo pipefail
src=$1
work=$2
pack=$3
seconds=${4:-${TAVIX_FUZZ_SECONDS:-60}}

mkdir -p "$work"
cd "$work"

# A fixed signer for the seeds; the fuzzer trusts its public key.
{ printf '5a%.0s' {1..32}; echo; } > seed-signer.key
public=$("$pack" public-key --private-key seed-signer.key)

cmake -S "$src/tests/fuzz/clang" -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ -DFUZZ_PUBLIC_KEY="$public" >/dev/null
cmake --build build -j2 >/dev/null

rm -rf seeds artifacts
mkdir -p seeds/package seeds/manifest corpus/package corpus/manifest artifacts
"$pack" make-image --version 1.3.0 --size 2048 --fill pattern --out seeds/app.bin
"$pack" make-image --version 1.2.0 --size 1024 --out seeds/old.bin
"$pack" pack --private-key seed-signer.key --image seeds/app.bin \
  --compatible-image 1.2.0=seeds/old.bin --notes "seed" --out seeds/package/valid.tavix
"$pack" pack --private-key seed-signer.key --image seeds/old.bin \
  --compatible "1.1.0:288:$(printf 'b%.0s' {1..64})" --out seeds/package/valid2.tavix
/usr/bin/python3 - "$work/seeds" <<'PY'
import sys, zipfile
out = sys.argv[1]
with zipfile.ZipFile(out + "/package/valid.tavix") as z:
    manifest = z.read("manifest.json")
open(out + "/manifest/release.json", "wb").write(manifest)
open(out + "/manifest/odd.json", "wb").write(
    b'{"FORMAT":null,"compatible_apps":[null,{"Version":"1.0.0","size":288}],'
    b'"\xe2\x84\xaaey":1, "schema":2.5}  ')
with zipfile.ZipFile(out + "/package/other.zip", "w") as z:
    z.writestr("manifest.json", manifest, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr("src/", b"")
PY
rm -f seeds/app.bin seeds/old.bin

status=0
for fuzzer in package manifest; do
  echo "fuzzing ${fuzzer} for ${seconds}s"
  if ! "build/${fuzzer}_fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -max_len=$([ $fuzzer = package ] && echo 200000 || echo 20000) \
      -artifact_prefix="artifacts/${fuzzer}-" -print_final_stats=1 \
      "corpus/$fuzzer" "seeds/$fuzzer" > "${fuzzer}.log" 2>&1; then
    echo "FINDING in ${fuzzer}_fuzzer; see $work/${fuzzer}.log and $work/artifacts" >&2
    tail -40 "${fuzzer}.log" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units' "${fuzzer}.log" || true
  fi
done
exit $status
