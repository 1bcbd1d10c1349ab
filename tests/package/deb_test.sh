#!/usr/bin/env bash
# Packs the build tree into a .deb, unpacks it into a temporary root with
# dpkg-deb and uses what it installed: the program, the manual pages and the
# shell completions. Usage: deb_test.sh BUILD_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

for tool in cpack dpkg-deb man bash zsh fish readelf; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (run scripts/setup)"
done

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$work"/out/lumora_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package, got: ${debs[*]}"
deb=${debs[0]}

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libcurl4 libzip4 libssl3 libsystemd0 libjq1 libc6; do
  [[ ", $depends," == *", $lib"[,\ ]* ]] || fail "Depends lacks $lib: $depends"
done

dpkg-deb -x "$deb" "$work/root"
usr=$work/root/usr
program=$usr/bin/lumora
[ -x "$program" ] || fail "no usr/bin/lumora in the package"
[ "$(ls "$usr/bin")" = "lumora" ] || fail "usr/bin holds more than lumora: $(ls "$usr/bin")"
size=$(stat -c %s "$program")
[ "$size" -lt $((5 * 1024 * 1024)) ] || fail "usr/bin/lumora is $size bytes"
if readelf -S "$program" | grep -q '\.debug_info'; then fail "usr/bin/lumora is not stripped"; fi

# The unpacked program alone, with nothing of the build tree on the way.
export PATH="$usr/bin:/usr/bin:/bin" HOME="$work/home"
mkdir -p "$HOME"
[ "$(lumora version)" = "$("$build/lumora" version)" ] || fail "lumora version: $(lumora version)"

pages=$usr/share/man/man1
for page in lumora lumora-run lumora-auth-login lumora-skills-add lumora-task-status; do
  [ -f "$pages/$page.1" ] || fail "no manual page $page.1"
done
for page in "$pages"/*.1; do
  text=$(MANWIDTH=100 MANPAGER=cat man --warnings -l "$page" 2>"$work/man.err") ||
    fail "man -l $page failed: $(cat "$work/man.err")"
  [ ! -s "$work/man.err" ] || fail "man -l $page warns: $(cat "$work/man.err")"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "SEE ALSO"; do
    grep -q "^$section\$" <<<"$text" || fail "$page has no $section section"
  done
done
root_page=$(MANWIDTH=100 MANPAGER=cat man -l "$pages/lumora.1")
for section in EXAMPLES ENVIRONMENT FILES "EXIT STATUS" "HELP TOPICS"; do
  grep -q "^$section\$" <<<"$root_page" || fail "lumora.1 has no $section section"
done
run_page=$(MANWIDTH=100 MANPAGER=cat man -l "$pages/lumora-run.1")
for expected in "lumora run <model_id> [flags]" "--param list" \
  'lumora run seedance_2_0 --param prompt="a cat running" --param mode=pro --output json' \
  "LUMORA_NO_KEYCHAIN" "~/.config/lumora/config.yml"; do
  grep -qF -- "$expected" <<<"$run_page" || fail "lumora-run.1 lacks: $expected"
done

completions=$usr/share
out=$(bash -c 'source "$1"; COMP_WORDS=(lumora au); COMP_CWORD=1; __lumora_complete
               printf "%s\n" "${COMPREPLY[@]}"' bash "$completions/bash-completion/completions/lumora")
[ "$out" = "auth" ] || fail "bash completion of 'lumora au' gave: $out"
out=$(bash -c 'source "$1"; COMP_WORDS=(lumora models ""); COMP_CWORD=2; __lumora_complete
               printf "%s\n" "${COMPREPLY[@]}"' bash "$completions/bash-completion/completions/lumora")
[ "$out" = "$(printf 'list\nspec')" ] || fail "bash completion of 'lumora models ' gave: $out"
zsh -n "$completions/zsh/vendor-completions/_lumora" || fail "_lumora does not parse"
fish --no-execute "$completions/fish/vendor_completions.d/lumora.fish" || fail "lumora.fish does not parse"

for doc in README.md LICENSE; do
  [ -s "$usr/share/doc/lumora/$doc" ] || fail "no share/doc/lumora/$doc"
done
echo "package ok: $(basename "$deb"), $size bytes, Depends: $depends"
