#!/bin/sh
# Runs the tram example the way a user would: copies it into <builddir>/demo, runs
#   pelidor run tram trace.csv --json verdicts.json
# there, and says where the reports are. Used by `make demo`.
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 <builddir>" >&2
    exit 2
fi
examples=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
program="$build/cli/pelidor"
if [ ! -x "$program" ]; then
    echo "run-demo: $program is not built (run make build first)" >&2
    exit 2
fi

demo="$build/demo"
rm -rf "$demo"
mkdir -p "$demo"
cp "$examples/tram/pelidor.conf" "$examples/tram/tram.spec" "$examples/tram/trace.csv" "$demo/"
cd "$demo"

echo "== pelidor check tram.spec"
"$program" check tram.spec
echo
echo "== pelidor run tram trace.csv --json verdicts.json   (in $demo)"
status=0
"$program" run tram trace.csv --json verdicts.json || status=$?
# 0: no hazard, 1: hazards detected; anything else is a failure of the demo.
if [ "$status" -gt 1 ]; then
    echo "run-demo: pelidor run failed with status $status" >&2
    exit "$status"
fi

echo
echo "Reports written in $demo:"
for f in "$demo"/*.html "$demo"/alias_description_map.txt "$demo"/verdicts.json; do
    [ -e "$f" ] && echo "  $f"
done
echo "Open $demo/tram_report.html (summary) or $demo/tram_report_full.html in a browser."
