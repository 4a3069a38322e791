#!/usr/bin/env bash
# The release tool's command line as other tests use it: keys, fixtures,
# packing, verifying, and its exit statuses.
set -euo pipefail
pack=$1
dir=$2
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"

fail() { echo "FAIL: $*" >&2; exit 1; }
expect_status() {  # expect_status N command...
  local want=$1; shift
  set +e; "$@" >out.txt 2>err.txt; local got=$?; set -e
  [ "$got" = "$want" ] || fail "$* exited $got, expected $want: $(cat err.txt)"
}

pub=$("$pack" keygen --private-key signer.key --public-key signer.pub)
[[ "$pub" =~ ^[0-9a-f]{64}$ ]] || fail "keygen printed '$pub'"
[ "$(cat signer.pub)" = "$pub" ] || fail "public key file differs from printed key"
[ "$(stat -c %a signer.key)" = 600 ] || fail "private key mode is $(stat -c %a signer.key)"
[ "$("$pack" public-key --private-key signer.key)" = "$pub" ] || fail "public-key differs"
before=$(cat signer.key)
expect_status 1 "$pack" keygen --private-key signer.key
[ "$(cat signer.key)" = "$before" ] || fail "keygen replaced an existing key"

"$pack" make-image --version 1.3.0 --size 300000 --out app.bin
"$pack" make-image --version 1.2.0 --size 250000 --seed 7 --fill pattern --out old.bin
"$pack" make-partition-table --out table.bin
[ "$(stat -c %s app.bin)" = 300000 ] || fail "image size"
[ "$(stat -c %s table.bin)" = 3072 ] || fail "table size"

"$pack" pack --private-key signer.key --image app.bin --compatible-image 1.2.0=old.bin \
  --compatible "1.1.0:4096:$(printf 'a%.0s' {1..64})" --notes "Notes & more" \
  --hardware-tested --out one.tavix
"$pack" pack --private-key signer.key --image app.bin --compatible-image 1.2.0=old.bin \
  --compatible "1.1.0:4096:$(printf 'a%.0s' {1..64})" --notes "Notes & more" \
  --hardware-tested --out two.tavix
cmp -s one.tavix two.tavix || fail "packing is not deterministic"

expect_status 0 "$pack" verify --public-key "$pub" one.tavix
grep -q '^version: 1.3.0$' out.txt || fail "summary lacks the version: $(cat out.txt)"
grep -q '^compatible releases: 2$' out.txt || fail "summary lacks the list size"
expect_status 0 "$pack" verify --public-key-file signer.pub one.tavix

"$pack" keygen --private-key other.key >/dev/null
expect_status 1 "$pack" verify --public-key "$("$pack" public-key --private-key other.key)" one.tavix
grep -qx 'Firmware signature is invalid or from an untrusted release signer' err.txt \
  || fail "refusal message: $(cat err.txt)"

# --manifest signs text as given; --no-check lets a refused package through.
printf '{"format":"tavix-update","schema":1}' > bad.json
expect_status 1 "$pack" pack --private-key signer.key --image app.bin --manifest bad.json --out bad.tavix
[ ! -e bad.tavix ] || fail "a refused package was written"
"$pack" pack --private-key signer.key --image app.bin --manifest bad.json --no-check --out bad.tavix
expect_status 1 "$pack" verify --public-key "$pub" bad.tavix
grep -q 'schema 2' err.txt || fail "refusal message: $(cat err.txt)"

# A package whose version differs from the image is refused at packing.
expect_status 1 "$pack" pack --private-key signer.key --image app.bin --version 1.4.0 \
  --compatible-image 1.2.0=old.bin --out wrong.tavix
grep -q 'not the declared Tavix ESP32-S3 release' err.txt || fail "$(cat err.txt)"

"$pack" make-flash --app app.bin --seed 3 --out flash.bin
[ "$(stat -c %s flash.bin)" = 16777216 ] || fail "flash size"
cmp -s <(dd if=flash.bin bs=4096 skip=8 count=1 status=none | head -c 3072) table.bin \
  || fail "partition table not at 0x8000"
cmp -s <(dd if=flash.bin bs=65536 skip=1 status=none | head -c 300000) app.bin \
  || fail "application not at 0x10000"
[ "$(dd if=flash.bin bs=1 skip=$((0x10000 + 300000)) count=4 status=none | od -An -tx1 | tr -d ' ')" = ffffffff ] \
  || fail "flash after the application is not erased"
"$pack" make-flash --app app.bin --seed 4 --out flash4.bin
! cmp -s flash.bin flash4.bin || fail "the seed does not vary the flash image"

expect_status 2 "$pack"
expect_status 2 "$pack" frobnicate
expect_status 2 "$pack" make-image --version 1.0.0 --size 100 --out x.bin
expect_status 2 "$pack" pack --image app.bin --out x.tavix
grep -q -- '--private-key is required' err.txt || fail "usage message: $(cat err.txt)"
expect_status 0 "$pack" help
grep -q 'make-flash' out.txt || fail "usage text"
echo "tavix-pack command line: all checks passed"
