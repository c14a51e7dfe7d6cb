/*
 * Keeps one reply behind a mutex and answers each GET /healthz with a copy, so SetHealthReply
 * works while the server runs.
 */
#include "standin/health.h"

#include <mutex>

#include "standin/families.h"

namespace velmor::standin {
namespace health {
namespace {

struct healthState {
  std::mutex mu;
  Reply reply = Reply::JSON(200, R"({"ok":true})");
};

}  // namespace
}  // namespace health

void SetHealthReply(StandIn& s, Reply r) {
  auto st = s.State<health::healthState>();
  std::lock_guard lk(st->mu);
  st->reply = std::move(r);
}

void RegisterHealthRoutes(StandIn& s) {
  s.HandleOrigin("GET", "/healthz", [&s](const RecordedRequest&) {
    auto st = s.State<health::healthState>();
    std::lock_guard lk(st->mu);
    // The copy is complete before lk releases the mutex.
    return st->reply;
  });
}

}  // namespace velmor::standin
