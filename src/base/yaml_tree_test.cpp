#include "base/yaml_tree.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmor::base::yaml {
namespace {

TEST(RawReader, KeepsWhatTheStrictLayerRefuses) {
  RawReader r("a: &x 1\nb: *x\na: 2\n? [k]\n: v\nq: 'text'\nn: ~\n");
  auto doc = r.Next();
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  ASSERT_TRUE(doc->has_value());
  const RawDocument& d = **doc;
  const RawNode& root = d.root();
  ASSERT_EQ(root.kind, RawKind::Mapping);
  ASSERT_EQ(root.child_count, 12u);
  std::vector<const RawNode*> c;
  for (const RawNode& n : d.Children(root)) c.push_back(&n);
  ASSERT_EQ(c.size(), 12u);
  EXPECT_EQ(c[0]->value, "a");
  EXPECT_EQ(c[1]->anchor, "x");
  EXPECT_EQ(c[3]->kind, RawKind::Alias);
  EXPECT_EQ(c[3]->value, "x");
  EXPECT_EQ(c[4]->value, "a");  // a repeated key, in its place
  EXPECT_EQ(c[6]->kind, RawKind::Sequence);  // a key that is not a scalar
  EXPECT_EQ(c[6]->line, 4);
  EXPECT_EQ(d.Children(*c[6]).begin().operator*().value, "k");
  EXPECT_FALSE(c[9]->plain);
  EXPECT_EQ(c[9]->tag, "!");
  EXPECT_TRUE(c[11]->IsNull());
  EXPECT_FALSE(c[9]->IsNull());
  auto end = r.Next();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST(RawReader, DocumentsOneAtATime) {
  RawReader r("a: 1\n---\nb: [\n");
  auto first = r.Next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  auto second = r.Next();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message().rfind("yaml: line ", 0), 0u) << second.error().message();
  EXPECT_EQ(r.Next().error().message(), second.error().message());

  RawReader empty("");
  auto none = empty.Next();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  RawReader comment("# only a comment\n");
  EXPECT_FALSE(comment.Next().value().has_value());
}

TEST(RawReader, LargeTextsStayValid) {
  std::string text = "a: " + std::string(100000, 'x') + "\nb: [";
  for (int i = 0; i < 20000; i++) text += "v" + std::to_string(i) + ",";
  text += "end]\n";
  RawReader r(text);
  auto doc = r.Next().value();
  ASSERT_TRUE(doc.has_value());
  std::vector<std::string_view> values;
  for (const RawNode& n : doc->Children(doc->root())) values.push_back(n.value);
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[1], std::string(100000, 'x'));
  std::size_t items = 0;
  std::string_view last;
  for (uint32_t i = doc->root().first_child; i != kNoNode; i = doc->node(i).next_sibling) {
    if (doc->node(i).kind == RawKind::Sequence) {
      for (const RawNode& item : doc->Children(doc->node(i))) {
        EXPECT_EQ(item.value.substr(0, 1), item.value == "end" ? "e" : "v");
        last = item.value;
        ++items;
      }
    }
  }
  EXPECT_EQ(items, 20001u);
  EXPECT_EQ(last, "end");
}

TEST(RawReader, BoundsNesting) {
  const std::string deep(1 << 20, '[');
  RawReader r(deep);
  auto doc = r.Next();
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message(), "yaml: line 1: document nested too deeply");
  std::string ok(kRawMaxDepth, '[');
  ok += std::string(kRawMaxDepth, ']');
  RawReader fine(ok);
  EXPECT_TRUE(fine.Next().has_value());
}

}  // namespace
}  // namespace velmor::base::yaml
