// Byte helpers the tests share, the one copy of each: hex dumps for readable failures, hex texts
// read back, and a plain base64 encoder for making configuration files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testbytes {

// The bytes of a list of byte values, for commands written out in a test.
inline std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Hex, two digits a byte, no spaces: upper case (the simulator's transcript form) unless asked.
enum class HexCase { kUpper, kLower };
inline std::string Hex(std::string_view bytes, HexCase letters = HexCase::kUpper) {
  const char* digits = letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// The bytes a hex text gives (either case); none when its length is odd or it holds a character
// that is no hex digit.
inline std::optional<std::string> ParseHex(std::string_view hex) {
  const auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

// The bytes of a hex text a test wrote itself: one that is no hex is the test's mistake and raises
// std::invalid_argument.
inline std::string FromHex(std::string_view hex) {
  std::optional<std::string> bytes = ParseHex(hex);
  if (!bytes) throw std::invalid_argument("not hex: " + std::string(hex));
  return *std::move(bytes);
}

// Standard base64 with padding.
inline std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) {
      group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    }
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    const std::size_t chars = bytes.size() - i >= 3 ? 4 : bytes.size() - i + 1;
    for (std::size_t k = 0; k < 4; ++k) {
      text += k < chars ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return text;
}

// The requests of one Apply on the wire, as upper-case hex: the four 32-byte reads, then the
// four writes carrying the given 128-byte block.
inline std::vector<std::string> ApplyRequests(std::string_view block) {
  std::vector<std::string> requests = {"25000020", "25200020", "25400020", "25600020"};
  for (std::size_t j = 0; j < 4; ++j) {
    requests.push_back("26" + Hex(std::string(1, static_cast<char>(j * 32))) + "0020" +
                       Hex(block.substr(j * 32, 32)));
  }
  return requests;
}

}  // namespace testbytes
