#!/usr/bin/env bash
# Text recognition per image (a small one and a full page) and JPEG compression of a 4000x3000 PNG,
# as image.extractText and image.compress do them, against the tesseract command-line tool and
# ImageMagick's convert on the same files, in one run of alternating rounds; then the peak memory of
# decoding the largest accepted image, in bytes a pixel, against a plain gdk-pixbuf decode.
#   bench/media/run.sh [build-folder] [rounds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
rounds="${2:-9}"
work="$(mktemp -d /tmp/zqmediabench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
if ! cmake --build "$build" -j4 --target media_bench >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  exit 1
fi
font=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
convert=/usr/bin/convert
"$convert" -size 900x260 xc:white -font "$font" -pointsize 36 -fill black \
  -annotate +30+70 "Invoice total 4096 dollars" -annotate +30+170 "你好世界 文字识别" "$work/small.png"
# A full page at 150 dpi: 40 lines of mixed English and Chinese text.
args=()
for i in $(seq 0 39); do
  args+=(-annotate "+90+$((120 + i * 38))" "Line $i: the quick brown fox jumps over the lazy dog 第${i}行 中文文字识别测试")
done
"$convert" -size 1240x1754 xc:white -font "$font" -pointsize 22 -fill black "${args[@]}" "$work/page.png"
# A photo-like 4000x3000 picture: smooth colour with noise, so PNG and JPEG both have work to do.
"$convert" -size 4000x3000 gradient:'#3a6ea5-#f4d35e' -attenuate 0.4 +noise Gaussian "$work/big.png"
ls -l "$work"/*.png | awk '{print $5, $9}'
"$build/media_bench" "$rounds" "$work/small.png" "$work/page.png" "$work/big.png" "$work"
