// Reads the web-platform-tests URL data files (urltestdata.json and
// toascii.json, see tests/data/wpt/README.md) and checks shell::url against
// one case at a time. Shared by the url_conformance runner and test_url.
#pragma once

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/url.h"

namespace wpt {

// The inputs are JavaScript strings, which may hold lone surrogates; a browser
// turns them into U+FFFD before parsing (USVString). nlohmann::json rejects
// them, so the escapes are rewritten first, leaving well-formed pairs alone.
inline std::string replace_lone_surrogate_escapes(std::string_view text) {
  auto surrogate_at = [&](std::size_t i, unsigned& unit) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
    unit = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      const char c = text[k];
      unit <<= 4;
      if (c >= '0' && c <= '9') unit |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') unit |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') unit |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    return unit >= 0xD800 && unit <= 0xDFFF;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != 'u') {
      out.append(text.substr(i, 2));  // any other escape, "\\" included
      i += 2;
      continue;
    }
    unsigned unit = 0;
    if (surrogate_at(i, unit)) {
      unsigned low = 0;
      if (unit <= 0xDBFF && surrogate_at(i + 6, low) && low >= 0xDC00) {
        out.append(text.substr(i, 12));
        i += 12;
      } else {
        out += "\\uFFFD";
        i += 6;
      }
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

inline std::optional<nlohmann::json> load_json(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = nlohmann::json::parse(replace_lone_surrogate_escapes(text.str()), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// A copy of `text` in a heap block of exactly its size, so that a read past
// the end is caught by AddressSanitizer.
class ExactBuffer {
 public:
  explicit ExactBuffer(std::string_view text) : size_(text.size()), data_(new char[text.size()]) {
    if (size_ != 0) std::memcpy(data_.get(), text.data(), size_);
  }
  [[nodiscard]] std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> data_;
};

struct UrlCase {
  std::size_t index = 0;  // position in the file, comments included
  std::string input;
  std::optional<std::string> base;
  bool failure = false;
  std::map<std::string, std::string> expected;  // attribute -> value
};

// The attributes of the URL API that each successful case is compared on.
inline const std::vector<std::string>& url_attributes() {
  static const std::vector<std::string> ATTRIBUTES = {"href",     "protocol", "username", "password",
                                                      "host",     "hostname", "port",     "pathname",
                                                      "search",   "hash",     "origin"};
  return ATTRIBUTES;
}

inline std::vector<UrlCase> url_cases(const nlohmann::json& data) {
  std::vector<UrlCase> cases;
  if (!data.is_array()) return cases;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto& entry = data[i];
    if (!entry.is_object()) continue;  // comments
    UrlCase c;
    c.index = i;
    c.input = entry.value("input", std::string());
    if (entry.contains("base") && entry["base"].is_string()) c.base = entry["base"].get<std::string>();
    c.failure = entry.value("failure", false);
    for (const auto& attribute : url_attributes()) {
      if (entry.contains(attribute) && entry[attribute].is_string()) {
        c.expected[attribute] = entry[attribute].get<std::string>();
      }
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

inline std::string attribute_of(const shell::url::Url& url, const std::string& attribute) {
  if (attribute == "href") return url.href();
  if (attribute == "protocol") return url.protocol();
  if (attribute == "username") return url.username();
  if (attribute == "password") return url.password();
  if (attribute == "host") return url.host_getter();
  if (attribute == "hostname") return url.hostname();
  if (attribute == "port") return url.port_getter();
  if (attribute == "pathname") return url.pathname();
  if (attribute == "search") return url.search();
  if (attribute == "hash") return url.hash();
  if (attribute == "origin") return url.origin();
  return "<unknown attribute " + attribute + ">";
}

// Parses as `new URL(input, base)` would. Inputs are copied into exactly
// sized buffers first.
inline shell::Result<shell::url::Url, shell::url::UrlError> parse_like_constructor(
    std::string_view input, const std::optional<std::string>& base) {
  const ExactBuffer input_copy(input);
  if (!base) return shell::url::Url::parse(input_copy.view());
  const ExactBuffer base_copy(*base);
  auto base_url = shell::url::Url::parse(base_copy.view());
  if (!base_url) return shell::err(shell::url::UrlError::Invalid);
  return shell::url::Url::parse(input_copy.view(), &*base_url);
}

// The differences between what the parser gives and what the case expects;
// empty when the case passes.
inline std::vector<std::string> check_url_case(const UrlCase& c) {
  std::vector<std::string> problems;
  auto url = parse_like_constructor(c.input, c.base);
  if (c.failure) {
    if (url) problems.push_back("expected failure, got " + url->href());
    return problems;
  }
  if (!url) {
    problems.push_back("expected success, got failure");
    return problems;
  }
  for (const auto& [attribute, want] : c.expected) {
    const std::string got = attribute_of(*url, attribute);
    if (got != want) problems.push_back(attribute + ": got \"" + got + "\", want \"" + want + "\"");
  }
  return problems;
}

struct ToAsciiCase {
  std::size_t index = 0;
  std::string input;
  std::optional<std::string> output;  // nullopt: the host is invalid
};

inline std::vector<ToAsciiCase> toascii_cases(const nlohmann::json& data) {
  std::vector<ToAsciiCase> cases;
  if (!data.is_array()) return cases;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto& entry = data[i];
    if (!entry.is_object()) continue;
    ToAsciiCase c;
    c.index = i;
    c.input = entry.value("input", std::string());
    if (entry.contains("output") && entry["output"].is_string()) c.output = entry["output"].get<std::string>();
    cases.push_back(std::move(c));
  }
  return cases;
}

// As url/toascii.window.js does with the URL constructor: the input is the
// host of "https://{input}/x".
inline std::vector<std::string> check_toascii_case(const ToAsciiCase& c) {
  std::vector<std::string> problems;
  auto url = parse_like_constructor("https://" + c.input + "/x", std::nullopt);
  if (!c.output) {
    if (url) problems.push_back("expected failure, got host \"" + url->host_getter() + "\"");
    return problems;
  }
  if (!url) {
    problems.push_back("expected host \"" + *c.output + "\", got failure");
    return problems;
  }
  const std::map<std::string, std::string> want = {
      {"host", *c.output}, {"hostname", *c.output}, {"pathname", "/x"}, {"href", "https://" + *c.output + "/x"}};
  for (const auto& [attribute, value] : want) {
    const std::string got = attribute_of(*url, attribute);
    if (got != value) problems.push_back(attribute + ": got \"" + got + "\", want \"" + value + "\"");
  }
  return problems;
}

}  // namespace wpt
