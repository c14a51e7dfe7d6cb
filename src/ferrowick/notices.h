// Service notices: the records, their validation, the per-command collector
// kept in the context, and the delivery-state file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"

namespace velmor::ferrowick {

struct ClientNotice {
  bool AcknowledgeAfterReply = false;
  std::string DisplayMarkdown;
  bool NotifyUser = false;
  std::vector<std::string> AcknowledgeCommand;
  std::string ID;
  int64_t Revision = 0;
  std::string Component;
  std::string Kind;
  std::string Channel;
  std::string Severity;
  std::string Message;
  std::string RecommendedVersion;
  std::string ExpiresAt;                // RFC 3339
  std::optional<std::string> Deadline;  // RFC 3339
  bool Blocking = false;
  bool Cached = false;
  bool ManagedInstall = false;
};

struct NoticeEnvelope {
  int64_t NoticeSchema = 0;
  std::vector<ClientNotice> Notices;
};

// The only notice schema this client understands.
inline constexpr int64_t kNoticeSchema = 1;

// Decodes the JSON form of a notice envelope (the notices header after
// base64, the notices endpoint's answer, the notice members of errors).
base::Result<NoticeEnvelope> DecodeNoticeEnvelope(std::string_view json);

// The envelope of a response's notices header (base64 of the JSON form, at
// most kMaxNoticeHeaderBytes); none when the header is missing, too large
// or malformed, which is never the response's failure.
std::optional<NoticeEnvelope> DecodeNoticeHeader(std::string_view header);

// The notices of an envelope that pass validation at now, at most four, in
// order, each cleaned of the fields only this client may set and with the
// control characters of its message turned into spaces. Any schema other
// than kNoticeSchema yields none.
std::vector<ClientNotice> ValidNotices(int64_t schema, const std::vector<ClientNotice>& notices,
                                       const base::Time& now);

// The key under which deliveries of a notice are remembered: update
// notices by channel, severity and version, all others by id and revision.
std::string noticeDeliveryKey(const ClientNotice& n);

// The delivery-state file of an API URL below the configuration directory.
std::string noticeCache(std::string_view config_dir, std::string_view api_url);

// Every occurrence of token in text replaced by "[redacted]"; an empty
// token changes nothing.
std::string RedactToken(std::string_view text, std::string_view token);

// Where FlushNotices prints; empty prints nothing.
using NoticeWriter = std::function<void(std::string_view)>;
// The collector's clock; empty means the system clock.
using NoticeClock = std::function<base::Time()>;

class NoticeCollector {
 public:
  NoticeCollector(std::string path, NoticeWriter writer, std::string api, NoticeClock now);

  // Takes the times and, when this program version wrote it, the notices of
  // the delivery-state file.
  void prime();
  void setHumanOutput();
  void setManagedInstall();

  // Replaces the notices with the valid ones of a service answer, token
  // redacted, and saves the delivery state when it changed. A save that
  // cannot get the file lock soon is skipped: the next answer saves again,
  // and one stuck process never stalls the service calls of another.
  void receive(const base::Context& ctx, int64_t schema, std::vector<ClientNotice> notices,
               std::string_view token);

  std::vector<ClientNotice> list();
  void flush();
  base::Status acknowledge(const base::Context& ctx, std::string_view id, int64_t revision);
  base::Status defer(const base::Context& ctx, std::string_view id);

 private:
  struct FileState;
  enum class LockWait { kUntilDone, kBriefly };

  // The rest runs with mu_ held; the file lock is only ever taken after it.
  base::Time now() const;
  bool shouldShow(const ClientNotice& n, const base::Time& now) const;
  std::vector<ClientNotice> validNow(const base::Time& now) const;
  void mergeDeliveryState(const FileState& file, const base::Time& now);
  base::Status persist(const base::Context& ctx, LockWait wait);
  std::vector<std::string> acknowledgeCommand(const ClientNotice& n) const;

  mutable std::mutex mu_;
  std::string path_;
  NoticeWriter writer_;
  bool humanOutput_ = false;
  bool managedInstall_ = false;
  // A save on the receive path found the file lock held for long.
  bool saveContended_ = false;
  std::string api_;
  NoticeClock clock_;
  std::vector<ClientNotice> notices_;
  std::map<std::string, base::Time> acknowledged_;
  std::map<std::string, base::Time> deferred_;
};

// A context carrying a new collector for the API URL, primed from its
// delivery-state file below config_dir. now replaces the system clock.
base::Context WithNoticeCollector(const base::Context& ctx, std::string_view config_dir, std::string_view api_url,
                                  NoticeWriter writer, NoticeClock now = {});

// Mark the context's collector, if any, as printing for a person (no agent
// prelude) or as serving an organisation-managed installation.
void WithHumanNoticeOutput(const base::Context& ctx);
void WithManagedInstallNoticeOutput(const base::Context& ctx);

// The collector of a command's context, or null when there is none.
std::shared_ptr<NoticeCollector> CollectorFromContext(const base::Context& ctx);

// Hands notices received from the service to the context's collector, if
// any; token is the request's bearer token (redacted from notice texts).
// Never fails: a notice that does not validate is dropped.
void ReceiveNotices(const base::Context& ctx, int64_t schema, std::vector<ClientNotice> notices,
                    std::string_view token);

// Copies of all current valid notices with notify_user, display_markdown,
// managed_install and, for due ones, acknowledge_command filled in.
std::vector<ClientNotice> NoticesFromContext(const base::Context& ctx);

// Prints the due notices to the collector's writer (with the agent
// delivery prelude unless the output is for a person). Records nothing.
void FlushNotices(const base::Context& ctx);

// Records that the notice with that id and revision was displayed.
base::Status AcknowledgeNotice(const base::Context& ctx, std::string_view id, int64_t revision);

// Hides an optional notice for seven days.
base::Status DeferNotice(const base::Context& ctx, std::string_view id);

}  // namespace velmor::ferrowick
