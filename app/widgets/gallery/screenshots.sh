#!/usr/bin/env bash
# Screenshots of the kit's gallery under Xvfb with Qt Quick's software renderer, at a desktop and
# a narrow window size, plus the side sheet and a popup menu opened. Usage:
#   app/widgets/gallery/screenshots.sh [build/bin/VeloraGallery] [docs/screenshots]
set -euo pipefail
cd "$(dirname "$0")/../../.."
gallery="${1:-build/bin/VeloraGallery}"
out="${2:-docs/screenshots}"
mkdir -p "$out"
export QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND=software

shot() {  # name, size, extra args...
  local name="$1" size="$2"; shift 2
  xvfb-run -a -s "-screen 0 ${size}x24" "$gallery" --size "$size" --screenshot "$out/$name.png" "$@"
}
shot gallery-desktop 1280x800
shot gallery-narrow 390x844
shot gallery-desktop-sheet 1280x800 --open sheet
shot gallery-narrow-popup 390x844 --open popup
shot gallery-desktop-full 1280x1500
shot list-desktop 1280x800 --page list
