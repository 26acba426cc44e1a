// The pure converters between X11 clipboard formats and the backend's form.
#include <gtest/gtest.h>

#include "clipboard/x11_formats_x11.h"
#include "image/bmp.h"
#include "test_pictures.h"

namespace tandemly::testing {

// Each case pairs a URI with the path it must yield, or nullopt where it must be refused. They
// cover percent-decoding, the host part, the one-slash form, escapes that are cut short or hold
// non-hex digits, and an escaped NUL.
TEST(X11Formats, FileUriToPath) {
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///tmp/a%20b.txt", "/tmp/a b.txt"},
      {"FILE:///x", "/x"},                                  // the scheme ignores case
      {"file://localhost/srv/%D1%84", "/srv/ф"},           // local host named
      {"file:/home/u/kde", "/home/u/kde"},                  // the short form some programs write
      {"file:///a%2Fb", "/a/b"},                            // an escaped slash is still a slash in a path
      {"file://otherhost/x", std::nullopt},                 // another machine's file
      {"http://example.org/x", std::nullopt},
      {"file://", std::nullopt},
      {"file:relative", std::nullopt},
      {"file:///bad%2", std::nullopt},                      // escape cut short
      {"file:///bad%zz", std::nullopt},
      {"file:///nul%00byte", std::nullopt},                 // no path holds a NUL
  };
  // The trace names the failing URI, since every case runs under one test.
  for (auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(fileUriToPath(c.uri), c.path);
  }
}

// The paths hold a space, non-ASCII letters, '#', '%', a line feed and query characters. Each must
// be escaped so that both list forms parse back to the same four paths; the cap of 100 lies well
// above them.
TEST(X11Formats, PathsRoundTripThroughBothListForms) {
  std::vector<std::string> paths = {"/tmp/a b/файл #1.txt", "/x/100%.pdf", "/y/line\nbreak", "/€?&=+"};
  EXPECT_EQ(parseUriList(formatUriList(paths), 100), paths);
  EXPECT_EQ(parseGnomeCopiedFiles(formatGnomeCopiedFiles(paths), 100), paths);
  // The uri-list form ends every line with CRLF. The GNOME form starts with the verb line and
  // joins with bare line feeds, without a trailing one.
  EXPECT_EQ(formatUriList({"/a b"}), "file:///a%20b\r\n");
  EXPECT_EQ(formatGnomeCopiedFiles({"/a", "/b"}), "copy\nfile:///a\nfile:///b");
}

// gnome picks the parser and max caps how many paths come back. Comments and blank lines are
// skipped and bare line feeds are accepted. The cap keeps the first two paths. A GNOME text
// without a verb line yields nothing, "cut" counts as a verb, and non-file URIs are dropped.
TEST(X11Formats, ListParsing) {
  struct Case {
    const char* name;
    bool gnome;
    std::string text;
    size_t max;
    std::vector<std::string> files;
  } cases[] = {
      {"comments_and_blank_lines", false, "#c\r\n\r\nfile:///a\r\n", 100, {"/a"}},
      {"line_feeds_only", false, "file:///a\nfile:///b", 100, {"/a", "/b"}},
      {"capped", false, "file:///a\r\nfile:///b\r\nfile:///c\r\n", 2, {"/a", "/b"}},
      {"gnome_without_verb", true, "file:///a\nfile:///b", 100, {}},
      {"gnome_cut", true, "cut\r\nfile:///a", 100, {"/a"}},
      {"gnome_other_uris", true, "copy\nsmb://host/share\nfile:///a", 100, {"/a"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.gnome ? parseGnomeCopiedFiles(c.text, c.max) : parseUriList(c.text, c.max), c.files);
  }
}

TEST(X11Formats, TextConversions) {
  EXPECT_EQ(latin1ToUtf8("caf\xE9 \xFF"), "café ÿ");
  EXPECT_EQ(utf8ToLatin1("café Ж😀."), "caf\xE9 ??.");
  EXPECT_EQ(cleanUtf8(std::string("ends\0here", 9)), "ends");
  EXPECT_EQ(cleanUtf8("bad \xC3 byte"), "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(cleanUtf8("Привет"), "Привет");
}

// Bytes 2 to 5 of the 14-byte file header hold the whole file's size, little-endian, so that field
// must equal the block's length. An empty picture cannot be encoded at all.
TEST(X11Formats, BmpFileDecodesBack) {
  Picture p = testPicture(7, 5);
  auto bmp = encodeBMP(p);
  ASSERT_TRUE(bmp) << bmp.error().text();
  ASSERT_GE(bmp->size(), 14u);
  EXPECT_EQ(bmp->size(), size_t((*bmp)[2] | (*bmp)[3] << 8 | (*bmp)[4] << 16 | (*bmp)[5] << 24));
  auto back = decodeBMP(*bmp);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->pixels, p.pixels);
  EXPECT_FALSE(encodeBMP(Picture{}));
}

}  // namespace tandemly::testing
