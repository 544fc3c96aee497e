#!/usr/bin/env bash
# The wheel as a user gets it. scripts/wheel.sh builds it from the set-up's
# build tree; pip installs it into a brand-new venv with the packages the
# tests need; then, in a private mount namespace where every library the
# wheel carries a copy of is hidden (bound over by an empty file, so a load
# of the system's copy fails loudly instead of passing unnoticed) and where
# Debian's trusted roots are gone, the installed module's libraries must
# resolve to the wheel's own copies, pyarrow's, or what the manylinux policy
# allows, and the demo and the tests marked no_build_tree must pass.
# Last, the wheel beside a pyarrow of another series must refuse its first
# query with an error that names the pyarrow it needs. Beside those: the
# license text of every library the wheel carries, and a process that uses
# the wheel where the system's openssl.cnf activates the legacy provider,
# which must map no libcrypto but the wheel's own (and pyarrow's).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
check="$root/build/wheel-check"
# The tag, the pyarrow series and the wheel's name, from pyproject.toml and
# VERSION, which the README must name too.
eval "$(.venv/bin/python scripts/wheel_settings.py --check-readme)"

# The system libraries the manylinux policy of the wheel's tag lets it use,
# by soname, as auditwheel has them.
policy_libraries() {
  "$root/.venv/bin/python" - "${plat%_x86_64}" <<'EOF'
import json, pathlib, sys, auditwheel
policies = json.loads((pathlib.Path(auditwheel.__file__).parent / "policy" / "manylinux-policy.json").read_text())
print(" ".join(next(p for p in policies if p["name"] == sys.argv[1])["lib_whitelist"]))
EOF
}

if [ "${1:-}" = --inside ]; then
  shift
  # ---- in the namespace ----
  venv="$1" hide_list="$2"
  # A build machine's environment may point at its store; here the roots
  # must come from the system's store, as on a machine that sets nothing.
  unset SSL_CERT_FILE SSL_CERT_DIR GRPC_DEFAULT_SSL_ROOTS_FILE_PATH CURL_CA_BUNDLE
  site="$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')"
  while read -r path; do
    mount --bind /dev/null "$path"
  done <"$hide_list"
  # Debian's bundle, its directory of certificates (libssl's own names for
  # them are links into /etc/ssl/certs) and their sources go; the rest of
  # /etc stays as it is, through an overlay the host never sees.
  mkdir -p "$check/etc/upper" "$check/etc/work"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$check/etc/upper,workdir=$check/etc/work" /etc
  rm -rf /etc/ssl/certs
  mount -t tmpfs tmpfs /usr/share/ca-certificates
  # A store where Fedora and RHEL keep theirs, with an authority of the
  # check's own: a Client with the default endpoint needs roots to be made.
  mkdir -p /etc/pki/tls/certs
  cp "$check/authority.pem" /etc/pki/tls/certs/ca-bundle.crt
  status=0

  echo "wheel-check: what the installed module's libraries resolve to"
  allowed="$(policy_libraries)"
  for file in "$site"/korvane/*.so "$site"/korvane.libs/*.so*; do
    while read -r name _ path _; do
      case "$path" in
        "$site"/korvane/* | "$site"/korvane.libs/* | "$site"/pyarrow/*) ;;
        *)
          if [ "$path" = "not" ] || ! [[ " $allowed " == *" $name "* ]]; then
            echo "wheel-check: $(basename "$file") takes $name from ${path/#not/nowhere (not found)}" >&2
            status=1
          fi
          ;;
      esac
    done < <(ldd "$file" | awk '/=>/ {print $1, $2, $3, $4}')
  done
  ldd "$site"/korvane/libkorvane.so | sed 's/^/  /'

  echo "wheel-check: the demo"
  # From the source tree, with only the installed package on the path: the
  # demo's peers come from tests/, the module from the venv.
  (cd "$check" && "$venv/bin/python" "$root/examples/demo.py" >"$check/demo.log" 2>&1) || {
    cat "$check/demo.log" >&2
    status=1
  }
  tail -n 3 "$check/demo.log" | sed 's/^/  /'

  echo "wheel-check: the tests marked no_build_tree"
  "$venv/bin/python" -c 'import korvane, sys; assert korvane.__file__.startswith(sys.argv[1]), korvane.__file__' "$site"
  # Only the files that hold such tests: the others import the test
  # extension or the tools at their top.
  mapfile -t marked < <(grep -l 'pytest.mark.no_build_tree' tests/test_*.py)
  "$venv/bin/python" -m pytest -q -p no:cacheprovider -m no_build_tree "${marked[@]}" || status=1

  echo "wheel-check: a catalog call and a query where the system's openssl.cnf activates the legacy provider"
  # OpenSSL's own recipe, in the file the system's libcrypto reads; the
  # wheel's copy was built with the same path compiled in.
  cat >/etc/ssl/openssl.cnf <<'CNF'
openssl_conf = openssl_init
config_diagnostics = 1
[openssl_init]
providers = provider_sect
[provider_sect]
default = default_sect
legacy = legacy_sect
[default_sect]
activate = 1
[legacy_sect]
activate = 1
CNF
  # The system's own OpenSSL does load it here.
  openssl list -providers | grep -q legacy || { echo "wheel-check: the legacy provider is not active" >&2; status=1; }
  mkdir -p "$check/openssl"
  # The peers serve until their standard input closes.
  coproc peers { "$venv/bin/python" "$root/scripts/wheel_check_openssl.py" serve "$check/openssl" >"$check/openssl/peers.log" 2>&1; }
  for _ in $(seq 400); do [ -f "$check/openssl/peers.json" ] && break; sleep 0.05; done
  (cd "$check" && env -u OPENSSL_CONF -u OPENSSL_MODULES \
    "$venv/bin/python" "$root/scripts/wheel_check_openssl.py" client "$check/openssl") || status=1
  peers_pid=$peers_PID peers_in=${peers[1]}
  exec {peers_in}>&-
  wait "$peers_pid" || { cat "$check/openssl/peers.log" >&2; status=1; }
  exit $status
fi

# ---- outside: build, install, then the namespace ----
if [ "$(id -u)" != 0 ]; then
  echo "wheel-check: needs root for the private mount namespace" >&2
  exit 1
fi
start=$SECONDS
bash scripts/wheel.sh
wheel="$root/dist/$wheel_name"
.venv/bin/auditwheel show "$wheel" | sed -n '1,3p;/constrains/,/^$/p'
echo "wheel-check: $(unzip -l "$wheel" | grep -c 'korvane.libs/lib') libraries inside, $(du -k "$wheel" | cut -f1) kB"

rm -rf "$check"
mkdir -p "$check"
base_python="$(.venv/bin/python -c 'import sys; print(sys._base_executable)')"
# The packages the marked tests and the demo import, at the versions the
# developer's venv pins; pyarrow comes in as the wheel's own requirement.
test_packages=(pytest grpcio grpcio-tools protobuf trustme cryptography aioquic h2 duckdb packaging)
"$base_python" -m venv "$check/venv"
"$check/venv/bin/python" -m pip install -q --disable-pip-version-check -c requirements-dev.txt \
  "$wheel" "${test_packages[@]}"

# Hidden: every file the developer's build of the module loads from the
# system, except pyarrow's, the policy's and what the interpreter itself
# loads (a machine that runs CPython has those; the wheel carries its own
# copies all the same, and the check below shows they are the ones used).
dev_site="$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')"
stdlib_ext="$("$base_python" -c 'import sysconfig; print(sysconfig.get_paths()["platstdlib"])')/lib-dynload"
allowed=" $(policy_libraries) "
resolved() {
  ldd "$@" 2>/dev/null | awk '/=> \// {print $1, $3}' | sort -u | while read -r name path; do
    [[ "$allowed" == *" $name "* ]] || realpath "$path"
  done | sort -u
}
resolved "$dev_site"/korvane/*.so | grep -v "^$dev_site/" >"$check/module-libs"
# The binutils the tests read the libraries with stay usable too.
resolved "$base_python" "$stdlib_ext"/*.so "$(command -v readelf)" "$(command -v nm)" "$(command -v c++filt)" \
  >"$check/interpreter-libs"
comm -23 "$check/module-libs" "$check/interpreter-libs" >"$check/hidden"
echo "wheel-check: the license texts of the bundled libraries"
status=0
"$check/venv/bin/python" scripts/wheel_check_licenses.py || status=1
"$check/venv/bin/python" -c 'import sys, trustme; trustme.CA().cert_pem.write_to_path(sys.argv[1])' \
  "$check/authority.pem"
echo "wheel-check: hiding $(wc -l <"$check/hidden") system libraries:" $(xargs -n1 basename <"$check/hidden" | sort | tr '\n' ' ')
for needed in libcurl libgrpc libgrpc++ libabsl_base libcares libre2 libfmt libngtcp2 libngtcp2_crypto_gnutls \
  libzip libyaml-0 libgnutls; do
  grep -q "/$needed\.so" "$check/hidden" || { echo "wheel-check: $needed is not among the hidden" >&2; exit 1; }
done

unshare -m --propagation private bash "$root/scripts/wheel_check.sh" --inside "$check/venv" "$check/hidden" || status=1

echo "wheel-check: the wheel without its dependencies beside pyarrow 25.0.1, of another series"
"$base_python" -m venv "$check/old-pyarrow"
"$check/old-pyarrow/bin/python" -m pip install -q --disable-pip-version-check pyarrow==25.0.1
"$check/old-pyarrow/bin/python" -m pip install -q --disable-pip-version-check --no-deps "$wheel"
for first in "" "import pyarrow"; do
  out="$("$check/old-pyarrow/bin/python" -c "
$first
import korvane
client = korvane.Client(api_key='k')
try:
    client.query('select 1')
except ImportError as error:
    print(error)
" 2>&1)" || true
  echo "  ${first:-korvane alone}: $out"
  case "$out" in
    "cannot load the query library: lib"*".so.${pyarrow_series%%.*}00: "*"; queries need pyarrow $pyarrow_series.x installed beside korvane") ;;
    *) echo "wheel-check: not the error that names the pyarrow needed" >&2; status=1 ;;
  esac
done

echo "wheel-check: $((SECONDS - start)) s"
exit $status
