#!/usr/bin/env bash
# Screenshots of the application's screens under Xvfb with Qt Quick's software renderer, at a
# desktop and a narrow window size, in English and in Chinese, and a few at the smallest size. Usage:
#   app/shell/tools/screenshots.sh [build/bin] [docs/screenshots]
set -euo pipefail
cd "$(dirname "$0")/../../.."
bin="${1:-build/bin}"
out="${2:-docs/screenshots}"
mkdir -p "$out"
export QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND=software

shot() {  # screen, size, file, extra args...
  local screen="$1" size="$2" file="$3"; shift 3
  xvfb-run -a -s "-screen 0 1400x1000x24" "$bin/VeloraScreens" --screen "$screen" --size "$size" \
    --screenshot "$out/$file.png" "$@"
}
for screen in signIn signInError register progress syncError dashboard dashboardOff account accountRefreshing accountBlocked proxiesBlocked \
    paymentManual paymentAutomatic notices noticesExpanded subscriptionInfo initError proxies proxiesList \
    proxiesSettings proxiesSettingsChanged providers providersTip; do
  shot "$screen" 1200x800 "app-$screen-desktop"
  shot "$screen" 390x844 "app-$screen-narrow"
  shot "$screen" 1200x800 "app-$screen-desktop-zh" --locale zh_CN
  shot "$screen" 390x844 "app-$screen-narrow-zh" --locale zh_CN
done
# The providers sheet open while the window grows (as a maximise does).
shot providersResized 1200x800 app-providersResized-desktop
# The smallest window the program allows.
for screen in signIn dashboard proxies proxiesList account; do
  shot "$screen" 380x400 "app-$screen-minimum"
done
# The whole program end to end (tests/e2e/app) keeps its pictures of each step.
if [ -x build/default/tests/velora_e2e_app_test ]; then
  VELORA_BIN_DIR="$bin" VELORA_SCREENSHOT_DIR="$out/e2e" build/default/tests/velora_e2e_app_test
fi
