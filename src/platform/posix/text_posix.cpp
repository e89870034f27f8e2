// The text and locale part of the OS layer on POSIX systems: lower-casing file names as Unicode
// and the user's decimal separator.
#include <wctype.h>

#include <clocale>
#include <string>
#include <string_view>

#include "files/utf8.h"
#include "platform.h"

namespace plat {
namespace detail {
char DecimalSeparatorOverride();
}

namespace {

void AppendUtf8(std::string& text, char32_t code) {
  const auto put = [&text](char32_t bits) { text += static_cast<char>(bits); };
  if (code < 0x80) {
    put(code);
  } else if (code < 0x800) {
    put(0xC0 | (code >> 6)), put(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    put(0xE0 | (code >> 12)), put(0x80 | ((code >> 6) & 0x3F)), put(0x80 | (code & 0x3F));
  } else {
    put(0xF0 | (code >> 18)), put(0x80 | ((code >> 12) & 0x3F));
    put(0x80 | ((code >> 6) & 0x3F)), put(0x80 | (code & 0x3F));
  }
}

// The C library's Unicode case mapping (glibc's C.UTF-8 covers all of Unicode), made once.
locale_t UnicodeCaseLocale() {
  static const locale_t locale =
      newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

std::string LowerCaseAfterFirstCharacter(std::string_view text) {
  // File names here are UTF-8: the text is lower-cased character by character, not byte by byte.
  const locale_t caseLocale = UnicodeCaseLocale();
  std::string lowered;
  lowered.reserve(text.size());
  bool first = true;
  while (!text.empty()) {
    const zo::Utf8Character c = zo::DecodeUtf8(text);
    if (c.length == 0) {  // not UTF-8: kept as it is
      lowered += text.front();
      text.remove_prefix(1);
    } else if (first) {
      lowered.append(text.substr(0, c.length));
      text.remove_prefix(c.length);
    } else {
      char32_t lower = c.code;
      if (caseLocale != static_cast<locale_t>(nullptr)) {
        lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c.code), caseLocale));
      } else if (c.code >= U'A' && c.code <= U'Z') {
        lower = c.code - U'A' + U'a';
      }
      AppendUtf8(lowered, lower);
      text.remove_prefix(c.length);
    }
    first = false;
  }
  return lowered;
}

char LocaleDecimalSeparator() {
  if (const char o = detail::DecimalSeparatorOverride(); o != '\0') return o;
  // The user's locale, as set by the environment; the program's own C locale is left alone.
  locale_t user = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
  if (user == static_cast<locale_t>(nullptr)) return '.';
  const locale_t previous = uselocale(user);
  const lconv* conventions = localeconv();
  const char separator = (conventions != nullptr && conventions->decimal_point != nullptr &&
                          conventions->decimal_point[0] != '\0')
                             ? conventions->decimal_point[0]
                             : '.';
  uselocale(previous);
  freelocale(user);
  return separator;
}

}  // namespace plat
