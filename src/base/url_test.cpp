/*
 * Checks URL parsing, writing back, resolving and escaping against expected text. Three tests loop
 * over tables, naming the current input through SCOPED_TRACE so that a failure points at its row;
 * the others follow single URLs through several calls. A Result is asserted before its value is
 * used, since a failed one has no value to read. Parsed URLs are mostly written out again with
 * String(), so splitting and joining are tested together.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace velmor::base {
namespace {

// Rows fill this by position, so a new field must go in at the same place in all of them. The user
// column holds the escaped form, while path and fragment hold unescaped text.
struct ParseCase {
  std::string in;
  std::string scheme, opaque, user, host, hostname, port, path, rawPath, rawQuery, fragment;
  std::string out;  // String(); "" means the input
};

TEST(URLParse, Components) {
  // RawPath is filled where Path alone would lose the spelling: "/a%2Fb" decodes to "/a/b", and
  // escaping that again would not restore "%2F". For "/a b" it is filled too, but a bare space is
  // no valid encoding, so String() escapes Path and writes "%20".
  const std::vector<ParseCase> cases = {
      {"http://www.example.com", "http", "", "", "www.example.com", "www.example.com", "", "", "", "", "", ""},
      {"HTTPS://LOCALHOST:443/api//", "https", "", "", "LOCALHOST:443", "LOCALHOST", "443", "/api//", "", "", "",
       "https://LOCALHOST:443/api//"},
      {"http://user:p%40ss@h:8080/a%2Fb?x=1#frag%20x", "http", "", "user:p%40ss", "h:8080", "h", "8080", "/a/b",
       "/a%2Fb", "x=1", "frag x", ""},
      {"http://[::1]:8080/x", "http", "", "", "[::1]:8080", "::1", "8080", "/x", "", "", "", ""},
      {"http://[fe80::1%25en0]/", "http", "", "", "[fe80::1%en0]", "fe80::1%en0", "", "/", "", "", "", ""},
      {"mailto:someone@example.com", "mailto", "someone@example.com", "", "", "", "", "", "", "", "", ""},
      {"/relative/path?q=a+b", "", "", "", "", "", "", "/relative/path", "", "q=a+b", "", ""},
      {"//host/p", "", "", "", "host", "host", "", "/p", "", "", "", ""},
      {"http://h/a b", "http", "", "", "h", "h", "", "/a b", "/a b", "", "", "http://h/a%20b"},
      {"http://h?", "http", "", "", "h", "h", "", "", "", "", "", "http://h?"},
      {"file:///etc/hosts", "file", "", "", "", "", "", "/etc/hosts", "", "", "", "file:///etc/hosts"},
      {"http:/x", "http", "", "", "", "", "", "/x", "", "", "", "http:/x"},
      {"http://h:/", "http", "", "", "h:", "h", "", "/", "", "", "", ""},
      {"*", "", "", "", "", "", "", "*", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->Opaque, c.opaque);
    // An absent User compares as "", the same as one that writes as nothing.
    EXPECT_EQ(u->User ? u->User->String() : "", c.user);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->RawPath, c.rawPath);
    EXPECT_EQ(u->RawQuery, c.rawQuery);
    EXPECT_EQ(u->Fragment, c.fragment);
    EXPECT_EQ(u->String(), c.out.empty() ? c.in : c.out);
  }
}

// The password contains an escaped colon, so the fields must show it decoded and String() must
// escape it again. Redacted keeps the username.
TEST(URLParse, UserInfoAndRedaction) {
  auto u = ParseURL("https://alice:s3cr%3At@h/");
  ASSERT_TRUE(u);
  ASSERT_TRUE(u->User);
  EXPECT_EQ(u->User->Username, "alice");
  EXPECT_EQ(u->User->Password, "s3cr:t");
  EXPECT_TRUE(u->User->PasswordSet);
  EXPECT_EQ(u->Redacted(), "https://alice:xxxxx@h/");
  EXPECT_EQ(u->String(), "https://alice:s3cr%3At@h/");
}

// Whole messages are compared, quoting included. The inputs hold a real DEL or newline byte,
// whereas the raw strings expect a backslash sequence in its place. "1a:b" fails as a path because
// a scheme cannot start with a digit.
TEST(URLParse, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h:x/", R"(parse "http://h:x/": invalid port ":x" after host)"},
      {"http://[::1]:x", R"(parse "http://[::1]:x": invalid port ":x" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://h/\x7f", R"(parse "http://h/\x7f": net/url: invalid control character in URL)"},
      {"http://h/a\nb", R"(parse "http://h/a\nb": net/url: invalid control character in URL)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://h%41/", R"(parse "http://h%41/": invalid URL escape "%41")"},
      {"http://h b/", R"(parse "http://h b/": invalid character " " in host name)"},
      {"http://a b@h/", R"(parse "http://a b@h/": net/url: invalid userinfo)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"a:b/c:d", ""},  // opaque, fine
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto u = ParseURL(in);
    // An empty want marks an input that must parse; there is no error to read, so the row ends
    // here.
    if (want.empty()) {
      EXPECT_TRUE(u);
      continue;
    }
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), want);
  }
}

// The query must come back still encoded, "%20" and not a space or "+".
TEST(URLParse, RequestURI) {
  auto u = ParseRequestURI("/api/v1/x?y=%20");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Path, "/api/v1/x");
  EXPECT_EQ(u->RequestURI(), "/api/v1/x?y=%20");
  // A fragment is not split off in a request line: "#" goes into the path.
  auto f = ParseRequestURI("/a#b");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Path, "/a#b");
  EXPECT_EQ(ParseRequestURI("").error().message(), R"(parse "": empty url)");
  EXPECT_EQ(ParseRequestURI("rel/x").error().message(), R"(parse "rel/x": invalid URI for request)");
  // Path is empty here, but a request line needs a target, hence "/".
  auto bare = ParseURL("http://h");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->RequestURI(), "/");
}

TEST(URLResolve, References) {
  // RFC 3986 section 5.4 examples plus the redirect forms servers send.
  auto base = ParseURL("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  // A relative path replaces what follows the last slash of "/b/c/d;p", so "g" gives "/b/c/g" and
  // drops the query "q". "?y" keeps the path, and "#s" keeps path and query. "../../../g" climbs
  // more levels than exist and stops at the root. A reference with its own scheme ignores the
  // base, yet its dot segments still go: "/x/../y" becomes "/y".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"https://other:8443/x/../y", "https://other:8443/y"},
  };
  for (const auto& [ref, want] : cases) {
    SCOPED_TRACE(ref);
    auto r = base->Parse(ref);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->String(), want);
  }
}

TEST(URLQuery, EscapingAndValues) {
  // Escaping works on bytes: "é" is two in UTF-8, so it becomes "%C3%A9".
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(*QueryUnescape("a+b%2B"), "a b+");
  // In a path "+" stands for itself; only the query form reads it as a space.
  EXPECT_EQ(*PathUnescape("a+b%2F"), "a+b/");
  EXPECT_EQ(QueryUnescape("%g1").error().message(), R"(invalid URL escape "%g1")");

  // Repeated keys keep their values in order, "empty" without "=" gets one empty value and is
  // written "empty=", and the empty key sorts first.
  auto v = ParseQuery("b=2&a=1&a=x+y&empty&=z");
  ASSERT_TRUE(v);
  EXPECT_EQ(EncodeQuery(*v), "=z&a=1&a=x+y&b=2&empty=");
  EXPECT_EQ(ParseQuery("a=1;b=2").error().message(), "invalid semicolon separator in query");

  // ParseQuery would reject this query for "%zz"; Query() drops that pair and keeps the other.
  auto u = ParseURL("http://h/?k=v%20w&bad=%zz");
  ASSERT_TRUE(u);
  auto q = u->Query();
  // Indexing a map inserts a missing key, so the dropped pair is looked up with contains instead.
  EXPECT_EQ(q["k"], std::vector<std::string>{"v w"});
  EXPECT_FALSE(q.contains("bad"));
}

}  // namespace
}  // namespace velmor::base
