#include "util/json_write.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include <boost/json/value.hpp>

namespace rovedizi::util {
namespace {

template <class Int>
void append_integer(std::string& out, Int number) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number);
  out.append(buf, end);
}

void append_value(std::string& out, const boost::json::value& value, int indent, int level);

void append_newline_indent(std::string& out, int indent, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
}

void append_object(std::string& out, const boost::json::object& object, int indent, int level) {
  if (object.empty()) {
    out.append("{}");
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& member : object) {
    if (!first) out.push_back(',');
    first = false;
    if (indent > 0) append_newline_indent(out, indent, level + 1);
    json_append_string(out, member.key());
    out.push_back(':');
    if (indent > 0) out.push_back(' ');
    append_value(out, member.value(), indent, level + 1);
  }
  if (indent > 0) append_newline_indent(out, indent, level);
  out.push_back('}');
}

void append_array(std::string& out, const boost::json::array& array, int indent, int level) {
  if (array.empty()) {
    out.append("[]");
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const auto& element : array) {
    if (!first) out.push_back(',');
    first = false;
    if (indent > 0) append_newline_indent(out, indent, level + 1);
    append_value(out, element, indent, level + 1);
  }
  if (indent > 0) append_newline_indent(out, indent, level);
  out.push_back(']');
}

void append_value(std::string& out, const boost::json::value& value, int indent, int level) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out.append("null");
      break;
    case boost::json::kind::bool_:
      out.append(value.get_bool() ? "true" : "false");
      break;
    case boost::json::kind::int64:
      append_integer(out, value.get_int64());
      break;
    case boost::json::kind::uint64:
      append_integer(out, value.get_uint64());
      break;
    case boost::json::kind::double_:
      json_append_double(out, value.get_double());
      break;
    case boost::json::kind::string: {
      const auto& text = value.get_string();
      json_append_string(out, std::string_view(text.data(), text.size()));
      break;
    }
    case boost::json::kind::array:
      append_array(out, value.get_array(), indent, level);
      break;
    case boost::json::kind::object:
      append_object(out, value.get_object(), indent, level);
      break;
  }
}

}  // namespace

void json_append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes that need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '\b':
        out.push_back('b');
        break;
      case '\f':
        out.push_back('f');
        break;
      case '\n':
        out.push_back('n');
        break;
      case '\r':
        out.push_back('r');
        break;
      case '\t':
        out.push_back('t');
        break;
      default:
        out.append("u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
        break;
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

void json_append_double(std::string& out, double number) {
  if (!std::isfinite(number)) {
    out.append("null");
    return;
  }
  // The shortest round-trip digits come from to_chars in scientific form: "-d.ddde[+-]xx".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  char digit_buf[24];
  std::size_t digit_count = 0;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digit_buf[digit_count++] = c;
  }
  const std::string_view digits(digit_buf, digit_count);
  int exponent = 0;
  const auto exp_text = sci.substr(e_pos + 1);
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exponent);

  // `point` is where the decimal point goes, counted in digits from the left.
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;
  if (length <= point && point <= 16) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - length), '0');
    out.append(".0");
  } else if (0 < point && point <= 16) {
    out.append(digits.substr(0, static_cast<std::size_t>(point)));
    out.push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(point)));
  } else if (-5 < point && point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else {
    out.push_back(digits.front());
    if (length > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    append_integer(out, exponent);
  }
}

void json_append(std::string& out, const boost::json::value& value) {
  append_value(out, value, 0, 0);
}

std::string json_compact(const boost::json::value& value) {
  std::string out;
  append_value(out, value, 0, 0);
  return out;
}

std::string json_pretty(const boost::json::value& value) {
  std::string out;
  append_value(out, value, 2, 0);
  return out;
}

}  // namespace rovedizi::util
