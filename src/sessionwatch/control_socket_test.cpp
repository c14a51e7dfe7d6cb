// The control socket in one process: the handler's checks and limits, the
// client's exchange, and what listening does with what it finds at the
// socket's place.
#include "sessionwatch/control_socket.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "sessionwatch/control_client.h"
#include "sessionwatch/control_server_fixture.h"
#include "sessionwatch/protocol_json.h"
#include "sessionwatch/socket_io.h"
#include "support/tempdir.h"

namespace velmor::sessionwatch {
namespace control_socket_test {

using control_server_fixture::AvailableSoon;
using control_server_fixture::FreshKey;
using control_server_fixture::RawConnect;
using control_server_fixture::ReadToClose;
using control_server_fixture::ServedSocket;

// The clock starts when this is called, so one context passed to several calls bounds them
// together and not one by one.
base::Context Within(std::chrono::milliseconds d) {
  // The cancel function is dropped: the deadline alone ends the context.
  return base::Context::WithTimeout(base::Context::Background(), d).first;
}

// Encodes a request for the tests that write to a raw connection themselves. They can then send a
// wrong key or an unknown operation and look at the bare bytes that come back, without the
// client's own checks between.
std::string RequestLine(const std::string& key, std::string_view op) {
  return EncodeLine(Request{.Key = key, .Operation = std::string(op)});
}

// Holds one "finish" in the loop without a reply and asks for status meanwhile. Status has to come
// from the handler's own fields, since the loop has put off its answer.
TEST(ControlSocket, StatusIsAnsweredWhileTheLoopHoldsADeferredFinish) {
  ServedSocket s;
  std::mutex mu;
  std::vector<std::shared_ptr<Control>> held;
  // Runs on the loop's thread while the test thread reads the vector later, hence the mutex.
  // Keeping the pointer without PutReply is what leaves the finish pending.
  s.loop().onControl = [&](std::shared_ptr<Control> c) {
    std::lock_guard lk(mu);
    held.push_back(std::move(c));
  };
  // Call blocks until its reply arrives, so the finish needs a thread of its own. The test goes on
  // only once taken shows that the loop has the request.
  auto finish = std::async(std::launch::async, [&] {
    Response r;
    auto st = Call(Within(std::chrono::seconds(20)), s.key(), {.Operation = "finish"}, r);
    return std::make_pair(st.has_value(), r);
  });
  while (s.loop().taken.load() == 0) std::this_thread::yield();

  auto [ready, status] = AvailableSoon(s.key());
  EXPECT_TRUE(ready);
  EXPECT_EQ(status.API, "http://127.0.0.1:1");
  EXPECT_EQ(status.Directory, "/work/dir");
  // Still 1, the finish alone: the status request was never handed to the loop.
  EXPECT_EQ(s.loop().taken.load(), 1);

  std::shared_ptr<Control> deferred;
  {
    std::lock_guard lk(mu);
    deferred = held.at(0);
  }
  // A "finish" request sets both flags on the control, so it asks for a checkpoint as well.
  EXPECT_TRUE(deferred->finish);
  EXPECT_TRUE(deferred->checkpoint);
  Response answer;
  answer.Ready = true;
  answer.Results = {{.Repository = "/r", .Status = "ready"}};
  deferred->PutReply(answer);
  // PutReply only hands the answer over; the connection's handler writes it. Sent is therefore
  // checked after this wait, which gives up after 20 seconds.
  deferred->WaitSent(base::Context::Background(), std::chrono::seconds(20));
  EXPECT_TRUE(deferred->Sent());
  auto [ok, got] = finish.get();
  EXPECT_TRUE(ok);
  ASSERT_EQ(got.Results.size(), 1u);
  EXPECT_EQ(got.Results[0].Repository, "/r");
}

// Each request has a valid key and a known operation but lacks a field that the operation needs.
// The handler must answer with an error text, unlike the hostile requests of the next test, which
// get no reply.
TEST(ControlSocket, TheHandlerAnswersIncompleteRequestsItself) {
  ServedSocket s;
  struct Case {
    Request request;
    std::string error;
  };
  // The two notice cases each give one half of the pair, an ID without a revision and a revision
  // without an ID, so neither half is enough alone.
  const Case cases[] = {
      {{.Operation = "notice-ack", .NoticeID = "n"}, "advisory ID and revision are required"},
      {{.Operation = "notice-reply", .NoticeRevision = 1}, "advisory ID and revision are required"},
      {{.Operation = "feedback"}, "at least one finding response is required"},
      {{.Operation = "add"}, "directory is required"},
      {{.Operation = "hypotheses"}, "hypotheses are required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.Operation);
    Response r;
    auto st = Call(Within(std::chrono::seconds(20)), s.key(), c.request, r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    // Comparing the encoded lines covers the whole response: a reply that set Ready or any other
    // encoded field beside Error would differ.
    EXPECT_EQ(EncodeLine(r), EncodeLine(Response{.Error = c.error}));
  }
  EXPECT_EQ(s.loop().taken.load(), 0);
}

TEST(ControlSocket, HostileRequestsAreClosedWithoutAReply) {
  ServerLimits limits;
  // A client that sends nothing gives the server no other reason to close, so this deadline ends
  // that case. It is short to keep the test quick.
  limits.readDeadline = std::chrono::milliseconds(300);
  ServedSocket s(limits);
  std::string otherKey = s.key();
  // Changes the last of the 64 characters to another hexadecimal digit. The key keeps its valid
  // form, so only the comparison with the server's key can refuse it.
  otherKey[63] = otherKey[63] == '0' ? '1' : '0';
  // 300 * 1024 is 307200 bytes, above the default maxRequestBytes of 262144. Key and operation are
  // right, so the size is the only ground for refusal.
  Request big{.Key = s.key(), .Operation = "status", .Directory = std::string(300 * 1024, 'x')};
  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {
      {"a key one character off", RequestLine(otherKey, "status")},
      {"an unknown operation", RequestLine(s.key(), "explode")},
      {"a denial without its request", RequestLine(s.key(), "assessment-denied")},
      {"malformed JSON", "{\"key\":\n"},
      {"a 300 KiB request", EncodeLine(big)},
      {"nothing at all", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = RawConnect(s.path());
    ASSERT_TRUE(fd);
    // The server may close before all is written: that is its answer.
    (void)!::send(fd.get(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
    // An empty string means the connection closed without one byte of reply; a connection still
    // open after the wait would read as "<open>".
    EXPECT_EQ(ReadToClose(fd.get(), std::chrono::seconds(20)), "");
  }
  EXPECT_EQ(s.loop().taken.load(), 0);
  EXPECT_TRUE(AvailableSoon(s.key()).first);
}

TEST(ControlSocket, ARequestIsOneJSONValueWhateverItsWhiteSpace) {
  // A reader that waited for a line end would hold these for minutes.
  ServerLimits limits;
  limits.readDeadline = std::chrono::minutes(5);
  ServedSocket s(limits);
  const std::string key = "\"" + s.key() + "\"";
  // The same answer is expected for every case, byte for byte, so neither white space nor trailing
  // input may change the reply.
  const std::string answer = EncodeLine(Response{.Ready = true, .API = "http://127.0.0.1:1", .Directory = "/work/dir"});
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // sent one after another
  };
  const Case cases[] = {
      {"compact, no line end", {"{\"key\":" + key + ",\"operation\":\"status\"}"}},
      {"pretty-printed", {"\n  {\n    \"key\": " + key + ",\n    \"operation\": \"status\"\n  }"}},
      {"braces and quotes inside texts, in pieces",
       {"{\"key\":" + key + ",\"directory\":\"}\\\"{", "]\", \"operation\"", ":\"status\"}"}},
      {"something after the value", {"{\"key\":" + key + ",\"operation\":\"status\"} {\"more"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = RawConnect(s.path());
    ASSERT_TRUE(fd);
    // A stream socket keeps no message boundaries, so the server may get the pieces apart or
    // joined. The cuts fall inside a text and between a name and its colon, where a reader must
    // carry its state over.
    for (const auto& piece : c.pieces) ASSERT_EQ(::send(fd.get(), piece.data(), piece.size(), MSG_NOSIGNAL), ssize_t(piece.size()));
    // This wait is shorter than the five-minute read deadline. A handler that kept waiting for
    // more input would fail here instead of passing late.
    EXPECT_EQ(ReadToClose(fd.get(), std::chrono::seconds(60)), answer);
  }
}

// The end is the number of bytes from the start of the input through the value's last byte,
// leading white space included. In the first case two spaces and 22 bytes of object give 24; the
// brackets inside the text do not count, and the escaped backslash leaves the quote after it to
// close the text.
TEST(ControlSocket, TheValueEndIsFoundInOnePass) {
  struct Case {
    std::string text;
    std::optional<size_t> end;
  };
  const Case cases[] = {
      {"  {\"a\":[1,{\"b\":\"}]\\\\\"}]} tail", 24},
      {"[[]]", 4},
      {"\"a\\\"b\" ", 6},
      {"123 ", 3},
      {"true,", 4},
      {"{\"open\":", std::nullopt},
      {"123", std::nullopt},  // a number may go on until the stream ends
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    jsonValueEnd whole;
    EXPECT_EQ(whole.feed(c.text), c.end);
    // Byte by byte it ends at the same place.
    jsonValueEnd split;
    std::optional<size_t> end;
    // Each call gets one byte, yet the result counts from the first byte fed and not from the
    // start of the piece. For "123 " the end shows only when the space arrives, and it is still 3.
    for (size_t i = 0; i < c.text.size() && !end; ++i) end = split.feed(c.text.substr(i, 1));
    EXPECT_EQ(end, c.end);
  }
}

// Two errors travel in this reply. The one on the response fails the call; the one on a single
// repository's result does not replace it and stays readable in r.
TEST(ControlSocket, AReplyErrorFailsTheCallWithItsTextAndTheReplyStillArrives) {
  ServedSocket s;
  s.loop().onControl = [](std::shared_ptr<Control> c) {
    Response r;
    r.Ready = true;
    r.Results = {{.Repository = "/r", .Status = "unavailable", .Error = "late"}};
    r.Findings = {{.Repository = "/r", .ReviewID = "v", .Lead = {.ID = "l"}}};
    r.Error = "unknown or duplicate finding response";
    c->PutReply(r);
  };
  Response r;
  auto st = SubmitFeedback(Within(std::chrono::seconds(20)), s.key(),
                           {{.ReviewID = "v", .LeadID = "l", .Status = "fixed", .Reason = "done", .Agrees = true}}, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unknown or duplicate finding response");
  ASSERT_EQ(r.Results.size(), 1u);
  EXPECT_EQ(r.Results[0].Error, "late");
  ASSERT_EQ(r.Findings.size(), 1u);
}

TEST(ControlSocket, EveryWrapperSendsItsOperationAndFields) {
  ServedSocket s;
  std::mutex mu;
  std::vector<std::shared_ptr<Control>> seen;
  // Keeps each control for the checks below and answers at once. A wrapper returns only after its
  // reply, so the order in seen is the order of the calls.
  s.loop().onControl = [&](std::shared_ptr<Control> c) {
    {
      std::lock_guard lk(mu);
      seen.push_back(c);
    }
    c->PutReply(Response{.Ready = true});
  };
  const auto ctx = Within(std::chrono::seconds(20));
  Response r;
  EXPECT_TRUE(AddDirectory(ctx, s.key(), "/more", r));
  EXPECT_TRUE(AcknowledgeNotice(ctx, s.key(), "n1", 2, r));
  EXPECT_TRUE(RecordNoticeInReply(ctx, s.key(), "n2", 3, r));
  // The list is set but empty, which differs from a list that is absent. The check on has_value
  // below shows that this difference survives the encoding.
  EXPECT_TRUE(SubmitHypotheses(ctx, s.key(), {.RequestID = "q", .Hypotheses = std::vector<ferrowick::WorkspaceHypothesis>{}}, r));
  EXPECT_TRUE(RecordAssessmentDenial(ctx, s.key(), "q", "permission_denied", r));
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0]->addDirectory, "/more");
  EXPECT_EQ(seen[1]->noticeID, "n1");
  EXPECT_EQ(seen[1]->noticeRevision, 2);
  // Acknowledging a notice and recording it in a reply fill the same ID and revision fields; this
  // flag is what tells them apart in the loop.
  EXPECT_FALSE(seen[1]->noticeFromReply);
  EXPECT_EQ(seen[2]->noticeID, "n2");
  EXPECT_TRUE(seen[2]->noticeFromReply);
  ASSERT_TRUE(seen[3]->hypotheses.has_value());
  EXPECT_EQ(seen[3]->hypotheses->RequestID, "q");
  EXPECT_TRUE(seen[3]->hypotheses->Hypotheses.has_value());
  EXPECT_EQ(seen[4]->assessmentID, "q");
  EXPECT_EQ(seen[4]->assessmentDenial, "permission_denied");
}

TEST(ControlSocket, CallReadsRepliesOfFourFullDiffsOfCharactersThatEscapeLarge) {
  // The write deadline is for a client that stops reading; this one reads
  // all along, yet a loaded machine may need more than the program's 10 s
  // to pass 16 MiB of escaped text between two sanitized threads. Both
  // bounds here are reached only by a transfer that stalls.
  ServerLimits limits;
  limits.writeDeadline = std::chrono::minutes(5);
  ServedSocket s(limits);
  std::string diff;
  // Alternates '<' and '"' up to 1 MiB. Escaped as six and two bytes they average four, so four
  // such diffs make the 16 MiB named above.
  for (size_t i = 0; diff.size() < (size_t{1} << 20); ++i) diff += i % 2 ? '"' : '<';
  s.loop().onControl = [&](std::shared_ptr<Control> c) {
    Response r;
    r.Ready = true;
    r.ReviewPending = true;
    for (int i = 0; i < 4; ++i) r.HypothesisRequests.push_back({.RequestID = std::to_string(i), .Diff = diff});
    c->PutReply(r);
  };
  Response r;
  auto st = Call(Within(std::chrono::minutes(5)), s.key(), {.Operation = "checkpoint"}, r);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(r.HypothesisRequests.size(), 4u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
  for (const auto& h : r.HypothesisRequests) EXPECT_TRUE(h.Diff == diff);
}

TEST(ControlSocket, ACallEndsAtItsDeadlineWhenTheLoopNeverAnswers) {
  ServedSocket s;
  std::vector<std::shared_ptr<Control>> held;  // only the loop's thread touches it
  // Keeps the control and never answers it, so the request stays pending and the caller's 200 ms
  // deadline has to end the call.
  s.loop().onControl = [&](std::shared_ptr<Control> c) { held.push_back(std::move(c)); };
  Response r;
  auto st = Call(Within(std::chrono::milliseconds(200)), s.key(), {.Operation = "stop"}, r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrDeadlineExceeded())) << st.error().message();
}

TEST(ControlSocket, AClientThatNeverReadsIsDroppedAtTheWriteDeadline) {
  ServerLimits limits;
  limits.writeDeadline = std::chrono::milliseconds(300);
  ServedSocket s(limits);
  std::promise<std::shared_ptr<Control>> answered;
  s.loop().onControl = [&](std::shared_ptr<Control> c) {
    Response r;
    r.Ready = true;
    // 4 MiB is far more than a socket's buffers usually hold, so the write stalls on a client that
    // does not read and has to run into the 300 ms deadline.
    r.HypothesisRequests = {{.Diff = std::string(4 << 20, 'x')}};
    c->PutReply(r);
    // A promise takes one value only, so this callback may run once. The status request at the end
    // does not reach it, because the handler answers status itself.
    answered.set_value(c);
  };
  auto fd = RawConnect(s.path());
  ASSERT_TRUE(fd);
  ASSERT_TRUE(base::WriteAll(fd.get(), RequestLine(s.key(), "results")));
  auto c = answered.get_future().get();
  c->WaitSent(base::Context::Background(), std::chrono::seconds(30));
  // Sent is true although the client read nothing: it tells that the handler is done with the
  // reply, not that the reply was received.
  EXPECT_TRUE(c->Sent());
  EXPECT_TRUE(AvailableSoon(s.key()).first);
}

TEST(ControlSocket, ConnectionsAboveTheCapAreClosedAtOnceAndStatusIsServedWhenOnesInServiceEnd) {
  ServerLimits limits;
  limits.readDeadline = std::chrono::minutes(5);  // idle connections hold their slots
  ServedSocket s(limits);
  std::vector<base::UniqueFd> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(RawConnect(s.path()));
    ASSERT_TRUE(idle.back()) << i;
  }
  // Connections are accepted in the order they were made: the first 64 are
  // in service and stay open, the rest are closed unread.
  for (size_t i = 64; i < idle.size(); ++i) EXPECT_EQ(ReadToClose(idle[i].get(), std::chrono::seconds(20)), "") << i;
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(ReadToClose(idle[i].get(), std::chrono::milliseconds(10)), "<open>") << i;
  // The status client needs a connection too, and with all 64 slots taken its own is closed like
  // the others.
  EXPECT_FALSE(Available(base::Context::Background(), s.key()).first);
  idle.clear();
  bool ready = false;
  // Closing the client ends frees the slots only once the handlers notice, so this polls, pausing
  // up to 200 times 20 ms, about four seconds.
  for (int i = 0; i < 200 && !ready; ++i) {
    ready = Available(base::Context::Background(), s.key()).first;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ready);
}

TEST(ControlSocket, ClosingTheListenerEndsAcceptingAndRemovesTheSocket) {
  ServedSocket s;
  s.listener().Close();
  struct stat st {};
  EXPECT_NE(::lstat(s.path().c_str(), &st), 0);
  Response r;
  auto st2 = Call(Within(std::chrono::seconds(5)), s.key(), {.Operation = "status"}, r);
  ASSERT_FALSE(st2);
  // The client must fail because the path is gone. A socket file left behind would give another
  // error, such as a refused connection.
  EXPECT_TRUE(base::IsNotExist(st2.error())) << st2.error().message();
}

TEST(ControlSocket, KeysOfAnyOtherFormAreRefusedOnBothSides) {
  // One key with path parts, one of the right length in upper case, and one in lower case that is
  // a character short, so form and length are each tested alone.
  for (std::string key : {std::string("../../etc/passwd"), std::string(64, 'A'), Key("x").substr(1)}) {
    SCOPED_TRACE(key);
    auto l = Listener::Listen(key);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message(), "control key must be 64 lower-case hexadecimal characters");
    Response r;
    auto st = Call(base::Context::Background(), key, {.Operation = "status"}, r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "control key must be 64 lower-case hexadecimal characters");
  }
}

namespace {

// Whether the file at path was made 0600 before anyone could see it: every
// appearance of its name in /tmp shows mode 0600, and its mode is never
// changed after.
struct TmpWatch {
  // Non-blocking, so that eventsFor ends when the queue is empty instead of waiting for the next
  // event.
  base::UniqueFd fd{::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)};
  TmpWatch() { EXPECT_GE(::inotify_add_watch(fd.get(), "/tmp", IN_CREATE | IN_MOVED_TO | IN_ATTRIB), 0); }

  // The events for name, as "create", "moved", "attrib", each with the
  // mode the path had when the event was read.
  std::vector<std::string> eventsFor(const std::string& name) {
    std::vector<std::string> out;
    // The records are read in place as inotify_event, so the buffer needs that type's alignment.
    alignas(inotify_event) char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n <= 0) return out;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        // Records vary in length, since len covers the name and its padding. The step comes before
        // the continue below, or a skipped record would be read again without end.
        p += sizeof(inotify_event) + ev->len;
        if (ev->len == 0 || name != ev->name) continue;
        struct stat st {};
        // The mode is looked up when the event is read, not when it happened. A file already
        // removed by then shows as "gone".
        std::string mode = ::lstat(("/tmp/" + name).c_str(), &st) == 0 ? fmt::format("{:o}", st.st_mode & 07777) : "gone";
        const char* kind = ev->mask & IN_CREATE ? "create" : ev->mask & IN_MOVED_TO ? "moved" : "attrib";
        out.push_back(fmt::format("{} {}", kind, mode));
      }
    }
  }
};

}  // namespace

TEST(ControlSocket, TheSocketIsPrivateFromTheMomentItAppears) {
  // With no umask to take bits away, mode 0600 has to come from the listening code itself.
  const mode_t saved = ::umask(0);
  TmpWatch watch;
  const int rounds = std::getenv("VELMOR_SESSIONWATCH_FULL") ? 100 : 20;
  for (int i = 0; i < rounds; ++i) {
    const std::string key = FreshKey();
    auto l = Listener::Listen(key);
    ASSERT_TRUE(l) << l.error().message();
    // Drops the five characters of "/tmp/", because inotify reports names relative to the watched
    // directory.
    const std::string name = (*l)->Path().substr(5);
    struct stat st {};
    ASSERT_EQ(::lstat((*l)->Path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Exactly one event: the name appears by a move and already has its mode. A "create" would
    // mean it was bound in place, and an "attrib" that its mode or owner was changed afterwards.
    EXPECT_EQ(watch.eventsFor(name), std::vector<std::string>{"moved 600"});
  }
  ::umask(saved);
}

TEST(ControlSocket, WhatListeningFindsAtThePlaceDecidesWhetherItMayBind) {
  const std::string key = FreshKey();
  const std::string path = endpoint(key);

  // A regular file, a directory and a link are not ours to remove.
  struct Case {
    std::string name;
    std::function<void()> make;
    std::function<void()> remove;
  };
  const Case cases[] = {
      {"a file", [&] { velmor::testing::WriteFile(path, "keep"); }, [&] { ::unlink(path.c_str()); }},
      {"a directory", [&] { ::mkdir(path.c_str(), 0700); }, [&] { ::rmdir(path.c_str()); }},
      {"a link", [&] { ASSERT_EQ(::symlink("/nonexistent", path.c_str()), 0); }, [&] { ::unlink(path.c_str()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    struct stat before {};
    // lstat looks at the link itself; stat would follow it to a target that does not exist and
    // fail.
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    auto l = Listener::Listen(key);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message(), path + " is not a socket; it was left in place");
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    // The same inode shows that the object was left alone and not removed and made anew.
    EXPECT_EQ(before.st_ino, after.st_ino);
    c.remove();
  }

  // A socket of ours that nobody serves any more is a killed watcher's.
  ASSERT_TRUE(control_server_fixture::LeaveDeadSocket(path));
  auto first = Listener::Listen(key);
  ASSERT_TRUE(first) << first.error().message();

  // A live one stays, and the starter learns why.
  auto second = Listener::Listen(key);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "listen unix " + path + ": bind: address already in use");
  // The first listener must still take connections after the failed attempt; the rival may not
  // have removed or replaced its socket.
  EXPECT_TRUE(RawConnect(path));

  // Someone else's socket: root must not remove it either.
  if (::geteuid() == 0) {
    (*first)->Close();
    // Dead like the socket that was taken over above, so after the change of owner below only the
    // owner can be the reason to refuse.
    ASSERT_TRUE(control_server_fixture::LeaveDeadSocket(path));
    ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
    auto l = Listener::Listen(key);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message(), path + " belongs to another user; it was left in place");
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    ::unlink(path.c_str());
  }
}

TEST(ControlSocket, ClosingRemovesTheSocketOnlyWhileItIsOurs) {
  const std::string key = FreshKey();
  auto l = Listener::Listen(key);
  ASSERT_TRUE(l);
  const std::string path = (*l)->Path();
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // Puts a different file at the same path. Close must tell by the file's identity, not its name,
  // that it is no longer the listener's socket.
  velmor::testing::WriteFile(path, "someone else's");
  (*l)->Close();
  EXPECT_EQ(velmor::testing::ReadFile(path), "someone else's");
  ::unlink(path.c_str());

  auto again = Listener::Listen(key);
  ASSERT_TRUE(again);
  // Destroys the listener without a call to Close: the destructor must remove the file as well
  // when it is still the listener's own.
  again->reset();
  struct stat st {};
  EXPECT_NE(::lstat(path.c_str(), &st), 0);
}

}  // namespace control_socket_test
}  // namespace velmor::sessionwatch
