/*
 * Writes log lines as key=value pairs: a timestamp in RFC 3339 form with the local offset, the
 * level, the message, then each attribute, with a value quoted and escaped only when it would
 * otherwise be ambiguous or hide characters. Logger formats the whole line outside its lock and
 * writes it under mu_, so lines from concurrent calls on one Logger are written one at a time and
 * write errors are dropped. BestEffort and FanOut combine writers; plainLog writes a timestamped
 * line straight to standard error, without levels.
 */
#include "core/log.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace tandemly {

// The wrapped writer's failure is dropped, so this always reports success.
Status BestEffort::write(std::string_view bytes) {
  (void)w_->write(bytes);
  return {};
}

Status FanOut::write(std::string_view bytes) {
  // Targets are written in order and the first failure stops the loop, so the targets after it do
  // not get that line.
  for (auto& t : targets_)
    if (auto st = t->write(bytes); !st) return st;
  return {};
}


std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only for a value outside the four enumerators.
  return "INFO";
}

Attr::Attr(std::string_view key, std::chrono::milliseconds value)
    : key_(key), value_(std::to_string(value.count()) + "ms") {}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or -1 and length 1 for an invalid byte.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // cont checks the bound, so a sequence cut off by the end of s decodes as invalid.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return {c, 1};
  // Lead bytes C0 and C1 are excluded as overlong. Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9,
  // length 2.
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) return {((c & 0x1F) << 6) | (b(i + 1) & 0x3F), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    int32_t r = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    // Overlong three-byte forms (below 0x800) and UTF-16 surrogates are refused.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    int32_t r = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {-1, 1};
}

// Non-ASCII code points that are spaces, controls, format characters or
// private use: these are quoted and escaped rather than written raw.
bool isHiddenRune(int32_t r) {
  return (r >= 0x80 && r <= 0xA0) || r == 0xAD || r == 0x1680 || r == 0x180E || (r >= 0x2000 && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF ||
         (r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF9 && r <= 0xFFFB) || r >= 0xF0000;
}

bool needsQuoting(std::string_view s) {
  // An empty value is quoted so it shows as "" instead of nothing after the =.
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Space, = and " would break the key=value split; controls and DEL would not be visible.
      if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F) return true;
      ++i;
      continue;
    }
    auto [r, n] = decodeRune(s, i);
    if (r < 0 || isHiddenRune(r)) return true;
    i += n;
  }
  return false;
}

void appendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  static const char hex[] = "0123456789abcdef";
  out += prefix;
  // Writes the low 4*digits bits, high nibble first: v = 0x1B with 2 digits gives 1b.
  for (int d = digits - 1; d >= 0; --d) out += hex[(v >> (4 * d)) & 0xF];
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      auto [r, n] = decodeRune(s, i);
      if (r < 0) {
        // Only the offending byte is escaped, as \x and two digits, and decoding resumes at the
        // next byte.
        appendHex(out, "\\x", c, 2);
      } else if (isHiddenRune(r)) {
        if (r < 0x10000) appendHex(out, "\\u", static_cast<uint32_t>(r), 4);
        else appendHex(out, "\\U", static_cast<uint32_t>(r), 8);
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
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
        if (c < 0x20 || c == 0x7F) appendHex(out, "\\x", c, 2);
        else out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
}

}  // namespace

void appendLogValue(std::string& out, std::string_view value) {
  if (needsQuoting(value)) appendQuoted(out, value);
  else out.append(value);
}

std::string rfc3339Local(std::chrono::system_clock::time_point t, int fractionDigits) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  // duration_cast truncates toward zero: 1.5 s before the epoch gives -1 s, which exceeds since,
  // so it becomes -2 s and the fraction below stays positive at 0.5 s.
  if (secs > since) secs -= seconds(1);  // floor for times before 1970
  std::time_t tt = static_cast<std::time_t>(secs.count());
  long off = 0;
  std::tm tm = localTime(tt, &off);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (fractionDigits > 0) {
    auto nanos = duration_cast<nanoseconds>(since - secs).count();
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
    out += '.';
    // The nine zero-padded digits are cut, not rounded: 123456789 ns with 3 digits gives .123.
    out.append(frac, static_cast<size_t>(fractionDigits));
  }
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    // off is used as seconds: 19800 gives +05:30 and -12600 gives -03:30.
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

Logger::Logger(std::shared_ptr<Writer> out, Level minLevel, Clock clock)
    : out_(std::move(out)), minLevel_(minLevel), clock_(clock ? std::move(clock) : [] {
        return std::chrono::system_clock::now();
      }) {}

std::string Logger::format(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  std::string line;
  line.reserve(96);
  line += "time=";
  line += rfc3339Local(clock_(), 3);
  line += " level=";
  line += levelName(level);
  line += " msg=";
  appendLogValue(line, msg);
  for (const Attr& a : attrs) {
    line += ' ';
    appendLogValue(line, a.key());
    line += '=';
    appendLogValue(line, a.value());
  }
  line += '\n';
  return line;
}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  // The level check comes first so disabled levels cost no formatting.
  if (!enabled(level)) return;
  std::string line = format(level, msg, attrs);
  // Only the write is under the lock; formatting runs concurrently.
  std::lock_guard lock(mu_);
  (void)out_->write(line);
}

void plainLog(std::string_view text) {
  std::tm tm = localTime(std::time(nullptr), nullptr);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(buf, n);
  line.append(text);
  // The timestamp prefix makes line non-empty, so back() is valid; a newline is added only when
  // text lacks one.
  if (line.back() != '\n') line += '\n';
  (void)stderrWriter()->write(line);
}

}  // namespace tandemly
