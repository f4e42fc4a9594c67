#pragma once
// The fake llama-server's access key and model list: --api-key / --api-key-file make every
// endpoint but the public ones answer 401 without "Authorization: Bearer <key>", and
// GET /v1/models (and /models) names the one model served.

#include <httplib.h>

#include <string>
#include <vector>

// The keys in `path`, one per non-empty line, as the engine reads them. A file that cannot
// be read or holds no key ends the program with a line on stderr and exit code 1.
std::vector<std::string> ReadApiKeyFileOrExit(const std::string& path);

// Requires one of `keys` on every request but /health, /models, /v1/models and the page.
void RequireApiKey(httplib::Server& server, std::vector<std::string> keys);

// GET /v1/models and /models: {"object":"list","data":[{"id":"<file name>",...}]}.
void ServeModelList(httplib::Server& server, const std::string& modelPath);
