#pragma once
// Addresses built from names a server lists: every path segment percent-encoded, so a
// name with a space, '#', '?' or '%' reaches the server as that name.

#include <string>

// One path segment: RFC 3986 unreserved characters (letters, digits, '-', '.', '_',
// '~') kept, every other byte of the UTF-8 text written as %XX ('/' included). A
// segment made only of dots ("." or "..") has its dots encoded too, so no client
// resolves it as a step up the path.
std::string PercentEncodeSegment(const std::string& segment);

// A relative path of segments separated by '/': each segment encoded, the '/' kept.
std::string PercentEncodePath(const std::string& path);

// The path of a Hugging Face resolve address, "/<owner>/<name>/resolve/<revision>/<file>":
// owner, name and revision are one segment each (a revision such as "refs/pr/1" has its
// '/' encoded, as the hub expects), the file path keeps its sub-folders.
std::string HfResolvePath(const std::string& owner, const std::string& name,
                          const std::string& revision, const std::string& filePath);

// A service's base address: the environment variable `variable` when set and not empty
// (tests point it at their fakes), else `fallback`; without trailing '/'. Read at each call.
std::string ServiceAddress(const char* variable, const char* fallback);
