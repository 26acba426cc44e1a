/*
 * Tests the router's pattern table and its path cleaning. Patterns are registered with Handle,
 * then Route resolves each request path either to a matching pattern and handler or to a redirect.
 * The rows show that a pattern without a trailing slash matches only itself, while one ending in a
 * slash matches its subtree, with the longest such prefix winning. An unclean path, or a subtree
 * root missing its slash, gets a redirect and no handler. Registration refusals, cleanPath and
 * unescapePath are covered separately.
 */
#include "core/router.h"

#include <gtest/gtest.h>

#include "core/http.h"

namespace tandemly {
namespace {

// A do-nothing coroutine; routing only needs a non-null handler to hand back.
std::shared_ptr<const HttpHandler> handler() {
  return std::make_shared<HttpHandler>([](HttpExchange&) -> net::awaitable<void> { co_return; });
}

TEST(Router, ExactSubtreeAndLongestMatch) {
  Router r;
  for (const char* p : {"/ws", "/blob/", "/blob/special/", "/tandemly.cer", "/"}) ASSERT_TRUE(r.Handle(p, handler()));
  struct Row {
    const char* path;
    const char* pattern;   // empty: no handler
    const char* redirect;  // empty: none
  } rows[] = {
      {"/ws", "/ws", ""},
      {"/ws/", "/", ""},                           // "/ws" is exact only
      {"/blob/abc", "/blob/", ""},
      {"/blob/special/x", "/blob/special/", ""},   // longest wins
      {"/blob/", "/blob/", ""},
      {"/blob", "", "/blob/"},                     // subtree root without its slash
      {"/tandemly.cer", "/tandemly.cer", ""},
      {"/tandemly.cerx", "/", ""},
      {"/a/../ws", "", "/ws"},                     // cleaned first
      {"//ws", "", "/ws"},
      {"/x/./", "", "/x/"},
      {"/", "/", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto m = r.Route(row.path);
    EXPECT_EQ(m.pattern, row.pattern);
    // A handler must be present exactly when the expected pattern is non-empty; checking the first
    // character tests for the empty string.
    EXPECT_EQ(m.handler != nullptr, *row.pattern != 0);
    EXPECT_EQ(m.redirect, row.redirect);
  }
  // With no "/" registered, an unmatched path gets neither a handler nor a redirect.
  Router bare;
  ASSERT_TRUE(bare.Handle("/ws", handler()));
  auto none = bare.Route("/");
  EXPECT_FALSE(none.handler);
  EXPECT_EQ(none.redirect, "");
}

TEST(Router, RefusesBadRegistrations) {
  Router r;
  EXPECT_TRUE(r.Handle("/ws", handler()));
  // A second registration of the same pattern fails and names the pattern in its error text.
  EXPECT_EQ(r.Handle("/ws", handler()).error().text(), "multiple registrations for /ws");
  EXPECT_FALSE(r.Handle("", handler()));
  // A pattern must be non-empty and begin with a slash, and a null handler is refused.
  EXPECT_FALSE(r.Handle("ws", handler()));
  EXPECT_FALSE(r.Handle("/x", nullptr));
}

TEST(Router, CleanPath) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {{"", "/"},          {"/", "/"},       {"a", "/a"},          {"/a/b/", "/a/b/"}, {"/a//b", "/a/b"},
              {"/a/./b", "/a/b"}, {"/a/../b", "/b"}, {"/../..", "/"},      {"/a/..", "/"},     {"/a/b/../", "/a/"}};
  // ".." never climbs above the root ("/../.." gives "/"), and a trailing slash survives cleaning
  // ("/a/b/../" gives "/a/").
  for (const auto& row : rows) EXPECT_EQ(cleanPath(row.in), row.out) << row.in;
}

TEST(HttpPath, Unescape) {
  EXPECT_EQ(unescapePath("/a%20b"), "/a b");
  // Hex digits decode in either case; a non-hex or truncated escape makes the whole call fail.
  EXPECT_EQ(unescapePath("/%2e%2E/x"), "/../x");
  EXPECT_FALSE(unescapePath("/%zz"));
  EXPECT_FALSE(unescapePath("/%2"));
}

}  // namespace
}  // namespace tandemly
