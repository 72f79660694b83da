/*
 * Turns a log record into one of three texts: a JSON object, a key=value line, or a coloured
 * terminal line. The JSON and plain forms share FormatTime and LevelWord but escape differently:
 * JSON goes through the json library, while plain values go through AppendPlainValue, which quotes
 * only when a byte requires it. The terminal form has its own level words and prints elapsed
 * seconds in place of the time. Each formatter returns a complete record ending in a line feed.
 */
#include "internal/logs/record_format.h"

#include <cstdio>

#include "internal/json/json_string.h"
#include "internal/json/utf8.h"

namespace riskd::logs {
namespace {

// Space, '=' and '"' are left out, so an unquoted value cannot be mistaken for the start of
// another field. Bytes from 0x80 up fail too, so any non-ASCII text gets quoted.
bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '/' || c == '_' || c == '+' || c == '@' || c == '^';
}

// Double-quoted with backslash escapes for quotes, backslashes and anything
// not printable; invalid UTF-8 bytes as \xNN.
void AppendQuoted(std::string& out, std::string_view text) {
  char buf[16];
  out += '"';
  size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // The remaining ASCII control characters and DEL have no short escape here: byte 0x01
          // becomes \x01.
          if (c < 0x20 || c == 0x7f) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++pos;
      continue;
    }
    // Valid runes below U+00A0 here are the C1 controls; U+2028, U+2029 and U+FEFF are the line
    // separator, paragraph separator and byte order mark. They are invisible or can break a line,
    // so they are escaped, and four hex digits hold each of them. Other valid runes are copied
    // byte for byte.
    const json::DecodedRune r = json::DecodeRune(text, pos);
    if (!r.valid) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (r.rune < 0xA0 || r.rune == 0x2028 || r.rune == 0x2029 || r.rune == 0xFEFF) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r.rune));
      out += buf;
    } else {
      out.append(text, pos, r.width);
    }
    pos += r.width;
  }
  out += '"';
}

// One byte outside the bare set quotes the whole value. A FormatTime result contains colons, so
// the time field comes out quoted, while an empty value is appended as nothing, without quotes.
void AppendPlainValue(std::string& out, std::string_view value) {
  for (unsigned char c : value) {
    if (!IsBareChar(c)) {
      AppendQuoted(out, value);
      return;
    }
  }
  out += value;
}

std::string_view TerminalWord(LogLevel level) {
  switch (level) {
    case LogLevel::kFatal: return "FATA";
    case LogLevel::kError: return "ERRO";
    case LogLevel::kWarning: return "WARN";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kDebug: return "DEBU";
  }
  return "UNKN";
}

// ANSI foreground codes: 31 red, 33 yellow, 36 cyan, 37 white.
int TerminalColour(LogLevel level) {
  switch (level) {
    case LogLevel::kFatal:
    case LogLevel::kError: return 31;
    case LogLevel::kWarning: return 33;
    case LogLevel::kInfo: return 36;
    case LogLevel::kDebug: return 37;
  }
  return 37;
}

}  // namespace

std::string FormatTime(std::time_t time) {
  std::tm local{};
  localtime_r(&time, &local);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  // The text is copied out first because buf is reused for the offset below.
  std::string text(buf, n);
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    text += 'Z';
  } else {
    // The sign is printed once, so the hours and minutes must come from the magnitude: -12600
    // seconds gives 3 and 30, written -03:30.
    const long magnitude = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600,
                  (magnitude % 3600) / 60);
    text += buf;
  }
  return text;
}

std::string FormatJsonRecord(const Record& record, const Caller& caller) {
  std::string file(caller.file);
  file += ':';
  file += std::to_string(caller.line);
  std::string func(caller.package);
  func += '.';
  func += caller.function;

  std::string out;
  // The 96 covers the fixed keys and punctuation, the quotes, the level and a 25-character time.
  // It is only a hint: escapes can lengthen the text, and the string then grows by itself.
  out.reserve(record.message.size() + file.size() + func.size() + 96);
  out += "{\"file\":";
  json::AppendString(out, file);
  out += ",\"func\":";
  json::AppendString(out, func);
  out += ",\"level\":";
  json::AppendString(out, LevelWord(record.level));
  out += ",\"msg\":";
  json::AppendString(out, record.message);
  out += ",\"time\":";
  json::AppendString(out, FormatTime(record.time));
  out += "}\n";
  return out;
}

std::string QuoteText(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

std::string FormatPlainRecord(const Record& record) {
  std::string out = "time=";
  AppendPlainValue(out, FormatTime(record.time));
  out += " level=";
  AppendPlainValue(out, LevelWord(record.level));
  if (!record.message.empty()) {
    out += " msg=";
    AppendPlainValue(out, record.message);
  }
  out += '\n';
  return out;
}

std::string FormatTerminalRecord(const Record& record, int64_t seconds_since_start) {
  std::string message = record.message;
  // One trailing line feed is dropped before padding, or it would count towards the width and
  // break the line early; line feeds inside the message stay.
  if (!message.empty() && message.back() == '\n') message.pop_back();
  // The width counts bytes, not columns: "x" gets 43 spaces, and a message of 44 bytes or more
  // gets none.
  if (message.size() < 44) message.append(44 - message.size(), ' ');
  // The escapes, the level word and even a 20-character number come to under 40 bytes, so the head
  // is not cut short. %04lld is a minimum width: 3 prints as 0003, 12345 in full.
  char head[64];
  std::snprintf(head, sizeof head, "\x1b[%dm%.*s\x1b[0m[%04lld] ", TerminalColour(record.level),
                static_cast<int>(TerminalWord(record.level).size()), TerminalWord(record.level).data(),
                static_cast<long long>(seconds_since_start));
  std::string out = head;
  out += message;
  out += " \n";
  return out;
}

}  // namespace riskd::logs
