// Test fixture: contents a manifest names but does not hold, kept in
// memory and read on demand as a capture keeps them, recording what was
// asked for.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sourcesnapshot/manifest.h"

namespace velmor::sourcesnapshot::stored_contents_fixture {

class storedContents : public ContentStore {
 public:
  std::map<std::string, std::string> contents;
  mutable int reads = 0;                   // calls of Read
  mutable std::vector<std::string> asked;  // every hash read, in order

  // Keeps body under its digest, which it returns.
  std::string add(const std::string& body) {
    std::string h = Digest(body);
    contents[h] = body;
    return h;
  }
  std::optional<Info> Find(std::string_view hash) const override {
    auto it = contents.find(std::string(hash));
    if (it == contents.end()) return std::nullopt;
    return Info{static_cast<int64_t>(it->second.size()), false};
  }
  std::size_t Count() const override { return contents.size(); }
  void ForEach(const std::function<void(const std::string&, const Info&)>& fn) const override {
    for (const auto& [h, c] : contents) fn(h, Info{static_cast<int64_t>(c.size()), false});
  }
  base::Status Read(const base::Context&, const std::vector<std::string>& hashes,
                    const std::function<base::Status(const std::string&, std::string)>& fn) const override {
    ++reads;
    for (const auto& h : hashes) {
      asked.push_back(h);
      VELMOR_TRY(fn(h, contents.at(h)));
    }
    return base::Ok();
  }
};

}  // namespace velmor::sourcesnapshot::stored_contents_fixture
