/*
 * Checks the credential store from key building to many processes writing at once. The
 * single-process tests use a fixture with a temporary directory and a fixed clock, and compare
 * exact file text, modes and error messages. The multi-process tests start child processes that
 * run bodies registered by name at the end of the file; a child reports over its standard output,
 * and the parent waits with time limits. In the largest test the children log each change before
 * and after making it, some are killed midway, and the log is then replayed against the final
 * file.
 */
#include "ferrowick/config_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/build_config.h"
#include "base/process.h"
#include "base/text.h"
#include "support/child_body.h"
#include "support/tempdir.h"

namespace velmor::ferrowick {
namespace {

namespace fs = std::filesystem;
using velmor::testing::ReadFile;
using velmor::testing::TempDir;
using velmor::testing::WriteFile;

// Permission bits of path itself, a link not being followed. A path that cannot be examined gives
// -1, which no expected mode equals, so a missing file fails the comparison.
int Mode(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

// Gives each test an empty directory and a store inside it whose "cfg" directory does not exist
// yet, so the first change has to create it. LegacyPath and RegistryHost start empty; tests that
// need them set them.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    store.Path = tmp / "cfg/config.json";
    // A fixed clock so expiry cases are exact.
    now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    // The lambda reads the member through this at each call, so the store follows whatever value
    // now holds at that moment.
    store.Now = [this] { return now; };
  }
  // Timestamp relative to the fixed clock: Expiry(31) is 31 seconds after the store's idea of now,
  // however long the test takes to run.
  std::string Expiry(int secondsFromNow) const {
    return base::FormatRFC3339(base::Time::FromSys(now + std::chrono::seconds(secondsFromNow)));
  }

  TempDir tmp;
  ConfigStore store;
  const base::Context ctx = base::Context::Background();
  std::chrono::system_clock::time_point now;
};

// Pins the exact text of the keys. They are written to users' files, so a changed expectation here
// means that credentials stored earlier are no longer found.
TEST(AuthKeyTest, CanonicalKeys) {
  struct Case {
    std::string service, profile, want;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:80/api/", "  Default ", "auth:v2:20:http://127.0.0.1/api:default"},
      {"http://[::1]:8080", "", "auth:v2:17:http://[::1]:8080:default"},
      {"HTTPS://LOCALHOST:443/api//", "x", "auth:v2:21:https://localhost/api:x"},
      {"https://localhost/api", "x", "auth:v2:21:https://localhost/api:x"},
      {"https://H/API", "x", "auth:v2:13:https://h/API:x"},
      {"https://[FE80::1]:443/", "p", "auth:v2:17:https://[fe80::1]:p"},
      {"http://h:443", "p", "auth:v2:12:http://h:443:p"},
      {"  https://u@h:8443/p?q=1#f  ", "p", "auth:v2:24:https://u@h:8443/p?q=1#f:p"},
      {"http://h:x/", "p", "auth:v2:18:invalid:http://h:x:p"},
      {"/", " WORK ", "auth:v2:1:/:work"},
      // The length counts bytes: "é" is two.
      {"https://h/?q=é", "p", "auth:v2:15:https://h/?q=é:p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    EXPECT_EQ(AuthKey(c.service, c.profile), c.want);
  }
}

// The argument wins over the environment, which wins over the built-in value. The blank argument "
// " must count as missing, and the spaces around the variables' values must be trimmed.
TEST(AuthKeyTest, ResolvesServiceAndRegistryFromEnvironment) {
  const base::Environment none;
  EXPECT_EQ(ResolveAPIURL("  https://h/api//  ", none), "https://h/api");
  EXPECT_EQ(ResolveAPIURL("", none), build::kDefaultAPIURL);
  EXPECT_EQ(ResolveRegistryHost(none), build::kDefaultRegistryHost);
  EXPECT_EQ(AuthKey("", ""), AuthKey(build::kDefaultAPIURL, "default"));

  const auto env = base::Environment::FromEntries(
      {"VELMOR_API_URL= http://localhost:3000/api/ ", "VELMOR_REGISTRY_HOST= reg.local:5000 "});
  EXPECT_EQ(ResolveAPIURL(" ", env), "http://localhost:3000/api");
  EXPECT_EQ(ResolveAPIURL("https://x", env), "https://x");
  EXPECT_EQ(ResolveRegistryHost(env), "reg.local:5000");
}

// The two paths come from different variables: the main file follows XDG_CONFIG_HOME, while the
// legacy file stays under HOME.
TEST(DefaultConfigStoreTest, Paths) {
  auto s = DefaultConfigStore(base::Environment::FromEntries({"HOME=/home/u", "XDG_CONFIG_HOME=/xdg"}));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Path, "/xdg/velmor/config.json");
  EXPECT_EQ(s->LegacyPath, "/home/u/.quillon/config.json");
  EXPECT_FALSE(s->ReadOnly);
}

TEST_F(StoreTest, FileFormat) {
  // Filled by position, so the values follow the declaration order of Auth's members. The team
  // holds "<", ">" and "&" to show that the writer escapes them.
  Auth full{"tok", "cid", "2030-01-01T00:00:00Z", "reg", "rns", "ns", "a<b>&c"};
  // "zeta" is stored before "alpha", yet the file must list "alpha" first, since entries are
  // sorted by key and not by time of insertion. Its entry also shows that empty members are left
  // out.
  ASSERT_TRUE(store.SetAuth(ctx, "zeta", Auth{.Token = "t2"}));
  ASSERT_TRUE(store.SetAuth(ctx, "alpha", full));
  ASSERT_TRUE(store.SetDefaultProject(ctx, "alpha", "proj"));
  EXPECT_EQ(ReadFile(store.Path),
            "{\n"
            "  \"auths\": {\n"
            "    \"alpha\": {\n"
            "      \"token\": \"tok\",\n"
            "      \"client_id\": \"cid\",\n"
            "      \"expires_at\": \"2030-01-01T00:00:00Z\",\n"
            "      \"registry_host\": \"reg\",\n"
            "      \"registry_namespace\": \"rns\",\n"
            "      \"namespace\": \"ns\",\n"
            "      \"team\": \"a\\u003cb\\u003e\\u0026c\"\n"
            "    },\n"
            "    \"zeta\": {\n"
            "      \"token\": \"t2\"\n"
            "    }\n"
            "  },\n"
            "  \"default_projects\": {\n"
            "    \"alpha\": \"proj\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(Mode(store.Path), 0600);
  EXPECT_EQ(Mode(tmp / "cfg"), 0700);
  EXPECT_EQ(Mode(store.Path + ".lock"), 0600);
  EXPECT_EQ(ReadFile(store.Path + ".lock"), "");

  auto cfg = store.Load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Auths.at("alpha"), full);
  EXPECT_EQ(cfg->DefaultProjects.at("alpha"), "proj");

  // Removing everything still writes "auths".
  ASSERT_TRUE(store.Save(ctx, Config{}));
  // The cleared store drops "default_projects" altogether, while "auths" stays as an empty object.
  EXPECT_EQ(ReadFile(store.Path), "{\n  \"auths\": {}\n}\n");
  for (const auto& e : fs::directory_iterator(tmp / "cfg")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".config-")) << "temporary file left behind";
  }
}

// A null "auths" reads as no entries, and members the store does not know are passed over without
// an error. An empty default project cannot be told from one that is absent.
TEST_F(StoreTest, ReadsLenientDocuments) {
  WriteFile(store.Path, R"({"auths":null,"extra":1})");
  auto cfg = store.Load();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_TRUE(cfg->Auths.empty());

  WriteFile(store.Path, R"({"auths":{"k":{"token":"t","future":"x"}},"default_projects":{"k":""}})");
  auto found = store.StoredAuthE("k");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->found);
  EXPECT_EQ(found->auth.Token, "t");
  EXPECT_EQ(store.DefaultProject("k").value(), "");
  EXPECT_EQ(store.DefaultProject("other").value(), "");

  // A missing file is an empty store.
  ConfigStore missing{.Path = tmp / "none/config.json"};
  // Loading must not create anything, not even the directory; only changes do that.
  ASSERT_TRUE(missing.Load());
  EXPECT_FALSE(fs::exists(tmp / "none"));
}

// Follows a store from the legacy file to its own. Reads fall back to the legacy file at first;
// the first change writes a main file that holds both the legacy entry and the new one, two in
// all, and leaves the legacy file byte for byte as it was.
TEST_F(StoreTest, LegacyFallback) {
  store.LegacyPath = tmp / "home/.quillon/config.json";
  const std::string legacy = R"({"auths":{"registry.example":{"token":"old"}}})";
  WriteFile(store.LegacyPath, legacy);

  auto old = store.StoredAuthE("registry.example");
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->found);
  EXPECT_EQ(old->auth.Token, "old");

  ASSERT_TRUE(store.SetAuth(ctx, "new", Auth{.Token = "n"}));
  auto cfg = store.Load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Auths.size(), 2u);
  EXPECT_EQ(cfg->Auths.at("registry.example").Token, "old");
  EXPECT_EQ(ReadFile(store.LegacyPath), legacy);

  // Once the main file exists the legacy one is no longer read.
  ASSERT_TRUE(store.RemoveAuth(ctx, "registry.example"));
  // The legacy file still holds this entry. Falling back to it for a missing key, and not just for
  // a missing file, would bring the removed login back.
  EXPECT_FALSE(store.StoredAuthE("registry.example")->found);

  // A refused legacy path is named as such.
  ConfigStore other{.Path = tmp / "other/config.json", .LegacyPath = tmp / "link/config.json"};
  fs::create_directory_symlink(tmp / "home/.quillon", tmp / "link");
  auto r = other.Load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "read legacy credentials: refusing non-regular credential path " + base::Quote(tmp / "link"));
}

// Each case is stored and then read by three routes: ExactAuthE applies the token and expiry
// rules, Auth must agree with it, and StoredAuthE must return the entry whether or not it is
// usable. The 31 and 30 second rows sit on either side of the limit.
TEST_F(StoreTest, ExpiryAndUsability) {
  struct Case {
    const char* name;
    Auth auth;
    bool found;
  };
  const std::vector<Case> cases = {
      {"no expiry", {.Token = "t"}, true},
      {"31 s left", {.Token = "t", .ExpiresAt = Expiry(31)}, true},
      {"30 s left", {.Token = "t", .ExpiresAt = Expiry(30)}, false},
      {"expired", {.Token = "t", .ExpiresAt = Expiry(-5)}, false},
      {"empty token", {.ClientID = "c"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store.SetAuth(ctx, "k", c.auth));
    auto r = store.ExactAuthE("k");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->found, c.found);
    // For an unusable credential the result must be blank, so that a caller who overlooks found
    // does not get the stored fields.
    EXPECT_EQ(r->auth, c.found ? c.auth : Auth{});
    EXPECT_EQ(store.Auth("k").found, c.found);
    // The stored entry is always there as it was written.
    EXPECT_EQ(store.StoredAuthE("k")->auth, c.auth);
  }

  // An expiry that cannot be parsed is an error from ExactAuthE, not a silent "not found"; Auth,
  // which has no way to report errors, turns it into not found.
  ASSERT_TRUE(store.SetAuth(ctx, "k", Auth{.Token = "t", .ExpiresAt = "tomorrow"}));
  auto bad = store.ExactAuthE("k");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("malformed credential expiration: parsing time \"tomorrow\""))
      << bad.error().message();
  EXPECT_FALSE(store.Auth("k").found);
}

// Neither login is stored under "reg.test" itself, so AuthE can find the first only by searching
// the RegistryHost members. The login for "other" shows that the search depends on the store's
// configured host and not on a match alone.
TEST_F(StoreTest, RegistryHostFallback) {
  store.RegistryHost = "reg.test";
  ASSERT_TRUE(store.SetAuth(ctx, AuthKey("https://a", "p"), Auth{.Token = "ta", .RegistryHost = "reg.test"}));
  ASSERT_TRUE(store.SetAuth(ctx, AuthKey("https://b", "p"), Auth{.Token = "tb", .RegistryHost = "other"}));

  auto one = store.AuthE("reg.test");
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->found);
  EXPECT_EQ(one->auth.Token, "ta");
  EXPECT_FALSE(store.ExactAuthE("reg.test")->found) << "the exact lookup never searches";
  EXPECT_FALSE(store.AuthE("other")->found) << "only the configured registry host is searched";

  // A second login for the same registry host turns the lookup into an error, as there is no rule
  // for choosing between them.
  ASSERT_TRUE(store.SetAuth(ctx, AuthKey("https://c", "p"), Auth{.Token = "tc", .RegistryHost = "reg.test"}));
  auto two = store.AuthE("reg.test");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "ambiguous credentials for registry \"reg.test\"");
  EXPECT_FALSE(store.Auth("reg.test").found);

  // An entry under the host itself wins; with an empty token it is absent
  // and no search happens.
  ASSERT_TRUE(store.SetAuth(ctx, "reg.test", Auth{.ClientID = "c"}));
  auto exact = store.AuthE("reg.test");
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->found);
}

TEST_F(StoreTest, CompareAndSwap) {
  const std::string key = AuthKey("http://127.0.0.1:80/api/", " Default ");
  const Auth a{.Token = "a", .Team = "t"};
  const Auth b{.Token = "b"};
  const std::string conflict = "credential compare-and-swap conflict: auth:v2:20:http://127.0.0.1/api:default";

  // Checks both the text and the identity of the error, since callers may tell a lost race from
  // other failures only with Is. An ASSERT in a lambda leaves just the lambda, so the test goes on
  // after a failure here.
  auto expectConflict = [&](const base::Status& st) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), conflict);
    EXPECT_TRUE(st.error().Is(errCredentialConflict()));
  };

  // Absent key: only "expect absent" applies, whatever expected holds.
  expectConflict(store.RemoveAuthCAS(ctx, key, a));
  EXPECT_FALSE(fs::exists(store.Path)) << "a failed change writes nothing";
  expectConflict(store.SetAuthCAS(ctx, key, a, true, b));
  // With expectPresent false the expected credential is not compared: b is passed although nothing
  // was ever stored, and the swap still succeeds.
  ASSERT_TRUE(store.SetAuthCAS(ctx, key, b, false, a));
  EXPECT_EQ(store.StoredAuthE(key)->auth, a);

  const std::string before = ReadFile(store.Path);
  // Three ways to be wrong about the stored a: claiming it is absent, giving another team, and
  // leaving the team out. The last two carry the right token, which shows that the comparison
  // covers more than the token.
  expectConflict(store.SetAuthCAS(ctx, key, a, false, b));
  expectConflict(store.SetAuthCAS(ctx, key, Auth{.Token = "a", .Team = "u"}, true, b));
  expectConflict(store.RemoveAuthCAS(ctx, key, Auth{.Token = "a"}));
  EXPECT_EQ(ReadFile(store.Path), before);

  ASSERT_TRUE(store.SetAuthCAS(ctx, key, a, true, b));
  ASSERT_TRUE(store.SetDefaultProject(ctx, key, "proj"));
  ASSERT_TRUE(store.RemoveAuthCAS(ctx, key, b));
  auto cfg = store.Load();
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->Auths.empty());
  EXPECT_TRUE(cfg->DefaultProjects.empty()) << "the default project goes with its login";
}

// Each bad token is tried through the three methods that store one: SetAuth, SetAuthCAS and Save.
// The swap expects the credential that is really stored, so a refusal can come only from the token
// check and not from a conflict.
TEST_F(StoreTest, RefusesTokensThatWouldSplitARequest) {
  ASSERT_TRUE(store.SetAuth(ctx, "k", Auth{.Token = "good"}).has_value());
  const std::string before = ReadFile(store.Path);
  const std::string bad[] = {
      "tok\r\nX-Injected: 1\r\n\r\nGET /smuggled HTTP/1.1",
      "tok\nx",
      "tok\rx",
      std::string("tok\0cut", 7),
  };
  for (const auto& token : bad) {
    const std::string want = "refusing to store a credential token holding CR, LF or NUL";
    auto st = store.SetAuth(ctx, "k", Auth{.Token = token});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), want);
    st = store.SetAuthCAS(ctx, "k", Auth{.Token = "good"}, true, Auth{.Token = token});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), want);
    Config cfg;
    cfg.Auths["k"] = Auth{.Token = token};
    st = store.Save(ctx, cfg);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), want);
  }
  EXPECT_EQ(ReadFile(store.Path), before);
}

// An absent key is reported as not found, but the change still runs to its end and writes an empty
// document.
TEST_F(StoreTest, RemoveAuth) {
  // Removing an absent key still writes the file.
  auto none = store.RemoveAuth(ctx, "missing");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);
  EXPECT_EQ(ReadFile(store.Path), "{\n  \"auths\": {}\n}\n");

  const std::string defaultKey = AuthKey(build::kDefaultAPIURL, "default");
  ASSERT_TRUE(store.SetAuth(ctx, "legacy.host", Auth{.Token = "l"}));
  ASSERT_TRUE(store.SetDefaultProject(ctx, defaultKey, "p1"));
  ASSERT_TRUE(store.SetDefaultProject(ctx, "other", "p2"));
  // "legacy.host" lacks the "auth:v2:" prefix, so removing it also clears the project p1 under the
  // default endpoint's key, although that key has no login of its own. The project under "other"
  // belongs to neither and must survive.
  auto removed = store.RemoveAuth(ctx, "legacy.host");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->found);
  EXPECT_EQ(removed->auth.Token, "l");
  auto cfg = store.Load();
  ASSERT_TRUE(cfg);
  EXPECT_FALSE(cfg->DefaultProjects.contains(defaultKey)) << "a legacy login stands in for the default key";
  EXPECT_EQ(cfg->DefaultProjects.at("other"), "p2");
}

TEST_F(StoreTest, RefusesBadFiles) {
  const std::string q = base::Quote(store.Path);
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string want;
  };
  // The first three set up a regular file whose content cannot be decoded, the others a path of
  // the wrong kind. For "wrong type" only the start of the message is fixed, which is why the
  // checks below use starts_with.
  const std::vector<Case> cases = {
      {"corrupt", [&] { WriteFile(store.Path, "{\"auths\": {"); }, "parse credentials: unexpected end of JSON input"},
      {"empty", [&] { WriteFile(store.Path, ""); }, "parse credentials: unexpected end of JSON input"},
      {"wrong type", [&] { WriteFile(store.Path, R"({"auths":{"k":{"token":5}}})"); }, "parse credentials: "},
      {"symlink",
       [&] {
         WriteFile(tmp / "elsewhere.json", "{\"auths\":{}}");
         fs::create_directories(tmp / "cfg");
         fs::create_symlink(tmp / "elsewhere.json", store.Path);
       },
       "refusing non-regular credential path " + q},
      {"directory", [&] { fs::create_directories(store.Path); }, "refusing non-regular credential path " + q},
      {"fifo",
       [&] {
         fs::create_directories(tmp / "cfg");
         ASSERT_EQ(::mkfifo(store.Path.c_str(), 0600), 0);
       },
       "refusing non-regular credential path " + q},
      {"symlinked directory",
       [&] {
         fs::create_directories(tmp / "real");
         WriteFile(tmp / "real/config.json", "{\"auths\":{}}");
         fs::create_directory_symlink(tmp / "real", tmp / "cfg");
       },
       "refusing non-regular credential path " + base::Quote(tmp / "cfg")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all on a link removes the link and not what it points to, so after the symlinked
    // directory case "real" needs a removal of its own.
    fs::remove_all(tmp / "cfg");
    fs::remove_all(tmp / "real");
    c.setup();
    // What is there, as the refusal must leave it: the entry's type, a
    // link's target and the content reached through it.
    auto snapshot = [&] {
      // symlink_status describes the entry itself, whereas is_regular_file follows links. A linked
      // file therefore adds its target's content to the snapshot, and a write through the link
      // would show up. A FIFO is not opened, which could block.
      std::string out = std::to_string(static_cast<int>(fs::symlink_status(store.Path).type()));
      if (fs::is_symlink(store.Path)) out += " -> " + fs::read_symlink(store.Path).string();
      if (fs::is_regular_file(store.Path)) out += " " + ReadFile(store.Path);
      return out;
    };
    const std::string before = snapshot();

    auto loaded = store.Load();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().message().starts_with(c.want)) << loaded.error().message();
    // Save supplies a complete new document, yet must fail like Load does: it loads the current
    // file under the lock first, and a file that cannot be read is not overwritten.
    auto saved = store.Save(ctx, Config{});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message().starts_with(c.want)) << saved.error().message();
    EXPECT_FALSE(store.SetAuth(ctx, "k", Auth{.Token = "t"}));
    EXPECT_FALSE(store.RemoveAuth(ctx, "k"));
    EXPECT_EQ(snapshot(), before);
    for (const std::string& dir : {tmp / "cfg", tmp / "real"}) {
      // For the symlinked directory case both names lead to the same directory, so the search
      // covers it by either route.
      if (!fs::is_directory(dir)) continue;
      for (const auto& e : fs::directory_iterator(dir)) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".config-")) << "temporary file left behind";
      }
    }
  }
}

// The two bad lock files are stopped at different points. The link is seen by lstat before the
// lock file is opened; the FIFO passes that check and is caught by fstat on the open descriptor.
// In both cases no credential file may appear.
TEST_F(StoreTest, RefusesBadLockFile) {
  fs::create_directories(tmp / "cfg");
  const std::string lock = store.Path + ".lock";
  WriteFile(tmp / "target", "");
  fs::create_symlink(tmp / "target", lock);
  auto st = store.SetAuth(ctx, "k", Auth{.Token = "t"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "refusing symlinked credential lock " + base::Quote(lock));
  EXPECT_FALSE(fs::exists(store.Path));

  fs::remove(lock);
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  st = store.SetAuth(ctx, "k", Auth{.Token = "t"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "credential lock " + base::Quote(lock) + " is not regular");
  EXPECT_FALSE(fs::exists(store.Path));
}

// An upper limit that only a failing test should reach; waits return as soon as the awaited event
// happens.
constexpr auto kPatience = std::chrono::seconds(30);

// The bodies below run in child processes (see support/child_body.h); a
// child's store is the test's, on the test's fixed clock.
ConfigStore ChildStore(const std::string& path) {
  ConfigStore store;
  store.Path = path;
  store.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)); };
  return store;
}

// Holds the credential lock at args[0], says 'L', and keeps it until killed
// or its standard input ends.
int LockHolderBody(const std::vector<std::string>& args) {
  // Uses open and flock directly and not the store's own lock class, so the test checks the
  // locking as another program would see it. Without O_CREAT the lock file must exist already; the
  // test's first SetAuth creates it.
  int fd = ::open(args.at(0).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 2;
  char c = 'L';
  if (::write(STDOUT_FILENO, &c, 1) != 1) return 3;
  while (::read(STDIN_FILENO, &c, 1) != 0) {
  }
  return 0;
}

// Stores the key "after" in the store at args[0] and says 'D' (or 'E').
int SetAfterBody(const std::vector<std::string>& args) {
  ConfigStore store = ChildStore(args.at(0));
  char r = store.SetAuth(base::Context::Background(), "after", Auth{.Token = "a"}) ? 'D' : 'E';
  return ::write(STDOUT_FILENO, &r, 1) == 1 ? 0 : 3;
}

// Child processes of one test, each running a body. Every wait on them is
// bounded, and whatever is still running when the test ends (a failed
// assertion included) is killed and reaped.
class Children {
 public:
  ~Children() { KillAll(); }

  // Starts the body registered under name; its index.
  size_t Start(std::string_view name, std::vector<std::string> args) {
    auto c = base::Child::Start(base::Context::Background(), velmor::testing::ChildBodyOptions(name, std::move(args)));
    if (!c) {
      ADD_FAILURE() << c.error().message();
      // There is no index to hand back for a child that did not start, so the test program stops
      // here.
      std::abort();
    }
    children_.push_back(std::move(*c));
    return children_.size() - 1;
  }
  base::Child& operator[](size_t i) { return children_.at(i); }

  // May run more than once over the same children, and over some that have already ended:
  // ConcurrentProcesses calls it through JoinReader, and the destructor calls it again.
  void KillAll() {
    for (auto& c : children_) {
      c.Kill();
      // Killed already: the wait ends without a context.
      (void)c.Wait(base::Context::Background());
    }
  }

  // How child i ended; nullopt when it has not ended within wait (it is
  // then killed).
  std::optional<base::ChildExit> Wait(size_t i, std::chrono::milliseconds wait) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), wait);
    auto ended = children_.at(i).Wait(ctx);
    if (!ended) return std::nullopt;
    return *ended;
  }

 private:
  std::vector<base::Child> children_;
};

// The byte child i says on its standard output within wait; 0 when none.
char SaidByte(Children& children, size_t i, std::chrono::milliseconds wait) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), wait);
  auto got = children[i].ReadSome(ctx, base::Stream::kStdout, 1);
  return got && got->size() == 1 ? (*got)[0] : '\0';
}

// The lock on "config.json.lock" is what every process, of any release,
// relies on: a change waits while another process holds it, and goes
// ahead once that holder dies.
TEST_F(StoreTest, ChangesWaitForTheLockHolder) {
  ASSERT_TRUE(store.SetAuth(ctx, "before", Auth{.Token = "b"}));
  const std::string before = ReadFile(store.Path);
  Children children;
  // Waiting for 'L' proves that the lock is held before the setter starts; otherwise the setter
  // could get the lock first and the test would prove nothing.
  size_t holder = children.Start("store-lock-holder", {store.Path + ".lock"});
  ASSERT_EQ(SaidByte(children, holder, kPatience), 'L');

  size_t setter = children.Start("store-set-after", {store.Path});
  // The setter ought to stay silent here, so this wait normally runs its full 150 ms. A slow
  // setter cannot make the test fail, since silence is what is expected.
  char c = SaidByte(children, setter, std::chrono::milliseconds(150));
  const bool early = c != '\0';
  EXPECT_FALSE(early) << "the change did not wait for the lock";
  EXPECT_EQ(ReadFile(store.Path), before);

  // The holder gets no chance to unlock. The kernel drops a flock when its last descriptor closes,
  // so the setter must now get through. If its byte came early, it has been read already and must
  // not be waited for again.
  children[holder].Kill();
  if (!early) c = SaidByte(children, setter, kPatience);
  EXPECT_EQ(c, 'D');
  auto cfg = store.Load();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_TRUE(cfg->Auths.contains("before") && cfg->Auths.contains("after"));
}

constexpr int kWriterOps = 12;

// One of the concurrent writers below: args are the store, the process
// number, "victim" or "finite", and the shared key. Reports each step as a
// line on standard output.
int StoreWriterBody(const std::vector<std::string>& args) {
  ConfigStore store = ChildStore(args.at(0));
  const int p = std::stoi(args.at(1));
  const bool victim = args.at(2) == "victim";
  const std::string& shared = args.at(3);
  const base::Context ctx = base::Context::Background();
  auto say = [&](const std::string& line) {
    std::string l = line + "\n";
    if (::write(STDOUT_FILENO, l.data(), l.size()) != static_cast<ssize_t>(l.size())) ::_exit(3);
  };
  // Seeded with the process number, so each process repeats its own sequence of operations from
  // run to run; only the interleaving between processes varies.
  std::mt19937 rng(p);
  std::map<std::string, std::string> mine;  // key -> token, absent = removed
  for (int i = 0; victim ? i < 100000 : i < kWriterOps; ++i) {
    // Three keys per process, such as "k5-0" to "k5-2", so that keys are often overwritten and
    // removed again. Tokens such as "t5-17" carry process and step, which makes each one unique.
    const std::string key = fmt::format("k{}-{}", p, rng() % 3);
    const std::string tok = fmt::format("t{}-{}", p, i);
    switch (rng() % 4) {
      case 0: {
        say(fmt::format("I {} {} {}", p, key, tok));
        if (!store.SetAuth(ctx, key, Auth{.Token = tok})) return 4;
        mine[key] = tok;
        say(fmt::format("A {} {} {}", p, key, tok));
        break;
      }
      case 1: {
        say(fmt::format("I {} {} -", p, key));
        if (!store.RemoveAuth(ctx, key)) return 5;
        mine.erase(key);
        say(fmt::format("A {} {} -", p, key));
        break;
      }
      case 2: {
        // Our own key: nobody else changes it, so the swap must hold,
        // and a wrong expectation must not.
        auto it = mine.find(key);
        Auth expected = it == mine.end() ? Auth{} : Auth{.Token = it->second};
        auto wrong = store.SetAuthCAS(ctx, key, Auth{.Token = "never"}, true, Auth{.Token = "bad"});
        if (wrong || wrong.error().message() != "credential compare-and-swap conflict: " + key) return 6;
        say(fmt::format("I {} {} {}", p, key, tok));
        if (!store.SetAuthCAS(ctx, key, expected, it != mine.end(), Auth{.Token = tok})) return 7;
        mine[key] = tok;
        say(fmt::format("A {} {} {}", p, key, tok));
        break;
      }
      default: {
        // Read without the lock, so another process may swap the key before the call below. That
        // swap must then fail with a conflict, which is an expected outcome here and not an error.
        auto cur = store.StoredAuthE(shared);
        if (!cur) return 8;
        say(fmt::format("S {} {} {}", p, cur->auth.Token, tok));
        auto st = store.SetAuthCAS(ctx, shared, cur->auth, true, Auth{.Token = tok});
        if (st) {
          say(fmt::format("C {} {} {}", p, cur->auth.Token, tok));
        } else if (st.error().Is(errCredentialConflict()) &&
                   st.error().message() == "credential compare-and-swap conflict: " + shared) {
          say(fmt::format("F {} {} {}", p, cur->auth.Token, tok));
        } else {
          return 9;
        }
      }
    }
  }
  return 0;
}

// Many processes change the file at once, and some are killed in the
// middle of their changes. Each process owns its keys (so it knows what
// they must hold) and shares one key that all of them advance by
// compare-and-swap.
TEST_F(StoreTest, ConcurrentProcesses) {
  constexpr int kProcs = 16;
  // These keep changing the file until they are killed, so the kill lands
  // while they are busy with it.
  const std::set<int> victims = {1, 5, 9, 13};
  const std::string shared = AuthKey("https://shared", "p");
  ASSERT_TRUE(store.SetAuth(ctx, shared, Auth{.Token = "start"}));

  Children children;
  std::vector<base::UniqueFd> reports;
  for (int p = 0; p < kProcs; ++p) {
    size_t i = children.Start("store-writer", {store.Path, std::to_string(p),
                                               victims.contains(p) ? "victim" : "finite", shared});
    reports.push_back(children[i].Take(base::Stream::kStdout));
  }

  std::mutex mu;
  std::string log;
  std::map<std::string, int> acks;  // process -> acknowledged changes
  // Only this thread uses reports once it runs, so they need no lock; log and acks are shared with
  // the test's main thread and are guarded by mu. It ends when every report has reached its end,
  // which requires the children to have exited.
  std::thread reader([&] {
    std::vector<std::string> partial(reports.size());
    std::vector<char> buf(4096);
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<size_t> which;
      for (size_t k = 0; k < reports.size(); ++k) {
        if (!reports[k]) continue;
        fds.push_back({reports[k].get(), POLLIN, 0});
        which.push_back(k);
      }
      if (fds.empty()) return;
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (size_t f = 0; f < fds.size(); ++f) {
        // Any event counts, not just POLLIN: when a child dies, poll may report only a hang-up,
        // and the read that follows returns 0 and closes the report.
        if (!fds[f].revents) continue;
        const size_t k = which[f];
        ssize_t n = ::read(reports[k].get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          reports[k] = base::UniqueFd();
          continue;
        }
        std::lock_guard<std::mutex> g(mu);
        partial[k].append(buf.data(), static_cast<size_t>(n));
        // A read can end in the middle of a line, so the rest waits in partial for the next one. A
        // line that a kill cut short has no newline and does not reach the log.
        for (size_t nl; (nl = partial[k].find('\n')) != std::string::npos; partial[k].erase(0, nl + 1)) {
          const std::string line = partial[k].substr(0, nl + 1);
          log += line;
          // Cuts the process number out of the line: in "A 13 k13-0 t13-4" the next space is at 4,
          // so two characters from position 2 give "13".
          if (line[0] == 'A' || line[0] == 'C') ++acks[line.substr(2, line.find(' ', 2) - 2)];
        }
      }
    }
  });
  // Joined on every way out of the test: the children are killed first,
  // which ends their reports.
  struct JoinReader {
    Children& children;
    std::thread& reader;
    ~JoinReader() {
      children.KillAll();
      if (reader.joinable()) reader.join();
    }
  } joinReader{children, reader};

  // Readers never see a torn or missing file while writers run and die.
  // Each victim is killed once it has made a few changes.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::set<int> killed;
  std::map<int, base::ChildExit> statuses;
  // Loads as often as it can while writers are active, and every load must succeed and hold the
  // shared key. At this stage statuses holds only victims that ended by themselves, so the two
  // sizes add up to the victims dealt with.
  while (killed.size() + statuses.size() < victims.size()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "victims made no progress";
    auto cfg = store.Load();
    ASSERT_TRUE(cfg) << cfg.error().message();
    ASSERT_TRUE(cfg->Auths.contains(shared));
    for (int v : victims) {
      if (killed.contains(v) || statuses.contains(v)) continue;
      if (children[v].Exited()) {
        statuses[v] = *children.Wait(v, kPatience);  // failed on its own
        continue;
      }
      std::lock_guard<std::mutex> g(mu);
      if (acks[std::to_string(v)] >= 3) {
        children[v].Kill();
        killed.insert(v);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int p = 0; p < kProcs; ++p) {
    if (!statuses.contains(p)) {
      // All remaining waits share one deadline, so sixteen slow children cannot add up sixteen
      // times the patience. The time left is kept from going below zero.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto status = children.Wait(p, std::max(left, std::chrono::milliseconds(0)));
      ASSERT_TRUE(status) << "process " << p << " did not finish";
      statuses[p] = *status;
    }
    const base::ChildExit status = statuses[p];
    if (killed.contains(p)) {
      EXPECT_EQ(status.signal, SIGKILL) << "process " << p << " exit " << status.exit_code;
    } else {
      EXPECT_EQ(status.exit_code, 0) << "process " << p << " signal " << status.signal;
    }
  }
  // All children have ended, so their reports close and the thread returns. After the join, log
  // can be read without the mutex.
  reader.join();

  auto final = store.Load();
  ASSERT_TRUE(final) << final.error().message();

  // Every acknowledged change is there; for a killed process the change in
  // flight may or may not have landed.
  std::map<std::string, std::string> acked, inflight;
  std::map<std::string, std::string> swaps;                              // prev -> next, acknowledged
  std::map<std::string, std::pair<std::string, std::string>> swapping;  // process -> swap in flight
  std::istringstream lines(log);
  std::string kind, proc, a, b;
  // Lines of different processes are mixed, but each process's own lines keep their order. That
  // suffices, because a key like "k5-1" is changed by process 5 alone: its last "A" is the value
  // to expect, and an "I" left over is the change in flight.
  while (lines >> kind >> proc >> a >> b) {
    if (kind == "I") {
      inflight[a] = b;
    } else if (kind == "A") {
      acked[a] = b;
      inflight.erase(a);
    } else if (kind == "S") {
      swapping[proc] = {a, b};
    } else if (kind == "F") {
      swapping.erase(proc);
    } else if (kind == "C") {
      swapping.erase(proc);
      // Two successful swaps from the same value would mean a lost update.
      EXPECT_TRUE(swaps.emplace(a, b).second) << "two swaps from " << a;
    }
  }
  for (const auto& [key, want] : acked) {
    auto it = final->Auths.find(key);
    std::string got = it == final->Auths.end() ? "-" : it->second.Token;
    auto fl = inflight.find(key);
    // The unconfirmed change is accepted only with exactly its announced result. If "t5-9" was
    // confirmed and a removal was in flight, both "t5-9" and "-" pass, but an older token does
    // not.
    if (fl != inflight.end() && got == fl->second) continue;
    EXPECT_EQ(got, want) << key;
  }

  // The acknowledged swaps, with at most the unacknowledged swaps of killed
  // processes between them, form one chain from "start" to the final value.
  std::map<std::string, std::string> unacked;
  for (const auto& [p, swap] : swapping) {
    EXPECT_TRUE(killed.contains(std::stoi(p))) << "process " << p << " left a swap unanswered";
    unacked.emplace(swap.first, swap.second);
  }
  std::string at = "start";
  size_t steps = 0;
  // Every pass uses one swap, and the limit keeps a wrongly circular set of swaps from looping
  // forever.
  for (size_t guard = 0; guard < swaps.size() + unacked.size() + 1; ++guard) {
    // Confirmed swaps are tried first: once one from this value has succeeded, an unconfirmed one
    // from the same value cannot have landed.
    if (auto it = swaps.find(at); it != swaps.end()) {
      at = it->second;
      ++steps;
    } else if (auto u = unacked.find(at); u != unacked.end()) {
      at = u->second;
    } else {
      break;
    }
  }
  // Comparing the count catches confirmed swaps that the walk did not reach, which a matching
  // final value alone would not show.
  EXPECT_EQ(steps, swaps.size()) << "swaps do not form one chain";
  EXPECT_EQ(final->Auths.at(shared).Token, at);
}

// The registrations run during static initialisation, and the names must match those given to
// Children::Start in the tests above.
const bool kLockHolderBody = velmor::testing::RegisterChildBody("store-lock-holder", &LockHolderBody);
const bool kSetAfterBody = velmor::testing::RegisterChildBody("store-set-after", &SetAfterBody);
const bool kStoreWriterBody = velmor::testing::RegisterChildBody("store-writer", &StoreWriterBody);

}  // namespace
}  // namespace velmor::ferrowick
