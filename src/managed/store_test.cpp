#include "managed/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "managed/selection.h"
#include "managed/store_journal.h"
#include "managed/store_open.h"
#include "publock/publock.h"
#include "support/child_body.h"
#include "support/tempdir.h"
#include "watch/store_json.h"

namespace velmor::managed {
namespace store_test {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr std::string_view kHandle = "0123456789abcdef0123456789abcdef0123456789abcdef";

// A clock the test moves by hand.
struct DrivenNow {
  base::Time now = base::Time::Unix(1797000000, 5);
  std::function<base::Time()> Func() {
    return [this] { return now; };
  }
};

class ManagedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    store.root = tmp / "managed";
    store.now = clock.Func();
    ASSERT_TRUE(store.Init());
  }

  Task Sample() {
    Task t = NewTask();
    t.handle = std::string(kHandle);
    t.repo = "/work/repo";
    t.repository_id = "/work/repo/.git";
    t.api = "https://api.example.test";
    t.profile = "default";
    t.agent = "codex";
    t.release = "2026.11.10.3";
    t.bootstrap = {.path = "/work/repo/.agents/skills/velmor-review/SKILL.md",
                   .scope = "project",
                   .policy = {.bootstrap_protocol = 2, .update_policy = "stable"}};
    t.base = std::string(40, 'c');
    t.prompt = "fix <the> bug & more";
    t.created = clock.now;
    return t;
  }

  TempDir tmp;
  DrivenNow clock;
  Store store;
};

TEST_F(ManagedStore, RecordKeepsItsKeyOrderAndOmitsEmptyMembers) {
  Task t = Sample();
  t.responses["r1:" + std::string(64, 'a')] = {.lead_id = std::string(64, 'a'), .status = "deferred", .reason = "later"};
  ASSERT_TRUE(store.Save(t));
  EXPECT_EQ(ReadFile(store.TaskPath(kHandle)),
            R"({"schema":2,"handle":"0123456789abcdef0123456789abcdef0123456789abcdef","repo":"/work/repo",)"
            R"("repository_id":"/work/repo/.git","api":"https://api.example.test","profile":"default",)"
            R"("agent":"codex","release":"2026.11.10.3","bootstrap":{"path":"/work/repo/.agents/skills/)"
            R"(velmor-review/SKILL.md","scope":"project","policy":{"bootstrap_protocol":2,"update_policy":"stable"}},)"
            R"("capabilities":{"hooks":false,"persistent_processes":false,"durable_storage":true,)"
            R"("browser_callback":false},"base":"cccccccccccccccccccccccccccccccccccccccc",)"
            R"("prompt":"fix \u003cthe\u003e bug \u0026 more","created":"2026-12-11T14:40:00.000000005Z",)"
            R"("updated":"2026-12-11T14:40:00.000000005Z","stage":"preparing","revision":0,)"
            R"("responses":{"r1:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa":{"lead_id":)"
            R"("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","status":"deferred",)"
            R"("reason":"later","agrees":null,"sent":false}},"paused":false,"hook_activated":false})");
  auto back = store.Load(kHandle);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(watch::Encode(*back), watch::Encode(t));
}

TEST_F(ManagedStore, HandlesAreCheckedBeforeAnyFileIsTouched) {
  auto made = NewHandle();
  ASSERT_TRUE(made);
  EXPECT_TRUE(ValidHandle(*made));
  EXPECT_NE(*made, *NewHandle());
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  for (std::string bad : {upper, std::string(kHandle.substr(1)), std::string(kHandle) + "0", std::string("../x"),
                          std::string(47, 'a') + "g"}) {
    SCOPED_TRACE(bad);
    auto load = store.Load(bad);
    ASSERT_FALSE(load);
    EXPECT_TRUE(load.error().Is(ErrInvalidHandle()));
    auto lock = store.Lock(bad);
    ASSERT_FALSE(lock);
    EXPECT_TRUE(lock.error().Is(ErrInvalidHandle()));
    Task t = Sample();
    t.handle = bad;
    EXPECT_FALSE(store.Save(t));
  }
  EXPECT_FALSE(base::Lstat(tmp / "managed/tasks"));
  EXPECT_FALSE(base::Lstat(tmp / "managed/.publication-locks"));
}

TEST_F(ManagedStore, LoadRefusesForeignRecordsAndDropsUnknownKeysOnSave) {
  auto missing = store.Load(kHandle);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));

  Task t = Sample();
  ASSERT_TRUE(store.Save(t));
  std::string other(48, 'e');
  WriteFile(store.TaskPath(other), ReadFile(store.TaskPath(kHandle)));
  auto copied = store.Load(other);
  ASSERT_FALSE(copied);
  EXPECT_TRUE(copied.error().Is(ErrInvalidRecord()));

  std::string text = ReadFile(store.TaskPath(kHandle));
  WriteFile(store.TaskPath(other), text.substr(0, text.size() - 1) + R"(,"handle":")" + other + R"(","extra":1})");
  auto extra = store.Load(other);
  ASSERT_TRUE(extra) << extra.error().message();
  ASSERT_TRUE(store.Save(*extra));
  EXPECT_EQ(ReadFile(store.TaskPath(other)).find("extra"), std::string::npos);

  WriteFile(store.TaskPath(other), R"({"schema":1,"handle":")" + other + R"("})");
  auto old = store.Load(other);
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().Is(ErrInvalidRecord()));
}

TEST_F(ManagedStore, SaveStampsOnlyRealChanges) {
  Task t = Sample();
  ASSERT_TRUE(store.Save(t));
  const base::Time first = t.updated;
  struct stat before{};
  ASSERT_EQ(::stat(store.TaskPath(kHandle).c_str(), &before), 0);

  // Nothing changed: no write, no new stamp, even from a fresh load.
  clock.now = clock.now.Add(std::chrono::seconds(30));
  auto loaded = store.Load(kHandle);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(store.Save(*loaded));
  ASSERT_TRUE(store.Save(t));
  struct stat after{};
  ASSERT_EQ(::stat(store.TaskPath(kHandle).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(loaded->updated.UnixNanos(), first.UnixNanos());

  loaded->paused = true;
  ASSERT_TRUE(store.Save(*loaded));
  EXPECT_EQ(loaded->updated.UnixNanos(), clock.now.UnixNanos());
  auto back = store.Load(kHandle);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->paused);
  EXPECT_EQ(back->created.UnixNanos(), t.created.UnixNanos());
  EXPECT_EQ(back->updated.UnixNanos(), clock.now.UnixNanos());
}

// A journaled diff near the engine's 16 MiB limit outgrows the 4 MiB of
// the other watch records; the task must still load, and a record too
// large to load again is never written.
TEST_F(ManagedStore, LargeJournaledDiffLoadsAndOversizedRecordIsRefused) {
  Task t = Sample();
  t.submission.emplace();
  const std::string line = "+  if (a < b && c) return \"x\";\n";
  while (t.submission->Diff.size() < 15 * 1024 * 1024) t.submission->Diff += line;
  ASSERT_TRUE(store.Save(t));
  auto back = store.Load(kHandle);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE(back->submission);
  EXPECT_TRUE(back->submission->Diff == t.submission->Diff);

  // Six bytes a character once escaped: past the bound.
  const std::string saved = ReadFile(store.TaskPath(kHandle));
  Task big = Sample();
  big.submission.emplace();
  big.submission->Diff.assign(11 * 1024 * 1024, '<');
  auto refused = store.Save(big);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrTaskTooLarge()));
  EXPECT_NE(refused.error().message().find("at most 64 MiB"), std::string::npos) << refused.error().message();
  EXPECT_TRUE(big.updated.IsZero());
  EXPECT_TRUE(ReadFile(store.TaskPath(kHandle)) == saved);
}

// Runs of backslashes ahead of quotes and letters, long enough to cross
// every boundary the reader splits a journal at.
std::string BackslashRuns(std::size_t size) {
  std::string out;
  for (std::size_t i = 0; out.size() < size; ++i) {
    out.append(i % 9 + 1, '\\');
    out.push_back(i % 3 == 0 ? '"' : 'x');
    if (i % 5 == 0) out += "\n+<a & b>\n";
  }
  return out;
}

TEST_F(ManagedStore, LoadWithoutJournalReadsEverythingButTheDiffs) {
  struct journal {
    const char* name;
    std::string diff;
    std::string agent_diff;
  };
  const journal journals[] = {
      {"short, escaped", "+say \"hi\" \\ there\n", ""},
      {"both diffs", "+a\n", "+b \"quoted\"\n"},
      {"agent diff only", "", "+b\n"},
      {"runs across reads", BackslashRuns(1536 * 1024), BackslashRuns(300 * 1024)},
  };
  for (const journal& j : journals) {
    SCOPED_TRACE(j.name);
    Task t = Sample();
    t.submission.emplace();
    t.submission->Diff = j.diff;
    t.submission->AgentDiff = j.agent_diff;
    t.submission->ReviewID = "wr_1";
    t.submission->Client = {{"agent", "codex"}};
    t.responses["wr_1:l"] = {.lead_id = "l", .status = "fixed", .reason = "done"};
    t.last_error = "after the journal";
    t.hook_activated = true;
    t.installation_id = "inst";
    ASSERT_TRUE(store.Save(t));

    auto light = store.LoadWithoutJournal(kHandle);
    ASSERT_TRUE(light) << light.error().message();
    EXPECT_TRUE(light->journal_omitted);
    ASSERT_TRUE(light->submission);
    EXPECT_TRUE(light->submission->Diff.empty());
    EXPECT_TRUE(light->submission->AgentDiff.empty());
    t.submission->Diff.clear();
    t.submission->AgentDiff.clear();
    EXPECT_EQ(watch::Encode(*light), watch::Encode(t));
  }

  Task plain = Sample();
  ASSERT_TRUE(store.Save(plain));
  auto light = store.LoadWithoutJournal(kHandle);
  ASSERT_TRUE(light) << light.error().message();
  EXPECT_EQ(watch::Encode(*light), watch::Encode(plain));
}

TEST_F(ManagedStore, TaskLoadedWithoutItsJournalNeverDropsIt) {
  Task t = Sample();
  t.submission.emplace();
  t.submission->Diff = BackslashRuns(1024 * 1024);
  t.submission->AgentDiff = "+agent\n";
  ASSERT_TRUE(store.Save(t));
  const std::string saved = ReadFile(store.TaskPath(kHandle));
  struct stat before{};
  ASSERT_EQ(::stat(store.TaskPath(kHandle).c_str(), &before), 0);

  // Nothing changed: nothing written.
  clock.now = clock.now.Add(std::chrono::seconds(30));
  auto unchanged = store.LoadWithoutJournal(kHandle);
  ASSERT_TRUE(unchanged);
  ASSERT_TRUE(store.Save(*unchanged));
  struct stat after{};
  ASSERT_EQ(::stat(store.TaskPath(kHandle).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(ReadFile(store.TaskPath(kHandle)) == saved);

  // A change is written with the journal as it was.
  auto changed = store.LoadWithoutJournal(kHandle);
  ASSERT_TRUE(changed);
  changed->hook_activated = true;
  ASSERT_TRUE(store.Save(*changed));
  auto back = store.Load(kHandle);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->hook_activated);
  ASSERT_TRUE(back->submission);
  EXPECT_TRUE(back->submission->Diff == t.submission->Diff);
  EXPECT_EQ(back->submission->AgentDiff, t.submission->AgentDiff);

  // Completed for a send: the journal is back in memory.
  auto completed = store.LoadWithoutJournal(kHandle);
  ASSERT_TRUE(completed);
  ASSERT_TRUE(store.Complete(*completed));
  EXPECT_FALSE(completed->journal_omitted);
  EXPECT_TRUE(completed->submission->Diff == t.submission->Diff);

  // A record that ends inside its journal is refused, not cut short.
  const std::string whole = ReadFile(store.TaskPath(kHandle));
  WriteFile(store.TaskPath(kHandle), whole.substr(0, whole.size() / 2));
  auto truncated = store.LoadWithoutJournal(kHandle);
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().Is(ErrInvalidRecord())) << truncated.error().message();
}

// Every occurrence of from in s replaced by to, as another writer would
// have written the record.
std::string Replaced(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// A journal is copied from the file only when the writer would write its
// contents back byte for byte: each kind of byte and escape, at each place
// in an eight-byte word, judged as decoding and encoding it again judge it.
TEST(JournalCopy, WriterStringEndAgreesWithARoundTrip) {
  const std::string_view pieces[] = {
      R"(\")",    R"(\\)",    R"(\n)",    R"(\b)",    R"(\u0008)", R"(\u0001)",       R"(\u001f)",       R"(\u001F)",
      R"(\u003c)", R"(\u0026)", R"(\u0041)", R"(\/)",    R"(\x)",     R"(\u00e9)",       R"(\ufffd)",       R"(\u2028)",
      "<",        "&",        "\x01",     "\x1f",     "\x7f",      "\xc3\xa9",        "\xef\xbf\xbd",    "\xe2\x80\xa8",
      "\xff",     "\xc3",     "\xed\xa0\x80"};
  for (std::string_view piece : pieces) {
    for (std::size_t lead = 0; lead <= 9; ++lead) {
      const std::string contents = std::string(lead, 'a') + std::string(piece) + "and plain text after";
      SCOPED_TRACE(contents);
      const std::string quoted = "\"" + contents + "\"";
      auto decoded = base::Parse(quoted);
      const bool roundTrips = decoded && base::Write(*decoded) == quoted;
      const auto end = WriterStringEnd(contents + "\",\"next\":1");
      EXPECT_EQ(end.has_value(), roundTrips);
      if (end) {
        EXPECT_EQ(*end, contents.size());
      }
    }
  }
  EXPECT_FALSE(WriterStringEnd("never closed"));
  EXPECT_FALSE(WriterStringEnd(R"(closed only by an escaped quote \")"));
}

// A task loaded without its journal is saved with the journal copied from
// its file; what that writes must be what completing the task and
// encoding it whole writes, for every journal and however the file was
// written.
TEST_F(ManagedStore, SaveWithoutTheJournalWritesWhatAWholeSaveWrites) {
  struct journal {
    const char* name;
    std::string diff;
    std::string agent_diff;
    // The saved record rewritten as another writer would have it.
    std::string from;
    std::string to;
    bool copied;
  };
  const journal journals[] = {
      {"escapes", "+say \"hi\" \\ there\n\t\u00e9 <a & b>\x01\x1f\x7f\b \xe2\x80\xa8 \xef\xbf\xbd\n", "", "", "", true},
      {"both diffs", "+a\n", "+b \"quoted\"\n", "", "", true},
      {"agent diff only", "", "+b\n", "", "", true},
      {"runs across words and reads", BackslashRuns(1536 * 1024), BackslashRuns(300 * 1024), "", "", true},
      {"invalid UTF-8", "+bad \xff byte\n", "", "", "", false},
      {"journal escaped otherwise", "+caf\u00e9\n", "", "caf\u00e9", R"(caf\u00e9)", false},
      {"record spaced otherwise", "+a\n", "+b\n", "\"revision\":0,", "\"revision\": 0,", false},
  };
  const std::string path = store.TaskPath(kHandle);
  for (const journal& j : journals) {
    SCOPED_TRACE(j.name);
    Task t = Sample();
    t.stage = "review_pending";
    t.submission.emplace();
    t.submission->Diff = j.diff;
    t.submission->AgentDiff = j.agent_diff;
    t.submission->ReviewID = "wr_1";
    t.hook_activated = true;
    ASSERT_TRUE(store.Save(t));
    std::string saved = ReadFile(path);
    if (!j.from.empty()) {
      ASSERT_NE(saved.find(j.from), std::string::npos);
      saved = Replaced(saved, j.from, j.to);
      WriteFile(path, saved);
    }

    auto light = store.LoadWithoutJournal(kHandle);
    ASSERT_TRUE(light) << light.error().message();
    Task whole = *light;
    ASSERT_TRUE(store.Complete(whole));
    // Two saves in turn, each set against a whole save of the same change
    // from the same file.
    const std::function<void(Task&)> changes[] = {
        [](Task& t) { t.stage = "reviewed"; },
        [](Task& t) { t.last_error = "a \"changed\" <error>"; },
    };
    for (const auto& change : changes) {
      clock.now = clock.now.Add(std::chrono::seconds(30));
      const std::string before = ReadFile(path);
      change(*light);
      change(whole);
      auto st = store.Save(*light);
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(light->journal_omitted, j.copied);
      const std::string written = ReadFile(path);
      WriteFile(path, before);
      ASSERT_TRUE(store.Save(whole));
      EXPECT_TRUE(ReadFile(path) == written);
    }

    // Nothing changed since: nothing written.
    struct stat before{};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    clock.now = clock.now.Add(std::chrono::seconds(30));
    ASSERT_TRUE(store.Save(*light));
    struct stat after{};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
}

// A task just saved lets go of its journal: its next save writes what a
// whole save writes, copying the journal where it can, and Complete gives
// the journal back.
TEST_F(ManagedStore, ReleasedJournalSavesAsAWholeTask) {
  struct journal {
    const char* name;
    std::string diff;
    std::string agent_diff;
  };
  const journal journals[] = {
      {"escapes", "+say \"hi\" \\ there\n\t\u00e9 <a & b>\x01\x1f\x7f\b \xe2\x80\xa8\n", "+b\n"},
      {"agent diff only", "", "+b\n"},
      {"runs across words and reads", BackslashRuns(1536 * 1024), ""},
  };
  const std::string path = store.TaskPath(kHandle);
  for (const journal& j : journals) {
    SCOPED_TRACE(j.name);
    Task t = Sample();
    t.stage = "submitting";
    t.submission.emplace();
    t.submission->Diff = j.diff;
    t.submission->AgentDiff = j.agent_diff;
    t.submission->ReviewID = "wr_1";
    ASSERT_TRUE(store.Save(t));
    Task whole = t;
    store.ReleaseJournal(t);
    ASSERT_TRUE(t.journal_omitted);
    EXPECT_TRUE(t.submission->Diff.empty() && t.submission->AgentDiff.empty());

    clock.now = clock.now.Add(std::chrono::seconds(30));
    const std::string before = ReadFile(path);
    t.stage = whole.stage = "review_pending";
    t.review = whole.review = ferrowick::WorkspaceReview{.ID = "wr_1", .Status = "queued"};
    auto st = store.Save(t);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(t.journal_omitted);
    const std::string written = ReadFile(path);
    WriteFile(path, before);
    ASSERT_TRUE(store.Save(whole));
    EXPECT_TRUE(ReadFile(path) == written);

    ASSERT_TRUE(store.Complete(t));
    EXPECT_TRUE(t.submission->Diff == j.diff && t.submission->AgentDiff == j.agent_diff);
  }

  // A task the file is not known to hold keeps its journal, and so does
  // one whose journal would read back otherwise.
  Task unsaved = Sample();
  unsaved.submission.emplace();
  unsaved.submission->Diff = "+a\n";
  store.ReleaseJournal(unsaved);
  EXPECT_FALSE(unsaved.journal_omitted);
  EXPECT_EQ(unsaved.submission->Diff, "+a\n");
  Task invalid = Sample();
  invalid.submission.emplace();
  invalid.submission->Diff = "+bad \xff byte\n";
  ASSERT_TRUE(store.Save(invalid));
  store.ReleaseJournal(invalid);
  EXPECT_FALSE(invalid.journal_omitted);
  EXPECT_EQ(invalid.submission->Diff, "+bad \xff byte\n");
}

// A record changed underneath between the light load and the save (a
// writer that ignored the lock, a hand edit) is never spliced into a
// corrupt one: the save writes what completing the task would write, or
// fails as completing it fails and leaves the file alone.
TEST_F(ManagedStore, SaveWithoutTheJournalOfARecordChangedUnderneath) {
  Task t = Sample();
  t.submission.emplace();
  while (t.submission->Diff.size() < 300 * 1024) t.submission->Diff += "+first \"journal\"\n";
  t.submission->AgentDiff = "+agent\n";
  ASSERT_TRUE(store.Save(t));
  const std::string path = store.TaskPath(kHandle);
  const std::string saved = ReadFile(path);
  const std::size_t diffAt = saved.find("\"diff\":\"");
  ASSERT_NE(diffAt, std::string::npos);

  struct change {
    const char* name;
    std::string underneath;
    bool saves;
  };
  const change changes[] = {
      {"journal replaced", Replaced(saved, "first", "second, longer"), true},
      {"journal escaped otherwise", Replaced(saved, "journal", R"(journ\u0061l)"), true},
      {"member before the journal", Replaced(saved, "fix <the> bug", "fix the bug"), true},
      {"journal cut short", saved.substr(0, diffAt + 4096), false},
      {"quote left bare in the journal", Replaced(saved, R"(\"journal\")", R"("journal")"), false},
      {"line break left bare in the journal", Replaced(saved, R"(\n+first)", "\n+first"), false},
      {"journal not a string", Replaced(saved, R"("agent_diff":"+agent\n")", R"("agent_diff":7)"), false},
  };
  for (const change& c : changes) {
    SCOPED_TRACE(c.name);
    WriteFile(path, saved);
    auto light = store.LoadWithoutJournal(kHandle);
    ASSERT_TRUE(light) << light.error().message();
    Task whole = *light;
    light->stage = "reviewed";
    whole.stage = "reviewed";
    clock.now = clock.now.Add(std::chrono::seconds(30));

    WriteFile(path, c.underneath);
    auto st = store.Save(*light);
    const std::string written = ReadFile(path);
    WriteFile(path, c.underneath);
    auto completed = store.Complete(whole);
    EXPECT_EQ(static_cast<bool>(completed), c.saves);
    EXPECT_EQ(static_cast<bool>(st), c.saves);
    if (!c.saves) {
      EXPECT_TRUE(written == c.underneath);
      continue;
    }
    ASSERT_TRUE(store.Save(whole));
    EXPECT_TRUE(ReadFile(path) == written);
    auto back = store.Load(kHandle);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->stage, "reviewed");
  }
}

// The copied journal counts toward the record's bound like an encoded one.
TEST_F(ManagedStore, SaveWithoutTheJournalKeepsTheRecordBound) {
  Task t = Sample();
  t.submission.emplace();
  t.submission->Diff = "@";
  ASSERT_TRUE(store.Save(t));
  const std::string path = store.TaskPath(kHandle);
  // A journal that leaves the file just inside the bound, written as the
  // writer writes plain text.
  std::string record = ReadFile(path);
  const std::size_t at = record.find("\"diff\":\"@\"");
  ASSERT_NE(at, std::string::npos);
  record.replace(at + 8, 1, kMaxTaskRecordBytes - record.size() - 1024, 'a');
  WriteFile(path, record);

  auto light = store.LoadWithoutJournal(kHandle);
  ASSERT_TRUE(light) << light.error().message();
  const base::Time stamp = light->updated;
  light->prompt.assign(4096, 'p');
  clock.now = clock.now.Add(std::chrono::seconds(30));
  auto refused = store.Save(*light);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrTaskTooLarge())) << refused.error().message();
  EXPECT_EQ(light->updated.UnixNanos(), stamp.UnixNanos());
  EXPECT_TRUE(ReadFile(path) == record);
}

// The release dispatch reads no further than the submission: a record cut
// off inside its journal still gives every member before it, and what it
// gives can never be saved over the whole record.
TEST_F(ManagedStore, LoadHeadStopsAtTheSubmissionAndCannotBeSaved) {
  Task t = Sample();
  t.runtime_home = "/home/u";
  t.stage = "review_pending";
  t.revision = 3;
  t.submission.emplace();
  t.submission->Diff = BackslashRuns(1024 * 1024);
  t.last_error = "after the journal";
  ASSERT_TRUE(store.Save(t));
  const std::string whole = ReadFile(store.TaskPath(kHandle));
  WriteFile(store.TaskPath(kHandle), whole.substr(0, whole.size() / 2));

  auto head = store.LoadHead(kHandle);
  ASSERT_TRUE(head) << head.error().message();
  Task expected = t;
  expected.submission.reset();
  expected.last_error.clear();
  EXPECT_EQ(watch::Encode(*head), watch::Encode(expected));
  EXPECT_FALSE(store.Save(*head));
  EXPECT_FALSE(store.Complete(*head));
  EXPECT_EQ(ReadFile(store.TaskPath(kHandle)), whole.substr(0, whole.size() / 2));

  Task plain = Sample();
  ASSERT_TRUE(store.Save(plain));
  auto all = store.LoadHead(kHandle);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(watch::Encode(*all), watch::Encode(plain));
}

TEST_F(ManagedStore, InitMakesTheRootPrivateAndRefusesLinksAndFiles) {
  ASSERT_EQ(::chmod(store.root.c_str(), 0755), 0);
  ASSERT_TRUE(store.Init());
  struct stat st{};
  ASSERT_EQ(::lstat(store.root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ASSERT_EQ(::symlink(store.root.c_str(), (tmp / "link").c_str()), 0);
  WriteFile(tmp / "file", "x");
  for (std::string root : {tmp / "link", tmp / "file"}) {
    auto st2 = Store{.root = root}.Init();
    ASSERT_FALSE(st2) << root;
    EXPECT_TRUE(st2.error().Is(ErrNotPrivateDirectory()));
  }
}

TEST_F(ManagedStore, ObservationRecordIsSorted) {
  Task t = Sample();
  t.hook_activated = true;
  ASSERT_TRUE(store.Observe("review_pending", t));
  EXPECT_EQ(ReadFile(tmp / ("managed/observations/" + std::string(kHandle) + ".json")),
            R"({"agent":"codex","bootstrap_protocol":2,"hook_activated":true,)"
            R"("observed_at":"2026-12-11T14:40:00.000000005Z","paused":false,)"
            R"("policy":{"bootstrap_protocol":2,"update_policy":"stable"},"release":"2026.11.10.3",)"
            R"("state":"review_pending","task":"0123456789abcdef0123456789abcdef0123456789abcdef"})");
}

TEST_F(ManagedStore, SelectionRecordRoundTripsAndMissingIsEmpty) {
  const std::string wrapper = "/home/u/.claude/skills/velmor-review/SKILL.md";
  auto none = ReadSelection(store.root, wrapper);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->release.version.empty());

  Selection s{.release = {.version = "2026.11.10.3",
                          .published = base::Time::Unix(1797000000),
                          .manifest_sha256 = std::string(64, 'b'),
                          .protocol = 2},
              .policy = {.bootstrap_protocol = 2, .update_policy = "delayed", .delay_hours = 48},
              .authorized = true};
  ASSERT_TRUE(WriteSelection(store.root, wrapper, s));
  EXPECT_EQ(ReadFile(SelectionPath(store.root, wrapper)),
            R"({"release":{"version":"2026.11.10.3","published":"2026-12-11T14:40:00Z","manifest_sha256":")" +
                std::string(64, 'b') +
                R"(","protocol":2,"withdrawn":false},"policy":{"bootstrap_protocol":2,"update_policy":"delayed",)"
                R"("delay_hours":48},"authorized":true,"previous":{"version":"","published":"0001-01-01T00:00:00Z",)"
                R"("manifest_sha256":"","protocol":0,"withdrawn":false}})");
  s.rejected["2026.11.9.1"] = true;
  ASSERT_TRUE(WriteSelection(store.root, wrapper, s));
  auto back = ReadSelection(store.root, wrapper);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->policy, s.policy);
  EXPECT_TRUE(back->rejected.at("2026.11.9.1"));
}

TEST_F(ManagedStore, ResetCutoff) {
  auto none = ResetCutoff(store.root);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->IsZero());
  WriteFile(tmp / "managed/reset.json", R"("2026-12-11T14:40:01.5Z")");
  auto at = ResetCutoff(store.root);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->UnixNanos(), base::Time::Unix(1797000001, 500000000).UnixNanos());
  WriteFile(tmp / "managed/reset.json", "{");
  auto bad = ResetCutoff(store.root);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("read onboarding reset record: ", 0), 0u) << bad.error().message();
}

// ---- Processes ----

constexpr auto kPatience = std::chrono::seconds(30);

// A child holding the named lock of dir until it is released or killed.
base::Child HoldLock(const std::string& dir, const std::string& name) {
  auto c = base::Child::Start(base::Context::Background(),
                              testing::ChildBodyOptions("managed-lock-holder", {dir, name}));
  EXPECT_TRUE(c) << c.error().message();
  if (!c) return {};
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kPatience);
  auto said = c->ReadSome(ctx, base::Stream::kStdout, 1);
  EXPECT_TRUE(said && *said == "L") << "holder did not take " << name;
  return std::move(*c);
}

void KillAndReap(base::Child& c) {
  c.Kill();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kPatience);
  auto exit = c.Wait(ctx);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGKILL);
}

TEST_F(ManagedStore, TaskLockHeldByAnotherProcessFailsAtOnce) {
  base::Child holder = HoldLock(store.root, "task-" + std::string(kHandle));
  auto second = store.Lock(kHandle);
  ASSERT_FALSE(second);
  EXPECT_TRUE(publock::Busy(second.error()));
  // Another task's lock is free.
  EXPECT_TRUE(store.Lock(std::string(48, 'f')));
  KillAndReap(holder);
  auto after = store.Lock(kHandle);
  ASSERT_TRUE(after) << after.error().message();
}

TEST_F(ManagedStore, ResetMarkerRefusesWhileHeldAndIsClearedOnceItsHolderDied) {
  const std::string marker = tmp / "managed/reset-in-progress";
  ASSERT_TRUE(OpenStoreAt(store.root));
  base::Child reset = HoldLock(store.root, "onboarding-reset");
  ASSERT_TRUE(watch::Write(marker, true));
  auto refused = OpenStoreAt(store.root);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrResetInProgress()));
  EXPECT_EQ(refused.error().message(), "onboarding reset is in progress; retry after it completes");
  EXPECT_TRUE(base::Lstat(marker));

  KillAndReap(reset);
  auto opened = OpenStoreAt(store.root);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_FALSE(base::Lstat(marker));
  // The lock is not kept past the opening.
  EXPECT_TRUE(TryLock(store.root, "onboarding-reset"));
}

TEST(ManagedStoreLocation, FollowsTheConfigurationRoot) {
  TempDir tmp;
  auto env = base::Environment().With("VELMOR_CONFIG_DIR", tmp / "conf");
  auto root = OpenStore(env);
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(*root, tmp / "conf/managed");
  struct stat st{};
  ASSERT_EQ(::lstat(root->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// The number of kills: a short run in CI, VELMOR_MANAGED_KILLS for more.
long KillTarget() {
  const char* v = std::getenv("VELMOR_MANAGED_KILLS");
  return v != nullptr && std::atol(v) > 0 ? std::atol(v) : 20;
}

TEST_F(ManagedStore, TaskKilledWhileSavingAlwaysLoads) {
  Task t = Sample();
  ASSERT_TRUE(store.Save(t));
  auto ctx = base::Context::Background();
  const long kills = KillTarget();
  for (long round = 0; round < kills; round++) {
    SCOPED_TRACE(round);
    auto child = base::Child::Start(ctx, testing::ChildBodyOptions("managed-saver", {store.root, std::string(kHandle)}));
    ASSERT_TRUE(child) << child.error().message();
    // A varying number of finished saves, so the kill falls into small
    // and large records alike.
    const long wanted = 1 + round % 3;
    long seen = 0;
    while (seen < wanted) {
      auto more = child->ReadSome(ctx, base::Stream::kStdout, 4096);
      ASSERT_TRUE(more);
      ASSERT_FALSE(more->empty()) << "saver ended early";
      seen += static_cast<long>(std::count(more->begin(), more->end(), '\n'));
    }
    KillAndReap(*child);
    auto back = store.Load(kHandle);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_TRUE(back->submission);
    EXPECT_EQ(back->submission->Diff.size(), back->revision % 2 == 0 ? 128u * 1024 : 16u);
  }
}

}  // namespace store_test
}  // namespace velmor::managed
