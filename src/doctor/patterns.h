// The report's five patterns, compiled once for the process: three of the
// redaction and the two that tell which agent a hook line names.
#pragma once

#include <re2/re2.h>

namespace velmor::doctor {

struct Patterns {
  RE2 homeUser;     // /Users/NAME, /home/NAME
  RE2 url;          // http(s):// up to white space, quotes or angle brackets
  RE2 token;        // bearer credentials in every form we know
  RE2 agentCodex;   // --agent codex, quoted or escaped
  RE2 agentClaude;  // --agent claude, quoted or escaped
};

const Patterns& patterns();

}  // namespace velmor::doctor
