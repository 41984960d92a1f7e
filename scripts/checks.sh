# The checks of the package and boot tests, sourced by both: each prints
# "ok" or "FAIL" and what it checked, and counts the failures.
failures=0
check() {  # check <what> <command...>
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then
    echo "ok    $what"
  else
    echo "FAIL  $what"
    failures=$((failures + 1))
  fi
}
expect() {  # expect <what> <wanted output> <command...>
  local what=$1 want=$2 got
  shift 2
  got=$("$@" 2>&1) || true
  if [[ $got == "$want" ]]; then
    echo "ok    $what"
  else
    echo "FAIL  $what"
    printf '      want: %q\n      got:  %q\n' "$want" "$got"
    failures=$((failures + 1))
  fi
}
