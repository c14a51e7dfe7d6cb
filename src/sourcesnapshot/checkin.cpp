#include "sourcesnapshot/checkin.h"

#include <charconv>
#include <unordered_set>

#include "base/text.h"
#include "sourcesnapshot/capture_store.h"

namespace velmor::sourcesnapshot {
namespace checkin_cpp {

// What Git does to a file's line ends on check-in.
enum class action {
  kKeep,  // nothing ("binary", or no conversion configured)
  kText,  // CRLF becomes LF
  kAuto,  // CRLF becomes LF when Git takes the file for text and its index object holds no CRLF
};

enum class autoCRLF { kFalse, kTrue, kInput };

// Git's reading of core.autocrlf: "input", else a boolean.
autoCRLF autoCRLFOf(const std::optional<std::string>* value) {
  if (!value) return autoCRLF::kFalse;
  if (!*value) return autoCRLF::kTrue;
  std::string v = base::ToLower(base::TrimSpace(**value));
  if (v == "input") return autoCRLF::kInput;
  if (v == "true" || v == "yes" || v == "on") return autoCRLF::kTrue;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && p == v.data() + v.size() && n != 0 ? autoCRLF::kTrue : autoCRLF::kFalse;
}

// The text or crlf attribute as Git reads it: unset is binary, set or
// "input" text, "auto" auto; anything else leaves the choice open.
std::optional<action> textAttribute(std::string_view value) {
  if (value == "set" || value == "input") return action::kText;
  if (value == "unset") return action::kKeep;
  if (value == "auto") return action::kAuto;
  return std::nullopt;
}

// Git's choice for one path from its text, eol and crlf attributes and
// core.autocrlf. core.eol only picks the line ends of checkout: on
// check-in text always becomes LF.
action actionOf(std::string_view text, std::string_view eol, std::string_view crlf, autoCRLF setting) {
  std::optional<action> a = textAttribute(text);
  if (!a) a = textAttribute(crlf);
  // An eol attribute makes a file text; "auto" stays auto.
  if ((!a || *a != action::kKeep) && (eol == "lf" || eol == "crlf")) {
    if (!a) a = action::kText;
  }
  if (a) return *a;
  return setting == autoCRLF::kFalse ? action::kKeep : action::kAuto;
}

// Git's line-end statistics of contents, and its guess that they are not
// text (a lone CR, a NUL, or one control character in 128 printable ones).
struct textStats {
  std::size_t crlf = 0, loneCR = 0, nul = 0, printable = 0, nonPrintable = 0;
};
textStats statsOf(std::string_view s) {
  textStats st;
  for (std::size_t i = 0; i < s.size(); i++) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\r') {
      if (i + 1 < s.size() && s[i + 1] == '\n') {
        st.crlf++;
        i++;
      } else {
        st.loneCR++;
      }
    } else if (c == '\n') {
    } else if (c == 127) {
      st.nonPrintable++;
    } else if (c < 32) {
      if (c == '\b' || c == '\t' || c == 033 || c == 014) {
        st.printable++;
      } else {
        if (c == 0) st.nul++;
        st.nonPrintable++;
      }
    } else {
      st.printable++;
    }
  }
  // A DOS end-of-file mark at the very end is not counted against text.
  if (!s.empty() && s.back() == '\032') st.nonPrintable--;
  return st;
}
bool gitBinary(const textStats& st) { return st.loneCR || st.nul || (st.printable >> 7) < st.nonPrintable; }

// Whether an index object keeps "auto" from converting: text with CRLF.
bool holdsCRLFText(std::string_view blob) {
  if (blob.find('\r') == std::string_view::npos) return false;
  textStats st = statsOf(blob);
  return !gitBinary(st) && st.crlf > 0;
}

std::string toLF(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace checkin_cpp

bool hasCRLF(std::string_view contents) { return contents.find("\r\n") != std::string_view::npos; }

base::Status convertForCheckin(const gitReader& r, const std::optional<std::string>* autocrlf,
                               std::vector<checkinFile>& files, int64_t fileLimit) {
  using namespace checkin_cpp;
  if (files.empty()) return base::Ok();
  const autoCRLF setting = autoCRLFOf(autocrlf);
  std::string query;
  for (const auto& f : files) {
    query += f.path;
    query.push_back('\0');
  }
  VELMOR_ASSIGN(std::string out, r.runGit(query, false, {"check-attr", "-z", "--stdin", "text", "eol", "crlf"}));
  // Records of path, attribute and value, in the order asked.
  struct attrs {
    std::string_view text = "unspecified", eol = "unspecified", crlf = "unspecified";
  };
  std::unordered_map<std::string_view, attrs> byPath;
  std::string_view rest = out;
  auto field = [&rest]() -> std::optional<std::string_view> {
    auto nul = rest.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    std::string_view f = rest.substr(0, nul);
    rest.remove_prefix(nul + 1);
    return f;
  };
  while (!rest.empty()) {
    auto path = field(), name = field(), value = field();
    if (!path || !name || !value) return base::Fail("invalid Git attribute listing");
    attrs& a = byPath[*path];
    if (*name == "text") a.text = *value;
    if (*name == "eol") a.eol = *value;
    if (*name == "crlf") a.crlf = *value;
  }

  // "auto" files Git keeps as they are when their index object holds CRLF
  // text: where the object id does not tell, the object is read.
  std::vector<checkinFile*> undecided;
  std::vector<std::string> converted(files.size());
  std::vector<bool> convert(files.size(), false);
  for (std::size_t i = 0; i < files.size(); i++) {
    checkinFile& f = files[i];
    const attrs& a = byPath[f.path];
    const action act = actionOf(a.text, a.eol, a.crlf, setting);
    const std::string& contents = *f.contents;
    if (act == action::kKeep) continue;
    if (act == action::kAuto && gitBinary(statsOf(contents))) continue;
    converted[i] = toLF(contents);
    if (act == action::kText || !f.tracked) {
      convert[i] = true;
      continue;
    }
    const std::string& oid = f.tracked->oid;
    if (gitBlobHash(converted[i], oid.size()) == oid) {
      convert[i] = true;
    } else if (gitBlobHash(contents, oid.size()) != oid) {
      undecided.push_back(&f);
    }
  }
  if (!undecided.empty()) {
    std::vector<std::string> oids;
    for (const checkinFile* f : undecided) oids.push_back(f->tracked->oid);
    VELMOR_ASSIGN(std::vector<int64_t> all, gitBlobSizes(r, oids));
    std::vector<int64_t> sizes;
    std::vector<std::string> readable;
    std::vector<std::size_t> readableAt;
    std::unordered_set<std::size_t> overLimit;
    for (std::size_t k = 0; k < oids.size(); k++) {
      // An object over the file limit is not read: its file is over it too
      // unless it shrank, and then the contents are taken as they are.
      if (all[k] > fileLimit) {
        overLimit.insert(k);
        continue;
      }
      readable.push_back(oids[k]);
      readableAt.push_back(k);
      sizes.push_back(all[k]);
    }
    std::vector<bool> keep(oids.size(), false);
    for (std::size_t k : overLimit) keep[k] = true;
    VELMOR_TRY(readGitObjects(r, readable, sizes, fileLimit, [&](std::size_t k, std::string_view blob) -> base::Status {
      keep[readableAt[k]] = holdsCRLFText(blob);
      return base::Ok();
    }));
    for (std::size_t k = 0; k < undecided.size(); k++) {
      if (keep[k]) continue;
      convert[static_cast<std::size_t>(undecided[k] - files.data())] = true;
    }
  }
  for (std::size_t i = 0; i < files.size(); i++) {
    if (!convert[i]) continue;
    *files[i].contents = std::move(converted[i]);
    files[i].converted = true;
  }
  return base::Ok();
}

}  // namespace velmor::sourcesnapshot
