#include "base/yaml_tree.h"

#include <gtest/gtest.h>

namespace velmor::base::yaml {
namespace {

TEST(RawReader, KeepsWhatTheStrictLayerRefuses) {
  RawReader r("a: &x 1\nb: *x\na: 2\n? [k]\n: v\nq: 'text'\nn: ~\n");
  auto doc = r.Next();
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  ASSERT_TRUE(doc->has_value());
  const RawNode& root = **doc;
  ASSERT_EQ(root.kind, RawKind::Mapping);
  ASSERT_EQ(root.children.size(), 12u);
  EXPECT_EQ(root.children[0].value, "a");
  EXPECT_EQ(root.children[1].anchor, "x");
  EXPECT_EQ(root.children[3].kind, RawKind::Alias);
  EXPECT_EQ(root.children[3].value, "x");
  EXPECT_EQ(root.children[4].value, "a");  // a repeated key, in its place
  EXPECT_EQ(root.children[6].kind, RawKind::Sequence);  // a key that is not a scalar
  EXPECT_EQ(root.children[6].line, 4);
  EXPECT_FALSE(root.children[9].plain);
  EXPECT_EQ(root.children[9].tag, "!");
  EXPECT_TRUE(root.children[11].IsNull());
  EXPECT_FALSE(root.children[9].IsNull());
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
