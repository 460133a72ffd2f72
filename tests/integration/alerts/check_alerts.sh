#!/usr/bin/env bash
# check_alerts.sh PACKAGING_DIR: `promtool check rules` and `promtool test rules`
# on the shipped alerts, then each rule in turn replaced by one that never fires
# and by one that always fires: the unit tests must fail on every such copy, so
# each rule's firing and its silence are both asserted somewhere.
set -u
dir=${1:?packaging directory}
rules=$dir/ordanix-alerts.yml
tests=$dir/tests/alerts_test.yml
py=/usr/bin/python3

missing=""
command -v promtool >/dev/null || missing="promtool"
"$py" -c 'import yaml' 2>/dev/null || missing="$missing python3-yaml"
if [ -n "$missing" ]; then
  echo "missing: $missing"
  [ "${CI:-}" = "true" ] && exit 1
  exit 77
fi

fail=0
promtool check rules "$rules" || fail=1
promtool test rules "$tests" || fail=1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tests"
cp "$tests" "$work/tests/alerts_test.yml"
names=$("$py" -c 'import sys, yaml
for g in yaml.safe_load(open(sys.argv[1]))["groups"]:
    for r in g["rules"]: print(r["alert"])' "$rules")
[ -n "$names" ] || { echo "no alert rule found in $rules"; fail=1; }
# The copy made without a change must pass, or every mutant below fails for nothing.
mutate() {
  "$py" - "$rules" "$1" "$2" "$work/ordanix-alerts.yml" <<'PY'
import sys, yaml
src, name, expr, out = sys.argv[1:]
doc = yaml.safe_load(open(src))
for g in doc["groups"]:
    for r in g["rules"]:
        if r["alert"] == name:
            r["expr"] = expr
yaml.safe_dump(doc, open(out, "w"))
PY
}
mutate "" ""
promtool test rules "$work/tests/alerts_test.yml" >"$work/out" 2>&1 || { cat "$work/out"; echo "the unchanged copy fails"; fail=1; }
for name in $names; do
  for expr in 'vector(1) > 2' 'vector(1)'; do
    mutate "$name" "$expr"
    if promtool test rules "$work/tests/alerts_test.yml" >"$work/out" 2>&1; then
      echo "the unit tests still pass with $name's expression replaced by '$expr'"
      fail=1
    fi
  done
done
[ "$fail" = 0 ] && echo "alerts: rules checked, unit tests pass, every rule's mutants caught"
exit "$fail"
