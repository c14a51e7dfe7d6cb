/*
 * Checks the raw YAML reader through its public calls and the trees it returns. The first tests
 * pin down what a tree keeps, how errors and the end of the stream come back, and the limits on
 * text size and nesting. The later ones turn a whole stream into text with Dump, once with the
 * plain block reading allowed and once with events only, and require equal output. A separate flag
 * shows which path was taken, since equal text alone would not tell.
 */
#include "base/yaml_tree.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace velmor::base::yaml {
namespace {

// Six pairs are chained as key, value, key, value, so the root has 12 children: pair i has its key
// at c[2 * i] and its value at c[2 * i + 1]. The alias at c[3] is thus the value of b, and the
// sequence at c[6] is the key of the fourth pair.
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
  // Node addresses can be kept because nodes sit in fixed chunks and stay put while the document
  // lives.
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

// The --- line makes the plain block reading give up on the whole text, so the event parser
// delivers the first document and the unclosed bracket fails only the second call.
TEST(RawReader, DocumentsOneAtATime) {
  RawReader r("a: 1\n---\nb: [\n");
  auto first = r.Next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  auto second = r.Next();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message().rfind("yaml: line ", 0), 0u) << second.error().message();
  // The reader stores its failure, so a third call repeats it rather than parsing on.
  EXPECT_EQ(r.Next().error().message(), second.error().message());

  RawReader empty("");
  auto none = empty.Next();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  RawReader comment("# only a comment\n");
  EXPECT_FALSE(comment.Next().value().has_value());
}

// Covers both ways of storing text. The value of 100000 bytes exceeds a quarter of a 64 KiB block
// (16384) and gets its own allocation, while the item names, over 100000 bytes together, are
// packed and need more than one block. The 20006 nodes also spread over five chunks of 4096.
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

// The stack holds 128 containers when the 129th bracket arrives, and that one is refused; exactly
// 128 pass.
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

// The whole stream as text: every node's fields and place, document
// after document, then the end or the error.
std::string Dump(std::string_view text, bool events_only, bool* plainly = nullptr) {
  RawReader r(text, kRawMaxDepth, events_only);
  std::string out;
  for (;;) {
    auto doc = r.Next();
    if (!doc) return out + "error: " + doc.error().message();
    if (!doc->has_value()) return out + "end";
    // Written only after a document is returned, so the caller's initial false survives an empty
    // stream or an error in the first document.
    if (plainly) *plainly = r.read_plainly();
    const RawDocument& d = **doc;
    // Nodes are taken by index and their links printed as numbers, so two dumps match only if both
    // readings appended the nodes in the same order.
    for (std::size_t i = 0; i < d.size(); i++) {
      const RawNode& n = d.node(static_cast<uint32_t>(i));
      out += std::to_string(i) + " k" + std::to_string(int(n.kind)) + " p" + std::to_string(n.plain) + " " +
             std::to_string(n.line) + ":" + std::to_string(n.column) + " t[" + std::string(n.tag) + "] a[" +
             std::string(n.anchor) + "] v[" + std::string(n.value) + "] c" + std::to_string(n.first_child) + " s" +
             std::to_string(n.next_sibling) + " n" + std::to_string(n.child_count) + "\n";
    }
    out += "--\n";
  }
}

TEST(RawReader, PlainBlockDocumentsReadAsTheEventParserReadsThem) {
  struct Case {
    std::string text;
    bool plainly;  // read without the event parser
  };
  // One character over the 512 that the plain block reading accepts for a key.
  const std::string longKey(513, 'k');
  const Case cases[] = {
      {"k0: v\nk1: v\n", true},
      {"name: team/reviewer\nversion: 1.0.0\nruntime:\n  name: process\n  version: '22'\n"
       "triggers:\n  files_changed:\n    - 'src/**/*.go'\n    - b c\n  manual: true\nlast:\n",
       true},
      {"a:\nb:\n  c:\n  d: ''\ne:", true},             // empty values, at the end without a newline
      {"- a\n-   'b c'\n- d/e.f\n", true},                // a sequence at the root
      {"a:\n  - x\n\n\n  - y\nb:\n    deep:\n        - z\nc: d\n", true},
      {"a: b\na: c\n", true},                           // repeats are kept for the model to refuse
      {"a: x y  z\nb: a\"b\\c[d]{e},f\n", true},
      {"a:\n- x\n", false},          // a sequence at its key's indentation
      {"a: b\n  c\n", false},        // a scalar over two lines
      {"- a\n  b\n", false},
      {"a: b # note\n", false},
      {"# note\na: b\n", false},
      {"a: [x, y]\n", false},
      {"a: &x b\nc: *x\n", false},
      {"a: !!str b\n", false},
      {"a: \"b\"\n", false},
      {"a: 'it''s'\n", false},
      {"a: 'open\n  close'\n", false},
      {"---\na: b\n", false},
      {"a: b\n...\n", false},
      {"a:\tb\n", false},
      {"a: b\r\nc: d\r\n", false},
      {"a: b \n", false},
      {"a: b\n  \nc: d\n", false},
      {"  a: b\n", false},
      {"a:\n    b: c\n  d: e\n", false},  // an indentation no mapping has
      {"a: b\n- c\n", false},
      {"- a\nb: c\n", false},
      {"- a: b\n", false},
      {"- - a\n", false},
      {"-\n  a: b\n", false},
      {"a b: c\n", false},
      {"a:b: c\n", false},
      {"a: b: c\n", false},
      {"a: -b\n", false},
      {"a: ~\n", false},
      {"? a\n: b\n", false},
      {"a: \xc3\xa9\n", false},
      {longKey + ": v\n", false},
      {"plain\n", false},
      {"\n\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    bool plainly = false;
    const std::string got = Dump(c.text, false, &plainly);
    EXPECT_EQ(got, Dump(c.text, true)) << c.text;
    // Checked on its own, because a text needlessly left to the event parser would still give
    // equal dumps.
    EXPECT_EQ(plainly, c.plainly) << c.text;
  }
}

TEST(RawReader, PlainBlockReadingAgreesOnGeneratedDocuments) {
  // Lines of a few shapes at a few indentations, most of them valid
  // documents and many of them not: the readings agree on every one.
  const char* const indents[] = {"", "", "  ", "    ", " "};
  const char* const keys[] = {"a", "k1", "a.b/c", "-", "a b", "x"};
  const char* const values[] = {"", "v", "'q'", "a  b", "1.5", "x:y", "#c", "'it''s'", "''", "-1", "[a]", "b #c"};
  // The fixed seed and the bare modulo, with no library distribution, give the same texts on every
  // run.
  std::mt19937 rng(7);
  int plain = 0;
  for (int doc = 0; doc < 3000; doc++) {
    std::string text;
    const int lines = 1 + static_cast<int>(rng() % 8);
    for (int l = 0; l < lines; l++) {
      text += indents[rng() % std::size(indents)];
      // About a third of the lines are items; of the key lines, about a third end right after the
      // colon and leave the value to the lines below.
      if (rng() % 3 == 0) {
        text += "- ";
      } else {
        text += keys[rng() % std::size(keys)];
        text += ":";
        if (rng() % 3 == 0) {
          text += "\n";
          continue;
        }
        text += " ";
      }
      text += values[rng() % std::size(values)];
      // About one line in eight that gets here has no newline, so the next line is glued to it or
      // the text ends without one.
      if (rng() % 8) text += "\n";
    }
    bool plainly = false;
    ASSERT_EQ(Dump(text, false, &plainly), Dump(text, true)) << text;
    plain += plainly;
  }
  // Agreement would mean little if the texts all fell back to the event parser, so more than 50
  // must have taken the plain path.
  EXPECT_GT(plain, 50);
}

// Each round writes depth nested keys and then k: v one step further in, which makes depth + 1
// mappings: 129 in the first round and 130 in the second. With a limit of 128 the plain reading
// gives up in both, the event parser reports the nesting error, and plainly keeps its false.
TEST(RawReader, PlainBlockNestingStopsAtTheDepthBound) {
  // As deep as the bound, and one deeper: the event parser's error.
  for (std::size_t depth : {kRawMaxDepth, kRawMaxDepth + 1}) {
    std::string text;
    for (std::size_t i = 0; i < depth; i++) text += std::string(i, ' ') + "k:\n";
    text += std::string(depth, ' ') + "k: v\n";
    bool plainly = false;
    const std::string got = Dump(text, false, &plainly);
    EXPECT_EQ(got, Dump(text, true));
    EXPECT_EQ(plainly, depth < kRawMaxDepth);
  }
}

}  // namespace
}  // namespace velmor::base::yaml
