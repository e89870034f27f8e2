#!/usr/bin/env bash
# Signs every program and DLL of the Windows zips (Authenticode, SHA-256, with osslsigncode) and
# writes the signed zips, with a SHA256SUMS of their own, into another folder:
#   scripts/sign-release.sh OUT_DIR ZIP...
#   e.g. scripts/sign-release.sh signed build/mingw-x86_64/packages/*.zip
# The unsigned zips are the reproducible release files; the signed ones are made from them, keep
# their file order, times and modes, and differ only by the signatures.
#
# The certificate and the key never come from this repository (files inside it are refused).
# One of, from the environment:
#   ZO_SIGN_PKCS12=file.p12                  certificate chain and key in one PKCS#12 file
#   ZO_SIGN_PKCS12_BASE64=...                the same file's bytes in base64 (a CI secret)
#   ZO_SIGN_CERT=chain.pem ZO_SIGN_KEY=key.pem
#                                            certificate chain and key in files (PEM or DER)
#   ZO_SIGN_PKCS11_MODULE=module.so ZO_SIGN_KEY='pkcs11:...' and ZO_SIGN_CERT=chain.pem or
#   ZO_SIGN_PKCS11_CERT='pkcs11:...'         a key on a PKCS#11 token or HSM (the module is the
#                                            token's library, e.g. opensc-pkcs11.so); optional
#                                            ZO_SIGN_PKCS11_ENGINE=the OpenSSL engine pkcs11.so
# Optional:
#   ZO_SIGN_PASSWORD_FILE=file or ZO_SIGN_PASSWORD=...   the key's or the token's password (given
#                                            to osslsigncode in a private file, never as an argument)
#   ZO_SIGN_TIMESTAMP_URL="url [url...]"     RFC 3161 time-stamp servers: the signature stays
#                                            valid after the certificate expires
#   ZO_SIGN_TIME=unix-time                   the signing time written into the signature (default:
#                                            now); the same key, files and time give the same bytes
#   ZO_SIGN_CAFILE=file                      check every signed file against these CA certificates
#                                            (osslsigncode verify) before the zips are written
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd -P)
out=${1:?usage: sign-release.sh OUT_DIR ZIP...}
shift
[ $# -gt 0 ] || { echo "usage: sign-release.sh OUT_DIR ZIP..." >&2; exit 2; }
export LC_ALL=C TZ=UTC0
umask 077

die() { echo "sign-release.sh: $*" >&2; exit 1; }
command -v osslsigncode >/dev/null || die "osslsigncode is missing (Debian package osslsigncode)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A key or certificate file: must exist, and must not lie inside the repository.
outside_repo() {
  local path
  [ -f "$1" ] || die "$2 $1: no such file"
  path=$(realpath "$1")
  case $path in
    "$repo"/*) die "$2 $1 lies inside the repository: keep certificates and keys out of it" ;;
  esac
  printf '%s\n' "$path"
}

key_args=()
if [ -n "${ZO_SIGN_PKCS12_BASE64:-}" ]; then
  base64 -d <<<"$ZO_SIGN_PKCS12_BASE64" >"$work/key.p12" || die "ZO_SIGN_PKCS12_BASE64 is not base64"
  key_args=(-pkcs12 "$work/key.p12")
elif [ -n "${ZO_SIGN_PKCS12:-}" ]; then
  key_args=(-pkcs12 "$(outside_repo "$ZO_SIGN_PKCS12" ZO_SIGN_PKCS12)")
elif [ -n "${ZO_SIGN_PKCS11_MODULE:-}" ]; then
  [ -n "${ZO_SIGN_KEY:-}" ] || die "ZO_SIGN_PKCS11_MODULE needs ZO_SIGN_KEY (the key's pkcs11: URI)"
  key_args=(-pkcs11module "$ZO_SIGN_PKCS11_MODULE")
  [ -z "${ZO_SIGN_PKCS11_ENGINE:-}" ] || key_args+=(-pkcs11engine "$ZO_SIGN_PKCS11_ENGINE")
  if [ -n "${ZO_SIGN_PKCS11_CERT:-}" ]; then
    key_args+=(-pkcs11cert "$ZO_SIGN_PKCS11_CERT")
  else
    [ -n "${ZO_SIGN_CERT:-}" ] || die "a PKCS#11 key needs ZO_SIGN_CERT or ZO_SIGN_PKCS11_CERT"
    key_args+=(-certs "$(outside_repo "$ZO_SIGN_CERT" ZO_SIGN_CERT)")
  fi
  key_args+=(-key "$ZO_SIGN_KEY")
elif [ -n "${ZO_SIGN_CERT:-}" ] && [ -n "${ZO_SIGN_KEY:-}" ]; then
  key_args=(-certs "$(outside_repo "$ZO_SIGN_CERT" ZO_SIGN_CERT)"
            -key "$(outside_repo "$ZO_SIGN_KEY" ZO_SIGN_KEY)")
else
  die "no certificate: set ZO_SIGN_PKCS12, ZO_SIGN_PKCS12_BASE64, ZO_SIGN_CERT and ZO_SIGN_KEY, or ZO_SIGN_PKCS11_MODULE (see the top of this script)"
fi

if [ -n "${ZO_SIGN_PASSWORD_FILE:-}" ]; then
  key_args+=(-readpass "$(outside_repo "$ZO_SIGN_PASSWORD_FILE" ZO_SIGN_PASSWORD_FILE)")
elif [ -n "${ZO_SIGN_PASSWORD:-}" ]; then
  printf '%s' "$ZO_SIGN_PASSWORD" >"$work/password"
  key_args+=(-readpass "$work/password")
fi
sign_args=(-h sha256 -n ZOConfig)
for url in ${ZO_SIGN_TIMESTAMP_URL:-}; do sign_args+=(-ts "$url"); done
if [ -n "${ZO_SIGN_TIME:-}" ]; then
  [[ $ZO_SIGN_TIME =~ ^[0-9]+$ ]] || die "ZO_SIGN_TIME is not a unix time: $ZO_SIGN_TIME"
  sign_args+=(-time "$ZO_SIGN_TIME")
fi

mkdir -p "$out"
out=$(cd "$out" && pwd -P)
signed_zips=()
for zip in "$@"; do
  [ -f "$zip" ] || die "$zip: no such file"
  name=$(basename "$zip")
  tree=$work/tree
  rm -rf "$tree"
  mkdir "$tree"
  (cd "$tree" && cmake -E tar xf "$(realpath "$zip")") || die "cannot unpack $zip"
  # The zip's own time, which every entry carries (written in UTC, read here in UTC).
  epoch=$(find "$tree" -type f -printf '%T@\n' | sort -n | tail -1)
  epoch=${epoch%%.*}
  while IFS= read -r -d '' program; do
    osslsigncode sign "${key_args[@]}" "${sign_args[@]}" -in "$program" -out "$program.signed" \
      >"$work/sign.log" 2>&1 || { cat "$work/sign.log" >&2; die "signing ${program#"$tree"/} of $name failed"; }
    # The signed file takes the unsigned one's mode and time.
    chmod --reference="$program" "$program.signed"
    touch -d "@$epoch" "$program.signed"
    mv -f "$program.signed" "$program"
    if [ -n "${ZO_SIGN_CAFILE:-}" ]; then
      osslsigncode verify -CAfile "$ZO_SIGN_CAFILE" -in "$program" >"$work/verify.log" 2>&1 ||
        { cat "$work/verify.log" >&2; die "${program#"$tree"/} of $name: the signature does not verify"; }
    fi
    echo "signed $name: ${program#"$tree"/}"
  done < <(find "$tree" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0 | sort -z)
  rm -f "$out/$name"
  (cd "$tree" && find . -mindepth 1 -printf '%P\n' | sort | zip -X -q -@ "$out/$name")
  signed_zips+=("$out/$name")
done
# The same entry order, times and modes as the release zips, and SHA256SUMS beside them.
bash "$repo/cmake/reproducible-package.sh" "$epoch" "$out" "${signed_zips[@]}"
echo "signed zips and SHA256SUMS in $out"
