/*
 * Brings a source tree to the service, sending as little content as it can. The tree is described
 * by path, hash, size and mode, either whole or as changes to an earlier snapshot, and the service
 * answers with the blobs it lacks. For those, the client may first prove that it holds the
 * content, which lets the service reuse its own copy; the rest travels in compressed packs to a
 * signed URL. A finalize request then yields the next answer, and the loop goes on until one says
 * complete. While requests are under way, blobs likely to be asked for next are compressed ahead.
 */
#include "ferrowick/workspace_upload.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <atomic>

#include <fmt/format.h>

#include "base/build_config.h"
#include "base/crypto.h"
#include "base/task_group.h"
#include "base/url.h"
#include "ferrowick/response_error.h"
#include "ferrowick/workspace.h"

namespace velmor::ferrowick {

// Defined outside the unnamed namespace, unlike the decoders below, whose types are local to this
// file.
base::Status DecodeJSON(base::ObjectReader& r, workspaceMissing& v) {
  r.Field("sha256", v.SHA);
  r.Field("size", v.Size);
  r.Field("upload_url", v.URL);
  return r.Finish();
}

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The most missing blobs one answer may list. The finalize query and the bound on passes write 256
// out, so a change here has to be made there as well.
constexpr int64_t kVerificationLimit = 256;
// The answers must name exactly these paths. An answer with another pack path stops the upload,
// and one with another proof path merely skips the proofs. The requests themselves go to the same
// paths without the leading /api.
constexpr std::string_view kPackURL = "/api/v1/repositories/packs";
constexpr std::string_view kProofURL = "/api/v1/repositories/proofs";
constexpr std::string_view kBlobURLPrefix = "/api/v1/repositories/blobs/";

// The answer to both a description and a finalize. Complete ends the upload, Missing lists what to
// send next, and Checking with nothing missing means that finalize should be asked again.
struct workspaceUpload {
  std::string RepositoryID;
  std::string SnapshotID;
  bool Complete = false;
  bool Checking = false;
  std::string PackURL;
  std::string ProofURL;
  std::vector<workspaceMissing> Missing;
  std::string Finalize;
};

base::Status DecodeJSON(base::ObjectReader& r, workspaceUpload& v) {
  r.Field("repository_id", v.RepositoryID);
  r.Field("snapshot_id", v.SnapshotID);
  r.Field("complete", v.Complete);
  r.Field("checking", v.Checking);
  r.Field("pack_url", v.PackURL);
  r.Field("proof_url", v.ProofURL);
  r.Field("missing", v.Missing);
  r.Field("finalize_url", v.Finalize);
  return r.Finish();
}

milliseconds since(Clock::time_point t) { return std::chrono::duration_cast<milliseconds>(Clock::now() - t); }

// Progress is optional. An empty function is skipped here, so callers need not test for it.
void report(const WorkspaceUploadProgress& p, std::string_view stage, int64_t count, int64_t bytes, milliseconds d) {
  if (p) p(stage, count, bytes, d);
}

base::JSON fileRecord(const sourcesnapshot::Entry& e, const WorkspaceBlobs& blobs) {
  // A blob with no known size is described as size 0. If the service then asks for it, the check
  // of the missing list refuses the request.
  return base::JSON{{"path", e.Path}, {"sha256", e.Hash}, {"size", blobs.Size(e.Hash).value_or(0)}, {"mode", e.Mode}};
}

// Posts and decodes in one step. When the post fails, out keeps what it held before, so callers
// that reuse a variable reset it first.
template <class T>
base::Status postDecoded(const Client& c, const base::Context& ctx, std::string_view path, const base::JSON& body,
                         std::string_view token, T& out) {
  JSONValue answer;
  VELMOR_TRY(c.postJSON(ctx, path, body, token, &answer));
  return base::Decode(answer, out);
}

// ---------------------------------------------------------------- proofs

struct blobChallenge {
  std::string ID;
  // Must be 64 hex digits, which decode to the 32 bytes used as the HMAC key for this one blob.
  std::string Nonce;
  std::string SHA;
  int64_t Size = 0;
};

base::Status DecodeJSON(base::ObjectReader& r, blobChallenge& v) {
  r.Field("id", v.ID);
  r.Field("nonce", v.Nonce);
  r.Field("sha256", v.SHA);
  r.Field("size", v.Size);
  return r.Finish();
}

struct challengeAnswer {
  std::string Algorithm;
  std::vector<blobChallenge> Challenges;
};

base::Status DecodeJSON(base::ObjectReader& r, challengeAnswer& v) {
  r.Field("algorithm", v.Algorithm);
  r.Field("challenges", v.Challenges);
  return r.Finish();
}

// The hashes the service accepted as proven. It may hold fewer than were asked about; the others
// go into packs.
struct proveAnswer {
  std::vector<std::string> Reused;
};

base::Status DecodeJSON(base::ObjectReader& r, proveAnswer& v) {
  r.Field("reused", v.Reused);
  return r.Finish();
}

// A batch closes at 64 blobs or 64 MiB of declared size, whichever comes first. A single blob
// above the byte limit still gets a batch of its own.
constexpr size_t kProofBatchBlobs = 64;
constexpr int64_t kProofBatchBytes = int64_t(64) << 20;

// ---------------------------------------------------------------- packs

struct packCreateAnswer {
  std::string ID;
  std::string UploadURL;
  // Headers the upload URL was signed with. putPack accepts just a few names and refuses the pack
  // if it meets another.
  std::map<std::string, std::string> Headers;
};

base::Status DecodeJSON(base::ObjectReader& r, packCreateAnswer& v) {
  r.Field("id", v.ID);
  r.Field("upload_url", v.UploadURL);
  r.Field("headers", v.Headers);
  return r.Finish();
}

// Decides whether pack bytes may go to this URL. Any https host will do, but plain http is limited
// to this machine. User info and fragments are refused in either case.
bool validSignedUploadURL(std::string_view raw) {
  auto u = base::ParseURL(raw);
  // The raw text is searched for # as well, because a URL that ends in a bare # has an empty
  // fragment once parsed and would pass the other two tests.
  if (!u || !u->IsAbs() || u->Host.empty() || u->User || !u->Fragment.empty() || !u->RawFragment.empty() ||
      raw.find('#') != std::string_view::npos) {
    return false;
  }
  if (u->Scheme == "https") return true;
  if (u->Scheme != "http") return false;
  std::string host = u->Hostname();
  if (host == "localhost") return true;
  // Any other spelling of localhost is refused; a loopback IP literal is fine.
  if (base::EqualFold(host, "localhost")) return false;
  bool literal = !host.empty() && std::all_of(host.begin(), host.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || ch == '.' || ch == ':' || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
  }) && host.find_first_of(".:") != std::string::npos;
  return literal && isLoopbackHost(u->Host);
}

// The pack bytes as a request body that counts what the transport reads.
class countingReader : public http::BodyReader {
 public:
  // Keeps references, so the pack and the counter must outlive the request.
  countingReader(const std::string& data, std::atomic<int64_t>& sent) : data_(data), sent_(sent) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // At the end of the data n becomes 0, and returning 0 is what ends the body.
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    // Atomic because the ticker's task reads the count while the transport is still adding to it.
    sent_.fetch_add(static_cast<int64_t>(n));
    return n;
  }

 private:
  const std::string& data_;
  std::atomic<int64_t>& sent_;
  size_t pos_ = 0;
};

// Reports "transfer" every 250 ms while a pack is sent; stopped and joined
// on every way out of the transfer.
class packTicker {
 public:
  packTicker(const WorkspaceUploadProgress& progress, const base::Context& ctx, int64_t count, int64_t total,
             const std::atomic<int64_t>& sent, Clock::time_point start)
      : task_(ctx) {
    if (!progress) return;
    // Without a thread to spare the transfer goes without ticks.
    (void)task_.Spawn([&progress, count, total, &sent, start](const base::Context& tctx) {
      while (tctx.Sleep(milliseconds(250))) progress("transfer", count, std::min(sent.load(), total), since(start));
      return base::Ok();
    });
  }

  // Waiting after the cancel guarantees that no transfer tick arrives after Stop has returned, so
  // transfer_done can be reported last.
  void Stop() {
    task_.Cancel();
    (void)task_.Wait();  // the ticks are all it does
  }

 private:
  base::TaskGroup task_;
};

// Makes one attempt at the PUT. On failure, retry tells the caller whether another attempt can
// help; it stays false for a pack or header that would be refused again.
base::Status putPack(const HTTPClient& put, const base::Context& ctx, const std::string& url,
                     const std::map<std::string, std::string>& signedHeaders, const std::string& data,
                     std::atomic<int64_t>& sent, bool& retry) {
  retry = false;
  Request req;
  req.Method = "PUT";
  req.URL = url;
  for (const auto& [k, v] : signedHeaders) {
    if (base::EqualFold(k, "content-type") || base::EqualFold(k, "x-amz-checksum-sha256")) {
      req.Headers.Set(k, v);
    } else if (base::EqualFold(k, "content-length")) {
      // The length is compared and not copied, since the request takes its own from Source.Length.
      // A different value means that the URL was signed for another pack.
      if (v != std::to_string(data.size())) return base::Fail("signed pack size mismatch");
    } else {
      return base::Fail("unsupported signed upload header");
    }
  }
  req.Source.Length = data.size();
  // Each opening starts a new reader at the first byte and sets the count back to zero, so a body
  // that is sent again is not counted twice.
  req.Source.Open = [&data, &sent]() -> base::Result<std::unique_ptr<http::BodyReader>> {
    sent.store(0);
    return std::make_unique<countingReader>(data, sent);
  };
  req.MaxBodyBytes = 4096;
  req.MaxErrorBodyBytes = 4096;
  auto resp = put.Do(ctx, std::move(req));
  if (!resp) {
    // Without any response the outcome is unknown, so the same bytes may be sent again to the same
    // URL.
    retry = true;
    return base::Fail("pack transfer failed");
  }
  if (resp->StatusCode >= 200 && resp->StatusCode <= 299) return base::Ok();
  // Too many requests and server errors may pass with time. Other statuses, redirects and the
  // remaining 4xx among them, are final.
  retry = resp->StatusCode == 429 || resp->StatusCode >= 500;
  return base::Failf("pack transfer failed: {}", resp->Status);
}

// HMAC-SHA256 over a message given in pieces: one pass over a blob, which
// is never joined to the head of the message.
class proofMAC {
 public:
  // If the algorithm cannot be fetched both pointers stay null. Init then reports failure, and the
  // destructor is still fine because OpenSSL's free functions accept null.
  proofMAC() : mac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)), ctx_(mac_ != nullptr ? EVP_MAC_CTX_new(mac_) : nullptr) {}
  ~proofMAC() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  proofMAC(const proofMAC&) = delete;
  proofMAC& operator=(const proofMAC&) = delete;

  // Starts a new message with a new key, so one object can serve many blobs in turn. It also
  // clears a failure left by the message before.
  bool Init(const std::string& key) {
    // OpenSSL takes the digest name through a non-const pointer, hence a local array and not a
    // literal. The length 0 asks it to measure the string itself.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    ok_ = ctx_ != nullptr &&
          EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1;
    return ok_;
  }
  void Update(std::string_view data) {
    // After one failure the later pieces are skipped and ok_ stays false, so callers may ignore
    // errors here and learn of them in Final.
    ok_ = ok_ && EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  }
  base::Result<std::string> Final() {
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t outLen = 0;
    if (!ok_ || EVP_MAC_final(ctx_, out, &outLen, sizeof(out)) != 1) return base::Fail("compute blob possession proof");
    return std::string(reinterpret_cast<const char*>(out), outLen);
  }

 private:
  EVP_MAC* mac_;
  EVP_MAC_CTX* ctx_;
  bool ok_ = false;
};

// The proof's key and the message's head; the blob's bytes follow the head.
base::Status startProof(proofMAC& mac, std::string_view nonce, std::string_view sha, int64_t size) {
  // The length is tested first so that only a full 64-digit nonce reaches the decoder; the result
  // must be 32 bytes.
  auto key = nonce.size() == 64 ? base::HexDecode(nonce) : base::Result<std::string>(base::Fail("bad"));
  if (!key || key->size() != 32) return base::Fail("invalid blob challenge nonce");
  // The head is the label, the lower-case hash and the decimal size, each followed by a zero byte.
  // The zero bytes keep the fields apart: a size of 12 is hashed as the characters 1 and 2 and a
  // zero. The service must build the same bytes, so order and spelling cannot change on one side
  // alone.
  std::string head(workspaceProofLabel());
  head.push_back('\0');
  head += base::ToLower(sha);
  head.push_back('\0');
  head += std::to_string(size);
  head.push_back('\0');
  if (!mac.Init(*key)) return base::Fail("compute blob possession proof");
  mac.Update(head);
  return base::Ok();
}

// Blobs are read through one buffer of 256 KiB, so proving a large file does not require holding
// it in memory.
constexpr size_t kProofReadPiece = size_t(256) << 10;

// Declared bytes of the blobs compressed ahead of an answer, and how many
// answers' worth of blobs that may cover: one, since compressing further
// ahead runs beside every pack's check, which on a busy machine then waits
// for the processor.
constexpr int64_t kAheadBytes = int64_t(8) << 20;
constexpr int64_t kAheadAnswers = 1;

// The blobs the service will likely ask for in its next answers, to be
// compressed while it reads the description, checks the packs of the
// answer before or finalizes. It lists what it lacks in path order, at most
// the verification limit at a time, from the first path it still lacks: so
// the blobs of the paths after the last one it has asked for, that it has
// not asked for yet (the first ones described, before any answer).
class nextMissing {
 public:
  nextMissing(std::vector<const sourcesnapshot::Entry*> described, const WorkspaceBlobs& blobs)
      : byPath_(std::move(described)), blobs_(blobs) {
    // The service lists in path order, so the guess depends on this sort. The order in which the
    // caller gave the entries has no meaning here.
    std::sort(byPath_.begin(), byPath_.end(), [](const auto* a, const auto* b) { return a->Path < b->Path; });
    firstAt_.reserve(byPath_.size());
    // When several paths share a hash, emplace keeps the first index. The views point into the
    // entries, which must therefore outlive this object.
    for (size_t i = 0; i < byPath_.size(); ++i) firstAt_.emplace(byPath_[i]->Hash, i);
  }

  // Records an answer's missing blobs.
  void Asked(const std::vector<workspaceMissing>& asked) {
    for (const auto& m : asked) {
      auto it = firstAt_.find(m.SHA);
      if (it == firstAt_.end()) continue;
      // Stores the view held by firstAt_ and not m.SHA, because the answer's own strings may be
      // gone before the next lookup.
      asked_.insert(it->first);
      // Moves the start past the furthest blob asked for and never back. After an answer listing
      // indexes 0 to 255, for example, the next search begins at 256.
      from_ = std::max(from_, it->second + 1);
    }
  }

  // The likely next ones, their sizes within budget.
  std::vector<workspaceMissing> Next(int64_t budget) const {
    std::vector<workspaceMissing> next;
    std::unordered_set<std::string_view> listed;
    for (size_t i = from_; i < byPath_.size() && static_cast<int64_t>(next.size()) < kAheadAnswers * kVerificationLimit;
         ++i) {
      std::string_view hash = byPath_[i]->Hash;
      // Skips blobs already asked for, and a second path with the same content, since one copy of
      // a blob serves both.
      if (asked_.contains(hash) || !listed.insert(hash).second) continue;
      auto size = blobs_.Size(hash);
      // Stops here and does not look for a smaller blob, so the list stays in path order without a
      // gap. With 8 MiB to spend and blobs of 5, 4 and 1 MiB, only the first is listed.
      if (!size || *size > budget) break;
      budget -= *size;
      next.push_back(workspaceMissing{std::string(hash), *size, ""});
    }
    return next;
  }

 private:
  std::vector<const sourcesnapshot::Entry*> byPath_;
  const WorkspaceBlobs& blobs_;
  std::unordered_map<std::string_view, size_t> firstAt_;
  std::unordered_set<std::string_view> asked_;
  size_t from_ = 0;
};

}  // namespace

std::string_view workspaceProofLabel() {
  // The label is part of what is authenticated, so a build with a label of another length is
  // stopped at compile time.
  static_assert(std::string_view(build::kWorkspaceProofLabel).size() == 25, "the proof label is 25 bytes");
  return build::kWorkspaceProofLabel;
}

// The proof for a blob already in memory, as 64 lower- or upper-case-independent hex digits' worth
// of MAC. The size enters the message as given and is not compared with the length of data.
base::Result<std::string> blobPossessionResponse(std::string_view nonce, std::string_view sha, int64_t size,
                                                 std::string_view data) {
  proofMAC mac;
  VELMOR_TRY(startProof(mac, nonce, sha, size));
  mac.Update(data);
  VELMOR_ASSIGN(std::string raw, mac.Final());
  return base::HexEncode(raw);
}

base::Result<std::set<std::string>> proveWorkspaceBlobs(const Client& c, const base::Context& ctx,
                                                        std::string_view token, const WorkspaceContents& contents,
                                                        const std::vector<workspaceMissing>& missing) {
  // The temporary wrapper lives until the call returns, which is as long as the other overload
  // uses it.
  return proveWorkspaceBlobs(c, ctx, token, MemoryWorkspaceBlobs(contents), missing);
}

// Returns the hashes that the service agreed to reuse. Each batch takes two requests, one to fetch
// challenges and one to answer them, and an error in any batch discards the results of all.
base::Result<std::set<std::string>> proveWorkspaceBlobs(const Client& c, const base::Context& ctx,
                                                        std::string_view token, const WorkspaceBlobs& blobs,
                                                        const std::vector<workspaceMissing>& missing) {
  std::set<std::string> reused;
  std::vector<char> scratch(kProofReadPiece);
  proofMAC mac;
  size_t i = 0;
  while (i < missing.size()) {
    size_t j = i;
    int64_t declared = 0;
    // The test for j equal to i always admits the first blob, so the loop advances even when that
    // blob alone is over the limit. With 40, 30 and 10 MiB, the first batch holds 40, because 70
    // would exceed 64, and the second holds 30 and 10.
    while (j < missing.size() && j - i < kProofBatchBlobs &&
           (j == i || declared + missing[j].Size <= kProofBatchBytes)) {
      declared += missing[j].Size;
      ++j;
    }
    std::unordered_map<std::string, int64_t> batch;
    base::JSON files = base::JSON::array();
    for (size_t k = i; k < j; ++k) {
      batch.emplace(missing[k].SHA, missing[k].Size);
      files.push_back(base::JSON{{"sha256", missing[k].SHA}, {"size", missing[k].Size}});
    }
    i = j;

    challengeAnswer ch;
    VELMOR_TRY(postDecoded(c, ctx, "/v1/repositories/proofs", base::JSON{{"action", "challenge"}, {"files", files}},
                           token, ch));
    // One challenge is expected for each distinct hash, and the algorithm name must match, as the
    // message layout in startProof belongs to it.
    if (ch.Algorithm != "hmac-sha256-full-file-v1" || ch.Challenges.size() != batch.size()) {
      return base::Fail("invalid blob challenge response");
    }
    std::unordered_set<std::string> seenHash, seenID;
    base::JSON proofs = base::JSON::array();
    for (const auto& one : ch.Challenges) {
      auto it = batch.find(one.SHA);
      // Each challenge must name a requested blob with its declared size, and neither a hash nor
      // an ID may come twice. Together with the equal counts above, this means that each requested
      // blob is challenged exactly once.
      if (it == batch.end() || it->second != one.Size || one.ID.size() != 36 || !seenHash.insert(one.SHA).second ||
          !seenID.insert(one.ID).second) {
        return base::Fail("blob challenge does not match requested content");
      }
      auto size = blobs.Size(one.SHA);
      // The size is compared again before reading, because it goes into the head of the message
      // ahead of the content.
      if (!size || *size != one.Size) return base::Fail("blob challenge content unavailable");
      VELMOR_TRY(startProof(mac, one.Nonce, one.SHA, one.Size));
      // Content that changed since it was recorded gives a proof the
      // service does not acknowledge, and the blob goes in a pack, where
      // its hash is checked.
      base::Status read = blobs.Read(ctx, one.SHA, scratch, [&mac](std::string_view piece) -> base::Status {
        mac.Update(piece);
        return base::Ok();
      });
      if (!read) return base::Wrapped(read.error(), "blob challenge content unavailable");
      VELMOR_ASSIGN(std::string raw, mac.Final());
      proofs.push_back(base::JSON{{"id", one.ID}, {"response", base::HexEncode(raw)}});
    }

    proveAnswer ack;
    VELMOR_TRY(postDecoded(c, ctx, "/v1/repositories/proofs", base::JSON{{"action", "prove"}, {"proofs", proofs}},
                           token, ack));
    std::unordered_set<std::string> acknowledged;
    for (const auto& h : ack.Reused) {
      // The service may confirm just blobs from this batch, and each one once. Anything else would
      // make the caller leave out content that was never proven.
      if (!batch.contains(h) || !acknowledged.insert(h).second) {
        return base::Fail("invalid reused blob acknowledgement");
      }
      reused.insert(h);
    }
  }
  return reused;
}

// Sends one pack in three steps: create a session, PUT the bytes to the signed URL, then ask the
// service to verify them. Returns the compressed size, and only after that verification was
// confirmed.
base::Result<int64_t> uploadWorkspacePack(const Client& c, const WorkspaceUploadProgress& progress,
                                          const base::Context& parent, std::string_view token,
                                          const std::string& data, const std::vector<workspacePackEntry>& entries) {
  // The 15 minutes cover the whole session, with its retries and the closing request, and not each
  // step separately.
  auto [ctx, cancel] = base::Context::WithTimeout(parent, std::chrono::minutes(15));
  struct cancelOnExit {
    base::Context::CancelFunc& f;
    // Runs on every return, including the early ones taken by VELMOR_TRY, so the derived context
    // is released in each case.
    ~cancelOnExit() { f(); }
  } cancelGuard{cancel};

  base::JSON list = base::JSON::array();
  for (const auto& e : entries) {
    // Offset and length give the blob's place in the compressed pack, whereas size is that of its
    // content.
    list.push_back(base::JSON{{"sha256", e.SHA}, {"size", e.Size}, {"byte_offset", e.Offset}, {"length", e.Length}});
  }
  base::JSON create{{"action", "create"},
                    {"sha256", sourcesnapshot::Digest(data)},
                    {"compressed_size", static_cast<int64_t>(data.size())},
                    {"entries", std::move(list)}};
  packCreateAnswer session;
  VELMOR_TRY(postDecoded(c, ctx, "/v1/repositories/packs", create, token, session));
  // Both parts of the session are checked before any content leaves: where the bytes go, and the
  // ID that is sent back to complete the pack.
  if (!validSignedUploadURL(session.UploadURL)) return base::Fail("invalid signed pack upload destination");
  if (!workspaceID(session.ID)) return base::Fail("invalid pack upload session");

  // The object store gets only the signed request: no service headers, no
  // bearer token, no redirect followed.
  std::shared_ptr<HTTPClient> shared = c.HTTP ? c.HTTP : NewHTTPClient();
  // Shares the transport of the service client but nothing else of it, and sets a timeout matching
  // the context's.
  HTTPClient put(shared->transport(), {.Timeout = std::chrono::minutes(15)});

  const auto count = static_cast<int64_t>(entries.size());
  const auto total = static_cast<int64_t>(data.size());
  report(progress, "transfer_total", count, total, milliseconds(0));
  auto start = Clock::now();
  std::atomic<int64_t> sent{0};
  // Declared after sent, so it is destroyed first. On an early return its task has ended before
  // the counter it reads goes away.
  packTicker ticker(progress, ctx, count, total, sent, start);

  base::Status last;
  static constexpr milliseconds kWaits[] = {milliseconds(0), milliseconds(300), milliseconds(600)};
  // Up to three attempts, with pauses of 300 and then 600 ms; the first entry of kWaits is not
  // used. A cancelled context ends the pause and the upload with it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      VELMOR_TRY(ctx.Sleep(kWaits[attempt]));
    }
    // The count of a failed attempt must not show up in the ticks of the next one.
    sent.store(0);
    bool retry = false;
    last = putPack(put, ctx, session.UploadURL, session.Headers, data, sent, retry);
    // A status converts to true on success, so this leaves the loop both when the pack is through
    // and when trying again is pointless.
    if (last || !retry) break;
  }
  if (!last) return base::Fail(last.error());

  // Has to come before the next report; otherwise a late transfer tick could follow transfer_done.
  ticker.Stop();
  report(progress, "transfer_done", count, total, since(start));
  report(progress, "pack_verify", count, total, milliseconds(0));

  JSONValue done;
  VELMOR_TRY(c.postJSON(ctx, "/v1/repositories/packs", base::JSON{{"action", "complete"}, {"id", session.ID}}, token,
                        &done));
  auto it = done.is_object() ? done.find("complete") : done.end();
  // A successful status does not suffice. The body must be an object whose complete member is the
  // boolean true, and a missing member or another type counts as a failure.
  if (!done.is_object() || it == done.end() || !it->is_boolean() || !it->get<bool>()) {
    return base::Fail("Velmor did not confirm pack verification");
  }
  return total;
}

const base::Error& ErrWorkspaceRepositoryChanged() {
  // A single static value, so each use refers to the same sentinel error.
  static const base::Error e = base::Error::Sentinel("workspace repository changed");
  return e;
}

base::Result<WorkspaceTree> UploadWorkspaceIncremental(const Client& c, const base::Context& ctx,
                                                       std::string_view token, std::string_view repository,
                                                       const std::vector<sourcesnapshot::Entry>& entries,
                                                       const WorkspaceContents& contents,
                                                       const WorkspaceTree* previous,
                                                       const WorkspaceUploadProgress& progress) {
  return UploadWorkspaceIncremental(c, ctx, token, repository, entries, MemoryWorkspaceBlobs(contents), previous,
                                    progress);
}

// Runs the whole exchange and returns the new tree, which the caller can pass as previous next
// time. Progress is reported at each stage.
base::Result<WorkspaceTree> UploadWorkspaceIncremental(const Client& c, const base::Context& ctx,
                                                       std::string_view token, std::string_view repository,
                                                       const std::vector<sourcesnapshot::Entry>& entries,
                                                       const WorkspaceBlobs& blobs, const WorkspaceTree* previous,
                                                       const WorkspaceUploadProgress& progress) {
  const auto begin = Clock::now();
  const int64_t n = static_cast<int64_t>(entries.size());
  // Kept as a function because it is needed in two places: for a first upload, and when the
  // service no longer accepts the base snapshot.
  auto fullDescription = [&] {
    base::JSON files = base::JSON::array();
    for (const auto& e : entries) files.push_back(fileRecord(e, blobs));
    return base::JSON{{"files", std::move(files)},
                      {"repository", std::string(repository)},
                      {"verification_limit", kVerificationLimit},
                      {"protocol", "packs-v1"}};
  };

  // Both earlier IDs must be well formed to build on them. Otherwise the tree is described whole,
  // as if there were no previous one.
  bool incremental = previous != nullptr && workspaceID(previous->RepositoryID) && workspaceID(previous->SnapshotID);
  base::JSON description;
  int64_t described = n;
  std::vector<const sourcesnapshot::Entry*> upserted;  // of an incremental description
  if (incremental) {
    std::unordered_map<std::string_view, const sourcesnapshot::Entry*> before;
    before.reserve(previous->Entries.size());
    for (const auto& e : previous->Entries) before[e.Path] = &e;
    base::JSON upserts = base::JSON::array();
    for (const auto& e : entries) {
      auto it = before.find(e.Path);
      // A change of mode alone also counts as a change, even though the content is the same.
      if (it == before.end() || it->second->Hash != e.Hash || it->second->Mode != e.Mode) {
        upserts.push_back(fileRecord(e, blobs));
        upserted.push_back(&e);
      }
      // Paths found in the new tree are taken out, so what remains in before has been deleted.
      // With a and b before, and a changed b and a new c now, the upserts are b and c and the
      // delete is a.
      if (it != before.end()) before.erase(it);
    }
    base::JSON deletes = base::JSON::array();
    for (const auto& [path, e] : before) deletes.push_back(std::string(path));
    // Has to be read before upserts is moved into the description on the next line.
    described = static_cast<int64_t>(upserts.size());
    description = base::JSON{{"repository_id", previous->RepositoryID},
                             {"base_snapshot_id", previous->SnapshotID},
                             {"upserts", std::move(upserts)},
                             {"deletes", std::move(deletes)},
                             {"verification_limit", kVerificationLimit},
                             {"protocol", "packs-v1"}};
  } else {
    description = fullDescription();
  }

  // Only a description of more blobs than one answer lists leads to more
  // than one answer to look ahead of.
  workspacePackAhead ahead;
  std::optional<nextMissing> likelyNext;
  auto lookAhead = [&] {
    // Clears the guesses of an earlier call, since the fallback below describes other files than
    // the incremental attempt did.
    likelyNext.reset();
    ahead.Upcoming.clear();
    // With at most 256 blobs described, the first answer can already list all that is missing, and
    // nothing is left to guess.
    if (described <= kVerificationLimit) return;
    std::vector<const sourcesnapshot::Entry*> all;
    if (!incremental) {
      all.reserve(entries.size());
      for (const auto& e : entries) all.push_back(&e);
    }
    // The changed entries are moved away here. That is fine for a second call, because incremental
    // is false by then and all entries are used.
    likelyNext.emplace(incremental ? std::move(upserted) : std::move(all), blobs);
    ahead.Upcoming = likelyNext->Next(kAheadBytes);
  };

  report(progress, "manifest_start", described, 0, milliseconds(0));
  auto describeStart = Clock::now();
  workspaceUpload answer;
  // Must come before the request, so that compression can use the time the service spends reading
  // the description.
  lookAhead();
  base::Status st = compressAheadWhile(ctx, blobs, ahead, [&] {
    return postDecoded(c, ctx, "/v1/repositories", description, token, answer);
  });
  if (!st && previous != nullptr) {
    const auto* re = st.error().As<ResponseError>();
    // Status 410 means that the base snapshot is gone. The whole tree is then described once, and
    // a second failure is returned as it is.
    if (re != nullptr && re->StatusCode == 410) {
      // Reset so that nothing from the failed attempt can remain in fields the next answer leaves
      // out.
      answer = workspaceUpload{};
      described = n;
      incremental = false;
      lookAhead();
      st = compressAheadWhile(ctx, blobs, ahead, [&] {
        return postDecoded(c, ctx, "/v1/repositories", fullDescription(), token, answer);
      });
    }
  }
  report(progress, "manifest", described, 0, since(describeStart));
  if (!st) return base::Fail(st.error());

  int64_t sentBlobs = 0, sentBytes = 0;
  // Allows two passes for each 256 entries, rounded up, plus ten. For 600 entries that is 2 * 3 +
  // 10 = 16, and an empty tree still gets 10. The bound keeps a service that never completes from
  // holding the loop forever.
  const int64_t passes = 2 * ((n + 255) / 256) + 10;
  for (int64_t pass = 0; pass < passes; ++pass) {
    if (!workspaceID(answer.RepositoryID) || !workspaceID(answer.SnapshotID)) {
      return base::Fail("invalid workspace upload identity");
    }
    // A previous tree ties the upload to its repository. The separate error lets a caller tell
    // this case from other failures.
    if (previous != nullptr && !previous->RepositoryID.empty() && answer.RepositoryID != previous->RepositoryID) {
      return base::Fail(ErrWorkspaceRepositoryChanged());
    }
    if (answer.Complete) {
      // An answer cannot be complete and still lack blobs, so this contradiction is an error and
      // not a success.
      if (!answer.Missing.empty()) return base::Fail("inconsistent upload");
      report(progress, "complete", sentBlobs, sentBytes, since(begin));
      return WorkspaceTree{answer.RepositoryID, answer.SnapshotID, entries};
    }
    // Nothing missing and not complete makes sense only while the service is still checking; that
    // case passes on to the finalize below.
    if (answer.Missing.empty() && !answer.Checking) return base::Fail("incomplete upload without missing blobs");
    for (const auto& m : answer.Missing) {
      auto size = blobs.Size(m.SHA);
      // The service may ask just for content held here, with the size known here and at the
      // expected path. This is tested before any proof or pack is made.
      if (!size || *size != m.Size || m.URL != std::string(kBlobURLPrefix) + m.SHA) {
        return base::Fail("unexpected upload request");
      }
    }
    std::vector<workspaceMissing> missing = std::move(answer.Missing);
    // An answer short of the limit listed the last of what is missing.
    ahead.Upcoming.clear();
    if (likelyNext) {
      // Told before proofs shrink the list, because the position of the next guess depends on all
      // that was asked for, not on what will be sent.
      likelyNext->Asked(missing);
      if (static_cast<int64_t>(missing.size()) >= kVerificationLimit) ahead.Upcoming = likelyNext->Next(kAheadBytes);
    }
    if (!missing.empty() && answer.PackURL != kPackURL) {
      return base::Fail("server does not support pack uploads; update the SaaS before retrying");
    }
    // Proofs are a saving and not a duty: without the expected path, all missing blobs simply go
    // into packs.
    if (!missing.empty() && answer.ProofURL == kProofURL) {
      report(progress, "proof_start", static_cast<int64_t>(missing.size()), 0, milliseconds(0));
      auto proofStart = Clock::now();
      auto reused = proveWorkspaceBlobs(c, ctx, token, blobs, missing);
      if (!reused) {
        return base::Fail(
            base::Error::Wrapf(reused.error(), "content verification failed: " + reused.error().message()));
      }
      if (ctx.Done()) return base::Fail(ctx.Err());
      int64_t removed = 0, removedBytes = 0;
      // Proven blobs need no transfer and leave the list. If all of them were proven, no pack is
      // made and finalize follows directly.
      std::erase_if(missing, [&](const workspaceMissing& m) {
        if (!reused->contains(m.SHA)) return false;
        ++removed;
        removedBytes += m.Size;
        return true;
      });
      report(progress, "proofs", removed, removedBytes, since(proofStart));
    }
    // Copies, because finalize replaces answer while these are still needed, for its path and for
    // the comparison after it.
    const std::string repoID = answer.RepositoryID, snapID = answer.SnapshotID;
    auto finalize = [&]() -> base::Status {
      std::string finalizePath = "/api/v1/repositories/" + repoID + "/snapshots/" + snapID + "/finalize";
      // An empty URL is accepted, but one that is present must be the path built here. The check
      // has to precede the reset of answer.
      if (!answer.Finalize.empty() && answer.Finalize != finalizePath) return base::Fail("unexpected finalize URL");
      report(progress, "finalize_start", 0, 0, milliseconds(0));
      auto finalizeStart = Clock::now();
      answer = workspaceUpload{};
      // Dropping the first four characters removes /api, so the request goes to /v1/repositories
      // and so on.
      base::Status fin = postDecoded(c, ctx, finalizePath.substr(4) + "?verification_limit=256",
                                     base::JSON::object(), token, answer);
      report(progress, "finalize", 0, 0, since(finalizeStart));
      return fin;
    };
    if (!missing.empty()) {
      if (answer.PackURL != kPackURL) {
        return base::Fail("server does not support pack uploads; update the SaaS before retrying");
      }
      // The finalize runs while the blobs likely asked for next are still
      // compressed, instead of after the compressors have stopped.
      VELMOR_TRY(visitWorkspacePacks(
          ctx, missing, blobs,
          [&](const std::string& data, const auto& packEntries) -> base::Status {
            VELMOR_ASSIGN(int64_t bytes, uploadWorkspacePack(c, progress, ctx, token, data, packEntries));
            // The totals grow only after a pack was confirmed. Blobs are counted singly, while
            // bytes are those of the compressed pack.
            sentBlobs += static_cast<int64_t>(packEntries.size());
            sentBytes += bytes;
            return base::Ok();
          },
          &ahead, finalize));
    } else {
      VELMOR_TRY(finalize());
    }
    // The new answer must be about the same snapshot; otherwise the next pass would send content
    // to another one.
    if (answer.RepositoryID != repoID || answer.SnapshotID != snapID) return base::Fail("upload identity changed");
  }
  // Reached when the passes are used up without a complete answer.
  return base::Fail("workspace upload did not complete");
}

// Uploads the tree whole, with no earlier snapshot and no progress reports, and returns the
// repository ID followed by the snapshot ID.
base::Result<std::pair<std::string, std::string>> UploadWorkspaceTree(
    const Client& c, const base::Context& ctx, std::string_view token, std::string_view repository,
    const std::vector<sourcesnapshot::Entry>& entries, const WorkspaceContents& contents) {
  VELMOR_ASSIGN(WorkspaceTree tree, UploadWorkspaceIncremental(c, ctx, token, repository, entries, contents, nullptr, {}));
  return std::make_pair(std::move(tree.RepositoryID), std::move(tree.SnapshotID));
}

}  // namespace velmor::ferrowick
