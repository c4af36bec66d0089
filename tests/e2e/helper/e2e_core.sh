#!/bin/sh
# The test core that VeloraHelperE2E is built to accept: records its pid and address, then waits.
printf '%s %s\n' "$$" "$1" > started
echo "core started" >&2
exec sleep 600
