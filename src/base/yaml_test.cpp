/*
 * Tests the YAML layer through its public calls: parsing with positions, refusals with their
 * messages, key checks, typed reads and writing. Expected line numbers are counted from the
 * literal documents, so adding a line to one shifts them. One test measures work with a comparison
 * counter, and the last sends text through Emit and Parse to show that type and value survive.
 */
#include "base/yaml.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/keyset.h"

namespace velmor::base::yaml {
namespace {

TEST(Yaml, ReadsNestedDocumentsWithPositions) {
  auto doc = Parse(
      "profile: work\n"
      "profiles:\n"
      "  work:\n"
      "    api-url: 'https://a.example/api'\n"
      "list: [1, two, \"3\"]\n"
      "empty:\n");
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_TRUE(doc->IsMapping());
  EXPECT_EQ(doc->Find("profile")->value(), "work");
  const Node* url = doc->Find("profiles")->Find("work")->Find("api-url");
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(url->value(), "https://a.example/api");
  // The position is that of the value, on the fourth line of the text.
  EXPECT_EQ(url->line(), 4);
  const Node* list = doc->Find("list");
  ASSERT_EQ(list->items().size(), 3u);
  EXPECT_EQ(list->items()[0].Resolve(), ScalarType::Int);
  EXPECT_EQ(list->items()[1].Resolve(), ScalarType::String);
  EXPECT_EQ(list->items()[2].Resolve(), ScalarType::String);  // quoted stays text
  // A key without a value still has an entry, whose node reads as null; a missing key gives a null
  // pointer instead.
  EXPECT_TRUE(doc->Find("empty")->IsNull());
  EXPECT_EQ(doc->Find("missing"), nullptr);

  auto empty = Parse("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->kind(), Kind::Null);
}

TEST(Yaml, RefusesWhatConfigurationNeverNeeds) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  // In the alias case no anchor named base exists. The event parser passes the alias on without
  // looking it up, so the message is this layer's own and not libyaml's.
  const Case cases[] = {
      {"duplicate key", "a: 1\nb: 2\na: 3\n", "yaml: line 3: duplicate key \"a\""},
      {"nested duplicate", "p:\n  x: 1\n  x: 2\n", "yaml: line 3: duplicate key \"x\""},
      {"anchor", "a: &base 1\nb: 2\n", "yaml: line 1: anchors are not allowed (&base)"},
      {"alias", "a: 1\nb: *base\n", "yaml: line 2: aliases are not allowed (*base)"},
      {"complex key", "? [a, b]\n: 1\n", "yaml: line 1: mapping keys must be scalars"},
      {"two documents", "a: 1\n---\nb: 2\n", "yaml: line 2: multiple documents are not allowed"},
      {"custom tag", "a: !secret x\n", "yaml: line 1: unsupported tag \"!secret\""},
      {"syntax", "a: [1, 2\n", "yaml: line 2: did not find expected ',' or ']'"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r) << c.name;
    // Compares just the beginning, which leaves room for further text after the expected message.
    EXPECT_EQ(r.error().message().substr(0, std::string(c.error).size()), c.error) << c.name;
  }
  // An alias to an anchor also fails at the anchor already.
  EXPECT_FALSE(Parse("a: &x {k: v}\nb: *x\n"));
}

// A mapping of many keys is read in linear time, in either style: the
// duplicate check must not search the keys read so far (100,000 keys took
// about 5e9 comparisons that way). Bounded by a count, not a clock.
TEST(Yaml, ManyKeysTakeLinearWork) {
  constexpr std::size_t kKeys = 100000;
  std::string block, flow = "{";
  for (std::size_t i = 0; i < kKeys; ++i) {
    block += fmt::format("k{}: {}\n", i, i);
    // This leaves a comma before the closing brace, which YAML allows in flow mappings.
    flow += fmt::format("k{}: {}, ", i, i);
  }
  flow += "}";
  for (const std::string* text : {&block, &flow}) {
    // The counter keeps running across parses, so each round measures the difference.
    const auto before = base::internal::KeyComparisons();
    auto r = Parse(*text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->entries().size(), kKeys);
    // At most one comparison per key on average, which leaves room for some hash collisions but
    // not for a scan of earlier keys.
    EXPECT_LE(base::internal::KeyComparisons() - before, kKeys);
  }
  auto dup = Parse(block + "k99999: again\n");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "yaml: line 100001: duplicate key \"k99999\"");
}

TEST(Yaml, CheckKeysNamesTheFirstUnknownKeyAndItsLine) {
  auto doc = Parse("name: x\nversion: 1\nvresion: 2\n");
  ASSERT_TRUE(doc);
  // The odd spelling passes when it is listed: keys are matched exactly, and nothing else about
  // them is judged.
  EXPECT_TRUE(CheckKeys(*doc, {"name", "version", "vresion"}));
  auto r = CheckKeys(*doc, {"name", "version"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "yaml: line 3: unknown key \"vresion\"");
}

TEST(Yaml, TypedReads) {
  // The value of big is one more than INT64_MAX, so it has the form of an integer but does not
  // fit. The value 0x1f is 16 + 15 = 31.
  auto doc = Parse("t: true\nf: False\nn: -12\nh: 0x1f\nbig: 9223372036854775808\ns: yes\nm: {a: 1}\nq: \"true\"\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Find("t")->AsBool().value(), true);
  EXPECT_EQ(doc->Find("f")->AsBool().value(), false);
  EXPECT_EQ(doc->Find("n")->AsInt().value(), -12);
  EXPECT_EQ(doc->Find("h")->AsInt().value(), 31);
  EXPECT_EQ(doc->Find("big")->AsInt().error().message(),
            "yaml: line 5: cannot read \"9223372036854775808\" as an integer");
  EXPECT_EQ(doc->Find("s")->AsBool().error().message(), "yaml: line 6: cannot read \"yes\" as a boolean");
  EXPECT_EQ(doc->Find("m")->AsText().error().message(), "yaml: line 7: expected a scalar, found a mapping");
  // The quotes make it text, so it is refused although its letters spell a boolean.
  EXPECT_FALSE(doc->Find("q")->AsBool());
  EXPECT_EQ(doc->Find("n")->AsText().value(), "-12");
}

TEST(Yaml, EmitRoundTripsTextThatLooksLikeOtherTypes) {
  Node root = Node::Mapping();
  root.Set("profile", Node::Text("work"));
  root.Set("api-url", Node::Text(""));
  Node profiles = Node::Mapping();
  Node work = Node::Mapping();
  work.Set("api-url", Node::Text("https://a.example/api"));
  // Set takes the value by move, so the inner mappings must be filled before they are handed to
  // their parent.
  profiles.Set("work", std::move(work));
  root.Set("profiles", std::move(profiles));
  // The words true, 123, null, yes and ~ need quotes to keep their meaning for a reader. The
  // remaining values would break the syntax or change if written plain, and there the choice of
  // quotes is left to libyaml.
  for (const char* tricky : {"true", "123", "null", "yes", "~", "a: b", "#x", "line\nbreak", "-"}) {
    // Replaces the entry of the previous round, so the document holds one tricky key at a time.
    root.Set("tricky", Node::Text(tricky));
    auto out = Emit(root);
    ASSERT_TRUE(out) << tricky;
    auto back = Parse(*out);
    ASSERT_TRUE(back) << *out;
    EXPECT_EQ(back->Find("tricky")->Resolve(), ScalarType::String) << *out;
    EXPECT_EQ(back->Find("tricky")->value(), tricky) << *out;
  }
  root.Remove("tricky");
  // Entries come out in the order they were set. The empty text is quoted because a bare empty
  // value would read back as null.
  EXPECT_EQ(Emit(root).value(),
            "profile: work\n"
            "api-url: \"\"\n"
            "profiles:\n"
            "  work:\n"
            "    api-url: https://a.example/api\n");
  // An empty mapping has no block form, so it is written in flow style.
  EXPECT_EQ(Emit(Node::Mapping()).value(), "{}\n");
}

}  // namespace
}  // namespace velmor::base::yaml
