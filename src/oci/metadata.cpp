// Metadata batches: the registry's batch endpoint first, then one lookup
// per reference the batch did not answer, eight at a time.
#include <atomic>

#include "base/json.h"
#include "base/task_group.h"
#include "base/url.h"
#include "oci/digest.h"
#include "oci/network.h"
#include "oci/registry.h"

namespace velmor::oci {

namespace metadata_detail {

// References in one batch request; 130 references to one host go out as 64, 64 and 2.
constexpr size_t kChunk = 64;
constexpr size_t kWorkers = 8;

// The name used in the batch query and matched against the answer. It leaves out the registry, and
// a digest wins over a tag: "team/app:1.0" or "team/app@sha256:...".
std::string shortForm(const Reference& ref) {
  return ref.Repository + (ref.Digest.empty() ? ":" + ref.Tag : "@" + ref.Digest);
}

// One entry of the batch answer. Members that the registry leaves out stay empty, and
// MetadataBatch drops entries with an error or without a manifest.
struct batchItem {
  std::string ref;
  std::string digest;
  std::string manifest;
  std::string error;
};

base::Status DecodeJSON(base::ObjectReader& r, batchItem& m) {
  r.Field("ref", m.ref);
  r.Field("digest", m.digest);
  r.Field("manifest", m.manifest);
  r.Field("error", m.error);
  return r.Finish();
}

struct batchAnswer {
  std::vector<batchItem> items;
};

base::Status DecodeJSON(base::ObjectReader& r, batchAnswer& a) {
  r.Field("items", a.items);
  return r.Finish();
}

}  // namespace metadata_detail

namespace md = metadata_detail;

std::map<std::string, Metadata> HTTPRegistry::MetadataBatch(const base::Context& parent,
                                                            const std::vector<Reference>& refs) {
  auto [ctx, cancel] = withOperationDeadline(parent);
  // Cancels the context on each way out of the function. It holds a reference, so it has to be
  // declared after cancel and is destroyed before it.
  struct CancelOnExit {
    base::Context::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } release{cancel};

  std::map<std::string, Metadata> result;
  // The map sorts by host name, so this list keeps the hosts in the order in which the references
  // first named them.
  std::vector<std::string> hosts;
  std::map<std::string, std::vector<Reference>> groups;
  for (const auto& ref : refs) {
    auto [it, fresh] = groups.try_emplace(ref.Registry);
    if (fresh) hosts.push_back(ref.Registry);
    it->second.push_back(ref);
  }
  std::shared_ptr<const http::Client> c = Client ? Client : NewHTTPClient();
  for (const auto& host : hosts) {
    const auto& group = groups[host];
    for (size_t start = 0; start < group.size(); start += md::kChunk) {
      std::vector<Reference> chunk(group.begin() + static_cast<long>(start),
                                   group.begin() + static_cast<long>(std::min(group.size(), start + md::kChunk)));
      // The batch goes without credentials: what it answers is taken as a
      // hint, never as verified content.
      if (auto req = newRequest("GET", "", chunk.front()); req) {
        // The request for the first reference supplies scheme and host, which the whole chunk
        // shares; path and query are replaced below.
        auto u = base::ParseURL(req->URL);
        if (u) {
          u->Path = "/v2/metadata";
          u->RawPath.clear();
          base::URLValues q;
          // The query repeats "ref" once for each reference of the chunk.
          for (const auto& ref : chunk) q["ref"].push_back(md::shortForm(ref));
          u->RawQuery = base::EncodeQuery(q);
          req->URL = u->String();
          // One byte above the limit lets the size check below tell an oversized body from one
          // that just fits.
          req->MaxBodyBytes = static_cast<size_t>(kMetadataBatchLimit) + 1;
          auto resp = c->Do(ctx, std::move(*req));
          md::batchAnswer answer;
          // A failure here is not reported: the chunk simply has no results yet and goes to the
          // fallback as a whole.
          if (resp && resp->StatusCode == 200 && !resp->BodyTruncated &&
              resp->Body.size() <= static_cast<size_t>(kMetadataBatchLimit) && base::Unmarshal(resp->Body, answer)) {
            for (const auto& item : answer.items) {
              for (const auto& ref : chunk) {
                // An item counts only when it names a reference of this chunk, has no error,
                // carries a manifest and a valid digest, and agrees with the digest that the
                // reference asked for, if there was one. The inner loop runs on after a match,
                // since references may share a short form.
                if (item.ref != md::shortForm(ref) || !item.error.empty() || item.manifest.empty() ||
                    !ParseDigest(item.digest) || (!ref.Digest.empty() && item.digest != ref.Digest)) {
                  continue;
                }
                result[ref.Locator()] = Metadata{.Ref = item.ref,
                                                 .Digest = item.digest,
                                                 .Manifest = item.manifest,
                                                 .Error = "",
                                                 .Unverified = true};
              }
            }
          }
        }
      }
      std::vector<Reference> missing;
      // This takes in references that the batch skipped, refused or answered with an unusable
      // item, so each one ends up with an entry.
      for (const auto& ref : chunk) {
        if (!result.contains(ref.Locator())) missing.push_back(ref);
      }
      for (auto& [locator, m] : metadataFallbackBatch(ctx, missing)) result[locator] = std::move(m);
    }
  }
  return result;
}

// Looks up each reference on its own: Resolve gives the digest, then the attached manifest is
// fetched for it. Failures become text in the entry's Error, so one bad reference does not stop
// the others.
std::map<std::string, Metadata> HTTPRegistry::metadataFallbackBatch(const base::Context& ctx,
                                                                    const std::vector<Reference>& refs) {
  std::map<std::string, Metadata> out;
  if (refs.empty()) return out;
  std::vector<Metadata> found(refs.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic counter hands each index to exactly one thread, so the slots of found are written
    // without a lock.
    for (size_t i = next++; i < refs.size(); i = next++) {
      const Reference& ref = refs[i];
      Metadata m{.Ref = ref.Locator()};
      auto digest = Resolve(ctx, ref);
      if (!digest) {
        m.Error = digest.error().message();
      } else {
        // The digest stays in the entry even when the manifest lookup below fails.
        m.Digest = *digest;
        auto attached = getZiruvovodManifestReferrer(ctx, *digest, ref);
        if (!attached) {
          m.Error = attached.error().message();
        } else if (attached->Bytes.empty()) {
          m.Error = "manifest metadata unavailable";
        } else {
          m.Manifest = std::move(attached->Bytes);
        }
      }
      found[i] = std::move(m);
    }
  };
  base::TaskGroup workers(ctx);
  const size_t want = std::min(refs.size(), md::kWorkers);
  for (size_t i = 0; i < want; ++i) {
    // No thread to be had: this one takes what is left.
    if (!workers.Spawn(work)) break;
  }
  // The calling thread works too, so the list is finished even if no worker could be started.
  work();
  (void)workers.Wait();  // every outcome is in found
  // Only after Wait may found be read, since workers could still be writing to it before.
  for (size_t i = 0; i < refs.size(); ++i) out[refs[i].Locator()] = std::move(found[i]);
  return out;
}

}  // namespace velmor::oci
