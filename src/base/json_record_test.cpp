/*
 * Sends records through EncodeValue and Write to text and back through Unmarshal, to pin that one
 * field list drives both directions. Part sits inside Whole directly, in a list and in a map, so a
 * single round trip also covers lists that reach other lists. Counted puts hooks on top of a list.
 * Written texts are compared whole, so reordering a list's entries or changing an omit tag changes
 * the expected strings.
 */
#include "base/json_record.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace velmor::base {
namespace json_record_test {

struct Part {
  std::string Name;
  int64_t Size = 0;
  bool operator==(const Part&) const = default;
};

template <class V, RecordOf<Part> R>
void JSONFields(V& v, R& p) {
  v("name", p.Name);
  v("size", p.Size, kOmitEmpty);
}

struct Whole {
  std::string Label;
  bool Flag = false;
  std::optional<Part> Main;
  std::vector<Part> Parts;
  std::vector<std::string> Tags;
  std::map<std::string, Part> ByName;
  Time When;
  std::optional<bool> Agrees;
  bool operator==(const Whole&) const = default;
};

template <class V, RecordOf<Whole> R>
void JSONFields(V& v, R& w) {
  v("label", w.Label, kOmitEmpty);
  v("flag", w.Flag, kOmitEmpty);
  v("main", w.Main, kOmitEmpty);
  // With no entries this gives null, while the untagged tags list below gives [].
  v("parts", w.Parts, kNullWhenEmpty);
  v("tags", w.Tags);
  v("by_name", w.ByName);
  v("when", w.When);
  // Untagged, so a present false is written as false and an absent value as null; the two stay
  // distinct.
  v("agrees", w.Agrees);
}

// A record whose written form has a member its list cannot give: the hook
// adds it, the list supplies the rest on both sides.
struct Counted {
  std::vector<std::string> Items;
};

template <class V, RecordOf<Counted> R>
void JSONFields(V& v, R& c) {
  v("items", c.Items);
}

JSON ToJSON(const Counted& c) {
  // EncodeFields walks only the list. EncodeValue would pick this hook again and never end.
  JSON j = EncodeFields(c);
  j["count"] = c.Items.size();
  return j;
}

Status DecodeJSON(ObjectReader& r, Counted& c) {
  // The listed members must be read before the check, which looks at Items; a reading error
  // returns here and is not hidden by "no items".
  VELMOR_TRY(DecodeFields(r, c));
  if (c.Items.empty()) return Fail("no items");
  return Ok();
}

TEST(JSONFieldList, WritesAndReadsTheSameMembers) {
  Whole w;
  w.Label = "<x>";
  w.Flag = true;
  w.Main = Part{"m", 0};
  w.Parts = {Part{"a", 1}, Part{"b", 0}};
  w.Tags = {"t"};
  // The map sorts its keys, so "a" is written before "z" despite this order.
  w.ByName = {{"z", Part{"z", 2}}, {"a", Part{"a", 0}}};
  w.When = Time::Unix(1136214245, 500000000);
  w.Agrees = false;
  const std::string text = Write(EncodeValue(w));
  EXPECT_EQ(text,
            R"({"label":"\u003cx\u003e","flag":true,"main":{"name":"m"},"parts":[{"name":"a","size":1},{"name":"b"}],)"
            R"("tags":["t"],"by_name":{"a":{"name":"a"},"z":{"name":"z","size":2}},)"
            R"("when":"2006-01-02T15:04:05.5Z","agrees":false})");
  Whole back;
  ASSERT_TRUE(Unmarshal(text, back, {.strict = true}));
  EXPECT_EQ(back, w);

  // Zero values: omitted members stay away, an empty list becomes null,
  // an absent optional null; all of it reads back as the zero record.
  const std::string zero = Write(EncodeValue(Whole{}));
  EXPECT_EQ(zero, R"({"parts":null,"tags":[],"by_name":{},"when":"0001-01-01T00:00:00Z","agrees":null})");
  // Starts from a filled record to show that keys missing from the text leave members alone:
  // label, flag and main keep w's values and are cleared by hand below.
  Whole preset = w;
  ASSERT_TRUE(Unmarshal(zero, preset));
  preset.Label.clear();
  preset.Flag = false;
  preset.Main.reset();
  EXPECT_EQ(preset, Whole{});
}

TEST(JSONFieldList, ReadingErrorsNameTheListedField) {
  struct Case {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {R"({"main":{"size":"1"}})", "json: cannot unmarshal string into field main.size of type int64"},
      {R"({"parts":[{"name":1}]})", "json: cannot unmarshal number into field parts.name of type string"},
      {R"({"main":[]})", "json: cannot unmarshal array into field main of type object"},
      {R"({"label":"a","extra":1})", "json: unknown field \"extra\""},
  };
  for (const auto& c : cases) {
    Whole w;
    Status st = Unmarshal(c.text, w, {.strict = true});
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().message(), c.want) << c.text;
  }
}

TEST(JSONFieldList, HooksWinOverTheList) {
  Counted c{{"a", "b"}};
  EXPECT_EQ(Write(EncodeValue(c)), R"({"items":["a","b"],"count":2})");
  Counted back;
  ASSERT_TRUE(Unmarshal(R"({"items":["x"],"count":9})", back));
  EXPECT_EQ(back.Items, std::vector<std::string>{"x"});
  // back still holds "x" from the read above, so the empty array has to replace it for this error
  // to appear.
  Status empty = Unmarshal(R"({"items":[]})", back);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no items");
}

}  // namespace json_record_test
}  // namespace velmor::base
