#include "ferrowick/config_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include "base/text.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace velmor::ferrowick {
namespace {

namespace fs = std::filesystem;
using velmor::testing::ReadFile;
using velmor::testing::ScopedEnv;
using velmor::testing::TempDir;
using velmor::testing::WriteFile;

int Mode(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    store.Path = tmp / "cfg/config.json";
    // A fixed clock so expiry cases are exact.
    now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    store.Now = [this] { return now; };
  }
  std::string Expiry(int secondsFromNow) const {
    return base::FormatRFC3339(base::Time::FromSys(now + std::chrono::seconds(secondsFromNow)));
  }

  TempDir tmp;
  ConfigStore store;
  const base::Context ctx = base::Context::Background();
  std::chrono::system_clock::time_point now;
};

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

TEST(AuthKeyTest, ResolvesServiceAndRegistryFromEnvironment) {
  ScopedEnv env;
  env.Set("VELMOR_API_URL", nullptr);
  env.Set("VELMOR_REGISTRY_HOST", nullptr);
  EXPECT_EQ(ResolveAPIURL("  https://h/api//  "), "https://h/api");
  EXPECT_EQ(ResolveAPIURL(""), build::kDefaultAPIURL);
  EXPECT_EQ(ResolveRegistryHost(), build::kDefaultRegistryHost);
  EXPECT_EQ(AuthKey("", ""), AuthKey(build::kDefaultAPIURL, "default"));

  env.Set("VELMOR_API_URL", " http://localhost:3000/api/ ");
  env.Set("VELMOR_REGISTRY_HOST", " reg.local:5000 ");
  EXPECT_EQ(ResolveAPIURL(" "), "http://localhost:3000/api");
  EXPECT_EQ(ResolveAPIURL("https://x"), "https://x");
  EXPECT_EQ(ResolveRegistryHost(), "reg.local:5000");
  EXPECT_EQ(AuthKey("", "Work"), "auth:v2:25:http://localhost:3000/api:work");
}

TEST(DefaultConfigStoreTest, Paths) {
  ScopedEnv env;
  env.Set("HOME", "/home/u");
  env.Set("XDG_CONFIG_HOME", "/xdg");
  auto s = DefaultConfigStore();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Path, "/xdg/velmor/config.json");
  EXPECT_EQ(s->LegacyPath, "/home/u/.quillon/config.json");
  EXPECT_FALSE(s->ReadOnly);
}

TEST_F(StoreTest, FileFormat) {
  Auth full{"tok", "cid", "2030-01-01T00:00:00Z", "reg", "rns", "ns", "a<b>&c"};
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
  EXPECT_EQ(ReadFile(store.Path), "{\n  \"auths\": {}\n}\n");
  for (const auto& e : fs::directory_iterator(tmp / "cfg")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".config-")) << "temporary file left behind";
  }
}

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
  ASSERT_TRUE(missing.Load());
  EXPECT_FALSE(fs::exists(tmp / "none"));
}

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
  EXPECT_FALSE(store.StoredAuthE("registry.example")->found);

  // A refused legacy path is named as such.
  ConfigStore other{.Path = tmp / "other/config.json", .LegacyPath = tmp / "link/config.json"};
  fs::create_directory_symlink(tmp / "home/.quillon", tmp / "link");
  auto r = other.Load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "read legacy credentials: refusing non-regular credential path " + base::Quote(tmp / "link"));
}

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
    EXPECT_EQ(r->auth, c.found ? c.auth : Auth{});
    EXPECT_EQ(store.Auth("k").found, c.found);
    // The stored entry is always there as it was written.
    EXPECT_EQ(store.StoredAuthE("k")->auth, c.auth);
  }

  ASSERT_TRUE(store.SetAuth(ctx, "k", Auth{.Token = "t", .ExpiresAt = "tomorrow"}));
  auto bad = store.ExactAuthE("k");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("malformed credential expiration: parsing time \"tomorrow\""))
      << bad.error().message();
  EXPECT_FALSE(store.Auth("k").found);
}

TEST_F(StoreTest, RegistryHostFallback) {
  ScopedEnv env;
  env.Set("VELMOR_REGISTRY_HOST", "reg.test");
  ASSERT_TRUE(store.SetAuth(ctx, AuthKey("https://a", "p"), Auth{.Token = "ta", .RegistryHost = "reg.test"}));
  ASSERT_TRUE(store.SetAuth(ctx, AuthKey("https://b", "p"), Auth{.Token = "tb", .RegistryHost = "other"}));

  auto one = store.AuthE("reg.test");
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->found);
  EXPECT_EQ(one->auth.Token, "ta");
  EXPECT_FALSE(store.ExactAuthE("reg.test")->found) << "the exact lookup never searches";
  EXPECT_FALSE(store.AuthE("other")->found) << "only the configured registry host is searched";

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

  auto expectConflict = [&](const base::Status& st) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), conflict);
    EXPECT_TRUE(st.error().Is(errCredentialConflict()));
  };

  // Absent key: only "expect absent" applies, whatever expected holds.
  expectConflict(store.RemoveAuthCAS(ctx, key, a));
  EXPECT_FALSE(fs::exists(store.Path)) << "a failed change writes nothing";
  expectConflict(store.SetAuthCAS(ctx, key, a, true, b));
  ASSERT_TRUE(store.SetAuthCAS(ctx, key, b, false, a));
  EXPECT_EQ(store.StoredAuthE(key)->auth, a);

  const std::string before = ReadFile(store.Path);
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
    fs::remove_all(tmp / "cfg");
    fs::remove_all(tmp / "real");
    c.setup();
    // What is there, as the refusal must leave it: the entry's type, a
    // link's target and the content reached through it.
    auto snapshot = [&] {
      std::string out = std::to_string(static_cast<int>(fs::symlink_status(store.Path).type()));
      if (fs::is_symlink(store.Path)) out += " -> " + fs::read_symlink(store.Path).string();
      if (fs::is_regular_file(store.Path)) out += " " + ReadFile(store.Path);
      return out;
    };
    const std::string before = snapshot();

    auto loaded = store.Load();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().message().starts_with(c.want)) << loaded.error().message();
    auto saved = store.Save(ctx, Config{});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message().starts_with(c.want)) << saved.error().message();
    EXPECT_FALSE(store.SetAuth(ctx, "k", Auth{.Token = "t"}));
    EXPECT_FALSE(store.RemoveAuth(ctx, "k"));
    EXPECT_EQ(snapshot(), before);
    for (const std::string& dir : {tmp / "cfg", tmp / "real"}) {
      if (!fs::is_directory(dir)) continue;
      for (const auto& e : fs::directory_iterator(dir)) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".config-")) << "temporary file left behind";
      }
    }
  }
}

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

constexpr auto kPatience = std::chrono::seconds(30);

// Child processes of one test. Every wait on them is bounded, and whatever
// is still running when the test ends (a failed assertion included) is
// killed and reaped.
class Children {
 public:
  ~Children() { KillAll(); }

  void KillAll() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    pids_.clear();
  }

  // Runs body in a child that exits with body's result. The child dies
  // with the test process.
  pid_t Spawn(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::_exit(body());
    }
    pids_.push_back(pid);
    return pid;
  }

  void Kill(pid_t pid) { ::kill(pid, SIGKILL); }

  // The wait status of pid once it has ended; nullopt when it has not
  // ended by the deadline.
  std::optional<int> Wait(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        std::erase(pids_, pid);
        return status;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  std::vector<pid_t> pids_;
};

// Whether one byte arrives on fd within wait; the byte in *got.
bool ReadByte(int fd, std::chrono::milliseconds wait, char* got) {
  pollfd p{fd, POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, static_cast<int>(wait.count()))) < 0 && errno == EINTR) {
  }
  return n == 1 && ::read(fd, got, 1) == 1;
}

// The lock on "config.json.lock" is what every process, of any release,
// relies on: a change waits while another process holds it, and goes
// ahead once that holder dies.
TEST_F(StoreTest, ChangesWaitForTheLockHolder) {
  ASSERT_TRUE(store.SetAuth(ctx, "before", Auth{.Token = "b"}));
  const std::string before = ReadFile(store.Path);
  int held[2], done[2];
  ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  Children children;
  pid_t holder = children.Spawn([&] {
    int fd = ::open((store.Path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 2;
    char c = 'L';
    if (::write(held[1], &c, 1) != 1) return 3;
    for (;;) ::pause();
  });
  char c = 0;
  ASSERT_TRUE(ReadByte(held[0], std::chrono::milliseconds(kPatience), &c));

  children.Spawn([&] {
    char r = store.SetAuth(ctx, "after", Auth{.Token = "a"}) ? 'D' : 'E';
    return ::write(done[1], &r, 1) == 1 ? 0 : 3;
  });
  const bool early = ReadByte(done[0], std::chrono::milliseconds(150), &c);
  EXPECT_FALSE(early) << "the change did not wait for the lock";
  EXPECT_EQ(ReadFile(store.Path), before);

  children.Kill(holder);
  if (!early) {
    ASSERT_TRUE(ReadByte(done[0], std::chrono::milliseconds(kPatience), &c));
  }
  EXPECT_EQ(c, 'D');
  auto cfg = store.Load();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_TRUE(cfg->Auths.contains("before") && cfg->Auths.contains("after"));
  for (int fd : {held[0], held[1], done[0], done[1]}) ::close(fd);
}

// Many processes change the file at once, and some are killed in the
// middle of their changes. Each process owns its keys (so it knows what
// they must hold) and shares one key that all of them advance by
// compare-and-swap.
TEST_F(StoreTest, ConcurrentProcesses) {
  constexpr int kProcs = 16;
  constexpr int kOps = 12;
  // These keep changing the file until they are killed, so the kill lands
  // while they are busy with it.
  const std::set<int> victims = {1, 5, 9, 13};
  const std::string shared = AuthKey("https://shared", "p");
  ASSERT_TRUE(store.SetAuth(ctx, shared, Auth{.Token = "start"}));

  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  Children children;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    const bool victim = victims.contains(p);
    pids.push_back(children.Spawn([&, p, victim] {
      auto say = [&](const std::string& line) {
        std::string l = line + "\n";
        if (::write(report[1], l.data(), l.size()) != static_cast<ssize_t>(l.size())) ::_exit(3);
      };
      std::mt19937 rng(p);
      std::map<std::string, std::string> mine;  // key -> token, absent = removed
      for (int i = 0; victim ? i < 100000 : i < kOps; ++i) {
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
    }));
  }
  ::close(report[1]);

  std::mutex mu;
  std::string log;
  std::map<std::string, int> acks;  // process -> acknowledged changes
  std::thread reader([&] {
    char buf[4096];
    std::string partial;
    ssize_t n;
    while ((n = ::read(report[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n <= 0) continue;
      std::lock_guard<std::mutex> g(mu);
      log.append(buf, static_cast<size_t>(n));
      partial.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1)) {
        if (partial[0] == 'A' || partial[0] == 'C') ++acks[partial.substr(2, partial.find(' ', 2) - 2)];
      }
    }
  });
  // Joined on every way out of the test: the children are killed first,
  // which closes the pipe.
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
  std::map<int, int> statuses;
  while (killed.size() + statuses.size() < victims.size()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "victims made no progress";
    auto cfg = store.Load();
    ASSERT_TRUE(cfg) << cfg.error().message();
    ASSERT_TRUE(cfg->Auths.contains(shared));
    for (int v : victims) {
      if (killed.contains(v) || statuses.contains(v)) continue;
      if (auto ended = children.Wait(pids[v], std::chrono::steady_clock::now())) {
        statuses[v] = *ended;  // failed on its own
        continue;
      }
      std::lock_guard<std::mutex> g(mu);
      if (acks[std::to_string(v)] >= 3) {
        children.Kill(pids[v]);
        killed.insert(v);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int p = 0; p < kProcs; ++p) {
    if (!statuses.contains(p)) {
      auto status = children.Wait(pids[p], deadline);
      ASSERT_TRUE(status) << "process " << p << " did not finish";
      statuses[p] = *status;
    }
    const int status = statuses[p];
    if (killed.contains(p)) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "process " << p << " status " << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process " << p << " status " << status;
    }
  }
  reader.join();
  ::close(report[0]);

  auto final = store.Load();
  ASSERT_TRUE(final) << final.error().message();

  // Every acknowledged change is there; for a killed process the change in
  // flight may or may not have landed.
  std::map<std::string, std::string> acked, inflight;
  std::map<std::string, std::string> swaps;                              // prev -> next, acknowledged
  std::map<std::string, std::pair<std::string, std::string>> swapping;  // process -> swap in flight
  std::istringstream lines(log);
  std::string kind, proc, a, b;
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
  for (size_t guard = 0; guard < swaps.size() + unacked.size() + 1; ++guard) {
    if (auto it = swaps.find(at); it != swaps.end()) {
      at = it->second;
      ++steps;
    } else if (auto u = unacked.find(at); u != unacked.end()) {
      at = u->second;
    } else {
      break;
    }
  }
  EXPECT_EQ(steps, swaps.size()) << "swaps do not form one chain";
  EXPECT_EQ(final->Auths.at(shared).Token, at);
}

}  // namespace
}  // namespace velmor::ferrowick
