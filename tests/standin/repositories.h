// Content-addressed repositories of the stand-in service: tree
// descriptions (whole or incremental), possession proofs, packs sent to a
// signed-upload server on a second loopback port, and finalize.
//
// The stand-in checks what it receives: every pack member against its hash
// and size, every proof against its own HMAC, every challenge request
// against the service's cap of 64 blobs, and it derives snapshot ids
// from the tree the way the client does. Blobs are kept across
// repositories (so proofs happen for content uploaded elsewhere); ids are
// deterministic (repository: account and identity; snapshot: the tree), so
// after ForgetSnapshots (a restarted service) an incremental description
// is answered 410 and the full one that follows keeps the repository id.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "standin/server.h"

namespace velmor::standin {

// The label of possession proofs, as the client is built with.
std::string ProofLabel();

// Request-body bytes received per endpoint family: "describe", "proofs",
// "packs", "upload" (signed PUTs), "finalize".
std::map<std::string, int64_t> RepositoryBodyBytes(StandIn& s);
void ResetRepositoryBodyBytes(StandIn& s);

// Forgets every snapshot (not the blobs), as a restarted service would.
void ForgetSnapshots(StandIn& s);

// Whether a snapshot of the repository is complete on the service.
bool SnapshotComplete(StandIn& s, const std::string& repositoryID, const std::string& snapshotID);

// Answers for the next signed PUTs, one each, before normal handling.
void ScriptUploads(StandIn& s, std::vector<Reply> replies);
// Replaces the upload_url of the next pack sessions (one each) with this text.
void ScriptUploadURLs(StandIn& s, std::vector<std::string> urls);
// The signed-upload server (its recorded requests, origin).
StandIn& UploadServer(StandIn& s);

void RegisterRepositoryRoutes(StandIn& s);

}  // namespace velmor::standin
