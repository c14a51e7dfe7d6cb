// Internal helpers over transactions/ shared by the journal readers and
// recovery.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/json_record.h"
#include "repository/repository.h"

namespace velmor::repository {

template <class V, base::RecordOf<ImportJournal> R>
void JSONFields(V& v, R& j) {
  v("version", j.Version);
  v("digest", j.Digest);
  v("reference", j.Reference, base::kOmitEmpty);
  v("createdRecord", j.CreatedRecord);
  v("createdCommit", j.CreatedCommit);
  v("createdReference", j.CreatedReference);
}

template <class V, base::RecordOf<RefMutationJournal> R>
void JSONFields(V& v, R& j) {
  v("version", j.Version);
  v("reference", j.Reference);
  v("previous", j.Previous, base::kOmitEmpty);
  v("next", j.Next, base::kOmitEmpty);
  v("delete", j.Delete, base::kOmitEmpty);
}

base::Result<ImportJournal> DecodeImportJournalStrict(std::string_view data);
base::Result<RefMutationJournal> DecodeRefMutationJournalStrict(std::string_view data);
// The names in transactions/, sorted, at most the listing limit.
base::Result<std::vector<std::string>> ListTransactions(const base::ConfinedRoot& root);
// One entry, refused unless it is a regular file.
base::Result<std::string> ReadTransactionEntry(const Repository& repo, const base::ConfinedRoot& root,
                                               const std::string& name);
// The reference member of a journal read leniently; empty when absent or
// undecodable.
std::string LenientJournalReference(std::string_view data);

}  // namespace velmor::repository
