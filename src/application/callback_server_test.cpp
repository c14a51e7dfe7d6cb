/*
 * Sends raw requests over loopback sockets to a running callback server and compares every byte
 * that comes back, up to the close, with an expected answer. The fixture starts a server for the
 * test on a port the system picks, with a handler that echoes what it was given, and takes the
 * server's final status once its task has ended. One table of requests serves two tests: the first
 * sends them over the network, the second feeds them straight to the head reader, whole and byte
 * by byte.
 */
#include "application/callback_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "application/callback_http.h"
#include "base/task_group.h"
#include "base/text.h"

namespace velmor::application::dependencies {
namespace {

// Sends request on a fresh loopback connection and reads until the server
// closes it; "<open>" when it stays silent and open for 5 s.
std::string Exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0) << errno;
  // One send may take only part of the request. A failed send is not an error here: the server may
  // refuse an endless line and close before it has taken all 100000 bytes, and the answer is still
  // to be read.
  for (size_t off = 0; off < request.size();) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 5 s apply to each wait, not to the whole exchange. They must stay longer than the
    // fixture's 1 s ReadHeader, or the unfinished requests would end as "<open>" before the server
    // gives up on them.
    if (::poll(&p, 1, 5000) <= 0) {
      got += "<open>";
      break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The server's end of sending (0) and a reset (-1) both stop the reading, so an answer lost to
    // a reset shows up as a mismatch.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// A server whose handler tells what it was given: method, path, host and
// the query pairs; some paths answer with headers of their own.
class CallbackServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port; ListenTCP asks the socket for the real one, which
    // is why the port is cut from Addr below.
    auto l = ListenTCP("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().message();
    listener = *l;
    port = std::stoi(listener->Addr().substr(listener->Addr().rfind(':') + 1));
    server = NewHTTPCallbackServer(
        [](const CallbackRequest& r) {
          if (r.Path == "/err") return CallbackResponse::Error(409, "Login callback was already handled.");
          CallbackResponse res;
          if (r.Path == "/page") {
            res.ContentType = "text/html; charset=utf-8";
            // Set out of order, and "Bad" carries a line break that would start a header of its
            // own: the table expects the others sorted and this one left out.
            res.Headers = {{"Referrer-Policy", "no-referrer"}, {"Cache-Control", "no-store"}, {"Bad", "a\r\nX: b"}};
          }
          if (r.Path == "/empty") return res;
          res.Body = r.Method + " " + r.Path + " host=" + r.Host;
          for (const auto& [k, v] : r.Query) res.Body += " [" + k + "=" + v + "]";
          res.Body += "\n";
          return res;
        },
        CallbackServerTimeouts{.ReadHeader = std::chrono::seconds(1)});
    // Serve blocks until Shutdown, so it needs a task. Tests may connect before it runs, as the
    // socket is already listening and the system queues the connections.
    ASSERT_TRUE(serving.Spawn([this] { served = server->Serve(*listener); }));
  }

  void TearDown() override {
    auto [c, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    EXPECT_TRUE(server->Shutdown(c));
    cancel();
    // The task writes served, so it must have ended before served is read. Should Shutdown come
    // before Serve has started, Serve still returns errServerClosed.
    ASSERT_TRUE(serving.Wait());
    EXPECT_TRUE(served.error().Is(errServerClosed()));
  }

  std::shared_ptr<Listener> listener;
  int port = 0;
  std::shared_ptr<CallbackServer> server;
  base::Status served = base::Ok();
  // Declared last and so destroyed first, while the server, listener and status its task uses
  // still exist.
  base::TaskGroup serving{base::Context::Background()};
};

// The full answer for a plain-text body, headers in sorted order. The length counts the body's
// line feed: "GET /cb host=\n" gives 14.
std::string OK(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(body);
}

const std::string kBadRequest = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
const std::string kURITooLong = "HTTP/1.1 414 URI Too Long\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// The answer is everything received until the close; an empty one means the server closed without
// sending a byte.
struct wireCase {
  std::string name;
  std::string request;
  std::string answer;
};

std::vector<wireCase> WireCases() {
  // Each filler line is 112 bytes, far below the line limit, and together they pass
  // kCallbackMaxHead, so only the limit on the whole head can refuse them.
  std::string manyHeaders;
  while (manyHeaders.size() <= kCallbackMaxHead) manyHeaders += "X-Filler: " + std::string(100, 'f') + "\r\n";
  // The lengths at the limits count the fixed parts of a line. "GET /", " HTTP/1.1" and the line
  // end make 5 + 9 + 2 = 16 bytes, so 8192 - 16 letters fill a request line exactly and one more
  // is refused with 414. For a header, "X: " and the line end make 5. In the query case the empty
  // key sorts first, while b keeps its values in the order sent, 2 before 1.
  return {
      // What browsers send, and the answers' exact form.
      {"callback", "GET /cb?state=a&code=b HTTP/1.1\r\nHost: 127.0.0.1:1\r\nAccept-Encoding: gzip, br\r\n\r\n",
       OK("GET /cb host=127.0.0.1:1 [code=b] [state=a]\n")},
      {"handler headers sorted, broken ones dropped", "GET /page HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: 16\r\n"
       "Content-Type: text/html; charset=utf-8\r\nReferrer-Policy: no-referrer\r\n\r\nGET /page host=\n"},
      {"error answer", "GET /err HTTP/1.0\r\n\r\n",
       "HTTP/1.1 409 Conflict\r\nConnection: close\r\nContent-Length: 36\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n\r\nLogin callback was already handled.\n"},
      {"empty body", "GET /empty HTTP/1.1\r\n\r\n", OK("")},
      {"HEAD: length without body", "HEAD /err HTTP/1.1\r\n\r\n",
       "HTTP/1.1 409 Conflict\r\nConnection: close\r\nContent-Length: 36\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n\r\n"},
      {"continue first", "GET /cb HTTP/1.1\r\nexpect: 100-continue\r\n\r\n",
       std::string(kCallbackContinue) + OK("GET /cb host=\n")},
      {"no continue for another expectation", "GET /cb HTTP/1.1\r\nExpect: 100-Continue\r\n\r\n",
       OK("GET /cb host=\n")},
      // The body is never read, nor a second request.
      {"body unread", "POST /cb HTTP/1.1\r\nContent-Length: 70000\r\n\r\nhello", OK("POST /cb host=\n")},
      {"one request per connection",
       "GET /cb HTTP/1.1\r\nConnection: keep-alive\r\n\r\nGET /second HTTP/1.1\r\n\r\n", OK("GET /cb host=\n")},
      // Targets: escapes in the path, the query by key, the fragment cut.
      {"path escapes", "GET /c%62/x%2Fy/%u0041+%zz HTTP/1.1\r\n\r\n", OK("GET /cb/x/y/A+%zz host=\n")},
      {"query", "GET /cb?b=2&a=1&b=1&c=%41+%2B&d&=3#frag HTTP/1.1\r\n\r\n",
       OK("GET /cb host= [=3] [a=1] [b=2] [b=1] [c=A +] [d=]\n")},
      {"two question marks", "GET /cb?a=1?b=2 HTTP/1.1\r\n\r\n", kBadRequest},
      // Headers: the first Host with a value, any letter case, trimmed.
      {"host", "GET /cb HTTP/1.1\r\nNoColon\r\nHost:\r\nhOsT: \t h%41 \t\r\nHost: b\r\n\r\n", OK("GET /cb host=hA\n")},
      {"name with a space", "GET /cb HTTP/1.1\r\nHost : h\r\n\r\n", OK("GET /cb host=\n")},
      {"bare line feed skipped", "GET /cb HTTP/1.1\r\nHost: lf\n\r\n", OK("GET /cb host=\n")},
      // Request lines.
      {"spaces around", " GET  /cb HTTP/1.1 \r\n\r\n", OK("GET /cb host=\n")},
      {"unknown method", "FOO /cb HTTP/1.1\r\n\r\n", kBadRequest},
      {"lower-case method", "get /cb HTTP/1.1\r\n\r\n", kBadRequest},
      {"version", "GET /cb HTTP/2.0\r\n\r\n", kBadRequest},
      {"no version", "GET /cb\r\n\r\n", kBadRequest},
      {"extra word", "GET /cb HTTP/1.1 x\r\n\r\n", kBadRequest},
      {"tabs", "GET\t/cb\tHTTP/1.1\r\n\r\n", kBadRequest},
      {"bare line feed", "GET /cb HTTP/1.1\nHost: h\n\n", kBadRequest},
      {"blank line first", "\r\nGET /cb HTTP/1.1\r\n\r\n", kBadRequest},
      // Bounds: lines of 8192 bytes with their line feed, and the head.
      {"longest request line", "GET /" + std::string(8192 - 16, 'a') + " HTTP/1.1\r\n\r\n",
       OK("GET /" + std::string(8192 - 16, 'a') + " host=\n")},
      {"request line too long", "GET /" + std::string(8192 - 15, 'a') + " HTTP/1.1\r\n\r\n", kURITooLong},
      {"endless request line", "GET /" + std::string(100000, 'a'), kURITooLong},
      {"longest header line", "GET /cb HTTP/1.1\r\nX: " + std::string(8192 - 5, 'a') + "\r\n\r\n", OK("GET /cb host=\n")},
      {"header line too long", "GET /cb HTTP/1.1\r\nX: " + std::string(8192 - 4, 'a') + "\r\n\r\n", kBadRequest},
      {"endless header line", "GET /cb HTTP/1.1\r\nX: " + std::string(100000, 'a'), kBadRequest},
      {"head too long", "GET /cb HTTP/1.1\r\n" + manyHeaders + "\r\n", kBadRequest},
      // The read deadline: a request line never finished gets no answer,
      // unfinished headers a 400.
      {"nothing", "", ""},
      {"request line unfinished", "GET /cb", ""},
      {"headers unfinished", "GET /cb HTTP/1.1\r\nHost: h\r\n", kBadRequest},
  };
}

// All cases share one server, one after the other, so a refused or abandoned request must leave it
// able to answer the next. The three unfinished requests at the end each wait out the 1 s
// deadline.
TEST_F(CallbackServerTest, AnswersEachRequestExactly) {
  for (const auto& c : WireCases()) {
    EXPECT_EQ(base::Quote(Exchange(port, c.request)), base::Quote(c.answer)) << c.name;
  }
}

// However the bytes are split on the way, the outcome is the same.
TEST(CallbackHeadReader, TrickledBytesReadAsWhole) {
  for (const auto& c : WireCases()) {
    CallbackHeadReader whole, trickled;
    whole.Feed(c.request);
    // The view points at the loop variable, so the reader has to copy what it keeps. Bytes go on
    // arriving after the outcome is settled, such as those of a second request, and must not
    // change it.
    for (char ch : c.request) trickled.Feed(std::string_view(&ch, 1));
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trickled.state(), whole.state());
    EXPECT_EQ(trickled.RejectStatus(), whole.RejectStatus());
    EXPECT_EQ(trickled.Request().Path, whole.Request().Path);
    EXPECT_EQ(trickled.Request().Host, whole.Request().Host);
    EXPECT_EQ(trickled.Request().Query, whole.Request().Query);
  }
  // A request line cut short by the client's end of sending is refused;
  // at the deadline it is dropped unanswered.
  CallbackHeadReader cut;
  cut.Feed("GET /cb");
  // True stands for the client's end of sending, as readHead passes it when recv returns 0; false
  // stands for the deadline or a failed read.
  EXPECT_EQ(cut.End(true), CallbackHeadReader::State::kReject);
  CallbackHeadReader slow;
  slow.Feed("GET /cb");
  EXPECT_EQ(slow.End(false), CallbackHeadReader::State::kDrop);
  CallbackHeadReader silent;
  // Without a single byte there is no request to refuse, so even a regular end is dropped
  // unanswered.
  EXPECT_EQ(silent.End(true), CallbackHeadReader::State::kDrop);
}

}  // namespace
}  // namespace velmor::application::dependencies
