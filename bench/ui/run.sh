#!/usr/bin/env bash
# First frame and idle memory of the kit's gallery, with the empty window of the same program
# as the reference, measured in the same run. Software rendering, so the figures do not depend
# on a GPU:
#   offscreen: QT_QPA_PLATFORM=offscreen;  xvfb: the xcb platform on Xvfb.
# Usage: bench/ui/run.sh [build/bin/VeloraGallery] [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
gallery="${1:-build/bin/VeloraGallery}"
runs="${2:-7}"
export QT_QUICK_BACKEND=software

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

first_frame() {  # platform page
  for _ in $(seq "$runs"); do
    if [ "$1" = xvfb ]; then
      QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x800x24" \
        "$gallery" --page "$2" --size 1280x800 --first-frame 2>/dev/null
    else
      QT_QPA_PLATFORM=offscreen "$gallery" --page "$2" --size 1280x800 --first-frame 2>/dev/null
    fi | awk '/first-frame-ms/ {print $2}'
  done | median
}

idle_rss() {  # page: resident memory after 3 s of the program's own clock, at rest
  QT_QPA_PLATFORM=offscreen "$gallery" --page "$1" --size 1280x800 --idle-rss 3000 2>/dev/null |
    awk '/idle-rss-kib/ {print $2}'
}

echo "| measure | blank window (reference) | gallery | 1,000-row list |"
echo "|---|---|---|---|"
for platform in offscreen xvfb; do
  echo "| first frame, $platform, median of $runs (ms) | $(first_frame "$platform" blank) |" \
       "$(first_frame "$platform" kit) | $(first_frame "$platform" list) |"
done
rss() { for _ in 1 2 3; do idle_rss "$1"; done | median; }
echo "| resident memory at idle, median of 3 (MiB) |" \
     "$(awk -v k="$(rss blank)" 'BEGIN {printf "%.1f", k/1024}') |" \
     "$(awk -v k="$(rss kit)" 'BEGIN {printf "%.1f", k/1024}') |" \
     "$(awk -v k="$(rss list)" 'BEGIN {printf "%.1f", k/1024}') |"
