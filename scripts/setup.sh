#!/usr/bin/env bash
# One set-up for developers and CI: Debian packages, the venv with pinned
# Python packages, then the project built and installed into the venv with
# its tests. Ends with a short demo.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# One line as each phase starts, with what it usually takes, and its time
# when it ends: the build alone takes minutes and would otherwise be silent.
phase_start=$SECONDS
phase() {
  printf 'setup: %s\n' "$1"
  phase_start=$SECONDS
}
phase_done() {
  printf 'setup:   done in %d s\n' "$((SECONDS - phase_start))"
}

apt_packages=(
  build-essential pkg-config git perl
  libcurl4-openssl-dev libssl-dev libyaml-dev libzip-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libasio-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  iproute2 nftables vde-switch vde-wirefilter
  nginx squid haproxy apache2 caddy
  locales
  valgrind strace
)
missing="$(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${apt_packages[@]}" 2>&1 | grep -v '^installed ' || true)"
if [ -n "$missing" ]; then
  phase "installing the Debian packages (a few minutes; apt shows its own progress)"
  export DEBIAN_FRONTEND=noninteractive
  # nginx and squid are only started by the tests, on ports of their own: a
  # policy that refuses every service start keeps apt from starting them as
  # system services (and from taking ports 80 and 3128), kept only while apt
  # runs unless the machine had one already.
  own_policy=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    own_policy=1
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${apt_packages[@]}"
  if [ -n "$own_policy" ]; then
    rm -f /usr/sbin/policy-rc.d
    trap - EXIT
  fi
  phase_done
fi

# The locales the tests run the client under: each changes what <cctype>,
# strtod and printf do in a process that calls setlocale(LC_ALL, "").
test_locales=(de_DE.UTF-8 fr_FR.UTF-8 tr_TR.UTF-8)
for test_locale in "${test_locales[@]}"; do
  if ! locale -a 2>/dev/null | grep -qix "${test_locale/UTF-8/utf8}"; then
    phase "generating the locale $test_locale (seconds)"
    localedef -i "${test_locale%%.*}" -c -f UTF-8 "$test_locale"
    phase_done
  fi
done

find_python() {
  local candidate
  for candidate in python3.13 "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13; do
    if "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; then
      command -v "$candidate" || echo "$candidate"
      return 0
    fi
  done
  echo "setup: no CPython 3.13 found" >&2
  return 1
}

phase "the venv .venv with the pinned Python packages (under a minute the first time, seconds after)"
if [ ! -x .venv/bin/python ]; then
  "$(find_python)" -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check -r requirements-dev.txt
phase_done

site_packages="$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')"
build_dir="build/cp313"
# cmake --build reads its job count from the environment, not from a cache entry.
export CMAKE_BUILD_PARALLEL_LEVEL="${KORVANE_BUILD_JOBS:-$(nproc)}"
build_log="build/setup-build.log"
mkdir -p build
phase "building the native core and its tests in $build_dir with $CMAKE_BUILD_PARALLEL_LEVEL jobs, then installing it into .venv (about 2 minutes on 8 jobs with nothing cached, longer on fewer, seconds when nothing changed; whole log in $build_log)"
# pip shows the build's output only when verbose; all of it goes to the log,
# and the compile steps' own count shows here every tenth of the way.
if ! .venv/bin/python -m pip install -v --disable-pip-version-check --no-build-isolation --no-deps \
  -C build-dir="$build_dir" \
  -C cmake.define.KORVANE_TESTING=ON \
  . 2>&1 | tee "$build_log" | awk '
    match($0, /^ *\[[0-9]+\/[0-9]+\]/) {
      step = substr($0, 1, RLENGTH)
      sub(/^ *\[/, "", step)
      split(step, n, "/")
      if (n[2] != total) { total = n[2]; shown = 0 }
      tenth = int(n[1] * 10 / n[2])
      if (tenth > shown) { printf "setup:   %3d%% of %d build steps\n", tenth * 10, n[2]; fflush(); shown = tenth }
    }'; then
  echo "setup: the build failed; the end of $build_log:" >&2
  tail -n 40 "$build_log" >&2
  exit 1
fi
# The test-only extension shares the installed core library, so it goes into
# the venv beside the package rather than into the wheel.
cmake --install "$build_dir" --component testing --prefix "$site_packages" >/dev/null
phase_done

phase "the demo against stand-in services on loopback (a few seconds)"
.venv/bin/python examples/demo.py
