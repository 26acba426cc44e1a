/*
 * Tests the key=value log line format: how appendLogValue decides to quote and escape a value, the
 * line layout and level threshold of Logger under an injected clock, the zone suffixes of
 * rfc3339Local under a pinned TZ, and how the FanOut and BestEffort writers combine. MemoryWriter
 * keeps the bytes it accepts and counts every call, so a test can tell whether a writer was
 * reached apart from whether it stored anything.
 */
#include "core/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

namespace tandemly {
namespace {

class MemoryWriter : public Writer {
 public:
  explicit MemoryWriter(bool failing = false) : failing_(failing) {}
  Status write(std::string_view bytes) override {
    ++calls;
    // The failure returns before appending, so a failing writer's text stays empty while calls
    // still grows.
    if (failing_) return fail("disk full");
    text.append(bytes);
    return {};
  }
  std::string text;
  int calls = 0;

 private:
  bool failing_;
};

// appendLogValue appends to an existing string, so starting from an empty one isolates the
// rendering of a single value.
std::string quoted(std::string_view v) {
  std::string out;
  appendLogValue(out, v);
  return out;
}

TEST(LogValue, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"plain", "plain"},
      {"", R"("")"},                              // empty is visible
      {"two words", R"("two words")"},            // blank
      {"a=b", R"("a=b")"},                        // equals sign
      {R"(say "hi")", R"("say \"hi\"")"},         // quotes
      {"line\nbreak\t", R"("line\nbreak\t")"},    // control characters
      {"bell\x07", R"("bell\a")"},
      {"\x01", R"("\x01")"},
      {R"(C:\dir)", R"(C:\dir)"},                 // a lone backslash is safe
      {R"(C:\my dir)", R"("C:\\my dir")"},        // but escaped once quoting
      {"привет", "привет"},                       // printable UTF-8 stays raw
      {"a\xC2\xA0" "b", R"("a\u00a0b")"},         // no-break space
      {"bad\xFF", R"("bad\xff")"},                // invalid UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(quoted(c.in), c.want);
  }
}

TEST(Logger, LineFormAndThreshold) {
  auto out = std::make_shared<MemoryWriter>();
  // The fixed clock gives every line the same stamp. The regex pins only the .123 fraction and
  // leaves the zone suffix open, because this test does not set TZ.
  Logger log(out, Level::Info, [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1765876588123)); });
  // Debug is below the Info threshold, so only the three later calls produce lines.
  log.debug("dropped", {{"x", 1}});
  log.info("peer connected", {{"addr", "10.0.0.2:47823"}, {"inbound", true}, {"n", -5}});
  log.warn("mDNS advertise failed, relying on UDP beacon", {{"err", Error("bind: permission denied")}});
  log.error("x", {{"name", ""}});

  std::regex line(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.123(Z|[+-]\d\d:\d\d) level=(INFO|WARN|ERROR) msg=.*\n)");
  std::vector<std::string> lines;
  size_t start = 0;
  // Each piece keeps its newline so the regex can demand one; bytes after the last newline would
  // not be collected.
  for (size_t nl; (nl = out->text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(out->text.substr(start, nl + 1 - start));
  ASSERT_EQ(lines.size(), 3u) << out->text;
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  // Booleans and integers are written bare, the message is quoted for its blanks, and an address
  // with colons stays unquoted.
  EXPECT_THAT(lines[0], ::testing::EndsWith(" level=INFO msg=\"peer connected\" addr=10.0.0.2:47823 inbound=true n=-5\n"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(
                            " level=WARN msg=\"mDNS advertise failed, relying on UDP beacon\" err=\"bind: permission denied\"\n"));
  EXPECT_THAT(lines[2], ::testing::EndsWith(" level=ERROR msg=x name=\"\"\n"));
}

// In a POSIX TZ string the sign is opposite to the suffix: EST+5 gives -05:00 and IST-5:30 gives
// +05:30. A precision of 0 drops the fraction.
TEST(Rfc3339, ZuluAndOffsets) {
  // Pin the zone so the expectation is exact.
  const char* old = std::getenv("TZ");
  // getenv's pointer may not survive the setenv calls below, so the value is copied first.
  std::string saved = old ? old : "";
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765876588123));
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(rfc3339Local(t, 3), "2025-12-16T09:16:28.123Z");
  EXPECT_EQ(rfc3339Local(t, 0), "2025-12-16T09:16:28Z");
  ::setenv("TZ", "EST+5", 1);
  ::tzset();
  EXPECT_EQ(rfc3339Local(t, 3), "2025-12-16T04:16:28.123-05:00");
  ::setenv("TZ", "IST-5:30", 1);
  ::tzset();
  EXPECT_EQ(rfc3339Local(t, 0), "2025-12-16T14:46:28+05:30");
  // Restores or removes TZ so that later tests in the same process see the original zone.
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

// BestEffort still calls its failing writer (calls is 1) but hides the error, so the whole FanOut
// write succeeds.
TEST(Writers, FanOutStopsAtFirstFailureAndBestEffortHidesFailure) {
  auto file = std::make_shared<MemoryWriter>();
  auto brokenStderr = std::make_shared<MemoryWriter>(/*failing=*/true);
  FanOut both({file, std::make_shared<BestEffort>(brokenStderr)});
  EXPECT_TRUE(both.write("hello\n"));
  EXPECT_EQ(file->text, "hello\n");
  EXPECT_EQ(brokenStderr->calls, 1);

  auto brokenFile = std::make_shared<MemoryWriter>(/*failing=*/true);
  auto second = std::make_shared<MemoryWriter>();
  FanOut stops({brokenFile, std::make_shared<BestEffort>(second)});
  // The first writer fails, so FanOut returns its error text unchanged and never calls the second
  // (calls stays 0).
  auto st = stops.write("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "disk full");
  EXPECT_EQ(second->calls, 0);
}

}  // namespace
}  // namespace tandemly
