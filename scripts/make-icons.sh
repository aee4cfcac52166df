#!/usr/bin/env bash
# Renders the application icons in icons/ from icons/icon.svg: PNG at 32, 128 and
# 128 at double density, an ICO with the usual sizes and an ICNS container.
set -euo pipefail
cd "$(dirname "$0")/../icons"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

render() {  # render SIZE OUT
  convert -background none -density 384 icon.svg -resize "$1x$1" -depth 8 "PNG32:$2"
}

render 32 32x32.png
render 128 128x128.png
render 256 128x128@2x.png
for size in 16 32 48 64 128 256 512; do render "$size" "$tmp/$size.png"; done
convert "$tmp"/{16,32,48,64,128,256}.png icon.ico

# ICNS: "icns", the total length, then one (type, length, PNG data) entry per
# size; lengths are big-endian and count the 8-byte headers.
be32() { printf "\\x$(printf %02x $(($1 >> 24 & 255)))\\x$(printf %02x $(($1 >> 16 & 255)))\\x$(printf %02x $(($1 >> 8 & 255)))\\x$(printf %02x $(($1 & 255)))"; }
entries=(icp4:16 icp5:32 icp6:64 ic07:128 ic08:256 ic13:256 ic09:512)
total=8
for e in "${entries[@]}"; do total=$((total + 8 + $(stat -c %s "$tmp/${e#*:}.png"))); done
{
  printf icns
  be32 "$total"
  for e in "${entries[@]}"; do
    png=$tmp/${e#*:}.png
    printf '%s' "${e%%:*}"
    be32 $((8 + $(stat -c %s "$png")))
    cat "$png"
  done
} >icon.icns
