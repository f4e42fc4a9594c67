#include "fakes/llama/ApiAccess.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

[[noreturn]] void ExitWith(const std::string& message) {
  const std::string text = "fake_llama_server: " + message + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
  ::_exit(1);
}

bool IsPublic(const std::string& path) {
  return path == "/" || path == "/health" || path == "/models" || path == "/v1/models";
}

}  // namespace

std::vector<std::string> ReadApiKeyFileOrExit(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    ExitWith("impossibile leggere il file delle chiavi " + path + ": " + std::strerror(errno));
  std::vector<std::string> keys;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) keys.push_back(line);
  }
  if (keys.empty()) ExitWith("nessuna chiave nel file " + path);
  return keys;
}

void RequireApiKey(httplib::Server& server, std::vector<std::string> keys) {
  server.set_pre_routing_handler(
      [keys = std::move(keys)](const httplib::Request& req, httplib::Response& res) {
        if (IsPublic(req.path)) return httplib::Server::HandlerResponse::Unhandled;
        const std::string header = req.get_header_value("Authorization");
        const std::string prefix = "Bearer ";
        if (header.rfind(prefix, 0) == 0 &&
            std::find(keys.begin(), keys.end(), header.substr(prefix.size())) != keys.end())
          return httplib::Server::HandlerResponse::Unhandled;
        res.status = 401;
        res.set_content(
            R"({"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})",
            "application/json");
        return httplib::Server::HandlerResponse::Handled;
      });
}

void ServeModelList(httplib::Server& server, const std::string& modelPath) {
  const std::string id = modelPath.substr(modelPath.find_last_of('/') + 1);
  const std::string body =
      nlohmann::json{
          {"object", "list"},
          {"data", {{{"id", id}, {"object", "model"}, {"owned_by", "llamacpp"}, {"created", 0}}}}}
          .dump();
  for (const char* path : {"/v1/models", "/models"})
    server.Get(path, [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
}
