#!/usr/bin/env bash
# scripts/sign-release.sh and cmake/reproducible-package.sh given zips that try to get out of the
# folder they are unpacked in, or to get the signing key and password into the signed zip:
#   check_sign_hostile.sh SOURCE CC
# SOURCE is the source folder, CC a MinGW C compiler (for a tiny Windows program to sign). Needs
# osslsigncode, openssl, zip and /usr/bin/python3; no build of the project. Takes seconds.
#
# Each hostile zip holds a folder, a program and one bad entry. Both scripts must refuse it with
# a non-zero exit and a message naming the entry, write nothing (no signed zip, the zip given to
# reproducible-package.sh unchanged) and leave a canary folder beside their temporary folders as
# it was. Then two good zips, one with a space in its name, given by relative paths, are signed:
# each keeps its own entries' time, and every program verifies against the certificate given
# and not against another. A fingerprint that is not the signer's is refused.
set -euo pipefail
source=${1:?usage: check_sign_hostile.sh SOURCE CC}
cc=${2:?usage: check_sign_hostile.sh SOURCE CC}
python=/usr/bin/python3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The scripts make their temporary folders in $work/tmp: an entry "../x" lands in one of them,
# "../../../canary/x" in the canary folder.
mkdir -p "$work/tmp" "$work/canary" "$work/keys" "$work/run/zips"
export TMPDIR=$work/tmp
echo "the canary" >"$work/canary/keep"
canary_state() { (cd "$work/canary" && find . -printf '%P %s %T@\n' | sort && cat keep); }
canary_before=$(canary_state)
# nothing_escaped WHAT: the canary as it was, and the scripts' temporary folders all gone.
nothing_escaped() {
  [ "$(canary_state)" = "$canary_before" ] || fail "$1: the canary folder changed: $(canary_state | tr '\n' ' ')"
  local left
  left=$(find "$work/tmp" -mindepth 1 -maxdepth 1 -printf '%P ')
  [ -z "$left" ] || fail "$1: left in the temporary folder: $left"
}

# The maker's throwaway certificate and key, as a PKCS#12 file with a password (the form whose
# key and password the script writes into its own folder), and a stranger's, as a zip would
# plant it.
for who in maker stranger; do
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=ZOConfig test signing $who" \
    -addext extendedKeyUsage=codeSigning -keyout "$work/keys/$who.key" -out "$work/keys/$who.pem" \
    2>"$work/openssl.log" || { cat "$work/openssl.log"; echo "FAIL: openssl"; exit 1; }
  printf '%s-password' "$who" >"$work/keys/$who.pass"
  openssl pkcs12 -export -in "$work/keys/$who.pem" -inkey "$work/keys/$who.key" \
    -passout "file:$work/keys/$who.pass" -out "$work/keys/$who.p12"
done
maker_env=(ZO_SIGN_PKCS12_BASE64="$(base64 -w0 "$work/keys/maker.p12")"
           ZO_SIGN_PASSWORD="$(cat "$work/keys/maker.pass")")

# A tiny Windows program: the only thing the zips need to be signed.
printf 'int main(void) { return 0; }\n' >"$work/tiny.c"
"$cc" -s -o "$work/tiny.exe" "$work/tiny.c" || { echo "FAIL: $cc cannot build a tiny program"; exit 1; }

# make_zip ZIP TIME [KIND NAME PAYLOAD]...: a zip like the release zips (the folder ZO/, a
# program, a DLL, a text file), all at TIME (year,month,day,hour,minute,second), plus for each
# triple the entry NAME: file (the bytes of the file PAYLOAD), link (a symbolic link to
# PAYLOAD), device (a character device) or reparse (a Windows link: the DOS reparse-point
# attribute).
make_zip() {
  "$python" - "$work/tiny.exe" "$@" <<'EOF'
import sys, zipfile
program, path, when, *extra = sys.argv[1:]
when = tuple(int(n) for n in when.split(","))

def add(archive, name, data, mode, system=3, dos=0):
    info = zipfile.ZipInfo(name, when)
    info.create_system = system
    info.external_attr = (mode << 16) | dos
    archive.writestr(info, data, zipfile.ZIP_DEFLATED)

with zipfile.ZipFile(path, "w") as archive:
    add(archive, "ZO/", b"", 0o040755, dos=0x10)
    add(archive, "ZO/README.txt", b"read me\n", 0o100644)
    add(archive, "ZO/zoconfig.exe", open(program, "rb").read(), 0o100755)
    add(archive, "ZO/helper.dll", open(program, "rb").read(), 0o100755)
    for kind, name, payload in zip(extra[0::3], extra[1::3], extra[2::3]):
        if kind == "file":
            add(archive, name, open(payload, "rb").read(), 0o100644)
        elif kind == "link":
            add(archive, name, payload.encode(), 0o120777)
        elif kind == "device":
            add(archive, name, b"", 0o020666)
        elif kind == "reparse":
            add(archive, name, b"", 0, system=0, dos=0x400)
EOF
}

# kind|entry name|payload[|kind|entry name|payload]: the hostile entries of each zip; the message
# must name the first. The first row is the finding's own reproduction: a stranger's PKCS#12 file
# and its password laid over the key and the password.
k=$work/keys
hostile_entries=(
  "file|../key.p12|$k/stranger.p12|file|../password|$k/stranger.pass"
  "file|../key.p12|$k/stranger.p12"
  "file|../password|$k/stranger.pass"
  "file|$work/canary/absolute|$k/stranger.pass"
  "file|ZO/../../../../canary/keep|$k/stranger.pass"
  "file|ZO\\..\\..\\..\\..\\canary\\keep|$k/stranger.pass"
  "file|C:/canary/keep|$k/stranger.pass"
  "link|ZO/password|../password"
  "link|ZO/key.p12|../key.p12"
  "link|ZO/passwd|/etc/passwd"
  "device|ZO/console|-"
  "reparse|ZO/linked|-"
)
time=2022,5,6,7,8,10
for i in "${!hostile_entries[@]}"; do
  IFS='|' read -r -a fields <<<"${hostile_entries[$i]}"
  kind=${fields[0]} entry=${fields[1]}
  zip=hostile-$i.zip
  make_zip "$work/run/$zip" "$time" "${fields[@]}"
  cp "$work/run/$zip" "$work/original.zip"
  what="$kind entry $entry"

  if (cd "$work/run" && env "${maker_env[@]}" bash "$source/scripts/sign-release.sh" "signed-$i" "$zip") \
    >"$work/sign.log" 2>&1; then
    fail "sign-release.sh signed a zip with the $what"
  fi
  grep -q -F "entry '$entry'" "$work/sign.log" || { fail "sign-release.sh: no message naming the $what"; cat "$work/sign.log"; }
  [ ! -e "$work/run/signed-$i" ] || fail "sign-release.sh wrote $work/run/signed-$i for a zip with the $what"
  nothing_escaped "sign-release.sh, $what"

  if bash "$source/cmake/reproducible-package.sh" 0 "$work/sums" "$work/run/$zip" >"$work/repack.log" 2>&1; then
    fail "reproducible-package.sh rewrote a zip with the $what"
  fi
  grep -q -F "entry '$entry'" "$work/repack.log" || { fail "reproducible-package.sh: no message naming the $what"; cat "$work/repack.log"; }
  cmp -s "$work/run/$zip" "$work/original.zip" || fail "reproducible-package.sh changed the zip with the $what"
  nothing_escaped "reproducible-package.sh, $what"
done

# Two good zips at two times, one with a space in its name, given by paths relative to the
# folder the script starts in (and the output folder too).
make_zip "$work/run/good one.zip" 2021,3,4,5,6,8
make_zip "$work/run/zips/second.zip" 2023,7,8,9,10,12
if ! (cd "$work/run" && env "${maker_env[@]}" bash "$source/scripts/sign-release.sh" signed "good one.zip" zips/second.zip) \
  >"$work/sign.log" 2>&1; then
  fail "sign-release.sh failed on good zips"
  cat "$work/sign.log"
fi
nothing_escaped "sign-release.sh, good zips"
signed=$work/run/signed
[ "$(cut -c67- "$signed/SHA256SUMS" 2>/dev/null)" = $'good one.zip\nsecond.zip' ] ||
  fail "SHA256SUMS does not list exactly the two signed zips: $(cat "$signed/SHA256SUMS" 2>/dev/null)"
(cd "$signed" && sha256sum --quiet -c SHA256SUMS) || fail "sha256sum -c fails on the signed zips"
for pair in "good one.zip|$work/run/good one.zip|2021-03-04 05:06:08" "second.zip|$work/run/zips/second.zip|2023-07-08 09:10:12"; do
  IFS='|' read -r name unsigned when <<<"$pair"
  [ -f "$signed/$name" ] || { fail "no signed $name"; continue; }
  # The same entries, every one at the zip's own time.
  "$python" - "$unsigned" "$signed/$name" "$when" <<'EOF' || fail "$name: other entries or times than its unsigned zip (above)"
import datetime, sys, zipfile
unsigned, signed, when = sys.argv[1:]
names = lambda path: sorted(zipfile.ZipFile(path).namelist())
times = {datetime.datetime(*i.date_time).strftime("%Y-%m-%d %H:%M:%S") for i in zipfile.ZipFile(signed).infolist()}
if names(unsigned) != names(signed) or times != {when}:
    print("entries", names(signed), "times", sorted(times), "; expected", names(unsigned), when)
    sys.exit(1)
EOF
  rm -rf "$work/unpacked"
  mkdir "$work/unpacked"
  "$python" -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$signed/$name" "$work/unpacked"
  cmp -s "$work/unpacked/ZO/README.txt" <(printf 'read me\n') || fail "$name: signing changed README.txt"
  for program in zoconfig.exe helper.dll; do
    osslsigncode verify -CAfile "$k/maker.pem" -in "$work/unpacked/ZO/$program" >"$work/verify.log" 2>&1 ||
      { fail "$name: $program does not verify against the certificate given"; cat "$work/verify.log"; }
    if osslsigncode verify -CAfile "$k/stranger.pem" -in "$work/unpacked/ZO/$program" >/dev/null 2>&1; then
      fail "$name: $program verifies against a certificate that did not sign it"
    fi
  done
done

# A signer other than the one named is refused, and nothing is written.
stranger_sha256=$(openssl x509 -in "$k/stranger.pem" -noout -fingerprint -sha256 | sed 's/.*=//')
if (cd "$work/run" && ZO_SIGN_CERT="$k/maker.pem" ZO_SIGN_KEY="$k/maker.key" ZO_SIGN_CERT_SHA256=$stranger_sha256 \
  bash "$source/scripts/sign-release.sh" signed-other "good one.zip") >"$work/sign.log" 2>&1; then
  fail "sign-release.sh accepted a signature by a certificate other than the one named"
fi
grep -q 'not by one given' "$work/sign.log" || { fail "no reason given for the other signer"; cat "$work/sign.log"; }
[ ! -e "$work/run/signed-other" ] || fail "sign-release.sh wrote zips signed by a certificate other than the one named"
nothing_escaped "sign-release.sh, another signer"

[ "$failures" -eq 0 ] || exit 1
echo "hostile zips refused by sign-release.sh and reproducible-package.sh, good zips signed by the certificate given"
