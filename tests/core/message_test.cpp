/*
 * Tests the JSON form of Message. messageJson writes keys in a fixed wire order: the first six
 * always, the rest only when they are not zero or empty. parseMessage reads missing, null and
 * unknown keys as zero values and reports type mismatches with the field and list index. Encoding
 * and then parsing everyField must give back an equal Message.
 */
#include "core/message.h"

#include <gtest/gtest.h>

// g++ 12 warns about members left out of designated initializers even when
// they have default values; the tables below rely on exactly that.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tandemly {
namespace {

// Every field that JSON carries is set, including non-ASCII text and characters that need
// escaping, so both the wire-order test and the round trip cover all keys. Data is left out
// because it is never written.
Message everyField() {
  Message m;
  m.Type = "desktops";
  m.ID = "0123456789abcdef01234567";
  m.From = "00112233aabbccdd";
  m.Name = "Ноутбук \"Мамин\"";
  m.Platform = "windows";
  m.Time = 1700000000123;
  m.Text = "line one\nline two <&>";
  m.Port = 47823;
  // The second desktop has no addresses, and they come out as "addrs":null rather than []. For
  // phones, addr and inbound are always written, but via only when it is not empty.
  m.Desktops = {{"d1", "Desk", "linux", {"192.168.1.5:47823", "[fe80::1]:47823"}}, {"d2", "Other", "darwin", {}}};
  m.Phones = {{"p1", "Phone", "ios", "", true, "Desk"}, {"p2", "Tab", "android", "10.0.0.2:1", false, ""}};
  m.Kind = "image";
  m.Mime = "image/png";
  m.Width = 640;
  m.Height = 480;
  m.Size = 123456;
  m.Hash = "ab";
  // Thumb is written as padded standard base64 ("/9j/4A==" in the expected text).
  m.Thumb = {0xff, 0xd8, 0xff, 0xe0};
  m.File = "отчёт.pdf";
  m.Blob = "0f0f";
  return m;
}

TEST(MessageJson, EveryFieldInWireOrder) {
  // Width and Height go on the wire as the short keys "w" and "h".
  EXPECT_EQ(messageJson(everyField()),
            R"({"type":"desktops","id":"0123456789abcdef01234567","from":"00112233aabbccdd",)"
            R"("name":"Ноутбук \"Мамин\"","platform":"windows","time":1700000000123,)"
            R"("text":"line one\nline two <&>","port":47823,)"
            R"("desktops":[{"id":"d1","name":"Desk","platform":"linux","addrs":["192.168.1.5:47823","[fe80::1]:47823"]},)"
            R"({"id":"d2","name":"Other","platform":"darwin","addrs":null}],)"
            R"("phones":[{"id":"p1","name":"Phone","platform":"ios","addr":"","inbound":true,"via":"Desk"},)"
            R"({"id":"p2","name":"Tab","platform":"android","addr":"10.0.0.2:1","inbound":false}],)"
            R"("kind":"image","mime":"image/png","w":640,"h":480,"size":123456,"hash":"ab",)"
            R"("thumb":"/9j/4A==","file":"отчёт.pdf","blob":"0f0f"})");
}

TEST(MessageJson, FirstSixKeysAlwaysWritten) {
  // A default Message still writes the first six keys with empty or zero values and omits all the
  // others.
  EXPECT_EQ(messageJson(Message{}), R"({"type":"","id":"","from":"","name":"","platform":"","time":0})");

  // An "image" reply for a picture that is gone: no size, no mime, and the
  // payload never appears in JSON.
  Message reply;
  reply.Type = "image";
  reply.ID = "i";
  reply.Kind = "image";
  reply.Hash = "h";
  // Data is set, yet it is absent from the expected JSON.
  reply.Data = {1, 2, 3};
  EXPECT_EQ(messageJson(reply),
            R"({"type":"image","id":"i","from":"","name":"","platform":"","time":0,"kind":"image","hash":"h"})");
}

// Only zero is left out, so negative time and width are still written.
TEST(MessageJson, NegativeNumbersAreWritten) {
  Message m;
  m.Time = -1;
  m.Width = -2;
  EXPECT_EQ(messageJson(m), R"({"type":"","id":"","from":"","name":"","platform":"","time":-1,"w":-2})");
}

// The round trip depends on the parser mapping "addrs":null back to an empty list, which is what
// the second desktop holds.
TEST(ParseMessage, RoundTrip) {
  Message m = everyField();
  auto back = parseMessage(messageJson(m));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
}

// Null at top level, in a field or as a list element reads as the default value, and a null
// desktop keeps its place in the list. A port of 0 equals an absent port. Key matching is
// case-sensitive, so TEXT is ignored. The int64 maximum is accepted, and surrogate pairs decode to
// UTF-8.
TEST(ParseMessage, ToleratesMissingNullAndUnknownKeys) {
  struct Case {
    const char* json;
    Message want;
  } cases[] = {
      // a phone's hello: no port at all, or port 0
      {R"({"type":"hello","id":"x","from":"p","name":"Phone","platform":"ios","time":5})",
       {.Type = "hello", .ID = "x", .From = "p", .Name = "Phone", .Platform = "ios", .Time = 5}},
      {R"({"type":"hello","port":0})", {.Type = "hello"}},
      {R"({"type":"hello","port":47823})", {.Type = "hello", .Port = 47823}},
      // null reads as the zero value, for every kind of field
      {R"({"type":null,"time":null,"desktops":null,"phones":null,"thumb":null,"w":null})", {}},
      {"{}", {}},
      {"null", {}},
      // unknown keys, also nested ones and ones of odd types, are ignored
      {R"({"type":"clip","v":2,"extra":{"a":[1,{"b":null}]},"text":"t","TEXT":5})", {.Type = "clip", .Text = "t"}},
      {R"({"phones":[{"id":"p","inbound":true,"color":"red"}]})", {.Phones = {{.ID = "p", .Inbound = true}}}},
      // a desktop without addresses reads as an empty list either way
      {R"({"desktops":[{"id":"d","addrs":null},{"id":"e"},null]})",
       {.Desktops = {{.ID = "d"}, {.ID = "e"}, {}}}},
      {R"({"thumb":""})", {}},
      {R"({"thumb":"QUI="})", {.Thumb = {'A', 'B'}}},
      {R"({"time":-1700000000000})", {.Time = -1700000000000}},
      {R"({"size":9223372036854775807})", {.Size = 9223372036854775807}},
      {R"({"text":"\u00e9\ud83d\ude00"})", {.Text = "é😀"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    auto m = parseMessage(tc.json);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(*m, tc.want);
  }
}

// A non-object top level names "message". Field errors give the key and the expected type, and
// element errors are prefixed with the list and index. Fractions and values beyond int64 are
// rejected. Thumb takes only padded standard base64, so the URL-safe "-" fails at byte offset 2.
TEST(ParseMessage, WrongTypesAreClearErrors) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"([1])", "cannot unmarshal array into message"},
      {R"("clip")", "cannot unmarshal string into message"},
      {R"({"type":1})", R"(cannot unmarshal number into field "type" of type string)"},
      {R"({"time":"5"})", R"(cannot unmarshal string into field "time" of type int64)"},
      {R"({"time":1.5})", R"(cannot unmarshal number into field "time" of type int64)"},
      {R"({"size":9223372036854775808})", R"(cannot unmarshal number into field "size" of type int64)"},
      {R"({"port":true})", R"(cannot unmarshal boolean into field "port" of type int64)"},
      {R"({"desktops":{}})", R"(cannot unmarshal object into field "desktops" of type list)"},
      {R"({"phones":[1]})", "phones[0]: cannot unmarshal number into peer"},
      {R"({"phones":[{"inbound":"yes"}]})", R"(phones[0]: cannot unmarshal string into field "inbound" of type bool)"},
      {R"({"desktops":[{},{"addrs":[1]}]})", R"(desktops[1]: cannot unmarshal number into field "addrs" of type string)"},
      {R"({"desktops":[{"addrs":"a:1"}]})", R"(desktops[0]: cannot unmarshal string into field "addrs" of type list of strings)"},
      {R"({"thumb":5})", R"(cannot unmarshal number into field "thumb" of type string)"},
      // thumb is padded standard base64 only
      {R"({"thumb":"QUI"})", R"(field "thumb": illegal base64 data: length is not a multiple of 4)"},
      {R"({"thumb":"QU-_"})", R"(field "thumb": illegal base64 data at input byte 2)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    auto m = parseMessage(tc.json);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), tc.want);
  }
}

// Syntax errors carry exactly the text parseJson gives, which also covers trailing garbage and
// invalid UTF-8 inside a string.
TEST(ParseMessage, SyntaxErrorsCarryTheParserText) {
  for (std::string text : {"", "{", "{\"type\":\"clip\"} x", "{\"text\":\"\xff\"}"}) {
    SCOPED_TRACE(text);
    auto m = parseMessage(text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), parseJson(text).error().text());
    EXPECT_FALSE(m.error().text().empty());
  }
  // At 100 levels of nested arrays the depth error is reported instead of the array-into-message
  // error.
  auto deep = parseMessage(std::string(100, '[') + std::string(100, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "nesting too deep");
}

}  // namespace
}  // namespace tandemly
