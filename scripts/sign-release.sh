#!/usr/bin/env bash
# Signs every program and DLL of the Windows zips (Authenticode, SHA-256, with osslsigncode) and
# writes the signed zips, with a SHA256SUMS of their own, into another folder:
#   scripts/sign-release.sh OUT_DIR ZIP...
#   e.g. scripts/sign-release.sh signed build/mingw-x86_64/packages/*.zip
# The unsigned zips are the reproducible release files; the signed ones are made from them, keep
# their file order, times and modes, and differ only by the signatures. Each signed zip keeps its
# own zip's time. Either every zip is signed and written, or none is.
#
# The zips are not trusted. A zip is refused, before anything of it is unpacked, when one of its
# entries is not a plain file or folder (a symbolic link, a device...) or has a name that could
# lead out of the folder it is unpacked into (absolute, "..", a backslash, a drive letter): see
# scripts/lib/unzip-plain.py. The zips are unpacked in a folder of their own, away from the key
# and the password, which sit in another private folder. After signing, the certificate of every
# signature must be one of those given (by SHA-256 fingerprint), or nothing is written.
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
#                                            ZO_SIGN_PKCS11_ENGINE=the OpenSSL engine pkcs11.so.
#                                            Warning: the URIs go to osslsigncode on its command
#                                            line, which every user of this machine can read (ps,
#                                            /proc): never put the PIN into them (pin-value=...),
#                                            give it as the password below.
# Optional:
#   ZO_SIGN_PASSWORD_FILE=file or ZO_SIGN_PASSWORD=...   the key's or the token's password (given
#                                            to osslsigncode in a private file, never as an argument)
#   ZO_SIGN_CERT_SHA256=fingerprint          the signer certificate's SHA-256 fingerprint (hex,
#                                            colons allowed): every signature must name it. Needed
#                                            with ZO_SIGN_PKCS11_CERT, whose certificate this script
#                                            cannot read; otherwise the certificates of the files
#                                            given are the ones accepted
#   ZO_SIGN_TIMESTAMP_URL="url [url...]"     RFC 3161 time-stamp servers: the signature stays
#                                            valid after the certificate expires
#   ZO_SIGN_TIME=unix-time                   the signing time written into the signature (default:
#                                            now); the same key, files and time give the same bytes
#   ZO_SIGN_CAFILE=file                      check every signed file against these CA certificates
#                                            (osslsigncode verify) before the zips are written
# Needs osslsigncode, openssl, zip and Debian's /usr/bin/python3.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd -P)
out=${1:?usage: sign-release.sh OUT_DIR ZIP...}
shift
[ $# -gt 0 ] || { echo "usage: sign-release.sh OUT_DIR ZIP..." >&2; exit 2; }
export LC_ALL=C TZ=UTC0
umask 077

die() { echo "sign-release.sh: $*" >&2; exit 1; }
for tool in osslsigncode openssl zip; do
  command -v "$tool" >/dev/null || die "$tool is missing (Debian package $tool)"
done
[ -x /usr/bin/python3 ] || die "/usr/bin/python3 is missing (Debian package python3)"

# Every path given, made absolute before anything changes the folder: relative names are the
# caller's.
out=$(realpath -m -- "$out")
zips=()
for zip in "$@"; do
  [ -f "$zip" ] || die "$zip: no such file"
  zips+=("$(realpath -- "$zip")")
done
if [ -n "${ZO_SIGN_CAFILE:-}" ]; then
  [ -f "$ZO_SIGN_CAFILE" ] || die "ZO_SIGN_CAFILE $ZO_SIGN_CAFILE: no such file"
  ZO_SIGN_CAFILE=$(realpath -- "$ZO_SIGN_CAFILE")
fi

# Two private folders: the key and the password in one, what comes from the zips in the other,
# so that nothing unpacked can land on or beside a secret.
secrets=$(mktemp -d)
scratch=$(mktemp -d)
trap 'rm -rf "$secrets" "$scratch"' EXIT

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
p12_file="" cert_file=""
if [ -n "${ZO_SIGN_PKCS12_BASE64:-}" ]; then
  base64 -d <<<"$ZO_SIGN_PKCS12_BASE64" >"$secrets/key.p12" ||
    die "ZO_SIGN_PKCS12_BASE64 is not base64"
  p12_file=$secrets/key.p12
  key_args=(-pkcs12 "$p12_file")
elif [ -n "${ZO_SIGN_PKCS12:-}" ]; then
  p12_file=$(outside_repo "$ZO_SIGN_PKCS12" ZO_SIGN_PKCS12)
  key_args=(-pkcs12 "$p12_file")
elif [ -n "${ZO_SIGN_PKCS11_MODULE:-}" ]; then
  [ -n "${ZO_SIGN_KEY:-}" ] || die "ZO_SIGN_PKCS11_MODULE needs ZO_SIGN_KEY (the key's pkcs11: URI)"
  key_args=(-pkcs11module "$ZO_SIGN_PKCS11_MODULE")
  [ -z "${ZO_SIGN_PKCS11_ENGINE:-}" ] || key_args+=(-pkcs11engine "$ZO_SIGN_PKCS11_ENGINE")
  if [ -n "${ZO_SIGN_PKCS11_CERT:-}" ]; then
    # This script cannot read the token: the certificate is named by its fingerprint.
    [ -n "${ZO_SIGN_CERT_SHA256:-}" ] ||
      die "ZO_SIGN_PKCS11_CERT needs ZO_SIGN_CERT_SHA256 (the certificate's SHA-256 fingerprint)"
    key_args+=(-pkcs11cert "$ZO_SIGN_PKCS11_CERT")
  else
    [ -n "${ZO_SIGN_CERT:-}" ] || die "a PKCS#11 key needs ZO_SIGN_CERT or ZO_SIGN_PKCS11_CERT"
    cert_file=$(outside_repo "$ZO_SIGN_CERT" ZO_SIGN_CERT)
    key_args+=(-certs "$cert_file")
  fi
  key_args+=(-key "$ZO_SIGN_KEY")
elif [ -n "${ZO_SIGN_CERT:-}" ] && [ -n "${ZO_SIGN_KEY:-}" ]; then
  cert_file=$(outside_repo "$ZO_SIGN_CERT" ZO_SIGN_CERT)
  key_args=(-certs "$cert_file" -key "$(outside_repo "$ZO_SIGN_KEY" ZO_SIGN_KEY)")
else
  die "no certificate: set ZO_SIGN_PKCS12, ZO_SIGN_PKCS12_BASE64, ZO_SIGN_CERT and ZO_SIGN_KEY," \
      "or ZO_SIGN_PKCS11_MODULE (see the top of this script)"
fi

password_file=""
if [ -n "${ZO_SIGN_PASSWORD_FILE:-}" ]; then
  password_file=$(outside_repo "$ZO_SIGN_PASSWORD_FILE" ZO_SIGN_PASSWORD_FILE)
elif [ -n "${ZO_SIGN_PASSWORD:-}" ]; then
  printf '%s' "$ZO_SIGN_PASSWORD" >"$secrets/password"
  password_file=$secrets/password
fi
[ -z "$password_file" ] || key_args+=(-readpass "$password_file")

sign_args=(-h sha256 -n ZOConfig)
# Split on blanks only: a URL is never taken as a file pattern.
read -r -a timestamp_urls <<<"${ZO_SIGN_TIMESTAMP_URL:-}"
for url in "${timestamp_urls[@]}"; do sign_args+=(-ts "$url"); done
if [ -n "${ZO_SIGN_TIME:-}" ]; then
  [[ $ZO_SIGN_TIME =~ ^[0-9]+$ ]] || die "ZO_SIGN_TIME is not a unix time: $ZO_SIGN_TIME"
  sign_args+=(-time "$ZO_SIGN_TIME")
fi

# pem_fingerprints: the SHA-256 fingerprint of each PEM certificate on stdin (hex, upper case,
# no colons), a line each.
pem_fingerprints() {
  local line block=""
  while IFS= read -r line; do
    case $line in
      "-----BEGIN CERTIFICATE-----") block=$line$'\n' ;;
      "-----END CERTIFICATE-----")
        [ -n "$block" ] || continue
        openssl x509 -noout -fingerprint -sha256 <<<"$block$line" | sed 's/^.*=//; s/://g'
        block=""
        ;;
      *) [ -z "$block" ] || block+=$line$'\n' ;;
    esac
  done
}
# file_certificates FILE: the certificates of a PEM file (one or a chain), of a DER certificate or
# of a DER PKCS#7 bundle (the forms osslsigncode takes), as PEM.
file_certificates() {
  local pem
  pem=$(openssl crl2pkcs7 -nocrl -certfile "$1" 2>/dev/null | openssl pkcs7 -print_certs 2>/dev/null) ||
    true
  [[ $pem == *"BEGIN CERTIFICATE"* ]] ||
    pem=$(openssl x509 -inform DER -in "$1" 2>/dev/null) || true
  [[ $pem == *"BEGIN CERTIFICATE"* ]] ||
    pem=$(openssl pkcs7 -inform DER -print_certs -in "$1" 2>/dev/null) || true
  printf '%s\n' "$pem"
}
# p12_certificates FILE: the certificates of a PKCS#12 file, as PEM (-legacy for files made with
# the older ciphers, which OpenSSL 3 reads only so).
p12_certificates() {
  local pass=(-passin pass:)
  [ -z "$password_file" ] || pass=(-passin "file:$password_file")
  openssl pkcs12 -in "$1" -nokeys "${pass[@]}" 2>/dev/null ||
    openssl pkcs12 -legacy -in "$1" -nokeys "${pass[@]}" 2>/dev/null
}

# The certificates a signature may name, read now, before any zip is unpacked: a file that
# changed later (the attack this guards against put another key.p12 beside the unpacked tree)
# cannot change them.
if [ -n "${ZO_SIGN_CERT_SHA256:-}" ]; then
  accepted=$(tr -d ': ' <<<"$ZO_SIGN_CERT_SHA256" | tr 'a-f' 'A-F')
  [[ $accepted =~ ^[0-9A-F]{64}$ ]] ||
    die "ZO_SIGN_CERT_SHA256 is not a SHA-256 fingerprint: $ZO_SIGN_CERT_SHA256"
elif [ -n "$p12_file" ]; then
  accepted=$(p12_certificates "$p12_file" | pem_fingerprints) ||
    die "openssl cannot read the certificates of the PKCS#12 file: a wrong password? (if openssl" \
        "cannot read it at all, name the certificate with ZO_SIGN_CERT_SHA256)"
else
  accepted=$(file_certificates "$cert_file" | pem_fingerprints)
fi
[ -n "$accepted" ] || die "no certificate found in what was given: give ZO_SIGN_CERT_SHA256"

# signer_fingerprint PROGRAM: the SHA-256 fingerprint of the certificate that signed PROGRAM
# (the certificate its signature names as signer, not the others it carries).
signer_fingerprint() {
  rm -f "$scratch/signature.der" "$scratch/signer.pem"
  osslsigncode extract-signature -in "$1" -out "$scratch/signature.der" >/dev/null 2>&1 &&
    openssl smime -verify -inform DER -in "$scratch/signature.der" -noverify -nosigs \
      -signer "$scratch/signer.pem" -out /dev/null 2>/dev/null &&
    pem_fingerprints <"$scratch/signer.pem"
}

staged=$scratch/signed
mkdir "$staged"
declare -A seen=()
for zip in "${zips[@]}"; do
  name=$(basename "$zip")
  [ -z "${seen[$name]:-}" ] ||
    die "two zips are named $name: their signed copies would overwrite each other"
  seen[$name]=1
  tree=$scratch/tree
  rm -rf "$tree"
  mkdir "$tree"
  # Checks every entry before it writes anything, and makes only files and folders.
  /usr/bin/python3 -I "$here/lib/unzip-plain.py" "$zip" "$tree" ||
    die "refused $zip: not signed, nothing written"
  # The zip's own time, which every entry carries (written in UTC, read here in UTC).
  epoch=$(find "$tree" -type f -printf '%T@\n' | sort -n | tail -1)
  epoch=${epoch%%.*}
  [ -n "$epoch" ] || die "$zip holds no file"
  while IFS= read -r -d '' program; do
    rel=${program#"$tree"/}
    # The signed copy is written outside the tree, where no entry of the zip can be.
    rm -f "$scratch/signing"
    osslsigncode sign "${key_args[@]}" "${sign_args[@]}" -in "$program" -out "$scratch/signing" \
      >"$scratch/sign.log" 2>&1 || { cat "$scratch/sign.log" >&2; die "signing $rel of $name failed"; }
    signer=$(signer_fingerprint "$scratch/signing") ||
      die "$rel of $name: cannot read back its signature"
    # One signer, and one of the certificates given: another key.p12 slipped in beside the key
    # given would sign without complaint, with its own certificate.
    if ! [[ $signer =~ ^[0-9A-F]{64}$ ]] || ! grep -qx -F -e "$signer" <<<"$accepted"; then
      die "$rel of $name is signed by the certificate of SHA-256 $(paste -sd ' ' <<<"$signer")," \
          "not by one given ($(paste -sd ' ' <<<"$accepted")): nothing written"
    fi
    # The signed file takes the unsigned one's mode and time.
    chmod --reference="$program" "$scratch/signing"
    touch -d "@$epoch" "$scratch/signing"
    mv -f "$scratch/signing" "$program"
    if [ -n "${ZO_SIGN_CAFILE:-}" ]; then
      osslsigncode verify -CAfile "$ZO_SIGN_CAFILE" -in "$program" >"$scratch/verify.log" 2>&1 ||
        { cat "$scratch/verify.log" >&2; die "$rel of $name: the signature does not verify"; }
    fi
    echo "signed $name: $rel"
  done < <(find "$tree" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0 | sort -z)
  # The tree holds files and folders only (unzip-plain.py makes nothing else); -y would store a
  # link as a link rather than what it points to.
  [ -z "$(find "$tree" ! -type f ! -type d -print -quit)" ] ||
    die "$name: something other than a file or folder in the unpacked tree"
  (cd "$tree" && find . -mindepth 1 -printf '%P\n' | sort | zip -X -y -q -@ "$staged/$name")
  # The same entry order, times and modes as the release zip, with this zip's own time.
  bash "$repo/cmake/reproducible-package.sh" "$epoch" "$staged" "$staged/$name"
done
# Every zip signed and checked: now they go to OUT_DIR, and SHA256SUMS beside them.
mkdir -p "$out"
for name in "${!seen[@]}"; do
  mv -f "$staged/$name" "$out/$name"
done
# No package given to it: it rewrites none (the time is unused) and writes SHA256SUMS only.
bash "$repo/cmake/reproducible-package.sh" 0 "$out"
echo "signed zips and SHA256SUMS in $out"
