/*
 * Takes in repository contents by snapshot. Describing a tree stores a snapshot and answers with
 * the blobs the account does not hold yet; the client supplies them by proving it has content the
 * server already stores, or by registering a pack and uploading it, and finalize then asks again
 * what is missing. The route handlers share one RepoState behind one mutex, where blobs are stored
 * once for all accounts but held per account. Pack bodies go to a second StandIn server owned by
 * that state, so the routes must be registered before UploadServer is used.
 */
#include "standin/repositories.h"

#include <zlib.h>

#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/build_config.h"
#include "base/crypto.h"
#include "base/text.h"
#include "standin/accounts.h"
#include "standin/replies.h"

namespace velmor::standin {

namespace {

// One file of a tree. The size is that of the plain contents, not of the compressed ones.
struct TreeFile {
  std::string sha;
  int64_t size = 0;
  std::string mode;
};

// The snapshot's ID is a hash over its files, so under one ID the files stay the same and only
// complete and firstUnheld move.
struct Snapshot {
  std::map<std::string, TreeFile> files;  // by path
  bool complete = false;
  // Every file before this path is held by the repository's account. What
  // an account holds only grows, so each answer walks on from here: a tree
  // of n files sent in rounds costs n lookups, not n per round.
  std::string firstUnheld;
};

// The account is compared on later requests, so that one account cannot reach another's repository
// by its ID. The identity goes into each snapshot ID.
struct Repository {
  std::string account;
  std::string identity;
  std::map<std::string, Snapshot> snapshots;
};

// Ties a nonce to one account, blob and claimed size. It is used up by the first attempt to answer
// it.
struct Challenge {
  std::string account;
  std::string sha;
  int64_t size = 0;
  std::string nonce;
};

// offset and length locate one gzip member inside the compressed pack; size is what that member
// inflates to.
struct PackEntry {
  std::string sha;
  int64_t size = 0, offset = 0, length = 0;
};

// sha and compressedSize describe the pack body as uploaded, before any inflating. received turns
// true only once an upload has passed its checks.
struct Pack {
  std::string account;
  std::string sha;
  int64_t compressedSize = 0;
  std::vector<PackEntry> entries;
  bool received = false;
};

// A blob as its pack member brought it: checked on arrival and inflated
// again only for a proof, so that the stand-in holds the compressed bytes.
struct StoredBlob {
  int64_t size = 0;
  std::string member;  // one gzip member
};

struct RepoState {
  std::mutex mu;
  std::map<std::string, StoredBlob> blobs;                   // every blob received, any account
  std::map<std::string, std::set<std::string>> available;    // account -> blobs it sent or proved
  std::map<std::string, Repository> repos;
  std::map<std::string, Challenge> challenges;
  std::map<std::string, Pack> packs;
  // Request body bytes by endpoint: describe, finalize, proofs, packs and upload. Refused requests
  // count too.
  std::map<std::string, int64_t> bodyBytes;
  // Each upload takes the front reply, if there is one, in place of the normal handling.
  std::vector<Reply> uploadScript;
  // Each pack creation takes the front URL, if there is one, in place of the generated one.
  std::vector<std::string> urlScript;
  std::mt19937_64 rng{std::random_device{}()};
  int64_t packCounter = 0;
  // Declared last: stopped first, before the state its handlers use goes.
  std::unique_ptr<StandIn> upload;
};

std::shared_ptr<RepoState> repoState(StandIn& s) { return s.State<RepoState>(); }

// Inflated contents are hashed this much at a time.
constexpr std::size_t kInflatePiece = 256 * 1024;

// The service challenges at most this many blobs per request.
constexpr size_t kProofBatchBlobs = 64;

// The caller holds st.mu, as the generator is shared. The result has two digits per byte: 16 bytes
// give 32 characters.
std::string randomHex(RepoState& st, size_t bytes) {
  std::string raw;
  for (size_t i = 0; i < bytes; ++i) raw.push_back(static_cast<char>(st.rng() & 0xff));
  return base::HexEncode(raw);
}

// The caller's account: a login, else an anonymous review token as its own
// account; "" without a token.
std::string callerAccount(StandIn& s, const RecordedRequest& req) {
  std::string token = req.BearerToken();
  if (token.empty()) return {};
  std::string acct = TokenAccount(s, token);
  // Hashing gives the same review token the same account each time, without using the token itself
  // as a map key. The prefix marks such accounts as not being logins.
  return acct.empty() ? "anonymous:" + base::Sha256Hex(token) : acct;
}

// The map yields files in path order, so the ID does not depend on the order in which they were
// sent: a full description and a delta that lead to the same tree get the same ID. The ID is a
// hash of the written JSON, so a change to the members or the escaping changes every ID.
std::string snapshotID(const std::string& identity, const std::map<std::string, TreeFile>& files) {
  base::JSON list = base::JSON::array();
  for (const auto& [path, f] : files) {
    list.push_back(base::JSON{{"path", path}, {"sha256", f.sha}, {"size", f.size}, {"mode", f.mode}});
  }
  base::JSON doc{{"repository", base::TrimSpace(identity)}, {"files", std::move(list)}};
  return base::Sha256Hex(base::Write(doc, {.escape_html = false}));
}

// Presence is tested before type, so a missing member is not indexed. The hash is checked for its
// length of 64 only. After false, path and f may already be overwritten, so the callers drop them.
bool readFile(const base::JSON& j, std::string& path, TreeFile& f) {
  if (!j.is_object() || !j.contains("path") || !j["path"].is_string() || !j.contains("sha256") ||
      !j["sha256"].is_string() || !j.contains("size") || !j["size"].is_number_integer() || !j.contains("mode") ||
      !j["mode"].is_string()) {
    return false;
  }
  path = j["path"].get<std::string>();
  f.sha = j["sha256"].get<std::string>();
  f.size = j["size"].get<int64_t>();
  f.mode = j["mode"].get<std::string>();
  return f.size >= 0 && f.sha.size() == 64;
}

// The describe and finalize answer: complete, or the next missing blobs
// (at most limit).
Reply snapshotAnswer(RepoState& st, const std::string& account, const std::string& repoID, const std::string& snapID,
                     int64_t limit) {
  // The caller holds st.mu and has made sure that the repository and the snapshot exist; the
  // indexing here would otherwise create empty ones.
  Snapshot& snap = st.repos[repoID].snapshots[snapID];
  const auto& have = st.available[account];
  // Skips the leading run of held files. With files a, b and c and only a held, the walk stops at
  // b and the next answer starts there. Held files after b are passed over in the loop below.
  auto from = snap.files.lower_bound(snap.firstUnheld);
  while (from != snap.files.end() && have.contains(from->second.sha)) ++from;
  // When everything is held there is no such path; the old mark stays, which is still correct and
  // only costs a longer walk.
  if (from != snap.files.end()) snap.firstUnheld = from->first;
  base::JSON missing = base::JSON::array();
  std::set<std::string> listed;
  bool heldElsewhere = false;
  for (; from != snap.files.end(); ++from) {
    const TreeFile& f = from->second;
    // Two paths with the same contents need one upload, so a blob is listed once and counts once
    // against the limit.
    if (have.contains(f.sha) || listed.contains(f.sha)) continue;
    // The limit must be at least 1, as both callers ensure: with 0 the list would stay empty and
    // an unfinished snapshot would pass as complete.
    if (static_cast<int64_t>(listed.size()) >= limit) break;
    listed.insert(f.sha);
    // True when a blob listed in this answer has already been received, though this account has
    // neither sent nor proved it.
    heldElsewhere = heldElsewhere || st.blobs.contains(f.sha);
    missing.push_back(
        base::JSON{{"sha256", f.sha}, {"size", f.size}, {"upload_url", "/api/v1/repositories/blobs/" + f.sha}});
  }
  snap.complete = missing.empty();
  base::JSON j{{"repository_id", repoID}, {"snapshot_id", snapID}, {"complete", snap.complete}};
  if (!snap.complete) {
    j["missing"] = std::move(missing);
    j["pack_url"] = "/api/v1/repositories/packs";
    // Proofs only pay when the service holds some of the content already.
    if (heldElsewhere) j["proof_url"] = "/api/v1/repositories/proofs";
    j["finalize_url"] = "/api/v1/repositories/" + repoID + "/snapshots/" + snapID + "/finalize";
  }
  return JSONReply(200, j);
}

// A missing or non-integer limit gives 256, while 0 and negative numbers become 1.
int64_t limitOf(const base::JSON& body) {
  auto it = body.find("verification_limit");
  int64_t v = it != body.end() && it->is_number_integer() ? it->get<int64_t>() : 256;
  return v < 1 ? 1 : v;
}

// Builds the new file map from a full tree or from a base snapshot plus changes, then stores it
// under its content-derived ID and answers with what is missing.
Reply describe(StandIn& s, const RecordedRequest& req) {
  auto st = repoState(s);
  std::string account = callerAccount(s, req);
  std::lock_guard lk(st->mu);
  st->bodyBytes["describe"] += static_cast<int64_t>(req.Body.size());
  if (account.empty()) return ErrorReply(401, "unauthorized", "login required");
  auto body = base::Parse(req.Body);
  if (!body || !body->is_object() || body->value("protocol", "") != "packs-v1") {
    return ErrorReply(400, "invalid_request", "a packs-v1 tree description is required");
  }
  std::string repoID;
  std::map<std::string, TreeFile> files;
  if (body->contains("repository")) {
    std::string identity = base::TrimSpace(body->value("repository", ""));
    if (identity.empty()) return ErrorReply(400, "invalid_request", "repository is required");
    // Derived from account and identity, so describing the same repository again finds it, while
    // another account with the same identity gets its own. The newline separates the two parts.
    repoID = "repo_" + base::Sha256Hex(account + "\n" + identity).substr(0, 32);
    Repository& repo = st->repos[repoID];
    repo.account = account;
    repo.identity = identity;
    for (const auto& f : body->value("files", base::JSON::array())) {
      std::string path;
      TreeFile tf;
      if (!readFile(f, path, tf)) return ErrorReply(400, "invalid_request", "bad file record");
      // When a path comes twice, the later record wins.
      files[path] = tf;
    }
  } else {
    repoID = body->value("repository_id", "");
    auto it = st->repos.find(repoID);
    if (it == st->repos.end() || it->second.account != account) {
      return ErrorReply(404, "not_found", "unknown repository");
    }
    auto base = it->second.snapshots.find(body->value("base_snapshot_id", ""));
    // Distinct from the 404 above: the repository is known but the base is not, as after
    // ForgetSnapshots, and a full description can start it anew.
    if (base == it->second.snapshots.end()) return ErrorReply(410, "snapshot_gone", "base snapshot is gone");
    // A copy, so the base snapshot stays as it was. Upserts are applied before deletes, so a path
    // named in both ends up removed.
    files = base->second.files;
    for (const auto& f : body->value("upserts", base::JSON::array())) {
      std::string path;
      TreeFile tf;
      if (!readFile(f, path, tf)) return ErrorReply(400, "invalid_request", "bad upsert record");
      files[path] = tf;
    }
    for (const auto& d : body->value("deletes", base::JSON::array())) {
      if (!d.is_string()) return ErrorReply(400, "invalid_request", "bad delete");
      files.erase(d.get<std::string>());
    }
  }
  Repository& repo = st->repos[repoID];
  // The ID has to be computed before files is moved into the snapshot.
  std::string snapID = snapshotID(repo.identity, files);
  // May be an existing snapshot. The same ID means the same files, so its firstUnheld remains
  // valid.
  Snapshot& snap = repo.snapshots[snapID];
  snap.files = std::move(files);
  return snapshotAnswer(*st, account, repoID, snapID, limitOf(*body));
}

// Takes in no content itself: it measures the snapshot again against what the account holds by
// now. An unknown repository, another account's and an unknown snapshot get the same 404.
Reply finalize(StandIn& s, const RecordedRequest& req) {
  auto st = repoState(s);
  std::string account = callerAccount(s, req);
  std::lock_guard lk(st->mu);
  st->bodyBytes["finalize"] += static_cast<int64_t>(req.Body.size());
  const std::string& repoID = req.Params.at("repo");
  const std::string& snapID = req.Params.at("snap");
  auto it = st->repos.find(repoID);
  if (account.empty() || it == st->repos.end() || it->second.account != account ||
      !it->second.snapshots.contains(snapID)) {
    return ErrorReply(404, "not_found", "unknown snapshot");
  }
  int64_t limit = 256;
  // Text that is not a number reads as 0 and is raised to 1.
  if (auto q = req.Query.find("verification_limit"); q != req.Query.end()) limit = std::max(1, std::atoi(q->second.c_str()));
  return snapshotAnswer(*st, account, repoID, snapID, limit);
}

// HMAC-SHA256, keyed with the decoded nonce, over label, hash, decimal size and the full contents.
// The zero bytes mark the borders: without them size 12 with contents "3" would read the same as
// size 1 with contents "23".
std::string proofOf(const std::string& nonce, const std::string& sha, int64_t size, const std::string& data) {
  auto key = base::HexDecode(nonce);
  std::string msg = ProofLabel();
  msg.push_back('\0');
  msg += sha;
  msg.push_back('\0');
  msg += std::to_string(size);
  msg.push_back('\0');
  msg += data;
  return base::HexEncode(base::HmacSha256(key ? *key : std::string(), msg));
}

// Inflates one gzip member that must fill member exactly and hold exactly
// size bytes, straight into out (one byte of room past size catches more).
bool gunzipExactly(std::string_view member, int64_t size, std::string& out) {
  // The output buffer is allocated from size before anything is inflated, so sizes above 1 GiB are
  // refused first.
  if (size < 0 || size > (int64_t(1) << 30)) return false;
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return false;
  out.resize(static_cast<size_t>(size) + 1);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  zs.avail_in = static_cast<uInt>(member.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  // Remaining input means bytes after the member. Contents one byte too long fill the spare byte
  // and make total_out differ from size.
  bool ok = rc == Z_STREAM_END && zs.avail_in == 0 && zs.total_out == static_cast<uLong>(size);
  inflateEnd(&zs);
  // Drops the spare byte. After a failure, out holds whatever was inflated, so only the return
  // value tells whether it is usable.
  out.resize(zs.total_out);
  return ok;
}

// The hex SHA-256 of one gzip member's contents, inflated a piece at a
// time: empty unless the member fills its bytes exactly and holds exactly
// size bytes.
std::string gunzipDigest(std::string_view member, int64_t size) {
  if (size < 0) return {};
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return {};
  // One buffer per thread, reused between members; uploads checked at the same time on different
  // threads do not share it.
  thread_local std::unique_ptr<unsigned char[]> buf(new unsigned char[kInflatePiece]);
  base::Sha256Hasher hasher;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  zs.avail_in = static_cast<uInt>(member.size());
  int64_t total = 0;
  int rc = Z_OK;
  // Stops once the output passes size, so a small member that expands enormously costs at most
  // about one piece more than declared. Truncated input ends the loop too, as inflate then returns
  // something other than Z_OK.
  while (rc == Z_OK && total <= size) {
    zs.next_out = buf.get();
    zs.avail_out = static_cast<uInt>(kInflatePiece);
    rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t got = kInflatePiece - zs.avail_out;
    total += static_cast<int64_t>(got);
    hasher.Update(std::string_view(reinterpret_cast<const char*>(buf.get()), got));
  }
  const bool ok = rc == Z_STREAM_END && zs.avail_in == 0 && total == size;
  inflateEnd(&zs);
  return ok ? base::HexEncode(hasher.Final()) : std::string();
}

// Two steps told apart by action: "challenge" hands out a nonce per blob, and "prove" checks the
// answers computed from the full contents. A correct answer makes the blob held by the account
// without an upload.
Reply proofs(StandIn& s, const RecordedRequest& req) {
  auto st = repoState(s);
  std::string account = callerAccount(s, req);
  std::lock_guard lk(st->mu);
  st->bodyBytes["proofs"] += static_cast<int64_t>(req.Body.size());
  if (account.empty()) return ErrorReply(401, "unauthorized", "login required");
  auto body = base::Parse(req.Body);
  if (!body || !body->is_object()) return ErrorReply(400, "invalid_request", "body must be an object");
  std::string action = body->value("action", "");
  if (action == "challenge") {
    const base::JSON files = body->value("files", base::JSON::array());
    if (files.size() > kProofBatchBlobs) {
      return JSONReply(400, base::JSON{{"error", "invalid_request"}, {"code", "too_many_items"}, {"field", "files"}});
    }
    base::JSON list = base::JSON::array();
    std::set<std::string> seen;
    for (const auto& f : files) {
      std::string sha = f.value("sha256", "");
      // A hash repeated within the request gets one challenge.
      if (!seen.insert(sha).second) continue;
      // 32 hex digits, cut into groups of 8, 4, 4, 4 and 12.
      std::string h = randomHex(*st, 16);
      std::string id = h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
                       h.substr(20, 12);
      // Issued whether or not the blob is stored, with the size as the client claims it; both are
      // checked only when the proof arrives.
      Challenge c{account, sha, f.value("size", int64_t(0)), randomHex(*st, 32)};
      list.push_back(base::JSON{{"id", id}, {"nonce", c.nonce}, {"sha256", c.sha}, {"size", c.size}});
      st->challenges[id] = std::move(c);
    }
    return JSONReply(200, base::JSON{{"algorithm", "hmac-sha256-full-file-v1"}, {"challenges", std::move(list)}});
  }
  if (action != "prove") return ErrorReply(400, "invalid_request", "unknown action");
  base::JSON reused = base::JSON::array();
  for (const auto& p : body->value("proofs", base::JSON::array())) {
    auto it = st->challenges.find(p.value("id", ""));
    // A proof that fails at this or a later step is passed over without an error. The client sees
    // it only by the hash not being in the reused list.
    if (it == st->challenges.end() || it->second.account != account) continue;
    Challenge c = std::move(it->second);
    // Erased before the answer is checked, so each nonce allows one attempt and a wrong answer
    // needs a new challenge.
    st->challenges.erase(it);
    auto blob = st->blobs.find(c.sha);
    if (blob == st->blobs.end() || blob->second.size != c.size) continue;
    std::string data;
    // The stored member is inflated again because the proof covers the plain contents.
    if (!gunzipExactly(blob->second.member, blob->second.size, data)) continue;
    if (p.value("response", "") != proofOf(c.nonce, c.sha, c.size, data)) continue;
    st->available[account].insert(c.sha);
    reused.push_back(c.sha);
  }
  return JSONReply(200, base::JSON{{"reused", std::move(reused)}});
}

// "create" registers what a pack will contain and returns where to send it; "complete" only
// reports whether the upload has been accepted.
Reply packs(StandIn& s, const RecordedRequest& req) {
  auto st = repoState(s);
  std::string account = callerAccount(s, req);
  std::lock_guard lk(st->mu);
  st->bodyBytes["packs"] += static_cast<int64_t>(req.Body.size());
  if (account.empty()) return ErrorReply(401, "unauthorized", "login required");
  auto body = base::Parse(req.Body);
  if (!body || !body->is_object()) return ErrorReply(400, "invalid_request", "body must be an object");
  std::string action = body->value("action", "");
  if (action == "create") {
    if (!st->upload) return ErrorReply(503, "unavailable", "the signed-upload server is not running");
    Pack p{account, body->value("sha256", ""), body->value("compressed_size", int64_t(0)), {}, false};
    for (const auto& e : body->value("entries", base::JSON::array())) {
      p.entries.push_back(PackEntry{e.value("sha256", ""), e.value("size", int64_t(0)), e.value("byte_offset", int64_t(0)),
                                    e.value("length", int64_t(0))});
    }
    // Counts up from pack_1. The upload route finds the registration by this ID.
    std::string id = fmt::format("pack_{}", ++st->packCounter);
    std::string url = fmt::format("{}/upload/{}?signature={}", st->upload->Origin(), id, randomHex(*st, 8));
    // A scripted URL replaces only the address in the answer; the pack is still registered under
    // its own ID.
    if (!st->urlScript.empty()) {
      url = st->urlScript.front();
      st->urlScript.erase(st->urlScript.begin());
    }
    // Reads p before it is moved into the map below.
    base::JSON headers{{"Content-Type", "application/octet-stream"},
                       {"Content-Length", std::to_string(p.compressedSize)}};
    st->packs[id] = std::move(p);
    return JSONReply(200, base::JSON{{"id", id}, {"upload_url", url}, {"headers", std::move(headers)}});
  }
  if (action != "complete") return ErrorReply(400, "invalid_request", "unknown action");
  auto it = st->packs.find(body->value("id", ""));
  if (it == st->packs.end() || it->second.account != account) return ErrorReply(404, "not_found", "unknown pack");
  return JSONReply(200, base::JSON{{"complete", it->second.received}});
}

// Runs on the upload server and takes the lock twice: first to copy the registration, then to
// store the result. Scripted replies come before any check, and an upload answered that way leaves
// the pack not received.
Reply uploadPack(RepoState& st, const RecordedRequest& req) {
  Pack p;
  const std::string id = req.Params.at("id");
  {
    std::lock_guard lk(st.mu);
    st.bodyBytes["upload"] += static_cast<int64_t>(req.Body.size());
    if (!st.uploadScript.empty()) {
      Reply r = st.uploadScript.front();
      st.uploadScript.erase(st.uploadScript.begin());
      return r;
    }
    // The object store must never see the service's credentials or headers.
    if (req.HasHeader("Authorization") || req.HasHeader("X-Velmor-Protocol") || req.HasHeader("X-Velmor-CLI-Version")) {
      return Reply::JSON(400, "service credentials sent to the object store");
    }
    auto it = st.packs.find(id);
    if (it == st.packs.end()) return Reply::Status(404);
    // Copied because the entries are read below without the lock.
    p = it->second;
  }
  // Checked outside the lock, so that packs sent side by side are checked
  // side by side, each member inflated through one reused piece.
  if (static_cast<int64_t>(req.Body.size()) != p.compressedSize || base::Sha256Hex(req.Body) != p.sha) {
    return Reply::JSON(400, "pack does not match its registration");
  }
  // Nothing is stored inside this loop, so a pack refused at a later entry leaves no blobs from
  // its earlier ones.
  for (const auto& e : p.entries) {
    if (e.offset < 0 || e.length <= 0 || e.offset + e.length > p.compressedSize) return Reply::JSON(400, "bad entry");
    if (gunzipDigest(std::string_view(req.Body).substr(e.offset, e.length), e.size) != e.sha) {
      return Reply::JSON(400, "pack member does not match its entry");
    }
  }
  std::lock_guard lk(st.mu);
  // The account comes from the registration, as the upload itself carries no credentials. A blob
  // already stored is overwritten with this pack's member.
  for (const auto& e : p.entries) {
    st.available[p.account].insert(e.sha);
    StoredBlob& b = st.blobs[e.sha];
    b.size = e.size;
    b.member.assign(req.Body, static_cast<std::size_t>(e.offset), static_cast<std::size_t>(e.length));
  }
  // p is a copy, so the flag has to be set on the registered pack, looked up again under the new
  // lock.
  if (auto it = st.packs.find(id); it != st.packs.end()) it->second.received = true;
  return Reply::Status(200);
}

}  // namespace

// The first part of the message in proofOf, so a client must use the same label for its answers to
// match.
std::string ProofLabel() { return build::kWorkspaceProofLabel; }

std::map<std::string, int64_t> RepositoryBodyBytes(StandIn& s) {
  auto st = repoState(s);
  std::lock_guard lk(st->mu);
  return st->bodyBytes;
}

void ResetRepositoryBodyBytes(StandIn& s) {
  auto st = repoState(s);
  std::lock_guard lk(st->mu);
  st->bodyBytes.clear();
}

// Repositories and held blobs stay. A delta then gets 410, while a full description of the same
// tree finds the earlier blobs still held.
void ForgetSnapshots(StandIn& s) {
  auto st = repoState(s);
  std::lock_guard lk(st->mu);
  for (auto& [id, repo] : st->repos) repo.snapshots.clear();
}

// Returns what the last describe or finalize answer found. An upload that fills the last gap does
// not change it until one of them runs again.
bool SnapshotComplete(StandIn& s, const std::string& repositoryID, const std::string& snapshotID) {
  auto st = repoState(s);
  std::lock_guard lk(st->mu);
  auto it = st->repos.find(repositoryID);
  if (it == st->repos.end()) return false;
  auto snap = it->second.snapshots.find(snapshotID);
  return snap != it->second.snapshots.end() && snap->second.complete;
}

// Added behind replies still waiting, and used up one per upload.
void ScriptUploads(StandIn& s, std::vector<Reply> replies) {
  auto st = repoState(s);
  std::lock_guard lk(st->mu);
  for (auto& r : replies) st->uploadScript.push_back(std::move(r));
}

void ScriptUploadURLs(StandIn& s, std::vector<std::string> urls) {
  auto st = repoState(s);
  std::lock_guard lk(st->mu);
  for (auto& u : urls) st->urlScript.push_back(std::move(u));
}

// Valid only after RegisterRepositoryRoutes has started the server; the reference lasts as long as
// the state that owns it.
StandIn& UploadServer(StandIn& s) { return *repoState(s)->upload; }

void RegisterRepositoryRoutes(StandIn& s) {
  auto st = repoState(s);
  StandIn::Options opts;
  // Uploads arrive without the service's headers, and uploadPack refuses those that carry them.
  opts.CheckServiceHeaders = false;
  opts.Families = false;
  auto upload = StandIn::Start(opts);
  if (upload) {
    // A plain pointer on purpose: the state owns the upload server, which owns this handler, so a
    // shared pointer here would form a cycle and neither would be released.
    RepoState* raw = st.get();
    (*upload)->HandleOrigin("PUT", "/upload/{id}", [raw](const RecordedRequest& r) { return uploadPack(*raw, r); });
    // If the server did not start, upload stays null and pack creation answers 503, while the
    // other routes still work.
    st->upload = std::move(*upload);
  }
  s.Handle("POST", "/v1/repositories", [&s](const RecordedRequest& r) { return describe(s, r); });
  s.Handle("POST", "/v1/repositories/proofs", [&s](const RecordedRequest& r) { return proofs(s, r); });
  s.Handle("POST", "/v1/repositories/packs", [&s](const RecordedRequest& r) { return packs(s, r); });
  s.Handle("POST", "/v1/repositories/{repo}/snapshots/{snap}/finalize",
           [&s](const RecordedRequest& r) { return finalize(s, r); });
}

}  // namespace velmor::standin
